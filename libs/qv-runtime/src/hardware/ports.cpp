/*
 * Routes each guest port access to a device a test has placed, else to the small device models
 * over the Machine's PortState, else to the unhandled path that counts and logs it once. read and
 * write check the override table first, then model_read/model_write switch on the port number. The
 * PIT, game-port and VGA status models derive their values from the runtime clock on every read,
 * so nothing ticks between accesses. In deterministic mode the CMOS clock uses guest_clock_read,
 * which shares one read counter with the guest's other clocks.
 */
#include "hardware/ports.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "hardware/events.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/runtime.hpp"

namespace qv::ports {
namespace {

// Devices placed by tests. Reached from the trap handler inside a fault: a fixed table, made
// once and never destroyed.
struct Overrides {
    std::array<Device, 0x10000> devices{};
    std::atomic<uint64_t> unhandled_reads{0};
    std::atomic<uint64_t> unhandled_writes{0};
};

Overrides& overrides() {
    static Overrides* t = new Overrides();
    return *t;
}

// Any size other than 2 or at least 4, including 0 and 3, is treated as one byte.
uint32_t mask(uint8_t size) { return size >= 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu; }

// Bits 4-5 of a PIT control word: 1 low byte only, 2 high byte only, 3 low then high; 0 is a latch
// command.
uint8_t access_bits(uint8_t control) { return (control >> 4) & 3; }

uint64_t elapsed_ns() { return static_cast<uint64_t>(events::elapsed().count()); }

// A pending latched count is read in preference to the live counter; it is released by a high-byte
// read in modes 2 and 3. With control still 0 (never programmed), the low byte is returned and the
// flip-flop never toggles.
uint8_t read_pit(PortState& s, unsigned channel) {
    auto& latch = s.pit_latch[channel];
    const uint16_t count = latch.latched ? latch.value : pit_counter(s, channel);
    const uint8_t access = access_bits(s.pit_control[channel]);
    if (access == 1) return static_cast<uint8_t>(count);
    if (access == 2) {
        latch.latched = 0;
        return static_cast<uint8_t>(count >> 8);
    }
    uint8_t value;
    if (s.pit_read_flip_flop[channel]) {
        value = static_cast<uint8_t>(count >> 8);
        latch.latched = 0;
    } else {
        value = static_cast<uint8_t>(count);
    }
    if (access == 3) s.pit_read_flip_flop[channel] ^= 1;
    return value;
}

void log_reload(unsigned channel, uint16_t reload) {
    // Reload 0 stands for 65536, so this constant is kPitHz / 65536.
    const double hz = reload == 0 ? 18.206512451171875 : static_cast<double>(kPitHz) / reload;
    log::debug("PIT channel {} reload {} ({:.2f} Hz)", channel, reload, hz);
}

void write_pit(PortState& s, unsigned channel, uint8_t value) {
    switch (access_bits(s.pit_control[channel])) {
    case 1: s.pit_reload[channel] = value; break;
    // The low byte is zeroed rather than kept from the previous reload.
    case 2: s.pit_reload[channel] = static_cast<uint16_t>(value << 8); break;
    case 3: {
        auto& w = s.pit_write[channel];
        // Only a completed low/high pair logs; the single-byte modes change the reload silently.
        if (!w.flip_flop) {
            w.low = value;
            w.flip_flop = 1;
        } else {
            s.pit_reload[channel] = static_cast<uint16_t>(value << 8 | w.low);
            w.flip_flop = 0;
            log_reload(channel, s.pit_reload[channel]);
        }
        break;
    }
    default: break;
    }
}

void write_pit_control(PortState& s, uint8_t value) {
    const unsigned channel = value >> 6;
    // Channel field 3 is a read-back command and is ignored, leaving all state untouched.
    if (channel == 3) return;  // read-back
    if (access_bits(value) != 0) {
        s.pit_control[channel] = value;
        s.pit_write[channel].flip_flop = 0;
    } else {
        s.pit_latch[channel] = PitLatch{1, pit_counter(s, channel)};
    }
    s.pit_read_flip_flop[channel] = 0;
}

uint8_t read_game_port(const PortState& s) {
    uint8_t value = 0;
    const std::optional<uint64_t> since =
        s.trigger_time ? std::optional<uint64_t>(elapsed_ns() - *s.trigger_time) : std::nullopt;
    for (unsigned i = 0; i < 4; ++i) {
        bool high = !s.axis_present[i];
        // Axis bit i stays high while fewer microseconds have passed since the last 0x201 write
        // than axis_time[i]. Before any trigger, a present axis reads low. Button bits 4-7 are set
        // while the button is up.
        if (!high && since) high = static_cast<double>(*since) / 1000.0 < s.axis_time[i];
        if (high) value |= static_cast<uint8_t>(1u << i);
        if (!s.buttons[i]) value |= static_cast<uint8_t>(0x10u << i);
    }
    return value;
}

uint8_t read_dac(PortState& s) {
    // The % 3 keeps a stray component counter inside the triple. The uint8_t index wraps from 255
    // to 0 after the last entry.
    const uint8_t value = s.colour_table[s.dac_read_index][s.dac_read_component % 3];
    if (++s.dac_read_component >= 3) {
        s.dac_read_component = 0;
        ++s.dac_read_index;
    }
    return value;
}

void write_dac(PortState& s, uint8_t value) {
    // Only the low 6 bits are kept. Each write marks the table changed for whoever polls
    // colour_table_changed.
    s.colour_table[s.dac_write_index][s.dac_write_component % 3] = value & 0x3F;
    if (++s.dac_write_component >= 3) {
        s.dac_write_component = 0;
        ++s.dac_write_index;
    }
    s.colour_table_changed = 1;
}

// The model's answer, or nothing for a port no model serves.
std::optional<uint32_t> model_read(PortState& s, uint16_t port) {
    switch (port) {
    case 0x20: case 0xA0: return 0;
    case 0x21: return s.master_mask;
    case 0xA1: return s.slave_mask;
    case 0x40: case 0x41: case 0x42: return read_pit(s, port - 0x40u);
    case 0x60:
        // An empty queue repeats the last byte taken, so repeated reads of 0x60 never fail.
        if (!s.keyboard_output.empty()) {
            s.keyboard_latch = s.keyboard_output.front();
            s.keyboard_output.pop_front();
        }
        return s.keyboard_latch;
    case 0x61: return 0x20;
    // Bit 0 of the status tells the game whether a byte waits in the queue.
    case 0x64: return s.keyboard_output.empty() ? 0x1C : 0x1D;
    case 0x71: {
        const platform::LocalTime time = guest_clock_read();
        return cmos_register(s.cmos_index & 0x7F, time);
    }
    case 0x201: return read_game_port(s);
    case 0x3C4: case 0x3C5: case 0x3CC: case 0x3CE: case 0x3CF: case 0x3D4: case 0x3D5: return 0;
    case 0x3C7: return 3;
    case 0x3C8: return s.dac_write_index;
    case 0x3C9: return read_dac(s);
    case 0x3DA: return vga_status(elapsed_ns());
    default: return std::nullopt;
    }
}

// Whether a model took the write.
bool model_write(PortState& s, uint16_t port, uint8_t value) {
    switch (port) {
    case 0x20: case 0xA0:
        // Only writes with bit 5 set are counted; other command bytes are accepted and otherwise
        // ignored.
        if (value & 0x20) ++s.eoi_count;
        return true;
    case 0x21: s.master_mask = value; return true;
    case 0xA1: s.slave_mask = value; return true;
    case 0x43: write_pit_control(s, value); return true;
    case 0x40: case 0x41: case 0x42: write_pit(s, port - 0x40u, value); return true;
    case 0x60:
        // Every byte written queues a reply: 0xEE echoes itself, 0xFF queues two bytes, anything
        // else queues 0xFA.
        if (value == 0xEE) {
            s.keyboard_output.push_back(0xEE);
        } else if (value == 0xFF) {
            s.keyboard_output.push_back(0xFA);
            s.keyboard_output.push_back(0xAA);
        } else {
            s.keyboard_output.push_back(0xFA);
        }
        return true;
    case 0x61: case 0x64: return true;
    case 0x70: s.cmos_index = value; return true;
    case 0x201: s.trigger_time = elapsed_ns(); return true;
    case 0x3C4: case 0x3CE: case 0x3D4: s.vga_index = value; return true;
    case 0x3C7:
        s.dac_read_index = value;
        s.dac_read_component = 0;
        return true;
    case 0x3C8:
        s.dac_write_index = value;
        s.dac_write_component = 0;
        return true;
    case 0x3C9: write_dac(s, value); return true;
    case 0x3C0: case 0x3C2: case 0x3C5: case 0x3CF: case 0x3D5: return true;
    default: return false;
    }
}

}  // namespace

uint64_t pit_periods(uint64_t elapsed_ns) {
    constexpr uint64_t kNsPerSecond = 1'000'000'000ull;
    // Splitting whole seconds from the remainder keeps every product in 64 bits. Multiplying first
    // would overflow past about 4.3 hours. Example: 1.5e9 ns gives 1193182 + 500000000 * 1193182 /
    // 1e9 = 1789773.
    return elapsed_ns / kNsPerSecond * kPitHz + elapsed_ns % kNsPerSecond * kPitHz / kNsPerSecond;
}

uint16_t pit_count(uint16_t reload, uint64_t elapsed_ns) {
    const uint64_t r = reload == 0 ? 65536 : reload;
    // Example: reload 1000 after 2500 periods gives 1000 - 500 = 500. A count of 65536 at reload 0
    // comes out as 0 in 16 bits.
    return static_cast<uint16_t>(r - pit_periods(elapsed_ns) % r);
}

uint16_t pit_counter(const PortState& state, unsigned channel) {
    return pit_count(state.pit_reload[channel % 3], elapsed_ns());
}

std::atomic<uint64_t>& clock_reads() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

uint64_t ticks_to_ms(uint64_t ticks) {
    // In double precision, truncated, as every clock of the guest computes it (so a product that
    // is a whole number in exact arithmetic may come out one millisecond lower).
    const double ms = std::trunc(static_cast<double>(ticks) * 1000.0 / (1193182.0 / 11931.0));
    // The clamp keeps the double-to-integer conversion defined for huge tick counts. Example: 100
    // ticks gives trunc(100000 / 100.0068...) = 999.
    return ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
}

platform::LocalTime deterministic_time(uint64_t ms) {
    constexpr uint64_t kDayMs = 24ull * 3600 * 1000;
    // Time of day starts at noon. Example: ms of 13 hours gives (12 + 13) mod 24 = 01:00:00.
    const uint64_t of_day = (12ull * 3600 * 1000 + ms % kDayMs) % kDayMs;
    platform::LocalTime t;
    t.year = 1997;
    t.month = 10;
    t.day = 31;
    t.day_of_week = 5;  // a Friday
    t.hour = static_cast<uint8_t>(of_day / 3'600'000);
    t.minute = static_cast<uint8_t>(of_day / 60'000 % 60);
    t.second = static_cast<uint8_t>(of_day / 1000 % 60);
    t.millisecond = static_cast<uint16_t>(of_day % 1000);
    return t;
}

platform::LocalTime guest_clock_read() {
    if (!runtime::is_deterministic()) return platform::local_time();
    // fetch_add returns the count before this read, so the first read adds 0. Example: at 100
    // ticks the third read sees 999 + 2 = 1001 ms, which is 12:00:01.001.
    const uint64_t earlier = clock_reads().fetch_add(1);
    return deterministic_time(ticks_to_ms(runtime::tick_count.load()) + earlier);
}

// Example: 45 + 4 * 6 = 69 = 0x45. Only correct for values below 100.
uint8_t to_bcd(uint8_t value) { return static_cast<uint8_t>(value + value / 10 * 6); }

uint8_t cmos_register(uint8_t index, const platform::LocalTime& time) {
    switch (index & 0x7F) {
    case 0x00: return to_bcd(time.second);
    case 0x02: return to_bcd(time.minute);
    case 0x04: return to_bcd(time.hour);
    case 0x07: return to_bcd(time.day);
    case 0x08: return to_bcd(time.month);
    case 0x09: return to_bcd(static_cast<uint8_t>(time.year % 100));
    case 0x0A: return 0x26;
    case 0x0B: return 0x02;
    default: return 0;
    }
}

// Example: 15,000,000 ns is 15000 us; 15000 mod 14286 = 714, which is under 1400, so the result is
// 9.
uint8_t vga_status(uint64_t elapsed_ns) { return elapsed_ns / 1000 % 14286 < 1400 ? 9 : 0; }

uint32_t read(runtime::Machine& machine, uint16_t port, uint8_t size) {
    Overrides& o = overrides();
    // A test reader overrides every model on that port, and its result is masked just like a
    // model's.
    if (const Device& d = o.devices[port]; d.read) return d.read(machine, port, size, d.user) & mask(size);
    PortState& s = machine.ports;
    if (auto value = model_read(s, port)) return *value & mask(size);
    o.unhandled_reads.fetch_add(1, std::memory_order_relaxed);
    if (!s.ports_seen.test(port)) {
        s.ports_seen.set(port);
        log::debug("unhandled port read {:#06x}", port);
    }
    return mask(size);
}

void write(runtime::Machine& machine, uint16_t port, uint8_t size, uint32_t value) {
    Overrides& o = overrides();
    // A device with a reader but no writer still claims its port's writes, dropping them before
    // any model sees them.
    if (const Device& d = o.devices[port]; d.read || d.write) {
        if (d.write) d.write(machine, port, size, value & mask(size), d.user);
        return;
    }
    PortState& s = machine.ports;
    // Models see only the low byte, so a 16-bit OUT to a modelled port loses its high byte.
    if (model_write(s, port, static_cast<uint8_t>(value))) return;
    o.unhandled_writes.fetch_add(1, std::memory_order_relaxed);
    if (!s.ports_seen.test(port)) {
        s.ports_seen.set(port);
        log::debug("unhandled port write {:#06x} <- {:#x}", port, value);
    }
}

void set_device(uint16_t port, const Device& device) { overrides().devices[port] = device; }

// PortState, including ports_seen, is untouched, so ports already logged stay silent after a
// reset.
void reset() {
    Overrides& o = overrides();
    o.devices.fill(Device{});
    o.unhandled_reads = 0;
    o.unhandled_writes = 0;
}

UnhandledCounts unhandled_counts() {
    Overrides& o = overrides();
    return {o.unhandled_reads.load(std::memory_order_relaxed), o.unhandled_writes.load(std::memory_order_relaxed)};
}

}  // namespace qv::ports
