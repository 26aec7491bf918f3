/*
 * Trims system message tails one character at a time, so "Access is denied.\r\n" becomes "Access
 * is denied".
 */
#include "system_error.hpp"

namespace qv::platform {

std::string trim_system_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace qv::platform
