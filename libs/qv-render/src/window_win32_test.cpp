// The game window and the windowed display under Wine: the window thread publishes its client
// size and closed flag, and present draws the game's picture into the window's back buffer
// (taken as a shot through QV_SHOT).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dxgi.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <mutex>

#include "display.hpp"
#include "shader_code_win32_test.hpp"
#include "window.hpp"
#include "testing.hpp"

namespace qv::window {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Whether the window is in front: asked for again first, since other test programs' windows on
// the same display may have taken it.
bool in_front(HWND hwnd) {
    SetForegroundWindow(hwnd);
    return GetForegroundWindow() == hwnd;
}

// Whether the window system has taken the window over for exclusive full screen: a topmost
// window without a caption. (Wine does this on a thread of its own when the window belongs to
// another thread, so it can come after SetFullscreenState returns.)
bool taken_over(HWND hwnd) {
    return !(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION) && (GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

TEST(GameWindow, PublishesItsSizeAndCloses) {
    auto w = spawn("Brakmoor test", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(eventually([&] { return d3d::unpack_client_size(w->cells->client_size.load()) == d3d::Size{320, 240}; }));
    post_resize(*w, 400, 300);
    EXPECT_TRUE(eventually([&] { return d3d::unpack_client_size(w->cells->client_size.load()) == d3d::Size{400, 300}; }));
    EXPECT_FALSE(w->cells->closed.load());
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return w->cells->closed.load(); }));
}

TEST(GameWindow, TellsItsClientSizeIconSizesAndActivation) {
    // The window's lines, shared with its thread: the system may send the window an activation
    // change (told) until it is gone, and the window is the thread's.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    const auto log = std::make_shared<Lines>();
    auto w = spawn("Brakmoor window", 320, 240, kWindowed, {}, [log](int level, const std::string& line) {
        std::lock_guard lock(log->mutex);
        log->lines.push_back(std::to_string(level) + " " + line);
    });
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(client_size(*w), (d3d::Size{320, 240}));
    post_resize(*w, 400, 300);
    EXPECT_TRUE(eventually([&] { return client_size(*w) == d3d::Size{400, 300}; }));
    EXPECT_EQ(client_size(d3d::WindowHandle{}), (d3d::Size{0, 0}));  // no window: an empty rectangle

    EXPECT_EQ(icon_sizes(96), (IconSizes{GetSystemMetricsForDpi(SM_CXICON, 96), GetSystemMetricsForDpi(SM_CXSMICON, 96)}));
    EXPECT_EQ(icon_sizes(0), icon_sizes(96));
    EXPECT_GT(icon_sizes(192).big, icon_sizes(96).big);
    EXPECT_GT(icon_sizes(96).big, icon_sizes(96).small);

    // Activation changes in exclusive full screen are told at DEBUG; in a window they are not.
    // The window system may send activation changes of its own once the window covers the
    // screen: each is told too, so the lines are counted at least once.
    const HWND hwnd = static_cast<HWND>(w->hwnd);
    const auto told = [&](const std::string& line) {
        std::lock_guard lock(log->mutex);
        return std::count(log->lines.begin(), log->lines.end(), line);
    };
    const std::string inactive = "3 display: the game is no longer active (exclusive fullscreen)";
    const std::string active = "3 display: the game is active again (exclusive fullscreen)";
    SendMessageW(hwnd, WM_ACTIVATEAPP, FALSE, 0);
    EXPECT_EQ(told(inactive), 0);
    post_fullscreen(*w, kExclusive);
    // Exclusive full screen is wanted once the window covers the screen, unless another program's
    // window took the activation meanwhile (told as well).
    EXPECT_TRUE(eventually([&] { return w->cells->exclusive_wanted.load() || told(inactive) > 0; }));
    // Each change of activation sets the wish (asked again should the system's own change come
    // between the message and the look).
    EXPECT_TRUE(eventually([&] {
        SendMessageW(hwnd, WM_ACTIVATEAPP, FALSE, 0);
        return !w->cells->exclusive_wanted.load();
    }));
    EXPECT_TRUE(eventually([&] {
        SendMessageW(hwnd, WM_ACTIVATEAPP, TRUE, 0);
        return w->cells->exclusive_wanted.load();
    }));
    EXPECT_GE(told(inactive), 1);
    EXPECT_GE(told(active), 1);
    // Closed before the test ends, so that the next tests' windows taking the foreground find it
    // gone.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

TEST(GameWindow, ListsTheMonitorsModesLargestFirst) {
    auto w = spawn("Brakmoor modes", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    const auto info = list_display_modes(*w);
    ASSERT_TRUE(info);
    EXPECT_GT(info->monitor.width, 0u);
    EXPECT_EQ(info->native, info->monitor);
    EXPECT_GE(info->largest_client.width, 1u);
    EXPECT_LE(info->largest_client.width, info->monitor.width);
    std::vector<d3d::DisplayMode> sorted = info->modes;
    d3d::sort_display_modes(sorted);
    EXPECT_EQ(sorted, info->modes);
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
}

TEST(GameWindow, PresentShowsTheGamesPicture) {
    auto w = spawn("Brakmoor present", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    const testing::TempDir shot_folder;
    const auto folder = shot_folder.path();
    _putenv_s("QV_SHOT", (folder.string() + ",1").c_str());
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    o.aspect = 4;  // 4:3 in a 4:3 window: the whole picture
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    glide::RenderState s;
    glide::DrawCall c;
    c.state = &s;
    auto v = [](float x, float y) { return glide::GlideVertex{x, y, -2.0f, 1.0f, 0, 0, 255, 255, 0, 0, 1}; };
    const std::vector<glide::GlideVertex> quad = {v(0, 0), v(640, 0), v(640, 480), v(0, 0), v(640, 480), v(0, 480)};
    (*b)->draw_triangles(c, quad);
    (*b)->end_frame(1);
    (*b)->end_frame(1);
    _putenv_s("QV_SHOT", "");
    size_t shots = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) shots += e.path().extension() == ".png";
    EXPECT_GE(shots, 1u);
    EXPECT_TRUE(std::filesystem::exists(folder / "shot000000_g0.png"));
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
}

// Exclusive full screen through DXGI as far as the display allows it: entered (or told why not),
// left again with a swap chain that has its frame-latency object back, and presenting on at the
// window's size once the window has it back.
TEST(GameWindow, ExclusiveFullScreenIsTakenAndLeft) {
    auto w = spawn("Brakmoor exclusive", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    const HWND hwnd = static_cast<HWND>(w->hwnd);
    std::vector<std::string> lines;
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    o.log = [&](int, const std::string& line) { lines.push_back(line); };
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    const auto told = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text); });
    };
    const auto print_lines = [&] {
        for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
    };
    // The display goes for it once the game is in the foreground (other test programs' windows
    // may hold it for a while).
    w->cells->exclusive_wanted = true;
    ASSERT_TRUE(eventually([&] {
        in_front(hwnd);
        (*b)->end_frame(1);
        return told("display: exclusive fullscreen on (") || told("display: exclusive fullscreen not available now") ||
               told("display: no exclusive display mode to use");
    })) << (print_lines(), "no attempt");
    const bool entered = told("display: exclusive fullscreen on (");
    // Left only once the window system has taken the window over: its changes for entering and
    // for leaving then come in that order.
    if (entered) {
        EXPECT_TRUE(eventually([&] { return taken_over(hwnd); }));
    }
    w->cells->exclusive_wanted = false;
    // Left (other tests' windows share the display and may take the foreground first: then the
    // exclusive state is lost rather than left), and the window has its own size back (the window
    // system restores it after SetFullscreenState returns: under Wine on a thread of its own).
    EXPECT_TRUE(eventually([&] {
        (*b)->end_frame(1);
        return (!entered || told("display: exclusive fullscreen off") || told("display: exclusive fullscreen lost (")) &&
               d3d::unpack_client_size(w->cells->client_size.load()) == d3d::Size{320, 240};
    })) << (print_lines(), "not back in the window");
    (*b)->end_frame(1);
    auto picture = (*b)->read_picture();
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 320u);
    print_lines();
    b->reset();
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

