#include "extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include "objects.hpp"
#include "textures.hpp"
#include "water.hpp"
#include "world.hpp"

namespace qv::extract {
namespace {

using scene::ExtractKind;
using Clock = std::chrono::steady_clock;
constexpr double kAngleUnit = 0.0030679615757712823;

struct StaticRecord {
    scene::Placement placement;
    uint32_t mesh = 0;
    int32_t phase = -1;
    uint16_t row = 0, column = 0;
    uint32_t address = 0;
    bool track_section = false;
};

std::optional<std::vector<scene::PartPlacement>> read_placements(ExtractContext& ctx, const world::GameWorld& w,
                                                                 const world::WorldModel& m) {
    auto& r = ctx.ranges;
    if (m.part_count > 1) ++ctx.counters.multi_part_world_models;
    std::vector<scene::PartPlacement> out;
    for (uint32_t j = 0; j < std::min<uint32_t>(m.part_count, 13); ++j) {
        if (m.slots[0][j] == 0 && m.slots[1][j] == 0 && m.slots[2][j] == 0) continue;
        const auto offset = r.read_u32(m.address + m.slots[0][j] + 12u);
        if (!offset) return std::nullopt;
        const uint32_t block = m.address + *offset;
        scene::PartPlacement p;
        p.slot = j;
        if (m.anim < 0) {
            std::array<uint32_t, 6> v;
            if (!r.read(block + 4u, std::as_writable_bytes(std::span(v)))) return std::nullopt;
            const uint32_t a1 = v[0] & 0x7FF, a2 = v[1] & 0x7FF, a3 = v[2] & 0x7FF;
            if (a1 || a2 || a3 || v[3] || v[4] || v[5]) {
                ++ctx.counters.placed_parts;
                p.affine.rotation = angle_rotation(a1, a2, a3);
                for (int i = 0; i < 3; ++i) p.affine.translation[i] = static_cast<int32_t>(v[3 + i]);
            }
        } else {
            ++ctx.counters.animated;
            // Signed 32-bit product with wrap-around, arithmetic shift.
            const auto product = static_cast<int32_t>(w.clock * static_cast<uint32_t>(m.anim));
            const int32_t f = product >> 16;
            const uint32_t frame = block + 28u + 48u * static_cast<uint32_t>(f);
            std::array<int16_t, 12> e;
            if (!r.read(frame, std::as_writable_bytes(std::span(e)))) return std::nullopt;
            constexpr double k = 1.0 / 16384.0;
            for (int i = 0; i < 3; ++i) {
                p.affine.rotation[i] = {e[i] * k, e[3 + i] * k, e[6 + i] * k};
                p.affine.translation[i] = e[9 + i];
            }
        }
        out.push_back(p);
    }
    return out;
}

ExtractKind kind_of_name(std::string_view name) {
    if (name.starts_with("auto")) return ExtractKind::Car;
    if (name.starts_with("ashadow")) return ExtractKind::Shadow;
    if (name.starts_with("asmoke") || name.starts_with("a2smoke")) return ExtractKind::Smoke;
    if (name.starts_with("aztri") || name.starts_with("az1tri")) return ExtractKind::Marks;
    return ExtractKind::Other;
}

int32_t floor_cell(double v) {
    if (std::isnan(v)) return 0;
    const double c = std::floor(v / 1024.0);
    if (c >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (c <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(c);
}

uint64_t cell_key(int32_t x, int32_t z) { return uint64_t{static_cast<uint32_t>(x)} << 32 | static_cast<uint32_t>(z); }

// ---- The ground test's triangles and grid ----------------------------------------------------

// What the test of a point against a triangle reads first (A, B, C the triangle's world
// vertices): C's x and z and the coefficients and denominator of the x-z weights, each computed
// once in the operations and order the test uses, so that every point gets exactly the values
// of wA = ((B.z - C.z)(p.x - C.x) + (C.x - B.x)(p.z - C.z)) / den and
// wB = ((C.z - A.z)(p.x - C.x) + (A.x - C.x)(p.z - C.z)) / den.
struct GroundTriangle {
    double cx, cz;          // C.x, C.z
    double k1, k2, k3, k4;  // B.z - C.z, C.x - B.x, C.z - A.z, A.x - C.x
    double den;             // (B.z - C.z)(A.x - C.x) + (C.x - B.x)(A.z - C.z)
                            // (all five negated when it is negative)
    uint32_t owner;         // the static
};
struct GroundHeights {
    double a, b, c;  // A.y, B.y, C.y
};
struct XzBounds {
    double min_x, max_x, min_z, max_z;
};

// A cell with more triangles than this is split into 8 x 8 parts of 128 units.
constexpr uint32_t kSplitCell = 16;
constexpr double kPart = 128.0;
constexpr size_t kPartsPerCell = 8;
constexpr double kNoSaturation = 1099511627776.0;  // 2^40: cells saturate only beyond 2^41

// The part (0..7 from the cell's first) of cell c, on one axis, that a coordinate in it lies in.
// Its division by the part size may round it out of the cell that its division by the cell
// size put it in (a negative subnormal lies in cell 0, but v / 128 rounds below 0), and a
// number far out of range or not a number has no part: these take the cell's nearest part.
// Triangles are placed in the parts that their bounds of reach give the same way, so a point
// whose part is taken here meets every triangle whose bounds hold it.
size_t part_in_cell(double v, int32_t c) {
    const double d = std::floor(v / kPart) - static_cast<double>(c) * kPartsPerCell;
    return d > 0 ? static_cast<size_t>(std::min(d, static_cast<double>(kPartsPerCell - 1))) : 0;
}

// The bounds outside which no point can pass a triangle's weight test, or nothing when they
// cannot be told: the triangle's coordinates must be well inside the range of unsaturated
// cells, and it must not be so thin that rounding lets a point far outside pass. A point meets
// a triangle only in the triangle's own cells, so at most E + 2048 (= L) from C on each axis,
// E the larger side of its x-z bounds; its weights are then at most rho = 2 E L / |den| in
// size, and rounding moves each by at most about 13 u (rho + rho^2) (u = 2^-53), under 1.5e-7
// for rho up to 1e4. A point passing the test (every weight at least -1e-6) then has true
// weights of at least -1.5e-6 and lies within 3e-6 E of the bounds; the margin is wider.
std::optional<XzBounds> reach(const XzBounds& b, double den) {
    if (!(b.min_x > -kNoSaturation && b.max_x < kNoSaturation && b.min_z > -kNoSaturation && b.max_z < kNoSaturation))
        return std::nullopt;
    const double e = std::max(b.max_x - b.min_x, b.max_z - b.min_z);
    if (!(2 * e * (e + 2048) <= 1e4 * std::abs(den))) return std::nullopt;
    const double m = 1e-5 * e + 1e-3;  // also covers the rounding of the sums below (at most 2^-13)
    return XzBounds{b.min_x - m, b.max_x + m, b.min_z - m, b.max_z + m};
}

float float_below(double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
float float_above(double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// The cells of the grid that hold triangles, numbered in the order first met.
class CellSlots {
public:
    uint32_t slot(int32_t x, int32_t z) {
        const uint64_t key = cell_key(x, z);
        if (key == last_key_ && !cells_.empty()) return last_slot_;
        const auto [it, added] = slots_.try_emplace(key, static_cast<uint32_t>(cells_.size()));
        if (added) cells_.push_back({x, z});
        last_key_ = key;
        last_slot_ = it->second;
        return it->second;
    }
    std::optional<uint32_t> find(int32_t x, int32_t z) const {
        const uint64_t key = cell_key(x, z);
        if (key == last_key_ && !cells_.empty()) return last_slot_;
        const auto it = slots_.find(key);
        if (it == slots_.end()) return std::nullopt;
        last_key_ = key;
        last_slot_ = it->second;
        return it->second;
    }
    size_t size() const { return cells_.size(); }
    std::pair<int32_t, int32_t> cell(uint32_t slot) const { return cells_[slot]; }

private:
    std::unordered_map<uint64_t, uint32_t> slots_;
    std::vector<std::pair<int32_t, int32_t>> cells_;
    mutable uint64_t last_key_ = 0;  // the last cell looked up: a static's points share cells
    mutable uint32_t last_slot_ = 0;
};

// The triangles listed in each cell, in triangle order. A point meets those of its cell. A
// cell with many is split into parts: a triangle with bounds of reach (`reach`) that touch at
// most 4 x 4 parts is listed in those parts with these bounds, any other in the whole cell; a
// point then meets the whole cell's list and, of its part's list, the triangles whose bounds
// hold it, merged in triangle order. So a point meets, in the same order, every triangle of
// its cell that it can pass.
class CellLists {
public:
    CellLists(const CellSlots& slots, const std::vector<std::pair<uint32_t, uint32_t>>& listed,
              const std::vector<XzBounds>& bounds, const std::vector<GroundTriangle>& tris)
        : slots_(slots), first_(slots.size() + 1, 0), split_(slots.size(), kNone) {
        for (const auto& entry : listed) ++first_[entry.first + 1];
        for (size_t s = 0; s < slots.size(); ++s) first_[s + 1] += first_[s];
        tris_.resize(listed.size());
        std::vector<uint32_t> at(first_.begin(), first_.end() - 1);
        for (const auto& [slot, t] : listed) tris_[at[slot]++] = t;
        for (uint32_t s = 0; s < slots.size(); ++s) {
            if (first_[s + 1] - first_[s] > kSplitCell) split(s, bounds, tris);
        }
    }

    // The slot of the cell of a point at (x, z), or nothing when its cell holds no triangle.
    std::optional<uint32_t> slot_of(double x, double z) const { return slots_.find(floor_cell(x), floor_cell(z)); }

    // The triangles a point at (x, z) in the cell of a slot meets, in triangle order, into out.
    void meet(uint32_t slot, double x, double z, std::vector<uint32_t>& out) const {
        out.clear();
        if (split_[slot] == kNone) {
            out.assign(tris_.begin() + first_[slot], tris_.begin() + first_[slot + 1]);
            return;
        }
        const Split& sp = splits_[split_[slot]];
        const uint32_t* w = whole_.data() + sp.whole_first;
        const uint32_t* const w_end = whole_.data() + sp.whole_end;
        const auto [cx, cz] = slots_.cell(slot);
        const size_t part = part_in_cell(x, cx) + kPartsPerCell * part_in_cell(z, cz);
        const PartEntry* f = parts_.data() + sp.part_first[part];
        const PartEntry* const f_end = parts_.data() + sp.part_first[part + 1];
        for (; f != f_end; ++f) {
            if (!(x >= f->min_x && x <= f->max_x && z >= f->min_z && z <= f->max_z)) continue;
            while (w != w_end && *w < f->tri) out.push_back(*w++);
            out.push_back(f->tri);
        }
        out.insert(out.end(), w, w_end);
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    static constexpr size_t kParts = kPartsPerCell * kPartsPerCell;

    struct PartEntry {
        float min_x, max_x, min_z, max_z;  // the triangle's bounds of reach, rounded outwards
        uint32_t tri;
    };
    struct Split {
        uint32_t whole_first = 0, whole_end = 0;        // into whole_
        std::array<uint32_t, kParts + 1> part_first{};  // into parts_, and the end of the last
    };

    void split(uint32_t slot, const std::vector<XzBounds>& bounds, const std::vector<GroundTriangle>& tris) {
        const auto [cx, cz] = slots_.cell(slot);
        struct Placed {
            uint32_t tri;
            std::optional<XzBounds> reach;
            size_t x0, x1, z0, z1;  // parts of this cell, from its first
        };
        std::vector<Placed> placed;
        std::array<uint32_t, kParts> count{};
        Split sp;
        sp.whole_first = static_cast<uint32_t>(whole_.size());
        for (uint32_t j = first_[slot]; j < first_[slot + 1]; ++j) {
            Placed p{tris_[j], reach(bounds[tris_[j]], tris[tris_[j]].den), 0, 0, 0, 0};
            if (p.reach) {
                p.x0 = part_in_cell(p.reach->min_x, cx);
                p.x1 = part_in_cell(p.reach->max_x, cx);
                p.z0 = part_in_cell(p.reach->min_z, cz);
                p.z1 = part_in_cell(p.reach->max_z, cz);
                if ((p.x1 - p.x0 + 1) * (p.z1 - p.z0 + 1) > 16) p.reach.reset();
            }
            if (!p.reach) {
                whole_.push_back(p.tri);
                continue;
            }
            for (size_t z = p.z0; z <= p.z1; ++z) {
                for (size_t x = p.x0; x <= p.x1; ++x) ++count[x + kPartsPerCell * z];
            }
            placed.push_back(p);
        }
        sp.whole_end = static_cast<uint32_t>(whole_.size());
        auto total = static_cast<uint32_t>(parts_.size());
        for (size_t k = 0; k < kParts; ++k) {
            sp.part_first[k] = total;
            total += count[k];
        }
        sp.part_first[kParts] = total;
        parts_.resize(total);
        std::array<uint32_t, kParts> at;
        std::copy_n(sp.part_first.begin(), kParts, at.begin());
        for (const auto& p : placed) {
            const PartEntry e{float_below(p.reach->min_x), float_above(p.reach->max_x), float_below(p.reach->min_z),
                              float_above(p.reach->max_z), p.tri};
            for (size_t z = p.z0; z <= p.z1; ++z) {
                for (size_t x = p.x0; x <= p.x1; ++x) parts_[at[x + kPartsPerCell * z]++] = e;
            }
        }
        split_[slot] = static_cast<uint32_t>(splits_.size());
        splits_.push_back(sp);
    }

    const CellSlots& slots_;
    std::vector<uint32_t> first_;  // per slot, into tris_
    std::vector<uint32_t> tris_;   // triangles by cell, in triangle order
    std::vector<uint32_t> split_;  // per slot: kNone, or its index in splits_
    std::vector<Split> splits_;
    std::vector<uint32_t> whole_;
    std::vector<PartEntry> parts_;
};

template <typename Map>
std::string map_text(const Map& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        s += fmt::format("{}{}: {}", first ? "" : ", ", k, v);
        first = false;
    }
    return s + "}";
}

void append_mesh(ExtractContext& ctx, scene::SceneMesh mesh, scene::MeshSource source) {
    if (mesh.indices.empty()) ++ctx.counters.empty_meshes;
    ctx.scene.meshes.push_back(std::move(mesh));
    ctx.state.mesh_sources.push_back(std::move(source));
}

uint32_t append_converted(ExtractContext& ctx, ConvertedModel m) {
    const auto index = static_cast<uint32_t>(ctx.scene.meshes.size());
    append_mesh(ctx, std::move(m.mesh), scene::MeshSource{std::move(m.name), std::move(m.parts), m.model, m.kind});
    return index;
}

}  // namespace

std::array<std::array<double, 3>, 3> angle_rotation(uint32_t a, uint32_t b, uint32_t c) {
    const double A = (a & 0x7FF) * kAngleUnit, B = (b & 0x7FF) * kAngleUnit, C = (c & 0x7FF) * kAngleUnit;
    const double sA = std::sin(A), cA = std::cos(A), sB = std::sin(B), cB = std::cos(B), sC = std::sin(C), cC = std::cos(C);
    return {{{cB * cC - sA * sB * sC, -sA * sB * cC - cB * sC, -cA * sB},
             {cA * sC, cA * cC, -sA},
             {sB * cC + sA * cB * sC, sA * cB * cC - sB * sC, cA * cB}}};
}

std::string distinct_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
    return s;
}

std::vector<scene::GroundRecord> ground_test(const scene::NativeScene& scene, const std::vector<bool>& track_sections) {
    using P = std::array<double, 3>;
    const size_t n = scene.statics.size();
    std::vector<scene::GroundRecord> records(n);

    // 1. Each static's world vertices give its base points and the triangles that can cover a
    // point: one whose |den| is below 1e-6 (or not a number) never does and is left out.
    std::vector<GroundTriangle> tris;
    std::vector<GroundHeights> heights;
    std::vector<XzBounds> bounds;
    std::vector<P> points;  // the base points, static by static
    std::vector<uint32_t> first_point(n + 1, 0);
    std::vector<uint32_t> point_static;
    std::vector<P> world, found;
    for (size_t s = 0; s < n; ++s) {
        const auto& st = scene.statics[s];
        const auto& mesh = scene.meshes[st.mesh];
        world.clear();
        for (const auto& v : mesh.vertices) world.push_back(scene::transform_point(st.placement, v.position));
        for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
            const P& A = world[mesh.indices[i]];
            const P& B = world[mesh.indices[i + 1]];
            const P& C = world[mesh.indices[i + 2]];
            const double den = (B[2] - C[2]) * (A[0] - C[0]) + (C[0] - B[0]) * (A[2] - C[2]);
            if (!(std::abs(den) >= 1e-6)) continue;
            // Kept with a positive denominator: negating both sides of a weight's fraction
            // changes none of the roundings, so the weights stay exactly the same.
            const double sign = den < 0 ? -1.0 : 1.0;
            tris.push_back({C[0], C[2], sign * (B[2] - C[2]), sign * (C[0] - B[0]), sign * (C[2] - A[2]),
                            sign * (A[0] - C[0]), sign * den, static_cast<uint32_t>(s)});
            heights.push_back({A[1], B[1], C[1]});
            bounds.push_back({std::min({A[0], B[0], C[0]}), std::max({A[0], B[0], C[0]}), std::min({A[2], B[2], C[2]}),
                              std::max({A[2], B[2], C[2]})});
        }
        // The base points: the vertices within 50 of the lowest; of more than 16, those at
        // positions floor(i n / 16).
        double lowest = std::numeric_limits<double>::max();
        for (const auto& p : world) lowest = std::min(lowest, p[1]);
        found.clear();
        for (const auto& p : world) {
            if (p[1] <= lowest + 50) found.push_back(p);
        }
        if (found.size() > 16) {
            for (size_t i = 0; i < 16; ++i) points.push_back(found[i * found.size() / 16]);
        } else {
            points.insert(points.end(), found.begin(), found.end());
        }
        first_point[s + 1] = static_cast<uint32_t>(points.size());
        point_static.resize(points.size(), static_cast<uint32_t>(s));
        auto& rec = records[s];
        rec.base_points = first_point[s + 1] - first_point[s];
        rec.track_section = rec.grounded = s < track_sections.size() && track_sections[s];
    }

    // 2. The grid of 1024-unit cells: each triangle listed, in triangle order, in every cell its
    // x-z bounds touch (at most 65 x 65 from the first).
    CellSlots slots;
    std::vector<std::pair<uint32_t, uint32_t>> listed;  // (slot, triangle)
    for (size_t i = 0; i < tris.size(); ++i) {
        const auto& b = bounds[i];
        const int32_t x0 = floor_cell(b.min_x);
        const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(floor_cell(b.max_x), int64_t{x0} + 64));
        const int32_t z0 = floor_cell(b.min_z);
        const int32_t z1 = static_cast<int32_t>(std::min<int64_t>(floor_cell(b.max_z), int64_t{z0} + 64));
        for (int64_t x = x0; x <= x1; ++x) {
            for (int64_t z = z0; z <= z1; ++z)
                listed.emplace_back(slots.slot(static_cast<int32_t>(x), static_cast<int32_t>(z)), static_cast<uint32_t>(i));
        }
    }
    const CellLists lists(slots, listed, bounds, tris);
    listed = {};
    bounds = {};

    // 3. Each base point is tested against the triangles of other statics it meets, in
    // triangle order: its gap is the nearest over the triangles that cover it (the first met of
    // equal size), its supporters the statics whose surface lies at most 1000 above or 200
    // below it. The points are taken cell by cell, so that one cell's triangles serve its
    // points one after another.
    std::vector<uint32_t> point_slot(points.size());
    std::vector<uint32_t> first_in_slot(slots.size() + 2, 0);
    for (size_t k = 0; k < points.size(); ++k) {
        const auto slot = lists.slot_of(points[k][0], points[k][2]);
        point_slot[k] = slot ? *slot + 1 : 0;  // 0: a cell without triangles
        ++first_in_slot[point_slot[k] + 1];
    }
    for (size_t j = 0; j + 1 < first_in_slot.size(); ++j) first_in_slot[j + 1] += first_in_slot[j];
    std::vector<uint32_t> order(points.size());
    for (uint32_t k = 0; k < points.size(); ++k) order[first_in_slot[point_slot[k]]++] = k;

    std::vector<double> point_gap(points.size(), std::numeric_limits<double>::infinity());
    std::vector<std::pair<uint32_t, uint32_t>> point_supporters(points.size());  // range in supporters
    std::vector<uint32_t> supporters;
    std::vector<uint32_t> met;
    for (const uint32_t k : order) {
        if (point_slot[k] == 0) continue;
        const P& p = points[k];
        const uint32_t s = point_static[k];
        const auto first = static_cast<uint32_t>(supporters.size());
        std::optional<double> nearest;
        lists.meet(point_slot[k] - 1, p[0], p[2], met);
        for (const uint32_t i : met) {
            const auto& t = tris[i];
            if (t.owner == s) continue;
            // A numerator below -2e-6 den (den is positive) gives a weight below -1e-6 however
            // the division rounds: such a triangle fails without dividing.
            const double a = t.k1 * (p[0] - t.cx) + t.k2 * (p[2] - t.cz);
            const double b = t.k3 * (p[0] - t.cx) + t.k4 * (p[2] - t.cz);
            if (a < -2e-6 * t.den || b < -2e-6 * t.den) continue;
            const double wA = a / t.den;
            const double wB = b / t.den;
            const double wC = 1 - wA - wB;
            if (!(wA >= -1e-6 && wB >= -1e-6 && wC >= -1e-6)) continue;
            const auto& y = heights[i];
            const double gap = p[1] - (wC * y.c + (wA * y.a + wB * y.b));
            if (!nearest || std::abs(gap) < std::abs(*nearest)) nearest = gap;
            if (gap >= -1000 && gap <= 200 &&
                std::find(supporters.begin() + first, supporters.end(), t.owner) == supporters.end())
                supporters.push_back(t.owner);
        }
        if (nearest) point_gap[k] = *nearest;
        point_supporters[k] = {first, static_cast<uint32_t>(supporters.size())};
    }
    std::vector<double> gaps;
    for (size_t s = 0; s < n; ++s) {
        gaps.assign(point_gap.begin() + first_point[s], point_gap.begin() + first_point[s + 1]);
        std::sort(gaps.begin(), gaps.end());
        auto& rec = records[s];
        if (!gaps.empty() && std::isfinite(gaps[gaps.size() / 2])) {
            rec.has_gap = 1;
            rec.median_gap = gaps[gaps.size() / 2];
        }
        for (uint32_t k = first_point[s]; k < first_point[s + 1]; ++k)
            rec.supported += point_supporters[k].second > point_supporters[k].first;
    }

    // 4. Propagation. A static is grounded when it is a track section or at least half of its
    // base points have a grounded supporter; which statics that reaches does not depend on the
    // order they are reached in. Each static, once grounded, gives the points it supports a
    // grounded supporter.
    std::vector<uint32_t> first_supported(n + 1, 0);  // per supporter, into supported_points
    for (uint32_t o : supporters) ++first_supported[o + 1];
    for (size_t s = 0; s < n; ++s) first_supported[s + 1] += first_supported[s];
    std::vector<uint32_t> supported_points(supporters.size());
    {
        std::vector<uint32_t> at(first_supported.begin(), first_supported.end() - 1);
        for (uint32_t point = 0; point < points.size(); ++point) {
            for (uint32_t j = point_supporters[point].first; j < point_supporters[point].second; ++j)
                supported_points[at[supporters[j]]++] = point;
        }
    }
    std::vector<uint8_t> point_on_grounded(points.size(), 0);
    std::vector<uint32_t> reached;
    for (size_t s = 0; s < n; ++s) {
        if (records[s].grounded) reached.push_back(static_cast<uint32_t>(s));
    }
    while (!reached.empty()) {
        const uint32_t o = reached.back();
        reached.pop_back();
        for (uint32_t j = first_supported[o]; j < first_supported[o + 1]; ++j) {
            const uint32_t point = supported_points[j];
            if (point_on_grounded[point]) continue;
            point_on_grounded[point] = 1;
            auto& rec = records[point_static[point]];
            ++rec.on_grounded;
            if (!rec.grounded && static_cast<double>(rec.on_grounded) >= 0.5 * rec.base_points) {
                rec.grounded = 1;
                reached.push_back(point_static[point]);
            }
        }
    }
    return records;
}

std::string ground_test_summary(const std::vector<scene::GroundRecord>& records) {
    static constexpr const char* kBuckets[] = {"<-2000",  "-2000..-1000", "-1000..-500", "-500..-200", "-200..-50",
                                               "-50..0",  "0..50",        "50..200",     "200..500",   "500..1000",
                                               "1000..2000", ">=2000",    "none"};
    static constexpr double kBounds[] = {-2000, -1000, -500, -200, -50, 0, 50, 200, 500, 1000, 2000};
    std::array<uint64_t, 13> hist{};
    uint64_t grounded = 0, tracks = 0, by_support = 0;
    for (const auto& r : records) {
        grounded += r.grounded;
        tracks += r.track_section;
        if (r.track_section || (r.base_points > 0 && static_cast<double>(r.supported) >= 0.5 * r.base_points)) ++by_support;
        if (!r.has_gap) {
            ++hist[12];
            continue;
        }
        size_t b = 11;
        for (size_t i = 0; i < std::size(kBounds); ++i) {
            if (r.median_gap < kBounds[i]) {
                b = i;
                break;
            }
        }
        ++hist[b];
    }
    std::string h;
    for (size_t i = 0; i < hist.size(); ++i) h += fmt::format("{}{}: {}", i ? ", " : "", kBuckets[i], hist[i]);
    return fmt::format(
        "extract: ground test (base points within {} of the lowest, at most {}; a surface supports one at most {} below or {} "
        "above; grounded = track section, or at least {} % of the base points on grounded statics): {} of {} grounded ({} "
        "track sections; {} by the support test without propagation); objects by median signed gap to the nearest surface "
        "below [{}]",
        50, 16, 200, 1000, 50, grounded, records.size(), tracks, by_support, h);
}

scene::ExtractedScene build_scene(const guestview::GuestView& view, ExtractMode mode, const BuildOptions& options,
                                  sink::Sink& log) {
    const auto t0 = Clock::now();
    scene::ExtractedScene result;
    guestview::ReadableRanges ranges(view, options.budget);
    auto refuse = [&](std::string text) {
        log.write(sink::Warn, text);
        return scene::ExtractedScene{};  // sky 2
    };

    // 1. The world.
    auto read = world::read_world(ranges, mode != ExtractMode::MenuObjects);
    if (!read) return refuse(fmt::format("extract: the world cannot be read: {}", read.error()));
    const world::GameWorld& w = *read;
    // 2. Cell objects.
    size_t cell_objects = 0;
    for (const auto& o : w.objects) cell_objects += o.source.from_cell;
    if (mode == ExtractMode::Race && cell_objects == 0) return refuse("extract: no world objects");

    ExtractContext ctx(ranges, result.scene, result.state);
    ctx.dyn_cull = options.dyn_cull;
    // 3. Environment-map library.
    ctx.env_library = guestview::link_u32(view, textures::kEnvLibrary).value_or(0);

    // 4. Textures.
    for (const auto& rec : textures::read_records(view, 0, textures::kRecordCount)) {
        auto d = textures::decode_record(view, rec);
        if (!d) {
            ++ctx.counters.records_not_exported;
            continue;
        }
        scene::TextureEntry t;
        t.format = d->kind == textures::TexelKind::P8 ? 0 : d->kind == textures::TexelKind::RGB565 ? 2 : 4;
        if (d->kind == textures::TexelKind::P8) t.palette = d->palette;
        t.texels = std::move(d->texels);
        t.width = d->width;
        t.height = d->height;
        result.state.texture_of_record[rec.id] = static_cast<uint32_t>(result.scene.textures.size());
        result.scene.textures.push_back(std::move(t));
    }

    // 5. Sky.
    result.sky = 0;
    if (mode != ExtractMode::MenuObjects && options.texture_memory) {
        std::array<uint32_t, 4> info{};
        guestview::read_link(view, kSkySmallLod, std::as_writable_bytes(std::span(info)));
        const uint32_t tmu_address = guestview::link_u32(view, kSkyTmuAddress).value_or(0);
        if ((info[3] & 15) == 10 && (info[0] & 15) == (info[1] & 15)) {
            const auto size = textures::level_size(info[0] & 15, info[2] & 7);
            const uint64_t bytes = uint64_t{size.width} * size.height * 2;
            const auto image = *options.texture_memory;
            if (uint64_t{tmu_address} + bytes <= image.size()) {
                scene::TextureEntry t;
                t.format = 2;
                t.texels.assign(image.begin() + tmu_address, image.begin() + static_cast<std::ptrdiff_t>(tmu_address + bytes));
                uint64_t h = 0xCBF29CE484222325ull;
                for (uint8_t b : t.texels) h = (h ^ b) * 0x100000001B3ull;
                result.state.sky_hash = h;
                t.width = size.width;
                t.height = size.height;
                result.sky = 1;
                result.sky_texture = static_cast<uint32_t>(result.scene.textures.size());
                result.scene.textures.push_back(std::move(t));
            }
        }
    }
    const auto t_textures = Clock::now();

    // 6. World objects.
    std::unordered_map<uint32_t, std::optional<uint32_t>> world_models;  // model -> mesh
    std::vector<StaticRecord> statics;
    uint32_t world_model_count = 0;
    uint64_t world_triangles = 0;
    for (const auto& o : w.objects) {
        if (!o.source.from_cell) continue;
        auto found = world_models.find(o.model);
        if (found == world_models.end()) {
            std::optional<uint32_t> mesh;
            if (o.model < w.models.size() && w.models[o.model].present) {
                const auto& m = w.models[o.model];
                if (const auto placements = read_placements(ctx, w, m)) {
                    ctx.level.reset();
                    auto converted = convert_model(ctx, w.parts, m, *placements, ExtractKind::World);
                    world_triangles += converted.mesh.indices.size() / 3;
                    ++world_model_count;
                    mesh = append_converted(ctx, std::move(converted));
                }
            }
            found = world_models.emplace(o.model, mesh).first;
        }
        if (!found->second) {
            ++ctx.counters.missing_models;
            continue;
        }
        StaticRecord s;
        for (int i = 0; i < 3; ++i) s.placement.origin[i] = o.position[i];
        const auto rot = angle_rotation(o.angles[0], o.angles[1], o.angles[2]);
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) s.placement.basis[i][k] = static_cast<float>(rot[i][k]);
        }
        s.mesh = *found->second;
        const auto word = static_cast<int32_t>(o.word8);
        s.phase = word < 0 ? -1 : (o.word8 & 0x180000) ? static_cast<int32_t>((o.word8 >> 2) & 0xFFFF) : static_cast<int32_t>(o.word8 >> 2);
        s.row = o.source.cell.row;
        s.column = o.source.cell.column;
        s.address = o.address;
        s.track_section = o.source.cell.list == 0;
        if (o.flags & 0x8000) ++ctx.counters.world_billboards;
        statics.push_back(s);
        if (ranges.exhausted()) break;
    }
    if (ranges.exhausted()) return refuse(fmt::format("extract: the world cannot be read: {}", ranges.error()));
    const auto t_world = Clock::now();

