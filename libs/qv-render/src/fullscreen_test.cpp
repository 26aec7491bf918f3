/*
 * Tests the exclusive full-screen logic against FakeDevice, a device whose answers each test sets.
 * Each test sets those answers and the atomic wanted flag, then calls apply_fullscreen, take_wish,
 * present_failed or leave_exclusive_on_exit at chosen instants. It compares the device calls
 * recorded in order, and the logged lines prefixed with their level, against the expected
 * sequences. Time passes only through the instants the tests hand in, counted from t0. The fixture
 * starts from a windowed swap chain that already has a frame-latency object and an 800 by 600 back
 * buffer.
 */
#include "fullscreen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qv::d3d {
namespace {

using namespace std::chrono_literals;
using Clock = FullscreenState::Clock;

// A display whose answers the test sets, recording the calls made to it.
struct FakeDevice : FullscreenDevice {
    bool is_foreground = true;
    bool has_output = true;
    // The monitor's mode as desktop_mode reports it; none means the window's monitor gave no mode.
    std::optional<DisplayMode> desktop = DisplayMode{1920, 1080, 60};
    // The sizes offers() accepts, whatever refresh rate is asked for.
    std::vector<Size> offered = {{1920, 1080}, {1280, 720}};
    // The mode kept by the last offers() that succeeded; resize_target hands it back unchanged.
    ModeDesc kept{};
    bool enter_fails = false;
    int recreate_failures = 0;     // the next recreations that fail
    bool waitable_possible = true;  // a frame-latency object can be had
    // What fullscreen_state answers; false means DXGI shows the swap chain as windowed.
    std::optional<bool> full_state = true;
    std::vector<std::string> calls;

    bool foreground() override { return is_foreground; }
    void release_targets() override { calls.push_back("release"); }
    std::string leave_fullscreen() override {
        calls.push_back("leave");
        return "Ok";
    }
    std::expected<bool, std::string> recreate_swap_chain(Size size, bool waitable) override {
        calls.push_back(fmt_recreate(size, waitable));
        if (recreate_failures > 0) {
            --recreate_failures;
            return std::unexpected("E_FAIL");
        }
        // The new chain has a frame-latency object only when one was asked for and
        // waitable_possible allows it, so a plain recreation always reports false.
        return waitable && waitable_possible;
    }
    bool find_output() override { return has_output; }
    std::optional<DisplayMode> desktop_mode() override { return desktop; }
    bool offers(const DisplayMode& m) override {
        for (const Size& s : offered)
            if (s.width == m.width && s.height == m.height) {
                // The refresh rate becomes refresh * 1000 / 1001: 60 gives 60000/1001, logged as
                // 59.94 Hz, and 144 gives 143.86 Hz.
                kept = {m.width, m.height, m.refresh * 1000, 1001};
                return true;
            }
        return false;
    }
    ModeDesc resize_target() override {
        calls.push_back("resize " + std::to_string(kept.width) + "x" + std::to_string(kept.height));
        return kept;
    }
    std::expected<void, std::string> enter_fullscreen() override {
        calls.push_back("enter");
        if (enter_fails) return std::unexpected("DXGI_ERROR_NOT_CURRENTLY_AVAILABLE");
        return {};
    }
    std::optional<bool> fullscreen_state() override { return full_state; }

    // Requests for a frame-latency object end in " waitable" so that tests can count them with
    // ends_with.
    static std::string fmt_recreate(Size s, bool waitable) {
        return "recreate " + std::to_string(s.width) + "x" + std::to_string(s.height) + (waitable ? " waitable" : "");
    }
};

class Fullscreen : public ::testing::Test {
protected:
    void SetUp() override {
        state.waitable = true;
        // A non-zero size, so that a reset to 0 by 0 (reconfigure everything) can be seen.
        state.picture = {800, 600};
    }
    void apply(Clock::time_point now) {
        auto r = apply_fullscreen(state, device, wanted, now, sink);
        ASSERT_TRUE(r) << r.error();
    }
    std::vector<std::string> take_lines() { return std::exchange(lines, {}); }
    std::vector<std::string> take_calls() { return std::exchange(device.calls, {}); }

