// The BIOS services the game calls: video (INT 10h), keyboard (INT 16h) and the clock
// (INT 1Ah), and the guest's clock shared by the BIOS and DOS time services.
//
// Deterministic mode computes the time of day instead of reading the host's: 12:00:00 on
// 1997-10-31, plus the timer ticks in milliseconds, plus one millisecond for every earlier
// clock read. The clock-read counter is one process-wide atomic shared by every clock of the
// guest (BIOS, DOS and the CMOS clock of the I/O ports).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

#include "registers.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::bios {

// The BIOS key buffer: key words (scan code in the high byte, character in the low byte),
// oldest first, and the shift-state byte.
struct KeyBuffer {
    std::deque<uint16_t> keys;
    uint8_t shift_state = 0;
};

// The process-wide clock-read counter (the one the CMOS clock counts too).
std::atomic<uint64_t>& clock_reads();
// Counts one clock read and returns the count it had before.
uint64_t take_clock_read();

struct TimeOfDay {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t millisecond = 0;
    bool operator==(const TimeOfDay&) const = default;
};
struct Date {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t day_of_week = 0;  // 0 = Sunday
    bool operator==(const Date&) const = default;
};

// The deterministic time of day for a clock-read count and a timer tick count.
TimeOfDay deterministic_time(uint64_t reads, uint64_t ticks);
// One clock read: the host's local time, or in deterministic mode the computed time (taking
// one count of the clock-read counter).
TimeOfDay read_time();
// The date: the host's, or 1997-10-31 (a Friday) in deterministic mode, which also counts a read.
Date read_date();

// Packed BCD of 0..99.
inline uint8_t bcd(uint32_t x) { return static_cast<uint8_t>(x + 6 * (x / 10)); }
// The BIOS tick count since midnight (18.2065 per second) of a time of day.
uint32_t ticks_since_midnight(const TimeOfDay& t);

// A PC scan code (set 1, make codes) as a BIOS key word; nothing for releases, prefixes and
// keys the BIOS gives no word for. `extended` marks a key that followed an E0h prefix.
std::optional<uint16_t> key_word(uint8_t scan_code, bool extended);

void int10(runtime::Machine& machine, platform::Registers& registers);
void int16(runtime::Machine& machine, platform::Registers& registers);
void int1a(runtime::Machine& machine, platform::Registers& registers);

}  // namespace qv::bios
