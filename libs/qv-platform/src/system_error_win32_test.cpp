// The Windows error texts: FormatMessageW's words in UTF-8, without the line end and full stop
// that the system puts after them.
#include "system_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <windows.h>

namespace qv::platform {
namespace {

TEST(SystemErrorWin32, WindowsErrorCodesInTheSystemsWords) {
    const struct {
        DWORD code;
        std::set<std::string> words;  // Windows's, then Wine's
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, {"The system cannot find the file specified", "File not found"}},
        {ERROR_ACCESS_DENIED, {"Access is denied", "Access denied"}},
        {ERROR_DISK_FULL, {"There is not enough space on the disk", "Disk full"}},
    };
    for (const auto& c : cases) {
        const std::string text = system_error_text(c.code);
        EXPECT_TRUE(c.words.contains(text)) << c.code << ": " << text;
        // A std::error_code of the system's category reads the same.
        EXPECT_EQ(error_text(std::error_code(static_cast<int>(c.code), std::system_category())), text);
    }
    // A number the system has no words for.
    EXPECT_EQ(system_error_text(0x2000ABCDu), "system error 536914893");
    // errno values keep the C library's words.
    EXPECT_EQ(error_text(std::error_code(ENOENT, std::generic_category())), "No such file or directory");
}

}  // namespace
}  // namespace qv::platform
