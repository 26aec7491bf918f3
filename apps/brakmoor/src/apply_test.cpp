/*
 * Tests apply_change, finish and SettingsWriter against fakes that record each effect, display
 * call and CRT action as text. A Fixture builds a real menu, live settings, mixer and pad mapping.
 * Fixture::choose and number set an option's value and queue its id, and Fixture::apply takes the
 * overlay lock for apply_change and releases it before finish. The fixture's writer keeps staged
 * texts in memory or fails with write_error. The SettingsWriter tests instead use the default
 * rewrite in a temporary folder to check the saved file, the kept .old copies, the WARN lines and
 * the read-only case.
 */
#include "apply.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing.hpp"

namespace qv::menu {
namespace {

using overlay::Choice;
using overlay::Integer;

// Every immediate effect as one line, in call order.
struct RecordingEffects : Effects {
    // Compared whole against each case's expected list, so an extra or missing effect fails the
    // test.
    std::vector<std::string> calls;
    void post_fullscreen(uint32_t mode) override { calls.push_back(fmt::format("post_fullscreen {}", mode)); }
    void set_wide_menus(bool on) override { calls.push_back(fmt::format("wide_menus {}", on)); }
    void set_precise_geometry(bool on) override { calls.push_back(fmt::format("precise {}", on)); }
    void set_interpolate(bool on) override { calls.push_back(fmt::format("interpolate {}", on)); }
    void set_fps_cap(uint32_t fps) override { calls.push_back(fmt::format("fps_cap {}", fps)); }
    void set_simulation_rate(uint32_t steps) override { calls.push_back(fmt::format("sim_rate {}", steps)); }
    void set_highest_detail(bool on) override { calls.push_back(fmt::format("highest_detail {}", on)); }
    // fmt prints uint8_t as a number, giving "visibility 1" rather than a character;
    // set_conditions relies on the same rule.
    void set_visibility_mode(uint8_t mode) override { calls.push_back(fmt::format("visibility {}", mode)); }
    void set_native_renderer(bool on) override { calls.push_back(fmt::format("native {}", on)); }
    void set_camera_collision(bool on) override { calls.push_back(fmt::format("collision {}", on)); }
    void set_unlock_all(bool on) override { calls.push_back(fmt::format("unlock {}", on)); }
    void set_conditions(uint8_t c) override { calls.push_back(fmt::format("conditions {}", c)); }
    void set_autopilot(bool on) override { calls.push_back(fmt::format("autopilot {}", on)); }
};

struct FakeDisplay : DisplayActions {
    std::vector<std::string> calls;
    // Returned by every apply_resolution call; empty by default, so the status stays "Saved".
    std::optional<std::string> resolution_text;
    std::optional<std::string> apply_resolution(MenuContext&, settings::Settings& live, uint32_t index) override {
        calls.push_back(fmt::format("resolution {}", index));
        // Width 1000 plus the index lets a test see which entry reached the live settings.
        live.display.width = 1000 + index;
        return resolution_text;
    }
    void apply_render_scale(MenuContext&, settings::Settings& live, uint32_t index) override {
        calls.push_back(fmt::format("render_scale {}", index));
        // Scale 50 plus the index, read back the same way as the width above.
        live.graphics.render_scale = 50 + index;
    }
    void refresh(MenuContext& ctx, overlay::SettingsOverlay& o, bool live_window) override {
        // Runs without any lock held: taking them here, in their order, must not deadlock.
        { const std::lock_guard lock(ctx.settings->mutex); }
        const std::lock_guard lock(o.mutex);
        calls.push_back(fmt::format("refresh {}", live_window));
    }
};

struct FakeCrt : CrtActions {
    std::vector<std::string> ids;
    std::optional<std::string> status;
    std::optional<std::string> apply_action(MenuContext&, SettingsMenu&, settings::Settings& live,
                                            std::string_view id) override {
        ids.emplace_back(id);
        // Marks the live record, so a test can see the action ran on the settings that
        // apply_change holds.
        live.crt.active = true;
        return status;
    }
    void overlay_closed(MenuContext&, SettingsMenu&) override {}
};

struct Fixture {
    // The same overlay supplies the edited menu, the lock that apply takes and the status that
    // flush sets.
    std::shared_ptr<overlay::SettingsOverlay> overlay = std::make_shared<overlay::SettingsOverlay>();
    std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>();
    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
    std::shared_ptr<FakeCrt> crt = std::make_shared<FakeCrt>();
    std::vector<std::string> written;
    std::optional<std::string> write_error;
    MenuContext ctx;

