// Texture memory as the game sees it through Glide: downloads of mipmaps, levels and tables
// from the game's memory into the texture-memory image, the memory-size queries, and the
// decoding of a level for the backend. The texel formats themselves are in texel.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "texel.hpp"

namespace qv::tex {

using texel::LevelDownload;
using texel::Mip;
using texel::NccTable;
using texel::Palette;
using texel::Range;
using texel::TexInfo;
using texel::TexTables;
using texel::Tmu;

// grTexMinAddress and grTexMaxAddress.
inline constexpr uint32_t kMinAddress = 0;
inline constexpr uint32_t kMaxAddress = texel::kMaxAddress;

// The game's texture info record at a host address (five dwords), its LODs masked with 15,
// the aspect with 7 and the format with 15.
TexInfo read_tex_info(uint32_t address);

// grTexDownloadMipMap: copies every level the even/odd mask selects from info.data; returns
// the byte range written, for RenderBackend::invalidate_textures.
Range download_mipmap(Tmu& tmu, uint32_t start, uint32_t even_odd, const TexInfo& info);

// grTexDownloadMipMapLevel (rows 0 .. u32 max) and grTexDownloadMipMapLevelPartial.
Range download_level(Tmu& tmu, uint32_t start, uint32_t lod, uint32_t large_lod, uint32_t aspect,
                     uint32_t format, uint32_t even_odd, uint32_t data, uint32_t first_row,
                     uint32_t last_row);

// grTexCalcMemRequired (even/odd 3) and grTexTextureMemRequired (info fields masked).
uint32_t mem_required(uint32_t small_lod, uint32_t large_lod, uint32_t aspect, uint32_t format,
                      uint32_t even_odd);

// Level `lod` of the texture at `start` (the source fields of the render state), decoded with
// NCC table `ncc_index` (0 or 1; anything else stops the process).
Mip decode_mip(const Tmu& tmu, uint32_t start, const TexInfo& info, uint32_t even_odd,
               uint32_t lod, const Palette& palette, std::span<const NccTable, 2> ncc,
               uint32_t ncc_index);

// grTexDownloadTable (entries 0..255) and grTexDownloadTablePartial: type 0 and 1 the NCC
// tables, 2 the palette. `flush` runs once before anything changes (the pending batch was
// drawn with the old tables). Returns true when the tables changed.
using texel::FlushHook;
bool download_table(TexTables& tables, uint32_t type, uint32_t address, uint32_t first_entry,
                    uint32_t last_entry, const FlushHook& flush);

// The grTexSource trace line's text of the info: "TexInfo { small_lod: .., ... }".
std::string describe(const TexInfo& info);

}  // namespace qv::tex

namespace qv::glide {

// (width, height) of a LOD and aspect.
std::pair<uint32_t, uint32_t> lod_size(uint32_t lod, uint32_t aspect);

// Texels in the game's memory to colour words: code 0 = P8, 1 = RGB565, other = ARGB4444.
std::vector<uint32_t> texels_to_rgba8(uint32_t code, const tex::Palette& palette,
                                      std::span<const uint8_t> texels);

}  // namespace qv::glide
