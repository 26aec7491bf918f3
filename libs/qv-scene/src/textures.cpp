/*
 * Reads the guest's texture record table and texture library table through a GuestView, and
 * decodes single-level textures into 32-bit RGBA words. Libraries come from read_libraries, and
 * scan_table walks each library block's 32-byte material entries and their lists of record ids.
 * Records come from read_record or read_records, then decode_record copies texels and palette
 * after range checks with readable, and to_rgba converts them. level_size and level_bytes supply
 * the dimensions and byte counts used by both the decoding and the dump.
 */
#include "textures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "debugfmt.hpp"

namespace qv::textures {
namespace {

// memcpy reads the four bytes at any offset without needing alignment, in host byte order.
uint32_t word(const std::array<std::byte, kRecordSize>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

}  // namespace

std::string describe(const Record& r) {
    return fmt::format("Record {{ id: {}, used: {}, cache_slot: {}, tmu_bytes: {}, palette: {}, library: {}, chroma: {}, "
                       "info: {}, s_scale: {}, t_scale: {}, grey: {} }}",
                       r.id, r.used, r.cache_slot, r.tmu_bytes, r.palette, r.library, r.chroma, texel::describe(r.info),
                       debugfmt::number(r.s_scale), debugfmt::number(r.t_scale), r.grey);
}

// An out-of-range id or a failed read returns a record with only id set and every other field at
// its default.
Record read_record(const guestview::GuestView& v, uint32_t id) {
    Record r;
    r.id = id;
    if (id >= kRecordCount) return r;
    std::array<std::byte, kRecordSize> b{};
    if (!guestview::read_link(v, kRecordTable + kRecordSize * id, b)) return r;
    r.used = word(b, 0x00);
    r.cache_slot = static_cast<int32_t>(word(b, 0x04));
    r.tmu_bytes = word(b, 0x08);
    r.palette = word(b, 0x0C);
    r.library = word(b, 0x10);
    r.chroma = word(b, 0x14);
    // masked() is applied to the five info words before they are stored.
    r.info = TexInfo{word(b, 0x18), word(b, 0x1C), word(b, 0x20), word(b, 0x24), word(b, 0x28)}.masked();
    std::memcpy(&r.s_scale, b.data() + 0x2C, 4);
    std::memcpy(&r.t_scale, b.data() + 0x30, 4);
    r.grey = word(b, 0x34);
    return r;
}

// end is clamped to kRecordCount, and only records with a nonzero used word are kept.
std::vector<Record> read_records(const guestview::GuestView& v, uint32_t first, uint32_t end) {
    std::vector<Record> out;
    for (uint32_t id = first; id < std::min(end, kRecordCount); ++id) {
        Record r = read_record(v, id);
        if (r.used) out.push_back(r);
    }
    return out;
}

std::string utf8_lossy(std::span<const uint8_t> b) {
    // Each maximal invalid subpart becomes one U+FFFD, as Rust's from_utf8_lossy does.
    std::string out;
    size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t n = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        size_t k = 1;
        // k counts the lead byte, so a complete sequence ends with k == n+1.
        while (n && k <= n && i + k < b.size()) {
            const uint8_t d = b[i + k];
            if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
            ++k;
        }
        // A truncated or invalid sequence is replaced as a whole: "\xE2\x82" at the end of input
        // gives one U+FFFD and skips both bytes. A lone continuation byte such as 0x80 gives n ==
        // 0 and one U+FFFD.
        if (n && k == n + 1) {
            out.append(reinterpret_cast<const char*>(&b[i]), k);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

// Reads 16 bytes at entry+offset and stops at the first NUL; an unresolvable or unreadable entry
// gives an empty string.
std::string read_name_field(const guestview::GuestView& v, uint32_t entry, uint32_t offset) {
    std::array<uint8_t, 16> bytes{};
    const auto host = v.link_to_host(entry);
    if (!host || !v.read(*host + offset, std::as_writable_bytes(std::span(bytes)))) return {};
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return utf8_lossy(std::span(bytes.begin(), end));
}

std::vector<TextureLibrary> read_libraries(const guestview::GuestView& v) {
    std::vector<TextureLibrary> out;
    for (uint32_t slot = 0; slot < kLibraryCount; ++slot) {
        const uint32_t entry = kLibraryTable + kLibrarySize * slot;
        const auto block = guestview::link_u32(v, entry);
        // Slots with a zero or unreadable block are skipped, but each kept library retains its
        // slot number, so slots can have gaps.
        if (!block || *block == 0) continue;
        out.push_back({read_name_field(v, entry, 0x08), read_name_field(v, entry, 0x18), slot, *block});
    }
    return out;
}

// Fails for ranges that pass 4 GiB, or that one region does not cover from address to
// address+length.
bool readable(const guestview::GuestView& v, uint32_t address, uint64_t length) {
    if (uint64_t{address} + length > 0x100000000ull) return false;
    const auto r = v.region(address);
    return r && r->end >= uint64_t{address} + length;
}

// The longer side is 256>>lod, with lod clamped to 8. Aspects 0 to 2 make the width longer,
// aspects 4 and above the height, and the shorter side is never below 1. For example, lod 2 and
// aspect 1 give 64x16.
texel::Size level_size(uint32_t lod, uint32_t aspect) {
    const uint32_t l = std::min(lod, 8u);
    const uint32_t longer = 256u >> l;
    auto shorter = [&](uint32_t n) { return std::max(1u, n >> l); };
    switch (aspect) {
        case 0: return {longer, shorter(32)};
        case 1: return {longer, shorter(64)};
        case 2: return {longer, shorter(128)};
        case 3: return {longer, longer};
        case 4: return {shorter(128), longer};
        case 5: return {shorter(64), longer};
        default: return {shorter(32), longer};
    }
}

uint32_t level_bytes(uint32_t lod, uint32_t aspect, uint32_t format) {
    const auto s = level_size(lod, aspect);
    // Format values 8 and above take two bytes per texel, lower ones take one.
    return s.width * s.height * (format >= 8 ? 2 : 1);
}

std::optional<DecodedTexture> decode_record(const guestview::GuestView& v, const Record& r) {
    // Only single-level records are decoded; formats other than the three handled below give
    // nullopt.
    if (!r.used || r.info.small_lod != r.info.large_lod) return std::nullopt;
    const auto size = level_size(r.info.small_lod, r.info.aspect);
    const uint32_t bytes = level_bytes(r.info.small_lod, r.info.aspect, r.info.format);
    if (!readable(v, r.info.data, bytes)) return std::nullopt;
    DecodedTexture t;
    switch (r.info.format) {
        case texel::kPalette8:
            t.kind = TexelKind::P8;
            // P8 also needs 1024 palette bytes at r.palette.
            if (!readable(v, r.palette, 1024)) return std::nullopt;
            if (!v.read(r.palette, std::as_writable_bytes(std::span(t.palette)))) return std::nullopt;
            break;
        case texel::kRgb565: t.kind = TexelKind::RGB565; break;
        case texel::kArgb4444: t.kind = TexelKind::ARGB4444; break;
        default: return std::nullopt;
    }
    t.texels.resize(bytes);
    if (!v.read(r.info.data, std::as_writable_bytes(std::span(t.texels)))) return std::nullopt;
    t.width = size.width;
    t.height = size.height;
    t.record = r;
    return t;
}

std::vector<MaterialEntry> scan_table(const guestview::GuestView& v, const TextureLibrary& lib) {
    std::vector<MaterialEntry> out;
    for (uint32_t n = 0; n < kMaxScanEntries; ++n) {
        // Entries are 32 bytes apart, starting at the library block. The scan stops at
        // kMaxScanEntries, at an entry that cannot be read, or at one whose first four words are
        // zero.
        const uint64_t at = uint64_t{lib.block} + 32ull * n;
        std::array<uint32_t, 8> w;
        if (at >= 0x100000000ull || !readable(v, static_cast<uint32_t>(at), 32) ||
            !v.read(static_cast<uint32_t>(at), std::as_writable_bytes(std::span(w)))) {
            break;
        }
        if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0) break;
        MaterialEntry e;
        e.library = lib.slot;
        e.index = n;
        e.offset = 32 * n;
        e.type = w[0], e.list = w[1], e.width = w[2], e.height = w[3];
        e.w10 = w[4], e.w14 = w[5], e.w18 = w[6], e.w1c = w[7];
        if (e.list != 0) {
            const uint32_t list = lib.block + e.list;  // 32-bit, as the game adds
            std::array<uint32_t, 2> header;
            if (readable(v, list, 8) && v.read(list, std::as_writable_bytes(std::span(header)))) {
                e.list_word1 = header[1];
                const uint32_t count = header[0];
                // A count outside 1 to kMaxFrames, or a list that cannot be read, leaves records
                // empty, while list_word1 is still kept.
                if (count >= 1 && count <= kMaxFrames && readable(v, list + 8u, 4ull * count)) {
                    e.records.resize(count);
                    if (!v.read(list + 8u, std::as_writable_bytes(std::span(e.records)))) e.records.clear();
                }
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> library_blocks(const guestview::GuestView& v,
                                                          const std::vector<TextureLibrary>& libraries) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // Pairs each library block with its number of material entries.
    for (const auto& lib : libraries) out.emplace_back(lib.block, static_cast<uint32_t>(scan_table(v, lib).size()));
    return out;
}

std::vector<uint32_t> p8_to_rgba(std::span<const uint8_t> texels, const texel::Palette& palette) {
    std::vector<uint32_t> out;
    out.reserve(texels.size());
    for (uint8_t t : texels) {
        const uint32_t e = palette[t];
        // Swaps bytes 0 and 2 of each palette entry and forces alpha to 0xFF.
        out.push_back(((e >> 16) & 0xFF) | (e & 0xFF00) | ((e & 0xFF) << 16) | 0xFF000000u);
    }
    return out;
}

std::vector<uint32_t> rgb565_to_rgba(std::span<const uint8_t> texels) {
    std::vector<uint32_t> out;
    out.reserve(texels.size() / 2);
    for (size_t i = 0; i + 1 < texels.size(); i += 2) {
        // Texels are little-endian 16-bit values. A trailing odd byte is ignored.
        const uint32_t t = texels[i] | uint32_t{texels[i + 1]} << 8;
        const uint32_t r5 = t >> 11, g6 = (t >> 5) & 0x3F, b5 = t & 0x1F;
        // Bit replication spreads the ranges to 0 to 255: 0xF800 becomes 0xFF0000FF.
        const uint32_t r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4), b = (b5 << 3) | (b5 >> 2);
        out.push_back(r | g << 8 | b << 16 | 0xFF000000u);
    }
    return out;
}

std::vector<uint32_t> argb4444_to_rgba(std::span<const uint8_t> texels) {
    std::vector<uint32_t> out;
    out.reserve(texels.size() / 2);
    for (size_t i = 0; i + 1 < texels.size(); i += 2) {
        const uint32_t t = texels[i] | uint32_t{texels[i + 1]} << 8;
        // Multiplying by 17 maps 0 to 15 onto 0 to 255 (15*17 = 255).
        const uint32_t a = (t >> 12) * 17, r = ((t >> 8) & 0xF) * 17, g = ((t >> 4) & 0xF) * 17, b = (t & 0xF) * 17;
        out.push_back(r | g << 8 | b << 16 | a << 24);
    }
    return out;
}

std::vector<uint32_t> to_rgba(const DecodedTexture& t) {
    switch (t.kind) {
        case TexelKind::P8: return p8_to_rgba(t.texels, t.palette);
        case TexelKind::RGB565: return rgb565_to_rgba(t.texels);
        // Any kind that is not P8 or RGB565 is decoded as ARGB4444.
        default: return argb4444_to_rgba(t.texels);
    }
}

// FNV-1a with the 64-bit constants, applied per 32-bit word rather than per byte.
uint64_t rgba_fnv(std::span<const uint32_t> words) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t w : words) h = (h ^ w) * 0x100000001B3ull;
    return h;
}

// Maps the address of a record's info field, at +0x18, back to the record id. Example:
// table+0x18+2*kRecordSize gives 2. Addresses below that field wrap to large values and are
// rejected, and so is any address that does not land on a record boundary.
std::optional<uint32_t> record_of_info(uint32_t table, uint32_t info_address) {
    const uint32_t d = info_address - table - 0x18u;  // 32-bit, wrapping
    if (d > 171583u || d % kRecordSize) return std::nullopt;
    return d / kRecordSize;
}

}  // namespace qv::textures
