// Scripted controllers (--pad): timed button and axis events, and the pad state at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input.hpp"

namespace qv::input {

// The inputs a script may set to a value.
enum class PadAxis : uint8_t { LX, LY, RX, RY, LT, RT };

// An input set to a value as written (clamped only when the state is computed).
struct PadAxisValue {
    PadAxis axis = PadAxis::LX;
    float value = 0.0f;
    bool operator==(const PadAxisValue&) const = default;
};

// A button going down (press) or up.
struct PadButtonChange {
    uint16_t mask = 0;  // one of the fourteen XInput button masks
    bool press = false;
    bool operator==(const PadButtonChange&) const = default;
};

// One timed event of a pad script.
struct PadEvent {
    double time = 0.0;  // seconds since the input thread started
    std::variant<PadAxisValue, PadButtonChange> event;
    bool operator==(const PadEvent&) const = default;
};

// How long a bare button name holds its button.
inline constexpr double kPadTapSeconds = 0.12;

// Reads a --pad text ("2:A, 5:LX=-1, 6:B+, 7:B-") into events sorted by time.
std::expected<std::vector<PadEvent>, std::string> parse_pad_script(std::string_view text);

// The controller state at time t: every event with a time not after t, applied in order to a
// neutral pad.
PadState pad_script_state_at(std::span<const PadEvent> events, double t);

}  // namespace qv::input
