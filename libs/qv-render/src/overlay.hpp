// The settings overlay: the pages and rows it shows (the application fills them from its
// settings), its key handling, navigation and value stepping, its layout, and the panel and
// badges composed into pixel images in the pixel font. Only the final scaled draw onto the back
// buffer is Direct2D (overlay_draw_win32). Every operation here runs with the SettingsOverlay's
// mutex held by its caller (see the lock order in display.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pixel_font.hpp"

namespace qv::overlay {

using pixel_font::PixelImage;

struct Choice {
    std::vector<std::string> choices;
    uint32_t index = 0;
};
struct Integer {
    int64_t value = 0, minimum = 0, maximum = 0, step = 1;
    std::string unit;
};
struct Real {
    float value = 0, minimum = 0, maximum = 1, step = 0.1f, default_value = 0;
};
struct Action {
    std::string label;
};
struct Text {
    std::string text;
};
using Value = std::variant<Choice, Integer, Real, Action, Text>;

enum class RowKind : uint8_t { Option, Section, Group, List };

struct MenuOption {
    RowKind kind = RowKind::Option;
    std::string id;     // options only
    std::string label;  // the title of sections and lists
    std::string help;
    uint32_t level = 0;
    Value value{};
    bool disabled = false;
    bool open = false;  // groups
};

struct MenuPage {
    std::string title;
    std::vector<MenuOption> rows;
    uint32_t list_page = 0;
};

struct SettingsMenu {
    std::optional<std::chrono::steady_clock::time_point> hint_deadline;
    std::vector<MenuPage> pages;
    std::vector<std::string> changes;
    std::string status;
    uint32_t page = 0;
    uint32_t row = 0;
    uint32_t visible_list_rows = 0;
    bool open = false;
    bool prefix = false;
};

// The block shared by the application (key filter, settings) and present.
struct SettingsOverlay {
    std::mutex mutex;
    SettingsMenu menu;
};

SettingsMenu new_menu(std::vector<MenuPage> pages);
// One keyboard byte (0xE0 before an extended key, bit 7 on release); true when consumed.
bool handle_key(SettingsMenu& menu, uint8_t byte);
MenuOption* find_option(SettingsMenu& menu, std::string_view id);
std::optional<uint32_t> list_start_index(const MenuPage& page);
bool row_visible(const MenuPage& page, uint32_t row);
bool row_selectable(const MenuPage& page, uint32_t row);
void change_page(SettingsMenu& menu, int step);
void move_row(SettingsMenu& menu, int step);
void change_row(SettingsMenu& menu, int step);
void activate(SettingsMenu& menu);
// Steps an option's value; true when it changed.
bool step_value(Value& value, int step);

std::string value_text(const Value& value);
int value_width(std::string_view label, uint32_t level);
std::string ellipsize(std::string_view text, size_t width);
std::string format_number(float value, float step);
std::vector<std::string> wrap(std::string_view text, size_t width);
// Characters without a glyph become '?'; the others stay as written.
std::string font_safe_text(std::string_view text);

// Rows shown when the page's rows are taller than the content: the first shown (from 0) and
// how many, with selected the position of the selected row among the drawn rows (from 1).
struct Scroll {
    size_t first = 0;
    size_t count = 0;
    bool operator==(const Scroll&) const = default;
};
Scroll scroll_rows(size_t rows, int content, size_t selected);
// Options a closed group hides (counted in its row).
int hidden_options(const MenuPage& page, uint32_t group);

struct Layout {
    int scale = 1;
    int base = 11;     // content heights in font pixels
    int full = 11;
    int content = 11;
    int panel_width = 355;
    int panel_height = 92;
    bool truncated = false;
};
// The hint badge's scale for a window height (s0 of the layout).
int badge_scale(uint32_t window_height);
Layout layout(const SettingsMenu& menu, uint32_t window_width, uint32_t window_height);

// The panel of the open overlay, (355 + 2) x (content + 83) pixels with its shadow; stores the
// visible list rows in the menu.
PixelImage compose_panel(SettingsMenu& menu, const Layout& layout);
// A badge: the text in the colour (0x00BBGGRR) on black at 160.
PixelImage compose_badge(std::string_view text, uint32_t color);

}  // namespace qv::overlay
