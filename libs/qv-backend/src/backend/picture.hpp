// The pictures a Glide frame hands to the render backend: the written rectangle of the linear
// frame buffer, its anchored parts (left, centre, right or whole width, so that a widened view
// can place the game's 2D parts), and the native 2D pictures drawn over it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::ui2d {
// A 2D picture of the game converted for drawing: RGBA8 texels (red in the low byte, 0 for a
// transparent pixel) of width x rows, known by the hash of its source.
struct ConvertedPicture {
    uint64_t hash = 0;
    std::vector<uint32_t> pixels;
    uint32_t width = 0;
    uint32_t rows = 0;
};
}  // namespace qv::ui2d

namespace qv::lfb {

// Anchors of parts and picture items.
inline constexpr int8_t kAnchorLeft = -1;
inline constexpr int8_t kAnchorCentre = 0;
inline constexpr int8_t kAnchorRight = 1;
inline constexpr int8_t kAnchorWhole = 2;

// The bounding rectangle of the written pixels.
struct LfbRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const LfbRect&) const = default;
};

// One anchored part of the written rectangle, in screen pixels (x1, y1 exclusive).
struct LfbPart {
    uint32_t x0 = 0;
    uint32_t x1 = 0;
    uint32_t y0 = 0;
    uint32_t y1 = 0;
    int8_t anchor = kAnchorCentre;
    bool operator==(const LfbPart&) const = default;
};
// "LfbPart { x0: 10, x1: 250, y0: 0, y1: 8, anchor: -1 }"
std::string describe(const LfbPart& part);
// "[LfbPart { .. }, LfbPart { .. }]", the text of the "    lfb parts {}" trace line.
std::string describe(std::span<const LfbPart> parts);

// kind 0: drawn now and not kept; kind 1: kept in the capture list as (frame, index), which a
// backend may use to keep the uploaded picture (the index as its slot, the frame as its key).
struct PictureDesc {
    uint32_t kind = 0;
    uint32_t index = 0;
    uint64_t frame = 0;
    bool operator==(const PictureDesc&) const = default;
};

// One native 2D picture of the frame.
struct PictureItem {
    std::shared_ptr<const ui2d::ConvertedPicture> picture;
    float x = 0;  // destination rectangle in game pixels
    float y = 0;
    float width = 0;
    float height = 0;
    int32_t x0 = 0;  // screen rectangle covered (x1, y1 exclusive)
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t anchor = 0;
};

}  // namespace qv::lfb

namespace qv::glide {
using lfb::LfbPart;
using lfb::LfbRect;
using lfb::PictureDesc;
using lfb::PictureItem;
}  // namespace qv::glide
