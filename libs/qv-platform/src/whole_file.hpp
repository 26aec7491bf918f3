// Whole files in and out, for the tools and the program. A file is read only when it is a
// regular file no longer than the caller's limit (a device, a pipe or a folder is refused before
// anything is read, so that /dev/zero or a FIFO never makes a reader wait or grow without end).
// A file is written through a new file of its own beside the target (a unique name in the same
// folder), flushed to the disk and renamed over the target only when it is whole: a failed write
// leaves the old file as it was and removes only the file it made.
//
// Replacing through a new file means:
// - the folder that holds the target must be writable, even when the target itself is: a file
//   in a folder this user may not write is refused, and the message names the folder;
// - the target is a new file afterwards: a hard link to the old one keeps the old bytes (the
//   link is broken), and an open handle to the old file still reads the old bytes;
// - a read-only target is refused and left as it is, on both systems (Windows cannot rename over
//   a file with the read-only attribute; Linux could, and is made to refuse the same): on Linux a
//   file is read-only when it has no write permission bit at all or this user may not write it.
//   Make it writable, or remove it, to have it written.
// Symbolic links are resolved by the writer itself (so that the link stays a link and its target
// is replaced), and followed only where the system would follow them for this user: on Linux a
// link in a sticky folder that everyone may write (such as /tmp) is followed only when it
// belongs to this user or to the folder's owner, as the kernel's protected_symlinks rule says.
//
// A file may also be written only where nothing is yet (write_new_whole_file): the same new file,
// moved to its name by the move that never replaces (rename_no_replace, file.hpp).
//
// Windows: CreateFileW (CREATE_NEW for the new file), GetFileType, GetFileSizeEx, ReadFile,
// WriteFile, FlushFileBuffers, MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH; a link is followed with GetFinalPathNameByHandleW. Another program that
// holds a file open for a moment (a virus scanner, an indexer, an editor) makes the move fail: it
// is tried again a few times (kMoveAttempts, kMovePauseMilliseconds) before it is reported.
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
// give it, and its permission bits (Linux). A read-only target, a folder that may not be
// written and a link the system would not follow are refused (see above). On failure nothing at the target changes and
// the message begins "cannot write PATH: " (PATH as given; for a link, the path it leads to,
// followed by "(where PATH leads)") and gives the system's reason or what the target is.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Creates the file at `path` with `bytes` as write_whole_file writes (through a new file beside
// it, flushed to the disk, moved to `path` when whole), where nothing is: when anything is at
// `path` (a file, a folder, a link, also one that leads nowhere), or comes there while the bytes
// are written, nothing is written over it and the message is name_taken's. On failure nothing is
// left and the message begins "cannot write PATH: ".
std::expected<void, std::string> write_new_whole_file(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes);

// For a command-line tool, called once before it writes: from then on an interruption (SIGINT,
// SIGTERM or SIGHUP on Linux; Ctrl-C, Ctrl-Break or the console's closing on Windows) while
// write_whole_file is writing removes the new file it made, and the program then ends as the
// interruption would have ended it. A signal the process ignores stays ignored. The new file's
// name is kept where a signal handler may read it; a program that calls this writes one file at
// a time.
void remove_new_file_when_interrupted();

// What is at a path, for the messages of both systems.
enum class EntryKind : uint8_t { missing, file, folder, device, pipe, socket, other };

namespace whole_file_detail {

// "a folder", "a device", ...; empty for missing and file.
std::string_view kind_words(EntryKind kind);
// The name of the new file for `target`'s name, with a number that makes it unique: "NAME.HEX.tmp"
// (NAME cut on a character's boundary to keep the whole within 255 bytes on Linux, 255 UTF-16
// units on Windows).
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
// Whether a symbolic link may be followed, by the kernel's protected_symlinks rule: a link in a
// folder that is sticky and writable by everyone (`folder_mode`, the folder's st_mode bits) is
// followed only when its owner is the follower (`follower`, the effective user) or the folder's
// owner. Everywhere else a link is followed. Root is no exception.
bool link_may_be_followed(uint32_t link_owner, uint32_t folder_owner, uint32_t folder_mode, uint32_t follower);
// The reasons given for what write_whole_file refuses; `shown` is the target as in the messages.
std::string folder_not_writable(const std::string& shown, const std::filesystem::path& folder, std::string_view reason);
std::string read_only_target(const std::string& shown);
std::string link_not_followed(const std::string& shown, const std::filesystem::path& link);
std::string name_taken(const std::string& shown);
// How often, and how far apart, the Windows writer tries the move of its new file to the target's
// name while another program holds one of the two, before its failure is reported.
inline constexpr int kMoveAttempts = 5;
inline constexpr uint32_t kMovePauseMilliseconds = 100;
// Windows error codes of a file that another program holds: ERROR_ACCESS_DENIED (5, also given
// for a file pending deletion), ERROR_SHARING_VIOLATION (32), ERROR_LOCK_VIOLATION (33).
constexpr bool held_by_another_program(uint32_t windows_error) {
    return windows_error == 5 || windows_error == 32 || windows_error == 33;
}
// A path for the messages, as UTF-8; "." for an empty folder path.
std::string path_text(const std::filesystem::path& p);
// A file's path in the messages: as given, or for a followed link "TARGET (where GIVEN leads)".
std::string shown_path(const std::filesystem::path& given, const std::filesystem::path& target);

}  // namespace whole_file_detail

}  // namespace qv::platform
