/*
 * Reads the guest game's instance table each frame and turns it into a native draw list. Each new
 * game frame becomes a step: every listed instance record is snapshotted into a map, the old map
 * moves to `previous`, and the reflection accumulators are advanced (written back to guest memory,
 * or only emulated under the check). Each view then picks the drawn instances, optionally
 * interpolates them between the two steps (adding smoke dissolves), places every model slot at a
 * detail level, classifies visibility for race views and sorts the records into a DynamicsFrame.
 * The ModelSet carries this state between calls: steps, roll rates, emulated accumulators, view
 * bits, the followed car and statistics.
 */
#include "pass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <deque>
#include <unordered_set>
#include <limits>

#include <fmt/format.h>

#include "analysis.hpp"
#include "debugfmt.hpp"
#include "dynvis.hpp"
#include "interpolation.hpp"
#include "poses.hpp"

namespace qv::dynamics {
namespace {


// One drawn instance chosen for a view; `key` identifies its object, and for a fading-out previous
// smoke it is the address with the low bit flipped.
struct Candidate {
    // Pointers into the `interpolated` deque stay valid as it grows, which a vector would not
    // guarantee.
    const InstanceSnapshot* snapshot = nullptr;  // in a step's map, or an interpolated one of the pass
    const ModelInfo* model = nullptr;
    uint32_t key = 0;
    native::InstanceDissolve dissolve;
};

// One mesh placement; `object` indexes the per-candidate arrays (objects, keys, dissolves) and
// `draw_class` is the primary sort key.
struct DrawRecord {
    native::DynInstance instance;
    uint8_t draw_class = 0;
    uint32_t object = 0;
};

// std::strong_order is a total order over doubles, including NaN and signed zeros, so the sorts
// and lower_bound below stay consistent even when a distance is NaN.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// Rounded to the nearest integer with halves to even, saturated to i64, NaN as 0.
int64_t round_even(double v) {
    if (std::isnan(v)) return 0;
    // nearbyint follows the current rounding mode; under the default mode 2.5 gives 2 and 3.5
    // gives 4.
    const double r = std::nearbyint(v);
    // The literal rounds to 2^63 as a double, so this catches every value the cast could not
    // represent before the undefined conversion happens.
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// Truncated towards zero, saturated to i32, NaN as 0.
int32_t trunc_i32(double v) {
    if (std::isnan(v)) return 0;
    // Both bounds are exact doubles, so the clamped value always fits the cast: 3e9 gives
    // 2147483647 and -7.9 gives -7.
    return static_cast<int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

uint8_t draw_class(InstanceKind kind) {
    // The kind's underlying value indexes this table, so kinds 1 and 2 trade places in the draw
    // order (kind 1 gets class 2, kind 2 class 1); the others keep their number.
    static constexpr uint8_t classes[] = {0, 2, 1, 3, 4};  // Marks before Shadow
    return classes[static_cast<size_t>(kind)];
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Whole numbers only, for log lines.
std::string triple(const std::array<double, 3>& v) { return fmt::format("[{:.0f}, {:.0f}, {:.0f}]", v[0], v[1], v[2]); }

// The finest level at which any slot of the model has a mesh.
std::optional<uint8_t> finest_level(const ModelInfo& m) {
    // Levels are scanned from 0 to 2, and the first one where some slot has a mesh wins; nullopt
    // when no slot has any mesh, and highest-detail callers then place nothing for that model.
    for (uint8_t l = 0; l < 3; ++l) {
        for (const auto& s : m.slots) {
            if (s.levels[l]) return l;
        }
    }
    return std::nullopt;
}

// The distance level of a slot placed by T: the near level when nearer than -T1.
uint8_t distance_level(const ModelSlot& slot, const transforms::Affine& t, const std::array<double, 3>& eye,
                       std::array<int32_t, 2> thresholds, uint8_t near_level) {
    // The distance is negated so it can be compared against the thresholds directly. With
    // thresholds {-1000, -3000}: 500 units gives -500, the near level; 2000 gives -2000, level 1;
    // 5000 gives level 2. Callers pass the view's mirror value as the near level.
    const int64_t d = round_even(distance(transforms::affine_apply(t, slot.centre), eye));
    // Negating INT64_MIN would overflow, so that one value maps to the maximum instead.
    const int64_t nd = d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -d;
    if (nd > thresholds[0]) return near_level;
    if (nd > thresholds[1]) return 1;
    return 2;
}

std::array<int32_t, 2> read_thresholds(const guestview::GuestView& m) {
    // Each link is read as u32 and reinterpreted as signed, so negative thresholds come through; a
    // missing link reads as 0.
    return {static_cast<int32_t>(guestview::link_u32(m, kLinkThreshold1).value_or(0)),
            static_cast<int32_t>(guestview::link_u32(m, kLinkThreshold2).value_or(0))};
}

uint32_t part_count_of(const ModelSet& set, std::optional<uint32_t> model) {
    const ModelInfo* m = model ? set.model(*model) : nullptr;
    // The slot count, but at least 1; also 1 when the model number cannot be read or names no
    // known model.
    return m ? std::max<uint32_t>(1, static_cast<uint32_t>(m->slots.size())) : 1;
}

// Every entry of the list read into a map; `old` keeps its snapshots' accumulators.
std::unordered_map<uint32_t, InstanceSnapshot> read_step(const ModelSet& set, guestview::ReadableRanges& ranges,
                                                         const std::vector<InstanceEntry>& list,
                                                         const std::unordered_map<uint32_t, InstanceSnapshot>* old) {
    std::unordered_map<uint32_t, InstanceSnapshot> map;
    map.reserve(list.size());
    for (const auto& e : list) {
        // The first word of an instance record is its model number, which decides how many 32-byte
        // part blocks to read.
        const uint32_t n = part_count_of(set, ranges.read_u32(e.address));
        auto s = read_instance_parts(ranges, e.address, n);
        // Instances whose record cannot be read are dropped from the step.
        if (!s) continue;
        if (old) {
            const auto it = old->find(s->key);
            // A second view of the same step keeps the accumulators that earlier reflection
            // updates stored, rather than the values just reread.
            if (it != old->end()) s->accumulators = it->second.accumulators;
        }
        // A duplicate address in the list keeps the last entry read.
        map.insert_or_assign(s->key, *s);
    }
    return map;
}

// Learns, per instance part, how far its third Euler angle turns per unit of forward travel
// between two consecutive steps. These rates are what interpolate_instance is later given.
void learn_roll_rates(ModelSet& set, const std::unordered_map<uint32_t, InstanceSnapshot>& fresh,
                      const std::unordered_map<uint32_t, InstanceSnapshot>& old) {
    for (const auto& [key, c] : fresh) {
        const auto it = old.find(key);
        if (it == old.end()) continue;
        const InstanceSnapshot& p = it->second;
        // Needs the same model and part count in both steps and an instance that is not
        // camera-facing.
        if (p.model != c.model || p.part_count != c.part_count || c.camera_facing()) continue;
        const double sa = std::sin(c.angles[0] * kAngleUnit), ca = std::cos(c.angles[0] * kAngleUnit);
        const double sb = std::sin(c.angles[1] * kAngleUnit), cb = std::cos(c.angles[1] * kAngleUnit);
        const double dx = c.position[0] - p.position[0], dy = c.position[1] - p.position[1],
                     dz = c.position[2] - p.position[2];
        // Projects the move onto a direction built from the first two angles; its squared length
        // is cos²a(sin²b+cos²b)+sin²a = 1, so v is a signed distance.
        const double v = -ca * sb * dx - sa * dy + ca * cb * dz;
        // Keeps moves between 20 and 4000 units in magnitude; written with ! so a NaN is rejected
        // too.
        if (!(std::fabs(v) >= 20.0 && std::fabs(v) <= 4000.0) || c.part_count == 0) continue;
        const double travel = -v;
        for (uint32_t i = 0; i < c.part_count; ++i) {
            if (p.parts[i].angles == c.parts[i].angles) continue;
            // fmod keeps the dividend's sign, so the two corrections wrap the change into (-π, π].
            // For example, going from 350° to 10° gives -340°, then +360° gives 20°.
            double d = std::fmod(part_euler(c, i)[2] - part_euler(p, i)[2], kTwoPi);
            if (d < 0) d += kTwoPi;
            if (d > kPi) d -= kTwoPi;
            // Only changes inside this band of magnitudes count; a NaN fails the test too.
            if (!(std::fabs(d) >= 0.2617993877991494 && std::fabs(d) < 2.0943951023931953)) continue;
            const double r = d / travel;
            // Keyed by (instance address, part index). The first sample seeds the entry with r,
            // and the blend below then leaves r; each later sample r2 gives 0.3·r2 + 0.7·old.
            auto [rate, fresh_rate] = set.roll_rates.try_emplace({key, static_cast<int32_t>(i)}, r);
            rate->second = 0.3 * r + 0.7 * rate->second;
        }
    }
}

// The accumulators of the emulation against the game's, once per step under the check.
void compare_accumulators(ModelSet& set, DynCheck& check, guestview::ReadableRanges& ranges, uint64_t frame,
                          const std::unordered_map<uint32_t, InstanceSnapshot>& fresh) {
    // The check state is shared with other threads, so the lock is held for the whole comparison;
    // nothing is done when no check is active.
    std::lock_guard lock(check.mutex);
    if (!check.state) return;
    DynCheckState& st = *check.state;
    for (const auto& [key, s] : fresh) {
        const auto it = set.emulated.find(key);
        // Only instances that reflection_accumulators already emulates are compared.
        if (it == set.emulated.end()) continue;
        EmulatedAccumulators& e = it->second;
        double diff = 0;
        // The largest absolute difference over the three accumulators; std::max keeps the current
        // value when the other operand is NaN.
        for (int i = 0; i < 3; ++i) diff = std::max(diff, std::fabs(double(e.values[i]) - double(s.accumulators[i])));
        ++st.reflect_compared;
        st.reflect_max = std::max(st.reflect_max, diff);
        // Rounds to the nearest integer, clamps to 0..255 and maps NaN to 0, comparing the values
        // as whole bytes.
        auto byte = [](float v) {
            const double r = std::nearbyint(double(v));
            return std::isnan(r) ? uint8_t{0} : static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
        };
        if (byte(e.values[0]) != byte(s.accumulators[0]) || byte(e.values[2]) != byte(s.accumulators[2])) {
            ++st.offsets_differing;
        }
        if (diff > 0.001) {
            // Buckets by size: a difference of 0.005 goes to 0, 0.5 to 1, 5 to 2, and 10 or more
            // to 3.
            ++st.divergences[diff < 0.01 ? 0 : diff < 1 ? 1 : diff < 10 ? 2 : 3];
            // At most ten messages are kept.
            if (st.reflect_messages.size() < 10) {
                const auto bits = set.view_bits.find(key);
                st.reflect_messages.push_back(fmt::format(
                    "frame {}: instance {:#x} reflection accumulators {} (emulated) vs {} (game); views tested / in view "
                    "last frame {}",
                    frame, key, debugfmt::form(e.values), debugfmt::form(s.accumulators),
                    bits == set.view_bits.end() ? 0 : bits->second.bits));
            }
        }
        // The emulation is reset to the game's values and to the position stored at key + 0x24, so
        // each comparison measures the drift of a single step only. A component that cannot be
        // read keeps its old value.
        e.values = s.accumulators;
        for (int i = 0; i < 3; ++i) e.position[i] = ranges.read_i32(key + 0x24 + 4 * i).value_or(e.position[i]);
    }
}

void smoke_log_step(const ModelSet& set, const std::vector<InstanceEntry>& list,
                    const std::unordered_map<uint32_t, InstanceSnapshot>& fresh, uint64_t frame, sink::Sink& log) {
    // Logs cars and smoke in list order; entries with no snapshot or an unknown model, and other
    // kinds, are skipped.
    for (const auto& e : list) {
        const auto it = fresh.find(e.address);
        if (it == fresh.end()) continue;
        const InstanceSnapshot& s = it->second;
        const ModelInfo* m = set.model(static_cast<uint32_t>(s.model));
        if (!m) continue;
        if (m->kind == InstanceKind::Car) {
            log.write(sink::Info, fmt::format("smoke log {}: car {} pos {} angles {}", frame, s.key, triple(s.position),
                                              triple(s.angles)));
        } else if (m->kind == InstanceKind::Smoke) {
            log.write(sink::Info, fmt::format("smoke log {}: {} model {} drawn {} flags {} pos {} angles {} anim {}", frame,
                                              s.key, s.model, e.drawn, s.flags, triple(s.position), triple(s.angles),
                                              s.phase));
        }
    }
}

// QV_DYN_INFO 2 or more: every car model analysed the first time an instance of it is in a step.
void first_seen_cars(ModelSet& set, const PassGame& game, const std::vector<InstanceEntry>& list,
                     const std::unordered_map<uint32_t, InstanceSnapshot>& fresh, uint64_t frame) {
    for (const auto& e : list) {
        const auto it = fresh.find(e.address);
        if (it == fresh.end()) continue;
        const auto number = static_cast<uint32_t>(it->second.model);
        const ModelInfo* m = set.model(number);
        if (!m || m->kind != InstanceKind::Car) continue;
        // A linear search of the models already seen, so each car model is analysed once for the
        // life of the set.
        if (std::find(set.seen_cars.begin(), set.seen_cars.end(), number) != set.seen_cars.end()) continue;
        set.seen_cars.push_back(number);
        const bool info = game.log.enabled(sink::Info);
        if (info) {
            game.log.write(sink::Info, fmt::format("native dynamics: model {} first seen at game frame {}, instance {:#x}",
                                                   number, frame, e.address));
        }
        // The analysis runs even when Info logging is off; only the logging below is skipped.
        const std::string text = analyse_model(game.memory, *m, number, it->second);
        if (!info) continue;
        size_t at = 0;
        // Splits the text into lines, dropping any trailing \r. A final newline yields no empty
        // line, because `at` then equals the size.
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + at, end - at);
            if (line.ends_with('\r')) line.remove_suffix(1);
            game.log.write(sink::Info, fmt::format("native dynamics: model {} {}", number, line));
            at = end + 1;
        }
    }
}

// QV_DYN_PROBE: the cars within 3000 units of the eye and their polygons on screen.
void car_probe(const ModelSet& set, const PassGame& game, const PassOptions& options, const DynamicsView& view,
               const std::vector<InstanceEntry>& list) {
    const native::View& v = view.view;
    const auto& rot = v.rotation;
    const auto& pr = v.projection;
    struct Screen {
        double x, y, z;
    };
    // Moves the point into eye space through the rotation rows and divides by depth. Points nearer
    // than the near plane, or NaN, give nullopt.
    const auto project = [&](const std::array<double, 3>& w) -> std::optional<Screen> {
        const double d[3] = {w[0] - v.eye[0], w[1] - v.eye[1], w[2] - v.eye[2]};
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = rot[3 * i] * d[0] + rot[3 * i + 1] * d[1] + rot[3 * i + 2] * d[2];
        if (!(c[2] >= pr.near)) return std::nullopt;
        return Screen{pr.center[0] + pr.scale[0] * c[0] / c[2], pr.center[1] + pr.scale[1] * c[1] / c[2], c[2]};
    };
    // Twice the signed area of (a, b, p); its sign tells on which side of a→b the point lies.
    const auto edge = [](const Screen& a, const Screen& b, double x, double y) {
        return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    };
    for (const auto& e : list) {
        if (!e.drawn) continue;
        const auto it = set.current->snapshots.find(e.address);
        if (it == set.current->snapshots.end()) continue;
        const InstanceSnapshot& s = it->second;
        const ModelInfo* m = set.model(static_cast<uint32_t>(s.model));
        if (!m || m->kind != InstanceKind::Car) continue;
        const double d = distance(s.position, v.eye);
        // Only cars within 3000 units of the eye are probed; the negated form also skips a NaN
        // distance.
        if (!(d <= 3000.0)) continue;
        game.log.write(sink::Info, fmt::format("native probe frame {}: car instance {:#x} model {} drawn {} at {:.0f} units",
                                               game.frame, s.key, s.model, e.drawn, d));
        guestview::ReadableRanges ranges(game.memory);
        const auto table = guestview::link_u32(game.memory, kLinkModelTable);
        // The model's guest address comes from the model table, indexed by model number.
        const auto address = table ? ranges.read_u32(*table + 4 * static_cast<uint32_t>(s.model)) : std::nullopt;
        if (!address) continue;
        std::vector<AnalysedPolygon> polygons;
        std::vector<std::string> winding;
        for (uint32_t i = 0; i < m->slots.size(); ++i) {
            // Only slots with a nonzero part[0] are analysed.
            if (m->slots[i].part[0]) analyse_slot(ranges, *address, i, m->slots[i].part[0], s, polygons, winding);
        }
        const transforms::Affine placed = instance_transform(s, view.angles);
        for (const auto& poly : polygons) {
            std::vector<Screen> screen;
            for (const auto& p : poly.vertices) {
                const auto sp = project(transforms::affine_apply(placed, p));
                // A vertex behind the near plane stops the projection. The shorter screen list
                // then fails the size test below, so the whole polygon is skipped.
                if (!sp) break;
                screen.push_back(*sp);
            }
            if (screen.size() != poly.vertices.size()) continue;
            double first = 0;
            // Fan triangulation from vertex 0: triangle k-2 is (0, k-1, k), and the sign of
            // `cross` gives its screen winding.
            for (size_t k = 2; k < screen.size(); ++k) {
                const Screen &a = screen[0], &b = screen[k - 1], &c = screen[k];
                const double cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
                if (k == 2) first = cross;
                const std::string corners = fmt::format("[[{}, {}], [{}, {}], [{}, {}]]", std::lround(a.x), std::lround(a.y),
                                                        std::lround(b.x), std::lround(b.y), std::lround(c.x), std::lround(c.y));
                if (options.probe_box) {
                    const auto& box = *options.probe_box;
                    const double x = (box[0] + box[2]) / 2, y = (box[1] + box[3]) / 2;
                    const double e0 = edge(a, b, x, y), e1 = edge(b, c, x, y), e2 = edge(c, a, x, y);
                    // The box centre lies inside the triangle only when all three edge values
                    // share a sign.
                    if (!((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))) continue;
                    const double area = e0 + e1 + e2;
                    // e1, e2 and e0 are the sub-areas opposite a, b and c, so this is barycentric
                    // depth. At the point a itself, e0 = e2 = 0 and e1 equals the area, giving
                    // a.z.
                    const double depth = area != 0 ? (e1 * a.z + e2 * b.z + e0 * c.z) / area : a.z;
                    game.log.write(sink::Info, fmt::format("native probe frame {}:   in box: slot {} mode {} record {:#x} "
                                                           "triangle {}: cross {:.0f} depth {:.0f} corners {}",
                                                           game.frame, poly.slot, poly.mode, poly.record, k - 2, cross, depth,
                                                           corners));
                } else if (cross < -20) {
                    game.log.write(sink::Info, fmt::format("native probe frame {}:   slot {} mode {} record {:#x} triangle {}: "
                                                           "screen cross {:.0f} (first triangle {:.0f}), corners {}",
                                                           game.frame, poly.slot, poly.mode, poly.record, k - 2, cross, first,
                                                           corners));
                }
            }
        }
    }
}

struct ReflectionView {
    std::array<int32_t, 2> size{};    // right, bottom
    std::array<int32_t, 2> centre{};  // x, y
    int32_t far = 0;
    std::array<float, 9> matrix{};
    float scale = 0;
};

// Each scalar link is read as u32 and reinterpreted as signed, or 0 when missing. The matrix and
// scale start zeroed before their raw float bytes are copied in.
ReflectionView read_reflection_view(const guestview::GuestView& m) {
    ReflectionView r;
    auto i32 = [&](uint32_t link) { return static_cast<int32_t>(guestview::link_u32(m, link).value_or(0)); };
    r.size = {i32(kLinkViewRight), i32(kLinkViewBottom)};
    r.centre = {i32(kLinkViewCentreX), i32(kLinkViewCentreY)};
    r.far = i32(kLinkFarLimit);
    guestview::read_link(m, kLinkReflectMatrix, std::as_writable_bytes(std::span(r.matrix)));
    guestview::read_link(m, kLinkReflectScale, std::as_writable_bytes(std::span(&r.scale, 1)));
    return r;
}

// The accumulators after a move D: each sum in f64 rounded to f32, times the scale, added in f64
// and rounded to f32.
std::array<float, 3> accumulate(const std::array<float, 3>& a, const std::array<int32_t, 3>& d, const ReflectionView& r) {
    // Each integer goes through float first, matching a float conversion; 16777217 becomes
    // 16777216.
    const double dx = static_cast<float>(d[0]), dy = static_cast<float>(d[1]), dz = static_cast<float>(d[2]);
    const auto& m = r.matrix;
    std::array<float, 3> out;
    for (int i = 0; i < 3; ++i) {
        // Output i uses elements i, 3+i and 6+i, which is the matrix transposed applied to the
        // move. With the identity matrix, scale 0.5, a = (1, 2, 3) and d = (10, 0, -4), the result
        // is (6, 2, 1).
        const float sum = static_cast<float>(double(m[i]) * dx + double(m[3 + i]) * dy + double(m[6 + i]) * dz);
        out[i] = static_cast<float>(double(a[i]) + double(sum) * double(r.scale));
    }
    return out;
}

// For each drawn instance of the current step that is reflective at its chosen detail level and
// whose bounding sphere overlaps the view, advances the accumulators by the move since the stored
// position. The result is written back to guest memory, or only emulated when the check is active.
void reflection_accumulators(ModelSet& set, const PassGame& game, const PassOptions& options, const DynamicsView& view,
                             const std::vector<InstanceEntry>& list, guestview::ReadableRanges& ranges) {
    const ReflectionView rv = read_reflection_view(game.memory);
    const auto thresholds = read_thresholds(game.memory);
    const Matrix3 m = angle_matrix(view.angles);
    // The view slot is clamped to 2, giving three bits: bit 0–2 is set when the instance was
    // tested and out of view, bit 4–6 when it was in view. Slot 1 in view gives 0x20.
    const uint32_t slot_bit = std::min<uint32_t>(view.slot, 2);
    for (const auto& e : list) {
        if (!e.drawn) continue;
        const auto it = set.current->snapshots.find(e.address);
        if (it == set.current->snapshots.end()) continue;
        InstanceSnapshot& s = it->second;
        const ModelInfo* model = set.model(static_cast<uint32_t>(s.model));
        if (!model) continue;
        bool reflective = false;
        if (options.highest_detail) {
            if (const auto l = finest_level(*model)) {
                // At highest detail only the finest level counts, and any slot with a reflect flag
                // and a part there is enough.
                for (const auto& slot : model->slots) reflective |= slot.reflect[*l] && slot.part[*l] != 0;
            }
        } else {
            // Otherwise each slot uses its own distance level, and the loop stops at the first
            // reflective slot.
            for (uint32_t i = 0; i < model->slots.size() && !reflective; ++i) {
                const ModelSlot& slot = model->slots[i];
                const uint8_t l = distance_level(slot, part_transform(s, i, view.angles), view.eye, thresholds, view.mirror);
                reflective = slot.reflect[l] && slot.part[l] != 0;
            }
        }
        const double r = model->radius;
        std::array<double, 3> rel;
        for (int k = 0; k < 3; ++k) rel[k] = s.position[k] - view.eye[k];
        // h, u and d are the instance's eye-relative position along the columns of the view's
        // angle matrix.
        const double h = m[0][0] * rel[0] + m[1][0] * rel[1] + m[2][0] * rel[2];
        const double u = m[0][1] * rel[0] + m[1][1] * rel[1] + m[2][1] * rel[2];
        const double d = m[0][2] * rel[0] + m[1][2] * rel[1] + m[2][2] * rel[2];
        bool in_view = false;
        // The sphere is considered only when d - r ≤ 0 and d + r lies above `far`.
        if (!(d - r > 0) && !(rv.far >= d + r)) {
            // Since d - r ≤ 0 here, the divisor is at most -128 and k is negative. For a
            // non-negative radius, (h - r)·k is then the larger projected edge, so the test
            // accepts a sphere whose span overlaps [0, size] on both axes. For example, d - r =
            // -872 gives k = 128 / -1000.
            const double k = (view.mirror ? 64.0 : 128.0) / (d - r - 128.0);
            in_view = (h - r) * k + rv.centre[0] >= 0 && rv.size[0] >= (h + r) * k + rv.centre[0] &&
                      (u - r) * k + rv.centre[1] >= 0 && rv.size[1] >= (u + r) * k + rv.centre[1];
        }
        if (options.check) {
            ViewBits& bits = set.view_bits[s.key];
            // Bits are cleared by the first view of each new step and then gathered across that
            // step's views.
            if (bits.step != set.current->step) bits = ViewBits{set.current->step, 0};
            bits.bits |= static_cast<uint8_t>(in_view ? 16u << slot_bit : 1u << slot_bit);
        }
        if (!in_view || !reflective) continue;
        std::array<int32_t, 3> stored;
        std::array<float, 3> acc;
        std::array<std::byte, 24> record;
        // The 24-byte record holds three i32 stored position values followed by the three float
        // accumulators; the latter are the same bytes read at offset 0x30 into the snapshot.
        if (!ranges.read(s.key + 0x24, record)) continue;
        std::memcpy(stored.data(), record.data(), 12);
        std::memcpy(acc.data(), record.data() + 12, 12);
        std::array<int32_t, 3> q;
        // Truncation towards zero, saturated, gives the integer position that is compared with the
        // stored one.
        for (int k = 0; k < 3; ++k) q[k] = trunc_i32(s.position[k]);
        if (options.check) {
            auto [entry, created] = set.emulated.try_emplace(s.key);
            // A new emulation is seeded from the snapshot's accumulators and the stored position.
            if (created) entry->second = EmulatedAccumulators{s.accumulators, stored};
            std::array<int32_t, 3> dd;
            // The subtraction is done in u32 so it wraps instead of overflowing; q = 5 against a
            // position of -3 gives 8.
            for (int k = 0; k < 3; ++k) dd[k] = static_cast<int32_t>(uint32_t(q[k]) - uint32_t(entry->second.position[k]));
            if (dd == std::array<int32_t, 3>{}) continue;
            entry->second.values = accumulate(entry->second.values, dd, rv);
            entry->second.position = q;
            // Under the check, guest memory and the snapshot are left untouched.
            continue;
        }
        std::array<int32_t, 3> dd;
        for (int k = 0; k < 3; ++k) dd[k] = static_cast<int32_t>(uint32_t(q[k]) - uint32_t(stored[k]));
        // An instance that has not moved is left alone.
        if (dd == std::array<int32_t, 3>{}) continue;
        const auto next = accumulate(acc, dd, rv);
        if (game.writer) {
            std::array<std::byte, 24> out;
            std::memcpy(out.data(), q.data(), 12);
            std::memcpy(out.data() + 12, next.data(), 12);
            // A failed write leaves the snapshot holding the game's values.
            if (!game.writer->write(s.key + 0x24, out)) continue;
        }
        // The snapshot is updated so this view's scroll uses the new values, and a later view of
        // the same step keeps them.
        s.accumulators = next;
    }
}

// Runs once per step and picks the car nearest the player's record, within 1500 units; it leaves
// nullopt when there is none or no record.
void find_followed_car(ModelSet& set, const PassGame& game, const PassOptions& options) {
    if (set.tracked_step == set.current->step) return;
    const auto player = player_car_position(game.memory);
    // Probe logging happens only on the frame named by vis_probe, in glide views, with Info
    // enabled.
    const bool probe = options.vis_probe && *options.vis_probe == game.frame && game.glide && game.log.enabled(sink::Info);
    if (probe) {
        game.log.write(sink::Info, fmt::format("native dyn probe: player record {}",
                                               player ? debugfmt::form(*player) : std::string("None")));
    }
    std::optional<uint32_t> best;
    double best_distance = 1500.0;
    if (player) {
        for (const auto& [key, s] : set.current->snapshots) {
            const ModelInfo* m = set.model(static_cast<uint32_t>(s.model));
            if (!m || m->kind != InstanceKind::Car) continue;
            const double d = distance(s.position, *player);
            if (probe) {
                game.log.write(sink::Info, fmt::format("native dyn probe: car {} at {}: {:.0f} from the player's record", key,
                                                       debugfmt::form(s.position), d));
            }
            if (d < best_distance) {  // strictly nearer: the first met wins a tie
                best_distance = d;
                best = key;
            }
        }
    }
    set.tracked_step = set.current->step;
    set.tracked_key = best;
}

bool pairs(const InstanceSnapshot& p, const InstanceSnapshot& c) {
    // Pairing needs the same model, a phase that did not go backwards, and a move of at most 4000
    // units on every axis (a NaN fails).
    if (p.model != c.model || c.phase < p.phase) return false;
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(c.position[i] - p.position[i]) <= 4000.0)) return false;
    }
    return true;
}

