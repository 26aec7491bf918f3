/*
 * Checks the settings reader and writer from raw text up to the file on disk. Most cases put a
 * text through parse and compare the record and the exact list of warnings; writer cases read back
 * what to_text or crt_text made. File cases work in a TempDir and check the files left in it by
 * name and bytes with names_in and file_text. They cover load's set-aside, save's whole-file
 * replacement, rewrite's .old copies, and a python3 configparser run that reads the same keys and
 * writes a file that loads again.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using input::PadBinding;

// The warning the reader gives for a refused value, built here so every case can compare the full
// text with EXPECT_EQ. For example invalid("display.width", "300") gives "display.width: invalid
// value '300' (the default is used; ...)". The key is the full "section.key" in the reader's
// lowercased form.
std::string invalid(std::string_view key, std::string_view value) {
    return std::string(key) + ": invalid value '" + std::string(value) +
           "' (the default is used; a rewrite of the file keeps this line in its .old copy)";
}

// Copies the bytes from testing::read_file into a std::string, so a file's contents can be
// compared with a written text in one EXPECT_EQ.
std::string file_text(const fs::path& p) {
    auto bytes = testing::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    // A std::set keeps the names sorted, so comparing with a set literal does not depend on the
    // order directory_iterator happens to return.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The file's write permission taken away (on Windows: the read-only attribute) and given back
// when the object goes.
class ReadOnly {
public:
    // writable_ is read from fs::status before the write bits are removed, so the destructor can
    // put back the exact permissions the file had. All three write bits are removed, owner, group
    // and others.
    explicit ReadOnly(fs::path p) : path_(std::move(p)), writable_(fs::status(path_).permissions()) {
        fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    // The error_code overload cannot throw from a destructor. If the file is already gone when the
    // object goes, the failure is ignored.
    ~ReadOnly() {
        std::error_code ec;
        fs::permissions(path_, writable_, ec);
    }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;

private:
    fs::path path_;
    fs::perms writable_;
};

// The writer's words for a read-only file.
constexpr const char* kReadOnly = "it is read-only; make it writable (or remove it) to have it replaced";

// One line of the written text that starts with `prefix`.
std::string line_of(const std::string& text, std::string_view prefix) {
    // Walks the text one '\n'-delimited line at a time and returns the first line that starts with
    // prefix. Cases pass a prefix such as "camera =" instead of "camera" so that a longer key with
    // the same start cannot be matched first.
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        // On the last line nl is npos, and nl - pos is then so large that substr takes the rest of
        // the text.
        std::string l = text.substr(pos, nl - pos);
        if (l.starts_with(prefix)) return l;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // "(none)" stands in for a missing line so that a failed EXPECT_EQ prints something readable
    // instead of throwing or matching an empty string.
    return "(none)";
}

// One parse case: the text, a predicate on the resulting record, and the warnings that must come
// out, in order.
struct Case {
    const char* text;
    std::function<bool(const Settings&)> check;
    std::vector<std::string> warnings;
};

// Each case is parsed on its own from the defaults. Warnings are compared as a whole vector, so
// their order and their exact words both count.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Parsed p = parse(c.text);
        EXPECT_TRUE(c.check(p.settings)) << "text: " << c.text;
        EXPECT_EQ(p.warnings, c.warnings) << "text: " << c.text;
    }
}

// Blank lines, CR LF endings, tabs and comment-only lines produce neither a change nor a warning.
TEST(Settings, EmptyTextGivesTheDefaults) {
    for (const char* text : {"", "\n\n", "; only a comment\n", "   \r\n\t\n"}) {
        Parsed p = parse(text);
        EXPECT_EQ(p.settings, defaults()) << text;
        EXPECT_TRUE(p.warnings.empty()) << text;
    }
}

TEST(Settings, Defaults) {
    Settings s = defaults();
    EXPECT_FALSE(s.game.path);
    EXPECT_EQ(s.display.mode, WindowMode::Windowed);
    EXPECT_EQ(s.display.width, 1280u);
    EXPECT_EQ(s.display.height, 960u);
    EXPECT_FALSE(s.display.exclusive_resolution);
    EXPECT_EQ(s.graphics.render_scale, 100u);
    EXPECT_EQ(s.gameplay.simulation_rate, 33u);
    EXPECT_EQ(s.controller.vibration, input::rumble::Strength::Medium);
    EXPECT_EQ(s.crt.hold_key, 1u);
    // The written defaults show the units used on disk. Dead zones are percents (0.08 is written
    // 8), sensitivity is a percent (1.0 is written 100), and curves are plain factors.
    const std::string t = to_text(s);
    // An empty game path is written as a key with nothing after "= ", not left out.
    EXPECT_EQ(line_of(t, "path"), "path = ");
    EXPECT_EQ(line_of(t, "exclusive_resolution"), "exclusive_resolution = desktop");
    EXPECT_EQ(line_of(t, "camera ="), "camera = Y,RS");
    EXPECT_EQ(line_of(t, "steer_dead_zone"), "steer_dead_zone = 8");
    EXPECT_EQ(line_of(t, "trigger_dead_zone"), "trigger_dead_zone = 4");
    EXPECT_EQ(line_of(t, "steer_sensitivity"), "steer_sensitivity = 100");
    EXPECT_EQ(line_of(t, "steer_curve"), "steer_curve = 1");
    EXPECT_EQ(line_of(t, "vibration"), "vibration = medium");
    // The fog comment line is built from kTrackWithoutNight, so the template and the constant are
    // checked against each other.
    EXPECT_EQ(line_of(t, "; or fog"),
              std::string("; or fog (every race; changes at once, mid-race too; ") + std::string(kTrackWithoutNight) +
                  " has no night)");
    EXPECT_TRUE(t.starts_with("; Brakmoor settings. Edit while the game is not running.\n\n[game]\n"));
    // The [controller] section ends with compensate_game_dead_zone, then one blank line, then
    // [crt]: the template's fixed section order.
    EXPECT_NE(t.find("compensate_game_dead_zone = on\n\n[crt]\n"), std::string::npos);
    // The template ends with an empty [crt.params] section holding only its comment line, so extra
    // shader lines the player appends land in [crt.params].
    EXPECT_TRUE(t.ends_with("[crt.params]\n; shader parameters changed from their defaults: shader:parameter = value\n"));
}

TEST(Settings, GeneralEdgeCases) {
    run_cases({
        {"[Display]\nWidth = 1920.7", [](const Settings& s) { return s.display.width == 1920; }, {}},
        {"[display]\nwidth = 300", [](const Settings& s) { return s.display.width == 1280; },
         {invalid("display.width", "300")}},
        {"[display]\nwidth = 1600\nwidth = 1920", [](const Settings& s) { return s.display.width == 1920; }, {}},
        {"width = 1600", [](const Settings& s) { return s.display.width == 1280; }, {"unknown setting .width"}},
        {"[]\nwidth = 1600", [](const Settings&) { return true; }, {"unknown setting .width"}},
        {"; comment\n\n[game\n", [](const Settings&) { return true; }, {"line 3: expected key = value"}},
        {"[ Display ]\r\nheight = 1200\r\n", [](const Settings& s) { return s.display.height == 1200; }, {}},
        {"[graphics]\nvsync = off ; tearing is fine", [](const Settings& s) { return !s.graphics.vsync; }, {}},
        {"[graphics]\nvsync = off;x", [](const Settings& s) { return !s.graphics.vsync; }, {}},
        {"[game]\npath = D:\\Games;old", [](const Settings& s) { return s.game.path == "D:\\Games"; }, {}},
        {"[game]\npath =", [](const Settings& s) { return !s.game.path; }, {}},
        {"[game]\npath = a = b", [](const Settings& s) { return s.game.path == "a = b"; }, {}},
        {"[game]\nlanguage = it\n[graphics]\ndraw_distance = 400", [](const Settings& s) { return s == defaults(); },
         {}},
        {"[game]\ndisc_italian = I:\ndisc_english = E:\ndisc = C:\\a", [](const Settings& s) {
             // The legacy paths come out in the fixed order disc, disc_english, disc_italian,
             // whatever order the file lists them in.
             return s.game.legacy_locations == std::vector<std::string>{"C:\\a", "E:", "I:"};
         },
         {}},
        // the later, empty game.disc replaces the earlier one and adds nothing
        {"[game]\ndisc_italian = I:\ndisc = C:\\a\ndisc_english = E:\ndisc = ", [](const Settings& s) {
             // The later, empty game.disc replaces the earlier "C:\a" under the last-line-wins
             // rule. An empty value then adds nothing, leaving only E: and I:.
             return s.game.legacy_locations == std::vector<std::string>{"E:", "I:"};
         },
         {}},
        {"[display]\nfoo = 1\n[audio]\nmaster_volume = x\nnot a pair\n[display]\nwidth = 1", [](const Settings&) {
             // Line-shape warnings come first, in file order. Key warnings follow in byte order of
             // the full keys: audio.master_volume, display.foo, display.width. The order is the
             // same even though [display] appears twice and foo precedes master_volume in the
             // file.
             return true;
         },
         {"line 5: expected key = value", invalid("audio.master_volume", "x"), "unknown setting display.foo",
          invalid("display.width", "1")}},
        {"[display]\n= 5", [](const Settings&) { return true; }, {"unknown setting display."}},
        {"[DISPLAY]\nMODE = Exclusive", [](const Settings& s) { return s.display.mode == WindowMode::Exclusive; }, {}},
    });
}

TEST(Settings, Numbers) {
    // The range is checked on the number as written, before any conversion. Volumes are percents
    // divided by 100, so 55.5 becomes 0.555. render_scale rounds to nearest (50.4 gives 50, 50.5
    // gives 51), yet 49.9 is refused. simulation_rate and width drop the fraction (59.9 gives 59,
    // 1920.7 gives 1920). A refused value leaves the field at its default.
    run_cases({
        {"[audio]\nmaster_volume = 50%", [](const Settings& s) { return s.audio.master_volume == 1.0f; },
         {invalid("audio.master_volume", "50%")}},
        {"[audio]\nmaster_volume = 55.5", [](const Settings& s) { return s.audio.master_volume == 0.555f; }, {}},
        {"[audio]\nmusic_volume = 0\nsfx_volume = 100", [](const Settings& s) {
             return s.audio.music_volume == 0.0f && s.audio.sfx_volume == 1.0f;
         },
         {}},
        {"[audio]\nsfx_volume = 100.01", [](const Settings&) { return true; }, {invalid("audio.sfx_volume", "100.01")}},
        {"[graphics]\nrender_scale = 49.9", [](const Settings& s) { return s.graphics.render_scale == 100; },
         {invalid("graphics.render_scale", "49.9")}},
        {"[graphics]\nrender_scale = 50.4", [](const Settings& s) { return s.graphics.render_scale == 50; }, {}},
        {"[graphics]\nrender_scale = 50.5", [](const Settings& s) { return s.graphics.render_scale == 51; }, {}},
        {"[graphics]\nrender_scale = 200", [](const Settings& s) { return s.graphics.render_scale == 200; }, {}},
        {"[graphics]\nfps_cap = 1e3", [](const Settings& s) { return s.graphics.fps_cap == 1000; }, {}},
        {"[graphics]\nfps_cap = +5", [](const Settings& s) { return s.graphics.fps_cap == 5; }, {}},
        {"[graphics]\nfps_cap = -0.5", [](const Settings&) { return true; }, {invalid("graphics.fps_cap", "-0.5")}},
        {"[gameplay]\nsimulation_rate = 59.9", [](const Settings& s) { return s.gameplay.simulation_rate == 59; }, {}},
        {"[gameplay]\nsimulation_rate = 60.1", [](const Settings& s) { return s.gameplay.simulation_rate == 33; },
         {invalid("gameplay.simulation_rate", "60.1")}},
        {"[gameplay]\nsimulation_rate = 19.99", [](const Settings& s) { return s.gameplay.simulation_rate == 33; },
         {invalid("gameplay.simulation_rate", "19.99")}},
        {"[display]\nheight = 240\nwidth = 16384", [](const Settings& s) {
             // Both ends of the window size are accepted: height 240 and width 16384. 239.9, just
             // under 240, is refused.
             return s.display.height == 240 && s.display.width == 16384;
         },
         {}},
        {"[display]\nheight = 239.9", [](const Settings&) { return true; }, {invalid("display.height", "239.9")}},
        {"[controller]\nsteer_dead_zone = 90\ntrigger_dead_zone = 0\nsteer_sensitivity = 400", [](const Settings& s) {
             // Controller dead zones and sensitivity are written as percents: 90 reads as 0.9 and
             // 400 reads as 4.0. Zero is allowed for the trigger dead zone.
             return s.controller.steer_dead_zone == 0.9f && s.controller.trigger_dead_zone == 0.0f &&
                    s.controller.steer_sensitivity == 4.0f;
         },
         {}},
        {"[controller]\nsteer_dead_zone = 91\nsteer_sensitivity = 9.9", [](const Settings& s) {
             // Each refused key keeps its own default (0.08 and 1.0) while the others in the same
             // text still apply. The two warnings come in key byte order.
             return s.controller.steer_dead_zone == 0.08f && s.controller.steer_sensitivity == 1.0f;
         },
         {invalid("controller.steer_dead_zone", "91"), invalid("controller.steer_sensitivity", "9.9")}},
        {"[controller]\nsteer_curve = 0.2\npedal_curve = 5", [](const Settings& s) {
             // Curves are plain factors from 0.2 to 5 inclusive. The failing case below lists
             // pedal_curve before steer_curve because warnings follow key byte order, not file
             // order.
             return s.controller.steer_curve == 0.2f && s.controller.pedal_curve == 5.0f;
         },
         {}},
        {"[controller]\nsteer_curve = 0.19\npedal_curve = 5.01", [](const Settings&) { return true; },
         {invalid("controller.pedal_curve", "5.01"), invalid("controller.steer_curve", "0.19")}},
    });
}

// Not-a-number, infinities and values that do not fit are refused and the setting keeps its value.
TEST(Settings, NonFiniteAndOutOfRangeNumbers) {
    // Each value goes to an integer key, a percent key, a plain float key, a CRT ratio key and a
    // [crt.params] key. The list covers non-finite words, floats past f32 range, hex, bare signs,
    // doubled signs, inner spaces or commas, a non-ASCII character and the empty string. Every one
    // must give exactly one invalid() warning and leave the record at the defaults.
    for (const char* v : {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e39", "-1e39", "1e400", "0x10", "1e",
                          "", "+", "-", "++5", "+-5", "5 5", "5,5", "٥"}) {
        struct K {
            const char* section;
            const char* key;
        } keys[] = {{"display", "width"},      {"audio", "master_volume"}, {"controller", "steer_curve"},
                    {"crt", "custom_aspect_ratio"}, {"crt", "aspect_ratio"}, {"crt.params", "s:p"}};
        for (const auto& k : keys) {
            const std::string key = std::string(k.section) + "." + k.key;
            // The section header is written exactly as given, so "[crt.params]" reaches the
            // parameter reader with "s:p" as its key.
            const std::string text = "[" + std::string(k.section) + "]\n" + k.key + " = " + v + "\n";
            Parsed p = parse(text);
            EXPECT_EQ(p.settings, defaults()) << text;
            EXPECT_EQ(p.warnings, std::vector<std::string>{invalid(key, v)}) << text;
        }
    }
}

// parse_number takes only the decimal syntax of an already trimmed value. Leading or trailing
// points are fine (".5", "5."). A leading space, a suffix, a comma, and any value that overflows
// or underflows float (3.5e38, 1e-50) all give none. 3.4028235e38, the largest float, is still
// accepted.
TEST(Settings, ParseNumber) {
    struct N {
        const char* text;
        std::optional<float> want;
    } cases[] = {{"1280", 1280.0f}, {"+5", 5.0f},       {"0.5", 0.5f},         {"1e3", 1000.0f},
                 {"1E3", 1000.0f},  {"-2.5e-1", -0.25f}, {".5", 0.5f},          {"5.", 5.0f},
                 {"-0", -0.0f},     {"3.4028235e38", 3.4028235e38f},           {"nan", std::nullopt},
                 {"inf", std::nullopt}, {"3.5e38", std::nullopt},               {"1e-50", std::nullopt},
                 {"1,5", std::nullopt}, {" 1", std::nullopt},                   {"1f", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.want) << c.text;
}

TEST(Settings, Words) {
    // Each enum key accepts words beside its written one, in any ASCII case. For example "Window"
    // gives Windowed, "FULLSCREEN" gives Borderless, "WideScreen" gives Auto, "Native" gives the
    // velmar renderer, "HIGH" gives maximum detail, "All" gives extended visibility and "auto"
    // gives Game conditions. Near misses such as "full", "16:10" and "linear" are refused.
    run_cases({
        {"[display]\nmode = Window", [](const Settings& s) { return s.display.mode == WindowMode::Windowed; }, {}},
        {"[display]\nmode = FULLSCREEN", [](const Settings& s) { return s.display.mode == WindowMode::Borderless; },
         {}},
        {"[display]\nmode = full", [](const Settings&) { return true; }, {invalid("display.mode", "full")}},
        {"[display]\naspect = WideScreen", [](const Settings& s) { return s.display.aspect == d3d::Aspect::Auto; }, {}},
        {"[display]\naspect = 21:9", [](const Settings& s) { return s.display.aspect == d3d::Aspect::Wide21x9; }, {}},
        {"[display]\naspect = 16:10", [](const Settings&) { return true; }, {invalid("display.aspect", "16:10")}},
        {"[display]\nwide_menus = NO", [](const Settings& s) { return !s.display.wide_menus; }, {}},
        {"[graphics]\nrenderer = Native", [](const Settings& s) { return s.graphics.velmar_renderer; }, {}},
        {"[graphics]\nrenderer = original", [](const Settings& s) { return !s.graphics.velmar_renderer; }, {}},
        {"[graphics]\ndetail = HIGH", [](const Settings& s) { return s.graphics.detail_maximum; }, {}},
        {"[graphics]\ndetail = original", [](const Settings& s) { return !s.graphics.detail_maximum; }, {}},
        {"[graphics]\nvisibility = All", [](const Settings& s) { return s.graphics.visibility_extended; }, {}},
        {"[graphics]\nvisibility = original", [](const Settings& s) { return !s.graphics.visibility_extended; }, {}},
        {"[graphics]\nfilter = Bilinear", [](const Settings& s) { return s.graphics.filter == Filter::Bilinear; }, {}},
        {"[graphics]\nfilter = linear", [](const Settings&) { return true; }, {invalid("graphics.filter", "linear")}},
        {"[audio]\nmixing = FULL", [](const Settings& s) { return !s.audio.original_mixing; }, {}},
        {"[controls]\ninput = Controller", [](const Settings& s) { return s.controls.input == InputMode::Controller; },
         {}},
        {"[controls]\nvibration = HIGH", [](const Settings& s) {
             // controls.vibration is read into the controller mapping, not into ControlsSettings,
             // so the check looks at s.controller.
             return s.controller.vibration == input::rumble::Strength::High;
         },
         {}},
        {"[controls]\nvibration = max", [](const Settings&) { return true; }, {invalid("controls.vibration", "max")}},
        {"[gameplay]\nconditions = auto", [](const Settings& s) { return s.gameplay.conditions == Conditions::Game; },
         {}},
        {"[gameplay]\nconditions = Fog", [](const Settings& s) { return s.gameplay.conditions == Conditions::Fog; }, {}},
    });
}

TEST(Settings, ParseBool) {
    // Case is ignored, but the value must match a word exactly: parse_bool does no trimming, so "
    // on" and "on " are refused, and so are single letters.
    for (const char* t : {"1", "on", "yes", "true", "ON", "True", "yEs"}) EXPECT_EQ(parse_bool(t), true) << t;
    for (const char* t : {"0", "off", "no", "false", "OFF", "False"}) EXPECT_EQ(parse_bool(t), false) << t;
    for (const char* t : {"", "2", "y", "n", "enabled", " on", "on "}) EXPECT_EQ(parse_bool(t), std::nullopt) << t;
}

// The outer optional is none when the value is refused. The inner one is none for the desktop's
// mode, which "desktop", any spacing or case of it, or an empty value give. Spaces, case, a '+' on
// each number and a repeated "hz" suffix are tolerated. Bounds seen here: width 320..16384, a
// height of 150 refused and 200 accepted, refresh 1..1000. A missing refresh, a fraction, an extra
// part or an overflowing number is refused.
TEST(Settings, ExclusiveResolution) {
    struct R {
        const char* text;
        std::optional<std::optional<DisplayMode>> want;
    } cases[] = {
        {"2560 X 1440 @ 144hz", std::optional<DisplayMode>{{2560, 1440, 144}}},
        {"1920x1080@60HzHZ", std::optional<DisplayMode>{{1920, 1080, 60}}},
        {"+1920x+1080@+60", std::optional<DisplayMode>{{1920, 1080, 60}}},
        {"320x200@1", std::optional<DisplayMode>{{320, 200, 1}}},
        {"16384x16384@1000", std::optional<DisplayMode>{{16384, 16384, 1000}}},
        {"desktop", std::optional<DisplayMode>{}},
        {"Desk Top", std::optional<DisplayMode>{}},
        {"", std::optional<DisplayMode>{}},
        {"1920x1080", std::nullopt},
        {"1920x150@60", std::nullopt},
        {"319x240@60", std::nullopt},
        {"16385x1080@60", std::nullopt},
        {"1920x1080@0", std::nullopt},
        {"1920x1080@1001", std::nullopt},
        {"1920x1080@+", std::nullopt},
        {"1920.5x1080@60", std::nullopt},
        {"1920x1080x2@60", std::nullopt},
        {"1920x1080@60@60", std::nullopt},
        {"99999999999999999999999x1080@60", std::nullopt},
        {"1920*1080@60", std::nullopt},
        {"1920x1080@60hz5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_exclusive_resolution(c.text), c.want) << c.text;

    Parsed p = parse("[display]\nexclusive_resolution = 2560 X 1440 @ 144hz\n");
    EXPECT_TRUE(p.warnings.empty());
    // The accepted loose spelling is written back in the one form "WxH@R", so a rewrite changes
    // the line's spelling but not its value.
    EXPECT_EQ(line_of(to_text(p.settings), "exclusive_resolution"), "exclusive_resolution = 2560x1440@144");
    p = parse("[display]\nexclusive_resolution = 1920x1080\n");
    EXPECT_EQ(p.warnings, std::vector<std::string>{invalid("display.exclusive_resolution", "1920x1080")});
}

TEST(Settings, BindingLists) {
    // Binding lists skip empty entries and ignore case ("lx+" is a half axis). One unknown name
    // refuses the whole list with its own message, not invalid(), and the list keeps PadMapping's
    // default.
    run_cases({
        {"[controller]\nsteer = LX,  , lx+", [](const Settings& s) {
             return s.controller.steer == std::vector<PadBinding>{PadBinding::stick(0), PadBinding::half(0, true)};
         },
         {}},
        {"[controller]\nmirror =", [](const Settings& s) { return s.controller.mirror.empty(); }, {}},
        {"[controller]\nsteer = LX,QQ", [](const Settings& s) { return s.controller.steer == input::PadMapping{}.steer; },
         {"controller.steer: unknown controller input 'QQ'"}},
    });
    // Names are written upper case with no spaces, so "start , rs" comes back as "START,RS".
    Parsed p = parse("[controller]\ncamera = start , rs\n");
    EXPECT_EQ(line_of(to_text(p.settings), "camera ="), "camera = START,RS");
}

TEST(Settings, Migration) {
    // The old default layout; mirror and steer are set to non-defaults to see which keys the
    // migration touches.
    const char* old_layout = "[controller]\ngear_up = RB,Y\ngear_down = LB,X\ncamera = RS\nmirror = A\nsteer = RX\n";
    Settings s = parse(old_layout).settings;
    // Migration puts gear_up, gear_down, camera and mirror back to PadMapping's defaults, mirror
    // included though it was "A", and leaves steer alone.
    ASSERT_TRUE(migrate_controller_defaults(s));
    const input::PadMapping d;
    EXPECT_EQ(s.controller.gear_up, d.gear_up);
    EXPECT_EQ(s.controller.gear_down, d.gear_down);
    EXPECT_EQ(s.controller.camera, d.camera);
    EXPECT_EQ(s.controller.mirror, d.mirror);
    EXPECT_EQ(s.controller.steer, std::vector<PadBinding>{PadBinding::stick(2)});  // never touched
    const std::string t = to_text(s);
    EXPECT_EQ(line_of(t, "gear_up"), "gear_up = RB");
    EXPECT_EQ(line_of(t, "camera ="), "camera = Y,RS");
    // Once migrated the record no longer holds the old layout, so a second call returns false.
    EXPECT_FALSE(migrate_controller_defaults(s));  // once only

    // Migration needs all three old bindings at once and in their old order. A reversed list or
    // any two of the three leave the record exactly as it was.
    for (const char* text : {
             "[controller]\ngear_up = Y,RB\ngear_down = LB,X\ncamera = RS\n",  // the other order
             "[controller]\ngear_up = RB,Y\ngear_down = LB,X\n",              // two of three
             "[controller]\ngear_up = RB,Y\ncamera = RS\n",
             "[controller]\ngear_down = LB,X\ncamera = RS\n",
         }) {
        Settings k = parse(text).settings;
        const Settings before = k;
        EXPECT_FALSE(migrate_controller_defaults(k)) << text;
        EXPECT_EQ(k, before) << text;
    }
}

TEST(Settings, LegacyLocationsAreNotWritten) {
    // game.disc is read into legacy_locations only; the written text is byte-for-byte that of the
    // defaults, so a rewrite drops the old key.
    Parsed p = parse("[game]\ndisc = D:\\brakmoor.cue\n");
    EXPECT_EQ(p.settings.game.legacy_locations, std::vector<std::string>{"D:\\brakmoor.cue"});
    const std::string t = to_text(p.settings);
    EXPECT_EQ(t.find("disc"), std::string::npos);
    EXPECT_EQ(t, to_text(defaults()));
}

// ---- CRT sections ------------------------------------------------------------------------------

TEST(Crt, DefaultSections) {
    // Each expected line is searched with a '\n' on both sides, so only whole lines match and a
    // longer key with the same ending cannot stand in.
    const std::string t = crt_text(defaults(), CrtScope::AllShaders);
    for (const char* l : {"active = off", "shader = ", "pixel_size = 480", "aspect_ratio = 1",
                          "custom_aspect_ratio = 1", "scale = free", "flip = none", "orientation = horizontal",
                          "hold_key = f11", "favorites = ", "recent = "})
        EXPECT_NE(t.find(std::string("\n") + l + "\n"), std::string::npos) << l;
    EXPECT_TRUE(t.starts_with("[crt]\n"));
    EXPECT_TRUE(t.ends_with("\n\n[crt.params]\n; shader parameters changed from their defaults: shader:parameter = value\n"));
    // The CRT sections alone read back to the full defaults with no warning, which is what a CRT
    // profile file relies on.
    Parsed p = parse(t);
    EXPECT_EQ(p.settings, defaults());
    EXPECT_TRUE(p.warnings.empty());
}

TEST(Crt, Values) {
    // aspect_ratio takes a number and picks the table row it matches: 0.94 and 0.9375 both give
    // row 2, 0.003 gives row 8, "CUSTOM" gives row 7; 1.5 and -1 match no row. pixel_size needs a
    // space before "lines" and accepts the suffix repeated. scale needs the '%' right after the
    // digits. A refused value leaves the row at its default.
    run_cases({
        {"[crt]\naspect_ratio = 0.94", [](const Settings& s) { return s.crt.aspect_ratio == 2; }, {}},
        {"[crt]\naspect_ratio = 0.9375", [](const Settings& s) { return s.crt.aspect_ratio == 2; }, {}},
        {"[crt]\naspect_ratio = 1.003", [](const Settings& s) { return s.crt.aspect_ratio == 0; }, {}},
        {"[crt]\naspect_ratio = 0.003", [](const Settings& s) { return s.crt.aspect_ratio == 8; }, {}},
        {"[crt]\naspect_ratio = 0.857", [](const Settings& s) { return s.crt.aspect_ratio == 4; }, {}},
        {"[crt]\naspect_ratio = 2", [](const Settings& s) { return s.crt.aspect_ratio == 6; }, {}},
        {"[crt]\naspect_ratio = CUSTOM", [](const Settings& s) { return s.crt.aspect_ratio == 7; }, {}},
        {"[crt]\naspect_ratio = 1.5", [](const Settings& s) { return s.crt.aspect_ratio == 0; },
         {invalid("crt.aspect_ratio", "1.5")}},
        {"[crt]\naspect_ratio = -1", [](const Settings&) { return true; }, {invalid("crt.aspect_ratio", "-1")}},
        {"[crt]\npixel_size = 360 Lines", [](const Settings& s) { return s.crt.pixel_size == 2; }, {}},
        {"[crt]\npixel_size = 720 lines lines", [](const Settings& s) { return s.crt.pixel_size == 4; }, {}},
        {"[crt]\npixel_size = X2", [](const Settings& s) { return s.crt.pixel_size == 6; }, {}},
        {"[crt]\npixel_size = x10.8", [](const Settings& s) { return s.crt.pixel_size == 19; }, {}},
        {"[crt]\npixel_size = 480p", [](const Settings&) { return true; }, {invalid("crt.pixel_size", "480p")}},
        {"[crt]\npixel_size = 720lines", [](const Settings&) { return true; }, {invalid("crt.pixel_size", "720lines")}},
        {"[crt]\nscale = 75 %", [](const Settings& s) { return s.crt.scale == 0; }, {invalid("crt.scale", "75 %")}},
        {"[crt]\nscale = 75%", [](const Settings& s) { return s.crt.scale == 14; }, {}},
        {"[crt]\nscale = 150%%", [](const Settings& s) { return s.crt.scale == 2; }, {}},
        {"[crt]\nscale = Free", [](const Settings& s) { return s.crt.scale == 0; }, {}},
        {"[crt]\nscale = 1000", [](const Settings& s) { return s.crt.scale == 13; }, {}},
        {"[crt]\nhold_key = Scroll Lock", [](const Settings& s) { return s.crt.hold_key == 2; }, {}},
        {"[crt]\nhold_key = GRAVE", [](const Settings& s) { return s.crt.hold_key == 4; }, {}},
        {"[crt]\nhold_key = F12", [](const Settings&) { return true; }, {invalid("crt.hold_key", "F12")}},
        {"[crt]\nflip = Both", [](const Settings& s) { return s.crt.flip_horizontal && s.crt.flip_vertical; }, {}},
        {"[crt]\nflip = vertical", [](const Settings& s) { return !s.crt.flip_horizontal && s.crt.flip_vertical; },
         {}},
        {"[crt]\nflip = both\nflip = off", [](const Settings& s) { return !s.crt.flip_horizontal && !s.crt.flip_vertical; },
         {}},
        {"[crt]\nflip = upside", [](const Settings&) { return true; }, {invalid("crt.flip", "upside")}},
        {"[crt]\norientation = Vertical", [](const Settings& s) { return s.crt.vertical; }, {}},
        {"[crt]\ncustom_aspect_ratio = 0.1\nactive = yes", [](const Settings& s) {
             // 0.1 is the lowest custom aspect ratio accepted, and 10.5 below is over the top of
             // the range.
             return s.crt.custom_aspect_ratio == 0.1f && s.crt.active;
         },
         {}},
        {"[crt]\ncustom_aspect_ratio = 10.5", [](const Settings&) { return true; },
         {invalid("crt.custom_aspect_ratio", "10.5")}},
        {"[crt]\nshader = Guest/CRT Royale", [](const Settings& s) { return s.crt.shader == "Guest/CRT Royale"; }, {}},
        {"[crt]\nfavorites = crt/a |  | crt/b", [](const Settings& s) {
             // The favorites list is split at '|', each name trimmed, and empty names dropped, so
             // three fields give two names.
             return s.crt.favorites == std::vector<std::string>{"crt/a", "crt/b"};
         },
         {}},
        {"[crt]\nrecent = x\nrecent =", [](const Settings& s) { return s.crt.recent.empty(); }, {}},
        {"[crt]\nbrightness = 1", [](const Settings&) { return true; }, {"unknown setting crt.brightness"}},
    });
}

TEST(Crt, WrittenForms) {
    // Each case reads a loose spelling and checks the canonical word written back for it. For
    // example, row 2 of the aspect table is written "0.94", "Scroll Lock" becomes "scroll_lock",
    // and the list is rejoined with " | ".
    struct W {
        const char* text;
        const char* line;
    } cases[] = {
        {"[crt]\naspect_ratio = 0.9375", "aspect_ratio = 0.94"},
        {"[crt]\naspect_ratio = 0.003", "aspect_ratio = 0"},
        {"[crt]\nhold_key = Scroll Lock", "hold_key = scroll_lock"},
        {"[crt]\nfavorites = crt/a |  | crt/b", "favorites = crt/a | crt/b"},
        {"[crt]\npixel_size = 360 Lines", "pixel_size = 360"},
        {"[crt]\nscale = 75%", "scale = 75"},
        {"[crt]\nflip = horizontal", "flip = horizontal"},
        {"[crt]\ncustom_aspect_ratio = 1.25", "custom_aspect_ratio = 1.25"},
    };
    for (const auto& c : cases) {
        const std::string t = to_text(parse(c.text).settings);
        const std::string want = c.line;
        // The prefix handed to line_of runs up to and including " = ", so "scale = " cannot match
        // "scale" inside another key's line.
        EXPECT_EQ(line_of(t, want.substr(0, want.find(" = ") + 3)), want) << c.text;
    }
    // Indexes past the tables write the first row's word.
    Settings s;
    // Each index is one past the last row the cases accept (pixel size 19, aspect 8, scale 16,
    // hold key 4 are valid). The writer then falls back to the first row's word instead of reading
    // past the table.
    s.crt.pixel_size = 20;
    s.crt.aspect_ratio = 9;
    s.crt.scale = 17;
    s.crt.hold_key = 5;
    const std::string t = crt_text(s, CrtScope::AllShaders);
    for (const char* l : {"pixel_size = 480\n", "aspect_ratio = 1\n", "scale = free\n", "hold_key = off\n"})
        EXPECT_NE(t.find(l), std::string::npos) << l;
}

TEST(Crt, Parameters) {
    // Keys in [crt.params] keep their case, so "crt/x" and "CRT/X" are two shaders. The key is
    // split at its last ':', so "Guest/CRT:scanline:strength" is shader "Guest/CRT:scanline",
    // parameter "strength". A later "mask" line replaces the earlier value. An empty side, a key
    // with no ':', or a value that is not a number is refused.
    Parsed p = parse(
        "[crt.params]\n"
        "Guest/CRT:scanline:strength = 0.5\n"
        "crt/x:curvature = 0.25\n"
        "CRT/X:Curvature = 0.3\n"
        ":gamma = 1\n"
        "crt/x: = 1\n"
        "nocolon = 1\n"
        "crt/x:mask = 2\n"
        "crt/x:mask = 3\n"
        "crt/x:bad = abc\n");
    using config::ParamList;
    std::map<std::string, ParamList> want{
        {"Guest/CRT:scanline", {{"strength", 0.5f}}},
        {"crt/x", {{"curvature", 0.25f}, {"mask", 3.0f}}},
        {"CRT/X", {{"Curvature", 0.3f}}},
    };
    EXPECT_EQ(p.settings.crt.params, want);
    // The four refusals come in byte order of the full keys (':' sorts before 'c', "crt/x:" before
    // "crt/x:bad"), not in file order.
    EXPECT_EQ(p.warnings, (std::vector<std::string>{invalid("crt.params.:gamma", "1"), invalid("crt.params.crt/x:", "1"),
                                                    invalid("crt.params.crt/x:bad", "abc"),
                                                    invalid("crt.params.nocolon", "1")}));

    struct K {
        const char* key;
        std::optional<ParamKey> want;
    } keys[] = {{"a:b", ParamKey{"a", "b"}}, {"a:b:c", ParamKey{"a:b", "c"}}, {":b", std::nullopt},
                {"a:", std::nullopt},        {"ab", std::nullopt},            {":", std::nullopt}};
    // split_param_key returns views into its argument, so the string literals here outlive the
    // compared ParamKey.
    for (const auto& k : keys) EXPECT_EQ(split_param_key(k.key), k.want) << k.key;
}

TEST(Crt, ManyParameters) {
    // 80000 parameters of one shader, then a second shader's: every line is kept, in the
    // reader's byte order of the keys.
    std::string text = "[crt.params]\n";
    // Zero-padding to five digits makes byte order equal numeric order. That is why list[12345]
    // must be p12345 and the list keeps all 80000 entries under one shader.
    constexpr int n = 80000;
    for (int i = 0; i < n; ++i) text += fmt::format("s:p{:05} = {}\n", i, i);
    text += "t:q = 1\n";
    Parsed p = parse(text);
    EXPECT_TRUE(p.warnings.empty());
    ASSERT_EQ(p.settings.crt.params.size(), 2u);
    const config::ParamList& list = p.settings.crt.params["s"];
    ASSERT_EQ(list.size(), static_cast<size_t>(n));
    EXPECT_EQ(list.front(), (config::ParamOverride{"p00000", 0.0f}));
    EXPECT_EQ(list[12345], (config::ParamOverride{"p12345", 12345.0f}));
    EXPECT_EQ(list.back(), (config::ParamOverride{"p79999", 79999.0f}));
    EXPECT_EQ(p.settings.crt.params["t"], (config::ParamList{{"q", 1.0f}}));
}

TEST(Crt, ParameterOrderAndScope) {
    Settings s;
    s.crt.shader = "b/two";
    // Parameters are set against their byte order (z before a) to see that the writer keeps each
    // list's own order.
    s.crt.params["b/two"] = {{"z", 1.0f}, {"a", 2.5f}};
    s.crt.params["a/one"] = {{"k", -0.125f}};
    // AllShaders writes shaders in map order (a/one before b/two) and, within one, the list order:
    // z, then a.
    const std::string all = crt_text(s, CrtScope::AllShaders);
    EXPECT_TRUE(all.ends_with("shader:parameter = value\na/one:k = -0.125\nb/two:z = 1\nb/two:a = 2.5\n")) << all;
    const std::string current = crt_text(s, CrtScope::CurrentShader);
    EXPECT_TRUE(current.ends_with("shader:parameter = value\nb/two:z = 1\nb/two:a = 2.5\n")) << current;
    // With no current shader, CurrentShader writes only the section's comment line and no
    // parameters.
    s.crt.shader = "";
    EXPECT_TRUE(crt_text(s, CrtScope::CurrentShader).ends_with("shader:parameter = value\n"));

    // A profile file holds [crt] and [crt.params] only and reads back through the same reader.
    s.crt.shader = "b/two";
    // The CurrentShader text works as a profile: it reads without a warning, restores the shader
    // name, and reorders b/two's parameters to a, z because the reader applies keys in byte order.
    Parsed p = parse(current);
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_EQ(p.settings.crt.shader, "b/two");
    // The file order is not kept within a shader: the reader applies keys in byte order.
    EXPECT_EQ(p.settings.crt.params["b/two"], (config::ParamList{{"a", 2.5f}, {"z", 1.0f}}));
}

TEST(Crt, Config) {
    Settings s;
    s.crt.active = true;
    s.crt.shader = "crt/x";
    s.crt.pixel_size = 7;
    s.crt.aspect_ratio = 7;
    s.crt.custom_aspect_ratio = 1.5f;
    s.crt.scale = 3;
    s.crt.hold_key = 3;
    s.crt.flip_vertical = true;
    s.crt.vertical = true;
    s.crt.params["crt/x"] = {{"a", 1.0f}};
    // An override under a differently cased name must not reach the config; crt_config matches the
    // shader name exactly.
    s.crt.params["CRT/X"] = {{"b", 2.0f}};
    config::CrtConfig c = crt_config(s);
    EXPECT_EQ(c.shader, "crt/x");
    EXPECT_EQ(c.params, (config::ParamList{{"a", 1.0f}}));
    EXPECT_EQ(c.pixel_size, 7u);
    EXPECT_EQ(c.aspect_ratio, 7u);
    EXPECT_EQ(c.custom_aspect_ratio, 1.5f);
    EXPECT_EQ(c.scale, 3u);
    EXPECT_EQ(c.hold_key, 3u);
    EXPECT_TRUE(c.active);
    EXPECT_FALSE(c.flip_horizontal);
    EXPECT_TRUE(c.flip_vertical);
    EXPECT_TRUE(c.vertical);
    s.crt.shader = "";
    EXPECT_TRUE(crt_config(s).params.empty());
    // "Crt/x" differs from both stored names by case, so no parameters are taken.
    s.crt.shader = "Crt/x";
    EXPECT_TRUE(crt_config(s).params.empty());
}

TEST(Crt, HoldKeyText) {
    // Indexes 5 and 0xFFFFFFFF both give "off", so any index past the table is covered, including
    // the largest uint32.
    const char* want[] = {"off", "f11", "scroll_lock", "backspace", "grave", "off", "off"};
    const std::uint32_t index[] = {0, 1, 2, 3, 4, 5, 0xFFFFFFFFu};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(hold_key_text(index[i]), want[i]) << index[i];
}

TEST(Crt, FloatText) {
    // Six decimals are kept after rounding, then trailing zeros and the point are removed.
    // 0.0000006 rounds up to "0.000001". -0.0000001 rounds to a negative zero, which is written
    // "0". 1234567 is written with no point.
    struct F {
        float v;
        const char* text;
    } cases[] = {{1.0f, "1"},       {0.3f, "0.3"},         {100.0f, "100"},   {-0.0000001f, "0"},
                 {2.5f, "2.5"},     {10.0f, "10"},         {-0.00000004f, "0"}, {0.0f, "0"},
                 {-0.0f, "0"},      {-1.5f, "-1.5"},       {0.857143f, "0.857143"}, {1234567.0f, "1234567"},
                 {0.0000006f, "0.000001"}};
    for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.v;
}

// ---- quoting: values holding ";" ---------------------------------------------------------------

TEST(Quoting, ValuesThatNeedQuotesRoundTrip) {
    // Each value needs quoting for one reason: a ';', a leading quote, or white space at one end.
    // "plain" and the path with spaces and parentheses need none. Together they check that quoting
    // happens exactly when the reader would otherwise lose part of the value.
    const char* values[] = {"D:\\Games;old", "D:\\Games ;old", ";", "\"quoted\"", "a \"b\" c", " lead", "trail ",
                            "\"", "x;y\"z", "plain", "C:\\Program Files (x86)\\Brakmoor"};
    for (const char* v : values) {
        Settings s;
        s.game.path = v;
        s.crt.shader = v;
        // Each favorite is wrapped in "f"..."g" because parse_name_list trims names. A value with
        // space at an end could not come back unchanged as a list entry, but can inside the
        // wrapped name.
        s.crt.favorites = {std::string("f") + v + "g", "other"};
        Parsed p = parse(to_text(s));
        EXPECT_EQ(p.settings, s) << v;
        EXPECT_TRUE(p.warnings.empty()) << v;
    }
    Settings s;
    s.game.path = "D:\\Games;old";
    EXPECT_EQ(line_of(to_text(s), "path"), "path = \"D:\\Games;old\"");
    // A quote inside the value is written as is when the value neither begins with a quote nor
    // holds ';'.
    s.game.path = "say \"hi\"";  // not quoted: it neither begins with a quote nor holds ";"
    EXPECT_EQ(line_of(to_text(s), "path"), "path = say \"hi\"");
    s.game.path = "\"hi\"";
    // A value that begins with a quote is wrapped in quotes and each inner quote doubled: "hi" in
    // quotes becomes four characters of quotes around hi and two around each end.
    EXPECT_EQ(line_of(to_text(s), "path"), "path = \"\"\"hi\"\"\"");
}

TEST(Quoting, Reading) {
    // A value counts as quoted only when it starts with a quote and a closing quote ends it before
    // any other text or comment. Otherwise it is read plainly and cut at the first ';', quotes and
    // all. An unterminated quote or text after the closing quote falls back to this plain reading.
    struct Q {
        const char* line;
        const char* path;
    } cases[] = {
        {"path = \"D:\\a;b\"", "D:\\a;b"},
        {"path = \"D:\\a;b\" ; a comment", "D:\\a;b"},
        {"path = \"D:\\a;b\";x", "D:\\a;b"},
        {"path=\"x\"\"y\"", "x\"y"},
        {"path = \"\"\"\"", "\""},
        {"path = \"unterminated;x", "\"unterminated"},
        {"path = \"a\" trailing", "\"a\" trailing"},
        {"path = \"a\" trailing;x", "\"a\" trailing"},
        {"path = a \"b;c\"", "a \"b"},
    };
    for (const auto& c : cases) {
        // Each line ends in "\r\n", so the reader must also drop a carriage return after a closing
        // quote.
        Parsed p = parse(std::string("[game]\n") + c.line + "\r\n");
        EXPECT_EQ(p.settings.game.path, std::optional<std::string>(c.path)) << c.line;
        EXPECT_TRUE(p.warnings.empty()) << c.line;
    }
    // An empty quoted value is read as empty, which means no path, as for "path =".
    EXPECT_FALSE(parse("[game]\npath = \"\"").settings.game.path);
    // Quotes do not turn a comment line into a setting.
    EXPECT_TRUE(parse("[game]\n; path = \"x\"").settings == defaults());
}

// ---- round trips --------------------------------------------------------------------------------

Settings everything_changed() {
    // Every field is moved off its default, to a value the writer can state exactly, so a round
    // trip covers every key of the file, the CRT sections and two shaders' parameters included.
    Settings s;
    s.game.path = "E:\\Images\\Brakmoor (EN).cue";
    s.display.mode = WindowMode::Exclusive;
    s.display.width = 2560;
    s.display.height = 1440;
    s.display.exclusive_resolution = DisplayMode{3840, 2160, 120};
    s.display.aspect = d3d::Aspect::Classic4x3;
    s.display.wide_menus = false;
    s.graphics.render_scale = 150;
    s.graphics.filter = Filter::Game;
    s.graphics.vsync = false;
    s.graphics.interpolate = false;
    s.graphics.fps_cap = 144;
    s.graphics.depth_buffer = false;
    s.graphics.show_fps = true;
    s.graphics.detail_maximum = false;
    s.graphics.precise_geometry = false;
    s.graphics.visibility_extended = false;
    s.graphics.velmar_renderer = false;
    s.graphics.camera_collision = false;
    s.audio.master_volume = 0.5f;
    s.audio.music_volume = 0.0f;
    s.audio.sfx_volume = 0.75f;
    s.audio.original_mixing = false;
    s.controls.input = InputMode::Keyboard;
    s.controls.menu_buttons = false;
    s.gameplay.unlock_all = true;
    s.gameplay.conditions = Conditions::Night;
    s.gameplay.simulation_rate = 50;
    auto& c = s.controller;
    // Bindings of each kind appear: half axes of both signs, a stick, a trigger, buttons, and
    // empty lists for gear_up and autopilot. An empty list must round-trip as empty, not fall back
    // to the default.
    c.steer = {PadBinding::half(0, false), PadBinding::half(0, true), PadBinding::stick(2)};
    c.accelerate = {PadBinding::button(input::kButtonA), PadBinding::right_trigger()};
    c.brake = {PadBinding::button(input::kButtonB)};
    c.gear_up = {};
    c.gear_down = {PadBinding::button(input::kDpadDown)};
    c.camera = {PadBinding::button(input::kBack)};
    c.mirror = {PadBinding::button(input::kStart), PadBinding::half(3, true)};
    c.autopilot = {};
    c.steer_dead_zone = 0.15f;
    c.trigger_dead_zone = 0.0f;
    c.steer_sensitivity = 1.25f;
    c.steer_curve = 1.5f;
    c.pedal_curve = 0.2f;
    c.compensate_game_dead_zone = false;
    c.vibration = input::rumble::Strength::Off;
    s.crt.active = true;
    s.crt.shader = "CRT/crt-royale";
    s.crt.pixel_size = 12;
    s.crt.aspect_ratio = 7;
    // 1.333333 is chosen with six decimals so that float_text writes it back to the same float.
    s.crt.custom_aspect_ratio = 1.333333f;
    s.crt.scale = 16;
    s.crt.flip_horizontal = true;
    s.crt.flip_vertical = true;
    s.crt.vertical = true;
    s.crt.hold_key = 0;
    s.crt.favorites = {"CRT/crt-royale", "Handheld/lcd-grid"};
    s.crt.recent = {"Handheld/lcd-grid"};
    s.crt.params["CRT/crt-royale"] = {{"beam_min_sigma", 0.02f}, {"mask_type", 2.0f}};
    s.crt.params["Handheld/lcd-grid"] = {{"GRID_WIDTH", -1.5f}};
    return s;
}

TEST(RoundTrip, WrittenThenReadGivesTheSameRecord) {
    // The defaults and the fully changed record must each read back equal with no warning; a
    // second write of the result gives the same bytes.
    for (const Settings& s : {defaults(), everything_changed()}) {
        const std::string t = to_text(s);
        Parsed p = parse(t);
        EXPECT_TRUE(p.warnings.empty());
        EXPECT_EQ(p.settings, s);
        EXPECT_EQ(to_text(p.settings), t);  // writing twice gives the same bytes
    }
}

TEST(RoundTrip, ValuesNotInWrittenFormSettleAfterOneWrite) {
    Settings s;
    // Values that the file's text cannot hold exactly are each written once, then read, then
    // written again: 0.555 becomes 56 percent, a 1e-9 parameter becomes "0".
    s.audio.master_volume = 0.555f;  // written 56
    s.controller.steer_curve = 1.2345678f;
    s.crt.custom_aspect_ratio = 1.23456789f;
    s.crt.params["p"] = {{"x", 1e-9f}, {"y", 123456.789f}};
    const std::string once = to_text(s);
    EXPECT_EQ(line_of(once, "master_volume"), "master_volume = 56");
    EXPECT_EQ(line_of(once, "custom_aspect_ratio"), "custom_aspect_ratio = 1.234568");
    EXPECT_EQ(line_of(once, "p:x"), "p:x = 0");
    const Settings back = parse(once).settings;
    // steer_curve holds seven significant digits, and its written text reads back to the same
    // float.
    EXPECT_EQ(back.controller.steer_curve, 1.2345678f);  // the shortest text reads back exactly
    // The text has settled: the record read from the first write writes the same bytes again.
    EXPECT_EQ(to_text(back), once);
}

// ---- the file ----------------------------------------------------------------------------------

TEST(File, MissingFileIsCreatedWithTheDefaults) {
    testing::TempDir tmp;
    // Two folder levels that do not exist yet: load makes both and then the file, and the folder
    // holds nothing else afterwards, so no temporary file is left.
    const fs::path p = tmp / "data" / "deeper" / "settings.ini";
    Loaded l = load(p);
    EXPECT_EQ(l.settings, defaults());
    EXPECT_TRUE(l.warnings.empty());
    EXPECT_FALSE(l.keep_file);
    EXPECT_EQ(file_text(p), to_text(defaults()));
    EXPECT_EQ(names_in(p.parent_path()), std::set<std::string>{"settings.ini"});
}

TEST(File, MissingFileThatCannotBeCreated) {
    testing::TempDir tmp;
    // A plain file named "blocker" stands where the folder should be, so the folder, and with it
    // the file, cannot be created. load still returns the defaults and one "cannot create"
    // warning.
    testing::write_file(tmp / "blocker", std::string("x"));
    const fs::path p = tmp / "blocker" / "settings.ini";
    Loaded l = load(p);
    EXPECT_EQ(l.settings, defaults());
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_TRUE(l.warnings[0].starts_with("cannot create " + path_text(p) + ": ")) << l.warnings[0];
}

TEST(File, LoadReadsTheFile) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    // A leading UTF-8 byte-order mark and CR LF line ends are both accepted. The width applies
    // while the refused height gives its warning, and the file stays usable (keep_file false).
    testing::write_file(p, std::string("\xEF\xBB\xBF[display]\r\nwidth = 1600\r\nheight = 1\r\n"));
    Loaded l = load(p);
    EXPECT_EQ(l.settings.display.width, 1600u);
    EXPECT_EQ(l.warnings, std::vector<std::string>{invalid("display.height", "1")});
    EXPECT_FALSE(l.keep_file);
}

// A file that exists but cannot be read as UTF-8 text is kept beside as "{name}.bad" and made
// anew with the defaults, which the run uses; the warning says where the player's file is.
TEST(File, UnreadableOrUndecodableFileIsSetAside) {
    testing::TempDir tmp;
    const fs::path latin1 = tmp / "latin1.ini";
    // The byte 0xe9 is not valid UTF-8 where it stands. "[game]\n" and "path = " are seven bytes
    // each and "D:\Spi" six more, so it sits at offset 20, the number in the warning.
    const std::string bytes = "[game]\npath = D:\\Spi\xe9le\n[display]\nwidth = 1600\n";
    testing::write_file(latin1, bytes);
    Loaded l = load(latin1);
    EXPECT_FALSE(l.keep_file);
    EXPECT_EQ(l.settings, defaults());
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_EQ(l.warnings[0], "cannot read " + path_text(latin1) +
                                 ": not UTF-8 text (byte 0xe9 at offset 20); it is kept as " +
                                 path_text(tmp / "latin1.ini.bad") + " and the default settings are used");
    // The set-aside copy keeps the player's bytes untouched, and the settings file is made anew
    // with the default text.
    EXPECT_EQ(file_text(tmp / "latin1.ini.bad"), bytes);
    EXPECT_EQ(file_text(latin1), to_text(defaults()));

    const fs::path utf16 = tmp / "utf16.ini";
    // An eight-byte text made mostly of 0xFF, 0xFE and zero bytes fails the UTF-8 check from its
    // first byte and is set aside like the first.
    const std::string wide("\xFF\xFE[\0g\0]\0", 8);
    testing::write_file(utf16, wide);
    l = load(utf16);
    EXPECT_FALSE(l.keep_file);
    EXPECT_EQ(file_text(tmp / "utf16.ini.bad"), wide);

    // A folder at the file's path cannot be read. It is moved whole, contents included, to
    // "dir.ini.bad", and a settings file is made in its place.
    const fs::path dir = tmp / "dir.ini";  // a folder where the file should be: cannot be read
    fs::create_directory(dir);
    testing::write_file(dir / "inside", std::string("x"));
    l = load(dir);
    EXPECT_FALSE(l.keep_file);
    EXPECT_EQ(l.settings, defaults());
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_TRUE(l.warnings[0].starts_with("cannot read " + path_text(dir) + ": ")) << l.warnings[0];
    EXPECT_EQ(file_text(tmp / "dir.ini.bad" / "inside"), "x");
    EXPECT_EQ(file_text(dir), to_text(defaults()));
}

// An unreadable file beside earlier ones is kept under the next free name, ".bad.1", ".bad.2",
// ..., as the first was: the earlier ones are left as they are, and the run, with the defaults,
// makes the file anew (so that the next start reads it).
TEST(File, AnUnreadableFileBesideEarlierOnesIsKeptUnderTheNextFreeName) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    // Earlier copies at ".bad" and ".bad.2" leave ".bad.1" as the first free name. Once that is
    // used, the second pass goes to ".bad.3".
    testing::write_file(tmp / "settings.ini.bad", std::string("earlier"));
    testing::write_file(tmp / "settings.ini.bad.2", std::string("later"));
    for (const char* kept : {"settings.ini.bad.1", "settings.ini.bad.3"}) {
        // Each unreadable text names its expected copy in a comment, so the two files' bytes
        // differ and each copy can be told apart.
        const std::string bytes = fmt::format("vsync = \xFF\n; {}\n", kept);
        testing::write_file(p, bytes);
        Loaded l = load(p);
        EXPECT_FALSE(l.keep_file);
        EXPECT_EQ(l.settings, defaults());
        EXPECT_EQ(l.warnings, std::vector<std::string>{"cannot read " + path_text(p) +
                                                       ": not UTF-8 text (byte 0xff at offset 8); it is kept as " +
                                                       path_text(tmp / kept) + " and the default settings are used"});
        EXPECT_EQ(file_text(tmp / kept), bytes);
        EXPECT_EQ(file_text(p), to_text(defaults()));
    }
    EXPECT_EQ(file_text(tmp / "settings.ini.bad"), "earlier");
    EXPECT_EQ(file_text(tmp / "settings.ini.bad.2"), "later");
}

// When every name is taken (the search is bounded) the file is left as it is, and so are the
// earlier ones: the run uses the defaults and nothing writes over any of them.
TEST(File, UnreadableFileIsKeptWhenItCannotBeSetAside) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    const std::string bytes = "vsync = \xFF\n";
    testing::write_file(p, bytes);
    testing::write_file(tmp / "settings.ini.bad", std::string("earlier"));
    // Together with ".bad", this fills all kSetAsideNames names, ".bad" and ".bad.1" through
    // ".bad.99".
    for (unsigned n = 1; n < kSetAsideNames; ++n)
        testing::write_file(tmp / fmt::format("settings.ini.bad.{}", n), fmt::format("earlier {}", n));
    Loaded l = load(p);
    // With no free name the file cannot be moved aside. keep_file is set so that neither start-up
    // nor the menu writes over it, and the warning names the first and last names tried.
    EXPECT_TRUE(l.keep_file);
    EXPECT_EQ(l.settings, defaults());
    EXPECT_EQ(l.warnings,
              std::vector<std::string>{"cannot read " + path_text(p) +
                                       ": not UTF-8 text (byte 0xff at offset 8); running with the default settings "
                                       "and leaving the file unchanged (cannot keep it beside: " +
                                       path_text(tmp / "settings.ini.bad") + " and every name up to " +
                                       path_text(tmp / "settings.ini.bad.99") + " are taken)"});
    EXPECT_EQ(file_text(p), bytes);
    EXPECT_EQ(file_text(tmp / "settings.ini.bad"), "earlier");
    EXPECT_EQ(file_text(tmp / "settings.ini.bad.99"), "earlier 99");
    // The search stops after kSetAsideNames names, so ".bad.100" is never made.
    EXPECT_FALSE(fs::exists(tmp / "settings.ini.bad.100"));
}

TEST(File, OversizedFileIsSetAside) {
    testing::TempDir tmp;
    const fs::path big = tmp / "big.ini";
    std::string bytes = "[display]\nwidth = 1600\n";
    // kMaxFileBytes is 4u << 20, 4194304 bytes. One byte over is refused by read_text with "larger
    // than 4 MiB". The ';' padding would otherwise read as one long comment.
    bytes.resize(kMaxFileBytes + 1, ';');
    testing::write_file(big, bytes);
    auto text = read_text(big);
    ASSERT_FALSE(text.has_value());
    EXPECT_FALSE(text.error().missing);
    EXPECT_EQ(text.error().message, "larger than 4 MiB");
    Loaded l = load(big);
    EXPECT_FALSE(l.keep_file);
    EXPECT_EQ(l.settings, defaults());
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_EQ(l.warnings[0], "cannot read " + path_text(big) + ": larger than 4 MiB; it is kept as " +
                                 path_text(tmp / "big.ini.bad") + " and the default settings are used");
    EXPECT_EQ(file_text(tmp / "big.ini.bad"), bytes);
    // A file of exactly the limit is read.
    bytes.resize(kMaxFileBytes);
    // At exactly 4194304 bytes the file is read, and the width before the padding applies.
    testing::write_file(big, bytes);
    l = load(big);
    EXPECT_FALSE(l.keep_file);
    EXPECT_EQ(l.settings.display.width, 1600u);
}

TEST(File, SaveReplacesTheWholeFile) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    // The old file is larger than the new text, so an equal file afterwards shows the whole file
    // was replaced and not written over in place.
    testing::write_file(p, std::string(100000, 'x'));
    const std::string t = to_text(everything_changed());
    ASSERT_TRUE(save(p, t));
    EXPECT_EQ(file_text(p), t);
    ASSERT_TRUE(save(p, t));
    EXPECT_EQ(file_text(p), t);  // the same bytes the second time
    EXPECT_EQ(load(p).settings, everything_changed());
    // Only settings.ini is in the folder, so the new file beside it was renamed over it and no
    // temporary file remains.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.ini"});
}

// Two copies of the program writing the same file at once never share a temporary file: the
// other copy's, half written, is neither written into nor renamed away.
TEST(File, SaveLeavesAnotherProcesssTemporaryFileAlone) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    // Older versions' names, and another process's new file of the platform's writer.
    for (const char* other : {"settings.ini.tmp", "settings.ini.1.tmp", "settings.ini.0123456789abcdef.tmp"}) {
        // Each name stands for a file that another writer may be in the middle of. save must
        // choose a name of its own, leaving this one's bytes as they were.
        testing::write_file(tmp / other, std::string("another copy's text, half"));
        ASSERT_TRUE(save(p, "mine"));
        EXPECT_EQ(file_text(p), "mine");
        EXPECT_EQ(file_text(tmp / other), "another copy's text, half") << other;
    }
}

TEST(File, FailedSaveLeavesTheOldFile) {
    testing::TempDir tmp;
    // The file's name is taken by a folder that is not empty: the rename fails.
    const fs::path p = tmp / "settings.ini";
    // A folder that is not empty at the file's path: save refuses with its own words and leaves
    // the folder and its contents, with no temporary file left in tmp.
    fs::create_directory(p);
    testing::write_file(p / "keep", std::string("k"));
    auto r = save(p, "text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "it is a folder, not a file");
    EXPECT_EQ(file_text(p / "keep"), "k");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.ini"});
    // A folder that does not exist: the system's words.
    r = save(tmp / "none" / "settings.ini", "text");
    ASSERT_FALSE(r);
#if !defined(_WIN32)
    // Where the folder is missing, the error is the system's own text with no prefix from save. On
    // POSIX it equals the no-such-file message.
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
#else
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(r.error().starts_with("cannot write ")) << r.error();
#endif
}

// A read-only settings.ini is refused as the platform's writer refuses any read-only file (on
// Linux by its permission bits, which bind root too), and left as it is: saved and rewritten
// alike, with no copy and no other file left beside it.
TEST(File, AReadOnlyFileIsRefusedAndLeft) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    // The player's note ahead of the default text would be dropped by a rewrite, so a writable
    // file would get a .old copy.
    const std::string mine = "; my own notes\n" + to_text(defaults());
    testing::write_file(p, mine);
    {
        // While the file is read-only, save and rewrite both fail with kReadOnly. rewrite makes no
        // copy beforehand, so the folder still holds settings.ini alone.
        const ReadOnly read_only(p);
        const auto saved = save(p, to_text(defaults()));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), kReadOnly);
        const auto rewritten = rewrite(p, to_text(defaults()));
        ASSERT_FALSE(rewritten);
        EXPECT_EQ(rewritten.error(), kReadOnly);
        EXPECT_EQ(file_text(p), mine);
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.ini"});
    }
    // Made writable, it is rewritten (the note kept in the copy).
    ASSERT_TRUE(rewrite(p, to_text(defaults())));
    EXPECT_EQ(file_text(p), to_text(defaults()));
    // Once writable again, the rewrite goes through and the note survives in settings.ini.old.
    EXPECT_EQ(file_text(old_path(p)), mine);
}

TEST(File, NeedsRewrite) {
    const std::string full = to_text(defaults());
    // Differs from the defaults only in game.path, as after the game finder fills it in.
    const std::string with_game = [] {
        Settings s;
        s.game.path = "G:\\";
        return to_text(s);
    }();
    struct N {
        const char* what;
        std::string before, now, file;
        bool migrated;
        bool want;
    } cases[] = {
        {"nothing changed", full, full, full, false, false},
        {"the finder set the game", full, with_game, full, false, true},
        {"migrated", full, full, full, true, true},
        {"empty file: every key missing", full, full, "", false, true},
        {"a key missing", full, full, [&] {
             std::string f = full;
             // "wide_menus = on\n" is 16 characters, so the erase takes out exactly that line and
             // the text lacks one key.
             f.erase(f.find("wide_menus = on\n"), 16);
             return f;
         }(), false, true},
        {"keys in any section, any spacing, no comments", full, full, [&] {
             std::string f;
             // Every key is rewritten under a section "[x]", with "=" and no spaces, and no
             // comments. needs_rewrite still says false, so its presence check goes by key name
             // and ignores sections, spacing and comments.
             for (const auto& [k, v] : key_values(full).pairs) f += "[x]\n" + k.substr(k.find('.') + 1) + "=" + v + "\n";
             return f;
         }(), false, false},
        {"a commented-out key does not count", full, full, [&] {
             std::string f = full;
             // A ';' in front turns the line into a comment, so vsync is missing as a key and the
             // file needs a rewrite.
             f.replace(f.find("vsync = on"), 10, ";vsync = on");
             return f;
         }(), false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_rewrite(c.before, c.now, c.file, c.migrated), c.want) << c.what;
}

// ---- Python's configparser as an independent reader and writer -----------------------------

// Dumps each file given after "dump" as lines of "section.key", 0x1F, value (a value in double
// quotes unquoted), each file after a line "==" and its name; then edits the file given after
// "edit" and writes it back with configparser's own writer.
constexpr const char* kPython = R"(
import configparser, sys
def unquote(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        return v[1:-1].replace('""', '"')
    return v
def reader():
    c = configparser.ConfigParser(interpolation=None, comment_prefixes=(';',), inline_comment_prefixes=(';',),
                                  delimiters=('=',), strict=True, empty_lines_in_values=False,
                                  default_section='\x00none')
    c.optionxform = str
    return c
args = sys.argv[1:]
edit = args[args.index('edit') + 1]
for path in args[1:args.index('edit')]:
    c = reader()
    with open(path, encoding='utf-8') as f:
        c.read_file(f)
    sys.stdout.write('==' + path + '\n')
    for s in c.sections():
        for k, v in c.items(s):
            sys.stdout.write(s + '.' + k + '\x1f' + unquote(v) + '\n')
c = reader()
with open(edit, encoding='utf-8') as f:
    c.read_file(f)
c['display']['width'] = '1920'
c['graphics']['vsync'] = 'OFF'
c['game']['path'] = '"E:\\Brak;moor"'
c['crt']['favorites'] = 'x/one | y/two'
c['crt.params']['Look/Sharp:Gamma'] = '2.2'
c.remove_option('audio', 'music_volume')
c.remove_section('gameplay')
c.add_section('extra')
c['extra']['thing'] = '1'
with open(edit, 'w', encoding='utf-8') as f:
    c.write(f)
)";

// ---- the rewrite: lines of the player's kept ----

// The default text with the line of one key replaced (by nothing, or by other lines).
std::string with_line(std::string_view key, std::string_view replacement) {
    // Starts from the default text and replaces one key's whole line, newline included, so an
    // empty replacement deletes the line.
    std::string text = to_text(defaults());
    // Searching for "\n{key} = " makes the match start at a line's beginning, so a key cannot be
    // found inside a longer key or a comment.
    const auto at = text.find(fmt::format("\n{} = ", key));
    EXPECT_NE(at, std::string::npos) << key;
    // The count runs from the character after the '\n' to the next '\n' inclusive. For "vsync =
    // on\n" that is 11 characters.
    text.replace(at + 1, text.find('\n', at + 1) - at, replacement);
    return text;
}

TEST(Rewrite, LinesOfThePlayersThatARewriteDrops) {
    // Every file is compared with the default text as the rewrite. Keys with values the record
    // takes count 0, in any spelling, as do old keys the reader knows, blank lines and template
    // comments. Comments of the player's count 1 each, as do unknown sections and keys, refused
    // values, a line that a later line of the same key replaces, a key before any section and
    // broken lines. The last case adds up one note, one refused value, and one unknown section
    // with its key to 4.
    const std::string full = to_text(defaults());
    const struct {
        std::string file;
        std::size_t dropped;
    } cases[] = {
        // Nothing of the player's.
        {full, 0},
        {"", 0},
        {with_line("simulation_rate", ""), 0},                        // a key missing
        {"\xEF\xBB\xBF" + with_line("vsync", "vsync = off\r\n"), 0},  // a value the record holds
        {with_line("width", "  Width = 1920.7  \n"), 0},               // in another spelling
        {with_line("mode", "[Display]\nmode = window\n"), 0},         // a section written again
        {with_line("path", "disc = D:\\old.iso\nlanguage = english\n"), 0},  // old keys that are read
        {with_line("steer", "steer = LX+,LX-\n"), 0},
        {with_line("recent", "ampersand:blur = 0.5\n") , 1},           // not in [crt.params]
        {full + "crt/scanlines:glow = 0.25\n", 0},                      // [crt.params] ends the text
        {full + "\n  \n;\n", 0},                                         // blank lines, a bare ";"
        {"; Brakmoor settings. Edit while the game is not running.\n", 0},  // a comment of the template
        // The player's own: comments, unknown sections and keys, refused values, anything else.
        {"; my own notes\n" + full, 1},
        {full + "[mysection]\nmy_key = 7\n", 2},
        {with_line("render_scale", "render_scale = 250\n"), 1},
        {with_line("vsync", "vsync = off ; tearing is fine\n"), 1},
        {with_line("path", "path = \"D:\\a;b\" ; the copy on D:\n"), 1},
        {with_line("path", "path = \"D:\\a;b\"\n"), 0},
        {with_line("mode", "[display] ; the screen\nmode = windowed\n"), 1},
        {"width = 1600\n" + full, 1},  // before any section: .width
        {with_line("width", "width = 1600\nwidth = 1920\n"), 1},        // the first is replaced
        {with_line("steer", "steer = LX,BOGUS\n"), 1},
        {full + "crt/scanlines:glow = bright\n", 1},
        {full + "[game\n", 1},
        // The issue's file: one key deleted, four lines of the player's.
        {"; my own notes\n" + with_line("simulation_rate", "") + "[graphics]\nrender_scale = 250\n[mysection]\nmy_key = 7\n",
         4},
    };
    // lines_dropped does not read full to count; it checks which lines of c.file the rewrite would
    // lose.
    for (const auto& c : cases) EXPECT_EQ(lines_dropped(c.file, full), c.dropped) << c.file;
}

// A rewrite that would drop lines of the player's keeps the file as it was in settings.ini.old
// and says so; one that drops nothing makes no copy and leaves an earlier copy as it is.
TEST(Rewrite, TheFileAsItWasIsKeptWhenLinesOfThePlayersAreDropped) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    const fs::path old = tmp / "settings.ini.old";
    EXPECT_EQ(old_path(p), old);
    // The player's first line ends in "\r\n", and the copy must keep even that byte for byte.
    const std::string mine = "; my own notes\r\n" + with_line("simulation_rate", "") +
                             "[graphics]\nrender_scale = 250\n[mysection]\nmy_key = 7\n";
    testing::write_file(p, mine);
    // The new text is the record read from the file, so the refused render_scale goes back to its
    // default and the deleted key comes back.
    const std::string text = to_text(parse(mine).settings);
    auto r = rewrite(p, text);
    ASSERT_TRUE(r) << r.error();
    // Four lines are dropped: the note, the refused render_scale line, and the unknown section
    // with its key. The deleted simulation_rate key is not counted.
    EXPECT_EQ(r->kept, path_text(p) + ": the new file lacks 4 lines of the old one (comments of yours, or settings "
                                      "that this program does not know or could not read); the old file is kept as " +
                           path_text(old));
    EXPECT_EQ(file_text(p), text);
    EXPECT_EQ(file_text(old), mine);
    // Again: nothing of the player's in the file now, so no copy; the earlier one stays.
    r = rewrite(p, with_line("vsync", "vsync = off\n"));
    // The file is now the program's own text with one value changed, so nothing of the player's is
    // lost and no copy is made. The earlier .old keeps the first file.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->kept);
    EXPECT_EQ(file_text(old), mine);
    // A new note of the player's: the earlier copy holds lines of the player's too, so it is left
    // as it is and this rewrite's copy takes the next free name.
    const std::string noted = file_text(p) + "; another note\n";
    testing::write_file(p, noted);
    r = rewrite(p, text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(old_path(p, 1), tmp / "settings.ini.old.1");
    EXPECT_EQ(r->kept, path_text(p) + ": the new file lacks 1 line of the old one (comments of yours, or settings "
                                      "that this program does not know or could not read); the old file is kept as " +
                           path_text(old_path(p, 1)));
    EXPECT_EQ(file_text(old), mine);
    EXPECT_EQ(file_text(old_path(p, 1)), noted);
    EXPECT_EQ(file_text(p), text);
    // Only these files: no temporary file is left.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"settings.ini", "settings.ini.old", "settings.ini.old.1"}));
    // A missing file is made, with no copy.
    fs::remove(old);
    fs::remove(old_path(p, 1));
    // With no file there is nothing to keep, so the rewrite only writes the new text and reports
    // no copy.
    fs::remove(p);
    r = rewrite(p, text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->kept);
    EXPECT_EQ(file_text(p), text);
    EXPECT_FALSE(fs::exists(old));
}

// The text with the line of one key taken out.
std::string without_key(std::string text, std::string_view key) {
    // Like with_line with an empty replacement, but on any text, so the second slip can start from
    // the file the first rewrite left.
    const auto at = text.find(fmt::format("\n{} = ", key));
    EXPECT_NE(at, std::string::npos) << key;
    text.erase(at + 1, text.find('\n', at + 1) - at);
    return text;
}

// Two slips in a row, each a note of the player's and a key deleted (which makes the start rewrite
// the file), the first also a section of the player's own: every line of the player's from both
// is in a file beside settings.ini afterwards, and each WARN names the file that holds its lines.
TEST(Rewrite, TwoSlipsInARowLoseNoLineOfThePlayers) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    ASSERT_TRUE(save(p, to_text(defaults())));  // as a first start leaves it
    // Each slip writes the player's file, then rewrites it with the record's own text as start-up
    // does. It returns the WARN line or, on failure, the error, so the EXPECT_EQ below shows which
    // happened.
    const auto slip = [&](const std::string& file) {
        testing::write_file(p, file);
        const std::string text = to_text(parse(file).settings);
        auto r = rewrite(p, text);
        EXPECT_TRUE(r) << r.error();
        EXPECT_EQ(file_text(p), text);
        return r ? r->kept.value_or("(none)") : r.error();
    };
    // The note and the two lines of [mysection] count 3. The deleted vsync key is not one of the
    // player's lines.
    const std::string first =
        "; my own notes\n" + without_key(file_text(p), "vsync") + "[mysection]\nmy_key = 7\n";
    EXPECT_EQ(slip(first), path_text(p) + ": the new file lacks 3 lines of the old one (comments of yours, or "
                                          "settings that this program does not know or could not read); the old "
                                          "file is kept as " + path_text(tmp / "settings.ini.old"));
    // Starts from the file the first rewrite left, so only the new note counts, and the copy goes
    // to ".old.1" because ".old" holds the first slip's bytes.
    const std::string second = "; second note\n" + without_key(file_text(p), "fps_cap");
    EXPECT_EQ(slip(second), path_text(p) + ": the new file lacks 1 line of the old one (comments of yours, or "
                                           "settings that this program does not know or could not read); the old "
                                           "file is kept as " + path_text(tmp / "settings.ini.old.1"));
    EXPECT_EQ(file_text(tmp / "settings.ini.old"), first);
    EXPECT_EQ(file_text(tmp / "settings.ini.old.1"), second);
    // All files except settings.ini are joined so that each line of the player's can be found in
    // some copy, whatever name it got.
    std::string beside;
    for (const auto& name : names_in(tmp.path()))
        if (name != "settings.ini") beside += file_text(tmp / name);
    for (const char* line : {"; my own notes\n", "\n[mysection]\nmy_key = 7\n", "; second note\n"})
        EXPECT_NE(beside.find(line), std::string::npos) << line;
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"settings.ini", "settings.ini.old", "settings.ini.old.1"}));
}

// An earlier copy that holds the very bytes this rewrite would keep is this rewrite's copy: no
// second one is made (a player who put the copy back and started again). Anything else at a name
// (a folder, a link, another file) is passed over, never written over.
TEST(Rewrite, AnEarlierCopyOfTheSameBytesIsTheCopy) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    // The file is the default text with one note in front, so a rewrite always drops exactly that
    // note.
    const std::string mine = "; my own notes\n" + to_text(defaults());
    const std::string text = to_text(defaults());
    testing::write_file(p, mine);
    ASSERT_TRUE(rewrite(p, text));
    EXPECT_EQ(file_text(old_path(p)), mine);
    // The same bytes put back: ".old" already holds them, so it serves as this rewrite's copy and
    // no ".old.1" is made.
    testing::write_file(p, mine);  // put back
    auto r = rewrite(p, text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->kept);
    EXPECT_TRUE(r->kept->ends_with("the old file is kept as " + path_text(old_path(p)))) << *r->kept;
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"settings.ini", "settings.ini.old"}));

    // Other bytes at ".old", a folder at ".old.1": the copy goes to ".old.2".
    testing::write_file(old_path(p), std::string("; the player's own old file\n"));
    // A folder at ".old.1" holds another entry, so that name can be neither compared as a file nor
    // written over, and the copy goes on to ".old.2".
    fs::create_directories(old_path(p, 1) / "in the way");
    testing::write_file(p, mine);
    r = rewrite(p, text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->kept);
    EXPECT_TRUE(r->kept->ends_with("the old file is kept as " + path_text(old_path(p, 2)))) << *r->kept;
    EXPECT_EQ(file_text(old_path(p)), "; the player's own old file\n");
    EXPECT_TRUE(fs::is_directory(old_path(p, 1) / "in the way"));
    EXPECT_EQ(file_text(old_path(p, 2)), mine);
    EXPECT_EQ(file_text(p), text);
}

// Whatever step of the rewrite fails, the file stays as it was and nothing is left beside it that
// this rewrite made: the new text that cannot be written (a read-only file), the copy that cannot
// be made (every name taken by other files, which stay as they are), and a file that cannot be
// read first.
TEST(Rewrite, NothingIsLostWhenItFails) {
    testing::TempDir tmp;
    const fs::path p = tmp / "settings.ini";
    const std::string mine = "; my own notes\n" + to_text(defaults());
    const std::string text = to_text(defaults());
    testing::write_file(p, mine);

    {
        // The read-only refusal comes before any copy is made, so no .old file is left behind.
        const ReadOnly read_only(p);
        auto r = rewrite(p, text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kReadOnly);
        EXPECT_EQ(file_text(p), mine);
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.ini"});
    }

    std::set<std::string> earlier{"settings.ini"};
    // All kOldNames names, ".old" through ".old.99", hold other bytes. There is nowhere for the
    // copy, and the rewrite fails without touching the file or any earlier copy.
    for (unsigned n = 0; n < kOldNames; ++n) {
        testing::write_file(old_path(p, n), fmt::format("; earlier {}\n", n));
        earlier.insert(old_path(p, n).filename().string());
    }
    auto r = rewrite(p, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot keep a copy of it first: " + path_text(tmp / "settings.ini.old") +
                             " and every name up to " + path_text(tmp / "settings.ini.old.99") + " are taken");
    EXPECT_EQ(file_text(p), mine);
    EXPECT_EQ(names_in(tmp.path()), earlier);
    for (unsigned n = 0; n < kOldNames; ++n) EXPECT_EQ(file_text(old_path(p, n)), fmt::format("; earlier {}\n", n));
    for (unsigned n = 0; n < kOldNames; ++n) fs::remove(old_path(p, n));

    std::string big = mine;
    // A file over kMaxFileBytes cannot be read for counting, so the rewrite refuses to replace it
    // and makes no copy.
    big.resize(kMaxFileBytes + 1, ';');
    testing::write_file(p, big);
    r = rewrite(p, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read the file as it is: larger than 4 MiB");
    EXPECT_EQ(file_text(p), big);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.ini"});
}

#if !defined(_WIN32)
// A settings.ini that is a link to a file elsewhere stays a link: saves and rewrites write the
// file it leads to, and a rewrite's copy is made beside the link.
TEST(Rewrite, ALinkStaysALink) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "elsewhere");
    const fs::path p = tmp / "data" / "settings.ini";
    const fs::path real = tmp / "elsewhere" / "mine.ini";
    const std::string mine = "; my own notes\n" + to_text(defaults());
    testing::write_file(real, mine);
    // The link is relative to its own folder. Afterwards it must still be a link to the same
    // target, with the new text in the target file.
    fs::create_symlink("../elsewhere/mine.ini", p);
    const std::string text = to_text(defaults());
    auto r = rewrite(p, text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_symlink(p));
    EXPECT_EQ(fs::read_symlink(p), fs::path("../elsewhere/mine.ini"));
    EXPECT_EQ(file_text(real), text);
    // The copy is a regular file beside the link in "data", holding the bytes the link led to, and
    // nothing is added in "elsewhere".
    EXPECT_EQ(file_text(old_path(p)), mine);
    EXPECT_FALSE(fs::is_symlink(old_path(p)));
    Settings s = defaults();
    s.graphics.vsync = false;
    // A plain save also writes through the link and leaves it a link.
    ASSERT_TRUE(save(p, to_text(s)));
    EXPECT_TRUE(fs::is_symlink(p));
    EXPECT_EQ(file_text(real), to_text(s));
    EXPECT_EQ(names_in(tmp / "data"), (std::set<std::string>{"settings.ini", "settings.ini.old"}));
    EXPECT_EQ(names_in(tmp / "elsewhere"), std::set<std::string>{"mine.ini"});
}
#endif

TEST(ConfigParser, ReadsTheProgramsFilesAndWritesFilesThatLoad) {
    // A missing python3 fails the case with the tool's message instead of skipping it.
    if (const auto missing = testing::missing_tool("python3")) FAIL() << *missing;
    testing::TempDir tmp;
    const fs::path script = tmp / "check.py";
    testing::write_file(script, std::string(kPython));

    Settings quoted = everything_changed();
    // Values with ';', quotes and a leading quote make the writer quote them. configparser sees
    // them with the quotes, and the script's unquote must agree with the reader.
    quoted.game.path = "D:\\Games;old \"x\"";
    quoted.crt.shader = "\"odd\" name";
    quoted.crt.favorites = {"a;b", "c"};
    const std::vector<Settings> records{defaults(), everything_changed(), quoted};
    std::string command = "python3 " + testing::shell_quote(script.string()) + " dump";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const fs::path p = tmp / ("s" + std::to_string(i) + ".ini");
        // The three files are written with save and their paths passed to the script, all in one
        // run.
        ASSERT_TRUE(save(p, to_text(records[i])));
        command += " " + testing::shell_quote(p.string());
    }
    const fs::path edited = tmp / "settings.ini";
    const Settings s = everything_changed();
    ASSERT_TRUE(save(edited, to_text(s)));
    // The script edits this file with configparser's own writer. Its output and errors go to the
    // captured output, which is shown if the status is not 0.
    command += " edit " + testing::shell_quote(edited.string()) + " 2>&1";
    auto r = testing::run(command);
    ASSERT_EQ(r.status, 0) << r.output;

    // The same keys and values as this program's reader.
    std::vector<std::map<std::string, std::string>> theirs;
    std::size_t pos = 0;
    // The output is split into lines. A line starting with "==" starts the next file's map, and
    // every other line is a full key, the byte 0x1F, and the value.
    while (pos < r.output.size()) {
        auto nl = r.output.find('\n', pos);
        std::string l = r.output.substr(pos, nl - pos);
        // When the last line has no '\n', pos jumps to the end so the loop stops.
        pos = nl == std::string::npos ? r.output.size() : nl + 1;
        if (l.starts_with("==")) {
            theirs.emplace_back();
            continue;
        }
        auto sep = l.find('\x1f');
        ASSERT_NE(sep, std::string::npos) << l;
        ASSERT_FALSE(theirs.empty());
        theirs.back()[l.substr(0, sep)] = l.substr(sep + 1);
    }
    ASSERT_EQ(theirs.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        KeyValues ours = key_values(to_text(records[i]));
        EXPECT_TRUE(ours.warnings.empty());
        // Each written text holds at least 54 keys, so an empty or cut dump cannot pass by
        // matching an empty map.
        EXPECT_GE(ours.pairs.size(), 54u);
        EXPECT_EQ(theirs[i], ours.pairs) << "record " << i;
    }

    // The file configparser rewrote loads with its edits.
    Loaded l = load(edited);
    EXPECT_FALSE(l.keep_file);
    // configparser's new [extra] section is the only thing the reader does not know, so it gives
    // the one warning.
    EXPECT_EQ(l.warnings, std::vector<std::string>{"unknown setting extra.thing"});
    Settings want = s;
    want.display.width = 1920;
    want.graphics.vsync = false;
    want.game.path = "E:\\Brak;moor";
    want.crt.favorites = {"x/one", "y/two"};
    want.crt.params["Look/Sharp"] = {{"Gamma", 2.2f}};
    // The removed music_volume and the whole removed [gameplay] section read as their defaults.
    want.audio.music_volume = 1.0f;  // removed: the default
    want.gameplay = GameplaySettings{};
    // needs_rewrite below returns true because the file lacks keys of the program's text
    // (music_volume and the [gameplay] keys), which is its missing-key rule.
    EXPECT_EQ(l.settings, want);
    // Its comments are gone, so start-up brings the program's own text back.
    EXPECT_TRUE(needs_rewrite(to_text(l.settings), to_text(l.settings), file_text(edited), false));
}

}  // namespace
}  // namespace qv::settings
