// The process on Linux: _exit, dladdr, the environment and /proc/self/exe.
#include "process.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "posix/posix.hpp"

namespace qv::platform {

// Only the low 8 bits reach the parent, so 257 exits as 1; _exit skips atexit handlers and does
// not flush stdio buffers.
void exit_now(uint32_t code) { ::_exit(static_cast<int>(code & 0xFF)); }

std::string module_address_text(uint32_t address) {
    Dl_info info{};
    const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    // dladdr fills info only when the address lies in a loaded object; without a file name or load
    // base the address is shown plain.
    if (::dladdr(p, &info) != 0 && info.dli_fname && info.dli_fbase) {
        const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.dli_fbase));
        // The offset is the address minus the object's load base: 0x08049120 in an object loaded
        // at 0x08048000 gives 0x1120.
        return format_module_address(info.dli_fname, address - base);
    }
    return format_plain_address(address);
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = ::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::expected<void, std::string> set_environment_variable(std::string_view name, std::string_view value) {
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
        return std::unexpected("cannot set " + std::string(name) + ": " + posix::errno_text(errno));
    return {};
}

std::expected<std::string, std::string> executable_path() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return std::unexpected("cannot read /proc/self/exe: " + posix::errno_text(errno));
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace qv::platform
