// What the native path tells about itself in the log: the view statistics accumulated over a
// period of a few seconds and their line, the first view of a scene, and the per-view camera,
// probe and visibility lines switched on by the QV_NATIVE_* variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cell_lists.hpp"
#include "frame_data.hpp"
#include "native_visibility.hpp"
#include "scene.hpp"
#include "sink.hpp"

namespace qv::frame {

// Twelve accumulators, zeroed by every scene build and after every statistics line.
struct ViewStats {
    uint64_t views = 0;
    double build = 0;   // s
    double submit = 0;  // s
    uint64_t draws = 0;
    uint64_t triangles = 0;
    uint64_t errors = 0;
    uint64_t drawn = 0;
    uint64_t fading = 0;
    double visibility = 0;  // s
    uint64_t tested = 0;
    uint64_t beyond_base = 0;
    uint64_t floating = 0;
    std::optional<double> period_start;  // s; absent after a scene build
};

// What one view adds. Times are in seconds on one clock.
struct ViewFigures {
    bool ok = true;  // drawn without error; false adds one error and nothing else
    double start = 0, submit_start = 0, end = 0;
    uint64_t draws = 0, triangles = 0;
    double visibility = 0;
    const std::vector<uint8_t>* fades = nullptr;    // static fades
    const std::vector<uint8_t>* backing = nullptr;  // backing bytes
    uint64_t beyond_base = 0;                       // VisStats::extra
    uint64_t floating = 0;                          // the floating list's length
};

void add_view(ViewStats& stats, const ViewFigures& view);

// After every view that reached the backend: the statistics line once the period is over 4
// whole seconds, then "native dynamics: {}" when the dynamics give a text, then a new period.
// dynamics: the dynamics pass's summary (absent without a model set); asked only when due.
void log_statistics(ViewStats& stats, double view_start, double submit_start,
                    const std::function<std::optional<std::string>()>& dynamics, sink::Sink& log);

// The first view of a scene, logged once: `logged` is set even when INFO is off.
struct FirstView {
    uint32_t slot = 0;
    const native::GameCamera* camera = nullptr;
    const native::View* view = nullptr;
    int32_t far_distance = 0;
    const visibility::ViewRequest* request = nullptr;  // none: a view without request
    const std::vector<uint8_t>* fades = nullptr;
};
void log_first_view(bool& logged, const FirstView& first, sink::Sink& log);
std::string cells_text(const visibility::ViewRequest* request);

// QV_NATIVE_CAMLOG: slot 0, not in-between, frames that are a multiple of the period (a
// period of 0 logs nothing).
bool camera_log_due(uint32_t period, uint32_t slot, bool in_between, uint64_t frame);
std::string camera_line(uint64_t frame, const native::View& view);

// QV_NATIVE_PROBE: the eye line, then one line per static within 30000 units of the eye.
std::vector<std::string> probe_lines(uint64_t frame, const native::View& view,
                                     const std::vector<scene::StaticMeta>& metas, const std::vector<uint8_t>& fades);

// QV_NATIVE_VIS_LOG: the backing or lists path's summary of a race view.
std::string vis_line(uint64_t frame, uint32_t slot, const native::visibility::VisStats& stats, uint32_t tested,
                     bool own_list_used, bool game_own_list);

// QV_NATIVE_VIS_LOG on the edited path (visibility edits in force), slot 0, when the slot makes
// its edited list for a first or another camera cell: "native vis edit cell: frame {} cell ({},
// {}) list [{}] road extension [{}]" with the cells of the edited list and of the road extension
// that hold statics ("row,column" joined by one space).
std::string vis_edit_cell_line(uint64_t frame, uint32_t row, uint32_t col, const std::string& list_cells,
                               const std::string& road_cells);

// The edited path's statics of one view: its targets, those the game's own list places in its
// box ("designers"), and the fades.
struct EditCounts {
    bool list = false;  // the edits gave a list for the camera cell
    uint64_t targets = 0, onscreen = 0;
    uint64_t drawn = 0, drawn_onscreen = 0, fading = 0;
    uint64_t designers = 0, designers_onscreen = 0;
    bool same_as_designers = false;  // the targets are the designers' statics
    bool operator==(const EditCounts&) const = default;
};
EditCounts edit_counts(bool list, const std::vector<uint8_t>& targets, const std::vector<uint8_t>& on_screen,
                       const std::vector<uint8_t>& fades, const std::vector<uint8_t>& designers);
// QV_NATIVE_VIS_LOG on the edited path, views that are not in-between: "native vis edit: frame {}
// slot {} cell ({}, {}) list {} targets {} onscreen {} drawn {} drawn_onscreen {} fading {}
// designers {} designers_onscreen {} same_as_designers {} own_list {}".
std::string vis_edit_line(uint64_t frame, uint32_t slot, uint32_t row, uint32_t col, const EditCounts& counts,
                          bool game_own_list);

}  // namespace qv::frame
