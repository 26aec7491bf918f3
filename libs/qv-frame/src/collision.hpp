// What the chase camera collides with, built once per race from the extracted scene: the large
// opaque statics' triangles sorted into a grid of 1024 x 1024-unit cells over the ground plane,
// a box per car model and the race's car instances. Nothing here runs per view.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guestview.hpp"
#include "scene.hpp"

namespace qv::camera {

inline constexpr double kCellSize = 1024.0;
// The game's world is 256 cells of 8192 units on each axis; the grid never has more columns or
// rows than that span needs (plus the one-unit margins), however far a static lies.
inline constexpr uint32_t kMaxGridSide = 2049;
inline constexpr uint32_t kLinkObjectTypes = 0x12F860;
// The most cell entries a grid holds (256 MiB); triangles past it are kept out of the cells.
inline constexpr uint64_t kMaxCellEntries = uint64_t{1} << 26;

// Corners relative to the grid centre; bounds from the f32 corners; the static's index.
struct SolidTriangle {
    std::array<std::array<float, 3>, 3> c{};
    std::array<float, 3> min{};
    std::array<float, 3> max{};
    uint32_t static_index = 0;
};

// A kept triangle before the grid: world corners (f64) and its static's index.
struct WorldTriangle {
    std::array<std::array<double, 3>, 3> c{};
    uint32_t static_index = 0;
};

struct CameraGrid {
    std::array<double, 3> centre{};
    double origin_x = -1.0;
    double origin_z = -1.0;
    uint32_t columns = 1;
    uint32_t rows = 1;
    uint32_t stamp = 0;
    std::vector<SolidTriangle> triangles;
    std::vector<uint32_t> cell_starts{0, 0};
    std::vector<uint32_t> cell_entries;
    std::vector<uint32_t> marks;
    uint32_t left_out = 0;  // triangles not entered in any cell (the entry budget was spent)
};

struct CarBox {
    std::array<double, 3> min{};
    std::array<double, 3> max{};
};

// Which statics are solid: the radius below which a static is skipped and whether colour-keyed
// materials count. From QV_CAMERA_SOLID: "keyed" and "all" (trimmed, case-sensitive).
struct SolidChoice {
    float radius = 120.0f;
    bool keyed = false;
};
SolidChoice solid_choice(const char* value);

// Whether a material stops the camera: a world layer and an opaque (or, when keyed, colour-keyed)
// kind.
bool is_solid(const scene::SceneMaterial& m, bool keyed);

std::vector<WorldTriangle> solid_triangles(const scene::NativeScene& scene, std::span<const scene::StaticMeta> metas,
                                           float radius, bool keyed);
CameraGrid grid_cells(std::span<const WorldTriangle> triangles, uint64_t max_entries = kMaxCellEntries);
CameraGrid build_grid(const scene::NativeScene& scene, std::span<const scene::StaticMeta> metas, float radius,
                      bool keyed);
// The inclusive cell range c0, c1, r0, r1 of a box given by its minimum and maximum x and z
// (relative to the centre), clamped to the grid.
std::array<uint32_t, 4> cell_range(const CameraGrid& grid, double min_x, double max_x, double min_z, double max_z);

// One box per car model over the vertices of its part meshes, in model space.
std::map<uint32_t, CarBox> car_boxes(const scene::NativeScene& scene, std::span<const scene::ScenePartMesh> parts);
// "[(1234, [-80, 0, -190], [80, 96, 190])]".
std::string car_box_list(const std::map<uint32_t, CarBox>& boxes);

// The race's car instances from the game's object-type list (entries named "auto...").
std::vector<uint32_t> read_objects(const guestview::GuestView& view);

}  // namespace qv::camera
