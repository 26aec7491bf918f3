/*
 * Tests the environment switches in env. Each QV_ variable's raw text goes through a named parser,
 * and the show overloads turn every parsed result into one short text, so the readers table can
 * compare all switches through a single check helper. The cases cover the parsers' edge rules, the
 * low-level trim and number readers, the once-only EnvSwitch cache under several threads, and
 * reading the real process environment. They also cover the accessors that keep their first read
 * and log warnings, the warning-line builders, and TraceFile creation.
 */
#include "guest/env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "guest/test_program.hpp"
#include "testing.hpp"

namespace qv {
namespace {

using env::Raw;

// ---------------------------------------------------------------------------------------------
// Every switch's value as a short text, so that one table can hold them all.

std::string show(bool b) { return b ? "on" : "off"; }
// An absent optional bool is kept apart from off, so a value that a parser rejects shows "not
// given" instead of looking like an explicit off.
std::string show(std::optional<bool> b) { return b ? show(*b) : "not given"; }
std::string show(uint64_t n) { return std::to_string(n); }
// Absent numbers read "none", while a parsed zero still prints "0", so a zero that was accepted is
// told apart from a rejected value.
std::string show(std::optional<uint64_t> n) { return n ? show(*n) : "none"; }
// The quotes make leading and trailing spaces visible, which the text cases rely on to show what
// was trimmed and what was kept.
std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }
// Kind masks print as hex with a 0x prefix; an empty mask prints "0x0".
std::string mask(uint32_t m) { return fmt::format("{:#x}", m); }

// Each peek prints as one bracketed item, with "*" before the address when it is indirect; frame
// 5, indirect address 0x10, count 32 prints "[frame 5 *0x10 count 32]". An empty list prints
// "none", so a list whose items were all dropped reads the same as an unset variable.
std::string show(const std::vector<env::Peek>& peeks) {
    std::string out;
    for (const auto& p : peeks)
        out += fmt::format("[frame {} {}{:#x} count {}]", p.frame, p.indirect() ? "*" : "",
                           p.address(), p.count);
    return out.empty() ? "none" : out;
}

// Prints both numbers of the pair joined by a bare comma, the same form as the input "3,4".
std::string show(const std::optional<env::VisEditHighlight>& h) {
    return h ? fmt::format("{},{}", h->first, h->second) : "none";
}

// Prints the first field, then the four values joined by commas, then the last part as on or off;
// "1,2,3,4,5,6" reads as "1 2,3,4,5 on".
std::string show(const std::optional<env::VisEditTestEdit>& e) {
    return e ? fmt::format("{} {},{},{},{} {}", e->first, e->values[0], e->values[1], e->values[2],
                           e->values[3], show(e->on))
             : "none";
}

// fmt prints each bound in its shortest form, so ".5" shows as 0.5 and "1." as 1.
std::string show(const std::optional<std::array<double, 4>>& b) {
    return b ? fmt::format("{} {} {} {}", (*b)[0], (*b)[1], (*b)[2], (*b)[3]) : "none";
}

// All three smoke settings always print, so each case shows which of them a word changed.
std::string show(const env::SmokeOptions& s) {
    return fmt::format("ordering {} dissolving {} hidden {}", show(s.ordering), show(s.dissolving),
                       show(s.hidden));
}

std::string show(const std::optional<env::SmokeLogRange>& r) {
    // A range without an end prints "no end", which tells "5" apart from "5,9".
    return r ? fmt::format("from {} to {}", r->first, r->end ? show(*r->end) : "no end") : "none";
}

std::string show(const std::optional<env::DynCheck>& c) {
    // A missing object prints "all", the result when only a frame is given.
    return c ? fmt::format("frame {} object {}", c->frame, c->object ? show(*c->object) : "all")
             : "none";
}

std::string show(const std::optional<env::ExtractCheck>& c) {
    return c ? fmt::format("frame {} second {} text {}", c->frame, show(c->second), show(c->text))
             : "none";
}

std::string show(const std::optional<env::DumpWorld>& d) {
    // The text is quoted so that trimming of the name shows.
    return d ? fmt::format("\"{}\" frame {} interval {}", d->text, d->frame, d->interval) : "none";
}

std::string show(const std::optional<env::NearCheck>& c) {
    if (!c) return "none";
    std::string more;
    // Each extra number gets its own leading space; an empty list adds nothing after the quoted
    // text.
    for (auto n : c->more) more += " " + std::to_string(n);
    return fmt::format("{} {} \"{}\"{}", c->first, c->second, c->text, more);
}

// A test turned on through the visibility log is shown apart from a plain on, so the two sources
// can be told apart.
std::string show(env::DynTest t) {
    return t.on ? (t.from_vis_log ? "on (visibility log)" : "on") : "off";
}

// How each variable is read, as the table of switches says.
using Reader = std::function<std::string(Raw)>;
// Maps each variable name to the parser and arguments its accessor uses, so a table row exercises
// the parsing without touching the environment. The map is built on the first call as a
// function-local static.
const std::map<std::string, Reader>& readers() {
    // For QV_OBSERVE_N the final false leaves the text untrimmed: " 8" falls back to the default
    // 4. QV_DYN_INFO is read without that argument and trims " 8" to 8.
    static const std::map<std::string, Reader> m = {
        {"QV_PEEK", [](Raw r) { return show(env::parse_peek(r)); }},
        {"QV_OBSERVE_INPUT", [](Raw r) { return show(env::presence(r)); }},
        {"QV_OBSERVE_N", [](Raw r) { return show(env::number(r, 64, 4, false)); }},
        {"QV_DEBUG_BG", [](Raw r) { return show(env::presence(r)); }},
        {"QV_RESTORE_EACH", [](Raw r) { return show(env::presence(r)); }},
        {"QV_INTERP_STEPS", [](Raw r) { return show(uint64_t{env::parse_interp_steps(r)}); }},
        {"QV_DUMP_TEXTURES", [](Raw r) { return show(env::parse_folder(r)); }},
        {"QV_DYN_CULL", [](Raw r) { return show(env::parse_text(r)); }},
        {"QV_NATIVE", [](Raw r) { return show(env::parse_native(r)); }},
        {"QV_CAMERA_NEAR", [](Raw r) { return show(env::parse_on_unless_off(r)); }},
        {"QV_CAMERA_MIRROR", [](Raw r) { return show(env::parse_on_unless_off(r)); }},
        {"QV_CAMERA_LOG", [](Raw r) { return show(env::parse_unless_blank(r)); }},
        {"QV_CAMERA_PROBE", [](Raw r) { return show(env::optional_number(r, 64)); }},
        {"QV_NATIVE_PROBE", [](Raw r) { return show(env::optional_number(r, 64)); }},
        {"QV_NATIVE_CAMLOG", [](Raw r) { return show(env::parse_above_zero(r, 64)); }},
        {"QV_NATIVE_VIS", [](Raw r) { return show(env::word_flag(r, "lists")); }},
        {"QV_NATIVE_VIS_NOLIST", [](Raw r) { return show(env::word_flag(r, "last")); }},
        {"QV_NATIVE_VIS_CELLCHECK", [](Raw r) { return show(env::word_flag(r, "1")); }},
        {"QV_NATIVE_VIS_SCALE", [](Raw r) { return show(env::default_on(r)); }},
        {"QV_NATIVE_VIS_LOG", [](Raw r) { return show(env::not_zero(r)); }},
        {"QV_NATIVE_SKY_LOG", [](Raw r) { return show(env::word_flag(r, "1")); }},
        {"QV_NATIVE_GROUNDED", [](Raw r) { return show(env::default_on(r)); }},
        {"QV_NATIVE_DYNAMICS", [](Raw r) { return show(env::default_on(r)); }},
        {"QV_MENU_PROBE", [](Raw r) { return show(env::presence(r)); }},
        {"QV_VISEDIT_LOG", [](Raw r) { return show(env::number(r, 8, 0)); }},
        {"QV_VISEDIT_TEST_HIGHLIGHT", [](Raw r) { return show(env::parse_visedit_highlight(r)); }},
        {"QV_VISEDIT_TEST_EDIT", [](Raw r) { return show(env::parse_visedit_test_edit(r)); }},
        {"QV_NATIVE_DYN_VIS", [](Raw r) { return show(env::default_on(r)); }},
        {"QV_DYN_VIS_PROBE", [](Raw r) { return show(env::optional_number(r, 64)); }},
        {"QV_DYN_PROBE", [](Raw r) { return show(env::optional_number(r, 64)); }},
        {"QV_DYN_PROBE_BOX", [](Raw r) { return show(env::parse_probe_box(r)); }},
        {"QV_DYN_INFO", [](Raw r) { return show(env::number(r, 32, 0)); }},
        {"QV_DYN_HIDE", [](Raw r) { return mask(env::parse_kind_mask(r)); }},
        {"QV_SMOKE", [](Raw r) { return show(env::parse_smoke(r)); }},
        {"QV_SMOKE_LOG", [](Raw r) { return show(env::parse_smoke_log(r)); }},
        {"QV_DYN_CHECK", [](Raw r) { return show(env::parse_dyn_check(r)); }},
        {"QV_DYN_INTERP_CHECK", [](Raw r) { return show(env::parse_dyn_check(r)); }},
        {"QV_EXTRACT_CHECK", [](Raw r) { return show(env::parse_extract_check(r)); }},
        {"QV_DUMP_WORLD", [](Raw r) { return show(env::parse_dump_world(r)); }},
        {"QV_NEAR_CHECK", [](Raw r) { return show(env::parse_near_check(r)); }},
    };
    return m;
}

// One table row: the variable to look up, the raw value handed to its reader, and the text the
// reader must produce.
struct Case {
    const char* variable;
    Raw raw;  // nothing: unset
    const char* expected;
};

// A name missing from readers() stops the test at the assertion. A wrong result is reported with
// the variable and its quoted raw value, or "unset", and the loop goes on to the next row.
void check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        auto it = readers().find(c.variable);
        ASSERT_NE(it, readers().end()) << c.variable;
        EXPECT_EQ(it->second(c.raw), c.expected)
            << c.variable << " = " << (c.raw ? "\"" + std::string(*c.raw) + "\"" : "unset");
    }
}