    FullscreenState state;
    FakeDevice device;
    std::atomic<bool> wanted{false};
    std::vector<std::string> lines;
    // Each line is stored as its level, a space and the text, so the expected strings start with
    // 1, 2 or 3.
    LogSink sink = [this](int level, const std::string& line) { lines.push_back(std::to_string(level) + " " + line); };
    Clock::time_point t0 = Clock::time_point{} + 100s;
};

// Nothing is wanted and the chain is already waitable, so no device call is made and the size is
// kept.
TEST_F(Fullscreen, AWindowWithAWaitableStaysAsItIs) {
    apply(t0);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(state.picture, (Size{800, 600}));
}

TEST_F(Fullscreen, EnteringWaitsForTheForegroundAndTellsItOnce) {
    wanted = true;
    device.is_foreground = false;
    // The two applies before the foreground returns log the wait only once.
    apply(t0);
    apply(t0 + 1s);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{"3 display: exclusive fullscreen waits for the game to be in the foreground"}));
    device.is_foreground = true;
    apply(t0 + 2s);
    // Entering releases the targets and recreates the chain without a frame-latency object,
    // because the chain had one. It then resizes to the desktop's mode, as nothing is wished, and
    // enters full screen.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"release", "recreate 800x600", "resize 1920x1080", "enter"}));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"2 display: exclusive fullscreen on (1920x1080 at 59.94 Hz)"}));
    EXPECT_TRUE(state.active);
    EXPECT_FALSE(state.waitable);
    EXPECT_EQ(state.recreations, 1u);
    EXPECT_EQ(state.picture, (Size{}));  // everything is reconfigured
    EXPECT_EQ(picture_size(state, {800, 600}), (Size{1920, 1080}));
    // 1001/60000 s from the kept 60000/1001 refresh rate.
    EXPECT_EQ(state.refresh_period, std::chrono::nanoseconds(16'683'333));
    // A later wait is told again.
    wanted = false;
    apply(t0 + 3s);
    wanted = true;
    device.is_foreground = false;
    apply(t0 + 4s);
    EXPECT_EQ(take_lines().back(), "3 display: exclusive fullscreen waits for the game to be in the foreground");
}

TEST_F(Fullscreen, TheWishedModeAndTheDesktopsFallback) {
    wanted = true;
    // The wished 1280x720 is offered and applied on entry straight away, without a stable second.
    take_wish(state, pack_display_mode(DisplayMode{1280, 720, 144}), t0);
    apply(t0);
    EXPECT_EQ(take_lines().back(), "2 display: exclusive fullscreen on (1280x720 at 143.86 Hz)");
    EXPECT_EQ(state.applied, (DisplayMode{1280, 720, 144}));
    // A mode the display does not offer falls back to the desktop's.
    FullscreenState other;
    // This state has no frame-latency object, so entering it needs no recreation.
    other.waitable = false;
    take_wish(other, pack_display_mode(DisplayMode{1600, 900, 75}), t0);
    ASSERT_TRUE(apply_fullscreen(other, device, wanted, t0, sink));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{
                                "1 display: the display offers no 1600x900 at 75 Hz: using the desktop's mode",
                                "2 display: exclusive fullscreen on (1920x1080 at 59.94 Hz)"}));
}

TEST_F(Fullscreen, NoModeLeavesTheWindowBorderlessAndClearsTheWish) {
    wanted = true;
    // The desktop's 1920x1080 is not offered, and with no wish there is nothing else to try, so
    // the flag is cleared.
    device.offered = {{1024, 768}};
    apply(t0);
    EXPECT_FALSE(state.active);
    EXPECT_FALSE(wanted.load());
    EXPECT_EQ(take_lines(), (std::vector<std::string>{
                                "1 display: no exclusive mode matches the desktop (1920x1080 at 60 Hz)",
                                "1 display: no exclusive display mode to use: staying borderless"}));
    // Without an output the same.
    wanted = true;
    // The offered size matches again, but without a containing output the result is the same.
    device.has_output = false;
    device.offered = {{1920, 1080}};
    apply(t0 + 1s);
    EXPECT_FALSE(wanted.load());
    EXPECT_EQ(take_lines().back(), "1 display: no exclusive display mode to use: staying borderless");
}

