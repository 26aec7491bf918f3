// The first-run window on Windows: a fixed 600 x 520 DIP window drawn with Direct2D and
// DirectWrite, its logo decoded by the Windows Imaging Component, the shell's folder picker,
// and its own message loop on the calling thread. Its decisions are first_run.cpp's.
#include "first_run.hpp"

#include <algorithm>
#include <utility>

#include "cli.hpp"
#include "settings.hpp"
#include "window.hpp"

#include "win32/win32.hpp"

#include <d2d1.h>
#include <dwmapi.h>
#include <dwrite.h>
#include <shobjidl.h>
#include <wincodec.h>
#include <windowsx.h>
#include <wrl/client.h>

#include <fmt/format.h>

namespace qv::welcome {
namespace {

using Microsoft::WRL::ComPtr;
using platform::win32::to_utf8;
using platform::win32::to_wide;

constexpr wchar_t kClassName[] = L"BrakmoorWelcome";
// There is no sizing border or maximize box, so the window keeps the fixed client size worked out
// in run.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Holds the window's State along with the Direct2D and DirectWrite objects. The target and the two
// bitmaps depend on the target's device, so they are made in paint and dropped together.
struct Window {
    State state;
    ComPtr<ID2D1Factory> d2d;
    ComPtr<IDWriteFactory> dwrite;
    HWND hwnd = nullptr;
    ComPtr<ID2D1HwndRenderTarget> target;
    ComPtr<ID2D1Bitmap> logo;
    ComPtr<ID2D1Bitmap> glow;
    std::wstring font = L"Segoe UI";
};
// window_proc finds the running window through this pointer, so run sets it before creating the
// window and clears it after destroying it.
thread_local Window* t_window = nullptr;

D2D1_COLOR_F colour(Rgba c) { return D2D1::ColorF(c.r, c.g, c.b, c.a); }
D2D1_RECT_F rect(Rect r) { return D2D1::RectF(r.left, r.top, r.right, r.bottom); }

// A DirectWrite text format in the window's font family ("Segoe UI"), centred, from the top of its box, wrapping words.
ComPtr<IDWriteTextFormat> text_format(IDWriteFactory* factory, const std::wstring& family, DWRITE_FONT_WEIGHT weight,
                                     float size) {
    // On failure this returns null, and draw_text then draws nothing.
    ComPtr<IDWriteTextFormat> format;
    if (FAILED(factory->CreateTextFormat(family.c_str(), nullptr, weight, DWRITE_FONT_STYLE_NORMAL,
                                         DWRITE_FONT_STRETCH_NORMAL, size, L"en-us", &format)))
        return nullptr;
    format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
    format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
    return format;
}

void draw_text(ID2D1RenderTarget* target, IDWriteFactory* factory, const std::wstring& family, std::string_view text,
               DWRITE_FONT_WEIGHT weight, float size, Rect box, Rgba c) {
    ComPtr<IDWriteTextFormat> format = text_format(factory, family, weight, size);
    ComPtr<ID2D1SolidColorBrush> brush;
    // The colour's alpha is replaced by 1, so text is always drawn opaque.
    if (!format || FAILED(target->CreateSolidColorBrush(colour({c.r, c.g, c.b, 1}), &brush))) return;
    const std::wstring w = to_wide(text);
    target->DrawText(w.c_str(), static_cast<UINT32>(w.size()), format.Get(), rect(box), brush.Get(),
                     D2D1_DRAW_TEXT_OPTIONS_NONE, DWRITE_MEASURING_MODE_NATURAL);
}

// The logo picture through the Windows Imaging Component, as 32-bit premultiplied BGRA.
ComPtr<ID2D1Bitmap> decode_logo(ID2D1RenderTarget* target) {
    // png is local, so every step that reads it through the stream runs before the function
    // returns.
    const std::vector<std::uint8_t> png = logo_png();
    ComPtr<IWICImagingFactory> wic;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    ComPtr<ID2D1Bitmap> bitmap;
    // The chain stops at the first failing step. Any failure gives null, and paint then leaves the
    // logo out.
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&wic))) ||
        FAILED(wic->CreateStream(&stream)) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()))) ||
        FAILED(wic->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnLoad, &decoder)) ||
        FAILED(decoder->GetFrame(0, &frame)) || FAILED(wic->CreateFormatConverter(&converter)) ||
        FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)) ||
        FAILED(target->CreateBitmapFromWicBitmap(converter.Get(), nullptr, &bitmap)))
        return nullptr;
    return bitmap;
}

