/*
 * Turns key messages into PC scan-code bytes and keeps a window's corner inside a work area; off
 * Windows, spawn fails with a message and the other window calls return empty results or do
 * nothing.
 */
#include "window.hpp"

#include <algorithm>

namespace qv::window {

std::vector<uint8_t> key_bytes(uint32_t lparam, bool release) {
    const uint8_t scan = uint8_t(lparam >> 16);
    if (scan == 0) return {};
    std::vector<uint8_t> bytes;
    if (lparam & (1u << 24)) bytes.push_back(0xE0);
    bytes.push_back(release ? uint8_t(scan | 0x80) : scan);
    return bytes;
}

Point keep_inside(Point c, int32_t w, int32_t h, const Rect& a) {
    // The right and bottom clamp comes first, so a window bigger than the area gets the area's
    // top-left: 1500,900 at 800 by 600 in 1920 by 1040 gives 1120,440.
    return {std::max(a.left, std::min(c.x, a.right - w)), std::max(a.top, std::min(c.y, a.bottom - h))};
}

#ifndef _WIN32
std::expected<d3d::WindowHandle, std::string> spawn(const std::string&, uint32_t, uint32_t, uint32_t, KeySink,
                                                    d3d::LogSink) {
    return std::unexpected("the game window exists only on Windows");
}
d3d::Size client_size(const d3d::WindowHandle&) { return {}; }
IconSizes icon_sizes(uint32_t) { return {}; }
void set_icons(void*, void*, uint16_t) {}
void post_fullscreen(const d3d::WindowHandle&, uint32_t) {}
void post_resize(const d3d::WindowHandle&, uint32_t, uint32_t) {}
std::optional<d3d::DisplayInfo> list_display_modes(const d3d::WindowHandle&) { return std::nullopt; }
#endif

}  // namespace qv::window
