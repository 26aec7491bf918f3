/*
 * Tests the settings overlay on a three-page sample menu. It covers key byte sequences and cursor
 * moves, value stepping, groups, text editing, the number and text helpers, layout scales,
 * scrolling, and the composed panel and badge. The save helper writes composed images as PNGs over
 * a checkerboard so they can be inspected.
 */
#include "overlay.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "png.hpp"
#include "testing.hpp"

namespace qv::overlay {
namespace {

// Builds an Option row with generated help text. A level above 0 places it inside the groups above
// it.
MenuOption option(std::string id, std::string label, Value v, uint32_t level = 0) {
    MenuOption o;
    o.id = std::move(id);
    o.label = std::move(label);
    o.help = "Changes " + o.label + ".";
    o.level = level;
    o.value = std::move(v);
    return o;
}

MenuOption section(std::string title) {
    MenuOption o;
    o.kind = RowKind::Section;
    o.label = std::move(title);
    return o;
}

// A group starts closed because open defaults to false, so the rows under it begin hidden.
MenuOption group(std::string label, uint32_t level = 0) {
    MenuOption o;
    o.kind = RowKind::Group;
    o.label = std::move(label);
    o.help = "Shows or hides the " + o.label + " settings.";
    o.level = level;
    return o;
}

// The DISPLAY row indexes the tests rely on: 0 and 3 are sections, 1 is the mode, 2 the aspect, 4
// the render scale, 5 the gamma, 6 the Advanced group, 7 and 8 are its level-1 options, 9 the
// nested More group, 10 its level-2 option, 11 the profile name and 12 the save action.
std::vector<MenuPage> sample_pages() {
    MenuPage display{"DISPLAY", {}, 0};
    display.rows = {
        section("WINDOW"),
        option("display.mode", "Window mode", Choice{{"Windowed", "Borderless", "Exclusive"}, 0}),
        option("display.aspect", "Aspect", Choice{{"Auto", "16:9", "21:9", "32:9", "4:3"}, 0}),
        section("GRAPHICS"),
        option("graphics.render_scale", "Render scale", Integer{100, 50, 200, 10, "%"}),
        option("graphics.gamma", "Gamma", Real{0.5f, 0.0f, 1.0f, 0.1f, 0.3f}),
        group("Advanced"),
        option("graphics.filter", "Texture filter", Choice{{"Nearest", "Bilinear", "As the game asks"}, 2}, 1),
        option("graphics.depth", "Depth buffer", Choice{{"Off", "On"}, 1}, 1),
        group("More", 1),
        option("graphics.precise", "Precise geometry", Choice{{"Off", "On"}, 0}, 2),
        option("profile.name", "Profile name", Text{"race"}),
        option("profile.save", "Save profile", Action{"SAVE NOW"}),
    };
    MenuPage sound{"SOUND", {}, 0};
    sound.rows = {option("sound.volume", "Volume", Integer{80, 0, 100, 5, "%"}),
                  option("sound.music", "CD music", Choice{{"Off", "On"}, 1})};
    MenuPage crt{"CRT", {}, 0};
    MenuOption list;
    list.kind = RowKind::List;
    list.label = "SHADERS";
    list.help = "Pick a shader.";
    crt.rows = {option("crt.on", "CRT shader", Choice{{"Off", "On"}, 1}), list};
    // Fills CRT rows 2 to 15 with Shader 1 to 14, so row 9 is Shader 8. Only the fourth shader
    // reads IN USE.
    for (int i = 0; i < 14; ++i)
        crt.rows.push_back(option("crt.shader" + std::to_string(i), "Shader " + std::to_string(i + 1),
                                  Action{i == 3 ? "IN USE" : "USE"}));
    return {display, sound, crt};
}

// A pixel image over a dark game picture, scaled, as a PNG beside the test program.
void save(const std::string& name, const PixelImage& img, int scale) {
    const int w = img.width * scale, h = img.height * scale;
    std::vector<uint32_t> rgba(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each output pixel reads the source pixel at (x / scale, y / scale), which repeats
            // every source pixel as a scale-by-scale block.
            const uint32_t p = img.pixels[size_t(y / scale) * size_t(img.width) + size_t(x / scale)];
            const uint32_t a = p >> 24;
            // The background alternates between grey 60 and grey 90 in 16-pixel squares.
            const uint32_t bg = ((x / 16 + y / 16) % 2) ? 90 : 60;  // a checked stand-in for the game
            // This adds the background under the premultiplied channel. With alpha 222 over grey
            // 60, it adds 60 * 33 / 255 = 7.
            auto ch = [&](uint32_t c) { return c + bg * (255 - a) / 255; };
            // Moves the source's low byte to bits 16–23 and its third byte to the low byte; the
            // top byte stays zero.
            rgba[size_t(y) * size_t(w) + size_t(x)] = ch(p >> 16 & 255) | ch(p >> 8 & 255) << 8 | ch(p & 255) << 16;
        }
    const auto bytes = png::write_png(uint32_t(w), uint32_t(h), rgba);
    std::ofstream(testing::picture_path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(Overlay, ANewMenuIsClosedOnTheFirstSelectableRow) {
    const SettingsMenu m = new_menu(sample_pages());
    EXPECT_FALSE(m.open);
    EXPECT_EQ(m.page, 0u);
    EXPECT_EQ(m.row, 1u);  // row 0 is a section
}

// Key bytes in, whether each was consumed and where the cursor is afterwards.
TEST(Overlay, KeySequences) {
    struct Step {
        std::vector<uint8_t> bytes;
        bool consumed;  // of the last byte
        bool open;
        uint32_t page, row;
    };
    // Down from row 2 lands on 4 because row 3 is a section. Up from row 1 wraps to 12, the last
    // visible row, because rows 7 to 10 sit in the closed group.
    const Step steps[] = {
        {{0x1E}, false, false, 0, 1},              // closed: A reaches the game
        {{0x58}, true, true, 0, 1},                // F12 opens
        {{0xD8}, true, true, 0, 1},                // its release is consumed
        {{0xE0, 0x50}, true, true, 0, 2},          // Down
        {{0xE0, 0xD0}, true, true, 0, 2},          // its release
        {{0x50}, true, true, 0, 2},                // keypad 2 (no prefix) does not move
        {{0xE0, 0x50}, true, true, 0, 4},          // Down skips the section
        {{0xE0, 0x48}, true, true, 0, 2},          // Up
        {{0xE0, 0x48}, true, true, 0, 1},
        {{0xE0, 0x48}, true, true, 0, 12},         // Up wraps to the last selectable row
        {{0xE0, 0x50}, true, true, 0, 1},          // and Down back to the first
        {{0x0F}, true, true, 1, 0},                // Tab: next page
        {{0xE0, 0x51}, true, true, 2, 0},          // PgDn
        {{0xE0, 0x51}, true, true, 0, 1},          // PgDn on the last page wraps
        {{0xE0, 0x49}, true, true, 2, 0},          // PgUp wraps the other way
        {{0x01}, true, false, 2, 0},               // Esc closes
        {{0x81}, false, false, 2, 0},              // releases pass while closed
        {{0x58}, true, true, 2, 0},                // F12 opens again
        {{0x58}, true, false, 2, 0},               // and closes
        {{0xE0, 0x58}, false, false, 2, 0},        // an extended F12 while closed goes through
    };
    SettingsMenu m = new_menu(sample_pages());
    int n = 0;
    for (const Step& s : steps) {
        bool consumed = false;
        // Only the last byte's result is kept, so a step tests the key byte and not its 0xE0
        // prefix.
        for (uint8_t b : s.bytes) consumed = handle_key(m, b);
        EXPECT_EQ(consumed, s.consumed) << "step " << n;
        EXPECT_EQ(m.open, s.open) << "step " << n;
        EXPECT_EQ(m.page, s.page) << "step " << n;
        EXPECT_EQ(m.row, s.row) << "step " << n;
        ++n;
    }
}

TEST(Overlay, ValueSteppingByKeys) {
    SettingsMenu m = new_menu(sample_pages());
    handle_key(m, 0x58);
    auto press = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) handle_key(m, b);
    };
    // The lookup assumes the id exists; find_option's result is dereferenced without a check.
    auto value = [&](std::string_view id) { return value_text(find_option(m, id)->value); };
    press({0xE0, 0x4D});  // Right on the window mode
    EXPECT_EQ(value("display.mode"), "Borderless");
    press({0xE0, 0x4B, 0xE0, 0x4B});
    EXPECT_EQ(value("display.mode"), "Exclusive");  // wraps back
    // Two Downs from row 1 land on 4 because the section at row 3 is skipped.
    press({0xE0, 0x50, 0xE0, 0x50});               // render scale
    press({0xE0, 0x4D});
    EXPECT_EQ(value("graphics.render_scale"), "110%");
    // Twenty more presses would reach 310, but the value stops at the maximum of 200 instead of
    // wrapping the way choices do.
    for (int i = 0; i < 20; ++i) press({0xE0, 0x4D});
    EXPECT_EQ(value("graphics.render_scale"), "200%");
    press({0xE0, 0x50, 0xE0, 0x4D});  // gamma 0.5 -> 0.6
    EXPECT_EQ(value("graphics.gamma"), "0.6");
    press({0x1C});  // Enter: back to the default
    EXPECT_EQ(value("graphics.gamma"), "0.3");
    // The mode changed three times but appears once. The ids keep the order in which each first
    // changed.
    EXPECT_EQ(m.changes, (std::vector<std::string>{"display.mode", "graphics.render_scale", "graphics.gamma"}));
}

TEST(Overlay, GroupsHideTheirRowsAndCountThem) {
    SettingsMenu m = new_menu(sample_pages());
    const MenuPage& page = m.pages[0];
    EXPECT_FALSE(row_visible(page, 7));
    EXPECT_TRUE(row_visible(page, 11));  // level 0 again
    // The count for group 6 is rows 7, 8 and 10. The nested group row 9 is not counted, but its
    // option is.
    EXPECT_EQ(hidden_options(page, 6), 3);  // two options and the nested group's one
    EXPECT_EQ(hidden_options(page, 9), 1);
    handle_key(m, 0x58);
    // Four Downs from row 1 go to 2, 4, 5 and 6, which skips the section and stops on the closed
    // group.
    for (int i = 0; i < 4; ++i) handle_key(m, 0xE0), handle_key(m, 0x50);
    EXPECT_EQ(m.row, 6u);
    handle_key(m, 0x1C);  // Enter opens the group
    EXPECT_TRUE(m.pages[0].rows[6].open);
    EXPECT_TRUE(row_visible(m.pages[0], 7));
    EXPECT_FALSE(row_visible(m.pages[0], 10));  // the nested group is still closed
    handle_key(m, 0xE0), handle_key(m, 0x4B);  // Left closes it
    EXPECT_FALSE(m.pages[0].rows[6].open);
}

TEST(Overlay, TextRowsTakeTypingAndTheLetterRing) {
    SettingsMenu m = new_menu(sample_pages());
    m.open = true;
    m.row = 11;  // profile name "race"
    // The press and its release are both sent. The shown value afterwards reads rac_.
    for (uint8_t b : {0x0E, 0x8E}) handle_key(m, b);  // Backspace
    EXPECT_EQ(value_text(find_option(m, "profile.name")->value), "rac_");
    handle_key(m, 0x30);  // b
    handle_key(m, 0xB0);
    EXPECT_EQ(std::get<Text>(find_option(m, "profile.name")->value).text, "racb");
    Text t{"a"};
    Value v = t;
    // Stepping down removes the last letter, even when that leaves the text empty.
    EXPECT_TRUE(step_value(v, -1));
    EXPECT_EQ(std::get<Text>(v).text, "");
    v = Text{"a"};
    step_value(v, 1);
    EXPECT_EQ(std::get<Text>(v).text, "b");
    v = Text{"x_"};
    // Stepping up from a trailing underscore drops the underscore and gives x.
    step_value(v, 1);
    EXPECT_EQ(std::get<Text>(v).text, "x");
    v = Text{std::string(24, 'a')};
    m.pages[0].rows[11].value = v;
    // The typed a is not added: the text is already 24 characters long and stays that length.
    handle_key(m, 0x1E);
    EXPECT_EQ(std::get<Text>(find_option(m, "profile.name")->value).text.size(), 24u);
    handle_key(m, 0xE0), handle_key(m, 0x53);  // Delete empties it
    EXPECT_EQ(std::get<Text>(find_option(m, "profile.name")->value).text, "");
}

TEST(Overlay, NumbersAndTexts) {
    EXPECT_EQ(format_number(0.5f, 0.1f), "0.5");
    // The step 0.01 gives two decimals, and the rounded negative shows no minus sign.
    EXPECT_EQ(format_number(-0.001f, 0.01f), "0.00");
    EXPECT_EQ(format_number(1.25f, 0.0f), "1.25");
    EXPECT_EQ(format_number(3.0f, 1.0f), "3");
    // A step of 0.00001 still yields only four decimals.
    EXPECT_EQ(format_number(0.12345f, 0.00001f), "0.1235");
    // The cut keeps four characters and adds the UTF-8 horizontal ellipsis, so the result is five
    // characters wide.
    EXPECT_EQ(ellipsize("ABCDEFGHIJ", 5), "ABCD\xE2\x80\xA6");
    EXPECT_EQ(ellipsize("ABC", 5), "ABC");
    EXPECT_EQ(value_width("Render scale", 1), 35);
    // A very long label still leaves a value width of 4.
    EXPECT_EQ(value_width(std::string(60, 'x'), 0), 4);
    EXPECT_EQ(wrap("one two three", 7), (std::vector<std::string>{"one two", "three"}));
}

TEST(Overlay, LayoutScales) {
    const SettingsMenu m = new_menu(sample_pages());
    EXPECT_EQ(layout(m, 1920, 1080).scale, 2);
    EXPECT_EQ(layout(m, 3840, 2160).scale, 4);
    // 1280 x 720 still gets scale 2, while 640 x 480 drops to 1.
    EXPECT_EQ(layout(m, 1280, 720).scale, 2);
    EXPECT_EQ(layout(m, 640, 480).scale, 1);
    // A 300 x 400 window is too small for the full panel even at scale 1, so the layout marks it
    // truncated.
    const Layout small = layout(m, 300, 400);
    EXPECT_TRUE(small.truncated);
    EXPECT_EQ(small.scale, 1);
    const Layout l = layout(m, 1920, 1080);
    EXPECT_FALSE(l.truncated);
    EXPECT_EQ(l.panel_width, 355);
    // The panel is content + 81 tall. The composed image adds 2 to each dimension for the shadow,
    // which gives 357 and content + 83.
    EXPECT_EQ(l.panel_height, l.content + 81);
    EXPECT_GE(l.content, l.base);
    EXPECT_LE(l.content, l.base + 110);
    EXPECT_EQ(badge_scale(1080), 2);
    EXPECT_EQ(badge_scale(2160), 4);
    EXPECT_EQ(badge_scale(480), 1);
}

TEST(Overlay, ThirtyRowsInAContentOf220Scroll) {
    // With 19 rows fitting, selected row 25 gives first 6, so rows 6 to 24 are drawn and the
    // selected row is the last one. Row 30 likewise gives first 11 = 30 − 19.
    EXPECT_EQ(scroll_rows(30, 220, 25), (Scroll{6, 19}));
    EXPECT_EQ(scroll_rows(30, 220, 1), (Scroll{0, 19}));
    EXPECT_EQ(scroll_rows(30, 220, 30), (Scroll{11, 19}));
}

TEST(Overlay, PanelsAndBadgesAsPictures) {
    SettingsMenu m = new_menu(sample_pages());
    m.open = true;
    m.pages[0].rows[6].open = true;
    m.row = 4;
    m.status = "Saved";
    const Layout l = layout(m, 1920, 1080);
    const PixelImage panel = compose_panel(m, l);
    EXPECT_EQ(panel.width, 357);
    EXPECT_EQ(panel.height, l.content + 83);
    // The background: RGB(8, 10, 16) at 222, premultiplied (blue in the low byte).
    const uint32_t bg = panel.pixels[size_t(panel.height - 20) * 357 + 300];
    EXPECT_EQ(bg >> 24, 222u);
    // The blue byte is 16 * 222 premultiplied with rounding: (3552 + 127) / 255 = 14.
    EXPECT_EQ(bg & 255, (16u * 222 + 127) / 255);
    // The border and the shadow.
    EXPECT_EQ(panel.pixels[0], 0xFF424A5Cu);
    // Column 356 is outside the 355-pixel panel, so row 10 there lies in the shadow.
    EXPECT_EQ(panel.pixels[size_t(10) * 357 + 356] >> 24, 110u);
    save("overlay-display.png", panel, l.scale);

    change_page(m, 2);
    // Row 9 on the CRT page is Shader 8 inside the list. Composing the panel is what stores
    // visible_list_rows.
    m.row = 9;
    save("overlay-crt.png", compose_panel(m, l), l.scale);
    EXPECT_GE(m.visible_list_rows, 1u);

    const PixelImage badge = compose_badge("F12 / BACK: SETTINGS", 0xFFFFFF);
    // Twenty characters at 6 pixels each, plus 7, gives 127. Empty text still gives a width of 8.
    EXPECT_EQ(badge.width, 6 * 20 + 7);
    EXPECT_EQ(badge.height, 13);
    EXPECT_EQ(badge.pixels[0], 0xA0000000u);
    EXPECT_EQ(compose_badge("", 0xFFFFFF).width, 8);
    save("overlay-badge.png", badge, 4);
}

}  // namespace
}  // namespace qv::overlay
