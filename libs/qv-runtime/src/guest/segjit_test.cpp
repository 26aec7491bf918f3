/*
 * Checks segment translation by running small guest snippets both emulated and through translated
 * stubs, and comparing what each run leaves behind. SegjitRun builds one routine per case in the
 * loaded program's code: a head that loads the registers from Data::in, then the snippet, then a
 * tail that stores the registers and segment registers to Data::out. Call place once, then call as
 * often as needed, since translation patches the code in place and later calls must see that
 * patch. Further tests cover the patched bytes and the decoded stubs, the refusal, journal and
 * init bookkeeping in the machine's segjit state, and string copies across conventional-memory
 * blocks. Death tests check fatal loads and accesses.
 */
#include "guest/segjit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"
#include "guest/segments.hpp"
#include "test_code.hpp"
#include "guest/test_program.hpp"
#include "thread.hpp"
#include "guest/trap.hpp"

namespace qv::segjit {
namespace {

using platform::test_code::CodeBlock;
using platform::test_code::join;
using platform::test_code::le32;
using runtime::testing::LoadedMachine;
using runtime::testing::Program;
using x86::Register;

// ---- free_register ----

x86::Instruction decoded(std::vector<uint8_t> bytes) {
    // Decodes at the fixed address 0x1000. A decode failure is recorded as a test failure, and a
    // default instruction is returned so the remaining cases still run.
    auto insn = x86::decode(bytes, 0x1000);
    EXPECT_TRUE(insn.has_value());
    return insn.value_or(x86::Instruction{});
}

// The search order is ECX, EDX, EBX, ESI, EDI, EAX, EBP. For mov ecx,fs:[edx+ebx*2], ECX, EDX and
// EBX are taken, so ESI is the answer. Implicit users such as rep movsb or cmpxchg8b count the
// same as explicit operands.
TEST(SegjitFreeRegister, FirstUnusedInItsOrder) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<Register> free;
    } cases[] = {
        {"mov eax,fs:[ebx]", {0x64, 0x8B, 0x03}, Register::ECX},
        {"mov ecx,fs:[edx+ebx*2]", {0x64, 0x8B, 0x0C, 0x5A}, Register::ESI},
        {"rep movsb (ECX, ESI, EDI implicit)", {0xF3, 0xA4}, Register::EDX},
        {"cmpxchg8b [esi+ebp] (EAX, ECX, EDX, EBX implicit)", {0x0F, 0xC7, 0x0C, 0x2E}, Register::EDI},
        {"mov cx,es (ECX as operand)", {0x66, 0x8C, 0xC1}, Register::EDX},
    };
    for (const auto& c : cases) EXPECT_EQ(free_register(decoded(c.bytes)), c.free) << c.what;
    auto all = decoded({0x64, 0x8B, 0x03});
    // With 0xFF set as the implicit registers, the test expects no candidate at all.
    all.implicit_registers = 0xFF;
    EXPECT_FALSE(free_register(all));
}

// ---- Snippets run emulated and translated ----

// Registers in and out of a snippet; the segment registers as the snippet left them.
struct GuestRegs {
    // Fields eax..edi follow the x86 register numbers 0..7, so head and tail reach field n at
    // offset 4*n. EFLAGS sits at 32 and the segment words at 36, 40, 44 and 48. The default 0x202
    // has IF set and the always-set bit 1.
    uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esp = 0, ebp = 0, esi = 0, edi = 0, eflags = 0x202;
    uint32_t es = 0, ds = 0, fs = 0, gs = 0;
    bool operator==(const GuestRegs&) const = default;
};
// Lets gtest print mismatching registers in hex. ESP is left out because call clears it in every
// outcome.
void PrintTo(const GuestRegs& r, std::ostream* os) {
    *os << fmt::format("eax={:x} ecx={:x} edx={:x} ebx={:x} esi={:x} edi={:x} ebp={:x} eflags={:x} es={:x} ds={:x} "
                       "fs={:x} gs={:x}",
                       r.eax, r.ecx, r.edx, r.ebx, r.esi, r.edi, r.ebp, r.eflags, r.es, r.ds, r.fs, r.gs);
}

// Lives in one host block shared by every SegjitRun, so the absolute addresses baked into head and
// tail are the same in emulated and translated runs.
struct Data {
    GuestRegs in;
    GuestRegs out;
    uint32_t saved_esp;
    uint8_t pad[12];
    // Game data for the snippets. call refills it with bytes 0..255 before each run, and
    // kGameSelector's descriptor is based at its first byte.
    uint8_t buffer[256];
};

// Addresses a snippet is built with.
struct Env {
    uint32_t at = 0;      // where the snippet starts
    uint32_t buffer = 0;  // Data::buffer
    uint32_t helper = 0;  // a routine: mov edx, 0x77; ret
};

