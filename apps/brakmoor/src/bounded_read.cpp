/*
 * Reads a whole file into memory without reading past a byte limit, through a small per-platform
 * layer (open, read, close, regular-file size) over the Windows and POSIX calls. read opens the
 * path and asks for the size of a regular file. A file larger than the limit is reported by its
 * size without being read. Any other file is read into a buffer one byte longer than that size, so
 * growth during the read shows up. limit_text formats a limit for messages.
 */
#include "bounded_read.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::bounded_read {
namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

#if defined(_WIN32)
int open_read(const std::filesystem::path& p) { return _wopen(p.c_str(), _O_RDONLY | _O_BINARY); }
long long read_some(int fd, char* buf, std::size_t n) { return _read(fd, buf, static_cast<unsigned>(n)); }
int close_file(int fd) { return _close(fd); }
std::optional<std::uint64_t> regular_size(int fd) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}
#else
int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }
// Retries a read that a signal interrupted, so EINTR never reaches read as an error.
long long read_some(int fd, char* buf, std::size_t n) {
    ssize_t r;
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}
int close_file(int fd) { return ::close(fd); }
// Only a regular file has a size to go by; a directory, pipe or device gives nullopt, which read
// reports as not a regular file.
std::optional<std::uint64_t> regular_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}
#endif

}  // namespace

std::expected<FileBytes, ReadError> read(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = open_read(path);
    if (fd < 0) {
        const int e = errno;
        // Only a missing file or a file standing in the folder part of the path counts as missing;
        // other failures, such as denied access, keep just the system text.
        return std::unexpected(ReadError{e == ENOENT || e == ENOTDIR, errno_text(e)});
    }
    FileBytes out;
    const auto size = regular_size(fd);
    if (!size) {
        close_file(fd);
        return std::unexpected(ReadError{false, "not a regular file"});
    }
    if (*size > max_bytes) {
        close_file(fd);
        out.too_large = *size;
        return out;
    }
    // The size may change while the file is read: never past the limit.
    out.bytes.resize(static_cast<std::size_t>(*size) + 1);
    std::size_t done = 0;
    for (;;) {
        // The buffer is full, so the file has grown past its first size. Example with size 10 and
        // max_bytes 100: 11 bytes are read, the buffer grows to min(101, 22) = 22, and so on, up
        // to 101 at most.
        if (done == out.bytes.size()) {
            if (out.bytes.size() > max_bytes) {
                close_file(fd);
                // At least max_bytes + 1 bytes were read here, so the size reported is that lower
                // bound, not the file's final size.
                return FileBytes{{}, static_cast<std::uint64_t>(out.bytes.size())};
            }
            out.bytes.resize(std::min(max_bytes + 1, out.bytes.size() * 2));
        }
        const long long n = read_some(fd, reinterpret_cast<char*>(out.bytes.data()) + done, out.bytes.size() - done);
        if (n < 0) {
            const int e = errno;
            close_file(fd);
            return std::unexpected(ReadError{false, errno_text(e)});
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    close_file(fd);
    out.bytes.resize(done);
    return out;
}

std::string limit_text(std::size_t max_bytes) {
    // Example: 8388608 gives "8 MiB", 1000 gives "1000 bytes", and 0 gives "0 bytes".
    if (max_bytes >= (1u << 20) && max_bytes % (1u << 20) == 0) return fmt::format("{} MiB", max_bytes >> 20);
    return fmt::format("{} bytes", max_bytes);
}

}  // namespace qv::bounded_read
