// Start-up's Windows parts: the message box of start-up errors.
#include "startup.hpp"

#include "win32/win32.hpp"

namespace qv::startup {

void show_error(std::string_view text) {
    const std::wstring wide = platform::win32::to_wide(text);
    ::MessageBoxW(nullptr, wide.c_str(), L"Brakmoor", MB_OK | MB_ICONERROR);
}

}  // namespace qv::startup
