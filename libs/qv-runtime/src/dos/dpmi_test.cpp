/*
 * Tests int31, the INT 31h service, against a Machine set up as for a game run. It covers
 * descriptor, vector, callback and linear-memory functions, DOS memory in both conventional-memory
 * modes, buffers outside guest memory and simulated real-mode interrupts. Most tests build a
 * DpmiMachine and hand run_steps a table of Step entries that run in order, so later steps rely on
 * the selectors, handles and vectors that earlier ones left. log_text reads the log back to check
 * warnings. Selector state sits in process-wide tables, so tests put it back with
 * initial_descriptors or use_host_selectors before they end.
 */
#include "dos/dpmi.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "dos/services.hpp"
#include "memory.hpp"
#include "testing.hpp"

namespace qv::dpmi {
namespace {

using platform::Registers;
using runtime::Machine;

// The carry bit of EFLAGS, masked out of the returned flags to see whether a call took the error
// return.
constexpr uint32_t kCarry = platform::eflags_carry;

// A Machine as runtime::run leaves it for DPMI: the initial descriptors, the BIOS data area at
// segment 0 and conventional memory in the mode asked for. Real mode takes the 256 KiB window
// at 0xC0000 as the launcher does.
class DpmiMachine {
public:
    // Members are built before this body runs, so dir_ already names its temporary directory when
    // the log opens there. In real mode the 40000h-byte window at C0000h is reserved without
    // commit and the conventional-memory free list is set up. Both modes then map segment 0 for
    // 60h paragraphs as the BIOS data area, and bios holds its host address, or 0 if mapping
    // failed.
    explicit DpmiMachine(bool real) : real_(real) {
        log::open(dir_ / "runtime.log", log::Debug);
        machine.descriptors = initial_descriptors();
        if (real_) {
            platform::MemoryRequest low;
            low.address = 0xC0000;
            low.size = 0x40000;
            low.commit = false;
            EXPECT_TRUE(platform::allocate(low).has_value());
            dosmem::init_free_list(machine.conv);
        }
        bios = dosmem::map_virtual(machine.conv, 0, 0x60).value_or(0);
        EXPECT_NE(bios, 0u);
    }
    ~DpmiMachine() {
        // A block whose host address equals its segment times 16 is skipped, as in real mode,
        // where such blocks lie inside the C0000h window released below. Every other block was
        // mapped on its own and is released here.
        for (const auto& [segment, block] : machine.conv.segments) {
            if (block.first != uint32_t{segment} * 16) (void)platform::release(block.first);
        }
        for (const auto& [handle, block] : machine.dpmi.blocks) (void)platform::release(block.address);
        if (real_) (void)platform::release(0xC0000);
        (void)initial_descriptors();
        log::close();
    }
    // Flushes first so the file holds every line logged so far.
    std::string log_text() {
        log::flush();
        const auto bytes = testing::read_file(dir_ / "runtime.log");
        return {bytes.begin(), bytes.end()};
    }

    Machine machine;
    uint32_t bios = 0;

private:
    bool real_;
    testing::TempDir dir_;
};

// One INT 31h call: the registers going in, CF and the registers expected out (unset: not
// looked at), and checks of the state afterwards.
struct Step {
    const char* what;
    // Registers loaded before the call; eax has no default, so every step names its function.
    uint32_t eax, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
    // The CF the call must leave: true expects the error return.
    bool carry = false;
    std::optional<uint32_t> out_eax = {}, out_ebx = {}, out_ecx = {}, out_edx = {}, out_esi = {}, out_edi = {};
    // Runs after the register checks, against the same Machine, for state the registers do not
    // show.
    std::function<void(Machine&)> check = {};
};

// Steps share one Machine and run in order, so each step sees every selector, handle and vector
// that earlier steps created or freed. An ASSERT failure returns from this function only: the rest
// of the table is skipped, but the calling test goes on.
void run_steps(Machine& machine, std::span<const Step> steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        Registers r;
        r.eax = s.eax;
        r.ebx = s.ebx;
        r.ecx = s.ecx;
        r.edx = s.edx;
        r.esi = s.esi;
        r.edi = s.edi;
        // 202h and 203h differ only in bit 0, the carry; the interrupt flag at 200h and the
        // always-set bit 1 stay on in both.
        r.eflags = s.carry ? 0x202 : 0x203;  // CF must change to what is expected
        auto done = int31(machine, r);
        // An error result means the service ended the run, as it does for an unusable guest
        // buffer; the error text is printed with the failure.
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(r.eflags & kCarry, s.carry ? kCarry : 0u);
        if (s.out_eax) {
            EXPECT_EQ(r.eax, *s.out_eax);
        }
        if (s.out_ebx) {
            EXPECT_EQ(r.ebx, *s.out_ebx);
        }
        if (s.out_ecx) {
            EXPECT_EQ(r.ecx, *s.out_ecx);
        }
        if (s.out_edx) {
            EXPECT_EQ(r.edx, *s.out_edx);
        }
        if (s.out_esi) {
            EXPECT_EQ(r.esi, *s.out_esi);
        }
        if (s.out_edi) {
            EXPECT_EQ(r.edi, *s.out_edi);
        }
        if (s.check) s.check(machine);
    }
}

// Copies the eight bytes of one descriptor so two of them compare as arrays.
std::array<uint8_t, 8> bytes_at(const uint8_t* p) {
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), p, 8);
    return b;
}

