// The first-run window: shown when no copy of the game was found, it asks the player for the
// game's folder ("Where is your game?"), checks the folder picked with the game finder's probe,
// and hands back the location found. This part is the window's portable model: its state, what
// each message does to it, the hit testing of its two buttons in device-independent pixels
// (DIPs, 1/96 inch), the DPI arithmetic, the colours of its painting and its logo picture; the
// window itself is first_run_win32.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locate.hpp"

namespace qv::welcome {

enum class StatusKind : std::uint8_t { None = 0, Message = 1, Checking = 2, Error = 3, Found = 4 };
enum class Action : std::uint8_t { None = 0, Pick = 1, Quit = 2, Finish = 3, PickFromEnvironment = 4 };

inline constexpr std::uint32_t kChooseButton = 0, kQuitButton = 1, kNoButton = 2;
inline constexpr std::uint32_t kFinishTimer = 1, kEnvironmentTimer = 2;
inline constexpr std::uint32_t kFinishMilliseconds = 1200, kEnvironmentMilliseconds = 1000;
// The fixed layout, in DIPs.
inline constexpr float kWidth = 600, kHeight = 520;

struct State {
    StatusKind status = StatusKind::None;
    std::string status_text;
    std::uint32_t dpi = 96;  // at least 96
    bool busy = false;
    std::uint32_t hovered = kNoButton;
    std::uint32_t pressed = kNoButton;
    Action pending = Action::None;
    std::optional<game::GameLocation> found;
};

// Not busy, nothing hovered or pressed; the finder's message (amber) when there is one.
State initial_state(const std::optional<std::string>& message, std::uint32_t dpi);

// The client area in pixels at a DPI: trunc(600 x dpi / 96) by trunc(520 x dpi / 96).
struct PixelSize {
    int width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};
PixelSize client_pixels(std::uint32_t dpi);
// The window's top-left corner centred on a screen (whole pixels).
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
Point centred(int screen_width, int screen_height, int window_width, int window_height);

// A pixel position in DIPs (times 96 / dpi), and the button there: 0 at 108 <= x < 358,
// 1 at 372 <= x < 492, both at 398 <= y < 444; else kNoButton.
struct Dips {
    float x = 0, y = 0;
};
Dips to_dips(int x, int y, std::uint32_t dpi);
std::uint32_t button_at(Dips p);
std::uint32_t button_at_pixel(int x, int y, std::uint32_t dpi);

// What the window does after a message, besides the state change.
struct Effects {
    bool repaint = false;
    bool capture = false;          // capture the mouse
    bool release_capture = false;  // end the capture
    bool operator==(const Effects&) const = default;
};
Effects mouse_move(State& state, int x, int y);
Effects mouse_down(State& state, int x, int y);
Effects mouse_up(State& state, int x, int y);
// Esc (quit) and Enter (pick) when not busy; other keys do nothing.
enum class Key : std::uint8_t { Escape, Enter, Other };
void key_down(State& state, Key key);
// The title bar's close button or Alt+F4: quit unless busy (the window is never closed by it).
void close_request(State& state);
// A timer fired: the environment's timer picks its folder, any other finishes.
void timer(State& state, std::uint32_t id);
// Whether the cursor is the hand there.
bool hand_cursor(const State& state, int x, int y);

// A folder under test: "Checking {}…", busy.
void begin_check(State& state, std::string_view path);
// The probe's answer: an error (red, not busy, nothing hovered), or "Found: {}. Starting…"
// (green, busy); true when the finish timer is to start.
bool end_check(State& state, const game::Check& result);

// Painting, colours as red, green, blue, alpha from 0 to 1; rectangles in DIPs.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Rgba&) const = default;
};
struct Rect {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};
Rgba status_colour(StatusKind kind);
struct ButtonLook {
    Rect rect;
    std::optional<Rgba> fill;
    std::optional<Rgba> outline;  // stroke 1.5
    bool operator==(const ButtonLook&) const = default;
};
ButtonLook choose_button_look(const State& state);
ButtonLook quit_button_look(const State& state);

// The texts of the window.
inline constexpr std::string_view kTitle = "Where is your game?";
inline constexpr std::string_view kExplanation =
    "Brakmoor runs from your own copy of the original game. Choose the folder that holds it: the CD image (.mds, "
    ".cue or .iso, with the CD music) or the DOS game installed on disk.";
inline constexpr std::string_view kChooseLabel = "Choose game folder\u2026";
inline constexpr std::string_view kQuitLabel = "Quit";
inline constexpr std::string_view kNote = "Your game files are only read, never changed.";
inline constexpr std::string_view kCannotOpen =
    "Brakmoor runs from your own copy of the game: start it with --disc and the CD image or the game's folder, or "
    "set [game] path in data\\settings.ini.";

// The glow behind the logo, (0, 0)-(600, 300) DIPs at `scale` pixels a DIP: a radial gradient
// centred at (300, 118) with radii 330 by 150, from (0.969, 0.635, 0.11) at alpha 0.2 in the
// centre to alpha 0 at the edge; premultiplied B8G8R8A8 words (blue in the low byte). Made as a
// picture because Direct2D implementations differ in how they blend translucent gradient stops.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
};
Picture glow_picture(float scale);
// The font family of the window's texts: "Segoe UI", else "Tahoma", else the first installed one.
std::string choose_font(const std::function<bool(std::string_view)>& installed, std::string_view first_installed);

// The logo: a 512 x 201 picture with alpha, as PNG bytes.
std::vector<std::uint8_t> logo_png();

// The window (Windows): shows it with the finder's message, runs its loop on this thread and
// returns the location the probe accepted for the folder the player picked, or none when the
// player quit or the window could not be made ("first-run window: {}" goes to `info`, and the
// message box tells the player how to start the program instead). QV_WELCOME_PICK names a folder
// that is checked a second after the window opens, without the picker. Elsewhere: none.
std::optional<game::GameLocation> run(const std::optional<std::string>& message,
                                      const std::function<game::Check(const std::filesystem::path&)>& probe,
                                      const std::function<void(const std::string&)>& info);

}  // namespace qv::welcome
