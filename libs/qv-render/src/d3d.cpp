#include "d3d.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace qv::d3d {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<Aspect> parse_aspect(std::string_view text) {
    std::string t(trim(text));
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "auto" || t == "wide" || t == "widescreen") return Aspect::Auto;
    if (t == "16:9") return Aspect::Wide16x9;
    if (t == "21:9") return Aspect::Wide21x9;
    if (t == "32:9") return Aspect::Wide32x9;
    if (t == "4:3") return Aspect::Classic4x3;
    return std::nullopt;
}

Size scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t percent) {
    if (percent == 100) return {width, height};
    const double w = std::max<std::uint32_t>(width, 1);
    const double h = std::max<std::uint32_t>(height, 1);
    double factor = static_cast<double>(std::clamp<std::uint32_t>(percent, 50, 200)) / 100.0;
    factor = std::min(factor, 16384.0 / std::max(w, h));
    auto side = [factor](double s) {
        const double v = std::round(s * factor);  // halves away from zero
        return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
    };
    return {side(w), side(h)};
}

}  // namespace qv::d3d
