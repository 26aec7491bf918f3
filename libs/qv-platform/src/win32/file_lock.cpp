// The system's lock on a file, on Windows: LockFileEx of one byte far past the file's content,
// through a handle that shares reading and writing (so that the log the lock guards is written
// through a handle of its own) but not deletion (a held lock file is not removed under its
// holder).
#include "file_lock.hpp"

#include "win32/win32.hpp"

namespace qv::platform {

namespace {

// The locked byte: 2^62, beyond the largest file any Windows file system holds, so that no read
// or write of the file's own bytes ever meets the lock.
constexpr DWORD kLockOffsetHigh = 0x40000000;

HANDLE lock_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string lock_failure(const std::filesystem::path& path, const std::string& reason) {
    return win32::to_utf8(path.wstring()) + ": " + reason;
}

OVERLAPPED lock_range() {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = kLockOffsetHigh;
    return at;
}

}  // namespace

void FileLock::release() noexcept {
    if (handle_ == kNone) return;
    OVERLAPPED at = lock_range();
    ::UnlockFileEx(lock_handle(handle_), 0, 1, 0, &at);
    ::CloseHandle(lock_handle(handle_));
    handle_ = kNone;
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lock_failure(path, win32::last_error_text()));
    FileLock lock(reinterpret_cast<intptr_t>(h));
    if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(lock_failure(path, "not a regular file"));
    OVERLAPPED at = lock_range();
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return std::optional<FileLock>(std::move(lock));
    const DWORD error = ::GetLastError();
    // The release below must not unlock what this handle never locked.
    ::CloseHandle(h);
    lock.handle_ = FileLock::kNone;
    if (error == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return std::unexpected(lock_failure(path, win32::error_text(error)));
}

}  // namespace qv::platform
