/*
 * Implements a settings menu overlay: the state model, its keyboard input and its drawing in
 * software. A SettingsMenu holds pages of rows: sections, groups that can be opened and closed,
 * options with typed values, and at most one list row whose following rows are shown a page at a
 * time. Whether a row is visible depends on the groups that enclose it (`visibility`), and
 * selection, list paging and scrolling are all worked out from that. `handle_key` reads single
 * scan bytes (an 0xE0 prefix and a release bit) and calls the navigation and editing functions,
 * which add each changed option id to `changes` once. `layout` picks a scale and a content height
 * for the screen. `compose_panel` draws into a PixelImage and stores back `visible_list_rows`,
 * which later list paging in `move_row`, `change_row` and `activate` relies on.
 */
#include "overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace qv::overlay {
namespace {

using pixel_font::draw_text;

// Packs a colour as 0x00BBGGRR, with red in the low byte.
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
constexpr uint32_t kWhite = rgb(255, 255, 255);
constexpr uint32_t kGrey = rgb(120, 127, 140);
constexpr uint32_t kLabel = rgb(190, 196, 205);
constexpr uint32_t kValue = rgb(120, 186, 255);
constexpr uint32_t kValueSelected = rgb(172, 216, 255);
constexpr uint32_t kTitle = rgb(236, 239, 244);
constexpr uint32_t kRule = rgb(46, 52, 66);
constexpr uint32_t kSeparator = rgb(54, 60, 75);

size_t chars(std::string_view s) { return pixel_font::decode_utf8(s).size(); }
// Each character advances 6 px; the last character has no 1 px gap after it. "abc" is 17 px wide.
// Width counts code points, not bytes.
int text_width(std::string_view s) { return s.empty() ? 0 : int(6 * chars(s)) - 1; }
// std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t nearest(double x) { return int64_t(std::round(x)); }

// Blends a colour (0x00BBGGRR) with alpha a over the pixels of [x0, x1) x [y0, y1).
void fill(PixelImage& img, int x0, int y0, int x1, int y1, uint32_t color, uint32_t a) {
    // Clips the rectangle to the image; when the clipped rectangle is empty, the loops do nothing.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, img.width);
    y1 = std::min(y1, img.height);
    const uint32_t r = color & 255, g = color >> 8 & 255, b = color >> 16 & 255;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            uint32_t& p = img.pixels[size_t(y) * size_t(img.width) + size_t(x)];
            // Blends with rounding. a = 255 gives the source and a = 0 leaves the pixel as it is.
            // Source 255 over 0 at a = 160 gives (40800 + 127) / 255 = 160.
            const auto mix = [&](uint32_t src, uint32_t dst) { return (src * a + dst * (255 - a) + 127) / 255; };
            // In the image the low byte of a pixel is blue and bits 16–23 are red. The colour's
            // red therefore goes to bits 16–23 and its blue to the low byte.
            const uint32_t db = p & 255, dg = p >> 8 & 255, dr = p >> 16 & 255, da = p >> 24;
            // Alpha builds up as "over" compositing does. Alpha 160 over an opaque pixel stays
            // 255; over an empty pixel it becomes 160.
            p = mix(b, db) | mix(g, dg) << 8 | mix(r, dr) << 16 | (a + (da * (255 - a) + 127) / 255) << 24;
        }
}

// Both ends are included: x1 is drawn.
void hline(PixelImage& img, int x0, int x1, int y, uint32_t color) { fill(img, x0, y, x1 + 1, y + 1, color, 255); }

void record_change(SettingsMenu& m, const std::string& id) {
    // Ignores repeats, so `changes` lists each id once, in the order it was first changed.
    if (std::find(m.changes.begin(), m.changes.end(), id) == m.changes.end()) m.changes.push_back(id);
}

MenuOption* current(SettingsMenu& m) {
    // Null when the page or row index is out of range, which makes every caller do nothing.
    if (m.page >= m.pages.size()) return nullptr;
    auto& rows = m.pages[m.page].rows;
    return m.row < rows.size() ? &rows[m.row] : nullptr;
}

// Walks the rows with a stack of enclosing groups and whether each is open. A row is visible only
// if every group on the stack is open. Example: a closed group at level 0, an option at level 1
// (hidden), then an option at level 0 (visible again, because the group was popped).
std::vector<bool> visibility(const MenuPage& page) {
    std::vector<bool> visible(page.rows.size());
    std::vector<std::pair<uint32_t, bool>> groups;
    for (size_t i = 0; i < page.rows.size(); ++i) {
        const MenuOption& r = page.rows[i];
        if (r.kind == RowKind::Section) groups.clear();
        while (!groups.empty() && groups.back().first >= r.level) groups.pop_back();
        visible[i] = std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g.second; });
        // The group is pushed only after its own visibility is set, so whether it is open affects
        // only the rows after it.
        if (r.kind == RowKind::Group) groups.emplace_back(r.level, r.open);
    }
    return visible;
}