// The addresses of a list's drawn entries.
std::unordered_set<uint32_t> drawn_addresses(const std::vector<InstanceEntry>& list) {
    std::unordered_set<uint32_t> out;
    out.reserve(list.size());
    for (const auto& e : list) {
        if (e.drawn) out.insert(e.address);
    }
    return out;
}

std::vector<InstanceEntry> step_list(const std::vector<StepEntry>& entries) {
    std::vector<InstanceEntry> out;
    out.reserve(entries.size());
    // Entries were stored with drawn as 0/1, so nonzero means drawn.
    for (const auto& e : entries) out.push_back({e.address, e.drawn != 0});
    return out;
}

}  // namespace

// A negative word gives -1. When either bit of 0x180000 is set, only bits 2–17 are kept: 0x80010
// gives (0x20004 & 0xFFFF) = 4. Otherwise the word is shifted by two, so 0x40 gives 16.
int32_t phase_of(int32_t w) {
    if (w < 0) return -1;
    if (w & 0x180000) return (w >> 2) & 0xFFFF;
    return w >> 2;
}

std::vector<InstanceEntry> read_instance_list(const guestview::GuestView& memory, guestview::ReadableRanges& ranges) {
    std::vector<InstanceEntry> list;
    const auto p = guestview::link_u32(memory, kLinkInstanceTable);
    // The sum is widened to 64 bits, so this rejects exactly the table pointers below 65536.
    if (!p || uint64_t{*p} + 1 < 65537) return list;
    for (uint32_t i = 0; i < kMaxInstances; ++i) {
        const uint64_t at = *p + uint64_t{i} * 4;
        // Stops before reading past the end of the 32-bit address space.
        if (at + 4 > 0x100000000ull) break;
        const auto w = ranges.read_u32(static_cast<uint32_t>(at));
        // An unreadable word or a zero word ends the list.
        if (!w || *w == 0) break;
        // Bit 0x40000000 is stripped from the address, and a set bit marks the entry as not drawn;
        // 0x40123450 gives address 0x123450, not drawn.
        list.push_back({*w & ~0x40000000u, (*w & 0x40000000u) == 0});
    }
    return list;
}