// The host's flat selectors: taken when they fit beside the game's own, refused when one of
// them means something else in the game's table.
TEST(DpmiSelectors, HostSelectorsJoinTheGamesTable) {
    // Each case gives a host code and data selector pair and whether use_host_selectors must
    // accept it.
    struct Case {
        const char* what;
        uint16_t cs, ds;
        bool taken;
    } cases[] = {
        {"64-bit Windows and qemu-i386", 0x23, 0x2B, true},
        {"32-bit Windows", 0x1B, 0x23, true},
        {"Linux i386", 0x73, 0x7B, true},
        {"host code is the game's data selector", 0x2B, 0x23, false},
        {"host data is the game's FS selector", 0x1B, 0x53, false},
        {"host code is the BIOS data selector", 0x43, 0x2B, false},
        {"kernel-mode code selector", 0x18, 0x23, false},
        {"one selector for code and data", 0x23, 0x23, false},
    };
    for (const auto& c : cases) {
        // Recorded so that a refusal can be shown to leave the current flat code selector as it
        // was.
        const uint16_t before = flat_code();
        auto taken = use_host_selectors(c.cs, c.ds);
        EXPECT_EQ(taken.has_value(), c.taken) << c.what;
        if (!taken) {
            EXPECT_EQ(taken.error(), fmt::format("the system's flat selectors (cs {:#06x}, ds {:#06x}) clash with "
                                                 "the game's selector table", c.cs, c.ds)) << c.what;
            EXPECT_EQ(flat_code(), before) << c.what << ": nothing taken";
            continue;
        }
        // initial_descriptors is rebuilt after each accepted pair, so the map reflects the host
        // selectors just taken.
        const DescriptorMap map = initial_descriptors();
        EXPECT_EQ(flat_code(), c.cs) << c.what;
        // The game's own selectors and the host's are all flat; the BIOS selector stays.
        for (uint16_t selector : {uint16_t{0x23}, uint16_t{0x2B}, uint16_t{0x53}, c.cs, c.ds}) {
            auto d = find_descriptor(map, selector);
            ASSERT_TRUE(d.has_value()) << c.what << " " << selector;
            EXPECT_EQ(d->base, 0u) << c.what << " " << selector;
            EXPECT_EQ(d->limit, 0xFFFFFFFFu) << c.what << " " << selector;
            EXPECT_EQ(runtime::selector_base_table[selector >> 3], 0u) << c.what;
        }
        EXPECT_EQ(find_descriptor(map, c.cs)->attributes & 0x08, 0x08) << c.what << ": code";
        EXPECT_EQ(find_descriptor(map, 0x43)->base, 0x400u) << c.what;
        // The expected size counts four fixed entries (23h, 2Bh, 53h and 43h). The host code
        // selector adds one unless it is 23h, and the host data selector adds one unless it is 2Bh
        // or 23h. For Linux i386, 73h and 7Bh give 4 + 1 + 1 = 6; for 32-bit Windows, 1Bh and 23h
        // give 4 + 1 + 0 = 5.
        EXPECT_EQ(map.size(), 4u + (c.cs != 0x23) + (c.ds != 0x2B && c.ds != 0x23)) << c.what;
        // The host code selector also becomes the default of the virtual CS, of FarVector and of
        // RealModeCallback, so everything built after the switch uses it.
        EXPECT_EQ(runtime::virtual_segments.selector[runtime::kCs], c.cs) << c.what;
        EXPECT_EQ(runtime::FarVector{}.selector, c.cs) << c.what;
        EXPECT_EQ(RealModeCallback{}.selector, c.cs) << c.what;
    }
    // Back to the values of the test host.
    ASSERT_TRUE(use_host_selectors(kFlatCode, kFlatData).has_value());
    (void)initial_descriptors();
}

