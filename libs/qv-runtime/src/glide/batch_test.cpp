/*
 * Tests the Glide batching path. draw_triangle and draw_line only queue converted vertices in the
 * GlideState, and flush_batch hands them to the backend as events, which the GlideMachine harness
 * records. The tests cover how triangles are grouped by state and facing, culling, line widening
 * and off-screen warnings in the log. They also cover sub-pixel and plane-depth substitution,
 * widescreen corrections chosen by the calling site, capture and replay, and frame-buffer pictures
 * placed between batches. Each test builds its own GlideMachine. The widescreen extension is
 * global, so tests that set it put it back to 0.
 */
#include "glide/batch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fstream>
#include <sstream>

#include "glide/glide_test_support.hpp"
#include "guest/log.hpp"
#include "testing.hpp"

namespace qv::glide {
namespace {

using testing::game_vertex;
using testing::GlideMachine;
using Kind = BackendEvent::Kind;

// Keeps only the Triangles events, so batches can be indexed without Picture events shifting the
// positions.
std::vector<BackendEvent> triangles(const std::vector<BackendEvent>& events) {
    std::vector<BackendEvent> out;
    for (const auto& e : events) {
        if (e.kind == Kind::Triangles) out.push_back(e);
    }
    return out;
}

TEST(GlideBatch, TrianglesOfOneStateShareABatch) {
    GlideMachine m({});
    auto& s = m.state();
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    draw_triangle(s, a, b, c);
    draw_triangle(s, c, b, a);
    // Drawing only queues vertices; nothing reaches the backend before flush_batch.
    EXPECT_TRUE(m.events().empty());
    flush_batch(s);
    flush_batch(s);  // an empty batch draws nothing
    const auto events = m.events();
    // Both triangles share one render state, so they come out as one event of 2 × 3 = 6 vertices.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].vertices.size(), 6u);
    EXPECT_EQ(s.triangles, 2u);
    // Converted vertex: unit 0's s/t, the vertex oow as tmu oow (no hint), ooz marked 2D.
    const GlideVertex& v = events[0].vertices[0];
    EXPECT_EQ(v.x, 10.0f);
    EXPECT_EQ(v.sow, 5.0f);
    EXPECT_EQ(v.tow, 5.0f);
    EXPECT_EQ(v.tmu_oow, 0.5f);
    EXPECT_EQ(v.ooz, kOozNoDepth);
    // The test changes neither the screen nor the state, so the event carries a 640-pixel width
    // and a default RenderState.
    EXPECT_EQ(events[0].screen_width, 640u);
    EXPECT_EQ(events[0].state, RenderState{});
}

TEST(GlideBatch, HintSelectsTheTextureUnitsOow) {
    const auto v = game_vertex(1, 2);
    // tmu_oow follows the hint: this vertex gives 0.5 with hint 0 and 0.25 with hint 2.
    EXPECT_EQ(convert_vertex(v, 0).tmu_oow, 0.5f);
    EXPECT_EQ(convert_vertex(v, 2).tmu_oow, 0.25f);
}

// A triangle facing the other way (with the facing sign of the depth-tag site).
struct ReversedCase {
    // drop is written to drop_reversed; batches and dropped are the number of Triangles events and
    // the reversed_dropped count that the case expects.
    const char* name;
    uint8_t drop;
    size_t batches;
    uint64_t dropped;
};

TEST(GlideBatch, ReversedTrianglesGoToTheirOwnBatchOrAreDropped) {
    // Kept: the reversed middle triangle splits the stream into three batches (normal, reversed,
    // normal). Dropped: the two normal triangles merge into one 6-vertex batch and the counter
    // reaches 1.
    for (const auto& c : {ReversedCase{"kept", 0, 3, 0}, ReversedCase{"dropped", 1, 1, 1}}) {
        SCOPED_TRACE(c.name);
        GlideMachine m({});
        auto& s = m.state();
        s.facing_sign = 1.0f;
        s.drop_reversed = c.drop;
        // (a, c2, b) has P - Q = 10000; the middle one is reversed with P - Q = -10000 < -24.
        const auto a = game_vertex(0, 0), b = game_vertex(0, 100), c2 = game_vertex(100, 0);
        draw_triangle(s, a, c2, b);
        draw_triangle(s, a, b, c2);
        draw_triangle(s, a, c2, b);
        flush_batch(s);
        const auto batches = triangles(m.events());
        ASSERT_EQ(batches.size(), c.batches);
        EXPECT_EQ(s.reversed_dropped, c.dropped);
        if (c.batches == 3) {
            EXPECT_EQ(batches[1].vertices.size(), 3u);
            // Every vertex of the reversed batch carries kOozReversed, while the first normal
            // batch keeps kOozNoDepth.
            for (const auto& v : batches[1].vertices) EXPECT_EQ(v.ooz, kOozReversed);
            EXPECT_EQ(batches[0].vertices[0].ooz, kOozNoDepth);
        } else {
            EXPECT_EQ(batches[0].vertices.size(), 6u);
        }
    }
}

TEST(GlideBatch, CullModesAndZeroArea) {
    struct Case {
        uint32_t mode;
        bool keep_p_below_q, keep_p_above_q, keep_flat;
    };
    // Mode 0 keeps everything. Mode 1 culls P < Q. Mode 2 culls P > Q and also the zero-area
    // triangle where P = Q.
    for (const auto& c : {Case{0, true, true, true}, Case{1, false, true, true}, Case{2, true, false, false}}) {
        SCOPED_TRACE(c.mode);
        GlideMachine m({});
        auto& s = m.state();
        s.state.cull_mode = c.mode;
        const auto a = game_vertex(0, 0), b = game_vertex(0, 100), d = game_vertex(100, 0);
        const auto e = game_vertex(50, 0), f = game_vertex(100, 0);
        // s.triangles counts only triangles that pass culling, so it is checked after each call
        // against a running expectation.
        uint64_t expected = 0;
        draw_triangle(s, a, b, d);  // P = 0, Q = 10000
        expected += c.keep_p_below_q;
        EXPECT_EQ(s.triangles, expected);
        // The same corners in the other order: P = 10000, Q = 0.
        draw_triangle(s, a, d, b);
        expected += c.keep_p_above_q;
        EXPECT_EQ(s.triangles, expected);
        draw_triangle(s, a, e, f);  // on one line: P = Q
        expected += c.keep_flat;
        EXPECT_EQ(s.triangles, expected);
    }
}

TEST(GlideBatch, LineIsWidenedByOnePixel) {
    GlideMachine m({});
    auto& s = m.state();
    draw_line(s, game_vertex(10, 10), game_vertex(20, 12));
    draw_line(s, game_vertex(10, 10), game_vertex(12, 20));  // steeper: widened to the right
    flush_batch(s);
    const auto events = m.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& v = events[0].vertices;
    ASSERT_EQ(v.size(), 12u);
    // The first line has |dx| 10 > |dy| 2, so its quad is (10,10),(20,12),(20,13) and
    // (10,10),(20,13),(10,11), one pixel down in y. The second line has |dy| 10 > |dx| 2 and is
    // widened by one pixel in x instead.
    const std::pair<float, float> expected[12] = {{10, 10}, {20, 12}, {20, 13}, {10, 10}, {20, 13}, {10, 11},
                                                  {10, 10}, {12, 20}, {13, 20}, {10, 10}, {13, 20}, {11, 10}};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(v[i].x, expected[i].first) << i;
        EXPECT_EQ(v[i].y, expected[i].second) << i;
    }
    // Lines keep the game's depth.
    EXPECT_EQ(v[0].ooz, 100.0f);
    // Each line becomes two triangles, so two lines count as 4.
    EXPECT_EQ(s.triangles, 4u);
}

TEST(GlideBatch, OffScreenTrianglesAreDrawnAndTheFirst20Reported) {
    qv::testing::TempDir dir;
    // The log goes to a temporary file at Warn level, so the off-screen warnings can be read back
    // once it is closed.
    log::open(dir / "runtime.log", log::Warn);
    GlideMachine m({});
    auto& s = m.state();
    const auto far = game_vertex(-100, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    for (int i = 0; i < 21; ++i) draw_triangle(s, far, b, c);
    // A NaN in the third argument of game_vertex also counts as off-screen, which brings offscreen
    // to 22 alongside the 21 far-left triangles.
    auto nan = game_vertex(5, 5, std::numeric_limits<float>::quiet_NaN());
    draw_triangle(s, nan, b, c);
    log::close();
    EXPECT_EQ(s.offscreen, 22u);
    EXPECT_EQ(s.triangles, 22u);
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    size_t count = 0;
    const std::string line = "WARN  Glide: off-screen triangle in frame 0 (caller 0x0): (-100.0,10.0) (50.0,10.0) (30.0,40.0)\n";
    // Counts every occurrence of the exact warning line. The 21 identical triangles yield only 20,
    // and the NaN triangle's line differs.
    for (size_t at = text.str().find(line); at != std::string::npos; at = text.str().find(line, at + 1)) ++count;
    EXPECT_EQ(count, 20u);
}

TEST(GlideBatch, SubPixelPositionsFromTheTableForDepthTaggedTriangles) {
    GlideMachine m({});
    auto& s = m.state();
    s.subpixel.prepare(3);
    // The entry at (10,10) moves that corner to (10.25, 9.75) with ratio 2.
    ASSERT_TRUE(s.subpixel.insert(10, 10, subpixel::SubpixelValue{10.25f, 9.75f, 2.0f}));
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    draw_triangle(s, a, b, c);  // not from the depth-tag site: the table is not used
    // After depth_tag_mode is set to 0, the next triangle counts as coming from the depth-tag site
    // and uses the table.
    s.depth_tag_mode = 0;
    draw_triangle(s, a, b, c);
    flush_batch(s);
    const auto recorded = m.events();
    const auto& v = recorded.at(0).vertices;
    EXPECT_EQ(v[0].x, 10.0f);
    EXPECT_EQ(v[3].x, 10.25f);
    EXPECT_EQ(v[3].y, 9.75f);
    // Ratio 2 scales the vertex's own values: oow 0.5 → 1.0, s/t 5 → 10 and tmu_oow 0.5 → 1.0.
    EXPECT_EQ(v[3].oow, 1.0f);
    EXPECT_EQ(v[3].sow, 10.0f);
    EXPECT_EQ(v[3].tow, 10.0f);
    EXPECT_EQ(v[3].tmu_oow, 1.0f);
    EXPECT_EQ(v[3].ooz, 100.0f);  // depth-tagged triangles keep their depth
    EXPECT_EQ(v[4].x, 50.0f);     // no entry
}

TEST(GlideBatch, PlaneDepthReplacesOow) {
    GlideMachine m({});
    auto& s = m.state();
    s.plane_depth = 1;
    s.depth_plane.valid = true;
    s.depth_plane.a = 0.001f;
    s.depth_plane.b = 0.0f;
    s.depth_plane.c = -0.02f;
    s.depth_plane.bbox = {0, 0, 100, 100};
    draw_triangle(s, game_vertex(50, 0), game_vertex(101, 50), game_vertex(200, 50));
    s.depth_plane.valid = false;
    draw_triangle(s, game_vertex(50, 0), game_vertex(101, 50), game_vertex(200, 50));
    flush_batch(s);
    const auto recorded = m.events();
    const auto& v = recorded.at(0).vertices;
    // oow = 0.001 × 50 + 0 × 0 − 0.02 = 0.03.
    EXPECT_FLOAT_EQ(v[0].oow, 0.03f);
    EXPECT_FLOAT_EQ(v[1].oow, 0.081f);  // inside the bounds grown by one pixel
    // x = 200 lies beyond the bounds grown to x 101, so the vertex gets oow 0.
    EXPECT_EQ(v[2].oow, 0.0f);
    // With the plane marked invalid, all three vertices of the second triangle get oow 0.
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(v[i].oow, 0.0f);
    // Raised to 1e-9.
    s.depth_plane = {true, 0, 0, -5.0f, {0, 0, 10, 10}};
    draw_triangle(s, game_vertex(1, 1), game_vertex(2, 1), game_vertex(1, 2));
    flush_batch(s);
    // A plane giving −5 everywhere is clamped up to 1e-9.
    EXPECT_EQ(m.events().at(1).vertices[0].oow, 1e-9f);
}

TEST(GlideBatch, WidescreenExtensionIsNeverNegative) {
    // Negative and NaN inputs both end up as 0.
    set_widescreen_extension(-12.5f);
    EXPECT_EQ(widescreen_extension(), 0.0f);
    set_widescreen_extension(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(widescreen_extension(), 0.0f);
    set_widescreen_extension(80.0f);
    EXPECT_EQ(widescreen_extension(), 80.0f);
    // Resets the global so that later tests see no extension.
    set_widescreen_extension(0.0f);
}

TEST(GlideBatch, WidescreenCorrectionsBySite) {
    GlideMachine m({});
    auto& s = m.state();
    // A full-screen quad reaches the screen's edges exactly.
    s.caller = site::kFullScreenQuadA;
    draw_triangle(s, game_vertex(0, 0), game_vertex(639, 0), game_vertex(639, 479));
    // HUD elements beside a widened race view move out to their side.
    set_widescreen_extension(100.0f);
    s.race_margin = 100.0f;
    s.view3d_drawn = 1;
    s.caller = site::kHudA;
    draw_triangle(s, game_vertex(10, 10), game_vertex(50, 10), game_vertex(30, 40));     // left
    draw_triangle(s, game_vertex(600, 10), game_vertex(630, 10), game_vertex(620, 40));  // right
    draw_triangle(s, game_vertex(300, 10), game_vertex(330, 10), game_vertex(320, 40));  // centre
    draw_triangle(s, game_vertex(0, 10), game_vertex(639.5f, 10), game_vertex(320, 40));  // spans: stretched
    // The extension is cleared before the flush, yet the expectations show moved positions, so the
    // correction is applied at draw time.
    set_widescreen_extension(0.0f);
    flush_batch(s);
    const auto recorded = m.events();
    const auto& v = recorded.at(0).vertices;
    ASSERT_EQ(v.size(), 15u);
    // At the full-screen quad site, 639 becomes 640 and 479 becomes 480.
    EXPECT_EQ(v[1].x, 640.0f);
    EXPECT_EQ(v[2].y, 480.0f);
    // The left element moves out by the margin: 10 − 100 = −90. The right one goes 600 + 100 =
    // 700, and the centre one stays at 300.
    EXPECT_EQ(v[3].x, -90.0f);
    EXPECT_EQ(v[6].x, 700.0f);
    EXPECT_EQ(v[9].x, 300.0f);
    // The spanning triangle is stretched: 0 → −100 and 639.5 → 739.5, while its middle corner at
    // 320 stays put.
    EXPECT_EQ(v[12].x, -100.0f);
    EXPECT_EQ(v[13].x, 739.5f);
    EXPECT_EQ(v[14].x, 320.0f);
}

TEST(GlideBatch, CaptureKeepsBatchesForReplay) {
    GlideMachine m({});
    auto& s = m.state();
    s.capture = 1;
    s.tags.object_kind = 1;
    s.tags.part_id = 0x81;
    draw_triangle(s, game_vertex(10, 10), game_vertex(50, 10), game_vertex(30, 40));
    flush_batch(s);
    ASSERT_EQ(s.capture_list.size(), 1u);
    // The tag is object kind << 8 | part id = 1 << 8 | 0x81 = 0x0181.
    EXPECT_EQ(m.events().at(0).tag, 0x0181);
    // A moved-from vector is valid but unspecified, so it is cleared to start the next capture
    // empty.
    s.last_frame = std::move(s.capture_list);
    s.capture_list.clear();
    // The cull mode is changed so that the replay proves the captured state is used, not the
    // current one.
    s.state.cull_mode = 2;
    m.clear_events();
    replay_capture(s, 0, UINT32_MAX);
    replay_capture(s, 1, UINT32_MAX);  // from past the end: nothing
    const auto events = m.events();
    ASSERT_EQ(events.size(), 1u);
    // Replayed batches come out with tag 0, not the captured 0x0181.
    EXPECT_EQ(events[0].tag, 0);
    EXPECT_EQ(events[0].state.cull_mode, 0u);  // the captured state
    EXPECT_EQ(events[0].vertices.size(), 3u);
    // Replaying leaves last_frame intact.
    EXPECT_EQ(s.last_frame.size(), 1u);
}

TEST(GlideBatch, WrittenFrameBufferGoesUnderTheNextTriangle) {
    GlideMachine m({});
    auto& s = m.state();
    draw_triangle(s, game_vertex(10, 10), game_vertex(50, 10), game_vertex(30, 40));
    const uint16_t pixels[2] = {0xF800, 0x0821};
    // Writes two pixels as a 2×1 region at (5,6) between the two triangles.
    lfb::write_region(s.lfb, 5, 6, 0, 2, 1, 4, reinterpret_cast<const uint8_t*>(pixels));
    draw_triangle(s, game_vertex(10, 10), game_vertex(50, 10), game_vertex(30, 40));
    flush_batch(s);
    const auto events = m.events();
    // The write splits the triangles: batch, picture, then batch.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::Triangles);
    ASSERT_EQ(events[1].kind, Kind::Picture);
    EXPECT_EQ(events[1].rect, (LfbRect{5, 6, 2, 1}));
    // The second pixel comes back as 0x0820, not the 0x0821 that was written.
    EXPECT_EQ(events[1].pixels, (std::vector<uint16_t>{0xF800, 0x0820}));
    EXPECT_EQ(events[1].desc, (PictureDesc{0, 0, 0}));
    EXPECT_EQ(events[2].kind, Kind::Triangles);
    // Once the picture is emitted, the written mark is cleared.
    EXPECT_EQ(s.lfb.written, 0);
}

}  // namespace
}  // namespace qv::glide
