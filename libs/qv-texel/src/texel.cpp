/*
 * Turns texels of each listed format into 32-bit colour words (red in the low byte, alpha in the
 * high byte), works out the sizes and byte offsets of mipmap levels, and copies texture data and
 * tables into a Tmu. Levels are laid out one after another from large_lod down to small_lod, and
 * only the LODs that even_odd selects take space; lod_size, level_size, level_offset and
 * mem_required all follow that layout. decode_mip finds a level through level_offset and hands its
 * bytes to decode_texels, which uses SSE2 for three 16-bit formats, a 256-entry table for large
 * runs of the others, and decode_texel otherwise. download_mipmap and download_level write into
 * tmu.image, cut at its end, and count downloads. download_table replaces the NCC tables or the
 * palette, calling the flush hook only when the contents change and before they change.
 */
#include "texel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <limits>

#include <fmt/format.h>

// The 16-bit formats are decoded eight texels at a time with SSE2, which every build of the
// program targets (-msse2, and every x86_64 build).
#if !defined(__SSE2__)
#error "qv-texel needs SSE2: compile with -msse2"
#endif
#include <emmintrin.h>

namespace qv::texel {

namespace {

// The cap that saturate applies to 64-bit image positions before they are returned as 32-bit range
// ends.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// For example, 0x100000005 comes back as 0xFFFFFFFF, and any value up to that is returned
// unchanged.
uint32_t saturate(uint64_t v) { return static_cast<uint32_t>(std::min(v, kU32Max)); }

// LODs past kMaxLod take the size of the kMaxLod level, so a large LOD never shifts 256 down to
// zero.
uint32_t clamp_lod(uint32_t lod) { return std::min(lod, kMaxLod); }

uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Each channel must be at most 255, or it spills into the next byte. For example, rgba(1, 2, 3, 4)
// is 0x04030201.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Red and green are three bits each, scaled by 255/7 (7 gives 255, 4 gives 145), and blue is two
// bits times 85 (3 gives 255). Alpha is left 0 for the caller to OR in.
uint32_t rgb332(uint32_t t) {
    const uint32_t r = t >> 5 & 7, g = t >> 2 & 7, b = t & 3;
    return rgba(r * 255 / 7, g * 255 / 7, b * 85, 0);
}

uint32_t yiq422(uint32_t t, const NccTable& ncc) {
    const int y = ncc.y[t >> 4 & 15];
    const auto& i = ncc.i[t >> 2 & 3];
    const auto& q = ncc.q[t & 3];
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) out |= uint32_t(clamp_byte(y + i[c] + q[c])) << (8 * c);
    return out;
}

// A palette entry holds red in bits 16 to 23 and blue in the low byte. This swaps them into rgba
// order and leaves alpha 0.
uint32_t from_palette(uint32_t entry) {
    return rgba(entry >> 16 & 0xFF, entry >> 8 & 0xFF, entry & 0xFF, 0);
}

// Repeats the top bits into the freed low bits, so that the full range maps onto 0 to 255: 31
// gives 255, 16 gives 132 and 0 gives 0. expand6 does the same for six bits, so 63 gives 255.
uint32_t expand5(uint32_t c) { return c << 3 | c >> 2; }
uint32_t expand6(uint32_t c) { return c << 2 | c >> 4; }

// The formats of 16-bit colour decoded eight texels at a time. Each returns how many texels it
// decoded, a multiple of eight; the rest are decoded one by one by the caller. Channels are
// widened in 16-bit lanes, red and green paired in one vector and blue and alpha in the other,
// whose interleaving gives the colour words.
__m128i expand5_lanes(__m128i c) { return _mm_or_si128(_mm_slli_epi16(c, 3), _mm_srli_epi16(c, 2)); }
// The same widening as expand6, applied to eight 16-bit lanes at once.
__m128i expand6_lanes(__m128i c) { return _mm_or_si128(_mm_slli_epi16(c, 2), _mm_srli_epi16(c, 4)); }
// Four bits become the same nibble in both halves, which equals multiplying by 17: 15 gives 255.
__m128i expand4_lanes(__m128i c) { return _mm_or_si128(_mm_slli_epi16(c, 4), c); }

// Whole groups of eight texels: `split` turns eight 16-bit texels into their red | green << 8
// and blue | alpha << 8 lanes.
template <class Split>
size_t wide16(const uint8_t* src, uint32_t* dst, size_t n, Split split) {
    // Only whole groups of eight are done here. For example, n = 13 returns 8 and leaves texels 8
    // to 12 to the caller's scalar loop.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The load is unaligned and reads 16 bytes, which is exactly eight two-byte texels, so src
        // must hold 2 * (i + 8) bytes. The loop bound guarantees this.
        const auto [red_green, blue_alpha] = split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
        // Interleaving the 16-bit lanes puts red|green<<8 and then blue|alpha<<8 side by side,
        // which on x86's little-endian layout is the word r|g<<8|b<<16|a<<24. The low four texels
        // go first and the high four after them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi16(red_green, blue_alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_unpackhi_epi16(red_green, blue_alpha));
    }
    return i;
}

