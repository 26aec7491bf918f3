/*
 * Checks table size and single build, pattern parsing, folding, and drawing with clipping and the
 * pixel layout. It also checks overlay::font_safe_text. The last test draws all 72 glyphs in three
 * rows of 24, scales them by four and writes them as a PNG.
 */
#include "pixel_font.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "overlay.hpp"
#include "png.hpp"
#include "testing.hpp"

namespace qv::pixel_font {
namespace {

// Non-zero means drawn; coordinates are not checked, so callers stay inside the image.
bool set(const PixelImage& img, int x, int y) { return img.pixels[size_t(y) * size_t(img.width) + size_t(x)] != 0; }

TEST(PixelFont, TheTableHoldsSeventyTwoGlyphsBuiltOnce) {
    const auto a = glyphs();
    const auto b = glyphs();
    EXPECT_EQ(a.size(), 72u);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a[1].character, U'A');
    // '.###.' parses to 0x0E and '#...#' to 0x11; the eighth row of a seven-row pattern is 0.
    EXPECT_EQ(a[1].rows, (std::array<uint8_t, 8>{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0}));
    int with_descender = 0;
    for (const Glyph& g : a) with_descender += g.rows[7] != 0;
    EXPECT_EQ(with_descender, 3);  // , ; _
}

TEST(PixelFont, PatternsReadFiveColumnsAndEightRows) {
    EXPECT_EQ(parse_glyph("#...# .#.#.extra ..#.."), (std::array<uint8_t, 8>{0x11, 0x0A, 0x04, 0, 0, 0, 0, 0}));
    // Ten tokens: the ninth and tenth are dropped, so row 7 holds the eighth token's leftmost bit,
    // 0x10.
    EXPECT_EQ(parse_glyph("# # # # # # # # # #")[7], 0x10);
}

TEST(PixelFont, CharactersFoldToTheirGlyphs) {
    EXPECT_EQ(fold_char(U'a')->character, U'A');
    EXPECT_EQ(fold_char(0xE9)->character, U'E');   // é
    EXPECT_EQ(fold_char(0xD7)->character, U'X');   // ×
    EXPECT_EQ(fold_char(0x2014)->character, U'-');
    EXPECT_EQ(fold_char(0x2212)->character, U'-');
    EXPECT_EQ(fold_char(0x201C)->character, U'"');
    EXPECT_EQ(fold_char(0x2019)->character, U'\'');
    EXPECT_EQ(fold_char(U'\t')->character, U' ');
    EXPECT_FALSE(fold_char(0xDF));  // ß
    EXPECT_FALSE(fold_char(0xC6));  // Æ
}

TEST(PixelFont, TextIsDrawnCellByCellAndClipped) {
    PixelImage img(20, 10);
    draw_text(img, 1, 1, "abc", 0x0000FF);  // red
    // 'A' starts at x = 1 and its '.###.' top row begins one column in, at pixel (2, 1).
    EXPECT_EQ(img.pixels[size_t(1) * 20 + 2], 0xFFFF0000u);  // A's top row .###. ; BGRA with red in byte 2
    EXPECT_FALSE(set(img, 1, 1));
    // Six-pixel cells put 'B' at x = 7 and 'C' at 13.
    EXPECT_TRUE(set(img, 7, 1));   // B's first column
    EXPECT_TRUE(set(img, 14, 1));  // C's top row .###.
    PixelImage comma(6, 9);
    draw_text(comma, 0, 0, ",", 0xFFFFFF);
    // The comma's eighth row '.#...' lands at y = 7.
    EXPECT_TRUE(set(comma, 1, 7));  // one row below the base line
    PixelImage box(6, 8);
    draw_text(box, 0, 0, "\xC3\x9F", 0xFFFFFF);  // ß: the missing-glyph box
    EXPECT_TRUE(set(box, 0, 0));
    EXPECT_TRUE(set(box, 4, 6));
    EXPECT_FALSE(set(box, 2, 3));
    PixelImage small(8, 4);
    // From (-3, -2), the third row '#.#.#' of M has its last column at (1, 0); the rest outside
    // the 8x4 image is skipped.
    draw_text(small, -3, -2, "MW", 0xFFFFFF);  // partly outside: no crash, inside pixels drawn
    EXPECT_TRUE(set(small, 0, 0) || set(small, 1, 0) || set(small, 0, 1));
}

TEST(PixelFont, FontSafeTextKeepsWhatHasAGlyph) {
    EXPECT_EQ(overlay::font_safe_text("Cr\xC3\xA8me \xC3\x9F"), "Cr\xC3\xA8me ?");
    EXPECT_EQ(overlay::font_safe_text("\xE2\x80\x9Cword\xE2\x80\x9D"), "\xE2\x80\x9Cword\xE2\x80\x9D");
}

TEST(PixelFont, EveryGlyphIntoAPicture) {
    std::u32string all;
    for (const Glyph& g : glyphs()) all.push_back(g.character);
    // 24 six-pixel cells plus 2-pixel margins across; three 11-pixel lines down.
    PixelImage img(6 * 24 + 4, 3 * 11 + 4);
    for (int line = 0; line < 3; ++line)
        draw_text(img, 2, 2 + 11 * line, encode_utf8(all.substr(size_t(line) * 24, 24)), 0xFFFFFF);
    // Scaled by 4 onto black, written beside the test program.
    const int s = 4;
    std::vector<uint32_t> rgba(size_t(img.width * s) * size_t(img.height * s));
    for (int y = 0; y < img.height * s; ++y)
        for (int x = 0; x < img.width * s; ++x) {
            const uint32_t p = img.pixels[size_t(y / s) * size_t(img.width) + size_t(x / s)];
            // Nearest-neighbour upscaling; swapping bytes 0 and 2 reorders each B8G8R8A8 pixel for
            // the rgba buffer.
            rgba[size_t(y) * size_t(img.width * s) + size_t(x)] = (p & 0xFF00FF00u) | (p >> 16 & 255) | (p & 255) << 16;
        }
    const auto bytes = png::write_png(uint32_t(img.width * s), uint32_t(img.height * s), rgba);
    const auto path = testing::picture_path("pixel-font.png");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(std::ifstream(path).good());
}

}  // namespace
}  // namespace qv::pixel_font
