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
#include <thread>

#include "first_run.hpp"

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

// Asks `done` every 10 ms until it answers true (then true) or `patience` has passed (then
// false): far longer than anything takes on a loaded machine.
template <class F>
bool eventually(F&& done, std::chrono::seconds patience = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The first-run window once it is shown (none when it never is).
HWND wait_for_window() {
    HWND h = nullptr;
    eventually([&] { return (h = own_window()) != nullptr; });
    return h;
}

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
    std::atomic<bool> window_open_after_check{false};
    // The player presses Escape once the folder was refused and the window, still open, has
    // painted the refusal.
    std::thread player([&] {
        if (!eventually([&] { return checked.load(); })) return;
        const HWND h = wait_for_window();
        if (!h) return;
        window_open_after_check = true;
        eventually([&] { return !GetUpdateRect(h, nullptr, FALSE); });
        PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto result = run(std::nullopt,
                      [&](const fs::path&) -> game::Check {
                          checked = true;
                          return std::unexpected(game::no_game_message());
                      },
                      {});
    player.join();
    EXPECT_TRUE(checked);
    EXPECT_TRUE(window_open_after_check);
    EXPECT_FALSE(result);
}

TEST(FirstRunWindowUnderWine, CloseButtonQuits) {
    std::thread player([] { PostMessageW(wait_for_window(), WM_CLOSE, 0, 0); });
    auto result = run(std::nullopt, [](const fs::path&) -> game::Check { return std::unexpected("unused"); }, {});
    player.join();
    EXPECT_FALSE(result);
}

// Holds the window open with the finder's message for first-run-shot, which takes the screenshot
// with the X server's own tools: "ready" holds the client area's screen position and size.
TEST(FirstRunWindowUnderWine, Screenshot) {
    const char* dir = std::getenv("QV_WELCOME_SHOT_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "QV_WELCOME_SHOT_DIR is not set (first-run-shot sets it)";
    const fs::path folder(dir);
    std::thread shooter([&] {
        HWND h = wait_for_window();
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
        eventually([&] { return fs::exists(folder / "done"); }, 120s);
        PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto result = run(std::string("Your game at D:\\Games\\Brakmoor cannot be used any more (D:\\Games\\Brakmoor does "
                                  "not exist). Please select it again."),
                      [](const fs::path&) -> game::Check { return std::unexpected("unused"); }, {});
    shooter.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace qv::welcome