size_t wide_rgb565(const uint8_t* src, uint32_t* dst, size_t n) {
    return wide16(src, dst, n, [](__m128i v) {
        const __m128i r = expand5_lanes(_mm_srli_epi16(v, 11));
        const __m128i g = expand6_lanes(_mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(63)));
        const __m128i b = expand5_lanes(_mm_and_si128(v, _mm_set1_epi16(31)));
        // _mm_set1_epi16(-256) is 0xFF00 in each lane, so this format's missing alpha becomes 255
        // in the upper byte of the blue lane.
        return std::pair{_mm_or_si128(r, _mm_slli_epi16(g, 8)), _mm_or_si128(b, _mm_set1_epi16(-256))};
    });
}

size_t wide_argb1555(const uint8_t* src, uint32_t* dst, size_t n) {
    return wide16(src, dst, n, [](__m128i v) {
        const __m128i m5 = _mm_set1_epi16(31);
        // The mask drops the alpha bit, which would otherwise stay in bit 5 after the shift.
        const __m128i r = expand5_lanes(_mm_and_si128(_mm_srli_epi16(v, 10), m5));
        const __m128i g = expand5_lanes(_mm_and_si128(_mm_srli_epi16(v, 5), m5));
        const __m128i b = expand5_lanes(_mm_and_si128(v, m5));
        const __m128i a = _mm_and_si128(_mm_srai_epi16(v, 15), _mm_set1_epi16(-256));  // bit 15 across the lane
        return std::pair{_mm_or_si128(r, _mm_slli_epi16(g, 8)), _mm_or_si128(b, a)};
    });
}

size_t wide_argb4444(const uint8_t* src, uint32_t* dst, size_t n) {
    return wide16(src, dst, n, [](__m128i v) {
        const __m128i m4 = _mm_set1_epi16(15);
        const __m128i r = expand4_lanes(_mm_and_si128(_mm_srli_epi16(v, 8), m4));
        const __m128i g = expand4_lanes(_mm_and_si128(_mm_srli_epi16(v, 4), m4));
        const __m128i b = expand4_lanes(_mm_and_si128(v, m4));
        // Alpha is the top nibble, so a logical shift by 12 leaves nothing above it and needs no
        // mask.
        const __m128i a = expand4_lanes(_mm_srli_epi16(v, 12));
        return std::pair{_mm_or_si128(r, _mm_slli_epi16(g, 8)), _mm_or_si128(b, _mm_slli_epi16(a, 8))};
    });
}

}  // namespace

