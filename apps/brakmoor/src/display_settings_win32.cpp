// The game window's monitor on Windows: its size, work area and current rate read each time,
// its display modes enumerated once per monitor (by device name) and then kept.
#include "display_settings.hpp"

#include <algorithm>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qv::display_settings {
namespace {

// A function-local static: one cache for the process, made on first use, so a monitor's modes are
// enumerated again only after clear.
ModeCache& cache() {
    static ModeCache c;
    return c;
}

// The monitor's device name ("\\.\DISPLAY1") in UTF-8.
std::string device_key(const wchar_t* device) {
    // The first call measures the UTF-8 length including the terminating null (input length -1),
    // and the second writes it. The nulls are then stripped so the key compares equal to plain
    // strings; on failure n is 0 and the key is empty.
    const int n = WideCharToMultiByte(CP_UTF8, 0, device, -1, nullptr, 0, nullptr, nullptr);
    std::string key(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, device, -1, key.data(), n, nullptr, nullptr);
    while (!key.empty() && key.back() == '\0') key.pop_back();
    return key;
}

}  // namespace

std::optional<MonitorModes> query_monitor(const d3d::WindowHandle& window) {
    const HWND hwnd = static_cast<HWND>(window.hwnd);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    // MONITOR_DEFAULTTONEAREST gives a monitor even for a window off every screen, and a failed
    // info query yields none.
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
    d3d::DisplayInfo out;
    RECT frame{0, 0, 0, 0};
    // Adjusting an empty rectangle gives the frame an overlapped window adds at the window's DPI
    // (at least 96); largest_client_size takes that frame away from the work area.
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, std::max<UINT>(GetDpiForWindow(hwnd), 96));
    out.largest_client = d3d::largest_client_size(info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top,
                                                  frame.right - frame.left, frame.bottom - frame.top);
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    // Windows reports 0 or 1 for the hardware's default rate, and then desktop_refresh keeps its
    // default.
    if (EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &dm) && dm.dmDisplayFrequency > 1)
        out.desktop_refresh = dm.dmDisplayFrequency;
    const std::wstring device = info.szDevice;
    // The lambda runs only when the cache has no entry for this device name, enumerating until the
    // call fails or 4096 indices are read.
    out.modes = cache().modes(device_key(info.szDevice), [&device] {
        std::vector<d3d::DisplaySetting> settings;
        DEVMODEW mode{};
        mode.dmSize = sizeof(mode);
        for (DWORD i = 0; i < 4096 && EnumDisplaySettingsExW(device.c_str(), i, &mode, 0); ++i)
            settings.push_back({mode.dmPelsWidth, mode.dmPelsHeight, mode.dmDisplayFrequency, mode.dmBitsPerPel,
                                (mode.dmDisplayFlags & DM_INTERLACED) != 0});
        return d3d::usable_display_modes(settings);
    });
    // Negative extents are clamped to 0 before the unsigned cast.
    out.monitor = {std::uint32_t(std::max<LONG>(info.rcMonitor.right - info.rcMonitor.left, 0)),
                   std::uint32_t(std::max<LONG>(info.rcMonitor.bottom - info.rcMonitor.top, 0))};
    out.native = out.monitor;
    return from_display_info(out);
}

std::optional<d3d::Size> client_size(const d3d::WindowHandle& window) {
    RECT r{};
    if (!GetClientRect(static_cast<HWND>(window.hwnd), &r)) return std::nullopt;
    return d3d::Size{std::uint32_t(std::max<LONG>(r.right - r.left, 0)), std::uint32_t(std::max<LONG>(r.bottom - r.top, 0))};
}

}  // namespace qv::display_settings