// An empty Raw models a variable that is not set, which readers treat differently from one set to
// the empty string; QV_OBSERVE_INPUT shows the difference.
constexpr Raw unset = std::nullopt;

// Rows where similar-looking rules part ways. default_on trims and only a lone 0 turns it off, so
// "00" stays on. word_flag needs its exact word, so "on" is not "1". not_zero turns on for any
// text but 0. QV_DYN_HIDE traces 1 to 0x2 and 3 to 0x8, skips x, and puts 40 on bit 31, giving
// 0x8000000a.
TEST(Env, EdgeCasesOfTheSwitchTable) {
    // In QV_PEEK the count "10" is read as hex, giving 16, and "word", which has no frame and
    // address, is dropped while the other items stay.
    check({
        {"QV_NATIVE_VIS_SCALE", " 0 ", "off"},
        {"QV_NATIVE_VIS_SCALE", "00", "on"},
        {"QV_NATIVE_SKY_LOG", "on", "off"},
        {"QV_NATIVE_VIS_LOG", "on", "on"},
        {"QV_NATIVE", "Native", "not given"},
        {"QV_OBSERVE_N", " 8", "4"},
        {"QV_DYN_INFO", " 8", "8"},
        {"QV_DYN_HIDE", "1,3,x,40", "0x8000000a"},
        {"QV_SMOKE", "hide,noorder", "ordering off dissolving on hidden on"},
        {"QV_SMOKE", "Hide", "ordering on dissolving on hidden off"},
        {"QV_DUMP_WORLD", "world", "\"world\" frame 1700 interval 1"},
        {"QV_DUMP_WORLD", "world,10,0", "\"world\" frame 10 interval 1"},
        {"QV_DYN_CHECK", "x", "frame 1500 object all"},
        {"QV_PEEK", "100:*A0,200:0x12:10,word",
         "[frame 100 *0xa0 count 64][frame 200 0x12 count 16]"},
    });
}