NccTable NccTable::from_bytes(std::span<const uint8_t, 64> bytes) {
    NccTable t;
    std::memcpy(t.y.data(), bytes.data(), 16);
    for (int e = 0; e < 4; ++e) {
        for (int c = 0; c < 3; ++c) {
            const size_t at_i = 16 + 2 * (3 * e + c);
            const size_t at_q = 40 + 2 * (3 * e + c);
            t.i[e][c] = static_cast<int16_t>(bytes[at_i] | bytes[at_i + 1] << 8);
            t.q[e][c] = static_cast<int16_t>(bytes[at_q] | bytes[at_q + 1] << 8);
        }
    }
    return t;
}

std::string describe(const TexInfo& info) {
    return fmt::format("TexInfo {{ small_lod: {}, large_lod: {}, aspect: {}, format: {}, data: {} }}",
                       info.small_lod, info.large_lod, info.aspect, info.format, info.data);
}

// The longer side is 256 >> lod. The shorter side is that divided by 8, 4 or 2, and never less
// than 1. Aspects 0 to 2 are wider than tall, 3 is square, and 4 and above are taller than wide,
// with anything past 5 treated like 6. For example, lod 6 with aspect 0 gives 4 by 1.
Size lod_size(uint32_t lod, uint32_t aspect) {
    const uint32_t n = 256u >> clamp_lod(lod);
    const auto shorter = [&](uint32_t div) { return std::max(n / div, 1u); };
    switch (aspect) {
        case 0: return {n, shorter(8)};
        case 1: return {n, shorter(4)};
        case 2: return {n, shorter(2)};
        case 3: return {n, n};
        case 4: return {shorter(2), n};
        case 5: return {shorter(4), n};
        default: return {shorter(8), n};
    }
}

// Every format code from 8 up, including unknown ones, counts as two bytes per texel.
uint32_t bytes_per_texel(uint32_t format) { return format >= 8 ? 2 : 1; }

uint32_t level_size(uint32_t lod, uint32_t aspect, uint32_t format) {
    const Size s = lod_size(lod, aspect);
    return s.width * s.height * bytes_per_texel(format);
}

// Only the low two bits of even_odd matter: 1 keeps even LODs, 2 keeps odd ones, and 0 or 3 keep
// all of them.
bool lod_selected(uint32_t lod, uint32_t even_odd) {
    switch (even_odd & 3) {
        case 1: return lod % 2 == 0;
        case 2: return lod % 2 == 1;
        default: return true;
    }
}

// Gives the byte distance from the large_lod level to lod by adding up the selected levels before
// lod. When large_lod is at or past lod, the distance is 0.
uint64_t level_offset(uint32_t large_lod, uint32_t lod, uint32_t aspect, uint32_t format,
                      uint32_t even_odd) {
    uint64_t offset = 0;
    const uint32_t direct_end = std::min(lod, kMaxLod + 1);
    for (uint32_t l = large_lod; l < direct_end; ++l)
        if (lod_selected(l, even_odd)) offset += level_size(l, aspect, format);
    // Every LOD above 8 is the one-texel level: count the selected ones without a loop.
    const uint64_t from = std::max(large_lod, kMaxLod + 1);
    if (from < lod) {
        uint64_t count = 0;
        switch (even_odd & 3) {
            // This counts the even LODs in [from, lod). For example, from 9 and lod 14 gives 15/2
            // - 10/2 = 2, which are 10 and 12. The next case counts the odd ones: 14/2 - 9/2 = 3,
            // which are 9, 11 and 13.
            case 1: count = (uint64_t(lod) + 1) / 2 - (from + 1) / 2; break;
            case 2: count = uint64_t(lod) / 2 - from / 2; break;
            default: count = lod - from; break;
        }
        offset += count * level_size(kMaxLod, aspect, format);
    }
    return offset;
}