// What one run leaves: registers, the buffer, the virtual segments, the BIOS block's start.
struct Outcome {
    GuestRegs regs;
    std::vector<uint8_t> buffer;
    runtime::VirtualSegments segments;
    std::vector<uint8_t> bios;
    // Of the virtual segments, only selector and base take part in the comparison.
    bool operator==(const Outcome& o) const {
        return regs == o.regs && buffer == o.buffer && segments.selector == o.segments.selector &&
               segments.base == o.segments.base && bios == o.bios;
    }
};

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const Env&)> snippet;
    std::vector<uint32_t> sites;  // offsets of instructions registered as segment sites
    std::function<void(runtime::Machine&, GuestRegs&, const Env&)> setup;
    bool translated;  // the first instruction becomes a jump to a stub
};

// The routine is copied to code()+0x100 and the helper to code()+0x800, so a whole routine must
// stay under 0x700 bytes or it overwrites the helper.
constexpr uint32_t kRoutineOffset = 0x100;
constexpr uint32_t kHelperOffset = 0x800;
// Its index, 0x100F >> 3 = 0x201, is the selector_base_table slot set in call. The low bits 0xF
// mean an LDT selector with RPL 3.
constexpr uint32_t kGameSelector = 0x100F;  // descriptor based at the buffer

// One loaded machine with mapped low conventional memory, a filled arena, a helper routine and the
// trap handler installed. Run place once, then call once per run.
class SegjitRun {
public:
    SegjitRun() : loaded(Program{}) {
        machine().descriptors = dpmi::initial_descriptors();
        // One data block for every run, so that runs compare equal addresses.
        static const uint32_t block = [] {
            auto b = platform::allocate({.size = 0x10000, .protection = platform::Protection::read_write});
            EXPECT_TRUE(b.has_value());
            return b.value_or(0);
        }();
        data_base = block;
        // Maps conventional memory from 0, and the fill covers its 0x600 bytes with i*7+1, so
        // reads from the BIOS area give known, non-zero-pattern values.
        auto bios = dosmem::map_virtual(machine().conv, 0, 0x60);
        EXPECT_TRUE(bios.has_value());
        bios_host = bios.value_or(0);
        for (uint32_t i = 0; i < 0x600; ++i) mem::guest_ptr<uint8_t>(bios_host)[i] = static_cast<uint8_t>(i * 7 + 1);
        // A second, separate mapping follows at 0x600..0x6FF with a different pattern. A copy that
        // straddles 0x600 must therefore read from two host blocks.
        auto next = dosmem::map_virtual(machine().conv, 0x60, 0x10);
        EXPECT_TRUE(next.has_value());
        next_host = next.value_or(0);
        for (uint32_t i = 0; i < 0x100; ++i) mem::guest_ptr<uint8_t>(next_host)[i] = static_cast<uint8_t>(0xA0 + i);
        // 0xCC (int3) over the arena scratch area makes any stray jump into unused arena space
        // trap, instead of running leftover bytes.
        std::memset(mem::guest_ptr<uint8_t>(machine().arena.base), 0xCC, runtime::kArenaScratch);
        // mov edx,0x77; ret, the call target of EsReadAndCall.
        const uint8_t helper[] = {0xBA, 0x77, 0x00, 0x00, 0x00, 0xC3};
        std::memcpy(mem::guest_ptr<uint8_t>(code() + kHelperOffset), helper, sizeof helper);
        // Publishes the machine for the trap code, then installs the fault handler. The destructor
        // removes the handler and the crash hook.
        runtime::publish_machine(&machine());
        auto installed = trap::install();
        EXPECT_TRUE(installed.has_value());
    }
    ~SegjitRun() {
        platform::remove_fault_handler();
        platform::set_crash_hook(nullptr);
        (void)dpmi::initial_descriptors();
    }

    runtime::Machine& machine() { return *loaded.machine; }
    uint32_t code() const { return loaded.host(runtime::testing::kCodeLink); }
    Data& data() { return *mem::guest_ptr<Data>(data_base); }
    uint32_t address(size_t offset) const { return data_base + static_cast<uint32_t>(offset); }
    // at is the first byte after the head inside the routine. Snippet offsets and Case::sites are
    // relative to it, and EsReadAndCall computes its call displacement from it.
    Env env() const { return {code() + kRoutineOffset + static_cast<uint32_t>(head().size()), address(offsetof(Data, buffer)), code() + kHelperOffset}; }

