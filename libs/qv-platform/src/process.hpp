// The process: ending it at once, naming code addresses by module, environment variables and
// the program's own path.
//
// Windows: TerminateProcess, GetModuleHandleExW and GetModuleFileNameW, GetEnvironmentVariableW
// and SetEnvironmentVariableW (texts are UTF-8 here), GetModuleFileNameW for the program.
// Linux: _exit, dladdr, getenv and setenv, /proc/self/exe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// Ends the process at once with the exit code (Linux keeps its low 8 bits). Nothing else
// runs: no destructors, no atexit handlers, no buffered output is flushed.
[[noreturn]] void exit_now(uint32_t code);

// "{}+{:#x}" with the file name of the loaded module holding the address (its path after the
// last separator) and the offset from the module's base, or "{:#010x}" when no module holds it.
std::string module_address_text(uint32_t address);

// The variable's value (empty when set to nothing), or nothing when it is not set.
std::optional<std::string> environment_variable(std::string_view name);
std::expected<void, std::string> set_environment_variable(std::string_view name,
                                                          std::string_view value);

// The full path of the running program.
std::expected<std::string, std::string> executable_path();

// ---- Decisions shared by both systems (used by the implementations, tested on Linux) ----

// The text of `module_address_text` for a module's full path and an offset.
std::string format_module_address(std::string_view module_path, uint32_t offset);
// The text for an address outside every module.
std::string format_plain_address(uint32_t address);

}  // namespace qv::platform
