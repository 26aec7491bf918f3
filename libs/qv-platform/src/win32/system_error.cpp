// The system's error texts on Windows: FormatMessageW for Windows error codes, the C library's
// words for errno values.
#include "system_error.hpp"

#include "win32/win32.hpp"

namespace qv::platform {

std::string error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return win32::error_text(static_cast<DWORD>(ec.value()));
    return trim_system_text(ec.message());
}

std::string system_error_text(unsigned long code) { return win32::error_text(static_cast<DWORD>(code)); }

}  // namespace qv::platform
