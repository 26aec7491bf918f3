// Whole files in and out, for the tools and the program. A file is read only when it is a
// regular file no longer than the caller's limit (a device, a pipe or a folder is refused before
// anything is read, so that /dev/zero or a FIFO never makes a reader wait or grow without end).
// A file is written through a new file of its own beside the target (a unique name in the same
// folder), flushed to the disk and renamed over the target only when it is whole: a failed write
// leaves the old file as it was and removes only the file it made.
//
// Windows: CreateFileW (CREATE_NEW for the new file), GetFileType, GetFileSizeEx, ReadFile,
// WriteFile, FlushFileBuffers, MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH; a link is followed with GetFinalPathNameByHandleW.
// Linux: open (O_NONBLOCK, so that opening a FIFO never waits; O_EXCL for the new file), fstat,
// read, write, fsync, rename; a link is followed with readlink. A file-size limit
// (RLIMIT_FSIZE) also sends SIGXFSZ, which ends a program that does not ignore it before the
// write can fail and be cleaned up: a command-line tool ignores it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The bytes of the regular file at `path` (links followed), when it holds at most `limit`
// bytes. Otherwise a message that begins "cannot read PATH: " and gives the system's reason, what
// the path is ("it is a folder, not a file") or its size ("it has N bytes, more than LIMIT").
std::expected<std::vector<uint8_t>, std::string> read_whole_file(const std::filesystem::path& path, uint64_t limit);

// Replaces or creates the file at `path` with `bytes`, through a new file beside it that is
// renamed over it when whole. A symbolic link at `path` is followed (through every link on the
// way) and its target is written the same way; the link stays a link. A link to nothing makes
// its target on Linux (as the shell's ">" does) and is refused on Windows, which cannot tell
// where it leads. An existing target that is not a regular file (a folder, a device, a pipe, a
// socket) is refused and left as it is. An existing file keeps its owner where this process may
// give it, and its permission bits (Linux). On failure nothing at the target changes and
// the message begins "cannot write PATH: " (PATH as given; for a link, the path it leads to,
// followed by "(where PATH leads)") and gives the system's reason or what the target is.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// What is at a path, for the messages of both systems.
enum class EntryKind : uint8_t { missing, file, folder, device, pipe, socket, other };

namespace whole_file_detail {

// "a folder", "a device", ...; empty for missing and file.
std::string_view kind_words(EntryKind kind);
// The name of the new file for `target`'s name, with a number that makes it unique: "NAME.HEX.tmp"
// (NAME cut to keep the whole within 255 characters).
std::filesystem::path temporary_name(const std::filesystem::path& target, uint64_t number);
// A number that differs between calls and processes (the clock, the process and a counter
// mixed); the new file is made only when its name is free, so this need not be random.
uint64_t temporary_number(uint64_t process_id);
// The bytes of an open regular file of `size` bytes (as its system said) read through
// `read_some`, which fills the front of the bytes it is given and answers how many it filled (0
// at the end) or the system's reason. A file that grows while it is read is read to one byte past
// `limit` and refused. `shown` is the path for the messages.
std::expected<std::vector<uint8_t>, std::string> read_all(
    uint64_t size, uint64_t limit, const std::string& shown,
    const std::function<std::expected<size_t, std::string>(std::span<uint8_t>)>& read_some);
// A file's path in the messages: as given, or for a followed link "TARGET (where GIVEN leads)".
std::string shown_path(const std::filesystem::path& given, const std::filesystem::path& target);

}  // namespace whole_file_detail

}  // namespace qv::platform
