/*
 * Turns per-view figures into log text for the native renderer. add_view folds one view's times,
 * counts and fade and backing bytes into a ViewStats. log_statistics, called after each view,
 * writes the averaged line once a period reaches five whole seconds, then zeroes the accumulators
 * and starts the next period at that view's submit start. The other functions build the
 * first-view, camera, probe and visibility lines from what they are given. log_first_view alone
 * keeps state, and only through the caller's flag.
 */
#include "view_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "debugfmt.hpp"

namespace qv::frame {
namespace {

// A float as i64: truncated, saturating at the ends, NaN as 0.
int64_t to_i64(double v) {
    // NaN maps to 0. The upper literal rounds to 2^63, the first double past int64's range, so
    // values at or beyond either end saturate instead of overflowing the cast. Anything inside
    // truncates toward zero, so -3.7 becomes -3.
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// A missing vector counts as zero matches, so a view without fades or backing adds nothing to
// those totals.
uint64_t count_if(const std::vector<uint8_t>* bytes, auto pred) {
    return bytes ? static_cast<uint64_t>(std::count_if(bytes->begin(), bytes->end(), pred)) : 0;
}

// Joins at most `most` items with single spaces. Callers print the full count separately, so the
// bracketed list can be shorter than that count.
std::string joined(const auto& items, size_t most, auto one) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < most; ++i) {
        if (i) out += ' ';
        out += one(items[i]);
    }
    return out;
}

}  // namespace

// A failed view adds one error and nothing else, so the later per-view averages divide only by
// views that drew.
void add_view(ViewStats& s, const ViewFigures& v) {
    if (!v.ok) {
        ++s.errors;
        return;
    }
    ++s.views;
    // Build runs from start to submit start and submit from submit start to end: times of 0, 0.002
    // and 0.003 give 2 ms and 1 ms.
    s.build += v.submit_start - v.start;
    s.submit += v.end - v.submit_start;
    s.draws += v.draws;
    s.triangles += v.triangles;
    // A static counts as drawn for any nonzero fade, and as fading only when its fade is strictly
    // between 0 and 255.
    s.drawn += count_if(v.fades, [](uint8_t f) { return f > 0; });
    s.fading += count_if(v.fades, [](uint8_t f) { return f > 0 && f < 255; });
    s.visibility += v.visibility;
    // Mask 12 keeps the bits worth 4 and 8. A byte of 1 or 2 is not counted, while 4, 8, 5 or 14
    // each count once.
    s.tested += count_if(v.backing, [](uint8_t b) { return (b & 12) != 0; });
    s.beyond_base += v.beyond_base;
    s.floating += v.floating;
}

void log_statistics(ViewStats& s, double view_start, double submit_start,
                    const std::function<std::optional<std::string>()>& dynamics, sink::Sink& log) {
    // The first call of a period, after construction or after a reset to a fresh ViewStats, opens
    // the period at that view's start.
    if (!s.period_start) s.period_start = view_start;
    const double period = submit_start - *s.period_start;
    // trunc(period) > 4 needs at least 5.0 s, so 4.99 truncates to 4 and waits. The negated form
    // also returns on NaN. With no successful views nothing is written and nothing resets, so
    // errors keep accumulating into a later line.
    if (!(std::trunc(period) > 4) || s.views == 0) return;
    if (log.enabled(sink::Info)) {
        // Every average divides by successful views only, and seconds are multiplied by 1000 to
        // print milliseconds.
        const double n = static_cast<double>(s.views);
        log.write(sink::Info,
                  fmt::format("native renderer: {} views in {:.1f} s; per view: build {:.3f} ms (visibility {:.3f}), "
                              "submit {:.3f} ms, {:.0f} draws, {:.0f} triangles, {:.0f} statics drawn ({:.1f} fading, "
                              "{:.1f} beyond the base, {:.1f} tested, {:.2f} floating); {} errors",
                              s.views, period, s.build / n * 1000, s.visibility / n * 1000, s.submit / n * 1000,
                              static_cast<double>(s.draws) / n, static_cast<double>(s.triangles) / n,
                              static_cast<double>(s.drawn) / n, static_cast<double>(s.fading) / n,
                              static_cast<double>(s.beyond_base) / n, static_cast<double>(s.tested) / n,
                              static_cast<double>(s.floating) / n, s.errors));
    }
    // Dynamics are asked only when a line is due and INFO is on. An empty function or a nullopt
    // text writes no dynamics line.
    if (dynamics && log.enabled(sink::Info)) {
        if (auto text = dynamics()) log.write(sink::Info, "native dynamics: " + *text);
    }
    // The reset happens whether or not INFO was on. The next period starts at this view's submit
    // start, not at the next view's start, so the time between the two still falls inside a
    // period.
    s = ViewStats{};
    s.period_start = submit_start;
}

