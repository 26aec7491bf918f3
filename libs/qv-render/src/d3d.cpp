/*
 * Maps a settings text to an aspect byte, works out the 3D scene's size at a render scale, and
 * tells which Direct3D or DXGI results mean a lost device. The functions share no state and can be
 * called in any order. None of them fails: parse_aspect falls back to kNotAnAspect and scaled_size
 * clamps its inputs.
 */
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

std::uint8_t parse_aspect(std::string_view text) {
    std::string t(trim(text));
    // Only ASCII letters are lower-cased, so "WideScreen" matches "widescreen"; other bytes are
    // compared as they are.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    Aspect a;
    if (t == "auto" || t == "wide" || t == "widescreen") a = Aspect::Auto;
    else if (t == "16:9") a = Aspect::Wide16x9;
    else if (t == "21:9") a = Aspect::Wide21x9;
    else if (t == "32:9") a = Aspect::Wide32x9;
    else if (t == "4:3") a = Aspect::Classic4x3;
    else return kNotAnAspect;
    return static_cast<std::uint8_t>(a);
}

Size scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t percent) {
    // This returns before the sides are raised to at least 1, so 0x0 at 100 stays 0x0.
    if (percent == 100) return {width, height};
    const double w = std::max<std::uint32_t>(width, 1);
    const double h = std::max<std::uint32_t>(height, 1);
    double factor = static_cast<double>(std::clamp<std::uint32_t>(percent, 50, 200)) / 100.0;
    // For 10000x5000 at 200 the factor drops from 2 to 16384/10000 = 1.6384, which gives
    // 16384x8192.
    factor = std::min(factor, 16384.0 / std::max(w, h));
    auto side = [factor](double s) {
        const double v = std::round(s * factor);  // halves away from zero
        return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
    };
    return {side(w), side(h)};
}

bool device_lost(std::int32_t hr) {
    switch (static_cast<std::uint32_t>(hr)) {
    case 0x887A0005u:  // DXGI_ERROR_DEVICE_REMOVED
    case 0x887A0006u:  // DXGI_ERROR_DEVICE_HUNG
    case 0x887A0007u:  // DXGI_ERROR_DEVICE_RESET
    case 0x887A0020u:  // DXGI_ERROR_DRIVER_INTERNAL_ERROR
        return true;
    default:
        return false;
    }
}

}  // namespace qv::d3d