// presence only asks whether the variable is set, so an empty, blank, "0" or "off" value all count
// as on.
TEST(Env, PresenceFlags) {
    check({
        {"QV_OBSERVE_INPUT", unset, "off"},
        {"QV_OBSERVE_INPUT", "", "on"},
        {"QV_OBSERVE_INPUT", "0", "on"},
        {"QV_DEBUG_BG", " ", "on"},
        {"QV_RESTORE_EACH", "off", "on"},
        {"QV_MENU_PROBE", unset, "off"},
    });
}

// word_flag compares the trimmed value with one exact, case-sensitive word, so "Lists", "lists,"
// and "01" are off. default_on is on unless the trimmed value is "0". not_zero is off when the
// variable is unset or its trimmed value is "0", and on for anything else, including the empty
// string and "0.0".
TEST(Env, WordDefaultOnAndNotZeroFlags) {
    check({
        {"QV_NATIVE_VIS", "lists", "on"},
        {"QV_NATIVE_VIS", " lists\t", "on"},
        {"QV_NATIVE_VIS", "Lists", "off"},
        {"QV_NATIVE_VIS", "lists,", "off"},
        {"QV_NATIVE_VIS", unset, "off"},
        {"QV_NATIVE_VIS_NOLIST", "last", "on"},
        {"QV_NATIVE_VIS_NOLIST", "lists", "off"},
        {"QV_NATIVE_VIS_CELLCHECK", "1", "on"},
        {"QV_NATIVE_VIS_CELLCHECK", "01", "off"},
        {"QV_NATIVE_SKY_LOG", "1", "on"},
        {"QV_NATIVE_SKY_LOG", "", "off"},
        {"QV_NATIVE_VIS_SCALE", unset, "on"},
        {"QV_NATIVE_VIS_SCALE", "", "on"},
        {"QV_NATIVE_VIS_SCALE", "off", "on"},
        {"QV_NATIVE_VIS_SCALE",
         "\xC2\xA0"
         "0\xE3\x80\x80",
         "off"},  // no-break and ideographic spaces
        {"QV_NATIVE_GROUNDED", "0", "off"},
        {"QV_NATIVE_DYNAMICS", "false", "on"},
        {"QV_NATIVE_DYN_VIS", "0", "off"},
        {"QV_NATIVE_VIS_LOG", unset, "off"},
        {"QV_NATIVE_VIS_LOG", "", "on"},
        {"QV_NATIVE_VIS_LOG", " 0", "off"},
        {"QV_NATIVE_VIS_LOG", "0.0", "on"},
    });
}

// parse_on_unless_off is on unless the trimmed value is "0" or "off", so "no" and "" stay on.
// parse_native takes 1, on or native as on and 0, off or glide as off, compared case-sensitively
// after trimming. Anything else, the empty string included, is not given.
TEST(Env, OnOffWords) {
    check({
        {"QV_CAMERA_MIRROR", "1", "on"},
        {"QV_CAMERA_MIRROR", " on ", "on"},
        {"QV_CAMERA_MIRROR", "0", "off"},
        {"QV_CAMERA_MIRROR", " off ", "off"},
        {"QV_CAMERA_MIRROR", "ON", "on"},
        {"QV_CAMERA_MIRROR", "", "on"},
        {"QV_NATIVE", "yes", "not given"},
        {"QV_NATIVE", "", "not given"},
        {"QV_NATIVE", unset, "not given"},
        {"QV_NATIVE", "native", "on"},
        {"QV_NATIVE", "glide", "off"},
        {"QV_NATIVE", "on", "on"},
        {"QV_NATIVE", "0", "off"},
        {"QV_NATIVE", "Glide", "not given"},
        {"QV_CAMERA_NEAR", unset, "on"},
        {"QV_CAMERA_NEAR", "off", "off"},
        {"QV_CAMERA_NEAR", "0", "off"},
        {"QV_CAMERA_NEAR", "no", "on"},
        {"QV_CAMERA_MIRROR", " off", "off"},
        {"QV_CAMERA_MIRROR", "1", "on"},
    });
}

