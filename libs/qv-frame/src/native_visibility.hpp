// Which statics a native view draws and how far faded: the per-scene index of statics by world
// cell, the per-view selections (cells the game lists, cells the view reaches through their own
// lists, statics in the frustum, statics a step of the camera could lose), and the fades driven
// by the GPU backing test. Selections are one byte per static, in static order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/render_backend.hpp"
#include "cell_lists.hpp"
#include "frame_data.hpp"
#include "scene.hpp"
#include "sink.hpp"

namespace qv::native::visibility {

using Bytes = std::vector<uint8_t>;
using Lists = qv::visibility::CellListSet;
using qv::visibility::ViewRequest;

struct CellSphere {
    std::array<double, 3> center{};
    float radius = 0;
};

struct StaticCellIndex {
    std::unordered_map<uint32_t, std::vector<uint32_t>> statics_by_cell;  // key row << 16 | column
    std::unordered_map<uint32_t, CellSphere> cell_spheres;
    std::vector<uint32_t> grounded;
};

struct VisPlanes {
    std::array<std::array<double, 4>, 6> planes{};  // left, right, top, bottom, near, far
    std::array<double, 3> eye{};
    std::array<double, 9> rotation{};
};

StaticCellIndex index_statics_by_cell(const std::vector<scene::StaticMeta>& metas);
VisPlanes view_planes(const View& view, float extension);
bool sphere_in_view(const VisPlanes& planes, const std::array<double, 3>& center, float radius);
std::array<double, 3> rotate(const std::array<double, 9>& rows, const std::array<double, 3>& v);

Bytes visible_cells(const StaticCellIndex& index, size_t n, const ViewRequest& request, const Lists& lists,
                    const View& view, float extension);
Bytes statics_in_own_box(const StaticCellIndex& index, size_t n, const ViewRequest& request);
Bytes statics_in_sorted_box(const StaticCellIndex& index, size_t n, const std::vector<uint32_t>& keys,
                            uint32_t box_row, uint32_t box_col, uint32_t box_rows, uint32_t box_cols);
Bytes statics_in_view(const StaticCellIndex& index, const std::vector<scene::StaticMeta>& metas, size_t n,
                      const ViewRequest& request, const View& view, float extension, bool grounded);
Bytes statics_on_screen(const std::vector<scene::StaticMeta>& metas, size_t n, const View& view, float extension);
Bytes leaving_statics(const StaticCellIndex& index, const Bytes& source, size_t n, uint32_t camera_row,
                      uint32_t camera_col, const Lists& lists);
std::vector<uint32_t> statics_of_cell(const StaticCellIndex& index, uint32_t row, uint32_t col);
std::optional<std::vector<uint32_t>> nearest_list(const Lists& lists, uint32_t camera_row, uint32_t camera_col,
                                                  double row_position, double col_position,
                                                  const std::optional<std::vector<uint32_t>>& extra);

// QV_NATIVE_VIS_CELLCHECK: compares the game's list for the view with the camera cell's entry in
// the system's copy, or tells how far the nearest cell with a list is. At INFO, only with the
// complete lists and a camera cell inside the grid.
void cell_check_log(const Lists& lists, const std::optional<std::vector<uint32_t>>& game_list, uint32_t camera_row,
                    uint32_t camera_col, uint64_t frame, uint32_t slot, sink::Sink& log);

// The cells of a list (CellKey words, or row and column pairs) that hold statics, in list order,
// as (row, column). Words that are not cells are passed over; without an index nothing is given.
class CellsWithStatics {
public:
    CellsWithStatics(const StaticCellIndex* index, std::span<const uint32_t> keys) : index_(index), keys_(keys) {}
    CellsWithStatics(const StaticCellIndex* index, std::span<const std::pair<uint16_t, uint16_t>> cells)
        : index_(index), cells_(cells), pairs_(true) {}
    std::optional<std::pair<uint16_t, uint16_t>> next();
    // Passes over the next n cells that hold statics.
    void skip(size_t n);

private:
    const StaticCellIndex* index_;
    std::span<const uint32_t> keys_;
    std::span<const std::pair<uint16_t, uint16_t>> cells_;
    bool pairs_ = false;
    size_t at_ = 0;
};
// The cells that hold statics as "row,column" joined by one space.
std::string cells_with_statics_text(CellsWithStatics cells);

// ---- Fades and the backing verdicts ----

enum class BackingVerdict : uint8_t { None = 0, Backed = 1, Floating = 2, Undecided = 3, Retest = 4 };

struct BackingSlot {
    std::optional<double> last_time;
    std::optional<BackingResult> pending;
    uint64_t applied_stamp = 0;
    Bytes visible;
    std::vector<float> fade;
    Bytes pass;
    Bytes backed;
    Bytes floating;
    std::vector<double> floating_since;
    std::vector<BackingCounts> counts;
    Bytes accepted;
};
using BackingSlots = std::array<BackingSlot, 3>;

struct VisInput {
    Bytes own, leaving, candidates, on_screen;
    std::vector<float> distances;
    uint32_t threshold = 2;
};

struct VisStats {
    std::vector<std::tuple<uint32_t, float, uint32_t, uint32_t>> floating;  // static, distance, sky, visible
    std::vector<std::pair<uint32_t, float>> fadeouts;
    uint32_t base = 0, cand = 0, accepted = 0, floating_accepted = 0, leaving = 0, extra = 0;
    std::array<uint32_t, 5> verdicts{};
    float far_own = 0, far_all = 0;
    bool result_applied = false;
};

struct StepFades {
    Bytes previous, current;
};
struct TimeFades {
    bool has_time = false;
    double time = 0;
    std::vector<float> values;
};

struct FadeBytes {
    Bytes fades, backing;
    uint32_t tested = 0;
};

void merge_backing(BackingSlot& slot, BackingResult result);
// The verdict and the test (1 or 2) that found the static backed.
std::pair<BackingVerdict, uint8_t> fade_verdict(const BackingCounts& counts, uint32_t threshold);
VisStats main_pass(BackingSlot& slot, const VisInput& input, double time);
FadeBytes fade_bytes(const BackingSlot& slot, const VisInput& input);
// scale_switch: QV_NATIVE_VIS_SCALE (on unless "0").
uint32_t pixel_threshold(const View& view, bool scale_switch = true);
std::vector<float> static_distances(const std::vector<scene::StaticMeta>& metas, const View& view);
void step_fades(StepFades& state, const Bytes& targets, const Bytes& on_screen);
Bytes interpolate_fades(const StepFades& state, bool in_between, float t);
Bytes time_fades(TimeFades& state, const Bytes& targets, const Bytes& smooth, double time);
Bytes list_backing_bytes(const Bytes& fades, const VisInput& input);
VisStats list_stats(const Bytes& fades, const VisInput& input, const std::optional<BackingResult>& newest);
// A fade 0..1 as its byte: 0 at or below 0, else round(fade x 255) in f32, at least 1.
uint8_t fade_byte(float fade);

}  // namespace qv::native::visibility
