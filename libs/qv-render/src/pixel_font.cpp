/*
 * Parses the readable '#' and '.' patterns below into a glyph table once, then draws UTF-8 text
 * into a PixelImage with it. draw_text decodes the bytes with decode_utf8 and maps each code point
 * through fold_char to an entry of glyphs(). It writes every set bit of the glyph's rows as one
 * opaque pixel in a six-pixel-wide cell. Characters that fold to no glyph are drawn with the
 * fallback rows. encode_utf8 turns code points back into bytes.
 */
#include "pixel_font.hpp"

namespace qv::pixel_font {
namespace {

// One font entry: a code point and its rows as space-separated tokens, read by parse_glyph.
struct Pattern {
    char32_t character;
    const char* rows;
};

// The order here is the order of glyphs(), so index 1 is 'A'; most patterns have seven rows and
// three have an eighth.
constexpr Pattern kPatterns[] = {
    {0x0020, "..... ..... ..... ..... ..... ..... ....."},
    {0x0041, ".###. #...# #...# ##### #...# #...# #...#"},
    {0x0042, "####. #...# #...# ####. #...# #...# ####."},
    {0x0043, ".###. #...# #.... #.... #.... #...# .###."},
    {0x0044, "####. #...# #...# #...# #...# #...# ####."},
    {0x0045, "##### #.... #.... ####. #.... #.... #####"},
    {0x0046, "##### #.... #.... ####. #.... #.... #...."},
    {0x0047, ".###. #...# #.... #.### #...# #...# .###."},
    {0x0048, "#...# #...# #...# ##### #...# #...# #...#"},
    {0x0049, ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###."},
    {0x004A, "....# ....# ....# ....# ....# #...# .###."},
    {0x004B, "#...# #..#. #.#.. ##... #.#.. #..#. #...#"},
    {0x004C, "#.... #.... #.... #.... #.... #.... #####"},
    {0x004D, "#...# ##.## #.#.# #.#.# #...# #...# #...#"},
    {0x004E, "#...# #...# ##..# #.#.# #..## #...# #...#"},
    {0x004F, ".###. #...# #...# #...# #...# #...# .###."},
    {0x0050, "####. #...# #...# ####. #.... #.... #...."},
    {0x0051, ".###. #...# #...# #...# #.#.# #..#. .##.#"},
    {0x0052, "####. #...# #...# ####. #.#.. #..#. #...#"},
    {0x0053, ".###. #...# #.... .###. ....# #...# .###."},
    {0x0054, "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.."},
    {0x0055, "#...# #...# #...# #...# #...# #...# .###."},
    {0x0056, "#...# #...# #...# #...# .#.#. .#.#. ..#.."},
    {0x0057, "#...# #...# #...# #.#.# #.#.# ##.## #...#"},
    {0x0058, "#...# #...# .#.#. ..#.. .#.#. #...# #...#"},
    {0x0059, "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#.."},
    {0x005A, "##### ....# ...#. ..#.. .#... #.... #####"},
    {0x0030, ".###. #...# #..## #.#.# ##..# #...# .###."},
    {0x0031, "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###."},
    {0x0032, ".###. #...# ....# ...#. ..#.. .#... #####"},
    {0x0033, ".###. #...# ....# ..##. ....# #...# .###."},
    {0x0034, "...#. ..##. .#.#. #..#. ##### ...#. ...#."},
    {0x0035, "##### #.... ####. ....# ....# #...# .###."},
    {0x0036, "..##. .#... #.... ####. #...# #...# .###."},
    {0x0037, "##### ....# ...#. ..#.. ..#.. ..#.. ..#.."},
    {0x0038, ".###. #...# #...# .###. #...# #...# .###."},
    {0x0039, ".###. #...# #...# .#### ....# ...#. .##.."},
    {0x002E, "..... ..... ..... ..... ..... .##.. .##.."},
    {0x002C, "..... ..... ..... ..... ..... .##.. ..#.. .#..."},
    {0x003A, "..... .##.. .##.. ..... ..... .##.. .##.."},
    {0x003B, "..... .##.. .##.. ..... ..... .##.. ..#.. .#..."},
    {0x0027, "..#.. ..#.. .#... ..... ..... ..... ....."},
    {0x0022, ".#.#. .#.#. ..... ..... ..... ..... ....."},
    {0x0021, "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#.."},
    {0x003F, ".###. #...# ....# ...#. ..#.. ..... ..#.."},
    {0x0028, "...#. ..#.. .#... .#... .#... ..#.. ...#."},
    {0x0029, ".#... ..#.. ...#. ...#. ...#. ..#.. .#..."},
    {0x005B, ".###. .#... .#... .#... .#... .#... .###."},
    {0x005D, ".###. ...#. ...#. ...#. ...#. ...#. .###."},
    {0x002D, "..... ..... ..... ##### ..... ..... ....."},
    {0x002B, "..... ..#.. ..#.. ##### ..#.. ..#.. ....."},
    {0x003D, "..... ..... ##### ..... ##### ..... ....."},
    {0x0025, "##..# ##..# ...#. ..#.. .#... #..## #..##"},
    {0x002F, "....# ....# ...#. ..#.. .#... #.... #...."},
    {0x005C, "#.... #.... .#... ..#.. ...#. ....# ....#"},
    {0x0026, ".##.. #..#. #.#.. .#... #.#.# #..#. .##.#"},
    {0x003C, "...#. ..#.. .#... #.... .#... ..#.. ...#."},
    {0x003E, ".#... ..#.. ...#. ....# ...#. ..#.. .#..."},
    {0x005F, "..... ..... ..... ..... ..... ..... ..... #####"},
    {0x002A, "..... ..#.. #.#.# .###. #.#.# ..#.. ....."},
    {0x0023, ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#."},
    {0x007C, "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.."},
    {0x005E, "..#.. .#.#. #...# ..... ..... ..... ....."},
    {0x2190, "..... ..#.. .#... ##### .#... ..#.. ....."},
    {0x2191, "..#.. .###. #.#.# ..#.. ..#.. ..#.. ..#.."},
    {0x2192, "..... ..#.. ...#. ##### ...#. ..#.. ....."},
    {0x2193, "..#.. ..#.. ..#.. ..#.. #.#.# .###. ..#.."},
    {0x25C0, "..... ...#. ..##. .###. ..##. ...#. ....."},
    {0x25B6, "..... .#... .##.. .###. .##.. .#... ....."},
    {0x25B2, "..... ..... ..#.. .###. ##### ..... ....."},
    {0x25BC, "..... ..... ##### .###. ..#.. ..... ....."},
    {0x2026, "..... ..... ..... ..... ..... ..... #.#.#"},
};
// Pins the entry count at 72, the size the tests expect from glyphs().
static_assert(std::size(kPatterns) == 72);

// Row bits written directly rather than parsed; draw_text uses them for any character fold_char
// cannot map.
constexpr std::array<uint8_t, 8> kMissing = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F, 0x00};

}  // namespace

// Each whitespace-separated token is one row, top first. Only a token's first five characters
// count: '#' sets bit 4 down to bit 0 from the left, anything else leaves it clear. So "#...#"
// gives 0x11 and ".#.#.extra" gives 0x0A. Tokens after the eighth are consumed but dropped, and
// rows never reached stay 0.
std::array<uint8_t, 8> parse_glyph(std::string_view pattern) {
    std::array<uint8_t, 8> rows{};
    size_t row = 0;
    size_t i = 0;
    while (i < pattern.size()) {
        while (i < pattern.size() && (pattern[i] == ' ' || pattern[i] == '\t' || pattern[i] == '\n' || pattern[i] == '\r'))
            ++i;
        const size_t start = i;
        while (i < pattern.size() && !(pattern[i] == ' ' || pattern[i] == '\t' || pattern[i] == '\n' || pattern[i] == '\r'))
            ++i;
        // An empty token arises only when trailing white space runs to the end of the pattern.
        if (i == start) break;
        if (row < 8) {
            uint8_t bits = 0;
            for (size_t c = 0; c < 5 && start + c < i; ++c)
                if (pattern[start + c] == '#') bits |= uint8_t(0x10 >> c);
            rows[row] = bits;
        }
        ++row;
    }
    return rows;
}

// A function-local static is initialized once, even if first calls race. Every returned span
// therefore shares one data pointer and stays valid until exit.
std::span<const Glyph> glyphs() {
    static const std::vector<Glyph> table = [] {
        std::vector<Glyph> t;
        for (const Pattern& p : kPatterns) t.push_back({p.character, parse_glyph(p.rows)});
        return t;
    }();
    return table;
}

// Only ASCII a-z are upper-cased. Within 0x09 to 0xFC, tab becomes a space, 0x60 an apostrophe,
// accented Latin-1 letters of both cases their base letter, and 0xD7 an X. 0x2013, 0x2014 and
// 0x2212 become '-', and 0x2018, 0x2019, 0x201C and 0x201D become plain quotes. Anything else is
// looked up unchanged, so 0xDF or 0xC6 yield nullopt. The lookup is a linear scan.
std::optional<Glyph> fold_char(char32_t c) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    else if (c >= 0x09 && c <= 0xFC) {
        if (c == 0x09) c = U' ';
        else if (c == 0x60) c = U'\'';
        else if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5)) c = U'A';
        else if (c == 0xC7 || c == 0xE7) c = U'C';
        else if ((c >= 0xC8 && c <= 0xCB) || (c >= 0xE8 && c <= 0xEB)) c = U'E';
        else if ((c >= 0xCC && c <= 0xCF) || (c >= 0xEC && c <= 0xEF)) c = U'I';
        else if (c == 0xD1 || c == 0xF1) c = U'N';
        else if ((c >= 0xD2 && c <= 0xD6) || (c >= 0xF2 && c <= 0xF6)) c = U'O';
        else if (c == 0xD7) c = U'X';
        else if ((c >= 0xD9 && c <= 0xDC) || (c >= 0xF9 && c <= 0xFC)) c = U'U';
    } else if (c == 0x2013 || c == 0x2014 || c == 0x2212) {
        c = U'-';
    } else if (c == 0x2018 || c == 0x2019) {
        c = U'\'';
    } else if (c == 0x201C || c == 0x201D) {
        c = U'"';
    }
    for (const Glyph& g : glyphs())
        if (g.character == c) return g;
    return std::nullopt;
}

