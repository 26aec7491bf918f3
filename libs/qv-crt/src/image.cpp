/*
 * Accepts or rejects an image size before any pixels are allocated. Each side must be 1 to
 * kMaxImageSide, and the RGBA bytes must fit max_bytes. Refusals report the sizes in MB.
 */
#include "image.hpp"

#include <fmt/format.h>

namespace qv::chain {

std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t max_bytes) {
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return std::unexpected(
            fmt::format("image {}x{} is outside 1x1 to {}x{}", width, height, kMaxImageSide, kMaxImageSide));
    const std::uint64_t bytes = width * height * 4;  // at most 2^30: the sides are checked
    // Example: 4096 x 4096 takes 64 MB, so with 40 MB left of the preset's budget it is refused.
    if (bytes > max_bytes)
        return std::unexpected(fmt::format("image {}x{} takes {:.1f} MB, more than the {:.1f} MB left of the {} MB "
                                           "all lookup images of a preset may take",
                                           width, height, double(bytes) / 1048576.0, double(max_bytes) / 1048576.0,
                                           kLookupBytes >> 20));
    return {};
}

}  // namespace qv::chain
