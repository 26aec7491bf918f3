/*
 * Formats the log line for a switch value that is not taken as written, and reads an on/off word
 * from a switch's text.
 */
#include "envtext.hpp"

#include <fmt/format.h>

namespace qv::envtext {

std::string adjusted_line(std::string_view name, std::string_view value, std::string_view why,
                          std::string_view in_force) {
    return fmt::format("{}={}: {}; {}", name, value, why, in_force);
}

std::optional<bool> on_off(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    // The last non-space always exists once a first one was found: "  on\t" gives first 2, last 3,
    // so the word is "on".
    const std::string_view word = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (word == "1" || word == "on") return true;
    if (word == "0" || word == "off") return false;
    return std::nullopt;
}

}  // namespace qv::envtext
