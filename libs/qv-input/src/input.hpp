// Controller inputs and the game's analog joystick: pad bindings, the player's mapping and
// the conversion of one controller state into the joystick values the game reads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rumble.hpp"

namespace qv::input {

// XInput gamepad button masks (wButtons).
inline constexpr uint16_t kDpadUp = 0x0001;
inline constexpr uint16_t kDpadDown = 0x0002;
inline constexpr uint16_t kDpadLeft = 0x0004;
inline constexpr uint16_t kDpadRight = 0x0008;
inline constexpr uint16_t kStart = 0x0010;
inline constexpr uint16_t kBack = 0x0020;
inline constexpr uint16_t kLeftThumb = 0x0040;
inline constexpr uint16_t kRightThumb = 0x0080;
inline constexpr uint16_t kLeftShoulder = 0x0100;
inline constexpr uint16_t kRightShoulder = 0x0200;
inline constexpr uint16_t kButtonA = 0x1000;
inline constexpr uint16_t kButtonB = 0x2000;
inline constexpr uint16_t kButtonX = 0x4000;
inline constexpr uint16_t kButtonY = 0x8000;

struct ButtonName {
    std::string_view name;
    uint16_t mask;
};
// The fourteen named buttons.
inline constexpr std::array<ButtonName, 14> kButtonNames{{
    {"A", kButtonA},          {"B", kButtonB},         {"X", kButtonX},
    {"Y", kButtonY},          {"LB", kLeftShoulder},   {"RB", kRightShoulder},
    {"BACK", kBack},          {"START", kStart},       {"LS", kLeftThumb},
    {"RS", kRightThumb},      {"UP", kDpadUp},         {"DOWN", kDpadDown},
    {"LEFT", kDpadLeft},      {"RIGHT", kDpadRight},
}};

// The mask of a button name (exact, upper case), or none.
std::optional<uint16_t> button_mask(std::string_view name);
// The name of a single-button mask, or an empty text for any other mask.
std::string_view button_name(uint16_t mask);

// One controller state, as XInput reports it or a pad script produces it.
struct PadState {
    uint16_t buttons = 0;  // XInput button bits
    int16_t lx = 0;        // left stick X, positive to the right
    int16_t ly = 0;        // left stick Y, positive up
    int16_t rx = 0;        // right stick X
    int16_t ry = 0;        // right stick Y
    uint8_t lt = 0;        // left trigger 0..255
    uint8_t rt = 0;        // right trigger 0..255
    bool operator==(const PadState&) const = default;
};

// One controller input. Stick axes are numbered 0 lx, 1 ly, 2 rx, 3 ry.
struct PadBinding {
    enum class Kind : uint8_t { Axis, HalfAxis, LeftTrigger, RightTrigger, Button };
    Kind kind = Kind::Axis;
    uint8_t axis = 0;       // Axis, HalfAxis: 0..3
    bool positive = false;  // HalfAxis: the side
    uint16_t mask = 0;      // Button: XInput mask

    static constexpr PadBinding stick(uint8_t axis) { return {Kind::Axis, axis, false, 0}; }
    static constexpr PadBinding half(uint8_t axis, bool positive) {
        return {Kind::HalfAxis, axis, positive, 0};
    }
    static constexpr PadBinding left_trigger() { return {Kind::LeftTrigger, 0, false, 0}; }
    static constexpr PadBinding right_trigger() { return {Kind::RightTrigger, 0, false, 0}; }
    static constexpr PadBinding button(uint16_t mask) { return {Kind::Button, 0, false, mask}; }

    bool operator==(const PadBinding&) const = default;
};

// The player's controller mapping. A default-constructed value holds the defaults.
struct PadMapping {
    std::vector<PadBinding> steer{PadBinding::stick(0)};
    std::vector<PadBinding> accelerate{PadBinding::right_trigger()};
    std::vector<PadBinding> brake{PadBinding::left_trigger()};
    std::vector<PadBinding> gear_up{PadBinding::button(kRightShoulder)};
    std::vector<PadBinding> gear_down{PadBinding::button(kLeftShoulder)};
    std::vector<PadBinding> camera{PadBinding::button(kButtonY), PadBinding::button(kRightThumb)};
    std::vector<PadBinding> mirror{PadBinding::button(kButtonX)};
    std::vector<PadBinding> autopilot{PadBinding::button(kLeftThumb)};
    float steer_dead_zone = 0.08f;    // part of stick travel ignored around the centre
    float steer_sensitivity = 1.0f;   // factor on steering before its curve
    float steer_curve = 1.0f;         // steering response exponent
    float trigger_dead_zone = 0.04f;  // part of trigger travel ignored at rest
    float pedal_curve = 1.0f;         // throttle and brake response exponent
    bool compensate_game_dead_zone = true;
    rumble::Strength vibration = rumble::Strength::Medium;

    // The defaults (the same as a default-constructed value).
    static PadMapping defaults() { return PadMapping{}; }

    bool operator==(const PadMapping&) const = default;
};

// The game's joystick: axes 0 steering (-1023..1023), 1 throttle (0..1023), 2 always 0,
// 3 brake (0..1023); buttons bit 0 gear up, bit 1 gear down.
struct JoystickReport {
    std::array<int32_t, 4> axes{};
    uint32_t buttons = 0;
    bool operator==(const JoystickReport&) const = default;
};

// Keyboard scan codes of the six driving functions: accelerate, brake, steer left,
// steer right, gear up, gear down (0 for a function without a key).
using DrivingKeys = std::array<uint8_t, 6>;
// Held-key flags indexed by a scan code's low seven bits (1 held, 0 up).
using KeyFlags = std::array<uint8_t, 128>;

// One item ("LX", "lx+", "Start"), already trimmed; upper-cased and matched exactly.
std::optional<PadBinding> parse_binding(std::string_view item);
// A comma-separated list; empty items are skipped. Error: "unknown controller input '{}'".
std::expected<std::vector<PadBinding>, std::string> parse_bindings(std::string_view text);
// The text of one binding; a button mask that names no single button gives "".
std::string binding_text(const PadBinding& b);

// The value of a binding list for a pad, in -1..1: the binding of largest magnitude.
float eval_bindings(std::span<const PadBinding> list, const PadState& pad, float stick_dead_zone,
                    float trigger_dead_zone);

// The joystick values for a pad, with the keyboard's driving keys overriding when given.
JoystickReport map_to_joystick(const PadMapping& mapping, const PadState& pad,
                               const std::optional<DrivingKeys>& keys, const KeyFlags& flags);

// Text helpers shared by the binding, pad-script and key-script readers.

// Removes Unicode white space (UTF-8 encoded) from both ends.
std::string_view trim_white_space(std::string_view text);
// ASCII letters upper-cased, every other byte kept.
std::string ascii_upper(std::string_view text);
// A decimal number in the usual floating-point syntax: optional sign, digits with an optional
// point, optional exponent; nothing else, no blanks. With allow_words also "inf", "infinity"
// and "nan" (any case, optional sign). A finite numeral whose value does not fit is refused.
std::optional<double> parse_f64(std::string_view text, bool allow_words = false);
// The same syntax without the words, read as single precision.
std::optional<float> parse_f32(std::string_view text);
// The IEEE total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
bool total_order_less(double a, double b);

}  // namespace qv::input