    explicit Fixture(const settings::Settings& s = settings::defaults()) {
        BuildInputs in;
        // Two resolution and two render-scale entries with index 1 selected, so choosing 0 is a
        // real change.
        in.display.resolution = Choice{{"1280 x 720 (16:9)", "1280 x 960 (4:3)"}, 1};
        in.display.render_scale = Choice{{"50%", "100%"}, 1};
        overlay->menu = build(s, in);
        ctx.settings_path = "settings.ini";
        ctx.display = std::make_shared<d3d::DisplayConfig>();
        // A real mixer, so the volume test can read the gains it received.
        ctx.audio = audio::new_mixer();
        ctx.pad_mapping = std::make_shared<input::SharedPadMapping>();
        ctx.settings = std::make_shared<LiveSettings>();
        ctx.settings->settings = s;
        ctx.effects = effects;
        ctx.display_actions = display;
        ctx.crt = crt;
        // The lambda captures this: written and write_error belong to this Fixture, so the Fixture
        // must stay where it was built.
        ctx.writer = std::make_shared<SettingsWriter>(
            "settings.ini", [this](const std::filesystem::path&, std::string_view text) -> std::expected<void, std::string> {
                // Setting write_error makes every write fail with that message, and nothing is
                // recorded.
                if (write_error) return std::unexpected(*write_error);
                written.emplace_back(text);
                return {};
            });
    }
    SettingsMenu& menu() { return overlay->menu; }
    void choose(std::string_view id, uint32_t index) {
        // The option must exist and hold a Choice, since std::get throws std::bad_variant_access
        // for another kind; the id is then queued as the overlay queues a change.
        std::get<Choice>(overlay::find_option(menu(), id)->value).index = index;
        menu().changes.emplace_back(id);
    }
    void number(std::string_view id, int64_t value) {
        // Same as choose, for an option that holds an Integer.
        std::get<Integer>(overlay::find_option(menu(), id)->value).value = value;
        menu().changes.emplace_back(id);
    }
    // As the key filter does it: apply under the overlay lock, write after.
    void apply() {
        Applied applied;
        {
            const std::lock_guard lock(overlay->mutex);
            applied = apply_change(ctx, menu());
        }
        // opened is false, so refresh runs only after a display change.
        finish(ctx, *overlay, applied, false);
    }
    settings::Settings& live() { return ctx.settings->settings; }
};

TEST(ApplyChange, ChoiceTable) {
    using settings::Settings;
    // check reads the live settings after the apply; effects is the exact list of Effects calls
    // expected.
    struct Case {
        std::string id;
        uint32_t index;
        std::function<bool(const Settings&)> check;
        std::vector<std::string> effects;
    };
    // Out-of-range cases: mode 7 clamps to Exclusive, aspect 5 falls back to Auto, and fps_cap 40
    // clamps to the table's last entry, 360. autopilot posts its effect yet leaves every setting
    // at its default.
    const std::vector<Case> cases = {
        {"mode", 2, [](const Settings& s) { return s.display.mode == settings::WindowMode::Exclusive; }, {"post_fullscreen 2"}},
        {"mode", 7, [](const Settings& s) { return s.display.mode == settings::WindowMode::Exclusive; }, {"post_fullscreen 2"}},
        {"aspect", 3, [](const Settings& s) { return s.display.aspect == d3d::Aspect::Wide32x9; }, {}},
        {"aspect", 5, [](const Settings& s) { return s.display.aspect == d3d::Aspect::Auto; }, {}},
        {"wide_menus", 0, [](const Settings& s) { return !s.display.wide_menus; }, {"wide_menus false"}},
        {"filter", 1, [](const Settings& s) { return s.graphics.filter == settings::Filter::Bilinear; }, {}},
        {"depth", 1, [](const Settings& s) { return !s.graphics.depth_buffer; }, {}},
        {"precise", 0, [](const Settings& s) { return !s.graphics.precise_geometry; }, {"precise false"}},
        {"frame_rate", 0, [](const Settings& s) { return !s.graphics.interpolate; }, {"interpolate false"}},
        {"fps_cap", 5, [](const Settings& s) { return s.graphics.fps_cap == 144; }, {"fps_cap 144"}},
        {"fps_cap", 40, [](const Settings& s) { return s.graphics.fps_cap == 360; }, {"fps_cap 360"}},
        {"sim_rate", 1, [](const Settings& s) { return s.gameplay.simulation_rate == 50; }, {"sim_rate 50"}},
        {"sim_rate", 2, [](const Settings& s) { return s.gameplay.simulation_rate == 25; }, {"sim_rate 25"}},
        {"detail", 1, [](const Settings& s) { return !s.graphics.detail_maximum; }, {"highest_detail false"}},
        {"visibility", 0, [](const Settings& s) { return !s.graphics.visibility_extended; }, {"visibility 0"}},
        {"visibility", 1, [](const Settings& s) { return s.graphics.visibility_extended; }, {"visibility 1"}},
        {"renderer", 0, [](const Settings& s) { return !s.graphics.velmar_renderer; }, {"native false"}},
        {"camera_collision", 0, [](const Settings& s) { return !s.graphics.camera_collision; }, {"collision false"}},
        {"mixing", 1, [](const Settings& s) { return !s.audio.original_mixing; }, {}},
        {"input", 1, [](const Settings& s) { return s.controls.input == settings::InputMode::Keyboard; }, {}},
        {"menu_buttons", 0, [](const Settings& s) { return !s.controls.menu_buttons; }, {}},
        {"vibration", 3, [](const Settings& s) { return s.controller.vibration == input::rumble::Strength::High; }, {}},
        {"compensate", 0, [](const Settings& s) { return !s.controller.compensate_game_dead_zone; }, {}},
        {"steer_curve", 3, [](const Settings& s) { return s.controller.steer_curve == 2.0f; }, {}},
        {"pedal_curve", 1, [](const Settings& s) { return s.controller.pedal_curve == 1.25f; }, {}},
        {"unlock_all", 1, [](const Settings& s) { return s.gameplay.unlock_all; }, {"unlock true"}},
        {"conditions", 2, [](const Settings& s) { return s.gameplay.conditions == settings::Conditions::Night; }, {"conditions 2"}},
        {"autopilot", 1, [](const Settings& s) { return s == settings::defaults(); }, {"autopilot true"}},
    };
    // A fresh Fixture per case, so each starts from defaults with empty call and write lists.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.id, c.index));
        Fixture f;
        f.choose(c.id, c.index);
        f.apply();
        EXPECT_TRUE(c.check(f.live()));
        EXPECT_EQ(f.effects->calls, c.effects);
        EXPECT_TRUE(f.menu().changes.empty());
        EXPECT_EQ(f.menu().status, "Saved");
        // Exactly one write per apply, holding the text of the live settings as they are
        // afterwards.
        ASSERT_EQ(f.written.size(), 1u);
        EXPECT_EQ(f.written[0], settings::to_text(f.live()));
    }
}

// Several changes in one apply: each value lands in DisplayConfig, and a single refresh follows.
TEST(ApplyChange, DisplayConfigStores) {
    Fixture f;
    f.choose("vsync", 0);
    f.choose("filter", 1);
    f.choose("depth", 1);
    f.choose("show_fps", 1);
    f.choose("aspect", 4);
    f.apply();
    // The atomics hold numbers: vsync off reads 0, Bilinear reads 1, and depth index 1 stores off.
    EXPECT_EQ(f.ctx.display->vsync.load(), 0);
    EXPECT_EQ(f.ctx.display->filter.load(), 1);
    EXPECT_EQ(f.ctx.display->depth_buffer.load(), 0);
    EXPECT_EQ(f.ctx.display->show_fps.load(), 1);
    EXPECT_EQ(f.ctx.display->aspect.load(), 4);
    // aspect changed the display: the lists were rebuilt once, after the settings lock was released.
    EXPECT_EQ(f.display->calls, std::vector<std::string>{"refresh false"});
}

TEST(ApplyChange, VsyncOffSavesWithoutRebuildingTheDisplayLists) {
    Fixture f;
    f.choose("vsync", 0);
    f.apply();
    EXPECT_EQ(f.ctx.display->vsync.load(), 0);
    EXPECT_FALSE(f.live().graphics.vsync);
    EXPECT_EQ(f.menu().status, "Saved");
    EXPECT_EQ(f.written.size(), 1u);
    // vsync is not a display change, so display_changed stays false and finish skips refresh.
    EXPECT_TRUE(f.display->calls.empty());
}

TEST(ApplyChange, ResolutionAndRenderScaleGoToTheDisplaySettings) {
    Fixture f;
    // With no CRT text, the resolution's text becomes the status; the render-scale fixture below
    // returns none, so its status is "Saved".
    f.display->resolution_text = "Saved (mode: in a second)";
    f.choose("resolution", 0);
    f.apply();
    EXPECT_EQ(f.display->calls, (std::vector<std::string>{"resolution 0", "refresh false"}));
    // 1000 plus index 0.
    EXPECT_EQ(f.live().display.width, 1000u);
    EXPECT_EQ(f.menu().status, "Saved (mode: in a second)");

    Fixture g;
    g.choose("render_scale", 0);
    g.apply();
    EXPECT_EQ(g.display->calls, (std::vector<std::string>{"render_scale 0", "refresh false"}));
    EXPECT_EQ(g.live().graphics.render_scale, 50u);
    EXPECT_EQ(g.menu().status, "Saved");
}

TEST(ApplyChange, OneVolumeRewritesAllThree) {
    settings::Settings s;
    s.audio.master_volume = 0.5f;
    s.audio.music_volume = 0.333f;  // shown as 33
    s.audio.sfx_volume = 0.7f;
    Fixture f(s);
    f.number("master", 80);
    f.apply();
    // All three are reread from the menu, so music's displayed 33 becomes 0.33 even though only
    // master changed.
    EXPECT_EQ(f.live().audio.master_volume, 0.8f);
    EXPECT_EQ(f.live().audio.music_volume, 0.33f);
    EXPECT_EQ(f.live().audio.sfx_volume, 0.7f);
    // The mixer's state is read under its own lock.
    const std::lock_guard lock(f.ctx.audio->mutex);
    EXPECT_EQ(f.ctx.audio->state.master_gain, 0.8f);
    EXPECT_EQ(f.ctx.audio->state.music_gain, 0.33f);
    EXPECT_EQ(f.ctx.audio->state.effects_gain, 0.7f);
}

TEST(ApplyChange, ControllerSettingsReachThePadMappingAfterEveryApply) {
    Fixture f;
    // Numbers are hundredths: 12 gives 0.12, 6 gives 0.06 and 150 gives 1.5.
    f.number("steer_dead_zone", 12);
    f.number("trigger_dead_zone", 6);
    f.number("steer_sensitivity", 150);
    // Index 2 of the curve table gives 1.5.
    f.choose("pedal_curve", 2);
    f.choose("vibration", 0);
    f.apply();
    input::PadMapping want = input::PadMapping::defaults();
    want.steer_dead_zone = 0.12f;
    want.trigger_dead_zone = 0.06f;
    want.steer_sensitivity = 1.5f;
    want.pedal_curve = 1.5f;
    want.vibration = input::rumble::Strength::Off;
    EXPECT_EQ(f.live().controller, want);
    {
        const std::lock_guard lock(f.ctx.pad_mapping->mutex);
        EXPECT_EQ(f.ctx.pad_mapping->mapping, want);
    }
    // Any apply copies the whole mapping, also one that changed no controller setting.
    {
        const std::lock_guard lock(f.ctx.pad_mapping->mutex);
        // Reset the mapping so the next apply must copy it again.
        f.ctx.pad_mapping->mapping = input::PadMapping::defaults();
    }
    f.choose("vsync", 0);
    f.apply();
    const std::lock_guard lock(f.ctx.pad_mapping->mutex);
    EXPECT_EQ(f.ctx.pad_mapping->mapping, want);
}

TEST(ApplyChange, DisabledFlagsFollowAtOnce) {
    // Each change must disable its dependent row through update_enabled within the same apply.
    const std::pair<std::pair<std::string, uint32_t>, std::string> cases[] = {
        {{"input", 1}, "vibration"}, {{"aspect", 4}, "wide_menus"}, {{"frame_rate", 0}, "fps_cap"},
        {{"renderer", 0}, "camera_collision"}};
    for (const auto& [change, dependent] : cases) {
        Fixture f;
        EXPECT_FALSE(overlay::find_option(f.menu(), dependent)->disabled);
        f.choose(change.first, change.second);
        f.apply();
        EXPECT_TRUE(overlay::find_option(f.menu(), dependent)->disabled) << dependent;
    }
}

TEST(ApplyChange, CrtActionsAndStatus) {
    Fixture f;
    f.crt->status = "Profile saved as arcade";
    f.choose("vsync", 0);
    // A "crt_" id needs no option in the menu; it goes straight to FakeCrt.
    f.menu().changes.push_back("crt_save");
    f.apply();
    EXPECT_EQ(f.crt->ids, std::vector<std::string>{"crt_save"});
    EXPECT_TRUE(f.live().crt.active);
    EXPECT_EQ(f.menu().status, "Profile saved as arcade");

    // A failed write shows why, not the CRT text; every change stays applied.
    Fixture g;
    g.crt->status = "Profile saved as arcade";
    // The CRT id is queued first here and the later change still applies; the write error replaces
    // the CRT status.
    g.write_error = "Access is denied.";
    g.menu().changes.push_back("crt_save");
    g.choose("vsync", 0);
    g.apply();
    EXPECT_EQ(g.menu().status, "Not saved: Access is denied.");
    EXPECT_FALSE(g.live().graphics.vsync);
    EXPECT_EQ(g.ctx.display->vsync.load(), 0);
}

TEST(ApplyChange, NothingQueuedNothingWritten) {
    Fixture f;
    f.menu().status = "old";
    // Nothing queued: nothing is staged, flush finds no job and the status stays "old".
    f.apply();
    EXPECT_TRUE(f.written.empty());
    EXPECT_EQ(f.menu().status, "old");
    // Unknown ids change nothing but still save.
    f.menu().changes.push_back("no_such_option");
    f.apply();
    EXPECT_EQ(f.live(), settings::defaults());
    EXPECT_EQ(f.written.size(), 1u);
    EXPECT_EQ(f.menu().status, "Saved");
}

TEST(ApplyChange, MissingOptionsReadAsTheFirstEntry) {
    Fixture f;
    // A menu with no options: every choice reads index 0 and every number reads 0.
    f.overlay->menu = overlay::new_menu({});
    // s refers to the live record, so the values below are set before the apply and read after it.
    settings::Settings& s = f.live();
    s.graphics.depth_buffer = false;
    s.graphics.visibility_extended = true;
    s.audio.original_mixing = false;
    s.graphics.fps_cap = 60;
    s.audio.master_volume = 0.5f;
    for (const char* id : {"depth", "visibility", "mixing", "fps_cap", "master", "mode"}) f.menu().changes.push_back(id);
    f.apply();
    // depth 0 means on, visibility 0 means original, mixing 0 means original, fps_cap entry 0 is
    // 0, master 0 is 0.0 and mode 0 is Windowed.
    EXPECT_TRUE(s.graphics.depth_buffer);
    EXPECT_FALSE(s.graphics.visibility_extended);
    EXPECT_TRUE(s.audio.original_mixing);
    EXPECT_EQ(s.graphics.fps_cap, 0u);
    EXPECT_EQ(s.audio.master_volume, 0.0f);
    EXPECT_EQ(s.display.mode, settings::WindowMode::Windowed);
}

TEST(SettingsWriter, NewestStagedTextWinsAndIsWrittenOnce) {
    std::vector<std::string> written;
    SettingsWriter w("x.ini", [&](const std::filesystem::path&, std::string_view t) -> std::expected<void, std::string> {
        written.emplace_back(t);
        return {};
    });
    overlay::SettingsOverlay o;
    // The second stage replaces the first before any flush, along with its status.
    w.stage("one", "Saved");
    w.stage("two", "Saved two");
    EXPECT_TRUE(w.staged());
    w.flush(o);
    // The second flush finds no job and writes nothing.
    w.flush(o);
    EXPECT_EQ(written, std::vector<std::string>{"two"});
    EXPECT_EQ(o.menu.status, "Saved two");
    EXPECT_FALSE(w.staged());
    // A write without a status of its own (the CRT page's recent list) leaves the status.
    w.stage("three", std::nullopt);
    w.flush(o);
    EXPECT_EQ(written.back(), "three");
    EXPECT_EQ(o.menu.status, "Saved two");
}

// A file that could not be read at start is never written over by the menu; the status says so.
TEST(SettingsWriter, AKeptFileIsNeverWritten) {
    qv::testing::TempDir dir;
    const auto path = dir / "settings.ini";
    // The file's bytes are compared after the flush to show they were not touched.
    qv::testing::write_file(path, std::string("vsync = \xFF\n"));
    SettingsWriter w(path);
    // Keeping the file means no write is attempted; the reason becomes the status.
    w.keep_file("settings.ini could not be read at start; it is left as it is");
    overlay::SettingsOverlay o;
    w.stage(settings::to_text(settings::defaults()), "Saved");
    w.flush(o);
    EXPECT_EQ(o.menu.status, "Not saved: settings.ini could not be read at start; it is left as it is");
    const auto bytes = qv::testing::read_file(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "vsync = \xFF\n");
    // The kept file's job is dropped too, not held for a later flush.
    EXPECT_FALSE(w.staged());
}

TEST(SettingsWriter, WritesTheFileThroughTheSettingsSave) {
    qv::testing::TempDir dir;
    // No write function is given, so the default rewrite is used.
    SettingsWriter w(dir / "settings.ini");
    overlay::SettingsOverlay o;
    w.stage(settings::to_text(settings::defaults()), "Saved");
    w.flush(o);
    EXPECT_EQ(o.menu.status, "Saved");
    const auto bytes = qv::testing::read_file(dir / "settings.ini");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), settings::to_text(settings::defaults()));
    // A folder that is gone: the status says why.
    SettingsWriter gone(dir / "missing" / "settings.ini");
    gone.stage("x", "Saved");
    gone.flush(o);
    EXPECT_TRUE(o.menu.status.starts_with("Not saved: ")) << o.menu.status;
}

