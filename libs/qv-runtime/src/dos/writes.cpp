/*
 * Counts the game files being written in one process-wide atomic counter. Each WriteMark adds one
 * while it lives, and wait_for_writes polls that count until it reaches zero or the limit passes.
 */
#include "dos/writes.hpp"

#include <atomic>
#include <thread>

namespace qv::dos {

namespace {
std::atomic<uint32_t> g_writing{0};
}

WriteMark::WriteMark() { g_writing.fetch_add(1); }
WriteMark::~WriteMark() { g_writing.fetch_sub(1); }

uint32_t files_being_written() { return g_writing.load(); }

bool wait_for_writes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (g_writing.load() != 0) {
        // With a zero limit the call still returns true at once when nothing is being written,
        // because the count is tested before the clock.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qv::dos
