#include "image.hpp"

#include <fmt/format.h>

namespace qv::chain {

std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return std::unexpected(
            fmt::format("image {}x{} is outside 1x1 to {}x{}", width, height, kMaxImageSide, kMaxImageSide));
    return {};
}

}  // namespace qv::chain
