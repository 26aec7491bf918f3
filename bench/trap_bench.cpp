// One emulated trap: game code executes CLI, the trap handler sets the virtual interrupt flag
// and resumes after it. Compared with the same routine without the privileged instruction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"
#include "hardware/ports.hpp"
#include "guest/trap.hpp"

namespace {

using namespace qv;

// Built once, on first use by setup(): it maps a 64 KiB executable block, writes three tiny
// routines into it, publishes the machine and installs the trap handler. The destructor undoes
// these steps in reverse order at program exit.
struct Setup {
    runtime::Machine machine;
    uint32_t block = 0;
    uint32_t cli_routine = 0;
    uint32_t out_routine = 0;
    uint32_t nop_routine = 0;

    Setup() {
        block = platform::allocate({.size = 0x10000, .protection = platform::Protection::execute_read_write}).value();
        // The arena is the block itself, and call() jumps to a routine's 32-bit value as a host
        // address, so the block's address must fit in 32 bits.
        machine.arena.base = block;
        machine.arena.size = 0x10000;
        auto put = [&](uint32_t offset, std::initializer_list<uint8_t> bytes) {
            std::memcpy(mem::guest_ptr<uint8_t>(block + offset), bytes.begin(), bytes.size());
            return block + offset;
        };
        cli_routine = put(0x100, {0xFA, 0xC3});                    // cli; ret
        out_routine = put(0x110, {0xB0, 0x20, 0xE6, 0x20, 0xC3});  // mov al, 20h; out 20h, al; ret
        nop_routine = put(0x120, {0x90, 0xC3});                    // nop; ret
        // The machine is published before the handler is installed, and it is withdrawn only after
        // the destructor has removed the handler.
        runtime::publish_machine(&machine);
        (void)trap::install();
    }
    ~Setup() {
        platform::remove_fault_handler();
        runtime::publish_machine(nullptr);
        (void)platform::release(block);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Runs a routine as a native function; each one ends in ret, so control comes back here. The nop
// routine is the baseline without a privileged instruction.
void call(uint32_t routine) { reinterpret_cast<void (*)()>(static_cast<uintptr_t>(routine))(); }

void BM_CallWithoutTrap(benchmark::State& state) {
    const uint32_t routine = setup().nop_routine;
    for (auto _ : state) call(routine);
}
BENCHMARK(BM_CallWithoutTrap);

void BM_CliRoundTrip(benchmark::State& state) {
    const uint32_t routine = setup().cli_routine;
    for (auto _ : state) call(routine);
    // This is the machine's running total over every run of this benchmark so far, not a count per
    // iteration.
    state.counters["traps"] = static_cast<double>(setup().machine.trap_counters.traps);
}
BENCHMARK(BM_CliRoundTrip);

void BM_OutRoundTrip(benchmark::State& state) {
    const uint32_t routine = setup().out_routine;
    for (auto _ : state) call(routine);
}
BENCHMARK(BM_OutRoundTrip);

}  // namespace

BENCHMARK_MAIN();
