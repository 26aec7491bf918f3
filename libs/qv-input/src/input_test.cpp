/*
 * Table-driven tests for parsing binding lists, the text form of bindings, evaluating a binding
 * list against a pad, and mapping a pad plus keyboard to the joystick report; the text helpers for
 * trimming, numbers and total order are covered too. Each table row runs under SCOPED_TRACE, so a
 * failure names its row. The button masks are checked against the mingw-w64 XInput header read
 * from disk. Most expected joystick numbers are worked from the default mapping (dead zones 0.08
 * and 0.04, compensation on), so changing PadMapping's defaults moves many rows.
 */
#include "input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace qv::input {
namespace {

using B = PadBinding;

PadBinding btn(uint16_t mask) { return B::button(mask); }

// Writes a list with bare commas, the form parse_bindings reads back. A binding whose text is
// empty leaves an empty item, and the parser skips empty items.
std::string join_texts(const std::vector<PadBinding>& list) {
    std::string out;
    for (const auto& b : list) {
        if (!out.empty()) out += ',';
        out += binding_text(b);
    }
    return out;
}

// ---- parsing binding lists ------------------------------------------------------------------

struct ListCase {
    std::string text;
    std::vector<PadBinding> want;
    std::string error;  // empty when the text parses
};

// The table shows these rules. Items are split on commas and trimmed of Unicode white space. Names
// are case-insensitive, and empty items are skipped while duplicates stay. The first unknown item
// ends the parse, and the error quotes it trimmed but with its case kept.
TEST(Bindings, ParseListTable) {
    const std::vector<ListCase> cases = {
        {"LX", {B::stick(0)}, ""},
        {"A, b ,LX-", {btn(kButtonA), btn(kButtonB), B::half(0, false)}, ""},
        {" lx+ , Start ,\tRB ", {B::half(0, true), btn(kStart), btn(kRightShoulder)}, ""},
        {"ly,rx,ry,lt,rt", {B::stick(1), B::stick(2), B::stick(3), B::left_trigger(), B::right_trigger()}, ""},
        {"LY-,RX+,RY-", {B::half(1, false), B::half(2, true), B::half(3, false)}, ""},
        {",A,,B,", {btn(kButtonA), btn(kButtonB)}, ""},
        {"A,A", {btn(kButtonA), btn(kButtonA)}, ""},  // duplicates stay
        {"up,Down,LEFT,right,back,ls,rs,lb,x,y",
         {btn(kDpadUp), btn(kDpadDown), btn(kDpadLeft), btn(kDpadRight), btn(kBack), btn(kLeftThumb),
          btn(kRightThumb), btn(kLeftShoulder), btn(kButtonX), btn(kButtonY)},
         ""},
        {"\xC2\xA0RT\xE3\x80\x80", {B::right_trigger()}, ""},  // Unicode blanks around an item
        {"", {}, ""},
        {",, , ", {}, ""},
        {" \t\n", {}, ""},
        {"LX,Q", {}, "unknown controller input 'Q'"},
        {"lx, q ", {}, "unknown controller input 'q'"},  // trimmed, case kept
        {"LX +", {}, "unknown controller input 'LX +'"},  // no blanks inside an item
        {"L X", {}, "unknown controller input 'L X'"},
        {"LX+-", {}, "unknown controller input 'LX+-'"},
        {"LT+", {}, "unknown controller input 'LT+'"},
        {"A,Q,Z", {}, "unknown controller input 'Q'"},  // the first bad item ends the parse
        {"BUTTON1", {}, "unknown controller input 'BUTTON1'"},
        {"A\xE2\x80\x8B", {}, "unknown controller input 'A\xE2\x80\x8B'"},  // U+200B is no blank
        {"\xFF", {}, "unknown controller input '\xFF'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_bindings(c.text);
        if (c.error.empty()) {
            // Streaming r.error() shows the parser's message when a row expected to parse fails.
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Bindings, ListOfThreeGivesTheirTexts) {
    auto r = parse_bindings("A, b ,LX-");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(binding_text((*r)[0]), "A");
    EXPECT_EQ(binding_text((*r)[1]), "B");
    EXPECT_EQ(binding_text((*r)[2]), "LX-");
}

// An empty list evaluates to 0 even with every button held and every axis and trigger at full.
TEST(Bindings, EmptyListIsWorthNothing) {
    PadState busy;
    busy.buttons = 0xFFFF;
    busy.lx = busy.ly = busy.rx = busy.ry = 32767;
    busy.lt = busy.rt = 255;
    for (const char* text : {"", ",, , ", " "}) {
        auto r = parse_bindings(text);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->empty());
        EXPECT_EQ(eval_bindings(*r, busy, 0.0f, 0.0f), 0.0f);
    }
}

// parse_binding does not trim: it expects an item already trimmed, so any surrounding blank makes
// it fail.
TEST(Bindings, ParseOneItem) {
    EXPECT_EQ(parse_binding("rt"), B::right_trigger());
    EXPECT_EQ(parse_binding("Start"), btn(kStart));
    EXPECT_EQ(parse_binding(""), std::nullopt);
    EXPECT_EQ(parse_binding(" A"), std::nullopt);  // items come trimmed
    EXPECT_EQ(parse_binding("LX+ "), std::nullopt);
}

// binding_text returns an empty string for any mask that is not exactly one named button's bit:
// zero, several bits, or the unused bits 0x0400 and 0x0800.
TEST(Bindings, TextOfMasksThatNameNoSingleButton) {
    EXPECT_EQ(binding_text(btn(0)), "");
    EXPECT_EQ(binding_text(btn(kButtonA | kButtonB)), "");
    EXPECT_EQ(binding_text(btn(0x0400)), "");  // a bit no button uses
    EXPECT_EQ(binding_text(btn(0x0800)), "");
    EXPECT_EQ(binding_text(btn(0xFFFF)), "");
}

// Builds 4 axes in 3 forms each (12) plus the two triggers (14), then one entry per kButtonNames
// row. The 28 asserted below therefore also pins 14 named buttons.
std::vector<PadBinding> every_binding() {
    std::vector<PadBinding> all;
    for (uint8_t a = 0; a < 4; ++a) {
        all.push_back(B::stick(a));
        all.push_back(B::half(a, true));
        all.push_back(B::half(a, false));
    }
    all.push_back(B::left_trigger());
    all.push_back(B::right_trigger());
    for (const auto& b : kButtonNames) all.push_back(btn(b.mask));
    return all;
}

TEST(Bindings, TextThenParseRoundTrips) {
    const auto all = every_binding();
    ASSERT_EQ(all.size(), 28u);
    for (const auto& b : all) {
        std::string text = binding_text(b);
        SCOPED_TRACE(text);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(parse_binding(text), b);
    }
    // The whole list as the settings file writes it, and a few of its rotations.
    for (size_t shift = 0; shift < all.size(); shift += 5) {
        std::vector<PadBinding> list(all.begin() + static_cast<ptrdiff_t>(shift), all.end());
        list.insert(list.end(), all.begin(), all.begin() + static_cast<ptrdiff_t>(shift));
        auto r = parse_bindings(join_texts(list));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, list);
    }
}

TEST(Bindings, DefaultsAsWritten) {
    const PadMapping m = PadMapping::defaults();
    EXPECT_EQ(join_texts(m.steer), "LX");
    EXPECT_EQ(join_texts(m.accelerate), "RT");
    EXPECT_EQ(join_texts(m.brake), "LT");
    EXPECT_EQ(join_texts(m.gear_up), "RB");
    EXPECT_EQ(join_texts(m.gear_down), "LB");
    EXPECT_EQ(join_texts(m.camera), "Y,RS");
    EXPECT_EQ(join_texts(m.mirror), "X");
    EXPECT_EQ(join_texts(m.autopilot), "LS");
    EXPECT_FLOAT_EQ(m.steer_dead_zone, 0.08f);
    EXPECT_FLOAT_EQ(m.steer_sensitivity, 1.0f);
    EXPECT_FLOAT_EQ(m.steer_curve, 1.0f);
    EXPECT_FLOAT_EQ(m.trigger_dead_zone, 0.04f);
    EXPECT_FLOAT_EQ(m.pedal_curve, 1.0f);
    EXPECT_TRUE(m.compensate_game_dead_zone);
    EXPECT_EQ(m.vibration, rumble::Strength::Medium);
    // PadMapping{} must equal defaults(), so the member initializers and defaults() have to change
    // together.
    EXPECT_EQ(m, PadMapping{});
}

// The button masks against the XInput header of mingw-w64, read as text.
TEST(Bindings, ButtonMasksMatchXInputHeader) {
    // The header is read from a fixed path. The assertion message says which package provides it
    // when it is absent.
    const char* path = "/usr/share/mingw-w64/include/xinput.h";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path << " not found: run scripts/setup (mingw-w64-common)";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();

    // Lines of the form: #define XINPUT_GAMEPAD_<NAME> <hexadecimal value>
    std::map<std::string, unsigned long> header;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string define, name, value;
        // Only lines whose first three words are "#define", a name and a value are considered; the
        // rest are skipped.
        if (!(words >> define >> name >> value) || define != "#define") continue;
        const std::string prefix = "XINPUT_GAMEPAD_";
        if (!name.starts_with(prefix) || !value.starts_with("0x")) continue;
        // std::stoul in base 16 accepts the leading "0x", so "0x1000" gives 4096.
        header[name.substr(prefix.size())] = std::stoul(value, nullptr, 16);
    }

    // Maps each name in kButtonNames to the header's suffix after XINPUT_GAMEPAD_.
    const std::map<std::string, std::string> header_name = {
        {"A", "A"},           {"B", "B"},
        {"X", "X"},           {"Y", "Y"},
        {"LB", "LEFT_SHOULDER"}, {"RB", "RIGHT_SHOULDER"},
        {"BACK", "BACK"},     {"START", "START"},
        {"LS", "LEFT_THUMB"}, {"RS", "RIGHT_THUMB"},
        {"UP", "DPAD_UP"},    {"DOWN", "DPAD_DOWN"},
        {"LEFT", "DPAD_LEFT"}, {"RIGHT", "DPAD_RIGHT"},
    };
    size_t header_buttons = 0;
    for (const auto& [name, value] : header)
        if (value != 0 && (value & (value - 1)) == 0 && value <= 0x8000) ++header_buttons;
    EXPECT_EQ(header_buttons, 14u) << "single-bit XINPUT_GAMEPAD_ masks in the header";
    for (const auto& b : kButtonNames) {
        SCOPED_TRACE(std::string(b.name));
        // at() throws if kButtonNames gains a name missing from header_name, which fails the test
        // instead of skipping that name.
        auto it = header.find(header_name.at(std::string(b.name)));
        ASSERT_NE(it, header.end());
        EXPECT_EQ(b.mask, it->second);
        // button_mask and button_name must invert each other on every named button.
        EXPECT_EQ(button_mask(b.name), b.mask);
        EXPECT_EQ(button_name(b.mask), b.name);
    }
}

// ---- values of binding lists ----------------------------------------------------------------

PadState pad_lx(int16_t v) {
    PadState p;
    p.lx = v;
    return p;
}

// d is the stick dead zone and e the trigger dead zone, passed to eval_bindings in that order.
struct EvalCase {
    const char* what;
    std::vector<PadBinding> list;
    PadState pad;
    float d, e;
    float want;
};

TEST(BindingValue, Table) {
    // The quotient is exactly where LX 2621 lands, which tests that a value equal to the dead zone
    // still gives 0.
    const float dz = 2621.0f / 32767.0f;  // a dead zone that a stick value meets exactly
    const float tz = 10.0f / 255.0f;      // a trigger dead zone that a raw value meets exactly
    PadState both_sticks;
    both_sticks.lx = 10000;
    both_sticks.rx = 20000;
    PadState equal_sticks;
    equal_sticks.lx = 20000;
    equal_sticks.rx = -20000;
    PadState equal_sticks_neg;
    equal_sticks_neg.lx = -20000;
    equal_sticks_neg.rx = 20000;
    PadState ab;
    ab.buttons = kButtonA | kButtonB;
    PadState trig;
    trig.lt = 10;
    trig.rt = 11;
    PadState full_rt;
    full_rt.rt = 255;
    PadState ry;
    ry.ry = -32767;

    // A stick gives sign times (|x|/32767 − d)/(1 − d), clamped to ±1. For example, 16384 with d
    // 0.08 gives (0.500015 − 0.08)/0.92 = 0.456538. A half binding reports only its direction, as
    // a positive value. Triggers use raw/255 with e. A button gives 1 when any bit of its mask is
    // held. In a list, the value farthest from 0 wins, and the earlier binding wins a tie.
    const std::vector<EvalCase> cases = {
        {"half-way LX", {B::stick(0)}, pad_lx(16384), 0.08f, 0.04f, 0.4565383f},
        {"LX full right", {B::stick(0)}, pad_lx(32767), 0.08f, 0.04f, 1.0f},
        {"LX -32768 clamps", {B::stick(0)}, pad_lx(-32768), 0.08f, 0.04f, -1.0f},
        {"LX at the dead zone", {B::stick(0)}, pad_lx(2621), dz, 0.04f, 0.0f},
        {"LX at minus the dead zone", {B::stick(0)}, pad_lx(-2621), dz, 0.04f, 0.0f},
        {"LX one step past", {B::stick(0)}, pad_lx(2622), dz, 0.04f, (2622.0f / 32767.0f - dz) / (1.0f - dz)},
        {"no dead zone", {B::stick(0)}, pad_lx(1), 0.0f, 0.0f, 1.0f / 32767.0f},
        {"LX+ pushed left", {B::half(0, true)}, pad_lx(-32767), 0.08f, 0.04f, 0.0f},
        {"LX- pushed left", {B::half(0, false)}, pad_lx(-32767), 0.08f, 0.04f, 1.0f},
        {"LX- pushed right", {B::half(0, false)}, pad_lx(32767), 0.08f, 0.04f, 0.0f},
        {"RY down", {B::stick(3)}, ry, 0.08f, 0.04f, -1.0f},
        {"RY- down", {B::half(3, false)}, ry, 0.08f, 0.04f, 1.0f},
        {"LT at its dead zone", {B::left_trigger()}, trig, 0.08f, tz, 0.0f},
        {"RT one step past", {B::right_trigger()}, trig, 0.08f, tz, (11.0f / 255.0f - tz) / (1.0f - tz)},
        {"RT full", {B::right_trigger()}, full_rt, 0.08f, 0.04f, 1.0f},
        {"RT released", {B::right_trigger()}, PadState{}, 0.08f, 0.0f, 0.0f},
        {"button held among others", {btn(kButtonA)}, ab, 0.08f, 0.04f, 1.0f},
        {"button not held", {btn(kButtonX)}, ab, 0.08f, 0.04f, 0.0f},
        {"several-bit mask shares a bit", {btn(kButtonB | kButtonY)}, ab, 0.08f, 0.04f, 1.0f},
        {"further stick wins", {B::stick(0), B::stick(2)}, both_sticks, 0.0f, 0.0f, 20000.0f / 32767.0f},
        {"tie keeps the earlier", {B::stick(0), B::stick(2)}, equal_sticks, 0.0f, 0.0f, 20000.0f / 32767.0f},
        {"tie keeps the earlier (negative)", {B::stick(0), B::stick(2)}, equal_sticks_neg, 0.0f, 0.0f,
         -20000.0f / 32767.0f},
        {"button beats stick", {B::stick(0), btn(kButtonA)}, ab, 0.08f, 0.04f, 1.0f},
        {"empty list", {}, ab, 0.08f, 0.04f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        float v = eval_bindings(c.list, c.pad, c.d, c.e);
        // Expected zeros are compared exactly, so a tiny leak past a dead zone fails. Other values
        // are checked within 1e-6.
        if (c.want == 0.0f)
            EXPECT_EQ(v, 0.0f);
        else
            EXPECT_NEAR(v, c.want, 1e-6f);
    }
}

// ---- the joystick -------------------------------------------------------------------------

constexpr DrivingKeys kKeys = {0x1E, 0x2C, 0x4B, 0x4D, 0x1F, 0x2D};  // A Z Left Right S X

// Sets each code's flag at its low seven bits, the same index that key_event and map_to_joystick
// use.
KeyFlags held(std::initializer_list<uint8_t> codes) {
    KeyFlags f{};
    for (uint8_t c : codes) f[c & 0x7F] = 1;
    return f;
}

struct MapCase {
    const char* what;
    PadMapping mapping;
    PadState pad;
    std::optional<DrivingKeys> keys;
    KeyFlags flags;
    JoystickReport want;
};

// Starts from the default mapping and applies one change, so each variant differs from def in only
// the fields it sets.
PadMapping with(auto change) {
    PadMapping m;
    change(m);
    return m;
}

// With compensation, a nonzero steering value v maps to 102 + 921·v, otherwise to 1023·v. For
// example, LX 16384 gives v 0.456538, which is 522 compensated and 467 plain. Sensitivity 2 gives
// 102 + 921·0.913 = 943. Curve 2 raises v to the power 2: 102 + 921·0.2084 = 294. Curve 0.5 gives
// 724. Axis 1 is accelerate and axis 3 is brake. For example, RT 200 with dead zone 0.04 gives
// 0.7753, which is 816 or 793. Button bit 0 is gear up and bit 1 is gear down. A held steering key
// overrides the pad, both steering keys together keep the pad's value, and driving keys work even
// when nothing is bound.
TEST(JoystickMap, Table) {
    const PadMapping def;
    const auto no_comp = with([](PadMapping& m) { m.compensate_game_dead_zone = false; });
    const float dz = 2621.0f / 32767.0f;
    const auto exact_dz = with([&](PadMapping& m) { m.steer_dead_zone = dz; });
    const auto exact_dz_nc = with([&](PadMapping& m) {
        m.steer_dead_zone = dz;
        m.compensate_game_dead_zone = false;
    });
    const auto sens2 = with([](PadMapping& m) { m.steer_sensitivity = 2.0f; });
    const auto curve2 = with([](PadMapping& m) { m.steer_curve = 2.0f; });
    const auto curve_half = with([](PadMapping& m) { m.steer_curve = 0.5f; });
    const auto pedal2 = with([](PadMapping& m) {
        m.pedal_curve = 2.0f;
        m.trigger_dead_zone = 1.0f / 255.0f;
    });
    const auto pedal2_nc = with([](PadMapping& m) {
        m.pedal_curve = 2.0f;
        m.trigger_dead_zone = 1.0f / 255.0f;
        m.compensate_game_dead_zone = false;
    });
    const auto accel_ly = with([](PadMapping& m) { m.accelerate = {B::stick(1)}; });
    const auto accel_ly_plus = with([](PadMapping& m) { m.accelerate = {B::half(1, true)}; });
    const auto steer_lx_rx = with([](PadMapping& m) { m.steer = {B::stick(0), B::stick(2)}; });
    const auto unbound = with([](PadMapping& m) {
        m.steer.clear();
        m.accelerate.clear();
        m.brake.clear();
        m.gear_up.clear();
        m.gear_down.clear();
    });

    PadState half_rt;  // half of the travel past a one-step dead zone: (128 - 1) / (255 - 1)
    half_rt.rt = 128;
    PadState triggers;
    triggers.rt = 200;
    triggers.lt = 255;
    PadState gears;
    gears.buttons = kLeftShoulder | kRightShoulder;
    PadState rb;
    rb.buttons = kRightShoulder;
    PadState ly_down;
    ly_down.ly = -32767;
    PadState ly_up;
    ly_up.ly = 32767;
    PadState sticks;
    sticks.lx = 16384;
    sticks.rx = -20000;
    PadState sticks_equal;
    sticks_equal.lx = 20000;
    sticks_equal.rx = -20000;
    const KeyFlags none{};

    const std::vector<MapCase> cases = {
        {"neutral", def, PadState{}, std::nullopt, none, {{0, 0, 0, 0}, 0}},
        {"LX half, compensated", def, pad_lx(16384), std::nullopt, none, {{522, 0, 0, 0}, 0}},
        {"LX half, plain", no_comp, pad_lx(16384), std::nullopt, none, {{467, 0, 0, 0}, 0}},
        {"LX half left", def, pad_lx(-16384), std::nullopt, none, {{-522, 0, 0, 0}, 0}},
        {"LX full", def, pad_lx(32767), std::nullopt, none, {{1023, 0, 0, 0}, 0}},
        {"LX full left", def, pad_lx(-32768), std::nullopt, none, {{-1023, 0, 0, 0}, 0}},
        {"LX full, plain", no_comp, pad_lx(-32768), std::nullopt, none, {{-1023, 0, 0, 0}, 0}},
        {"stick at the dead zone", exact_dz, pad_lx(2621), std::nullopt, none, {{0, 0, 0, 0}, 0}},
        {"one step past, compensated", exact_dz, pad_lx(2622), std::nullopt, none, {{102, 0, 0, 0}, 0}},
        {"one step past left", exact_dz, pad_lx(-2622), std::nullopt, none, {{-102, 0, 0, 0}, 0}},
        {"one step past, plain", exact_dz_nc, pad_lx(2622), std::nullopt, none, {{0, 0, 0, 0}, 0}},
        {"sensitivity 2", sens2, pad_lx(16384), std::nullopt, none, {{943, 0, 0, 0}, 0}},
        {"sensitivity 2 saturates", sens2, pad_lx(-30000), std::nullopt, none, {{-1023, 0, 0, 0}, 0}},
        {"steer curve 2", curve2, pad_lx(16384), std::nullopt, none, {{294, 0, 0, 0}, 0}},
        {"steer curve 2 left", curve2, pad_lx(-16384), std::nullopt, none, {{-294, 0, 0, 0}, 0}},
        {"steer curve 0.5", curve_half, pad_lx(16384), std::nullopt, none, {{724, 0, 0, 0}, 0}},
        {"pedal curve 2", pedal2, half_rt, std::nullopt, none, {{0, 332, 0, 0}, 0}},
        {"pedal curve 2, plain", pedal2_nc, half_rt, std::nullopt, none, {{0, 256, 0, 0}, 0}},
        {"triggers", def, triggers, std::nullopt, none, {{0, 816, 0, 1023}, 0}},
        {"triggers, plain", no_comp, triggers, std::nullopt, none, {{0, 793, 0, 1023}, 0}},
        {"gear buttons", def, gears, std::nullopt, none, {{0, 0, 0, 0}, 3}},
        {"gear up", def, rb, std::nullopt, none, {{0, 0, 0, 0}, 1}},
        {"accelerate on LY pulled down", accel_ly, ly_down, std::nullopt, none, {{0, 1023, 0, 0}, 0}},
        {"accelerate on LY+ pulled down", accel_ly_plus, ly_down, std::nullopt, none, {{0, 0, 0, 0}, 0}},
        {"accelerate on LY pushed up", accel_ly, ly_up, std::nullopt, none, {{0, 1023, 0, 0}, 0}},
        {"accelerate on LY+ pushed up", accel_ly_plus, ly_up, std::nullopt, none, {{0, 1023, 0, 0}, 0}},
        {"steer LX then RX: RX further", steer_lx_rx, sticks, std::nullopt, none,
         {{static_cast<int32_t>(std::lround(921.0 * (20000.0 / 32767 - 0.08) / 0.92 + 102)) * -1, 0, 0, 0}, 0}},
        {"steer LX then RX: tie keeps LX", steer_lx_rx, sticks_equal, std::nullopt, none,
         {{static_cast<int32_t>(std::lround(921.0 * (20000.0 / 32767 - 0.08) / 0.92 + 102)), 0, 0, 0}, 0}},
        // The keyboard's driving keys.
        {"no keys given: flags ignored", def, PadState{}, std::nullopt, held({0x1E, 0x4B}), {{0, 0, 0, 0}, 0}},
        {"steer left key", def, pad_lx(16384), kKeys, held({0x4B}), {{-1023, 0, 0, 0}, 0}},
        {"steer right key", no_comp, PadState{}, kKeys, held({0x4D}), {{1023, 0, 0, 0}, 0}},
        {"both steering keys keep the pad", def, pad_lx(16384), kKeys, held({0x4B, 0x4D}), {{522, 0, 0, 0}, 0}},
        {"accelerate and brake keys", def, half_rt, kKeys, held({0x1E, 0x2C}), {{0, 1023, 0, 1023}, 0}},
        {"gear keys", def, PadState{}, kKeys, held({0x1F, 0x2D}), {{0, 0, 0, 0}, 3}},
        {"keys with nothing bound", unbound, triggers, kKeys, held({0x1E, 0x4D, 0x1F}), {{1023, 1023, 0, 0}, 1}},
        {"keys given, none held", def, pad_lx(16384), kKeys, none, {{522, 0, 0, 0}, 0}},
        {"a key code's low seven bits", def, PadState{}, DrivingKeys{0x9E, 0, 0, 0, 0, 0}, held({0x1E}),
         {{0, 1023, 0, 0}, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JoystickReport r = map_to_joystick(c.mapping, c.pad, c.keys, c.flags);
        EXPECT_EQ(r.axes, c.want.axes);
        EXPECT_EQ(r.buttons, c.want.buttons);
    }
}

// With a one-step dead zone, 128 lands exactly halfway: (128 − 1)/(255 − 1) = 0.5. A pedal curve
// of 2 then gives 0.25.
TEST(JoystickMap, PedalCurveTwoAtHalfTravelIsAQuarter) {
    PadState p;
    p.rt = 128;
    const float e = 1.0f / 255.0f;
    const PadBinding rt[] = {B::right_trigger()};
    float v = eval_bindings(rt, p, 0.08f, e);
    EXPECT_NEAR(v, 0.5f, 1e-6f);
    EXPECT_NEAR(std::pow(static_cast<double>(v), 2.0), 0.25, 1e-6);
}

// Every stick and trigger value gives an axis in range, symmetric for the stick, and the
// compensated output is never in 1..101.
TEST(JoystickMap, SweepStaysInRange) {
    // Steps through the whole stick range by 97. -32768 is not mirrored because its negation does
    // not fit in int16_t. The trigger sweep must never go down and must end at 1023, and axis 2
    // must stay 0.
    for (int comp = 0; comp < 2; ++comp) {
        PadMapping m;
        m.compensate_game_dead_zone = comp != 0;
        for (int raw = -32768; raw <= 32767; raw += 97) {
            auto r = map_to_joystick(m, pad_lx(static_cast<int16_t>(raw)), std::nullopt, KeyFlags{});
            ASSERT_LE(std::abs(r.axes[0]), 1023);
            if (comp && r.axes[0] != 0) {
                ASSERT_GE(std::abs(r.axes[0]), 102);
            }
            if (raw > -32768) {
                auto mirrored = map_to_joystick(m, pad_lx(static_cast<int16_t>(-raw)), std::nullopt, KeyFlags{});
                ASSERT_EQ(mirrored.axes[0], -r.axes[0]) << raw;
            }
        }
        int last = 0;
        for (int raw = 0; raw <= 255; ++raw) {
            PadState p;
            p.rt = static_cast<uint8_t>(raw);
            auto r = map_to_joystick(m, p, std::nullopt, KeyFlags{});
            ASSERT_GE(r.axes[1], last);
            last = r.axes[1];
            if (comp && r.axes[1] != 0) {
                ASSERT_GE(r.axes[1], 102);
            }
            EXPECT_EQ(r.axes[2], 0);
        }
        EXPECT_EQ(last, 1023);
    }
}

// ---- text helpers -----------------------------------------------------------------------------

TEST(InputText, TrimWhiteSpace) {
    // ASCII and Unicode white space encoded in UTF-8 is trimmed from both ends. Zero-width space
    // is not white space. A lone continuation byte, a cut sequence and an overlong encoding are
    // kept as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
        {"\xE2\x80\x8Ax\xE2\x80\xA8", "x"},         // hair space, line separator
        {"\xC2\x85x\xE1\x9A\x80", "x"},             // next line, ogham space mark
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not white space
        {"x\x85", "x\x85"},                         // a lone continuation byte stays
        {"\xC2", "\xC2"},                           // a cut sequence stays
        {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},         // an overlong space stays
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

TEST(InputText, Numbers) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // The whole string must be a decimal number: an optional sign, digits with an optional point,
    // and an exponent that needs digits. Blanks, hex, commas, non-ASCII digits, words and values
    // out of double range are all rejected.
    const Case cases[] = {
        {"1", 1.0},       {"+5", 5.0},        {"-0.5", -0.5},   {"1.", 1.0},
        {".5", 0.5},      {"+.5e+2", 50.0},   {"1e3", 1000.0},  {"2E-3", 0.002},
        {"007", 7.0},     {"-0", -0.0},       {"", {}},         {"+", {}},
        {"-", {}},        {".", {}},          {"e5", {}},       {"1e", {}},
        {"1e+", {}},      {" 1", {}},         {"1 ", {}},       {"0x10", {}},
        {"1,5", {}},      {"--1", {}},        {"1..2", {}},     {"1.2.3", {}},
        {"nan", {}},      {"inf", {}},        {"infinity", {}}, {"1e400", {}},
        {"-1e400", {}},   {"1d", {}},         {"١", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_f64(c.text);
        ASSERT_EQ(v.has_value(), c.want.has_value());
        if (v) {
            EXPECT_EQ(*v, *c.want);
            // Equality cannot tell -0 from 0, so the sign bit is compared too.
            EXPECT_EQ(std::signbit(*v), std::signbit(*c.want));
        }
    }
    EXPECT_EQ(parse_f64("1e308"), 1e308);
    // A zero mantissa with a huge exponent is 0, not an overflow.
    EXPECT_EQ(parse_f64("0e999999999999"), 0.0);

    // The words, only where asked for.
    EXPECT_EQ(parse_f64("inf", true), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_f64("-Infinity", true), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*parse_f64("NaN", true)));
    EXPECT_TRUE(std::isnan(*parse_f64("+nan", true)));
    EXPECT_FALSE(parse_f64("infin", true).has_value());
    EXPECT_FALSE(parse_f64("1e400", true).has_value());

    // parse_f32 rejects values beyond float range, such as 1e39, and always rejects the words.
    EXPECT_EQ(parse_f32("0.5"), 0.5f);
    EXPECT_EQ(parse_f32("3.4e38"), 3.4e38f);
    EXPECT_EQ(parse_f32("-1.5"), -1.5f);
    EXPECT_FALSE(parse_f32("1e39").has_value());
    EXPECT_FALSE(parse_f32("nan").has_value());
    EXPECT_FALSE(parse_f32("-inf").has_value());
    EXPECT_FALSE(parse_f32("fast").has_value());
}

TEST(InputText, TotalOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected order puts negative NaN first and positive NaN last, with -0 before 0. Checking
    // i < j for every pair also requires that no value is less than itself.
    const double ordered[] = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j)
            EXPECT_EQ(total_order_less(ordered[i], ordered[j]), i < j) << i << " " << j;
}

}  // namespace
}  // namespace qv::input