// Adds up the selected levels from large_lod to small_lod, each clamped to kMaxLod, and rounds the
// total up to a multiple of 8 (for example, 13 bytes become 16). It returns 0 when small_lod comes
// before the clamped large_lod.
uint32_t mem_required(uint32_t small_lod, uint32_t large_lod, uint32_t aspect, uint32_t format,
                      uint32_t even_odd) {
    const uint32_t first = clamp_lod(large_lod), last = clamp_lod(small_lod);
    if (small_lod < first) return 0;
    uint64_t sum = 0;
    for (uint32_t l = first; l <= last; ++l)
        if (lod_selected(l, even_odd)) sum += level_size(l, aspect, format);
    return static_cast<uint32_t>((sum + 7) & ~uint64_t{7});
}

// The low byte carries the colour or index. For the 8-bit-colour formats with alpha, the high byte
// is the alpha. An unknown format gives kReservedColour.
uint32_t decode_texel(uint32_t format, uint32_t t, const Palette& palette, const NccTable& ncc) {
    const uint32_t lo = t & 0xFF, hi = t >> 8 & 0xFF;
    switch (format) {
        case kRgb332: return rgb332(lo) | 0xFF000000u;
        case kYiq422: return yiq422(lo, ncc) | 0xFF000000u;
        case kAlpha8: return rgba(255, 255, 255, lo);
        case kIntensity8: return rgba(lo, lo, lo, 255);
        case kAlphaIntensity44: {
            // Both nibbles are widened by multiplying by 17. For example, 0xA3 gives intensity 51
            // and alpha 170.
            const uint32_t i = (lo & 15) * 17;
            return rgba(i, i, i, (lo >> 4) * 17);
        }
        case kPalette8: return from_palette(palette[lo]) | 0xFF000000u;
        case kArgb8332: return rgb332(lo) | hi << 24;
        case kAyiq8422: return yiq422(lo, ncc) | hi << 24;
        case kRgb565: {
            const uint32_t v = t & 0xFFFF;
            return rgba(expand5(v >> 11), expand6(v >> 5 & 63), expand5(v & 31), 255);
        }
        case kArgb1555: {
            const uint32_t v = t & 0xFFFF;
            return rgba(expand5(v >> 10 & 31), expand5(v >> 5 & 31), expand5(v & 31),
                        (v & 0x8000) ? 255 : 0);
        }
        case kArgb4444: {
            const uint32_t v = t & 0xFFFF;
            return rgba((v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17, (v >> 12) * 17);
        }
        case kAlphaIntensity88: return rgba(lo, lo, lo, hi);
        case kAlphaPalette88: return from_palette(palette[lo]) | hi << 24;
        default: return kReservedColour;
    }
}

void decode_texels(uint32_t format, std::span<const uint8_t> texels, const Palette& palette,
                   const NccTable& ncc, std::span<uint32_t> out) {
    const size_t bpt = bytes_per_texel(format);
    // Only as many texels as fit in both the input and the output are decoded. A trailing odd byte
    // of a two-byte format is ignored.
    const size_t n = std::min(texels.size() / bpt, out.size());
    const uint8_t* src = texels.data();
    uint32_t* dst = out.data();
    switch (format) {
        case kIntensity8:
            // Multiplying by 0x010101 copies the byte into red, green and blue: 0x40 becomes
            // 0x404040, and then opaque alpha is added.
            for (size_t i = 0; i < n; ++i) dst[i] = src[i] * 0x010101u | 0xFF000000u;
            return;
        case kRgb565:
            for (size_t i = wide_rgb565(src, dst, n); i < n; ++i) {
                const uint32_t v = src[2 * i] | uint32_t(src[2 * i + 1]) << 8;
                dst[i] = expand5(v >> 11) | expand6(v >> 5 & 63) << 8 | expand5(v & 31) << 16 |
                         0xFF000000u;
            }
            return;
        case kArgb1555:
            for (size_t i = wide_argb1555(src, dst, n); i < n; ++i) {
                const uint32_t v = src[2 * i] | uint32_t(src[2 * i + 1]) << 8;
                // 0u - (v >> 15) is either 0 or all ones, so shifting it left by 24 gives alpha 0
                // or 255 without a branch.
                dst[i] = expand5(v >> 10 & 31) | expand5(v >> 5 & 31) << 8 | expand5(v & 31) << 16 |
                         (0u - (v >> 15)) << 24;
            }
            return;
        case kArgb4444:
            for (size_t i = wide_argb4444(src, dst, n); i < n; ++i) {
                const uint32_t v = src[2 * i] | uint32_t(src[2 * i + 1]) << 8;
                // Each nibble is at most 15, so multiplying the whole packed word by 17 widens all
                // four channels at once without any carry crossing a byte.
                dst[i] = ((v >> 8 & 15) | (v >> 4 & 15) << 8 | (v & 15) << 16 | (v >> 12) << 24) * 17;
            }
            return;
        case kAlphaIntensity88:
            for (size_t i = 0; i < n; ++i) dst[i] = src[2 * i] * 0x010101u | uint32_t(src[2 * i + 1]) << 24;
            return;
        default: break;
    }
    // The rest decode their colour byte through a table of 256 entries (worth building only
    // for more texels than that): the palette formats look their entries up there already
    // turned into colour words.
    if (n < 256) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t t = bpt == 1 ? src[i] : src[2 * i] | uint32_t(src[2 * i + 1]) << 8;
            dst[i] = decode_texel(format, t, palette, ncc);
        }
        return;
    }
    // Built from decode_texel, so every index gives the same colour the per-texel path above would
    // give.
    std::array<uint32_t, 256> lut;
    if (bpt == 1) {
        for (uint32_t t = 0; t < 256; ++t) lut[t] = decode_texel(format, t, palette, ncc);
        for (size_t i = 0; i < n; ++i) dst[i] = lut[src[i]];
        return;
    }
    if (format == kArgb8332 || format == kAyiq8422 || format == kAlphaPalette88) {
        // The table keeps only the colour bits, because each texel's own high byte supplies its
        // alpha.
        for (uint32_t t = 0; t < 256; ++t) lut[t] = decode_texel(format, t, palette, ncc) & 0x00FFFFFFu;
        for (size_t i = 0; i < n; ++i) dst[i] = lut[src[2 * i]] | uint32_t(src[2 * i + 1]) << 24;
        return;
    }
    // Any other two-byte format gets kReservedColour for every texel without decoding, which is
    // what decode_texel gives for a code it does not know.
    std::fill_n(dst, n, kReservedColour);
}

