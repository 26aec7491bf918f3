/*
 * Tests scene extraction and the ground test. The scene tests run build_scene on worlds that a
 * WorldBuilder lays out in guest memory, and on scenes built directly. A sky value of 2 marks a
 * refused world, scene::check_scene must find no fault, and log lines are counted by their prefix.
 * The ground test is compared field by field with defined_ground_test, a direct restatement of its
 * definition, on crowded random boxes, awkward triangles and the edges of split cells. Further
 * tests cover water classification, name families, polygon conversion, frame-list limits and an
 * animated phase whose product overflows.
 */
#include "extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "testworld.hpp"
#include "textures.hpp"
#include "water.hpp"

namespace qv::extract {
namespace {

using testworld::Part;
using testworld::WorldBuilder;

// Runs every mode on the same kind of world. MenuObjects must still give a valid scene, but one
// without statics.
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
        // 56 is the 16 ground tiles plus the 40 boxes that build_race_world was asked for.
        EXPECT_EQ(e.scene.statics.size(), 56u);  // 16 tiles and 40 boxes
        EXPECT_EQ(log.starting_with("extract: scene built in").size(), 1u);
        ASSERT_EQ(log.starting_with("extract: ground test").size(), 1u);
        // Tiles are track sections; every box stands on them.
        size_t grounded = 0;
        // Sums the per-static grounded flags, so 56 means every static was grounded by its
        // track-section flag or by propagation.
        for (const auto& m : e.static_metas) grounded += m.grounded;
        EXPECT_EQ(grounded, 56u);
        EXPECT_NE(e.state.summary.find("56 grounded"), std::string::npos) << e.state.summary;
    }
}

// The world has a type object and a model but no placed object. Race mode refuses it, while
// MenuWorld still builds a scene from it.
TEST(Extract, UnreadableOrEmptyWorldsGiveSky2) {
    WorldBuilder b;
    b.add_type_object("auto", {0, 0, {}, {}, 0});
    b.add_model({{Part{"a", {{0, 0, 0}}, {}, {}, true, {}}}, -1, 0, {}});
    b.finish();
    sink::MemorySink log;
    EXPECT_EQ(build_scene(b.memory(), ExtractMode::Race, {}, log).sky, 2u);
    EXPECT_EQ(log.starting_with("extract: no world objects").size(), 1u);
    EXPECT_NE(build_scene(b.memory(), ExtractMode::MenuWorld, {}, log).sky, 2u);
    // Points the model table at an address the view cannot read. The log reports that address in
    // hex, as "100".
    b.memory().put_link_u32(world::kModelTablePointer, 0x100);
    EXPECT_EQ(build_scene(b.memory(), ExtractMode::Race, {}, log).sky, 2u);
    // The same MemorySink collects all three calls, so a count of 1 means only one of them logged
    // this prefix.
    EXPECT_EQ(log.starting_with("extract: the world cannot be read: model table 100 unreadable").size(), 1u);
}

// A vertex-record budget of 5 is below what even this small world holds, so the whole scene is
// refused with sky 2 rather than cut short.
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
    // The part becomes its own model, placed as one object.
    Part part;
    std::array<int32_t, 3> at;
    // The object list the static goes into. These tests put ground tiles in list 0 and every other
    // part in list 1.
    uint8_t list = 1;
};
// Builds one library holding texture 1 and a type-0x00 material with the single frame 1. Each
// placed part gets its own model and object index i. The result is extracted in Race mode with
// default options.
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

// A flat square of side size at height y in the x-z plane, with one four-corner polygon.
Part quad(std::string name, int16_t size, int16_t y = 0) {
    return {std::move(name), {{0, y, 0}, {size, y, 0}, {size, y, size}, {0, y, size}}, {{{0, 1, 2, 3}, 0, 0}}, {}, true, {}};
}

