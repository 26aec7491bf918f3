/*
 * Tests for the CRT page of the settings menu. A fixture writes the crtpack test model to bytes,
 * opens it as a pack inside a fresh CrtShared and points the data folder at a temporary directory;
 * each test builds a page from the fixture's settings, sets rows and calls apply_action, then
 * checks the settings, the process-wide page state, the published configuration and the message.
 * Because the page state outlives a test, SetUp and TearDown reset it. Profile tests follow the
 * three steps the header describes: apply_action queues, do_profile_jobs does the file work,
 * finish_profile_job applies it.
 */
#include "crt_menu.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "crtpack.hpp"
#include "testing.hpp"

namespace qv::crt_menu {
namespace {

namespace cp = qv::crtpack;
using overlay::Choice;
using overlay::MenuOption;
using overlay::Real;
using overlay::RowKind;

// Shared setup for the page tests: a temporary data folder, a Context over the test pack and
// default settings that each test changes before building its menu.
class CrtMenu : public ::testing::Test {
protected:
    // The state is reset before anything else so the page built below starts fresh. The data
    // folder is set so that profile summaries read the temporary directory's crt-profiles.
    void SetUp() override {
        reset_page_state();
        set_data_dir(dir_.path());
        make_shared(cp::test_pack());
    }
    // Reset again so later tests, including the fixture-less random test, do not see this test's
    // search, library or random seed.
    void TearDown() override { reset_page_state(); }

    // Replaces the shared state with one holding a pack made from the given model. Tests that
    // change the model call it mid-test; data_dir is set again so profile paths stay in the
    // temporary folder.
    void make_shared(const cp::Pack& model) {
        auto pack = pack::open_bytes(cp::write(model).bytes);
        ctx_.shared = config::new_shared({}, *pack);
        ctx_.data_dir = dir_.path();
    }
    // A one-page menu built from the current settings; building also fills the page state (shown
    // shaders, parameters).
    overlay::SettingsMenu menu() { return overlay::new_menu({build_page(s_, ctx_.shared.get())}); }
    // Fails the test, naming the id, when no row of the menu has that id.
    MenuOption& row(overlay::SettingsMenu& m, std::string_view id) {
        MenuOption* o = overlay::find_option(m, id);
        EXPECT_TRUE(o) << id;
        return *o;
    }
    // Sets a choice row and applies it.
    std::optional<std::string> choose(overlay::SettingsMenu& m, std::string_view id, std::uint32_t index) {
        // std::get throws if the row's value is not a Choice, so this helper suits choice rows
        // only; set_number does the same for Real rows.
        std::get<Choice>(row(m, id).value).index = index;
        return apply_action(ctx_, m, s_, id);
    }
    std::optional<std::string> set_number(overlay::SettingsMenu& m, std::string_view id, float v) {
        std::get<Real>(row(m, id).value).value = v;
        return apply_action(ctx_, m, s_, id);
    }
    // A profile action: queued by apply_action (which answers nothing), its file work done, then
    // its effect; the message.
    std::string profile(overlay::SettingsMenu& m, std::string_view id, const Context& ctx) {
        // A profile action must answer nothing at once, since its message comes only from
        // finish_profile_job. The loop keeps the last job's message, so the result is empty when
        // nothing was queued.
        EXPECT_EQ(apply_action(ctx, m, s_, id), std::nullopt);
        std::string message;
        for (const auto& done : do_profile_jobs(ctx)) message = finish_profile_job(ctx, m, s_, done);
        return message;
    }
    std::string profile(overlay::SettingsMenu& m, std::string_view id) { return profile(m, id, ctx_); }
    std::vector<std::string> choices(overlay::SettingsMenu& m, std::string_view id) {
        return std::get<Choice>(row(m, id).value).choices;
    }

