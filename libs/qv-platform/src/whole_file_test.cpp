#include "whole_file.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// A namespace of its own: the test files of this library are compiled together.
namespace qv::platform::whole_file_testing {
namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) {
    const std::u8string t = p.u8string();
    return std::string(t.begin(), t.end());
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(text(e.path().filename()));
    return names;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WholeFileNames, TemporaryNamesAreUniqueAndShort) {
    using namespace whole_file_detail;
    EXPECT_EQ(temporary_name(fs::path("out") / "a.pak", 0x1234), fs::path("out") / "a.pak.0000000000001234.tmp");
    EXPECT_EQ(temporary_name("a.pak", 0xFEDCBA9876543210ull), fs::path("a.pak.fedcba9876543210.tmp"));
    // A name of 255 characters (the longest there is) keeps its new file's name within 255.
    const std::string longest(255, 'n');
    EXPECT_EQ(temporary_name(longest, 1).filename().native().size(), 255u);
    std::set<uint64_t> numbers;
    for (int i = 0; i < 1000; ++i) numbers.insert(temporary_number(42));
    EXPECT_EQ(numbers.size(), 1000u);
    EXPECT_NE(temporary_number(1), temporary_number(1));
}

// A long name is cut on a character's boundary: never inside a UTF-8 sequence (Linux) or a
// surrogate pair (Windows).
TEST(WholeFileNames, ALongNameIsCutBetweenCharacters) {
    using namespace whole_file_detail;
    const std::u8string emoji = u8"\U0001F697";  // 4 bytes of UTF-8, 2 units of UTF-16
    std::u8string name = u8"a";
    for (int i = 0; i < 127; ++i) name += emoji;
    const auto cut = temporary_name(fs::path(name), 0xAB).filename().u8string();
    const std::u8string suffix = u8".00000000000000ab.tmp";
    ASSERT_TRUE(cut.ends_with(suffix));
    // 234 units are kept at most: 1 + 58 * 4 bytes, or 1 + 116 * 2 units.
    const int whole = sizeof(fs::path::value_type) == 1 ? 58 : 116;
    std::u8string kept = u8"a";
    for (int i = 0; i < whole; ++i) kept += emoji;
    EXPECT_EQ(cut.substr(0, cut.size() - suffix.size()), kept);
}

// The kernel's protected_symlinks rule, in owner and mode values.
TEST(WholeFileNames, ALinkInASharedStickyFolderIsFollowedOnlyForItsOwnerOrTheFoldersOwner) {
    using whole_file_detail::link_may_be_followed;
    constexpr uint32_t kUser = 1000, kOther = 1001, kRoot = 0;
    const struct {
        uint32_t link_owner, folder_owner, folder_mode, follower;
        bool followed;
    } cases[] = {
        {kOther, kRoot, 041777, kUser, false},  // /tmp: another user's link
        {kOther, kRoot, 041777, kRoot, false},  // root is no exception
        {kUser, kRoot, 041777, kUser, true},    // the follower's own link
        {kOther, kOther, 041777, kUser, true},  // the folder's owner's link
        {kOther, kRoot, 040777, kUser, true},   // not sticky
        {kOther, kRoot, 041775, kUser, true},   // sticky, but not writable by everyone
        {kOther, kRoot, 041757, kUser, false},  // others may write: that alone counts, with sticky
        {kOther, kRoot, 041002, kUser, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_may_be_followed(c.link_owner, c.folder_owner, c.folder_mode, c.follower), c.followed)
            << c.link_owner << " " << c.folder_owner << " " << std::oct << c.folder_mode << " " << std::dec << c.follower;
    }
}