std::vector<uint32_t> selectable_rows(const MenuPage& page) {
    const auto visible = visibility(page);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < page.rows.size(); ++i)
        if (visible[i] && page.rows[i].kind != RowKind::Section) out.push_back(i);
    return out;
}

uint32_t first_selectable(const MenuPage& page) {
    const auto s = selectable_rows(page);
    // 0 when nothing can be selected, which may be a section or an invalid index.
    return s.empty() ? 0 : s.front();
}

// Maps a scan byte to a character by its offset into the matching row string; 0x10 gives top[0],
// which is 'q'. Any other byte gives 0, which callers take to mean no character.
char typed_char(uint8_t s) {
    static constexpr std::string_view digits = "1234567890-", top = "qwertyuiop", middle = "asdfghjkl",
                                      bottom = "zxcvbnm";
    if (s >= 0x02 && s <= 0x0C) return digits[s - 0x02];
    if (s >= 0x10 && s <= 0x19) return top[s - 0x10];
    if (s >= 0x1E && s <= 0x26) return middle[s - 0x1E];
    if (s >= 0x2C && s <= 0x32) return bottom[s - 0x2C];
    if (s == 0x34) return '.';
    if (s == 0x35) return '/';
    if (s == 0x39) return ' ';
    return 0;
}

// Counts every row after the list row, whether visible or not, and divides by the rows per page,
// rounding up. 25 rows at 10 per page give 3 pages. With no list row or no rows after it the
// result is 1, and a per-page value of 0 is treated as 1.
uint32_t list_page_count(const MenuPage& page, uint32_t visible_rows) {
    const auto start = list_start_index(page);
    if (!start) return 1;
    const uint32_t rows = uint32_t(page.rows.size()) - *start - 1;
    const uint32_t per = std::max(visible_rows, 1u);
    return std::max(1u, (rows + per - 1) / per);
}

// Options hidden by a closed group: option rows after it that lie deeper, up to the first row
// that does not or is a section or list row.
}  // namespace

int hidden_options(const MenuPage& page, uint32_t group) {
    int n = 0;
    for (size_t i = group + 1; i < page.rows.size(); ++i) {
        const MenuOption& r = page.rows[i];
        if (r.level <= page.rows[group].level || r.kind == RowKind::Section || r.kind == RowKind::List) break;
        if (r.kind == RowKind::Option) ++n;
    }
    return n;
}

namespace {

// Pixel heights of a page. `to_list` covers the visible rows up to and including the list row;
// `full_height` adds every visible list row; `short_height` adds at most two of them.
struct PageHeights {
    int short_height = 0, full_height = 0, to_list = 0;
};

PageHeights page_heights(const MenuPage& page) {
    const auto visible = visibility(page);
    const auto list = list_start_index(page);
    PageHeights h;
    bool first = true;
    int list_rows = 0;
    for (uint32_t i = 0; i < page.rows.size(); ++i) {
        if (!visible[i]) continue;
        if (list && i > *list) {
            ++list_rows;
            continue;
        }
        const MenuOption& r = page.rows[i];
        // Each row takes 11 px. A section or list row gets another 4 px gap, unless it is the
        // first visible row. Section, option, option, list gives 11 + 11 + 11 + 15 = 48.
        h.to_list += 11 + ((r.kind == RowKind::Section || r.kind == RowKind::List) && !first ? 4 : 0);
        first = false;
    }
    h.full_height = h.to_list + 11 * list_rows;
    h.short_height = h.to_list + 11 * std::min(list_rows, 2);
    return h;
}

}  // namespace

// `shown` is the number of 11 px rows that fit, minus one line kept for the "MORE" indicator. If
// fewer than 3 fit, capacity counts as 2, so at least one row is shown. `selected` is one-based.
// Example: content 66 px gives 6 - 1 = 5 rows; with 12 rows and selected 8 (index 7), first =
// clamp(8 - 5, 0, 7) = 3, so rows 3–7 are shown and the selection is the last of them.
Scroll scroll_rows(size_t rows, int content, size_t selected) {
    const int shown = (content / 11 >= 3 ? content / 11 : 2) - 1;
    const size_t count = std::min<size_t>(size_t(std::max(shown, 0)), rows);
    const size_t first = size_t(std::clamp(int(selected) - int(count), 0, int(rows - count)));
    return {first, count};
}

