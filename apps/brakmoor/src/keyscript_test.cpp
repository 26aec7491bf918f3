/*
 * Checks key names against a scan-code table built separately from the keyboard rows, so a typo in
 * the script's own table would not be mirrored here. It also covers the parser's results and error
 * messages, tick and due-time conversion, and both delivery paths. Deterministic delivery is
 * checked by recording schedule calls, and thread_body runs synchronously with a wait function
 * that only records. Only the last test starts a real thread, and it waits on a condition variable
 * for the bytes.
 */
#include "keyscript.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace qv::keyscript {
namespace {

// The PC keyboard's scan-code set 1 (make codes), written out independently of the key script
// from the keyboard's rows: each row's keys have consecutive codes.
std::map<std::string, KeyCode> set1_table() {
    std::map<std::string, KeyCode> t;
    // Assigns consecutive codes along a row: "ASDF..." starting at 0x1E gives A=0x1E, S=0x1F and
    // D=0x20.
    auto row = [&](std::string_view keys, uint8_t first) {
        for (size_t i = 0; i < keys.size(); ++i)
            t[std::string(1, keys[i])] = {static_cast<uint8_t>(first + i), false};
    };
    row("1234567890-=", 0x02);
    row("QWERTYUIOP[]", 0x10);
    row("ASDFGHJKL;'`", 0x1E);
    row("\\ZXCVBNM,./", 0x2B);
    t["ESC"] = {0x01, false};
    t["BACKSPACE"] = {0x0E, false};
    t["TAB"] = {0x0F, false};
    t["ENTER"] = {0x1C, false};
    t["LEFT CTRL"] = {0x1D, false};
    t["LEFT SHIFT"] = {0x2A, false};
    t["RIGHT SHIFT"] = {0x36, false};
    t["KEYPAD *"] = {0x37, false};
    t["LEFT ALT"] = {0x38, false};
    t["SPACE"] = {0x39, false};
    t["CAPS LOCK"] = {0x3A, false};
    // F1 to F10 take codes 0x3B onward; F11 and F12 are set separately below.
    for (int i = 1; i <= 10; ++i) t["F" + std::to_string(i)] = {static_cast<uint8_t>(0x3B + i - 1), false};
    t["NUM LOCK"] = {0x45, false};
    t["SCROLL LOCK"] = {0x46, false};
    t["F11"] = {0x57, false};
    t["F12"] = {0x58, false};
    // The grey navigation keys: the keypad's codes after a 0xE0 prefix.
    t["ARROW UP"] = {0x48, true};
    // Right Ctrl and Right Alt, further down, share the left keys' codes and differ only by the
    // extended flag; the script has no names for them.
    t["PAGE UP"] = {0x49, true};
    t["ARROW LEFT"] = {0x4B, true};
    t["ARROW RIGHT"] = {0x4D, true};
    t["ARROW DOWN"] = {0x50, true};
    t["PAGE DOWN"] = {0x51, true};
    t["RIGHT CTRL"] = {0x1D, true};
    t["RIGHT ALT"] = {0x38, true};
    return t;
}

TEST(KeyNames, AgreeWithScanCodeSet1) {
    const auto set1 = set1_table();
    // Script name -> key of the table.
    std::vector<std::pair<std::string, std::string>> names;
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back({std::string(1, c), std::string(1, c)});
    for (char c = '0'; c <= '9'; ++c) names.push_back({std::string(1, c), std::string(1, c)});
    for (const char* f : {"F1", "F2", "F3", "F4", "F5", "F10", "F11", "F12"}) names.push_back({f, f});
    const std::pair<const char*, const char*> others[] = {
        {".", "."},          {"PERIOD", "."},           {"COMMA", ","},        {"ESC", "ESC"},
        {"TAB", "TAB"},      {"BACKSPACE", "BACKSPACE"}, {"ENTER", "ENTER"},    {"RETURN", "ENTER"},
        {"SPACE", "SPACE"},  {"CTRL", "LEFT CTRL"},     {"ALT", "LEFT ALT"},   {"LSHIFT", "LEFT SHIFT"},
        {"RSHIFT", "RIGHT SHIFT"}, {"UP", "ARROW UP"},  {"DOWN", "ARROW DOWN"}, {"LEFT", "ARROW LEFT"},
        {"RIGHT", "ARROW RIGHT"},  {"PGUP", "PAGE UP"}, {"PGDN", "PAGE DOWN"},
    };
    for (const auto& [n, k] : others) names.push_back({n, k});
    // 26 letters and 10 digits, 8 function keys and 19 other names. The count catches a name that
    // drops out of the lists.
    ASSERT_EQ(names.size(), 36u + 8u + 19u);
    for (const auto& [name, key] : names) {
        SCOPED_TRACE(name);
        auto code = key_code(name);
        ASSERT_TRUE(code.has_value());
        // set1.at throws if a mapping names a key missing from the table, which fails the test.
        EXPECT_EQ(*code, set1.at(key));
        // Lower case reads the same.
        std::string lower = name;
        // The cast through unsigned char is needed because tolower accepts only values
        // representable as unsigned char (or EOF).
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(key_code(lower), code);
    }
    // F6 to F9 have no name; SC and their codes reach them.
    for (int f = 6; f <= 9; ++f) {
        std::string name = "F" + std::to_string(f);
        EXPECT_EQ(key_code(name), std::nullopt) << name;
        auto code = set1.at(name);
        char sc[8];
        // %02X writes upper case, so F6 gives "SC40"; the next loop uses lower case to cover both.
        std::snprintf(sc, sizeof sc, "SC%02X", code.scan_code);
        EXPECT_EQ(key_code(sc), code) << sc;
    }
    // SC reaches every code of the table that is not extended.
    for (const auto& [key, code] : set1) {
        // Extended keys are skipped, because SC never sets the extended flag.
        if (code.extended) continue;
        char sc[8];
        std::snprintf(sc, sizeof sc, "sc%02x", code.scan_code);
        EXPECT_EQ(key_code(sc), code) << key;
    }
}

TEST(KeyNames, ScanCodeForms) {
    // Covers the accepted forms, the bit-7 bound (SC7f yes, SC80 no), wrong lengths, non-hex
    // digits, and names that only resemble table entries. Surrounding spaces are not trimmed.
    const std::vector<std::pair<std::string, std::optional<KeyCode>>> cases = {
        {"SC57", KeyCode{0x57, false}}, {"sc+f", KeyCode{0x0F, false}}, {"SC+0", KeyCode{0x00, false}},
        {"SC00", KeyCode{0x00, false}}, {"SC7f", KeyCode{0x7F, false}}, {"SC80", std::nullopt},
        {"ScFf", std::nullopt},         {"SCE0", std::nullopt},
        {"SC", std::nullopt},           {"SC1", std::nullopt},          {"SC123", std::nullopt},
        {"SC-1", std::nullopt},         {"SCG1", std::nullopt},         {"SC1G", std::nullopt},
        {"SC+", std::nullopt},          {"SC++", std::nullopt},         {"SC 1", std::nullopt},
        {"S C1", std::nullopt},         {"F6", std::nullopt},           {"F13", std::nullopt},
        {"", std::nullopt},             {"ESCAPE", std::nullopt},       {"PAGEUP", std::nullopt},
        {"SHIFT", std::nullopt},        {" A", std::nullopt},           {"A ", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(key_code(name), want) << name;
}

// Arguments are reordered into KeyScriptEvent's field order: time, extended, scan code, release.
KeyScriptEvent ev(double t, uint8_t code, bool release, bool extended = false) {
    return {t, extended, code, release};
}

struct ParseCase {
    std::string text;
    std::vector<KeyScriptEvent> want;
    std::string error;  // empty when the text parses
};

TEST(KeyScript, ParseTable) {
    // The defaulted == compares times exactly. The -0 case shows the total order putting -0 before
    // 0 even though -0 is written later. Error texts quote the trimmed item, or the key name after
    // its suffix is cut.
    const std::vector<ParseCase> cases = {
        {"1:A", {ev(1, 0x1E, false), ev(1.12, 0x1E, true)}, ""},
        {"1:A+,2:A-", {ev(1, 0x1E, false), ev(2, 0x1E, true)}, ""},
        {"0.5:up", {ev(0.5, 0x48, false, true), ev(0.62, 0x48, true, true)}, ""},
        {"2:B,1:C", {ev(1, 0x2E, false), ev(1.12, 0x2E, true), ev(2, 0x30, false), ev(2.12, 0x30, true)}, ""},
        {" ,1:A,", {ev(1, 0x1E, false), ev(1.12, 0x1E, true)}, ""},
        {"", {}, ""},
        {",, ,\t", {}, ""},
        {"1:SC57", {ev(1, 0x57, false), ev(1.12, 0x57, true)}, ""},
        {"1:sc+f", {ev(1, 0x0F, false), ev(1.12, 0x0F, true)}, ""},
        {"1:sc+f+", {ev(1, 0x0F, false)}, ""},
        {"3:pgdn-", {ev(3, 0x51, true, true)}, ""},
        {"1:.", {ev(1, 0x34, false), ev(1.12, 0x34, true)}, ""},
        {"1:f12+", {ev(1, 0x58, false)}, ""},
        {"-1:A", {ev(-1, 0x1E, false), ev(-0.88, 0x1E, true)}, ""},
        {"+1e0:esc+", {ev(1, 0x01, false)}, ""},
        {".5:space-", {ev(0.5, 0x39, true)}, ""},
        // A tap's press stays before a release written later at the same time, and the tap's
        // release sorts after events written later with earlier times.
        {"1:A,1:B-,1.1:C+", {ev(1, 0x1E, false), ev(1, 0x30, true), ev(1.1, 0x2E, false), ev(1.12, 0x1E, true)}, ""},
        {"0:A+,-0:B+", {ev(-0.0, 0x30, false), ev(0, 0x1E, false)}, ""},
        // Failures.
        {"1:F7", {}, "unknown key 'F7'"},
        {"1:f7+", {}, "unknown key 'f7'"},
        {"1:A:B", {}, "unknown key 'A:B'"},
        {"A", {}, "bad key event 'A'"},
        {" A ", {}, "bad key event 'A'"},
        {"x:A", {}, "bad time in 'x:A'"},
        {"1:", {}, "unknown key ''"},
        {"1:-", {}, "unknown key ''"},
        {"1:+", {}, "unknown key ''"},
        {"1 :A", {}, "bad time in '1 :A'"},
        {":A", {}, "bad time in ':A'"},
        {"1: A", {}, "unknown key ' A'"},
        {"1:A ,2:QQ+,x:B", {}, "unknown key 'QQ'"},  // the first failing item
        {"1:a++", {}, "unknown key 'a+'"},
        {"1e400:A", {}, "bad time in '1e400:A'"},
        {"0x1:A", {}, "bad time in '0x1:A'"},
        {"1,5:A", {}, "bad key event '1'"},
        {"1:SC80", {}, "unknown key 'SC80'"},  // a code with the release bit is no key
        {"1:scE0+", {}, "unknown key 'scE0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            // Only the first failing item's message is returned, as the QQ case shows.
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The words for infinity and not-a-number are times too: such a key is sent at once (NaN, and
// -inf) or never (inf), and sorts by the total order.
TEST(KeyScript, InfinityAndNotANumberTimes) {
    // Time words are read in mixed case ("Infinity", "nan"). The expected order is -nan, -inf, 1,
    // inf, nan.
    auto r = parse("inf:A+, nan:B+, -Infinity:C+, 1:D+, -nan:E+");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].scan_code, 0x12);  // -nan
    EXPECT_EQ((*r)[1].scan_code, 0x2E);  // -inf
    EXPECT_EQ((*r)[2].scan_code, 0x20);  // 1
    EXPECT_EQ((*r)[3].scan_code, 0x1E);  // inf
    EXPECT_EQ((*r)[4].scan_code, 0x30);  // nan
    EXPECT_TRUE(std::isinf((*r)[3].time));
    EXPECT_TRUE(std::isnan((*r)[4].time));
}

TEST(KeyScript, Ticks) {
    const double inf = std::numeric_limits<double>::infinity();
    // The cases cover rounding at the half-tick boundary, every non-finite and negative input, and
    // saturation at UINT64_MAX.
    const std::vector<std::pair<double, uint64_t>> cases = {
        {0.0, 0},
        {1.0, 100},
        {1.12, 112},  // 112.0077
        {0.005, 1},   // 0.50003, rounded up
        {0.004, 0},
        {-1.0, 0},
        {-0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-inf, 0},
        {inf, UINT64_MAX},
        {1e30, UINT64_MAX},
        {1e9, 100006872852},  // 1e9 x 100.00687285223368 = 100006872852.23
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(tick_of(t), want) << t;

    // A tap of A at 1 s: 0x1E at tick 100, the release at tick 112.
    auto r = parse("1:A");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(tick_of((*r)[0].time), 100u);
    EXPECT_EQ(tick_of((*r)[1].time), 112u);
    auto neg = parse("-1:A");
    ASSERT_TRUE(neg.has_value());
    // A negative time clamps to tick 0 instead of wrapping around.
    EXPECT_EQ(tick_of((*neg)[0].time), 0u);
}

}  // namespace
}  // namespace qv::keyscript

namespace qv::keyscript {
namespace {

TEST(KeyScriptDelivery, DeterministicTicks) {
    // -1:B+ comes first at tick 0, and nan:C- comes last but also lands on tick 0, so the schedule
    // is in time order, not tick order.
    auto events = parse("1:A, 0.5:up, -1:B+, nan:C-");
    ASSERT_TRUE(events.has_value());
    std::vector<std::pair<uint64_t, uint8_t>> scheduled;
    // Up is extended, so each of its bytes follows a 0xE0 at the same tick, and its release byte
    // carries bit 7 (0x48 becomes 0xC8).
    schedule(*events, [&](uint64_t tick, uint8_t b) { scheduled.emplace_back(tick, b); });
    // Sorted by time (the NaN sorts last in the total order); a tap of A at 1 s schedules 0x1E
    // at tick 100 and 0x9E at tick 112.
    const std::vector<std::pair<uint64_t, uint8_t>> want = {
        {0, 0x30}, {50, 0xE0}, {50, 0x48}, {62, 0xE0}, {62, 0xC8}, {100, 0x1E}, {112, 0x9E}, {0, 0xAE}};
    EXPECT_EQ(scheduled, want);
}

TEST(KeyScriptDelivery, StartInDeterministicModeSchedulesAndSendsNothing) {
    std::vector<std::pair<uint64_t, uint8_t>> scheduled;
    Delivery d;
    d.deterministic = true;
    d.schedule = [&](uint64_t tick, uint8_t b) { scheduled.emplace_back(tick, b); };
    bool sent = false;
    // The filter only records whether it was called, and deterministic mode must never call it.
    ASSERT_TRUE(start("1:A", [&](uint8_t) { sent = true; }, d).has_value());
    EXPECT_EQ(scheduled, (std::vector<std::pair<uint64_t, uint8_t>>{{100, 0x1E}, {112, 0x9E}}));
    EXPECT_FALSE(sent);
    // A bad item: nothing is scheduled.
    scheduled.clear();
    // The valid first item is not scheduled either, because parsing fails before any scheduling.
    auto r = start("1:A,2:SC80", [](uint8_t) {}, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unknown key 'SC80'");
    EXPECT_TRUE(scheduled.empty());
}

TEST(KeyScriptDelivery, ThreadBodyWaitsThenSendsThroughTheFilter) {
    auto events = parse("0.5:up, 2:A+, -1:B-, inf:C, 3:D");
    ASSERT_TRUE(events.has_value());
    std::vector<std::string> seen;
    // The wait function only records each requested delay, so the test sees how waits and bytes
    // interleave without sleeping.
    thread_body(
        *events, [&](uint8_t b) { seen.push_back(fmt::format("{:02X}", b)); },
        [&](std::optional<std::chrono::nanoseconds> due) {
            seen.push_back(due ? fmt::format("wait {}", due->count()) : "wait forever");
        });
    // -1:B- waits 0 and then sends B0. The inf:C tap yields two never-due waits, each followed by
    // its byte here because the recorder returns instead of blocking.
    const std::vector<std::string> want = {
        "wait 0",         "B0",           "wait 500000000", "E0", "48", "wait 620000000", "E0", "C8",
        "wait 2000000000", "1E",          "wait 3000000000", "20", "wait 3120000000", "A0", "wait forever",
        "2E",             "wait forever", "AE"};
    EXPECT_EQ(seen, want);
}

TEST(KeyScriptDelivery, DueTimes) {
    EXPECT_EQ(due_after(-1.0), std::chrono::nanoseconds(0));
    EXPECT_EQ(due_after(std::nan("")), std::chrono::nanoseconds(0));
    EXPECT_EQ(due_after(1.12), std::chrono::nanoseconds(1120000000));
    // 2^64 seconds is far beyond the 9e18 ns limit.
    EXPECT_EQ(due_after(18446744073709551616.0), std::nullopt);
    EXPECT_EQ(due_after(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(KeyScriptDelivery, RealTimeThreadDeliversEverything) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> got;
    Delivery d;
    // A default Delivery is real time. Both events are due at once: the -1 up tap sorts first,
    // then A's tap at 0.
    auto r = start("0:A, -1:up", [&](uint8_t b) {
        const std::lock_guard lock(m);
        got.push_back(b);
        cv.notify_all();
    }, d);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::unique_lock lock(m);
    // Waits up to a minute for all six bytes, under the same lock the filter takes, because the
    // filter runs on the detached thread.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return got.size() == 6; })) << got.size();
    // In time order: up's press at -1, its release at -0.88, then A's press at 0 and its release
    // at 0.12.
    EXPECT_EQ(got, (std::vector<uint8_t>{0xE0, 0x48, 0xE0, 0xC8, 0x1E, 0x9E}));
}

}  // namespace
}  // namespace qv::keyscript