    // 7. Scene-table kinds.
    std::map<uint32_t, ExtractKind> kinds;
    for (const auto& o : w.objects) {
        if (!o.source.from_cell) kinds.emplace(o.model, kind_of_name(o.name));
    }
    if (mode != ExtractMode::Race) {
        for (const auto& m : w.models) {
            if (m.present && !world_models.contains(m.index)) kinds.emplace(m.index, ExtractKind::Other);
        }
    }
    // 8. Part meshes.
    for (const auto& [model_index, kind] : kinds) {
        if (model_index >= w.models.size() || !w.models[model_index].present) continue;
        const auto& m = w.models[model_index];
        for (uint32_t j = 0; j < std::min<uint32_t>(m.part_count, 13); ++j) {
            if (m.slots[0][j] == 0 && m.slots[1][j] == 0 && m.slots[2][j] == 0) continue;
            const std::vector<scene::PartPlacement> one{{j, scene::Affine{}}};
            ctx.level.reset();
            const uint32_t first_slot = m.slots[0][j] ? m.slots[0][j] : m.slots[1][j] ? m.slots[1][j] : m.slots[2][j];
            const uint32_t mesh = append_converted(ctx, convert_model(ctx, w.parts, m, one, kind));
            result.state.part_mesh_of[{model_index, j}] = mesh;
            std::map<uint32_t, uint32_t> mesh_of_slot{{first_slot, mesh}};
            for (uint8_t level = 0; level < 3; ++level) {
                const uint32_t slot = m.slots[level][j];
                if (slot == 0) continue;
                auto it = mesh_of_slot.find(slot);
                if (it == mesh_of_slot.end()) {
                    ctx.level = level;
                    it = mesh_of_slot.emplace(slot, append_converted(ctx, convert_model(ctx, w.parts, m, one, kind))).first;
                    ctx.level.reset();
                }
                result.part_meshes.push_back({model_index, it->second, static_cast<uint8_t>(j), level});
            }
        }
        if (ranges.exhausted()) return refuse(fmt::format("extract: the world cannot be read: {}", ranges.error()));
    }
    result.state.part_meshes = result.part_meshes;

