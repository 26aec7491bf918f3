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
#include <thread>
#include <mutex>

#include "display.hpp"
#include "shader_code_win32_test.hpp"
#include "window.hpp"
#include "testing.hpp"

namespace qv::window {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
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
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    auto w = spawn("Brakmoor window", 320, 240, kWindowed, {}, [&](int level, const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(std::to_string(level) + " " + line);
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
        std::lock_guard lock(lines_mutex);
        return std::count(lines.begin(), lines.end(), line);
    };
    const std::string inactive = "3 display: the game is no longer active (exclusive fullscreen)";
    const std::string active = "3 display: the game is active again (exclusive fullscreen)";
    SendMessageW(hwnd, WM_ACTIVATEAPP, FALSE, 0);
    EXPECT_EQ(told(inactive), 0);
    post_fullscreen(*w, kExclusive);
    EXPECT_TRUE(eventually([&] { return w->cells->exclusive_wanted.load(); }));
    SendMessageW(hwnd, WM_ACTIVATEAPP, FALSE, 0);
    EXPECT_FALSE(w->cells->exclusive_wanted.load());
    SendMessageW(hwnd, WM_ACTIVATEAPP, TRUE, 0);
    EXPECT_TRUE(w->cells->exclusive_wanted.load());
    EXPECT_GE(told(inactive), 1);
    EXPECT_GE(told(active), 1);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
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
// left again with a swap chain that has its frame-latency object back, and presenting on.
TEST(GameWindow, ExclusiveFullScreenIsTakenAndLeft) {
    auto w = spawn("Brakmoor exclusive", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    std::vector<std::string> lines;
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    o.log = [&](int, const std::string& line) { lines.push_back(line); };
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    SetForegroundWindow(static_cast<HWND>(w->hwnd));
    w->cells->exclusive_wanted = true;
    for (int i = 0; i < 3; ++i) (*b)->end_frame(1);
    const auto told = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text); });
    };
    const bool entered = told("display: exclusive fullscreen on (");
    EXPECT_TRUE(entered || told("display: exclusive fullscreen not available now") ||
                told("display: no exclusive display mode to use") ||
                told("display: exclusive fullscreen waits for the game to be in the foreground"));
    w->cells->exclusive_wanted = false;
    for (int i = 0; i < 2; ++i) (*b)->end_frame(1);
    if (entered) {
        // Other tests' windows share the display and may take the foreground first: then the
        // exclusive state is lost rather than left.
        EXPECT_TRUE(told("display: exclusive fullscreen off") || told("display: exclusive fullscreen lost ("));
    }
    auto picture = (*b)->read_picture();
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 320u);
    for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
    b->reset();
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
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

// Every change between exclusive full screen and the window makes the swap chain again (with and
// without its frame-latency object): each one closes the object of the swap chain before, so
// the process's handle count stays where it was however often the player switches. (Wine hands
// out no frame-latency object, so there only the count of swap chains' own handles is held.)
TEST(GameWindow, SwapChainsMadeAgainLeaveNoHandleBehind) {
    auto w = spawn("Brakmoor handles", 320, 240, kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    std::vector<std::string> lines;
    d3d::BackendOptions o = d3d::bytecode_options();
    o.vsync = false;
    o.log = [&](int, const std::string& line) { lines.push_back(line); };
    auto b = d3d::create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(640, 480));
    const auto cycle = [&] {
        SetForegroundWindow(static_cast<HWND>(w->hwnd));
        w->cells->exclusive_wanted = true;
        for (int i = 0; i < 2; ++i) (*b)->end_frame(1);
        w->cells->exclusive_wanted = false;
        for (int i = 0; i < 2; ++i) (*b)->end_frame(1);
    };
    cycle();
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    const auto told = [&] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("display: exclusive fullscreen on (") ||
                   l.starts_with("display: exclusive fullscreen not available now") ||
                   l.starts_with("display: no exclusive display mode to use");
        });
    };
    const auto tried_before = told();
    constexpr int kCycles = 8;
    for (int i = 0; i < kCycles; ++i) cycle();
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    // Each cycle went for exclusive full screen (a swap chain without the object) and back.
    EXPECT_EQ(told() - tried_before, kCycles);
    EXPECT_LT(after, before + kCycles / 2) << "handles before " << before << ", after " << after;
    b->reset();
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
}

}  // namespace
}  // namespace qv::window