// A device removed under a windowed game: Present (or ResizeBuffers when the window changes)
// reports DXGI_ERROR_DEVICE_REMOVED. The backend logs it once with the removed reason, tells the
// application once and presents no more: no failure logged frame after frame.
TEST(GameWindow, ALostDeviceStopsPresentingAndIsToldOnce) {
    for (const char* failing_call : {"Present", "ResizeBuffers"}) {
        SCOPED_TRACE(failing_call);
        auto w = spawn("Brakmoor lost", 320, 240, kWindowed, {});
        ASSERT_TRUE(w) << w.error();
        std::vector<std::string> lines, told;
        int asked = 0;
        bool failing = false;
        d3d::BackendOptions o = d3d::bytecode_options();
        o.vsync = false;
        o.log = [&](int level, const std::string& line) {
            if (level <= 1) lines.push_back(line);
        };
        o.device_lost = [&](const std::string& message) { told.push_back(message); };
        o.inject_result = [&](std::string_view call) -> int32_t {
            if (call != failing_call) return 0;
            ++asked;
            return failing ? int32_t(DXGI_ERROR_DEVICE_REMOVED) : 0;
        };
        auto b = d3d::create_backend(*w, o);
        ASSERT_TRUE(b) << b.error();
        ASSERT_TRUE((*b)->open_window(640, 480));
        (*b)->end_frame(1);
        failing = true;
        post_resize(*w, 400, 300);
        ASSERT_TRUE(eventually([&] { return d3d::unpack_client_size(w->cells->client_size.load()).width == 400; }));
        (*b)->end_frame(1);
        ASSERT_EQ(told.size(), 1u);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(fmt::format("({} returned HRESULT 0x887a0005, removed reason ", failing_call)),
                  std::string::npos)
            << lines[0];
        const int asked_then = asked;
        post_resize(*w, 320, 240);
        ASSERT_TRUE(eventually([&] { return d3d::unpack_client_size(w->cells->client_size.load()).width == 320; }));
        for (int i = 0; i < 10; ++i) (*b)->end_frame(1);
        EXPECT_EQ(asked, asked_then);
        EXPECT_EQ(told.size(), 1u);
        EXPECT_EQ(lines.size(), 1u);
        b->reset();
        PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
    }
}

