// The per-frame data of the native renderer, planned on the CPU: one Xform per transform slot
// (the scene's chunks, then the frame's moving-object instances, then its extra slots), the
// instance-slot stream grouped by mesh, the statics' fades packed four to a word and the
// FrameState that drawing and the backing test read. Positions are made relative to the frame
// origin (the first view's eye) in double precision before they are rounded to f32.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "frame_data.hpp"
#include "native_shader.hpp"

namespace qv::renderer {

// One transform slot, the shader's Xform.
using Xform = shader::Xform;

inline constexpr uint32_t kDissolveOn = 1;
inline constexpr uint32_t kDissolveFrom = 2;
inline constexpr uint32_t kDissolveTo = 4;

struct Sphere {
    std::array<float, 3> centre{};
    float radius = 0.0f;
    bool operator==(const Sphere&) const = default;
};

// The moving-object instances of one mesh: their position in the instance-slot stream and
// their FrameData indices.
struct MeshRun {
    uint32_t mesh = 0;
    uint32_t first = 0;
    std::vector<uint32_t> instances;
    bool operator==(const MeshRun&) const = default;
};

// What the last successful set_frame left for drawing.
struct FrameState {
    std::array<double, 3> origin{};
    uint64_t stamp = 0;
    uint32_t static_fade_count = 0;
    uint32_t anim_clock = 0;
    uint32_t env_phase = 0;
    std::array<std::vector<uint8_t>, 3> pass_chunks;
    std::vector<MeshRun> mesh_runs;
    std::vector<Sphere> instance_spheres;
    std::vector<Sphere> extra_spheres;
    std::vector<uint8_t> chunk_visible;
    std::vector<uint8_t> order;
    bool backing_given = false;
    bool dynamic_fades_given = false;
    bool ready = false;
};

// What set_frame needs of the uploaded scene.
struct SceneFacts {
    std::span<const std::array<double, 3>> chunk_origins;
    std::span<const std::vector<uint32_t>> chunk_statics;  // static indices per chunk
    std::span<const Sphere> mesh_spheres;                  // mesh space, one per mesh
    uint32_t static_count = 0;
};

// The frame's GPU data and its new FrameState (not yet made current).
struct FramePlan {
    std::vector<Xform> xforms;
    std::vector<uint32_t> instance_slots;  // never empty: entry 0 is 0
    std::vector<uint32_t> packed_fades;    // empty without static fades
    std::vector<uint32_t> backing_words;   // one per static; empty without backing bytes
    FrameState state;
};

// The instance's dissolve fields (earlier phase, later phase, t bits, dissolve bits).
std::array<uint32_t, 4> dissolve_fields(const native::FrameData& frame, size_t instance);

// n fades packed four to a word, low byte first; the bytes past n are 0.
std::vector<uint32_t> pack_fades(std::span<const uint8_t> fades);

// The whole frame; `backing_words` are those the backing test made for this frame (empty
// without backing bytes). The extra slots' geometry is appended by the upload's append_mesh.
FramePlan plan_frame(const SceneFacts& scene, const native::FrameData& frame,
                     std::span<const uint32_t> backing_words);

// After set_frame wrote the plan's buffers: on success the plan's state becomes the current one;
// on failure the current state is kept (for its lists' sake) but is no longer ready, so that no
// view is drawn from a half-written frame's buffers.
void commit_frame(FrameState& current, FramePlan& plan, bool written);

// Direct3D's 32-bit byte widths and pitches: n elements of `element` bytes, or an error when the
// product does not fit 32 bits.
std::expected<uint32_t, std::string> byte_width(uint64_t n, uint64_t element);

// A growing GPU buffer for n elements of `element` bytes: its capacity, max(64, the next power of
// two) elements, and its byte width; an error when the width does not fit Direct3D's 32 bits.
struct BufferSize {
    uint32_t capacity = 0;
    uint32_t bytes = 0;
    bool operator==(const BufferSize&) const = default;
};
std::expected<BufferSize, std::string> grown_buffer(uint64_t n, uint32_t element);

}  // namespace qv::renderer