// With no pages the row stays 0 and page stays at its default.
SettingsMenu new_menu(std::vector<MenuPage> pages) {
    SettingsMenu m;
    m.pages = std::move(pages);
    if (!m.pages.empty()) m.row = first_selectable(m.pages[0]);
    return m;
}

// Searches every page and only option rows, and returns the first row whose id matches.
MenuOption* find_option(SettingsMenu& m, std::string_view id) {
    for (auto& page : m.pages)
        for (auto& r : page.rows)
            if (r.kind == RowKind::Option && r.id == id) return &r;
    return nullptr;
}

std::optional<uint32_t> list_start_index(const MenuPage& page) {
    for (uint32_t i = 0; i < page.rows.size(); ++i)
        if (page.rows[i].kind == RowKind::List) return i;
    return std::nullopt;
}

bool row_visible(const MenuPage& page, uint32_t row) {
    const auto v = visibility(page);
    return row < v.size() && v[row];
}

bool row_selectable(const MenuPage& page, uint32_t row) {
    return row_visible(page, row) && page.rows[row].kind != RowKind::Section;
}

void change_page(SettingsMenu& m, int step) {
    if (m.pages.empty()) return;
    const int n = int(m.pages.size());
    // Wraps both ways; the double modulo handles negative steps. Page 0 with step -1 of 3 pages
    // gives page 2.
    m.page = uint32_t(((int(m.page) + step) % n + n) % n);
    // The row index belongs to the old page, so it is reset to the new page's first selectable
    // row.
    m.row = first_selectable(m.pages[m.page]);
}

void move_row(SettingsMenu& m, int step) {
    if (m.page >= m.pages.size()) return;
    MenuPage& page = m.pages[m.page];
    const auto rows = selectable_rows(page);
    if (rows.empty()) return;
    // If the current row can be selected, it moves cyclically through the selectable rows.
    // Otherwise (it was hidden by closing a group, for example) it takes the nearest selectable
    // row after or before it, and wraps to the other end if there is none.
    const auto it = std::find(rows.begin(), rows.end(), m.row);
    if (it != rows.end()) {
        const int n = int(rows.size());
        m.row = rows[size_t(((int(it - rows.begin()) + step) % n + n) % n)];
    } else if (step > 0) {
        const auto next = std::find_if(rows.begin(), rows.end(), [&](uint32_t r) { return r > m.row; });
        m.row = next != rows.end() ? *next : rows.front();
    } else {
        const auto prev = std::find_if(rows.rbegin(), rows.rend(), [&](uint32_t r) { return r < m.row; });
        m.row = prev != rows.rend() ? *prev : rows.back();
    }
    // Keeps the list page on the page that holds the selection. List row 4 with 10 rows per page
    // and selected row 17 gives page (17 - 4 - 1) / 10 = 1.
    if (const auto list = list_start_index(page); list && m.row > *list)
        page.list_page = (m.row - *list - 1) / std::max(m.visible_list_rows, 1u);
}

// Returns whether the value changed, and callers record the id only when it did. A choice with
// fewer than two entries cannot change.
bool step_value(Value& value, int step) {
    if (auto* c = std::get_if<Choice>(&value)) {
        const int n = int(c->choices.size());
        if (n < 2) return false;
        c->index = uint32_t(((int(c->index) + step) % n + n) % n);
        return true;
    }
    if (auto* i = std::get_if<Integer>(&value)) {
        // Clamping keeps the value in [minimum, maximum]. At a limit a further step does not
        // change anything and returns false.
        const int64_t v = std::clamp(i->value + step * i->step, i->minimum, i->maximum);
        const bool changed = v != i->value;
        i->value = v;
        return changed;
    }
    if (auto* r = std::get_if<Real>(&value)) {
        // Real values move on a grid of n equal steps across the range, or 10 steps when step <=
        // 0. The value is first snapped to the nearest grid point and then moved one point. With
        // range 0–1, step 0.1 and value 0.33: n = 10 and k = 3, so +1 gives 0.4.
        const double span = double(r->maximum) - r->minimum;
        if (span <= 0) return false;
        const int64_t n = r->step > 0 ? std::max<int64_t>(nearest(span / r->step), 1) : 10;
        const int64_t k = nearest((double(r->value) - r->minimum) / span * double(n));
        const double v = std::clamp(double(std::clamp<int64_t>(k + step, 0, n)) * span / double(n) + r->minimum,
                                    double(r->minimum), double(r->maximum));
        // Compared as floats, so a step that rounds to the stored float does not count as a
        // change.
        const bool changed = float(v) != r->value;
        r->value = float(v);
        return changed;
    }
    // An action is never changed, but true lets the caller record its id as activated.
    if (std::holds_alternative<Action>(value)) return true;
    if (auto* t = std::get_if<Text>(&value)) {
        // Position 0 means no character, and the 41 ring characters take positions 1–41, so steps
        // wrap modulo 42. A last character that is not in the ring counts as position 0. A 'z'
        // (position 26) plus one becomes '0'; stepping to 0 removes the last character.
        static constexpr std::string_view ring = "abcdefghijklmnopqrstuvwxyz0123456789- ./_";  // after position 0
        // Empty text cannot be stepped. `activate` or typing adds the first character.
        if (t->text.empty()) return false;
        const size_t at = ring.find(t->text.back());
        const int pos = at == std::string_view::npos ? 0 : int(at) + 1;
        const int next = ((pos + step) % 42 + 42) % 42;
        t->text.pop_back();
        if (next != 0) t->text.push_back(ring[size_t(next - 1)]);
        return true;
    }
    return false;
}

