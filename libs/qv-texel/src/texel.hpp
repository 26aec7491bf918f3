// Texture memory of the Voodoo board and its texel formats, as plain data and pure functions:
// the 4 MiB image, level sizes and offsets by LOD, aspect and even/odd mask, the decoding of
// every Glide texel format to 32-bit colour (red in bits 0-7, green 8-15, blue 16-23, alpha
// 24-31), the palette and the two NCC (YIQ) tables, and the palette hash.
//
// Offsets inside texture memory are computed in 64 bits: a start address near the top of the
// 32-bit range plus the size of a level never wraps round into the start of the image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::texel {

// Bytes of texture memory, and the highest start address grTexMaxAddress answers.
inline constexpr uint32_t kImageSize = 4u * 1024u * 1024u;
inline constexpr uint32_t kMaxAddress = kImageSize - 8;
inline constexpr uint32_t kMaxLod = 8;

// Glide texel format codes.
enum Format : uint32_t {
    kRgb332 = 0,
    kYiq422 = 1,
    kAlpha8 = 2,
    kIntensity8 = 3,
    kAlphaIntensity44 = 4,
    kPalette8 = 5,
    kArgb8332 = 8,
    kAyiq8422 = 9,
    kRgb565 = 10,
    kArgb1555 = 11,
    kArgb4444 = 12,
    kAlphaIntensity88 = 13,
    kAlphaPalette88 = 14,
};

// The colour of the reserved formats (6, 7 and 15 and above): opaque magenta.
inline constexpr uint32_t kReservedColour = 0xFFFF00FFu;

// One NCC table as Glide's table begins: Y (16 bytes), I and Q (4 entries of r, g, b each).
struct NccTable {
    std::array<uint8_t, 16> y{};
    std::array<std::array<int16_t, 3>, 4> i{};
    std::array<std::array<int16_t, 3>, 4> q{};

    bool operator==(const NccTable&) const = default;
    // The table from its 64 bytes as stored in memory (little-endian words).
    static NccTable from_bytes(std::span<const uint8_t, 64> bytes);
};
static_assert(sizeof(NccTable) == 64);

// 256 entries of 0x00RRGGBB (the top byte is ignored).
using Palette = std::array<uint32_t, 256>;

// The texture memory image and its download counter (+1 for every level written).
struct Tmu {
    uint64_t downloads = 0;
    std::vector<uint8_t> image = std::vector<uint8_t>(kImageSize, 0);
};

// The game's texture info record. Fields are kept as read; the functions mask them (LODs with
// 15, aspect with 7, format with 15).
struct TexInfo {
    uint32_t small_lod = 0;
    uint32_t large_lod = 0;
    uint32_t aspect = 0;
    uint32_t format = 0;
    uint32_t data = 0;

    TexInfo masked() const { return {small_lod & 15, large_lod & 15, aspect & 7, format & 15, data}; }
    bool operator==(const TexInfo&) const = default;
};
// "TexInfo { small_lod: 0, large_lod: 0, aspect: 3, format: 10, data: 0 }"
std::string describe(const TexInfo& info);

// A byte range [start, end) of texture memory that a download touched.
struct Range {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const Range&) const = default;
};

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// Width and height of a LOD (values above 8 count as 8) for an aspect (values above 6 as 6).
Size lod_size(uint32_t lod, uint32_t aspect);
// 1 for formats 0 to 7, 2 for formats 8 and above.
uint32_t bytes_per_texel(uint32_t format);
// Bytes of one level: width x height x bytes per texel.
uint32_t level_size(uint32_t lod, uint32_t aspect, uint32_t format);
// Whether the even/odd mask (by its low two bits) keeps the LOD in texture memory.
bool lod_selected(uint32_t lod, uint32_t even_odd);
// Bytes of the selected levels from large_lod up to lod (exclusive); 64-bit, never wraps.
uint64_t level_offset(uint32_t large_lod, uint32_t lod, uint32_t aspect, uint32_t format,
                      uint32_t even_odd);
