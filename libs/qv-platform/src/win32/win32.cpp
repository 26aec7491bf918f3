// Helpers shared by the Windows implementations of the platform layer.
#include "win32/win32.hpp"

namespace qv::platform::win32 {

// Asks the system for the code's message in its default language, into a 512-character buffer;
// when nothing comes back (an unknown code, or text too long to fit), the answer is "system error
// " and the decimal code.
std::string error_text(DWORD error) {
    wchar_t buffer[512];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                     0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    if (n == 0) return "system error " + std::to_string(error);
    std::string text = to_utf8(std::wstring_view(buffer, n));
    // Trailing line breaks, spaces and periods go, so "Access is denied.\r\n" becomes "Access is
    // denied".
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // Two passes: the first, with no output buffer, measures the wide length; a failed measure (0)
    // gives an empty string.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The same two passes as to_wide, measuring the UTF-8 length first.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

}  // namespace qv::platform::win32
