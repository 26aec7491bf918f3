// The system's error texts in UTF-8, without a trailing line end or full stop, for messages such
// as "cannot write X: No space left on device".
//
// Windows: a system error code is turned into text with the wide FormatMessageW and converted
// from UTF-16, never through the ANSI code page (the standard library's
// std::system_category().message() goes through it). Linux: strerror's text.
#pragma once

#include <string>
#include <system_error>

namespace qv::platform {

// The text of an error code: of a Windows error code (std::system_category() on Windows) through
// FormatMessageW; of an errno value (std::generic_category(), and std::system_category() on
// Linux) as the C library words it.
std::string error_text(const std::error_code& ec);

// The text of the system's own error number: a Windows error code (GetLastError) on Windows, an
// errno value on other systems.
std::string system_error_text(unsigned long code);

// A system's message without its trailing line ends, spaces and full stops.
std::string trim_system_text(std::string text);

}  // namespace qv::platform
