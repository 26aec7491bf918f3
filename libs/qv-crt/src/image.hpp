// Lookup-texture images and snapshots through the Windows Imaging Component: decoding an image
// file's bytes to RGBA and encoding RGBA as PNG. The size checks are portable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qv::chain {

inline constexpr std::uint32_t kMaxImageSide = 16384;
// The RGBA bytes of all lookup images of one preset together: four 3840 x 2160 images fit. A
// preset may name 255 images of up to 16384 x 16384 each; without a total they could ask for
// terabytes.
inline constexpr std::uint64_t kLookupBytes = 128ull << 20;
inline constexpr std::uint64_t kNoByteLimit = ~std::uint64_t{0};

struct DecodedImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA rows, top to bottom
};

// An image's size is accepted before anything is allocated for its pixels: each side 1..16384,
// and its RGBA bytes (width x height x 4) at most `max_bytes` (for a lookup image, what its
// preset's lookup images may still take of kLookupBytes).
std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t max_bytes = kNoByteLimit);

#ifdef _WIN32
// The first frame as RGBA; its size checked by check_image_size with `max_bytes`.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t max_bytes = kNoByteLimit);
// The PNG file's bytes of RGBA pixels (alpha as given).
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba);
// Writes a file that must not exist yet (created exclusively; removed again when writing fails);
// `exists` tells whether it failed because the file was there.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                bool& exists);
// The system's text of an HRESULT, with its number.
std::string system_text(long hr);
#endif

}  // namespace qv::chain
