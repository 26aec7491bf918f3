/*
 * The first-run window's portable model: functions that change a State for each mouse, key, close
 * and timer message and return Effects for the platform window to carry out. Handlers record their
 * outcome in `pending`, which the window reads after each message. begin_check and a successful
 * end_check set `busy`, which blocks Pick and Quit from keys, the close button and clicks until a
 * failed check clears it; timers are not blocked. The rest is hit testing in DIPs, DPI sizing,
 * paint colours, a glow bitmap and a drawn PNG logo; off Windows, run returns none.
 */
#include "first_run.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pixel_font.hpp"
#include "png.hpp"

namespace qv::welcome {

State initial_state(const std::optional<std::string>& message, std::uint32_t dpi) {
    State s;
    // Clamped so DIP conversion never scales up.
    s.dpi = std::max<std::uint32_t>(dpi, 96);
    if (message) {
        s.status = StatusKind::Message;
        s.status_text = *message;
    }
    return s;
}

PixelSize client_pixels(std::uint32_t dpi) {
    // 64-bit products avoid overflow; at 144 dpi the client is 900 x 780.
    return {static_cast<int>(600ull * dpi / 96), static_cast<int>(520ull * dpi / 96)};
}

Point centred(int screen_width, int screen_height, int window_width, int window_height) {
    // Integer halves; the corner is negative when the window is larger than the screen.
    return {(screen_width - window_width) / 2, (screen_height - window_height) / 2};
}

Dips to_dips(int x, int y, std::uint32_t dpi) {
    // At 144 dpi the pixel (300, 600) becomes (200, 400) DIPs, inside the choose button.
    const float scale = 96.0f / static_cast<float>(std::max<std::uint32_t>(dpi, 96));
    return {static_cast<float>(x) * scale, static_cast<float>(y) * scale};
}

std::uint32_t button_at(Dips p) {
    if (p.y < 398 || p.y >= 444) return kNoButton;
    if (p.x >= 108 && p.x < 358) return kChooseButton;
    if (p.x >= 372 && p.x < 492) return kQuitButton;
    return kNoButton;
}

std::uint32_t button_at_pixel(int x, int y, std::uint32_t dpi) { return button_at(to_dips(x, y, dpi)); }

Effects mouse_move(State& s, int x, int y) {
    const std::uint32_t over = button_at_pixel(x, y, s.dpi);
    // Repaint only when the hovered button changes.
    if (over == s.hovered) return {};
    s.hovered = over;
    return {.repaint = true};
}

Effects mouse_down(State& s, int x, int y) {
    s.pressed = button_at_pixel(x, y, s.dpi);
    // The mouse is captured on every press so the release arrives even outside the window.
    return {.repaint = true, .capture = true};
}

Effects mouse_up(State& s, int x, int y) {
    const std::uint32_t over = button_at_pixel(x, y, s.dpi);
    // An action needs the release over the same button that was pressed and not busy; the pressed
    // state is cleared either way.
    if (over != kNoButton && over == s.pressed && !s.busy) s.pending = over == kChooseButton ? Action::Pick : Action::Quit;
    s.pressed = kNoButton;
    return {.repaint = true, .release_capture = true};
}

void key_down(State& s, Key key) {
    if (s.busy) return;
    if (key == Key::Escape) s.pending = Action::Quit;
    if (key == Key::Enter) s.pending = Action::Pick;
}

void close_request(State& s) {
    if (!s.busy) s.pending = Action::Quit;
}

// Any id but the environment's finishes, busy or not.
void timer(State& s, std::uint32_t id) { s.pending = id == kEnvironmentTimer ? Action::PickFromEnvironment : Action::Finish; }

bool hand_cursor(const State& s, int x, int y) { return !s.busy && button_at_pixel(x, y, s.dpi) != kNoButton; }

void begin_check(State& s, std::string_view path) {
    s.status = StatusKind::Checking;
    s.status_text = fmt::format("Checking {}\u2026", path);
    s.busy = true;
}

bool end_check(State& s, const game::Check& result) {
    if (!result) {
        s.status = StatusKind::Error;
        s.status_text = result.error();
        // A failed check frees the buttons again; clearing the hover avoids a stale highlight from
        // before the check.
        s.busy = false;
        s.hovered = kNoButton;
        return false;
    }
    s.status = StatusKind::Found;
    s.status_text = fmt::format("Found: {}. Starting\u2026", result->description);
    // Stays busy so no second pick starts while the finish timer runs.
    s.busy = true;
    s.found = *result;
    return true;
}

Rgba status_colour(StatusKind kind) {
    switch (kind) {
    case StatusKind::Message: return {1, 0.78f, 0.36f, 1};
    case StatusKind::Error: return {1, 0.45f, 0.42f, 1};
    case StatusKind::Found: return {0.45f, 0.86f, 0.55f, 1};
    case StatusKind::None:
    case StatusKind::Checking: break;
    }
    // None and Checking share the grey.
    return {0.62f, 0.65f, 0.72f, 1};
}

ButtonLook choose_button_look(const State& s) {
    ButtonLook look{{108, 398, 358, 444}, Rgba{0.969f, 0.635f, 0.11f, 1}, std::nullopt};
    const bool hovered = s.hovered == kChooseButton && !s.busy;
    // While busy, the fill fades to alpha 0.45 and hovering is ignored; a press on the hovered
    // button shrinks it by 1 DIP on each side.
    if (s.busy) look.fill = Rgba{0.969f, 0.635f, 0.11f, 0.45f};
    else if (hovered) look.fill = Rgba{1, 0.725f, 0.255f, 1};
    if (hovered && s.pressed == kChooseButton) look.rect = {109, 399, 357, 443};
    return look;
}

ButtonLook quit_button_look(const State& s) {
    ButtonLook look{{372, 398, 492, 444}, std::nullopt, Rgba{0.25f, 0.27f, 0.34f, 1}};
    if (s.hovered == kQuitButton && !s.busy) look.fill = Rgba{0.17f, 0.19f, 0.25f, 1};
    return look;
}

Picture glow_picture(float scale) {
    Picture p;
    // At least 1 x 1; scale 1.5 gives 900 x 450.
    p.width = std::max(1, static_cast<int>(std::lround(kWidth * scale)));
    p.height = std::max(1, static_cast<int>(std::lround(300 * scale)));
    p.pixels.resize(std::size_t(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // Each pixel centre is mapped back to DIPs and divided by the ellipse radii, so the
            // distance is 1 on the edge; alpha falls linearly from 0.2 at the centre to 0 at and
            // beyond the edge.
            const float dx = ((float(x) + 0.5f) / scale - 300) / 330, dy = ((float(y) + 0.5f) / scale - 118) / 150;
            const float a = 0.2f * (1 - std::min(1.0f, std::sqrt(dx * dx + dy * dy)));
            const auto c = [&](float v) { return static_cast<std::uint32_t>(std::lround(v * a * 255)); };
            // Every channel is multiplied by the alpha (premultiplied), with 0.11 in the low byte
            // and the alpha itself in the top byte.
            p.pixels[std::size_t(y) * p.width + x] = c(0.11f) | c(0.635f) << 8 | c(0.969f) << 16 | c(1) << 24;
        }
    return p;
}

std::string choose_font(const std::function<bool(std::string_view)>& installed, std::string_view first_installed) {
    for (std::string_view family : {"Segoe UI", "Tahoma"})
        if (installed(family)) return std::string(family);
    return std::string(first_installed);
}

std::vector<std::uint8_t> logo_png() {
    constexpr int kW = 512, kH = 201, kCell = 9;
    constexpr std::string_view kName = "BRAKMOOR";
    // The name in the pixel font, one pixel a cell, then drawn in blocks of 9 x 9.
    pixel_font::PixelImage glyphs(static_cast<int>(kName.size()) * 6, 8);
    pixel_font::draw_text(glyphs, 0, 0, kName, 0x00FFFFFF);
    std::vector<std::uint32_t> px(std::size_t(kW) * kH, 0);  // red in the low byte, alpha on top
    const auto put = [&](int x, int y, float r, float g, float b, float a) {
        if (x < 0 || y < 0 || x >= kW || y >= kH) return;
        const auto c = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
        px[std::size_t(y) * kW + x] = c(r) | c(g) << 8 | c(b) << 16 | c(a) << 24;
    };
    // 48 glyph columns times 9 less one cell is 423, so left = (512 - 423) / 2 = 44.
    const int text_w = glyphs.width * kCell - kCell, left = (kW - text_w) / 2, top = 40;
    // The shadow pass runs first, offset by 5, so the letters drawn second cover it.
    for (int pass = 0; pass < 2; ++pass)  // the shadow, then the letters
        for (int gy = 0; gy < glyphs.height; ++gy)
            for (int gx = 0; gx < glyphs.width; ++gx) {
                if (!glyphs.pixels[std::size_t(gy) * glyphs.width + gx]) continue;
                for (int y = 0; y < kCell; ++y)
                    for (int x = 0; x < kCell; ++x) {
                        const int X = left + gx * kCell + x, Y = top + gy * kCell + y;
                        if (pass == 0) {
                            put(X + 5, Y + 5, 0.05f, 0.03f, 0.02f, 0.8f);
                        } else {
                            // t runs from 0 at the top row to just under 1 at the bottom: green
                            // goes from 0.80 to about 0.45, blue from 0.30 to about 0.08.
                            const float t = float(Y - top) / float(glyphs.height * kCell);  // amber to deep orange
                            put(X, Y, 1.0f, 0.80f - 0.35f * t, 0.30f - 0.22f * t, 1);
                        }
                    }
            }
    // Two racing stripes under the name, thinning to the right.
    for (int stripe = 0; stripe < 2; ++stripe) {
        // The stripes start 14 below the glyphs' 72 rows: y = 126 and 140.
        const int y0 = top + 8 * kCell + 14 + stripe * 14;
        for (int x = left; x < left + text_w; ++x) {
            const float t = float(x - left) / float(text_w);
            // 6 * t stays under 6, so the thickness goes from 8 to 3 while alpha falls from 1
            // toward 0.4.
            const int thickness = 8 - static_cast<int>(6 * t);
            for (int y = 0; y < thickness; ++y)
                put(x, y0 + y, stripe ? 0.9f : 0.97f, stripe ? 0.32f : 0.64f, stripe ? 0.08f : 0.11f, 1 - 0.6f * t);
        }
    }
    // These words hold red in the low byte, unlike the glow's layout, and the alpha is kept in the
    // PNG.
    return png::write_png(kW, kH, px, png::Alpha::Keep);
}

#if !defined(_WIN32)
// Off Windows there is no window, so the player is never asked.
std::optional<game::GameLocation> run(const std::optional<std::string>&,
                                      const std::function<game::Check(const std::filesystem::path&)>&,
                                      const std::function<void(const std::string&)>&) {
    return std::nullopt;
}
#endif

}  // namespace qv::welcome
