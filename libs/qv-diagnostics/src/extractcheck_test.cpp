/*
 * Tests of the extraction check. The Fixture builds sparse game memory that holds one static: a
 * square of four vertices making one polygon. It writes the engine's view-space vertices and
 * screen words with the same transform the scene implies, so a clean run has nothing to report.
 * The tests drive the hooks in the game's order: after transform, after part, observer, triangle.
 * Other tests change single words and read the counters, texts and report lines. FrameSource fakes
 * feed check_frame to exercise scene changes, the frame window, the TSV and report files, write
 * failures, the sky comparison and random garbage.
 */
#include "extractcheck.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "testing.hpp"
#include "transforms.hpp"

namespace qv::extractcheck {
namespace {

using guestview::SparseMemory;

// Host addresses are link addresses plus kShift (see map_image below); everything the fixture owns
// lies in one 64 KiB region at kData, at fixed offsets.
constexpr uint32_t kShift = 0x10000000;
constexpr uint32_t kData = 0x20000000;
constexpr uint32_t kObject = kData + 0x100;
constexpr uint32_t kRecord = kData + 0x200;
constexpr uint32_t kCamera = kData + 0x300;
constexpr uint32_t kCoords = kData + 0x400;
// Converts a link address to the host address that put<> writes at; put_link_u32 takes the link
// address itself.
constexpr uint32_t host(uint32_t l) { return l + kShift; }

// One static (a square of four vertices, one polygon) and the game's view of it as our own
// transform computes it.
struct Fixture {
    // The game's memory; ranges is emplaced from it only at the end of the constructor, after the
    // image and region are mapped.
    SparseMemory mem;
    sink::MemorySink log{sink::Info};
    std::optional<guestview::ReadableRanges> ranges;
    // Default Switch: FIRST 1500, no folder, so nothing here writes files.
    ExtractCheck check = make_check({});
    glide::RenderState glide{};
    // A 200 by 200 square in the z = 0 plane; uv is in 1/256 units, so the scene's uv is 0, 1.0 or
    // 2.0 (256 / 256, 512 / 256).
    std::array<std::array<float, 3>, 4> model{{{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0}}};
    std::array<std::array<int16_t, 2>, 4> uv{{{0, 0}, {256, 0}, {256, 512}, {0, 512}}};
    // Puts the square 1000 units down -z, where project accepts points (z <= 0 only).
    std::array<double, 3> origin{0, 0, -1000};

    // Static so the FrameSource fakes can build the same scene; the view comparison only uses
    // model and origin through the fixture's own memory.
    static scene::ExtractedScene make_scene(const std::string& name, const std::array<std::array<float, 3>, 4>& model,
                                            const std::array<std::array<int16_t, 2>, 4>& uv,
                                            const std::array<double, 3>& origin) {
        scene::ExtractedScene e;
        e.sky = 0;
        scene::SceneMesh mesh;
        for (size_t i = 0; i < 4; ++i) {
            scene::SceneVertex v;
            v.position = model[i];
            v.uv = {uv[i][0] / 256.0f, uv[i][1] / 256.0f};
            mesh.vertices.push_back(v);
        }
        e.scene.meshes.push_back(mesh);
        scene::SceneMaterial m;
        m.textured = 1;
        m.texture = 2;
        m.clamp_s = m.clamp_t = 1;
        e.scene.materials.push_back(m);
        e.state.material_routines.push_back(0);
        scene::Placement p;
        p.origin = origin;
        // The one static's record address is kObject, the value the fixture writes at kObjectWord;
        // this is how static_of_object finds it.
        e.scene.statics.push_back({p, {0, 0}, 0, -1});
        e.state.static_addresses.push_back(kObject);
        scene::StaticMeta meta;
        // The grounded TSV test expects these as 12, -4, 1000 and radius 142, and median_gap
        // -12.25 as -12.2.
        meta.center = {12.4, -3.6, 1000.5};
        meta.cell_row = 4;
        meta.cell_col = 7;
        meta.radius = 141.6f;
        meta.grounded = 1;
        e.static_metas.push_back(meta);
        scene::GroundRecord g;
        g.has_gap = 1;
        g.median_gap = -12.25;
        g.base_points = 4;
        g.supported = 3;
        g.on_grounded = 2;
        e.state.ground.push_back(g);
        scene::MeshSource src;
        src.name = name;
        src.model = 9;
        scene::ConvertedPart part;
        part.slot = 3;
        part.vertex_count = 4;
        // The polygon's vertex offsets 0, 6, 12, 18 are the same words the constructor writes at
        // kRecord + 8, and index the 6-byte texture-coordinate records at kCoords.
        part.polygons.push_back({{0, 1, 2, 3}, {0, 6, 12, 18}, kRecord, 0, 0});
        src.parts.push_back(part);
        e.state.mesh_sources.push_back(src);
        // Record 55, which draw_part writes as the game's texture record, maps to texture 2, the
        // material's texture; record 56 has no entry and reports "texture None".
        e.state.texture_of_record[55] = 2;
        e.state.summary = "1 static";
        return e;
    }

