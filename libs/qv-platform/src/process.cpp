// The parts of process handling that do not depend on the system.
#include "process.hpp"

#include <fmt/format.h>

namespace qv::platform {

std::string format_module_address(std::string_view module_path, uint32_t offset) {
    const auto slash = module_path.find_last_of("\\/");
    const std::string_view name = slash == std::string_view::npos ? module_path : module_path.substr(slash + 1);
    return fmt::format("{}+{:#x}", name, offset);
}

std::string format_plain_address(uint32_t address) { return fmt::format("{:#010x}", address); }

}  // namespace qv::platform