std::optional<InstanceSnapshot> read_instance_parts(guestview::ReadableRanges& ranges, uint32_t address, uint32_t parts) {
    // Clamping bounds the read to the fixed buffer; at least one part block is always read.
    parts = std::clamp<uint32_t>(parts, 1, kMaxSlots);
    std::array<std::byte, 64 + 32 * kMaxSlots> buffer;
    const size_t size = 64 + 32 * size_t{parts};
    // The header and all part blocks are read in one call, and any failure drops the whole
    // instance.
    if (!ranges.read(address, std::span(buffer.data(), size))) return std::nullopt;
    auto i32 = [&](size_t at) {
        int32_t v;
        std::memcpy(&v, buffer.data() + at, 4);
        return v;
    };
    InstanceSnapshot s;
    s.key = address;
    s.model = i32(0);
    s.flags = static_cast<uint32_t>(i32(4));
    for (int k = 0; k < 3; ++k) {
        s.position[k] = i32(8 + 4 * k);
        s.angles[k] = i32(0x14 + 4 * k);
    }
    s.phase = i32(0x20);
    std::memcpy(s.accumulators.data(), buffer.data() + 0x30, 12);
    s.part_count = parts;
    for (uint32_t i = 0; i < parts; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Each part block starts at 0x40 + 32·i, with angles at +8 and the offset at +0x14.
            s.parts[i].angles[k] = i32(0x48 + 32 * i + 4 * k);
            s.parts[i].offset[k] = i32(0x54 + 32 * i + 4 * k);
        }
        const auto& a = s.parts[i].angles;
        // All-zero angles give zero Euler angles without calling euler_of_angles.
        s.euler[i] = a[0] == 0 && a[1] == 0 && a[2] == 0 ? std::array<double, 3>{} : euler_of_angles(a);
    }
    s.euler_count = parts;
    return s;
}

