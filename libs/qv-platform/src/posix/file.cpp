// Host files on Linux.
#include "file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system_error.hpp"

namespace qv::platform {

namespace {

// Converts an errno value to text through system_error_text, which takes the code as an unsigned
// long.
std::string errno_text(int error) { return system_error_text(static_cast<unsigned long>(error)); }

// Every file error message has the form "path: reason", built from the path as given, not a
// resolved one.
std::string failure(const std::filesystem::path& path, int error) { return path.string() + ": " + errno_text(error); }

// The first field is true only for EEXIST, meaning the target name is already taken; every other
// refusal carries just the code and its text.
RenameRefusal refusal(int error) {
    return RenameRefusal{error == EEXIST, static_cast<unsigned long>(error), errno_text(error)};
}

}  // namespace

// Safe to call more than once: a closed handle is skipped, and the handle is marked closed even
// when ::close reports an error.
void File::close() noexcept {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

// FileAccess::read opens read-only and any other access opens read-write. O_CLOEXEC keeps the
// descriptor out of exec'd programs, and O_LARGEFILE lets a 32-bit process use files past 2 GiB.
std::expected<File, std::string> File::open(const std::filesystem::path& path, FileAccess access) {
    const int flags = (access == FileAccess::read ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_LARGEFILE;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(failure(path, errno));
    struct stat st {};
    // Linux lets a directory be opened read-only, so it is refused here with EISDIR. If fstat
    // itself fails, the descriptor is kept.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(failure(path, EISDIR));
    }
    return File(fd);
}

std::expected<File, std::string> File::create(const std::filesystem::path& path) {
    // An existing file is emptied. A new one gets mode 0644, less the umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0644);
    if (fd < 0) return std::unexpected(failure(path, errno));
    return File(fd);
}

// Retries only when a signal interrupts before any byte moves. The count may be smaller than the
// span, and 0 means end of file.
std::expected<uint32_t, std::string> File::read(std::span<uint8_t> out) {
    while (true) {
        const ssize_t n = ::read(static_cast<int>(handle_), out.data(), out.size());
        if (n >= 0) return static_cast<uint32_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

// Like read: a short count is returned as is, not completed by further writes.
std::expected<uint32_t, std::string> File::write(std::span<const uint8_t> bytes) {
    while (true) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<uint32_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

// lseek64 gives 64-bit offsets in this 32-bit process; the result is the new position from the
// start of the file.
std::expected<uint64_t, std::string> File::seek(int64_t offset, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::start ? SEEK_SET : origin == SeekOrigin::current ? SEEK_CUR : SEEK_END;
    const off64_t at = ::lseek64(static_cast<int>(handle_), offset, whence);
    if (at < 0) return std::unexpected(errno_text(errno));
    return static_cast<uint64_t>(at);
}

// Sets the file's length to the current position. A failure of either the lseek or the ftruncate
// is reported through errno.
std::expected<void, std::string> File::truncate_here() {
    const off64_t at = ::lseek64(static_cast<int>(handle_), 0, SEEK_CUR);
    if (at < 0 || ::ftruncate64(static_cast<int>(handle_), at) != 0) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

// The new descriptor shares the open file's offset with this one, so seeking through either moves
// both.
std::expected<File, std::string> File::duplicate() const {
    const int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return File(fd);
}

// RENAME_NOREPLACE makes renameat2 fail with EEXIST instead of overwriting an existing target.
std::expected<void, RenameRefusal> rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int error = errno;
    // These three codes mean the flag is not supported. Any other error is a real refusal and is
    // returned as is.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return std::unexpected(refusal(error));
    // The file system does not know the flag: a hard link refuses an existing name just as
    // surely, and removing the old name completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(refusal(errno));
    // If the old name cannot be removed, the new link is undone so that only the original name
    // remains, and the unlink error is reported.
    if (::unlink(from.c_str()) != 0) {
        const int unlink_error = errno;
        ::unlink(to.c_str());
        return std::unexpected(refusal(unlink_error));
    }
    return {};
}

}  // namespace qv::platform
