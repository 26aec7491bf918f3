#include "texel.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing.hpp"

namespace qv::texel {
namespace {

namespace fs = std::filesystem;

Palette random_palette(uint32_t seed) {
    std::mt19937 rng(seed);
    Palette p;
    for (auto& e : p) e = rng();  // the top byte must be ignored
    return p;
}

// Y up to 255 and I/Q terms large enough to clamp at both ends.
NccTable random_ncc(uint32_t seed) {
    std::mt19937 rng(seed);
    NccTable t;
    for (auto& y : t.y) y = static_cast<uint8_t>(rng());
    for (auto& e : t.i)
        for (auto& c : e) c = static_cast<int16_t>(int(rng() % 512) - 256);
    for (auto& e : t.q)
        for (auto& c : e) c = static_cast<int16_t>(int(rng() % 512) - 256);
    return t;
}

std::vector<uint8_t> ncc_bytes(const NccTable& t) {
    std::vector<uint8_t> b(64);
    std::memcpy(b.data(), t.y.data(), 16);
    for (int e = 0; e < 4; ++e)
        for (int c = 0; c < 3; ++c) {
            const auto i = static_cast<uint16_t>(t.i[e][c]), q = static_cast<uint16_t>(t.q[e][c]);
            b[16 + 2 * (3 * e + c)] = i & 0xFF;
            b[17 + 2 * (3 * e + c)] = i >> 8;
            b[40 + 2 * (3 * e + c)] = q & 0xFF;
            b[41 + 2 * (3 * e + c)] = q >> 8;
        }
    return b;
}

fs::path reference_script() {
    const char* src = std::getenv("QV_TEST_SOURCE_DIR");
    return fs::path(src ? src : ".") / "libs/qv-texel/reference/texel_reference.py";
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

int channel(uint32_t w, int c) { return int(w >> (8 * c) & 0xFF); }

// Every texel value of every format, decoded here, by the reference written from the format
// descriptions (exact), and by Pillow where it has the format (its 5- and 6-bit channels are
// widened by a multiply rather than by repeating the top bits, so channels may differ by one;
// the bit fields and channel order must agree).
TEST(TexelFormats, EveryValueMatchesTheReferenceAndPillow) {
    const auto pillow = testing::python_with_pillow();
    ASSERT_TRUE(pillow) << pillow.error();
    const std::string& python = *pillow;
    const Palette palette = random_palette(7);
    const NccTable ncc = random_ncc(11);
    const std::vector<uint32_t> formats{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

    std::vector<uint8_t> cases;
    std::vector<std::vector<uint32_t>> ours;
    for (uint32_t f : formats) {
        const uint32_t count = bytes_per_texel(f) == 1 ? 256 : 65536;
        const size_t bytes = count * bytes_per_texel(f);
        std::vector<uint8_t> texels(bytes);
        for (uint32_t t = 0; t < count; ++t) {
            texels[t * bytes_per_texel(f)] = t & 0xFF;
            if (bytes_per_texel(f) == 2) texels[2 * t + 1] = static_cast<uint8_t>(t >> 8);
        }
        for (uint32_t v : {f, count})
            for (int k = 0; k < 4; ++k) cases.push_back(static_cast<uint8_t>(v >> (8 * k)));
        cases.insert(cases.end(), texels.begin(), texels.end());
        std::vector<uint32_t> out(count);
        decode_texels(f, texels, palette, ncc, out);
        // The single-texel decoder agrees with the bulk one.
        for (uint32_t t = 0; t < count; t += 97)
            ASSERT_EQ(decode_texel(f, t, palette, ncc), out[t]) << "format " << f << " texel " << t;
        ours.push_back(std::move(out));
    }

    testing::TempDir dir;
    testing::write_file(dir / "cases.bin", cases);
    std::vector<uint8_t> pal(1024);
    std::memcpy(pal.data(), palette.data(), 1024);
    testing::write_file(dir / "palette.bin", pal);
    testing::write_file(dir / "ncc.bin", ncc_bytes(ncc));
    const auto r = testing::run(fmt::format(
        "{} {} {} {} {} {} {}", python, testing::shell_quote(reference_script().string()),
        testing::shell_quote((dir / "cases.bin").string()),
        testing::shell_quote((dir / "palette.bin").string()),
        testing::shell_quote((dir / "ncc.bin").string()),
        testing::shell_quote((dir / "ref.bin").string()),
        testing::shell_quote((dir / "pil.bin").string())));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto ref = testing::read_file(dir / "ref.bin");
    const auto pil = testing::read_file(dir / "pil.bin");

    size_t ref_at = 0, pil_at = 0;
    int pillow_formats = 0;
    for (size_t k = 0; k < formats.size(); ++k) {
        const uint32_t f = formats[k];
        const auto& out = ours[k];
        ASSERT_LE(ref_at + 4 * out.size(), ref.size());
        for (size_t t = 0; t < out.size(); ++t)
            ASSERT_EQ(out[t], le32(ref, ref_at + 4 * t))
                << fmt::format("format {} texel {:#x}", f, t);
        ref_at += 4 * out.size();
        ASSERT_LE(pil_at + 4, pil.size());
        const uint32_t covered = le32(pil, pil_at);
        pil_at += 4;
        if (!covered) continue;
        ++pillow_formats;
        for (size_t t = 0; t < out.size(); ++t) {
            const uint32_t p = le32(pil, pil_at + 4 * t);
            for (int c = 0; c < 4; ++c)
                ASSERT_LE(std::abs(channel(out[t], c) - channel(p, c)), 1)
                    << fmt::format("format {} texel {:#x} channel {}: ours {:#010x}, Pillow {:#010x}",
                                   f, t, c, out[t], p);
        }
        pil_at += 4 * out.size();
    }
    EXPECT_EQ(ref_at, ref.size());
    // I8, P8, RGB565, ARGB1555, ARGB4444, AI88 and AP88.
    EXPECT_EQ(pillow_formats, 7);
}

struct TexelCase {
    uint32_t format;
    uint32_t texel;
    uint32_t expected;
};

TEST(TexelFormats, KnownValues) {
    Palette palette{};
    palette[0x12] = 0xAA112233;  // top byte ignored
    NccTable ncc{};
    ncc.y[5] = 100;
    ncc.i[0] = {10, -20, 30};
    ncc.q[3] = {-200, 5, 200};
    const TexelCase cases[] = {
        {kRgb332, 0xFF, 0xFFFFFFFF},
        {kRgb332, 0x49, 0xFF554848},         // r 2, g 2, b 1: 72, 72, 85
        {kRgb565, 0xFFFF, 0xFFFFFFFF},
        {kArgb1555, 0x7FFF, 0x00FFFFFF},     // white, alpha 0
        {kArgb1555, 0x8000, 0xFF000000},
        {kYiq422, 0x53, 0xFFFF5500},         // Y[5] + I[0] + Q[3]: -90 -> 0, 85, 330 -> 255
        {kAlpha8, 0x40, 0x40FFFFFF},
        {kAlphaIntensity44, 0x3C, 0x33CCCCCC},
        {kPalette8, 0x12, 0xFF332211},
        {kAlphaPalette88, 0x8012, 0x80332211},
        {kArgb8332, 0x7F49, 0x7F554848},
        {kArgb4444, 0x1234, 0x11443322},
        {kAlphaIntensity88, 0x1234, 0x12343434},
        {6, 0x00, kReservedColour},
        {7, 0xFF, kReservedColour},
        {15, 0x1234, kReservedColour},
        {99, 0x1234, kReservedColour},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_texel(c.format, c.texel, palette, ncc), c.expected)
            << fmt::format("format {} texel {:#x}", c.format, c.texel);
}

// One texel of the formats the bulk decoder takes eight at a time or through a table, written
// out channel by channel from the format descriptions; the other formats by decode_texel.
uint32_t texel_by_texel(uint32_t format, uint32_t t, const Palette& palette, const NccTable& ncc) {
    const uint32_t lo = t & 0xFF, hi = t >> 8 & 0xFF;
    const auto word = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; };
    const auto five = [](uint32_t c) { return (c * 8) + (c / 4); };  // the top bits repeated below
    const auto six = [](uint32_t c) { return (c * 4) + (c / 16); };
    const uint32_t e = palette[lo];
    switch (format) {
        case kPalette8: return word(e >> 16 & 0xFF, e >> 8 & 0xFF, e & 0xFF, 255);
        case kAlphaPalette88: return word(e >> 16 & 0xFF, e >> 8 & 0xFF, e & 0xFF, hi);
        case kRgb565: return word(five(t >> 11 & 31), six(t >> 5 & 63), five(t & 31), 255);
        case kArgb1555: return word(five(t >> 10 & 31), five(t >> 5 & 31), five(t & 31), t >> 15 & 1 ? 255 : 0);
        case kArgb4444: return word((t >> 8 & 15) * 17, (t >> 4 & 15) * 17, (t & 15) * 17, (t >> 12 & 15) * 17);
        default: return decode_texel(format, t, palette, ncc);
    }
}

// The bulk decoder against the texel-by-texel one for every value of every format (every
// palette index of a palette whose entries all differ), from sources at odd addresses, and
// over every run length up to 40 texels (the runs of eight and the texels after them, the
// texels of short runs without a table) as well as whole runs of every value.
TEST(TexelFormats, BulkDecodingMatchesTexelByTexelAtAnyLengthAndAddress) {
    const Palette palette = random_palette(3);
    const NccTable ncc = random_ncc(5);
    for (uint32_t f = 0; f < 16; ++f) {
        const uint32_t bpt = bytes_per_texel(f);
        const uint32_t count = bpt == 1 ? 256 : 65536;
        // The values in order, then again from a random start, behind one stray byte.
        std::vector<uint8_t> bytes(1 + 2 * size_t(count) * bpt);
        for (uint32_t k = 0; k < 2 * count; ++k) {
            const uint32_t t = (k < count ? k : k * 40503u) & (count - 1);
            bytes[1 + k * bpt] = t & 0xFF;
            if (bpt == 2) bytes[2 + k * bpt] = static_cast<uint8_t>(t >> 8);
        }
        const auto value = [&](size_t k) {
            const size_t at = 1 + k * bpt;
            return bpt == 1 ? uint32_t{bytes[at]} : bytes[at] | uint32_t(bytes[at + 1]) << 8;
        };
        const auto check = [&](size_t first, size_t n) {
            if (::testing::Test::HasFailure()) return;  // the first run that differs is enough
            std::vector<uint32_t> out(n + 1, 0xDEADBEEF);
            decode_texels(f, std::span<const uint8_t>(bytes).subspan(1 + first * bpt, n * bpt), palette, ncc,
                          std::span<uint32_t>(out).first(n));
            for (size_t k = 0; k < n; ++k)
                ASSERT_EQ(out[k], texel_by_texel(f, value(first + k), palette, ncc))
                    << fmt::format("format {}: texel {} of {} from texel {}, value {:#x}", f, k, n, first,
                                   value(first + k));
            ASSERT_EQ(out[n], 0xDEADBEEFu) << fmt::format("format {}: written past {} texels", f, n);
        };
        check(0, 2 * count);
        for (size_t n = 0; n <= 40; ++n)
            for (size_t first : {size_t{0}, size_t{3}, size_t{count - 20}}) check(first, n);
        for (size_t n : {255, 256, 257, 263}) check(count - 7, n);
    }
}

TEST(TexelSizes, LodAndAspect) {
    struct Case {
        uint32_t lod, aspect;
        Size size;
    } cases[] = {
        {0, 3, {256, 256}}, {0, 0, {256, 32}}, {0, 1, {256, 64}},  {0, 2, {256, 128}},
        {0, 4, {128, 256}}, {0, 5, {64, 256}}, {0, 6, {32, 256}},  {0, 7, {32, 256}},
        {8, 0, {1, 1}},     {8, 6, {1, 1}},    {7, 0, {2, 1}},     {9, 3, {1, 1}},
        {15, 3, {1, 1}},    {5, 6, {1, 8}},    {0xFFFFFFFF, 3, {1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(lod_size(c.lod, c.aspect), c.size) << c.lod << " " << c.aspect;
}

TEST(TexelSizes, MemRequired) {
    // LODs 256 .. 1, square, 16-bit: 2 x 87381 = 174762, rounded up to 174768.
    EXPECT_EQ(mem_required(8, 0, 3, 8, 3), 174768u);
    EXPECT_EQ(mem_required(0, 0, 3, 0, 3), 65536u);
    EXPECT_EQ(mem_required(8, 8, 3, 0, 3), 8u);           // one byte rounds up to 8
    EXPECT_EQ(mem_required(0, 1, 3, 0, 3), 0u);           // small LOD before the large one
    EXPECT_EQ(mem_required(8, 0, 3, 0, 1), 65536u + 4096 + 256 + 16 + 8);  // even: 0 2 4 6 8
    EXPECT_EQ(mem_required(8, 0, 3, 0, 2), 16384u + 1024 + 64 + 4 + 4);    // odd: 1 3 5 7, rounded
    EXPECT_EQ(mem_required(12, 12, 3, 0, 3), 8u);         // LODs above 8 count as 8
}

TEST(TexelSizes, LevelOffsetCountsSelectedLevelsOnly) {
    EXPECT_EQ(level_offset(0, 0, 3, 0, 3), 0u);
    EXPECT_EQ(level_offset(0, 2, 3, 0, 3), 65536u + 16384);
    EXPECT_EQ(level_offset(0, 2, 3, 0, 1), 65536u);
    EXPECT_EQ(level_offset(0, 3, 3, 0, 2), 16384u);
    EXPECT_EQ(level_offset(0, 2, 3, 8, 3), 2u * (65536 + 16384));
    // Beyond LOD 8 every level is one texel; a huge LOD costs no loop.
    EXPECT_EQ(level_offset(8, 12, 3, 8, 3), 8u);
    EXPECT_EQ(level_offset(0, 0xFFFFFFFF, 3, 0, 3), 87381u + (0xFFFFFFFFull - 9));
    EXPECT_EQ(level_offset(9, 13, 3, 0, 1), 2u);  // 10 and 12
    EXPECT_EQ(level_offset(9, 13, 3, 0, 2), 2u);  // 9 and 11
}

std::vector<uint8_t> levels_data(const TexInfo& info) {
    std::vector<uint8_t> data(mipmap_data_size(info));
    // Each level filled with its LOD number + 1.
    size_t at = 0;
    for (uint32_t l = info.large_lod; l <= std::min(info.small_lod, kMaxLod); ++l) {
        const uint32_t n = level_size(l, info.aspect, info.format);
        std::fill_n(data.begin() + at, n, static_cast<uint8_t>(l + 1));
        at += n;
    }
    return data;
}

TEST(TexelDownload, EvenLevelsBackToBackDataSkipsOddOnes) {
    Tmu tmu;
    const TexInfo info{8, 0, 3, kIntensity8, 0};
    const auto data = levels_data(info);
    const Range r = download_mipmap(tmu, 0x1000, 1, info, data);
    const uint32_t even_bytes = 65536 + 4096 + 256 + 16 + 1;
    EXPECT_EQ(r, (Range{0x1000, 0x1000 + even_bytes}));
    EXPECT_EQ(tmu.downloads, 5u);
    uint32_t at = 0x1000;
    for (uint32_t l : {0u, 2u, 4u, 6u, 8u}) {
        const uint32_t n = level_size(l, 3, kIntensity8);
        EXPECT_EQ(tmu.image[at], l + 1) << l;
        EXPECT_EQ(tmu.image[at + n - 1], l + 1) << l;
        // decode_mip finds the level at the same place.
        const Mip m = decode_mip(tmu.image, 0x1000, info, 1, l, Palette{}, NccTable{});
        EXPECT_EQ(m.pixels.front(), (l + 1) * 0x010101u | 0xFF000000u) << l;
        at += n;
    }
    EXPECT_EQ(tmu.image[at], 0);
}

TEST(TexelDownload, CutAtTheEndOfTheImage) {
    Tmu tmu;
    const TexInfo info{0, 0, 3, kRgb565, 0};  // 131072 bytes
    std::vector<uint8_t> data(131072, 0xAB);
    const uint32_t start = kImageSize - 100;
    const Range r = download_mipmap(tmu, start, 3, info, data);
    EXPECT_EQ(r, (Range{start, start + 131072}));  // the range is not cut
    EXPECT_EQ(tmu.image[kImageSize - 1], 0xAB);
    EXPECT_EQ(tmu.image[kImageSize - 101], 0);
    EXPECT_EQ(tmu.image[0], 0);
    // Reading the level back: the bytes beyond the image are 0.
    const Mip m = decode_mip(tmu.image, start, info, 3, 0, Palette{}, NccTable{});
    EXPECT_EQ(m.pixels[0], decode_texel(kRgb565, 0xABAB, Palette{}, NccTable{}));
    EXPECT_EQ(m.pixels[49], decode_texel(kRgb565, 0xABAB, Palette{}, NccTable{}));
    EXPECT_EQ(m.pixels[50], decode_texel(kRgb565, 0, Palette{}, NccTable{}));
}

// A start address near 2^32 plus the size of the levels before the one written must not wrap
// round into the start of texture memory.
TEST(TexelDownload, OffsetsNearTheTopOfTheAddressRangeDoNotWrap) {
    Tmu tmu;
    std::fill(tmu.image.begin(), tmu.image.begin() + 0x40000, 0x5A);
    const std::vector<uint8_t> data(16384 * 2, 0xEE);

    // Level 1 of a 16-bit 256x256 texture: 128 KiB past the start address.
    const LevelDownload d{0xFFFF0000u, 1, 0, 3, kRgb565, 3, 0, 0xFFFFFFFFu};
    const Range r = download_level(tmu, d, data);
    EXPECT_EQ(r, (Range{0xFFFFFFFFu, 0xFFFFFFFFu}));
    for (uint32_t i = 0; i < 0x40000; ++i) ASSERT_EQ(tmu.image[i], 0x5A) << i;

    // A partial download whose first row lies past 2^32.
    const LevelDownload rows{0xFFFFFF00u, 0, 0, 3, kRgb565, 3, 200, 201};
    download_level(tmu, rows, data);
    for (uint32_t i = 0; i < 0x40000; ++i) ASSERT_EQ(tmu.image[i], 0x5A) << i;

    // A whole mipmap from near the top: nothing lands at the start, and the range ends at the
    // top instead of before its start.
    const TexInfo info{8, 0, 3, kRgb565, 0};
    const std::vector<uint8_t> all(mipmap_data_size(info), 0xEE);
    const Range m = download_mipmap(tmu, 0xFFFFF000u, 3, info, all);
    EXPECT_EQ(m, (Range{0xFFFFF000u, 0xFFFFFFFFu}));
    for (uint32_t i = 0; i < 0x40000; ++i) ASSERT_EQ(tmu.image[i], 0x5A) << i;

    // Decoding a level there reads zeros, not the start of memory.
    const Mip mip = decode_mip(tmu.image, 0xFFFF0000u, info, 3, 1, Palette{}, NccTable{});
    EXPECT_EQ(mip.pixels.front(), decode_texel(kRgb565, 0, Palette{}, NccTable{}));
}

// Texture data at address 0 reaches the download as an empty span (a null pointer): the
// texels read as 0 and nothing is copied from it.
TEST(TexelDownload, AnEmptySourceWritesZeros) {
    Tmu tmu;
    std::fill(tmu.image.begin(), tmu.image.begin() + 0x2000, 0x5A);
    const TexInfo info{8, 0, 3, kIntensity8, 0};
    const Range m = download_mipmap(tmu, 0x100, 3, info, {});
    EXPECT_EQ(m.start, 0x100u);
    EXPECT_EQ(tmu.image[0x100], 0);
    EXPECT_EQ(tmu.image[0x1FFF], 0);
    EXPECT_EQ(tmu.image[0xFF], 0x5A);
    const LevelDownload d{0x100, 1, 0, 3, kIntensity8, 2, 2, 3};
    std::fill(tmu.image.begin(), tmu.image.begin() + 0x1000, 0x5A);
    EXPECT_EQ(download_level(tmu, d, std::span<const uint8_t>()), (Range{0x100 + 256, 0x100 + 512}));
    EXPECT_EQ(tmu.image[0x100 + 256], 0);
    EXPECT_EQ(tmu.image[0x100 + 511], 0);
    EXPECT_EQ(tmu.image[0x100 + 512], 0x5A);
}

TEST(TexelDownload, LevelRowsAndOffset) {
    Tmu tmu;
    // Rows 2..3 of LOD 1 (128x128, 8-bit) of a texture from LOD 0, odd levels only: LOD 1 is
    // the first level in memory.
    std::vector<uint8_t> rows(2 * 128);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i);
    const LevelDownload d{0x100, 1, 0, 3, kIntensity8, 2, 2, 3};
    EXPECT_EQ(level_data_size(d), 256u);
    const Range r = download_level(tmu, d, rows);
    EXPECT_EQ(r, (Range{0x100 + 256, 0x100 + 512}));
    EXPECT_EQ(tmu.image[0x100 + 256], 0);
    EXPECT_EQ(tmu.image[0x100 + 511], 255);
    EXPECT_EQ(tmu.downloads, 1u);
    // The last row is cut to the level's height; a first row past it writes nothing.
    const LevelDownload past{0x100, 1, 0, 3, kIntensity8, 2, 200, 300};
    EXPECT_EQ(download_level(tmu, past, rows), (Range{0x100, 0x100}));
    EXPECT_EQ(tmu.downloads, 1u);
    const LevelDownload tail{0x100, 1, 0, 3, kIntensity8, 2, 127, 0xFFFFFFFF};
    EXPECT_EQ(level_data_size(tail), 128u);
}

TEST(TexelExtraction, TexelsToRgba8) {
    Palette palette{};
    palette[1] = 0x00102030;
    const std::vector<uint8_t> bytes{1, 0xFF, 0xFF};
    EXPECT_EQ(texels_to_rgba8(0, palette, bytes),
              (std::vector<uint32_t>{0xFF302010, 0xFF000000, 0xFF000000}));
    EXPECT_EQ(texels_to_rgba8(1, palette, bytes), (std::vector<uint32_t>{0xFF08E3FF}));  // 0xFF01: 31, 56, 1
    EXPECT_EQ(texels_to_rgba8(7, palette, bytes), (std::vector<uint32_t>{0xFF1100FF}));  // 0xFF01: 15, 15, 0, 1
}

// Table downloads read from a plain byte block standing in for the game's memory.
struct FakeMemory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000, 0);
    void put_words(uint32_t at, std::span<const uint32_t> w) {
        std::memcpy(bytes.data() + at, w.data(), w.size_bytes());
    }
    TableSource source() {
        return {[](void* c, uint32_t a, std::span<uint8_t> out) {
                    auto* m = static_cast<FakeMemory*>(c);
                    std::memcpy(out.data(), m->bytes.data() + a, out.size());
                },
                this};
    }
};

struct FlushCounter {
    int flushes = 0;
    FlushHook hook() {
        return {[](void* c) { ++static_cast<FlushCounter*>(c)->flushes; }, this};
    }
};

TEST(TexelTables, WholePaletteFlushesOnceAndIsCachedByItsSamples) {
    FakeMemory mem;
    FlushCounter fc;
    TexTables t;
    Palette a = random_palette(1);
    mem.put_words(0x100, a);
    EXPECT_TRUE(download_table(t, 2, 0x100, 0, 255, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 1);
    EXPECT_EQ(t.palette, a);
    EXPECT_EQ(t.palette_hash, palette_hash(a));
    EXPECT_FALSE(download_table(t, 2, 0x100, 0, 255, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 1);

    // Another table at the same address with the same four sample words is taken for the
    // cached one: its hash is the cached hash, so nothing changes.
    Palette b = a;
    b[1] ^= 0xFFFF;
    mem.put_words(0x100, b);
    EXPECT_FALSE(download_table(t, 2, 0x100, 0, 300, mem.source(), fc.hook()));
    EXPECT_EQ(t.palette, a);
    // A change of a sample word is seen.
    b[37] ^= 1;
    mem.put_words(0x100, b);
    EXPECT_TRUE(download_table(t, 2, 0x100, 0, 255, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 2);
    EXPECT_EQ(t.palette, b);
    EXPECT_EQ(t.palette_hash, palette_hash(b));
}

TEST(TexelTables, PartialPaletteDownloads) {
    FakeMemory mem;
    FlushCounter fc;
    TexTables t;
    std::vector<uint32_t> words(11);
    for (uint32_t i = 0; i < 11; ++i) words[i] = 0x10101 * (i + 1);
    mem.put_words(0x200, words);
    EXPECT_TRUE(download_table(t, 2, 0x200, 10, 20, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 1);
    EXPECT_EQ(t.palette[10], 0x10101u);
    EXPECT_EQ(t.palette[20], 0x10101u * 11);
    EXPECT_EQ(t.palette[21], 0u);
    EXPECT_EQ(t.palette_hash, palette_hash(t.palette));
    // Unchanged values: no flush.
    EXPECT_FALSE(download_table(t, 2, 0x200, 10, 20, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 1);
    // Last below first: nothing; first above 255 counts as 255.
    EXPECT_FALSE(download_table(t, 2, 0x200, 20, 10, mem.source(), fc.hook()));
    EXPECT_TRUE(download_table(t, 2, 0x200, 400, 500, mem.source(), fc.hook()));
    EXPECT_EQ(t.palette[255], 0x10101u);
    // Other types do nothing.
    EXPECT_FALSE(download_table(t, 3, 0x200, 0, 255, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 2);
}

TEST(TexelTables, CacheIsEmptiedBeyondItsLimit) {
    FakeMemory mem;
    FlushCounter fc;
    TexTables t;
    for (uint32_t i = 0; i <= kPaletteCacheLimit + 1; ++i)
        download_table(t, 2, i * 4, 0, 255, mem.source(), fc.hook());
    EXPECT_LE(t.palette_cache.size(), kPaletteCacheLimit + 1);
    EXPECT_EQ(fc.flushes, 1);  // all-zero tables: the hash changes once (from 0)
}

TEST(TexelTables, NccTables) {
    FakeMemory mem;
    FlushCounter fc;
    TexTables t;
    const NccTable table = random_ncc(3);
    const auto bytes = ncc_bytes(table);
    std::memcpy(mem.bytes.data() + 0x300, bytes.data(), 64);
    EXPECT_TRUE(download_table(t, 1, 0x300, 0, 255, mem.source(), fc.hook()));
    EXPECT_EQ(t.ncc[1], table);
    EXPECT_EQ(t.ncc[0], NccTable{});
    EXPECT_FALSE(download_table(t, 1, 0x300, 0, 255, mem.source(), fc.hook()));
    EXPECT_EQ(fc.flushes, 1);
}

TEST(TexelTables, PaletteHashIsFnv1aOverWords) {
    const std::vector<uint32_t> none;
    EXPECT_EQ(palette_hash(none), kPaletteHashSeed);
    const std::vector<uint32_t> one{1};
    EXPECT_EQ(palette_hash(one), (kPaletteHashSeed ^ 1) * 0x100000001B3ull);
}

TEST(TexelInfo, Describe) {
    EXPECT_EQ(describe(TexInfo{8, 0, 3, 10, 0x1234}),
              "TexInfo { small_lod: 8, large_lod: 0, aspect: 3, format: 10, data: 4660 }");
}

}  // namespace
}  // namespace qv::texel
