// Symbol names of the program and the system's modules for the sampler's report (Windows:
// DbgHelp; elsewhere there are none and the report names modules and offsets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::symbols {

// The name of the symbol holding the address, without offset; none when unknown.
std::optional<std::string> name_of(uint32_t address);

}  // namespace qv::symbols
