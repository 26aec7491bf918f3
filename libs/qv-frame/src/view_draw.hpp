// The decisions of drawing one game view natively that do not touch the running game: the view
// slot, the slot clock and the stamp, the camera's world cell, the race visibility of a view
// (the GPU backing results taken in, the lists path or the backing path with their fades), and
// the count of failed views after which a race is left to the Glide path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cell_lists.hpp"
#include "frame_data.hpp"
#include "native_visibility.hpp"
#include "scene.hpp"
#include "sink.hpp"
#include "view_stats.hpp"

namespace qv::frame {

inline constexpr uint32_t kLinkCameraRecords = 0x1296BC;  // three dwords: the slots' camera records
inline constexpr uint32_t kLinkCurrentCamera = 0x81E0C;   // the game's current camera (its view)
inline constexpr uint32_t kCameraView = 0xA64;            // the view inside a camera record
inline constexpr uint32_t kLinkFogSwitch = 0x12373C;
inline constexpr uint32_t kLinkAnimClock = 0x1473A0;

// The slot whose camera record holds the current camera: the first record of at least 0x10000
// whose view (record + 0xA64, in 64 bits) is the camera pointer; none when no record matches.
std::optional<uint32_t> slot_of_camera(const std::array<uint32_t, 3>& records, uint32_t camera_pointer);

// A slot's count of regular race views with a visibility pass and its in-between mark.
struct SlotCounter {
    uint64_t count = 0;
    bool marked = false;
    uint64_t mark = 0;
};
// The slot clock of a race view with a visibility pass: a regular view counts up and gets the
// new count (one less while an in-between view was marked within the last two counts); an
// in-between view marks the count and gets count - 1 + t (t 1.0 when the request has none).
double advance_slot_clock(SlotCounter& counter, bool in_between, std::optional<float> t);
inline uint64_t view_stamp(uint64_t view_counter, uint32_t slot) { return view_counter * 4 + slot; }

// The world cell (0..255) of a camera coordinate: (i64(coordinate) + 1048576) >> 13, clamped;
// the coordinate is truncated toward zero with saturation (NaN 0), so the sum can't overflow.
uint32_t camera_cell(double coordinate);
// The camera's fractional cell position: (coordinate + 1048576) / 8192.
inline double cell_position(double coordinate) { return (coordinate + 1048576.0) / 8192.0; }

// The per-slot state of the race visibility, replaced at every scene build.
struct SlotVis {
    std::optional<std::vector<uint32_t>> last_list;  // the last own list the game gave the slot
    std::optional<native::BackingResult> raw_result;  // lists path: the newest result
    native::visibility::StepFades step;
};
struct RaceVis {
    native::visibility::BackingSlots backing;
    std::array<SlotVis, 3> slots;
};

// The GPU results that arrived: slot 3 is dropped; the lists path keeps the newest per slot, the
// backing path merges them into the slot's backing state. Returns how many were taken.
size_t take_backing_results(RaceVis& vis, std::vector<native::BackingResult> results, bool lists_path);

struct RaceVisInput {
    const native::visibility::StaticCellIndex* index = nullptr;
    const std::vector<scene::StaticMeta>* metas = nullptr;
    const native::visibility::Lists* lists = nullptr;
    const visibility::ViewRequest* request = nullptr;
    const native::View* view = nullptr;
    uint32_t slot = 0;
    float extension = 0;
    bool lists_path = false;   // QV_NATIVE_VIS "lists" or the Original mode
    bool original = false;     // the visibility mode is Original
    bool in_between = false;
    std::optional<float> t;    // the in-between request's t
    double clock = 0;          // the slot clock
    bool grounded = true;      // QV_NATIVE_GROUNDED
    bool nolist_last = false;  // QV_NATIVE_VIS_NOLIST "last"
    bool vis_scale = true;     // QV_NATIVE_VIS_SCALE
    std::array<double, 3> camera{};  // the game camera's position
    // The visibility edits in force for this view (never on the lists path): the camera cell's
    // edited list (none: the game's request decides) and the slot's time fades.
    bool edits = false;
    const std::optional<std::vector<uint32_t>>* edited = nullptr;
    native::visibility::TimeFades* time_fades = nullptr;
    bool edit_counts = false;  // count the edited path's statics (its log line)
};

struct RaceVisResult {
    std::vector<uint8_t> fades;
    std::vector<uint8_t> backing;
    uint32_t tested = 0;
    native::visibility::VisStats stats;
    bool own_list_used = false;  // the view's own list after the substitution
    std::optional<EditCounts> edit;  // the edited path's, when asked for
};

// The statics' fades and backing bytes of a race view (with a cell index and a request).
RaceVisResult race_visibility(RaceVis& vis, const RaceVisInput& in);

// Views that failed to draw one after the other: after kFailuresInRow of them the race is left to
// the Glide path (its scene is no longer ready) until the scene is built again.
inline constexpr uint32_t kFailuresInRow = 3;
struct DrawFailures {
    uint32_t in_row = 0;
    // A failed view; true when the scene is to be given up now.
    bool failed() { return ++in_row == kFailuresInRow; }
    void drawn() { in_row = 0; }
};
std::string view_failed_line(uint32_t slot, const std::string& error);
// WARN "native renderer: view {} has a viewport beyond Direct3D's bounds ({}); the game draws
// such views" with the slot and the viewport as a list.
std::string viewport_refused_line(uint32_t slot, const std::array<float, 4>& viewport);
std::string scene_given_up_line(uint32_t failures);

}  // namespace qv::frame