    // Loads the registers from Data::in, runs the snippet, stores them and the segment
    // registers to Data::out.
    std::vector<uint8_t> head() const {
        const uint32_t in = address(offsetof(Data, in));
        // Saves EBX, ESI, EDI and EBP on the stack, and ESP into Data::saved_esp, so the tail can
        // restore the host's state whatever the snippet did to the stack.
        std::vector<uint8_t> h = join({{0x53, 0x56, 0x57, 0x55, 0x89, 0x25}, le32(address(offsetof(Data, saved_esp)))});
        // mov r32,[disp32] with ModRM 0x05|n<<3 for every register except ESP (n=4). EFLAGS is
        // then loaded through push [in+32]; popf, so the snippet starts from exactly Data::in.
        for (int n : {0, 1, 2, 3, 5, 6, 7}) h = join({h, {0x8B, static_cast<uint8_t>(0x05 | n << 3)}, le32(in + 4 * n)});
        return join({h, {0xFF, 0x35}, le32(in + 32), {0x9D}});
    }
    std::vector<uint8_t> tail() const {
        const uint32_t out = address(offsetof(Data, out));
        std::vector<uint8_t> t;
        for (int n : {0, 1, 2, 3, 5, 6, 7}) t = join({t, {0x89, static_cast<uint8_t>(0x05 | n << 3)}, le32(out + 4 * n)});
        // EFLAGS is stored through the stack with pushf and then pop [out+32].
        t = join({t, {0x9C, 0x8F, 0x05}, le32(out + 32)});
        // mov [out.es], es / ds / fs / gs (16-bit stores into zeroed words)
        const uint8_t sregs[] = {0, 3, 4, 5};
        for (int k = 0; k < 4; ++k) t = join({t, {0x8C, static_cast<uint8_t>(0x05 | sregs[k] << 3)}, le32(out + 36 + 4 * k)});
        // Restores ESP, clears DF (some cases set it) before returning to host code, then pops the
        // saved registers in reverse order.
        return join({t, {0x8B, 0x25}, le32(address(offsetof(Data, saved_esp))), {0xFC, 0x5D, 0x5F, 0x5E, 0x5B, 0xC3}});
    }

    // Places the snippet (once) and registers its segment sites.
    void place(const Case& c) {
        const auto snippet = c.snippet(env());
        const auto routine = join({head(), snippet, tail()});
        std::memcpy(mem::guest_ptr<uint8_t>(code() + kRoutineOffset), routine.data(), routine.size());
        // Each site's original 16 bytes, enough for any x86 instruction, are saved in
        // segment_sites before its first byte becomes int3. The trap handler can then still see
        // the real instruction.
        for (uint32_t offset : c.sites) {
            const uint32_t site = env().at + offset;
            std::array<uint8_t, 16> saved{};
            std::memcpy(saved.data(), mem::guest_ptr<const uint8_t>(site), saved.size());
            machine().segment_sites[site] = saved;
            *mem::guest_ptr<uint8_t>(site) = 0xCC;
        }
    }

    Outcome call(const Case& c) {
        // Each call starts from empty virtual segments and fresh descriptors, so the second call
        // of a case sees the same state as the first. Only the code that translation patched
        // carries over between calls.
        runtime::virtual_segments = runtime::VirtualSegments{};
        machine().descriptors = dpmi::initial_descriptors();
        machine().descriptors[kGameSelector] = dpmi::Descriptor{env().buffer, 0xFF, 0xF3};
        // Slot 0x201 gets the same base as the descriptor just added.
        runtime::selector_base_table[kGameSelector >> 3] = env().buffer;
        for (int i = 0; i < 256; ++i) data().buffer[i] = static_cast<uint8_t>(i);
        data().in = {};
        data().out = {};
        // setup runs after Data::in is zeroed and the virtual segments are reset, so it can set
        // registers and virtual bases freely.
        if (c.setup) c.setup(machine(), data().in, env());
        CodeBlock::call(code() + kRoutineOffset);
        Outcome o;
        o.regs = data().out;
        // ESP is cleared so outcomes never compare stack addresses.
        o.regs.esp = 0;
        o.buffer.assign(data().buffer, data().buffer + 256);
        o.segments = runtime::virtual_segments;
        // Only the first mapped block, 0..0x5FF, is compared.
        o.bios.assign(mem::guest_ptr<uint8_t>(bios_host), mem::guest_ptr<uint8_t>(bios_host) + 0x600);
        return o;
    }

    LoadedMachine loaded;
    uint32_t data_base = 0;
    uint32_t bios_host = 0;
    uint32_t next_host = 0;
};

// The virtual FS on the buffer (what a load of kGameSelector into FS leaves).
void fs_on_buffer(runtime::Machine&, GuestRegs&, const Env& env) {
    runtime::virtual_segments.selector[runtime::kFs] = kGameSelector;
    runtime::virtual_segments.base[runtime::kFs] = env.buffer;
}