    // dir_ is the temporary data folder, ctx_ the Context the actions use and s_ the settings the
    // actions change in place.
    testing::TempDir dir_;
    Context ctx_;
    settings::Settings s_;
};

// With no CrtShared, the page shrinks to a heading and a disabled "Not available" row. A shared
// state with a null pack makes apply_action answer nothing.
TEST_F(CrtMenu, MissingPack) {
    auto page = build_page(s_, nullptr);
    EXPECT_EQ(page.title, "CRT");
    ASSERT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.rows[0].label, "Shader library not found");
    EXPECT_TRUE(page.rows[1].disabled);
    EXPECT_EQ(std::get<Choice>(page.rows[1].value).choices, std::vector<std::string>{"Not available"});
    EXPECT_FALSE(page_state().search);  // the state stays fresh
    auto m = overlay::new_menu({page});
    EXPECT_FALSE(apply_action(Context{dir_.path(), config::new_shared({}, nullptr)}, m, s_, "crt_active"));
}

// A pack file that is there but did not open: the page says it is damaged and why, not that it
// is missing (the pack beside the program cut after its header, as start-up finds it).
TEST_F(CrtMenu, DamagedPack) {
    // Only the first 24 bytes of a valid pack are written, so the expected reason is built from
    // the full pack's layout: the index's offset plus its size.
    const auto w = cp::write(cp::test_pack());
    testing::write_file(dir_ / "crt-shaders.pak", std::vector<std::uint8_t>(w.bytes.begin(), w.bytes.begin() + 24));
    auto startup = pack::open_at_startup(dir_.path());
    ASSERT_FALSE(startup.pack);
    const std::string reason = fmt::format("crt-shaders.pak is cut short: it holds 24 bytes, but its index needs {}",
                                           std::uint64_t(w.layout.index_offset) + w.layout.index_size);
    EXPECT_EQ(startup.fault, reason);
    // The start-up fault is passed into the shared state, and the disabled row's help quotes it.
    const auto shared = config::new_shared({}, startup.pack, startup.fault);
    auto page = build_page(s_, shared.get());
    ASSERT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.rows[0].label, "Shader library damaged");
    EXPECT_EQ(page.rows[1].id, "crt_active");
    EXPECT_TRUE(page.rows[1].disabled);
    EXPECT_EQ(std::get<Choice>(page.rows[1].value).choices, std::vector<std::string>{"Not available"});
    EXPECT_EQ(page.rows[1].help,
              "Next to the program: " + reason + ". qvtool crt-pack makes it again from a shader library folder (README).");
    EXPECT_FALSE(page_state().search);  // the state stays fresh

    // No file there: missing, as before.
    std::filesystem::remove(dir_ / "crt-shaders.pak");
    // With the file removed, open_at_startup reports no fault, and the page switches to the "not
    // found" wording and help.
    auto none = pack::open_at_startup(dir_.path());
    EXPECT_EQ(none.fault, "");
    auto missing = build_page(s_, config::new_shared({}, none.pack, none.fault).get());
    EXPECT_EQ(missing.rows[0].label, "Shader library not found");
    EXPECT_EQ(missing.rows[1].help, "crt-shaders.pak is missing next to the program: qvtool crt-pack makes it from a "
                                    "shader library folder (README).");
}

// The shader name matches nothing and one favourite names a shader the pack lacks, so the page
// must fall back to the default entry and skip the lost favourite.
TEST_F(CrtMenu, PageRows) {
    s_.crt.shader = "no such shader";
    s_.crt.favorites = {"test/two-pass", "gone/preset"};
    auto m = menu();
    const auto& rows = m.pages[0].rows;
    std::vector<std::string> ids;
    // Section headings are shown as their bracketed labels, so the list records both the section
    // order and the row order.
    for (const auto& r : rows) ids.push_back(r.kind == RowKind::Option ? r.id : "[" + r.label + "]");
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "[Shader]", "crt_active", "crt_library", "crt_shader", "crt_search", "crt_favorite",
                       "crt_random", "[Picture]", "crt_pixel", "crt_aspect", "crt_custom", "crt_scale", "crt_flip",
                       "crt_orient", "[Keys, snapshot & profiles]", "crt_hold", "crt_snapshot", "crt_profile",
                       "crt_save", "crt_load", "[Parameters]", "crt_reset", "crt_param:ScanlineDark"}));
    // Libraries: a removed favourite is not counted; two groups ("other", "test") are listed.
    EXPECT_EQ(choices(m, "crt_library"),
              (std::vector<std::string>{"CRT shaders (6)", "Personal favorites (1)", "Community favorites (2)",
                                        "Recent (0)", "Search results (0)", "other (1)", "test (4)"}));
    // The default entry is current and shown (all shaders hold it at 0).
    EXPECT_EQ(std::get<Choice>(row(m, "crt_shader").value).index, 0u);
    // The sixth shown entry's label; the six shown entries match "CRT shaders (6)" and the shown
    // size checked below.
    EXPECT_EQ(choices(m, "crt_shader")[5], "/lost");
    EXPECT_EQ(row(m, "crt_shader").help, "test/scanline. Left / Right: previous / next in the library.");
    EXPECT_TRUE(row(m, "crt_custom").disabled);
    EXPECT_EQ(row(m, "crt_custom").level, 1u);
    EXPECT_EQ(row(m, "crt_profile").help, "Profile 1 is empty.");
    // rows[20] is the "[Parameters]" heading; its help counts the current shader's parameters.
    EXPECT_EQ(rows[20].help, "1 parameters of this shader. Left / Right: pages.");
    const auto& p = row(m, "crt_param:ScanlineDark");
    EXPECT_EQ(p.label, "Scanline darkness");
    EXPECT_EQ(p.help, "ScanlineDark: 0.00 to 1.00, step 0.05, default 0.50. Enter / A: default.");
    const auto& v = std::get<Real>(p.value);
    EXPECT_EQ(v.value, 0.5f);
    EXPECT_EQ(v.default_value, 0.5f);
    // The shown list is the first library's: all six shaders of the test pack.
    EXPECT_EQ(page_state().shown.size(), 6u);
}

