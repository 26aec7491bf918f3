#include "guest/log.hpp"

#include <atomic>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "clock.hpp"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace qv::log {
namespace {

// One line waiting for the file. Writers push onto a lock-free stack; the thread that holds
// the file takes the whole stack at once and writes it oldest first.
struct Node {
    Node* next;
    std::string line;
};

// Process-wide state. All of it is constant-initialised and never destroyed, so the log works
// during start-up and while the process ends.
constinit std::atomic<uint8_t> g_level{Info};
constinit std::atomic<Node*> g_pending{nullptr};
constinit std::atomic<bool> g_locked{false};
constinit std::FILE* g_file = nullptr;  // touched only by the thread holding g_locked

// The queue and the lock use sequentially consistent operations throughout: a writer pushes
// and then tries the lock, the holder unlocks and then looks at the queue, and at least one of
// the two sees the other's step, so no line stays queued with nobody to write it.
bool try_lock() { return !g_locked.exchange(true, std::memory_order_seq_cst); }

void push(Node* node) {
    Node* head = g_pending.load(std::memory_order_relaxed);
    do {
        node->next = head;
    } while (!g_pending.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
}

// Writes out everything queued; the caller holds the lock.
void drain_locked() {
    Node* list = g_pending.exchange(nullptr, std::memory_order_seq_cst);
    if (!list) return;
    Node* oldest_first = nullptr;
    while (list) {
        Node* next = list->next;
        list->next = oldest_first;
        oldest_first = list;
        list = next;
    }
    bool wrote = false;
    while (oldest_first) {
        if (g_file) {
            // A write error is ignored: the line is lost, the log goes on.
            (void)std::fwrite(oldest_first->line.data(), 1, oldest_first->line.size(), g_file);
            wrote = true;
        }
        Node* next = oldest_first->next;
        delete oldest_first;
        oldest_first = next;
    }
    if (wrote) (void)std::fflush(g_file);
}

// Releases the lock; lines queued meanwhile by writers that found the lock taken are written
// by this thread unless another one has taken the lock by then.
void unlock_and_recheck() {
    for (;;) {
        g_locked.store(false, std::memory_order_seq_cst);
        if (g_pending.load(std::memory_order_seq_cst) == nullptr) return;
        if (!try_lock()) return;
        drain_locked();
    }
}

// Takes the lock, waiting at most until the deadline when there is one: a few yields, then
// waits of half a millisecond on the platform's high-resolution sleep (the threads library's
// sleep of that length may not wait at all on Windows).
bool lock_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::optional<platform::Sleeper> sleeper;
    for (unsigned spins = 0;; ++spins) {
        if (try_lock()) return true;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            if (!sleeper) sleeper.emplace();
            sleeper->sleep_for(500'000);
        }
    }
}

// Straight to the operating system, past the C library's stream and its lock.
void write_stderr(std::string_view text) {
#if defined(_WIN32)
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    (void)WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
#else
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
#endif
}

std::FILE* open_file(const std::filesystem::path& path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

}  // namespace

std::string_view level_name(uint8_t level) noexcept {
    static constexpr std::string_view names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    return names[level < 4 ? level : 4];
}

void open(const std::filesystem::path& path, uint8_t level) {
    if (path.has_parent_path()) {
        std::error_code ec;  // a failure shows as a failed open below
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // The old file gets its lines and is closed before the new one is opened, so reopening
    // the same path truncates a file that nothing writes to any more.
    lock_until(std::nullopt);
    drain_locked();
    if (g_file) std::fclose(g_file);
    g_file = open_file(path);
    g_level.store(level, std::memory_order_relaxed);
    unlock_and_recheck();
}

void write(uint8_t level, std::string_view message) noexcept {
    if (!enabled(level)) return;
    try {
        Node* node = new Node{nullptr, fmt::format("{} {}\n", level_name(level), message)};
        if (level < Info) write_stderr(node->line);
        push(node);
    } catch (...) {
        return;  // out of memory: the line is lost
    }
    if (try_lock()) {
        drain_locked();
        unlock_and_recheck();
    }
}

bool enabled(uint8_t level) noexcept { return level <= g_level.load(std::memory_order_relaxed); }

void flush() noexcept {
    lock_until(std::nullopt);
    drain_locked();
    unlock_and_recheck();
}

bool flush_for(std::chrono::milliseconds limit) noexcept {
    if (!lock_until(std::chrono::steady_clock::now() + limit)) return false;
    drain_locked();
    unlock_and_recheck();
    return true;
}

void close() noexcept {
    lock_until(std::nullopt);
    drain_locked();
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    g_level.store(Info, std::memory_order_relaxed);
    unlock_and_recheck();
}

}  // namespace qv::log
