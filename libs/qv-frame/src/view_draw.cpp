/*
 * Makes the view-drawing decisions that only need game data already read: the slot a camera
 * belongs to, the slot clock, the camera's cell, and the race visibility. race_visibility takes
 * one of three paths. The edited path runs when visibility edits and time fades are given. The
 * backing path runs the main pass over the slot's backing state, and the lists path steps and
 * interpolates the slot's fades. take_backing_results feeds arriving GPU results into the same
 * RaceVis, which keeps each slot's last own list, newest raw result and step fades between views.
 */
#include "view_draw.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "debugfmt.hpp"

namespace qv::frame {

namespace vis = native::visibility;

std::optional<uint32_t> slot_of_camera(const std::array<uint32_t, 3>& records, uint32_t camera_pointer) {
    for (uint32_t s = 0; s < 3; ++s) {
        // Records below 0x10000 are skipped, and the 64-bit sum stops a record near 2^32 from
        // wrapping onto a small pointer.
        if (records[s] >= 0x10000 && uint64_t{records[s]} + kCameraView == camera_pointer) return s;
    }
    return std::nullopt;
}

// Example: at count 4, an in-between view with t 0.25 sets the mark to 4 and gets 3.25. The next
// regular views count 5 and 6 and get 4 and 5, because the mark is within two counts; count 7 gets
// 7.
double advance_slot_clock(SlotCounter& c, bool in_between, std::optional<float> t) {
    if (in_between) {
        c.marked = true;
        c.mark = c.count;
        return static_cast<double>(c.count) - 1.0 + static_cast<double>(t.value_or(1.0f));
    }
    ++c.count;
    const bool recent = c.marked && c.mark + 2 >= c.count;
    return static_cast<double>(c.count) - (recent ? 1.0 : 0.0);
}

uint32_t camera_cell(double coordinate) {
    // Anything beyond +-2^40 lands outside the grid either way; clamping first keeps the sum in range.
    constexpr double kLimit = 1099511627776.0;
    // Truncation toward zero puts -0.5 in cell 128, and the clamp sends any negative sum to cell
    // 0.
    const int64_t whole = std::isnan(coordinate) ? 0 : static_cast<int64_t>(std::clamp(coordinate, -kLimit, kLimit));
    return static_cast<uint32_t>(std::clamp<int64_t>((whole + 1048576) >> 13, 0, 255));
}

size_t take_backing_results(RaceVis& v, std::vector<native::BackingResult> results, bool lists_path) {
    size_t taken = 0;
    for (auto& r : results) {
        // view_stamp puts the slot in the stamp's low two bits; a value of 3 names no slot, so
        // that result is dropped and not counted.
        const uint32_t slot = static_cast<uint32_t>(r.stamp & 3);
        if (slot == 3) continue;
        ++taken;
        if (lists_path) {
            auto& kept = v.slots[slot].raw_result;
            // Stamps grow with the view counter, so the larger stamp is the newer result and an
            // older arrival is dropped.
            if (!kept || r.stamp > kept->stamp) kept = std::move(r);
        } else {
            vis::merge_backing(v.backing[slot], std::move(r));
        }
    }
    return taken;
}

RaceVisResult race_visibility(RaceVis& v, const RaceVisInput& in) {
    // All five pointers are dereferenced, so index, metas, lists, request and view must all be
    // set.
    const auto& index = *in.index;
    const auto& metas = *in.metas;
    const auto& lists = *in.lists;
    const auto& view = *in.view;
    const size_t n = metas.size();
    auto& slot = v.slots[in.slot];
    RaceVisResult out;

    const uint32_t row = camera_cell(in.camera[2]), col = camera_cell(in.camera[0]);
    // This is a copy, so substituting an own list never changes the caller's request.
    visibility::ViewRequest request = *in.request;
    if (in.edits && in.time_fades) {
        // The edited path: the edited list of the camera cell in the request's box, or the game's
        // own list (the nearest one when it gave none); fades over time, no GPU test.
        if (request.own_list) slot.last_list = request.own_list;
        vis::Bytes targets;
        // When edited is set and its optional holds a list, that list alone decides the targets,
        // within the request's box.
        if (in.edited && *in.edited) {
            targets = vis::statics_in_sorted_box(index, n, **in.edited, request.box_row, request.box_col,
                                                 request.box_rows, request.box_cols);
        } else {
            if (!request.own_list) {
                request.own_list = vis::nearest_list(lists, row, col, cell_position(in.camera[2]),
                                                     cell_position(in.camera[0]), slot.last_list);
            }
            targets = vis::statics_in_own_box(index, n, request);
        }
        out.own_list_used = request.own_list.has_value();
        const auto on_screen = vis::statics_on_screen(metas, n, view, in.extension);
        out.fades = vis::time_fades(*in.time_fades, targets, on_screen, in.clock);
        if (in.edit_counts) {
            // The designers' statics: those the game's own list (as the game gave it) places in its box.
            const auto designers = vis::statics_in_own_box(index, n, *in.request);
            out.edit = edit_counts(in.edited && *in.edited, targets, on_screen, out.fades, designers);
        }
        return out;
    }
    // Here the lists path keeps a missing own list missing; the backing path substitutes the
    // slot's last list when nolist_last is set, and the nearest list otherwise.
    if (request.own_list) {
        slot.last_list = request.own_list;
    } else if (!in.lists_path) {
        if (in.nolist_last) {
            request.own_list = slot.last_list;
        } else {
            request.own_list = vis::nearest_list(lists, row, col, cell_position(in.camera[2]),
                                                 cell_position(in.camera[0]), slot.last_list);
        }
    }
    out.own_list_used = request.own_list.has_value();

    vis::VisInput input;
    input.own = vis::statics_in_own_box(index, n, request);
    input.candidates = vis::visible_cells(index, n, request, lists, view, in.extension);
    // Removes from the candidates each static that is already in the own box (own byte 1).
    for (size_t i = 0; i < n; ++i) input.candidates[i] &= static_cast<uint8_t>(input.own[i] ^ 1);
    // The lists path has no leaving statics, so every byte is zero.
    input.leaving = in.lists_path ? vis::Bytes(n, 0) : vis::leaving_statics(index, input.own, n, row, col, lists);
    input.on_screen = vis::statics_on_screen(metas, n, view, in.extension);
    input.distances = vis::static_distances(metas, view);
    input.threshold = vis::pixel_threshold(view, in.vis_scale);

    // On the backing path, the main pass updates the slot's backing state, and the fade bytes are
    // then read from that state.
    if (!in.lists_path) {
        auto& backing = v.backing[in.slot];
        out.stats = vis::main_pass(backing, input, in.clock);
        auto bytes = vis::fade_bytes(backing, input);
        out.fades = std::move(bytes.fades);
        out.backing = std::move(bytes.backing);
        out.tested = bytes.tested;
        return out;
    }

    // Captures the fades as they stood before this view, before step_fades changes slot.step.
    const vis::Bytes before = vis::interpolate_fades(slot.step, false, 0.0f);
    // Only regular views step the fades; in-between views only interpolate at t.
    if (!in.in_between) {
        const auto targets =
            vis::statics_in_view(index, metas, n, request, view, in.extension, in.grounded && !in.original);
        vis::step_fades(slot.step, targets, input.on_screen);
    }
    out.fades = vis::interpolate_fades(slot.step, in.in_between, in.t.value_or(1.0f));
    out.backing = vis::list_backing_bytes(out.fades, input);
    out.stats = vis::list_stats(out.fades, input, slot.raw_result);
    // Fadeouts are rebuilt on a step only when the static count has not changed: each on-screen
    // static that was at 255 before and is not at 255 now.
    if (!in.in_between && before.size() == slot.step.current.size()) {
        out.stats.fadeouts.clear();
        for (size_t i = 0; i < before.size() && i < n; ++i) {
            if (input.on_screen[i] && before[i] == 255 && slot.step.current[i] != 255) {
                out.stats.fadeouts.emplace_back(static_cast<uint32_t>(i), input.distances[i]);
            }
        }
    }
    // Counts the backing bytes that have bit 2 or bit 3 set.
    out.tested = static_cast<uint32_t>(
        std::count_if(out.backing.begin(), out.backing.end(), [](uint8_t b) { return (b & 12) != 0; }));
    return out;
}

std::string view_failed_line(uint32_t slot, const std::string& error) {
    return fmt::format("native renderer: drawing view {} failed: {}", slot, error);
}

std::string viewport_refused_line(uint32_t slot, const std::array<float, 4>& viewport) {
    return fmt::format("native renderer: view {} has a viewport beyond Direct3D's bounds ({}); the game draws such "
                       "views",
                       slot, debugfmt::form(viewport));
}

std::string scene_given_up_line(uint32_t failures) {
    return fmt::format(
        "native renderer: {} views in a row failed to draw; the Glide path draws this race until its scene is built "
        "again",
        failures);
}

}  // namespace qv::frame
