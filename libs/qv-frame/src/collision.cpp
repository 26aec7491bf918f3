/*
 * Builds the chase camera's collision data from a scene. solid_triangles keeps the triangles of
 * statics that pass the radius and material tests and places them in world space. grid_cells then
 * shifts them about a rounded centre and bins them into a uniform grid over x and z, using a
 * counting sort into cell_starts and cell_entries; build_grid chains the two steps. Separately,
 * car_boxes takes per-model bounding boxes from the car part meshes, car_box_list formats those
 * boxes, and read_objects reads instance values from the guest's object-type table.
 */
#include "collision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace qv::camera {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::array<double, 3> sub(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Columns or rows for an extent: ceil((extent + 2) / 1024), at least 1, at most the world's.
uint32_t side_cells(double min, double max) {
    // The +2 leaves one unit of margin on each side (see the origin in grid_cells); an extent of 0
    // gives 1 cell, and an extent of 3000 gives ceil(3002 / 1024) = 3; a NaN or negative count
    // falls back to 1.
    const double n = std::ceil((max - min + 2.0) / kCellSize);
    if (!(n >= 1.0)) return 1;
    return n >= kMaxGridSide ? kMaxGridSide : static_cast<uint32_t>(n);
}

uint32_t clamp_cell(double v, uint32_t count) {
    // Negative and NaN cell coordinates both map to cell 0, and anything at or past the last cell
    // maps to count − 1.
    if (!(v > 0.0)) return 0;
    return v >= static_cast<double>(count - 1) ? count - 1 : static_cast<uint32_t>(v);
}

int32_t to_i32(double v) {
    // Saturates rather than overflowing the cast, and turns NaN into 0, so formatted box bounds
    // are always valid integers.
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

}  // namespace

SolidChoice solid_choice(const char* value) {
    // Null or unrecognised values give the default SolidChoice; "all" takes statics of any radius,
    // while "keyed" takes those of radius 120 and up, and both also admit chroma-keyed materials.
    const std::string_view v = value ? trim(value) : std::string_view{};
    if (v == "keyed") return {120.0f, true};
    if (v == "all") return {0.0f, true};
    return {};
}

bool is_solid(const scene::SceneMaterial& m, bool keyed) {
    using scene::Layer;
    // The world's own layers (ground, water and what stands on it); never the sky, the decals or
    // the overlay drawn last.
    if (m.layer != Layer::Main && m.layer != Layer::Water && m.layer != Layer::OnWater) return false;
    // Opaque materials are always solid; chroma-keyed ones only when keyed is set.
    if (std::holds_alternative<scene::Opaque>(m.kind)) return true;
    return keyed && std::holds_alternative<scene::ChromaKey>(m.kind);
}

std::vector<WorldTriangle> solid_triangles(const scene::NativeScene& scene, std::span<const scene::StaticMeta> metas,
                                           float radius, bool keyed) {
    std::vector<WorldTriangle> out;
    for (size_t s = 0; s < scene.statics.size(); ++s) {
        const auto& st = scene.statics[s];
        // Statics beyond the end of metas have no radius to test and are kept.
        if (s < metas.size() && metas[s].radius < radius) continue;  // a NaN radius is kept
        if (st.mesh >= scene.meshes.size()) continue;
        const auto& mesh = scene.meshes[st.mesh];
        for (const auto& range : mesh.ranges) {
            if (range.material >= scene.materials.size() || !is_solid(scene.materials[range.material], keyed)) continue;
            if (range.end < range.first) continue;
            // Whole triangles only: a range's trailing one or two indices never reach into the next.
            const uint64_t count = (uint64_t{range.end} - range.first) / 3;
            for (uint64_t t = 0; t < count; ++t) {
                const uint64_t i = range.first + 3 * t;
                if (i + 3 > mesh.indices.size()) break;
                WorldTriangle tri{.static_index = static_cast<uint32_t>(s)};
                for (int k = 0; k < 3; ++k) {
                    const uint32_t v = mesh.indices[i + k];
                    // An index past the vertex array uses the point (0, 0, 0) instead of reading
                    // out of bounds.
                    const std::array<float, 3> p = v < mesh.vertices.size() ? mesh.vertices[v].position
                                                                            : std::array<float, 3>{};
                    tri.c[k] = scene::transform_point(st.placement, p);
                }
                const auto n = cross(sub(tri.c[1], tri.c[0]), sub(tri.c[2], tri.c[0]));
                // Triangles with near-zero area are dropped.
                if (std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) < 1e-6) continue;
                out.push_back(tri);
            }
        }
    }
    return out;
}

