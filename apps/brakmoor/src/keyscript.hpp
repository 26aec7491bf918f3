// Scripted keys (--keys): timed presses and releases of PC keys, read from a short text
// ("1:A, 2:UP+, 3:UP-, 4:SC57").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

}  // namespace qv::keyscript
