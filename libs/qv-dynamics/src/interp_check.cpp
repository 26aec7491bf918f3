/*
 * Measures how far car parts drawn in in-between frames land from a reference placement, over each
 * part's own vertices. The reference interpolates yaw, pitch and roll along their shorter arcs in
 * radians. interp_check_car does the work for one instance and step while holding the check's
 * mutex. For each slot it places the part three ways: as drawn, by a per-angle lerp of game
 * angles, and as the reference. It adds the vertex and axle differences to one of two groups,
 * chosen by whether the step crosses the yaw branch. Vertices are read from guest memory once per
 * part address and cached in the state. The first call after the range logs the four summary lines
 * once.
 */
#include "interp_check.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "interpolation.hpp"
#include "world.hpp"

namespace qv::dynamics {
namespace {

// Degrees per radian; axle_angle multiplies its acos result by this.
constexpr double kDegrees = 57.29577951308232;

// A rigid placement: a point v lands at rotation·v + offset.
struct Placement {
    Matrix3 rotation{};
    std::array<double, 3> offset{};
};

Placement placement(const Angles& angles, const std::array<double, 3>& offset) { return {angle_matrix(angles), offset}; }

// Row-major matrix times vector, then the offset is added; the same convention angle_matrix's rows
// follow.
std::array<double, 3> apply(const Placement& p, const std::array<double, 3>& v) {
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i) out[i] = p.rotation[i][0] * v[0] + p.rotation[i][1] * v[1] + p.rotation[i][2] * v[2] + p.offset[i];
    return out;
}

// The angle in degrees between the placed axles (the part's x axis).
double axle_angle(const Placement& a, const Placement& b) {
    // Column 0 of each rotation is where the part's x axis goes; d is their dot product,
    // normalised by both lengths. The clamp keeps rounding (say 1.0000000002) from turning acos
    // into NaN.
    double d = 0, na = 0, nb = 0;
    for (int i = 0; i < 3; ++i) {
        d += a.rotation[i][0] * b.rotation[i][0];
        na += a.rotation[i][0] * a.rotation[i][0];
        nb += b.rotation[i][0] * b.rotation[i][0];
    }
    return std::acos(std::clamp(d / std::sqrt(na * nb), -1.0, 1.0)) * kDegrees;
}

// max is the largest absolute difference of any single coordinate; sum_squares adds every
// coordinate's squared difference.
struct Difference {
    double max = 0, sum_squares = 0;
};

// Works per vertex and per axis: a vertex placed (3, 4, 0) apart gives max 4 and adds 25 to
// sum_squares.
Difference compare(const Placement& a, const Placement& b, const std::vector<std::array<double, 3>>& vertices) {
    Difference d;
    for (const auto& v : vertices) {
        const auto pa = apply(a, v), pb = apply(b, v);
        for (int i = 0; i < 3; ++i) {
            const double e = pa[i] - pb[i];
            d.max = std::max(d.max, std::fabs(e));
            d.sum_squares += e * e;
        }
    }
    return d;
}

// Each call counts one part; maxima are kept, squares summed, so rms can later be taken over all
// vertices of the group.
void add(PlacementStats& s, const Difference& d, size_t vertices, double axle) {
    ++s.parts;
    s.vertices += vertices;
    s.max = std::max(s.max, d.max);
    s.sum_squares += d.sum_squares;
    s.axle_max = std::max(s.axle_max, axle);
}

std::string stats_text(const PlacementStats& s) {
    // Each vertex contributes three squared coordinates: 6 vertices with sum_squares 12 give
    // sqrt(12 / 18) ≈ 0.816. With no vertices rms is 0 rather than a division by zero.
    const double rms = s.vertices ? std::sqrt(s.sum_squares / (3.0 * static_cast<double>(s.vertices))) : 0.0;
    return fmt::format("{} parts, {} vertices: max {:.3f}, rms {:.3f}; axle max {:.3f} degrees", s.parts, s.vertices, s.max, rms,
                       s.axle_max);
}

double shorter_radians(double a, double b, double t) {
    double d = std::fmod(b - a, kTwoPi);
    if (d < 0) d += kTwoPi;
    if (d > kPi) d -= kTwoPi;
    return a + d * t;
}

// Returns the cached list for the part address, or reads the part data and then the vertex list at
// model_address plus its vertex_offset. A failed read returns null and caches nothing, so the next
// call tries again. The returned pointer stays valid after later inserts, because unordered_map
// keeps element references across rehashing.
const std::vector<std::array<double, 3>>* part_vertices(InterpCheckState& st, guestview::ReadableRanges& ranges,
                                                        uint32_t model_address, uint32_t part) {
    if (const auto it = st.vertices.find(part); it != st.vertices.end()) return &it->second;
    const auto data = world::read_part_data(ranges, part);
    if (!data) return nullptr;
    const auto list = world::read_vertices(ranges, model_address + data->vertex_offset);
    if (!list) return nullptr;
    std::vector<std::array<double, 3>> out;
    out.reserve(list->size());
    for (const auto& v : *list) out.push_back({double(v.x), double(v.y), double(v.z)});
    return &st.vertices.emplace(part, std::move(out)).first->second;
}

}  // namespace

