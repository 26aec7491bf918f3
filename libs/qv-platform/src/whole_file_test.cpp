#include "whole_file.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
