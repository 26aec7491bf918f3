// Helpers shared by the Windows implementations of the platform layer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "registers.hpp"

namespace qv::platform::win32 {

// The system's text for an error code (GetLastError), without the trailing period.
std::string error_text(DWORD error);
// The text for GetLastError() now.
std::string last_error_text();

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The registers of a 32-bit CONTEXT, and writing them back into it (context.cpp; 32-bit
// builds only).
Registers read_registers(const CONTEXT& context);
void write_registers(CONTEXT& context, const Registers& registers);

}  // namespace qv::platform::win32
