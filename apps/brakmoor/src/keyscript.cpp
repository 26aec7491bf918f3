/*
 * Turns a --keys text into timed key events and delivers them either as timer-tick entries or from
 * a detached thread in real time. parse splits the text on commas and hands each trimmed item to
 * parse_item, which resolves the key through key_code (the name table first, then the SC forms)
 * and emits a press, a release, or both for a tap; then it stably sorts all events by the total
 * order of their times. start parses the whole text before it picks a delivery: schedule converts
 * each time with tick_of, while the thread waits on due_after offsets from its own start. Both
 * paths send 0xE0 before an extended key's byte and set bit 7 for a release.
 */
#include "keyscript.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "input.hpp"

namespace qv::keyscript {

namespace {

// One row of the name table; key_code compares name against an already upper-cased name, so every
// entry must be written in upper case.
struct NamedKey {
    std::string_view name;
    KeyCode code;
};

// key_code searches this table linearly, and the first equal name wins. Some names share a code,
// such as "." and PERIOD, or ENTER and RETURN. Only the six navigation rows at the end are marked
// extended.
constexpr NamedKey kKeys[] = {
    {"A", {0x1E, false}},      {"B", {0x30, false}},      {"C", {0x2E, false}},
    {"D", {0x20, false}},      {"E", {0x12, false}},      {"F", {0x21, false}},
    {"G", {0x22, false}},      {"H", {0x23, false}},      {"I", {0x17, false}},
    {"J", {0x24, false}},      {"K", {0x25, false}},      {"L", {0x26, false}},
    {"M", {0x32, false}},      {"N", {0x31, false}},      {"O", {0x18, false}},
    {"P", {0x19, false}},      {"Q", {0x10, false}},      {"R", {0x13, false}},
    {"S", {0x1F, false}},      {"T", {0x14, false}},      {"U", {0x16, false}},
    {"V", {0x2F, false}},      {"W", {0x11, false}},      {"X", {0x2D, false}},
    {"Y", {0x15, false}},      {"Z", {0x2C, false}},      {"1", {0x02, false}},
    {"2", {0x03, false}},      {"3", {0x04, false}},      {"4", {0x05, false}},
    {"5", {0x06, false}},      {"6", {0x07, false}},      {"7", {0x08, false}},
    {"8", {0x09, false}},      {"9", {0x0A, false}},      {"0", {0x0B, false}},
    {".", {0x34, false}},      {"PERIOD", {0x34, false}}, {"COMMA", {0x33, false}},
    {"ESC", {0x01, false}},    {"TAB", {0x0F, false}},    {"BACKSPACE", {0x0E, false}},
    {"ENTER", {0x1C, false}},  {"RETURN", {0x1C, false}}, {"SPACE", {0x39, false}},
    {"CTRL", {0x1D, false}},   {"ALT", {0x38, false}},    {"LSHIFT", {0x2A, false}},
    {"RSHIFT", {0x36, false}}, {"F1", {0x3B, false}},     {"F2", {0x3C, false}},
    {"F3", {0x3D, false}},     {"F4", {0x3E, false}},     {"F5", {0x3F, false}},
    {"F10", {0x44, false}},    {"F11", {0x57, false}},    {"F12", {0x58, false}},
    {"UP", {0x48, true}},      {"DOWN", {0x50, true}},    {"LEFT", {0x4B, true}},
    {"RIGHT", {0x4D, true}},   {"PGUP", {0x49, true}},    {"PGDN", {0x51, true}},
};

// Only upper-case hex digits are accepted, because key_code upper-cases the name first; any other
// character gives -1, which the caller treats as invalid.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one trimmed, non-empty item and appends its events.
std::optional<std::string> parse_item(std::string_view item, std::vector<KeyScriptEvent>& out) {
    // The first colon splits the time from the key, so anything after it, further colons included,
    // is the key name: "1:A:B" fails as unknown key 'A:B'. Nothing is trimmed around the colon, so
    // "1 :A" fails on its time and "1: A" fails on its key.
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) return fmt::format("bad key event '{}'", item);
    // With words allowed, times such as inf or nan are accepted. The failure message quotes the
    // whole item, not just the time part.
    auto time = input::parse_f64(item.substr(0, colon), /*allow_words=*/true);
    if (!time) return fmt::format("bad time in '{}'", item);

    std::string_view name = item.substr(colon + 1);
    // A trailing '-' makes a release only, a trailing '+' a press only, and no suffix a tap. Only
    // one suffix is stripped, so "a++" looks up "a+" and fails.
    enum { Press, Release, Tap } kind = Tap;
    if (!name.empty() && name.back() == '-') {
        kind = Release;
        name.remove_suffix(1);
    } else if (!name.empty() && name.back() == '+') {
        kind = Press;
        name.remove_suffix(1);
    }
    auto key = key_code(name);
    if (!key) return fmt::format("unknown key '{}'", name);

    // The initializer follows KeyScriptEvent's field order: time, extended, scan code, release.
    KeyScriptEvent e{*time, key->extended, key->scan_code, kind == Release};
    out.push_back(e);
    // A tap adds its release kTapSeconds later, so 1:A gives a press at 1 and a release at 1.12.
    // Events are appended in written order and only sorted by parse, so this release can end up
    // after later-written items that have earlier times.
    if (kind == Tap) {
        e.time = *time + kTapSeconds;
        e.release = true;
        out.push_back(e);
    }
    return std::nullopt;
}

}  // namespace

