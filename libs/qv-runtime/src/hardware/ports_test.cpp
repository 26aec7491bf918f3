/*
 * Drives the port layer through scripted sequences of writes, reads and tick changes against a
 * fresh Machine. It checks the answers of the modelled timer, interrupt controllers, keyboard,
 * CMOS clock, VGA status and palette, game port and unhandled ports. The Ports fixture clears the
 * port table, switches the runtime to deterministic mode with zeroed tick and clock-read counters,
 * and opens a debug log in a temporary directory. Each test therefore starts from the same time
 * and can inspect the log text. The PortClocks tests check the clock helpers on their own,
 * including very large inputs.
 */
#include "hardware/ports.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/runtime.hpp"
#include "testing.hpp"

namespace qv::ports {
namespace {

// One step of a port sequence: a write, a read with its expected answer, or a new tick count
// (deterministic mode: the runtime clock follows the ticks).
struct Step {
    // Kind selects which fields play() uses: Write uses port, size and value; Read compares value
    // with the answer; Tick stores value as the runtime tick count.
    enum Kind : uint8_t { Write, Read, Tick } kind;
    uint16_t port = 0;
    uint32_t value = 0;  // written, expected, or the tick count
    uint8_t size = 1;
};
// The helpers build steps of size 1 unless r() is given another size, so w() always writes one
// byte.
Step w(uint16_t port, uint32_t value) { return {Step::Write, port, value}; }
Step r(uint16_t port, uint32_t expected, uint8_t size = 1) { return {Step::Read, port, expected, size}; }
// The tick count is kept in the 32-bit value field, so counts given here must fit in 32 bits.
Step tick(uint64_t t) { return {Step::Tick, 0, static_cast<uint32_t>(t)}; }

struct Sequence {
    const char* what;
    std::vector<Step> steps;
};

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Ports : public ::testing::Test {
protected:
    // Order matters. The port table is cleared first, so no device or seen-port record from
    // another test carries over. The clock is made deterministic before any access, so every timer
    // and CMOS answer follows tick_count and the read counter alone.
    void SetUp() override {
        reset();
        runtime::set_deterministic(true);
        runtime::tick_count.store(0);
        clock_reads().store(0);
        log::open(dir.path() / "runtime.log", log::Debug);
    }
    // Restores the real clock and zeroes the counters, because the PortClocks tests and later
    // fixtures share these globals.
    void TearDown() override {
        log::close();
        runtime::set_deterministic(false);
        runtime::tick_count.store(0);
        clock_reads().store(0);
    }
    // Flushes before reading, so debug lines still buffered by the log reach the file.
    std::string log_text() {
        log::flush();
        return read_text(dir.path() / "runtime.log");
    }
    // Steps run in order, and a failed read does not stop the sequence; its message names the
    // case, the step index and the port in hex.
    void play(const Sequence& s) {
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            switch (step.kind) {
            case Step::Write: write(machine, step.port, step.size, step.value); break;
            case Step::Tick: runtime::tick_count.store(step.value); break;
            case Step::Read:
                EXPECT_EQ(read(machine, step.port, step.size), step.value)
                    << s.what << ", step " << i << ", port " << std::hex << step.port;
                break;
            }
        }
    }

