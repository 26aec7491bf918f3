/*
 * Tests dispatch_interrupt on fresh Machines: register formatting, the mouse and VDS answers, the
 * DOS exit, the multiplex table with and without a disc, and the counters by vector and AH. It
 * also covers the error for an unserved vector and the DPMI selector allocation the game's segment
 * code uses. Several cases put values in the upper register halves to show that services change
 * only the parts they own.
 */
#include "dos/services.hpp"

#include <gtest/gtest.h>

#include "guest/machine.hpp"

namespace qv::services {
namespace {

using platform::Registers;

TEST(Services, FormatRegisters) {
    Registers r;
    r.eax = 0x1;
    r.ebx = 0xABCDEF01;
    r.eflags = 0x202;
    EXPECT_EQ(format_registers(r),
              "eax=00000001 ebx=abcdef01 ecx=00000000 edx=00000000 esi=00000000 edi=00000000 ebp=00000000 "
              "esp=00000000 eflags=00000202");
}

TEST(Services, MouseAndVds) {
    runtime::Machine m;
    Registers r;
    // The upper halves AAAAh and BBBBh must survive: the reset clears only BX, giving BBBB0000h.
    r.eax = 0xAAAA0000;
    r.ebx = 0xBBBB1234;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x33).has_value());
    EXPECT_EQ(r.eax, 0xAAAA0000u);
    EXPECT_EQ(r.ebx, 0xBBBB0000u);
    r.eax = 0xAAAA0001;  // any other function changes nothing
    r.ebx = 0x1234;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x33).has_value());
    EXPECT_EQ(r.ebx, 0x1234u);
    r.eax = 0x8102;
    // Flags start clear so the refusal must set CF itself.
    r.eflags = 0;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x4B).has_value());
    EXPECT_EQ(r.eax, 0x810Fu);  // AL := 0Fh, AH unchanged
    EXPECT_EQ(r.eflags & platform::eflags_carry, platform::eflags_carry);
}

TEST(Services, DosExitAndUnservedFunctionsAreCountedByAh) {
    runtime::Machine m;
    m.exit_target = 0x12345678;
    Registers r;
    EXPECT_FALSE(m.exit_status.has_value());
    // Function 4Ch with AL 7: all of EAX, upper half included, becomes the exit code 7, and EIP
    // moves to exit_target.
    r.eax = 0xFFFF4C07;
    r.eip = 0x1000;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x21).has_value());
    EXPECT_EQ(r.eax, 7u);
    EXPECT_EQ(r.eip, 0x12345678u);
    EXPECT_EQ(m.exit_status, std::optional<uint8_t>(7));
    // Function 71h is unserved: AX becomes 0001h with the upper half kept and CF set. Both calls
    // count under their AH and twice under vector 21h.
    r.eax = 0xFFFF7100;
    r.eflags = 0;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x21).has_value());
    EXPECT_EQ(r.eax, 0xFFFF0001u);
    EXPECT_EQ(r.eflags & platform::eflags_carry, platform::eflags_carry);
    EXPECT_EQ(m.interrupt_counters.int21_by_ah[0x4C], 1u);
    EXPECT_EQ(m.interrupt_counters.int21_by_ah[0x71], 1u);
    EXPECT_EQ(m.interrupt_counters.by_vector[0x21], 2u);
}

TEST(Services, DpmiIsCountedByAh) {
    runtime::Machine m;
    Registers r;
    // 0501h with BX:CX 0 succeeds, so only the counters are checked.
    r.eax = 0x0501;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x31).has_value());
    EXPECT_EQ(m.interrupt_counters.int31_by_ah[0x05], 1u);
    EXPECT_EQ(m.interrupt_counters.by_vector[0x31], 1u);
}

struct MultiplexCase {
    const char* name;
    bool disc;
    uint32_t eax, ebx, ecx;
    uint32_t want_eax, want_ebx, want_ecx;
};

