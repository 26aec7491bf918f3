/*
 * Reads per-view values out of the dynamics model set and the guest memory. tracked_pose finds the
 * followed key in the current snapshot set and, when the previous set is exactly one step older,
 * blends position linearly and angles through lerp_angle at fraction t. player_car_position
 * follows three links into guest memory and reads one float triple from the car table.
 * format_view_stats drains the pass counters into one line of text, with min_median_max
 * summarising each height list.
 */
#include "poses.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "interpolation.hpp"

namespace qv::dynamics {

// Every fallback returns the current snapshot unchanged. These are: interpolation off,
// between_steps false, no or empty previous set, a step gap other than one, or the key missing
// from the previous set. A missing key or current set gives none.
std::optional<TrackedPose> tracked_pose(const ModelSet& set, bool interpolation, bool between_steps, float t) {
    if (!set.tracked_key || !set.current || set.current->snapshots.empty()) return std::nullopt;
    const auto c = set.current->snapshots.find(*set.tracked_key);
    if (c == set.current->snapshots.end()) return std::nullopt;
    TrackedPose pose{c->second.position, c->second.angles};
    if (!interpolation || !between_steps || !set.previous || set.previous->snapshots.empty() ||
        set.previous->step + 1 != set.current->step) {
        return pose;
    }
    const auto p = set.previous->snapshots.find(*set.tracked_key);
    if (p == set.previous->snapshots.end()) return pose;
    // t is clamped to [0, 1], so t = 7 yields exactly the current pose. Position example: previous
    // 0 and current 10 at t = 0.5 give 0 + 0.5 * 10 = 5.
    const double tt = std::clamp(static_cast<double>(t), 0.0, 1.0);
    for (int i = 0; i < 3; ++i) {
        pose.position[i] = p->second.position[i] + tt * (c->second.position[i] - p->second.position[i]);
        pose.angles[i] = lerp_angle(p->second.angles[i], c->second.angles[i], tt);
    }
    return pose;
}

// Each read goes through ReadableRanges. An unresolved link or a failed read yields none rather
// than a partial result.
std::optional<std::array<double, 3>> player_car_position(const guestview::GuestView& view) {
    guestview::ReadableRanges ranges(view);
    const auto flag_at = view.link_to_host(kLinkNoPlayer);
    const auto index_at = view.link_to_host(kLinkPlayerIndex);
    const auto table = view.link_to_host(kLinkCarTable);
    if (!flag_at || !index_at || !table) return std::nullopt;
    const auto flag = ranges.read_u8(*flag_at);
    const auto index = ranges.read_u32(*index_at);
    // A flag with bit 0x80 set yields none, while 0x7F still passes. Indices above 7 are rejected
    // before any table address is formed.
    if (!flag || !index || (*flag & 0x80) || *index > 7) return std::nullopt;
    // Computed in uint32_t. For example, index 3 reads at table + 3 * 3272 + 0x52C.
    const uint32_t at = *table + *index * kCarRecordSize + kCarPosition;
    std::array<float, 3> p;
    if (!ranges.read(at, std::as_writable_bytes(std::span(p)))) return std::nullopt;
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i) {
        // One non-finite component discards the whole position.
        if (!std::isfinite(p[i])) return std::nullopt;
        out[i] = p[i];
    }
    return out;
}

// Sorts a copy with std::strong_order, a total order that puts -NaN before every number and +NaN
// after. For an even count the median is the upper middle: {1, 2} gives index 1, so 2.
std::string min_median_max(std::span<const double> values) {
    if (values.empty()) return "-";
    std::vector<double> v(values.begin(), values.end());
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    return fmt::format("{}/{}/{}", plain_number(v.front()), plain_number(v[v.size() / 2]),
                       plain_number(v.back()));
}

std::string optional_int_text(std::optional<int32_t> value) { return value ? fmt::format("{}", *value) : "-"; }

// The counters are moved out and reset before the views check, so they are cleared even when
// nothing is reported.
std::optional<std::string> format_view_stats(ModelSet& set) {
    PassStats s = std::move(set.stats);
    set.stats = PassStats{};
    if (s.views == 0) return std::nullopt;
    const double n = static_cast<double>(s.views);
    // Each counter is divided by the number of views.
    auto per = [&](uint64_t v) { return static_cast<double>(v) / n; };
    // The interpolated share divides by instances clamped to at least 1, so zero instances give 0
    // % rather than a division by zero. visibility_seconds becomes milliseconds per view.
    return fmt::format(
        "per view {:.1f} instances ({:.1f} cars, {:.1f} shadows, {:.1f} marks, {:.1f} smoke), {:.1f} parts, {:.2f} car "
        "stand-in parts; {:.1f} % interpolated; visibility {:.4f} ms; on screen not fully drawn {:.2f} ({:.2f} cars), no "
        "ground under {:.2f}; height over the ground min/median/max: cars {}, shadows {}, marks {}, smoke {}",
        per(s.instances), per(s.per_kind[0]), per(s.per_kind[1]), per(s.per_kind[2]), per(s.per_kind[3]), per(s.parts),
        per(s.car_parts_level2), 100.0 * static_cast<double>(s.interpolated) / static_cast<double>(std::max<uint64_t>(s.instances, 1)),
        1000.0 * s.visibility_seconds / n, per(s.not_fully_drawn), per(s.not_fully_drawn_cars), per(s.no_ground),
        min_median_max(s.heights[0]), min_median_max(s.heights[1]), min_median_max(s.heights[2]),
        min_median_max(s.heights[3]));
}

}  // namespace qv::dynamics