// The Windows errors of a file that another program holds for a moment, after which the move is
// tried again; any other error is reported at once.
TEST(WholeFileNames, OnlyAFileHeldByAnotherProgramIsTriedAgain) {
    using whole_file_detail::held_by_another_program;
    for (const uint32_t held : {5u, 32u, 33u}) EXPECT_TRUE(held_by_another_program(held)) << held;
    for (const uint32_t other : {0u, 2u, 3u, 80u, 112u, 183u}) EXPECT_FALSE(held_by_another_program(other)) << other;
    EXPECT_GE(whole_file_detail::kMoveAttempts, 2);
}

// A read-only file is refused and left as it is on both systems (Windows cannot rename over
// it); once writable it is replaced.
TEST(WholeFile, AReadOnlyFileIsRefusedAndLeft) {
    testing::TempDir dir;
    const fs::path out = dir / "kept.pak";
    testing::write_file(out, std::string("the kept pack"));
    const auto writable = fs::status(out).permissions();
    fs::permissions(out, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto w = write_whole_file(out, bytes_of("new"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "cannot write " + text(out) + ": it is read-only; make it writable (or remove it) to have it "
                         "replaced");
    EXPECT_EQ(as_text(testing::read_file(out)), "the kept pack");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept.pak"});
    fs::permissions(out, writable);
    ASSERT_TRUE(write_whole_file(out, bytes_of("new")).has_value());
    EXPECT_EQ(as_text(testing::read_file(out)), "new");
}

TEST(WholeFile, WritesANewFileAndReplacesAnOldOneLeavingNoOther) {
    testing::TempDir dir;
    const fs::path out = dir / "out.pak";
    ASSERT_TRUE(write_whole_file(out, bytes_of("first")).has_value());
    EXPECT_EQ(as_text(testing::read_file(out)), "first");
    ASSERT_TRUE(write_whole_file(out, bytes_of("the second, longer")).has_value());
    EXPECT_EQ(as_text(testing::read_file(out)), "the second, longer");
    ASSERT_TRUE(write_whole_file(out, {}).has_value());
    EXPECT_EQ(fs::file_size(out), 0u);
    // A file of the user's that is named like a temporary file is no business of the writer's.
    testing::write_file(dir / "out.pak.tmp", std::string("notes"));
    const auto big = testing::pattern_bytes(300000, 7);
    ASSERT_TRUE(write_whole_file(out, big).has_value());
    EXPECT_EQ(testing::read_file(out), big);
    EXPECT_EQ(as_text(testing::read_file(dir / "out.pak.tmp")), "notes");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.pak", "out.pak.tmp"}));
}

TEST(WholeFile, AFolderIsRefusedAndLeftAsItIs) {
    testing::TempDir dir;
    testing::write_file(dir / "out" / "kept", std::string("a file in the folder"));
    const auto w = write_whole_file(dir / "out", bytes_of("pack"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "cannot write " + text(dir / "out") + ": it is a folder, not a file");
    EXPECT_EQ(as_text(testing::read_file(dir / "out" / "kept")), "a file in the folder");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"kept"});
}

TEST(WholeFile, AMissingFolderIsTheSystemsReasonAndNothingIsMade) {
    testing::TempDir dir;
    const auto w = write_whole_file(dir / "missing" / "out.pak", bytes_of("pack"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().rfind("cannot write " + text(dir / "missing" / "out.pak") + ": ", 0), 0u) << w.error();
#if !defined(_WIN32)
    EXPECT_EQ(w.error(), "cannot write " + text(dir / "missing" / "out.pak") + ": No such file or directory");
#endif
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// A new file is made only where nothing is: whatever is at the name (a file, a folder) is left as
// it is, with nothing else beside it; a missing folder gives the system's reason.
TEST(WholeFile, ANewFileIsMadeOnlyWhereNothingIs) {
    testing::TempDir dir;
    const fs::path out = dir / "copy.ini";
    ASSERT_TRUE(write_new_whole_file(out, bytes_of("the first")).has_value());
    EXPECT_EQ(as_text(testing::read_file(out)), "the first");
    fs::create_directory(dir / "folder");
    for (const fs::path& taken : {out, dir / "folder"}) {
        const auto w = write_new_whole_file(taken, bytes_of("the second"));
        ASSERT_FALSE(w.has_value()) << text(taken);
        EXPECT_EQ(w.error(), "cannot write " + text(taken) +
                                 ": something is already at that name, and a new file is never written over it");
    }
    EXPECT_EQ(as_text(testing::read_file(out)), "the first");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    const auto w = write_new_whole_file(dir / "missing" / "copy.ini", bytes_of("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().rfind("cannot write " + text(dir / "missing" / "copy.ini") + ": ", 0), 0u) << w.error();
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"copy.ini", "folder"}));
}

TEST(WholeFile, ReadsARegularFileUpToItsLimit) {
    testing::TempDir dir;
    const auto bytes = testing::pattern_bytes(70000, 3);
    testing::write_file(dir / "in", bytes);
    testing::write_file(dir / "empty", std::string());
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        uint64_t limit;
        std::string error;  // empty: read
    } cases[] = {
        {dir / "in", 70000, ""},
        {dir / "in", UINT64_MAX, ""},
        {dir / "in", 69999, "cannot read " + text(dir / "in") + ": it has 70000 bytes, more than 69999"},
        {dir / "in", 0, "cannot read " + text(dir / "in") + ": it has 70000 bytes, more than 0"},
        {dir / "empty", 0, ""},
        {dir / "folder", 100, "cannot read " + text(dir / "folder") + ": it is a folder, not a file"},
    };
    for (const auto& c : cases) {
        const auto r = read_whole_file(c.path, c.limit);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, testing::read_file(c.path));
        } else {
            ASSERT_FALSE(r.has_value()) << text(c.path);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    const auto missing = read_whole_file(dir / "missing", 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("cannot read " + text(dir / "missing") + ": ", 0), 0u) << missing.error();
}

// A sparse file of 5 GiB is refused by its size, before a byte is read or held.
TEST(WholeFile, AFileLargerThanTheLimitIsRefusedUnread) {
    testing::TempDir dir;
    const fs::path big = dir / "big";
    testing::write_file(big, std::string("x"));
    fs::resize_file(big, 5ull << 30);
    const auto r = read_whole_file(big, 0xFFFFFFFF);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot read " + text(big) + ": it has 5368709120 bytes, more than 4294967295");
}

#if !defined(_WIN32)

// A character device for the tests to refuse: one of their own in `dir` (the same as /dev/full)
// where this process may make one (as root, which could replace any device of /dev); otherwise
// /dev/full, which such a process can neither remove nor replace.
fs::path device_in(const fs::path& dir) {
    const fs::path own = dir / "full";
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return own;
    return "/dev/full";
}

// A write that fails half-way (here at a file-size limit of 4 KiB, as `ulimit -f` sets) leaves
// the old file whole and removes only the new file it made.
TEST(WholeFilePosix, AFailedWriteLeavesTheOldFile) {
    testing::TempDir dir;
    const fs::path out = dir / "good.pak";
    testing::write_file(out, std::string("the good pack"));
    const auto big = testing::pattern_bytes(64 * 1024, 9);
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto w = write_whole_file(out, big);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "cannot write " + text(out) + ": File too large");
    EXPECT_EQ(as_text(testing::read_file(out)), "the good pack");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"good.pak"});
}

