// Retrying a rename that another program makes fail for a moment: a rename over a file that a
// virus scanner, an indexer or an editor briefly holds open.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::retry {

// A rename over settings.ini is tried this often, this far apart, before its failure is reported.
inline constexpr int kAttempts = 5;
inline constexpr std::chrono::milliseconds kPause{100};

// Windows error codes of a file that another program holds: ERROR_ACCESS_DENIED (5, also given
// for a file pending deletion), ERROR_SHARING_VIOLATION (32), ERROR_LOCK_VIOLATION (33).
constexpr bool held_by_another_program(uint32_t windows_error) {
    return windows_error == 5 || windows_error == 32 || windows_error == 33;
}

}  // namespace qv::retry