// Callers pass the previous, current and drawn snapshots of one instance together with its model.
void interp_check_car(InterpCheck& check, const FrameRange& range, const guestview::GuestView& view, const ModelInfo& model,
                      uint32_t model_number, const InstanceSnapshot& p, const InstanceSnapshot& c,
                      const InstanceSnapshot& drawn, double t, uint64_t step, const RollRates& roll_rates, sink::Sink& log) {
    // Steps before the range return before the lock is taken.
    if (step < range.first) return;
    // The lock covers the whole call, including the guest reads and the vertex cache.
    std::lock_guard lock(check.mutex);
    InterpCheckState& st = check.state;
    // reported is set only when Info logging is enabled, so the summary is written at most once.
    // Past the range nothing more is accumulated either way.
    if (step > range.last) {
        if (!st.reported && log.enabled(sink::Info)) {
            st.reported = true;
            log.write(sink::Info, fmt::format("interpolation check (QV_DYN_INTERP_CHECK) to game frame {}: car parts in "
                                              "interpolated frames against steering, camber and spin interpolated (vertex "
                                              "differences in units)",
                                              range.last));
            // groups[x][0] holds the drawn placements and groups[x][1] the per-angle lerp; x is 0
            // for steps on one branch and 1 across.
            log.write(sink::Info, fmt::format("  steps on one branch: drawn {}; earlier interpolation {}",
                                              stats_text(st.groups[0][0]), stats_text(st.groups[0][1])));
            log.write(sink::Info, fmt::format("  steps across the two branches: drawn {}; earlier interpolation {}",
                                              stats_text(st.groups[1][0]), stats_text(st.groups[1][1])));
            log.write(sink::Info, fmt::format("  at the steps themselves (t = 1): {} parts, max {:.2f}; worst drawn: {}",
                                              st.parts_at_one, st.max_at_one, st.worst));
        }
        return;
    }
    // The model address is entry model_number of a table of 32-bit words; without the table or the
    // entry the whole step is skipped.
    guestview::ReadableRanges ranges(view);
    const auto table = guestview::link_u32(view, kLinkModelTable);
    const auto model_address = table ? ranges.read_u32(*table + 4 * model_number) : std::nullopt;
    if (!model_address) return;
    // The instance interpolated at t = 1 must land on the current snapshot; max_at_one records how
    // far it misses.
    const InstanceSnapshot at_one = interpolate_instance(p, c, 1.0, false, roll_rates);
    for (uint32_t i = 0; i < model.slots.size(); ++i) {
        const uint32_t part = model.slots[i].part[0];
        // Slots with no part, or beyond either snapshot's part count, are skipped.
        if (part == 0 || i >= p.part_count || i >= c.part_count) continue;
        const auto* vertices = part_vertices(st, ranges, *model_address, part);
        if (!vertices) continue;
        const PartPose& pp = p.parts[i];
        const PartPose& cp = c.parts[i];
        std::array<double, 3> offset;
        // The same linear offset as interpolate_instance; the lerp and the reference share it, so
        // their difference comes only from rotation.
        for (int k = 0; k < 3; ++k) offset[k] = pp.offset[k] + (cp.offset[k] - pp.offset[k]) * t;
        const Placement drawn_place = placement(drawn.parts[i].angles, drawn.parts[i].offset);
        Angles earlier;
        // Each game angle is lerped on its own along the shorter arc of 2048.
        for (int k = 0; k < 3; ++k) earlier[k] = lerp_angle(pp.angles[k], cp.angles[k], t);
        const Placement earlier_place = placement(earlier, offset);
        // The reference: yaw, pitch and roll each interpolated along the shorter arc in radians,
        // then turned back into game angles.
        const auto pe = part_euler(p, i), ce = part_euler(c, i);
        const Placement reference = placement(
            euler_angles({shorter_radians(pe[0], ce[0], t), shorter_radians(pe[1], ce[1], t), shorter_radians(pe[2], ce[2], t)}),
            offset);
        // The branch: the sign of the x argument of the yaw's atan2.
        const bool across = std::signbit(angle_matrix(pp.angles)[0][0]) != std::signbit(angle_matrix(cp.angles)[0][0]);
        auto& group = st.groups[across ? 1 : 0];
        // Both the drawn placement and the lerp are measured against the same reference and the
        // same vertices.
        const Difference d = compare(drawn_place, reference, *vertices);
        add(group[0], d, vertices->size(), axle_angle(drawn_place, reference));
        const Difference e = compare(earlier_place, reference, *vertices);
        add(group[1], e, vertices->size(), axle_angle(earlier_place, reference));
        // Only the single largest drawn difference is kept, with the frame, t, instance key, slot
        // and angle triples that produced it.
        if (d.max > st.worst_drawn) {
            st.worst_drawn = d.max;
            st.worst = fmt::format("frame {} t {:.3f} instance {:#x} slot {}: {:.3f} units; triples {} -> {}, placed {}", step, t,
                                   c.key, i, d.max, debugfmt::form(pp.angles), debugfmt::form(cp.angles),
                                   debugfmt::form(drawn.parts[i].angles));
        }
        // Compares the t = 1 result with the current placement, rotation and offset both.
        const Difference one = compare(placement(at_one.parts[i].angles, at_one.parts[i].offset),
                                       placement(cp.angles, cp.offset), *vertices);
        ++st.parts_at_one;
        st.max_at_one = std::max(st.max_at_one, one.max);
    }
}

}  // namespace qv::dynamics