// A device, a FIFO and a folder at the path are refused and left; reading a FIFO or a device is
// refused without waiting for a writer or reading without end.
TEST(WholeFilePosix, DevicesAndPipesAreRefusedAndLeft) {
    testing::TempDir dir;
    const fs::path device = device_in(dir.path());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    struct Case {
        fs::path path;
        const char* words;
        mode_t type;
    } cases[] = {
        {device, "a device", S_IFCHR},
        {dir / "fifo", "a pipe", S_IFIFO},
    };
    for (const auto& c : cases) {
        const auto w = write_whole_file(c.path, bytes_of("pack"));
        ASSERT_FALSE(w.has_value()) << c.path;
        EXPECT_EQ(w.error(), "cannot write " + text(c.path) + ": it is " + c.words + ", not a file");
        const auto r = read_whole_file(c.path, 100);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), "cannot read " + text(c.path) + ": it is " + c.words + ", not a file");
        struct stat st {};
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
    }
    const auto zero = read_whole_file("/dev/zero", 100);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), "cannot read /dev/zero: it is a device, not a file");
    std::set<std::string> left{"fifo"};
    if (device.parent_path() == dir.path()) left.insert("full");
    EXPECT_EQ(names_in(dir.path()), left);
}

// A link is written through to its target, through a chain of links and relative ones; the
// links stay links. A link to a device is refused by what it leads to.
TEST(WholeFilePosix, LinksAreWrittenThrough) {
    testing::TempDir dir;
    fs::create_directory(dir / "data");
    testing::write_file(dir / "data" / "real.pak", std::string("old"));
    fs::create_symlink("../data/real.pak", dir / "data" / "up");  // relative to its own folder
    fs::create_directory(dir / "links");
    fs::create_symlink(dir / "data" / "up", dir / "links" / "chain");
    fs::create_symlink("gone.pak", dir / "data" / "dangling");
    const fs::path device = device_in(dir / "data");
    fs::create_symlink(device, dir / "links" / "device");
    fs::create_symlink("loop-b", dir / "links" / "loop-a");
    fs::create_symlink("loop-a", dir / "links" / "loop-b");

    ASSERT_TRUE(write_whole_file(dir / "links" / "chain", bytes_of("the new pack")).has_value());
    EXPECT_EQ(as_text(testing::read_file(dir / "data" / "real.pak")), "the new pack");
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "chain"));
    EXPECT_EQ(fs::read_symlink(dir / "data" / "up"), fs::path("../data/real.pak"));
    // A link whose target is missing makes it, as the shell's ">" does.
    ASSERT_TRUE(write_whole_file(dir / "data" / "dangling", bytes_of("made")).has_value());
    EXPECT_EQ(as_text(testing::read_file(dir / "data" / "gone.pak")), "made");
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "dangling"));

    const auto refused = write_whole_file(dir / "links" / "device", bytes_of("x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cannot write " + text(device) + " (where " + text(dir / "links" / "device") +
                                   " leads): it is a device, not a file");
    const auto loop = write_whole_file(dir / "links" / "loop-a", bytes_of("x"));
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error(), "cannot write " + text(dir / "links" / "loop-a") + ": Too many levels of symbolic links");
    std::set<std::string> data{"real.pak", "up", "dangling", "gone.pak"};
    if (device.parent_path() == dir / "data") data.insert("full");
    EXPECT_EQ(names_in(dir / "data"), data);
    EXPECT_EQ(names_in(dir / "links"), (std::set<std::string>{"chain", "device", "loop-a", "loop-b"}));
}