// A null request means a view without cells. The list size appears only when the request carries a
// list.
std::string cells_text(const visibility::ViewRequest* r) {
    if (!r) return "none (objects only)";
    const std::string list = r->list ? fmt::format("list of {}", r->list->size()) : "no list";
    return fmt::format("{} in the box rows {}+{} cols {}+{}", list, r->box_row, r->box_rows, r->box_col, r->box_cols);
}

void log_first_view(bool& logged, const FirstView& f, sink::Sink& log) {
    if (logged) return;
    // The flag is set before the level and view checks. A first view that is not logged, because
    // INFO is off or there is no view, still uses up the scene's one chance.
    logged = true;
    if (!log.enabled(sink::Info) || !f.view) return;
    // Missing fades read as an empty vector, giving "statics drawn 0 of 0", and a missing camera
    // prints a default GameCamera.
    const auto& fades = f.fades ? *f.fades : std::vector<uint8_t>{};
    const auto drawn = std::count_if(fades.begin(), fades.end(), [](uint8_t b) { return b > 0; });
    log.write(sink::Info,
              fmt::format("native renderer: first view (slot {}{}): camera {} -> eye {}, projection {}, viewport {}, "
                          "far distance {}, cells {}; statics drawn {} of {}",
                          f.slot, f.view->mirror ? ", mirror" : "",
                          native::describe(f.camera ? *f.camera : native::GameCamera{}), debugfmt::form(f.view->eye),
                          native::describe(f.view->projection), debugfmt::form(f.view->viewport), f.far_distance,
                          cells_text(f.request), drawn, fades.size()));
}

bool camera_log_due(uint32_t period, uint32_t slot, bool in_between, uint64_t frame) {
    return period > 0 && slot == 0 && !in_between && frame % period == 0;
}

std::string camera_line(uint64_t frame, const native::View& v) {
    // Cells are 8192 units wide (shift by 13), with the origin moved by 2^20; the row comes from z
    // and the column from x. Eye x 8192.4 truncates to 8192, plus 1048576 gives 1056768, and
    // shifting gives 129. Nothing clamps: z -1048577 gives -1, which the arithmetic shift keeps at
    // -1.
    const int64_t row = (to_i64(v.eye[2]) + 1048576) >> 13;
    const int64_t col = (to_i64(v.eye[0]) + 1048576) >> 13;
    // The printed forward vector is the rotation's third row, elements 6 to 8.
    return fmt::format("native cam frame {}: eye [{:.0f}, {:.0f}, {:.0f}] cell ({}, {}) forward [{:.2f}, {:.2f}, {:.2f}]",
                       frame, v.eye[0], v.eye[1], v.eye[2], row, col, v.rotation[6], v.rotation[7], v.rotation[8]);
}

std::vector<std::string> probe_lines(uint64_t frame, const native::View& v,
                                     const std::vector<scene::StaticMeta>& metas, const std::vector<uint8_t>& fades) {
    const auto& r = v.rotation;
    // The rotation's three rows, regrouped so the header line prints them as a 3x3 array.
    const std::array<std::array<float, 3>, 3> rows{{{r[0], r[1], r[2]}, {r[3], r[4], r[5]}, {r[6], r[7], r[8]}}};
    std::vector<std::string> out;
    out.push_back(fmt::format("native probe frame {}: camera eye {} rows {}", frame, debugfmt::form(v.eye),
                              debugfmt::form(rows)));
    const auto& p = v.projection;
    // Only indexes present in both vectors are probed, so a short fades vector limits how many
    // statics get a line.
    for (size_t i = 0; i < std::min(metas.size(), fades.size()); ++i) {
        const auto& m = metas[i];
        const std::array<double, 3> d{m.center[0] - v.eye[0], m.center[1] - v.eye[1], m.center[2] - v.eye[2]};
        std::array<double, 3> vv{};
        // Each view coordinate is one rotation row dotted with the offset from eye to centre, in
        // double precision.
        for (int k = 0; k < 3; ++k) vv[k] = double{r[3 * k]} * d[0] + double{r[3 * k + 1]} * d[1] + double{r[3 * k + 2]} * d[2];
        const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // A distance of exactly 30000 still passes, while 30000.5 is skipped.
        if (dist > 30000.0) continue;
        std::string screen = "None";
        // Only points more than one unit in front of the eye are projected, as center plus scale
        // times x/z. (0, 0, 30000) with center (320, 240) lands at (320, 240); points behind or at
        // the eye print None.
        if (vv[2] > 1.0) {
            screen = fmt::format("Some(({}, {}))", debugfmt::number(p.center[0] + p.scale[0] * vv[0] / vv[2]),
                                 debugfmt::number(p.center[1] + p.scale[1] * vv[1] / vv[2]));
        }
        out.push_back(fmt::format("native probe frame {}: static {} cell ({}, {}) grounded {} radius {:.0f} dist {:.0f} "
                                  "view ({:.0f}, {:.0f}, {:.0f}) screen {} fade {}",
                                  frame, i, m.cell_row, m.cell_col, m.grounded, m.radius, dist, vv[0], vv[1], vv[2],
                                  screen, fades[i]));
    }
    return out;
}

