// The world export's top view: every exported triangle seen from above, coloured by the height
// of the highest surface at each pixel (blue low, green middle, red high), the outlines of the
// game's grid cells (grey, track cells white), steep polygons (yellow) and the footprints of
// floating objects (magenta), as a 24-bit BMP of 128 world units per pixel over the rectangle
// of whole 8192-unit cells around the triangles. An image wider or taller than 16384 pixels
// (a stray far vertex) is not drawn: the report says so instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::topview {

using Point = std::array<double, 3>;

struct Triangle {
    std::array<Point, 3> p;
    uint32_t object = 0;
};

struct Cell {
    uint16_t row = 0, column = 0;
    bool track = false;
};

struct Box {
    Point min{}, max{};
};

inline constexpr uint32_t kMaxSide = 16384;
inline constexpr double kPixel = 128.0;

struct TopView {
    uint32_t width = 0, height = 0;
    bool drawn = false;            // false: too large (or no memory for it), `bmp` is empty
    std::vector<uint8_t> bmp;      // the whole file
    uint64_t covered = 0;          // pixels with a height
    uint64_t steep = 0;            // steep triangles
    double min_y = 0, max_y = 0;
};

// The BMP row stride of a width: 3 bytes a pixel, padded to a multiple of 4.
uint32_t stride(uint32_t width);
// The 54-byte header of a 24-bit top-down BMP.
std::vector<uint8_t> bmp_header(uint32_t width, uint32_t height);

TopView draw(const std::vector<Triangle>& triangles, const std::vector<Cell>& cells, const std::vector<Box>& footprints);

// The two lines of world.txt (each ending in a line feed): the steep-polygon count and the
// picture's description (or, for an image that was not drawn, why).
std::string report_lines(const TopView& view, const std::string& path);

}  // namespace qv::topview
