/*
 * Drives dispatch_interrupt with hand-set registers on a fresh Machine and checks the changed
 * registers bit for bit, so each test shows which part of a 32-bit register a function writes and
 * which it keeps. Counters are checked as well, including the count of a vector that has no
 * handler. The last test exercises the DPMI descriptor functions through INT 31h on the initial
 * descriptor set.
 */
#include "services.hpp"

#include <gtest/gtest.h>

#include "machine.hpp"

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

TEST(Services, VideoModeRoundTrip) {
    runtime::Machine m;
    Registers r;
    r.eax = 0x0083;  // set mode 83h: stored as 3
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x10).has_value());
    EXPECT_EQ(m.video_mode, 3);
    // Get mode: AL becomes the stored 3 and AH 50h, giving 12345003h, and BH becomes 0, giving
    // 567800FFh; the upper halves stay.
    r.eax = 0x12340F00;
    r.ebx = 0x5678FFFF;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x10).has_value());
    EXPECT_EQ(r.eax, 0x12345003u);
    EXPECT_EQ(r.ebx, 0x567800FFu);
    // AH=12h, BL=10h: EGA information.
    r.eax = 0x1200;
    r.ebx = 0x10;
    // Only CX's low half is cleared, so FFFFFFFFh becomes FFFF0000h.
    r.ecx = 0xFFFFFFFF;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x10).has_value());
    EXPECT_EQ(r.ebx, 0x0003u);
    EXPECT_EQ(r.ecx, 0xFFFF0000u);
    // BL=30h is served like a function that is not there: nothing changes.
    r.ebx = 0x30;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x10).has_value());
    EXPECT_EQ(r.ebx, 0x30u);
    // The unserved BL = 30h call still counts, making four INT 10h calls.
    EXPECT_EQ(m.interrupt_counters.by_vector[0x10], 4u);
}

TEST(Services, MouseAndVds) {
    runtime::Machine m;
    Registers r;
    // AX = 0 is the mouse reset: BX's low half is cleared and EAX is left as it is.
    r.eax = 0xAAAA0000;
    r.ebx = 0xBBBB1234;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x33).has_value());
    EXPECT_EQ(r.eax, 0xAAAA0000u);
    EXPECT_EQ(r.ebx, 0xBBBB0000u);
    r.eax = 0x8102;
    r.eflags = 0;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x4B).has_value());
    EXPECT_EQ(r.eax, 0x810Fu);  // AL := 0Fh, AH unchanged
    EXPECT_EQ(r.eflags & platform::eflags_carry, platform::eflags_carry);
}

TEST(Services, DosExitAndUnservedFunctions) {
    runtime::Machine m;
    m.exit_target = 0x12345678;
    Registers r;
    // AH = 4Ch with status 7 in AL; the FFFF upper half is dropped from EAX.
    r.eax = 0xFFFF4C07;
    r.eip = 0x1000;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x21).has_value());
    EXPECT_EQ(r.eax, 7u);
    EXPECT_EQ(r.eip, 0x12345678u);
    // AH = 39h is not served: AX := 1 with CF set, and the upper half is kept.
    r.eax = 0xFFFF3900;
    r.eflags = 0;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x21).has_value());
    EXPECT_EQ(r.eax, 0xFFFF0001u);
    EXPECT_EQ(r.eflags & platform::eflags_carry, platform::eflags_carry);
    EXPECT_EQ(m.interrupt_counters.int21_by_ah[0x4C], 1u);
    EXPECT_EQ(m.interrupt_counters.int21_by_ah[0x39], 1u);
    EXPECT_EQ(m.interrupt_counters.by_vector[0x21], 2u);
}

TEST(Services, MultiplexWithoutDisc) {
    runtime::Machine m;
    Registers r;
    r.eax = 0x1500;
    r.ebx = 0xFFFF;
    r.ecx = 0xFFFF;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x2F).has_value());
    EXPECT_EQ(r.ebx, 0u);
    EXPECT_EQ(r.ecx, 0u);
    r.eax = 0x150B;
    r.ecx = 3;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x2F).has_value());
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.ebx, 0xADADu);
}

TEST(Services, UnknownVectorIsAnErrorButCounted) {
    runtime::Machine m;
    Registers r;
    auto result = dispatch_interrupt(m, r, 0x99);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unhandled software interrupt 99h");
    EXPECT_EQ(m.interrupt_counters.by_vector[0x99], 1u);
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
    // Function 0000h with CX = 2 allocates two descriptors; CF is set beforehand so a cleared CF
    // shows success, and the first selector comes back in AX, the second at first + 8.
    r.eax = 0x0000;
    r.ecx = 2;
    r.eflags = platform::eflags_carry;
    ASSERT_TRUE(dispatch_interrupt(m, r, 0x31).has_value());
    EXPECT_EQ(r.eflags & platform::eflags_carry, 0u);
    const uint16_t first = static_cast<uint16_t>(r.eax);
    EXPECT_EQ(first, dpmi::kFirstGameSelector);
    EXPECT_TRUE(m.descriptors.contains(first + 8));

    // Function 0007h sets the base of selector BX to CX:DX, here 0012h:3456h = 123456h, which the
    // selector table holds at index selector >> 3.
    r.eax = 0x0007;
    r.ebx = first + 8;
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
