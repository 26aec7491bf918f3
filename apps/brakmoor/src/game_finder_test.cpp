#include "game_finder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing.hpp"

namespace qv::game_finder {
namespace {

namespace fs = std::filesystem;

TEST(GameFinder, CandidatesInOrderAndMissingOnesEmpty) {
    testing::TempDir dir;
    fs::create_directories(dir / "program");
    const auto c = candidate_folders(dir / "program" / ".", dir / "no-data");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], fs::canonical(dir / "program"));
    EXPECT_EQ(c[1], fs::canonical(fs::current_path()));
    EXPECT_EQ(c[2], fs::path());
}

TEST(GameFinder, DiscThatIsMissingEndsWithNoGame) {
    testing::TempDir dir;
    settings::Settings s;
    std::vector<std::string> info, found_lines, boxes;
    // The error goes to the INFO line and the error box, each naming the path once; no window is
    // opened.
    auto found = find(s, dir / "gone", dir.path(), dir.path(), [](std::string_view) { return false; },
                      [&](const std::string& l) { info.push_back(l); },
                      [&](const std::string& l) { found_lines.push_back(l); },
                      [&](const std::string& l) { info.push_back("WARN " + l); },
                      [&](const std::string& text) { boxes.push_back(text); });
    EXPECT_FALSE(found);
    const std::string gone = (dir / "gone").string();
    EXPECT_EQ(info, (std::vector<std::string>{"game " + gone + " cannot be used: it does not exist"}));
    EXPECT_TRUE(found_lines.empty());
    EXPECT_EQ(boxes, (std::vector<std::string>{gone + ":\nit does not exist"}));
    EXPECT_FALSE(s.game.path);
}

// A stored game.path that fails while a copy is found in the program's folder: the copy is used
// and remembered, and the WARN line names the stored path, why it failed and the copy.
TEST(GameFinder, AStoredPathReplacedByAnotherCopyIsAWarning) {
    testing::TempDir dir;
    const fs::path game = dir / "program" / "game";
    fs::create_directories(game / "DATA");
    fs::create_directories(game / "GFX");
    testing::write_file(game / "TOMBRIX.EXE", std::string("MZ"));
    testing::write_file(game / "DATA" / "LOCAL.DAT", std::vector<uint8_t>{'D', 'A', 'T', '0', 0, 0, 0, 0});
    settings::Settings s;
    s.game.path = (dir / "moved").string();
    std::vector<std::string> info, warnings, boxes;
    auto found = find(s, std::nullopt, dir / "program", dir / "no-data", [](std::string_view) { return true; },
                      [&](const std::string& l) { info.push_back(l); }, [](const std::string&) {},
                      [&](const std::string& l) { warnings.push_back(l); },
                      [&](const std::string& text) { boxes.push_back(text); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, game);
    EXPECT_EQ(s.game.path, game.string());
    EXPECT_EQ(warnings, (std::vector<std::string>{fmt::format(
                            "[game] path {} cannot be used any more (it does not exist); using the copy found at {} "
                            "instead (unknown language DOS game (no CD music))",
                            (dir / "moved").string(), game.string())}));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
}  // namespace qv::game_finder