std::optional<KeyCode> key_code(std::string_view name) {
    // Upper-casing first makes every lookup case-insensitive; the named table is checked before
    // the SC forms.
    std::string up = input::ascii_upper(name);
    for (const auto& k : kKeys)
        if (k.name == up) return k.code;
    // SC and two hexadecimal digits, or SC, a plus sign and one digit. A code with bit 7 set
    // would be a release (or the 0xE0 prefix) and is no key.
    if (up.size() == 4 && up.starts_with("SC")) {
        // With '+' the high digit is 0, so "sc+f" gives 0x0F; otherwise both characters must be
        // hex digits. hi < 8 keeps bit 7 clear, so "SC7F" gives 0x7F while "SC80" and "SCE0" give
        // none. A code reached by SC is never extended.
        int hi = up[2] == '+' ? 0 : hex_digit(up[2]);
        int lo = hex_digit(up[3]);
        if (hi >= 0 && hi < 8 && lo >= 0) return KeyCode{static_cast<uint8_t>(hi * 16 + lo), false};
    }
    return std::nullopt;
}

std::expected<std::vector<KeyScriptEvent>, std::string> parse(std::string_view text) {
    std::vector<KeyScriptEvent> events;
    // Each pass takes the text up to the next comma (or to its end) and then drops the consumed
    // part. Empty items from stray commas or white space are skipped, so "" and ",, ," parse to no
    // events. The first bad item aborts the whole parse with its message.
    for (;;) {
        size_t comma = text.find(',');
        std::string_view item = input::trim_white_space(text.substr(0, comma));
        if (!item.empty()) {
            if (auto err = parse_item(item, events)) return std::unexpected(std::move(*err));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // stable_sort keeps events with equal times in their written order. As the tests show, the
    // total order places -0 before 0, and negative NaN first and positive NaN last.
    std::stable_sort(events.begin(), events.end(),
                     [](const KeyScriptEvent& a, const KeyScriptEvent& b) {
                         return input::total_order_less(a.time, b.time);
                     });
    return events;
}

uint64_t tick_of(double time) {
    // Rounds to the nearest tick, half away from zero. For example, 1.12 s times kTickHz is about
    // 112.0077, which gives 112; 0.005 s is about 0.50003, which gives 1.
    double t = std::round(time * kTickHz);
    // Written as !(t > 0) so that NaN, as well as zero and negatives, gives tick 0.
    if (!(t > 0.0)) return 0;
    // Values of 2^64 and above, infinity included, saturate instead of overflowing the cast. Below
    // that, t is already a whole number and converts exactly.
    if (t >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

namespace {

// The byte the game receives is the scan code, with bit 7 set for a release, so A's 0x1E becomes
// 0x9E.
uint8_t byte_of(const KeyScriptEvent& e) { return static_cast<uint8_t>(e.scan_code | (e.release ? 0x80 : 0)); }

}  // namespace

// Bytes go to the queue in script order. An extended key's 0xE0 prefix and its key byte share the
// same tick, prefix first.
void schedule(std::span<const KeyScriptEvent> events, const std::function<void(uint64_t, uint8_t)>& schedule_key) {
    for (const KeyScriptEvent& e : events) {
        const uint64_t tick = tick_of(e.time);
        if (e.extended) schedule_key(tick, 0xE0);
        schedule_key(tick, byte_of(e));
    }
}

std::optional<std::chrono::nanoseconds> due_after(double time) {
    // NaN and negative times are due at once.
    if (!(time > 0.0)) return std::chrono::nanoseconds(0);
    const double ns = time * 1e9;
    if (ns >= 9.0e18) return std::nullopt;  // about 285 years, left room on a steady clock
    // The 9e18 bound keeps the value below the largest signed 64-bit count, so llround fits. For
    // example, 1.12 s gives 1120000000 ns.
    return std::chrono::nanoseconds(std::llround(ns));
}

void thread_body(std::span<const KeyScriptEvent> events, const KeySink& filter,
                 const std::function<void(std::optional<std::chrono::nanoseconds>)>& wait_until) {
    // Each wait receives the event's own offset from the script's start, not the gap since the
    // previous event.
    for (const KeyScriptEvent& e : events) {
        wait_until(due_after(e.time));
        if (e.extended) filter(0xE0);
        filter(byte_of(e));
    }
}

std::expected<void, std::string> start(std::string_view text, KeySink filter, const Delivery& delivery) {
    // Parsing finishes before any delivery, so a bad item anywhere in the text means nothing is
    // scheduled or sent.
    auto events = parse(text);
    if (!events) return std::unexpected(std::move(events.error()));
    // In deterministic mode the filter is dropped, and every byte reaches delivery.schedule before
    // start returns.
    if (delivery.deterministic) {
        schedule(*events, delivery.schedule);
        return {};
    }
    try {
        // The thread owns moved copies of the events and the filter, so neither the text nor the
        // caller's objects need to outlive it. The thread is detached, so start returns at once
        // and keeps no handle.
        std::thread([events = std::move(*events), filter = std::move(filter), setup = delivery.thread_setup] {
            if (setup) setup();
            // The clock is read after thread_setup has run, so the setup's time does not count
            // against the script.
            const auto start = std::chrono::steady_clock::now();
            thread_body(events, filter, [start](std::optional<std::chrono::nanoseconds> due) {
                if (!due) {
                    // An event that is never due parks the thread for good, so neither it nor any
                    // later event in the sorted list is sent.
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // never due
                }
                std::this_thread::sleep_until(start + *due);
            });
        }).detach();
    } catch (const std::system_error& e) {
        // A failed thread creation surfaces as std::system_error. It becomes the documented error,
        // and nothing has been sent.
        return std::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
    }
    return {};
}

}  // namespace qv::keyscript