// The menu's rewrite keeps the player's file as it was in settings.ini.old when it drops lines of
// theirs (here a note and a key the program does not know), and the WARN line says so once; the
// next save, which drops nothing of theirs, leaves the copy alone, and a later one that drops
// other lines of theirs keeps them under the next free name.
TEST(SettingsWriter, LinesOfThePlayersAreKeptInTheOldFile) {
    qv::testing::TempDir dir;
    const auto path = dir / "settings.ini";
    // Two lines the program does not write, the note and my_key, hence "lacks 2 lines" below.
    const std::string mine = "; my own notes\n" + settings::to_text(settings::defaults()) + "my_key = 7\n";
    qv::testing::write_file(path, mine);
    std::vector<std::string> warned;
    // Default write, with a warn that collects each WARN line.
    SettingsWriter w(path, {}, [&](const std::string& line) { warned.push_back(line); });
    overlay::SettingsOverlay o;
    settings::Settings s = settings::defaults();
    s.graphics.vsync = false;
    w.stage(settings::to_text(s), "Saved");
    w.flush(o);
    EXPECT_EQ(o.menu.status, "Saved");
    const auto text = [](const std::filesystem::path& p) {
        const auto bytes = qv::testing::read_file(p);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text(path), settings::to_text(s));
    EXPECT_EQ(text(dir / "settings.ini.old"), mine);
    EXPECT_EQ(warned, std::vector<std::string>{settings::path_text(path) +
                                               ": the new file lacks 2 lines of the old one (comments of yours, or "
                                               "settings that this program does not know or could not read); the old "
                                               "file is kept as " +
                                               settings::path_text(dir / "settings.ini.old")});
    // The file now holds only the program's text, so this save drops nothing, writes no copy and
    // adds no warning.
    s.graphics.vsync = true;
    w.stage(settings::to_text(s), "Saved");
    w.flush(o);
    EXPECT_EQ(text(path), settings::to_text(s));
    EXPECT_EQ(text(dir / "settings.ini.old"), mine);
    EXPECT_EQ(warned.size(), 1u);

    // A second note of the player's while the program runs: the earlier copy holds lines of the
    // player's, so it is never written over; this save's copy takes the next free name.
    const std::string noted = "; second note\n" + text(path);
    qv::testing::write_file(path, noted);
    s.graphics.vsync = false;
    w.stage(settings::to_text(s), "Saved");
    w.flush(o);
    EXPECT_EQ(o.menu.status, "Saved");
    EXPECT_EQ(text(path), settings::to_text(s));
    EXPECT_EQ(text(dir / "settings.ini.old"), mine);
    // .old already holds the first copy, so this one takes .old.1.
    EXPECT_EQ(text(dir / "settings.ini.old.1"), noted);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_TRUE(warned[1].ends_with("the new file lacks 1 line of the old one (comments of yours, or settings that "
                                    "this program does not know or could not read); the old file is kept as " +
                                    settings::path_text(dir / "settings.ini.old.1")))
        << warned[1];
}

// A read-only settings.ini is refused by the menu's save as by any write of the program, and the
// status gives the writer's words; the file is left as it is.
TEST(SettingsWriter, AReadOnlyFileIsNotSaved) {
    qv::testing::TempDir dir;
    const auto path = dir / "settings.ini";
    const std::string mine = "; my own notes\n" + settings::to_text(settings::defaults());
    qv::testing::write_file(path, mine);
    // Saved so the permissions can be restored after the flush.
    const auto writable = std::filesystem::status(path).permissions();
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    SettingsWriter w(path);
    overlay::SettingsOverlay o;
    settings::Settings s = settings::defaults();
    s.graphics.vsync = false;
    w.stage(settings::to_text(s), "Saved");
    w.flush(o);
    // Restored right after the flush, so the file can be read and the temporary folder removed.
    std::filesystem::permissions(path, writable);
    // The writer's own message follows "Not saved: ".
    EXPECT_EQ(o.menu.status, "Not saved: it is read-only; make it writable (or remove it) to have it replaced");
    const auto bytes = qv::testing::read_file(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), mine);
    // Only one entry in the folder: no copy and no leftover new file beside settings.ini.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv::menu
