// The window-closed watcher: a thread that ends the process soon after the game window closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "display.hpp"

namespace qv::watchers {

inline constexpr std::chrono::milliseconds kClosePoll{50};

struct CloseActions {
    std::function<void(std::string_view)> log_info;
    // Flushes the log and ends the process with the code (does not return in the program).
    std::function<void(uint32_t code)> exit;
};

// Checks the closed flag, then waits (`wait`), until the flag is set; then logs "window closed"
// and exits with code 0.
void close_watcher_body(const std::atomic<bool>& closed, const std::function<void()>& wait, const CloseActions& act);

// Starts the watcher on a detached thread polling every 50 ms; "failed to spawn thread: {}" when
// the system refuses a thread.
std::expected<void, std::string> spawn_close_watcher(std::shared_ptr<d3d::WindowCells> cells, CloseActions act);

}  // namespace qv::watchers