// Each case gives its snippet, the offsets of its registered sites, a setup run before every call,
// and whether translation must turn its first instruction into a jmp (0xE9).
const Case kCases[] = {
    {"FsLoadAlone",  // mov eax,fs:[0x10]; inc ecx
     [](const Env&) { return std::vector<uint8_t>{0x64, 0xA1, 0x10, 0x00, 0x00, 0x00, 0x41}; }, {0}, fs_on_buffer,
     true},
    {"GsStoreAndFsRead",  // mov gs:[edx+8],ecx; mov eax,fs:[ebx]; add eax,ecx
     [](const Env&) { return std::vector<uint8_t>{0x65, 0x89, 0x4A, 0x08, 0x64, 0x8B, 0x03, 0x01, 0xC8}; }, {0, 4},
     [](runtime::Machine& m, GuestRegs& r, const Env& e) {
         fs_on_buffer(m, r, e);
         // GS is based 0x40 into the buffer, so the store to gs:[edx+8] with EDX 4 writes at
         // buffer+0x4C.
         runtime::virtual_segments.base[runtime::kGs] = e.buffer + 0x40;
         r.ecx = 0x11223344;
         r.edx = 4;
         r.ebx = 8;
     },
     true},
    {"FsReadWith16BitAddressing",  // mov eax,fs:[bx+si]; nop x3 (BX and SI wrap to 16 bits)
     [](const Env&) { return std::vector<uint8_t>{0x64, 0x67, 0x8B, 0x00, 0x90, 0x90, 0x90}; }, {0},
     [](runtime::Machine& m, GuestRegs& r, const Env& e) {
         fs_on_buffer(m, r, e);
         // Only BX and SI count: 0x10 + 0x08 = 0x18, so the read hits buffer+0x18.
         r.ebx = 0xABCD0010;
         r.esi = 0x12340008;
     },
     true},
    {"EsReadAndCall",  // mov eax,es:[ebx] (faults low); call helper; inc ecx
     [](const Env& e) {
         // The call starts at offset 3 and is 5 bytes long, so its rel32 counts from at + 8.
         const uint32_t rel = e.helper - (e.at + 8);
         return join({{0x26, 0x8B, 0x03, 0xE8}, le32(rel), {0x41}});
     },
     {},
     [](runtime::Machine&, GuestRegs& r, const Env& e) {
         // ES is based at the buffer, so es:[ebx] with EBX 0x20 reads buffer+0x20.
         runtime::virtual_segments.base[runtime::kEs] = e.buffer;
         r.ebx = 0x20;
     },
     true},
    {"MovAxIntoFsThenFsRead",  // mov fs,ax; mov eax,fs:[ebx]; nop
     [](const Env&) { return std::vector<uint8_t>{0x66, 0x8E, 0xE0, 0x64, 0x8B, 0x03, 0x90}; }, {3},
     [](runtime::Machine&, GuestRegs& r, const Env&) {
         // Only the low 16 bits, 0x100F, reach FS, and the 0xFFFF above them must be ignored.
         r.eax = 0xFFFF0000 | kGameSelector;
         r.ebx = 0x30;
     },
     true},
    {"NullSelectorIntoEs",  // mov es,eax (0x0002); mov ecx,eax; nop; nop; nop
     [](const Env&) { return std::vector<uint8_t>{0x8E, 0xC0, 0x89, 0xC1, 0x90, 0x90, 0x90}; }, {0},
     [](runtime::Machine&, GuestRegs& r, const Env&) { r.eax = 2; }, true},
    {"DsWithABase",  // mov ax,[0x10] through DS based at 0x400 (BIOS data area); nop x3
     [](const Env&) { return std::vector<uint8_t>{0x66, 0xA1, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90}; }, {},
     [](runtime::Machine&, GuestRegs&, const Env&) {
         // DS with base 0x400 makes [0x10] read guest 0x410, inside the mapped BIOS block.
         runtime::virtual_segments.selector[runtime::kDs] = 0x43;
         runtime::virtual_segments.base[runtime::kDs] = 0x400;
     },
     true},
    {"DsLoadFromMemoryThenRead",  // mov ds,[ebx]; mov eax,[ecx]; nop
     [](const Env&) { return std::vector<uint8_t>{0x8E, 0x1B, 0x8B, 0x01, 0x90, 0x90}; }, {},
     [](runtime::Machine&, GuestRegs& r, const Env& e) {
         // The 16-bit selector is stored at buffer+0x80, where mov ds,[ebx] reads it.
         const uint16_t selector = kGameSelector;
         std::memcpy(mem::guest_ptr<uint8_t>(e.buffer + 0x80), &selector, 2);
         r.ebx = e.buffer + 0x80;
         r.ecx = e.buffer + 0x10;
     },
     true},
    {"PushPopAndReadSegments",  // push 0x100f; pop es; push es; pop eax; mov cx,es; mov edx,ds
     [](const Env&) {
         // The sites are pop es (5), push es (6), mov cx,es (8) and mov edx,ds (11). translated is
         // false, so the byte at offset 0 must not become a jump.
         return std::vector<uint8_t>{0x68, 0x0F, 0x10, 0x00, 0x00, 0x07, 0x06, 0x58, 0x66, 0x8C, 0xC1, 0x8C, 0xDA};
     },
     {5, 6, 8, 11}, {}, false},
    {"FarPointerLoad",  // lgs eax,[ebx]; mov ecx,gs:[edx] (site)
     [](const Env&) { return std::vector<uint8_t>{0x0F, 0xB5, 0x03, 0x65, 0x8B, 0x0A, 0x90, 0x90}; }, {3},
     [](runtime::Machine&, GuestRegs& r, const Env& e) {
         // lgs reads the 32-bit offset 0xCAFE into EAX, then the 16-bit selector at +4. The upper
         // half of far[1] is zero.
         const uint32_t far[2] = {0xCAFE, kGameSelector};
         std::memcpy(mem::guest_ptr<uint8_t>(e.buffer + 0x90), far, 8);
         r.ebx = e.buffer + 0x90;
         r.edx = 0x14;
     },
     false},
    {"RepMovsbFromTheBiosDataArea",  // rep movsb from DS:0x400
     [](const Env&) { return std::vector<uint8_t>{0xF3, 0xA4}; }, {},
     [](runtime::Machine&, GuestRegs& r, const Env& e) {
         // There is no segment override. ESI 0x400 is a low address in the BIOS block, and 16
         // bytes are copied from it to buffer+8.
         r.esi = 0x400;
         r.edi = e.buffer + 8;
         r.ecx = 16;
     },
     false},
    {"RepMovsbIntoEsWithABase",  // rep movsb from DS:0x46c to ES:EDI (ES based), DF set
     [](const Env&) { return std::vector<uint8_t>{0xF3, 0xA4}; }, {},
     [](runtime::Machine&, GuestRegs& r, const Env& e) {
         // With ES based at 0x100, EDI buffer+0x40-0x100 targets buffer+0x40. DF makes both the
         // source from 0x46C and the destination run downward.
         runtime::virtual_segments.base[runtime::kEs] = 0x100;
         r.esi = 0x46C;
         r.edi = e.buffer + 0x40 - 0x100;
         r.ecx = 8;
         r.eflags |= platform::eflags_direction;
     },
     false},
    {"RepMovsdAcrossTwoBlocks",  // rep movsd from 0x5f8: two separate host blocks
     [](const Env&) { return std::vector<uint8_t>{0xF3, 0xA5}; }, {},
     [](runtime::Machine&, GuestRegs& r, const Env& e) {
         // 4 dwords from 0x5F8: bytes 0x5F8..0x5FF come from the first block, and 0x600..0x607
         // from the second.
         r.esi = 0x5F8;
         r.edi = e.buffer;
         r.ecx = 4;
     },
     false},
    {"AbsoluteLoadOf46c",  // mov eax,[0x46c]
     [](const Env&) { return std::vector<uint8_t>{0xA1, 0x6C, 0x04, 0x00, 0x00}; }, {}, {}, false},
};

