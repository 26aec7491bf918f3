// The hook round trip: a game routine called from the host whose first instructions are
// hooked, the handler continuing in its trampoline; against the same routine unhooked, and a
// routine with two handlers on its site.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "guest/guest.hpp"
#include "guest/hooks.hpp"
#include "le.hpp"
#include "lewriter.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"

namespace {

using namespace qv;

// The link address of the module's single code object; the benchmarks use the routine copies at
// offsets 0, 0x20 and 0x40 from it.
constexpr uint32_t kLink = 0x10000;

// Builds one machine for all three benchmarks: a one-object module loaded as the guest image, an
// executable arena, the machine published, and hooks on two of the routine copies.
struct Bench {
    std::unique_ptr<runtime::Machine> machine = std::make_unique<runtime::Machine>();
    // Host address of the copy at kLink, with one handler on its first instructions.
    uint32_t hooked = 0;
    // Host address of the copy at kLink + 0x20, which gets no hook and gives the baseline.
    uint32_t plain = 0;
    // Host address of the copy at kLink + 0x40, whose site carries two handlers.
    uint32_t twice = 0;

    Bench() {
        // Two copies of: mov eax, 42; nop x5; add eax, ebx; ret
        std::vector<uint8_t> code(0x1000, 0xCC);
        const uint8_t routine[] = {0xB8, 0x2A, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x01, 0xD8, 0xC3};
        std::memcpy(&code[0], routine, sizeof routine);
        std::memcpy(&code[0x20], routine, sizeof routine);
        std::memcpy(&code[0x40], routine, sizeof routine);
        lewriter::Module m;
        // The only object: linked at kLink, code flags, 0x1000 bytes long, holding the code
        // buffer.
        m.objects.push_back({kLink, lewriter::kCodeFlags, 0x1000, code});
        // Entry, stack and auto-data all name object 1, the one object pushed above.
        m.entry_object = 1;
        m.stack_object = 1;
        m.auto_data_object = 1;
        // The module is written to bytes and parsed back, then loaded. Its base goes into
        // owned_blocks, alongside the arena block.
        auto module = le::parse(lewriter::write(m)->bytes);
        auto layout = mem::load_image(*module, 0);
        machine->image = *layout;
        machine->owned_blocks.push_back(layout->base);
        machine->arena.base = *mem::alloc_block(std::nullopt, runtime::kArenaSize,
                                                platform::Protection::execute_read_write);
        machine->arena.size = runtime::kArenaSize;
        machine->owned_blocks.push_back(machine->arena.base);
        // Published before the hooks are installed; it stays published while the static lives, and
        // the destructor clears it.
        runtime::publish_machine(machine.get());
        // Each handler adds one to the guest's ebx and resumes through Continue with the context
        // it was given.
        auto handler = [](hooks::HookAction& action, runtime::Machine&, hooks::HookRegs& regs, uint32_t context) {
            regs.ebx += 1;
            action = hooks::HookAction::Continue(context);
        };
        (void)hooks::install_hook(*machine, "bench", kLink, handler);
        (void)hooks::install_hook(*machine, "bench 1", kLink + 0x40, handler);
        (void)hooks::install_hook(*machine, "bench 2", kLink + 0x40, handler);
        // Calls take host addresses, so each link address is translated through the loaded image's
        // link map.
        hooked = mem::link_to_host(machine->image.link_map, kLink);
        plain = mem::link_to_host(machine->image.link_map, kLink + 0x20);
        twice = mem::link_to_host(machine->image.link_map, kLink + 0x40);
    }
    ~Bench() { runtime::publish_machine(nullptr); }
};

// Function-local static: the setup runs once, on first use by whichever benchmark comes first, and
// is shared by the rest.
Bench& bench() {
    static Bench b;
    return b;
}

void BM_CallUnhooked(benchmark::State& state) {
    const uint32_t routine = bench().plain;
    for (auto _ : state) benchmark::DoNotOptimize(guest::call_regs(routine, 0, 0, 1, 0));
}
BENCHMARK(BM_CallUnhooked);

// The same call as BM_CallUnhooked, but entering through the hook and the trampoline.
void BM_HookRoundTrip(benchmark::State& state) {
    const uint32_t routine = bench().hooked;
    for (auto _ : state) benchmark::DoNotOptimize(guest::call_regs(routine, 0, 0, 1, 0));
}
BENCHMARK(BM_HookRoundTrip);

void BM_HookRoundTripTwoHandlers(benchmark::State& state) {
    const uint32_t routine = bench().twice;
    for (auto _ : state) benchmark::DoNotOptimize(guest::call_regs(routine, 0, 0, 1, 0));
}
BENCHMARK(BM_HookRoundTripTwoHandlers);

}  // namespace

BENCHMARK_MAIN();
