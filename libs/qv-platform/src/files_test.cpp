/*
 * Checks the file-system helpers declared in files.hpp. A table of path pairs pins down
 * path_within's whole-component comparison without touching the disk. Two further tests build real
 * folders, files and symbolic links in a temporary directory and check final_path and entry_exists
 * against them. The link test skips itself where the host cannot create symbolic links, so a pass
 * there says nothing about how links are handled.
 */
#include "files.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// "/data/cx" against "/data/c" is false because "cx" and "c" are compared as whole components, not
// as text prefixes. The "/data/c/" case relies on the empty last component that a trailing
// separator produces.
TEST(FilesDecisions, PathWithinComparesWholeComponents) {
    struct Case {
        const char* inner;
        const char* outer;
        bool within;
    };
    const Case cases[] = {
        {"/data/c", "/data/c", true},
        {"/data/c/QV/X.CFG", "/data/c", true},
        {"/data/c/QV", "/data/c/", true},
        {"/data/cx", "/data/c", false},
        {"/data/c2/QV", "/data/c", false},
        {"/data", "/data/c", false},
        {"/other/c", "/data/c", false},
        {"/", "/data", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

TEST(Files, FinalPathRemovesDotsAndEntryExistsSeesFilesAndFolders) {
    testing::TempDir dir;
    testing::write_file(dir / "real" / "A.TXT", std::string("a"));
    const auto real = final_path(dir / "real");
    ASSERT_TRUE(real.has_value());
    EXPECT_TRUE(real->is_absolute()) << *real;
    // The ".." step passes through a folder that exists, so the expected result holds whether dots
    // are removed from the text first or resolved on disk.
    EXPECT_EQ(final_path(dir / "real" / ".." / "real" / "A.TXT"), *real / "A.TXT");
    EXPECT_EQ(final_path(dir / "real" / "." / "A.TXT"), *real / "A.TXT");
    EXPECT_FALSE(final_path(dir / "missing").has_value());
    // An empty path has no final path and, below, is not a directory entry either.
    EXPECT_FALSE(final_path(fs::path()).has_value());
    EXPECT_TRUE(entry_exists(dir / "real"));
    EXPECT_TRUE(entry_exists(dir / "real" / "A.TXT"));
    EXPECT_FALSE(entry_exists(dir / "missing"));
    EXPECT_FALSE(entry_exists(fs::path()));
    EXPECT_TRUE(path_within(*final_path(dir / "real" / "A.TXT"), *real));
}

TEST(Files, FinalPathFollowsLinksAndEntryExistsSeesDanglingOnes) {
    testing::TempDir dir;
    testing::write_file(dir / "real" / "A.TXT", std::string("a"));
    std::error_code error;
    fs::create_directory_symlink(dir / "real", dir / "link", error);
    if (!error) fs::create_symlink(dir / "gone", dir / "dangling", error);
    // Windows makes links only with a privilege or in developer mode; MinGW's library and Wine
    // make none.
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    const auto real = final_path(dir / "real");
    ASSERT_TRUE(real.has_value());
    // Reaching A.TXT through the link yields the path under "real", so the link is followed and
    // does not appear in the result.
    EXPECT_EQ(final_path(dir / "link" / "A.TXT"), *real / "A.TXT");
    EXPECT_FALSE(final_path(dir / "dangling").has_value());
    // A dangling link has no final path but is still an entry, because entry_exists does not
    // follow a final link.
    EXPECT_TRUE(entry_exists(dir / "dangling"));
    EXPECT_TRUE(entry_exists(dir / "link"));
}

}  // namespace
}  // namespace qv::platform
