// Environment switches as the program reads and reports them, shared by every library that
// reads one: the log line for a value not taken as written, and the on/off word.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::envtext {

// "{name}={value}: {why}; {in_force}": a switch whose value is not taken as written, why, and
// what is in force instead.
std::string adjusted_line(std::string_view name, std::string_view value, std::string_view why,
                          std::string_view in_force);

// An on/off word, trimmed of ASCII white space at both ends: "1" or "on" is on, "0" or "off"
// is off (case-sensitive); any other text is none (not given).
std::optional<bool> on_off(std::string_view text);

}  // namespace qv::envtext