TEST_F(Fullscreen, AFailedAttemptIsRetriedNoSoonerThanHalfASecondLater) {
    wanted = true;
    device.enter_fails = true;
    apply(t0);
    EXPECT_FALSE(state.active);
    EXPECT_TRUE(wanted.load());  // the wish stays
    EXPECT_EQ(take_lines().back(),
              "3 display: exclusive fullscreen not available now (DXGI_ERROR_NOT_CURRENTLY_AVAILABLE)");
    take_calls();
    // 499 ms after the failure is still too soon, so no device call is made.
    apply(t0 + 499ms);
    EXPECT_TRUE(take_calls().empty());
    device.enter_fails = false;
    apply(t0 + 500ms);
    // No recreation on the retry: the first attempt already left the chain without a frame-latency
    // object.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"release", "resize 1920x1080", "enter"}));
    EXPECT_TRUE(state.active);
}

TEST_F(Fullscreen, LeavingTakesTheSwapChainOutAndGetsAWaitableAgain) {
    wanted = true;
    apply(t0);
    take_calls();
    take_lines();
    state.picture = {1920, 1080};
    wanted = false;
    apply(t0 + 1s);
    // Leaving recreates the chain at the back buffer's size, asking for a frame-latency object
    // again.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"release", "leave", "recreate 1920x1080 waitable"}));
    const auto lines = take_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The leave line ends with a measured duration, so only its start is compared.
    EXPECT_TRUE(lines[0].starts_with("3 display: leaving exclusive fullscreen: Ok in ")) << lines[0];
    EXPECT_EQ(lines[1], "2 display: exclusive fullscreen off");
    EXPECT_FALSE(state.active);
    EXPECT_TRUE(state.waitable);
    // Out of exclusive full screen, the back buffer follows the client area again.
    EXPECT_EQ(picture_size(state, {800, 600}), (Size{800, 600}));
    // Leaving on exit: only when active.
    leave_exclusive_on_exit(state, device);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(Fullscreen, AWaitableIsSoughtOnlyWhileFewerThanFourRecreationsWereMade) {
    state.waitable = false;
    device.waitable_possible = false;
    // Each apply asks again for a frame-latency object while fewer than four recreations were
    // made. Six applies therefore give four requests, and the fifth and sixth make none.
    for (int i = 0; i < 6; ++i) apply(t0 + std::chrono::seconds(i));
    const auto calls = take_calls();
    // Index 1, because every attempt starts with a release.
    EXPECT_EQ(calls.at(1), "recreate 800x600 waitable");
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.ends_with(" waitable"); }),
              4);
    EXPECT_EQ(state.recreations, 4u);
    EXPECT_FALSE(wanted.load());
}

TEST_F(Fullscreen, AFailedRecreationTriesTheOppositeOnceThenStops) {
    wanted = true;
    device.recreate_failures = 1;
    // The plain recreation fails, so the opposite kind is tried once and succeeds.
    apply(t0);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"release", "recreate 800x600", "recreate 800x600 waitable",
                                                      }));
    // A single failure is logged at level 1 and is not fatal.
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"1 display: cannot recreate the swap chain (E_FAIL)"}));
    // It came with a waitable, not as needed for exclusive full screen: the wish is dropped.
    EXPECT_FALSE(wanted.load());
    EXPECT_FALSE(state.active);
    EXPECT_EQ(state.picture, (Size{}));
    // Both failing ends the run.
    wanted = true;
    device.recreate_failures = 2;
    // Both recreations fail, so apply_fullscreen returns an error that ends the run.
    auto r = apply_fullscreen(state, device, wanted, t0 + 1s, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot recreate the swap chain");
}

