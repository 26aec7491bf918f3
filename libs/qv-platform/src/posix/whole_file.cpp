// Whole files in and out on Linux.
#include "whole_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "file.hpp"
#include "system_error.hpp"

namespace qv::platform {

namespace {

// The most bytes one read or write call is asked for.
constexpr size_t kWholeFileChunk = size_t{1} << 30;

std::string errno_words(int error) { return error_text(std::error_code(error, std::generic_category())); }

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::device;
    if (S_ISFIFO(mode)) return EntryKind::pipe;
    if (S_ISSOCK(mode)) return EntryKind::socket;
    return EntryKind::other;
}

// Where a path leads once every symbolic link on its last component has been followed (the
// folders on the way are left to the system), with what is there; an errno when the chain of
// links cannot be read. A link that the system would not follow for this user ends the chain:
// it is `refused_link`.
struct Target {
    std::filesystem::path path;
    EntryKind kind = EntryKind::missing;
    struct stat64 st {};
    std::filesystem::path refused_link;
};

// Whether the system would follow the link at `link` (whose owner is `owner`) for this process.
std::expected<bool, int> may_follow(const std::filesystem::path& link, uid_t owner) {
    std::filesystem::path folder = link.parent_path();
    if (folder.empty()) folder = ".";
    struct stat64 st {};
    if (::stat64(folder.c_str(), &st) != 0) return std::unexpected(errno);
    return whole_file_detail::link_may_be_followed(owner, st.st_uid, st.st_mode, ::geteuid());
}

std::expected<Target, int> follow_links(const std::filesystem::path& given) {
    // As many links as the system itself follows before it says ELOOP.
    constexpr int kMostLinks = 40;
    Target t;
    t.path = given;
    for (int links = 0;; ++links) {
        if (::lstat64(t.path.c_str(), &t.st) != 0) {
            if (errno == ENOENT) {
                t.kind = EntryKind::missing;
                return t;
            }
            return std::unexpected(errno);
        }
        if (!S_ISLNK(t.st.st_mode)) {
            t.kind = kind_of(t.st.st_mode);
            return t;
        }
        if (links == kMostLinks) return std::unexpected(ELOOP);
        const auto follow = may_follow(t.path, t.st.st_uid);
        if (!follow) return std::unexpected(follow.error());
        if (!*follow) {
            t.refused_link = t.path;
            return t;
        }
        char buffer[PATH_MAX + 1];
        const ssize_t n = ::readlink(t.path.c_str(), buffer, sizeof buffer);
        if (n < 0) return std::unexpected(errno);
        if (static_cast<size_t>(n) == sizeof buffer) return std::unexpected(ENAMETOOLONG);
        const std::filesystem::path next(std::string(buffer, static_cast<size_t>(n)));
        t.path = next.is_absolute() ? next : t.path.parent_path() / next;
    }
}

// Writes every byte, through short writes and interruptions.
int write_every_byte(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWholeFileChunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A regular file that takes no byte of a write has no room for it.
        if (n == 0) return ENOSPC;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

// Whether this user may not replace the regular file at `path` (see the header).
bool read_only(const std::filesystem::path& path, mode_t mode) {
    if ((mode & 0222) == 0) return true;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// The new file being written, for the handler of remove_new_file_when_interrupted: its name is
// copied in before `have_new_file` is set, and the handler reads it only when that is set.
std::atomic<bool> tracking_new_file{false};
std::atomic<bool> have_new_file{false};
char new_file_name[PATH_MAX];

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// While the new file is made and its name noted, an interruption waits.
struct InterruptionsHeld {
    sigset_t old{};
    bool held = false;
    InterruptionsHeld() {
        if (!tracking_new_file.load()) return;
        sigset_t set;
        sigemptyset(&set);
        for (int s : kInterruptions) sigaddset(&set, s);
        held = ::pthread_sigmask(SIG_BLOCK, &set, &old) == 0;
    }
    ~InterruptionsHeld() {
        if (held) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

void note_new_file(const std::filesystem::path& p) {
    if (!tracking_new_file.load()) return;
    const std::string& name = p.native();
    if (name.size() >= sizeof new_file_name) return;
    std::memcpy(new_file_name, name.c_str(), name.size() + 1);
    have_new_file.store(true);
}

void forget_new_file() { have_new_file.store(false); }

extern "C" void remove_new_file_and_end(int signal) {
    if (have_new_file.load()) ::unlink(new_file_name);
    // Ends the process by the same signal once this handler returns and the signal is unblocked.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void remove_new_file_when_interrupted() {
    tracking_new_file.store(true);
    struct sigaction action {};
    action.sa_handler = remove_new_file_and_end;
    sigemptyset(&action.sa_mask);
    for (int s : kInterruptions) sigaddset(&action.sa_mask, s);
    for (int s : kInterruptions) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

std::expected<std::vector<uint8_t>, std::string> read_whole_file(const std::filesystem::path& path, uint64_t limit) {
    namespace wf = whole_file_detail;
    const std::string shown = wf::shown_path(path, path);
    auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("cannot read {}: {}", shown, why)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) return refuse(errno_words(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat64 st {};
    if (::fstat64(fd, &st) != 0) return refuse(errno_words(errno));
    if (const EntryKind kind = kind_of(st.st_mode); kind != EntryKind::file)
        return refuse(fmt::format("it is {}, not a file", wf::kind_words(kind)));
    const auto read_some = [fd](std::span<uint8_t> out) -> std::expected<size_t, std::string> {
        for (;;) {
            const ssize_t n = ::read(fd, out.data(), std::min(out.size(), kWholeFileChunk));
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return std::unexpected(errno_words(errno));
        }
    };
    return wf::read_all(static_cast<uint64_t>(st.st_size), limit, shown, read_some);
}

namespace {

// How the whole new file takes the target's name.
enum class Finish : uint8_t { replace, only_where_nothing_is };

// Writes `bytes` to a new file beside `target` (its path; an existing regular file gives the new
// one its owner and permissions) and moves it to the target's name when whole.
std::expected<void, std::string> write_through_new_file(const Target& target, const std::string& shown,
                                                        std::span<const uint8_t> bytes, Finish finish) {
    namespace wf = whole_file_detail;
    auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("cannot write {}: {}", shown, why)); };
    // The new file, under a name nobody else holds.
    std::filesystem::path temporary;
    int fd = -1;
    {
        const InterruptionsHeld held;
        for (int tries = 0; fd < 0; ++tries) {
            temporary = wf::temporary_name(target.path, wf::temporary_number(static_cast<uint64_t>(::getpid())));
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, 0666);
            if (fd >= 0 || (errno == EEXIST && tries < 100)) continue;
            const int error = errno;
            if (error == EACCES || error == EPERM || error == EROFS)
                return std::unexpected(wf::folder_not_writable(shown, target.path.parent_path(), errno_words(error)));
            return fail(errno_words(error));
        }
        note_new_file(temporary);
    }
    auto remove_new_file = [&] {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        forget_new_file();
    };
    auto abandon = [&](int error) {
        remove_new_file();
        return fail(errno_words(error));
    };
    if (target.kind == EntryKind::file) {
        // The replacement keeps the old file's owner where this process may give it away, then
        // its permissions (a change of owner clears the set-user-ID bit). Where it may not, the
        // file stays this process's own, as a new file would be: not a reason to fail.
        (void)::fchown(fd, target.st.st_uid, target.st.st_gid);
        if (::fchmod(fd, target.st.st_mode & 07777) != 0) return abandon(errno);
    }
    if (const int error = write_every_byte(fd, bytes)) return abandon(error);
    // EINVAL: a file system that has nothing to flush.
    if (::fsync(fd) != 0 && errno != EINVAL) return abandon(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(errno);
    if (finish == Finish::replace) {
        if (::rename(temporary.c_str(), target.path.c_str()) != 0) return abandon(errno);
    } else if (auto moved = rename_no_replace(temporary, target.path); !moved) {
        remove_new_file();
        if (moved.error().taken) return std::unexpected(wf::name_taken(shown));
        return fail(moved.error().reason);
    }
    forget_new_file();
    // The rename itself reaches the disk with its folder's entry.
    std::filesystem::path folder = target.path.parent_path();
    if (folder.empty()) folder = ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    namespace wf = whole_file_detail;
    auto target = follow_links(path);
    if (!target) {
        return std::unexpected(
            fmt::format("cannot write {}: {}", wf::shown_path(path, path), errno_words(target.error())));
    }
    const std::string shown = wf::shown_path(path, target->path);
    if (!target->refused_link.empty()) return std::unexpected(wf::link_not_followed(shown, target->refused_link));
    if (target->kind != EntryKind::file && target->kind != EntryKind::missing)
        return std::unexpected(
            fmt::format("cannot write {}: it is {}, not a file", shown, wf::kind_words(target->kind)));
    if (target->kind == EntryKind::file && read_only(target->path, target->st.st_mode))
        return std::unexpected(wf::read_only_target(shown));
    return write_through_new_file(*target, shown, bytes, Finish::replace);
}

std::expected<void, std::string> write_new_whole_file(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes) {
    namespace wf = whole_file_detail;
    const std::string shown = wf::shown_path(path, path);
    Target target;
    target.path = path;
    // Whatever is there, a link too, is left alone.
    if (::lstat64(path.c_str(), &target.st) == 0) return std::unexpected(wf::name_taken(shown));
    if (const int error = errno; error != ENOENT)
        return std::unexpected(fmt::format("cannot write {}: {}", shown, errno_words(error)));
    return write_through_new_file(target, shown, bytes, Finish::only_where_nothing_is);
}

}  // namespace qv::platform
