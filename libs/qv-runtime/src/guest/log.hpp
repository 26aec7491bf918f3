// The process's one log, runtime.log. Every thread writes through log::write, which never waits
// for another thread: a line is handed to a lock-free queue, and whichever thread holds the
// file drains the queue before letting go, so no line is lost and none is cut by another.
// ERROR and WARN lines also go to standard error. log::flush waits for the file and is the
// barrier before every exit; log::flush_for is its bounded form for crash paths.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qv::log {

// Levels; a line is written when its level is at or below the configured one.
enum Level : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE" (levels above Trace read as "TRACE").
std::string_view level_name(uint8_t level) noexcept;

// Creates the path's missing folders, creates or truncates the file, closes the file opened
// before (after writing out what it was owed) and sets the level. A file that cannot be opened
// leaves the log without a file.
void open(const std::filesystem::path& path, uint8_t level);

// Writes "<level name> <message>\n" to the file and, for ERROR and WARN, to standard error.
void write(uint8_t level, std::string_view message) noexcept;

// True when lines of this level are written.
bool enabled(uint8_t level) noexcept;

// Waits until every line accepted so far is in the file.
void flush() noexcept;

// As flush, but waits at most `limit` for the thread that holds the file. Returns false when
// that thread did not let go in time (it may be suspended or may have faulted while writing);
// lines it had not yet written then stay queued.
bool flush_for(std::chrono::milliseconds limit) noexcept;

// Writes out what is queued, closes the file and returns to the state before the first open
// (no file, level INFO).
void close() noexcept;

// Formatting fronts: the text is built only when the level is enabled.
template <typename... Args>
void print(uint8_t level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    print(Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    print(Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    print(Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    print(Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
    print(Trace, format, std::forward<Args>(args)...);
}

}  // namespace qv::log