std::string vis_line(uint64_t frame, uint32_t slot, const native::visibility::VisStats& s, uint32_t tested,
                     bool own_list_used, bool game_own_list) {
    // With no fadeouts the nearest distance stays infinite and prints as inf.
    float nearest = std::numeric_limits<float>::infinity();
    for (const auto& [st, d] : s.fadeouts) nearest = std::min(nearest, d);
    // Only the first six floating and fadeout entries are listed, floating ones as
    // index@distance:a/b. The counts before the brackets are the full sizes.
    const std::string floating = joined(s.floating, 6, [](const auto& f) {
        return fmt::format("{}@{:.0f}:{}/{}", std::get<0>(f), std::get<1>(f), std::get<2>(f), std::get<3>(f));
    });
    const std::string fadeouts =
        joined(s.fadeouts, 6, [](const auto& f) { return fmt::format("{}@{:.0f}", f.first, f.second); });
    return fmt::format("native vis: frame {} slot {} base {} cand {} tested {} extra {} accepted {} floating {} [{}] "
                       "fadeouts {} [{}] far {:.0f} {:.0f} own {} floating_accepted {} verdicts {} leaving {} "
                       "nearest_fadeout {:.0f} cell_list {}",
                       frame, slot, s.base, s.cand, tested, s.extra, s.accepted, s.floating.size(), floating,
                       s.fadeouts.size(), fadeouts, s.far_own, s.far_all, own_list_used, s.floating_accepted,
                       debugfmt::form(s.verdicts), s.leaving, nearest, game_own_list);
}

std::string vis_edit_cell_line(uint64_t frame, uint32_t row, uint32_t col, const std::string& list_cells,
                               const std::string& road_cells) {
    return fmt::format("native vis edit cell: frame {} cell ({}, {}) list [{}] road extension [{}]", frame, row, col,
                       list_cells, road_cells);
}

EditCounts edit_counts(bool list, const std::vector<uint8_t>& targets, const std::vector<uint8_t>& on_screen,
                       const std::vector<uint8_t>& fades, const std::vector<uint8_t>& designers) {
    EditCounts c;
    c.list = list;
    const auto at = [](const std::vector<uint8_t>& bytes, size_t i) { return i < bytes.size() && bytes[i] != 0; };
    // Walks the longest of the four vectors; at() reads a shorter vector as 0 past its end, so
    // missing entries count as not set.
    const size_t n = std::max({targets.size(), on_screen.size(), fades.size(), designers.size()});
    // Targets {0,0,1,0,1}, on_screen {1,1,1,0,0}, fades {0,40,255,255,0} and designers {1,1,0,0,0}
    // give targets 2, onscreen 1, drawn 3, drawn_onscreen 2, fading 1, designers 2 and
    // designers_onscreen 2.
    for (size_t i = 0; i < n; ++i) {
        const bool screen = at(on_screen, i), drawn = at(fades, i);
        c.targets += at(targets, i);
        c.onscreen += at(targets, i) && screen;
        c.drawn += drawn;
        c.drawn_onscreen += drawn && screen;
        // fades[i] is read only when drawn is true, which already means i is inside fades. A fade
        // of 40 counts as fading, 255 does not.
        c.fading += drawn && fades[i] != 255;
        c.designers += at(designers, i);
        c.designers_onscreen += at(designers, i) && screen;
    }
    // Compares the whole vectors, not the counts. A different length, or a value of 2 against 1,
    // makes them differ even when every count matches.
    c.same_as_designers = targets == designers;
    return c;
}

// fmt prints the bools as true and false.
std::string vis_edit_line(uint64_t frame, uint32_t slot, uint32_t row, uint32_t col, const EditCounts& c,
                          bool game_own_list) {
    return fmt::format("native vis edit: frame {} slot {} cell ({}, {}) list {} targets {} onscreen {} drawn {} "
                       "drawn_onscreen {} fading {} designers {} designers_onscreen {} same_as_designers {} own_list {}",
                       frame, slot, row, col, c.list, c.targets, c.onscreen, c.drawn, c.drawn_onscreen, c.fading,
                       c.designers, c.designers_onscreen, c.same_as_designers, game_own_list);
}

}  // namespace qv::frame
