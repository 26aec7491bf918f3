/*
 * Turns error codes into UTF-8 text: Windows system codes go through win32::error_text, everything
 * else through the standard message with trailing line ends, spaces and periods cut.
 */
#include "system_error.hpp"

#if defined(_WIN32)
#include "win32/win32.hpp"
#endif

namespace qv::system_error {

namespace {

// Cuts in a loop, so "Denied.\r\n" ends as "Denied".
std::string trimmed(std::string m) {
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == '.')) m.pop_back();
    return m;
}

}  // namespace

std::string text(const std::error_code& ec) {
#if defined(_WIN32)
    if (ec.category() == std::system_category()) return platform::win32::error_text(static_cast<DWORD>(ec.value()));
#endif
    return trimmed(ec.message());
}

std::string last_error_text(unsigned long code) {
#if defined(_WIN32)
    return platform::win32::error_text(static_cast<DWORD>(code));
#else
    return trimmed(std::generic_category().message(static_cast<int>(code)));
#endif
}

}  // namespace qv::system_error