    Fixture() {
        // Maps link 0x60000 onward (0x120000 bytes) at +kShift, which covers every link address
        // the check reads.
        mem.map_image(0x60000, 0x60000 + kShift, 0x120000);
        mem.add_region(kData, 0x10000);
        mem.put_link_u32(link::kObjectWord, kObject);
        // The u16 at part table + 8 is the part's slot here: 3 matches the converted part's slot
        // 3, while 4 (set in a later test) counts as a part at another level.
        mem.put_link_u32(link::kPartIndex, 2);
        mem.put<uint16_t>(host(link::kPartTable) + 8, 3);
        mem.put_link_u32(link::kCameraPointer, kCamera);
        // Centre column 160 in the high 16 bits and horizon 100 are the cx, cy that
        // engine_transform projects with; the screen is 320 by 200.
        mem.put_link_u32(link::kCentreNormal, 160u << 16);
        mem.put_link_u32(link::kHorizon, 100);
        mem.put_link_u32(link::kScreenWidth, 320);
        mem.put_link_u32(link::kScreenHeight, 200);
        // At about 1000 units the square falls in the near class, classes[0], which the tests
        // read.
        mem.put_link_u32(link::kFarDistance, 40000);
        mem.put_link_u32(link::kTexCoordPointer, kCoords);
        // Vertex count 4, then five offsets where the fifth wraps back to 0.
        mem.put<uint16_t>(kRecord + 6, 4);
        for (uint16_t i = 0; i < 5; ++i) mem.put<uint16_t>(kRecord + 8 + 2 * i, static_cast<uint16_t>((i % 4) * 6));
        for (size_t i = 0; i < 4; ++i) {
            mem.put<int16_t>(kCoords + 6 * i, uv[i][0]);
            mem.put<int16_t>(kCoords + 6 * i + 2, uv[i][1]);
        }
        engine_transform();
        // Lists kRecord between a zero word and 0xFFFFFFFF, so the square's triangles count as in
        // the draw list.
        mem.put<uint32_t>(host(link::kDrawList), 0);
        mem.put<uint32_t>(host(link::kDrawList) + 4, kRecord);
        mem.put<uint32_t>(host(link::kDrawList) + 8, 0xFFFFFFFF);
        // Matches the material's clamp_s and clamp_t, so a clean draw shows no clamp difference.
        glide.clamp_s = glide.clamp_t = 1;
        ranges.emplace(mem);
        set_scene(check, make_scene("house12", model, uv, origin), {1, 2, 3});
    }