// The descriptor services, vectors, linear memory, queries and refusals, in one run.
TEST(Dpmi, DescriptorVectorAndMemoryTable) {
    DpmiMachine dm(false);
    // Static and 8-aligned so its address holds through all steps. The steps use slices of it:
    // bytes 0-7 for the first 000Bh, 8-15 as the 000Ch source, and 16-23 and 24-31 for later
    // reads; 0500h then fills the first 48 bytes.
    alignas(8) static uint8_t buffer[64];
    // The buffer's address cut to 32 bits, passed in EDI as the guest address for each buffer
    // service.
    const auto at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    // The expected 000Bh output for 2Bh, compared whole as bytes.
    const std::array<uint8_t, 8> flat_data{0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF3, 0xCF, 0x00};
    // Source bytes for 000Ch; the step that uses them checks the descriptor they become: base
    // 100000h, limit FFFFFFFFh, attributes C092h.
    const std::array<uint8_t, 8> high_data{0xFF, 0xFF, 0x00, 0x00, 0x10, 0x92, 0xCF, 0x00};
    // Selector bases indexed by selector >> 3; 1007h, for example, is entry 200h.
    auto& table = runtime::selector_base_table;
    uint32_t block1 = 0;
    std::memcpy(buffer + 8, high_data.data(), 8);  // what 000Ch reads
    // Selectors are handed out from 1007h upward in steps of 8. CX 0 still yields one (1007h), and
    // CX 2 yields 100Fh and 1017h. Once 100Fh is freed, its table entry reads FFFFFFFFh, and the
    // next single allocation takes it again.
    const Step steps[] = {
        {.what = "0006h of 43h", .eax = 0x0006, .ebx = 0x43, .out_ecx = 0, .out_edx = 0x0400},
        {.what = "0001h of 2Bh refused", .eax = 0x0001, .ebx = 0x2B, .carry = true, .out_eax = 0x8022},
        {.what = "000Bh of 2Bh", .eax = 0x000B, .ebx = 0x2B, .edi = at,
         .check = [&](Machine&) { EXPECT_EQ(bytes_at(buffer), flat_data); }},
        {.what = "0000h with CX 0", .eax = 0x0000, .ebx = 0, .ecx = 0, .out_eax = 0x1007,
         .check = [&](Machine& m) { EXPECT_EQ(m.descriptors.at(0x1007), (Descriptor{0, 0, 0x40F3})); }},
        {.what = "0000h with CX 2", .eax = 0x0000, .ebx = 0, .ecx = 2, .out_eax = 0x100F,
         .check = [&](Machine& m) {
             // CX 2 returns the first of two consecutive selectors, 100Fh, so the second is 100Fh
             // + 8 = 1017h, with base 0 in the shared table.
             EXPECT_TRUE(m.descriptors.contains(0x1017));
             EXPECT_EQ(table[0x1017 >> 3], 0u);
         }},
        {.what = "0001h of 100Fh", .eax = 0x0001, .ebx = 0x100F,
         .check = [&](Machine&) { EXPECT_EQ(table[0x100F >> 3], 0xFFFFFFFFu); }},
        {.what = "0001h of 100Fh again", .eax = 0x0001, .ebx = 0x100F, .carry = true, .out_eax = 0x8022},
        {.what = "0000h reuses 100Fh", .eax = 0x0000, .ebx = 0, .ecx = 1, .out_eax = 0x100F},
        {.what = "0007h on 1007h", .eax = 0x0007, .ebx = 0x1007, .ecx = 0x1234, .edx = 0x5678,
         .check = [&](Machine&) { EXPECT_EQ(table[0x200], 0x12345678u); }},
        {.what = "0006h reads it back", .eax = 0x0006, .ebx = 0x1007, .out_ecx = 0x1234, .out_edx = 0x5678},
        {.what = "0007h on 2Bh with base 0", .eax = 0x0007, .ebx = 0x2B, .ecx = 0, .edx = 0},
        {.what = "0007h on 2Bh with base 1000h", .eax = 0x0007, .ebx = 0x2B, .ecx = 0, .edx = 0x1000, .carry = true, .out_eax = 0x8022},
        {.what = "0007h on a missing selector", .eax = 0x0007, .ebx = 0x2007, .ecx = 0, .edx = 0x10, .carry = true, .out_eax = 0x8022},
        {.what = "000Ch on 1007h", .eax = 0x000C, .ebx = 0x1007, .edi = at + 8,
         .check =
             [&](Machine& m) {
                 // The eight bytes at buffer + 8 replace the whole descriptor, and the new base
                 // reaches shared table entry 200h as well.
                 EXPECT_EQ(m.descriptors.at(0x1007), (Descriptor{0x100000, 0xFFFFFFFF, 0xC092}));
                 EXPECT_EQ(table[0x200], 0x100000u);
             }},
        {.what = "000Bh gives the same bytes back", .eax = 0x000B, .ebx = 0x1007, .edi = at + 16,
         .check = [&](Machine&) { EXPECT_EQ(bytes_at(buffer + 16), high_data); }},
        {.what = "000Ch on 2Bh refused", .eax = 0x000C, .ebx = 0x2B, .edi = at + 8, .carry = true, .out_eax = 0x8022},
        {.what = "000Bh of a missing selector", .eax = 0x000B, .ebx = 0x3007, .edi = at, .carry = true, .out_eax = 0x8022},
        {.what = "0008h limit FFFFFh on 1017h", .eax = 0x0008, .ebx = 0x1017, .ecx = 0x000F, .edx = 0xFFFF},
        {.what = "0009h attributes on 1017h", .eax = 0x0009, .ebx = 0x1017, .ecx = 0x40F3},
        {.what = "0008h on 2Bh changes nothing", .eax = 0x0008, .ebx = 0x2B, .ecx = 0, .edx = 0x10,
         .check = [&](Machine& m) { EXPECT_EQ(m.descriptors.at(0x2B).limit, 0xFFFFFFFFu); }},
        {.what = "0008h on a missing selector", .eax = 0x0008, .ebx = 0x2007, .ecx = 0, .edx = 0x10, .carry = true, .out_eax = 0x8022},
        {.what = "000Bh of a byte-granular FFFFFh limit", .eax = 0x000B, .ebx = 0x1017, .edi = at + 24,
         .check =
             [&](Machine&) {
                 // The limit was set to FFFFFh by 0008h with CX:DX = 000Fh:FFFFh, and 0009h then
                 // gave attributes 40F3h; bytes 0 and 1 carry the low 16 bits of that limit.
                 EXPECT_EQ(buffer[24], 0xFF);
                 EXPECT_EQ(buffer[25], 0xFF);
                 EXPECT_EQ(buffer[30], 0x4F);  // limit bits 16-19, D bit, no granularity
             }},
        {.what = "000Ah alias of 23h", .eax = 0x000A, .ebx = 0x23, .out_eax = 0x101F,
         .check = [&](Machine& m) { EXPECT_EQ(m.descriptors.at(0x101F), (Descriptor{0, 0xFFFFFFFF, 0xC0F3})); }},
        {.what = "0002h of segment B800h", .eax = 0x0002, .ebx = 0xB800, .out_eax = 0x1027,
         .check = [&](Machine& m) { EXPECT_EQ(m.descriptors.at(0x1027), (Descriptor{0xB8000, 0xFFFF, 0x00F3})); }},
        {.what = "0002h of the same segment makes another", .eax = 0x0002, .ebx = 0xB800, .out_eax = 0x102F},
        {.what = "0003h", .eax = 0x0003, .out_eax = 8},
        {.what = "0201h", .eax = 0x0201, .ebx = 0x1C, .ecx = 0x1234, .edx = 0x5678},
        {.what = "0200h", .eax = 0x0200, .ebx = 0x1C, .out_ecx = 0x1234, .out_edx = 0x5678},
        {.what = "0203h", .eax = 0x0203, .ebx = 0x2E, .ecx = 0x1007, .edx = 0xCAFEBABE},
        {.what = "0202h masks the number", .eax = 0x0202, .ebx = 0x0E, .out_ecx = 0x1007, .out_edx = 0xCAFEBABE},
        {.what = "0205h", .eax = 0x0205, .ebx = 0x08, .ecx = 0x1007, .edx = 0x00123456},
        {.what = "0204h: the vector takes the flat code selector", .eax = 0x0204, .ebx = 0x08, .out_ecx = 0x23, .out_edx = 0x00123456},
        {.what = "0303h", .eax = 0x0303, .ecx = 0, .esi = 0x4000, .edi = 0x5000, .out_ecx = 0xF000, .out_edx = 0},
        {.what = "0303h again", .eax = 0x0303, .esi = 0x4000, .edi = 0x5000, .out_ecx = 0xF000, .out_edx = 0x10},
        {.what = "0304h", .eax = 0x0304},
        {.what = "0305h", .eax = 0x0305, .out_eax = 0},
        {.what = "0400h", .eax = 0x0400, .out_eax = 0x005A, .out_ebx = 0x0005,
         .check = [](Machine&) {}},
        {.what = "0500h", .eax = 0x0500, .edi = at,
         .check =
             [&](Machine&) {
                 // 0500h writes a 30h-byte table of twelve dwords at EDI over the start of the
                 // buffer; only entries 0, 3 and 11 are checked.
                 uint32_t v[12];
                 std::memcpy(v, buffer, sizeof v);
                 EXPECT_EQ(v[0], 0x10000000u);
                 EXPECT_EQ(v[3], 0x20000u);
                 EXPECT_EQ(v[11], 0xFFFFFFFFu);
             }},
        {.what = "0501h of 0 bytes", .eax = 0x0501, .ebx = 0, .ecx = 0, .out_esi = 0, .out_edi = 1,
         .check =
             [&](Machine& m) {
                 // A request of 0 bytes in BX:CX still creates handle 1, returned in SI:DI as 0:1,
                 // with a recorded size of 1.
                 ASSERT_TRUE(m.dpmi.blocks.contains(1));
                 block1 = m.dpmi.blocks.at(1).address;
                 EXPECT_EQ(m.dpmi.blocks.at(1).size, 1u);
             }},
        {.what = "0502h of handle 1", .eax = 0x0502, .esi = 0, .edi = 1},
        {.what = "0502h of handle 1 again", .eax = 0x0502, .esi = 0, .edi = 1, .carry = true, .out_eax = 0x8023},
        {.what = "0503h of a missing handle", .eax = 0x0503, .ebx = 0, .ecx = 0x100, .esi = 0, .edi = 1, .carry = true, .out_eax = 0x8023},
        {.what = "0600h", .eax = 0x0600},
        {.what = "0604h", .eax = 0x0604, .out_ebx = 0, .out_ecx = 0x1000},
        {.what = "0800h refused", .eax = 0x0800, .ebx = 0xA, .ecx = 0, .carry = true, .out_eax = 0x8021},
        {.what = "0900h", .eax = 0x0900, .out_eax = 0x0901,
         .check = [](Machine& m) { EXPECT_EQ(m.interrupt_flag->load(), 0); }},
        {.what = "0902h", .eax = 0x0902, .out_eax = 0x0900},
        {.what = "0901h", .eax = 0x0901, .out_eax = 0x0900,
         .check = [](Machine& m) { EXPECT_EQ(m.interrupt_flag->load(), 1); }},
        {.what = "0A00h", .eax = 0x0A00, .carry = true, .out_eax = 0x8001},
        {.what = "0E00h", .eax = 0x0E00, .out_eax = 0x004D},
        {.what = "0102h", .eax = 0x0102, .carry = true, .out_eax = 8},
        {.what = "unknown function", .eax = 0x0BAD, .carry = true, .out_eax = 0x8001},
    };
    // 0202h with BL 0Eh reads the handler set through 2Eh, because the exception number is masked.
    // 0204h returns the flat code selector 23h whatever selector 0205h was given. The second 0303h
    // callback comes 10h bytes after the first at F000h. 0900h to 0902h return 09h in AH with the
    // interrupt state before the call in AL: 01h for the first 0900h, 00h after it.
    run_steps(dm.machine, steps);
    (void)block1;
    const auto log = dm.log_text();
    EXPECT_NE(log.find("DEBUG DPMI: protected-mode vector 08h -> 0x00123456\n"), std::string::npos) << log;
    // 0800h was given BX:CX = 000Ah:0000h, which joins into the address A0000h named in this
    // warning.
    EXPECT_NE(log.find("WARN  DPMI: physical mapping of 0xa0000 refused\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  DPMI function 0badh not implemented (eax="), std::string::npos) << log;
}