// A stored override far outside the parameter's range, and a description of 60 characters plus
// trailing spaces, test the clamp on display and the cut of long labels.
TEST_F(CrtMenu, ParameterRowsOverridesAndLongDescriptions) {
    auto model = cp::test_pack();
    model.shaders[0].params[2].description = std::string(60, 'd') + "  ";
    make_shared(model);
    s_.crt.shader = "test/scanline";
    s_.crt.params["test/scanline"] = {{"ScanlineDark", 7.0f}};
    auto m = menu();
    const auto& p = row(m, "crt_param:ScanlineDark");
    // 7.0 lies above the 1.00 maximum shown in the help, so the row shows 1.0; the stored override
    // itself is left as it was.
    EXPECT_EQ(std::get<Real>(p.value).value, 1.0f);  // shown at the nearest bound
    // W = 56 - (7 + 5): the label is cut, the help ends with the whole description.
    EXPECT_EQ(overlay::ellipsize(std::string(60, 'd'), 44), p.label);
    EXPECT_TRUE(p.help.ends_with("\u2026")) << p.help;  // 112 characters at most
    EXPECT_NE(p.help.find("default 0.50. dddd"), std::string::npos) << p.help;
}

// Searching sets the library to "Search results" (index 4). Library indices past the five fixed
// ones are the groups in listed order: 5 is "other" and 6 is "test".
TEST_F(CrtMenu, SearchGroupsAndLabels) {
    set_search("  SCAN ");
    auto m = menu();
    EXPECT_EQ(choices(m, "crt_library")[4], "Search results (1)");
    EXPECT_EQ(std::get<Choice>(row(m, "crt_library").value).index, 4u);
    auto& pack = *ctx_.shared->pack;
    // A search of only whitespace matches nothing, unlike the padded "  SCAN " above, which still
    // found one shader.
    EXPECT_EQ(library_list(pack, s_, 4, " \t"), std::vector<std::uint32_t>{});
    EXPECT_EQ(library_list(pack, s_, 5, ""), std::vector<std::uint32_t>{4});
    EXPECT_EQ(library_list(pack, s_, 6, ""), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(library_list(pack, s_, 7, ""), std::vector<std::uint32_t>{});
    // Community favourites come back as the pack stores them, including an index (999) that no
    // shader has.
    EXPECT_EQ(library_list(pack, s_, 2, ""), (std::vector<std::uint32_t>{1, 999}));  // as stored
    EXPECT_EQ(shader_label(pack, 3, 6, 40), "more/empty");  // a group drops the first part
    EXPECT_EQ(shader_label(pack, 3, 0, 8), "\u2026e/empty");  // the front is cut: 8 characters
    // One group only: the five fixed libraries.
    auto model = cp::test_pack();
    model.categories = {"crt/a", "crt/b", "crt"};
    make_shared(model);
    reset_page_state();
    auto one = menu();
    EXPECT_EQ(choices(one, "crt_library").size(), 5u);
}

// Each case sets a choice index, applies it and checks the resulting setting; indices 25, 99 and 7
// are checked against the values apply_action gives them, not against the row's own numbering.
TEST_F(CrtMenu, PictureActions) {
    auto m = menu();
    struct Case {
        const char* id;
        std::uint32_t index;
        bool (*check)(const settings::CrtSettings&);
    } cases[] = {
        {"crt_flip", 3, [](const settings::CrtSettings& c) { return c.flip_horizontal && c.flip_vertical; }},
        {"crt_flip", 2, [](const settings::CrtSettings& c) { return !c.flip_horizontal && c.flip_vertical; }},
        {"crt_pixel", 25, [](const settings::CrtSettings& c) { return c.pixel_size == 19; }},
        {"crt_scale", 99, [](const settings::CrtSettings& c) { return c.scale == 16; }},
        {"crt_hold", 7, [](const settings::CrtSettings& c) { return c.hold_key == 4; }},
        {"crt_orient", 1, [](const settings::CrtSettings& c) { return c.vertical; }},
        {"crt_active", 1, [](const settings::CrtSettings& c) { return c.active; }},
    };
    // Each applied choice must bump the shared generation by exactly one, which the loop tracks in
    // step.
    std::uint64_t generation = ctx_.shared->generation;
    for (const auto& c : cases) {
        EXPECT_FALSE(choose(m, c.id, c.index)) << c.id;
        EXPECT_TRUE(c.check(s_.crt)) << c.id << " " << c.index;
        EXPECT_EQ(ctx_.shared->generation, ++generation);  // every action publishes
    }
    // After all the cases, the published configuration equals the one derived from the settings.
    EXPECT_EQ(config::snapshot(*ctx_.shared), settings::crt_config(s_));
    // Custom aspect: the custom row is ungreyed at once; a NaN ratio is refused.
    choose(m, "crt_aspect", 7);
    EXPECT_FALSE(row(m, "crt_custom").disabled);
    set_number(m, "crt_custom", 1.5f);
    EXPECT_EQ(s_.crt.custom_aspect_ratio, 1.5f);
    // A NaN ratio is refused, so the 1.5 set just before stays.
    set_number(m, "crt_custom", std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(s_.crt.custom_aspect_ratio, 1.5f);
    choose(m, "crt_aspect", 1);
    EXPECT_TRUE(row(m, "crt_custom").disabled);
}

// With fresh state, crt_shader on an empty menu changes nothing. After a build, choosing index 2
// names test/viewport, and the rebuilt page keeps that index.
TEST_F(CrtMenu, ShaderRandomAndFavorites) {
    reset_page_state();
    overlay::SettingsMenu none;
    EXPECT_FALSE(apply_action(ctx_, none, s_, "crt_shader"));  // fresh: nothing
    EXPECT_EQ(s_.crt.shader, "");
    auto m = menu();
    choose(m, "crt_shader", 2);
    EXPECT_EQ(s_.crt.shader, "test/viewport");
    EXPECT_EQ(std::get<Choice>(row(m, "crt_shader").value).index, 2u);  // rebuilt

    // Favourite twice: one copy, at the front.
    s_.crt.favorites = {"other/bad-texture"};
    // crt_favorite index 1 adds the current shader at the front; applied twice it still leaves one
    // copy. Index 0 removes it.
    choose(m, "crt_favorite", 1);
    choose(m, "crt_favorite", 1);
    EXPECT_EQ(s_.crt.favorites, (std::vector<std::string>{"test/viewport", "other/bad-texture"}));
    choose(m, "crt_favorite", 0);
    EXPECT_EQ(s_.crt.favorites, std::vector<std::string>{"other/bad-texture"});

    // A library of two: random always picks the other one.
    s_.crt.favorites = {"test/scanline", "test/two-pass"};
    s_.crt.shader = "test/scanline";
    // Library 1 is the personal favourites, here two shaders, so each random pick must differ from
    // the shader before it.
    choose(m, "crt_library", 1);
    for (int i = 0; i < 6; ++i) {
        std::string before = s_.crt.shader;
        apply_action(ctx_, m, s_, "crt_random");
        EXPECT_NE(s_.crt.shader, before);
    }
    // A library of one: any shader of the pack.
    s_.crt.favorites = {"test/scanline"};
    s_.crt.shader = "test/scanline";
    // The favourites changed outside the menu, so the page is rebuilt first; with one entry in the
    // library, random draws from the whole pack and must land on a real entry.
    refresh_page(s_, m, ctx_.shared.get());
    for (int i = 0; i < 8; ++i) apply_action(ctx_, m, s_, "crt_random");
    EXPECT_TRUE(pack::find_entry(*ctx_.shared->pack, s_.crt.shader));
}

// The shader setting starts empty, so the first parameter change writes the resolved default,
// test/scanline, and publishes the override.
TEST_F(CrtMenu, ParameterChanges) {
    auto m = menu();
    // An empty shader setting: the resolved name becomes explicit.
    auto r = set_number(m, "crt_param:ScanlineDark", 0.25f);
    EXPECT_FALSE(r);
    EXPECT_EQ(s_.crt.shader, "test/scanline");
    EXPECT_EQ(s_.crt.params["test/scanline"], (config::ParamList{{"ScanlineDark", 0.25f}}));
    EXPECT_EQ(config::snapshot(*ctx_.shared).params, (config::ParamList{{"ScanlineDark", 0.25f}}));
    set_number(m, "crt_param:ScanlineDark", 0.3f);
    EXPECT_EQ(s_.crt.params["test/scanline"], (config::ParamList{{"ScanlineDark", 0.3f}}));
    // Back to the preset's value (within 2^-21): the last change goes, and the shader's entry.
    set_number(m, "crt_param:ScanlineDark", 0.5f + 1e-7f);
    EXPECT_FALSE(s_.crt.params.contains("test/scanline"));
    // An infinite value is refused, so no entry comes back.
    set_number(m, "crt_param:ScanlineDark", std::numeric_limits<float>::infinity());
    EXPECT_FALSE(s_.crt.params.contains("test/scanline"));
    set_number(m, "crt_param:ScanlineDark", 0.1f);
    apply_action(ctx_, m, s_, "crt_reset");
    EXPECT_FALSE(s_.crt.params.contains("test/scanline"));
    // No such shown parameter: nothing.
    apply_action(ctx_, m, s_, "crt_param:Glow");
    EXPECT_TRUE(s_.crt.params.empty());
}

// With CRT emulation off, a snapshot is refused and nothing is queued. Once it is on, the request
// carries the data folder's snapshots path. An unknown crt_ id answers nothing.
TEST_F(CrtMenu, SnapshotRequests) {
    auto m = menu();
    EXPECT_EQ(apply_action(ctx_, m, s_, "crt_snapshot"), "Snapshot: CRT emulation is off");
    EXPECT_FALSE(config::take_snapshot_request(*ctx_.shared));
    choose(m, "crt_active", 1);
    EXPECT_EQ(apply_action(ctx_, m, s_, "crt_snapshot"), "Snapshot: taking it");
    EXPECT_EQ(config::take_snapshot_request(*ctx_.shared), dir_ / "snapshots");
    EXPECT_FALSE(apply_action(ctx_, m, s_, "crt_unknown"));
}

// The first note adds the active shader; a second, unchanged note reports false so settings.ini is
// not written again.
TEST_F(CrtMenu, RecentList) {
    auto m = menu();
    s_.crt.active = true;
    s_.crt.shader = "test/two-pass";
    EXPECT_TRUE(note_recent(s_, m, ctx_.shared.get()));
    EXPECT_FALSE(note_recent(s_, m, ctx_.shared.get()));
    EXPECT_EQ(s_.crt.recent, std::vector<std::string>{"test/two-pass"});
    // A full list of ten whose last entry is the current shader. "scanline" is not a pack name, so
    // the default entry, test/scanline, is noted and goes to the front, pushing test/two-pass out
    // of the ten.
    s_.crt.recent = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "test/two-pass"};
    s_.crt.shader = "scanline";
    EXPECT_TRUE(note_recent(s_, m, ctx_.shared.get()));
    EXPECT_EQ(s_.crt.recent.size(), 10u);
    EXPECT_EQ(s_.crt.recent.front(), "test/scanline");
    EXPECT_EQ(s_.crt.recent.back(), "i");  // the oldest, test/two-pass, pushed out
    // With CRT emulation off, nothing is noted.
    s_.crt.active = false;
    s_.crt.shader = "test/viewport";
    EXPECT_FALSE(note_recent(s_, m, ctx_.shared.get()));
}

// Slot index 2 is profile3.ini. After the save, the folder holds only that file, and the profile
// row's help shows the saved shader.
TEST_F(CrtMenu, ProfileRoundTrip) {
    auto m = menu();
    s_.crt.shader = "test/two-pass";
    s_.crt.scale = 3;
    s_.crt.vertical = true;
    s_.crt.params["test/two-pass"] = {{"Glow", 1.5f}};
    s_.crt.params["test/scanline"] = {{"ScanlineDark", 0.1f}};
    s_.crt.favorites = {"test/two-pass"};
    choose(m, "crt_profile", 2);
    EXPECT_EQ(profile(m, "crt_save"), "Saved profile 3");
    ASSERT_TRUE(std::filesystem::exists(dir_ / "crt-profiles" / "profile3.ini"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "crt-profiles"),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file is left
    EXPECT_EQ(row(m, "crt_profile").help, "Profile 3: test/two-pass.");

    // Change everything, then load: the CRT setup comes back, the lists stay.
    settings::Settings saved = s_;
    s_.crt.shader = "test/scanline";
    s_.crt.scale = 0;
    s_.crt.vertical = false;
    s_.crt.params.erase("test/two-pass");
    s_.crt.favorites = {"mine"};
    s_.crt.recent = {"r"};
    EXPECT_EQ(profile(m, "crt_load"), "Loaded profile 3");
    EXPECT_EQ(s_.crt.shader, "test/two-pass");
    EXPECT_EQ(s_.crt.scale, 3u);
    EXPECT_TRUE(s_.crt.vertical);
    EXPECT_EQ(s_.crt.params["test/two-pass"], (config::ParamList{{"Glow", 1.5f}}));
    EXPECT_EQ(s_.crt.params["test/scanline"], (config::ParamList{{"ScanlineDark", 0.1f}}));
    EXPECT_EQ(s_.crt.favorites, std::vector<std::string>{"mine"});
    EXPECT_EQ(s_.crt.recent, std::vector<std::string>{"r"});

    // A slot without a file: the empty message, nothing changed.
    choose(m, "crt_profile", 4);
    EXPECT_EQ(row(m, "crt_profile").help, "Profile 5 is empty.");
    settings::Settings before = s_;
    EXPECT_EQ(profile(m, "crt_load"), "Profile 5 is empty");
    EXPECT_EQ(s_, before);

    // Saved with an empty shader and no changed parameters: the library's default; loading it
    // empties the shader setting and removes the live changes of that (empty) shader only.
    s_.crt.shader = "";
    s_.crt.params[""] = {{"X", 2.0f}};
    choose(m, "crt_profile", 0);
    s_.crt.params.erase("");
    EXPECT_EQ(profile(m, "crt_save"), "Saved profile 1");
    EXPECT_EQ(profile_summary(0), "Profile 1: the library's default.");
    s_.crt.shader = "test/viewport";
    s_.crt.params[""] = {{"X", 2.0f}};
    EXPECT_EQ(profile(m, "crt_load"), "Loaded profile 1");
    EXPECT_EQ(s_.crt.shader, "");
    EXPECT_FALSE(s_.crt.params.contains(""));
    EXPECT_TRUE(s_.crt.params.contains("test/two-pass"));

    // A save that cannot create its folder reports the system's text.
    testing::write_file(dir_ / "file", std::string("x"));
    Context blocked{dir_ / "file", ctx_.shared};
    const auto failed = profile(m, "crt_save", blocked);
    EXPECT_TRUE(failed.starts_with("Profile not saved: ")) << failed;
}

// Through the settings menu: a profile's file is written and read only after the overlay's lock
// is let go (present draws under it); its message shows once settings.ini is written too.
TEST_F(CrtMenu, ProfileFilesAreWrittenAndReadWithTheOverlaysLockFree) {
    // The flow through menu::apply_change and menu::finish, with live settings, a settings writer
    // and MenuActions over the fixture's context.
    overlay::SettingsOverlay o;
    o.menu = menu();
    auto ctx = std::make_shared<menu::MenuContext>();
    ctx->settings = std::make_shared<menu::LiveSettings>();
    ctx->settings->settings.crt.shader = "test/two-pass";
    ctx->writer = std::make_shared<menu::SettingsWriter>(dir_ / "settings.ini");
    ctx->crt = std::make_shared<MenuActions>(ctx_);
    const auto file = dir_ / "crt-profiles" / "profile3.ini";
    // One keypress: the slot and the pending changes are set under the overlay's lock, the change
    // is applied and the given check runs still under that lock; finish runs after the lock is let
    // go.
    const auto key = [&](std::vector<std::string> changes, auto&& under_the_lock) {
        menu::Applied applied;
        {
            const std::lock_guard lock(o.mutex);
            std::get<Choice>(row(o.menu, "crt_profile").value).index = 2;
            o.menu.changes = std::move(changes);
            applied = menu::apply_change(*ctx, o.menu);
            under_the_lock();
        }
        menu::finish(*ctx, o, applied, false);
    };
    // Under the lock the profile file does not exist yet; after finish it does, the status and
    // help show the save, and settings.ini has been written.
    key({"crt_profile", "crt_save"}, [&] { EXPECT_FALSE(std::filesystem::exists(file)); });
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(o.menu.status, "Saved profile 3");
    EXPECT_EQ(row(o.menu, "crt_profile").help, "Profile 3: test/two-pass.");
    EXPECT_NE(testing::read_file(dir_ / "settings.ini").size(), 0u);

    ctx->settings->settings.crt.shader = "test/scanline";
    // Under the lock the live shader is still the one set before; after finish the loaded shader
    // is both in the live settings and published.
    key({"crt_load"}, [&] { EXPECT_EQ(ctx->settings->settings.crt.shader, "test/scanline"); });
    EXPECT_EQ(ctx->settings->settings.crt.shader, "test/two-pass");
    EXPECT_EQ(config::snapshot(*ctx_.shared).shader, "test/two-pass");
    EXPECT_EQ(o.menu.status, "Loaded profile 3");
}

// A profile with a NaN custom ratio and one infinite parameter: the ratio falls back to 1.0, the
// infinite parameter is dropped and the finite one loads.
TEST_F(CrtMenu, ProfileWithNonFiniteNumbersLoadsWhatIsFinite) {
    auto m = menu();
    std::filesystem::create_directories(dir_ / "crt-profiles");
    testing::write_file(dir_ / "crt-profiles" / "profile1.ini",
                        std::string("[crt]\nshader = test/scanline\naspect_ratio = custom\ncustom_aspect_ratio = nan\n"
                                    "[crt.params]\ntest/scanline:ScanlineDark = inf\ntest/scanline:Other = 0.75\n"));
    s_.crt.custom_aspect_ratio = 2.0f;
    EXPECT_EQ(profile(m, "crt_load"), "Loaded profile 1");
    EXPECT_EQ(s_.crt.shader, "test/scanline");
    EXPECT_EQ(s_.crt.aspect_ratio, config::kCustomAspectRow);
    EXPECT_EQ(s_.crt.custom_aspect_ratio, 1.0f);  // NaN refused: the default
    EXPECT_EQ(s_.crt.params["test/scanline"], (config::ParamList{{"Other", 0.75f}}));
    EXPECT_TRUE(std::isfinite(config::snapshot(*ctx_.shared).custom_aspect_ratio));
}

// All groups are opened and the cursor is put on a parameter row that only test/two-pass has.
TEST_F(CrtMenu, RefreshKeepsCursorAndOpenSections) {
    s_.crt.shader = "test/two-pass";
    auto m = menu();
    auto& rows = m.pages[0].rows;
    for (auto& r : rows)
        if (r.kind == RowKind::Group) r.open = true;
    std::uint32_t param_row = 0;
    for (std::uint32_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == "crt_param:MaskStrength") param_row = i;
    m.row = param_row;
    // The shader changes to one without that parameter: the cursor lands on the list heading.
    s_.crt.shader = "test/scanline";
    refresh_page(s_, m, ctx_.shared.get());
    EXPECT_EQ(m.pages[0].rows[m.row].kind, RowKind::List);
    for (const auto& r : m.pages[0].rows)
        if (r.kind == RowKind::Group) {
            EXPECT_TRUE(r.open);
        }
    // A row that exists in both builds keeps the cursor on the same index.
    std::uint32_t pixel = 0;
    for (std::uint32_t i = 0; i < m.pages[0].rows.size(); ++i)
        if (m.pages[0].rows[i].id == "crt_pixel") pixel = i;
    m.row = pixel;
    refresh_page(s_, m, ctx_.shared.get());
    EXPECT_EQ(m.row, pixel);
}

// After a reset, two draws differ and the first is nonzero; the second equals one xorshift step
// (shifts 13, 7, 17) of the first, so each draw feeds the next.
TEST(CrtMenuRandom, Xorshift) {
    reset_page_state();
    std::uint64_t a = next_random(), b = next_random();
    EXPECT_NE(a, b);
    EXPECT_NE(a, 0u);
    std::uint64_t x = a;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    EXPECT_EQ(b, x);
    reset_page_state();
}

}  // namespace
}  // namespace qv::crt_menu