// The back buffer follows the window with ResizeBuffers given the flags the swap chain was made
// with: a windowed swap chain keeps its frame-latency flag whether or not the system handed out
// the object (Wine makes the swap chain with the flag but hands out none), however often the
// window changes size. (Wine's GetDesc1 reports no flags, so the backend's own record is read.)
TEST(GameWindow, ResizedSwapChainsKeepTheirFlags) {
    auto w = spawn("Brakmoor flags", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    const uint32_t made = (*b)->swap_chain_flags();
    EXPECT_TRUE(made & d3d::kSwapChainFrameLatencyWaitable) << made;
    for (uint32_t width : {400u, 480u, 360u}) {
        post_resize(*w, width, width * 3 / 4);
        ASSERT_TRUE(eventually([&] { return d3d::unpack_client_size(w->cells->client_size.load()).width == width; }));
        (*b)->end_frame(1);
        auto picture = (*b)->read_picture();
        ASSERT_TRUE(picture) << picture.error();
        EXPECT_EQ(picture->width, width);
        EXPECT_EQ((*b)->swap_chain_flags(), made) << width;
    }
    b->reset();
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
}

// Switches a game window's display to exclusive full screen and back (the display goes for it
// once the game is in the foreground, and leaves within the next present): each switch makes the
// swap chain again, with and without its frame-latency object. One switch comes first, then
// `after_first` runs, then `cycles` more, then `after_last`. Each of these goes for exclusive
// full screen once (entered, or refused by the display for now): the display's clock moves a
// second per cycle, so that an entry the display refused is tried again in the next.
void switch_full_screen(int cycles, const std::function<void()>& after_first, const std::function<void()>& after_last) {
    auto w = spawn("Brakmoor switches", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    const HWND hwnd = static_cast<HWND>(w->hwnd);
    std::vector<std::string> lines;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    o.log = [&](int, const std::string& line) { lines.push_back(line); };
    o.clock = [&] { return now; };
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    const auto tried = [&] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("display: exclusive fullscreen on (") ||
                   l.starts_with("display: exclusive fullscreen not available now") ||
                   l.starts_with("display: no exclusive display mode to use");
        });
    };
    const auto cycle = [&] {
        now += 1s;
        const auto before = tried();
        w->cells->exclusive_wanted = true;
        EXPECT_TRUE(eventually([&] {
            in_front(hwnd);
            (*b)->end_frame(1);
            return tried() > before;
        }));
        w->cells->exclusive_wanted = false;
        (*b)->end_frame(1);
    };
    cycle();
    after_first();
    const auto tried_before = tried();
    for (int i = 0; i < cycles; ++i) cycle();
    after_last();
    EXPECT_EQ(tried() - tried_before, cycles);
    b->reset();
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

