#include "key_filter.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::key_filter {
namespace {

using Bytes = std::vector<uint8_t>;

struct FakeSinks : Sinks {
    Bytes game;  // the game's keyboard queue
    std::optional<uint8_t> camera;
    bool autopilot = false;
    std::vector<std::string> log;
    void push_to_game(uint8_t b) override { game.push_back(b); }
    std::optional<uint8_t> race_camera_key() override { return camera; }
    bool toggle_autopilot() override { return autopilot = !autopilot; }
    void log_info(std::string_view text) override { log.emplace_back(text); }
};

struct FakeTaps : TapTimer {
    std::vector<std::pair<uint8_t, std::chrono::milliseconds>> taps;
    void release_after(uint8_t b, std::chrono::milliseconds d) override { taps.emplace_back(b, d); }
};

struct FakeCrt : CrtHold {
    Key key{0x57, true};
    bool held = false;
    Key hold_key() override { return key; }
    void set_held(bool h) override { held = h; }
};

struct World {
    std::optional<uint8_t> camera;        // a race camera is shown, with this next-camera key
    std::optional<CrtHold::Key> crt;      // the CRT's hold key
    bool input_cell = true;               // the input thread's key table exists
};

struct Rig {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<FakeSinks> sinks = std::make_shared<FakeSinks>();
    std::shared_ptr<FakeTaps> taps = std::make_shared<FakeTaps>();
    std::shared_ptr<FakeCrt> crt = std::make_shared<FakeCrt>();
    std::shared_ptr<input::InputShared> input = std::make_shared<input::InputShared>();

    explicit Rig(const World& setup = {}) {
        shared->overlay = std::make_shared<overlay::SettingsOverlay>();
        menu::BuildInputs in;
        in.display.resolution = overlay::Choice{{"1280 x 960 (4:3)"}, 0};
        in.display.render_scale = overlay::Choice{{"100%"}, 0};
        shared->overlay->menu = menu::build(settings::defaults(), in);
        shared->sinks = sinks;
        shared->taps = taps;
        sinks->camera = setup.camera;
        if (setup.crt) {
            crt->key = *setup.crt;
            shared->crt = crt;
        }
        if (setup.input_cell) shared->input.set(input);
    }
    void send(const Bytes& bytes) {
        for (uint8_t b : bytes) filter_key(*shared, b);
    }
    bool open() {
        const std::lock_guard lock(shared->overlay->mutex);
        return shared->overlay->menu.open;
    }
};

constexpr CrtHold::Key kF11Active{0x57, true};

TEST(KeyFilter, ByteSequences) {
    using Taps = std::vector<std::pair<uint8_t, std::chrono::milliseconds>>;
    const auto tap = [](uint8_t b) { return std::pair{b, kTapTime}; };
    struct Case {
        std::string name;
        World setup;
        Bytes in;
        Bytes game;
        Taps taps;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"plain key", {}, {0x1E, 0x9E}, {0x1E, 0x9E}, {}, {}},
        {"extended key", {}, {0xE0, 0x48, 0xE0, 0xC8}, {0xE0, 0x48, 0xE0, 0xC8}, {}, {}},
        {"Tab toggles the autopilot, the game sees neither Tab nor its release", {}, {0x0F, 0x8F}, {}, {}, {"autopilot on"}},
        {"Tab twice", {}, {0x0F, 0x8F, 0x0F, 0x8F}, {}, {}, {"autopilot on", "autopilot off"}},
        {"the controller's autopilot code", {}, {0x7C, 0xFC}, {}, {}, {"autopilot on"}},
        {"E0 0F is no Tab", {}, {0xE0, 0x0F, 0xE0, 0x8F}, {0xE0, 0x0F, 0xE0, 0x8F}, {}, {}},
        {"C in a race: the camera key, then C", {0x3C}, {0x2E, 0xAE}, {0x3C, 0x2E, 0xAE}, {tap(0xBC)}, {}},
        {"C in a menu: only C", {}, {0x2E, 0xAE}, {0x2E, 0xAE}, {}, {}},
        {"E0 2E is Volume Down, not C", {0x3C}, {0xE0, 0x2E, 0xE0, 0xAE}, {0xE0, 0x2E, 0xE0, 0xAE}, {}, {}},
        {"the controller's camera code in a race", {0x3E}, {0x7E, 0xFE}, {0x3E}, {tap(0xBE)}, {}},
        {"the controller's camera code in a menu", {}, {0x7E, 0xFE}, {}, {}, {}},
        {"E0 7E is passed on", {0x3C}, {0xE0, 0x7E}, {0xE0, 0x7E}, {}, {}},
        {"the mirror: M now, its release later", {}, {0x7D, 0xFD}, {0x32}, {tap(0xB2)}, {}},
        {"E0 7D is passed on", {}, {0xE0, 0x7D, 0xE0, 0xFD}, {0xE0, 0x7D, 0xE0, 0xFD}, {}, {}},
        {"E0 7C is passed on", {}, {0xE0, 0x7C}, {0xE0, 0x7C}, {}, {}},
        {"0x7F to 0x8E are passed on", {}, {0x7F, 0x80, 0x8E}, {0x7F, 0x80, 0x8E}, {}, {}},
        {"the CRT compare key is the program's", {{}, kF11Active}, {0x57, 0xD7}, {}, {}, {}},
        {"an inactive CRT leaves F11 to the game", {{}, CrtHold::Key{0x57, false}}, {0x57, 0xD7}, {0x57, 0xD7}, {}, {}},
        {"no hold key", {{}, CrtHold::Key{0, true}}, {0x00, 0x80}, {0x00, 0x80}, {}, {}},
        {"E0 57 is not the hold key", {{}, kF11Active}, {0xE0, 0x57, 0xE0, 0xD7}, {0xE0, 0x57, 0xE0, 0xD7}, {}, {}},
        // Esc's release comes after the overlay closed it, so the game gets that release.
        {"F12 opens the overlay, Esc closes it", {}, {0x58, 0xD8, 0x1E, 0x9E, 0x01, 0x81, 0x1E}, {0x81, 0x1E}, {}, {}},
        {"an open overlay takes the arrows", {}, {0x58, 0xE0, 0x48, 0xE0, 0xC8}, {}, {}, {}},
        {"Tab with the overlay open turns its page", {}, {0x58, 0x0F, 0x8F}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.setup);
        rig.send(c.in);
        EXPECT_EQ(rig.sinks->game, c.game);
        EXPECT_EQ(rig.taps->taps, c.taps);
        EXPECT_EQ(rig.sinks->log, c.log);
    }
}