    qv::testing::TempDir dir;
    runtime::Machine machine;
};

// Worked timer numbers use count = reload − (elapsed periods mod reload), with reload 0 meaning
// 65536. Reload 0x2E9B = 11931 after one tick gives 11931 − 11930 = 1, read as 0x01 then 0x00.
// Reload 0 gives 65536 − 11930 = 53606 = 0xD166. Channel 1 with 0x1000 gives 4096 − 3738 = 0x0166,
// and channel 2 with 0x2000 gives 8192 − 3738 = 0x1166. For CMOS, 1234 ticks are 12339 ms, so the
// seconds read 0x12.
TEST_F(Ports, Sequences) {
    // One tick is 9999312 ns: 11930 whole periods of the 1193182 Hz clock.
    const Sequence cases[] = {
        {"latched count, low byte then high byte, then the live count",
         {w(0x43, 0x34), w(0x40, 0x9B), w(0x40, 0x2E), w(0x43, 0x00), tick(1), r(0x40, 0x9B), r(0x40, 0x2E),
          r(0x40, 0x01), r(0x40, 0x00)}},
        {"reload 0 counts from 65536", {w(0x43, 0x34), w(0x40, 0), w(0x40, 0), tick(1), r(0x40, 0x66), r(0x40, 0xD1)}},
        {"low byte only: every read gives the low byte",
         {w(0x43, 0x14), w(0x40, 100), r(0x40, 100), r(0x40, 100), r(0x40, 100)}},
        {"high byte only", {w(0x43, 0x24), w(0x40, 0x12), r(0x40, 0x12), r(0x40, 0x12)}},
        {"a control byte resets the read flip-flop",
         {w(0x43, 0x34), w(0x40, 0x34), w(0x40, 0x12), r(0x40, 0x34), w(0x43, 0x34), r(0x40, 0x34), r(0x40, 0x12)}},
        {"channels count apart from one epoch",
         {w(0x43, 0x74), w(0x41, 0x00), w(0x41, 0x10), w(0x43, 0xB4), w(0x42, 0x00), w(0x42, 0x20), tick(1),
          r(0x41, 0x66), r(0x41, 0x01), r(0x42, 0x66), r(0x42, 0x11)}},
        {"read-back commands are ignored", {w(0x43, 0x14), w(0x40, 7), w(0x43, 0xC2), r(0x40, 7)}},
        {"interrupt controller masks and commands",
         {w(0x21, 0xFC), w(0xA1, 0xFF), r(0x21, 0xFC), r(0xA1, 0xFF), w(0x20, 0x20), w(0x20, 0x0A), w(0xA0, 0x20),
          r(0x20, 0), r(0xA0, 0)}},
        {"keyboard: 0xFF queues acknowledge and self-test",
         {r(0x64, 0x1C), w(0x60, 0xFF), r(0x64, 0x1D), r(0x60, 0xFA), r(0x64, 0x1D), r(0x60, 0xAA), r(0x64, 0x1C),
          r(0x60, 0xAA)}},
        {"keyboard: echo and other commands",
         {w(0x60, 0xEE), w(0x60, 0xF4), r(0x60, 0xEE), r(0x60, 0xFA), r(0x64, 0x1C), r(0x61, 0x20)}},
        {"CMOS at 1997-10-31 12:00:00 in BCD",
         {w(0x70, 0x00), r(0x71, 0x00), r(0x71, 0x00), w(0x70, 0x02), r(0x71, 0x00), w(0x70, 0x04), r(0x71, 0x12),
          w(0x70, 0x07), r(0x71, 0x31), w(0x70, 0x08), r(0x71, 0x10), w(0x70, 0x09), r(0x71, 0x97),
          w(0x70, 0x0A), r(0x71, 0x26), w(0x70, 0x0B), r(0x71, 0x02), w(0x70, 0x06), r(0x71, 0),
          w(0x70, 0x84), r(0x71, 0x12)}},
        {"CMOS seconds after 1234 ticks", {tick(1234), w(0x70, 0x00), r(0x71, 0x12), w(0x70, 0x02), r(0x71, 0x00)}},
        {"VGA retrace: 9 in the first 1400 us of each 14286 us", {r(0x3DA, 9), tick(1), r(0x3DA, 0), tick(10), r(0x3DA, 0)}},
        {"DAC: three components per entry, 6 bits each, read back",
         {w(0x3C8, 5), w(0x3C9, 63), w(0x3C9, 0), w(0x3C9, 0xFF), r(0x3C8, 6), w(0x3C7, 5), r(0x3C9, 63),
          r(0x3C9, 0), r(0x3C9, 63), r(0x3C9, 0), r(0x3C7, 3)}},
        {"DAC indices wrap at 256",
         {w(0x3C8, 255), w(0x3C9, 1), w(0x3C9, 2), w(0x3C9, 3), r(0x3C8, 0), w(0x3C7, 255), r(0x3C9, 1), r(0x3C9, 2),
          r(0x3C9, 3), w(0x3C7, 0), r(0x3C9, 0)}},
        {"VGA index and data ports", {w(0x3C4, 3), w(0x3C5, 9), r(0x3C5, 0), w(0x3D4, 0x11), r(0x3D5, 0), r(0x3CC, 0)}},
        {"game port without a joystick", {r(0x201, 0xFF), w(0x201, 0), r(0x201, 0xFF)}},
        {"unhandled ports read all ones for their size",
         {r(0x378, 0xFF), r(0x378, 0xFFFF, 2), r(0x378, 0xFFFFFFFF, 4), w(0x378, 1), w(0x3F8, 2)}},
        {"masked to the size", {w(0x21, 0xAB), r(0x21, 0xAB, 2), r(0x21, 0xAB, 4)}},
    };
    // Each case starts from a new PortState and zeroed counters, so cases never see each other's
    // latches, masks or queues; the port table itself is not reset between cases.
    for (const auto& c : cases) {
        machine.ports = PortState{};
        runtime::tick_count.store(0);
        clock_reads().store(0);
        play(c);
    }
}

TEST_F(Ports, WhatTheSequencesLeaveInTheState) {
    // 0x20 to port 0x20 and 0x61 to port 0xA0 are end-of-interrupt commands while 0x0A is not,
    // giving eoi_count 2. The DAC keeps 0x41 masked to six bits, so entry 1's first component is
    // 1.
    play({"", {w(0x20, 0x20), w(0x20, 0x0A), w(0xA0, 0x61), w(0x3CE, 6), w(0x3C8, 1), w(0x3C9, 0x41)}});
    const PortState& s = machine.ports;
    EXPECT_EQ(s.eoi_count, 2u);
    EXPECT_EQ(s.vga_index, 6);
    EXPECT_EQ(s.colour_table_changed, 1);
    EXPECT_EQ(s.colour_table[1][0], 1);
}

TEST_F(Ports, ReloadsAreLoggedWithTheirRate) {
    // The logged rate is 1193182 Hz divided by the reload, with 0 standing for 65536: 1193182 /
    // 65536 = 18.206 and 1193182 / 11931 = 100.007, both rounded to two places.
    play({"", {w(0x43, 0x34), w(0x40, 0), w(0x40, 0), w(0x43, 0x36), w(0x40, 0x9B), w(0x40, 0x2E)}});
    const std::string text = log_text();
    EXPECT_NE(text.find("DEBUG PIT channel 0 reload 0 (18.21 Hz)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG PIT channel 0 reload 11931 (100.01 Hz)\n"), std::string::npos) << text;
}

TEST_F(Ports, AnUnhandledPortIsLoggedOnceForReadsAndWrites) {
    // Reads and writes share one record of ports seen, so only the first access to a port is
    // logged, whichever direction it takes. The write to 0x378 after its reads and the read of
    // 0x3F8 after its write add nothing to the log, but both still count.
    play({"", {r(0x378, 0xFF), r(0x378, 0xFF), w(0x378, 5), w(0x3F8, 0x41), w(0x3F8, 0x42), r(0x3F8, 0xFF)}});
    const std::string text = log_text();
    EXPECT_EQ(text, "DEBUG unhandled port read 0x0378\nDEBUG unhandled port write 0x03f8 <- 0x41\n");
    EXPECT_EQ(unhandled_counts().reads, 3u);
    EXPECT_EQ(unhandled_counts().writes, 3u);
}

TEST_F(Ports, GamePortAxesAndButtons) {
    PortState& s = machine.ports;
    // Bits 0 to 3 are the axes and bits 4 to 7 the buttons, where a pressed button reads 0. So
    // 0xDC is axes 0 and 1 low, absent axes 2 and 3 high, and button 1 pressed. After the trigger
    // both present axes read 1 (0xDF) until their times pass: at 10 ms axis 0 clears (0xDE), and
    // at 40 ms axis 1 clears (0xDC).
    s.axis_present = {1, 1, 0, 0};
    s.axis_time = {5000.0, 20000.0, 0, 0};
    s.buttons = {0, 1, 0, 0};
    // Before any trigger a present axis reads 0; bit 5 (button 1) is pressed.
    play({"before the trigger", {r(0x201, 0xDC)}});
    // 1 tick (10 ms) after the trigger axis 0 (5 ms) has ended, axis 1 (20 ms) has not.
    play({"after the trigger", {w(0x201, 0), r(0x201, 0xDF), tick(1), r(0x201, 0xDE), tick(3), r(0x201, 0xDC)}});
}

TEST_F(Ports, DevicesAnswerInPlaceOfTheModels) {
    struct Seen {
        uint32_t value = 0;
    } seen;
    // The reader tags its answer with the port, so the test sees both who answered and the 2-byte
    // mask: 0xABCD0021 reads as 0x0021.
    const Device device{[](runtime::Machine&, uint16_t port, uint8_t, void*) -> uint32_t { return 0xABCD0000u | port; },
                        [](runtime::Machine&, uint16_t, uint8_t, uint32_t value, void* user) {
                            static_cast<Seen*>(user)->value = value;
                        },
                        &seen};
    set_device(0x21, device);
    EXPECT_EQ(read(machine, 0x21, 2), 0x0021u);
    write(machine, 0x21, 1, 0x55);
    EXPECT_EQ(seen.value, 0x55u);
    // The write reached the device alone, so the interrupt controller's mask stayed 0. Once
    // reset() removes the device, the model at 0x21 answers again.
    EXPECT_EQ(machine.ports.master_mask, 0);
    reset();
    write(machine, 0x21, 1, 0x55);
    EXPECT_EQ(read(machine, 0x21, 1), 0x55u);
}

// ---- The clocks behind the devices ----

TEST(PortClocks, PitPeriodsAreExactForAnyElapsedTime) {
    struct Case {
        uint64_t ns;
        uint64_t periods;
    };
    const Case cases[] = {
        {0, 0},
        {999, 1},                                   // 999 ns * 1193182 Hz = 1.19
        {1'000'000'000, 1193182},
        {9'999'312, 11930},                         // one tick
        {5ull * 3600 * 1'000'000'000, 21477276000},  // five hours: past the 4.3 h of a plain product
        {UINT64_MAX, 22010322987356910},
    };
    for (const auto& c : cases) EXPECT_EQ(pit_periods(c.ns), c.periods) << c.ns;
    // pit_count returns reload − (periods mod reload). Five hours are 21477276000 periods,
    // 21477276000 mod 11931 = 8487, and 11931 − 8487 = 3444. With no elapsed time the count is the
    // reload itself.
    EXPECT_EQ(pit_count(0, UINT64_MAX), 27922);
    EXPECT_EQ(pit_count(11931, 5ull * 3600 * 1'000'000'000), 3444);
    EXPECT_EQ(pit_count(11931, 0), 11931);
    EXPECT_EQ(pit_count(0, 0), 0);  // 65536 as a 16-bit count
}

TEST(PortClocks, DeterministicTimeOfDay) {
    struct Case {
        uint64_t ms;
        uint8_t hour, minute, second;
        uint16_t millisecond;
    };
    // The clock starts at 12:00:00.000 on a fixed date, and only the time of day moves: 3723004 ms
    // is 1 h 2 min 3 s 4 ms, hence 13:02:03.004.
    const Case cases[] = {
        {0, 12, 0, 0, 0},
        {999, 12, 0, 0, 999},
        {1000, 12, 0, 1, 0},
        {3'723'004, 13, 2, 3, 4},
        {12ull * 3600 * 1000, 0, 0, 0, 0},         // the time of day wraps; the date stays
        {36ull * 3600 * 1000 + 5, 0, 0, 0, 5},
    };
    for (const auto& c : cases) {
        const auto t = deterministic_time(c.ms);
        EXPECT_EQ(t.year, 1997);
        EXPECT_EQ(t.month, 10);
        EXPECT_EQ(t.day, 31);
        EXPECT_EQ(t.hour, c.hour) << c.ms;
        EXPECT_EQ(t.minute, c.minute) << c.ms;
        EXPECT_EQ(t.second, c.second) << c.ms;
        EXPECT_EQ(t.millisecond, c.millisecond) << c.ms;
    }
    // ticks_to_ms truncates: 1234 ticks × 9.999312 ms = 12339.15 ms, returned as 12339.
    EXPECT_EQ(ticks_to_ms(0), 0u);
    EXPECT_EQ(ticks_to_ms(100), 999u);    // 100 ticks are 0.99993 s
    EXPECT_EQ(ticks_to_ms(1234), 12339u);
    EXPECT_EQ(ticks_to_ms(1193182), 11931000u);
    EXPECT_EQ(ticks_to_ms(43653), 436499u);  // 436500 in exact arithmetic, 436499.99... in double
    EXPECT_EQ(ticks_to_ms(UINT64_MAX / 1000), 184454763433766720u);
    EXPECT_EQ(ticks_to_ms(UINT64_MAX), UINT64_MAX);  // saturates
}

TEST(PortClocks, EachDeterministicClockReadCountsOneMillisecond) {
    runtime::set_deterministic(true);
    runtime::tick_count.store(0);
    // With tick_count 0, the time comes from the read counter alone. Each guest_clock_read uses
    // the count and then adds one, so the read at 999 gives 0 s and the next one, at 1000, gives 1
    // s.
    clock_reads().store(999);
    EXPECT_EQ(guest_clock_read().second, 0);
    EXPECT_EQ(guest_clock_read().second, 1);  // 1000 reads before it: 1 s
    EXPECT_EQ(clock_reads().load(), 1001u);
    runtime::set_deterministic(false);
    clock_reads().store(0);
}

TEST(PortClocks, BcdAndVgaStatus) {
    EXPECT_EQ(to_bcd(0), 0x00);
    EXPECT_EQ(to_bcd(9), 0x09);
    EXPECT_EQ(to_bcd(10), 0x10);
    EXPECT_EQ(to_bcd(59), 0x59);
    EXPECT_EQ(to_bcd(97), 0x97);
    // The status repeats every 14286000 ns and reads 9 during the first 1400000 ns. One tick
    // (9999312 ns) falls outside that window. Ten ticks (99993120 ns) are 14277120 ns past six
    // whole periods, also outside.
    EXPECT_EQ(vga_status(0), 9);
    EXPECT_EQ(vga_status(1'399'999), 9);
    EXPECT_EQ(vga_status(1'400'000), 0);
    EXPECT_EQ(vga_status(14'285'999), 0);
    EXPECT_EQ(vga_status(14'286'000), 9);
}

}  // namespace
}  // namespace qv::ports
