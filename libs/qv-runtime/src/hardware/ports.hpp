// The game's I/O ports. The trap handler turns every IN and OUT, and every element of INS and
// OUTS, into one ports::read or ports::write. Behind them are small models of the PC's
// devices, kept in the Machine's PortState: the interrupt controllers (0x20/0x21, 0xA0/0xA1),
// the interval timer (0x40-0x43), the keyboard controller (0x60/0x64), the CMOS clock
// (0x70/0x71), the game port (0x201) and the VGA colour table and status (0x3C0-0x3DA). Any
// other port reads as all ones and ignores writes; the first access to such a port is logged
// once (reads and writes share the record of ports seen).
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <optional>

#include "clock.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::ports {

// The PIT's input clock in Hz.
inline constexpr uint64_t kPitHz = 1193182;

struct PitLatch {
    uint16_t latched = 0;  // 1 while a latched count waits to be read
    uint16_t value = 0;
};
struct PitWriteState {
    uint8_t flip_flop = 0;  // 1 after the low byte of a lo/hi reload
    uint8_t low = 0;
};

// The devices' state. Owned by thread "guest"; thread "pit" changes it only while "guest" is
// suspended.
struct PortState {
    std::array<uint8_t, 4> axis_present{};
    std::array<double, 4> axis_time{};             // microseconds of each axis's one-shot pulse
    std::optional<uint64_t> trigger_time;          // runtime clock (ns) of the last 0x201 write
    std::array<uint8_t, 4> buttons{};
    std::array<std::array<uint8_t, 3>, 256> colour_table{};  // VGA DAC, 6 bits per component
    uint8_t dac_write_index = 0;
    uint32_t dac_write_component = 0;
    uint8_t dac_read_index = 0;
    uint32_t dac_read_component = 0;
    uint8_t colour_table_changed = 0;
    uint8_t vga_index = 0;
    std::bitset<0x10000> ports_seen;  // ports already reported as unhandled
    uint64_t eoi_count = 0;
    uint8_t master_mask = 0;
    uint8_t slave_mask = 0;
    std::deque<uint8_t> keyboard_output;  // bytes the game reads from port 0x60
    uint8_t keyboard_latch = 0;
    std::array<PitLatch, 3> pit_latch{};
    std::array<PitWriteState, 3> pit_write{};
    std::array<uint16_t, 3> pit_reload{};  // 0 means 65536
    std::array<uint8_t, 3> pit_read_flip_flop{};
    std::array<uint8_t, 3> pit_control{};
    uint8_t cmos_index = 0;
};

// Reads `size` (1, 2 or 4) bytes from a port; the result is masked to the size.
uint32_t read(runtime::Machine& machine, uint16_t port, uint8_t size);
// Writes a value (already masked to `size`) to a port.
void write(runtime::Machine& machine, uint16_t port, uint8_t size, uint32_t value);

// A channel's current count on the runtime clock (events::elapsed).
uint16_t pit_counter(const PortState& state, unsigned channel);
// The count of a channel with this reload (0 = 65536) after `elapsed_ns` nanoseconds: R - (n mod
// R), n the whole 1193182 Hz periods elapsed. Exact for any elapsed time.
uint16_t pit_count(uint16_t reload, uint64_t elapsed_ns);
// Whole 1193182 Hz periods in `elapsed_ns`, without overflow for any value.
uint64_t pit_periods(uint64_t elapsed_ns);

// ---- The guest's clock (CMOS here, BIOS INT 1Ah and DOS 2Ah/2Ch elsewhere) ----

// Clock reads made so far in deterministic mode: one counter for every clock of the guest.
std::atomic<uint64_t>& clock_reads();
// The deterministic date and time: 1997-10-31 12:00:00 plus `ms` milliseconds, the time of day
// wrapping every 24 hours and the date fixed.
platform::LocalTime deterministic_time(uint64_t ms);
// Milliseconds of game time at a tick count: ticks * 1000 / (1193182 / 11931), truncated.
uint64_t ticks_to_ms(uint64_t ticks);
// The time a clock read of the guest sees now: the local time, or in deterministic mode the
// deterministic time at the tick count plus one millisecond per earlier clock read (this read
// is counted).
platform::LocalTime guest_clock_read();

// A CMOS register (index & 0x7F) at the given time: BCD time and date fields, status A 0x26,
// status B 0x02, everything else 0.
uint8_t cmos_register(uint8_t index, const platform::LocalTime& time);
// v + (v / 10) * 6.
uint8_t to_bcd(uint8_t value);

// The VGA input status (0x3DA) at a runtime clock time: 9 during the first 1400 us of each
// 14286 us frame, else 0.
uint8_t vga_status(uint64_t elapsed_ns);

// ---- A seam for tests: devices that answer in place of the models ----

// A device's handlers for one port; `user` is handed back to them. Either may be empty: an
// empty reader leaves reads to the models, an empty writer ignores writes silently.
using Reader = uint32_t (*)(runtime::Machine& machine, uint16_t port, uint8_t size, void* user);
using Writer = void (*)(runtime::Machine& machine, uint16_t port, uint8_t size, uint32_t value,
                        void* user);
struct Device {
    Reader read = nullptr;
    Writer write = nullptr;
    void* user = nullptr;
};

// Places a device at a port (an empty Device removes it).
void set_device(uint16_t port, const Device& device);
// Removes every device and zeroes the counts of unhandled accesses.
void reset();

// Accesses that found neither a device nor a model (reads answered with all ones, writes
// dropped).
struct UnhandledCounts {
    uint64_t reads = 0;
    uint64_t writes = 0;
};
UnhandledCounts unhandled_counts();

}  // namespace qv::ports
