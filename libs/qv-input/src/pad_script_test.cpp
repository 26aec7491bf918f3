/*
 * Table-driven tests of parse_pad_script and pad_script_state_at. ParseTable compares either the
 * whole sorted event list or the exact error message for each text. StateTable parses a script and
 * compares the state at one chosen time. StateOfUnusualEvents builds events by hand to reach
 * values that parsing rejects.
 */
#include "pad_script.hpp"

#include <gtest/gtest.h>

namespace qv::input {
namespace {

// These helpers build PadEvent values so that expected lists read like the scripts themselves.
PadEvent press(double t, uint16_t mask) { return {t, PadButtonChange{mask, true}}; }
PadEvent release(double t, uint16_t mask) { return {t, PadButtonChange{mask, false}}; }
PadEvent axis(double t, PadAxis a, float v) { return {t, PadAxisValue{a, v}}; }

// An empty error selects the success path; otherwise want is ignored and only the message is
// compared.
struct ParseCase {
    std::string text;
    std::vector<PadEvent> want;
    std::string error;  // empty when the text parses
};

TEST(PadScript, ParseTable) {
    // The cases cover taps, sort order, empty and blank items, case folding, every failure
    // message, and strict number parsing; errors quote the item as written, or the upper-cased
    // name for unknown names.
    const std::vector<ParseCase> cases = {
        {"0:A", {press(0, kButtonA), release(0.12, kButtonA)}, ""},
        {"1:A+,1:A-", {press(1, kButtonA), release(1, kButtonA)}, ""},
        {"1:A-,1:A+", {release(1, kButtonA), press(1, kButtonA)}, ""},
        {"2:LX=-1.5", {axis(2, PadAxis::LX, -1.5f)}, ""},
        {"0:RT=0.5", {axis(0, PadAxis::RT, 0.5f)}, ""},
        {"3:LX=0.5,1:LX=-0.5", {axis(1, PadAxis::LX, -0.5f), axis(3, PadAxis::LX, 0.5f)}, ""},
        {"", {}, ""},
        {",,,", {}, ""},
        {" , \t, ", {}, ""},
        {" 1:a+ ,, ,\t2:lt=1 , 3:start- ",
         {press(1, kButtonA), axis(2, PadAxis::LT, 1.0f), release(3, kStart)},
         ""},
        {"1:ly=+2e-1,1:ry=.5,1:rx=-1.", {axis(1, PadAxis::LY, 0.2f), axis(1, PadAxis::RY, 0.5f),
                                          axis(1, PadAxis::RX, -1.0f)}, ""},
        {"-1:B+", {press(-1, kButtonB)}, ""},  // negative times are allowed
        {"1e1:Y", {press(10, kButtonY), release(10.12, kButtonY)}, ""},
        // A tap's release sorts after an event written later with an earlier time.
        {"1:X,1.05:B+", {press(1, kButtonX), press(1.05, kButtonB), release(1.12, kButtonX)}, ""},
        // Equal times keep the written order; -0 comes before +0.
        {"0:A+,-0:B+,0:X+", {press(-0.0, kButtonB), press(0, kButtonA), press(0, kButtonX)}, ""},
        {"5:UP,5:DOWN-,5:LEFT+,5:RIGHT,5:LB+,5:RB+,5:BACK+,5:LS+,5:RS+",
         {press(5, kDpadUp), release(5, kDpadDown), press(5, kDpadLeft),
          press(5, kDpadRight), press(5, kLeftShoulder), press(5, kRightShoulder), press(5, kBack),
          press(5, kLeftThumb), press(5, kRightThumb), release(5.12, kDpadUp), release(5.12, kDpadRight)},
         ""},
        // Failures, each message quoting what it found wrong.
        {"1:A=1", {}, "unknown axis 'A'"},
        {"1:LX", {}, "unknown button 'LX'"},
        {"1:LX=fast", {}, "bad value in '1:LX=fast'"},
        {"1:Q=fast", {}, "bad value in '1:Q=fast'"},  // the value is checked before the name
        {"A", {}, "bad pad event 'A'"},
        {"x:A", {}, "bad time in 'x:A'"},
        {"  x:A  ", {}, "bad time in 'x:A'"},
        {"1 :A", {}, "bad time in '1 :A'"},
        {":A", {}, "bad time in ':A'"},
        {"1: A", {}, "unknown button ' A'"},
        {"1: LX=1", {}, "unknown axis ' LX'"},
        {"1:LX =1", {}, "unknown axis 'LX '"},
        {"1:LX= 1", {}, "bad value in '1:LX= 1'"},
        {"1:", {}, "unknown button ''"},
        {"1:+", {}, "unknown button ''"},
        {"1:-", {}, "unknown button ''"},
        {"1:a++", {}, "unknown button 'A+'"},
        {"1:a:b", {}, "unknown button 'A:B'"},
        {"1:=1", {}, "unknown axis ''"},
        {"1:lx=", {}, "bad value in '1:lx='"},
        {"1:lx=1=2", {}, "bad value in '1:lx=1=2'"},
        {"1:A, 2:Q, x:B", {}, "unknown button 'Q'"},  // the first failing item
        // Numbers are strict: no words, nothing out of range.
        {"nan:A", {}, "bad time in 'nan:A'"},
        {"inf:A", {}, "bad time in 'inf:A'"},
        {"-infinity:A", {}, "bad time in '-infinity:A'"},
        {"1e400:A", {}, "bad time in '1e400:A'"},
        {"0x1:A", {}, "bad time in '0x1:A'"},
        {"1:LX=nan", {}, "bad value in '1:LX=nan'"},
        {"1:LX=inf", {}, "bad value in '1:LX=inf'"},
        {"1:LX=1e39", {}, "bad value in '1:LX=1e39'"},
        {"1:LX=0x1", {}, "bad value in '1:LX=0x1'"},
    };
    for (const auto& c : cases) {
        // Labels every failure with the script that caused it.
        SCOPED_TRACE(c.text);
        auto r = parse_pad_script(c.text);
        if (c.error.empty()) {
            // ASSERT stops before *r is read on an error result, and streams the parser's message.
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            // The message must match exactly, quotes included.
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Builds the neutral pad with only the button bits changed.
PadState buttons(uint16_t b) {
    PadState p;
    p.buttons = b;
    return p;
}
// Builds the neutral pad with only the left stick's x axis changed.
PadState with_lx(int16_t v) {
    PadState p;
    p.lx = v;
    return p;
}

struct StateCase {
    std::string script;
    double t;
    PadState want;
};

TEST(PadScript, StateTable) {
    // Both all-axes scripts in the table must give this state. The second uses 1e30, -1e30 and 7,
    // which must clamp to the same values as 1, -1 and 1.
    PadState all_axes;
    all_axes.lx = 32767;
    all_axes.ly = -32767;
    all_axes.rx = 8191;   // 0.25 x 32767 = 8191.75, truncated
    all_axes.ry = -8191;  // toward zero
    all_axes.lt = 255;
    all_axes.rt = 25;     // 0.1 x 255 = 25.5, truncated
    // 0.5 × 255 = 127.5, truncated to 127.
    PadState rt127;
    rt127.rt = 127;

    // The boundaries are inclusive: an event at exactly t applies, so "0:A" is pressed at 0.0 and
    // released again at 0.12 itself.
    const std::vector<StateCase> cases = {
        {"0:A", -0.001, {}},
        {"0:A", 0.0, buttons(kButtonA)},
        {"0:A", 0.119, buttons(kButtonA)},
        {"0:A", 0.12, {}},
        {"0:A", 100.0, {}},
        {"1:A+,1:A-", 1.0, {}},
        {"1:A-,1:A+", 1.0, buttons(kButtonA)},
        {"1:A-,1:A+", 0.999, {}},
        {"2:LX=-1.5", 1.999, {}},
        {"2:LX=-1.5", 2.0, with_lx(-32767)},
        {"2:LX=-1.5", 1e9, with_lx(-32767)},
        {"0:RT=0.5", 0.0, rt127},
        {"3:LX=0.5,1:LX=-0.5", 0.5, {}},
        {"3:LX=0.5,1:LX=-0.5", 1.0, with_lx(-16383)},
        {"3:LX=0.5,1:LX=-0.5", 2.999, with_lx(-16383)},
        {"3:LX=0.5,1:LX=-0.5", 3.0, with_lx(16383)},
        {"0:LX=1,0:LY=-1,0:RX=0.25,0:RY=-0.25,0:LT=1,0:RT=0.1", 0.0, all_axes},
        {"0:LX=1e30,0:LY=-1e30,0:RX=0.25,0:RY=-0.25,0:LT=7,0:RT=0.1", 0.0, all_axes},
        {"0:LT=-1", 1.0, {}},
        {"0:LX=-0.00001", 1.0, {}},  // -0.33 truncates to 0
        {"0:A+,0:B+,1:A-", 0.5, buttons(kButtonA | kButtonB)},
        {"0:A+,0:B+,1:A-", 1.0, buttons(kButtonB)},
        {"0:A+,0:A+,1:A-", 1.0, {}},  // presses do not count up
        {"0:X-", 1.0, {}},            // releasing an up button changes nothing
        {"", 5.0, {}},
        {"-5:Y+", -5.0, buttons(kButtonY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.script << " at " << c.t);
        auto r = parse_pad_script(c.script);
        ASSERT_TRUE(r.has_value()) << r.error();
        // Each case parses afresh, so the state depends only on its own script and time.
        EXPECT_EQ(pad_script_state_at(*r, c.t), c.want);
    }
}

// Events built directly, with values no script can carry, still give a state.
TEST(PadScript, StateOfUnusualEvents) {
    // The parser rejects "nan", so a NaN value can only come from hand-built events. scaled maps
    // it to 0, and an unvalidated mask of 0xFFFF sets every button bit.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<PadEvent> events = {axis(0, PadAxis::LX, nan), axis(0, PadAxis::RT, nan),
                                          press(0, 0xFFFF)};
    PadState p = pad_script_state_at(events, 0.0);
    EXPECT_EQ(p.lx, 0);
    EXPECT_EQ(p.rt, 0);
    EXPECT_EQ(p.buttons, 0xFFFF);
}

}  // namespace
}  // namespace qv::input
