/*
 * Inspects one model's polygons as placed by an instance snapshot and writes a text report.
 * analyse_model finds the model's address through a linked table. analyse_slot reads each slot's
 * first part, transforms its vertices and record normal, keeps the polygons that have a drawing
 * mode, and notes those whose winding does not face away from the normal. analysis_report then
 * casts rays from each mode-6 polygon along its facing direction to find opaque surfaces in front,
 * and lists certain mode-2 polygons by colour.
 */
#include "analysis.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <optional>

#include <fmt/format.h>

#include "convert.hpp"
#include "interpolation.hpp"
#include "world.hpp"

namespace qv::dynamics {
namespace {

using Vec = std::array<double, 3>;

Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec add(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec scale(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Divides by the count, so an empty list would give NaN; every caller passes polygons of at least
// three vertices.
Vec mean(const std::vector<Vec>& points) {
    Vec m{};
    for (const auto& p : points) m = add(m, p);
    return scale(m, 1.0 / static_cast<double>(points.size()));
}

// "[1, 2, 3]" with the given decimals.
std::string triple(const Vec& v, int decimals) {
    return fmt::format("[{:.{}f}, {:.{}f}, {:.{}f}]", v[0], decimals, v[1], decimals, v[2], decimals);
}

// x is the hit's position along the ray, as a multiple of f.
struct Hit {
    double x;
    const AnalysedPolygon* polygon;
};

// The accepted hits along f from s on the fan triangles of an opaque polygon.
void hits_on(const AnalysedPolygon& o, const Vec& s, const Vec& f, std::vector<Hit>& out) {
    const Vec& p = o.vertices[0];
    // Splits the polygon into a fan around vertex 0 and intersects s + x f with each triangle's
    // plane, keeping hits whose barycentric coordinates lie within 0.001 of the triangle. Example:
    // triangle (0,0,0), (1,0,0), (0,1,0) with s (0.2,0.2,-1) and f (0,0,1) gives n (0,0,1), x = 1
    // and a = b = 0.2, so a hit at x 1.
    for (size_t k = 1; k + 1 < o.vertices.size(); ++k) {
        const Vec e1 = sub(o.vertices[k], p), e2 = sub(o.vertices[k + 1], p);
        const Vec n = cross(e1, e2);
        const double fn = dot(f, n);
        // Rays nearly parallel to the triangle's plane are skipped.
        if (std::fabs(fn) < 1e-9) continue;
        const double x = dot(sub(p, s), n) / fn;
        // Hits more than 40 multiples of f away, on either side, are dropped.
        if (std::fabs(x) > 40) continue;
        const Vec w = sub(add(s, scale(f, x)), p);
        const double d11 = dot(e1, e1), d12 = dot(e1, e2), d22 = dot(e2, e2), w1 = dot(w, e1), w2 = dot(w, e2);
        const double det = d11 * d22 - d12 * d12;
        // A degenerate triangle with collinear edges has no barycentric solution.
        if (det == 0) continue;
        const double a = (w1 * d22 - w2 * d12) / det, b = (w2 * d11 - w1 * d12) / det;
        if (a >= -0.001 && b >= -0.001 && a + b <= 1.001) out.push_back({x, &o});
    }
}

}  // namespace

void analyse_slot(guestview::ReadableRanges& ranges, uint32_t model_address, uint32_t slot, uint32_t part,
                  const InstanceSnapshot& snapshot, std::vector<AnalysedPolygon>& polygons,
                  std::vector<std::string>& winding) {
    // If the part data, vertices, polygon set or the word at model_address + 180 cannot be read,
    // the outputs are left unchanged.
    const auto data = world::read_part_data(ranges, part);
    if (!data) return;
    const auto vertices = world::read_vertices(ranges, model_address + data->vertex_offset);
    const auto set = world::read_polygon_set(ranges, *data);
    const auto block = ranges.read_u32(model_address + 180);
    if (!vertices || !set || !block) return;
    Matrix3 r{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    Vec t{};
    // Slots beyond the snapshot's parts are placed with the identity rotation and no offset.
    if (slot < snapshot.part_count) {
        r = angle_matrix(snapshot.parts[slot].angles);
        t = snapshot.parts[slot].offset;
    }
    const auto place = [&](const Vec& v) {
        Vec out;
        for (int i = 0; i < 3; ++i) out[i] = r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2] + t[i];
        return out;
    };
    for (uint32_t address : set->polygons) {
        const auto poly = world::read_polygon(ranges, address);
        if (!poly) continue;
        // The material offset is signed: casting through int32 lets a negative offset wrap around
        // and select a word before *block.
        const auto type = ranges.read_u32(*block + static_cast<uint32_t>(static_cast<int32_t>(poly->material_offset)));
        const auto mode = type ? extract::routine_kind(ranges.view(), *type) : std::nullopt;
        // Polygons whose material type gives no drawing mode are left out.
        if (!mode) continue;
        AnalysedPolygon a;
        a.slot = slot;
        a.record = address;
        a.mode = *mode;
        a.colour = ranges.read_u16(address + 2).value_or(0);
        for (uint16_t off : poly->vertex_offsets) {
            // Offsets are divided by 6 to index the vertices, so 12 selects vertex 2; indices past
            // the list are skipped.
            const size_t k = off / 6u;
            if (k >= vertices->size()) continue;
            const auto& g = (*vertices)[k];
            a.vertices.push_back(place({double(g.x), double(g.y), double(g.z)}));
        }
        // Fewer than three placed vertices give no plane, so the polygon is dropped.
        if (a.vertices.size() < 3) continue;
        std::array<int32_t, 3> normal{};
        for (uint32_t k = 0; k < 3; ++k) normal[k] = ranges.read_i32(address + 20 + 4 * k).value_or(0);
        Vec rn;
        // The record's integer normal is rotated like the vertices and divided by 16384.
        for (int i = 0; i < 3; ++i) rn[i] = (r[i][0] * normal[0] + r[i][1] * normal[1] + r[i][2] * normal[2]) / 16384.0;
        // Geometric normal from the winding of the first three vertices.
        const Vec n = cross(sub(a.vertices[1], a.vertices[0]), sub(a.vertices[2], a.vertices[0]));
        const double len2 = dot(n, n);
        if (len2 > 0) {
            // Only n's length is divided out, so the value scales with rn's length. A degenerate
            // winding (len2 of 0) skips this test, but the polygon is still kept.
            const double cosine = dot(n, rn) / std::sqrt(len2);
            if (cosine > -0.5) {
                winding.push_back(fmt::format("slot {} mode {} record {:#x} ({} vertices, centre {}): winding . normal {:.2f}",
                                              slot, a.mode, address, a.vertices.size(), triple(mean(a.vertices), 0), cosine));
            }
        }
        // facing points opposite the rotated record normal; the report casts its rays along it.
        a.facing = scale(rn, -1);
        polygons.push_back(std::move(a));
    }
}

std::string analysis_report(const std::vector<AnalysedPolygon>& polygons, const std::vector<std::string>& winding) {
    uint64_t glass = 0, in_front = 0, lying = 0;
    std::vector<std::pair<double, std::string>> lines;
    std::vector<double> distances;
    for (const auto& g : polygons) {
        // Only mode-6 polygons are analysed as glass, and modes 6 and 7 never serve as opaque
        // targets.
        if (g.mode != 6) continue;
        ++glass;
        const Vec c = mean(g.vertices);
        const Vec& f = g.facing;
        std::vector<Vec> samples{c};
        // The samples are the centre plus points 80% of the way from it to each vertex, so a
        // triangle gives four rays.
        for (const auto& v : g.vertices) samples.push_back(add(c, scale(sub(v, c), 0.8)));
        std::optional<Hit> farthest;
        bool on_surface = false;
        for (const auto& s : samples) {
            std::vector<Hit> hits;
            for (const auto& o : polygons) {
                if (o.mode != 6 && o.mode != 7) hits_on(o, s, f, hits);
            }
            std::optional<Hit> nearest;
            for (const auto& h : hits) {
                // Any hit within 0.05 of a sample, on either side, marks the glass as lying on a
                // surface.
                if (std::fabs(h.x) < 0.05) on_surface = true;
                // For each ray, the nearest hit no more than 0.05 behind the sample counts.
                if (h.x > -0.05 && (!nearest || h.x < nearest->x)) nearest = h;
            }
            // The glass keeps the largest of its rays' nearest distances.
            if (nearest && (!farthest || nearest->x > farthest->x)) farthest = nearest;
        }
        lying += on_surface;
        if (!farthest) continue;
        distances.push_back(farthest->x);
        // Only positive distances count as in front and get a line, but every found distance goes
        // into the list of largest.
        if (farthest->x > 0) {
            ++in_front;
            lines.emplace_back(farthest->x,
                               fmt::format("glass in slot {} ({} vertices, centre {}, facing {}): an opaque surface (slot {} "
                                           "mode {}) up to {:.2f} units in front",
                                           g.slot, g.vertices.size(), triple(c, 0), triple(f, 2), farthest->polygon->slot,
                                           farthest->polygon->mode, farthest->x));
        }
    }
    // strong_order gives a total order over doubles, so NaN distances cannot break the sort.
    const auto larger = [](double a, double b) { return std::strong_order(a, b) > 0; };
    std::sort(distances.begin(), distances.end(), larger);
    // The header lists at most the 12 largest distances.
    if (distances.size() > 12) distances.resize(12);
    // Stable, so lines with equal distances keep the polygons' order.
    std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return larger(a.first, b.first); });
    std::vector<std::string> largest;
    for (double d : distances) largest.push_back(fmt::format("{:.2f}", d));
    std::string out = fmt::format("glass analysis: {} blended polygons, {} with an opaque surface of the car within 40 units "
                                  "in front, {} lying on one; largest [{}]\n",
                                  glass, in_front, lying, fmt::join(largest, ", "));
    for (const auto& [d, line] : lines) out += fmt::format("  {}\n", line);
    out += fmt::format("polygons whose winding does not face away from their record normal: {}\n", winding.size());
    for (const auto& line : winding) out += fmt::format("  {}\n", line);
    for (const auto& p : polygons) {
        const uint16_t w = p.colour;
        // The printed colour spreads the 16-bit value's bits over three channels: 0x4000 passes
        // the filter and prints [64, 0, 0].
        if (p.mode != 2 || w > 0x47FF || (w & 0x780) || (w & 0x1E)) continue;
        out += fmt::format("dark flat polygon slot {} record {:#x} colour [{}, {}, {}] centre {} facing {} ({} vertices)\n",
                           p.slot, p.record, (w >> 8) & 0xF8, (w >> 3) & 0xFC, (w << 3) & 0xFF, triple(mean(p.vertices), 0),
                           triple(p.facing, 2), p.vertices.size());
    }
    return out;
}

std::string analyse_model(const guestview::GuestView& view, const ModelInfo& model, uint32_t model_number,
                          const InstanceSnapshot& snapshot) {
    guestview::ReadableRanges ranges(view);
    // A missing table or an unreadable entry still yields a report, with zero counts.
    const auto table = guestview::link_u32(view, kLinkModelTable);
    const auto address = table ? ranges.read_u32(*table + 4 * model_number) : std::nullopt;
    std::vector<AnalysedPolygon> polygons;
    std::vector<std::string> winding;
    if (address) {
        for (uint32_t i = 0; i < model.slots.size(); ++i) {
            // Slots whose first part is 0 are skipped; the slot's index selects its placement in
            // the snapshot.
            if (model.slots[i].part[0] != 0) analyse_slot(ranges, *address, i, model.slots[i].part[0], snapshot, polygons, winding);
        }
    }
    return analysis_report(polygons, winding);
}

}  // namespace qv::dynamics
