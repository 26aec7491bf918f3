/*
 * Builds the zero-ringed texel buffer a picture's texture is made from, and the viewport placing
 * that padded texture so its inner texels cover the picture's rectangle.
 */
#include "picture_cache.hpp"

#include <algorithm>

namespace qv::d3d {

std::vector<uint32_t> padded_picture(std::span<const uint32_t> texels, uint32_t width, uint32_t height) {
    const size_t pw = size_t(width) + 2;
    std::vector<uint32_t> out(pw * (size_t(height) + 2), 0);
    for (size_t row = 0; row < height; ++row) {
        const size_t start = row * width;
        // Too few texels: copying stops, and later rows and a short row's tail stay zero.
        if (start >= texels.size()) break;
        const size_t n = std::min<size_t>(width, texels.size() - start);
        std::copy_n(texels.begin() + ptrdiff_t(start), n, out.begin() + ptrdiff_t((row + 1) * pw + 1));
    }
    return out;
}

PictureViewport picture_viewport(const Placement& p, float x0, float y0, float x1, float y1, uint32_t width,
                                 uint32_t height) {
    PictureViewport v;
    const float left = x0 * p.scale_x + p.offset, top = y0 * p.scale_y;
    // Target pixels per texel; a zero size divides by one. Example: 40 game pixels × 2 / 20 texels
    // = 4.
    v.across = (x1 - x0) * p.scale_x / float(std::max(width, 1u));
    v.down = (y1 - y0) * p.scale_y / float(std::max(height, 1u));
    // One texel back puts the ring outside: left 200 − 4 = 196.
    v.x = left - v.across;
    v.y = top - v.down;
    v.width = float(width + 2) * v.across;
    v.height = float(height + 2) * v.down;
    return v;
}

}  // namespace qv::d3d
