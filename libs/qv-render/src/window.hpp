// The game window: one top-level window on its own "window" thread with its message loop. It
// hands keys to a sink as PC scan-code bytes, follows windowed, borderless and exclusive full
// screen, and publishes its client size and flags in the shared cells of display.hpp. The
// arithmetic (key bytes, placement in the work area) is portable; the window is Windows-only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display.hpp"

namespace qv::window {

// The bytes of one key message: none for scan code 0; 0xE0 first for an extended key (lparam
// bit 24); the scan code (lparam bits 16-23) with bit 7 set on release.
std::vector<uint8_t> key_bytes(uint32_t lparam, bool release);

// The top-left corner of a window of the given outer size kept inside the work area.
struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
Point keep_inside(Point corner, int32_t width, int32_t height, const Rect& work_area);

// Window modes of WM_APP+1.
inline constexpr uint32_t kWindowed = 0, kBorderless = 1, kExclusive = 2;
inline constexpr uint32_t kMessageFullscreen = 0x8001, kMessageResize = 0x8002;

using KeySink = std::function<void(uint8_t)>;

// Starts the "window" thread with the window and waits for its handle (Windows only). `log`
// receives the window's log lines (none: not logged).
std::expected<d3d::WindowHandle, std::string> spawn(const std::string& title, uint32_t width, uint32_t height,
                                                    uint32_t mode, KeySink sink, d3d::LogSink log = {});
// The client rectangle's size now (negative sides as 0; a failed query gives 0 by 0).
d3d::Size client_size(const d3d::WindowHandle& window);
// The big and small icon sizes in pixels at a DPI (at least 96): SM_CXICON and SM_CXSMICON.
struct IconSizes {
    int big = 0, small = 0;
    bool operator==(const IconSizes&) const = default;
};
IconSizes icon_sizes(uint32_t dpi);
// Loads icon resource `resource` of `module` (none: the program) at the big and small icon sizes
// of the window's DPI and sets them as its icons (WM_SETICON); an icon that cannot be loaded is
// skipped. The icons set before by this call are destroyed once replaced. Called on the window's
// thread (the game window sets its own, again when its DPI changes).
void set_icons(void* hwnd, void* module = nullptr, uint16_t resource = 1);
void post_fullscreen(const d3d::WindowHandle& window, uint32_t mode);
void post_resize(const d3d::WindowHandle& window, uint32_t width, uint32_t height);
// The window's monitor as the settings menu shows it: its display modes (largest first, 32-bit,
// not interlaced), its size, the largest client area fitting its work area and the desktop's
// refresh rate (60 when it cannot be read); none when the monitor cannot be queried.
std::optional<d3d::DisplayInfo> list_display_modes(const d3d::WindowHandle& window);

}  // namespace qv::window