TEST(Dpmi, ResizeKeepsTheBytesAndMovesTheBlock) {
    DpmiMachine dm(false);
    Registers r;
    r.eax = 0x0501;
    r.ebx = 0;
    r.ecx = 0x20;
    ASSERT_TRUE(int31(dm.machine, r));
    // 0501h returns the block's linear address in BX:CX as high and low words.
    const uint32_t old = (r.ebx & 0xFFFF) << 16 | (r.ecx & 0xFFFF);
    std::memset(mem::guest_ptr<void>(old), 0x5A, 0x20);
    r.eax = 0x0503;
    // The new size in BX:CX is 0001h:0000h, that is 10000h bytes; SI:DI = 0:1 names the first
    // handle of a fresh Machine.
    r.ebx = 0x0001;
    r.ecx = 0x0000;
    r.esi = 0;
    r.edi = 1;
    ASSERT_TRUE(int31(dm.machine, r));
    EXPECT_EQ(r.eflags & kCarry, 0u);
    const uint32_t now = (r.ebx & 0xFFFF) << 16 | (r.ecx & 0xFFFF);
    EXPECT_EQ(dm.machine.dpmi.blocks.at(1).address, now);
    EXPECT_EQ(dm.machine.dpmi.blocks.at(1).size, 0x10000u);
    for (uint32_t i = 0; i < 0x20; ++i) ASSERT_EQ(*mem::guest_ptr<uint8_t>(now + i), 0x5A) << i;
    // Past the 20h bytes copied from the old block, the grown part reads as zero.
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(now + 0x20), 0);
    // Probes the last byte, at offset FFFFh, to show that the whole new size is usable and not
    // only the copied part.
    EXPECT_TRUE(platform::range_is_accessible(now + 0xFFFF, 1, true));
}