void change_row(SettingsMenu& m, int step) {
    MenuOption* row = current(m);
    if (!row) return;
    MenuPage& page = m.pages[m.page];
    switch (row->kind) {
    case RowKind::Section: break;
    // Right (+1) opens a group and left (-1) closes it, rather than toggling.
    case RowKind::Group: row->open = step > 0; break;
    case RowKind::List: {
        const int n = int(list_page_count(page, m.visible_list_rows));
        // The list row steps its page with wrapping, whatever row is selected.
        page.list_page = uint32_t(((int(page.list_page) + step) % n + n) % n);
        break;
    }
    case RowKind::Option:
        if (step_value(row->value, step)) record_change(m, row->id);
        break;
    }
}

void activate(SettingsMenu& m) {
    MenuOption* row = current(m);
    if (!row) return;
    MenuPage& page = m.pages[m.page];
    if (row->kind == RowKind::Group) {
        row->open = !row->open;
    } else if (row->kind == RowKind::List) {
        page.list_page = (page.list_page + 1) % list_page_count(page, m.visible_list_rows);
    } else if (row->kind == RowKind::Option) {
        // On an option, activating sets a real back to its default, adds an 'a' to text (up to 24
        // code points), and steps any other value by +1.
        if (auto* r = std::get_if<Real>(&row->value)) {
            if (r->value != r->default_value) {
                r->value = r->default_value;
                record_change(m, row->id);
            }
        } else if (auto* t = std::get_if<Text>(&row->value)) {
            if (chars(t->text) < 24) {
                t->text.push_back('a');
                record_change(m, row->id);
            }
        } else if (step_value(row->value, 1)) {
            record_change(m, row->id);
        }
    }
}

// Returns true when the menu takes the byte. An 0xE0 byte only marks the next byte as extended and
// is taken only while the menu is open. Bit 7 marks a release, and the low seven bits are the key.
bool handle_key(SettingsMenu& m, uint8_t b) {
    if (b == 0xE0) {
        m.prefix = true;
        return m.open;
    }
    const uint8_t s = b & 0x7F;
    const bool release = (b & 0x80) != 0;
    const bool ext = m.prefix;
    // Text entry comes first on a text row.
    if (MenuOption* row = m.open ? current(m) : nullptr; row && row->kind == RowKind::Option) {
        if (auto* t = std::get_if<Text>(&row->value)) {
            // Two ways to erase: 0x0E without the prefix removes the last code point, and 0x53
            // with the prefix clears the whole text. Their releases are taken and change nothing.
            if ((s == 0x0E && !ext) || (s == 0x53 && ext)) {
                m.prefix = false;
                if (release) return true;
                const std::string before = t->text;
                if (s == 0x0E) {
                    auto u = pixel_font::decode_utf8(t->text);
                    if (!u.empty()) u.pop_back();
                    t->text = pixel_font::encode_utf8(u);
                } else {
                    t->text.clear();
                }
                // Erasing empty text changes nothing, so nothing is recorded.
                if (t->text != before) record_change(m, row->id);
                return true;
            }
            // Only bytes without the prefix type a character. The 24 code point limit matches the
            // one in `activate`.
            if (const char c = typed_char(s); c && !ext) {
                m.prefix = false;
                if (release) return true;
                if (chars(t->text) < 24) {
                    t->text.push_back(c);
                    record_change(m, row->id);
                }
                return true;
            }
        }
    }
    // Any byte other than 0xE0 uses up the prefix.
    m.prefix = false;
    // 0x58 toggles the menu on a press without the prefix. Opening clears the status and, when the
    // current row cannot be selected, moves to the first selectable row. A prefixed 0x58 passes
    // through while the menu is closed; every other 0x58 byte is taken.
    if (s == 0x58) {
        if (!release && !ext) {
            m.open = !m.open;
            m.status.clear();
            if (m.open && m.page < m.pages.size() && !row_selectable(m.pages[m.page], m.row))
                m.row = first_selectable(m.pages[m.page]);
            return true;
        }
        return !(ext && !m.open);
    }
    // While closed, everything else passes through. While open, releases are taken and do nothing.
    if (release || !m.open) return m.open;
    // Without the prefix, 0x01 closes the menu, 0x0F goes to the next page and 0x1C activates. Any
    // other press without the prefix is taken and ignored while the menu is open.
    if (!ext) {
        if (s == 0x01) m.open = false;
        else if (s == 0x0F) change_page(m, 1);
        else if (s == 0x1C) activate(m);
        return true;
    }
    // Prefixed keys: 0x48 and 0x50 move the row by -1 and +1, 0x49 and 0x51 change the page by -1
    // and +1, and 0x4B and 0x4D change the value by -1 and +1.
    switch (s) {
    case 0x48: move_row(m, -1); break;
    case 0x50: move_row(m, 1); break;
    case 0x49: change_page(m, -1); break;
    case 0x51: change_page(m, 1); break;
    case 0x4B: change_row(m, -1); break;
    case 0x4D: change_row(m, 1); break;
    default: break;
    }
    return true;
}