TEST(KeyFilter, CompareKeyHoldsTheCrtOffWhileTheOverlayIsClosed) {
    Rig rig({{}, kF11Active});
    rig.send({0x57});
    EXPECT_TRUE(rig.crt->held);
    rig.send({0xD7});
    EXPECT_FALSE(rig.crt->held);
    // With the overlay open F11 goes to the overlay, which lets nothing through.
    rig.send({0x58, 0xD8, 0x57});
    EXPECT_TRUE(rig.open());
    EXPECT_FALSE(rig.crt->held);
    EXPECT_TRUE(rig.sinks->game.empty());
}

TEST(KeyFilter, OpeningTheOverlayReleasesHeldKeysWithTheirPrefix) {
    Rig rig;
    // Up (extended, the accelerate key), A and keypad 8 (0x48 without prefix) held.
    rig.send({0xE0, 0x48, 0x1E, 0x48});
    rig.sinks->game.clear();
    rig.send({0x58});
    EXPECT_TRUE(rig.open());
    // Rising code order: A, then 0x48 as Up (with its prefix) and as keypad 8.
    EXPECT_EQ(rig.sinks->game, (Bytes{0x9E, 0xE0, 0xC8, 0xC8}));
    const input::KeyFlags keys = input::key_state(*rig.input);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), 1), 0);
    // Nothing is left to release at the next opening.
    rig.send({0x58, 0x58});
    EXPECT_EQ(rig.sinks->game, (Bytes{0x9E, 0xE0, 0xC8, 0xC8}));
}

TEST(KeyFilter, AnExtendedKeyReleasedBeforeTheOverlayOpensIsNotReleasedAgain) {
    Rig rig;
    rig.send({0xE0, 0x4B, 0xE0, 0xCB, 0xE0, 0x4D});
    rig.sinks->game.clear();
    rig.send({0x58});
    EXPECT_EQ(rig.sinks->game, (Bytes{0xE0, 0xCD}));
}

TEST(KeyFilter, WithoutTheInputCellNoKeysAreReleased) {
    Rig rig({{}, {}, false});
    rig.send({0x1E, 0x58});
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(rig.sinks->game, Bytes{0x1E});
}

TEST(KeyFilter, TheAutopilotKeyUpdatesTheMenuRow) {
    Rig rig;
    rig.send({0x0F});
    EXPECT_EQ(menu::choice_index(rig.shared->overlay->menu, "autopilot"), 1u);
    rig.send({0x7C});
    EXPECT_EQ(menu::choice_index(rig.shared->overlay->menu, "autopilot"), 0u);
}