Mip decode_mip(std::span<const uint8_t> image, uint32_t start, const TexInfo& info,
               uint32_t even_odd, uint32_t lod, const Palette& palette, const NccTable& ncc) {
    Mip mip;
    const Size s = lod_size(lod, info.aspect);
    mip.width = s.width;
    mip.height = s.height;
    // The texel count and byte count are 64-bit, so that they and the offset added to them do not
    // wrap.
    const uint64_t count = uint64_t(s.width) * s.height;
    const uint32_t bpt = bytes_per_texel(info.format);
    const uint64_t offset =
        uint64_t(start) + level_offset(info.large_lod, lod, info.aspect, info.format, even_odd);
    const uint64_t bytes = count * bpt;
    mip.pixels.resize(count);
    if (offset + bytes <= image.size()) {
        decode_texels(info.format, image.subspan(offset, bytes), palette, ncc, mip.pixels);
        return mip;
    }
    // A level that runs past the end of the image: the missing bytes read as 0.
    std::vector<uint8_t> texels(bytes, 0);
    // Copies only the part of the level that lies inside the image. When the offset is past the
    // end, the whole level decodes from zero bytes.
    if (offset < image.size()) std::memcpy(texels.data(), image.data() + offset, image.size() - offset);
    decode_texels(info.format, texels, palette, ncc, mip.pixels);
    return mip;
}