// grTexCalcMemRequired / grTexTextureMemRequired: the selected levels' bytes rounded up to 8.
uint32_t mem_required(uint32_t small_lod, uint32_t large_lod, uint32_t aspect, uint32_t format,
                      uint32_t even_odd);

// One texel (t: the byte, or lo | hi << 8 for two-byte formats) as a colour word.
uint32_t decode_texel(uint32_t format, uint32_t t, const Palette& palette, const NccTable& ncc);
// Decodes texels.size() / bytes_per_texel(format) texels into out (which must hold that many).
void decode_texels(uint32_t format, std::span<const uint8_t> texels, const Palette& palette,
                   const NccTable& ncc, std::span<uint32_t> out);

struct Mip {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;  // width x height colour words, row by row
};

// Level `lod` of a texture at `start` in the image. Bytes beyond the image read as 0.
Mip decode_mip(std::span<const uint8_t> image, uint32_t start, const TexInfo& info,
               uint32_t even_odd, uint32_t lod, const Palette& palette, const NccTable& ncc);

// Native texture extraction: code 0 = P8, 1 = RGB565, anything else = ARGB4444; a trailing odd
// byte of the two-byte formats is ignored.
std::vector<uint32_t> texels_to_rgba8(uint32_t code, const Palette& palette,
                                      std::span<const uint8_t> texels);

// grTexDownloadMipMap over the data bytes of every level from the large LOD to the small one
// (missing data reads as 0). Returns (start, start + bytes of the selected levels), the end
// saturated at 2^32 - 1.
Range download_mipmap(Tmu& tmu, uint32_t start, uint32_t even_odd, const TexInfo& info,
                      std::span<const uint8_t> data);
// Bytes of data grTexDownloadMipMap reads: every level from the large LOD to the small one.
uint64_t mipmap_data_size(const TexInfo& info);

// grTexDownloadMipMapLevel(Partial): rows first_row .. last_row of one level. `data` holds the
// rows from first_row on. Returns (low, high), saturated at 2^32 - 1.
struct LevelDownload {
    uint32_t start = 0;
    uint32_t lod = 0;
    uint32_t large_lod = 0;
    uint32_t aspect = 0;
    uint32_t format = 0;
    uint32_t even_odd = 0;
    uint32_t first_row = 0;
    uint32_t last_row = 0xFFFFFFFFu;
};
// Bytes of data the level download reads (0 when nothing is written).
uint64_t level_data_size(const LevelDownload& d);
Range download_level(Tmu& tmu, const LevelDownload& d, std::span<const uint8_t> data);

// FNV-1a over 32-bit words.
uint64_t palette_hash(std::span<const uint32_t> words);
inline constexpr uint64_t kPaletteHashSeed = 0xCBF29CE484222325ull;

// The palette, its hash and cache, and the two NCC tables.
struct PaletteSample {
    uint64_t hash = 0;
    std::array<uint32_t, 4> samples{};  // entries 0, 37, 128 and 255
};
struct TexTables {
    Palette palette{};
    uint64_t palette_hash = 0;
    std::unordered_map<uint32_t, PaletteSample> palette_cache;  // by the table's address
    std::array<NccTable, 2> ncc{};
};
inline constexpr size_t kPaletteCacheLimit = 4096;

// grTexDownloadTable(Partial). `read` copies words (or bytes, for the NCC tables) from the
// game's memory at an address; `flush` is called once before the tables change. Returns
// true when something changed.
struct TableSource {
    // Reads n bytes at address into out.
    void (*read)(void* context, uint32_t address, std::span<uint8_t> out) = nullptr;
    void* context = nullptr;
};
struct FlushHook {
    void (*flush)(void* context) = nullptr;
    void* context = nullptr;
};
bool download_table(TexTables& tables, uint32_t type, uint32_t address, uint32_t first,
                    uint32_t last, const TableSource& source, const FlushHook& flush);

}  // namespace qv::texel
