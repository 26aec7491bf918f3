// The process on Windows: TerminateProcess, module names of addresses, the environment and the
// program's path.
#include "process.hpp"

#include <vector>

#include "win32/win32.hpp"

namespace qv::platform {

// Terminating the own process ends every thread at once, without atexit handlers or library detach
// calls.
void exit_now(uint32_t code) {
    ::TerminateProcess(::GetCurrentProcess(), code);
    ::ExitProcess(code);  // not reached: TerminateProcess does not return for the own process
}

std::string module_address_text(uint32_t address) {
    HMODULE module = nullptr;
    // FROM_ADDRESS treats the argument as an address inside a module. UNCHANGED_REFCOUNT means no
    // FreeLibrary is owed afterwards.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(address)), &module) &&
        module) {
        wchar_t path[260];
        const DWORD n = ::GetModuleFileNameW(module, path, 260);
        if (n > 0) {
            // A module handle is its load address, so the offset is address minus base. For
            // example, 0x401234 in a module at 0x400000 gives 0x1234.
            const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module));
            return format_module_address(win32::to_utf8(std::wstring_view(path, n)), address - base);
        }
    }
    return format_plain_address(address);
}

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide = win32::to_wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buffer.size()) return win32::to_utf8(std::wstring_view(buffer.data(), n));
        // When the buffer is too small, n is the size needed including the terminator, so the next
        // call fits unless the value grows meanwhile.
        buffer.resize(n);
    }
}

std::expected<void, std::string> set_environment_variable(std::string_view name, std::string_view value) {
    if (!::SetEnvironmentVariableW(win32::to_wide(name).c_str(), win32::to_wide(value).c_str()))
        return std::unexpected("cannot set " + std::string(name) + ": " + win32::last_error_text());
    return {};
}

std::expected<std::string, std::string> executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected("cannot read the program's path: " + win32::last_error_text());
        if (n < buffer.size()) return win32::to_utf8(std::wstring_view(buffer.data(), n));
        // A return equal to the buffer size means the name was cut. The buffer doubles until the
        // name fits, stopping at 32768 characters.
        if (buffer.size() >= 32768) return std::unexpected("cannot read the program's path: it is too long");
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace qv::platform