// A plate at the given height over a tile at y 0 has a gap equal to that height. The cases sit on
// both ends of the inclusive support window, from -1000 to 200.
TEST(Extract, GroundTestCases) {
    struct Case {
        const char* what;
        int32_t height;  // of the plate over the tile
        uint8_t grounded;
    };
    for (const auto c : {Case{"gap 200 supports", 200, 1}, Case{"gap 201 does not", 201, 0}, Case{"gap -1000 supports", -1000, 1},
                         Case{"gap -1001 does not", -1001, 0}}) {
        sink::MemorySink log;
        // Static 0 is the tile in list 0 and static 1 is the plate, so ground[1] is the plate's
        // record.
        const auto e = extract({{quad("atile", 1000), {0, 0, 0}, 0}, {quad("aplate", 100), {10, c.height, 10}, 1}}, log);
        ASSERT_EQ(e.state.ground.size(), 2u);
        EXPECT_EQ(e.state.ground[1].grounded, c.grounded) << c.what;
        EXPECT_EQ(scene::check_scene(e), std::nullopt);
    }
    // Chains: a plate on a plate on a plate on the tile, listed last to first.
    sink::MemorySink log;
    // Each plate lies 10 above the next one down and over it, so "ac" can ground only after "ab"
    // and "aa" have grounded through the tile.
    const auto chain = extract({{quad("ac", 50), {30, 20, 30}, 1}, {quad("ab", 100), {20, 10, 20}, 1},
                                {quad("aa", 200), {10, 0, 10}, 1}, {quad("atile", 1000), {0, 0, 0}, 0}},
                               log);
    for (const auto& g : chain.state.ground) EXPECT_EQ(g.grounded, 1);
    // All four corners of "ac" (x 30..80) lie over "ab" (x 20..120), which is grounded, so all
    // four points count.
    EXPECT_EQ(chain.state.ground[0].on_grounded, 4u);
}

// Every comb vertex is at y 0, so more than 16 points fall within the base band. Only 16 are
// sampled, and all of them lie over the tile, which spans x -100..900.
TEST(Extract, GroundTestSamplesSixteenOf17BasePoints) {
    Part comb{"acomb", {}, {}, {}, true, {}};
    for (int16_t i = 0; i < 17; ++i) comb.vertices.push_back({static_cast<int16_t>(i * 10), 0, 0});
    for (int16_t i = 0; i < 17; ++i) comb.vertices.push_back({static_cast<int16_t>(i * 10), 0, 5});
    // A single triangle made of the first two vertices of the near row and the second vertex of
    // the far row.
    comb.polygons.push_back({{0, 1, 18}, 0, 0});
    sink::MemorySink log;
    const auto e = extract({{comb, {0, 0, 0}, 1}, {quad("atile", 1000), {-100, 0, -100}, 0}}, log);
    EXPECT_EQ(e.state.ground[0].base_points, 16u);
    EXPECT_EQ(e.state.ground[0].supported, 16u);
}

// Every box in the race world uses one model. The statics after the first must all name one mesh
// index, so the model was converted only once.
TEST(Extract, SharedModelIsConvertedOnce) {
    WorldBuilder b;
    testworld::build_race_world(b, {.statics = 10, .ground_tiles = 1});
    sink::MemorySink log;
    const auto e = build_scene(b.memory(), ExtractMode::Race, {}, log);
    std::set<uint32_t> box_meshes;
    for (size_t i = 1; i < e.scene.statics.size(); ++i) box_meshes.insert(e.scene.statics[i].mesh);
    EXPECT_EQ(box_meshes.size(), 1u);
}

// ---- The ground test against its definition ------------------------------------------------