std::vector<uint32_t> texels_to_rgba8(uint32_t code, const Palette& palette,
                                      std::span<const uint8_t> texels) {
    // Code 0 decodes as 8-bit palette, 1 as RGB565, and any other value as ARGB4444. None of these
    // formats reads the NCC table, so an empty one is passed.
    const uint32_t format = code == 0 ? kPalette8 : code == 1 ? kRgb565 : kArgb4444;
    std::vector<uint32_t> out(texels.size() / bytes_per_texel(format));
    decode_texels(format, texels, palette, NccTable{}, out);
    return out;
}

namespace {

// Copies data to the image at a 64-bit offset, cut at the image's end.
void write_image(Tmu& tmu, uint64_t offset, std::span<const uint8_t> data, uint64_t size) {
    // An offset at or past the image's end writes nothing, not even the zero fill.
    if (offset >= tmu.image.size()) return;
    const uint64_t n = std::min({size, uint64_t(tmu.image.size()) - offset, uint64_t(data.size())});
    // An empty source may have no address at all (texture data at address 0).
    if (n > 0) std::memcpy(tmu.image.data() + offset, data.data(), n);
    // Data the caller could not supply reads as 0.
    if (n < size) {
        const uint64_t end = std::min(offset + size, uint64_t(tmu.image.size()));
        if (offset + n < end) std::memset(tmu.image.data() + offset + n, 0, end - offset - n);
    }
}

}  // namespace

// Counts every level from large_lod to small_lod, whatever even_odd says, because download_mipmap
// steps through its source data by that same full layout.
uint64_t mipmap_data_size(const TexInfo& info) {
    const TexInfo m = info.masked();
    const uint32_t last = clamp_lod(m.small_lod);
    uint64_t sum = 0;
    for (uint32_t l = m.large_lod; l <= last; ++l) sum += level_size(l, m.aspect, m.format);
    return sum;
}

// The source position moves past every level, but the image position moves only past the selected
// ones, so unselected levels are skipped in the data and take no room in the image. It returns
// [start, end of the last write), capped at 32 bits.
Range download_mipmap(Tmu& tmu, uint32_t start, uint32_t even_odd, const TexInfo& info,
                      std::span<const uint8_t> data) {
    const TexInfo m = info.masked();
    const uint32_t last = clamp_lod(m.small_lod);
    uint64_t position = start;
    uint64_t data_pos = 0;
    for (uint32_t l = m.large_lod; l <= last; ++l) {
        const uint32_t size = level_size(l, m.aspect, m.format);
        if (lod_selected(l, even_odd)) {
            // Past the end of data this passes an empty span, and write_image then zero-fills the
            // level.
            const auto from = data.subspan(std::min<uint64_t>(data_pos, data.size()));
            write_image(tmu, position, from, size);
            position += size;
            ++tmu.downloads;
        }
        data_pos += size;
    }
    return {start, saturate(position)};
}

uint64_t level_data_size(const LevelDownload& d) {
    const Size s = lod_size(d.lod, d.aspect);
    const uint64_t row_bytes = uint64_t(s.width) * bytes_per_texel(d.format);
    // Rows past the level's height are dropped. For example, with height 8, first_row 6 and
    // last_row 100, only rows 6 and 7 count.
    const uint32_t last = std::min(d.last_row, s.height - 1);
    if (last < d.first_row) return 0;
    return (uint64_t(last) - d.first_row + 1) * row_bytes;
}

Range download_level(Tmu& tmu, const LevelDownload& d, std::span<const uint8_t> data) {
    const Size s = lod_size(d.lod, d.aspect);
    const uint64_t row_bytes = uint64_t(s.width) * bytes_per_texel(d.format);
    const uint32_t last = std::min(d.last_row, s.height - 1);
    // When no rows remain, this returns an empty range at start, writes nothing and leaves the
    // download count unchanged.
    if (last < d.first_row) return {d.start, d.start};
    const uint64_t offset =
        uint64_t(d.start) + level_offset(d.large_lod, d.lod, d.aspect, d.format, d.even_odd);
    // Rows are whole and contiguous, so the first row starts first_row full rows into the level.
    const uint64_t low = offset + uint64_t(d.first_row) * row_bytes;
    const uint64_t high = low + (uint64_t(last) - d.first_row + 1) * row_bytes;
    write_image(tmu, low, data, high - low);
    ++tmu.downloads;
    return {saturate(low), saturate(high)};
}

