// The built-in 5x7 pixel font of every text drawn over the game: 72 glyphs (three reach one
// row below the base line), drawn by setting whole pixels of a pixel image that is then scaled
// by a whole factor, so the text keeps its hard pixel look at every window size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pixel_font {

struct Glyph {
    char32_t character = 0;
    std::array<uint8_t, 8> rows{};  // top row first; bit 4 the leftmost column
};

// A pixel image: width x height pixels, each B8G8R8A8 (blue in the low byte), premultiplied.
struct PixelImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    PixelImage() = default;
    PixelImage(int w, int h) : width(w), height(h), pixels(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0), 0) {}
};

// The glyph table, built on first use.
std::span<const Glyph> glyphs();
// Rows of a text pattern: rows separated by white space, '#' sets a pixel, five columns.
std::array<uint8_t, 8> parse_glyph(std::string_view pattern);
// The glyph that draws a character, after folding (lower case, accents, typographic marks).
std::optional<Glyph> fold_char(char32_t c);
// Draws a UTF-8 text line with its first cell's top-left corner at (x, y); colour 0x00BBGGRR.
void draw_text(PixelImage& image, int x, int y, std::string_view text, uint32_t color);
// The characters of a UTF-8 text (invalid bytes count as U+FFFD).
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

}  // namespace qv::pixel_font
