#include "dos/bios.hpp"

#include <gtest/gtest.h>

#include "hardware/events.hpp"
#include "guest/machine.hpp"
#include "hardware/ports.hpp"
#include "guest/runtime.hpp"
#include "dos/services.hpp"

namespace qv::bios {
namespace {

using platform::Registers;

Registers call(runtime::Machine& m, uint8_t vector, Registers r) {
    auto served = services::dispatch_interrupt(m, r, vector);
    EXPECT_TRUE(served.has_value()) << served.error();
    return r;
}

TEST(BiosVideo, ModeRoundTripAndEgaInformation) {
    runtime::Machine m;
    Registers r;
    r.eax = 0x0083;  // set mode 83h: stored as 3
    r = call(m, 0x10, r);
    EXPECT_EQ(m.video_mode, 3);
    r.eax = 0x12340F00;
    r.ebx = 0x5678FFFF;
    r = call(m, 0x10, r);
    EXPECT_EQ(r.eax, 0x12345003u);
    EXPECT_EQ(r.ebx, 0x567800FFu);
    r.eax = 0x1200;
    r.ebx = 0x10;
    r.ecx = 0xFFFFFFFF;
    r = call(m, 0x10, r);
    EXPECT_EQ(r.ebx, 0x0003u);
    EXPECT_EQ(r.ecx, 0xFFFF0000u);
    // BL=30h is served like a function that is not there: nothing changes.
    r.ebx = 0x30;
    r = call(m, 0x10, r);
    EXPECT_EQ(r.ebx, 0x30u);
    EXPECT_EQ(m.interrupt_counters.by_vector[0x10], 4u);
}

struct VideoCase {
    uint32_t eax, ebx, ecx, edx;
    uint32_t want_eax, want_ebx, want_ecx, want_edx;
};

TEST(BiosVideo, FunctionTable) {
    const VideoCase cases[] = {
        {0xAAAA0300, 0, 0xCCCCFFFF, 0xDDDDFFFF, 0xAAAA0300, 0, 0xCCCC0607, 0xDDDD0000},  // cursor
        {0xAAAA1A00, 0xBBBBFFFF, 0, 0, 0xAAAA1A1A, 0xBBBB0008, 0, 0},                   // display combination
        {0xAAAA4F00, 0, 0, 0, 0xAAAA0100, 0, 0, 0},                                     // VESA refused
        {0xAAAA0E41, 1, 2, 3, 0xAAAA0E41, 1, 2, 3},                                     // teletype
        {0xAAAA0600, 1, 2, 3, 0xAAAA0600, 1, 2, 3},                                     // accepted, no effect
        {0xAAAA7700, 1, 2, 3, 0xAAAA7700, 1, 2, 3},                                     // not implemented
    };
    for (const auto& c : cases) {
        runtime::Machine m;
        Registers r;
        r.eax = c.eax, r.ebx = c.ebx, r.ecx = c.ecx, r.edx = c.edx;
        r = call(m, 0x10, r);
        EXPECT_EQ(r.eax, c.want_eax) << std::hex << c.eax;
        EXPECT_EQ(r.ebx, c.want_ebx) << std::hex << c.eax;
        EXPECT_EQ(r.ecx, c.want_ecx) << std::hex << c.eax;
        EXPECT_EQ(r.edx, c.want_edx) << std::hex << c.eax;
    }
}

TEST(BiosClock, TicksSinceMidnightAtTheLastMillisecond) {
    const uint32_t ticks = ticks_since_midnight(TimeOfDay{23, 59, 59, 999});
    EXPECT_EQ(ticks, 1'573'042u);
    EXPECT_EQ(ticks >> 16, 0x18u);
    EXPECT_EQ(ticks & 0xFFFF, 0xB2u);
}

TEST(BiosClock, PackedBcd) {
    EXPECT_EQ(bcd(0), 0x00);
    EXPECT_EQ(bcd(9), 0x09);
    EXPECT_EQ(bcd(12), 0x12);
    EXPECT_EQ(bcd(99), 0x99);
}

TEST(BiosClock, DeterministicTimeAddsTicksAndReads) {
    EXPECT_EQ(deterministic_time(0, 0), (TimeOfDay{12, 0, 0, 0}));
    EXPECT_EQ(deterministic_time(1, 0), (TimeOfDay{12, 0, 0, 1}));
    // 100 ticks are 999.93 ms, truncated.
    EXPECT_EQ(deterministic_time(0, 100), (TimeOfDay{12, 0, 0, 999}));
    // Twelve hours of ticks wrap past midnight.
    EXPECT_EQ(deterministic_time(0, 4'320'297), (TimeOfDay{0, 0, 0, 0}));
}

TEST(BiosClock, DeterministicReadsTakeOneMillisecondEach) {
    runtime::set_deterministic(true);
    runtime::tick_count.store(0);
    clock_reads().store(0);
    runtime::Machine m;
    Registers r;
    r.eax = 0x0200;
    r.ecx = 0xFFFFFFFF;
    r.edx = 0xFFFFFFFF;
    r.eflags = 1;
    r = call(m, 0x1A, r);
    EXPECT_EQ(r.ecx, 0xFFFF1200u);  // CH = 12h, CL = 00h
    EXPECT_EQ(r.edx, 0xFFFF0000u);  // DH = 00h, DL = 0
    EXPECT_EQ(r.eflags & platform::eflags_carry, 0u);
    EXPECT_EQ(clock_reads().load(), 1u);
    EXPECT_EQ(read_time(), (TimeOfDay{12, 0, 0, 1}));  // the next read, one millisecond later
    r.eax = 0x0400;
    r = call(m, 0x1A, r);
    EXPECT_EQ(r.ecx & 0xFFFF, 0x1997u);
    EXPECT_EQ(r.edx & 0xFFFF, 0x1031u);
    EXPECT_EQ(clock_reads().load(), 3u);
    // AH=00h: the BIOS ticks of the fourth read, 12:00:00.003.
    r.eax = 0xFFFF0000;
    r = call(m, 0x1A, r);
    const uint32_t want = ticks_since_midnight(TimeOfDay{12, 0, 0, 3});
    EXPECT_EQ(r.ecx & 0xFFFF, want >> 16);
    EXPECT_EQ(r.edx & 0xFFFF, want & 0xFFFF);
    EXPECT_EQ(r.eax, 0xFFFF0000u);
    runtime::set_deterministic(false);
}

// The BIOS clock, the DOS clock and the CMOS clock count their reads on one counter: each read,
// whichever clock it is, is one millisecond after the one before.
TEST(BiosClock, EveryClockOfTheGuestCountsOnOneCounter) {
    runtime::set_deterministic(true);
    runtime::tick_count.store(0);
    clock_reads().store(0);
    runtime::Machine m;
    EXPECT_EQ(read_time(), (TimeOfDay{12, 0, 0, 0}));
    ports::write(m, 0x70, 1, 0x00);  // CMOS seconds
    EXPECT_EQ(ports::read(m, 0x71, 1), 0x00u);
    Registers r;
    r.eax = 0x2C00;  // DOS time: hundredths from the third read
    r = call(m, 0x21, r);
    EXPECT_EQ(r.edx & 0xFF, 0u);
    EXPECT_EQ(clock_reads().load(), 3u);
    EXPECT_EQ(read_time(), (TimeOfDay{12, 0, 0, 3}));
    runtime::set_deterministic(false);
}

TEST(BiosKeyboard, StatusOnAnEmptyBufferSetsZeroFlagOnly) {
    runtime::Machine m;
    Registers r;
    r.eax = 0x12340100;
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax, 0x12340100u);
    EXPECT_NE(r.eflags & platform::eflags_zero, 0u);
    m.bios_keys.keys.push_back(0x1E61);
    r.eax = 0x1100;
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax & 0xFFFF, 0x1E61u);
    EXPECT_EQ(r.eflags & platform::eflags_zero, 0u);
    EXPECT_EQ(m.bios_keys.keys.size(), 1u);  // not removed
    m.bios_keys.shift_state = 0x03;
    r.eax = 0x0200;
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax & 0xFF, 0x03u);
}