// A choice index out of range shows as empty. An integer shows its unit right after the number. A
// real gets the decimals its step calls for. Text ends with "_" as a cursor.
std::string value_text(const Value& v) {
    if (const auto* c = std::get_if<Choice>(&v)) return c->index < c->choices.size() ? c->choices[c->index] : "";
    if (const auto* i = std::get_if<Integer>(&v)) return fmt::format("{}{}", i->value, i->unit);
    if (const auto* r = std::get_if<Real>(&v)) return format_number(r->value, r->step);
    if (const auto* a = std::get_if<Action>(&v)) return a->label;
    return std::get<Text>(v).text + "_";
}

// Columns left for the value: 49 minus the label's code points minus 2 per level, and at least 4.
// A 10-character label at level 1 leaves 37.
int value_width(std::string_view label, uint32_t level) {
    return std::max(49 - int(chars(label)) - 2 * int(level), 4);
}

// Counts code points. It keeps width - 1 of them and adds an ellipsis, so the result is exactly
// `width` long. Width 0 gives the ellipsis alone.
std::string ellipsize(std::string_view text, size_t width) {
    auto u = pixel_font::decode_utf8(text);
    if (u.size() <= width) return std::string(text);
    u.resize(width > 0 ? width - 1 : 0);
    u.push_back(U'\u2026');
    return pixel_font::encode_utf8(u);
}

std::string format_number(float value, float step) {
    int decimals = 2;
    const float a = std::fabs(step);
    // Step 0 gives 2 decimals and |step| >= 1 gives none. Otherwise it is ceil(-log10|step|), at
    // most 4: 0.1 and 0.25 give 1, 0.05 gives 2, 0.00001 gives 4.
    if (step != 0.0f) decimals = a >= 1.0f ? 0 : std::min(int(std::ceil(-std::log10(a))), 4);
    std::string s = fmt::format("{:.{}f}", value, decimals);
    // A negative value that rounds to zero, such as "-0.00", loses its minus sign.
    if (s.find_first_not_of("-0.") == std::string::npos && !s.empty() && s.front() == '-') s.erase(0, 1);
    return s;
}

// Greedy word wrap by code points. Spaces and newlines both just separate words, so a newline
// forces no break, and runs of them collapse. A word longer than `width` is cut into width-sized
// pieces, each on its own line. Width 5 turns "hello world" into "hello" and "world".
std::vector<std::string> wrap(std::string_view text, size_t width) {
    std::vector<std::string> lines;
    std::u32string line;
    const auto words_src = pixel_font::decode_utf8(text);
    std::u32string word;
    auto flush_word = [&] {
        while (word.size() > width) {
            if (!line.empty()) {
                lines.push_back(pixel_font::encode_utf8(line));
                line.clear();
            }
            lines.push_back(pixel_font::encode_utf8(word.substr(0, width)));
            word.erase(0, width);
        }
        if (word.empty()) return;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(pixel_font::encode_utf8(line));
            line.clear();
        }
        if (!line.empty()) line.push_back(U' ');
        line += word;
        word.clear();
    };
    for (char32_t c : words_src) {
        if (c == U' ' || c == U'\n') flush_word();
        else word.push_back(c);
    }
    flush_word();
    if (!line.empty()) lines.push_back(pixel_font::encode_utf8(line));
    return lines;
}

