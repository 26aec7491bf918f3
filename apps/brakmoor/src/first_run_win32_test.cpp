// The first-run window under Wine: it opens, checks the folder of QV_WELCOME_PICK with the
// probe, and finishes with the location found or waits for the player after an error. With
// QV_WELCOME_SHOT_DIR set (by first-run-shot), it stays open until a screenshot is taken.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "first_run.hpp"
#include "window.hpp"

namespace qv::welcome {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets an environment variable for this test only.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) { _wputenv_s(name, value); }
    ~ScopedEnv() { _wputenv_s(name_, L""); }

private:
    const wchar_t* name_;
};

// This process's first-run window (other test programs may show theirs at the same time).
HWND own_window() {
    struct Search {
        HWND found = nullptr;
    } search;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            wchar_t cls[64] = L"";
            GetClassNameW(h, cls, 64);
            if (pid != GetCurrentProcessId() || std::wstring(cls) != L"BrakmoorWelcome" || !IsWindowVisible(h)) return TRUE;
            reinterpret_cast<Search*>(p)->found = h;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

using testing::eventually;

// The first-run window once it is shown (none when it never is).
HWND wait_for_window() {
    HWND h = nullptr;
    eventually([&] { return (h = own_window()) != nullptr; });
    return h;
}

// The player of a case, on a thread of its own while the case's thread runs the window's loop:
// `act` gets the window once it is shown. When the window never shows (or `act` gives up), the
// player ends the window's loop, so that the case goes on at once to report it instead of
// waiting for a player until its time limit.
class Player {
public:
    explicit Player(std::function<void(Player&, HWND)> act)
        : loop_thread_(GetCurrentThreadId()), thread_([this, act = std::move(act)] {
              if (const HWND h = wait_for_window())
                  act(*this, h);
              else
                  give_up("the first-run window never appeared");
          }) {}
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ~Player() {
        if (thread_.joinable()) thread_.join();
    }

    // Ends the window's loop with `why` as the case's failure.
    void give_up(std::string why) {
        failure_ = std::move(why);
        eventually([&] { return PostThreadMessageW(loop_thread_, WM_QUIT, 0, 0) != 0; });
    }

    // Waits for the player (the window's loop has ended) and answers what went wrong, empty when
    // nothing did. A quit message that came after the loop had ended is taken away, so that it
    // does not end the next case's loop.
    std::string finish() {
        thread_.join();
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        return failure_;
    }

private:
    DWORD loop_thread_;
    std::string failure_;
    std::thread thread_;  // last: it starts once the other members are there
};

TEST(FirstRunWindowUnderWine, ChecksTheEnvironmentsFolderAndFinishes) {
    ScopedEnv pick(L"QV_WELCOME_PICK", L"C:\\games\\brakmoor");
    std::vector<fs::path> probed;
    const game::GameLocation found{"C:\\games\\brakmoor\\game.iso", "English CD image, 3 music tracks", true,
                                   game::Language::English};
    std::vector<std::string> info;
    auto result = run(std::string("Your game at D:\\old cannot be used any more (gone). Please select it again."),
                      [&](const fs::path& p) -> game::Check {
                          probed.push_back(p);
                          return found;
                      },
                      [&](const std::string& l) { info.push_back(l); });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, found);
    EXPECT_EQ(probed, (std::vector<fs::path>{"C:\\games\\brakmoor"}));
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(own_window(), nullptr);
}

