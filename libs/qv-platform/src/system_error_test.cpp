#include "system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv::platform {
namespace {

TEST(SystemError, TrimmingTakesOffLineEndsSpacesAndFullStops) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Access is denied.\r\n", "Access is denied"},
        {"No such file or directory", "No such file or directory"},
        {"Ends with dots. . \n", "Ends with dots"},
        {"3.5 inch disk", "3.5 inch disk"},
        {".\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_system_text(c.in), c.out) << c.in;
}

// errno values read as the C library words them, in every build.
TEST(SystemError, ErrnoValuesInTheCLibrarysWords) {
    EXPECT_EQ(error_text(std::error_code(ENOENT, std::generic_category())), "No such file or directory");
    EXPECT_EQ(error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied");
#if !defined(_WIN32)
    // On Linux the system's own numbers are errno values too.
    EXPECT_EQ(system_error_text(ENOSPC), "No space left on device");
    EXPECT_EQ(error_text(std::error_code(EFBIG, std::system_category())), "File too large");
#endif
}

}  // namespace
}  // namespace qv::platform