    // 9. Statics.
    std::vector<bool> track_sections;
    for (const auto& s : statics) {
        result.scene.statics.push_back({s.placement, {0, 0}, s.mesh, s.phase});
        const auto& mesh = result.scene.meshes[s.mesh];
        scene::StaticMeta meta;
        meta.cell_row = s.row;
        meta.cell_col = s.column;
        if (mesh.vertices.empty()) {
            meta.center = s.placement.origin;
        } else {
            std::array<double, 3> lo{}, hi{};
            lo.fill(std::numeric_limits<double>::infinity());
            hi.fill(-std::numeric_limits<double>::infinity());
            for (const auto& v : mesh.vertices) {
                const auto p = scene::transform_point(s.placement, v.position);
                for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
            }
            for (int i = 0; i < 3; ++i) meta.center[i] = (lo[i] + hi[i]) / 2;
            double radius = 0;
            for (const auto& v : mesh.vertices) {
                const auto p = scene::transform_point(s.placement, v.position);
                const double dx = p[0] - meta.center[0], dy = p[1] - meta.center[1], dz = p[2] - meta.center[2];
                radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
            meta.radius = static_cast<float>(radius);
        }
        result.static_metas.push_back(meta);
        result.state.static_addresses.push_back(s.address);
        track_sections.push_back(s.track_section);
    }
    const auto t_statics = Clock::now();

    // 10. Ground test.
    result.state.ground = ground_test(result.scene, track_sections);
    for (size_t i = 0; i < result.state.ground.size(); ++i) result.static_metas[i].grounded = result.state.ground[i].grounded;
    const auto t_ground = Clock::now();

    // 11. Water.
    if (mode == ExtractMode::Race) {
        std::vector<std::string> names;
        for (const auto& s : result.scene.statics) names.push_back(result.state.mesh_sources[s.mesh].name);
        const auto analysis = water::analyse(result.scene, names);
        std::vector<std::pair<uint32_t, int>> handled;
        for (uint32_t s : analysis.water_statics) handled.emplace_back(s, 0);
        std::vector<std::string> card_names, standing_names;
        std::vector<std::string> kinds_text;
        for (const auto& sh : analysis.shown) {
            handled.emplace_back(sh.static_index, sh.kind == water::Shown::ReflectionCard ? 1 : 2);
            (sh.kind == water::Shown::ReflectionCard ? card_names : standing_names).push_back(names[sh.static_index]);
        }
        for (uint32_t s : analysis.water_statics) {
            for (const auto& r : result.scene.meshes[result.scene.statics[s].mesh].ranges) {
                kinds_text.push_back(scene::describe(result.scene.materials[r.material].kind));
            }
        }
        for (const auto& [s, k] : handled) {
            const uint32_t old = result.scene.statics[s].mesh;
            scene::SceneMesh copy = result.scene.meshes[old];
            scene::MeshSource source = result.state.mesh_sources[old];
            const auto old_ranges = result.scene.meshes[old].ranges;
            for (const auto& R : old_ranges) {
                scene::SceneMaterial m = result.scene.materials[R.material];
                m.layer = k == 0 ? scene::Layer::Water : scene::Layer::OnWater;
                const auto mi = static_cast<uint32_t>(result.scene.materials.size());
                result.scene.materials.push_back(m);
                result.state.material_routines.push_back(result.state.material_routines[R.material]);
                if (k != 2) {
                    for (auto& cr : copy.ranges) {
                        if (cr.material == R.material && cr.first == R.first && cr.end == R.end) cr.material = mi;
                    }
                } else {
                    const auto before = static_cast<uint32_t>(copy.indices.size());
                    copy.indices.insert(copy.indices.end(), copy.indices.begin() + R.first, copy.indices.begin() + R.end);
                    const auto after = static_cast<uint32_t>(copy.indices.size());
                    auto pos = std::find_if(copy.ranges.begin(), copy.ranges.end(), [&](const scene::DrawRange& x) {
                        return x.first == R.first && x.end == R.end && x.material == R.material;
                    });
                    copy.ranges.insert(pos == copy.ranges.end() ? pos : pos + 1, {before, after, mi});
                }
            }
            result.scene.statics[s].mesh = static_cast<uint32_t>(result.scene.meshes.size());
            append_mesh(ctx, std::move(copy), std::move(source));
        }
        if (!analysis.water_statics.empty() && log.enabled(sink::Info)) {
            log.write(sink::Info, fmt::format("water: {} water statics ({}); shown on it: {} reflection cards ({}), {} flat objects standing in it ({})",
                                              analysis.water_statics.size(), distinct_names(kinds_text), card_names.size(),
                                              distinct_names(card_names), standing_names.size(), distinct_names(standing_names)));
        }
    }

    // 12. Summary.
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    };
    const auto& sc = result.scene;
    uint64_t texel_bytes = 0;
    for (const auto& t : sc.textures) texel_bytes += t.texels.size() + (t.format == 0 ? 1024 : 0);
    uint64_t triangles = 0, vertices = 0;
    for (const auto& m : sc.meshes) triangles += m.indices.size() / 3, vertices += m.vertices.size();
    uint64_t placed = 0, polygons = 0;
    std::array<uint64_t, 3> split{};
    uint64_t grounded = 0;
    for (size_t i = 0; i < sc.statics.size(); ++i) {
        placed += sc.meshes[sc.statics[i].mesh].indices.size() / 3;
        for (const auto& part : result.state.mesh_sources[sc.statics[i].mesh].parts) {
            for (const auto& p : part.polygons) {
                ++polygons;
                ++split[std::min<size_t>(p.offsets.size(), 5) - 3];
            }
        }
        grounded += result.static_metas[i].grounded;
    }
    const auto& c = ctx.counters;
    uint64_t unknown_types = 0;
    for (const auto& [t, n] : c.types_without_mode) unknown_types += n;
    std::map<uint8_t, uint64_t> by_mode;
    for (uint8_t m : result.state.material_routines) ++by_mode[m];
    result.state.summary = fmt::format(
        "extract: scene built in {} ms (textures {}, world meshes {}, part meshes and statics {}, ground test {}): {} textures "
        "({:.2f} MB{}), {} frame entries, {} materials (by mode {}), {} meshes ({} world: {} triangles; {} scene-table parts), "
        "{} triangles, {} vertices ({:.2f} MB vertex + index data), {} statics of {} world objects ({} triangles placed, from "
        "{} polygons: [{}, {}, {}] with 3 / 4 / more vertices), {} grounded",
        ms(t0, t_ground), ms(t0, t_textures), ms(t_textures, t_world), ms(t_world, t_statics), ms(t_statics, t_ground),
        sc.textures.size(), texel_bytes / 1048576.0, result.sky == 1 ? ", sky included" : ", no sky", sc.frame_entries.size(),
        sc.materials.size(), map_text(c.materials_per_mode), sc.meshes.size(), world_model_count, world_triangles,
        result.state.part_mesh_of.size(), triangles, vertices, (triangles * 12 + vertices * 36) / 1048576.0, sc.statics.size(),
        cell_objects, placed, polygons, split[0], split[1], split[2], grounded);
    result.state.summary += fmt::format(
        "; parts with normals {}, without uv table {}, multi-part world models {}, placed parts {}, animated {}, world billboards "
        "{}, missing models {}, empty meshes {}, bad polygons {}, unknown material types {}, untextured textured materials {}, "
        "mode 3 {}, records not exported {}, frames without record {}, keyed materials with frames of other keys {}, keyed "
        "textures without key texels {}; scene-table fan triangles by angle to the first (<1/<5/<15/<45/more degrees) [{}, {}, "
        "{}, {}, {}], made double-sided {}",
        c.parts_with_normals, c.parts_without_uv, c.multi_part_world_models, c.placed_parts, c.animated, c.world_billboards,
        c.missing_models, c.empty_meshes, c.bad_polygons, map_text(c.types_without_mode), c.untextured_textured,
        c.mode3_materials, c.records_not_exported, c.frames_without_record, c.keyed_with_other_keys, ctx.key_warnings.size(),
        c.fan_angle_histogram[0], c.fan_angle_histogram[1], c.fan_angle_histogram[2], c.fan_angle_histogram[3],
        c.fan_angle_histogram[4], c.made_double_sided);
    (void)by_mode;
    if (log.enabled(sink::Info)) {
        log.write(sink::Info, result.state.summary);
        log.write(sink::Info, ground_test_summary(result.state.ground));
    }
    return result;
}

}  // namespace qv::extract
