// The game's texture records and libraries: the fixed table of 3064 records (each a Glide
// texture info and the address of its texels in RAM), the 32 library slots with their data
// blocks of 32-byte material entries and frame lists, the decoding of a single-level record
// into a host copy of its texels, and the expansion of texels to RGBA words.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "texel.hpp"
#include "guestview.hpp"

namespace qv::textures {

inline constexpr uint32_t kRecordCount = 3064;
inline constexpr uint32_t kRecordSize = 56;
inline constexpr uint32_t kLibraryCount = 32;
inline constexpr uint32_t kLibrarySize = 44;
inline constexpr uint32_t kMaxScanEntries = 8192;
inline constexpr uint32_t kMaxFrames = 256;

// Link addresses of the game's texture globals.
enum Global : uint32_t {
    kRecordTable = 0x1479D4,
    kLibraryTable = 0x147420,
    kSlotTable = 0x171814,
    kSkyInfo = 0x173FD4,
    kSkyTmu = 0x173F80,
    kSkyRamPointer = 0x14734C,
    kTextureScale = 0x12374C,
    kCurrentBlock = 0x14739C,
    kCurrentMaterial = 0x7BB80,
    kMaterialPhase = 0x7BB94,
    kPolygonRecord = 0xAA5C0,
    kPolygonMode = 0xAA5C8,
    kEnvPhase = 0x7BB98,
    kEnvLibrary = 0xAA6A8,
    kChroma5 = 0x12378C,
    kChroma6 = 0x12380C,
};

using texel::TexInfo;

struct Record {
    uint32_t id = 0;
    uint32_t used = 0;
    int32_t cache_slot = 0;
    uint32_t tmu_bytes = 0;
    uint32_t palette = 0;
    uint32_t library = 0;
    uint32_t chroma = 0;
    TexInfo info;
    float s_scale = 0;
    float t_scale = 0;
    uint32_t grey = 0;
};
// "Record { id: 7, used: 1, ..., info: TexInfo { ... }, s_scale: 1.0, t_scale: 1.0, grey: 0 }"
std::string describe(const Record& r);

struct TextureLibrary {
    std::string name;
    std::string name2;
    uint32_t slot = 0;
    uint32_t block = 0;
};

struct MaterialEntry {
    std::vector<uint32_t> records;
    uint32_t library = 0;
    uint32_t index = 0;
    uint32_t offset = 0;
    uint32_t type = 0, list = 0, width = 0, height = 0, w10 = 0, w14 = 0, w18 = 0, w1c = 0;
    uint32_t list_word1 = 0;
};

enum class TexelKind : uint8_t { P8 = 0, RGB565 = 1, ARGB4444 = 2 };

struct DecodedTexture {
    TexelKind kind = TexelKind::P8;
    texel::Palette palette{};
    std::vector<uint8_t> texels;
    uint32_t width = 0;
    uint32_t height = 0;
    Record record;
};

// Record `id` (below 3064; a larger id reads as an unused record) from the table.
Record read_record(const guestview::GuestView& v, uint32_t id);
// The used records with first <= id < end, in id order.
std::vector<Record> read_records(const guestview::GuestView& v, uint32_t first, uint32_t end);
std::vector<TextureLibrary> read_libraries(const guestview::GuestView& v);
// The bytes at entry + offset up to the first NUL (at most 16), invalid UTF-8 replaced by U+FFFD.
std::string read_name_field(const guestview::GuestView& v, uint32_t entry, uint32_t offset);
std::string utf8_lossy(std::span<const uint8_t> bytes);
// The range [address, address + length) lies in the one readable region holding its start.
bool readable(const guestview::GuestView& v, uint32_t address, uint64_t length);
std::optional<DecodedTexture> decode_record(const guestview::GuestView& v, const Record& record);
std::vector<MaterialEntry> scan_table(const guestview::GuestView& v, const TextureLibrary& library);
std::vector<std::pair<uint32_t, uint32_t>> library_blocks(const guestview::GuestView& v,
                                                          const std::vector<TextureLibrary>& libraries);
// (width, height) of a level: L above 8 counts as 8; aspects 6 and 7 alike.
texel::Size level_size(uint32_t lod, uint32_t aspect);
// Bytes of a level: width x height, twice that for formats 8 and above.
uint32_t level_bytes(uint32_t lod, uint32_t aspect, uint32_t format);

std::vector<uint32_t> p8_to_rgba(std::span<const uint8_t> texels, const texel::Palette& palette);
std::vector<uint32_t> rgb565_to_rgba(std::span<const uint8_t> texels);
std::vector<uint32_t> argb4444_to_rgba(std::span<const uint8_t> texels);
std::vector<uint32_t> to_rgba(const DecodedTexture& t);

// FNV-1a over whole 32-bit words (not byte by byte).
uint64_t rgba_fnv(std::span<const uint32_t> words);

// Whether a texture-info address names a record: (address - table - 0x18) is a multiple of 56
// and at most 171583. `table` is the record table's guest address.
std::optional<uint32_t> record_of_info(uint32_t table, uint32_t info_address);

}  // namespace qv::textures
