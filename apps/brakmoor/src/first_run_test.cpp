/*
 * Tests the first-run window's platform-free logic, with no window created. Sizes and positions
 * are worked out from the DPI, and mouse coordinates are hit-tested against the two buttons. A
 * State value is driven through mouse, key, close and timer events, and each event is checked for
 * the Effects it returns and the pending Action it sets. The tests also check each button's look
 * in each state, the glow picture's pixels and the font choice. The embedded logo is checked as a
 * PNG, both by reading its header and by decoding it with Python's Pillow.
 */
#include "first_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing.hpp"

namespace qv::welcome {
namespace {

// The client area is 600 by 520 DIPs, and every pixel value here is that size scaled by dpi / 96.
TEST(FirstRunWindow, DpiArithmeticAndHitTesting) {
    EXPECT_EQ(client_pixels(96), (PixelSize{600, 520}));
    EXPECT_EQ(client_pixels(144), (PixelSize{900, 780}));
    EXPECT_EQ(client_pixels(120), (PixelSize{750, 650}));
    // 600 * 97 / 96 = 606.25 and 520 * 97 / 96 = 525.4, so the fractions are dropped rather than
    // rounded.
    EXPECT_EQ(client_pixels(97), (PixelSize{606, 525}));  // truncated
    // Each coordinate is half the leftover space: (1024 - 616) / 2 = 204, and (768 - 559) / 2 =
    // 104.5, which truncates to 104.
    EXPECT_EQ(centred(1024, 768, 616, 559), (Point{204, 104}));
    // A window larger than the screen is not clamped, so its position goes negative.
    EXPECT_EQ(centred(800, 600, 1000, 700), (Point{-100, -50}));

    // Dividing by dpi / 96 = 1.5 gives 300 / 1.5 = 200 and 620 / 1.5 ≈ 413.33.
    const Dips d = to_dips(300, 620, 144);
    EXPECT_FLOAT_EQ(d.x, 200);
    EXPECT_NEAR(d.y, 413.333, 0.001);
    struct Case {
        int x, y;
        std::uint32_t dpi, button;
    };
    // At 96 DPI, Choose covers x 108 to 357 and y 398 to 443, and Quit covers x 372 to 491. The
    // left and top edges are inside and the right and bottom edges are outside. At 144 DPI pixels
    // are divided by 1.5: 536 gives 357.3 (Choose), 537 gives 358 (nothing) and 558 gives 372
    // (Quit).
    for (const Case& c : {Case{300, 620, 144, kChooseButton}, Case{200, 413, 96, kChooseButton},
                          Case{108, 398, 96, kChooseButton}, Case{107, 398, 96, kNoButton},
                          Case{357, 443, 96, kChooseButton}, Case{358, 420, 96, kNoButton},
                          Case{108, 444, 96, kNoButton}, Case{108, 397, 96, kNoButton},
                          Case{372, 398, 96, kQuitButton}, Case{491, 443, 96, kQuitButton},
                          Case{492, 420, 96, kNoButton}, Case{365, 420, 96, kNoButton},
                          Case{536, 597, 144, kChooseButton}, Case{537, 597, 144, kNoButton},
                          Case{558, 597, 144, kQuitButton},
                          Case{700, 650, 144, kQuitButton}, Case{300, 620, 96, kNoButton},
                          Case{300, 420, 50, kChooseButton} /* below 96 counts as 96 */})
        EXPECT_EQ(button_at_pixel(c.x, c.y, c.dpi), c.button) << c.x << "," << c.y << " at " << c.dpi;
}

TEST(FirstRunWindow, ClicksNeedPressAndReleaseOnTheSameButton) {
    struct Case {
        const char* name;
        std::pair<int, int> down, up;
        bool busy;
        Action pending;
    };
    // At 96 DPI these points fall inside Choose, inside Quit and outside both buttons.
    const std::pair<int, int> choose{200, 420}, quit{400, 420}, nowhere{20, 20};
    for (const Case& c : {Case{"choose", choose, choose, false, Action::Pick},
                          Case{"quit", quit, quit, false, Action::Quit},
                          Case{"choose, released elsewhere", choose, nowhere, false, Action::None},
                          Case{"quit, released on choose", quit, choose, false, Action::None},
                          Case{"pressed nowhere, released on choose", nowhere, choose, false, Action::None},
                          Case{"choose while busy", choose, choose, true, Action::None}}) {
        SCOPED_TRACE(c.name);
        State s = initial_state(std::nullopt, 96);
        s.busy = c.busy;
        // A press always asks for a repaint and mouse capture, and a release always asks for a
        // repaint and releases the capture, whatever they hit and even while busy. Only the
        // pending action depends on the press and the release landing on the same button while not
        // busy.
        EXPECT_EQ(mouse_down(s, c.down.first, c.down.second), (Effects{.repaint = true, .capture = true}));
        EXPECT_EQ(mouse_up(s, c.up.first, c.up.second), (Effects{.repaint = true, .release_capture = true}));
        EXPECT_EQ(s.pending, c.pending);
        EXPECT_EQ(s.pressed, kNoButton);
    }
}

TEST(FirstRunWindow, HoverRepaintsOnlyOnAChangeAndSetsTheCursor) {
    State s = initial_state(std::nullopt, 144);
    // At 144 DPI, (300, 620) is (200, 413.3) in DIPs, which lies on Choose, so entering it
    // repaints. Moving within the same button changes nothing and returns no effects.
    EXPECT_EQ(mouse_move(s, 300, 620), (Effects{.repaint = true}));
    EXPECT_EQ(s.hovered, kChooseButton);
    EXPECT_EQ(mouse_move(s, 301, 621), Effects{});
    EXPECT_TRUE(hand_cursor(s, 300, 620));
    EXPECT_FALSE(hand_cursor(s, 10, 10));
    EXPECT_EQ(mouse_move(s, 10, 10), (Effects{.repaint = true}));
    EXPECT_EQ(s.hovered, kNoButton);
    // While busy, no button offers the hand cursor, even under the pointer.
    s.busy = true;
    EXPECT_FALSE(hand_cursor(s, 300, 620));
}

TEST(FirstRunWindow, StatesFromOpeningToFinish) {
    // A message passed in opens the window with a Message status, drawn in amber.
    State s = initial_state(std::string("Your game at X cannot be used any more (gone). Please select it again."), 96);
    EXPECT_EQ(s.status, StatusKind::Message);
    EXPECT_EQ(status_colour(s.status), (Rgba{1, 0.78f, 0.36f, 1}));  // amber before anything is clicked
    // Without a message there is no status line, and a DPI below 96 is raised to 96.
    EXPECT_EQ(initial_state(std::nullopt, 72).status, StatusKind::None);
    EXPECT_EQ(initial_state(std::nullopt, 72).dpi, 96u);

    key_down(s, Key::Enter);
    EXPECT_EQ(s.pending, Action::Pick);
    s.pending = Action::None;
    // Starting a check sets busy and shows the folder being checked.
    begin_check(s, "/games/empty");
    EXPECT_EQ(s.status_text, "Checking /games/empty\u2026");
    EXPECT_TRUE(s.busy);
    // Quitting is ignored while a folder is under test.
    key_down(s, Key::Escape);
    close_request(s);
    EXPECT_EQ(s.pending, Action::None);
    s.hovered = kChooseButton;
    // A failed check returns false, shows the error in red, clears busy and also clears the
    // hovered button.
    EXPECT_FALSE(end_check(s, std::unexpected(game::no_game_message())));
    EXPECT_EQ(s.status, StatusKind::Error);
    EXPECT_EQ(s.status_text, game::no_game_message());
    EXPECT_EQ(status_colour(s.status), (Rgba{1, 0.45f, 0.42f, 1}));
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.hovered, kNoButton);
    // The buttons work again.
    close_request(s);
    EXPECT_EQ(s.pending, Action::Quit);
    s.pending = Action::None;

