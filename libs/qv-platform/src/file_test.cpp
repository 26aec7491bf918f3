/*
 * Tests File and rename_no_replace in a temporary folder: writing, seeking from each origin,
 * reading, cutting and extending at the position, a duplicate sharing the position, opening that
 * never creates, and renames that refuse a taken name.
 */
#include "file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.hpp"

namespace qv::platform {
namespace {

// Views the string's bytes without copying them, so the string must outlive the span; the callers
// here pass literals.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string file_text(const std::filesystem::path& p) {
    auto b = qv::testing::read_file(p);
    return {b.begin(), b.end()};
}

TEST(File, CreateWriteSeekReadAndCut) {
    qv::testing::TempDir dir;
    const auto path = dir.path() / "A.DAT";
    auto f = File::create(path);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->write(bytes_of("HELLO WORLD")).value(), 11u);
    // Eleven bytes written, so five back from the end is position 6, where WORLD starts.
    EXPECT_EQ(f->seek(-5, SeekOrigin::end).value(), 6u);
    std::vector<uint8_t> out(16);
    // The buffer has room for 16 bytes but only 5 remain after position 6, so read reports 5.
    ASSERT_EQ(f->read(out).value(), 5u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "WORLD");
    EXPECT_EQ(f->seek(5, SeekOrigin::start).value(), 5u);
    // Cutting at position 5 keeps only the first five bytes, HELLO.
    ASSERT_TRUE(f->truncate_here());
    EXPECT_EQ(file_text(path), "HELLO");
    // Extending: the position past the end makes the file that long.
    EXPECT_EQ(f->seek(3, SeekOrigin::current).value(), 8u);
    ASSERT_TRUE(f->truncate_here());
    // Three past 5 is 8, so truncate_here grows the five-byte file to eight.
    EXPECT_EQ(std::filesystem::file_size(path), 8u);
}

TEST(File, DuplicateSharesThePositionAndOutlivesTheOriginal) {
    qv::testing::TempDir dir;
    const auto path = dir.path() / "B.DAT";
    qv::testing::write_file(path, std::string("0123456789"));
    auto f = File::open(path, FileAccess::read);
    ASSERT_TRUE(f) << f.error();
    auto copy = f->duplicate();
    ASSERT_TRUE(copy) << copy.error();
    std::vector<uint8_t> out(4);
    // Reads 0123 and moves the shared position to 4.
    ASSERT_EQ(f->read(out).value(), 4u);
    *f = File();  // closes the first handle
    // The copy still works after the original closed, and it reads on from 4, because the position
    // is shared.
    ASSERT_EQ(copy->read(out).value(), 4u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "4567");
}

TEST(File, OpenNeverCreatesAndReadOnlyRefusesWrites) {
    qv::testing::TempDir dir;
    // Opening a missing name fails even for read_write, and nothing is made there.
    EXPECT_FALSE(File::open(dir.path() / "MISSING", FileAccess::read_write));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "MISSING"));
    EXPECT_FALSE(File::open(dir.path(), FileAccess::read));  // a folder is no file
    qv::testing::write_file(dir.path() / "R", std::string("abc"));
    auto f = File::open(dir.path() / "R", FileAccess::read);
    ASSERT_TRUE(f);
    // A write through a read-only handle fails, and the content stays abc.
    EXPECT_FALSE(f->write(bytes_of("x")));
    EXPECT_EQ(file_text(dir.path() / "R"), "abc");
}

TEST(File, RenameRefusesAnExistingTarget) {
    qv::testing::TempDir dir;
    qv::testing::write_file(dir.path() / "OLD", std::string("old"));
    qv::testing::write_file(dir.path() / "TAKEN", std::string("taken"));
    EXPECT_FALSE(rename_no_replace(dir.path() / "OLD", dir.path() / "TAKEN"));
    EXPECT_EQ(file_text(dir.path() / "OLD"), "old");
    EXPECT_EQ(file_text(dir.path() / "TAKEN"), "taken");
    ASSERT_TRUE(rename_no_replace(dir.path() / "OLD", dir.path() / "NEW"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OLD"));
    EXPECT_EQ(file_text(dir.path() / "NEW"), "old");
    // A missing source fails too.
    EXPECT_FALSE(rename_no_replace(dir.path() / "GONE", dir.path() / "OTHER"));
}

}  // namespace
}  // namespace qv::platform