// Each reader falls back to its default on any text it cannot take. QV_OBSERVE_N is untrimmed,
// allows a leading plus but not a bare one, and refuses "-0" and hex; 18446744073709551615 parses,
// one more overflows to the default 4. QV_INTERP_STEPS reads 32 bits and then holds the result at
// 1000, so 4294967295 gives 1000 while 4294967296 gives 0. QV_VISEDIT_LOG has 8 bits, so 256 gives
// 0. optional_number gives none on failure, and parse_above_zero also turns 0 and "-3" into none.
TEST(Env, Numbers) {
    check({
        {"QV_OBSERVE_N", unset, "4"},
        {"QV_OBSERVE_N", "8", "8"},
        {"QV_OBSERVE_N", "8 ", "4"},  // not trimmed
        {"QV_OBSERVE_N", "+8", "8"},
        {"QV_OBSERVE_N", "+", "4"},
        {"QV_OBSERVE_N", "-0", "4"},
        {"QV_OBSERVE_N", "0x10", "4"},
        {"QV_OBSERVE_N", "18446744073709551615", "18446744073709551615"},
        {"QV_OBSERVE_N", "18446744073709551616", "4"},
        {"QV_OBSERVE_N", "0", "0"},
        {"QV_INTERP_STEPS", "4294967295", "1000"},  // held to the most a step draws
        {"QV_INTERP_STEPS", "1000", "1000"},
        {"QV_INTERP_STEPS", "1001", "1000"},
        {"QV_INTERP_STEPS", "4294967296", "0"},
        {"QV_INTERP_STEPS", " 3", "0"},
        {"QV_INTERP_STEPS", "3", "3"},
        {"QV_VISEDIT_LOG", "255", "255"},
        {"QV_VISEDIT_LOG", "256", "0"},
        {"QV_VISEDIT_LOG", " 2 ", "2"},
        {"QV_DYN_INFO", "", "0"},
        {"QV_DYN_INFO", "1.5", "0"},
        {"QV_DYN_INFO", "007", "7"},
        {"QV_CAMERA_PROBE", unset, "none"},
        {"QV_CAMERA_PROBE", "0", "0"},
        {"QV_CAMERA_PROBE", " 12 ", "12"},
        {"QV_CAMERA_PROBE", "twelve", "none"},
        {"QV_NATIVE_PROBE", "+5", "5"},
        {"QV_NATIVE_CAMLOG", "0", "none"},
        {"QV_NATIVE_CAMLOG", "3", "3"},
        {"QV_NATIVE_CAMLOG", "-3", "none"},
        {"QV_DYN_VIS_PROBE", "99999999999", "99999999999"},
        {"QV_DYN_PROBE", "", "none"},
    });
}

// parse_folder trims and gives none for an empty result. parse_text trims but keeps an empty value
// as an empty text, so only an unset variable is none. parse_unless_blank gives none for a blank
// value but keeps any other value exactly as written.
TEST(Env, Texts) {
    check({
        {"QV_DUMP_TEXTURES", unset, "none"},
        {"QV_DUMP_TEXTURES", "", "none"},
        {"QV_DUMP_TEXTURES", "  ", "none"},
        {"QV_DUMP_TEXTURES", " C:\\dump ", "\"C:\\dump\""},
        {"QV_DYN_CULL", unset, "none"},
        {"QV_DYN_CULL", "", "\"\""},
        {"QV_DYN_CULL", " a b ", "\"a b\""},
        {"QV_CAMERA_LOG", unset, "none"},
        {"QV_CAMERA_LOG", " \t", "none"},
        {"QV_CAMERA_LOG", " cam.txt ", "\" cam.txt \""},  // kept unchanged
    });
}

