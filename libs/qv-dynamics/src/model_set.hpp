// What the native dynamics know about the game's moving objects for one race or menu scene: per
// model its kind, radius and part slots with their levels of detail mapped to the uploaded part
// meshes, a box per part mesh, the ground map of the static world (races only), and the working
// state the dynamic pass carries from view to view and from game step to game step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dynvis.hpp"
#include "guestview.hpp"
#include "scene.hpp"
#include "sink.hpp"
#include "transforms.hpp"

namespace qv::dynamics {

// Link addresses of the game's object-type list and model-table pointer.
inline constexpr uint32_t kLinkTypeList = 0x12F860;
inline constexpr uint32_t kLinkModelTable = 0x147390;
inline constexpr uint32_t kMaxSlots = 13;

// The order of every per-kind list and statistic.
enum class InstanceKind : uint8_t { Car = 0, Shadow = 1, Marks = 2, Smoke = 3, Other = 4 };
std::string_view kind_name(InstanceKind kind);

struct ModelSlot {
    std::array<std::optional<uint32_t>, 3> levels;  // mesh per level, 0 finest
    std::array<double, 3> centre{};                 // the level-0 part's centre
    double farther = 0;                             // 0, 1000 or 4000
    std::array<uint32_t, 3> part{};                 // guest part records per level; 0 none
    std::array<bool, 3> reflect{};
};

struct ModelInfo {
    double radius = 0;
    std::vector<ModelSlot> slots;  // at most 13
    InstanceKind kind = InstanceKind::Other;
};

struct MeshBox {
    std::array<float, 3> min{};
    std::array<float, 3> max{};
};

struct GroundTriangle {
    std::array<std::array<float, 3>, 3> v{};
    uint32_t static_index = 0;
};

// Triangles of the static world that a moving object may stand on, by 1024-unit cell in x-z.
struct GroundMap {
    std::vector<GroundTriangle> triangles;
    std::unordered_map<std::pair<int32_t, int32_t>, std::vector<uint32_t>, dynvis::CellHash> cells;
};

// One part of an instance at one step: angles in 2048ths, then its offset from the origin.
struct PartPose {
    std::array<double, 3> angles{};
    std::array<double, 3> offset{};
};

// A scene instance as the pass read it at one game step.
struct InstanceSnapshot {
    std::array<double, 3> position{};
    std::array<double, 3> angles{};
    uint32_t key = 0;  // the SceneInstance's address
    int32_t model = 0;
    uint32_t flags = 0;  // bit 15: camera-facing
    int32_t phase = 0;
    std::array<float, 3> accumulators{};
    uint32_t part_count = 0;
    std::array<PartPose, kMaxSlots> parts{};
    uint32_t euler_count = 0;  // the Euler cache may be shorter than the parts
    std::array<std::array<double, 3>, kMaxSlots> euler{};  // yaw, pitch, roll in radians

    bool camera_facing() const { return (flags & 0x8000u) != 0; }
};

struct StepEntry {
    uint32_t address = 0;
    uint8_t drawn = 0;
};

struct StepPoses {
    std::unordered_map<uint32_t, InstanceSnapshot> snapshots;
    uint64_t step = 0;
    std::vector<StepEntry> entries;  // the step's instance list, in table order
};

// What the pass adds up over the views since the last statistics line.
struct PassStats {
    std::array<std::vector<double>, 4> heights;  // cars, shadows, marks, smoke
    uint64_t views = 0, instances = 0, parts = 0, interpolated = 0;
    std::array<uint64_t, 5> per_kind{};
    uint64_t car_parts_level2 = 0, not_fully_drawn = 0, not_fully_drawn_cars = 0, no_ground = 0;
    double visibility_seconds = 0;
};

// A part the pass placed, for the dynamics check.
struct PlacedPart {
    transforms::Affine transform{};
    uint32_t instance = 0;
    uint8_t slot = 0;
    uint8_t level = 0;
};

struct KeyPartHash {
    size_t operator()(const std::pair<uint32_t, int32_t>& p) const {
        return std::hash<uint64_t>{}(uint64_t{p.first} << 32 | static_cast<uint32_t>(p.second));
    }
};
using RollRates = std::unordered_map<std::pair<uint32_t, int32_t>, double, KeyPartHash>;

// The emulated accumulators of one instance under the dynamics check.
struct EmulatedAccumulators {
    std::array<float, 3> values{};
    std::array<int32_t, 3> position{};
};
struct ViewBits {
    uint64_t step = 0;
    uint8_t bits = 0;
};

struct ModelSet {
    dynvis::DynVisState objects;  // the moving objects' visibility state; its grid is the ground map
    uint64_t tracked_step = 0;
    std::optional<uint32_t> tracked_key;
    PassStats stats;
    std::optional<StepPoses> previous;
    std::optional<StepPoses> current;
    std::unordered_map<uint32_t, ModelInfo> models;
    RollRates roll_rates;
    std::unordered_map<uint32_t, EmulatedAccumulators> emulated;  // under the dynamics check
    std::unordered_map<uint32_t, ViewBits> view_bits;             // under the dynamics check
    std::unordered_map<uint32_t, MeshBox> mesh_boxes;
    std::array<std::vector<PlacedPart>, 3> placed;  // view slots 0, 1, 2 and above
    std::vector<uint32_t> seen_cars;                // car models analysed in this scene

    const ModelInfo* model(uint32_t number) const {
        const auto it = models.find(number);
        return it == models.end() ? nullptr : &it->second;
    }
};

struct BuildOptions {
    bool race = true;
    uint32_t info = 0;  // QV_DYN_INFO: not 0 writes the model dump
};

// Never fails: unreadable guest data only leaves entries out.
ModelSet build_model_set(const guestview::GuestView& view, const scene::ExtractedScene& extracted,
                         const BuildOptions& options, sink::Sink& log);

// The ground map of a scene's statics: ranges of routine kind 3 or 5 that are not blended.
// routines: the routine kind of every material (extraction's list; a material beyond it counts
// as neither).
GroundMap build_ground_map(const scene::NativeScene& scene, const std::vector<uint8_t>& routines);
// The same triangles and cells as the visibility classification's support grid.
dynvis::SupportGrid support_grid(const GroundMap& map);

// The box over a mesh's vertices, NaN coordinates ignored; none for a mesh without vertices or
// one with an axis that has no number at all.
std::optional<MeshBox> mesh_box(const scene::SceneMesh& mesh);

// The model dump's text (one line per model, slot and boxed mesh).
std::string model_dump(const ModelSet& set, const guestview::GuestView& view);

// A number in its shortest exact form, without a fraction when whole ("1000", "2.5").
std::string plain_number(double v);

}  // namespace qv::dynamics