// DOS memory through 0100h and 0101h in both conventional-memory modes, and the selectors
// 0101h must not free anything for.
class DpmiDosMemory : public ::testing::TestWithParam<bool> {};

TEST_P(DpmiDosMemory, AllocateFreeAndRefuse) {
    // true runs with the real-mode window at C0000h, false with virtual segments.
    const bool real = GetParam();
    DpmiMachine dm(real);
    auto& m = dm.machine;
    // A selector of base 0 that 0100h did not hand out (0002h of segment 0).
    Registers r;
    r.eax = 0x0002;
    r.ebx = 0;
    ASSERT_TRUE(int31(m, r));
    const auto base0 = static_cast<uint16_t>(r.eax);

    // Filled by the first step's check and used by the later tables; dos_blocks maps the selector
    // 0100h returned to its segment.
    uint16_t segment = 0, selector = 0;
    const Step steps[] = {
        {.what = "0100h of 10h paragraphs", .eax = 0x0100, .ebx = 0x10,
         .check =
             [&](Machine& mm) {
                 ASSERT_EQ(mm.dpmi.dos_blocks.size(), 1u);
                 selector = mm.dpmi.dos_blocks.begin()->first;
                 segment = mm.dpmi.dos_blocks.begin()->second;
                 // The real-mode window starts at C0000h, which is segment C000h. Virtual segments
                 // start at 60h, right after the 60h paragraphs the BIOS data area takes at
                 // segment 0.
                 if (real) {
                     EXPECT_GE(segment, 0xC000);
                 } else {
                     EXPECT_EQ(segment, 0x60);
                 }
                 // The descriptor starts at the block's real-mode address with a 64 KiB limit, and
                 // the shared table sees the same base.
                 EXPECT_EQ(mm.descriptors.at(selector), (Descriptor{uint32_t{segment} * 16, 0xFFFF, 0x00F3}));
                 EXPECT_EQ(runtime::selector_base_table[selector >> 3], uint32_t{segment} * 16);
             }},
        {.what = "0101h of the flat data selector frees nothing", .eax = 0x0101, .edx = 0x2B, .carry = true, .out_eax = 9},
        {.what = "0101h of another base-0 selector frees nothing", .eax = 0x0101, .edx = base0, .carry = true, .out_eax = 9},
        {.what = "0101h of the BIOS data selector frees nothing", .eax = 0x0101, .edx = 0x43, .carry = true, .out_eax = 9},
        {.what = "0101h of a missing selector", .eax = 0x0101, .edx = 0x3007, .carry = true, .out_eax = 9},
    };
    // Each 0101h here must fail with AX 9 and leave the BIOS area and base0 in place, as checked
    // below.
    run_steps(m, steps);
    // The BIOS data area is still there and still answers.
    EXPECT_TRUE(m.conv.segments.contains(0));
    // Linear address 410h still translates into the BIOS mapping at the same offset.
    EXPECT_EQ(dosmem::translate(m.conv, 0x410), dm.bios + 0x410);
    EXPECT_TRUE(m.descriptors.contains(base0));

    const Step more[] = {
        {.what = "0101h of the 0100h selector", .eax = 0x0101, .edx = selector,
         .check =
             [&](Machine& mm) {
                 EXPECT_FALSE(mm.descriptors.contains(selector));
                 EXPECT_FALSE(mm.conv.segments.contains(segment));
                 EXPECT_TRUE(mm.dpmi.dos_blocks.empty());
             }},
        {.what = "0101h of it again", .eax = 0x0101, .edx = selector, .carry = true, .out_eax = 9},
        {.what = "0100h of the same size", .eax = 0x0100, .ebx = 0x10,
         .check =
             [&](Machine& mm) {
                 ASSERT_EQ(mm.dpmi.dos_blocks.size(), 1u);
                 // Real memory gives the segment back; virtual segments only grow.
                 if (real) {
                     EXPECT_EQ(mm.dpmi.dos_blocks.begin()->second, segment);
                 } else {
                     // Freed virtual segment 60h is not reused: the next 10h paragraphs start at
                     // 60h + 10h = 70h.
                     EXPECT_EQ(mm.dpmi.dos_blocks.begin()->second, segment + 0x10);
                 }
             }},
        {.what = "0100h beyond conventional memory", .eax = 0x0100, .ebx = 0xFFFF, .carry = true, .out_eax = 8, .out_ebx = 0},
    };
    run_steps(m, more);

    // A block that INT 21h function 48h handed out is freed by 0101h as well; the program
    // segment prefix (a DOS block with its own selector) is not.
    auto psp = dosmem::alloc_paragraphs(m.conv, 0x10);
    ASSERT_TRUE(psp.has_value());
    m.dos.psp_segment = psp->first;
    // Recording the block as psp_segment and psp_selector is what marks it as the program segment
    // prefix for the refusal below.
    m.dos.psp_selector = m.alloc_segment_selector(psp->first);
    Registers d;
    d.eax = 0x4800;
    d.ebx = 0x10;
    // INT 21h function 48h for 10h paragraphs returns a selector in AX; dividing its descriptor
    // base by 16 gives the segment checked after the free.
    ASSERT_TRUE(services::dispatch_interrupt(m, d, 0x21).has_value());
    ASSERT_EQ(d.eflags & kCarry, 0u);
    const auto dos_selector = static_cast<uint16_t>(d.eax);
    ASSERT_TRUE(m.descriptors.contains(dos_selector));
    const auto dos_segment = static_cast<uint16_t>(m.descriptors.at(dos_selector).base / 16);
    const Step dos[] = {
        {.what = "0101h of the program segment prefix frees nothing", .eax = 0x0101, .edx = m.dos.psp_selector,
         .carry = true, .out_eax = 9},
        {.what = "0101h of the 48h selector", .eax = 0x0101, .edx = dos_selector,
         .check =
             [&](Machine& mm) {
                 EXPECT_FALSE(mm.descriptors.contains(dos_selector));
                 EXPECT_FALSE(mm.conv.segments.contains(dos_segment));
             }},
        {.what = "0101h of it again", .eax = 0x0101, .edx = dos_selector, .carry = true, .out_eax = 9},
    };
    run_steps(m, dos);
    EXPECT_TRUE(m.conv.segments.contains(m.dos.psp_segment));
    EXPECT_TRUE(m.descriptors.contains(m.dos.psp_selector));
}

