/*
 * Connects the Glide texture entry points to the texel library. Each function turns the game's
 * host addresses into byte spans or a read callback and forwards to the matching texel routine,
 * which does the copying and decoding. The Glide-side helpers convert texel's results into plain
 * pairs and colour words.
 */
#include "glide/tex.hpp"

#include <cstring>

#include "guest/machine.hpp"
#include "guest/mem.hpp"

namespace qv::tex {

namespace {

// The game's data pointers are host addresses (the game runs flat in this process).
std::span<const uint8_t> guest_bytes(uint32_t address, uint64_t size) {
    // A zero size or a null address gives an empty span, so texel sees no source bytes.
    if (size == 0 || address == 0) return {};
    // A range that would run past the top of the address space is cut there.
    const uint64_t room = (uint64_t{1} << 32) - address;
    return {mem::guest_ptr<const uint8_t>(address), static_cast<size_t>(std::min(size, room))};
}

// Has the read callback shape TableSource expects; the context pointer is unused, and
// download_table passes nullptr for it.
void read_guest(void*, uint32_t address, std::span<uint8_t> out) {
    std::memcpy(out.data(), mem::guest_ptr<const void>(address), out.size());
}

}  // namespace

TexInfo read_tex_info(uint32_t address) {
    TexInfo info;
    // Copies the raw record of sizeof(TexInfo) bytes, then masked() clamps the LOD, aspect and
    // format fields.
    std::memcpy(&info, mem::guest_ptr<const void>(address), sizeof info);
    return info.masked();
}

Range download_mipmap(Tmu& tmu, uint32_t start, uint32_t even_odd, const TexInfo& info) {
    // mipmap_data_size gives the span the length of every level the info describes.
    return texel::download_mipmap(tmu, start, even_odd, info,
                                  guest_bytes(info.data, texel::mipmap_data_size(info)));
}

Range download_level(Tmu& tmu, uint32_t start, uint32_t lod, uint32_t large_lod, uint32_t aspect,
                     uint32_t format, uint32_t even_odd, uint32_t data, uint32_t first_row,
                     uint32_t last_row) {
    const LevelDownload d{start, lod, large_lod, aspect, format, even_odd, first_row, last_row};
    return texel::download_level(tmu, d, guest_bytes(data, texel::level_data_size(d)));
}

uint32_t mem_required(uint32_t small_lod, uint32_t large_lod, uint32_t aspect, uint32_t format,
                      uint32_t even_odd) {
    return texel::mem_required(small_lod, large_lod, aspect, format, even_odd);
}

Mip decode_mip(const Tmu& tmu, uint32_t start, const TexInfo& info, uint32_t even_odd,
               uint32_t lod, const Palette& palette, std::span<const NccTable, 2> ncc,
               uint32_t ncc_index) {
    // Checked before indexing, since the span holds exactly two tables.
    if (ncc_index > 1) runtime::stop_process("NCC table index out of range");
    return texel::decode_mip(tmu.image, start, info, even_odd, lod, palette, ncc[ncc_index]);
}

bool download_table(TexTables& tables, uint32_t type, uint32_t address, uint32_t first_entry,
                    uint32_t last_entry, const FlushHook& flush) {
    return texel::download_table(tables, type, address, first_entry, last_entry,
                                 texel::TableSource{read_guest, nullptr}, flush);
}

std::string describe(const TexInfo& info) { return texel::describe(info); }

}  // namespace qv::tex

namespace qv::glide {

std::pair<uint32_t, uint32_t> lod_size(uint32_t lod, uint32_t aspect) {
    const auto s = texel::lod_size(lod, aspect);
    return {s.width, s.height};
}

std::vector<uint32_t> texels_to_rgba8(uint32_t code, const tex::Palette& palette,
                                      std::span<const uint8_t> texels) {
    return texel::texels_to_rgba8(code, palette, texels);
}

}  // namespace qv::glide
