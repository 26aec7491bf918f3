// Host files for the guest's DOS handles: opening for reading or for reading and writing,
// creating, reading, writing, seeking, cutting at the position, duplicating a handle that
// shares the position, and renaming without replacing.
//
// Windows: CreateFileW (sharing read, write and delete), ReadFile, WriteFile, SetFilePointerEx,
// SetEndOfFile, DuplicateHandle, MoveFileExW without MOVEFILE_REPLACE_EXISTING.
// Linux: open, read, write, lseek64, ftruncate64, dup, renameat2 with RENAME_NOREPLACE (or
// link and unlink where the file system refuses that flag).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qv::platform {

enum class FileAccess : uint8_t { read, read_write };
enum class SeekOrigin : uint8_t { start, current, end };

// One open host file; closed when destroyed. Move-only.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // An existing file; never created or truncated.
    static std::expected<File, std::string> open(const std::filesystem::path& path, FileAccess access);
    // Created, or truncated when it exists; opened for reading and writing.
    static std::expected<File, std::string> create(const std::filesystem::path& path);

    bool is_open() const { return handle_ != kClosed; }
    // One read or write call of the system: the bytes moved (fewer at the end of the file).
    std::expected<uint32_t, std::string> read(std::span<uint8_t> out);
    std::expected<uint32_t, std::string> write(std::span<const uint8_t> bytes);
    // The new position from the start of the file.
    std::expected<uint64_t, std::string> seek(int64_t offset, SeekOrigin origin);
    // The file ends at the current position (cut or extended).
    std::expected<void, std::string> truncate_here();
    // A second handle to the same open file, sharing its position.
    std::expected<File, std::string> duplicate() const;

private:
    static constexpr intptr_t kClosed = -1;
    explicit File(intptr_t handle) : handle_(handle) {}
    void close() noexcept;
    intptr_t handle_ = kClosed;
};

// Why rename_no_replace moved nothing.
struct RenameRefusal {
    bool taken = false;         // something (a file, a folder, a link) is at the new name
    unsigned long code = 0;     // the system's error number: errno on Linux, GetLastError on Windows
    std::string reason;         // the system's text for it
};

// Moves a file to a new name; fails, changing nothing, when the new name exists (whatever is
// there, a link to nothing too).
std::expected<void, RenameRefusal> rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

}  // namespace qv::platform