// The parameter becomes the suffix Virtual or Real in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, DpmiDosMemory, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Real") : std::string("Virtual"); });

// Buffers outside the game's memory end the run with the service's error, never a host fault.
TEST(Dpmi, BuffersOutsideTheGamesMemoryAreErrors) {
    DpmiMachine dm(false);
    // A reserved but uncommitted 64 KiB range, whose addresses are not usable memory.
    platform::MemoryRequest reserved;
    reserved.size = 0x10000;
    reserved.commit = false;
    auto hole = platform::allocate(reserved);
    ASSERT_TRUE(hole.has_value());
    alignas(8) static uint8_t read_only_source[8];
    struct Case {
        uint16_t function;
        uint16_t bx;
        uint32_t edi;
        const char* text;
    } cases[] = {
        {0x000B, 0x2B, *hole, "DPMI function 000bh: the descriptor buffer at"},
        {0x000B, 0x2B, 0x700, "DPMI function 000bh: the descriptor buffer at 0x700+0x8"},
        {0x000C, 0x1007, *hole + 0xFFFC, "DPMI function 000ch: the descriptor buffer at"},
        {0x0500, 0, *hole, "DPMI function 0500h: the free memory table at"},
        {0x0500, 0, 0x5FC, "DPMI function 0500h: the free memory table at 0x5fc+0x30"},
        {0x0300, 0x2F, *hole, "DPMI function 0300h: the real-mode call structure at"},
    };
    // 0000h with CX 1 allocates 1007h first, so the 000Ch case has an existing selector to write.
    Registers r;
    r.eax = 0;
    r.ecx = 1;
    ASSERT_TRUE(int31(dm.machine, r));  // 1007h exists
    (void)read_only_source;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Registers are reset for each case so nothing from the previous call carries over.
        r = Registers{};
        r.eax = c.function;
        r.ebx = c.bx;
        r.edi = c.edi;
        auto done = int31(dm.machine, r);
        // Each case must end the run with an error instead of a CF return. The text names the
        // function and the buffer, with address and size for fixed addresses, such as 0x700+0x8.
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with(c.text)) << done.error();
        EXPECT_NE(done.error().find("is outside the game's memory"), std::string::npos);
    }
    // The failed 000Ch left 1007h as 0000h made it: base 0, limit 0, attributes 40F3h.
    EXPECT_EQ(dm.machine.descriptors.at(0x1007), (Descriptor{0, 0, 0x40F3}));
    ASSERT_TRUE(platform::release(*hole));
}