void paint(Window& w) {
    // The target and its bitmaps are made on the first paint, and again after a lost device or a
    // DPI change has reset them. Because the target's DPI is the state's DPI, all drawing
    // coordinates below are in DIPs on the 600 by 520 layout.
    if (!w.target) {
        RECT client{};
        GetClientRect(w.hwnd, &client);
        const auto props = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
            float(w.state.dpi), float(w.state.dpi));
        const auto hwnd_props = D2D1::HwndRenderTargetProperties(
            w.hwnd, D2D1::SizeU(UINT32(client.right - client.left), UINT32(client.bottom - client.top)));
        if (FAILED(w.d2d->CreateHwndRenderTarget(props, hwnd_props, &w.target))) return;
        w.logo = decode_logo(w.target.Get());
        // At 144 DPI the scale is 1.5, giving a 900 by 450 picture. The bitmap's DPI makes it draw
        // as 600 by 300 DIPs.
        const Picture glow = glow_picture(float(w.state.dpi) / 96);
        const auto bp = D2D1::BitmapProperties(
            D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), float(w.state.dpi), float(w.state.dpi));
        // If CreateBitmap fails, glow stays empty and the glow is skipped when drawing. Each row
        // is width * 4 bytes, one 32-bit value per pixel.
        w.glow.Reset();
        w.target->CreateBitmap(D2D1::SizeU(UINT32(glow.width), UINT32(glow.height)), glow.pixels.data(),
                               UINT32(glow.width) * 4, &bp, &w.glow);
    }
    ID2D1HwndRenderTarget* t = w.target.Get();
    IDWriteFactory* f = w.dwrite.Get();
    const State& s = w.state;
    t->BeginDraw();
    t->SetTransform(D2D1::Matrix3x2F::Identity());
    // Background and glow.
    const D2D1_GRADIENT_STOP background[] = {{0, D2D1::ColorF(0.075f, 0.082f, 0.11f, 1)},
                                             {1, D2D1::ColorF(0.118f, 0.129f, 0.176f, 1)}};
    ComPtr<ID2D1GradientStopCollection> stops;
    ComPtr<ID2D1LinearGradientBrush> linear;
    // The gradient runs vertically from the top of the window to kHeight.
    if (SUCCEEDED(t->CreateGradientStopCollection(background, 2, &stops)) &&
        SUCCEEDED(t->CreateLinearGradientBrush(D2D1::LinearGradientBrushProperties({0, 0}, {0, kHeight}), stops.Get(),
                                               &linear)))
        t->FillRectangle(D2D1::RectF(0, 0, kWidth, kHeight), linear.Get());
    if (w.glow) t->DrawBitmap(w.glow.Get(), D2D1::RectF(0, 0, kWidth, 300), 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
    if (w.logo) {
        const D2D1_SIZE_U size = w.logo->GetPixelSize();
        // Keeps the logo's aspect ratio at 430 DIPs wide, so a 512 by 201 logo is about 168.8 DIPs
        // high. A zero width is treated as 1 to avoid dividing by zero.
        const float height = 430.0f * float(size.height) / float(size.width ? size.width : 1);
        t->DrawBitmap(w.logo.Get(), D2D1::RectF(85, 34, 85 + 430, 34 + height), 1.0f,
                      D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
    }
    draw_text(t, f, w.font, kTitle, DWRITE_FONT_WEIGHT(600), 23, {0, 222, 600, 256}, {0.94f, 0.95f, 0.97f, 1});
    draw_text(t, f, w.font, kExplanation, DWRITE_FONT_WEIGHT_NORMAL, 14.5f, {56, 262, 544, 330}, {0.62f, 0.65f, 0.72f, 1});
    if (s.status != StatusKind::None)
        draw_text(t, f, w.font, s.status_text, DWRITE_FONT_WEIGHT_NORMAL, 13, {40, 336, 560, 392}, status_colour(s.status));
    // One brush is reused. Taking its address with & releases the brush it held before it is made
    // again.
    ComPtr<ID2D1SolidColorBrush> brush;
    const ButtonLook choose = choose_button_look(s), quit = quit_button_look(s);
    // Either part of a look can be absent. Tests show Choose normally filled and Quit normally
    // outlined.
    for (const ButtonLook& b : {choose, quit}) {
        const D2D1_ROUNDED_RECT r = D2D1::RoundedRect(rect(b.rect), 9, 9);
        if (b.fill && SUCCEEDED(t->CreateSolidColorBrush(colour(*b.fill), &brush))) t->FillRoundedRectangle(r, brush.Get());
        if (b.outline && SUCCEEDED(t->CreateSolidColorBrush(colour(*b.outline), &brush)))
            t->DrawRoundedRectangle(r, brush.Get(), 1.5f);
    }
    // The labels sit in fixed boxes starting 11 DIPs below each button's top, since the text
    // format aligns to the top. They do not follow the one-DIP shrink of a pressed button.
    draw_text(t, f, w.font, kChooseLabel, DWRITE_FONT_WEIGHT(600), 15.5f, {108, 409, 358, 444}, {0.1f, 0.08f, 0.06f, 1});
    draw_text(t, f, w.font, kQuitLabel, DWRITE_FONT_WEIGHT_NORMAL, 15.5f, {372, 409, 492, 444}, {0.94f, 0.95f, 0.97f, 1});
    draw_text(t, f, w.font, kNote, DWRITE_FONT_WEIGHT_NORMAL, 12, {0, 480, 600, 504}, {0.42f, 0.45f, 0.52f, 1});
    // The bitmaps belong to the lost target's device, so they are dropped along with it.
    if (FAILED(t->EndDraw())) {  // a lost device: made again at the next paint
        w.logo.Reset();
        w.glow.Reset();
        w.target.Reset();
    }
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Window* w = t_window;
    // Messages sent while CreateWindowExW is still running come before w->hwnd is set, so they
    // take the default handling.
    if (!w || w->hwnd != hwnd) return DefWindowProcW(hwnd, message, wparam, lparam);
    State& s = w->state;
    const auto effects = [&](Effects e) {
        // Capture keeps mouse-up messages arriving even when the button is released outside the
        // window.
        if (e.capture) SetCapture(hwnd);
        if (e.release_capture) ReleaseCapture();
        if (e.repaint) InvalidateRect(hwnd, nullptr, FALSE);
    };
    switch (message) {
    case WM_SIZE:
        // After a DPI change the target is null, and the new size is taken up when paint makes the
        // target again.
        if (w->target) w->target->Resize(D2D1::SizeU(LOWORD(lparam), HIWORD(lparam)));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint validates the update region. Without it Windows would keep sending WM_PAINT.
        BeginPaint(hwnd, &ps);
        paint(*w);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Paint covers the whole client area, so the default erase is skipped.
    case WM_ERASEBKGND: return 1;
    // WM_CLOSE is not passed on, so the window is not destroyed here. close_request decides, and
    // the loop in run destroys the window.
    case WM_CLOSE: close_request(s); return 0;
    case WM_KEYDOWN:
        key_down(s, wparam == VK_ESCAPE ? Key::Escape : wparam == VK_RETURN ? Key::Enter : Key::Other);
        return 0;
    case WM_TIMER:
        // Both timers fire only once.
        KillTimer(hwnd, wparam);
        timer(s, static_cast<std::uint32_t>(wparam));
        return 0;
    case WM_MOUSEMOVE: effects(mouse_move(s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam))); return 0;
    case WM_LBUTTONDOWN: effects(mouse_down(s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam))); return 0;
    case WM_LBUTTONUP: effects(mouse_up(s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam))); return 0;
    case WM_SETCURSOR:
        // Only the client area can get the hand cursor. Everywhere else, the default handling sets
        // the cursor.
        if (LOWORD(lparam) == HTCLIENT) {
            POINT p;
            GetCursorPos(&p);
            ScreenToClient(hwnd, &p);
            if (hand_cursor(s, p.x, p.y)) {
                SetCursor(LoadCursor(nullptr, IDC_HAND));
                return TRUE;
            }
        }
        break;
    case WM_DPICHANGED: {
        // The new DPI is raised to at least 96, as initial_state does.
        s.dpi = std::max<std::uint32_t>(HIWORD(wparam), 96);
        window::set_icons(hwnd);  // the icons of the new DPI's sizes
        if (w->target) w->target->SetDpi(float(s.dpi), float(s.dpi));
        w->glow.Reset();  // made again at the new scale
        w->target.Reset();
        // lparam holds the size and position Windows suggests for the new DPI. The resize that
        // follows finds no target, and the next paint makes one at the new DPI.
        const RECT* r = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    default: break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The folder the player picks in the shell's folder picker; none when cancelled or failed.
std::optional<std::filesystem::path> pick_folder(HWND owner) {
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    // The dialog's own options are kept. It is told to pick folders, to accept only file-system
    // paths and to require the path to exist.
    if (FAILED(dialog->GetOptions(&options)) ||
        FAILED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST)))
        return std::nullopt;
    dialog->SetTitle(L"Select the folder with your Brakmoor game");
    dialog->SetOkButtonLabel(L"Use this folder");
    // A cancelled dialog also fails here and gives none.
    if (FAILED(dialog->Show(owner))) return std::nullopt;
    ComPtr<IShellItem> item;
    PWSTR path = nullptr;
    if (FAILED(dialog->GetResult(&item)) || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path)
        return std::nullopt;
    std::filesystem::path out(path);
    // GetDisplayName's string is allocated by COM, so it is freed once it has been copied into
    // out.
    CoTaskMemFree(path);
    return out;
}

}  // namespace