TEST_F(Fullscreen, ANewModeIsAppliedOnceItHasBeenStableForASecond) {
    wanted = true;
    apply(t0);
    take_calls();
    take_lines();
    // Entered on the desktop's mode; from here a new wish must stay unchanged for one second
    // before it is applied.
    take_wish(state, pack_display_mode(DisplayMode{1280, 720, 60}), t0 + 1s);
    // Half a second after the change, so nothing is applied yet.
    apply(t0 + 1500ms);
    take_wish(state, pack_display_mode(DisplayMode{1280, 720, 60}), t0 + 1600ms);  // unchanged: no new instant
    take_wish(state, pack_display_mode(std::nullopt), t0 + 1700ms);
    take_wish(state, pack_display_mode(DisplayMode{1920, 1080, 60}), t0 + 1800ms);
    // The wish last changed at 1800 ms, so at 2700 ms it has been stable for only 900 ms.
    apply(t0 + 2700ms);
    EXPECT_TRUE(take_calls().empty());
    apply(t0 + 2800ms);
    // A new mode while already exclusive only resizes: no release and no new enter.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"resize 1920x1080"}));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"2 display: exclusive fullscreen now 1920x1080 at 59.94 Hz"}));
    apply(t0 + 5s);
    EXPECT_TRUE(take_calls().empty());  // applied once
}

TEST_F(Fullscreen, AFailedPresent) {
    // In a window: nothing but an invalid call's reconfiguration or an occluded display's sleep.
    EXPECT_EQ(present_failed(state, device, false, "0x887a0001", PresentFailure::Other, sink), std::nullopt);
    EXPECT_EQ(state.picture, (Size{800, 600}));
    present_failed(state, device, false, "0x887a0001", PresentFailure::InvalidCall, sink);
    EXPECT_EQ(state.picture, (Size{}));
    state.refresh_period = 16'666'667ns;
    EXPECT_EQ(present_failed(state, device, false, "occluded", PresentFailure::Occluded, sink), 16'666'667ns);
    state.refresh_period = 50ms;
    // The sleep is the refresh period capped at 20 ms: 50 ms gives 20 ms.
    EXPECT_EQ(present_failed(state, device, false, "occluded", PresentFailure::Occluded, sink), 20ms);
    EXPECT_TRUE(take_lines().empty());
    // In exclusive full screen with the swap chain windowed: lost, told, taken again later.
    wanted = true;
    apply(t0);
    take_lines();
    take_calls();
    state.picture = {1920, 1080};
    device.full_state = false;
    // The lost state is checked first: even an occluded failure gets no sleep here, only the
    // notice and the reset.
    EXPECT_EQ(present_failed(state, device, true, "0x087a0001", PresentFailure::Occluded, sink), std::nullopt);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"2 display: exclusive fullscreen lost (0x087a0001); taken "
                                                      "again when the game is in the foreground"}));
    EXPECT_FALSE(state.active);
    EXPECT_EQ(state.picture, (Size{}));
    device.full_state = true;
    apply(t0 + 1s);
    // Re-entered on the next apply without a recreation, since the chain still has no
    // frame-latency object.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"release", "resize 1920x1080", "enter"}));
    EXPECT_TRUE(state.active);
    // Still in full screen: only the failure's own handling.
    state.picture = {1920, 1080};
    // DXGI still reports full screen, so an ordinary failure keeps the exclusive state and the
    // size.
    present_failed(state, device, true, "x", PresentFailure::Other, sink);
    EXPECT_TRUE(state.active);
    EXPECT_EQ(state.picture, (Size{1920, 1080}));
    // While active, exit only leaves full screen and releases no targets.
    leave_exclusive_on_exit(state, device);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"leave"}));
}

}  // namespace
}  // namespace qv::d3d