    // The engine's view-space vertices and screen words, from our own transform.
    void engine_transform() {
        // Zero angles give the identity view, so view = model + origin; for vertex 2: (100, 100,
        // -1000).
        const auto view = transforms::view_from_angles({0, 0, 0}, {0, 0, 0});
        for (size_t i = 0; i < 4; ++i) {
            const auto v = transforms::affine_apply(
                view, {model[i][0] + origin[0], model[i][1] + origin[1], model[i][2] + origin[2]});
            for (int k = 0; k < 3; ++k)
                mem.put<int32_t>(host(link::kViewVertices) + 12 * i + 4 * k, static_cast<int32_t>(std::lround(v[k])));
            // project({128, 64, -128}) at centre (10, 20) gives (-118, -44) below, which fits cx +
            // 128x/z. Vertex 2 then lands at 160 - 12.8 = 147.2 and 100 - 12.8 = 87.2, stored
            // floored as column 147 (high half) and row 87 (low half).
            const auto g = *project(v, false, 160, 100);
            const auto col = static_cast<int16_t>(std::floor(g[0])), row = static_cast<int16_t>(std::floor(g[1]));
            mem.put<uint32_t>(host(link::kScreenWords) + 6 * i, uint32_t(uint16_t(col)) << 16 | uint16_t(row));
        }
    }
    // Frame 7 is the frame the worst-view line names.
    Context context(uint64_t frame = 7) { return Context{check, *ranges, log, frame}; }
    void draw_part() {
        auto c = context();
        check_after_transform(c);
        check_after_part(c);
        check_observer(c, 0, kRecord);
        // Written after the observer and before the triangle, so any kTextureRecord a test set
        // beforehand is overwritten with 55.
        mem.put_link_u32(link::kDrawKind, 0);
        mem.put_link_u32(link::kTextureRecord, 55);
        check_triangle(c, glide);
    }
};

// An unset variable gives no switch; empty fields keep the defaults; "x" does not parse and keeps
// 1500, "+5" parses as 5, and a fourth field is ignored.
TEST(ExtractCheckSwitch, Fields) {
    EXPECT_FALSE(parse_switch(std::nullopt));
    auto s = parse_switch("");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, 1500u);
    EXPECT_EQ(s->last, UINT64_MAX);
    EXPECT_EQ(s->folder, "");
    s = parse_switch("100,200");
    EXPECT_EQ(s->first, 100u);
    EXPECT_EQ(s->last, 200u);
    s = parse_switch("0,,out");
    EXPECT_EQ(s->first, 0u);
    EXPECT_EQ(s->last, UINT64_MAX);
    EXPECT_EQ(s->folder, "out");
    s = parse_switch("x,+5,dir,more");
    EXPECT_EQ(s->first, 1500u);
    EXPECT_EQ(s->last, 5u);
    EXPECT_EQ(s->folder, "dir");
}

TEST(ExtractCheckHelpers, Table) {
    EXPECT_EQ(name_class("house12"), "house#");
    EXPECT_EQ(name_class("x12345"), "x##");
    EXPECT_EQ(name_class("a1b"), "a#b");
    EXPECT_EQ(tsv_field("plain"), "plain");
    // A comma forces quoting and each quote is doubled.
    EXPECT_EQ(tsv_field("a,\"b\""), "\"a,\"\"b\"\"\"");
    EXPECT_EQ(tsv_field("tab\there"), "\"tab\there\"");

    // Engine overflow: 2^18 + 3 units off is the engine's wrap, not an error.
    auto d = compare_vertex({262147.0 + 5, 0, 0}, {5, 0, 0});
    EXPECT_TRUE(d.overflow);
    EXPECT_EQ(d.error, 3.0);
    d = compare_vertex({65.0, 0, 0}, {5, 0, 0});
    EXPECT_FALSE(d.overflow);
    EXPECT_EQ(d.error, 60.0);

    // Area (winding) table.
    EXPECT_EQ(winding({0, 0}, {10, 0}, {0, 10}), 100.0);
    EXPECT_EQ(winding({0, 0}, {0, 10}, {10, 0}), -100.0);
    EXPECT_EQ(winding({0, 0}, {5, 5}, {10, 10}), 0.0);

    // On-screen table.
    struct Screen {
        std::array<std::array<double, 2>, 3> points;
        bool inside;
    };
    // The edges 320 and 200 count as inside; anything past them by any amount does not.
    for (const auto& c : std::vector<Screen>{{{{{0, 0}, {320, 0}, {320, 200}}}, true},
                                             {{{{-0.1, 0}, {10, 0}, {10, 10}}}, false},
                                             {{{{0, 0}, {320.5, 0}, {10, 10}}}, false},
                                             {{{{0, 0}, {10, 200.01}, {10, 10}}}, false}}) {
        EXPECT_EQ(wholly_on_screen(c.points, 320, 200), c.inside) << c.points[1][0];
    }
    // Sides of the eye (0, 0, 128) and of the view origin for a plane z = -100 facing the eye
    // and one between them.
    EXPECT_EQ(eye_and_origin({0, 0, -100}, {1, 0, -100}, {0, 1, -100}), (std::array<double, 2>{228, 100}));
    EXPECT_EQ(eye_and_origin({0, 0, 50}, {1, 0, 50}, {0, 1, 50}), (std::array<double, 2>{78, -50}));

    // z = 1 lies behind the view and has no grid position.
    EXPECT_FALSE(project({0, 0, 1}, false, 0, 0));
    EXPECT_EQ(*project({128, 64, -128}, false, 10, 20), (std::array<double, 2>{-118, -44}));
    EXPECT_EQ(*project({128, 64, -128}, true, 10, 20), (std::array<double, 2>{-118, -12}));

    // Animation frames: clamped, and a material without frames has frame 0.
    EXPECT_EQ(animation_frame(0x2000, 4, 14), 2u);
    EXPECT_EQ(animation_frame(0x7FFFFFFF, 4, 14), 3u);
    EXPECT_EQ(animation_frame(-5, 4, 14), 0u);
    EXPECT_EQ(animation_frame(0x8000, 0, 16), 0u);
    EXPECT_EQ(glide_factor(scene::BlendFactor::InvSrcAlpha), 5u);
    EXPECT_EQ(glide_factor(scene::BlendFactor::DstColor), 2u);
    // Each channel is shifted up with zero low bits (31 << 3 = 0xF8, 63 << 2 = 0xFC), not
    // replicated.
    EXPECT_EQ(expand_565(0xFFFF), (std::array<uint8_t, 4>{0xF8, 0xFC, 0xF8, 255}));
    EXPECT_EQ(instance_phase(-4), -1);
    EXPECT_EQ(instance_phase(0x80004), 1);
    EXPECT_EQ(instance_phase(40), 10);
    // Empty input gives the FNV-1a 64 offset basis.
    EXPECT_EQ(fnv1a64({}), 0xCBF29CE484222325ull);
}

// The engine's words are the same transform rounded (lround for view, floor for grid), so every
// difference stays within rounding.
TEST(ExtractCheck, OwnTransformGivesNoMismatch) {
    Fixture f;
    f.draw_part();
    const auto& v = f.check.views.at({0, false});
    EXPECT_EQ(v.parts, 1u);
    EXPECT_EQ(v.vertices, 4u);
    EXPECT_LE(v.max_error, 0.5);
    EXPECT_EQ(v.on_screen, 4u);
    EXPECT_LE(v.grid_max, 0.5);
    EXPECT_TRUE(f.check.texts.empty()) << f.check.texts.front();
    const auto& p = f.check.polygons.at(0);
    EXPECT_EQ(p.set_up, 1u);
    EXPECT_EQ(p.uv_vertices, 4u);
    EXPECT_EQ(p.uv_differ + p.fan_differ + p.texture + p.mode + p.chroma + p.blend + p.clamp, 0u);
    EXPECT_EQ(p.drawn, 1u);
    const auto& cc = f.check.culling.classes[0];
    // The four-vertex polygon counts as two triangles, each in the draw list.
    EXPECT_EQ(cc.in_list[0] + cc.in_list[1], 2u);
    EXPECT_EQ(f.check.culling.left_out, 0u);
    EXPECT_EQ(f.check.statics_compared.size(), 1u);

    const std::string r = report(f.check, 9);
    // The hooks alone never count race frames; only check_frame does, and set_scene made this
    // build 1.
    EXPECT_NE(r.find("extract: check of build 1 at game frame 9 (0 race frames)\n  1 static\n"), std::string::npos) << r;
    EXPECT_NE(r.find("  statics compared: 1 of 1; parts at another level than the scene's 0; parts of objects not in "
                     "the scene 0\n"),
              std::string::npos);
    EXPECT_NE(r.find("  polygons World: 1 set up (by mode {0: 1}): uv 4 vertices, 0 differ; fan 0 differ; flat colour 0 "
                     "differ; 1 drawn: texture 0 differ, mode 0, chroma key 0, blend 0, clamp 0; animated (frame from "
                     "phase / clock / env) [0, 0, 0]\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("first mismatch"), std::string::npos);
}

// Three changes: a view x 60 units off (below 1000, so an error, not a wrap), u 255 where the
// scene gives 1.0 x 256, and a destination blend the material lacks. The texture record set here
// is overwritten by draw_part.
TEST(ExtractCheck, PerturbedDataGivesTheReportLines) {
    Fixture f;
    f.mem.put<int32_t>(host(link::kViewVertices) + 12 * 2, 100 + 60);  // vertex 2, 60 units off in x
    f.mem.put<int16_t>(kCoords + 6 * 1, 255);                          // the game's u of vertex 1
    f.glide.blend.rgb_destination = 5;
    f.mem.put_link_u32(link::kTextureRecord, 56);
    f.draw_part();
    ASSERT_EQ(f.check.texts.size(), 3u);
    EXPECT_EQ(f.check.texts[0], "World house12 slot 3: vertex 2 differs by 60.0 units from the engine's view position");
    EXPECT_EQ(f.check.texts[1], "World house12 record 0x20000200 mode 0: vertex 1 uv [1.0, 0.0] x 256 != (255, 0)");
    EXPECT_EQ(f.check.texts[2], "World material 0: blend [4, 5, 4, 0] vs (4, 0)");
    // The texture record was written after the observer; draw again with a record the scene lacks.
    f.mem.put_link_u32(link::kTextureRecord, 56);
    auto c = f.context();
    check_observer(c, 0, kRecord);
    check_triangle(c, f.glide);
    // The observer alone repeats the uv text; the view text does not recur because
    // check_after_transform is not called again.
    EXPECT_EQ(f.check.texts[3], "World house12 record 0x20000200 mode 0: vertex 1 uv [1.0, 0.0] x 256 != (255, 0)");
    EXPECT_EQ(f.check.texts[4], "World material 0: texture Some(2) != the game's record 56 (texture None), blend [4, 5, "
                                "4, 0] vs (4, 0)");
    const std::string r = report(f.check, 9);
    EXPECT_NE(r.find("  first mismatch: World house12 slot 3: vertex 2 differs by 60.0 units from the engine's view "
                     "position\n"),
              std::string::npos);
    // Eye distance 1128 is the 1000 units of depth plus the eye's 128 on z.
    EXPECT_NE(r.find("      worst view: frame 7 house12 slot 3 vertex 2: scene view (100.0, 100.0, -1000.0), engine "
                     "(160, 100, -1000), eye distance 1128\n"),
              std::string::npos)
        << r;

    // The thirteenth text is not kept.
    for (int i = 0; i < 20; ++i) check_after_transform(c);
    EXPECT_EQ(f.check.texts.size(), kMaxTexts);

    // 2^18 + 3 units off is an engine overflow: the part is left out, not an error.
    Fixture g;
    // Scene 100 minus engine (100 - 262147) is d = 2^18 + 3, a wrap: counted, and the part is left
    // out of culling, with no text.
    g.mem.put<int32_t>(host(link::kViewVertices) + 12 * 2, 100 - 262147);
    auto gc = g.context();
    check_after_transform(gc);
    EXPECT_EQ(g.check.views.at({0, false}).overflow_vertices, 1u);
    EXPECT_EQ(g.check.culling.parts_overflow, 1u);
    EXPECT_TRUE(g.check.texts.empty());
}

TEST(ExtractCheck, NearVertexLeavesPolygonOutAndOtherPolygonsClearTheCurrent) {
    Fixture f;
    // Vertex 1 at z = -5 is too near, so the polygon is left out of the culling counts.
    f.mem.put<int32_t>(host(link::kViewVertices) + 12 * 1 + 8, -5);
    auto c = f.context();
    check_after_transform(c);
    check_after_part(c);
    EXPECT_EQ(f.check.culling.left_out, 1u);
    check_observer(c, 0, kRecord);
    // Clears the current polygon, so the next triangle is not counted as this polygon drawn.
    check_other_polygons(c);
    check_triangle(c, f.glide);
    EXPECT_EQ(f.check.polygons.at(0).drawn, 0u);
    // A part that is not among the static's parts, and an object not in the scene.
    f.mem.put<uint16_t>(host(link::kPartTable) + 8, 4);
    check_after_transform(c);
    EXPECT_EQ(f.check.other_level_parts, 1u);
    // kObject + 4 is no static's record, so both its part and its polygons count as foreign.
    f.mem.put_link_u32(link::kObjectWord, kObject + 4);
    check_after_transform(c);
    check_observer(c, 0, kRecord);
    EXPECT_EQ(f.check.foreign_parts, 1u);
    EXPECT_EQ(f.check.foreign_polygons, 1u);
}

struct FakeSource final : FrameSource {
    std::array<uint32_t, 3> ids{1, 2, 3};
    // A quote and a comma check that the TSV field is quoted so a CSV reader keeps it whole.
    std::string name = "ho\"use,12";
    int extractions = 0;
    std::array<uint32_t, 3> world_ids() override { return ids; }
    scene::ExtractedScene extract() override {
        ++extractions;
        return Fixture::make_scene(name, {}, {}, {});
    }
    std::optional<std::span<const uint8_t>> texture_memory() override { return std::nullopt; }
    std::optional<uint32_t> sky_start() override { return std::nullopt; }
};

// Window 100..200. Frames 100..150 give 51 race frames with one extraction. New world ids at 151
// start build 2 and log build 1's report, counting frame 151 (52 frames). Frame 201, past LAST,
// gives build 2's final report with 101 frames (100..200) and sets done; frame 202 adds nothing.
TEST(ExtractCheck, FramesScenesAndGroundedFiles) {
    qv::testing::TempDir temp;
    const auto dir = temp.path();
    FakeSource source;
    sink::MemorySink log(sink::Info);
    ExtractCheck k = make_check(*parse_switch(fmt::format("100,200,{}", (dir / "out").string())));
    for (uint64_t frame = 90; frame <= 150; ++frame) check_frame(k, source, log, frame);
    EXPECT_EQ(source.extractions, 1);
    EXPECT_EQ(k.race_frames, 51u);
    source.ids[1] = 5;
    source.name = "tree\t7\nx";
    check_frame(k, source, log, 151);
    EXPECT_EQ(k.builds, 2u);
    EXPECT_EQ(log.starting_with("extract: check of build 1 at game frame 151 (52 race frames)").size(), 1u);
    for (uint64_t frame = 152; frame <= 201; ++frame) check_frame(k, source, log, frame);
    EXPECT_TRUE(k.done);
    EXPECT_EQ(log.starting_with("extract: check of build 2 at game frame 201 (101 race frames)").size(), 1u);
    check_frame(k, source, log, 202);
    EXPECT_EQ(log.starting_with("extract: check of build").size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "extract_check.txt"));

    // A missing python3 fails the test rather than skipping it.
    if (const auto missing = qv::testing::missing_tool("python3")) FAIL() << *missing;
    // Reads both TSVs with the csv module, tab-delimited, and prints every column, so quoting, the
    // digit class and the rounding of numbers are checked as an outside reader sees them.
    const std::string script =
        "import csv,sys\n"
        "for name in sys.argv[1:]:\n"
        "  rows=list(csv.DictReader(open(name, newline=''), delimiter='\\t'))\n"
        "  for r in rows: print(repr(r['name']), repr(r['class']), r['static'], r['row'], r['col'], r['model'], "
        "r['grounded'], r['track'], r['median_gap'], r['base_points'], r['supported_any'], r['supported'], "
        "r['center_x'], r['center_y'], r['center_z'], r['radius'], len(r))\n";
    qv::testing::write_file(dir / "read.py", script);
    const auto out = qv::testing::run("python3 " + qv::testing::shell_quote((dir / "read.py").string()) + " " +
                                      qv::testing::shell_quote((dir / "out" / "grounded1.tsv").string()) + " " +
                                      qv::testing::shell_quote((dir / "out" / "grounded2.tsv").string()));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output,
              "'ho\"use,12' 'ho\"use,#' 0 4 7 9 1 0 -12.2 4 3 2 12 -4 1000 142 16\n"
              "'tree\\t7\\nx' 'tree\\t#\\nx' 0 4 7 9 1 0 -12.2 4 3 2 12 -4 1000 142 16\n");
}

// A file of the check that cannot be written (a folder in its place) is one WARN line with its
// path and the reason, each time; the check goes on and writes the others.
TEST(ExtractCheck, FilesThatCannotBeWrittenAreSaid) {
    qv::testing::TempDir temp;
    const auto out = temp.path() / "out";
    // Directories in the files' places make those writes fail while grounded2.tsv can still be
    // written.
    std::filesystem::create_directories(out / "extract_check.txt");
    std::filesystem::create_directories(out / "grounded1.tsv");
    FakeSource source;
    sink::MemorySink log(sink::Info);
    ExtractCheck k = make_check(*parse_switch(fmt::format("100,200,{}", out.string())));
    for (uint64_t frame = 100; frame <= 150; ++frame) check_frame(k, source, log, frame);
    source.ids[1] = 5;
    for (uint64_t frame = 151; frame <= 201; ++frame) check_frame(k, source, log, frame);
    ASSERT_TRUE(k.done);
    // Builds the path text from its UTF-8 bytes for comparison with the warning.
    const auto shown = [](const std::filesystem::path& p) {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    };
    const std::string report = "extract check: cannot write " + shown(out / "extract_check.txt") + ": ";
    const std::string grounded = "extract check: cannot write " + shown(out / "grounded1.tsv") + ": ";
    std::vector<std::string> warned;
    std::string all;
    for (const auto& [level, text] : log.lines)
        if (level == sink::Warn) {
            warned.push_back(text);
            all += text + "\n";
        }
    // grounded1.tsv at the first scene, the report at the second scene and at the end.
    ASSERT_EQ(warned.size(), 3u) << all;
    EXPECT_TRUE(warned[0].starts_with(grounded)) << warned[0];
    EXPECT_GT(warned[0].size(), grounded.size());  // the reason follows
    EXPECT_TRUE(warned[1].starts_with(report)) << warned[1];
    EXPECT_TRUE(warned[2].starts_with(report)) << warned[2];
    EXPECT_GT(warned[2].size(), report.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(out / "grounded2.tsv"));
    EXPECT_TRUE(std::filesystem::is_directory(out / "extract_check.txt"));  // left as it was
}

struct SkySource final : FrameSource {
    // 64 bytes of texture memory; the scene's sky picture is the three texels {1, 2, 3} starting
    // at offset 16.
    std::vector<uint8_t> memory = std::vector<uint8_t>(64, 0);
    uint32_t start = 16;
    int extractions = 0;
    std::array<uint32_t, 3> world_ids() override { return {7, 7, 7}; }
    scene::ExtractedScene extract() override {
        ++extractions;
        auto e = Fixture::make_scene("sky", {}, {}, {});
        e.sky = 1;
        scene::TextureEntry t;
        t.texels = {1, 2, 3};
        e.scene.textures.push_back(t);
        e.sky_texture = 0;
        // The scene's sky hash is the FNV-1a of its own texels.
        e.state.sky_hash = fnv1a64(t.texels);
        return e;
    }
    std::optional<std::span<const uint8_t>> texture_memory() override { return std::span<const uint8_t>(memory); }
    std::optional<uint32_t> sky_start() override { return start; }
};

TEST(ExtractCheck, SkyPictureInTextureMemoryAndReportPeriod) {
    SkySource source;
    source.memory[16] = 1;
    source.memory[17] = 2;
    source.memory[18] = 3;
    sink::MemorySink log(sink::Info);
    // FIRST 0, LAST unbounded, no folder: the check never finishes.
    ExtractCheck k = make_check(*parse_switch("0"));
    // In this run the sky is compared once in each 50 frames: one check, equal.
    for (uint64_t frame = 0; frame < 50; ++frame) check_frame(k, source, log, frame);
    EXPECT_EQ(k.sky_checks, 1u);
    EXPECT_EQ(k.sky_differs, 0u);
    source.memory[18] = 4;
    for (uint64_t frame = 50; frame < 100; ++frame) check_frame(k, source, log, frame);
    EXPECT_EQ(k.sky_differs, 1u);
    source.memory[18] = 3;
    // 62 + 3 bytes exceeds the 64 of texture memory, so each later check counts as differing: two
    // changed-byte checks end with 2 checks and 1 differ, three more give 5 and 4.
    source.start = 62;  // the picture would run past the end of texture memory
    for (uint64_t frame = 100; frame < 250; ++frame) check_frame(k, source, log, frame);
    EXPECT_EQ(k.sky_checks, 5u);
    EXPECT_EQ(k.sky_differs, 4u);
    EXPECT_EQ(source.extractions, 1);
    // The report at frame 249 counts every frame from 0, 250 in all.
    const auto reports = log.starting_with("extract: check of build 1 at game frame 249 (250 race frames)");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(log.starting_with("  sky: 5 checks of the texture memory against the scene's picture, 4 differ").size(), 1u);
    EXPECT_FALSE(k.done);
}

// Garbage everywhere: random pointers, indices and counts never end the process.
TEST(ExtractCheck, RandomGameDataNeverFaults) {
    Fixture f;
    std::mt19937 rng(26);
    auto word = [&]() -> uint32_t {
        switch (rng() % 4) {
        case 0: return uint32_t(rng());
        case 1: return kData + uint32_t(rng() % 0x10000);
        case 2: return (kData + uint32_t(rng() % 0x1000)) | 0x40000000u;
        default: return uint32_t(rng() % 64);
        }
    };
    const uint32_t links[] = {link::kObjectWord, link::kPartIndex, link::kCameraPointer, link::kTexCoordPointer,
                              link::kDrawKind, link::kTextureRecord, link::kMirror, link::kFarDistance,
                              link::kScreenWidth, link::kScreenHeight, link::kHorizon};
    for (int round = 0; round < 3000; ++round) {
        for (int i = 0; i < 8; ++i) f.mem.put<uint32_t>(kData + uint32_t(rng() % 0x3FFC), word());
        f.mem.put_link_u32(links[rng() % std::size(links)], word());
        f.mem.put<uint32_t>(host(link::kViewVertices) + uint32_t(rng() % 48), word());
        auto c = f.context();
        switch (rng() % 5) {
        case 0: check_after_transform(c); break;
        case 1: check_after_part(c); break;
        case 2: check_observer(c, uint8_t(rng() % 9), word()); break;
        case 3: check_other_polygons(c); break;
        default: check_triangle(c, f.glide); break;
        }
    }
    (void)report(f.check, 1);
    SUCCEED();
}

}  // namespace
}  // namespace qv::extractcheck
