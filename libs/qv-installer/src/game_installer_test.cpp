/*
 * Checks the two release rows: each names its executable, points at install_game_patches and has
 * an empty digest. Registering them therefore adds no build, and the runtime's table stays empty.
 * The test clears the added builds first, so rows added by other tests cannot show up here.
 */
#include "game_installer.hpp"

#include <gtest/gtest.h>

namespace qv::installer {
namespace {

TEST(GameInstallerTest, TheReleaseRowsNameTheInstallerAndMatchNothingUntilFilledIn) {
    runtime::clear_added_builds();
    const auto rows = release_builds();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].description.find("START0\\TOMBRIX.EXE"), std::string::npos);
    EXPECT_NE(rows[1].description.find("TOMBRIX.EXE"), std::string::npos);
    for (const auto& row : rows) {
        EXPECT_TRUE(row.sha256.empty());
        EXPECT_EQ(row.installer, &runtime::install_game_patches);
    }
    EXPECT_EQ(register_release_builds(), 0u);
    EXPECT_TRUE(runtime::supported_builds().empty());
    EXPECT_EQ(runtime::supported_build(""), std::nullopt);
    EXPECT_EQ(runtime::supported_build(std::string(64, '0')), std::nullopt);
}

}  // namespace
}  // namespace qv::installer