TEST(FirstRunWindowUnderWine, ARefusedFolderWaitsForThePlayer) {
    ScopedEnv pick(L"QV_WELCOME_PICK", L"C:\\empty");
    std::atomic<bool> checked{false};
    // The player presses Escape once the folder was refused and the window, still open, has
    // painted the refusal.
    Player player([&](Player& p, HWND h) {
        if (!eventually([&] { return checked.load(); })) return p.give_up("the folder was never checked");
        if (own_window() != h) return p.give_up("the window closed after the refusal");
        eventually([&] { return !GetUpdateRect(h, nullptr, FALSE); });
        PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto result = run(std::nullopt,
                      [&](const fs::path&) -> game::Check {
                          checked = true;
                          return std::unexpected(game::no_game_message());
                      },
                      {});
    EXPECT_EQ(player.finish(), "");
    EXPECT_TRUE(checked);
    EXPECT_FALSE(result);
}

TEST(FirstRunWindowUnderWine, CloseButtonQuits) {
    Player player([](Player&, HWND h) { PostMessageW(h, WM_CLOSE, 0, 0); });
    auto result = run(std::nullopt, [](const fs::path&) -> game::Check { return std::unexpected("unused"); }, {});
    EXPECT_EQ(player.finish(), "");
    EXPECT_FALSE(result);
}

// The width and height of an icon's colour bitmap; 0 by 0 for no icon.
std::pair<int, int> icon_pixels(HICON icon) {
    ICONINFO info{};
    if (!icon || !GetIconInfo(icon, &info)) return {0, 0};
    BITMAP bitmap{};
    const bool read = info.hbmColor && GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap) == sizeof(bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return read ? std::pair{int(bitmap.bmWidth), int(bitmap.bmHeight)} : std::pair{0, 0};
}

// The test program carries the program's icon as resource 1 (apps/brakmoor/icon.rc), as the
// program does: each size Windows asks for loads at exactly that size.
TEST(FirstRunWindowUnderWine, TheProgramsIconLoadsAtEverySize) {
    for (int side : {16, 20, 24, 32, 40, 48, 64, 256}) {
        auto* icon = static_cast<HICON>(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0));
        EXPECT_NE(icon, nullptr) << side;
        EXPECT_EQ(icon_pixels(icon), (std::pair{side, side})) << side;
        if (icon) DestroyIcon(icon);
    }
}

// The window shows the program's icon: its class icon, and the big and small icons of its DPI
// set through window::set_icons.
TEST(FirstRunWindowUnderWine, TheWindowHasTheProgramsIcons) {
    struct Seen {
        bool class_icon = false;
        std::pair<int, int> big, small;
        window::IconSizes sizes;
    } seen;
    Player player([&](Player&, HWND h) {
        seen.class_icon = GetClassLongPtrW(h, GCLP_HICON) != 0;
        seen.big = icon_pixels(reinterpret_cast<HICON>(SendMessageW(h, WM_GETICON, ICON_BIG, 0)));
        seen.small = icon_pixels(reinterpret_cast<HICON>(SendMessageW(h, WM_GETICON, ICON_SMALL, 0)));
        seen.sizes = window::icon_sizes(GetDpiForWindow(h));
        PostMessageW(h, WM_CLOSE, 0, 0);
    });
    auto result = run(std::nullopt, [](const fs::path&) -> game::Check { return std::unexpected("unused"); }, {});
    ASSERT_EQ(player.finish(), "");
    EXPECT_FALSE(result);
    EXPECT_TRUE(seen.class_icon);
    EXPECT_EQ(seen.big, (std::pair{seen.sizes.big, seen.sizes.big}));
    EXPECT_EQ(seen.small, (std::pair{seen.sizes.small, seen.sizes.small}));
    EXPECT_GT(seen.sizes.big, seen.sizes.small);
}

// Holds the window open with the finder's message for first-run-shot, which takes the screenshot
// with the X server's own tools: "ready" holds the client area's screen position and size.
TEST(FirstRunWindowUnderWine, Screenshot) {
    const char* dir = std::getenv("QV_WELCOME_SHOT_DIR");
    ASSERT_TRUE(dir && *dir) << "QV_WELCOME_SHOT_DIR is not set: the case runs from its own CTest entry "
                                "(brakmoor-first-run-shot), whose first-run-shot sets it";
    const fs::path folder(dir);
    Player shooter([&](Player&, HWND h) {
        // Painted once: nothing left to update (first-run-shot still waits for the pixels to
        // reach the X display).
        eventually([&] { return !GetUpdateRect(h, nullptr, FALSE); });
        POINT origin{0, 0};
        ClientToScreen(h, &origin);
        RECT client{};
        GetClientRect(h, &client);
        {
            std::ofstream ready(folder / "ready.tmp");
            ready << origin.x << " " << origin.y << " " << client.right << " " << client.bottom << " "
                  << GetDpiForWindow(h) << "\n";
        }
        fs::rename(folder / "ready.tmp", folder / "ready");
        // first-run-shot tries for at most a minute: the window stays open longer than that.
        eventually([&] { return fs::exists(folder / "done"); }, 10ms, 120s);
        PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto result = run(std::string("Your game at D:\\Games\\Brakmoor cannot be used any more (D:\\Games\\Brakmoor does "
                                  "not exist). Please select it again."),
                      [](const fs::path&) -> game::Check { return std::unexpected("unused"); }, {});
    EXPECT_EQ(shooter.finish(), "");
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace qv::welcome
