/*
 * Checks the edit file parser, the identity hash and the path builder through their public
 * functions, comparing parsed fields, exact error strings and fixed hash values.
 */
#include "visedit.hpp"

#include <gtest/gtest.h>

namespace qv::visedit {
namespace {

// Blank, whitespace-only, CRLF and indented comment lines are all skipped, so every field keeps
// the VisEdits default.
TEST(VisEditFile, CommentsAndBlankLinesGiveTheDefaults) {
    const auto e = parse_vis_file("# a comment\n\n   \r\n  # indented comment\n");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->road_along, 0u);
    EXPECT_EQ(e->road_width, 2u);
    EXPECT_TRUE(e->cameras.empty());
    EXPECT_TRUE(e->track.empty());
}

TEST(VisEditFile, ErrorsNameTheLineAndTheField) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const auto& c : {
             Case{"road 5\n", "line 1: road width"},
             Case{"road\n", "line 1: road along"},
             Case{"road x 2\n", "line 1: road along"},
             Case{"road -1 2\n", "line 1: road along"},
             Case{"road 99999999999 2\n", "line 1: road along"},
             Case{"cam 256 4 +1,2\n", "line 1: camera row"},
             Case{"cam 3\n", "line 1: camera column"},
             Case{"cam 3 4 +5;6\n", "line 1: cell"},
             Case{"cam 3 4 *5,6\n", "line 1: cell sign"},
             Case{"cam 3 4 +5,999\n", "line 1: cell column"},
             Case{"cam 3 4 +,6\n", "line 1: cell row"},
             Case{"Cam 3 4 +5,6\n", "line 1: unknown line"},
             Case{"# one\n\ntrack x\n\ncam 3 4 +300,1\n", "line 5: cell row"},
             Case{"cam 1 1 +1,1\r\n#\r\n\r\n\r\n\r\n\r\ncam 3 4 5,6\r\n", "line 7: cell row"},
             // A sign of several bytes is one character: the body after it is still "5,6".
             Case{"cam 3 4 \xc3\xa9" "5,6\n", "line 1: cell sign"},
             Case{"cam 3 4 \xe2\x88\x92" "5,6\n", "line 1: cell sign"},
         }) {
        const auto e = parse_vis_file(c.text);
        // Streaming the text names the failing case, since all cases share one assertion.
        ASSERT_FALSE(e.has_value()) << c.text;
        EXPECT_EQ(e.error(), c.error) << c.text;
    }
}

// Extra words after track and road are ignored and the limits clamp. The two cam lines for (3, 4)
// merge, because "+005,6" is the same cell as "+5,6" and "+4" parses as column 4.
TEST(VisEditFile, LinesAddUpAndLimitsCut) {
    const auto e = parse_vis_file(
        "track 0123456789abcdef extra words\n"
        "road +200 40 ignored\n"
        "cam 3 4 +5,6\n"
        "cam 3 +4 -7,8 +005,6\n"
        "cam 9 9\n"
        "cam 10 10 +1,1 -1,1\n");
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->track, "0123456789abcdef");
    EXPECT_EQ(e->road_along, 80u);
    EXPECT_EQ(e->road_width, 16u);
    // Only two cameras remain: (9, 9) listed no cells and was dropped, while (10, 10) keeps (1, 1)
    // in both sets.
    ASSERT_EQ(e->cameras.size(), 2u);
    const auto& a = e->cameras.at({3, 4});
    EXPECT_EQ(a.added, (std::set<Cell>{{5, 6}}));
    EXPECT_EQ(a.removed, (std::set<Cell>{{7, 8}}));
    EXPECT_FALSE(e->cameras.contains({9, 9}));
    EXPECT_TRUE(e->cameras.at({10, 10}).added.contains({1, 1}));
    EXPECT_TRUE(e->cameras.at({10, 10}).removed.contains({1, 1}));
    const auto empty_track = parse_vis_file("track\n");
    ASSERT_TRUE(empty_track.has_value());
    EXPECT_EQ(empty_track->track, "");
}

// Fixed hashes pin the byte order and the index, length and entries layout, so any change that
// alters identities fails here.
TEST(VisEditFile, IdentityGoldenValues) {
    std::vector<std::vector<uint32_t>> lists(65536);
    EXPECT_EQ(fnv1a64(lists, 0), "4d25767f9dce13f5");
    lists[258] = {0x10002, 0x30004};
    EXPECT_EQ(fnv1a64(lists, 3), "4b85d1f9808554f9");
    lists[65535] = {0xFF00FF};
    EXPECT_EQ(fnv1a64(lists, 3), "b6765948e811a016");
    // Lists past 65,536 are not part of the identity; a shorter table is the same as padded.
    lists.push_back({1});
    EXPECT_EQ(fnv1a64(lists, 3), "b6765948e811a016");
    // 259 is the smallest table that still reaches index 258.
    std::vector<std::vector<uint32_t>> short_table(259);
    short_table[258] = {0x10002, 0x30004};
    EXPECT_EQ(fnv1a64(short_table, 3), "4b85d1f9808554f9");
}

// Without a folder there is no path at all. With one, the identity becomes the file stem under a
// visibility subfolder.
TEST(VisEditFile, PathNeedsAFolder) {
    EXPECT_FALSE(edits_path(std::nullopt, "abc").has_value());
    EXPECT_EQ(*edits_path(std::filesystem::path("data"), "0123456789abcdef"),
              std::filesystem::path("data") / "visibility" / "0123456789abcdef.vis");
}

}  // namespace
}  // namespace qv::visedit