// The records split at commas. A highlight needs two numbers of 16 bits each, so 65536 fails. An
// edit needs exactly six fields, with its fifth field held to 16 bits so 70000 fails, and it reads
// a last 6 as on and 0 as off. The probe box skips items that are not plain fractions and needs
// exactly four left. The smoke log skips non-numbers and ignores numbers past its second. The dyn
// check keeps positions: a bad frame falls back to 1500 while the object after it still counts.
TEST(Env, Records) {
    // QV_EXTRACT_CHECK keeps all the text after the second comma, trimmed. QV_DUMP_WORLD falls
    // back to frame 1700 and interval 1 for fields it cannot use. QV_NEAR_CHECK needs two numbers
    // and a non-empty text, then gathers further numbers and skips non-numbers.
    check({
        {"QV_VISEDIT_TEST_HIGHLIGHT", "3,4", "3,4"},
        {"QV_VISEDIT_TEST_HIGHLIGHT", " 3 , 4 ", "3,4"},
        {"QV_VISEDIT_TEST_HIGHLIGHT", "3", "none"},
        {"QV_VISEDIT_TEST_HIGHLIGHT", "3,4,5",
         "none"},  // the rest after the first "," is one number
        {"QV_VISEDIT_TEST_HIGHLIGHT", "65535,0", "65535,0"},
        {"QV_VISEDIT_TEST_HIGHLIGHT", "65536,0", "none"},
        {"QV_VISEDIT_TEST_EDIT", "1,2,3,4,5,6", "1 2,3,4,5 on"},
        {"QV_VISEDIT_TEST_EDIT", "99999999999,0,0,0,65535,0", "99999999999 0,0,0,65535 off"},
        {"QV_VISEDIT_TEST_EDIT", "1,2,3,4,5", "none"},
        {"QV_VISEDIT_TEST_EDIT", "1,2,3,4,5,6,7", "none"},
        {"QV_VISEDIT_TEST_EDIT", "1,2,x,4,5,6", "none"},
        {"QV_VISEDIT_TEST_EDIT", "1,2,3,4,70000,6", "none"},
        {"QV_DYN_PROBE_BOX", "1,2.5,-3,.5", "1 2.5 -3 0.5"},
        {"QV_DYN_PROBE_BOX", "1,x,2,3,4", "1 2 3 4"},
        {"QV_DYN_PROBE_BOX", "1,2,3", "none"},
        {"QV_DYN_PROBE_BOX", "1,2,3,4,5", "none"},
        {"QV_DYN_PROBE_BOX", "1e3,2,3,4", "none"},  // 1e3 is passed over: three remain
        {"QV_DYN_PROBE_BOX", "1.,+2,3,4", "1 2 3 4"},
        {"QV_DYN_PROBE_BOX", unset, "none"},
        {"QV_DYN_HIDE", unset, "0x0"},
        {"QV_DYN_HIDE", "0", "0x1"},
        {"QV_DYN_HIDE", " 31 , 30", "0xc0000000"},
        {"QV_DYN_HIDE", "99999999999999999999", "0x0"},
        {"QV_SMOKE", unset, "ordering on dissolving on hidden off"},
        {"QV_SMOKE", " nodissolve , noorder ", "ordering off dissolving off hidden off"},
        {"QV_SMOKE", "hide noorder", "ordering on dissolving on hidden off"},
        {"QV_SMOKE_LOG", unset, "none"},
        {"QV_SMOKE_LOG", "", "from 0 to no end"},
        {"QV_SMOKE_LOG", "5", "from 5 to no end"},
        {"QV_SMOKE_LOG", "x,5,9", "from 5 to 9"},
        {"QV_SMOKE_LOG", "5,9,12", "from 5 to 9"},
        {"QV_DYN_CHECK", unset, "none"},
        {"QV_DYN_CHECK", "", "frame 1500 object all"},
        {"QV_DYN_CHECK", "200", "frame 200 object all"},
        {"QV_DYN_CHECK", "200,7", "frame 200 object 7"},
        {"QV_DYN_CHECK", "x,7", "frame 1500 object 7"},
        {"QV_DYN_CHECK", "200,y", "frame 200 object all"},
        {"QV_DYN_INTERP_CHECK", " 10 , 3 ", "frame 10 object 3"},
        {"QV_EXTRACT_CHECK", unset, "none"},
        {"QV_EXTRACT_CHECK", "x", "frame 1500 second none text none"},
        {"QV_EXTRACT_CHECK", "100,5,meshes", "frame 100 second 5 text \"meshes\""},
        {"QV_EXTRACT_CHECK", "100,,", "frame 100 second none text none"},
        {"QV_EXTRACT_CHECK", "100,z, a,b ", "frame 100 second none text \"a,b\""},
        {"QV_DUMP_WORLD", unset, "none"},
        {"QV_DUMP_WORLD", " out ,20,5", "\"out\" frame 20 interval 5"},
        {"QV_DUMP_WORLD", "out,x,y", "\"out\" frame 1700 interval 1"},
        {"QV_NEAR_CHECK", unset, "none"},
        {"QV_NEAR_CHECK", "1,2,car", "1 2 \"car\""},
        {"QV_NEAR_CHECK", "1,2,car,5,x,6", "1 2 \"car\" 5 6"},
        {"QV_NEAR_CHECK", "1,2", "none"},
        {"QV_NEAR_CHECK", "1,2,", "none"},
        {"QV_NEAR_CHECK", "1,b,car", "none"},
    });
}

// Each peek item is frame:address[:count], with every part trimmed. The frame is decimal, while
// the address and count are hex with or without 0x, and a leading * marks the address as indirect.
// The count is 64 when it is missing, empty or unreadable. An item with an address over 32 bits or
// an unreadable part is left out of the list.
TEST(Env, PeekItems) {
    check({
        {"QV_PEEK", unset, "none"},
        {"QV_PEEK", "", "none"},
        {"QV_PEEK", "5:ffffffff", "[frame 5 0xffffffff count 64]"},
        {"QV_PEEK", "5:100000000", "none"},  // above 32 bits
        {"QV_PEEK", "5:*0x10:0x20", "[frame 5 *0x10 count 32]"},
        {"QV_PEEK", "5:10:zz", "[frame 5 0x10 count 64]"},
        {"QV_PEEK", " 7 : *a0 : 20 ", "[frame 7 *0xa0 count 32]"},  // each part trimmed
        {"QV_PEEK", "5:10:", "[frame 5 0x10 count 64]"},
        {"QV_PEEK", "x:10,6:", "none"},
        {"QV_PEEK", " 7:1a , 8:2B:3 ", "[frame 7 0x1a count 64][frame 8 0x2b count 3]"},
        {"QV_PEEK", "0x7:1", "none"},  // the frame is decimal
    });
    // parse_peek_item reads one item alone. Its address_word holds the kIndirect bit ORed with the
    // address, and indirect() reports that bit.
    auto p = env::parse_peek_item("100:*A0").value();
    EXPECT_TRUE(p.indirect());
    EXPECT_EQ(p.address_word, env::Peek::kIndirect | 0xA0);
}

// has_word splits at commas, trims each entry and looks for an exact match; "bb" does not match
// "b". Unset and empty values hold no "b", while "," yields empty entries, so the empty word is
// found.
TEST(Env, WordSets) {
    EXPECT_TRUE(env::has_word("a, b ,c", "b"));
    EXPECT_FALSE(env::has_word("a,bb", "b"));
    EXPECT_FALSE(env::has_word(unset, "b"));
    EXPECT_FALSE(env::has_word("", "b"));
    EXPECT_TRUE(env::has_word(",", ""));
}

