/*
 * Rasterises world triangles into a top-down 24-bit BMP and builds the text describing it. draw
 * takes the triangles' bounds, snaps them outward to whole grid cells and counts steep triangles.
 * If the image fits and its buffers can be allocated, it fills a buffer with the highest surface
 * per pixel and colours it. It then overlays cell outlines, steep edges and floating footprints in
 * that order, each layer painting over the earlier ones. report_lines only reads the TopView that
 * draw returns.
 */
#include "topview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <optional>

namespace qv::topview {
namespace {

// Cell c begins at c * kCell - kGridOrigin, so cell 128 begins at x or z = 0.
constexpr double kGridOrigin = 1048576.0;
constexpr double kCell = 8192.0;

// Writes the value little-endian, the byte order of BMP header fields.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t clamp_side(double v) {
    // NaN and non-positive sizes give 0. Anything past 32 bits saturates, which still exceeds
    // kMaxSide and so skips drawing.
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// The pixels, written straight into the file's rows (B, G, R, rows padded to the stride).
struct Canvas {
    uint32_t width, height, row;
    std::vector<uint8_t>& bmp;

    void put(size_t i, size_t j, std::array<uint8_t, 3> c) {
        // Skips the 54-byte header. Rows run top to bottom because the header stores a negative
        // height, and each pixel's bytes go blue, green, red.
        const size_t at = 54 + j * row + 3 * i;
        bmp[at] = c[2];
        bmp[at + 1] = c[1];
        bmp[at + 2] = c[0];
    }
    void set(double i, double j, std::array<uint8_t, 3> c) {
        const double ti = std::trunc(i), tj = std::trunc(j);
        // Truncates the position and drops it if the result is off the canvas; NaN fails every
        // compare and is dropped too.
        if (!(ti >= 0 && tj >= 0 && ti < width && tj < height)) return;
        put(static_cast<size_t>(ti), static_cast<size_t>(tj), c);
    }
};

}  // namespace

// 64-bit arithmetic keeps 3 * width from wrapping; width 5 gives 15 bytes, padded to 16.
uint32_t stride(uint32_t width) { return static_cast<uint32_t>((3ull * width + 3) / 4 * 4); }

std::vector<uint8_t> bmp_header(uint32_t width, uint32_t height) {
    std::vector<uint8_t> h(54, 0);
    h[0] = 'B';
    h[1] = 'M';
    // Offset 2 holds the file size, 10 the pixel offset, 14 the info-header size and 18 the width.
    // Offset 22 holds a negative height for top-down rows, 26 one plane and 28 a depth of 24 bits;
    // compression stays 0.
    put_u32(h, 2, static_cast<uint32_t>(54 + uint64_t{stride(width)} * height));
    put_u32(h, 10, 54);
    put_u32(h, 14, 40);
    put_u32(h, 18, width);
    put_u32(h, 22, static_cast<uint32_t>(-static_cast<int64_t>(height)));
    h[26] = 1;
    h[28] = 24;
    return h;
}

TopView draw(const std::vector<Triangle>& triangles, const std::vector<Cell>& cells, const std::vector<Box>& footprints) {
    TopView v;
    constexpr double big = std::numeric_limits<double>::max();
    double minx = big, maxx = -big, minz = big, maxz = -big, miny = big, maxy = -big;
    for (const auto& t : triangles) {
        for (const auto& p : t.p) {
            minx = std::min(minx, p[0]);
            maxx = std::max(maxx, p[0]);
            miny = std::min(miny, p[1]);
            maxy = std::max(maxy, p[1]);
            minz = std::min(minz, p[2]);
            maxz = std::max(maxz, p[2]);
        }
    }
    double x0 = 0, z0 = 0;
    // With no triangles the size stays 0 x 0 and min_y and max_y stay 0. For example, x from 300
    // to 2048 snaps to 0 .. 8192 (cells 128 to 129), which makes 64 pixels.
    if (!triangles.empty()) {
        x0 = std::floor((minx + kGridOrigin) / kCell) * kCell - kGridOrigin;
        z0 = std::floor((minz + kGridOrigin) / kCell) * kCell - kGridOrigin;
        const double x1 = std::ceil((maxx + kGridOrigin) / kCell) * kCell - kGridOrigin;
        const double z1 = std::ceil((maxz + kGridOrigin) / kCell) * kCell - kGridOrigin;
        v.width = clamp_side(std::ceil((x1 - x0) / kPixel));
        v.height = clamp_side(std::ceil((z1 - z0) / kPixel));
        v.min_y = miny;
        v.max_y = maxy;
    }
    // Steep triangles are counted whether or not the picture is drawn.
    std::vector<const Triangle*> steep;
    for (const auto& t : triangles) {
        const Point a{t.p[1][0] - t.p[0][0], t.p[1][1] - t.p[0][1], t.p[1][2] - t.p[0][2]};
        const Point b{t.p[2][0] - t.p[0][0], t.p[2][1] - t.p[0][1], t.p[2][2] - t.p[0][2]};
        const Point n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A degenerate triangle has no normal and is not counted as steep.
        if (len == 0) continue;
        if (std::abs(n[1]) / len <= 0.2) steep.push_back(&t);
    }
    v.steep = steep.size();
    // Too large: drawn stays false and bmp stays empty, but width and height remain for the
    // report.
    if (v.width > kMaxSide || v.height > kMaxSide) return v;

    // The two buffers at their final sizes (NaN: no height); a size this process cannot hold
    // leaves the picture out like an oversized one.
    const size_t pixels = size_t{v.width} * v.height;
    std::vector<double> heights;
    try {
        heights.assign(pixels, std::numeric_limits<double>::quiet_NaN());
        v.bmp = bmp_header(v.width, v.height);
        // The zero fill also fills each row's padding bytes and leaves uncovered pixels black.
        v.bmp.resize(54 + size_t{stride(v.width)} * v.height, 0);
    } catch (const std::exception&) {  // bad_alloc, or length_error past the vector's size
        heights = {};
        v.bmp = {};
        return v;
    }
    v.drawn = true;
    Canvas c{v.width, v.height, stride(v.width), v.bmp};
    const auto px = [&](double x) { return (x - x0) / kPixel; };
    const auto pz = [&](double z) { return (z - z0) / kPixel; };

    // 1. Heights.
    for (const auto& t : triangles) {
        double X[3], Z[3], Y[3];
        for (int k = 0; k < 3; ++k) {
            X[k] = px(t.p[k][0]);
            Z[k] = pz(t.p[k][2]);
            Y[k] = t.p[k][1];
        }
        const double det = (X[1] - X[0]) * (Z[2] - Z[0]) - (X[2] - X[0]) * (Z[1] - Z[0]);
        // Triangles seen edge-on from above cover no pixel centres and are skipped here, though
        // they can still be steep.
        if (std::abs(det) < 1e-12) continue;
        const double lo_i = std::max(std::floor(std::min({X[0], X[1], X[2]})), 0.0);
        // The triangle's pixel bounding box, clamped to the canvas so the heights index stays in
        // range.
        const double hi_i = std::min(std::ceil(std::max({X[0], X[1], X[2]})), static_cast<double>(v.width) - 1);
        const double lo_j = std::max(std::floor(std::min({Z[0], Z[1], Z[2]})), 0.0);
        const double hi_j = std::min(std::ceil(std::max({Z[0], Z[1], Z[2]})), static_cast<double>(v.height) - 1);
        for (double j = lo_j; j <= hi_j; ++j) {
            for (double i = lo_i; i <= hi_i; ++i) {
                const double sx = i + 0.5, sz = j + 0.5;
                // Barycentric weights of the pixel centre; a centre with any negative weight lies
                // outside the triangle.
                const double w1 = ((sx - X[0]) * (Z[2] - Z[0]) - (X[2] - X[0]) * (sz - Z[0])) / det;
                const double w2 = ((X[1] - X[0]) * (sz - Z[0]) - (sx - X[0]) * (Z[1] - Z[0])) / det;
                const double w0 = 1 - w1 - w2;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                const double h = w0 * Y[0] + w1 * Y[1] + w2 * Y[2];
                auto& cell = heights[static_cast<size_t>(j) * v.width + static_cast<size_t>(i)];
                // Where triangles overlap, the highest surface wins.
                if (std::isnan(cell) || h > cell) cell = h;
            }
        }
    }
    // 2-3. Coverage and colours.
    const double range = std::max(maxy - miny, 1.0);
    for (size_t k = 0; k < pixels; ++k) {
        if (std::isnan(heights[k])) continue;
        ++v.covered;
        // t = 0.25 gives r 0, g 127, b 127 after truncation: the colour runs blue to green below
        // 0.5 and green to red above it.
        const double t = std::clamp((heights[k] - miny) / range, 0.0, 1.0);
        double r, g, b;
        if (t < 0.5) {
            r = 0;
            g = 255 * 2 * t;
            b = 255 * (1 - 2 * t);
        } else {
            const double u = 2 * t - 1;
            r = 255 * u;
            g = 255 * (1 - u);
            b = 0;
        }
        const auto byte = [](double x) { return static_cast<uint8_t>(std::clamp(x, 0.0, 255.0)); };
        c.put(k % v.width, k / v.width, {byte(r), byte(g), byte(b)});
    }
    // 4. Cell outlines: the other cells in grey, then the track cells in white.
    for (const bool track : {false, true}) {
        for (const auto& cell : cells) {
            if (cell.track != track) continue;
            // column gives the x cell and row the z cell. Only the top and left edges are drawn,
            // 64 pixels each, which is one cell's width at 128 units a pixel.
            const double ci = std::trunc((cell.column * kCell - kGridOrigin - x0) / kPixel);
            const double cj = std::trunc((cell.row * kCell - kGridOrigin - z0) / kPixel);
            const std::array<uint8_t, 3> colour = track ? std::array<uint8_t, 3>{255, 255, 255} : std::array<uint8_t, 3>{90, 90, 90};
            for (int k = 0; k < 64; ++k) {
                c.set(ci + k, cj, colour);
                c.set(ci, cj + k, colour);
            }
        }
    }
    // 5. Steep polygons.
    for (const auto* t : steep) {
        for (int e = 0; e < 3; ++e) {
            const auto& p = t->p[e];
            const auto& q = t->p[(e + 1) % 3];
            const double ax = px(p[0]), az = pz(p[2]), dx = px(q[0]) - ax, dz = pz(q[2]) - az;
            // Steps of at most one pixel along the longer axis, and at least 1 step so a
            // zero-length edge does not divide by zero.
            const double s = std::max(std::ceil(std::max(std::abs(dx), std::abs(dz))), 1.0);
            for (double k = 0; k <= s; ++k) c.set(ax + k / s * dx, az + k / s * dz, {255, 220, 0});
        }
    }
    // 7. Footprints of floating objects.
    for (const auto& box : footprints) {
        const double i0 = std::trunc(px(box.min[0])), i1 = std::trunc(px(box.max[0]));
        const double j0 = std::trunc(pz(box.min[2])), j1 = std::trunc(pz(box.max[2]));
        // Skips huge boxes to bound the loops; set clips everything else to the canvas.
        if (i1 - i0 > 2.0 * kMaxSide || j1 - j0 > 2.0 * kMaxSide) continue;
        for (double i = i0; i <= i1; ++i) {
            c.set(i, j0, {255, 0, 255});
            c.set(i, j1, {255, 0, 255});
        }
        for (double j = j0; j <= j1; ++j) {
            c.set(i0, j, {255, 0, 255});
            c.set(i1, j, {255, 0, 255});
        }
    }
    return v;
}

std::string report_lines(const TopView& view, const std::string& path) {
    std::string s = fmt::format(
        "steep world polygons (|normal y| < 0.2, drawn as yellow lines in the top view): {} triangles\n", view.steep);
    // Both an oversize image and a failed allocation leave drawn false, so the stored size tells
    // them apart.
    if (!view.drawn && (view.width > kMaxSide || view.height > kMaxSide)) {
        return s + fmt::format("top view {} not written: {} x {} pixels of {} units is larger than {} x {} (a vertex far "
                               "from the rest of the world?)\n",
                               path, view.width, view.height, kPixel, kMaxSide, kMaxSide);
    }
    if (!view.drawn) {
        return s + fmt::format("top view {} not written: no memory for {} x {} pixels of {} units\n", path, view.width, view.height,
                               kPixel);
    }
    const double area = static_cast<double>(view.width) * view.height;
    // A 0 x 0 image (no triangles) has no area, so the share prints as NaN; 2048 covered pixels of
    // 64 x 64 prints 50.0.
    const std::string covered = area > 0 ? fmt::format("{:.1f}", view.covered / area * 100) : "NaN";
    return s + fmt::format("top view {}: {} x {} pixels of {} units (x right, z down), heights {:.0f} (blue) .. {:.0f} (red), "
                           "black = no polygon, white / grey = track / other cells, yellow = steep polygons, magenta = "
                           "footprints of floating objects; {} % of the cells' rectangle covered by world polygons\n",
                           path, view.width, view.height, kPixel, view.min_y, view.max_y, covered);
}

}  // namespace qv::topview