TEST(Services, MultiplexTable) {
    // Drives count from A: as 0, so CX 3 is D:, which a disc answers with AX 1, while E: gets 0.
    // 150Bh returns BX ADADh with or without a disc.
    const MultiplexCase cases[] = {
        {"install check, no disc", false, 0x1500, 0xFFFF, 0xFFFF, 0x1500, 0, 0},
        {"install check, disc", true, 0x1500, 0xFFFF, 0xFFFF, 0x1500, 1, 3},
        {"drive check, no disc", false, 0x150B, 0, 3, 0, 0xADAD, 3},
        {"drive check, disc, D:", true, 0x150B, 0, 3, 1, 0xADAD, 3},
        {"drive check, disc, E:", true, 0x150B, 0, 4, 0, 0xADAD, 4},
        {"version", false, 0x150C, 0, 0, 0x150C, 0x0215, 0},
        {"windows", false, 0xAB1600, 0, 0, 0xAB1600, 0, 0},
        {"cpu mode", false, 0x1686, 0, 0, 0, 0, 0},
        {"dpmi entry", false, 0x1687, 0, 0, 0x8001, 0, 0},
        {"other", false, 0x1501, 7, 8, 0x1501, 7, 8},
    };
    // A fresh Machine for each case keeps disc state from reaching the next case; the disc is an
    // empty DiscImage.
    for (const auto& c : cases) {
        runtime::Machine m;
        if (c.disc) m.vfs.disc = std::make_shared<disc::DiscImage>();
        Registers r;
        r.eax = c.eax, r.ebx = c.ebx, r.ecx = c.ecx;
        ASSERT_TRUE(dispatch_interrupt(m, r, 0x2F).has_value());
        EXPECT_EQ(r.eax, c.want_eax) << c.name;
        EXPECT_EQ(r.ebx, c.want_ebx) << c.name;
        EXPECT_EQ(r.ecx, c.want_ecx) << c.name;
    }
}

TEST(Services, UnknownVectorIsAnErrorButCounted) {
    runtime::Machine m;
    Registers r;
    auto result = dispatch_interrupt(m, r, 0x05);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unhandled software interrupt 05h");
    // The counter rises even though the call fails.
    EXPECT_EQ(m.interrupt_counters.by_vector[0x05], 1u);
}

}  // namespace
}  // namespace qv::services

namespace qv::services {
namespace {

// The descriptor services the game's segment code uses: allocate, then set a base, which the
// translation stubs' selector table sees at once.
TEST(ServicesDpmiDescriptors, AllocateAndSetBase) {
    runtime::Machine m;
    m.descriptors = dpmi::initial_descriptors();
    platform::Registers r;
    r.eax = 0x0000;
    r.ecx = 2;
    // CF starts set, so a success has to clear it.
    r.eflags = platform::eflags_carry;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x31).has_value());
    EXPECT_EQ(r.eflags & platform::eflags_carry, 0u);
    const uint16_t first = static_cast<uint16_t>(r.eax);
    EXPECT_EQ(first, dpmi::kFirstGameSelector);
    // Two selectors come back as first and first + 8.
    EXPECT_TRUE(m.descriptors.contains(first + 8));

    r.eax = 0x0007;
    r.ebx = first + 8;
    // CX:DX = 0012h:3456h joins into base 123456h, which the shared table shows at once at index
    // (first + 8) >> 3.
    r.ecx = 0x0012;
    r.edx = 0x3456;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x31).has_value());
    EXPECT_EQ(r.eflags & platform::eflags_carry, 0u);
    EXPECT_EQ(m.descriptors.at(first + 8).base, 0x123456u);
    EXPECT_EQ(runtime::selector_base_table[(first + 8) >> 3], 0x123456u);

    struct Case {
        uint32_t eax, ebx, ecx;
        uint16_t error;
    } failures[] = {{0x0007, 0x2007, 0, 0x8022}, {0x0001, 0x002B, 0, 0x8022}};
    // Selector 2007h does not exist and 2Bh may not be freed; flags start clear, so each must come
    // back with CF and 8022h.
    for (const auto& c : failures) {
        r.eax = c.eax;
        r.ebx = c.ebx;
        r.ecx = c.ecx;
        r.eflags = 0;
        ASSERT_TRUE(dispatch_interrupt(m, r, 0x31).has_value());
        EXPECT_EQ(r.eflags & platform::eflags_carry, platform::eflags_carry);
        EXPECT_EQ(r.eax & 0xFFFF, c.error);
    }
    (void)dpmi::initial_descriptors();
}

}  // namespace
}  // namespace qv::services
