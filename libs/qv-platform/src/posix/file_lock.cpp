// The system's lock on a file, on Linux: flock of a file opened for reading (a lock needs no
// right to write, so a lock file of another user's that this one may read serves as well).
#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system_error.hpp"

namespace qv::platform {

namespace {

std::string lock_failure(const std::filesystem::path& path, const std::string& reason) {
    return path.string() + ": " + reason;
}

}  // namespace

void FileLock::release() noexcept {
    if (handle_ == kNone) return;
    // Closing the last descriptor of the open file lets go of its lock.
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in the file's place does not wait for a writer; it is refused below.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(lock_failure(path, system_error_text(static_cast<unsigned long>(errno))));
    FileLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(lock_failure(path, system_error_text(static_cast<unsigned long>(errno))));
    if (S_ISDIR(st.st_mode)) return std::unexpected(lock_failure(path, system_error_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(lock_failure(path, "not a regular file"));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(lock_failure(path, system_error_text(static_cast<unsigned long>(error))));
    }
}

}  // namespace qv::platform
