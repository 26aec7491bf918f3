// The system's error texts on Linux: errno values as the C library words them.
#include "system_error.hpp"

namespace qv::platform {

std::string error_text(const std::error_code& ec) { return trim_system_text(ec.message()); }

std::string system_error_text(unsigned long code) {
    return trim_system_text(std::generic_category().message(static_cast<int>(code)));
}

}  // namespace qv::platform