DynamicsFrame dynamic_pass(ModelSet& set, const PassGame& game, const PassOptions& options, const DynamicsView& view) {
    DynamicsFrame frame;
    // Only race views supply static fades, and visibility classification, the followed car,
    // dissolves and extents all depend on that.
    const bool race = view.static_fades != nullptr;
    // Outside glide, every view reports frame 0, so a single step is reused.
    const uint64_t game_frame = game.glide ? game.frame : 0;

    // 1. The instance list.
    guestview::ReadableRanges ranges(game.memory);
    const std::vector<InstanceEntry> list = read_instance_list(game.memory, ranges);

    // 3. Steps, reflection accumulators.
    if (!view.frozen) {
        // A live view of a new frame starts a step; fresh snapshots are read with no carried
        // accumulators.
        if (!set.current || set.current->step != game_frame) {
            auto fresh = read_step(set, ranges, list, nullptr);
            // The comparison runs before this step's reflection update, so it checks the emulation
            // produced by the previous step.
            if (options.check && options.check->contains(game_frame) && game.check) {
                compare_accumulators(set, *game.check, ranges, game_frame, fresh);
            }
            if (options.smoke_log && game_frame >= options.smoke_log->first && game_frame <= options.smoke_log->second &&
                game.log.enabled(sink::Info)) {
                smoke_log_step(set, list, fresh, game_frame, game.log);
            }
            if (options.info >= 2) first_seen_cars(set, game, list, fresh, game_frame);
            // Rates are learned only from consecutive frames, where the move covers exactly one
            // step.
            if (set.current && set.current->step + 1 == game_frame) learn_roll_rates(set, fresh, set.current->snapshots);
            // The current step becomes the previous one, so interpolation always pairs the last
            // two steps read.
            set.previous = std::move(set.current);
            set.current.emplace();
            set.current->snapshots = std::move(fresh);
            set.current->step = game_frame;
        } else {
            // A second view of the same frame: entered into the current map, keeping the
            // accumulators this step's earlier views left there.
            for (auto& [key, snapshot] : read_step(set, ranges, list, &set.current->snapshots)) {
                set.current->snapshots.insert_or_assign(key, std::move(snapshot));
            }
        }
        // The entries are replaced by each live view, so a step keeps the list its last view saw.
        set.current->entries.clear();
        for (const auto& e : list) set.current->entries.push_back({e.address, static_cast<uint8_t>(e.drawn)});
        // Runs after the current map is filled, because it updates those snapshots in place.
        reflection_accumulators(set, game, options, view, list, ranges);
        if (view.slot == 0 && options.probe && *options.probe == game_frame && game.log.enabled(sink::Info)) {
            car_probe(set, game, options, view, list);
        }
    }

    // 4. Interpolation gate.
    const bool interpolating = view.frozen && view.interpolation != 0 && set.previous && set.current &&
                               set.current->step == set.previous->step + 1;
    const double t = std::clamp(static_cast<double>(view.t), 0.0, 1.0);

    // 5, 6.
    const auto thresholds = read_thresholds(game.memory);
    // With no step read yet, the frame stays empty.
    if (!set.current) return frame;

    // 7. The followed car.
    if (race) find_followed_car(set, game, options);

    // 8. Draw candidates.
    const bool dissolving = interpolating && race && options.smoke_dissolve;
    std::vector<Candidate> candidates;
    candidates.reserve(list.size());
    std::deque<InstanceSnapshot> interpolated;
    const StepPoses& cur = *set.current;
    // The previous step's list is rebuilt from its stored entries.
    const std::vector<InstanceEntry> previous_list = set.previous ? step_list(set.previous->entries) : std::vector<InstanceEntry>{};
    std::unordered_set<uint32_t> previous_drawn, current_drawn;
    if (dissolving) {
        previous_drawn = drawn_addresses(previous_list);
        current_drawn = drawn_addresses(list);
    }
    for (const auto& e : list) {
        // Only drawn entries with a snapshot and a known model become candidates.
        if (!e.drawn) continue;
        const auto c = cur.snapshots.find(e.address);
        if (c == cur.snapshots.end()) continue;
        const ModelInfo* model = set.model(static_cast<uint32_t>(c->second.model));
        if (!model) continue;
        Candidate cand{&c->second, model, e.address, {}};
        if (interpolating) {
            const auto& prev_map = set.previous->snapshots;
            if (model->kind == InstanceKind::Smoke && dissolving) {
                const auto p = previous_drawn.contains(e.address) ? prev_map.find(e.address) : prev_map.end();
                // A smoke drawn in both steps whose snapshots pair is interpolated and dissolves
                // between both phases: {on 1, old phase, flag 1, new phase, t}.
                if (p != prev_map.end() && pairs(p->second, c->second)) {
                    cand.snapshot = &interpolated.emplace_back(interpolate_instance(p->second, c->second, t, true, set.roll_rates));
                    cand.dissolve = {1, static_cast<uint32_t>(phase_of(p->second.phase)), 1,
                                     static_cast<uint32_t>(phase_of(c->second.phase)), static_cast<float>(t)};
                    ++set.stats.interpolated;
                } else {
                    // A smoke with no partner shows only its new phase, with `on` cleared.
                    cand.dissolve = {0, 0, 1, static_cast<uint32_t>(phase_of(c->second.phase)), static_cast<float>(t)};
                }
            } else if (const auto p = prev_map.find(e.address); p != prev_map.end()) {
                cand.snapshot = &interpolated.emplace_back(
                    interpolate_instance(p->second, c->second, t, model->kind == InstanceKind::Smoke, set.roll_rates));
                if (view.slot == 0 && model->kind == InstanceKind::Car && options.interp_check && game.interp) {
                    interp_check_car(*game.interp, *options.interp_check, game.memory, *model,
                                     static_cast<uint32_t>(c->second.model), p->second, c->second, *cand.snapshot, t,
                                     cur.step, set.roll_rates, game.log);
                }
                ++set.stats.interpolated;
            }
        }
        candidates.push_back(std::move(cand));
    }
    // Previous drawn smokes with no paired continuation are added to fade out with only their old
    // phase. Their snapshot points into the previous map, which this pass does not change.
    if (dissolving) {
        for (const auto& e : previous_list) {
            if (!e.drawn) continue;
            const auto p = set.previous->snapshots.find(e.address);
            if (p == set.previous->snapshots.end()) continue;
            const ModelInfo* model = set.model(static_cast<uint32_t>(p->second.model));
            if (!model || model->kind != InstanceKind::Smoke) continue;
            if (current_drawn.contains(e.address)) {
                const auto c = cur.snapshots.find(e.address);
                if (c != cur.snapshots.end() && pairs(p->second, c->second)) continue;
            }
            // Flipping the low bit keeps the fading object's key apart from the current instance
            // at that address.
            candidates.push_back({&p->second, model, e.address ^ 1u,
                                  {1, static_cast<uint32_t>(phase_of(p->second.phase)), 0, 0, static_cast<float>(t)}});
        }
    }
    if (options.smoke_hide) {
        // Smoke is removed after the dissolve candidates are added, so fading ones go too.
        std::erase_if(candidates, [](const Candidate& c) { return c.model->kind == InstanceKind::Smoke; });
    }

    // 9. The smoke draw log.
    if (view.slot == 0 && options.smoke_log && cur.step >= options.smoke_log->first &&
        cur.step <= options.smoke_log->second && game.log.enabled(sink::Info)) {
        for (const auto& c : candidates) {
            if (c.model->kind != InstanceKind::Smoke) continue;
            const auto& d = c.dissolve;
            // "-" marks a phase the dissolve does not use; t prints as -1 when not interpolating.
            auto phase_text = [&](bool present, uint32_t phase) { return present ? fmt::format("{}", phase) : "-"; };
            game.log.write(sink::Info, fmt::format("smoke draw {} t {:.3f} {} model {} pos {} phase {} dissolve {} {} {:.3f}",
                                                   cur.step, interpolating ? t : -1.0, c.key, c.snapshot->model,
                                                   triple(c.snapshot->position), phase_of(c.snapshot->phase),
                                                   phase_text(d.on != 0, d.phase0), phase_text(d.flags & 1, d.phase1), d.t));
        }
    }

    // 10. Objects, dissolves and draw records.
    std::vector<dynvis::DynObject> objects;
    std::vector<native::InstanceDissolve> dissolves;
    std::vector<DrawRecord> records;
    std::vector<PlacedPart> placed;
    objects.reserve(candidates.size());
    dissolves.reserve(candidates.size());
    records.reserve(candidates.size() * 2);
    const bool extents = options.object_extents && race;
    for (const auto& c : candidates) {
        const ModelInfo& model = *c.model;
        const InstanceSnapshot& s = *c.snapshot;
        const transforms::Affine instance_tr = instance_transform(s, view.angles);
        const auto finest = finest_level(model);
        std::array<float, 2> scroll;
        // Scroll comes from accumulators 0 and 2. Frozen views keep the fraction modulo 256, so
        // -3.25 gives 252.75. Live views round to an integer and keep the low byte, so -3.25 gives
        // 253.
        for (int k = 0; k < 2; ++k) {
            const float x = s.accumulators[k * 2];
            if (view.frozen) {
                double v = std::fmod(double(x), 256.0);
                if (v < 0) v += 256.0;
                scroll[k] = static_cast<float>(v);
            } else {
                scroll[k] = static_cast<float>(round_even(x) & 0xFF);
            }
        }
        const int32_t phase = phase_of(s.phase);
        ++set.stats.instances;
        ++set.stats.per_kind[static_cast<size_t>(model.kind)];
        const auto object = static_cast<uint32_t>(objects.size());
        // One object per candidate; every record of its slots points back to it by index.
        objects.push_back({std::nullopt, s.position, model.radius, c.key, static_cast<uint8_t>(model.kind)});
        dissolves.push_back(c.dissolve);
        for (uint32_t i = 0; i < model.slots.size(); ++i) {
            const ModelSlot& slot = model.slots[i];
            const transforms::Affine tr = part_transform(instance_tr, s, i);
            uint8_t level;
            if (options.highest_detail) {
                // At highest detail, a model with no mesh at any level places no slots.
                if (!finest) continue;
                level = *finest;
            } else {
                level = distance_level(slot, tr, view.eye, thresholds, view.mirror);
            }
            if (!slot.levels[level]) continue;
            if (model.kind == InstanceKind::Car) {
                // For cars, bit i mod 32 of hide_slots hides slot i.
                if (options.hide_slots & (1u << (i % 32))) continue;
                if (level == 2) ++set.stats.car_parts_level2;
            }
            ++set.stats.parts;
            DrawRecord r;
            // Elements 9–11 of the affine give the position, and 0–8 give the basis row by row,
            // narrowed to float.
            r.instance.position = {tr[9], tr[10], tr[11]};
            for (int row = 0; row < 3; ++row) {
                for (int col = 0; col < 3; ++col) r.instance.basis[row][col] = static_cast<float>(tr[3 * row + col]);
            }
            r.instance.scroll = scroll;
            r.instance.mesh = *slot.levels[level];
            r.instance.phase = phase;
            r.draw_class = draw_class(model.kind);
            r.object = object;
            records.push_back(r);
            if (extents) {
                const auto box = set.mesh_boxes.find(*slot.levels[level]);
                if (box != set.mesh_boxes.end()) {
                    auto& extent = objects[object].base;
                    // Corner bit k picks max or min on axis k (corner 5 means max x, min y, max
                    // z), and row 1 of the transform gives the corner's height. NaN heights are
                    // skipped, and the first valid one seeds the extent.
                    for (int corner = 0; corner < 8; ++corner) {
                        double y = tr[10];
                        for (int k = 0; k < 3; ++k) {
                            y += tr[3 + k] * ((corner >> k & 1) ? box->second.max[k] : box->second.min[k]);
                        }
                        if (std::isnan(y)) continue;
                        if (!extent) extent = std::pair{y, y};
                        extent->first = std::min(extent->first, y);
                        extent->second = std::max(extent->second, y);
                    }
                }
            }
            if (options.check) placed.push_back({tr, c.key, static_cast<uint8_t>(i), level});
        }
    }

    // 11. The dynamics check's records; the view is counted.
    if (options.check && !view.frozen) set.placed[std::min<uint32_t>(view.slot, 2)] = std::move(placed);
    ++set.stats.views;

    // 12. Visibility, race views.
    dynvis::DynVisResult vis;
    bool classified = false;
    if (race) {
        dynvis::DynVisInput in;
        in.player = set.tracked_key;
        in.static_fades = *view.static_fades;
        in.time = view.time;
        in.stamp = view.stamp;
        in.game_frame = game_frame;
        in.view = view.view;
        in.slot = view.slot;
        in.extension = options.widescreen_extension;
        in.quiet = view.frozen;
        in.test = options.object_extents;
        const auto start = std::chrono::steady_clock::now();
        vis = dynvis::classify_dynamic_objects(set.objects, in, objects, !options.vis_fades,
                                               dynvis::DynVisProbe{options.vis_probe, &game.log});
        set.stats.visibility_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        classified = true;
        // Frozen views are not added to the statistics, so each step is counted once per slot.
        if (!view.frozen) {
            const auto& st = vis.stats;
            set.stats.not_fully_drawn += st.not_fully_drawn;
            set.stats.not_fully_drawn_cars += st.not_fully_drawn_cars;
            set.stats.no_ground += st.without_top;
            for (const auto& [kind, h] : st.heights) {
                auto& list_of = set.stats.heights[std::min<uint8_t>(kind, 3)];
                // At most 100000 heights are kept per kind.
                if (list_of.size() < 100000) list_of.push_back(h);
            }
            if (options.vis_log && game.log.enabled(sink::Info)) {
                std::vector<std::string> floating;
                // At most six floating objects are listed.
                for (size_t i = 0; i < st.floating.size() && i < 6; ++i) {
                    const auto& f = st.floating[i];
                    floating.push_back(fmt::format("{}:{}@{:.0f}:{}/{}{}", kind_name(static_cast<InstanceKind>(std::min<uint8_t>(f.kind, 4))),
                                                   f.id, f.distance, f.sky, f.visible, f.supported ? "g" : "u"));
                }
                game.log.write(sink::Info,
                               fmt::format("native dyn: frame {} slot {} objects {} onscreen {} hidden {} hidden_cars {} "
                                           "floating {} [{}] floating_cars {} ungrounded {} leaving {} near_hidden {} "
                                           "player_hidden {} unsupported {} hidden_backed {} player {} by_kind hidden {} "
                                           "unsupported {} floating {}",
                                           game_frame, view.slot, st.objects, st.on_screen, st.not_fully_drawn,
                                           st.not_fully_drawn_cars, st.floating.size(), fmt::join(floating, " "),
                                           st.floating_cars, st.floating_cars_unsupported, st.floating_not_drawn,
                                           st.not_fully_drawn_near, st.not_fully_drawn_player, st.without_top,
                                           st.hidden_backed, debugfmt::form(set.tracked_key),
                                           debugfmt::form(st.not_fully_drawn_by_kind),
                                           debugfmt::form(st.without_top_by_kind), debugfmt::form(st.floating_by_kind)));
            }
        }
    }

    // 13. Keys, draw order and the lists.
    std::vector<double> keys(objects.size());
    // Each object's sort key is its distance from the eye.
    for (size_t i = 0; i < objects.size(); ++i) keys[i] = distance(objects[i].position, view.eye);
    // Records sort by draw class; only class 3 is ordered further, farthest first. Other classes
    // keep candidate order, and an object's records stay adjacent because the sort is stable.
    std::stable_sort(records.begin(), records.end(), [&](const DrawRecord& a, const DrawRecord& b) {
        if (a.draw_class != b.draw_class) return a.draw_class < b.draw_class;
        return a.draw_class == 3 && total_less(keys[b.object], keys[a.object]);
    });
    if (race && options.smoke_order) {
        std::vector<uint32_t> cars;
        for (const auto& r : records) {
            // Objects of kind 0 are gathered once each, since their records are adjacent.
            if (objects[r.object].kind == 0 && (cars.empty() || cars.back() != r.object)) cars.push_back(r.object);
        }
        std::vector<uint32_t> by_key(cars.size());
        for (uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
        std::stable_sort(by_key.begin(), by_key.end(),
                         [&](uint32_t a, uint32_t b) { return total_less(keys[cars[a]], keys[cars[b]]); });
        std::vector<uint8_t> place(objects.size(), 0);
        std::vector<double> car_keys;
        car_keys.reserve(cars.size());
        for (size_t j = 0; j < by_key.size(); ++j) {
            // The nearest gets place 1, the next 2, and so on, capped at 63. Car keys are stored
            // in the same rising order for the search below.
            place[cars[by_key[j]]] = static_cast<uint8_t>(std::min<size_t>(j + 1, 63));
            car_keys.push_back(keys[cars[by_key[j]]]);
        }
        frame.order.reserve(records.size());
        for (const auto& r : records) {
            const uint8_t kind = objects[r.object].kind;
            if (kind == 0) {
                frame.order.push_back(place[r.object]);
            } else if (kind == 3) {
                // A kind-3 object gets 1 plus the number of those cars nearer than it, capped at
                // 64. With cars at 100 and 400, one at 250 gets 2.
                const auto below = std::lower_bound(car_keys.begin(), car_keys.end(), keys[r.object], total_less) - car_keys.begin();
                frame.order.push_back(static_cast<uint8_t>(std::min<ptrdiff_t>(1 + below, 64)));
            } else {
                frame.order.push_back(0);
            }
        }
    }
    if (options.vis_fades) {
        frame.fades.reserve(records.size());
        // Records with no classified fade get 255.
        for (const auto& r : records) frame.fades.push_back(classified && r.object < vis.fades.size() ? vis.fades[r.object] : 255);
    }
    if (classified && !vis.tops.empty()) {
        frame.tests.reserve(records.size());
        for (const auto& r : records) {
            // A negative top index is sent as 0xFFFFFFFF; records beyond the result get height 0
            // with that index.
            if (r.object < vis.tops.size() && vis.tops[r.object].second >= 0) {
                frame.tests.push_back({vis.tops[r.object].first, static_cast<uint32_t>(vis.tops[r.object].second)});
            } else if (r.object < vis.tops.size()) {
                frame.tests.push_back({vis.tops[r.object].first, 0xFFFFFFFFu});
            } else {
                frame.tests.push_back({0.0, 0xFFFFFFFFu});
            }
        }
    }
    // Dissolves are emitted only when some candidate has t ≥ 0 with its `on` or flag-bit-0 phase
    // present.
    const bool any_dissolve = std::any_of(dissolves.begin(), dissolves.end(),
                                          [](const auto& d) { return d.t >= 0 && (d.on || (d.flags & 1)); });
    if (any_dissolve) {
        frame.dissolves.reserve(records.size());
        for (const auto& r : records) frame.dissolves.push_back(dissolves[r.object]);
    }
    frame.instances.reserve(records.size());
    // Instances come out in sorted order, and order, fades, tests and dissolves share the same
    // index.
    for (const auto& r : records) frame.instances.push_back(r.instance);
    return frame;
}

DynamicsFrame run_view(std::optional<ModelSet>& holder, const PassGame& game, const PassOptions& options,
                       const DynamicsView& view) {
    // No model set gives an empty frame; the set is moved out, leaving the holder empty while the
    // pass runs, and moved back afterwards.
    if (!holder) return {};
    ModelSet set = std::move(*holder);
    holder.reset();
    DynamicsFrame frame = dynamic_pass(set, game, options, view);
    holder = std::move(set);
    return frame;
}

bool skip_scene_instances(bool native_draws, bool has_model_set, bool dynamics_check) {
    // True only with native draws, a model set and no dynamics check.
    return native_draws && has_model_set && !dynamics_check;
}

}  // namespace qv::dynamics