    begin_check(s, "/games/brakmoor");
    const game::GameLocation found{"/games/brakmoor/game.cue", "English CD image, 8 music tracks", true,
                                   game::Language::English};
    // A found game returns true and keeps the window busy, so buttons and quitting stay off until
    // the finish timer fires.
    EXPECT_TRUE(end_check(s, found));
    EXPECT_EQ(s.status_text, "Found: English CD image, 8 music tracks. Starting\u2026");
    EXPECT_TRUE(s.busy);
    EXPECT_EQ(s.found, found);
    key_down(s, Key::Escape);
    close_request(s);
    EXPECT_EQ(s.pending, Action::None);
    // Each timer id maps to its own pending action.
    timer(s, kFinishTimer);
    EXPECT_EQ(s.pending, Action::Finish);
    timer(s, kEnvironmentTimer);
    EXPECT_EQ(s.pending, Action::PickFromEnvironment);
}

TEST(FirstRunWindow, ButtonLooks) {
    State s = initial_state(std::nullopt, 96);
    // At 96 DPI, Choose has a fill and no outline, while Quit has only an outline.
    EXPECT_EQ(choose_button_look(s), (ButtonLook{{108, 398, 358, 444}, Rgba{0.969f, 0.635f, 0.11f, 1}, std::nullopt}));
    EXPECT_EQ(quit_button_look(s), (ButtonLook{{372, 398, 492, 444}, std::nullopt, Rgba{0.25f, 0.27f, 0.34f, 1}}));
    s.hovered = kChooseButton;
    EXPECT_EQ(choose_button_look(s).fill, (Rgba{1, 0.725f, 0.255f, 1}));
    s.pressed = kChooseButton;
    // Pressing shrinks the rectangle by one DIP on each side.
    EXPECT_EQ(choose_button_look(s).rect, (Rect{109, 399, 357, 443}));
    s.busy = true;
    // Busy overrides both hover and press: the rectangle is back to normal and the base fill is
    // dimmed to alpha 0.45.
    EXPECT_EQ(choose_button_look(s), (ButtonLook{{108, 398, 358, 444}, Rgba{0.969f, 0.635f, 0.11f, 0.45f}, std::nullopt}));
    s = initial_state(std::nullopt, 96);
    s.hovered = kQuitButton;
    EXPECT_EQ(quit_button_look(s).fill, (Rgba{0.17f, 0.19f, 0.25f, 1}));
    s.busy = true;
    // While busy, Quit loses its hover fill.
    EXPECT_EQ(quit_button_look(s).fill, std::nullopt);
}

TEST(FirstRunWindow, GlowAndFont) {
    // At scale 1.5 the picture is 900 by 450 pixels, which is 600 by 300 DIPs.
    const Picture g = glow_picture(1.5f);
    ASSERT_EQ(g.width, 900);
    ASSERT_EQ(g.height, 450);
    // Converts DIP coordinates to a pixel index in the 900-wide rows. Alpha is in the top byte and
    // red in the byte below it.
    const auto at = [&](float x, float y) { return g.pixels[size_t(y * 1.5f) * 900 + size_t(x * 1.5f)]; };
    EXPECT_EQ(at(300, 118) >> 24, 51u);                 // alpha 0.2 in the centre
    // 0.969 * 0.2 * 255 ≈ 49.4, which truncates to 49.
    EXPECT_EQ((at(300, 118) >> 16) & 0xFF, 49u);        // red 0.969, premultiplied
    EXPECT_EQ(at(300, 118 + 75) >> 24, 25u);            // half way to the edge
    EXPECT_EQ(at(5, 5), 0u);                            // outside the ellipse
    EXPECT_EQ(at(599, 10), 0u);
    // Builds a predicate for which only the named family counts as installed. choose_font takes
    // Segoe UI, then Tahoma, and otherwise falls back to the given name.
    const auto only = [](std::string_view name) { return [name](std::string_view f) { return f == name; }; };
    EXPECT_EQ(choose_font(only("Segoe UI"), "Arial"), "Segoe UI");
    EXPECT_EQ(choose_font(only("Tahoma"), "Arial"), "Tahoma");
    EXPECT_EQ(choose_font(only("none"), "DejaVu Sans"), "DejaVu Sans");
}

TEST(FirstRunWindow, LogoIsA512By201PngWithAlpha) {
    const auto png = logo_png();
    // A PNG's 8-byte signature plus its 25-byte IHDR chunk come to 33 bytes.
    ASSERT_GT(png.size(), 33u);
    const auto be32 = [&](size_t at) { return uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
    // In the IHDR chunk, the width and height are big-endian values at bytes 16 and 20.
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 201u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
    // Pillow decodes the logo with a separate decoder. When no such Python is found, the error
    // explains why.
    const auto python = testing::python_with_pillow();
    ASSERT_TRUE(python) << python.error();
    testing::TempDir dir;
    testing::write_file(dir / "logo.png", png);
    auto r = testing::run(fmt::format("{} -c {} {}", *python,
                                      testing::shell_quote("import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                                           "print(im.size, im.mode, im.getpixel((0, 0))[3], max(p[3] for p in im.getdata()))"),
                                      testing::shell_quote((dir / "logo.png").string())));
    EXPECT_EQ(r.status, 0);
    // The top-left pixel is fully transparent and at least one pixel is fully opaque.
    EXPECT_EQ(r.output, "(512, 201) RGBA 0 255\n");
}

}  // namespace
}  // namespace qv::welcome
