// What reaches the game asynchronously: key presses (scan codes for its keyboard handler), the
// timer events it registered and the timer ticks owed to them. One process-wide block behind
// one mutex, shared by the key threads, thread "pit" and thread "guest".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::events {

// One timer event registered by the game (HMI timer services).
struct TimerEvent {
    uint64_t calls = 0;      // times its handler ran
    uint32_t id = 0;
    uint32_t rate = 0;       // Hz, as the game asked
    uint32_t handler = 0;    // host address of the guest routine
    uint32_t period = 0;     // in ticks
    uint32_t countdown = 0;  // ticks until due
    uint8_t held = 0;        // counts down but never runs
};

struct EventQueues {
    std::mutex mutex;
    std::vector<TimerEvent> timers;
    std::deque<uint8_t> scan_codes;  // PC scan codes (0xE0 prefix, bit 7 = release)
    uint32_t ticks_owed = 0;
};

// The process-wide block, made on first use.
std::shared_ptr<EventQueues> queues();

// Appends a scan code for the game's keyboard handler.
void push_scancode(uint8_t code);
// Takes the oldest queued scan code, or nothing.
std::optional<uint8_t> take_scancode();

}  // namespace qv::events
