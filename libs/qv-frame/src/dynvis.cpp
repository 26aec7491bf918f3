/*
 * Classifies the moving objects of each view slot and eases a per-object fade toward the result.
 * For each object, the support grid cell under it gives the statics just beneath it. The object's
 * target is 1 when one of those statics is drawn, when it is near and on screen, when it is the
 * player, or when forced. classify_dynamic_objects also lists the on-screen objects that take part
 * in the GPU backing test in a ring keyed by stamp. apply_backing_result later matches a result's
 * stamp against that ring and stores the counts on the cache entries, which count() reads in later
 * classifications. All of this state lives per slot, in a cache keyed by object id and a counter
 * bumped once per classification.
 */
#include "dynvis.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "debugfmt.hpp"

#include "native_visibility.hpp"

namespace qv::dynvis {
namespace {

// Maps a coordinate to its 1024-unit cell, so -1 gives cell -1 and 1023 gives cell 0. NaN becomes
// cell 0, and values beyond the int32 range saturate so the cast stays defined.
int32_t cell_of(double v) {
    const double f = std::floor(v / 1024.0);
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

const char* kind_name(uint8_t kind) {
    static const char* const names[] = {"Car", "Shadow", "Marks", "Smoke", "Other"};
    // Any kind above 4 prints as "Other".
    return names[std::min<uint8_t>(kind, 4)];
}

const char* support_name(Support s) {
    return s == Support::Drawn ? "Drawn" : s == Support::Undrawn ? "Undrawn" : "None";
}

// A number with no fractional digits, as the probe line prints positions and heights.
std::string whole(double v) { return fmt::format("{:.0f}", v); }

// Prints "None", or "Some((stamp, record))" where the record holds the area, visible, sky and
// tested counts.
std::string counts_form(const std::optional<std::pair<uint64_t, native::BackingCounts>>& counts) {
    if (!counts) return "None";
    const auto& c = counts->second;
    const std::pair<std::string_view, std::string> fields[] = {{"area", debugfmt::form(c.area)},
                                                               {"visible", debugfmt::form(c.visible)},
                                                               {"sky", debugfmt::form(c.sky)},
                                                               {"tested", debugfmt::form(c.tested)}};
    return fmt::format("Some(({}, {}))", counts->first, debugfmt::record("BackingCounts", fields));
}

// The per-object values worked out in classify_dynamic_objects, handed to both probe_line and
// count.
struct ObjectView {
    bool on_screen;
    double distance;
    bool player;
    Support support;
    float fade;
};

std::string probe_line(const DynVisInput& in, const DynObject& o, const DynVisEntry& e, const ObjectView& v) {
    const std::string heights =
        o.base ? fmt::format("Some(({}, {}))", whole(o.base->first), whole(o.base->second)) : "None";
    const std::string top = e.support_top ? fmt::format("Some({})", whole(*e.support_top)) : "None";
    return fmt::format("native dyn probe frame {} slot {}: {} {} pos [{}, {}, {}] radius {:.0f} heights {} on screen "
                       "{} dist {:.0f} player {} support {} top {} fade {:.2f} counts {}",
                       in.game_frame, in.slot, kind_name(o.kind), o.id, whole(o.position[0]), whole(o.position[1]),
                       whole(o.position[2]), o.radius, heights, v.on_screen, v.distance, v.player,
                       support_name(v.support), top, v.fade, counts_form(e.counts));
}

// Adds one object to the stats. Heights and missing tops are counted for every object, the
// drawn-fraction counters only for objects on screen, and the floating and hidden checks only when
// the object has counts from this slot's latest applied test.
void count(DynVisStats& st, const SlotState& slot, const DynObject& o, const DynVisEntry& e, const ObjectView& v) {
    // Kinds 3 and above share group 3, matching the four-slot arrays.
    const size_t group = std::min<uint8_t>(o.kind, 3);
    ++st.objects;
    if (e.support_top) {
        // The object's y above its support top, for example y 520 over a top of 480 records 40.
        st.heights.emplace_back(o.kind, o.position[1] - *e.support_top);
    } else {
        ++st.without_top;
        ++st.without_top_by_kind[group];
    }
    if (!v.on_screen) return;
    ++st.on_screen;
    if (v.fade < 1.0f) {
        ++st.not_fully_drawn;
        ++st.not_fully_drawn_by_kind[group];
        st.not_fully_drawn_cars += o.kind == 0;
        st.not_fully_drawn_near += v.distance <= 8192.0;
        st.not_fully_drawn_player += v.player;
    }
    // Counts from an older result than applied_stamp are ignored, and a zero visible[0] leaves no
    // base to compare the sky against.
    if (!e.counts || e.counts->first != slot.applied_stamp || e.counts->second.visible[0] == 0) return;
    const auto& c = e.counts->second;
    // Floating means the test ran (bit 0), the object is at least partly shown and sky fills at
    // least half the visible samples. For example, visible 100 with sky 50 qualifies, and it is
    // then split by whether the object is actually drawn.
    if ((c.tested & 1) && v.fade > 0 && static_cast<double>(c.sky[0]) >= 0.5 * c.visible[0]) {
        if (e.visible == 1) {
            const bool supported = v.support == Support::Drawn;
            st.floating.push_back({o.id, static_cast<float>(v.distance), c.sky[0], c.visible[0], o.kind,
                                   static_cast<uint8_t>(supported)});
            ++st.floating_by_kind[group];
            st.floating_cars += o.kind == 0;
            st.floating_cars_unsupported += o.kind == 0 && !supported;
        } else {
            ++st.floating_not_drawn;
        }
    }
    // Hidden but backed: the fade is 0 and sky is at most a tenth of the visible samples, for
    // example visible 100 with sky 10.
    if (v.fade == 0.0f && c.visible[0] * 0.1 >= c.sky[0]) ++st.hidden_backed;
}

}  // namespace

// "+12" gives 12. An empty text, "+" alone, "-1", "++1" or "12x" all give nullopt, because
// from_chars must consume every remaining character of an unsigned number.
std::optional<uint64_t> parse_probe_frame(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<std::pair<std::vector<uint32_t>, double>> support_candidates(const SupportGrid& grid,
                                                                           const std::array<double, 3>& p) {
    // Only the triangles listed under the single cell holding the position's x and z are
    // considered.
    const auto it = grid.cells.find({cell_of(p[0]), cell_of(p[2])});
    if (it == grid.cells.end()) return std::nullopt;
    std::vector<std::pair<double, uint32_t>> candidates;
    for (uint32_t t : it->second) {
        if (t >= grid.triangles.size()) continue;
        const auto& c = grid.triangles[t].corners;
        const double x0 = c[0][0], z0 = c[0][2], x1 = c[1][0], z1 = c[1][2], x2 = c[2][0], z2 = c[2][2];
        const double det = (x1 - x0) * (z2 - z0) - (x2 - x0) * (z1 - z0);
        // The determinant is twice the triangle's signed area in the x-z plane. Triangles seen
        // edge-on from above, or degenerate, have none and cannot lie under a point. The negated
        // >= also rejects NaN.
        if (!(std::fabs(det) >= 1e-6)) continue;
        const double b1 = ((p[0] - x0) * (z2 - z0) - (x2 - x0) * (p[2] - z0)) / det;
        const double b2 = ((x1 - x0) * (p[2] - z0) - (p[0] - x0) * (z1 - z0)) / det;
        const double b0 = 1.0 - b1 - b2;
        // Barycentric weights with a 1e-6 tolerance, so a point exactly on an edge still counts.
        if (!(b0 >= -1e-6 && b1 >= -1e-6 && b2 >= -1e-6)) continue;
        const double h = b0 * c[0][1] + b1 * c[1][1] + b2 * c[2][1];
        // A triangle counts as support from 4000 units below the position to 300 above it.
        if (p[1] - 4000.0 <= h && h <= p[1] + 300.0) candidates.emplace_back(h, grid.triangles[t].static_index);
    }
    if (candidates.empty()) return std::nullopt;
    // The top is the highest candidate height.
    double top = -std::numeric_limits<double>::infinity();
    for (const auto& [h, s] : candidates) {
        if (!std::isnan(h)) top = std::max(top, h);
    }
    std::vector<uint32_t> statics;
    for (const auto& [h, s] : candidates) {
        // Every static within 100 of the top is kept as support. For example, at y 500 with
        // heights 480 (static 3), 420 (static 5) and 100 (static 7), the top is 480 and statics 3
        // and 5 are kept.
        if (h >= top - 100.0) statics.push_back(s);
    }
    std::sort(statics.begin(), statics.end());
    statics.erase(std::unique(statics.begin(), statics.end()), statics.end());
    return std::pair{std::move(statics), top};
}

DynVisResult classify_dynamic_objects(DynVisState& state, const DynVisInput& in, const std::vector<DynObject>& objects,
                                      bool forced_visible, const DynVisProbe& probe) {
    // Slot indices above 2 share slot 2.
    SlotState& slot = state.slots[std::min<uint32_t>(in.slot, 2)];
    double dt = 0;
    // dt is the positive time since the slot's latest time, and 0 on the first call or when time
    // goes back. The stored time only moves forward, and a NaN first time is not recorded.
    if (slot.has_time) {
        dt = in.time - slot.time;
        if (!(dt > 0)) dt = 0;
        if (in.time > slot.time) slot.time = in.time;
    } else if (!std::isnan(in.time)) {
        slot.time = in.time;
        slot.has_time = true;
    }
    // An entry last stamped with previous or current was seen in the last classification (or
    // earlier in this one), which is how continuity is judged below.
    const uint64_t previous = slot.counter++;
    const uint64_t current = slot.counter;
    // Without a support grid every object is forced visible.
    const bool forced = !state.grid || forced_visible;
    const auto planes = native::visibility::view_planes(in.view, in.extension);

    DynVisResult out;
    std::vector<uint32_t> tested;
    for (const DynObject& o : objects) {
        const bool on_screen = native::visibility::sphere_in_view(planes, o.position, static_cast<float>(o.radius));
        // The distance is measured to the sphere's surface, clamped at 0 when the eye is inside
        // it.
        const double dist = std::max(distance(o.position, in.view.eye) - o.radius, 0.0);
        const bool player = in.player && *in.player == o.id;
        const bool near = (dist <= 8192.0 && on_screen) || player;
        // A new id starts at last_position equal to its position, with fade -1 and no support top.
        auto [it, fresh] = slot.cache.try_emplace(o.id);
        DynVisEntry& e = it->second;
        if (fresh) {
            e.id = o.id;
            e.last_position = o.position;
        }
        Support support = Support::Drawn;
        if (state.grid) {
            const double moved = distance(o.position, e.support_position);
            // The support lookup is redone when there is no top yet or the object has moved more
            // than 64 units (64² = 4096) since the last lookup.
            if (!e.support_top || moved * moved > 4096.0) {
                auto found = support_candidates(*state.grid, o.position);
                e.support_statics = found ? std::move(found->first) : std::vector<uint32_t>{};
                e.support_top = found ? std::optional<double>(found->second) : std::nullopt;
                e.support_position = o.position;
            }
            if (e.support_statics.empty()) {
                support = Support::None;
            } else {
                // Support is Drawn when any support static has a nonzero fade. Indices past
                // static_fades count as undrawn.
                const bool drawn = std::any_of(e.support_statics.begin(), e.support_statics.end(), [&](uint32_t s) {
                    return s < in.static_fades.size() && in.static_fades[s] != 0;
                });
                support = drawn ? Support::Drawn : Support::Undrawn;
            }
        }
        const float target = support == Support::Drawn || forced || near ? 1.0f : 0.0f;
        float fade = e.fade;
        // An object missed by the last classification, or one that jumped over 4000 units, loses
        // its old counts and snaps to its target instead of easing.
        if ((e.last_counter != previous && e.last_counter != current) || distance(o.position, e.last_position) > 4000.0) {
            e.counts.reset();
            fade = target;
        } else if (fade < 0) {
            fade = target;
        }
        e.visible = target > 0;
        e.last_position = o.position;
        e.last_counter = current;
        // Near objects are always fully shown, on-screen ones ease toward the target, and
        // off-screen ones snap to it.
        if (near) {
            fade = 1.0f;
        } else if (on_screen) {
            // The fade rises at 0.125 per unit of dt and falls at 0.25, never passing the target.
            // For example, with dt 2 and target 1 it goes from 0 to 0.25.
            if (target > fade) fade = std::min(static_cast<float>(fade + dt * 0.125), target);
            if (target < fade) fade = std::max(static_cast<float>(fade - dt * 0.25), target);
        } else {
            fade = target;
        }
        e.fade = fade;
        out.fades.push_back(native::visibility::fade_byte(fade));
        if (o.base && in.test && on_screen) {
            // The tested height sits 30% of the way up the base span, but at least 30 above the
            // lowest y. For example, a base of (100, 300) gives 160, and (0, 50) gives 30.
            const double top = o.base->first + std::max((o.base->second - o.base->first) * 0.3, 30.0);
            // The index is the object's position in this stamp's tested list, and it is what
            // apply_backing_result's result indices refer to.
            out.tops.emplace_back(top, static_cast<int32_t>(tested.size()));
            tested.push_back(o.id);
        } else {
            // Untested objects still get an entry, so tops stays aligned with fades by object.
            out.tops.emplace_back(0.0, -1);
        }
        // Quiet views still update fades and tops but produce no probe line or stats.
        if (in.quiet) continue;
        const ObjectView seen{on_screen, dist, player, support, fade};
        if (probe.frame == in.game_frame && probe.log && probe.log->enabled(sink::Info)) {
            probe.log->write(sink::Info, probe_line(in, o, e, seen));
        }
        count(out.stats, slot, o, e, seen);
    }
    // The tested ids are kept under the stamp until their result arrives. Only the 16 newest
    // stamps are kept, and older ones are dropped.
    if (!tested.empty()) {
        slot.ring.emplace_back(in.stamp, std::move(tested));
        while (slot.ring.size() > 16) slot.ring.pop_front();
    }
    // Every 64th classification, entries unseen for at least 200 classifications are dropped from
    // the cache.
    if (current % 64 == 0) {
        std::erase_if(slot.cache, [&](const auto& kv) { return kv.second.last_counter + 199 < current; });
    }
    // Without the test flag every top is (0, -1), so the list is returned empty.
    if (!in.test) out.tops.clear();
    return out;
}

void apply_backing_result(DynVisState& state, uint32_t slot_index, uint64_t stamp,
                          const std::vector<std::pair<uint32_t, native::BackingCounts>>& objects) {
    // Unlike classification, slot indices past 2 are rejected here rather than clamped.
    if (slot_index > 2) return;
    SlotState& slot = state.slots[slot_index];
    // Results for a stamp at or before the last applied one are ignored, so an out-of-order result
    // cannot overwrite newer counts.
    if (stamp <= slot.applied_stamp) return;
    const auto it = std::find_if(slot.ring.begin(), slot.ring.end(), [&](const auto& r) { return r.first == stamp; });
    if (it == slot.ring.end()) return;
    // Only the matched stamp leaves the ring. Older pending stamps stay until the 16-entry limit
    // pushes them out.
    const std::vector<uint32_t> ids = std::move(it->second);
    slot.ring.erase(it);
    slot.applied_stamp = stamp;
    for (const auto& [index, counts] : objects) {
        // Each result index points into this stamp's tested list. Indices past it, and ids since
        // pruned from the cache, are skipped.
        if (index >= ids.size()) continue;
        const auto e = slot.cache.find(ids[index]);
        if (e != slot.cache.end()) e->second.counts = std::pair{stamp, counts};
    }
}

}  // namespace qv::dynvis
