// The records in which the race world (or a menu's 3D scene) leaves the extraction: the
// renderer's upload unit (NativeScene), per-static metadata, the moving objects' part meshes,
// and the extraction's own state for checks. Every index is a plain index into another list of
// the same ExtractedScene; no field points into guest memory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qv::scene {

enum class MipKind : uint8_t { Single, FullChain, Levels };

struct TextureEntry {
    uint32_t format = 0;  // 0 P8 with palette, 2 RGB565, 4 ARGB4444
    std::optional<std::array<uint32_t, 256>> palette;
    std::vector<uint8_t> texels;
    MipKind mips = MipKind::Single;
    std::vector<std::vector<uint8_t>> levels;  // for MipKind::Levels
    uint32_t width = 1;
    uint32_t height = 1;
};

enum class Layer : uint32_t { Decal = 0, DecalStanding = 1, Sky = 2, Main = 3, Overlay = 4, Water = 5, OnWater = 6 };

enum class BlendFactor : uint8_t {
    Zero, One, SrcAlpha, InvSrcAlpha, SrcColor, InvSrcColor, DstColor, InvDstColor, DstAlpha, InvDstAlpha
};
struct Blend {
    BlendFactor src = BlendFactor::One;
    BlendFactor dst = BlendFactor::Zero;
    bool operator==(const Blend&) const = default;
};
struct Opaque {
    bool operator==(const Opaque&) const = default;
};
struct ChromaKey {
    uint32_t key = 0;
    bool operator==(const ChromaKey&) const = default;
};
using MaterialKind = std::variant<Opaque, ChromaKey, Blend>;
// "Opaque", "ChromaKey { key: 255 }", "Blended(Blend { src: One, dst: SrcColor })".
std::string describe(const MaterialKind& kind);
std::string_view factor_name(BlendFactor f);

struct SceneMaterial {
    uint32_t textured = 0;
    uint32_t texture = 0;
    uint32_t reflect = 0;
    std::array<float, 4> env{1.0f, 1.0f, 0.0f, 0.0f};
    Layer layer = Layer::Main;
    float stand = 20.0f;
    float pull = 120.0f;
    MaterialKind kind = Opaque{};
    uint32_t first_frame = 0;
    uint32_t frame_count = 0;
    uint8_t animation = 2;
    uint8_t clamp_s = 0;
    uint8_t clamp_t = 0;
    uint8_t replace = 0;
    uint8_t filter = 0;
    uint8_t cull = 2;
};

struct SceneVertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
    std::array<float, 2> uv{};
    std::array<uint8_t, 4> colour{255, 255, 255, 255};
};

struct DrawRange {
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t material = 0;
};

struct SceneMesh {
    std::vector<SceneVertex> vertices;
    std::vector<uint32_t> indices;
    std::vector<DrawRange> ranges;
};

struct Placement {
    std::array<double, 3> origin{};
    std::array<std::array<float, 3>, 3> basis{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
};

struct SceneStatic {
    Placement placement;
    std::array<float, 2> scroll{};
    uint32_t mesh = 0;
    int32_t phase = -1;
};

struct NativeScene {
    std::vector<TextureEntry> textures;
    std::vector<uint32_t> frame_entries;
    std::vector<SceneMaterial> materials;
    std::vector<SceneMesh> meshes;
    std::vector<SceneStatic> statics;
};

struct StaticMeta {
    std::array<double, 3> center{};
    uint16_t cell_row = 0;
    uint16_t cell_col = 0;
    float radius = 0;
    uint8_t grounded = 0;
};

struct ScenePartMesh {
    uint32_t model = 0;
    uint32_t mesh = 0;
    uint8_t part = 0;
    uint8_t level = 0;
};

enum class ExtractKind : uint8_t { World = 0, Car = 1, Shadow = 2, Smoke = 3, Marks = 4, Other = 5 };

struct ConvertedPolygon {
    std::vector<uint32_t> indices;
    std::vector<uint16_t> offsets;
    uint32_t address = 0;
    uint32_t material = 0;
    uint32_t first_index = 0;
};

struct ConvertedPart {
    std::vector<ConvertedPolygon> polygons;
    uint32_t slot = 0;
    uint32_t address = 0;
    uint32_t first_vertex = 0;
    uint32_t vertex_count = 0;
};

struct MeshSource {
    std::string name;
    std::vector<ConvertedPart> parts;
    uint32_t model = 0;
    ExtractKind kind = ExtractKind::World;
};

struct GroundRecord {
    uint32_t has_gap = 0;
    double median_gap = 0;
    uint32_t base_points = 0;
    uint32_t supported = 0;
    uint32_t on_grounded = 0;
    uint8_t grounded = 0;
    uint8_t track_section = 0;
};

struct Affine {
    std::array<std::array<double, 3>, 3> rotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::array<double, 3> translation{};
};

struct PartPlacement {
    uint32_t slot = 0;
    Affine affine;
};

struct PairHash {
    size_t operator()(const std::pair<uint32_t, uint32_t>& p) const {
        return std::hash<uint64_t>{}(uint64_t{p.first} << 32 | p.second);
    }
};

struct ExtractState {
    std::unordered_map<uint32_t, uint32_t> texture_of_record;
    std::unordered_map<std::pair<uint32_t, uint32_t>, uint32_t, PairHash> part_mesh_of;
    uint64_t sky_hash = 0;
    std::vector<MeshSource> mesh_sources;
    std::vector<uint32_t> static_addresses;
    std::vector<uint8_t> material_routines;
    std::vector<ScenePartMesh> part_meshes;
    std::vector<GroundRecord> ground;
    std::string summary;
};

struct ExtractedScene {
    uint32_t sky = 2;
    uint32_t sky_texture = 0;
    NativeScene scene;
    std::vector<StaticMeta> static_metas;
    std::vector<ScenePartMesh> part_meshes;
    ExtractState state;
};

// The world position of a model-space point: origin[i] + (b[i][2] z + (b[i][1] y + b[i][0] x)),
// every operand widened to f64, in exactly this order.
inline std::array<double, 3> transform_point(const Placement& p, const std::array<float, 3>& v) {
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i) {
        const auto& b = p.basis[i];
        out[i] = p.origin[i] + (double{b[2]} * double{v[2]} + (double{b[1]} * double{v[1]} + double{b[0]} * double{v[0]}));
    }
    return out;
}

// The invariants of an extracted scene: every index in range, every mesh's index count a
// multiple of 3, every range inside its index list, the parallel lists of equal length, every
// texture's texels as many as its size asks. Returns the first broken one as a text.
std::optional<std::string> check_scene(const ExtractedScene& scene);

}  // namespace qv::scene
