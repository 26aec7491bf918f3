/*
 * Works out, per frame, which static objects of a cell-grid scene are drawn and how strongly each
 * one fades. Statics are indexed by cell key (row << 16 | col) with one bounding sphere per cell.
 * Visibility lists, view frustum planes and row/column boxes then pick statics into byte arrays
 * holding one entry per static. main_pass keeps state in BackingSlot across frames. It applies the
 * newest BackingResult kept by merge_backing and turns sky and visible pixel counts into Backed or
 * Floating verdicts. It then admits or drops statics outside the own set and eases their fades;
 * fade_bytes encodes the result as bytes. StepFades and TimeFades are simpler fade trackers, and
 * CellsWithStatics walks cells that hold statics.
 */
#include "native_visibility.hpp"

#include <algorithm>
#include <bitset>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "debugfmt.hpp"

namespace qv::native::visibility {
namespace {

using qv::visibility::is_cell;
using qv::visibility::kCells;

struct Box {
    // The bounds are 64-bit so that row + rows cannot wrap.
    uint64_t row0, row1, col0, col1;  // [row0, row1) x [col0, col1)
    bool holds(uint32_t key) const {
        // The key holds the row in its high 16 bits and the column in its low 16.
        const uint32_t r = key >> 16, c = key & 0xFFFF;
        return r >= row0 && r < row1 && c >= col0 && c < col1;
    }
};
Box box_of(uint32_t row, uint32_t col, uint32_t rows, uint32_t cols) {
    // For example, row 10 with 3 rows covers rows 10, 11 and 12.
    return {row, uint64_t{row} + rows, col, uint64_t{col} + cols};
}

void mark(Bytes& out, const std::vector<uint32_t>& statics) {
    for (uint32_t s : statics) {
        // Indices at or beyond the output size are ignored.
        if (s < out.size()) out[s] = 1;
    }
}

// The statics of the box's cells, all of them or those whose key a list names.
Bytes statics_of_box(const StaticCellIndex& index, size_t n, const std::optional<std::vector<uint32_t>>& list,
                     const Box& box) {
    Bytes out(n, 0);
    // A present but empty list selects nothing, while an absent list selects every cell in the
    // box.
    if (list && list->empty()) return out;
    std::unordered_set<uint32_t> keys;
    if (list) keys.insert(list->begin(), list->end());
    for (const auto& [key, statics] : index.statics_by_cell) {
        if (!box.holds(key)) continue;
        if (list && !keys.contains(key)) continue;
        mark(out, statics);
    }
    return out;
}

// A value moved toward its target by at most dt x 0.125 up and dt x 0.25 down, never past it.
float approach(float value, float target, double dt) {
    // Rising takes twice as long as falling: from 0 to 1 takes dt totalling 8, and from 1 to 0
    // takes 4. For example, 0.5 toward 1 with dt 0.4 gives 0.55.
    if (target > value) return std::min(static_cast<float>(value + dt * 0.125), target);
    if (target < value) return std::max(static_cast<float>(value - dt * 0.25), target);
    return value;
}

// The first call only sets the baseline and returns 0. Backward or NaN steps give 0, and the
// stored time never moves backward.
double advance_clock(std::optional<double>& last, double time) {
    if (!last) {
        last = time;
        return 0.0;
    }
    double dt = time - *last;
    if (!(dt > 0)) dt = 0;
    if (time > *last) *last = time;
    return dt;
}

// The first or second test alone: Floating, Backed or Undecided.
BackingVerdict single_test(uint32_t visible, uint32_t sky, uint32_t area, uint32_t threshold) {
    // A visible count of 0 is treated as 1 to avoid dividing by zero. Example: visible 100, sky 5,
    // area 150 gives ratio 0.05, and 200 ≥ 150, so the result is Backed. Visible 40, sky 12,
    // threshold 2 gives ratio 0.3, which is Floating.
    const float ratio = static_cast<float>(sky) / static_cast<float>(std::max<uint32_t>(visible, 1));
    if (sky >= threshold && ratio >= 0.25f) return BackingVerdict::Floating;
    if (visible != 0 && ratio <= 0.1f && uint64_t{visible} * 2 >= area) return BackingVerdict::Backed;
    return BackingVerdict::Undecided;
}

bool shows_floating(const BackingCounts& c, int k) {
    // Test k counts only when bit k of tested is set and at least half of its visible pixels were
    // sky.
    return (c.tested >> k & 1) && c.visible[k] != 0 && uint64_t{c.sky[k]} * 2 >= c.visible[k];
}

}  // namespace

// Groups static indices by cell key and collects the grounded ones. Each cell's sphere encloses
// the axis-aligned box of its statics' spheres: a box from (0,0,0) to (2,2,2) gives centre (1,1,1)
// and radius √3.
StaticCellIndex index_statics_by_cell(const std::vector<scene::StaticMeta>& metas) {
    StaticCellIndex index;
    struct Bounds {
        std::array<double, 3> min{DBL_MAX, DBL_MAX, DBL_MAX}, max{-DBL_MAX, -DBL_MAX, -DBL_MAX};
    };
    std::unordered_map<uint32_t, Bounds> boxes;
    for (uint32_t i = 0; i < metas.size(); ++i) {
        const auto& m = metas[i];
        const uint32_t key = uint32_t{m.cell_row} << 16 | m.cell_col;
        index.statics_by_cell[key].push_back(i);
        if (m.grounded) index.grounded.push_back(i);
        Bounds& b = boxes[key];
        for (int a = 0; a < 3; ++a) {
            const double lo = m.center[a] - double{m.radius}, hi = m.center[a] + double{m.radius};
            if (lo < b.min[a]) b.min[a] = lo;
            if (hi > b.max[a]) b.max[a] = hi;
        }
    }
    for (const auto& [key, b] : boxes) {
        CellSphere s;
        double sum = 0;
        for (int a = 0; a < 3; ++a) {
            s.center[a] = (b.min[a] + b.max[a]) / 2;
            sum += (b.max[a] - s.center[a]) * (b.max[a] - s.center[a]);
        }
        s.radius = static_cast<float>(std::sqrt(sum));
        index.cell_spheres[key] = s;
    }
    return index;
}

// Builds six view-space planes: four side planes through the eye along the projected viewport
// edges, plus near and far. A point inside has a non-negative value for all six. Each side plane
// is divided by its length, so values are distances; the 1e-12 floor avoids dividing by zero.
VisPlanes view_planes(const View& view, float extension) {
    const auto& p = view.projection;
    const double cx = p.center[0], cy = p.center[1], sx = p.scale[0], sy = p.scale[1];
    const double x0 = view.viewport[0], y0 = view.viewport[1], x1 = view.viewport[2], y1 = view.viewport[3];
    double left = x0, right = x1;
    // Only a viewport spanning 0 to 640 or more is widened by extension on both sides.
    if (x0 <= 0 && x1 >= 640) {
        left = -double{extension};
        right = 640.0 + extension;
    }
    const double ol = left - cx, orr = right - cx;
    const double rl = std::max(std::sqrt(sx * sx + ol * ol), 1e-12), rr = std::max(std::sqrt(sx * sx + orr * orr), 1e-12);
    const double ot = y0 - cy, ob = y1 - cy;
    const double rt = std::max(std::sqrt(sy * sy + ot * ot), 1e-12), rb = std::max(std::sqrt(sy * sy + ob * ob), 1e-12);
    VisPlanes v;
    v.planes = {{{sx / rl, 0, -ol / rl, 0},
                 {-sx / rr, 0, orr / rr, 0},
                 {0, sy / rt, -ot / rt, 0},
                 {0, -sy / rb, ob / rb, 0},
                 {0, 0, 1, -double{p.near}},
                 {0, 0, -1, double{p.far}}}};
    v.eye = view.eye;
    for (int i = 0; i < 9; ++i) v.rotation[i] = view.rotation[i];
    return v;
}

// Multiplies a row-major 3×3 matrix by a vector.
std::array<double, 3> rotate(const std::array<double, 9>& r, const std::array<double, 3>& v) {
    return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
            r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}

// Moves the centre relative to the eye and rotates it into view space. The sphere is rejected only
// when it lies entirely beyond some plane, and the negated comparison also rejects NaN.
bool sphere_in_view(const VisPlanes& planes, const std::array<double, 3>& center, float radius) {
    const auto v = rotate(planes.rotation, {center[0] - planes.eye[0], center[1] - planes.eye[1], center[2] - planes.eye[2]});
    for (const auto& p : planes.planes) {
        if (!(p[0] * v[0] + p[1] * v[1] + p[2] * v[2] + p[3] >= -double{radius})) return false;
    }
    return true;
}

// Marks cells from the request's own list, then the lists of every indexed cell whose sphere is in
// view, in a bit set indexed row * 256 + col. Keys that are not cells are ignored. The statics of
// every marked cell are then marked in the output.
Bytes visible_cells(const StaticCellIndex& index, size_t n, const ViewRequest& request, const Lists& lists,
                    const View& view, float extension) {
    const VisPlanes planes = view_planes(view, extension);
    auto bits = std::make_unique<std::bitset<kCells>>();
    auto set = [&](uint32_t k) {
        if (is_cell(k)) bits->set((k >> 16) * 256 + (k & 0xFFFF));
    };
    if (request.own_list) {
        for (uint32_t k : *request.own_list) set(k);
    }
    if (lists.size() == kCells) {
        // Keyed by the list's data pointer, so cells sharing the same stored list are merged once.
        std::unordered_set<const uint32_t*> merged;  // a list several cells share is merged once
        for (const auto& [key, sphere] : index.cell_spheres) {
            const uint64_t i = (uint64_t{key >> 16} << 8) + (key & 0xFFFF);
            if (i >= kCells || lists[i].empty()) continue;
            if (!sphere_in_view(planes, sphere.center, sphere.radius)) continue;
            if (!merged.insert(lists[i].data()).second) continue;
            for (uint32_t k : lists[i]) set(k);
        }
    }
    Bytes out(n, 0);
    for (const auto& [key, statics] : index.statics_by_cell) {
        const uint64_t i = (uint64_t{key >> 16} << 8) + (key & 0xFFFF);
        if (i < kCells && bits->test(i)) mark(out, statics);
    }
    return out;
}

Bytes statics_in_own_box(const StaticCellIndex& index, size_t n, const ViewRequest& r) {
    return statics_of_box(index, n, r.own_list, box_of(r.box_row, r.box_col, r.box_rows, r.box_cols));
}

// Requires keys sorted ascending for binary_search. An empty key list selects nothing.
Bytes statics_in_sorted_box(const StaticCellIndex& index, size_t n, const std::vector<uint32_t>& keys,
                            uint32_t box_row, uint32_t box_col, uint32_t box_rows, uint32_t box_cols) {
    Bytes out(n, 0);
    if (keys.empty()) return out;
    const Box box = box_of(box_row, box_col, box_rows, box_cols);
    for (const auto& [key, statics] : index.statics_by_cell) {
        if (box.holds(key) && std::binary_search(keys.begin(), keys.end(), key)) mark(out, statics);
    }
    return out;
}

Bytes statics_in_view(const StaticCellIndex& index, const std::vector<scene::StaticMeta>& metas, size_t n,
                      const ViewRequest& r, const View& view, float extension, bool grounded) {
    // Box statics named by r.list. When grounded, every grounded static whose sphere is in view is
    // added as well.
    Bytes out = statics_of_box(index, n, r.list, box_of(r.box_row, r.box_col, r.box_rows, r.box_cols));
    if (!grounded) return out;
    const VisPlanes planes = view_planes(view, extension);
    for (uint32_t s : index.grounded) {
        if (s < n && s < metas.size() && !out[s] && sphere_in_view(planes, metas[s].center, metas[s].radius)) out[s] = 1;
    }
    return out;
}

Bytes statics_on_screen(const std::vector<scene::StaticMeta>& metas, size_t n, const View& view, float extension) {
    const VisPlanes planes = view_planes(view, extension);
    Bytes out(n, 0);
    // Statics beyond metas stay 0.
    for (size_t s = 0; s < n && s < metas.size(); ++s) out[s] = sphere_in_view(planes, metas[s].center, metas[s].radius);
    return out;
}

// Examines the up to eight neighbours of the camera cell, clamped at the grid edges, so row 0 uses
// rows 0–1 and row 255 uses rows 254–255. Any cell missing from at least one non-empty neighbour
// list has its statics' source bytes copied. If no neighbour has a list, nothing is copied.
Bytes leaving_statics(const StaticCellIndex& index, const Bytes& source, size_t n, uint32_t camera_row,
                      uint32_t camera_col, const Lists& lists) {
    Bytes out(n, 0);
    if (lists.size() != kCells) return out;
    // Each neighbour's list as a set: its cells in a bit set, any other word looked up in the list.
    struct ListSet {
        std::unique_ptr<std::bitset<kCells>> cells = std::make_unique<std::bitset<kCells>>();
        std::span<const uint32_t> words;
        bool contains(uint32_t key) const {
            if (is_cell(key)) return cells->test((key >> 16) * 256 + (key & 0xFFFF));
            return std::find(words.begin(), words.end(), key) != words.end();
        }
    };
    std::vector<ListSet> sets;
    const uint32_t r0 = camera_row > 0 ? camera_row - 1 : 0, r1 = std::min<uint32_t>(camera_row, 254) + 1;
    const uint32_t c0 = camera_col > 0 ? camera_col - 1 : 0, c1 = std::min<uint32_t>(camera_col, 254) + 1;
    for (uint32_t r = r0; r <= r1; ++r) {
        for (uint32_t c = c0; c <= c1; ++c) {
            if (r == camera_row && c == camera_col) continue;
            const auto list = lists[r * 256 + c];
            if (list.empty()) continue;
            auto& set = sets.emplace_back();
            set.words = list;
            for (uint32_t k : list) {
                if (is_cell(k)) set.cells->set((k >> 16) * 256 + (k & 0xFFFF));
            }
        }
    }
    if (sets.empty()) return out;
    for (const auto& [key, statics] : index.statics_by_cell) {
        const bool missing = std::any_of(sets.begin(), sets.end(), [&](const auto& set) { return !set.contains(key); });
        if (!missing) continue;
        for (uint32_t s : statics) {
            if (s < n && s < source.size()) out[s] = source[s];
        }
    }
    return out;
}

std::vector<uint32_t> statics_of_cell(const StaticCellIndex& index, uint32_t row, uint32_t col) {
    // Rows or columns above 16 bits would overflow the key, so they find nothing. The result is a
    // copy of the cell's list.
    if (row > 0xFFFF || col > 0xFFFF) return {};
    const auto it = index.statics_by_cell.find(row << 16 | col);
    return it == index.statics_by_cell.end() ? std::vector<uint32_t>{} : it->second;
}

// Searches squares of growing radius 1 to 8 around the camera cell, clamped to 255, stopping at
// the first radius that holds any non-empty list. Within that square it picks the list whose cell
// centre is nearest the fractional camera position. That list is merged with extra and the
// camera's own key, then sorted and deduplicated.
std::optional<std::vector<uint32_t>> nearest_list(const Lists& lists, uint32_t camera_row, uint32_t camera_col,
                                                  double row_position, double col_position,
                                                  const std::optional<std::vector<uint32_t>>& extra) {
    const uint32_t row = std::min<uint32_t>(camera_row, 255), col = std::min<uint32_t>(camera_col, 255);
    std::optional<std::span<const uint32_t>> chosen;
    if (lists.size() == kCells) {
        for (uint32_t d = 1; d <= 8 && !chosen; ++d) {
            double best = 0;
            const uint32_t r0 = row > d ? row - d : 0, r1 = std::min<uint32_t>(row + d, 255);
            const uint32_t c0 = col > d ? col - d : 0, c1 = std::min<uint32_t>(col + d, 255);
            for (uint32_t r = r0; r <= r1; ++r) {
                for (uint32_t c = c0; c <= c1; ++c) {
                    const auto list = lists[r * 256 + c];
                    if (list.empty()) continue;
                    const double dx = c + 0.5 - col_position, dy = r + 0.5 - row_position;
                    const double dist = dx * dx + dy * dy;
                    // On equal distance the cell scanned first, with the lower row and then the
                    // lower column, is kept.
                    if (!chosen || dist < best) {
                        chosen = list;
                        best = dist;
                    }
                }
            }
        }
    }
    // Nullopt only when neither a list nor extra exists; otherwise the camera key is always
    // included.
    if (!chosen && !extra) return std::nullopt;
    std::vector<uint32_t> out;
    if (chosen) out.assign(chosen->begin(), chosen->end());
    if (extra) out.insert(out.end(), extra->begin(), extra->end());
    out.push_back(camera_row << 16 | camera_col);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---- Fades ----

uint8_t fade_byte(float fade) {
    // Zero, negative or NaN fades give 0, while any positive fade gives at least 1. For example,
    // 0.001 rounds to 0 and is raised to 1.
    if (!(fade > 0)) return 0;
    const float r = std::round(fade * 255.0f);
    const float c = std::clamp(r, 0.0f, 255.0f);
    return std::max<uint8_t>(static_cast<uint8_t>(c), 1);
}

void merge_backing(BackingSlot& slot, BackingResult result) {
    // Results not newer than the one already applied are dropped, and of the pending ones only the
    // newest stamp is kept.
    if (result.stamp <= slot.applied_stamp) return;
    if (!slot.pending || result.stamp > slot.pending->stamp) slot.pending = std::move(result);
}

// Combines the first and second tests into a verdict and the pass number that decided Backed. A
// first-test Backed wins with pass 1. Without a first test, the second alone decides. If the first
// test gave no Backed and there is no second, the result is Retest; otherwise the second's verdict
// stands, with pass 2 for Backed.
std::pair<BackingVerdict, uint8_t> fade_verdict(const BackingCounts& c, uint32_t threshold) {
    using V = BackingVerdict;
    if (c.area == 0) return {V::None, 0};
    std::optional<V> f, s;
    if (c.tested & 1) f = single_test(c.visible[0], c.sky[0], c.area, threshold);
    if (c.tested & 2) s = single_test(c.visible[1], c.sky[1], c.area, threshold);
    if (f == V::Backed) return {V::Backed, 1};
    if (!f) {
        if (s == V::Backed) return {V::Backed, 2};
        if (s == V::Floating) return {V::Floating, 0};
        return {V::Undecided, 0};
    }
    if (!s) return {V::Retest, 0};
    if (*s == V::Backed) return {V::Backed, 2};
    return {*s, 0};
}

VisStats main_pass(BackingSlot& slot, const VisInput& in, double time) {
    const size_t n = in.own.size();
    auto at = [](const Bytes& b, size_t s) -> uint8_t { return s < b.size() ? b[s] : 0; };
    VisStats st;
    double dt = 0;
    // When the slot size does not match the own set, all state restarts: fades begin at the own
    // state, pass is 2, and dt is 0.
    if (slot.visible.size() != n || slot.fade.size() != n) {
        slot.visible = in.own;
        slot.fade.assign(n, 0.0f);
        for (size_t s = 0; s < n; ++s) slot.fade[s] = in.own[s] ? 1.0f : 0.0f;
        slot.pass.assign(n, 2);
        slot.backed.assign(n, 0);
        slot.floating.assign(n, 0);
        slot.floating_since.assign(n, 0.0);
        slot.counts.assign(n, BackingCounts{});
        slot.accepted.assign(n, 0);
        slot.pending.reset();
        slot.last_time = time;
    } else {
        dt = advance_clock(slot.last_time, time);
    }
    if (slot.pending) {
        BackingResult result = std::move(*slot.pending);
        slot.pending.reset();
        slot.applied_stamp = result.stamp;
        st.result_applied = true;
        for (const auto& [s, counts] : result.statics) {
            if (s >= n) continue;
            slot.counts[s] = counts;
            std::pair<BackingVerdict, uint8_t> v{BackingVerdict::None, 0};
            // Own statics use only the first test, tagged with pass 1.
            if (in.own[s] == 1) {
                if ((counts.tested & 1) && counts.area != 0) {
                    v = {single_test(counts.visible[0], counts.sky[0], counts.area, in.threshold), 1};
                }
            } else {
                v = fade_verdict(counts, in.threshold);
            }
            switch (v.first) {
            case BackingVerdict::None: break;
            case BackingVerdict::Backed:
                // Counters saturate at 255.
                slot.backed[s] = static_cast<uint8_t>(std::min(slot.backed[s] + 1, 255));
                slot.floating[s] = 0;
                if (in.own[s] == 0) slot.pass[s] = v.second;
                break;
            case BackingVerdict::Floating:
                // floating_since records the time of the first Floating verdict in a run.
                if (slot.floating[s] == 0) slot.floating_since[s] = time;
                slot.floating[s] = static_cast<uint8_t>(std::min(slot.floating[s] + 1, 255));
                slot.backed[s] = 0;
                break;
            case BackingVerdict::Undecided: slot.backed[s] = 0; break;
            case BackingVerdict::Retest:
                if (in.own[s] == 0) slot.pass[s] = 2;
                break;
            }
        }
    }
    for (size_t s = 0; s < n; ++s) {
        const float distance = s < in.distances.size() ? in.distances[s] : 0.0f;
        // Own statics are always visible. A leaving one is set to pass 1; otherwise pass is 0 and
        // its floating run is cleared.
        if (in.own[s] == 1) {
            slot.visible[s] = 1;
            slot.accepted[s] = 0;
            if (at(in.leaving, s) == 1) {
                slot.pass[s] = 1;
            } else {
                slot.pass[s] = 0;
                slot.floating[s] = 0;
            }
            continue;
        }
        // A pass of 0 left from being own becomes 2 once the static is no longer own.
        if (slot.pass[s] == 0) slot.pass[s] = 2;
        const bool on_screen = at(in.on_screen, s) == 1, candidate = at(in.candidates, s) == 1;
        if (slot.visible[s] == 1 && !on_screen) {
            // Off screen, a visible static stays only while it is a candidate, backed, and not
            // floating.
            slot.visible[s] = candidate && slot.backed[s] != 0 && slot.floating[s] == 0;
        } else if (slot.visible[s] == 1) {
            // On screen, an accepted static survives a single Floating verdict or a floating run
            // under 1 time unit. Otherwise it is dropped only if it is floating and farther than
            // 8192, and is then recorded as a fadeout.
            const bool keep = slot.accepted[s] == 1 && (slot.floating[s] <= 1 || time - slot.floating_since[s] < 1.0);
            if (!keep && slot.floating[s] != 0 && distance > 8192.0f) {
                slot.visible[s] = 0;
                st.fadeouts.emplace_back(static_cast<uint32_t>(s), distance);
            }
        } else if (candidate && on_screen && slot.backed[s] > 1) {
            slot.visible[s] = 1;
            slot.accepted[s] = 1;
            ++st.extra;
        }
    }
    for (size_t s = 0; s < n; ++s) {
        const float target = slot.visible[s] ? 1.0f : 0.0f;
        // Only on-screen statics ease; off-screen ones jump straight to their target.
        slot.fade[s] = at(in.on_screen, s) == 1 ? approach(slot.fade[s], target, dt) : target;
    }
    for (size_t s = 0; s < n; ++s) {
        if (at(in.on_screen, s) != 1) continue;
        const float distance = s < in.distances.size() ? in.distances[s] : 0.0f;
        const bool drawn = slot.fade[s] > 0;
        if (in.own[s] == 1) {
            ++st.base;
            if (drawn) {
                st.far_own = std::max(st.far_own, distance);
                st.far_all = std::max(st.far_all, distance);
            }
            continue;
        }
        const bool candidate = at(in.candidates, s) == 1;
        st.cand += candidate;
        if (candidate) {
            const auto& c = slot.counts[s];
            const BackingVerdict v = fade_verdict(c, in.threshold).first;
            int k = static_cast<int>(v);
            // Undecided and Retest are counted in slot 3 when both visible counts are under half
            // the area, and in slot 4 otherwise.
            if (v == BackingVerdict::Undecided || v == BackingVerdict::Retest) {
                const bool low = uint64_t{c.visible[0]} * 2 < c.area && uint64_t{c.visible[1]} * 2 < c.area;
                k = low ? 3 : 4;
            }
            ++st.verdicts[k];
        }
        if (!drawn) continue;
        ++st.accepted;
        // Passes 0 and 1 read the first test's counts, and pass 2 the second's.
        const int k = slot.pass[s] <= 1 ? 0 : 1;
        const auto& c = slot.counts[s];
        if (shows_floating(c, k)) {
            if (slot.visible[s] == 1) {
                st.floating.emplace_back(static_cast<uint32_t>(s), distance, c.sky[k], c.visible[k]);
                st.floating_accepted += slot.accepted[s];
            } else {
                ++st.leaving;
            }
        }
        // A NaN distance is kept out of far_all.
        if (!std::isnan(distance)) st.far_all = std::max(st.far_all, distance);
    }
    return st;
}

FadeBytes fade_bytes(const BackingSlot& slot, const VisInput& in) {
    const size_t n = in.own.size();
    auto at = [](const Bytes& b, size_t s) -> uint8_t { return s < b.size() ? b[s] : 0; };
    FadeBytes out;
    out.fades.assign(n, 0);
    out.backing.assign(n, 0);
    for (size_t s = 0; s < n && s < slot.fade.size(); ++s) {
        out.fades[s] = fade_byte(slot.fade[s]);
        const bool on_screen = at(in.on_screen, s) == 1;
        uint8_t b = 0;
        if (in.own[s] == 1) {
            // A leaving own static gives 1, or 1 + 4 on screen.
            b = at(in.leaving, s) == 0 ? 0 : static_cast<uint8_t>(on_screen ? 1 + 4 : 1);
        } else if (slot.fade[s] > 0 || slot.visible[s] == 1) {
            const uint8_t g = std::clamp<uint8_t>(slot.pass[s], 1, 2);
            // Pass 1 on screen gives 5, pass 2 on screen gives 14, and off screen the pass alone.
            b = static_cast<uint8_t>(g + (on_screen ? (g == 1 ? 4 : 12) : 0));
        } else if (at(in.candidates, s) == 1 && on_screen) {
            b = 14;
        }
        out.backing[s] = b;
        if (b & (kBackingTest1 | kBackingTest2)) ++out.tested;
    }
    return out;
}

uint32_t pixel_threshold(const View& view, bool scale_switch) {
    if (!scale_switch) return 2;
    // For example, a scale product of 78643.2 gives 2. The result is clamped to 1–32, and NaN or
    // non-positive values give 1.
    const float x = std::round(std::fabs(view.projection.scale[0] * view.projection.scale[1]) / 78643.2f * 2.0f);
    uint32_t v = 0;
    if (std::isnan(x) || x <= 0) {
        v = 0;
    } else if (x >= 4294967295.0f) {
        v = 0xFFFFFFFFu;
    } else {
        v = static_cast<uint32_t>(x);
    }
    return v == 0 ? 1 : std::min<uint32_t>(v, 32);
}

std::vector<float> static_distances(const std::vector<scene::StaticMeta>& metas, const View& view) {
    std::vector<float> out(metas.size());
    for (size_t s = 0; s < metas.size(); ++s) {
        const auto& c = metas[s].center;
        const double dx = c[0] - view.eye[0], dy = c[1] - view.eye[1], dz = c[2] - view.eye[2];
        // Distance from the eye to the sphere's surface, floored at 0 when the eye is inside.
        out[s] = static_cast<float>(std::max(std::sqrt(dx * dx + dy * dy + dz * dz) - double{metas[s].radius}, 0.0));
    }
    return out;
}

void step_fades(StepFades& state, const Bytes& targets, const Bytes& on_screen) {
    // On a size change every fade snaps to its target and previous matches current, so the first
    // call interpolates nothing.
    if (state.current.size() != targets.size()) {
        state.current.resize(targets.size());
        for (size_t s = 0; s < targets.size(); ++s) state.current[s] = targets[s] ? 255 : 0;
        state.previous = state.current;
        return;
    }
    state.previous = state.current;
    for (size_t s = 0; s < targets.size(); ++s) {
        const uint8_t target = targets[s] ? 255 : 0;
        uint8_t& v = state.current[s];
        if (v == target) continue;
        if (s >= on_screen.size() || on_screen[s] != 1) {
            v = target;
        } else if (target > v) {
            // Moves 32 per call on screen: 200 rises to 232, while 230 clamps to 255.
            v = v >= 223 ? 255 : static_cast<uint8_t>(v + 32);
        } else {
            v = v < 32 ? 0 : static_cast<uint8_t>(v - 32);
        }
    }
}

Bytes interpolate_fades(const StepFades& state, bool in_between, float t) {
    // Blends only when in between and both arrays match. A change of more than 32, which only an
    // off-screen snap produces, shows current directly. For example, 64 to 96 at t=0.5 gives 80.
    if (!in_between || state.previous.size() != state.current.size()) return state.current;
    const float tc = std::clamp(t, 0.0f, 1.0f);
    Bytes out(state.current.size());
    for (size_t s = 0; s < out.size(); ++s) {
        const int d = int{state.current[s]} - int{state.previous[s]};
        if (d < -32 || d > 32) {
            out[s] = state.current[s];
        } else {
            const float v = std::round(static_cast<float>(state.previous[s]) + static_cast<float>(d) * tc);
            out[s] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
    }
    return out;
}

Bytes time_fades(TimeFades& state, const Bytes& targets, const Bytes& smooth, double time) {
    double dt = 0;
    if (state.values.size() != targets.size()) {
        state.values.resize(targets.size());
        for (size_t s = 0; s < targets.size(); ++s) state.values[s] = targets[s] ? 1.0f : 0.0f;
    } else if (state.has_time) {
        dt = time - state.time;
        if (!(dt > 0)) dt = 0;
        if (time > state.time) state.time = time;
    }
    if (!state.has_time) state.time = time;
    state.has_time = true;
    const size_t m = std::min(targets.size(), smooth.size());
    for (size_t s = 0; s < m; ++s) {
        const float target = targets[s] ? 1.0f : 0.0f;
        // Only statics marked smooth ease. Entries beyond the smooth array keep their previous
        // values.
        state.values[s] = smooth[s] == 1 ? approach(state.values[s], target, dt) : target;
    }
    Bytes out(state.values.size());
    for (size_t s = 0; s < out.size(); ++s) out[s] = fade_byte(state.values[s]);
    return out;
}

Bytes list_backing_bytes(const Bytes& fades, const VisInput& in) {
    Bytes out(fades.size(), 0);
    for (size_t s = 0; s < fades.size(); ++s) {
        if ((s < in.own.size() && in.own[s]) || fades[s] == 0) continue;
        // Drawn statics that are not own get 14 on screen and 2 off screen.
        out[s] = s < in.on_screen.size() && in.on_screen[s] ? 14 : 2;
    }
    return out;
}

VisStats list_stats(const Bytes& fades, const VisInput& in, const std::optional<BackingResult>& newest) {
    VisStats st;
    const size_t n = fades.size();
    auto at = [](const Bytes& b, size_t s) -> uint8_t { return s < b.size() ? b[s] : 0; };
    auto dist = [&](size_t s) { return s < in.distances.size() ? in.distances[s] : 0.0f; };
    for (size_t s = 0; s < n; ++s) {
        if (!at(in.on_screen, s)) continue;
        if (at(in.own, s)) {
            ++st.base;
            if (fades[s] > 0) {
                st.far_own = std::max(st.far_own, dist(s));
                st.far_all = std::max(st.far_all, dist(s));
            }
        } else {
            st.cand += at(in.candidates, s);
            if (fades[s] > 0) {
                ++st.accepted;
                st.far_all = std::max(st.far_all, dist(s));
            }
        }
    }
    st.result_applied = newest.has_value();
    if (newest) {
        for (const auto& [s, c] : newest->statics) {
            if (s >= n || fades[s] == 0 || !at(in.on_screen, s) || at(in.own, s)) continue;
            // Floating statics here come only from the newest result's second test.
            if (shows_floating(c, 1)) st.floating.emplace_back(s, dist(s), c.sky[1], c.visible[1]);
        }
    }
    return st;
}

}  // namespace qv::native::visibility

namespace qv::native::visibility {

void cell_check_log(const Lists& lists, const std::optional<std::vector<uint32_t>>& game_list, uint32_t row,
                    uint32_t col, uint64_t frame, uint32_t slot, sink::Sink& log) {
    // Does nothing unless the lists cover the grid, the cell is in range, and Info logging is on.
    if (lists.size() != kCells || row >= 256 || col >= 256 || !log.enabled(sink::Info)) return;
    const auto engine = lists[row * 256 + col];
    if (game_list) {
        if (std::ranges::equal(*game_list, engine)) return;
        log.write(sink::Info, fmt::format("native vis cell check: frame {} slot {}: camera cell ({}, {}) list differs "
                                          "from the engine's ({} / {} entries)",
                                          frame, slot, row, col, engine.size(), game_list->size()));
        return;
    }
    std::optional<uint32_t> nearest;
    for (uint32_t i = 0; i < kCells; ++i) {
        if (lists[i].empty()) continue;
        const uint32_t r = i >> 8, c = i & 255;
        // Distance is the larger of the row and column differences, so diagonal neighbours count
        // as 1.
        const uint32_t d = std::max(r > row ? r - row : row - r, c > col ? c - col : col - c);
        if (!nearest || d < *nearest) nearest = d;
    }
    log.write(sink::Info, fmt::format("native vis cell check: frame {} slot {}: camera cell ({}, {}) has no list "
                                      "(engine and here: {}), nearest cell with one {} cells away",
                                      frame, slot, row, col, engine.empty(), debugfmt::form(nearest)));
}

// Walks either the row/column pairs or the keys, as pairs_ chooses. It skips non-cell keys in key
// mode and cells with no statics. at_ advances before each check, so the next call resumes after
// the last cell returned.
std::optional<std::pair<uint16_t, uint16_t>> CellsWithStatics::next() {
    if (!index_) return std::nullopt;
    const size_t size = pairs_ ? cells_.size() : keys_.size();
    while (at_ < size) {
        uint32_t key;
        if (pairs_) {
            key = uint32_t{cells_[at_].first} << 16 | cells_[at_].second;
        } else {
            key = keys_[at_];
        }
        ++at_;
        if (!pairs_ && !is_cell(key)) continue;
        const auto it = index_->statics_by_cell.find(key);
        if (it != index_->statics_by_cell.end() && !it->second.empty()) {
            return std::pair{static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF)};
        }
    }
    return std::nullopt;
}

void CellsWithStatics::skip(size_t n) {
    // Stops early when the walk runs out.
    for (size_t i = 0; i < n && next(); ++i) {
    }
}

std::string cells_with_statics_text(CellsWithStatics cells) {
    std::string out;
    while (auto c = cells.next()) {
        if (!out.empty()) out += ' ';
        // Cells are written as "row,col" separated by spaces, giving an empty string when there
        // are none.
        out += fmt::format("{},{}", c->first, c->second);
    }
    return out;
}

}  // namespace qv::native::visibility
