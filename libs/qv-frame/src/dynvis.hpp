// Visibility of moving objects in native views: an object is drawn when a static under it is
// drawn, when it is near and on screen, or when it is the player's; its fade follows the statics'
// steps. Also prepares the moving objects' part of the GPU backing test and keeps its results.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/render_backend.hpp"
#include "frame_data.hpp"
#include "sink.hpp"

namespace qv::dynvis {

struct SupportTriangle {
    std::array<std::array<double, 3>, 3> corners{};
    uint32_t static_index = 0;
};

struct CellHash {
    size_t operator()(const std::pair<int32_t, int32_t>& c) const {
        return std::hash<uint64_t>{}(uint64_t{static_cast<uint32_t>(c.first)} << 32 | static_cast<uint32_t>(c.second));
    }
};

// 1024-unit cells (floor(x / 1024), floor(z / 1024)) to triangle indices.
struct SupportGrid {
    std::unordered_map<std::pair<int32_t, int32_t>, std::vector<uint32_t>, CellHash> cells;
    std::vector<SupportTriangle> triangles;
};

enum class Support : uint8_t { Drawn, Undrawn, None };

struct DynVisEntry {
    uint32_t id = 0;
    std::optional<std::pair<uint64_t, native::BackingCounts>> counts;
    std::array<double, 3> support_position{};
    std::vector<uint32_t> support_statics;
    std::optional<double> support_top;
    std::array<double, 3> last_position{};
    uint64_t last_counter = 0;
    float fade = -1.0f;
    uint8_t visible = 0;
};

struct SlotState {
    bool has_time = false;
    double time = 0;
    std::deque<std::pair<uint64_t, std::vector<uint32_t>>> ring;  // oldest first, at most 16
    std::unordered_map<uint32_t, DynVisEntry> cache;
    uint64_t counter = 0;
    uint64_t applied_stamp = 0;
};

struct DynVisState {
    std::array<SlotState, 3> slots;
    std::optional<SupportGrid> grid;
};

struct DynObject {
    std::optional<std::pair<double, double>> base;  // lowest and highest y
    std::array<double, 3> position{};
    double radius = 0;
    uint32_t id = 0;
    uint8_t kind = 4;  // 0 Car, 1 Shadow, 2 Marks, 3 Smoke, 4 Other
};

struct DynVisInput {
    std::optional<uint32_t> player;
    std::vector<uint8_t> static_fades;
    double time = 0;
    uint64_t stamp = 0;
    uint64_t game_frame = 0;
    native::View view;
    uint32_t slot = 0;
    float extension = 0;
    uint8_t quiet = 0;
    uint8_t test = 0;
};

// A drawn object on screen whose test counts show sky behind its base.
struct FloatingObject {
    uint32_t id = 0;
    float distance = 0;
    uint32_t sky = 0;
    uint32_t visible = 0;
    uint8_t kind = 0;
    uint8_t supported = 0;  // its support is Drawn
    bool operator==(const FloatingObject&) const = default;
};

// The summary of one classification (nothing counted on quiet views). Kind groups: 0, 1, 2, and 3
// for kinds 3 and above.
struct DynVisStats {
    std::vector<FloatingObject> floating;
    std::vector<std::pair<uint8_t, double>> heights;  // kind, height over the support top
    uint64_t objects = 0;
    uint64_t without_top = 0;
    std::array<uint64_t, 4> without_top_by_kind{};
    uint64_t on_screen = 0;
    uint64_t not_fully_drawn = 0;
    uint64_t not_fully_drawn_cars = 0;
    std::array<uint64_t, 4> not_fully_drawn_by_kind{};
    uint64_t not_fully_drawn_near = 0;  // within 8192
    uint64_t not_fully_drawn_player = 0;
    std::array<uint64_t, 4> floating_by_kind{};
    uint64_t floating_cars = 0;
    uint64_t floating_cars_unsupported = 0;
    uint64_t floating_not_drawn = 0;
    uint64_t hidden_backed = 0;
};

struct DynVisResult {
    std::vector<uint8_t> fades;
    std::vector<std::pair<double, int32_t>> tops;  // empty without the test flag
    DynVisStats stats;
};

// Diagnostics of a classification: QV_DYN_VIS_PROBE (a game frame whose every object gets a
// probe line at INFO) and the log.
struct DynVisProbe {
    std::optional<uint64_t> frame;
    sink::Sink* log = nullptr;
};
// QV_DYN_VIS_PROBE's text: a decimal game frame with an optional leading "+".
std::optional<uint64_t> parse_probe_frame(std::string_view text);

// forced_visible: QV_NATIVE_DYN_VIS set to "0" (every object's decision is 1).
DynVisResult classify_dynamic_objects(DynVisState& state, const DynVisInput& input, const std::vector<DynObject>& objects,
                                      bool forced_visible = false, const DynVisProbe& probe = {});
// The statics with a triangle just under the position (ascending, without duplicates) and the top.
std::optional<std::pair<std::vector<uint32_t>, double>> support_candidates(const SupportGrid& grid,
                                                                           const std::array<double, 3>& position);
void apply_backing_result(DynVisState& state, uint32_t slot, uint64_t stamp,
                          const std::vector<std::pair<uint32_t, native::BackingCounts>>& objects);

}  // namespace qv::dynvis
