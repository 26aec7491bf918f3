/*
 * Small portable helpers for the renderer's creation: an abort on a broken internal invariant,
 * ASCII white-space trimming, the reading of the flush switch's value and the text of a shader
 * compile failure.
 */
#include "renderer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace qv::renderer {

void invariant(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "native renderer: internal invariant broken: %s\n", what);
    std::abort();
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view white = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    // If find_first_not_of found a character, find_last_not_of also finds one, so the length
    // computed here is at least 1.
    return text.substr(first, text.find_last_not_of(white) - first + 1);
}

// Any value except a trimmed "0" turns the switch on, including the empty string and words such as
// "off".
bool flush_switch(std::optional<std::string_view> value) { return !value || trim(*value) != "0"; }

std::string compile_error(std::string_view platform, std::string_view compiler) {
    return fmt::format("native shader compile failed: {} {}", platform, compiler);
}

}  // namespace qv::renderer