TEST(BiosKeyboard, ReadTakesTheBufferFirstThenTheKeyboardQueue) {
    runtime::Machine m;
    while (events::take_scancode()) {
    }
    m.bios_keys.keys.push_back(0x011B);
    // Releases, shift and the E0h prefix give no key word; then "a", then the grey Up arrow.
    for (uint8_t code : {0x9E, 0x2A, 0x1E, 0xE0, 0x48}) events::push_scancode(code);
    Registers r;
    r.eax = 0xABCD0000;
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax, 0xABCD011Bu);
    r.eax = 0xABCD0000;
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax, 0xABCD1E61u);
    r.eax = 0xABCD1000;  // the enhanced read keeps E0h for the grey keys
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax, 0xABCD48E0u);
}

TEST(BiosKeyboard, ReadStopsWaitingWhenTheRunIsAskedToStop) {
    runtime::Machine m;
    while (events::take_scancode()) {
    }
    runtime::request_stop();
    Registers r;
    r.eax = 0xABCD0000;
    r = call(m, 0x16, r);
    EXPECT_EQ(r.eax, 0xABCD0000u);
}

TEST(BiosKeyboard, KeyWords) {
    EXPECT_EQ(key_word(0x1C, false), 0x1C0D);
    EXPECT_EQ(key_word(0x1C, true), 0x1C0D);
    EXPECT_EQ(key_word(0x39, false), 0x3920);
    EXPECT_EQ(key_word(0x3B, false), 0x3B00);  // F1
    EXPECT_EQ(key_word(0x9C, false), std::nullopt);
    EXPECT_EQ(key_word(0x2A, false), std::nullopt);
}

}  // namespace
}  // namespace qv::bios
