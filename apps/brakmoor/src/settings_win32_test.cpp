// settings.ini saves against files that another program holds open: the platform's writer tries
// the move again a few times, then reports it.
#include "settings.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "testing.hpp"

namespace qv::settings {
namespace {

TEST(SettingsSaveWin32, AFileHeldWithoutSharingIsReportedAfterRetriesAndKept) {
    qv::testing::TempDir dir;
    const auto path = dir / "settings.ini";
    qv::testing::write_file(path, std::string("old text\n"));
    // Another program holds the file open without sharing it.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto saved = save(path, "new text\n");
    CloseHandle(held);
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().empty());
    const auto bytes = qv::testing::read_file(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old text\n");
    // No new file of the writer's is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    // Released: the next save goes through.
    ASSERT_TRUE(save(path, "new text\n").has_value());
    const auto after = qv::testing::read_file(path);
    EXPECT_EQ(std::string(after.begin(), after.end()), "new text\n");
}

}  // namespace
}  // namespace qv::settings
