// The near-geometry check's files: one tab-separated summary row per frame in
// near_summary.tsv (appended, a header line after each installation), the frame's
// misprediction messages in the log, and near_{frame}.tsv with one row per dumped polygon.
// Names from game memory are quoted so that a tab, quote or line break can't break a row.
#pragma once

#include <string>
#include <string_view>

#include "near_check.hpp"

namespace qv::nearcheck {

inline constexpr std::string_view kSummaryHeader =
    "frame\tparts_plain\tparts_near\tparts_far\tkept\tclipped\tclip_rejected\tback\tside\tbehind\tnative_area\tgame_"
    "area\toverlap\tnative_only_kept\tnative_only_clipped\tnative_only_rejected\tnative_only_back\tnative_only_side\t"
    "native_only_behind\tgame_only_kept\tgame_only_clipped\tgame_only_rejected\tgame_only_back\tgame_only_side\tgame_"
    "only_behind\toverflow_x\twrap_y\tmispredicted\toverflow_polys\toverflow_game_only\tcull_z_mean\tcull_z_min\tcull_"
    "z_max\tcull_xy_max\tbehind_eye\tbehind_eye_area\n";
inline constexpr std::string_view kDumpHeader =
    "frame\tobject\tname\tslot\tpath\trecord\tmaterial\tn\td\tdecision\tback\tfront\tnative_area\tgame_area\toverlap\t"
    "engine_view\tpacked\tfloat_view\tnative_poly\tgame_poly\n";

// The summary row of a frame's counters.
std::string summary_row(uint64_t frame, const NearCounters& c);

struct DumpRow {
    uint64_t frame = 0;
    uint32_t object = 0;
    std::string name;
    uint32_t slot = 0;
    ClipPath path = ClipPath::Plain;
    uint32_t record = 0, material = 0;
    uint32_t n = 0;
    int32_t d = 0;
    ClipDecision decision = ClipDecision::Kept;
    bool back = false, front = false;
    double native_area = 0, game_area = 0, overlap = 0;
    std::vector<std::array<int32_t, 3>> engine_view;
    std::vector<uint32_t> packed;
    std::vector<std::array<double, 3>> float_view;
    Polygon native_poly, game_poly;
};
std::string dump_row(const DumpRow& row);

// Writes the pending frame's row, messages and dump file, and starts the next frame's counters
// from zero; nothing when no frame (or frame 0) is pending.
void write_summary(NearCheck& state, sink::Sink& log);

}  // namespace qv::nearcheck
