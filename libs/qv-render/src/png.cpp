/*
 * Builds PNG files in memory without compression. write_png lays each row out as a zero filter
 * byte followed by 4 bytes per pixel. zlib_stored wraps that raw buffer in stored deflate blocks
 * with an Adler-32 trailer. write_chunk frames the IHDR, IDAT and IEND chunks after the signature.
 * The CRC table is computed at compile time and is read only by crc32.
 */
#include "png.hpp"

#include <array>
#include <algorithm>

namespace qv::png {
namespace {

// Entry n is the CRC of the single byte n, found by eight shift-and-xor steps, so crc32 advances a
// whole byte per table look-up.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    // The value is complemented on entry and exit, so passing an earlier result as crc continues
    // that checksum over more bytes.
    uint32_t c = ~crc;
    for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t adler32(std::span<const uint8_t> bytes) {
    constexpr uint32_t kMod = 65521;
    uint32_t a = 1, b = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        // Sums are reduced modulo 65521 once per run of at most 5552 bytes rather than per byte;
        // runs this short keep a and b within 32 bits until the reduction. Example: bytes 01 02
        // give a = 4, b = 6, result 0x00060004.
        const size_t n = std::min<size_t>(5552, bytes.size() - i);
        for (size_t k = 0; k < n; ++k) {
            a += bytes[i + k];
            b += a;
        }
        a %= kMod;
        b %= kMod;
        i += n;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> zlib_stored(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    // Room for the 2-byte header, 5 header bytes per block and the 4-byte Adler-32.
    out.reserve(data.size() + data.size() / 65535 * 5 + 11);
    out.push_back(0x78);
    out.push_back(0x01);
    size_t at = 0;
    // A do-while, so empty data still yields one final block of length 0.
    do {
        const size_t n = std::min<size_t>(65535, data.size() - at);
        const bool last = at + n == data.size();
        // Stored block header: 1 marks the final block, then LEN and its complement NLEN, both
        // little-endian; for 5 bytes that is 01 05 00 FA FF.
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n));
        out.push_back(static_cast<uint8_t>(~n >> 8));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < data.size());
    put_be32(out, adler32(data));
    return out;
}

void write_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    const size_t type_at = out.size();
    // A type shorter than four characters is padded with spaces, and a longer one is cut to four.
    for (size_t i = 0; i < 4; ++i) out.push_back(i < type.size() ? static_cast<uint8_t>(type[i]) : ' ');
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length, hence the span from type_at.
    put_be32(out, crc32(std::span(out).subspan(type_at)));
}

std::vector<uint8_t> write_png(uint32_t width, uint32_t height, std::span<const uint32_t> pixels,
                               Alpha alpha) {
    const size_t row_bytes = 1 + size_t{width} * 4;
    std::vector<uint8_t> raw;
    raw.reserve(row_bytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) {
            const size_t i = size_t{y} * width + x;
            // Indices past the span's end are written as 0 rather than read.
            const uint32_t p = i < pixels.size() ? pixels[i] : 0;
            raw.push_back(static_cast<uint8_t>(p));
            raw.push_back(static_cast<uint8_t>(p >> 8));
            raw.push_back(static_cast<uint8_t>(p >> 16));
            raw.push_back(alpha == Alpha::Keep ? static_cast<uint8_t>(p >> 24) : 0xFF);
        }
    }
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace all 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    write_chunk(out, "IHDR", ihdr);
    write_chunk(out, "IDAT", zlib_stored(raw));
    write_chunk(out, "IEND", {});
    return out;
}

}  // namespace qv::png