// The ground test as its definition reads, with nothing left out: every triangle of every
// static listed in each 1024-unit cell its x-z bounds touch (at most 65 x 65 from the first),
// each base point tested against its cell's whole list in triangle order, propagation in
// passes over the statics until one changes nothing.
std::vector<scene::GroundRecord> defined_ground_test(const scene::NativeScene& scene, const std::vector<bool>& track_sections) {
    using P = std::array<double, 3>;
    // Maps a coordinate to its 1024-unit cell by flooring, so -1 goes to cell -1 and 1024 to cell
    // 1. NaN goes to cell 0, and values beyond int32 are clamped to its ends.
    const auto cell = [](double v) -> int32_t {
        if (std::isnan(v)) return 0;
        const double c = std::floor(v / 1024.0);
        if (c >= 2147483647.0) return std::numeric_limits<int32_t>::max();
        if (c <= -2147483648.0) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(c);
    };
    // The owner is kept with each world-space triangle so that a static is never tested against
    // its own triangles.
    struct Tri {
        P a, b, c;
        uint32_t owner;
    };
    const size_t n = scene.statics.size();
    std::vector<Tri> tris;
    std::vector<std::vector<P>> world(n);
    // Transforms every vertex to world space and reads the indices in threes. One or two trailing
    // indices are ignored.
    for (size_t s = 0; s < n; ++s) {
        const auto& mesh = scene.meshes[scene.statics[s].mesh];
        for (const auto& v : mesh.vertices) world[s].push_back(scene::transform_point(scene.statics[s].placement, v.position));
        for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3)
            tris.push_back({world[s][mesh.indices[i]], world[s][mesh.indices[i + 1]], world[s][mesh.indices[i + 2]],
                            static_cast<uint32_t>(s)});
    }
    // An ordered map from (x cell, z cell) to triangle indices. Because t ascends, each list stays
    // in triangle order, which decides which of two equally near surfaces is kept.
    std::map<std::pair<int32_t, int32_t>, std::vector<uint32_t>> grid;
    for (uint32_t t = 0; t < tris.size(); ++t) {
        const auto& tr = tris[t];
        const int32_t x0 = cell(std::min({tr.a[0], tr.b[0], tr.c[0]}));
        // The span is cut at 64 cells past the first, so at most 65 are listed. The sum is done in
        // int64 so that x0 + 64 cannot overflow at INT32_MAX. A triangle from x 0 to 1e7 touches
        // cells 0..9765 but is listed only in cells 0..64.
        const int64_t x1 = std::min<int64_t>(cell(std::max({tr.a[0], tr.b[0], tr.c[0]})), int64_t{x0} + 64);
        const int32_t z0 = cell(std::min({tr.a[2], tr.b[2], tr.c[2]}));
        const int64_t z1 = std::min<int64_t>(cell(std::max({tr.a[2], tr.b[2], tr.c[2]})), int64_t{z0} + 64);
        for (int64_t x = x0; x <= x1; ++x) {
            for (int64_t z = z0; z <= z1; ++z) grid[{static_cast<int32_t>(x), static_cast<int32_t>(z)}].push_back(t);
        }
    }
    std::vector<scene::GroundRecord> records(n);
    // supporters[s][k] lists the distinct other statics whose surface lies within the support
    // window under base point k of static s.
    std::vector<std::vector<std::vector<uint32_t>>> supporters(n);
    for (size_t s = 0; s < n; ++s) {
        // An empty mesh leaves lowest at max and finds no points, so its record keeps base_points
        // 0 and can never ground by propagation.
        double lowest = std::numeric_limits<double>::max();
        for (const auto& p : world[s]) lowest = std::min(lowest, p[1]);
        std::vector<P> found, base;
        for (const auto& p : world[s]) {
            // The base band takes points up to 50 above the lowest. A NaN height fails the test
            // and is dropped.
            if (p[1] <= lowest + 50) found.push_back(p);
        }
        // When more than 16 points are found, index i * size / 16 is taken. With 17 points this
        // picks 0..15 and leaves out point 16. With 34 it picks 0, 2, 4, ..., 14, 17, 19 and so
        // on.
        for (size_t i = 0; i < std::min<size_t>(found.size(), 16); ++i)
            base.push_back(found.size() > 16 ? found[i * found.size() / 16] : found[i]);
        std::vector<double> gaps;
        for (const auto& p : base) {
            std::optional<double> nearest;
            std::vector<uint32_t> sup;
            // Only the point's own cell is searched. Every triangle is listed in each cell it
            // touches, up to the 65-cell limit.
            const auto it = grid.find({cell(p[0]), cell(p[2])});
            for (uint32_t t : it == grid.end() ? std::vector<uint32_t>() : it->second) {
                const auto& [A, B, C, owner] = tris[t];
                if (owner == s) continue;
                // den is twice the signed area of the triangle's x-z shadow. A magnitude below
                // 1e-6, or NaN, skips the triangle. Upright walls such as box sides land here.
                const double den = (B[2] - C[2]) * (A[0] - C[0]) + (C[0] - B[0]) * (A[2] - C[2]);
                if (!(std::abs(den) >= 1e-6)) continue;
                const double wA = ((B[2] - C[2]) * (p[0] - C[0]) + (C[0] - B[0]) * (p[2] - C[2])) / den;
                const double wB = ((C[2] - A[2]) * (p[0] - C[0]) + (A[0] - C[0]) * (p[2] - C[2])) / den;
                const double wC = 1 - wA - wB;
                // Barycentric weights with a tolerance of 1e-6, so points just on an edge still
                // count. Any NaN weight fails.
                if (!(wA >= -1e-6 && wB >= -1e-6 && wC >= -1e-6)) continue;
                // Point height minus surface height: positive when the point lies above the
                // surface.
                const double gap = p[1] - (wC * C[1] + (wA * A[1] + wB * B[1]));
                // The strict < keeps the first surface met when two are at equal absolute
                // distance.
                if (!nearest || std::abs(gap) < std::abs(*nearest)) nearest = gap;
                // A point is supported by a surface from 1000 below it to 200 above it, inclusive.
                // Each owner is listed once per point, even when several of its triangles match.
                if (gap >= -1000 && gap <= 200 && std::find(sup.begin(), sup.end(), owner) == sup.end()) sup.push_back(owner);
            }
            // A point over no usable triangle records infinity, so it sorts after every real gap.
            gaps.push_back(nearest.value_or(std::numeric_limits<double>::infinity()));
            records[s].supported += !sup.empty();
            supporters[s].push_back(std::move(sup));
        }
        std::sort(gaps.begin(), gaps.end());
        records[s].base_points = static_cast<uint32_t>(base.size());
        // The median is gaps[size / 2], the upper one for even counts: with 4 points it is index
        // 2. If that entry is infinite, for example when 2 of 4 points met nothing, no gap is
        // recorded.
        if (!gaps.empty() && std::isfinite(gaps[gaps.size() / 2])) {
            records[s].has_gap = 1;
            records[s].median_gap = gaps[gaps.size() / 2];
        }
        // Track sections start grounded. Statics past the end of track_sections count as not track
        // sections.
        records[s].track_section = records[s].grounded = s < track_sections.size() && track_sections[s];
    }
    // Repeats passes until one grounds nothing. on_grounded is recounted on every pass. A static
    // grounds when at least half its base points have a grounded supporter, so 2 of 4 points
    // suffice. The loop ends because a flag only ever changes from 0 to 1.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t s = 0; s < n; ++s) {
            auto& rec = records[s];
            rec.on_grounded = 0;
            for (const auto& point : supporters[s]) {
                // Counts points, not supporters: a point with two grounded supporters adds 1.
                rec.on_grounded += std::any_of(point.begin(), point.end(), [&](uint32_t o) { return records[o].grounded != 0; });
            }
            if (!rec.grounded && rec.base_points > 0 && static_cast<double>(rec.on_grounded) >= 0.5 * rec.base_points) {
                rec.grounded = 1;
                changed = true;
            }
        }
    }
    return records;
}