TEST(KeyFilter, ThePrefixIsSharedByEveryInstance) {
    Rig rig({0x3C});
    const KeySink window = make_filter(rig.shared);
    const KeySink script = make_filter(rig.shared);
    window(0xE0);
    script(0x2E);  // completes E0 2E: Volume Down, not C
    EXPECT_EQ(rig.sinks->game, (Bytes{0xE0, 0x2E}));
    EXPECT_TRUE(rig.taps->taps.empty());
}

// Whether another thread (present drawing) can take the lock now.
bool free_in_another_thread(std::mutex& m) {
    bool free = false;
    std::thread([&] {
        if (m.try_lock()) {
            free = true;
            m.unlock();
        }
    }).join();
    return free;
}

// The menu's actions through the filter, with the settings file written by a fake.
struct Recorder : menu::Effects {
    std::vector<std::string> calls;
    void post_fullscreen(uint32_t mode) override { calls.push_back(fmt::format("post_fullscreen {}", mode)); }
    void set_wide_menus(bool) override {}
    void set_precise_geometry(bool) override {}
    void set_interpolate(bool) override {}
    void set_fps_cap(uint32_t) override {}
    void set_simulation_rate(uint32_t) override {}
    void set_highest_detail(bool) override {}
    void set_visibility_mode(uint8_t) override {}
    void set_native_renderer(bool) override {}
    void set_camera_collision(bool) override {}
    void set_unlock_all(bool) override {}
    void set_conditions(uint8_t) override {}
    void set_autopilot(bool) override {}
};
struct RefreshCounter : menu::DisplayActions {
    std::vector<bool> refreshes;
    std::optional<std::string> apply_resolution(menu::MenuContext&, settings::Settings&, uint32_t) override {
        return std::nullopt;
    }
    void apply_render_scale(menu::MenuContext&, settings::Settings&, uint32_t) override {}
    std::vector<bool> overlay_free;
    void refresh(menu::MenuContext&, overlay::SettingsOverlay& o, bool live) override {
        refreshes.push_back(live);
        overlay_free.push_back(free_in_another_thread(o.mutex));
    }
};
struct ClosedCounter : menu::CrtActions {
    int closed = 0;
    std::optional<std::string> apply_action(menu::MenuContext&, menu::SettingsMenu&, settings::Settings&,
                                            std::string_view) override {
        return std::nullopt;
    }
    void overlay_closed(menu::MenuContext&, menu::SettingsMenu&) override { ++closed; }
};

TEST(KeyFilter, MenuChangesAreAppliedAndWrittenOutsideTheOverlayLock) {
    Rig rig;
    auto fx = std::make_shared<Recorder>();
    auto display = std::make_shared<RefreshCounter>();
    auto crt = std::make_shared<ClosedCounter>();
    std::vector<bool> overlay_free_while_writing;
    auto ctx = std::make_shared<menu::MenuContext>();
    ctx->settings = std::make_shared<menu::LiveSettings>();
    ctx->display = std::make_shared<d3d::DisplayConfig>();
    ctx->effects = fx;
    ctx->display_actions = display;
    ctx->crt = crt;
    auto overlay = rig.shared->overlay;
    ctx->writer = std::make_shared<menu::SettingsWriter>(
        "settings.ini", [&](const std::filesystem::path&, std::string_view) -> std::expected<void, std::string> {
            overlay_free_while_writing.push_back(free_in_another_thread(overlay->mutex));
            return {};
        });
    // Before the context exists keys work without the menu's actions.
    rig.send({0x58, 0x58});
    EXPECT_TRUE(display->refreshes.empty());
    rig.shared->menu_context.set(ctx);

    rig.send({0x58});  // open: the display lists are refreshed with the live window
    EXPECT_EQ(display->refreshes, std::vector<bool>{true});
    rig.send({0xE0, 0x4D, 0xE0, 0xCD});  // Right on "Window": borderless
    EXPECT_EQ(fx->calls, std::vector<std::string>{"post_fullscreen 1"});
    EXPECT_EQ(ctx->settings->settings.display.mode, settings::WindowMode::Borderless);
    EXPECT_EQ(overlay_free_while_writing, std::vector<bool>{true});
    EXPECT_EQ(overlay->menu.status, "Saved");
    EXPECT_EQ(display->refreshes, (std::vector<bool>{true, false}));  // the mode changed the display
    EXPECT_EQ(display->overlay_free, (std::vector<bool>{true, true}));
    rig.send({0x01});  // Esc closes: the CRT page keeps what it changed
    EXPECT_EQ(crt->closed, 1);
    EXPECT_FALSE(rig.open());
    EXPECT_TRUE(rig.sinks->game.empty());
}