std::string font_safe_text(std::string_view text) {
    std::u32string out;
    // Every code point the font cannot fold becomes '?', so the drawn text shows where characters
    // are missing.
    for (char32_t c : pixel_font::decode_utf8(text)) out.push_back(pixel_font::fold_char(c) ? c : U'?');
    return pixel_font::encode_utf8(out);
}

int badge_scale(uint32_t h) { return std::max<int>(int(nearest(double(h) / 540.0)), h >= 600 ? 2 : 1); }

// Sizes fit the tallest page, so the panel keeps its height when the page changes. Scales are
// tried from the badge scale down to 1. A scale fits when 365 * s is within the width and (base +
// 91) * s within the height. Example: 1920x1080, base 100 and full 300: s = 2 fits (730 and 382),
// and content = clamp(min(300, 540 - 91), 100, 210) = 210.
Layout layout(const SettingsMenu& m, uint32_t w, uint32_t h) {
    Layout l;
    int base = 0, full = 0;
    for (const MenuPage& page : m.pages) {
        const PageHeights ph = page_heights(page);
        base = std::max(base, ph.short_height);
        full = std::max(full, ph.full_height);
    }
    l.base = std::max(base, 11);
    l.full = std::max(full, l.base);
    const int s0 = badge_scale(h);
    for (int s = s0; s >= 1; --s)
        if (365 * s <= int(w) && (l.base + 91) * s <= int(h)) {
            l.scale = s;
            l.content = std::clamp(std::min(l.full, int(h) / s - 91), l.base, l.base + 110);
            l.panel_height = l.content + 81;
            return l;
        }
    l.scale = 1;
    l.truncated = true;
    // No scale fits: the layout falls back to scale 1 and marks itself truncated. Content is at
    // most `base`, rounded down to whole 11 px rows, with a minimum of three rows (33 px).
    l.content = std::min(l.base, 11 * std::max((int(h) - 91) / 11, 3));
    l.panel_height = l.content + 81;
    return l;
}

// 6 px per character plus 7 px of padding, 13 px high. Empty text gives an 8x13 badge. The
// background is black at alpha 160.
PixelImage compose_badge(std::string_view text, uint32_t color) {
    const int n = int(chars(text));
    PixelImage img(n ? 6 * n + 7 : 8, 13);
    fill(img, 0, 0, img.width, img.height, 0, 160);
    draw_text(img, 4, 3, text, color);
    return img;
}

