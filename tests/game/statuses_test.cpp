// The synthetic game's exit statuses: one table (src/checks.h) gives the game its check numbers
// and this harness their names, and tests/game/status-names, with which scripts/demo names a
// failed check, reads the same table's rows. (That no two rows share a number, and that every
// number is one from 10 to 255, is checked when the table is compiled.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

std::string status_names(const std::string& argument) {
    return fmt::format("sh {} {}", testing::shell_quote(QV_GAME_STATUS_NAMES), argument);
}

TEST(GameStatuses, TheNamesScriptReadsEveryRowAsTheCompilerDoes) {
    const auto all = testing::run(status_names(""));
    ASSERT_EQ(all.status, 0) << all.output;
    std::string expected;
    for (const GameStatus& s : kGameStatuses) expected += fmt::format("{} {}\n", s.number, s.name);
    EXPECT_EQ(all.output, expected);
}

TEST(GameStatuses, TheNamesScriptNamesOneStatusOrNone) {
    const auto one = testing::run(status_names(std::to_string(uint32_t{CHECK_FRAMES_TICKS})));
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.output, "CHECK_FRAMES_TICKS\n");
    // The program's own exit codes are no game status.
    const auto none = testing::run(status_names("3"));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "");
}

}  // namespace
}  // namespace qv::game
