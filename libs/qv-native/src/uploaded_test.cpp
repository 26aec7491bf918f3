/*
 * Checks that uploaded_scene keeps every drawing record of the test scene's plan, and that those
 * records suffice to plan a frame and build one view's draw list. A single Fixture plans the test
 * scene and converts the plan. It is built once on first use and shared by both tests. The plan
 * stays in the fixture, and its index buffer and stats serve as the reference the converted
 * records are measured against.
 */
#include "uploaded.hpp"

#include <gtest/gtest.h>

#include "animate.hpp"
#include "test_scene.hpp"

namespace qv::renderer {
namespace {

struct Fixture {
    test_scene::TestScene ts = test_scene::build({});
    upload::UploadPlan plan;
    UploadedScene up;
    Fixture() {
        auto p = upload::plan_upload(ts.scene);
        // If planning fails, the plan stays default-constructed and the first test fails on its
        // non-empty keys assertion instead of dereferencing an empty result.
        if (p) plan = std::move(*p);
        up = uploaded_scene(plan);
    }
};
const Fixture& fixture() {
    // The function-local static builds the fixture once, on the first test that asks for it.
    static const Fixture f;
    return f;
}

TEST(UploadedScene, KeepsEveryDrawingRecordOfThePlan) {
    const auto& f = fixture();
    ASSERT_FALSE(f.up.keys.empty());
    EXPECT_EQ(f.up.chunks.size(), f.plan.stats.chunks);
    EXPECT_EQ(f.up.chunk_origins.size(), f.up.chunks.size());
    EXPECT_EQ(f.up.chunk_statics.size(), f.up.chunks.size());
    EXPECT_EQ(f.up.keys.size(), f.plan.stats.batches);
    EXPECT_EQ(f.up.material_batch.size(), f.plan.stats.materials);
    EXPECT_EQ(f.up.material_reflect.size(), f.plan.stats.materials);
    EXPECT_EQ(f.up.mesh_ranges.size(), f.ts.scene.meshes.size());
    EXPECT_EQ(f.up.mesh_spheres.size(), f.ts.scene.meshes.size());
    EXPECT_EQ(f.up.static_count, f.ts.scene.statics.size());
    uint64_t merged = 0, mesh = 0;
    for (const auto& d : f.up.merged) {
        EXPECT_LT(d.batch, f.up.keys.size());
        EXPECT_LT(d.chunk, f.up.chunks.size());
        EXPECT_LE(uint64_t(d.first) + d.count, f.plan.indices.size());
        // Draw counts are in indices, so count / 3 gives triangles. The merged draws' sum must
        // equal the plan's static triangle count, and the mesh ranges' sum must equal its mesh
        // triangle count.
        merged += d.count / 3;
    }
    for (const auto& ranges : f.up.mesh_ranges)
        for (const auto& r : ranges) {
            EXPECT_LT(r.material, f.up.material_batch.size());
            EXPECT_LE(uint64_t(r.first) + r.count, f.plan.indices.size());
            mesh += r.count / 3;
        }
    EXPECT_EQ(merged, f.plan.stats.static_triangles);
    EXPECT_EQ(mesh, f.plan.stats.mesh_triangles);
    // Its batch keys are the ones the draw order sorts by: sorted, unique.
    for (size_t i = 1; i < f.up.keys.size(); ++i) EXPECT_LT(f.up.keys[i - 1], f.up.keys[i]);
}

TEST(UploadedScene, PlansAFrameAndAViewOfTheTestScene) {
    const auto& f = fixture();
    native::FrameData frame;
    // Animates the test scene at time 2.0 into `frame`, which supplies the views and the
    // instances.
    animate::animate(f.ts, 2.0, frame);
    ASSERT_FALSE(frame.views.empty());
    auto plan = plan_frame(f.up.facts(), frame, {});
    // One transform per terrain chunk, plus one for each dynamic instance and each extra instance.
    EXPECT_EQ(plan.xforms.size(), f.up.chunks.size() + frame.dynamic_instances.size() + frame.extra_instances.size());
    const auto& view = frame.views[0];
    const auto planes = view_planes(view, 0);
    list::Scratch scratch;
    DrawStats stats;
    // The plan's origin minus the eye is computed in double and only then narrowed to float, so
    // the draw list is built relative to the camera without losing the large world coordinates
    // first.
    const std::array<float, 3> offset{float(plan.state.origin[0] - view.eye[0]), float(plan.state.origin[1] - view.eye[1]),
                                      float(plan.state.origin[2] - view.eye[2])};
    list::build(f.up.list(), plan.state, {}, planes, offset, view.rotation, false, scratch, stats);
    // The items are sorted by their batch keys before the draws are counted.
    sort_items(scratch.items, f.up.keys, false);
    list::count_draws(scratch.items, f.up.keys, stats);
    EXPECT_GT(stats.chunks, 0u);
    EXPECT_LT(stats.chunks, f.up.chunks.size());  // the camera sees part of the terrain only
    EXPECT_GT(stats.draws, 0u);
    EXPECT_GT(stats.triangles, 0u);
    // Upper bound: every static triangle, plus every mesh triangle drawn once for each dynamic
    // instance.
    EXPECT_LE(stats.triangles, f.plan.stats.static_triangles + f.plan.stats.mesh_triangles * frame.dynamic_instances.size());
}

}  // namespace
}  // namespace qv::renderer