// The taps' releases through the program's own tap thread (start_taps): straight to the
// game's queue, also while the overlay is open; opening the overlay releases a tapped key at
// once, and its later release is not sent again.
TEST(KeyFilter, TapReleasesReachTheGameWhateverTheOverlayDoes) {
    struct LockedSinks : Sinks {
        std::mutex mutex;
        std::condition_variable changed;
        Bytes game;
        void push_to_game(uint8_t b) override {
            {
                const std::lock_guard lock(mutex);
                game.push_back(b);
            }
            changed.notify_all();
        }
        std::optional<uint8_t> race_camera_key() override { return 0x3C; }
        bool toggle_autopilot() override { return false; }
        void log_info(std::string_view) override {}
        // Waits until the game has received `n` bytes (at most a minute, far longer than a tap
        // takes on a loaded machine); what it has then.
        Bytes wait_for(size_t n) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::minutes(1), [&] { return game.size() >= n; });
            return game;
        }
    };
    Rig rig;
    auto sinks = std::make_shared<LockedSinks>();
    rig.shared->sinks = sinks;
    ASSERT_TRUE(start_taps(rig.shared).has_value());

    // The mirror tapped: M now, its release when the tap's time is up.
    rig.send({0x7D});
    EXPECT_EQ(sinks->wait_for(2), (Bytes{0x32, 0xB2}));
    EXPECT_FALSE(rig.shared->held[0][0x32].load());

    // The next camera tapped, and the overlay opened before the tap's time is up: the camera key
    // is released at the opening, and the tap's own release later adds nothing. (On a machine so
    // busy that the tap's time is up before the opening, the tap releases the key and the opening
    // adds nothing: the game gets the same bytes.)
    rig.send({0x7E, 0x58});
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(sinks->wait_for(4), (Bytes{0x32, 0xB2, 0x3C, 0xBC}));
    // A release queued after the camera's is sent after it: once it is there, the camera's is
    // past.
    rig.shared->held[0][0x10].store(true);
    rig.shared->taps->release_after(0x90, kTapTime);
    EXPECT_EQ(sinks->wait_for(5), (Bytes{0x32, 0xB2, 0x3C, 0xBC, 0x90}));

    rig.shared->taps.reset();
}

TEST(TapQueue, DeadlineOrder) {
    using Clock = TapQueue::Clock;
    const Clock::time_point t0{};
    TapQueue q;
    EXPECT_EQ(q.next_deadline(), std::nullopt);
    q.add(t0 + std::chrono::milliseconds(80), 0xB2);
    q.add(t0 + std::chrono::milliseconds(30), 0xBC);
    q.add(t0 + std::chrono::milliseconds(80), 0xBD);  // same deadline: after the earlier one
    EXPECT_EQ(q.next_deadline(), t0 + std::chrono::milliseconds(30));
    EXPECT_TRUE(q.take_due(t0 + std::chrono::milliseconds(29)).empty());
    EXPECT_EQ(q.take_due(t0 + std::chrono::milliseconds(30)), Bytes{0xBC});
    EXPECT_EQ(q.take_due(t0 + std::chrono::milliseconds(500)), (Bytes{0xB2, 0xBD}));
    EXPECT_EQ(q.next_deadline(), std::nullopt);
}

TEST(TapReleaser, OneThreadSendsEveryRelease) {
    std::mutex m;
    std::condition_variable cv;
    Bytes sent;
    std::set<std::thread::id> threads;
    auto releaser = TapReleaser::start([&](uint8_t b) {
        const std::lock_guard lock(m);
        sent.push_back(b);
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
    });
    ASSERT_TRUE(releaser.has_value()) << releaser.error();
    for (uint8_t b = 0x80; b < 0x90; ++b) (*releaser)->release_after(b, std::chrono::milliseconds(0));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return sent.size() == 16; })) << sent.size();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent.front(), 0x80);
    EXPECT_EQ(sent.back(), 0x8F);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TapReleaser, StopsWithReleasesPending) {
    auto releaser = TapReleaser::start([](uint8_t) { FAIL() << "sent after it was stopped"; });
    ASSERT_TRUE(releaser.has_value());
    (*releaser)->release_after(0xB2, std::chrono::hours(1));
    releaser->reset();  // joins the thread without waiting for the hour
}

}  // namespace
}  // namespace qv::key_filter
