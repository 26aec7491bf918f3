/*
 * Turns controller settings text and controller states into the game's joystick values. Strict
 * text helpers decode UTF-8 to trim Unicode white space and accept only plain decimal numbers,
 * with optional words for the float parser. Binding lists are parsed into `PadBinding` values and
 * printed back. At evaluation, `eval_bindings` takes the strongest binding in each list, and
 * `map_to_joystick` applies sensitivity and curves, lets held driving keys override, and scales
 * each value to the integer axis range.
 */
#include "input.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace qv::input {

// ---- text helpers ---------------------------------------------------------------------------

namespace {

// The code points of the Unicode White_Space property.
bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at the start of s; returns its length (0 if the bytes
// there are not a well-formed sequence).
size_t decode_utf8(std::string_view s, uint32_t& cp) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    // Lead bytes C0, C1 and F5 to FF are refused outright. C0 and C1 could only start overlong
    // two-byte forms, and F5 and above would exceed U+10FFFF.
    uint8_t b0 = b(0);
    size_t len;
    uint32_t c;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the view counts as malformed.
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        // Example: C3 A9 gives 0x03 from the lead, then (0x03 << 6) | 0x29 = 0xE9.
        c = (c << 6) | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not well formed.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    cp = c;
    return len;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Optional sign, digits with an optional point (at least one digit), optional exponent.
bool decimal_syntax(std::string_view s) {
    // Accepts "5.", ".5" and "1e-3". Refuses ".", "1e", any blank and the words inf and nan.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

template <typename T>
std::optional<T> convert_decimal(std::string_view s) {
    if (!decimal_syntax(s)) return std::nullopt;
    // `decimal_syntax` has already proved the text is non-empty, so `front` is safe.
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Values too large for T, such as 1e400 for a double, are refused either by the range error or
    // by the finiteness check.
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// The leading loop stops at the first malformed byte or non-space character.
std::string_view trim_white_space(std::string_view text) {
    uint32_t cp = 0;
    for (;;) {
        size_t n = decode_utf8(text, cp);
        if (n == 0 || !is_white_space(cp)) break;
        text.remove_prefix(n);
    }
    // For the trailing end, the shortest suffix that decodes to its full length is the last
    // character. For U+3000 (E3 80 80), one and two bytes fail and three succeed. If no suffix
    // decodes, trimming stops.
    for (;;) {
        bool trimmed = false;
        // The last sequence starts at most four bytes from the end.
        for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
            std::string_view tail = text.substr(text.size() - n);
            if (decode_utf8(tail, cp) == n) {
                if (is_white_space(cp)) {
                    text.remove_suffix(n);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) break;
    }
    return text;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The sign is also applied to NaN, so "-nan" carries a set sign bit, which `total_order_less`
// places below every other value.
std::optional<double> parse_f64(std::string_view text, bool allow_words) {
    if (allow_words) {
        std::string_view body = text;
        bool negative = false;
        if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
            negative = body.front() == '-';
            body.remove_prefix(1);
        }
        if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity"))
            return negative ? -HUGE_VAL : HUGE_VAL;
        if (equals_ascii_nocase(body, "nan")) {
            double nan = std::numeric_limits<double>::quiet_NaN();
            return negative ? -nan : nan;
        }
    }
    return convert_decimal<double>(text);
}

std::optional<float> parse_f32(std::string_view text) { return convert_decimal<float>(text); }

// Negative doubles become keys with every bit except the sign flipped, so comparing the keys as
// signed integers gives the order. Example: -0 becomes -1, below +0's key of 0, and -2.0 gets a
// lower key than -1.0.
bool total_order_less(double a, double b) {
    auto key = [](double d) {
        // The right shift of a negative `int64_t` is arithmetic, so the sign becomes all ones and
        // then 0x7FFF... after the unsigned shift.
        auto bits = std::bit_cast<int64_t>(d);
        // Negative values: flip the magnitude bits so that larger magnitudes sort lower.
        return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
}

// ---- buttons and bindings -------------------------------------------------------------------

std::optional<uint16_t> button_mask(std::string_view name) {
    // The comparison is exact, so callers upper-case the name first.
    for (const auto& b : kButtonNames)
        if (b.name == name) return b.mask;
    return std::nullopt;
}

std::string_view button_name(uint16_t mask) {
    // A combined mask such as A|B matches no entry and gives the empty text.
    for (const auto& b : kButtonNames)
        if (b.mask == mask) return b.name;
    return {};
}

namespace {

constexpr std::array<std::string_view, 4> kAxisNames{"LX", "LY", "RX", "RY"};

}  // namespace

std::optional<PadBinding> parse_binding(std::string_view item) {
    std::string up = ascii_upper(item);
    std::string_view u = up;
    for (uint8_t n = 0; n < kAxisNames.size(); ++n) {
        if (u == kAxisNames[n]) return PadBinding::stick(n);
        // "LX+" and "LX-" are matched by their two-letter prefix. Any other third character falls
        // through to the button names and fails there.
        if (u.size() == 3 && u.substr(0, 2) == kAxisNames[n]) {
            if (u[2] == '+') return PadBinding::half(n, true);
            if (u[2] == '-') return PadBinding::half(n, false);
        }
    }
    if (u == "LT") return PadBinding::left_trigger();
    if (u == "RT") return PadBinding::right_trigger();
    if (auto mask = button_mask(u)) return PadBinding::button(*mask);
    return std::nullopt;
}

std::expected<std::vector<PadBinding>, std::string> parse_bindings(std::string_view text) {
    std::vector<PadBinding> out;
    for (;;) {
        size_t comma = text.find(',');
        // Blank items are skipped, so "LX, ,RT," gives two bindings and empty text gives an empty
        // list. The first unknown item stops the parse.
        std::string_view item = trim_white_space(text.substr(0, comma));
        if (!item.empty()) {
            auto b = parse_binding(item);
            if (!b) return std::unexpected(fmt::format("unknown controller input '{}'", item));
            out.push_back(*b);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::string binding_text(const PadBinding& b) {
    switch (b.kind) {
    case PadBinding::Kind::Axis:
        // An axis number outside 0..3 prints as empty text.
        if (b.axis < kAxisNames.size()) return std::string(kAxisNames[b.axis]);
        return {};
    case PadBinding::Kind::HalfAxis:
        if (b.axis < kAxisNames.size())
            return fmt::format("{}{}", kAxisNames[b.axis], b.positive ? '+' : '-');
        return {};
    case PadBinding::Kind::LeftTrigger: return "LT";
    case PadBinding::Kind::RightTrigger: return "RT";
    case PadBinding::Kind::Button: return std::string(button_name(b.mask));
    }
    return {};
}

// ---- evaluation and the joystick --------------------------------------------------------------

namespace {

int16_t stick_raw(const PadState& pad, uint8_t axis) {
    switch (axis) {
    case 0: return pad.lx;
    case 1: return pad.ly;
    case 2: return pad.rx;
    case 3: return pad.ry;
    default: return 0;
    }
}

float sign_of(float v) { return v < 0.0f ? -1.0f : 1.0f; }

float stick_value(int16_t raw, float d) {
    // The raw value -32768 divides to slightly below -1, so it is clamped.
    float v = std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f);
    float m = std::fabs(v);
    // The dead zone is removed and the rest rescaled: raw 16384 with d 0.08 gives (0.5 − 0.08) /
    // 0.92 ≈ 0.457. A dead zone of 1 or more always returns 0 before the division.
    if (m <= d) return 0.0f;
    return sign_of(v) * std::min((m - d) / (1.0f - d), 1.0f);
}

float trigger_value(uint8_t raw, float e) {
    float t = static_cast<float>(raw) / 255.0f;
    // The comparison is strict, so a trigger exactly at the dead zone reads 0. With e 0.04, a raw
    // value of 255 gives 1.
    if (t > e) return std::min((t - e) / (1.0f - e), 1.0f);
    return 0.0f;
}

float binding_value(const PadBinding& b, const PadState& pad, float d, float e) {
    switch (b.kind) {
    case PadBinding::Kind::Axis: return stick_value(stick_raw(pad, b.axis), d);
    case PadBinding::Kind::HalfAxis: {
        float v = stick_value(stick_raw(pad, b.axis), d);
        // Flipping the sign lets either half give 0..1 for movement to its side.
        if (!b.positive) v = -v;
        return std::max(v, 0.0f);
    }
    case PadBinding::Kind::LeftTrigger: return trigger_value(pad.lt, e);
    case PadBinding::Kind::RightTrigger: return trigger_value(pad.rt, e);
    case PadBinding::Kind::Button: return (pad.buttons & b.mask) != 0 ? 1.0f : 0.0f;
    }
    return 0.0f;
}

float power(float base, float exponent) {
    return static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// One axis value: 0 stays 0; otherwise the magnitude, past the game's dead zone when asked,
// rounded half away from zero.
int32_t axis_value(float v, bool compensate) {
    // NaN is treated as zero.
    if (v == 0.0f || std::isnan(v)) return 0;
    float m = std::min(std::fabs(v), 1.0f);
    // With compensation, the smallest nonzero value maps to 102 and full travel to 1023. For
    // example, 0.5 gives 562.5, which rounds to 563; without compensation 0.5 gives 511.5, which
    // rounds to 512.
    m = compensate ? 921.0f * m + 102.0f : 1023.0f * m;
    auto n = static_cast<int32_t>(std::round(m));
    return v < 0.0f ? -n : n;
}

}  // namespace

float eval_bindings(std::span<const PadBinding> list, const PadState& pad, float stick_dead_zone,
                    float trigger_dead_zone) {
    // An empty list gives 0. Because the comparison is strict, the earlier binding wins ties, and
    // the sign is kept, so LX at -0.6 beats RT at 0.5.
    float best = 0.0f;
    for (const auto& b : list) {
        float v = binding_value(b, pad, stick_dead_zone, trigger_dead_zone);
        if (std::fabs(v) > std::fabs(best)) best = v;
    }
    return best;
}

JoystickReport map_to_joystick(const PadMapping& m, const PadState& pad,
                               const std::optional<DrivingKeys>& keys, const KeyFlags& flags) {
    const float d = m.steer_dead_zone;
    const float e = m.trigger_dead_zone;

    float s = eval_bindings(m.steer, pad, d, e);
    if (s != 0.0f)
        s = sign_of(s) * power(std::min(std::fabs(s) * m.steer_sensitivity, 1.0f), m.steer_curve);
    float a = power(std::min(std::fabs(eval_bindings(m.accelerate, pad, d, e)), 1.0f), m.pedal_curve);
    float b = power(std::min(std::fabs(eval_bindings(m.brake, pad, d, e)), 1.0f), m.pedal_curve);
    // A bound gear input counts as pressed from half travel.
    bool up = eval_bindings(m.gear_up, pad, d, e) >= 0.5f;
    bool down = eval_bindings(m.gear_down, pad, d, e) >= 0.5f;

    if (keys) {
        // Only the scan code's low seven bits index the flags.
        auto held = [&](size_t function) { return flags[(*keys)[function] & 0x7F] == 1; };
        bool left = held(2), right = held(3);
        // Holding both steer keys cancels them and keeps the pad's steering.
        if (left != right) s = right ? 1.0f : -1.0f;
        if (held(0)) a = 1.0f;
        if (held(1)) b = 1.0f;
        if (held(4)) up = true;
        if (held(5)) down = true;
    }

    const bool comp = m.compensate_game_dead_zone;
    JoystickReport r;
    // Axis 2 is always 0.
    r.axes = {axis_value(s, comp), axis_value(a, comp), 0, axis_value(b, comp)};
    r.buttons = (up ? 1u : 0u) | (down ? 2u : 0u);
    return r;
}

}  // namespace qv::input