// The result is {first column, last column, first row, last row}, each clamped into the grid, so
// boxes partly or wholly outside the grid still give a valid range.
std::array<uint32_t, 4> cell_range(const CameraGrid& grid, double min_x, double max_x, double min_z, double max_z) {
    return {clamp_cell(std::floor((min_x - grid.origin_x) / kCellSize), grid.columns),
            clamp_cell(std::floor((max_x - grid.origin_x) / kCellSize), grid.columns),
            clamp_cell(std::floor((min_z - grid.origin_z) / kCellSize), grid.rows),
            clamp_cell(std::floor((max_z - grid.origin_z) / kCellSize), grid.rows)};
}

CameraGrid grid_cells(std::span<const WorldTriangle> triangles, uint64_t max_entries) {
    CameraGrid g;
    std::array<double, 3> lo{}, hi{};
    // With no triangles, lo and hi stay at zero, giving a 1×1 grid centred on the origin.
    if (!triangles.empty()) {
        lo.fill(std::numeric_limits<double>::infinity());
        hi.fill(-std::numeric_limits<double>::infinity());
        for (const auto& t : triangles) {
            for (const auto& c : t.c) {
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], c[a]);
                    hi[a] = std::max(hi[a], c[a]);
                }
            }
        }
    }
    for (int a = 0; a < 3; ++a) g.centre[a] = std::round((lo[a] + hi[a]) * 0.5);
    g.columns = side_cells(lo[0], hi[0]);
    g.rows = side_cells(lo[2], hi[2]);
    // The origin sits one unit below the smallest coordinate, so together with side_cells' +2
    // every vertex lies strictly inside the grid.
    g.origin_x = lo[0] - g.centre[0] - 1.0;
    g.origin_z = lo[2] - g.centre[2] - 1.0;

    g.triangles.reserve(triangles.size());
    for (const auto& t : triangles) {
        SolidTriangle s{.static_index = t.static_index};
        for (int k = 0; k < 3; ++k) {
            // Storing floats relative to the rounded centre keeps the values small, which loses
            // less precision than storing world coordinates.
            for (int a = 0; a < 3; ++a) s.c[k][a] = static_cast<float>(t.c[k][a] - g.centre[a]);
        }
        for (int a = 0; a < 3; ++a) {
            s.min[a] = std::min({s.c[0][a], s.c[1][a], s.c[2][a]});
            s.max[a] = std::max({s.c[0][a], s.c[1][a], s.c[2][a]});
        }
        g.triangles.push_back(s);
    }

    // Counting sort in 64 bits: the cell count is bounded by the world's size.
    const uint64_t cells = uint64_t{g.columns} * g.rows;
    std::vector<uint64_t> counts(cells + 1, 0);
    std::vector<std::array<uint32_t, 4>> ranges;
    ranges.reserve(g.triangles.size());
    uint64_t budget = max_entries;
    for (const auto& t : g.triangles) {
        auto r = cell_range(g, t.min[0], t.max[0], t.min[2], t.max[2]);
        const uint64_t area = (uint64_t{r[1]} - r[0] + 1) * (uint64_t{r[3]} - r[2] + 1);
        // A triangle whose cell area exceeds the remaining max_entries budget gets the range {1,
        // 0, 1, 0}: both loops below then run zero times, so it sits in no cell and is counted in
        // left_out. Later, smaller triangles can still fit.
        if (area > budget) {
            r = {1, 0, 1, 0};  // an empty range
            ++g.left_out;
        } else {
            budget -= area;
        }
        ranges.push_back(r);
        for (uint64_t row = r[2]; row <= r[3]; ++row) {
            for (uint64_t col = r[0]; col <= r[1]; ++col) ++counts[row * g.columns + col];
        }
    }
    g.cell_starts.assign(cells + 1, 0);
    uint64_t total = 0;
    // Prefix sums: cell i's entries occupy cell_starts[i] to cell_starts[i + 1], and the extra
    // last element holds the total.
    for (uint64_t i = 0; i < cells; ++i) {
        g.cell_starts[i] = static_cast<uint32_t>(total);
        total += counts[i];
    }
    g.cell_starts[cells] = static_cast<uint32_t>(total);
    g.cell_entries.resize(total);
    // One write cursor per cell, starting at each cell's start; each cell lists triangle indices
    // in ascending order because triangles are visited in order.
    std::vector<uint32_t> fill(g.cell_starts.begin(), g.cell_starts.end() - 1);
    for (uint32_t i = 0; i < ranges.size(); ++i) {
        const auto& r = ranges[i];
        for (uint64_t row = r[2]; row <= r[3]; ++row) {
            for (uint64_t col = r[0]; col <= r[1]; ++col) g.cell_entries[fill[row * g.columns + col]++] = i;
        }
    }
    // One mark per triangle, all cleared, with the stamp reset to 0.
    g.marks.assign(g.triangles.size(), 0);
    g.stamp = 0;
    return g;
}

