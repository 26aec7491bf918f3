/*
 * Turns an upload::UploadPlan into the UploadedScene records that drawing reads. uploaded_scene
 * copies the chunk, merged-draw and mesh records field by field into the draw list's types. It
 * moves the batch keys, material batches, reflect flags and chunk statics out of the plan, so
 * those plan members must not be relied on afterwards. list() and facts() then bundle the kept
 * vectors for the view draw list and for the per-frame planner.
 */
#include "uploaded.hpp"

#include <utility>

namespace qv::renderer {

list::Scene UploadedScene::list() const {
    return {chunks, merged, keys, mesh_ranges, material_batch, material_reflect};
}

SceneFacts UploadedScene::facts() const { return {chunk_origins, chunk_statics, mesh_spheres, static_count}; }

UploadedScene uploaded_scene(upload::UploadPlan& plan) {
    UploadedScene s;
    s.chunks.reserve(plan.chunk_records.size());
    s.chunk_origins.reserve(plan.chunk_records.size());
    for (const auto& c : plan.chunk_records) {
        s.chunks.push_back({c.centre, c.radius, c.origin});
        // chunk_origins duplicates each chunk's origin in chunk order, so index i names the same
        // chunk in both vectors.
        s.chunk_origins.push_back(c.origin);
    }
    s.merged.reserve(plan.merged.size());
    for (const auto& d : plan.merged) s.merged.push_back({d.batch, d.chunk, d.first, d.count});
    s.keys = std::move(plan.batches);
    s.mesh_ranges.reserve(plan.meshes.size());
    s.mesh_spheres.reserve(plan.meshes.size());
    for (const auto& m : plan.meshes) {
        auto& ranges = s.mesh_ranges.emplace_back();
        ranges.reserve(m.ranges.size());
        for (const auto& r : m.ranges) ranges.push_back({r.material, r.first, r.count});
        s.mesh_spheres.push_back({m.centre, m.radius});
    }
    s.material_batch = std::move(plan.material_batch);
    s.material_reflect = std::move(plan.reflects);
    s.chunk_statics = std::move(plan.chunk_statics);
    // The static count is the number of the plan's base ranges; the test checks that it equals the
    // scene's statics.
    s.static_count = static_cast<uint32_t>(plan.base_ranges.size());
    return s;
}

}  // namespace qv::renderer
