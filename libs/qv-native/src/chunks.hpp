// The statics merged per 8192-unit chunk and per batch of equal draw state: chunk keys in Morton
// order, the merged geometry (positions relative to the chunk origin, computed in f64), one
// MergedDraw per non-empty (batch, chunk), the shader's per-static records, and the statics'
// bases for the GPU backing test (the lowest part of their opaque world surfaces).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "native_shader.hpp"
#include "scene.hpp"

namespace qv::chunks {

inline constexpr double kChunkSize = 8192.0;
inline constexpr uint32_t kStaticBit = 0x80000000u;

// The world pipeline's vertex record and the backing test's base vertex, as the shader reads them.
using VsIn = shader::VsIn;
using BaseVertex = shader::BaseIn;

struct ChunkKey {
    int64_t kx = 0, kz = 0;
    bool operator==(const ChunkKey&) const = default;
};
// floor(x / 8192), floor(z / 8192), converted saturating (NaN gives 0).
ChunkKey chunk_key(double x, double z);
// Z order with negative coordinates first, continuous across 0.
bool morton_before(const ChunkKey& a, const ChunkKey& b);

struct ChunkRecord {
    std::array<float, 3> centre{};  // bounding sphere, relative to the origin
    float radius = 0;
    std::array<double, 3> origin{};
};

struct MergedDraw {
    uint32_t batch = 0, chunk = 0, first = 0, count = 0;
    bool operator==(const MergedDraw&) const = default;
};

// The shader's per-static record: chunk (its transform slot), phase, scroll x and y as f32 bits.
using StaticRecord = shader::StaticRecord;

struct Chunks {
    std::vector<VsIn> vertices;
    std::vector<std::array<float, 3>> normals;
    std::vector<uint32_t> indices;
    std::vector<ChunkRecord> records;
    std::vector<MergedDraw> draws;
    std::vector<StaticRecord> statics;
    std::vector<std::vector<uint32_t>> chunk_statics;
};

// The sphere of a box over the positions (NaN coordinates ignored): centre the box's middle,
// radius the distance to its maximum corner; (0, 0) without positions.
std::pair<std::array<float, 3>, float> bounds(const std::vector<std::array<float, 3>>& positions);

// The index triples of a group's valid range (first up to end - 1; none when reversed or past the
// mesh's indices) whose three vertices all exist. A triangle naming a missing vertex is dropped
// whole; a trailing one or two indices are ignored.
template <class F>
void for_each_triangle(const scene::SceneMesh& mesh, const scene::DrawRange& group, F&& f) {
    if (group.end < group.first || group.end > mesh.indices.size()) return;
    const size_t vertices = mesh.vertices.size();
    for (uint64_t i = group.first; i + 3 <= group.end; i += 3) {
        const uint32_t a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        if (a < vertices && b < vertices && c < vertices) f(a, b, c);
    }
}

using BatchOf = std::function<uint32_t(uint32_t material)>;
Chunks build_chunks(const scene::NativeScene& scene, const BatchOf& batch_of);

// The statics' bases, each static's triangles contiguous, statics in order; `opaque` tells the
// materials that count (the plain world).
std::vector<BaseVertex> static_bases(const scene::NativeScene& scene, const Chunks& chunks,
                                     const std::function<bool(uint32_t material)>& opaque);
// (first vertex, count) per static of the scene; (0, 0) without a base.
std::vector<std::pair<uint32_t, uint32_t>> base_ranges(const std::vector<BaseVertex>& bases, size_t statics);

}  // namespace qv::chunks