// A link at the name, even one that leads nowhere, is a name that is taken: the new-file writer
// never writes through it (where write_whole_file would make its target).
TEST(WholeFilePosix, ANewFileIsNeverWrittenThroughALink) {
    testing::TempDir dir;
    testing::write_file(dir / "real.ini", std::string("the player's"));
    fs::create_symlink("real.ini", dir / "link.ini");
    fs::create_symlink("gone.ini", dir / "dangling.ini");
    for (const char* link : {"link.ini", "dangling.ini"}) {
        const auto w = write_new_whole_file(dir / link, bytes_of("new"));
        ASSERT_FALSE(w.has_value()) << link;
        EXPECT_EQ(w.error(), "cannot write " + text(dir / link) +
                                 ": something is already at that name, and a new file is never written over it");
        EXPECT_TRUE(fs::is_symlink(dir / link));
    }
    EXPECT_EQ(as_text(testing::read_file(dir / "real.ini")), "the player's");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"real.ini", "link.ini", "dangling.ini"}));
}

// The replacement keeps the old file's permission bits; a new file gets the usual ones.
TEST(WholeFilePosix, AReplacedFileKeepsItsPermissions) {
    testing::TempDir dir;
    testing::write_file(dir / "private", std::string("old"));
    fs::permissions(dir / "private", fs::perms::owner_read | fs::perms::owner_write);
    testing::write_file(dir / "program", std::string("old"));
    fs::permissions(dir / "program", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(write_whole_file(dir / "private", bytes_of("new")).has_value());
    ASSERT_TRUE(write_whole_file(dir / "program", bytes_of("new")).has_value());
    EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "program").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(write_whole_file(dir / "fresh", bytes_of("new")).has_value());
    EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "fresh").permissions()), 0666 & ~mask);
}

