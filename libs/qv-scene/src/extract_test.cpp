#include "extract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "testworld.hpp"
#include "textures.hpp"
#include "water.hpp"

namespace qv::extract {
namespace {

using testworld::Part;
using testworld::WorldBuilder;

TEST(Extract, RaceWorldPassesTheInvariants) {
    for (const auto mode : {ExtractMode::Race, ExtractMode::MenuWorld, ExtractMode::MenuObjects}) {
        WorldBuilder b;
        testworld::build_race_world(b, {.statics = 40, .ground_tiles = 4});
        sink::MemorySink log;
        const auto e = build_scene(b.memory(), mode, {}, log);
        ASSERT_NE(e.sky, 2u);
        EXPECT_EQ(scene::check_scene(e), std::nullopt);
        if (mode == ExtractMode::MenuObjects) {
            EXPECT_TRUE(e.scene.statics.empty());
            continue;
        }
        EXPECT_EQ(e.scene.statics.size(), 56u);  // 16 tiles and 40 boxes
        EXPECT_EQ(log.starting_with("extract: scene built in").size(), 1u);
        ASSERT_EQ(log.starting_with("extract: ground test").size(), 1u);
        // Tiles are track sections; every box stands on them.
        size_t grounded = 0;
        for (const auto& m : e.static_metas) grounded += m.grounded;
        EXPECT_EQ(grounded, 56u);
        EXPECT_NE(e.state.summary.find("56 grounded"), std::string::npos) << e.state.summary;
    }
}

TEST(Extract, UnreadableOrEmptyWorldsGiveSky2) {
    WorldBuilder b;
    b.add_type_object("auto", {0, 0, {}, {}, 0});
    b.add_model({{Part{"a", {{0, 0, 0}}, {}, {}, true, {}}}, -1, 0, {}});
    b.finish();
    sink::MemorySink log;
    EXPECT_EQ(build_scene(b.memory(), ExtractMode::Race, {}, log).sky, 2u);
    EXPECT_EQ(log.starting_with("extract: no world objects").size(), 1u);
    EXPECT_NE(build_scene(b.memory(), ExtractMode::MenuWorld, {}, log).sky, 2u);
    b.memory().put_link_u32(world::kModelTablePointer, 0x100);
    EXPECT_EQ(build_scene(b.memory(), ExtractMode::Race, {}, log).sky, 2u);
    EXPECT_EQ(log.starting_with("extract: the world cannot be read: model table 100 unreadable").size(), 1u);
}

TEST(Extract, VertexBudgetRefusesTheScene) {
    WorldBuilder b;
    testworld::build_race_world(b, {.statics = 4, .ground_tiles = 2});
    sink::MemorySink log;
    const auto e = build_scene(b.memory(), ExtractMode::Race, {.budget = {.vertices = 5}}, log);
    EXPECT_EQ(e.sky, 2u);
    EXPECT_EQ(log.starting_with("extract: the world cannot be read: the world holds more than 5 vertex records").size(), 1u);
}

// A world of one textured material (type 0) and the given parts as statics at the given places.
struct Placed {
    Part part;
    std::array<int32_t, 3> at;
    uint8_t list = 1;
};
scene::ExtractedScene extract(const std::vector<Placed>& placed, sink::MemorySink& log) {
    WorldBuilder b;
    const uint32_t block = b.add_library(0, "lib");
    testworld::Texture t;
    b.add_texture(1, t);
    b.add_material(block, 0x00, {1});
    for (size_t i = 0; i < placed.size(); ++i) {
        const uint32_t m = b.add_model({{placed[i].part}, -1, block, {}});
        b.add_object(0, static_cast<uint16_t>(i), placed[i].list, {m, 0, placed[i].at, {}, 0});
    }
    b.finish();
    return build_scene(b.memory(), ExtractMode::Race, {}, log);
}

Part quad(std::string name, int16_t size, int16_t y = 0) {
    return {std::move(name), {{0, y, 0}, {size, y, 0}, {size, y, size}, {0, y, size}}, {{{0, 1, 2, 3}, 0, 0}}, {}, true, {}};
}

TEST(Extract, GroundTestCases) {
    struct Case {
        const char* what;
        int32_t height;  // of the plate over the tile
        uint8_t grounded;
    };
    for (const auto c : {Case{"gap 200 supports", 200, 1}, Case{"gap 201 does not", 201, 0}, Case{"gap -1000 supports", -1000, 1},
                         Case{"gap -1001 does not", -1001, 0}}) {
        sink::MemorySink log;
        const auto e = extract({{quad("atile", 1000), {0, 0, 0}, 0}, {quad("aplate", 100), {10, c.height, 10}, 1}}, log);
        ASSERT_EQ(e.state.ground.size(), 2u);
        EXPECT_EQ(e.state.ground[1].grounded, c.grounded) << c.what;
        EXPECT_EQ(scene::check_scene(e), std::nullopt);
    }
    // Chains: a plate on a plate on a plate on the tile, listed last to first.
    sink::MemorySink log;
    const auto chain = extract({{quad("ac", 50), {30, 20, 30}, 1}, {quad("ab", 100), {20, 10, 20}, 1},
                                {quad("aa", 200), {10, 0, 10}, 1}, {quad("atile", 1000), {0, 0, 0}, 0}},
                               log);
    for (const auto& g : chain.state.ground) EXPECT_EQ(g.grounded, 1);
    EXPECT_EQ(chain.state.ground[0].on_grounded, 4u);
}

TEST(Extract, GroundTestSamplesSixteenOf17BasePoints) {
    Part comb{"acomb", {}, {}, {}, true, {}};
    for (int16_t i = 0; i < 17; ++i) comb.vertices.push_back({static_cast<int16_t>(i * 10), 0, 0});
    for (int16_t i = 0; i < 17; ++i) comb.vertices.push_back({static_cast<int16_t>(i * 10), 0, 5});
    comb.polygons.push_back({{0, 1, 18}, 0, 0});
    sink::MemorySink log;
    const auto e = extract({{comb, {0, 0, 0}, 1}, {quad("atile", 1000), {-100, 0, -100}, 0}}, log);
    EXPECT_EQ(e.state.ground[0].base_points, 16u);
    EXPECT_EQ(e.state.ground[0].supported, 16u);
}

TEST(Extract, SharedModelIsConvertedOnce) {
    WorldBuilder b;
    testworld::build_race_world(b, {.statics = 10, .ground_tiles = 1});
    sink::MemorySink log;
    const auto e = build_scene(b.memory(), ExtractMode::Race, {}, log);
    std::set<uint32_t> box_meshes;
    for (size_t i = 1; i < e.scene.statics.size(); ++i) box_meshes.insert(e.scene.statics[i].mesh);
    EXPECT_EQ(box_meshes.size(), 1u);
}

Part flat_card(std::string name, int16_t below, int16_t above) {
    // A vertical card in the x-y plane from y = -below to y = above, 100 wide.
    return {std::move(name),
            {{0, static_cast<int16_t>(-below), 0}, {100, static_cast<int16_t>(-below), 0}, {100, above, 0}, {0, above, 0}},
            {{{0, 1, 2, 3}, 0, 0}},
            {},
            true,
            {}};
}

TEST(Extract, WaterCases) {
    struct Case {
        const char* what;
        int16_t below;
        std::optional<water::Shown> kind;
    };
    for (const auto c : {Case{"card 1200 deep", 1200, water::Shown::ReflectionCard},
                         Case{"card 800 deep", 800, water::Shown::StandingObject}}) {
        sink::MemorySink log;
        // Water at y 0 (the lagoon alag3), the card standing in it at x 100..200, z 100.
        const auto e = extract({{quad("alag3", 1000), {0, 0, 0}, 0}, {flat_card("areed", c.below, 500), {100, 0, 100}, 1}}, log);
        EXPECT_EQ(scene::check_scene(e), std::nullopt);
        const auto lines = log.starting_with("water: 1 water statics");
        ASSERT_EQ(lines.size(), 1u) << c.what;
        if (*c.kind == water::Shown::ReflectionCard) {
            EXPECT_NE(lines[0].find("1 reflection cards (areed), 0 flat"), std::string::npos) << lines[0];
        } else {
            EXPECT_NE(lines[0].find("0 reflection cards (), 1 flat objects standing in it (areed)"), std::string::npos) << lines[0];
        }
        // The water static's mesh is a copy drawn as water.
        const auto& water_mesh = e.scene.meshes[e.scene.statics[0].mesh];
        EXPECT_EQ(e.scene.materials[water_mesh.ranges[0].material].layer, scene::Layer::Water);
    }
    sink::MemorySink log;
    const auto dry = extract({{quad("aground", 1000), {0, 0, 0}, 0}}, log);
    EXPECT_TRUE(log.starting_with("water:").empty());
}

TEST(Water, TiltsAndFamilies) {
    EXPECT_EQ(objects::name_family("alag3").first, "lag");
    EXPECT_EQ(objects::name_family("ac12s"), (std::pair<std::string, bool>{"terrain", true}));
    for (const char* n : {"ax7s", "am123s"}) EXPECT_TRUE(objects::name_family(n).second) << n;
    for (const char* n : {"ab7s", "ax7", "axs", "ax7as", "a", ""}) EXPECT_FALSE(objects::name_family(n).second) << n;
    EXPECT_EQ(objects::name_family("a2smoke").first, "smoke");
    EXPECT_EQ(objects::name_family("auto").first, "uto");
    EXPECT_EQ(objects::name_family("a12").first, "a12");

    // Two faces of one static, the second tilted by 9 or 11 degrees, standing in water.
    for (const auto& [degrees, flat] : {std::pair{9.0, true}, std::pair{11.0, false}}) {
        scene::NativeScene s;
        scene::SceneMesh water_mesh;
        for (auto p : {std::array<float, 3>{-1000, 0, -1000}, {1000, 0, -1000}, {1000, 0, 1000}, {-1000, 0, 1000}}) {
            water_mesh.vertices.push_back({p, {}, {}, {}});
        }
        water_mesh.indices = {0, 1, 2, 0, 2, 3};
        water_mesh.ranges = {{0, 6, 0}};
        const double t = degrees * 3.14159265358979 / 180;
        scene::SceneMesh card;
        // Face 1 in the x-y plane; face 2 rotated about the y axis by t.
        for (auto p : {std::array<float, 3>{0, -1200, 0}, {100, -1200, 0}, {100, 500, 0},
                       {0, -1200, 0}, {static_cast<float>(-100 * std::cos(t)), 500, static_cast<float>(100 * std::sin(t))},
                       {static_cast<float>(-100 * std::cos(t)), -1200, static_cast<float>(100 * std::sin(t))}}) {
            card.vertices.push_back({p, {}, {}, {}});
        }
        card.indices = {0, 1, 2, 3, 4, 5};
        card.ranges = {{0, 6, 0}};
        s.meshes = {water_mesh, card};
        s.materials.resize(1);
        s.statics = {{{}, {}, 0, -1}, {{}, {}, 1, -1}};
        const auto a = water::analyse(s, {"alag1", "acard"});
        EXPECT_EQ(a.water_statics, (std::vector<uint32_t>{0}));
        EXPECT_EQ(a.shown.size(), flat ? 1u : 0u) << degrees;
    }
}

TEST(Convert, PolygonCases) {
    struct Case {
        const char* what;
        std::vector<uint16_t> offsets;  // raw vertex offsets
        uint32_t type;
        size_t triangles;
    };
    const Case cases[] = {
        {"offsets 0 6 12", {0, 6, 12}, 0x00, 1},     {"offset 13", {0, 6, 13}, 0x00, 0},
        {"offset 18 past 3 vertices", {0, 6, 18}, 0x00, 0}, {"type 0x1F8", {0, 6, 12}, 0x1F8, 0},
        {"type 0x200", {0, 6, 12}, 0x200, 0},        {"type 0x1F0 without routine", {0, 6, 12}, 0x1F0, 0},
        {"flat type 0x20", {0, 6, 12}, 0x20, 1},
    };
    for (const auto& c : cases) {
        WorldBuilder b;
        const uint32_t block = b.add_library(0, "lib");
        b.add_texture(1, {});
        b.add_material(block, c.type, {1});
        const uint32_t m = b.add_model({{Part{"atri", {{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}, {{{0, 1, 2}, 0, 0xFFFF}}, {}, true, {}}}, -1, block, {}});
        b.add_object(0, 0, 0, {m, 0, {}, {}, 0});
        b.finish();
        // Rewrite the polygon's raw offsets.
        guestview::ReadableRanges r(b.memory());
        auto w = world::read_world(r, true);
        ASSERT_TRUE(w);
        const auto& part = *w->parts.begin()->second;
        const uint32_t poly = *world::read_polygon_set(r, part)->polygons.begin();
        for (size_t k = 0; k < 3; ++k) b.memory().put(poly + 8 + 2 * static_cast<uint32_t>(k), c.offsets[k]);
        sink::MemorySink log;
        const auto e = build_scene(b.memory(), ExtractMode::Race, {}, log);
        ASSERT_EQ(scene::check_scene(e), std::nullopt) << c.what;
        EXPECT_EQ(e.scene.meshes[e.scene.statics[0].mesh].indices.size() / 3, c.triangles) << c.what;
        if (c.type == 0x20) {
            const auto& mesh = e.scene.meshes[e.scene.statics[0].mesh];
            EXPECT_EQ(mesh.vertices[mesh.indices[0]].colour, (std::array<uint8_t, 4>{248, 252, 248, 255}));
        }
    }
}

TEST(Convert, FrameListOf257EntriesLeavesTheMaterialUntextured) {
    for (const auto& [frames, textured] : {std::pair{256u, 1u}, std::pair{257u, 0u}}) {
        WorldBuilder b;
        const uint32_t block = b.add_library(0, "lib");
        b.add_texture(1, {});
        b.add_material(block, 0x00, std::vector<uint32_t>(frames, 1));
        const uint32_t m = b.add_model({{Part{"atri", {{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}, {{{0, 1, 2}, 0, 0}}, {}, true, {}}}, -1, block, {}});
        b.add_object(0, 0, 0, {m, 0, {}, {}, 0});
        b.finish();
        sink::MemorySink log;
        const auto e = build_scene(b.memory(), ExtractMode::Race, {}, log);
        ASSERT_EQ(scene::check_scene(e), std::nullopt);
        ASSERT_EQ(e.scene.materials.size(), 1u);
        EXPECT_EQ(e.scene.materials[0].textured, textured) << frames;
        EXPECT_EQ(e.scene.materials[0].frame_count, textured ? frames : 0u);
    }
}

TEST(Convert, AnimatedPhaseUsesUnsignedProducts) {
    // clock x anim overflows 32 bits: the product wraps instead of being undefined.
    WorldBuilder b;
    const uint32_t block = b.add_library(0, "lib");
    b.add_texture(1, {});
    b.add_material(block, 0x00, {1});
    Part p{"aanim", {{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}, {{{0, 1, 2}, 0, 0}}, {}, true, {}};
    const uint32_t m = b.add_model({{p}, 0x7FFFFFFF, block, {}});
    b.add_object(0, 0, 0, {m, 0, {}, {}, 0});
    b.finish();
    b.memory().put_link_u32(world::kClock, 0x7FFFFFFF);
    sink::MemorySink log;
    const auto e = build_scene(b.memory(), ExtractMode::Race, {}, log);
    EXPECT_EQ(scene::check_scene(e), std::nullopt);
}

}  // namespace
}  // namespace qv::extract
