// The program's PNG encoder: 8-bit RGBA, one IDAT chunk holding a zlib stream of stored
// (uncompressed) deflate blocks. Fast and simple; files are about four bytes per pixel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::png {

// What is written as each pixel's alpha: 255 (shots and frame dumps: the picture as shown), or
// the word's own top byte (texture dumps).
enum class Alpha : uint8_t { Opaque, Keep };

// The PNG file of a width x height picture; pixels holds at least width x height words, red in
// the low byte, then green, blue and alpha. Width and height are at least 1.
std::vector<uint8_t> write_png(uint32_t width, uint32_t height, std::span<const uint32_t> pixels,
                               Alpha alpha = Alpha::Opaque);

// Appends one chunk: data length (big-endian), the four type bytes, the data, and the CRC-32 of
// type and data (big-endian).
void write_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);

// The zlib stream of data in stored blocks of at most 65535 bytes (header 78 01, Adler-32).
std::vector<uint8_t> zlib_stored(std::span<const uint8_t> data);

// PNG's CRC-32 (reflected 0xEDB88320, initial all ones, final complement) and zlib's Adler-32.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t adler32(std::span<const uint8_t> bytes);

}  // namespace qv::png