// Compares every field. median_gap is compared by bit pattern, so even -0 against +0 or differing
// NaNs would fail, and no tolerance is allowed.
void expect_same_records(const std::vector<scene::GroundRecord>& got, const std::vector<scene::GroundRecord>& want,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t s = 0; s < got.size(); ++s) {
        const auto& g = got[s];
        const auto& w = want[s];
        EXPECT_TRUE(g.has_gap == w.has_gap && g.base_points == w.base_points && g.supported == w.supported &&
                    g.on_grounded == w.on_grounded && g.grounded == w.grounded && g.track_section == w.track_section &&
                    std::bit_cast<uint64_t>(g.median_gap) == std::bit_cast<uint64_t>(w.median_gap))
            << what << ", static " << s << ": has_gap " << g.has_gap << "/" << w.has_gap << ", median " << g.median_gap << "/"
            << w.median_gap << ", base points " << g.base_points << "/" << w.base_points << ", supported " << g.supported
            << "/" << w.supported << ", on grounded " << g.on_grounded << "/" << w.on_grounded << ", grounded "
            << int(g.grounded) << "/" << int(w.grounded);
    }
}

// Statics of one triangle or one quad each, built straight into a scene.
struct GroundScene {
    // The scene and track_sections are parallel: entry i of each describes static i.
    scene::NativeScene scene;
    std::vector<bool> track_sections;

