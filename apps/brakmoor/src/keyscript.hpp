// Scripted keys (--keys): timed presses and releases of PC keys, read from a short text
// ("1:A, 2:UP+, 3:UP-, 4:SC57").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::keyscript {

// One scripted key byte.
struct KeyScriptEvent {
    double time = 0.0;      // seconds from the start of the script
    bool extended = false;  // sent after a 0xE0 prefix
    uint8_t scan_code = 0;  // set 1, without the release bit
    bool release = false;
    bool operator==(const KeyScriptEvent&) const = default;
};

// A key's set-1 scan code and whether it is an extended (0xE0) key.
struct KeyCode {
    uint8_t scan_code = 0;
    bool extended = false;
    bool operator==(const KeyCode&) const = default;
};

// How long a tap holds its key.
inline constexpr double kTapSeconds = 0.12;
// The game's timer tick rate, which deterministic runs schedule keys by.
inline constexpr double kTickHz = 100.00687285223368;

// The key of a name, upper-cased first ("a", "Up", "SC57", "sc+f"); none for an unknown name.
std::optional<KeyCode> key_code(std::string_view name);

// Reads a --keys text into events sorted by time (equal times keep their written order).
std::expected<std::vector<KeyScriptEvent>, std::string> parse(std::string_view text);

// The timer tick at which a deterministic run delivers an event of this time: time x tick
// rate, rounded half away from zero, limited to 0..2^64-1 (negative or NaN gives 0).
uint64_t tick_of(double time);

// ---- Delivery ----

using KeySink = std::function<void(uint8_t)>;

// Where a script's keys go: in real time through the key filter on the thread "keyscript", or,
// in deterministic mode, into the runtime's scripted-key queue at timer ticks.
struct Delivery {
    bool deterministic = false;
    std::function<void(uint64_t tick, uint8_t byte)> schedule;  // the runtime's scripted-key queue
    std::function<void()> thread_setup;                         // runs first on the new thread
};

// Parses the whole text, then schedules every event (deterministic mode; the filter is not
// used) or starts the detached thread "keyscript" with the events and the filter. Errors: the
// parser's, or "failed to spawn thread: {}"; nothing is sent then.
std::expected<void, std::string> start(std::string_view text, KeySink filter, const Delivery& delivery);

// Deterministic mode: each event at tick_of(time), an extended one after 0xE0 at the same tick,
// a release with bit 7 set.
void schedule(std::span<const KeyScriptEvent> events, const std::function<void(uint64_t, uint8_t)>& schedule_key);

// How long after the script's start an event is due: 0 for a negative time or NaN; none (never)
// for 285 years or more (infinity included), beyond what a steady clock can wait for.
std::optional<std::chrono::nanoseconds> due_after(double time);

// The thread's work: for each event in order, `wait_until` (the time since the script's start;
// none: wait until the process ends) and then the filter gets 0xE0 for an extended event and
// the scan code, with bit 7 set for a release.
void thread_body(std::span<const KeyScriptEvent> events, const KeySink& filter,
                 const std::function<void(std::optional<std::chrono::nanoseconds>)>& wait_until);

}  // namespace qv::keyscript
