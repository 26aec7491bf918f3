// The system's error texts in UTF-8. On Windows a system error code is turned into text with the
// wide FormatMessageW and converted from UTF-16, never through the ANSI code page (the standard
// library's std::system_category().message() goes through it).
#pragma once

#include <string>
#include <system_error>

namespace qv::system_error {

// The text of an error code, without a trailing line end or period.
std::string text(const std::error_code& ec);

// The text of a Windows error code (GetLastError); on other systems of an errno value.
std::string last_error_text(unsigned long code);

}  // namespace qv::system_error