    // A static whose mesh is the given world points (identity placement at the origin, so that
    // its world vertices are the points widened to f64) with the given triangles.
    void add(std::vector<std::array<float, 3>> points, std::vector<uint32_t> indices, bool track_section = false,
             const scene::Placement& placement = {}) {
        // Each static gets a mesh of its own, which is appended at the index the static records.
        scene::SceneMesh mesh;
        for (const auto& p : points) mesh.vertices.push_back({.position = p});
        mesh.indices = std::move(indices);
        scene.statics.push_back({.placement = placement, .mesh = static_cast<uint32_t>(scene.meshes.size())});
        scene.meshes.push_back(std::move(mesh));
        track_sections.push_back(track_section);
    }
    // A flat rectangle at height y split into the triangles (0,1,2) and (0,2,3).
    void quad(float x0, float z0, float x1, float z1, float y, bool track_section = false) {
        add({{x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1}}, {0, 1, 2, 0, 2, 3}, track_section);
    }
};

TEST(GroundTest, MatchesItsDefinitionOnCrowdedCells) {
    // Boxes of many sizes and turns packed into a few cells (so that cells are split into
    // parts), over ground tiles, with their corners on cell and part lines now and then.
    std::mt19937 rng(35);
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (rng() / 4294967296.0); };
    for (const uint32_t count : {20u, 300u, 1500u}) {
        GroundScene g;
        // Sixteen 1024-square track-section tiles at y 0 cover x and z from -2048 to 2048.
        for (int x = -2; x < 2; ++x) {
            for (int z = -2; z < 2; ++z) g.quad(x * 1024.0f, z * 1024.0f, (x + 1) * 1024.0f, (z + 1) * 1024.0f, 0, true);
        }
        for (uint32_t i = 0; i < count; ++i) {
            // One box in eight is exactly 128 wide. The height may be negative, so some tops lie
            // below their bases.
            const float w = rng() % 8 == 0 ? 128.0f : static_cast<float>(uniform(1, 700));
            const float h = static_cast<float>(uniform(-300, 400));
            // One box in five is lifted by up to 1200 either way, and one in three has its base
            // set at h, above or below the lift.
            const float lift = rng() % 5 == 0 ? static_cast<float>(uniform(-1200, 1200)) : 0.0f;
            const float base = lift + (rng() % 3 == 0 ? h : 0.0f);
            // A box: 8 corners, its 12 triangles (6 upright ones project to lines).
            const std::vector<std::array<float, 3>> corners = {{0, base, 0}, {w, base, 0}, {w, base, w}, {0, base, w},
                                                               {0, base + h, 0}, {w, base + h, 0}, {w, base + h, w}, {0, base + h, w}};
            scene::Placement at;
            // One origin in four is snapped to a multiple of 128, which puts corners on cell and
            // part lines.
            at.origin = rng() % 4 == 0 ? std::array<double, 3>{std::round(uniform(-8, 8)) * 128, 0, std::round(uniform(-8, 8)) * 128}
                                       : std::array<double, 3>{uniform(-2048, 2048), 0, uniform(-2048, 2048)};
            // Two boxes in three are turned about the y axis. The basis holds the matching
            // rotation.
            const double turn = rng() % 3 == 0 ? 0 : uniform(0, 6.283185307179586);
            at.basis = {{{static_cast<float>(std::cos(turn)), 0, static_cast<float>(-std::sin(turn))},
                         {0, 1, 0},
                         {static_cast<float>(std::sin(turn)), 0, static_cast<float>(std::cos(turn))}}};
            // Indices of the bottom, top and four side faces, two triangles each.
            g.add(corners, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7},
                  false, at);
        }
        expect_same_records(ground_test(g.scene, g.track_sections), defined_ground_test(g.scene, g.track_sections),
                            std::to_string(count) + " boxes");
    }
}

