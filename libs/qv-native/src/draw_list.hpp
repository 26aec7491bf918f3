// A view's draw list: the static chunks culled against the view, the merged statics' draws
// joined into runs per batch (split into the backing test's opaque passes when backing bytes are
// given), moving-object instances grouped into instanced draws, the extra slots' draws, and the
// moving-object draws the backing test's third step counts. Also DrawStats.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "draw_order.hpp"
#include "draw_view.hpp"
#include "per_frame.hpp"

namespace qv::renderer {

struct DrawStats {
    uint64_t triangles = 0;
    uint32_t draws = 0;
    uint32_t chunks = 0;
    uint32_t instances = 0;
    bool operator==(const DrawStats&) const = default;
};

namespace list {

struct Chunk {
    std::array<float, 3> centre{};  // relative to the chunk origin
    float radius = 0.0f;
    std::array<double, 3> origin{};
};
struct Merged {
    uint32_t batch = 0, chunk = 0, first = 0, count = 0;
};
struct Range {
    uint32_t material = 0, first = 0, count = 0;
};
// What the draw list needs of the uploaded scene.
struct Scene {
    std::span<const Chunk> chunks;
    std::span<const Merged> merged;
    std::span<const BatchKey> keys;
    std::span<const std::vector<Range>> mesh_ranges;   // per mesh
    std::span<const uint32_t> material_batch;          // per material
    std::span<const uint8_t> material_reflect;         // per material
};

// A moving-object draw counted by the backing test's third step.
struct BackingDraw {
    uint32_t first_index = 0, index_count = 0, first_instance = 0, instance_count = 0;
    bool operator==(const BackingDraw&) const = default;
};

// The scratch lists a view fills; kept between views for their capacity.
struct Scratch {
    std::vector<DrawItem> items;
    std::vector<std::pair<uint8_t, float>> chunks;  // visible, depth
    std::vector<BackingDraw> backing;
};

// Fills the scratch lists (unsorted items) and sets stats.chunks and stats.instances.
// `offset` = frame origin - the view's eye; `rows` the view's rotation rows;
// `extra_ranges` the extra slots' draw ranges (their spheres are in the state).
void build(const Scene& scene, const FrameState& state, std::span<const std::vector<Range>> extra_ranges,
           const ViewPlanes& planes, const std::array<float, 3>& offset, const std::array<float, 9>& rows,
           bool objects_tested, Scratch& out, DrawStats& stats);

// What drawing the items adds to the stats: one draw and (index count / 3) x instances
// triangles per pass.
void count_draws(std::span<const DrawItem> items, std::span<const BatchKey> keys, DrawStats& stats);

}  // namespace list
}  // namespace qv::renderer
