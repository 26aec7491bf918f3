/*
 * Serves the guest's BIOS interrupts. int10 answers video queries with fixed values and the stored
 * mode. int16 reads key words from the machine's BIOS buffer first and then from the scancode
 * event queue through key_word. int1a reports the guest clock as BIOS ticks or packed BCD. The
 * time helpers read through the I/O port clock, so BIOS reads count on the same clock-read counter
 * as the other guest clocks. Register results go only into the named bytes or words, so the upper
 * bits of each register are left as they were.
 */
#include "dos/bios.hpp"

#include "clock.hpp"
#include "hardware/events.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "hardware/ports.hpp"
#include "guest/runtime.hpp"
#include "dos/services.hpp"
#include "thread.hpp"

namespace qv::bios {

using platform::Registers;
using namespace services::reg;

namespace {

// The characters of the US keyboard's make codes 00h-39h, unshifted.
constexpr char kKeyChars[0x3A] = {
    0,   0x1B, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0x08, 0x09,
    'q', 'w',  'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 0x0D, 0,   'a',  's',
    'd', 'f',  'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0,  '\\', 'z', 'x', 'c',  'v',
    'b', 'n',  'm', ',', '.', '/', 0,   '*', 0,   ' ',
};

// The key word of a read, served from the keyboard queue when the BIOS buffer is empty. While
// nothing is queued the thread yields; a run that is asked to stop ends the wait with 0.
uint16_t wait_for_key(runtime::Machine& machine, bool enhanced) {
    // An E0h prefix applies only to the code right after it; that code either yields a word or
    // clears the flag.
    bool extended = false;
    // Counts consecutive empty polls; any scancode resets it.
    uint32_t idle = 0;
    while (true) {
        // Words already in the BIOS buffer are served before any new scancode, oldest first.
        if (!machine.bios_keys.keys.empty()) {
            const uint16_t word = machine.bios_keys.keys.front();
            machine.bios_keys.keys.pop_front();
            return word;
        }
        if (auto code = events::take_scancode()) {
            idle = 0;
            if (*code == 0xE0) {
                extended = true;
                continue;
            }
            // Example: E0h then 48h gives 4800h; the enhanced read (AH=10h) turns it into 48E0h.
            // Keypad Enter keeps 0Dh because its character is not zero.
            if (auto word = key_word(*code, extended)) {
                // The enhanced read keeps E0h as the character of the grey keys.
                if (extended && enhanced && (*word & 0xFF) == 0) return static_cast<uint16_t>(*word | 0xE0);
                return *word;
            }
            // A release or shift code after a prefix ends the prefix without producing a key.
            extended = false;
            continue;
        }
        // The stop is checked only after both sources come up empty, so pending keys are still
        // delivered first.
        if (runtime::stop_requested()) return 0;
        platform::yield_thread();
        // A long wait stops spinning on the processor.
        if (++idle >= 64) platform::sleep_for_ns(1'000'000);
    }
}

}  // namespace

std::atomic<uint64_t>& clock_reads() { return ports::clock_reads(); }

// fetch_add returns the count before the increment, so the first read after a reset gets 0.
uint64_t take_clock_read() { return ports::clock_reads().fetch_add(1); }

TimeOfDay deterministic_time(uint64_t reads, uint64_t ticks) {
    // The ticks become milliseconds and each earlier read adds one more; reads 1 with ticks 0 give
    // 12:00:00.001, and 100 ticks truncate to 999 ms.
    const auto t = ports::deterministic_time(ports::ticks_to_ms(ticks) + reads);
    return TimeOfDay{t.hour, t.minute, t.second, t.millisecond};
}

TimeOfDay read_time() {
    const auto t = ports::guest_clock_read();
    return TimeOfDay{t.hour, t.minute, t.second, t.millisecond};
}

Date read_date() {
    const auto t = ports::guest_clock_read();
    return Date{t.year, t.month, t.day, t.day_of_week};
}

uint32_t ticks_since_midnight(const TimeOfDay& t) {
    // Milliseconds are cut to hundredths first (999 counts as 990), then scaled by
    // 1193182/65536000 ticks per millisecond; 23:59:59.999 is 86,399,990 ms and 1,573,042 ticks.
    const uint64_t ms = (uint64_t{t.hour} * 3600 + uint64_t{t.minute} * 60 + t.second) * 1000 +
                        uint64_t{t.millisecond} / 10 * 10;
    return static_cast<uint32_t>(ms * 1'193'182ull / 65'536'000ull);
}

std::optional<uint16_t> key_word(uint8_t scan_code, bool extended) {
    if (scan_code & 0x80) return std::nullopt;  // a release
    if (scan_code == 0 || scan_code == 0x1D || scan_code == 0x2A || scan_code == 0x36 || scan_code == 0x38 ||
        scan_code == 0x3A || scan_code == 0x45 || scan_code == 0x46) {
        return std::nullopt;  // shift, control, alt and the locks give no key word
    }
    uint8_t character = 0;
    // Codes past the table, such as F1 (3Bh), and extended codes get character 0, so F1 gives
    // 3B00h.
    if (!extended && scan_code < sizeof kKeyChars) character = static_cast<uint8_t>(kKeyChars[scan_code]);
    if (extended && scan_code == 0x1C) character = 0x0D;  // keypad Enter
    if (extended && scan_code == 0x35) character = '/';   // keypad slash
    return static_cast<uint16_t>(uint16_t{scan_code} << 8 | character);
}

void int10(runtime::Machine& machine, Registers& r) {
    switch (ah(r)) {
    case 0x00:
        log::info("BIOS: set video mode {:02x}h", al(r));
        // Bit 7 is dropped before storing, so setting mode 83h stores 3.
        machine.video_mode = al(r) & 0x7F;
        return;
    case 0x03:
        set_low16(r.edx, 0);
        set_low16(r.ecx, 0x0607);
        return;
    case 0x0E: log::trace("BIOS tty: {}", services::as_character(al(r))); return;
    case 0x0F:
        set_low8(r.eax, machine.video_mode);
        set_high8(r.eax, 0x50);
        set_high8(r.ebx, 0);
        return;
    case 0x12:
        // Only BL=10h is answered; any other BL falls through to the not-implemented warning with
        // the registers untouched.
        if (bl(r) == 0x10) {
            set_low16(r.ebx, 0x0003);
            set_low16(r.ecx, 0);
            return;
        }
        break;
    case 0x1A:
        set_low8(r.eax, 0x1A);
        set_low16(r.ebx, 0x0008);
        return;
    case 0x4F:
        log::debug("VESA function {:04x}h not supported", ax(r));
        set_low16(r.eax, 0x0100);
        return;
    // These functions are accepted and ignored without a warning.
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0B: case 0x10: case 0x11:
        return;
    default: break;
    }
    // The check skips formatting every register when warnings are off.
    if (log::enabled(log::Warn))
        log::warn("int 10h function {:02x}h not implemented ({})", ah(r), services::format_registers(r));
}

void int16(runtime::Machine& machine, Registers& r) {
    auto& buffer = machine.bios_keys;
    switch (ah(r)) {
    case 0x00:
    // Both reads block until a key word is available; a stopped run leaves AX at 0.
    case 0x10: set_low16(r.eax, wait_for_key(machine, ah(r) == 0x10)); return;
    case 0x01:
    case 0x11:
        // The status check only peeks at the BIOS buffer, never the scancode queue, and leaves AX
        // unchanged when the buffer is empty.
        if (buffer.keys.empty()) {
            set_flag(r, platform::eflags_zero, true);
        } else {
            set_low16(r.eax, buffer.keys.front());
            set_flag(r, platform::eflags_zero, false);
        }
        return;
    case 0x02:
    case 0x12: set_low8(r.eax, buffer.shift_state); return;
    default: log::warn("int 16h function {:02x}h not implemented", ah(r)); return;
    }
}

void int1a(runtime::Machine&, Registers& r) {
    switch (ah(r)) {
    case 0x00: {
        // CX gets the high word and DX the low word of the tick count.
        const uint32_t ticks = ticks_since_midnight(read_time());
        set_low16(r.edx, static_cast<uint16_t>(ticks));
        set_low16(r.ecx, static_cast<uint16_t>(ticks >> 16));
        set_low8(r.eax, 0);
        return;
    }
    case 0x02: {
        const TimeOfDay t = read_time();
        // Each field is packed BCD, so 12:00:00 comes back as CH=12h, CL=00h, DH=00h.
        set_high8(r.ecx, bcd(t.hour));
        set_low8(r.ecx, bcd(t.minute));
        set_high8(r.edx, bcd(t.second));
        set_low8(r.edx, 0);
        succeed(r);
        return;
    }
    case 0x04: {
        const Date d = read_date();
        // The year is split into century and year-of-century, so 1997 gives CH=19h and CL=97h.
        set_high8(r.ecx, bcd(d.year / 100));
        set_low8(r.ecx, bcd(d.year % 100));
        set_high8(r.edx, bcd(d.month));
        set_low8(r.edx, bcd(d.day));
        succeed(r);
        return;
    }
    default: log::warn("int 1Ah function {:02x}h not implemented", ah(r)); return;
    }
}

}  // namespace qv::bios