// XORs in each 32-bit word whole and multiplies by the 64-bit FNV prime, starting from
// kPaletteHashSeed.
uint64_t palette_hash(std::span<const uint32_t> words) {
    uint64_t h = kPaletteHashSeed;
    for (uint32_t w : words) h = (h ^ w) * 0x100000001B3ull;
    return h;
}

// Types 0 and 1 load that NCC table from 64 bytes at address, type 2 loads palette entries, and
// any other type does nothing. The result is true only when a table actually changed. The flush
// hook runs before the change, so whatever it flushes still sees the old contents.
bool download_table(TexTables& tables, uint32_t type, uint32_t address, uint32_t first,
                    uint32_t last, const TableSource& source, const FlushHook& flush) {
    const auto do_flush = [&] {
        if (flush.flush) flush.flush(flush.context);
    };
    const auto read_words = [&](uint32_t at, std::span<uint32_t> out) {
        source.read(source.context, at,
                    std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size_bytes()));
    };
    if (type == 0 || type == 1) {
        std::array<uint8_t, 64> bytes{};
        source.read(source.context, address, bytes);
        const NccTable table = NccTable::from_bytes(bytes);
        if (table == tables.ncc[type]) return false;
        do_flush();
        tables.ncc[type] = table;
        return true;
    }
    if (type != 2) return false;
    // A first past 255 clamps to 255, so a range lying wholly above the palette is rejected only
    // when last is below 255.
    const uint32_t lo = std::min(first, 255u);
    if (last < lo) return false;
    // A partial load reads just entries lo to hi. If they changed, they are stored and the whole
    // palette is re-hashed.
    if (first != 0 || last < 255) {
        const uint32_t hi = std::min(last, 255u);
        std::vector<uint32_t> words(hi - lo + 1);
        read_words(address, words);
        if (std::equal(words.begin(), words.end(), tables.palette.begin() + lo)) return false;
        do_flush();
        std::copy(words.begin(), words.end(), tables.palette.begin() + lo);
        tables.palette_hash = palette_hash(tables.palette);
        return true;
    }
    // A full load first reads only four sampled entries. When the cache entry for this address
    // holds the same samples, its stored hash stands in for reading all 256 words.
    std::array<uint32_t, 4> samples{};
    const std::array<uint32_t, 4> sample_entries{0, 37, 128, 255};
    for (size_t i = 0; i < 4; ++i)
        read_words(address + 4 * sample_entries[i], std::span<uint32_t>(&samples[i], 1));
    uint64_t hash = 0;
    std::optional<Palette> words;
    if (const auto it = tables.palette_cache.find(address);
        it != tables.palette_cache.end() && it->second.samples == samples) {
        hash = it->second.hash;
    } else {
        words.emplace();
        read_words(address, *words);
        hash = palette_hash(*words);
        // When the cache grows past kPaletteCacheLimit, it is cleared entirely rather than
        // trimmed.
        if (tables.palette_cache.size() > kPaletteCacheLimit) tables.palette_cache.clear();
        tables.palette_cache[address] = PaletteSample{hash, samples};
    }
    if (hash == tables.palette_hash) return false;
    // On a cache hit whose hash differs from the current palette, the words were never read, so
    // they are read now.
    if (!words) {
        words.emplace();
        read_words(address, *words);
    }
    do_flush();
    tables.palette = *words;
    tables.palette_hash = hash;
    return true;
}

}  // namespace qv::texel
