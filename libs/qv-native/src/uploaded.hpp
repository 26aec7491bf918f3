// The uploaded scene as drawing reads it: the upload plan's chunk records, merged draws, mesh
// draw ranges, batch keys and per-material facts moved into the records of the view draw list
// and of the per-frame planner, kept for as long as the scene is the current one.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "draw_list.hpp"
#include "per_frame.hpp"
#include "upload.hpp"

namespace qv::renderer {

struct UploadedScene {
    std::vector<list::Chunk> chunks;
    std::vector<list::Merged> merged;
    std::vector<BatchKey> keys;
    std::vector<std::vector<list::Range>> mesh_ranges;  // per mesh
    std::vector<uint32_t> material_batch;
    std::vector<uint8_t> material_reflect;
    std::vector<std::array<double, 3>> chunk_origins;
    std::vector<std::vector<uint32_t>> chunk_statics;
    std::vector<Sphere> mesh_spheres;  // mesh space
    uint32_t static_count = 0;

    list::Scene list() const;
    SceneFacts facts() const;
};

// Takes the plan's drawing records (its buffers' contents and textures are left in it).
UploadedScene uploaded_scene(upload::UploadPlan& plan);

}  // namespace qv::renderer