TEST(GroundTest, MatchesItsDefinitionOnAwkwardTriangles) {
    std::mt19937 rng(3535);
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (rng() / 4294967296.0); };
    GroundScene g;
    // A crowd of small plates in one cell, so that it is split.
    for (int i = 0; i < 60; ++i) {
        const float x = static_cast<float>(uniform(0, 900)), z = static_cast<float>(uniform(0, 900));
        g.quad(x, z, x + 100, z + 100, static_cast<float>(uniform(-50, 150)));
    }
    // Slivers: thin triangles whose weights round badly far from them.
    for (int i = 0; i < 40; ++i) {
        const float x = static_cast<float>(uniform(0, 1000)), z = static_cast<float>(uniform(0, 1000));
        const float thin = static_cast<float>(std::pow(10.0, uniform(-6, -1)));
        g.add({{x, 0, z}, {x + static_cast<float>(uniform(50, 3000)), 10, z + thin}, {x + 1, 5, z + 2 * thin}, {x, -20, z}}, {0, 1, 2},
              rng() % 2 == 0);
    }
    // Tiny triangles, and triangles too large for a part or wider than 65 cells.
    for (int i = 0; i < 20; ++i) {
        const float x = static_cast<float>(uniform(0, 1000)), z = static_cast<float>(uniform(0, 1000));
        const float size = static_cast<float>(std::pow(10.0, uniform(-2, 0.5)));
        g.add({{x, 1, z}, {x + size, 1, z}, {x, 1, z + size}}, {0, 1, 2});
    }
    // A large track-section ground plate, together with a strip 200000 long, far wider than 65
    // cells, so only its first 65 cells list it.
    g.quad(-500, -500, 1500, 1500, -30, true);
    g.quad(-100000, 200, 100000, 300, 5, true);
    // A triangle spanning ±1e7 in both directions, touching far more cells than the 65 per axis it
    // may be listed in.
    g.add({{-1.0e7f, 40, -1.0e7f}, {1.0e7f, 40, -1.0e7f}, {0, 40, 1.0e7f}}, {0, 1, 2});
    // A tiny triangle (den 4e-4) under a plate's corner.
    g.quad(600, 600, 700, 700, 0);
    // Above the 1e-6 cut, this triangle is tested like any other under the plate corner at (600,
    // 600).
    g.add({{600, -5, 600}, {600.02f, -5, 600}, {600, -5, 600.02f}}, {0, 1, 2});
    // Points on the same spot at equal distance above and below (the first met stays).
    g.quad(300, 300, 400, 400, 10);
    g.quad(300, 300, 400, 400, -10);
    // Sits between the two plates above, each 10 away from it.
    g.add({{350, 0, 350}, {351, 0, 350}, {350, 0, 351}}, {0, 1, 2});
    // Far away, beyond the cells that can be told apart, and not numbers.
    g.quad(3.0e12f, 3.0e12f, 3.0e12f + 1.0e6f, 3.0e12f + 1.0e6f, 0, true);
    g.quad(3.0e12f + 10, 3.0e12f + 10, 3.0e12f + 20, 3.0e12f + 20, 50);
    g.quad(1.0e11f, 1.0e11f, 1.0e11f + 300, 1.0e11f + 300, 0, true);
    g.quad(1.0e11f + 100, 1.0e11f + 100, 1.0e11f + 200, 1.0e11f + 200, 60);
    // NaN and infinite corners. The fourth vertex of the second static is unused by its triangle
    // but still a candidate base point. std::min skips its NaN height, and the band test drops it.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    g.add({{nan, 0, 10}, {500, 0, 10}, {500, 0, 500}}, {0, 1, 2});
    g.add({{inf, 0, 10}, {500, 0, 10}, {500, 0, 500}, {20, nan, 20}}, {0, 1, 2}, true);
    // A triangle of zero area, and a static with no vertices at all.
    g.add({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 1, 2});
    g.add({}, {});
    expect_same_records(ground_test(g.scene, g.track_sections), defined_ground_test(g.scene, g.track_sections), "awkward");
}

