// World model conversion: one of the game's models, as the world reader found it, into one
// native mesh (positions, normals, texture coordinates, colours, triangles grouped by material),
// with the materials it needs added to the scene under construction and shared by key across
// the whole scene; and the draw-routine kind of a game material type.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scene.hpp"
#include "guestview.hpp"
#include "world.hpp"

namespace qv::extract {

// Link addresses: the material-type table (32 entries of 16 bytes; the u32 at +type is the
// routine's address) and the draw routines with their modes 0 to 7.
inline constexpr uint32_t kMaterialTypeTable = 0x798E0;
inline constexpr std::array<uint32_t, 8> kDrawRoutines = {0xCA670, 0xD5F30, 0xD02CC, 0xCE9F0,
                                                         0xD25C0, 0xD567C, 0xCE190, 0xD2E20};

// QV_DYN_CULL: "0" no back-face culling for models other than World, "flat" none for their
// flat polygons, anything else culling on.
enum class DynCull : uint8_t { On, Off, Flat };
DynCull dyn_cull_from_env();

struct Counters {
    uint64_t bad_polygons = 0;
    std::map<uint32_t, uint64_t> types_without_mode;
    uint64_t frames_without_record = 0;
    uint64_t keyed_with_other_keys = 0;
    uint64_t mode3_materials = 0;
    uint64_t untextured_textured = 0;
    std::map<uint8_t, uint64_t> materials_per_mode;
    uint64_t parts_without_uv = 0;
    uint64_t parts_with_normals = 0;
    std::array<uint64_t, 5> fan_angle_histogram{};
    uint64_t made_double_sided = 0;
    // Scene extraction's own.
    uint64_t records_not_exported = 0;
    uint64_t multi_part_world_models = 0;
    uint64_t placed_parts = 0;
    uint64_t animated = 0;
    uint64_t world_billboards = 0;
    uint64_t missing_models = 0;
    uint64_t empty_meshes = 0;
};

struct MaterialKey {
    uint32_t entry = 0;
    uint8_t cull = 0;
    float pull = 0;
    bool operator==(const MaterialKey&) const = default;
};
struct MaterialKeyHash {
    size_t operator()(const MaterialKey& k) const;
};

// What one extraction shares between its steps and the model conversions.
struct ExtractContext {
    ExtractContext(guestview::ReadableRanges& r, scene::NativeScene& s, scene::ExtractState& st)
        : ranges(r), scene(s), state(st) {}
    guestview::ReadableRanges& ranges;
    scene::NativeScene& scene;
    scene::ExtractState& state;  // texture_of_record, material_routines, ...
    std::optional<uint8_t> level;
    std::unordered_map<MaterialKey, uint32_t, MaterialKeyHash> materials_by_key;
    std::vector<std::string> key_warnings;
    Counters counters;
    uint32_t env_library = 0;
    DynCull dyn_cull = DynCull::On;
};

struct ConvertedModel {
    scene::SceneMesh mesh;
    std::string name;
    std::vector<scene::ConvertedPart> parts;
    uint32_t model = 0;
    scene::ExtractKind kind = scene::ExtractKind::World;
};

std::optional<uint8_t> routine_kind(const guestview::GuestView& v, uint32_t material_type);

std::array<float, 3> transform_vec_f32(std::array<uint8_t, 3> rows, const std::array<std::array<double, 3>, 3>& m,
                                       const std::array<double, 3>& v);

ConvertedModel convert_model(ExtractContext& ctx, const std::map<uint32_t, std::optional<world::PartData>>& parts,
                             const world::WorldModel& model, const std::vector<scene::PartPlacement>& placements,
                             scene::ExtractKind kind);

}  // namespace qv::extract