std::optional<game::GameLocation> run(const std::optional<std::string>& message,
                                      const std::function<game::Check(const std::filesystem::path&)>& probe,
                                      const std::function<void(const std::string&)>& info) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // a failure is ignored
    // CoUninitialize is called only when this call succeeded, to keep the two balanced.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    Window w;
    std::string failure;
    // Only the first failure is kept and reported.
    const auto fail = [&](std::string what) {
        if (failure.empty()) failure = std::move(what);
    };

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    const bool registered = RegisterClassExW(&wc) != 0;
    if (!registered) fail(platform::win32::last_error_text());

    // Set before the window exists, so window_proc can find it once w.hwnd is known.
    t_window = &w;
    if (registered) {
        // At 144 DPI the client area is 900 by 780 pixels. AdjustWindowRectExForDpi adds the
        // caption and borders, and the result is centred on the primary screen.
        const UINT dpi = std::max<UINT>(GetDpiForSystem(), 96);
        const PixelSize client = client_pixels(dpi);
        RECT r{0, 0, client.width, client.height};
        AdjustWindowRectExForDpi(&r, kStyle, FALSE, 0, dpi);
        const int width = r.right - r.left, height = r.bottom - r.top;
        const Point at = centred(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), width, height);
        w.hwnd = CreateWindowExW(0, kClassName, L"Brakmoor", kStyle, at.x, at.y, width, height, nullptr, nullptr,
                                 instance, nullptr);
        if (!w.hwnd) fail(platform::win32::last_error_text());
    }
    if (w.hwnd) {
        window::set_icons(w.hwnd);  // the program's icon at the window's DPI
        const BOOL dark = TRUE;
        DwmSetWindowAttribute(w.hwnd, 20, &dark, sizeof(dark));  // DWMWA_USE_IMMERSIVE_DARK_MODE; a failure is ignored
        HRESULT hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, w.d2d.GetAddressOf());
        if (FAILED(hr)) fail(platform::win32::error_text(DWORD(hr)));
        hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                 reinterpret_cast<IUnknown**>(w.dwrite.GetAddressOf()));
        if (FAILED(hr)) fail(platform::win32::error_text(DWORD(hr)));
        ComPtr<IDWriteFontCollection> fonts;
        // The first family in the system collection is choose_font's fallback. With no families at
        // all, the font stays Segoe UI.
        if (w.dwrite && SUCCEEDED(w.dwrite->GetSystemFontCollection(&fonts, FALSE)) && fonts->GetFontFamilyCount() > 0) {
            const auto installed = [&](std::string_view family) {
                UINT32 index = 0;
                BOOL exists = FALSE;
                return SUCCEEDED(fonts->FindFamilyName(to_wide(family).c_str(), &index, &exists)) && exists;
            };
            std::string first;
            ComPtr<IDWriteFontFamily> family;
            ComPtr<IDWriteLocalizedStrings> names;
            wchar_t name[256] = L"";
            if (SUCCEEDED(fonts->GetFontFamily(0, &family)) && SUCCEEDED(family->GetFamilyNames(&names)) &&
                SUCCEEDED(names->GetString(0, name, 256)))
                first = to_utf8(name);
            w.font = to_wide(choose_font(installed, first));
        }
    }

    std::optional<game::GameLocation> result;
    // Any setup failure is logged, the window is destroyed and the cannot-open error is shown.
    // result stays empty.
    if (!failure.empty()) {
        if (info) info(fmt::format("first-run window: {}", failure));
        if (w.hwnd) DestroyWindow(w.hwnd);
        t_window = nullptr;
        game::show_error(std::string(kCannotOpen), true);
    } else {
        // Starts from the window's own DPI, which can differ from the system DPI used to size it.
        w.state = initial_state(message, GetDpiForWindow(w.hwnd));
        ShowWindow(w.hwnd, SW_SHOW);
        SetForegroundWindow(w.hwnd);
        UpdateWindow(w.hwnd);
        std::optional<std::string> environment_pick;
        // When QV_WELCOME_PICK is set, its folder is checked once the environment timer fires, as
        // if the player had picked it.
        if (const wchar_t* v = _wgetenv(L"QV_WELCOME_PICK")) {
            environment_pick = to_utf8(v);
            SetTimer(w.hwnd, kEnvironmentTimer, kEnvironmentMilliseconds, nullptr);
        }
        // The probe runs on this thread and blocks the loop. UpdateWindow paints "Checking" before
        // the probe starts, and a successful check starts the finish timer so the found message
        // shows before the window closes.
        const auto check = [&](const std::filesystem::path& folder) {
            begin_check(w.state, settings::path_text(folder));
            InvalidateRect(w.hwnd, nullptr, FALSE);
            UpdateWindow(w.hwnd);  // "Checking" shows while the probe blocks the loop
            if (end_check(w.state, probe(folder))) SetTimer(w.hwnd, kFinishTimer, kFinishMilliseconds, nullptr);
            InvalidateRect(w.hwnd, nullptr, FALSE);
        };
        MSG msg;
        bool done = false;
        // GetMessageW returns 0 for WM_QUIT and -1 on error, and either one ends the loop.
        while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            // The action set by the handlers is taken and cleared after each message, so each
            // action runs once. The folder picker runs its own modal loop inside this iteration.
            const Action action = std::exchange(w.state.pending, Action::None);
            switch (action) {
            case Action::Pick:
                if (auto folder = pick_folder(w.hwnd)) check(*folder);
                break;
            case Action::PickFromEnvironment:
                // The environment's path is taken out on first use, so it is checked only once.
                if (environment_pick) check(cli::path_from_utf8(*std::exchange(environment_pick, std::nullopt)));
                break;
            case Action::Quit: done = true; break;
            case Action::Finish:
                // Finish comes only from the finish timer, which is started only after a
                // successful check, so found holds the location here.
                result = w.state.found;
                done = true;
                break;
            case Action::None: break;
            }
        }
        DestroyWindow(w.hwnd);
        t_window = nullptr;
    }
    // Direct2D and DirectWrite objects are released before COM is uninitialized.
    w.logo.Reset();
    w.glow.Reset();
    w.target.Reset();
    w.dwrite.Reset();
    w.d2d.Reset();
    if (registered) UnregisterClassW(kClassName, instance);
    if (com) CoUninitialize();
    return result;
}

}  // namespace qv::welcome