TEST(GroundTest, MatchesItsDefinitionAtTheEdgesOfSplitCells) {
    // A probe (three base points on one spot, 10 above a ground plate that is a track section)
    // in a cell that a crowd of small plates splits into parts. The plate, 400 wide, lies in
    // the probe's cell and just misses the probe, by less than the weight test lets pass.
    // A negative subnormal coordinate is in cell 0, though its division by the part size
    // rounds below 0; a coordinate of exactly -2^40 is in the first part of its cell, where
    // the plates just inside -2^40 are placed.
    const double tiny = -std::ldexp(1.0, -1067);  // / 1024 rounds to -0, / 128 to -2^-1074
    const double edge = -std::ldexp(1.0, 40);
    const double inside = edge + std::ldexp(1.0, -12);  // the next number above -2^40
    struct Case {
        const char* what;
        double x, z;                // the probe
        double plate_x, plate_z;    // the plate's corner of least x and z
    };
    for (const auto& c : {Case{"x subnormal, first row of parts", tiny, 10, 0, 0},
                          Case{"x subnormal, second row of parts", tiny, 200, 0, 0},
                          Case{"z subnormal, first column of parts", 10, tiny, 0, 0},
                          Case{"z subnormal, second column of parts", 200, tiny, 0, 0},
                          Case{"x at -2^40", edge, 200, inside, 0},
                          Case{"z at -2^40", 200, edge, 0, inside}}) {
        GroundScene g;
        // A placement that only translates, so the plate, the crowd and the probe are shifted by
        // the case's offsets.
        const auto at = [](double x, double z) {
            scene::Placement p;
            p.origin = {x, 0, z};
            return p;
        };
        const std::vector<uint32_t> two = {0, 1, 2, 0, 2, 3};
        g.add({{0, 0, 0}, {400, 0, 0}, {400, 0, 400}, {0, 0, 400}}, two, true, at(c.plate_x, c.plate_z));
        // Twenty 10-wide plates from 600 to 895 crowd the plate's cell so that it is split into
        // parts.
        for (int i = 0; i < 20; ++i) {
            const float d = static_cast<float>(600 + 15 * i);
            g.add({{d, 5, d}, {d + 10, 5, d}, {d + 10, 5, d + 10}, {d, 5, d + 10}}, two, false, at(c.plate_x, c.plate_z));
        }
        const auto probe = static_cast<uint32_t>(g.scene.statics.size());
        // A zero-area triangle has den 0 and never supports anything, but its three coincident
        // vertices give the probe three base points.
        g.add({{0, 10, 0}, {0, 10, 0}, {0, 10, 0}}, {0, 1, 2}, false, at(c.x, c.z));
        const auto records = ground_test(g.scene, g.track_sections);
        const auto want = defined_ground_test(g.scene, g.track_sections);
        // Checks the definition's answer first, so a shared mistake in both versions cannot pass
        // unseen.
        ASSERT_EQ(want[probe].supported, 3u) << c.what;  // the definition's answer is the one meant
        EXPECT_EQ(want[probe].median_gap, 10.0) << c.what;
        expect_same_records(records, want, c.what);
    }
}

