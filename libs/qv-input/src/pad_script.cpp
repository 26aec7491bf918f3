/*
 * Turns a comma-separated pad script into timed button and axis events, and replays those events
 * into a controller state. parse_pad_script splits the text on commas, trims each item, passes
 * every non-empty one to parse_item, and gives up at the first error string. It then stable-sorts
 * the events by time, so events with equal times keep their written order. pad_script_state_at
 * relies on that sort, because it stops at the first event later than the query time. Axis values
 * stay as written and are only clamped and scaled, by scaled, when a state is computed.
 */
#include "pad_script.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace qv::input {

namespace {

// Names must match exactly in upper case; parse_item upper-cases the event text before it calls
// this.
std::optional<PadAxis> axis_by_name(std::string_view name) {
    static constexpr std::pair<std::string_view, PadAxis> kNames[] = {
        {"LX", PadAxis::LX}, {"LY", PadAxis::LY}, {"RX", PadAxis::RX},
        {"RY", PadAxis::RY}, {"LT", PadAxis::LT}, {"RT", PadAxis::RT},
    };
    for (const auto& [n, a] : kNames)
        if (n == name) return a;
    return std::nullopt;
}

// Reads one trimmed, non-empty item and appends its events.
std::optional<std::string> parse_item(std::string_view item, std::vector<PadEvent>& out) {
    // The time is everything before the first colon, so "1:a:b" leaves "A:B" as the event and
    // fails as an unknown button.
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) return fmt::format("bad pad event '{}'", item);
    // Nothing inside an item is trimmed, so in "1 :A" the time text still carries its space.
    auto time = parse_f64(item.substr(0, colon));
    if (!time) return fmt::format("bad time in '{}'", item);
    // Upper-casing makes names case-insensitive ("1:a+" presses A). Name errors therefore quote
    // the upper-cased name, while bad time and bad value errors quote the item as written.
    std::string event = ascii_upper(item.substr(colon + 1));
    std::string_view ev = event;

    // Any '=' makes this an axis item. The value is parsed before the name is looked up, so
    // "1:Q=fast" reports a bad value, not an unknown axis.
    if (size_t eq = ev.find('='); eq != std::string_view::npos) {
        auto value = parse_f32(ev.substr(eq + 1));
        if (!value) return fmt::format("bad value in '{}'", item);
        std::string_view name = ev.substr(0, eq);
        auto axis = axis_by_name(name);
        if (!axis) return fmt::format("unknown axis '{}'", name);
        out.push_back({*time, PadAxisValue{*axis, *value}});
        return std::nullopt;
    }

    // A trailing '+' presses, a trailing '-' releases, and a bare name taps. Only one suffix
    // character is stripped, so "A++" looks up "A+".
    enum { Press, Release, Tap } kind = Tap;
    std::string_view name = ev;
    if (!ev.empty() && ev.back() == '+') {
        kind = Press;
        name.remove_suffix(1);
    } else if (!ev.empty() && ev.back() == '-') {
        kind = Release;
        name.remove_suffix(1);
    }
    auto mask = button_mask(name);
    if (!mask) return fmt::format("unknown button '{}'", name);
    // A tap pushes two events: "0:A" gives a press at 0 and a release at 0.12. After sorting, that
    // release can land behind events written later.
    if (kind != Release) out.push_back({*time, PadButtonChange{*mask, true}});
    if (kind == Release) out.push_back({*time, PadButtonChange{*mask, false}});
    if (kind == Tap) out.push_back({*time + kPadTapSeconds, PadButtonChange{*mask, false}});
    return std::nullopt;
}

// Clamps v to lo..hi, scales it and truncates it toward zero; NaN counts as 0.
int32_t scaled(float v, float lo, float hi, float scale, float out_lo, float out_hi) {
    // NaN is tested first because clamp would pass it through, and converting NaN to an integer is
    // undefined.
    if (std::isnan(v)) return 0;
    // For a stick, -1.5 clamps to -1 and scales to -32767; for a trigger, 0.1 × 255 = 25.5
    // truncates to 25.
    float x = std::clamp(std::clamp(v, lo, hi) * scale, out_lo, out_hi);
    return static_cast<int32_t>(x);
}

}  // namespace

std::expected<std::vector<PadEvent>, std::string> parse_pad_script(std::string_view text) {
    std::vector<PadEvent> events;
    for (;;) {
        size_t comma = text.find(',');
        // For the last item find gives npos, and substr(0, npos) takes the rest of the text.
        std::string_view item = trim_white_space(text.substr(0, comma));
        if (!item.empty()) {
            // The first failing item ends the parse, and the events gathered so far are dropped.
            if (auto err = parse_item(item, events)) return std::unexpected(std::move(*err));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // stable_sort keeps written order among equal times. total_order_less also tells -0 from +0,
    // placing -0 first.
    std::stable_sort(events.begin(), events.end(), [](const PadEvent& a, const PadEvent& b) {
        return total_order_less(a.time, b.time);
    });
    return events;
}

PadState pad_script_state_at(std::span<const PadEvent> events, double t) {
    PadState pad;
    for (const auto& e : events) {
        // Events at exactly t apply. The early break is correct only because the list is sorted.
        if (e.time > t) break;
        if (const auto* b = std::get_if<PadButtonChange>(&e.event)) {
            // Presses set the bit and releases clear it, so repeated presses do not stack: one
            // release clears them all.
            if (b->press)
                pad.buttons = static_cast<uint16_t>(pad.buttons | b->mask);
            else
                pad.buttons = static_cast<uint16_t>(pad.buttons & ~b->mask);
            continue;
        }
        // Anything that is not a button change is the variant's only other alternative, an axis
        // value.
        const auto& a = std::get<PadAxisValue>(e.event);
        auto stick = [&] {
            return static_cast<int16_t>(scaled(a.value, -1.0f, 1.0f, 32767.0f, -32768.0f, 32767.0f));
        };
        auto trigger = [&] {
            return static_cast<uint8_t>(scaled(a.value, 0.0f, 1.0f, 255.0f, 0.0f, 255.0f));
        };
        switch (a.axis) {
        case PadAxis::LX: pad.lx = stick(); break;
        case PadAxis::LY: pad.ly = stick(); break;
        case PadAxis::RX: pad.rx = stick(); break;
        case PadAxis::RY: pad.ry = stick(); break;
        case PadAxis::LT: pad.lt = trigger(); break;
        case PadAxis::RT: pad.rt = trigger(); break;
        }
    }
    return pad;
}

}  // namespace qv::input
