// The system's own lock on a file, held by this process until it lets go or ends: a run of the
// program holds its data folder (a lock file in it) and its log this way, so that a second run
// finds them in use. The system lets go of the lock when the process ends however it ends (also
// killed or crashed), so nothing is left behind that would refuse the next start. The lock keeps
// out only others who ask for it: it never stands in the way of reading or writing the file.
//
// Windows: CreateFileW (OPEN_ALWAYS, sharing read and write) and LockFileEx (exclusive, failing
// at once) of one byte far past anything a file holds, so that the locked range never covers the
// file's own bytes (Windows refuses reads and writes of a locked range through other handles).
// Linux: open (O_CREAT, never truncating) and flock(LOCK_EX | LOCK_NB): a lock of the open file,
// which util-linux's flock(1) takes too, so that scripts can ask for the same lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// One held lock; released when destroyed. Move-only.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return handle_ != kNone; }
    // Lets go of the lock (and closes the file); nothing when none is held.
    void release() noexcept;

private:
    friend std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::filesystem::path& path);
    static constexpr intptr_t kNone = -1;
    explicit FileLock(intptr_t handle) : handle_(handle) {}
    intptr_t handle_ = kNone;
};

// Takes the lock of the file at `path` without waiting, making the file (empty) when it is
// missing; its content is never changed. The held lock; nothing when another holder has it
// (another process, or another hold in this one); an error naming the file, with the system's
// reason, when the file cannot be made, opened or locked (a folder or a device is no lock
// file). The file is never removed: a run that let go may not remove what another run may hold
// by then.
std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::filesystem::path& path);

}  // namespace qv::platform