class SegjitDifferential : public ::testing::TestWithParam<Case> {};

// The same snippet, run twice emulated and twice with translation (the second call runs the
// stub without a fault), leaves the same registers, memory and virtual segments.
TEST_P(SegjitDifferential, TranslatedRunsMatchEmulatedOnes) {
    const Case& c = GetParam();
    std::vector<Outcome> emulated, translated;
    {
        SegjitRun run;
        run.machine().segjit.enabled = false;
        run.place(c);
        emulated.push_back(run.call(c));
        emulated.push_back(run.call(c));
    }
    {
        SegjitRun run;
        run.machine().segjit.enabled = true;
        run.place(c);
        translated.push_back(run.call(c));
        // The first call's traps include the one that built the stub, and the second call may take
        // no more than that.
        const uint64_t first_traps = run.machine().trap_counters.traps;
        translated.push_back(run.call(c));
        // Checked after both calls: 0xE9 at the snippet start is the patched jump.
        const uint8_t first = *mem::guest_ptr<uint8_t>(run.env().at);
        EXPECT_EQ(first == 0xE9, c.translated) << c.name;
        // The stub serves the second call with no more traps than the first (low-memory
        // accesses and null selectors still trap inside it).
        if (c.translated) {
            EXPECT_LE(run.machine().trap_counters.traps - first_traps, first_traps) << c.name;
        }
    }
    ASSERT_EQ(emulated.size(), translated.size());
    for (size_t i = 0; i < emulated.size(); ++i) {
        EXPECT_EQ(translated[i].regs, emulated[i].regs) << c.name << " call " << i;
        EXPECT_EQ(translated[i].buffer, emulated[i].buffer) << c.name << " call " << i;
        EXPECT_EQ(translated[i].segments.selector, emulated[i].segments.selector) << c.name << " call " << i;
        EXPECT_EQ(translated[i].segments.base, emulated[i].segments.base) << c.name << " call " << i;
        EXPECT_EQ(translated[i].bios, emulated[i].bios) << c.name << " call " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Snippets, SegjitDifferential, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

const Case& find_case(std::string_view name) {
    for (const auto& c : kCases)
        if (c.name == name) return c;
    // Aborts on an unknown name, since there is no case to return a reference to.
    std::abort();
}

// Decodes the stub's instructions up to and including its final jump.
std::vector<x86::Instruction> stub_instructions(uint32_t stub) {
    std::vector<x86::Instruction> out;
    // Stops at the first jmp, at an undecodable byte, or after 64 instructions. Each decode reads
    // a 16-byte window.
    for (uint32_t at = stub; out.size() < 64;) {
        auto insn = x86::decode(std::span(mem::guest_ptr<const uint8_t>(at), 16), at);
        if (!insn) break;
        out.push_back(*insn);
        at += insn->length;
        if (insn->mnemonic == x86::Mnemonic::Jmp) break;
    }
    return out;
}

uint32_t jump_target(uint32_t site) {
    uint32_t rel;
    std::memcpy(&rel, mem::guest_ptr<const uint8_t>(site + 1), 4);
    // rel32 counts from the end of the 5-byte jmp. Unsigned wrap-around handles backward jumps:
    // site 0x2000 with rel 0xFFFFF000 gives 0x1005.
    return site + 5 + rel;
}

std::vector<x86::Mnemonic> mnemonics(const std::vector<x86::Instruction>& list) {
    std::vector<x86::Mnemonic> out;
    for (const auto& i : list) out.push_back(i.mnemonic);
    return out;
}

// The 6-byte mov eax,fs:[0x10] forms the whole run. The 5-byte jump leaves one int3 at site+5, and
// the stub resumes at site+6, leaving the inc ecx alone.
TEST(SegjitStubs, SixByteFsLoadFormsARunByItself) {
    SegjitRun run;
    run.machine().segjit.enabled = true;
    const Case& c = find_case("FsLoadAlone");
    run.place(c);
    (void)run.call(c);
    const uint32_t site = run.env().at;
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(site), 0xE9);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(site + 5), 0xCC);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(site + 6), 0x41);  // the inc ecx after the run is untouched
    const auto stub = stub_instructions(jump_target(site));
    using M = x86::Mnemonic;
    // The expected shape saves a register and the flags, does lea and add, restores the flags,
    // does the mov without prefix, restores the register and jumps back.
    EXPECT_EQ(mnemonics(stub), (std::vector<M>{M::Push, M::Pushf, M::Lea, M::Add, M::Popf, M::Mov, M::Pop, M::Jmp}));
    ASSERT_EQ(stub.size(), 8u);
    EXPECT_EQ(stub.back().branch_target(), site + 6);
    EXPECT_EQ(stub[5].segment_prefix, Register::None);
    // A one-instruction run needs no redirect, and its site leaves segment_sites once patched.
    EXPECT_TRUE(run.machine().segjit.redirects.empty());
    EXPECT_FALSE(run.machine().segment_sites.contains(site));
}