CameraGrid build_grid(const scene::NativeScene& scene, std::span<const scene::StaticMeta> metas, float radius,
                      bool keyed) {
    const auto tris = solid_triangles(scene, metas, radius, keyed);
    return grid_cells(tris);
}

std::map<uint32_t, CarBox> car_boxes(const scene::NativeScene& scene, std::span<const scene::ScenePartMesh> parts) {
    std::map<uint32_t, CarBox> boxes;
    for (const auto& part : parts) {
        if (part.mesh >= scene.meshes.size()) continue;
        for (const auto& v : scene.meshes[part.mesh].vertices) {
            const std::array<double, 3> p{v.position[0], v.position[1], v.position[2]};
            // The first vertex of a model seeds its box; several parts with the same model all
            // widen one shared box.
            auto [it, fresh] = boxes.try_emplace(part.model, CarBox{p, p});
            if (fresh) continue;
            for (int a = 0; a < 3; ++a) {
                it->second.min[a] = std::min(it->second.min[a], p[a]);
                it->second.max[a] = std::max(it->second.max[a], p[a]);
            }
        }
    }
    return boxes;
}

std::string car_box_list(const std::map<uint32_t, CarBox>& boxes) {
    std::string out = "[";
    for (const auto& [key, b] : boxes) {
        // Only the first entry is written right after "[", so ", " separates the entries that
        // follow.
        if (out.size() > 1) out += ", ";
        out += fmt::format("({}, [{}, {}, {}], [{}, {}, {}])", key, to_i32(b.min[0]), to_i32(b.min[1]),
                           to_i32(b.min[2]), to_i32(b.max[0]), to_i32(b.max[1]), to_i32(b.max[2]));
    }
    return out + "]";
}

std::vector<uint32_t> read_objects(const guestview::GuestView& view) {
    std::vector<uint32_t> out;
    const auto base = view.link_to_host(kLinkObjectTypes);
    if (!base) return out;
    // Reads at most 1024 entries of 28 bytes each, stopping at the end of the 32-bit address
    // space, at a failed read, or at an entry whose int at offset 24 is −1.
    for (uint64_t i = 0; i < 1024; ++i) {
        const uint64_t at = *base + i * 28;
        if (at + 28 > 0x100000000ull) break;
        std::array<std::byte, 28> e;
        if (!view.read(static_cast<uint32_t>(at), e)) break;
        int32_t end;
        std::memcpy(&end, e.data() + 24, 4);
        if (end == -1) break;
        // Only entries whose first four bytes are "auto" contribute, each adding the 32-bit value
        // stored at offset 12.
        if (std::memcmp(e.data(), "auto", 4) == 0) {
            uint32_t inst;
            std::memcpy(&inst, e.data() + 12, 4);
            out.push_back(inst);
        }
    }
    return out;
}

}  // namespace qv::camera