TEST(GameWindow, EverySwitchToExclusiveFullScreenGoesForItOnce) {
    switch_full_screen(8, [] {}, [] {});
}

// The process's handle count, which the system may not keep (Wine 8 answers 0 whatever is open):
// nothing when opening an event does not move it.
std::optional<DWORD> handle_count() {
    DWORD count = 0, with_event = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return std::nullopt;
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const bool counted = GetProcessHandleCount(GetCurrentProcess(), &with_event) && with_event > count;
    CloseHandle(event);
    if (!counted) return std::nullopt;
    return count;
}

// Every switch between exclusive full screen and the window makes the swap chain again: each one
// closes the frame-latency object of the swap chain before, so the process's handle count stays
// where it was however often the player switches. Skipped where the system counts no handles
// (Wine, which also hands out no frame-latency object): the case runs alone
// (libs/qv-render/CMakeLists.txt), so that CTest shows it as not run there.
TEST(GameWindow, SwapChainsMadeAgainLeaveNoHandleBehind) {
    if (!handle_count()) GTEST_SKIP() << "the system counts no handles (GetProcessHandleCount)";
    constexpr int kCycles = 8;
    std::optional<DWORD> before, after;
    switch_full_screen(kCycles, [&] { before = handle_count(); }, [&] { after = handle_count(); });
    ASSERT_TRUE(before && after) << "the handle count was not kept while switching";
    EXPECT_LT(*after, *before + kCycles / 2) << "handles before " << *before << ", after " << *after;
}

// An entry into exclusive full screen that the display refuses is tried again half a second
// later by the display's clock, not by the time that passes meanwhile: a slow frame does not
// make it sooner, a run of quick ones does not hold it back.
TEST(GameWindow, ARefusedEntryIsTriedAgainHalfASecondLaterByTheDisplaysClock) {
    auto w = spawn("Brakmoor refused", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    const HWND hwnd = static_cast<HWND>(w->hwnd);
    std::vector<std::string> lines;
    int entries = 0;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    o.log = [&](int, const std::string& line) { lines.push_back(line); };
    o.clock = [&] { return now; };
    o.inject_result = [&](std::string_view call) -> int32_t {
        if (call != "SetFullscreenState") return 0;
        ++entries;
        return int32_t(DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
    };
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    // Presents until the display has tried `n` entries (it waits for the foreground).
    const auto entered = [&](int n) {
        return eventually([&] {
            in_front(hwnd);
            (*b)->end_frame(1);
            return entries >= n;
        });
    };
    w->cells->exclusive_wanted = true;
    ASSERT_TRUE(entered(1));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l == "display: exclusive fullscreen not available now (HRESULT 0x887a0022)";
                            }),
              1);
    // 0.4 s later by the display's clock: not tried again, however long the frames take (here
    // more than the half second by the steady clock).
    now += 400ms;
    const auto start = std::chrono::steady_clock::now();
    do {
        in_front(hwnd);
        (*b)->end_frame(1);
    } while (std::chrono::steady_clock::now() - start < 600ms);
    EXPECT_EQ(entries, 1);
    // Half a second after the refusal: tried again.
    now += 100ms;
    ASSERT_TRUE(entered(2));
    EXPECT_EQ(entries, 2);
    // Eight more seconds of the display's clock, one at a time, the frames between them quick by
    // the steady clock: eight more entries.
    for (int i = 0; i < 8; ++i) {
        now += 1s;
        ASSERT_TRUE(entered(3 + i));
    }
    EXPECT_EQ(entries, 10);
    EXPECT_TRUE(w->cells->exclusive_wanted.load());  // the wish stays
    b->reset();
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

}  // namespace
}  // namespace qv::window
