// The game finder's message box on Windows.
#include "locate.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qv::game {

// Shows a Windows message box titled "Brakmoor", with an error or information icon. The UTF-8 text
// is converted in two passes: one to measure its UTF-16 length, one to fill it; empty or
// unconvertible text shows an empty message.
void show_error(const std::string& text, bool error_icon) {
    std::wstring wide;
    if (!text.empty()) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        wide.resize(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    }
    MessageBoxW(nullptr, wide.c_str(), L"Brakmoor", MB_OK | (error_icon ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace qv::game