// The run is mov eax,es:[ebx] (3 bytes) plus call helper (5 bytes). The jump covers bytes 0..4,
// bytes 5..7 become int3, and the call's old address site+3 is redirected to its copy in the stub.
TEST(SegjitStubs, EightByteRunWithACallGetsARedirect) {
    SegjitRun run;
    run.machine().segjit.enabled = true;
    const Case& c = find_case("EsReadAndCall");
    run.place(c);
    (void)run.call(c);
    const uint32_t site = run.env().at;
    const uint8_t* p = mem::guest_ptr<uint8_t>(site);
    EXPECT_EQ(p[0], 0xE9);
    EXPECT_EQ(std::vector<uint8_t>(p + 5, p + 8), (std::vector<uint8_t>{0xCC, 0xCC, 0xCC}));
    const uint32_t stub = jump_target(site);
    const auto list = stub_instructions(stub);
    using M = x86::Mnemonic;
    EXPECT_EQ(mnemonics(list),
              (std::vector<M>{M::Push, M::Pushf, M::Lea, M::Add, M::Popf, M::Mov, M::Pop, M::Call, M::Jmp}));
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[7].branch_target(), run.env().helper);
    EXPECT_EQ(list[8].branch_target(), site + 8);
    const auto& redirects = run.machine().segjit.redirects;
    ASSERT_EQ(redirects.size(), 1u);
    ASSERT_TRUE(redirects.contains(site + 3));
    EXPECT_EQ(redirects.at(site + 3), list[7].ip);
    // Every byte of the translated run is recorded as attempted, not only its start.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(run.machine().segjit.attempted.contains(site + i)) << i;
}