// What `body` answers, run in a child process (as another user than root, when the test runs as
// root: root may write every folder); empty when the child could not run it.
std::string in_child_as_user(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const std::string answer = body();
        const bool sent = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : std::string();
}

// Whether every user may enter the folder: it and each folder on the way to it (links resolved)
// let others pass.
bool every_user_may_enter(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::canonical(folder, ec);
    if (ec) return false;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == p.root_path()) return true;
        p = p.parent_path();
    }
}

// A folder of the test's own that the child of in_child_as_user can reach, removed with the
// object. Root's child runs as another user, who may not enter the temporary folder (a folder
// of root's own, mode 700, as mktemp -d makes, may hold it): the folder is then made under the
// first of the temporary folder, this test program's folder (in the build tree) and /tmp that
// every user may enter, and lets every user in. Empty when there is no such place.
class ReachableFolder {
public:
    ReachableFolder() {
        static int counter = 0;
        std::error_code ec;
        std::vector<fs::path> bases{fs::temp_directory_path(ec)};
        if (::geteuid() == 0) bases.push_back(fs::read_symlink("/proc/self/exe", ec).parent_path());
        if (::geteuid() == 0) bases.push_back("/tmp");
        for (const fs::path& base : bases) {
            if (base.empty() || (::geteuid() == 0 && !every_user_may_enter(base))) continue;
            const fs::path p =
                base / ("qv-test-reachable-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
            if (!fs::create_directory(p, ec) || ec) continue;
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec, ec);
            path_ = p;
            return;
        }
    }
    ~ReachableFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    ReachableFolder(const ReachableFolder&) = delete;
    ReachableFolder& operator=(const ReachableFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file anyone may write, in a folder this user may not write, is refused by its folder: the
// message names the folder rather than the file.
TEST(WholeFilePosix, AFileInAFolderThatMayNotBeWrittenNamesTheFolder) {
    const ReachableFolder dir;
    if (dir.path().empty()) GTEST_SKIP() << "no folder that every user may enter, for the other user's files";
    const fs::path locked = dir.path() / "locked";
    const fs::path out = locked / "open.pak";
    testing::write_file(out, std::string("the open pack"));
    fs::permissions(out, fs::perms::all);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string error = in_child_as_user([&] {
        const auto w = write_whole_file(out, bytes_of("new"));
        return w ? std::string("written") : w.error();
    });
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(error, "cannot write " + text(out) + ": its folder " + text(locked) +
                         " cannot be written (Permission denied); the file is replaced through a new file made beside "
                         "it, so make the folder writable or write the file elsewhere");
    EXPECT_EQ(as_text(testing::read_file(out)), "the open pack");
    EXPECT_EQ(names_in(locked), std::set<std::string>{"open.pak"});
}

// A link that belongs to another user in a sticky folder everyone may write is not followed,
// as the kernel would not follow it; the links the kernel follows there are written through.
// Root can show this (it may give a link to another user, and is no exception to the rule);
// a test that runs as another user cannot make another user's link and shows only the links it
// may follow.
TEST(WholeFilePosix, AnotherUsersLinkInASharedStickyFolderIsNotFollowed) {
    testing::TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    testing::write_file(dir / "target.pak", std::string("old"));
    fs::create_symlink("../target.pak", shared / "own");
    ASSERT_TRUE(write_whole_file(shared / "own", bytes_of("through my own link")).has_value());
    EXPECT_EQ(as_text(testing::read_file(dir / "target.pak")), "through my own link");
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";

    fs::create_symlink("../target.pak", shared / "other");
    ASSERT_EQ(::lchown((shared / "other").c_str(), 65534, 65534), 0);
    const auto w = write_whole_file(shared / "other", bytes_of("x"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "cannot write " + text(shared / "other") + ": " + text(shared / "other") +
                             " is a link of another user in a sticky folder that everyone may write, which is not "
                             "followed; remove the link or write the file elsewhere");
    EXPECT_EQ(as_text(testing::read_file(dir / "target.pak")), "through my own link");
    EXPECT_TRUE(fs::is_symlink(shared / "other"));
    // The same link is followed once the folder belongs to its owner, or is no longer sticky.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(write_whole_file(shared / "other", bytes_of("the folder's owner's link")).has_value());
    EXPECT_EQ(as_text(testing::read_file(dir / "target.pak")), "the folder's owner's link");
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    fs::permissions(shared, fs::perms::all);
    ASSERT_TRUE(write_whole_file(shared / "other", bytes_of("not sticky")).has_value());
    EXPECT_EQ(as_text(testing::read_file(dir / "target.pak")), "not sticky");
    EXPECT_EQ(names_in(shared), (std::set<std::string>{"own", "other"}));
}

// An interruption while the new file is written removes it, and the process ends by that
// signal. The child writes ever larger files until the new file is seen before it is whole.
TEST(WholeFilePosix, AnInterruptionRemovesTheNewFile) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        testing::TempDir dir;
        testing::write_file(dir / "out.pak", std::string("the old pack"));
        bool caught = false;
        for (size_t size = size_t{16} << 20; !caught && size <= (size_t{1} << 29); size *= 2) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
                remove_new_file_when_interrupted();
                void* zeros = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (zeros == MAP_FAILED) ::_exit(3);
                const auto w = write_whole_file(dir / "out.pak", {static_cast<const uint8_t*>(zeros), size});
                ::_exit(w ? 0 : 4);
            }
            int status = 0;
            bool ended = false;
            const bool seen = testing::eventually(
                [&] {
                    if (names_in(dir.path()).size() > 1) return true;
                    ended = ::waitpid(child, &status, WNOHANG) == child;
                    return ended;
                },
                std::chrono::milliseconds(1));
            ASSERT_TRUE(seen) << "the child neither made its new file nor ended";
            if (ended) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                testing::write_file(dir / "out.pak", std::string("the old pack"));
                continue;  // written before it was seen: again, larger
            }
            ASSERT_EQ(::kill(child, signal), 0);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // Ended by the signal before the rename: what this test is for. Otherwise the write
            // ended first (the new pack is in place): again, larger.
            if (fs::file_size(dir / "out.pak") != 12) {
                ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
                testing::write_file(dir / "out.pak", std::string("the old pack"));
                continue;
            }
            caught = true;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << ": " << status;
        }
        ASSERT_TRUE(caught) << "no write was slow enough to interrupt";
        EXPECT_EQ(as_text(testing::read_file(dir / "out.pak")), "the old pack");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.pak"}) << signal;
    }
}

#else

// The null device is refused and reading it gives nothing.
TEST(WholeFileWin32, TheNullDeviceIsRefused) {
    const auto w = write_whole_file("NUL", bytes_of("pack"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "cannot write NUL: it is a device, not a file");
    const auto r = read_whole_file("NUL", 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot read NUL: it is a device, not a file");
}

#endif

}  // namespace
}  // namespace qv::platform::whole_file_testing
