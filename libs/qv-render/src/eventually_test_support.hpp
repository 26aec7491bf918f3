// Test support of the display's Windows tests: waiting for what another thread, the window
// system or the display brings about (a published window size, a mode change, a line told), for
// as long as a busy machine may need and no longer than the condition takes.
#pragma once

#include <chrono>
#include <thread>

namespace qv::d3d::test {

// How long a test waits for a condition at most: far longer than anything takes on a loaded
// machine, so that only a condition that never comes reaches it.
inline constexpr std::chrono::seconds kPatience{60};

// Asks `done` until it answers true (then true), pausing `pause` between two questions, or until
// kPatience has passed (then false). `done` may act as well as look: present a frame, ask for the
// foreground again.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace qv::d3d::test