TEST(SegjitStubs, FsLoadNeverTouchesTheRealFs) {
    SegjitRun run;
    run.machine().segjit.enabled = true;
    const Case& c = find_case("MovAxIntoFsThenFsRead");
    run.place(c);
    // The host's segment registers before the call. FS read by the tail must still equal the host
    // value while the virtual FS holds kGameSelector.
    const auto before = platform::host_segments();
    const Outcome o = run.call(c);
    EXPECT_EQ(o.segments.selector[runtime::kFs], kGameSelector);
    EXPECT_EQ(o.segments.base[runtime::kFs], run.env().buffer);
    EXPECT_EQ(o.regs.fs, before.fs);
    const auto stub = stub_instructions(jump_target(run.env().at));
    // No stub instruction may be a mov into the FS register.
    for (const auto& insn : stub) {
        const bool loads_fs = insn.mnemonic == x86::Mnemonic::Mov && insn.operands[0].kind == x86::OperandKind::Register &&
                              insn.operands[0].reg == Register::FS;
        EXPECT_FALSE(loads_fs) << trap::instruction_text(insn);
    }
}

// A refused site is tried once: its bytes stay, and every later execution is emulated.
struct RefusedCase {
    const char* what;
    std::vector<uint8_t> snippet;
    bool protect_second_byte;
    bool fs_based;
};

// Each refused run is executed three times. Its int3 stays, each execution goes through
// segment-site emulation, and the arena cursor stays at kArenaScratch, so no stub was emitted.
TEST(SegjitRefusals, RefusedRunsAreNeverTriedAgain) {
    const RefusedCase cases[] = {
        {"protected byte", {0x64, 0xA1, 0x10, 0x00, 0x00, 0x00, 0x41}, true, true},
        {"ESP as base", {0x64, 0x8B, 0x04, 0x24, 0x90, 0x90}, false, false},
        {"push of a segment register first", {0x0F, 0xA0, 0x58, 0x90, 0x90, 0x90}, false, true},
    };
    for (const auto& rc : cases) {
        SegjitRun run;
        run.machine().segjit.enabled = true;
        // Only offset 0 is a site, and fs_on_buffer is used for the snippets that read through FS.
        Case c{rc.what, [&](const Env&) { return rc.snippet; }, {0}, rc.fs_based ? fs_on_buffer : nullptr, false};
        run.place(c);
        const uint32_t site = run.env().at;
        // site+1 lies inside the bytes a jump would overwrite, so protecting it makes translation
        // refuse.
        if (rc.protect_second_byte) run.machine().segjit.protected_bytes.insert(site + 1);
        for (int i = 0; i < 3; ++i) (void)run.call(c);
        EXPECT_EQ(*mem::guest_ptr<uint8_t>(site), 0xCC) << rc.what;
        EXPECT_TRUE(run.machine().segjit.attempted.contains(site)) << rc.what;
        EXPECT_EQ(run.machine().trap_counters.segment_site_executions, 3u) << rc.what;
        EXPECT_EQ(run.machine().arena.cursor, runtime::kArenaScratch) << rc.what;
    }
}

TEST(SegjitStrings, RepMovsdAcrossTwoBlocksReadsEachElementFromItsBlock) {
    SegjitRun run;
    const Case& c = find_case("RepMovsdAcrossTwoBlocks");
    run.place(c);
    // Copies 16 bytes from 0x5F8. The result must be the last 8 bytes of the first block followed
    // by the first 8 of the second, which are separate host blocks.
    const Outcome o = run.call(c);
    std::vector<uint8_t> expected(mem::guest_ptr<uint8_t>(run.bios_host + 0x5F8), mem::guest_ptr<uint8_t>(run.bios_host + 0x600));
    expected.insert(expected.end(), mem::guest_ptr<uint8_t>(run.next_host), mem::guest_ptr<uint8_t>(run.next_host + 8));
    EXPECT_EQ(std::vector<uint8_t>(o.buffer.begin(), o.buffer.begin() + 16), expected);
    EXPECT_EQ(o.regs.esi, 0x608u);
    EXPECT_EQ(o.regs.edi, run.env().buffer + 16);
    EXPECT_EQ(o.regs.ecx, 0u);
    // A single low-memory trap serves the whole string: ESI ends at 0x608, EDI 16 bytes on, and
    // ECX at 0.
    EXPECT_EQ(run.machine().trap_counters.low_memory_accesses, 1u);
}

TEST(SegjitRefusals, DisabledTranslationTriesNothing) {
    SegjitRun run;
    run.machine().segjit.enabled = false;
    // With translation off, translate refuses without recording the address as attempted.
    EXPECT_FALSE(translate(run.machine(), run.env().at));
    EXPECT_TRUE(run.machine().segjit.attempted.empty());
}

