// The scene upload's plan: everything the GPU side creates once per race or menu scene, built on
// the CPU. Texture placement, one shader Mat and one draw-state BatchKey per material, the sorted
// batch list, every mesh appended to the shared vertex, index and normal lists, the merged
// statics behind them, the statics' bases and the counts the upload logs (UploadStats). The
// Direct3D side creates the texture arrays from plan.textures one at a time
// (texture_arrays::build_array) and the buffers from the lists, then fills in the time.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch_key.hpp"
#include "chunks.hpp"
#include "native_slots.hpp"
#include "scene.hpp"
#include "texture_arrays.hpp"

namespace qv::upload {

// Material flags of the shader's Mat.
enum MatFlag : uint32_t {
    F_TEXTURED = 1, F_KEYED = 2, F_REFLECT = 4, F_SKY = 8, F_REPLACE = 16,
    F_ANIM = 32, F_ANIM_ENV = 64, F_STAND = 128, F_NOFOG = 256,
};

// The shader's material record.
using Mat = shader::Mat;

// The draw state of a run of materials (the draw order's key).
using BatchKey = renderer::BatchKey;

// The scene's layers as the renderer draws them.
enum class DrawLayer : uint8_t { Sky, World, Decal, Flagged, Late };
DrawLayer draw_layer(scene::Layer layer);
// The stand height of a standing decal.
std::optional<float> stand_of(const scene::SceneMaterial& m);
std::optional<std::pair<uint8_t, uint8_t>> blend_codes(const scene::SceneMaterial& m);

struct DrawRange {
    uint32_t material = 0, first = 0, count = 0;
    bool operator==(const DrawRange&) const = default;
};
struct MeshDraws {
    std::vector<DrawRange> ranges;
    std::array<float, 3> centre{};
    float radius = 0;
};

// Appends the mesh's groups (vertices shared within a group only; a triangle naming a missing
// vertex dropped whole) with the given slot value; returns its draw ranges.
std::vector<DrawRange> append_mesh(const scene::SceneMesh& mesh, uint32_t slot, std::vector<chunks::VsIn>& vertices,
                                   std::vector<std::array<float, 3>>& normals, std::vector<uint32_t>& indices);

struct UploadStats {
    double milliseconds = 0;
    uint32_t textures = 0, arrays = 0;
    uint64_t texture_bytes = 0;
    uint32_t materials = 0, animated = 0, batches = 0, chunks = 0;
    uint64_t static_triangles = 0, mesh_triangles = 0;
    uint32_t vertices = 0, normals = 0, base_triangles = 0;
    bool operator==(const UploadStats&) const = default;
};
// The counts as the display backend's native slots take and log them.
d3d::UploadCounts upload_counts(const UploadStats& stats);

struct UploadPlan {
    texture_arrays::TexturePlan textures;
    std::vector<Mat> mats;
    std::vector<BatchKey> batches;
    std::vector<uint32_t> material_batch;
    std::vector<uint8_t> reflects;
    std::vector<MeshDraws> meshes;
    std::vector<chunks::ChunkRecord> chunk_records;
    std::vector<chunks::MergedDraw> merged;  // first indices in the shared index list
    std::vector<std::vector<uint32_t>> chunk_statics;
    std::vector<chunks::BaseVertex> bases;
    std::vector<std::pair<uint32_t, uint32_t>> base_ranges;
    // The buffers' contents, never empty.
    std::vector<chunks::VsIn> vertices;
    std::vector<uint32_t> indices;
    std::vector<std::array<float, 3>> normals;
    std::vector<chunks::StaticRecord> statics;
    std::vector<uint32_t> frame_slices;
    UploadStats stats;  // without the time
};

// The whole plan of a scene; fails only when its textures exceed the byte budget.
std::expected<UploadPlan, std::string> plan_upload(const scene::NativeScene& scene);

}  // namespace qv::upload
