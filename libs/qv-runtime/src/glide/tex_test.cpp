/*
 * Tests the tex wrappers by pointing them at the test's own host memory, whose 32-bit addresses
 * serve as game addresses. It covers record masking, mipmap and level downloads into the texture
 * image, decoding with either NCC table, and palette downloads with their flush. It also checks
 * the Glide size and colour helpers.
 */
#include "glide/tex.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace qv::tex {
namespace {

// Cuts the pointer to 32 bits, which matches the data only where host memory lies below 4 GiB, as
// the game's addresses do.
uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(TexGuest, InfoFieldsAreMaskedAsRead) {
    const std::array<uint32_t, 5> record{0x18, 0xF3, 0x0B, 0x1A, 0x1234};
    // Worked masks: 0x18 & 15 = 8, 0xF3 & 15 = 3, 0x0B & 7 = 3 and 0x1A & 15 = 10, while the data
    // address is kept whole.
    EXPECT_EQ(read_tex_info(address_of(record.data())), (TexInfo{8, 3, 3, 10, 0x1234}));
}

TEST(TexGuest, DownloadsReadTheGameMemory) {
    Tmu tmu;
    // A 2x2 intensity texture with its two levels (LOD 7, 2x2, and LOD 8, 1x1).
    const std::vector<uint8_t> texels{1, 2, 3, 4, 9};
    const std::array<uint32_t, 5> record{8, 7, 3, 3, address_of(texels.data())};
    const TexInfo info = read_tex_info(address_of(record.data()));
    // Four bytes for LOD 7 and one for LOD 8 fill 0x40 up to the end 0x45, and the download
    // counter counts each of the two levels.
    EXPECT_EQ(download_mipmap(tmu, 0x40, 3, info), (Range{0x40, 0x45}));
    EXPECT_EQ(std::vector<uint8_t>(tmu.image.begin() + 0x40, tmu.image.begin() + 0x45), texels);
    EXPECT_EQ(tmu.downloads, 2u);

    // The second row of LOD 7 again, from other data.
    const std::vector<uint8_t> row{7, 8};
    // Row 1 of the 2-wide LOD 7 covers 0x42 and 0x43, so the range ends at 0x44 and the LOD 8 byte
    // there keeps its 9.
    EXPECT_EQ(download_level(tmu, 0x40, 7, 7, 3, 3, 3, address_of(row.data()), 1, 1), (Range{0x42, 0x44}));
    EXPECT_EQ(tmu.image[0x42], 7);
    EXPECT_EQ(tmu.image[0x43], 8);
    EXPECT_EQ(tmu.image[0x44], 9);

    const std::array<NccTable, 2> ncc{};
    const Mip mip = decode_mip(tmu, 0x40, info, 3, 8, Palette{}, ncc, 0);
    EXPECT_EQ(mip.width, 1u);
    // The single intensity 9 is repeated in all three colour bytes, with alpha 0xFF.
    EXPECT_EQ(mip.pixels, std::vector<uint32_t>{0xFF090909});
}

TEST(TexGuest, YiqDecodesWithTheTableAsked) {
    Tmu tmu;
    tmu.image[0] = 0x10;  // Y[1], I[0], Q[0]
    std::array<NccTable, 2> ncc{};
    ncc[0].y[1] = 10;
    ncc[1].y[1] = 20;
    const TexInfo info{8, 8, 3, 1, 0};
    // The same texel gives Y 10 (0x0A) through table 0 and Y 20 (0x14) through table 1, so the
    // index picks the table.
    EXPECT_EQ(decode_mip(tmu, 0, info, 3, 8, Palette{}, ncc, 0).pixels[0], 0xFF0A0A0Au);
    EXPECT_EQ(decode_mip(tmu, 0, info, 3, 8, Palette{}, ncc, 1).pixels[0], 0xFF141414u);
}

TEST(TexGuest, TablesFromTheGameMemory) {
    TexTables tables;
    std::vector<uint32_t> palette(256);
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010203;
    int flushes = 0;
    const FlushHook hook{[](void* c) { ++*static_cast<int*>(c); }, &flushes};
    EXPECT_TRUE(download_table(tables, 2, address_of(palette.data()), 0, 255, hook));
    // Identical data changes nothing: the call returns false and the hook does not run again, so
    // the flush count stays 1.
    EXPECT_FALSE(download_table(tables, 2, address_of(palette.data()), 0, 255, hook));
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(tables.palette[255], 255u * 0x010203);
}

TEST(TexGlide, SizesAndExtraction) {
    EXPECT_EQ(glide::lod_size(8, 0), (std::pair<uint32_t, uint32_t>{1, 1}));  // a 1x8 texture at LOD 8
    EXPECT_EQ(glide::lod_size(0, 4), (std::pair<uint32_t, uint32_t>{128, 256}));
    Palette p{};
    p[3] = 0x00ABCDEF;
    const std::vector<uint8_t> bytes{3};
    // P8 through the palette swaps the first and third bytes and forces alpha: 0x00ABCDEF becomes
    // 0xFFEFCDAB.
    EXPECT_EQ(glide::texels_to_rgba8(0, p, bytes), std::vector<uint32_t>{0xFFEFCDAB});
}

}  // namespace
}  // namespace qv::tex