// The real-mode call structure of 0300h: the fields at 10h (EBX), 18h (ECX), 1Ch (EAX),
// 20h (flags) and 22h (ES).
struct CallStructure {
    // Raw bytes written and read at the offsets listed above, copied with memcpy so no field needs
    // alignment.
    uint8_t bytes[0x32] = {};
    void set_ax(uint16_t ax) { std::memcpy(bytes + 0x1C, &ax, 2); }
    void set_es_bx(uint16_t es, uint16_t bx) {
        std::memcpy(bytes + 0x22, &es, 2);
        std::memcpy(bytes + 0x10, &bx, 2);
    }
    uint16_t flags() const {
        uint16_t f;
        std::memcpy(&f, bytes + 0x20, 2);
        return f;
    }
    // The address cut to 32 bits, passed in EDI.
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes)); }
};

TEST(Dpmi, RealModeInterrupts) {
    DpmiMachine dm(false);
    auto& m = dm.machine;
    static CallStructure call;
    // Issues 0300h, or the function given, with the interrupt in BL and the structure in EDI. CF
    // starts set so that a success must clear it; this is checked only when the call did not end
    // the run.
    auto simulate = [&](uint8_t interrupt, uint16_t function = 0x0300) {
        Registers r;
        r.eax = function;
        r.ebx = interrupt;
        r.edi = call.address();
        r.eflags = 0x203;
        auto done = int31(m, r);
        if (done) {
            EXPECT_EQ(r.eflags & kCarry, 0u);
        }
        return done;
    };
    // INT 2Fh AX=1500h: only a warning; the structure's CF stays clear.
    call.set_ax(0x1500);
    ASSERT_TRUE(simulate(0x2F));
    EXPECT_EQ(call.flags() & 1, 0);
    // Any other interrupt sets the structure's CF.
    call.set_ax(0x3000);
    ASSERT_TRUE(simulate(0x21));
    EXPECT_EQ(call.flags() & 1, 1);

    // 1501h: the drive list goes into the DOS buffer at ES:BX.
    Registers r;
    // 0100h of 4 paragraphs gives a 40h-byte DOS block whose segment comes back in AX; host is the
    // host address of its first byte.
    r.eax = 0x0100;
    r.ebx = 4;
    ASSERT_TRUE(int31(m, r));
    const auto segment = static_cast<uint16_t>(r.eax);
    const uint32_t host = *dosmem::translate(m.conv, uint32_t{segment} * 16);
    // The EEh fill shows which bytes the service writes.
    std::memset(mem::guest_ptr<void>(host), 0xEE, 64);
    call.set_ax(0x1501);
    call.set_es_bx(segment, 8);
    ASSERT_TRUE(simulate(0x2F));
    // With ES:BX at offset 8, only bytes 8 to 12 are written, as zeros; the neighbours at 7 and 13
    // keep EEh.
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(host + 7), 0xEE);
    for (uint32_t i = 8; i < 13; ++i) EXPECT_EQ(*mem::guest_ptr<uint8_t>(host + i), 0) << i;
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(host + 13), 0xEE);

    // 1510h: a request header in DOS memory is served (no disc: 8102h).
    call.set_ax(0x1510);
    // The request header starts at offset 10h; its command byte is at +2 (12h) and its status word
    // at +3 (13h).
    call.set_es_bx(segment, 0x10);
    *mem::guest_ptr<uint8_t>(host + 0x12) = 0x84;  // PLAY AUDIO
    ASSERT_TRUE(simulate(0x2F));
    uint16_t status;
    std::memcpy(&status, mem::guest_ptr<void>(host + 0x13), 2);
    EXPECT_EQ(status, 0x8102);
    // A header that does not fit in the block, or lies outside DOS memory, ends the run.
    call.set_es_bx(segment, 0x40 - 0x10);
    *mem::guest_ptr<uint8_t>(host + 0x32) = 0x80;  // READ LONG needs 18h bytes
    // A header at 30h with a command needing 18h bytes ends at 48h, past the end of the 40h-byte
    // block.
    auto outside = simulate(0x2F);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "MSCDEX request outside DOS memory");
    call.set_es_bx(0x9000, 0);
    // 9000h:0000h lies in no DOS block of this Machine.
    outside = simulate(0x2F);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "MSCDEX request outside DOS memory");

    // Far calls are not supported and end the run.
    for (uint16_t f : {0x0301, 0x0302}) {
        auto far = simulate(0, f);
        ASSERT_FALSE(far);
        EXPECT_EQ(far.error(), fmt::format("DPMI real-mode far call ({:04x}h) is not supported", f));
    }
    const auto log = dm.log_text();
    // Both unserved calls leave a warning: the multiplex one with its function, the INT 21h one
    // with its full AX.
    EXPECT_NE(log.find("WARN  real-mode int 2Fh 1500h not implemented\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  real-mode int 21h ax=3000 not implemented\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::dpmi