TEST(GroundTest, PropagationReachesTheEndOfAChainListedBackwards) {
    // Plates each resting on the next, the last on a track section: every pass of the
    // statics in order grounds one more.
    GroundScene g;
    constexpr int kPlates = 300;
    for (int i = 0; i < kPlates; ++i) {
        const auto at = static_cast<float>(i * 30);
        // Plate i spans x 30i..30i+50 at height (300 - i) * 10. Its two corners at x 30i + 50 lie
        // 10 above plate i + 1, which meets the half rule with 2 of 4 points. Its other two
        // corners lie over no plate, only the strip, which is too far below for all but the last
        // plates.
        g.quad(at, 0, at + 50, 50, static_cast<float>(kPlates - i) * 10);
    }
    // A track-section strip at y 0 under the whole row. The last plate, 10 above it, grounds in
    // the first pass.
    g.quad(-100, -100, kPlates * 30 + 100, 200, 0, true);
    const auto records = ground_test(g.scene, g.track_sections);
    for (const auto& r : records) EXPECT_EQ(r.grounded, 1);
    expect_same_records(records, defined_ground_test(g.scene, g.track_sections), "chain");
}

// The card's face lies in the x-y plane, so it has no x-z area and never supports or rests on
// anything in the ground test.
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
        // Both cases set kind, so the dereference is always defined here.
        if (*c.kind == water::Shown::ReflectionCard) {
            EXPECT_NE(lines[0].find("1 reflection cards (areed), 0 flat"), std::string::npos) << lines[0];
        } else {
            EXPECT_NE(lines[0].find("0 reflection cards (), 1 flat objects standing in it (areed)"), std::string::npos) << lines[0];
        }
        // The water static's mesh is a copy drawn as water.
        const auto& water_mesh = e.scene.meshes[e.scene.statics[0].mesh];
        // The water static's first range must use a material on the Water layer.
        EXPECT_EQ(e.scene.materials[water_mesh.ranges[0].material].layer, scene::Layer::Water);
    }
    sink::MemorySink log;
    // A world with no water-family name logs no line starting with "water:".
    const auto dry = extract({{quad("aground", 1000), {0, 0, 0}, 0}}, log);
    EXPECT_TRUE(log.starting_with("water:").empty());
}

TEST(Water, TiltsAndFamilies) {
    // The expected family names and flags for a few names, including the empty name and the
    // one-letter name "a".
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
        // The names are parallel to s.statics. Only static 0 is expected to be taken as water.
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
    // The case names read 0, 6 and 12 as three vertices and expect 18 to fall past them. Each case
    // expects either the one triangle or none, and the table of expected counts is what the test
    // checks.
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
        // The flat type 0x20 is expected to give this exact vertex colour.
        if (c.type == 0x20) {
            const auto& mesh = e.scene.meshes[e.scene.statics[0].mesh];
            EXPECT_EQ(mesh.vertices[mesh.indices[0]].colour, (std::array<uint8_t, 4>{248, 252, 248, 255}));
        }
    }
}

TEST(Convert, FrameListOf257EntriesLeavesTheMaterialUntextured) {
    // With 256 frames the material stays textured with all 256 frames. With 257 it is left
    // untextured and its frame count is 0.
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
    // The model's animation value and the clock are both 0x7FFFFFFF, so their product does not fit
    // in 32 bits. The test only requires that extraction still gives a valid scene.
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
