// Symbol names for the sampler's report through DbgHelp, initialised once on first use.
#include <windows.h>

#include <dbghelp.h>

#include <mutex>
#include <optional>
#include <string>

#include "symbols.hpp"

namespace qv::symbols {
namespace {

// SymSetOptions: undecorated names, deferred loads, line information.
constexpr DWORD kOptions = 0x206;

void init_symbols() {
    SymSetOptions(kOptions);
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder;
    if (n > 0 && n < MAX_PATH) {
        folder.assign(path, n);
        const auto slash = folder.find_last_of("\\/");
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    // A failure leaves every lookup to fail, and the report to name modules instead.
    (void)SymInitialize(GetCurrentProcess(), folder.empty() ? nullptr : folder.c_str(), TRUE);
}

}  // namespace

std::optional<std::string> name_of(uint32_t address) {
    static std::once_flag once;
    std::call_once(once, init_symbols);
    // An 88-byte SYMBOL_INFO whose name may hold 500 characters.
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 500];
    auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
    ZeroMemory(buffer, sizeof buffer);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 500;
    DWORD64 displacement = 0;
    if (!SymFromAddr(GetCurrentProcess(), address, &displacement, info)) return std::nullopt;
    std::string name(info->Name, strnlen(info->Name, 500));
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32) c = '?';
    }
    return name;
}

}  // namespace qv::symbols
