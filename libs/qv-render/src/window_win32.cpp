// The game window on its "window" thread (Windows builds only).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <future>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "window.hpp"

namespace qv::window {
namespace {

// The window procedure's state; only the window thread touches it, apart from the shared cells.
struct WindowShared {
    // Receives each key byte; may be empty, and then send_key drops every key.
    KeySink sink;
    // Optional; used only to tell activation changes in exclusive full screen.
    d3d::LogSink log;
    // Shared with the WindowHandle that spawn returns; other threads read the client size, closed
    // flag and exclusive wish from it.
    std::shared_ptr<d3d::WindowCells> cells;
    // The framed window's placement saved on entering full screen and restored on leaving it;
    // empty until the first entry.
    std::optional<WINDOWPLACEMENT> placement;
    // True while the window is a borderless popup covering its monitor, exclusive or not.
    bool fullscreen = false;
    // The kind of full screen last asked for; kept while windowed, so Alt+Enter returns to the
    // same kind.
    bool exclusive_chosen = false;
};

// Converts UTF-8 to UTF-16 in two calls: the first sizes the buffer, the second fills it; an empty
// input returns early, as a zero length makes the call fail.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// The system allocates the message buffer, freed with LocalFree; codes without text become "error
// N", and the trailing line break and spaces of system text are trimmed.
std::string error_text(DWORD code) {
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? std::string(buffer, n) : fmt::format("error {}", code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// A failed query publishes 0 by 0, and a negative side becomes 0.
void publish_client_size(HWND hwnd, WindowShared& s) {
    RECT r{};
    if (!GetClientRect(hwnd, &r)) r = {};
    s.cells->client_size.store(
        d3d::pack_client_size(uint32_t(std::max<LONG>(r.right - r.left, 0)), uint32_t(std::max<LONG>(r.bottom - r.top, 0))));
}

// Switches between a borderless popup covering the nearest monitor and the framed overlapped
// window, then publishes the new client size.
void set_fullscreen(HWND hwnd, WindowShared& s, bool on) {
    if (on) {
        WINDOWPLACEMENT p{};
        p.length = sizeof(p);
        // Saved before the style changes, so it records the framed window, maximized state
        // included.
        if (GetWindowPlacement(hwnd, &p)) s.placement = p;
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        // Without monitor bounds the window stays as it is and fullscreen stays false.
        if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) return;
        SetWindowLongPtrW(hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE);
        const RECT& m = info.rcMonitor;
        // SWP_FRAMECHANGED applies the new style; the whole monitor rectangle is used, not its
        // work area, so the taskbar is covered.
        SetWindowPos(hwnd, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                     SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
        s.fullscreen = true;
        // Exclusive mode is wished only once the window covers the monitor, and only if it was
        // chosen.
        s.cells->exclusive_wanted.store(s.exclusive_chosen);
    } else {
        SetWindowLongPtrW(hwnd, GWL_STYLE, WS_VISIBLE | WS_OVERLAPPEDWINDOW);
        // With no saved placement the window keeps its current position and size.
        if (s.placement) SetWindowPlacement(hwnd, &*s.placement);
        // A call that neither moves nor sizes, only to recompute the frame for the restored style.
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOOWNERZORDER | SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
        s.fullscreen = false;
        s.cells->exclusive_wanted.store(false);
    }
    publish_client_size(hwnd, s);
}

// Sends zero, one or two bytes per key message.
void send_key(WindowShared& s, LPARAM lparam, bool release) {
    if (!s.sink) return;
    for (uint8_t b : key_bytes(uint32_t(lparam), release)) s.sink(b);
}

// Sets the client area to width by height at the window's DPI; in full screen only the saved
// windowed size changes, applied when full screen is left.
void resize(HWND hwnd, WindowShared& s, uint32_t width, uint32_t height) {
    RECT r{0, 0, LONG(width), LONG(height)};
    // A DPI below 96, such as 0 from a failed query, is raised to 96.
    const UINT dpi = std::max<UINT>(GetDpiForWindow(hwnd), 96);
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (s.fullscreen) {
        if (s.placement) {
            RECT& n = s.placement->rcNormalPosition;
            // Keeps the saved left and top and moves only the far edges, so the windowed corner
            // stays put.
            n.right = n.left + w;
            n.bottom = n.top + h;
            // Leaving full screen then shows the window at normal size even if it was maximized
            // before.
            s.placement->showCmd = SW_SHOWNORMAL;
        }
        return;
    }
    // A maximized window is restored first so the new size applies to its normal state.
    if (IsZoomed(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    RECT now{};
    GetWindowRect(hwnd, &now);
    Point corner{now.left, now.top};
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // Moves the corner only as far as needed to keep the resized window in the monitor's work
    // area; without monitor information the current corner is kept.
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info))
        corner = keep_inside(corner, w, h, {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom});
    SetWindowPos(hwnd, nullptr, corner.x, corner.y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    publish_client_size(hwnd, s);
}

// Cases that return skip DefWindowProcW; cases that break fall through to it.
LRESULT CALLBACK wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* s = reinterpret_cast<WindowShared*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages sent during CreateWindowExW arrive before thread_main stores the state, so they get
    // default handling.
    if (!s) return DefWindowProcW(hwnd, msg, wparam, lparam);
    // Read for every message but meaningful only for the key messages below.
    const bool has_scan = ((lparam >> 16) & 0xFF) != 0;
    switch (msg) {
    // Ends the message loop, so thread_main returns and the window thread exits.
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_SIZE:
        s->cells->client_size.store(d3d::pack_client_size(LOWORD(lparam), HIWORD(lparam)));
        return 0;
    case WM_CLOSE:
        // Set before the window is destroyed, so readers see closed before the handle goes
        // invalid.
        s->cells->closed.store(true);
        DestroyWindow(hwnd);
        return 0;
    case WM_ACTIVATEAPP:
        if (!(s->fullscreen && s->exclusive_chosen)) break;
        if (s->log)
            s->log(3, fmt::format("display: the game {} (exclusive fullscreen)",
                                  wparam ? "is active again" : "is no longer active"));
        // The wish follows activation: dropped and the window minimized while another program is
        // active, wished again and the window restored when the game returns.
        s->cells->exclusive_wanted.store(wparam != 0);
        ShowWindow(hwnd, wparam ? SW_RESTORE : SW_MINIMIZE);
        return 0;
    case WM_SETCURSOR:
        // Returning 1 keeps DefWindowProcW from setting the class arrow, so the cursor stays
        // hidden over the full-screen client area.
        if (LOWORD(lparam) != HTCLIENT || !s->fullscreen) break;
        SetCursor(nullptr);
        return 1;
    case WM_DISPLAYCHANGE:
        if (!s->fullscreen) break;
        // Refits the popup to the monitor after its resolution changes.
        set_fullscreen(hwnd, *s, true);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        if (has_scan) send_key(*s, lparam, msg == WM_KEYUP);
        return 0;
    case WM_SYSKEYDOWN:
        if (wparam == VK_RETURN) {
            // Bit 30 is set on auto-repeat, so holding Alt+Enter toggles once; Enter's presses
            // never reach the sink.
            if (!(lparam & (1 << 30))) {
                // Cleared before toggling; entering stores exclusive_chosen again, so Alt+Enter
                // back into full screen restores the chosen kind.
                s->cells->exclusive_wanted.store(false);
                set_fullscreen(hwnd, *s, !s->fullscreen);
            }
            return 0;
        }
        // DefWindowProcW turns Alt+F4 into WM_CLOSE.
        if (wparam == VK_F4) break;
        if (has_scan) send_key(*s, lparam, false);
        return 0;
    case WM_SYSKEYUP:
        if (wparam == VK_RETURN) return 0;
        if (has_scan) send_key(*s, lparam, true);
        return 0;
    case WM_DPICHANGED:
        // Reloads the icons at the sizes for the new DPI.
        set_icons(hwnd);
        if (s->fullscreen) {
            set_fullscreen(hwnd, *s, true);
        } else {
            // lparam points to the size and position the system suggests for the new DPI.
            const RECT* r = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return 0;
    case kMessageFullscreen: {
        // Windowed leaves exclusive_chosen alone, so the next Alt+Enter returns to the last
        // full-screen kind.
        const uint32_t mode = uint32_t(wparam) & 0xFF;
        if (mode != kWindowed) s->exclusive_chosen = mode == kExclusive;
        s->cells->exclusive_wanted.store(false);
        set_fullscreen(hwnd, *s, mode != kWindowed);
        return 0;
    }
    // Width rides in wparam and height in lparam, as post_resize sends them.
    case kMessageResize: resize(hwnd, *s, uint32_t(wparam), uint32_t(lparam)); return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Registers the class, creates and shows the window, puts it in its starting mode, hands the
// handle back through `sent`, then runs the message loop until WM_QUIT.
void thread_main(std::wstring title, uint32_t width, uint32_t height, uint32_t mode, KeySink sink, d3d::LogSink log,
                 std::shared_ptr<d3d::WindowCells> cells, std::promise<std::expected<HWND, std::string>> sent) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
    wc.lpszClassName = L"BrakmoorWindow";
    // A later spawn's registration fails as the class exists, and its window is made from the
    // class already registered.
    RegisterClassExW(&wc);
    RECT r{0, 0, LONG(width), LONG(height)};
    // Turns the requested client size into an outer size, so the client area starts at width by
    // height.
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
    HWND hwnd = CreateWindowExW(0, L"BrakmoorWindow", title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, module, nullptr);
    if (!hwnd) {
        sent.set_value(std::unexpected("CreateWindowExW failed: " + error_text(GetLastError())));
        return;
    }
    auto* shared = new WindowShared{std::move(sink), std::move(log), cells, std::nullopt, false, false};  // lives with the process
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shared));
    set_icons(hwnd);
    ShowWindow(hwnd, SW_SHOW);
    // The steps of kMessageFullscreen, done before the handle is handed back so spawn returns with
    // the starting mode in place.
    if (mode != kWindowed) {
        shared->exclusive_chosen = mode == kExclusive;
        cells->exclusive_wanted.store(false);
        set_fullscreen(hwnd, *shared, true);
        if (mode == kExclusive) cells->exclusive_wanted.store(true);
    }
    sent.set_value(hwnd);
    MSG msg;
    // GetMessageW gives 0 on WM_QUIT and -1 on failure; either ends the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

// Starts the detached window thread and blocks until it has made the window or failed.
std::expected<d3d::WindowHandle, std::string> spawn(const std::string& title, uint32_t width, uint32_t height,
                                                    uint32_t mode, KeySink sink, d3d::LogSink log) {
    d3d::WindowHandle handle;
    // Published before the thread starts, so the requested size is readable before the first
    // WM_SIZE.
    handle.cells->client_size.store(d3d::pack_client_size(width, height));
    std::promise<std::expected<HWND, std::string>> promise;
    auto result = promise.get_future();
    try {
        std::thread(thread_main, widen(title), width, height, mode, std::move(sink), std::move(log), handle.cells,
                    std::move(promise))
            .detach();
    } catch (const std::system_error& e) {
        // std::thread throws std::system_error when the thread cannot start; its text is returned.
        return std::unexpected(std::string(e.what()));
    }
    // Blocks until thread_main sets the promise with the handle or the creation error.
    auto hwnd = result.get();
    if (!hwnd) return std::unexpected(hwnd.error());
    handle.hwnd = *hwnd;
    return handle;
}

d3d::Size client_size(const d3d::WindowHandle& w) {
    RECT r{};
    if (!GetClientRect(static_cast<HWND>(w.hwnd), &r)) return {};
    return {uint32_t(std::max<LONG>(r.right - r.left, 0)), uint32_t(std::max<LONG>(r.bottom - r.top, 0))};
}

IconSizes icon_sizes(uint32_t dpi) {
    // icon_sizes(0) therefore equals icon_sizes(96).
    dpi = std::max<uint32_t>(dpi, 96);
    return {GetSystemMetricsForDpi(SM_CXICON, dpi), GetSystemMetricsForDpi(SM_CXSMICON, dpi)};
}

void set_icons(void* window, void* module, uint16_t resource) {
    const HWND hwnd = static_cast<HWND>(window);
    const HINSTANCE from = module ? static_cast<HINSTANCE>(module) : GetModuleHandleW(nullptr);
    const IconSizes sizes = icon_sizes(GetDpiForWindow(hwnd));
    // Each size loads separately; one that fails leaves the window's current icon of that kind.
    for (auto [kind, side] : {std::pair{ICON_BIG, sizes.big}, std::pair{ICON_SMALL, sizes.small}}) {
        auto* icon = static_cast<HICON>(LoadImageW(from, MAKEINTRESOURCEW(resource), IMAGE_ICON, side, side, 0));
        if (!icon) continue;
        // The icon made by the call before is this module's to destroy; a class icon is not.
        static thread_local std::unordered_map<HWND, std::pair<HICON, HICON>> owned;
        // Per thread and per window, the last icon of each kind this function set; entries are
        // never removed.
        HICON& mine = kind == ICON_BIG ? owned[hwnd].first : owned[hwnd].second;
        SendMessageW(hwnd, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
        // The old icon is destroyed only after the window holds the new one.
        if (mine) DestroyIcon(mine);
        mine = icon;
    }
}

void post_fullscreen(const d3d::WindowHandle& w, uint32_t mode) {
    // Posted, not sent: the switch happens later on the window thread, with the mode masked to its
    // low byte.
    PostMessageW(static_cast<HWND>(w.hwnd), kMessageFullscreen, mode & 0xFF, 0);
}

void post_resize(const d3d::WindowHandle& w, uint32_t width, uint32_t height) {
    PostMessageW(static_cast<HWND>(w.hwnd), kMessageResize, width, height);
}

std::optional<d3d::DisplayInfo> list_display_modes(const d3d::WindowHandle& w) {
    const HWND hwnd = static_cast<HWND>(w.hwnd);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) return std::nullopt;
    d3d::DisplayInfo out;
    RECT frame{0, 0, 0, 0};
    // Adjusting an empty rectangle yields just the frame's size at the window's DPI, passed with
    // the work area's size.
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, std::max<UINT>(GetDpiForWindow(hwnd), 96));
    out.largest_client = d3d::largest_client_size(info.rcWork.right - info.rcWork.left,
                                                  info.rcWork.bottom - info.rcWork.top, frame.right - frame.left,
                                                  frame.bottom - frame.top);
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    // If the current mode cannot be read, desktop_refresh keeps its default.
    if (EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &dm)) out.desktop_refresh = dm.dmDisplayFrequency;
    std::vector<d3d::DisplaySetting> settings;
    // Enumerates by index until the first failure, at most 4096 modes, reusing dm; every mode is
    // collected and usable_display_modes filters and orders them.
    for (DWORD i = 0; i < 4096 && EnumDisplaySettingsExW(info.szDevice, i, &dm, 0); ++i)
        settings.push_back({dm.dmPelsWidth, dm.dmPelsHeight, dm.dmDisplayFrequency, dm.dmBitsPerPel,
                            (dm.dmDisplayFlags & DM_INTERLACED) != 0});
    out.modes = d3d::usable_display_modes(settings);
    out.monitor = {uint32_t(std::max<LONG>(info.rcMonitor.right - info.rcMonitor.left, 0)),
                   uint32_t(std::max<LONG>(info.rcMonitor.bottom - info.rcMonitor.top, 0))};
    out.native = out.monitor;
    return out;
}

}  // namespace qv::window
