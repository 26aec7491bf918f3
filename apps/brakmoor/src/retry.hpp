// Retrying an operation that another program can make fail for a moment: a rename over a file
// that a virus scanner, an indexer or an editor briefly holds open.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::retry {

// A rename over settings.ini is tried this often, this far apart, before its failure is reported.
inline constexpr int kAttempts = 5;
inline constexpr std::chrono::milliseconds kPause{100};

// Runs `attempt` (returning a result that converts to bool: true on success) until it succeeds,
// fails in a way `transient` says a retry cannot help, or has run `attempts` times, calling
// `pause` between tries. Returns the last result.
template <typename Attempt, typename Transient, typename Pause>
auto until_done(Attempt&& attempt, Transient&& transient, Pause&& pause, int attempts = kAttempts) {
    auto result = attempt();
    for (int done = 1; !result && done < attempts && transient(result); ++done) {
        pause();
        result = attempt();
    }
    return result;
}

// Windows error codes of a file that another program holds: ERROR_ACCESS_DENIED (5, also given
// for a file pending deletion), ERROR_SHARING_VIOLATION (32), ERROR_LOCK_VIOLATION (33).
constexpr bool held_by_another_program(uint32_t windows_error) {
    return windows_error == 5 || windows_error == 32 || windows_error == 33;
}

}  // namespace qv::retry
