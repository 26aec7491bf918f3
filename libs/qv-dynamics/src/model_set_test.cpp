/*
 * Builds guest memory with synthetic::Game (type entries, model records with part slots) and
 * checks what build_model_set reads from it: kinds, radii, slots, farther values and reflect bits,
 * and models that are absent when unreadable. Separate tables drive build_ground_map through edge
 * cases such as walls, NaN, infinities and huge or clamped coordinates, and mesh_box over NaN
 * coordinates. The last test checks the exact dump lines written to a MemorySink.
 */
#include "model_set.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synthetic.hpp"

namespace qv::dynamics {
namespace {

using synthetic::Game;
using synthetic::ModelSpec;
using synthetic::PartSpec;
using synthetic::SlotSpec;

// Uses the same part at all three levels of one slot.
SlotSpec all_levels(PartSpec p) { return {p, p, p}; }

// Mesh i is a box mesh of size 10 + i, so mesh indices match positions.
scene::ExtractedScene scene_with_meshes(size_t n) {
    scene::ExtractedScene e;
    for (size_t i = 0; i < n; ++i) e.scene.meshes.push_back(synthetic::box_mesh(10.0f + static_cast<float>(i)));
    return e;
}

TEST(ModelSet, KindsModelsAndSlots) {
    Game g;
    g.add_type("auto1", 1);
    g.add_type("asmoke", 2);
    g.add_type("ashadowx", 1);  // the first entry of model 1 wins
    g.add_type("aztri", 3);
    g.add_type("tree", 4);
    PartSpec body{{1, 2, 3}, 0x2000, "body"};
    PartSpec wheel{{-4, 5, -6}, 0, "w0x"};
    // Body is at levels 0 and 2 and absent at level 1; its flag 0x2000 sets reflect.
    ModelSpec car{250, {{body, std::nullopt, body}, all_levels(wheel)}};
    g.add_model(1, car);
    g.add_model(2, ModelSpec{40, {all_levels({{}, 0, "ab"})}});
    g.add_model(3, ModelSpec{5, {}, 0});
    g.add_model(4, ModelSpec{5, {all_levels({})}, 20});
    auto e = scene_with_meshes(6);
    // Model 1's part 5 lies beyond its two slots and is ignored; model 9 has no type entry or
    // record.
    e.part_meshes = {{1, 0, 0, 0}, {1, 1, 0, 2}, {1, 2, 1, 0}, {1, 3, 1, 0}, {1, 4, 5, 0}, {9, 5, 0, 0}};
    sink::MemorySink log;
    // No race and no dump: only the statistics line is written.
    const ModelSet set = build_model_set(g.view(), e, {false, 0}, log);

    ASSERT_TRUE(set.model(1));
    const ModelInfo& m = *set.model(1);
    EXPECT_EQ(m.kind, InstanceKind::Car);
    EXPECT_EQ(m.radius, 250);
    ASSERT_EQ(m.slots.size(), 2u);
    EXPECT_EQ(m.slots[0].centre, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(m.slots[0].levels[0], 0u);
    EXPECT_EQ(m.slots[0].levels[2], 1u);
    EXPECT_EQ(m.slots[0].part[1], 0u);  // offset 0: no level
    EXPECT_NE(m.slots[0].part[2], 0u);
    EXPECT_EQ(m.slots[0].reflect, (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(m.slots[1].levels[0], 3u);  // the later record for the same slot and level wins
    EXPECT_EQ(m.slots[1].farther, 1000);
    EXPECT_EQ(set.model(2)->kind, InstanceKind::Smoke);
    EXPECT_EQ(set.model(3)->kind, InstanceKind::Marks);
    EXPECT_TRUE(set.model(3)->slots.empty());
    EXPECT_EQ(set.model(4)->kind, InstanceKind::Other);
    EXPECT_EQ(set.model(4)->slots.size(), 13u);  // a count of 20 gives 13
    EXPECT_FALSE(set.model(9));                  // named only in a part mesh, but no record: absent
    EXPECT_EQ(set.mesh_boxes.count(5), 1u);      // its mesh still has a box
    EXPECT_FALSE(set.objects.grid);              // a menu scene has no ground map
    EXPECT_EQ(log.starting_with("native dynamics: ")[0],
              "native dynamics: 4 scene-table models (1 Car, 1 Marks, 1 Smoke, 1 Other), 6 part meshes");
}

TEST(ModelSet, Farther) {
    struct Row {
        const char* name;
        double farther;
    };
    // Only three-byte names that do not start with 'a' or 'A' and end in 'x' or 'i' get a
    // distance.
    for (const Row r : {Row{"w0x", 1000}, Row{"w0i", 4000}, Row{"w0y", 0}, Row{"a0x", 0}, Row{"A0x", 0}, Row{"w00x", 0},
                        Row{"", 0}}) {
        Game g;
        g.add_type("auto", 1);
        g.add_model(1, ModelSpec{1, {all_levels({{}, 0, r.name})}});
        sink::MemorySink log;
        const ModelSet set = build_model_set(g.view(), scene_with_meshes(0), {false, 0}, log);
        EXPECT_EQ(set.model(1)->slots[0].farther, r.farther) << r.name;
    }
}

TEST(ModelSet, ALevelZeroOffsetOfZeroIsNoPart) {
    Game g;
    g.add_type("auto", 1);
    const uint32_t a = g.add_model(1, ModelSpec{77, {{std::nullopt, PartSpec{{9, 9, 9}}, std::nullopt}}});
    // The record's own bytes look like a centre and a name ending in x.
    g.memory().put<int16_t>(a + 4, 123);
    g.memory().put<uint32_t>(a + 104, 0x00783030);  // "00x"
    sink::MemorySink log;
    const ModelSet set = build_model_set(g.view(), scene_with_meshes(0), {false, 0}, log);
    const ModelSlot& s = set.model(1)->slots[0];
    EXPECT_EQ(s.part[0], 0u);
    EXPECT_EQ(s.centre, (std::array<double, 3>{}));
    EXPECT_EQ(s.farther, 0);
    EXPECT_NE(s.part[1], 0u);
}

TEST(ModelSet, UnreadableModelIsAbsent) {
    Game g;
    g.add_type("auto", 1);
    g.add_type("auto", 2);
    g.add_model(1, ModelSpec{1, {all_levels({})}});
    // The region is 0x100 bytes, so a record starting 100 bytes before its end cannot cover 200
    // bytes.
    const uint32_t hole = g.isolated(0x100) + 0x100 - 100;  // 100 bytes before the region ends
    // Model 2's table slot is at 2 * 4.
    g.memory().put<uint32_t>(*guestview::link_u32(g.view(), kLinkModelTable) + 8, hole);
    sink::MemorySink log;
    const ModelSet set = build_model_set(g.view(), scene_with_meshes(0), {false, 0}, log);
    EXPECT_TRUE(set.model(1));
    EXPECT_FALSE(set.model(2));
}

// Builds one mesh with its own index per vertex, one range over all indices, material 0 with the
// given routine and kind, and one static at the origin.
scene::ExtractedScene ground_scene(std::vector<std::array<std::array<float, 3>, 3>> triangles, uint8_t routine,
                                   scene::MaterialKind kind = scene::Opaque{}) {
    scene::ExtractedScene e;
    scene::SceneMesh mesh;
    for (const auto& t : triangles) {
        for (const auto& v : t) {
            scene::SceneVertex sv;
            sv.position = v;
            mesh.indices.push_back(static_cast<uint32_t>(mesh.vertices.size()));
            mesh.vertices.push_back(sv);
        }
    }
    // Makes the index count one more than a multiple of 3.
    mesh.indices.push_back(0);  // a trailing index is ignored
    mesh.ranges = {{0, static_cast<uint32_t>(mesh.indices.size()), 0}};
    e.scene.meshes.push_back(mesh);
    scene::SceneMaterial m;
    m.kind = kind;
    e.scene.materials.push_back(m);
    e.state.material_routines = {routine};
    scene::SceneStatic st;
    st.mesh = 0;
    st.placement.origin = {0, 0, 0};
    e.scene.statics.push_back(st);
    return e;
}

TEST(ModelSet, GroundMap) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::array<std::array<float, 3>, 3> tri;
        size_t triangles;
        size_t cells;
    };
    const Row rows[] = {
        {{{{0, 0, 0}, {100, 0, 0}, {0, 0, 100}}}, 1, 1},
        {{{{0, 0, 0}, {100, 0, 0}, {100, 50, 0}}}, 0, 0},                  // a wall: no area in x-z
        {{{{0, 0, 0}, {200 * 1024, 0, 0}, {0, 0, 100}}}, 1, 65},           // 200 cells in x: the first 65
        {{{{-1024, 0, -1}, {1023, 0, -1}, {0, 0, 1}}}, 1, 4},              // cells -1..0 by -1..0
        {{{{-inf, 0, 0}, {inf, 0, 0}, {0, 0, 100}}}, 0, 0},               // placed: 0 * inf makes z NaN
        {{{{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 0, 3e38f}}}, 1, 65 * 65},   // huge: capped, no overflow
        {{{{3e12f, 0, 3e12f}, {4e12f, 0, 3e12f}, {3e12f, 0, 4e12f}}}, 1, 1},  // clamped to the last cell
        {{{{nan, 0, nan}, {nan, 0, nan}, {nan, 0, nan}}}, 0, 0},
    };
    for (const Row& r : rows) {
        const auto e = ground_scene({r.tri}, 3);
        const GroundMap map = build_ground_map(e.scene, e.state.material_routines);
        EXPECT_EQ(map.triangles.size(), r.triangles) << r.tri[0][0];
        EXPECT_EQ(map.cells.size(), r.cells) << r.tri[0][0];
    }
    // Routine 5 is accepted like 3.
    const auto huge = build_ground_map(ground_scene({rows[6].tri}, 5).scene, {5});
    ASSERT_EQ(huge.cells.size(), 1u);
    EXPECT_EQ(huge.cells.begin()->first, (std::pair<int32_t, int32_t>{2147483647, 2147483647}));
    // Routine 4 is not ground.
    EXPECT_TRUE(build_ground_map(ground_scene({rows[0].tri}, 4).scene, {4}).triangles.empty());
    const auto blended = ground_scene({rows[0].tri}, 3, scene::Blend{});
    EXPECT_TRUE(build_ground_map(blended.scene, blended.state.material_routines).triangles.empty());

    Game g;
    sink::MemorySink log;
    // A race whose only material is blended still gets a grid, empty, along with one timing line.
    const ModelSet set = build_model_set(g.view(), blended, {true, 0}, log);
    ASSERT_TRUE(set.objects.grid);
    EXPECT_TRUE(set.objects.grid->triangles.empty());
    ASSERT_EQ(log.starting_with("native dynamics: ground map").size(), 1u);
    EXPECT_TRUE(log.starting_with("native dynamics: ground map")[0].starts_with("native dynamics: ground map of 0 triangles in "));
}

TEST(ModelSet, MeshBoxes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    scene::SceneMesh m;
    for (auto p : {std::array<float, 3>{1, nan, 3}, {-1, 2, nan}, {nan, -2, 5}}) {
        scene::SceneVertex v;
        v.position = p;
        m.vertices.push_back(v);
    }
    const auto box = mesh_box(m);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->min, (std::array<float, 3>{-1, -2, 3}));
    EXPECT_EQ(box->max, (std::array<float, 3>{1, 2, 5}));
    for (auto& v : m.vertices) v.position = {nan, nan, nan};
    EXPECT_FALSE(mesh_box(m));  // no box rather than an inverted one
    EXPECT_FALSE(mesh_box(scene::SceneMesh{}));
}

TEST(ModelSet, Dump) {
    Game g;
    g.add_type("auto", 1);
    g.add_model(1, ModelSpec{250, {{PartSpec{{12, 0, -3}, 0x2000, "w0x"}, std::nullopt, PartSpec{{}, 0, "bodyname_long1"}}}});
    auto e = scene_with_meshes(1);
    e.part_meshes = {{1, 0, 0, 0}};
    sink::MemorySink log;
    build_model_set(g.view(), e, {false, 1}, log);
    const auto lines = log.starting_with("native dynamics: ");
    // The statistics line first, then the model, slot and mesh-box lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "native dynamics: model 1 Car radius 250: 1 slots");
    // The level-2 name is cut to its first 12 bytes; level 1 has no part.
    EXPECT_EQ(lines[2], "native dynamics:   slot 0: centre [12.0, 0.0, -3.0] farther 1000: levels [w0x (reflect) mesh 0 | - | bodyname_lon]");
    EXPECT_EQ(lines[3], "native dynamics:     mesh 0 box [-10.0, -10.0, -10.0] .. [10.0, 10.0, 10.0]");
}

}  // namespace
}  // namespace qv::dynamics