// The lead byte's high bits give 0 to 3 continuation bytes, each adding six bits: C3 A9 gives 0x03
// << 6 | 0x29 = 0xE9. A bad lead byte, a truncated sequence or a continuation without the 10
// prefix advances one byte only. The bytes after it are then decoded afresh.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        char32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
        // All n continuation bytes must lie inside the string before any is read.
        bool ok = n >= 0 && i + size_t(n) < s.size();
        for (int k = 1; ok && k <= n; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + size_t(k)]);
            if ((cb & 0xC0) != 0x80) ok = false;
            else c = c << 6 | (cb & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += size_t(n) + 1;
    }
    return out;
}

// Picks one to four bytes by magnitude, with the lead byte carrying the top bits: 0xE9 becomes
// 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void draw_text(PixelImage& image, int x, int y, std::string_view text, uint32_t color) {
    // Swaps the low and third bytes and forces alpha to 0xFF: red 0x0000FF becomes 0xFFFF0000.
    const uint32_t pixel = 0xFF000000u | (color & 0xFF) << 16 | (color & 0xFF00) | (color >> 16 & 0xFF);
    int n = 0;
    for (char32_t c : decode_utf8(text)) {
        const auto g = fold_char(c);
        const auto& rows = g ? g->rows : kMissing;
        // Every code point advances six pixels, five columns plus one blank, whether or not it has
        // a glyph.
        const int left = x + 6 * n++;
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 5; ++col) {
                // Clear bits leave the existing pixel, so text draws over the image's contents.
                if (!(rows[size_t(row)] & (0x10 >> col))) continue;
                const int px = left + col, py = y + row;
                // Per-pixel clipping lets text start at negative coordinates or run past an edge.
                if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
                image.pixels[size_t(py) * size_t(image.width) + size_t(px)] = pixel;
            }
    }
}

}  // namespace qv::pixel_font