// Draws with `l.content` only, and writes `m.visible_list_rows` for later list paging. The image
// is 2 px wider and taller than the panel; those 2 px hold a shadow to the right and below.
PixelImage compose_panel(SettingsMenu& m, const Layout& l) {
    const int content = l.content, ph = content + 81;
    PixelImage img(355 + 2, ph + 2);
    fill(img, 355, 2, 357, ph + 2, 0, 110);
    fill(img, 2, ph, 355, ph + 2, 0, 110);
    fill(img, 0, 0, 355, ph, rgb(8, 10, 16), 222);
    const uint32_t border = rgb(66, 74, 92);
    hline(img, 0, 354, 0, border);
    hline(img, 0, 354, ph - 1, border);
    fill(img, 0, 0, 1, ph, border, 255);
    fill(img, 354, 0, 355, ph, border, 255);
    // Header.
    draw_text(img, 10, 7, "BRAKMOOR SETTINGS", kWhite);
    if (!m.status.empty()) {
        const std::string s = ellipsize(m.status, 30);
        // Right-aligned so it ends at x 346. Green when the status starts with "Saved", otherwise
        // orange-red.
        draw_text(img, 346 - 6 * int(chars(s)), 7, s,
                  m.status.starts_with("Saved") ? rgb(120, 228, 120) : rgb(255, 128, 96));
    } else {
        draw_text(img, 346 - 6 * 10, 7, "F12 / BACK", kGrey);
    }
    // Tabs.
    const int pages = int(m.pages.size());
    int total = 0;
    for (const MenuPage& p : m.pages) total += text_width(p.title);
    int before = 0;
    for (int i = 0; i < pages; ++i) {
        const std::string& title = m.pages[size_t(i)].title;
        // The free width, 335 minus the sum of title widths, is shared equally between the tabs,
        // with half a share at each end. Two tabs 40 and 60 px wide leave 235: tab 0 starts at 10
        // + 235 / 4 = 68 and tab 1 at 10 + 40 + 705 / 4 = 226.
        const int x = 10 + before + (335 - total) * (2 * i + 1) / (2 * pages);
        if (uint32_t(i) == m.page) {
            fill(img, x - 4, 19, x + text_width(title) + 4, 31, rgb(110, 170, 255), 48);
            hline(img, x - 4, x + text_width(title) + 3, 31, rgb(120, 186, 255));
            draw_text(img, x, 22, title, kWhite);
        } else {
            draw_text(img, x, 22, title, kGrey);
        }
        before += text_width(title);
    }
    hline(img, 10, 345, 32, kSeparator);
    // With a page index out of range only the frame, header and tabs are drawn.
    if (m.page >= m.pages.size()) return img;
    MenuPage& page = m.pages[m.page];
    // The drawn rows: the visible rows down to the list row, then one page of the list.
    const auto visible = visibility(page);
    const auto list = list_start_index(page);
    std::vector<uint32_t> drawn;
    std::vector<uint32_t> list_rows;
    for (uint32_t i = 0; i < page.rows.size(); ++i) {
        if (!visible[i]) continue;
        if (list && i > *list) list_rows.push_back(i);
        else drawn.push_back(i);
    }
    // The number of list rows that fit below the rows up to the list, at least 1. It is stored in
    // the menu so that input sizes list pages the same way.
    const uint32_t per = uint32_t(std::max((content - page_heights(page).to_list) / 11, 1));
    m.visible_list_rows = per;
    const uint32_t list_pages = std::max<uint32_t>(1, uint32_t((list_rows.size() + per - 1) / per));
    // The stored list page is clamped to the pages there are. If the selection is one of the list
    // rows, the page that holds it is shown instead.
    uint32_t shown_page = std::min(page.list_page, list_pages - 1);
    if (const auto it = std::find(list_rows.begin(), list_rows.end(), m.row); it != list_rows.end())
        shown_page = uint32_t(it - list_rows.begin()) / per;
    const size_t first_list = size_t(shown_page) * per;
    for (size_t i = first_list; i < std::min(list_rows.size(), first_list + per); ++i) drawn.push_back(list_rows[i]);
    std::string paging;
    if (!list_rows.empty())
        paging = fmt::format("{}-{} OF {}  PAGE {}/{}", first_list + 1, std::min(list_rows.size(), first_list + per),
                             list_rows.size(), shown_page + 1, list_pages);
    // Positions, scrolling when the rows are taller than the content.
    std::vector<int> ys;
    int y = 39;
    for (size_t i = 0; i < drawn.size(); ++i) {
        const RowKind k = page.rows[drawn[i]].kind;
        if (i > 0 && (k == RowKind::Section || k == RowKind::List)) y += 4;
        ys.push_back(y);
        y += 11;
    }
    size_t first = 0, count = drawn.size();
    // When the rows are taller than the content, they are laid out again 11 px apart, without the
    // 4 px gaps. The selected index is passed one-based, with 1 when it is not among the drawn
    // rows. The "MORE" line is drawn just below the last row shown.
    if (y - 39 > content) {
        const auto at = std::find(drawn.begin(), drawn.end(), m.row);
        const Scroll sc = scroll_rows(drawn.size(), content, at == drawn.end() ? 1 : size_t(at - drawn.begin()) + 1);
        first = sc.first;
        count = sc.count;
        for (size_t i = 0; i < drawn.size(); ++i) ys[i] = 39 + 11 * (int(i) - int(first));
        const size_t below = drawn.size() - first - count;
        std::string line;
        if (first == 0) line = fmt::format("\u25BC {} MORE BELOW", below);
        else if (below == 0) line = fmt::format("\u25B2 {} MORE ABOVE", first);
        else line = fmt::format("\u25B2 {} MORE ABOVE   \u25BC {} MORE BELOW", first, below);
        draw_text(img, 22, 39 + 11 * int(count), line, kGrey);
    }
    for (size_t i = first; i < first + count; ++i) {
        const uint32_t index = drawn[i];
        const MenuOption& r = page.rows[index];
        const int ty = ys[i];
        const bool selected = index == m.row;
        if (selected) fill(img, 6, ty - 2, 350, ty + 10, rgb(120, 170, 255), 40);
        // Rows are indented 12 px per level.
        const int lx = 22 + 12 * int(r.level);
        auto right_aligned = [&](const std::string& text, uint32_t color, bool frame) {
            // Right-aligned text ends at column 54 of the 6 px grid. For a selected row, arrows
            // are drawn 12 px to its left and at x 340.
            const int x = 10 + 6 * (54 - int(chars(text)));
            draw_text(img, x, ty, text, color);
            if (frame) {
                draw_text(img, x - 12, ty, "\u25C0", color);
                draw_text(img, 340, ty, "\u25B6", color);
            }
            return x;
        };
        switch (r.kind) {
        case RowKind::Section:
            draw_text(img, 10, ty, r.label, kTitle);
            // The rule runs at the label's mid-height, from just after the label to the right
            // margin.
            hline(img, r.label.empty() ? 15 : 14 + 6 * int(chars(r.label)), 345, ty + 3, kRule);
            break;
        case RowKind::Group:
            draw_text(img, lx, ty, (r.open ? "- " : "+ ") + r.label, selected ? kWhite : kLabel);
            if (!r.open) {
                const int n = hidden_options(page, index);
                right_aligned(fmt::format("{} {}", n, n == 1 ? "SETTING" : "SETTINGS"), kGrey, false);
            }
            break;
        case RowKind::List: {
            draw_text(img, 10, ty, r.label, selected ? kWhite : kTitle);
            int end = 345;
            // The paging text is right-aligned, and the rule stops before it, further off when the
            // selection's arrows are drawn.
            if (!paging.empty()) end = right_aligned(paging, selected ? kValueSelected : kValue, selected) - (selected ? 18 : 6);
            const int start = r.label.empty() ? 15 : 14 + 6 * int(chars(r.label));
            if (end > start) hline(img, start, end, ty + 3, kRule);
            break;
        }
        case RowKind::Option: {
            // Disabled options use dimmer colours, a little less dim when selected.
            const uint32_t label = r.disabled ? (selected ? kLabel : rgb(96, 102, 112)) : (selected ? kWhite : kLabel);
            const uint32_t value = r.disabled ? (selected ? kValue : rgb(60, 90, 126)) : (selected ? kValueSelected : kValue);
            draw_text(img, lx, ty, r.label, label);
            right_aligned(value_text(r.value), value, selected);
            break;
        }
        }
    }
    // Help and keys.
    hline(img, 10, 345, content + 40, kSeparator);
    // The help text shows for the selected row, including a section row reached through index 0
    // when nothing else can be selected.
    const MenuOption* row = m.row < page.rows.size() ? &page.rows[m.row] : nullptr;
    if (row) {
        // Help text wraps at 56 columns into at most two lines. If it wraps to more than two, the
        // remaining lines are joined and shortened with an ellipsis to fit the second.
        const auto lines = wrap(row->help, 56);
        if (!lines.empty()) draw_text(img, 10, content + 45, lines[0], rgb(255, 212, 84));
        if (lines.size() == 2) {
            draw_text(img, 10, content + 55, lines[1], rgb(255, 212, 84));
        } else if (lines.size() > 2) {
            std::string rest;
            for (size_t i = 1; i < lines.size(); ++i) rest += (i > 1 ? " " : "") + lines[i];
            draw_text(img, 10, content + 55, ellipsize(rest, 56), rgb(255, 212, 84));
        }
    }
    // The key hints depend on the selected row's kind and, for options, on the kind of value.
    std::string keys = "\u2191\u2193 SELECT  \u2190\u2192 CHANGE  PGUP/PGDN LB/RB TAB  ESC CLOSE";
    if (row && row->kind == RowKind::Group)
        keys = fmt::format("\u2191\u2193 SELECT  ENTER/A {}  PGUP/PGDN LB/RB TAB  ESC CLOSE", row->open ? "HIDE" : "SHOW");
    else if (row && row->kind == RowKind::List)
        keys = "\u2191\u2193 SELECT  \u2190\u2192 PAGE  PGUP/PGDN LB/RB TAB  ESC CLOSE";
    else if (row && row->kind == RowKind::Option && std::holds_alternative<Real>(row->value))
        keys = "\u2191\u2193 SELECT  \u2190\u2192 CHANGE  ENTER/A DEFAULT  ESC CLOSE";
    else if (row && row->kind == RowKind::Option && std::holds_alternative<Action>(row->value))
        keys = "\u2191\u2193 SELECT  ENTER/A DO IT  PGUP/PGDN LB/RB TAB  ESC CLOSE";
    else if (row && row->kind == RowKind::Option && std::holds_alternative<Text>(row->value))
        keys = "TYPE, BACKSPACE DELETES   PAD: \u2190\u2192 LETTER, A ADDS ONE";
    draw_text(img, 10, content + 68, keys, kGrey);
    return img;
}

}  // namespace qv::overlay
