/*
 * Checks the encoder three ways: the byte layout of the zlib stream and how stored blocks split,
 * both checksums against Python's zlib module, and whole files against pngcheck and Pillow. The
 * external checks run shell commands through the testing helpers and compare what they print.
 * Decoded pixels are compared by the SHA-256 of their RGBA bytes, not byte by byte.
 */
#include "png.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "testing.hpp"

namespace qv::png {
namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The IDAT data of a file written by write_png (signature, IHDR of 13 bytes, then IDAT).
std::vector<uint8_t> idat(const std::vector<uint8_t>& file) {
    // 8 signature bytes, then IHDR's 12 bytes of length, type and CRC around its 13 data bytes;
    // IDAT's length therefore sits at offset 33, and its data starts 8 bytes later.
    const size_t at = 8 + 12 + 13;
    const uint32_t n = be32(file, at);
    return {file.begin() + at + 8, file.begin() + at + 8 + n};
}

TEST(Png, OnePixelIsFiveRawBytesInOneFinalBlock) {
    const uint32_t pixel = 0x00403020;  // r 20, g 30, b 40, alpha byte 0
    // alpha defaults to Opaque, so the alpha byte written is FF, not the word's 0.
    const auto file = write_png(1, 1, std::span(&pixel, 1));
    const auto z = idat(file);
    // 78 01, final stored block of 5 bytes, 00 20 30 40 FF, Adler-32.
    const std::vector<uint8_t> expected = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF,
                                           0x00, 0x20, 0x30, 0x40, 0xFF};
    // The 4 bytes after the expected prefix are the Adler-32, checked separately below.
    ASSERT_EQ(z.size(), expected.size() + 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), z.begin()));
    const std::vector<uint8_t> raw = {0x00, 0x20, 0x30, 0x40, 0xFF};
    // Adler-32 by its definition: a = 1 + sum, b = sum of the running a values.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) { a += v; b += a; }
    EXPECT_EQ(be32(z, z.size() - 4), (b % 65521) << 16 | (a % 65521));
}

TEST(Png, StoredBlocksSplitAt65535Bytes) {
    struct Case { size_t size; std::vector<size_t> blocks; };
    // 200000 bytes make three full blocks of 65535 plus one of 3395; empty data must still give
    // one final block of length 0.
    for (const auto& c : {Case{65535, {65535}}, Case{65536, {65535, 1}}, Case{0, {0}},
                          Case{200000, {65535, 65535, 65535, 3395}}}) {
        const auto data = testing::pattern_bytes(c.size, 7);
        const auto z = zlib_stored(data);
        // Walks the blocks after the 2-byte zlib header, checking each final flag, LEN and NLEN,
        // then that exactly the 4-byte trailer remains.
        size_t at = 2;
        for (size_t k = 0; k < c.blocks.size(); ++k) {
            ASSERT_LT(at + 5, z.size());
            EXPECT_EQ(z[at], k + 1 == c.blocks.size() ? 1 : 0) << c.size;
            const size_t len = z[at + 1] | z[at + 2] << 8;
            const size_t nlen = z[at + 3] | z[at + 4] << 8;
            EXPECT_EQ(len, c.blocks[k]) << c.size;
            EXPECT_EQ(nlen, 0xFFFF ^ len);
            at += 5 + len;
        }
        EXPECT_EQ(at + 4, z.size());
    }
}

TEST(Png, CrcAndAdlerMatchZlib) {
    const auto python = testing::python_with_pillow();
    ASSERT_TRUE(python) << python.error();
    testing::TempDir dir;
    const auto data = testing::pattern_bytes(100000, 3);
    testing::write_file(dir / "data.bin", data);
    const auto r = testing::run(fmt::format(
        "{} -c {} {}", *python,
        testing::shell_quote("import zlib,sys; d=open(sys.argv[1],'rb').read(); print(zlib.crc32(d), zlib.adler32(d))"),
        testing::shell_quote((dir / "data.bin").string())));
    // Python prints both checksums as unsigned decimals, so they match the formatted u32 values.
    EXPECT_EQ(r.output, fmt::format("{} {}\n", crc32(data), adler32(data)));
}

// Pictures whose raw data lies either side of the stored-block boundary, judged by pngcheck and
// read back by Pillow pixel for pixel.
TEST(Png, PngcheckAndPillowReadItBack) {
    const auto python = testing::python_with_pillow();
    ASSERT_TRUE(python) << python.error();
    const auto pngcheck = testing::missing_tool("pngcheck");
    ASSERT_FALSE(pngcheck) << *pngcheck;
    testing::TempDir dir;
    struct Case { uint32_t width, height; Alpha alpha; };
    // 5461 pixels a row + the filter byte: 3 rows are exactly 65535 bytes; 4 rows cross it.
    for (const auto& c : {Case{5461, 3, Alpha::Keep}, Case{5461, 4, Alpha::Keep}, Case{1, 1, Alpha::Opaque},
                          Case{300, 200, Alpha::Opaque}, Case{16383, 1, Alpha::Keep}}) {
        std::vector<uint32_t> pixels(size_t{c.width} * c.height);
        // The multiplier gives every channel, alpha included, changing values, so Keep is checked
        // on real alpha data.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 2654435761u);
        const auto file = write_png(c.width, c.height, pixels, c.alpha);
        const auto path = dir / fmt::format("p{}x{}.png", c.width, c.height);
        testing::write_file(path, file);
        // echo runs only when pngcheck exits with success, and the output must be exactly ok, so
        // pngcheck must print nothing else.
        const auto check = testing::run("pngcheck -q " + testing::shell_quote(path.string()) + " && echo ok");
        EXPECT_EQ(check.output, "ok\n") << path;
        const auto r = testing::run(fmt::format(
            "{} -c {} {}", *python,
            testing::shell_quote("import sys,hashlib; from PIL import Image; im=Image.open(sys.argv[1]); "
                                 "print(im.mode, im.size[0], im.size[1], hashlib.sha256(im.tobytes()).hexdigest())"),
            testing::shell_quote(path.string())));
        // The expected bytes use write_png's channel order and alpha rule; the first 64 characters
        // of sha256sum's output are the hex digest that Pillow's hash is compared with.
        std::vector<uint8_t> rgba;
        for (uint32_t p : pixels) {
            rgba.insert(rgba.end(), {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
                                     c.alpha == Alpha::Keep ? static_cast<uint8_t>(p >> 24) : uint8_t{0xFF}});
        }
        testing::write_file(dir / "expected.bin", rgba);
        const auto sum = testing::run("sha256sum " + testing::shell_quote((dir / "expected.bin").string()));
        EXPECT_EQ(r.output, fmt::format("RGBA {} {} {}\n", c.width, c.height, sum.output.substr(0, 64)));
    }
}

}  // namespace
}  // namespace qv::png