// A set visibility-log variable whose trimmed value is not "0" turns the test on from that log,
// whatever the second variable holds. Otherwise the second variable decides: "1" turns the test
// on, while "2" or unset leaves it off.
TEST(Env, MovingObjectTest) {
    struct TestCase {
        Raw vis_log, dyn_test;
        const char* expected;
    } cases[] = {
        {unset, unset, "off"},
        {unset, "1", "on"},
        {unset, "2", "off"},
        {"0", "1", "on"},
        {" 0 ", unset, "off"},
        {"on", unset, "on (visibility log)"},
        {"", "0", "on (visibility log)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(env::parse_dyn_test(c.vis_log, c.dyn_test)), c.expected);
}

// trim strips Unicode white space from both ends, not only ASCII, and leaves characters that are
// not white space. parse_decimal refuses values above its bit width and more than one sign.
// parse_hex takes an optional 0x, which must be followed by digits, and no sign. parse_fraction
// needs at least one digit and at most one point. split_list trims entries and keeps the empty
// ones.
TEST(Env, ReadingRules) {
    EXPECT_EQ(env::trim(" \t\r\n x y \v\f"), "x y");
    EXPECT_EQ(env::trim("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
    EXPECT_EQ(env::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(env::trim("   "), "");
    EXPECT_EQ(env::parse_decimal("255", 8), 255u);
    EXPECT_EQ(env::parse_decimal("256", 8), std::nullopt);
    EXPECT_EQ(env::parse_decimal("++1", 8), std::nullopt);
    EXPECT_EQ(env::parse_hex("0x", 32), std::nullopt);
    EXPECT_EQ(env::parse_hex("0xFfFf", 16), 0xFFFFu);
    EXPECT_EQ(env::parse_hex("+1", 32), std::nullopt);
    EXPECT_EQ(env::parse_fraction("-"), std::nullopt);
    EXPECT_EQ(env::parse_fraction("."), std::nullopt);
    EXPECT_EQ(env::parse_fraction("1.2.3"), std::nullopt);
    EXPECT_EQ(env::parse_fraction("-0.25"), -0.25);
    EXPECT_EQ(env::split_list(" a ,, b"), (std::vector<std::string_view>{"a", "", "b"}));
}

// Eight threads call get() at once on a switch whose builder sleeps, so several threads arrive
// while the first is still computing. The builder must still run once, and every thread must get a
// reference to the same stored string.
TEST(Env, SwitchIsComputedOnceAcrossThreads) {
    static std::atomic<int> calls{0};
    // The unary plus turns the capture-less lambda into a plain function pointer. constinit makes
    // the switch's own initialization constant, so the builder can only run later, from get().
    static constinit env::EnvSwitch<std::string> sw(+[] {
        ++calls;
        // The pause widens the window in which other threads reach get() before the first result
        // is stored.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("value");
    });
    std::vector<std::thread> threads;
    std::vector<const std::string*> seen(8);
    // Each thread writes only its own slot of seen, so no lock is needed; the joins below order
    // those writes before the checks.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &sw.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 1);
    for (auto* s : seen) {
        EXPECT_EQ(s, seen[0]);
        EXPECT_EQ(*s, "value");
    }
}

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    // The final 1 makes setenv replace any value the variable already has.
    setenv(name, value, 1);
#endif
}

void unset_env(const char* name) {
#if defined(_WIN32)
    // On Windows, giving _putenv_s an empty value removes the variable.
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// read returns the value exactly as set, spaces included. It tells an empty value apart from a
// missing one and reports bytes that are not valid UTF-8 as unset.
TEST(Env, ReadsTheEnvironment) {
    set_env("QV_TEST_READ", " text ");
    EXPECT_EQ(env::read("QV_TEST_READ"), " text ");
    set_env("QV_TEST_READ", "");
    EXPECT_EQ(env::read("QV_TEST_READ"), "");
    unset_env("QV_TEST_READ");
    EXPECT_EQ(env::read("QV_TEST_READ"), std::nullopt);
#if !defined(_WIN32)
    set_env("QV_TEST_READ", "bad \xFF byte");  // not valid Unicode: counts as unset
    EXPECT_EQ(env::read("QV_TEST_READ"), std::nullopt);
    unset_env("QV_TEST_READ");
#endif
}

// The accessors read their own variables, once: set them all, read them, change them, read
// again.
TEST(Env, AccessorsReadTheirVariablesOnce) {
    // The trace file starts with old text so the test can show that opening it empties the file.
    testing::TempDir dir;
    auto trace_path = dir / "state.txt";
    testing::write_file(trace_path, std::string("old contents"));
    // Every accessor's variable gets a value here. QV_STATE_TRACE is padded with spaces around the
    // path and must still open. QV_IOLOG points into a folder that does not exist, so its file
    // cannot be made.
    const std::pair<const char*, std::string> values[] = {
        {"QV_PEEK", "100:*A0,200:0x12:10,word"},
        {"QV_OBSERVE_INPUT", ""},
        {"QV_OBSERVE_N", "8"},
        {"QV_STATE_TRACE", " " + trace_path.string() + " "},
        {"QV_IOLOG", (dir / "missing" / "io.txt").string()},
        {"QV_DEBUG_BG", "0"},
        {"QV_RESTORE_EACH", "x"},
        {"QV_INTERP_STEPS", "3"},
        {"QV_DUMP_TEXTURES", " tex "},
        {"QV_DYN_CULL", " c "},
        {"QV_NATIVE", "glide"},
        {"QV_CAMERA_NEAR", "off"},
        {"QV_CAMERA_MIRROR", "0"},
        {"QV_CAMERA_LOG", " log "},
        {"QV_CAMERA_PROBE", "0"},
        {"QV_NATIVE_PROBE", "11"},
        {"QV_NATIVE_CAMLOG", "12"},
        {"QV_NATIVE_VIS", "lists"},
        {"QV_NATIVE_VIS_NOLIST", "last"},
        {"QV_NATIVE_VIS_CELLCHECK", "1"},
        {"QV_NATIVE_VIS_SCALE", "0"},
        {"QV_NATIVE_VIS_LOG", "0"},
        {"QV_NATIVE_SKY_LOG", "1"},
        {"QV_NATIVE_GROUNDED", "0"},
        {"QV_NATIVE_DYNAMICS", "0"},
        {"QV_MENU_PROBE", ""},
        {"QV_VISEDIT_LOG", "2"},
        {"QV_VISEDIT_TEST_HIGHLIGHT", "3,4"},
        {"QV_VISEDIT_TEST_EDIT", "1,2,3,4,5,0"},
        {"QV_NATIVE_DYN_VIS", "0"},
        {"QV_DYN_VIS_PROBE", "13"},
        {"QV_DYN_PROBE", "14"},
        {"QV_DYN_PROBE_BOX", "1,2,3,4"},
        {"QV_DYN_INFO", " 8"},
        {"QV_DYN_HIDE", "1,3,x,40"},
        {"QV_NATIVE_DYN_TEST", "1"},
        {"QV_SMOKE", "hide,noorder"},
        {"QV_SMOKE_LOG", "5,9"},
        {"QV_DYN_CHECK", "x"},
        {"QV_DYN_INTERP_CHECK", "7,8"},
        {"QV_EXTRACT_CHECK", "1,2,t"},
        {"QV_DUMP_WORLD", "world,10,0"},
        {"QV_NEAR_CHECK", "1,2,car"},
    };
    for (const auto& [name, value] : values) set_env(name, value.c_str());
    // Set after the loop so it replaces the 3 from the table; 5000 is over the limit of 1000 and
    // must produce the second warning.
    set_env("QV_INTERP_STEPS", "5000");  // held to the most, which the log says

    // Calls every accessor in a fixed order and renders each result through the same show
    // overloads, so whole snapshots can be compared. The two file accessors are shown only as
    // whether a file was opened.
    auto snapshot = [] {
        std::vector<std::string> s = {
            show(env::peek()),
            show(env::observe_input()),
            show(env::observe_n()),
            show(env::state_trace() != nullptr),
            show(env::io_log() != nullptr),
            show(env::debug_bg()),
            show(env::restore_each()),
            show(uint64_t{env::interp_steps()}),
            env::dump_textures() ? env::dump_textures()->string() : "none",
            show(env::dyn_cull()),
            show(env::native()),
            show(env::camera_near()),
            show(env::camera_mirror()),
            show(env::camera_log()),
            show(env::camera_probe()),
            show(env::native_probe()),
            show(env::native_camlog()),
            show(env::native_vis()),
            show(env::native_vis_nolist()),
            show(env::native_vis_cellcheck()),
            show(env::native_vis_scale()),
            show(env::native_vis_log()),
            show(env::native_sky_log()),
            show(env::native_grounded()),
            show(env::native_dynamics()),
            show(env::menu_probe()),
            show(uint64_t{env::visedit_log()}),
            show(env::visedit_test_highlight()),
            show(env::visedit_test_edit()),
            show(env::native_dyn_vis()),
            show(env::dyn_vis_probe()),
            show(env::dyn_probe()),
            show(env::dyn_probe_box()),
            show(uint64_t{env::dyn_info()}),
            mask(env::dyn_hide()),
            show(env::dyn_test()),
            show(env::smoke()),
            show(env::smoke_log()),
            show(env::dyn_check()),
            show(env::dyn_interp_check()),
            show(env::extract_check()),
            show(env::dump_world()),
            show(env::near_check()),
        };
        return s;
    };
    // The expected texts follow the table's rules. QV_DEBUG_BG and QV_RESTORE_EACH are presence
    // flags, so "0" and "x" read on. The I/O log that could not be made shows off, and the dump
    // interval of 0 becomes 1.
    const std::vector<std::string> expected = {
        "[frame 100 *0xa0 count 64][frame 200 0x12 count 16]",
        "on",
        "8",
        "on",
        "off",
        "on",
        "on",
        "1000",
        "tex",
        "\"c\"",
        "off",
        "off",
        "off",
        "\" log \"",
        "0",
        "11",
        "12",
        "on",
        "on",
        "on",
        "off",
        "off",
        "on",
        "off",
        "off",
        "on",
        "2",
        "3,4",
        "1 2,3,4,5 off",
        "off",
        "13",
        "14",
        "1 2 3 4",
        "8",
        "0x8000000a",
        "on",
        "ordering off dissolving on hidden on",
        "from 5 to 9",
        "frame 1500 object all",
        "frame 7 object 8",
        "frame 1 second 2 text \"t\"",
        "\"world\" frame 10 interval 1",
        "1 2 \"car\"",
    };
    // The first reads say what is not taken as written: the I/O log that cannot be made and the
    // held step count, each once.
    std::vector<std::string> first;
    // logged collects what the runtime logs while the lambda runs. The two warnings come in the
    // order the snapshot calls io_log and interp_steps.
    const auto log = runtime::testing::logged([&] { first = snapshot(); });
    EXPECT_EQ(first, expected);
    const std::string io = (dir / "missing" / "io.txt").string();
    // The reason is built from std::generic_category's text for ENOENT, so the expected line
    // follows whatever wording the platform's library uses.
    EXPECT_EQ(log, fmt::format("WARN  QV_IOLOG={}: cannot create the file ({}); no I/O log is written\n"
                               "WARN  QV_INTERP_STEPS=5000: the most is 1000; 1000 in-between frames per step are in "
                               "force\n",
                               io, std::generic_category().message(ENOENT)));

    // The state trace file was emptied and takes writes; others may read it meanwhile.
    env::state_trace()->write("frame 1\n");
    {
        // Holding the trace file's mutex lets several write_locked calls add one unbroken line.
        std::lock_guard lock(env::state_trace()->mutex());
        env::state_trace()->write_locked("frame ");
        env::state_trace()->write_locked("2\n");
    }
    // Reading the file back shows both writes in order, with the old contents gone.
    auto written = testing::read_file(trace_path);
    EXPECT_EQ(std::string(written.begin(), written.end()), "frame 1\nframe 2\n");

    // A variable first read with one value keeps it, and nothing is said again.
    for (const auto& [name, value] : values) set_env(name, "0");
    // Pointing the trace at a new file checks that the accessor does not reopen: other.txt must
    // never be created.
    set_env("QV_STATE_TRACE", (dir / "other.txt").string().c_str());
    // The second snapshot must equal the first and log nothing, because each accessor keeps the
    // result of its first read.
    EXPECT_EQ(runtime::testing::logged([&] { EXPECT_EQ(snapshot(), expected); }), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "other.txt"));
    // Removes the variables so that later tests in the process do not see them.
    for (const auto& [name, value] : values) unset_env(name);
}

// The lines of values not taken as written name the variable, its value, why, and what is in
// force; none for a value taken as written or an unset variable.
TEST(Env, ValuesNotTakenAsWrittenAreSaid) {
    // adjusted_line writes name=value, then the reason after a colon, then what is in force after
    // a semicolon.
    EXPECT_EQ(env::adjusted_line("QV_X", "7", "why", "3 is in force"), "QV_X=7: why; 3 is in force");
    const std::string not_number =
        ": not a whole number from 0 to 4294967295; no in-between frames are drawn in fixed mode (0)";
    // interp_steps_line gives no line for an unset variable or for any value taken as written, a
    // leading plus included. Values over 1000 report the cap, and anything that does not parse
    // reports that 0 is used.
    const std::pair<Raw, std::optional<std::string>> steps[] = {
        {unset, std::nullopt},
        {"0", std::nullopt},
        {"1000", std::nullopt},
        {"+12", std::nullopt},
        {"1001", "QV_INTERP_STEPS=1001: the most is 1000; 1000 in-between frames per step are in force"},
        {"4294967295", "QV_INTERP_STEPS=4294967295: the most is 1000; 1000 in-between frames per step are in force"},
        {"4294967296", "QV_INTERP_STEPS=4294967296" + not_number},
        {"abc", "QV_INTERP_STEPS=abc" + not_number},
        {" 5", "QV_INTERP_STEPS= 5" + not_number},  // this switch is not trimmed
        {"", "QV_INTERP_STEPS=" + not_number},
    };
    // The streamed text labels a failing row, with "(unset)" for the missing variable.
    for (const auto& [raw, line] : steps) EXPECT_EQ(env::interp_steps_line(raw), line) << raw.value_or("(unset)");

    const std::string words = "1, on, native, 0, off or glide";
    // on_off_line builds its line from the accepted words and the name of the setting that stays
    // in force. Only a set value that parse_native does not accept, the empty string included,
    // gets a line.
    const std::pair<Raw, std::optional<std::string>> native[] = {
        {unset, std::nullopt},
        {"native", std::nullopt},
        {" off ", std::nullopt},
        {"Glide", "QV_NATIVE=Glide: not 1, on, native, 0, off or glide; [graphics] renderer stays in force"},
        {"", "QV_NATIVE=: not 1, on, native, 0, off or glide; [graphics] renderer stays in force"},
    };
    for (const auto& [raw, line] : native)
        EXPECT_EQ(env::on_off_line("QV_NATIVE", raw, env::parse_native(raw), words, "[graphics] renderer"), line)
            << raw.value_or("(unset)");
}

// make returns the reason a file could not be opened as an error text, and an empty name gets its
// own message. create only returns a null pointer on failure.
TEST(Env, TraceFileCreation) {
    testing::TempDir dir;
    // A file that cannot be made gives the system's reason.
    auto refused = env::TraceFile::make((dir / "no" / "such" / "f.txt").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::generic_category().message(ENOENT));
    refused = env::TraceFile::make("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the file name is empty");
    EXPECT_EQ(env::TraceFile::create(""), nullptr);
    EXPECT_EQ(env::TraceFile::create((dir / "no" / "such" / "f.txt").string()), nullptr);
    EXPECT_EQ(env::TraceFile::create(dir.path().string()), nullptr);  // a folder
    auto path = dir / "t.txt";
    testing::write_file(path, std::string("previous"));
    // Opening an existing file truncates it, so the earlier text is gone before anything is
    // written.
    auto f = env::TraceFile::create(path.string());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(testing::read_file(path).size(), 0u);
    // The write can be read back from the file straight after the call, before the TraceFile is
    // destroyed.
    f->write("abc");
    auto b = testing::read_file(path);
    EXPECT_EQ(std::string(b.begin(), b.end()), "abc");
}

}  // namespace
}  // namespace qv