TEST(SegjitJournal, PatchedRunsAreJournalledWhenAsked) {
    SegjitRun run;
    run.machine().segjit.enabled = true;
    // emplace turns the journal on with an empty list.
    run.machine().segjit.journal.emplace();
    const Case& c = find_case("EsReadAndCall");
    run.place(c);
    (void)run.call(c);
    ASSERT_EQ(run.machine().segjit.journal->size(), 1u);
    const auto& entry = run.machine().segjit.journal->front();
    EXPECT_EQ(entry.site, run.env().at);
    EXPECT_EQ(entry.length, 8u);
    // The journal holds the 8 bytes as they are after patching.
    EXPECT_EQ(entry.bytes, std::vector<uint8_t>(mem::guest_ptr<uint8_t>(entry.site), mem::guest_ptr<uint8_t>(entry.site) + 8));
}

TEST(SegjitInit, ProtectsCodeTheGameWritesHookSitesAndExtraRanges) {
    // The code at 0x10000 writes a dword to 0x10010, which lies in code, so those 4 bytes are
    // protected. The byte store to 0x20010 targets data and protects nothing.
    Program program;
    // mov dword [0x10010], 1: the game writes its own code.
    program.put(0x10000, {0xC7, 0x05, 0x10, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00});
    program.fixup(0x10002, 0x10010);
    // mov byte [0x20010], 1: data, not code.
    program.put(0x10020, {0xC6, 0x05, 0x10, 0x00, 0x02, 0x00, 0x01});
    program.fixup(0x10022, 0x20010);
    LoadedMachine loaded(program);
    auto& m = *loaded.machine;
    // The hook site at 0x10100 protects 5 bytes, and the extra range protects its 3.
    m.hooks.push_back(hooks::HookRecord{"test hook", 0, nullptr, loaded.host(0x10100), 0});
    init(m, {{loaded.host(0x10200), 3}});
    std::set<uint32_t> expected;
    for (uint32_t i = 0; i < 4; ++i) expected.insert(loaded.host(0x10010) + i);
    for (uint32_t i = 0; i < 5; ++i) expected.insert(loaded.host(0x10100) + i);
    for (uint32_t i = 0; i < 3; ++i) expected.insert(loaded.host(0x10200) + i);
    // The protected set must be exactly these 12 bytes.
    EXPECT_EQ(std::set<uint32_t>(m.segjit.protected_bytes.begin(), m.segjit.protected_bytes.end()), expected);
}

// ---- Faults that end the run ----

using SegjitDeathTest = ::testing::Test;

// A translated load of a selector without a descriptor ends as the emulated load does.
void unknown_selector_through_a_stub() {
    SegjitRun run;
    run.machine().segjit.enabled = true;
    // 0x2007 has no descriptor in the initial map, so the translated mov ds,eax must end the
    // process as the emulated load would.
    Case c{"unknown", [](const Env&) { return std::vector<uint8_t>{0x8E, 0xD8, 0x90, 0x90, 0x90}; }, {},
           [](runtime::Machine&, GuestRegs& r, const Env&) { r.eax = 0x2007; }, true};
    run.place(c);
    (void)run.call(c);
}

TEST_F(SegjitDeathTest, UnknownSelectorInAStubIsFatal) {
    // The message joins the error from dpmi::load_segment with the instruction text appended by
    // trap::load_segment.
    EXPECT_EXIT(unknown_selector_through_a_stub(), ::testing::ExitedWithCode(3),
                "FATAL: load of unknown selector 0x2007 into ds \\(mov    ds,eax\\)");
}

void string_across_0x10000(std::vector<uint8_t> snippet) {
    SegjitRun run;
    // Maps one unit at 0xFFF, the block just below 0x10000. With ESI 0xFFF8 and ECX 16, the string
    // runs into 0x10000.
    auto top = dosmem::map_virtual(run.machine().conv, 0xFFF, 1);
    if (!top) std::abort();
    Case c{"across", [snippet](const Env&) { return snippet; }, {},
           [](runtime::Machine&, GuestRegs& r, const Env& e) {
               r.esi = 0xFFF8;
               r.edi = e.buffer;
               r.ecx = 16;
           },
           false};
    run.place(c);
    (void)run.call(c);
}

TEST_F(SegjitDeathTest, StringAccessAcross0x10000IsNotCarriedOutAtAWrongAddress) {
    // Both expectations rely on 0x10000 being inaccessible on the host.
    ASSERT_FALSE(platform::range_is_accessible(0x10000, 1));
    // rep movsb ends in an access violation at 0x10000, while repz cmpsb is stopped as a block
    // crossing before any read.
    EXPECT_EXIT(string_across_0x10000({0xF3, 0xA4}), ::testing::ExitedWithCode(3),
                "FATAL: access violation at 0x00010000 \\(read\\)");
    EXPECT_EXIT(string_across_0x10000({0xF3, 0xA6}), ::testing::ExitedWithCode(3),
                "FATAL: string access at 0xfff8 crosses a block of conventional memory: repz cmps");
}

}  // namespace
}  // namespace qv::segjit
