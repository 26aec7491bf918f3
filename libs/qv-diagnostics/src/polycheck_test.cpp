/*
 * Tests for the polygon check. The helper tests cover switch parsing, the 2D clip test, winding,
 * rounding, tolerance, number formatting, the state table, the histogram and resolve errors. The
 * Fixture builds a small game in sparse guest memory: one quad polygon with its material, texture
 * and transformed vertices. Each test then runs the observers the way the hooks would, in a fixed
 * order: sample_observer (the set-up) first, so that `pending` holds a prediction, then
 * triangle_observer once per fan triangle. The assertions read the ModeStats counters, the
 * PolyCheck counters and the lines written to the MemorySink.
 */
#include "polycheck.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qv::polycheck {
namespace {

using guestview::SparseMemory;

// The image covers link addresses 0x60000 up to 0x180000, which holds every link address the tests
// write, the highest being kSkyTexInfo at 0x173FD4.
constexpr uint32_t kImageLink = 0x60000;
constexpr uint32_t kImageSize = 0x120000;
// The image is mapped at link + kShift, so host() gives exactly the address that resolve() will
// find for a link constant.
constexpr uint32_t kShift = 0x10000000;  // host = link + kShift
// A 0x10000-byte region for the game data that the pointers reach. The fixed offsets below keep
// the structures apart, and RandomGameDataNeverFaults relies on them all lying inside this region.
constexpr uint32_t kData = 0x20000000;
// The material base equals kData, so the entries offset stored in the material is kEntries -
// kMaterialBase = 0x200.
constexpr uint32_t kMaterialBase = kData;
constexpr uint32_t kMaterial = kData + 0x100;
constexpr uint32_t kEntries = kData + 0x200;
constexpr uint32_t kRecord = kData + 0x1000;
constexpr uint32_t kModel = kData + 0x2000;
constexpr uint32_t kCoords = kData + 0x3000;
constexpr uint32_t kColumns = kData + 0x4000;
constexpr uint32_t kSecondVertex = kData + 0x8000;
constexpr uint32_t kPalette = kData + 0x9000;

constexpr uint32_t host(uint32_t link_address) { return link_address + kShift; }
// Texture records are 56 bytes apart, so texture 8 is at host(0x1479D4) + 448 = 0x10147B94. That
// is the "texture 0x10147b94" in the mismatch and sample lines.
constexpr uint32_t texture_record(uint32_t number) { return host(link::kTextureRecords) + 56 * number; }

// One polygon corner: screen column and row, view-space z, texture u/v, and the model coordinates
// that the normal and size statistics are taken from.
struct Corner {
    int16_t col, row;
    int32_t z;
    int16_t u, v;
    std::array<int16_t, 3> model;
};

// A small game: one quad polygon record with its material, texture entries, texture record,
// transformed vertices and screen words, and a Glide state as the game's set-up leaves it.
struct Fixture {
    SparseMemory mem;
    sink::MemorySink log{sink::Info};
    std::optional<guestview::ReadableRanges> ranges;
    PolyCheck check;
    glide::RenderState glide{};
    std::array<uint32_t, 256> palette{};
    uint64_t frame = 5;
    // A 100-unit square, both on screen and in model space. The top corners have z -384 and the
    // bottom ones -896, so the 1/w values differ: -0.5 on top and -0.25 below.
    std::array<Corner, 4> corners{{{10, 20, -384, 0, 0, {0, 0, 0}},
                                   {110, 20, -384, 64, 0, {100, 0, 0}},
                                   {110, 120, -896, 64, 64, {100, 100, 0}},
                                   {10, 120, -896, 0, 64, {0, 100, 0}}}};

    // Fills guest memory before `ranges` and `check` are built. resolve() must see the mapped
    // image, and ReadableRanges is constructed over the finished memory.
    Fixture() {
        mem.map_image(kImageLink, kImageLink + kShift, kImageSize);
        mem.add_region(kData, 0x10000);
        // The material's first word is its type (0x11). The word at +4 is the offset of its entry
        // list from the material base. That list holds a frame count of 4, then texture numbers 7
        // to 10 from +8 onwards.
        mem.put_link_u32(link::kMaterialBase, kMaterialBase);
        mem.put<uint32_t>(kMaterial, 0x11);
        mem.put<uint32_t>(kMaterial + 4, kEntries - kMaterialBase);
        mem.put<int32_t>(kEntries, 4);
        for (uint32_t i = 0; i < 4; ++i) mem.put<uint32_t>(kEntries + 8 + 4 * i, 7 + i);
        mem.put_link_u32(link::kAnimationWord, 0x1800);  // (0x1800 * 4) >> 14 = 1: texture 8
        const uint32_t tex = texture_record(8);
        // The words at +24 to +36 (0, 3, 3, 1) match the TexInfo small_lod, large_lod, aspect and
        // format in glide.texture below. The floats at +44 and +48 are the s and t scales that
        // game_vertex applies.
        mem.put<uint32_t>(tex + 4, 2);  // cache slot
        mem.put<uint32_t>(tex + 12, kPalette);
        mem.put<uint32_t>(tex + 0x14, 0xFF00FF);
        mem.put<uint32_t>(tex + 24, 0);
        mem.put<uint32_t>(tex + 28, 3);
        mem.put<uint32_t>(tex + 32, 3);
        mem.put<uint32_t>(tex + 36, 1);
        mem.put<float>(tex + 44, 0.5f);
        mem.put<float>(tex + 48, 0.25f);
        // 0x4000 matches glide.texture.start. PerturbedVertexGivesTheReportLines moves the Glide
        // start to 0x8000 to produce a texture state mismatch.
        mem.put<uint32_t>(host(link::kTmuStarts) + 16, 0x4000);
        for (uint32_t i = 0; i < 256; ++i) {
            palette[i] = i * 0x010101u;
            mem.put<uint32_t>(kPalette + 4 * i, palette[i]);
        }

        mem.put<uint16_t>(kRecord + 0, 0x10);
        mem.put<uint16_t>(kRecord + 2, 0x20);
        mem.put<int16_t>(kRecord + 4, 0x100);
        mem.put<uint16_t>(kRecord + 6, 4);
        // Five vertex offsets, 0, 6, 12, 18, 0. The fifth repeats the first, which the statistics
        // count as a closed vertex list. The offsets are multiples of 6, matching the layout that
        // place() writes.
        for (uint16_t i = 0; i < 5; ++i) mem.put<uint16_t>(kRecord + 8 + 2 * i, static_cast<uint16_t>((i % 4) * 6));
        mem.put<int32_t>(kRecord + 0x1C, 16384);
        // +0x1C and +0x20 are compared with geometric candidates. The square's diagonal of 141.4
        // makes the "largest |v|" candidate match, within 1.
        mem.put<int32_t>(kRecord + 0x20, 141);  // the diagonal of the 100-unit square
        mem.put_link_u32(link::kModelVertexPointer, kModel);
        mem.put_link_u32(link::kTexCoordPointer, kCoords);
        mem.put_link_u32(link::kColumnTablePointer, kColumns);
        // Column entry i is i + 0.25 and row entry i is i + 0.5. A predicted corner therefore
        // lands at (col + 0.25, row + 0.5), the same as game_vertex.
        for (uint32_t i = 0; i < 1024; ++i) {
            mem.put<float>(kColumns + 4 * i, float(i) + 0.25f);
            if (i < 512) mem.put<float>(host(link::kRowTable) + 4 * i, float(i) + 0.5f);
        }
        mem.put<double>(host(link::kOowConstant), 256.0);
        // Inclusive bounds of 639 and 479. The screen square from (10, 20) to (110, 120) lies
        // inside them, so the polygon does not count as 2D-clipped.
        mem.put_link_u32(link::kClipBound32, (639u << 16) | 479u);
        mem.put<int16_t>(host(link::kClipBound16), 479);
        mem.put_link_u32(link::kSecondVertexPointer, kSecondVertex);
        for (size_t i = 0; i < corners.size(); ++i) place(i);
        mem.put<int16_t>(kModel + 24, 0x7FFF);

        // The Glide state that predict_state gives for kind 0 (see StateTable), so the fixture's
        // own set-up shows no state mismatch.
        glide.color_combine = {3, 8, 1, 1, 0};
        glide.alpha_combine = {3, 8, 1, 1, 0};
        glide.blend = {4, 0, 4, 0};
        glide.clamp_s = glide.clamp_t = 1;
        glide.filter_min = glide.filter_mag = 1;
        glide.texture = {1, 0x4000, 3, 0, 3, 3, 1, 0};

        ranges.emplace(mem);
        // Period 1 makes every new frame write a summary. No sample frame is set.
        check = make_check(1, std::nullopt, *resolve(mem));
    }

    // The screen word packs the column in the high half and the row in the low half. View vertices
    // are 12 bytes apart with z at +8, which is why the offset is 2 * o for o = 6 * i. Texture
    // coordinates and model vertices are 6 bytes apart.
    void place(size_t i) {
        const Corner& c = corners[i];
        const uint32_t o = static_cast<uint32_t>(i * 6);
        mem.put<uint32_t>(host(link::kScreenWords) + o, uint32_t(uint16_t(c.col)) << 16 | uint16_t(c.row));
        mem.put<int32_t>(host(link::kViewVertices) + 2 * o + 8, c.z);
        mem.put<int16_t>(kCoords + o, c.u);
        mem.put<int16_t>(kCoords + o + 2, c.v);
        for (int k = 0; k < 3; ++k) mem.put<int16_t>(kModel + o + 2 * k, c.model[k]);
    }

    Context context() { return Context{check, *ranges, log, frame}; }
    GlideView view() { return GlideView{glide, palette}; }

    // The game's set-up as we model it: the Glide vertex of corner i.
    std::array<float, 15> game_vertex(size_t i) const {
        const Corner& c = corners[i];
        // 1/w = 256 / (z - 128), with 256 taken from the kOowConstant double. For example z = -384
        // gives 256 / -512 = -0.5.
        const float oow = static_cast<float>(256.0 / (double(c.z) - 128.0));
        std::array<float, 15> v{};
        v[0] = float(c.col) + 0.25f;
        v[1] = float(c.row) + 0.5f;
        v[8] = oow;
        // s/w = 1/w * u * 0.5 and t/w = 1/w * v * 0.25, using the texture record's scales. Corner
        // 2 gives -0.25 * 64 * 0.5 = -8 before sign handling; the sample line shows s 32 and t 16.
        v[9] = static_cast<float>(double(oow) * c.u * 0.5);
        v[10] = static_cast<float>(double(oow) * c.v * 0.25);
        return v;
    }
    // Draws the fan triangle (0, a, b) with the vertices given.
    void draw(const std::array<float, 15>& v0, const std::array<float, 15>& v1, const std::array<float, 15>& v2,
              uint32_t kind = 0) {
        mem.put_link_u32(link::kDrawKind, kind);
        mem.write(host(link::kFirstVertex), std::as_bytes(std::span(v0)));
        mem.write(kSecondVertex, std::as_bytes(std::span(v1)));
        mem.write(kSecondVertex + 60, std::as_bytes(std::span(v2)));
        auto c = context();
        triangle_observer(c, view());
    }
    void setup(uint8_t kind = 0, uint32_t record = kRecord) {
        auto c = context();
        sample_observer(c, kind, record);
    }
    // Fan order (0,1,2), then (0,2,3). This is the order in which the prediction's vertices are
    // expected.
    void draw_quad() {
        draw(game_vertex(0), game_vertex(1), game_vertex(2));
        draw(game_vertex(0), game_vertex(2), game_vertex(3));
    }
};

TEST(PolyCheckSwitch, ParsesUnsignedDecimalOnly) {
    const std::vector<std::pair<std::optional<std::string_view>, std::optional<uint64_t>>> cases{
        {std::nullopt, std::nullopt}, {"", std::nullopt},        {"abc", std::nullopt},
        {"-5", std::nullopt},         {"+20", 20},               {"0", 0},
        {"12x", std::nullopt},        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
        {"+", std::nullopt},          {" 1", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_switch(text), expected) << text.value_or("(unset)");
    // A period of 0 is raised to 1.
    EXPECT_EQ(make_check(0, std::nullopt, {}).period, 1u);
}

// A point is clipped when either coordinate is negative or goes past 639 or 479. Points exactly on
// the bound are kept.
TEST(PolyCheckHelpers, ClipTable) {
    struct Case {
        std::vector<std::pair<int16_t, int16_t>> points;
        bool clipped;
    };
    const std::vector<Case> cases{
        {{{0, 0}, {639, 0}, {639, 479}}, false},
        {{{-1, 0}, {10, 10}, {20, 20}}, true},
        {{{0, -1}, {10, 10}, {20, 20}}, true},
        {{{0, 0}, {10, 480}, {20, 20}}, true},
        {{{0, 0}, {640, 479}, {20, 20}}, true},
        {{{0, 0}, {639, 479}, {20, 20}}, false},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> packed;
        for (auto [x, y] : c.points) packed.push_back(uint32_t(uint16_t(x)) << 16 | uint16_t(y));
        EXPECT_EQ(clipped_2d(packed, 479, (639 << 16) | 479), c.clipped) << c.points[1].first;
    }
}

TEST(PolyCheckHelpers, WindingRoundingAndTolerance) {
    auto p = [](int16_t x, int16_t y) { return uint32_t(uint16_t(x)) << 16 | uint16_t(y); };
    // The winding is the cross product of (p1 - p0) and (p2 - p0). Here it is 10 * 10 - 0 * 0 =
    // 100. Swapping the last two points negates it, and collinear points give 0.
    EXPECT_EQ(setup_winding(p(0, 0), p(10, 0), p(0, 10)), 100);
    EXPECT_EQ(setup_winding(p(0, 0), p(0, 10), p(10, 0)), -100);
    EXPECT_EQ(setup_winding(p(0, 0), p(5, 5), p(10, 10)), 0);
    // The extreme case needs 64 bits. The edges (65535, 65535) and (65535, 0) give 0 - 65535 *
    // 65535 = -4294836225.
    EXPECT_EQ(setup_winding(p(-32768, -32768), p(32767, 32767), p(32767, -32768)), -4294836225ll);
    EXPECT_EQ(round_to_i32(2.5), 2);
    EXPECT_EQ(round_to_i32(3.5), 4);
    EXPECT_EQ(round_to_i32(-2.5), -2);
    EXPECT_EQ(round_to_i32(std::nan("")), INT32_MIN);
    EXPECT_EQ(round_to_i32(1e10), INT32_MIN);
    EXPECT_EQ(truncate_to_i32(std::nanf("")), 0);
    EXPECT_EQ(truncate_to_i32(3e9f), INT32_MAX);
    EXPECT_EQ(truncate_to_i32(-7.9f), -7);
    // A difference of 1e-7 at 1.0 is within tolerance, while 1e-4 is not.
    EXPECT_TRUE(nearly_equal(1.0f, 1.0f + 1e-7f));
    EXPECT_FALSE(nearly_equal(1.0f, 1.0001f));
    EXPECT_EQ(plain(1.0), "1");
    EXPECT_EQ(plain(-0.5001f), "-0.5001");
    EXPECT_EQ(plain(1e20), "100000000000000000000");
}

TEST(PolyCheckHelpers, StateTable) {
    auto s = [](uint8_t kind, uint32_t tint, uint32_t r34, bool fog) {
        return describe(predict_state({.kind = kind, .texture_record = 0x100, .chroma_key = 0xAB, .record_34h = r34,
                                       .tint = tint, .tint_colour = 0xC0FFEE, .fog_on = fog}));
    };
    // Kind 0, no tint, fog off: textured modulate with clamping, tex_entry set to the texture
    // record, and no chroma key or constant.
    EXPECT_EQ(s(0, 0, 0, false),
              "PState { color_combine: [3, 8, 1, 1, 0], alpha_combine: [3, 8, 1, 1, 0], blend: [4, 0, 4, 0], "
              "chromakey: 0, chromakey_value: None, clamp: Some((1, 1)), constant: None, tex_entry: Some(256), fog: 0 }");
    // Kind 1 with tint bit 17 set. The second colour-combine element becomes 1, the constant
    // becomes the tint colour 0xC0FFEE = 12648430, chroma keying is on with the record's 0xAB =
    // 171, and fog is 2 because fog_on is set.
    EXPECT_EQ(s(1, 0x20000, 0, true),
              "PState { color_combine: [3, 1, 1, 1, 0], alpha_combine: [3, 8, 1, 1, 0], blend: [4, 0, 4, 0], "
              "chromakey: 1, chromakey_value: Some(171), clamp: Some((1, 1)), constant: Some(12648430), tex_entry: "
              "Some(256), fog: 2 }");
    // Kind 2 is the flat set-up. It has no texture entry and no clamp, and its fourth
    // colour-combine element is 0.
    EXPECT_EQ(s(2, 0, 0, true),
              "PState { color_combine: [3, 8, 1, 0, 0], alpha_combine: [3, 8, 1, 1, 0], blend: [4, 0, 4, 0], "
              "chromakey: 0, chromakey_value: None, clamp: None, constant: None, tex_entry: None, fog: 2 }");
    const auto p3 = predict_state({.kind = 3, .chroma_key = 5});
    EXPECT_EQ(p3.blend, (std::array<uint32_t, 4>{4, 2, 4, 0}));
    EXPECT_EQ(p3.chromakey_value, 5u);
    EXPECT_EQ(predict_state({.kind = 5}).clamp, (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(predict_state({.kind = 6}).blend, (std::array<uint32_t, 4>{1, 5, 4, 0}));
    // With kind 7, a nonzero word at +34h changes the blend and turns fog off even when fog_on is
    // set.
    const auto p7 = predict_state({.kind = 7, .record_34h = 1, .fog_on = true});
    EXPECT_EQ(p7.blend, (std::array<uint32_t, 4>{2, 2, 4, 0}));
    EXPECT_EQ(p7.fog, 0u);
    EXPECT_EQ(predict_state({.kind = 7, .fog_on = true}).fog, 2u);
}

TEST(PolyCheckHelpers, HistogramKeepsSixtyFourKeys) {
    Histogram h;
    // Keys 0 to 64 are 65 distinct keys, so only 64 are kept. Key 64 stays uncounted even when it
    // is added again. Key 3, already present, still counts up to 2.
    for (uint32_t k = 0; k < 65; ++k) h.add(k);
    h.add(64);
    h.add(3);
    EXPECT_EQ(h.counts.size(), 64u);
    EXPECT_EQ(h.counts.count(64), 0u);
    EXPECT_EQ(h.counts.at(3), 2u);
    Histogram small;
    small.add(4);
    small.add(4);
    small.add(16);
    EXPECT_EQ(small.text(), "0x4:2 0x10:1");
}

TEST(PolyCheck, ResolveNamesTheMissingLocation) {
    SparseMemory mem;
    mem.map_image(0x60000, 0x10060000, 0x10000);
    // The image reaches only 0x70000. 0x7BACC (kModelVertexPointer) is the first address in the
    // header's listing that falls past it.
    EXPECT_EQ(resolve(mem).error(), "link address 0x7bacc is outside the image");
}

TEST(PolyCheck, OwnSetupGivesNoMismatch) {
    Fixture f;
    f.setup();
    ASSERT_TRUE(f.check.pending);
    EXPECT_EQ(f.check.pending->vertices.size(), 4u);
    f.draw_quad();
    const ModeStats& m = f.check.modes[0];
    EXPECT_EQ(m.polygons, 1u);
    EXPECT_EQ(m.triangles, 2u);
    // 2 triangles of 3 vertices each, all found at their fan positions.
    EXPECT_EQ(m.fan_checked, 6u);
    EXPECT_EQ(m.out_of_order + m.unpredicted + m.oow_mismatches + m.st_mismatches + m.new_vertices, 0u);
    for (auto n : m.state) EXPECT_EQ(n, 0u);
    EXPECT_FALSE(m.first_mismatch) << *m.first_mismatch;
    EXPECT_EQ(m.closed, 1u);
    EXPECT_EQ(m.normal_along, 1u);
    EXPECT_EQ(m.h_equal, 1u);
    EXPECT_EQ(m.h_candidates[1], 1u);  // largest |v| = 141.4
    EXPECT_EQ(m.winding[3], 1u);  // (10,20) (110,20) (110,120): w = 10000
    EXPECT_EQ(m.texture34.counts.size(), 0u);
    EXPECT_EQ(m.formats.text(), "0x1:1");
    EXPECT_EQ(f.check.bad_game_data, 0u);

    // A third triangle expects (0, 3, 4): vertex 4 is past the four predicted ones.
    f.draw(f.game_vertex(0), f.game_vertex(3), f.game_vertex(1));
    EXPECT_EQ(m.out_of_order, 1u);
    EXPECT_EQ(m.found_by_position, 1u);
    EXPECT_EQ(m.differing, 0u);
}

TEST(PolyCheck, PerturbedVertexGivesTheReportLines) {
    Fixture f;
    f.setup();
    auto v1 = f.game_vertex(1);
    ASSERT_EQ(v1[8], -0.5f);
    // The relative difference of 2e-4 is past the tolerance, so this counts as a 1/w mismatch.
    v1[8] = -0.5001f;  // one part in five thousand
    f.draw(f.game_vertex(0), v1, f.game_vertex(2));
    // Fog mode and texture start are changed only for the second triangle. Each counts once, in
    // state[10] (fog) and state[7] (texture).
    f.glide.fog_mode = 2;
    f.glide.texture.start = 0x8000;
    f.draw(f.game_vertex(0), f.game_vertex(2), f.game_vertex(3));
    const ModeStats& m = f.check.modes[0];
    EXPECT_EQ(m.oow_mismatches, 1u);
    EXPECT_EQ(m.st_mismatches, 0u);
    ASSERT_TRUE(m.first_mismatch);
    EXPECT_EQ(*m.first_mismatch, "frame 5 record 0x20001000 material 0x20000100 type 0x11 texture 0x10147b94: 1/w "
                                 "-0.5001 predicted -0.5");
    EXPECT_EQ(m.state[10], 1u);
    EXPECT_EQ(m.state[7], 1u);

    // One part in ten million is equal.
    f.setup();
    auto close = f.game_vertex(1);
    // A one-ulp change stays within nearly_equal, so the 1/w mismatch count stays at 1.
    close[8] = std::nextafter(close[8], 0.0f);
    f.glide.fog_mode = 0;
    f.glide.texture.start = 0x4000;
    f.draw(f.game_vertex(0), close, f.game_vertex(2));
    EXPECT_EQ(m.oow_mismatches, 1u);

    // The summary of the next frame.
    // Frame 5 had its own summary (period 1) before anything was counted.
    ASSERT_EQ(f.log.lines.size(), 2u);
    // The frame-5 summary has only a header and the sky line, because no mode had counted anything
    // yet.
    EXPECT_EQ(f.log.lines[1].second, "  sky (mode 8): 0 quads, 0 mismatches; ground quads 0, 0 mismatches");
    f.log.lines.clear();
    f.frame = 6;
    auto c = f.context();
    check_summary(c);
    const auto lines = f.log.starting_with("");
    ASSERT_EQ(lines.size(), 7u);
    // "2 frames" counts frames 5 and 6. The totals gather both set-ups and all three triangles of
    // frame 5.
    EXPECT_EQ(lines[0], "polygon check: summary up to frame 6 (2 frames), 0 near-clipped polygons (not predicted)");
    EXPECT_EQ(lines[1],
              "  mode 0: 2 polygons (0 through the 2D clipper), 3 triangles (0 unpredicted), 9 vertices checked in fan "
              "order (0 out of order); 2D-clipped polygons: 0 vertices found by position (0 differing), 0 new; s/t "
              "mismatches 0 (max |err| 0.01), 1/w mismatches 1, colour mismatches 0, state mismatches [texture 1, fog "
              "1]; reflection uv 0 checked, 0 bad (offsets bad 0); tinted 0");
    EXPECT_EQ(lines[2], "    vertex counts [0x4:2] material types [0x11:2] record+0 [0x10:2] record+2 [0x20:2] texture "
                        "formats [0x1:2] texture+34h []");
    EXPECT_EQ(lines[3], "    vertex list closed 2 / not 0; normal zero 0, along (v1-v0)x(v2-v0) 2, opposite 0, other 0; "
                        "+20h = largest vertex distance 2 (within 1: 0, other 0); set-up winding [< -20: 0, -20..-1: 0, "
                        "0: 0, > 0: 2]");
    EXPECT_EQ(lines[4], "    +20h within 1 of: 2 x largest |v| 0, largest |v| 2, |n.v0| / 16384 0, largest |v - v0| 2, "
                        "2 x largest |v| of the part 0; set-up back-face test on for 0; (v0 - eye).n in view space > 0: "
                        "0, < 0: 0, 0: 2");
    EXPECT_EQ(lines[5], "    first mismatch: frame 5 record 0x20001000 material 0x20000100 type 0x11 texture "
                        "0x10147b94: 1/w -0.5001 predicted -0.5");
    EXPECT_EQ(lines[6], "  sky (mode 8): 0 quads, 0 mismatches; ground quads 0, 0 mismatches");
    // A second observer in the same frame writes no second summary.
    check_summary(c);
    EXPECT_EQ(f.log.lines.size(), 7u);
}

TEST(PolyCheck, FlatPolygonComparesColour) {
    Fixture f;
    // Read as RGB565, red is 0x1F, scaled by << 3 to 248. Green and blue are 0, which gives the
    // predicted [248.0, 0.0, 0.0].
    f.mem.put<uint16_t>(kRecord + 2, 0xF800);  // red
    f.setup(2);
    ASSERT_TRUE(f.check.pending);
    EXPECT_TRUE(f.check.pending->flat);
    auto v0 = f.game_vertex(0), v1 = f.game_vertex(1), v2 = f.game_vertex(2);
    for (auto* v : {&v0, &v1, &v2}) (*v)[3] = 248.0f;
    f.glide.color_combine = {3, 8, 1, 0, 0};
    f.glide.clamp_s = f.glide.clamp_t = 0;
    // Element 3 of the Glide vertex is red and element 4 is green. The flat prediction is compared
    // per triangle vertex against these.
    v2[4] = 1.0f;  // green where none is predicted
    f.draw(v0, v1, v2, 2);
    const ModeStats& m = f.check.modes[2];
    EXPECT_EQ(m.fan_checked, 3u);
    EXPECT_EQ(m.colour_mismatches, 1u);
    EXPECT_EQ(*m.first_mismatch,
              "frame 5 record 0x20001000 material 0x20000100 type 0x11 texture 0x0: rgb (248, 1, 0) predicted [248.0, "
              "0.0, 0.0]");
    // A triangle of another kind is unpredicted and leaves the counter alone.
    f.draw(v0, v1, v2, 0);
    EXPECT_EQ(f.check.modes[0].unpredicted, 1u);
    EXPECT_EQ(f.check.triangle_counter, 1u);
}

TEST(PolyCheck, UnusableGameDataGivesNoPrediction) {
    Fixture f;
    // Each failing set-up below leaves `pending` empty. Only three of them count toward
    // bad_game_data.
    f.setup(0, 0xFFFFFFF0);  // record wraps the address space
    EXPECT_FALSE(f.check.pending);
    EXPECT_EQ(f.check.modes[0].polygons, 0u);
    f.mem.put<uint16_t>(kRecord + 6, 17);  // vertex count out of range
    f.setup();
    EXPECT_FALSE(f.check.pending);
    // The out-of-range vertex count is still recorded in the histogram before the polygon is
    // dropped.
    EXPECT_EQ(f.check.modes[0].vertex_counts.text(), "0x11:1");
    f.mem.put<uint16_t>(kRecord + 6, 4);
    f.mem.put<int32_t>(kEntries, 0);  // a material with no frames
    f.setup();
    EXPECT_FALSE(f.check.pending);
    f.mem.put<int32_t>(kEntries, 4);
    f.mem.put<uint32_t>(kEntries + 12, 0x7FFFFFFF);  // texture number far past the records
    f.setup();
    EXPECT_FALSE(f.check.pending);
    // With the animation frame 1, this entry is the texture number that is used. 3064 is rejected
    // and 3063 is accepted.
    f.mem.put<uint32_t>(kEntries + 12, 3064);  // one past the game's texture records
    f.setup();
    EXPECT_FALSE(f.check.pending);
    f.mem.put<uint32_t>(kEntries + 12, 3063);
    f.setup();
    EXPECT_TRUE(f.check.pending);
    f.setup(0, kRecord + 0x10000 - 20);  // the record runs past readable memory
    EXPECT_FALSE(f.check.pending);
    EXPECT_EQ(f.check.bad_game_data, 3u);
    f.draw_quad();
    // Without a pending prediction, both triangles of the quad are counted as unpredicted.
    EXPECT_EQ(f.check.modes[0].unpredicted, 2u);
}

TEST(PolyCheck, SkyAndGroundQuads) {
    Fixture f;
    f.mem.put_link_u32(link::kSkySwitch, 1);
    constexpr uint32_t kCamera = kData + 0xA000;
    f.mem.put_link_u32(link::kViewCameraPointer, kCamera);
    // The camera word is ~40, which is -41 as int32. The existing E and F comment below is derived
    // from it.
    f.mem.put<uint32_t>(kCamera + 4, ~40u);
    f.mem.put_link_u32(link::kHorizon, 300);
    f.mem.put_link_u32(link::kScreenRows, 480);
    f.mem.put_link_u32(link::kSkyRightDisplacement, 640 * 4);
    f.mem.put_link_u32(link::kGroundColour, 0x07E0);
    auto c = f.context();
    sky_observer(c);
    ASSERT_TRUE(f.check.sky);
    // E = 300 - 470 < 0, reflected: 170; F = 341, no clamp.
    const auto& v = f.check.sky->vertices;
    EXPECT_EQ(v[0].x, 0.25f);
    EXPECT_EQ(v[0].y, 0.5f);
    EXPECT_EQ(v[1].x, 640.25f);
    EXPECT_EQ(v[2].y, 341.5f + 0.5f);
    EXPECT_EQ(v[0].sow, 10.0f);
    EXPECT_EQ(v[1].sow, 169.0f);
    EXPECT_EQ(v[0].tow, 85.0f);
    EXPECT_EQ(v[3].tow, 255.0f);
    ASSERT_TRUE(f.check.ground);
    EXPECT_EQ(f.check.ground->y, 479.5f + 0.5f);
    // 0x07E0 is RGB565 green, 63. Scaled by << 2 it becomes 252 = 0xFC in the middle byte. The
    // ground y is the last row, 479, plus 0.5 from the row table, plus another 0.5.
    EXPECT_EQ(f.check.ground->colour, 0x00FC00u);

    // The quads as the game draws them.
    for (size_t i = 0; i < 4; ++i) {
        std::array<float, 15> g{};
        g[0] = v[i].x;
        g[1] = v[i].y;
        g[8] = 1;
        g[9] = v[i].sow;
        g[10] = v[i].tow;
        f.mem.write(host(link::kQuadVertices) + 60 * i, std::as_bytes(std::span(g)));
    }
    const std::array<uint32_t, 4> sky_info{0x10, 3, 3, 1};
    f.mem.write(host(link::kSkyTexInfo), std::as_bytes(std::span(sky_info)));
    f.mem.put_link_u32(link::kSkyTmuStart, 0x4000);
    f.glide.clamp_s = f.glide.clamp_t = 0;
    f.glide.texture = {1, 0x4000, 3, 0, 3, 3, 1, 0};
    sky_drawn_observer(c, f.view());
    EXPECT_EQ(f.check.sky_quads, 1u);
    EXPECT_EQ(f.check.sky_mismatches, 0u);
    // Second sky quad, mirrored s in the game but not in the prediction.
    f.mem.put<float>(host(link::kQuadVertices) + 36, 169.0f);
    sky_drawn_observer(c, f.view());
    EXPECT_EQ(f.check.sky_mismatches, 1u);
    EXPECT_EQ(*f.check.first_sky_mismatch, "frame 5: vertex 0 (0.25, 0.5, s 169, t 85) predicted (0.25, 0.5, s 10, t 85)");

    // Ground: vertices 0 and 1 at the ground's y.
    f.mem.put<float>(host(link::kQuadVertices) + 4, 480.0f);
    f.mem.put<float>(host(link::kQuadVertices) + 64, 480.0f);
    // The Glide constant colour carries the ground colour 0x00FC00 with alpha 0xFF. Changing its
    // low byte to 0x01 below is enough for a mismatch.
    f.glide.constant_color = 0xFF00FC00;
    f.glide.color_combine = {3, 8, 1, 2, 0};
    ground_observer(c, f.view());
    EXPECT_EQ(f.check.ground_quads, 1u);
    EXPECT_EQ(f.check.ground_mismatches, 0u);
    f.glide.constant_color = 0xFF00FC01;
    ground_observer(c, f.view());
    EXPECT_EQ(f.check.ground_mismatches, 1u);

    // The sky switch off: no prediction; the sky counts nothing, every ground quad mismatches.
    f.mem.put_link_u32(link::kSkySwitch, 0);
    sky_observer(c);
    sky_drawn_observer(c, f.view());
    ground_observer(c, f.view());
    // With no sky prediction the third sky quad is not counted, so the count stays at 2. The
    // ground quad, with no prediction, counts as a mismatch.
    EXPECT_EQ(f.check.sky_quads, 2u);
    EXPECT_EQ(f.check.ground_mismatches, 2u);
}

TEST(PolyCheck, SkyPitchWrapsAndClamps) {
    Fixture f;
    f.mem.put_link_u32(link::kSkySwitch, 1);
    constexpr uint32_t kCamera = kData + 0xA000;
    f.mem.put_link_u32(link::kViewCameraPointer, kCamera);
    f.mem.put_link_u32(link::kHorizon, 0);
    f.mem.put_link_u32(link::kScreenRows, 200);
    f.mem.put_link_u32(link::kSkyRightDisplacement, 4);
    // 0x10000 x -54152 wraps to 746061824; >> 7 = 5828608; / -54152 = -107.
    f.mem.put_link_u32(link::kPitch, 0x10000);
    auto c = f.context();
    sky_observer(c);
    ASSERT_TRUE(f.check.sky);
    // E = 0 - 107 - 470 < 0: 470 + 107 - 0 = 577; F = -66 < 199: no clamp.
    EXPECT_EQ(f.check.sky->vertices[0].tow, 288.5f);
    EXPECT_EQ(f.check.sky->vertices[3].tow, 255.0f);
    // Base + B = 400 gives E = 70, F = 441 > 199: h = 121, bottom t = 134.
    f.mem.put_link_u32(link::kPitch, 0);
    f.mem.put_link_u32(link::kHorizon, 400);
    sky_observer(c);
    // Pitch 0 and horizon 400 move the sky texture's top t to 35. The bottom is clamped, giving
    // 134 instead of 255.
    EXPECT_EQ(f.check.sky->vertices[0].tow, 35.0f);
    EXPECT_EQ(f.check.sky->vertices[3].tow, 134.0f);
}

TEST(PolyCheck, SampleFrameLines) {
    Fixture f;
    // The sample frame equals the fixture's frame 5, so this frame's polygons and triangles are
    // logged in detail.
    f.check.sample = 5;
    f.setup();
    f.draw(f.game_vertex(0), f.game_vertex(1), f.game_vertex(2));
    const auto head = f.log.starting_with("polygon sample frame 5 mode 0: ");
    ASSERT_EQ(head.size(), 1u);
    // The record dump lists the record's halfwords from +0 to +0x22. The material dump lists its
    // words, and tex_entry is given in decimal (269777812 = 0x10147B94).
    EXPECT_EQ(head[0],
              "polygon sample frame 5 mode 0: record 0x20001000 [0010 0020 0100 0004 0000 0006 000c 0012 0000 0000 "
              "0000 0000 0000 0000 4000 0000 008d 0000] material 0x20000100 [11 200 0 0 0] texture 0x8 entry "
              "0x10147b94 scale (0.5, 0.25) state PState { color_combine: [3, 8, 1, 1, 0], alpha_combine: [3, 8, 1, 1, "
              "0], blend: [4, 0, 4, 0], chromakey: 0, chromakey_value: None, clamp: Some((1, 1)), constant: None, "
              "tex_entry: Some(269777812), fog: 0 }");
    EXPECT_EQ(f.log.starting_with("    predicted vertex ").size(), 4u);
    EXPECT_EQ(f.log.starting_with("    predicted vertex 2: ")[0],
              "    predicted vertex 2: x 110.25 y 120.5 1/w -0.25 uv (64, 64) s 32 t 16");
    EXPECT_EQ(f.log.starting_with("    triangle 0 vertex ").size(), 3u);
    EXPECT_EQ(f.log.starting_with("    triangle 0 vertex 2: ")[0],
              "    triangle 0 vertex 2: game x 110.25 y 120.5 1/w -0.25 s 32 t 16 rgba (0, 0, 0, 0) | predicted s 32 t 16");
    EXPECT_EQ(f.log.starting_with("    triangle 0 Glide state: ")[0],
              "    triangle 0 Glide state: [3, 8, 1, 1, 0] constant 0xffffffff chroma 0 0x0 blend [4, 0, 4, 0] clamp [1, "
              "1] tex TexBinding { valid: 1, start: 16384, even_odd: 3, info: TexInfo { small_lod: 0, large_lod: 3, "
              "aspect: 3, format: 1, data: 0 } }");
    // Three polygons per kind at most.
    for (int i = 0; i < 5; ++i) f.setup();
    EXPECT_EQ(f.log.starting_with("polygon sample frame 5 mode 0: ").size(), 3u);
}

TEST(PolyCheck, ReflectionOfEnvironmentPolygons) {
    Fixture f;
    constexpr uint32_t kNormals = kData + 0xB000;
    constexpr uint32_t kCameraRecord = kData + 0xC000;
    f.mem.put_link_u32(link::kNormalListPointer, kNormals);
    // The normal list is a count, then 12-byte normals. Each normal gets y = 1, at offset +4
    // within the normal.
    f.mem.put<uint32_t>(kNormals, 4);
    for (uint32_t i = 0; i < 4; ++i) f.mem.put<float>(kNormals + 4 + 12 * i + 4, 1.0f);
    f.mem.put_link_u32(link::kCameraPointer, kCameraRecord);
    // Diagonal entries of 16384 with a scale of 1/16384 give an identity camera matrix. The eye
    // direction therefore stays as the comment below gives it.
    for (uint32_t i = 0; i < 3; ++i) f.mem.put<int32_t>(kCameraRecord + 0x118 + 16 * i, 16384);
    f.mem.put<float>(host(link::kCameraScale), 1.0f / 16384.0f);
    f.mem.put<float>(host(link::kReflection) + 0x34, 64.0f);
    // Eye direction (0, 0, -1), normal (0, 1, 0): u = 0 + 127, v = 64 + 127.
    for (size_t i = 0; i < 4; ++i) {
        f.corners[i].u = 127;
        f.corners[i].v = 191;
        f.place(i);
    }
    f.setup(5);
    ASSERT_TRUE(f.check.pending);
    const ModeStats& m = f.check.modes[5];
    EXPECT_EQ(m.reflection_checked, 4u);
    EXPECT_EQ(m.reflection_bad, 0u);
    EXPECT_EQ(m.offsets_bad, 0u);
    // The environment kind is predicted without clamping.
    EXPECT_EQ(f.check.pending->state.clamp, (std::pair<uint32_t, uint32_t>{0, 0}));
    f.corners[1].u = 126;
    f.place(1);
    // A nonzero word at +0xC of the reflection block is counted once in offsets_bad. Corner 1's
    // changed u makes one reflection uv bad.
    f.mem.put<uint32_t>(host(link::kReflection) + 0xC, 3);
    f.setup(5);
    EXPECT_EQ(m.reflection_bad, 1u);
    EXPECT_EQ(m.offsets_bad, 1u);
    EXPECT_EQ(*m.first_mismatch, "frame 5 reflection uv of vertex 1: table (126, 191), formula (127, 191)");
}

// Garbage everywhere: random pointers, indices and counts never end the process.
TEST(PolyCheck, RandomGameDataNeverFaults) {
    Fixture f;
    // A fixed seed keeps any failing sequence reproducible.
    std::mt19937 rng(26);
    // Each word is one of four kinds: fully random, inside the data region, inside the mapped
    // image, or a small value that works as an index or count.
    auto word = [&]() -> uint32_t {
        switch (rng() % 4) {
        case 0: return uint32_t(rng());
        case 1: return kData + uint32_t(rng() % 0x10000);
        case 2: return kImageLink + kShift + uint32_t(rng() % kImageSize);
        default: return uint32_t(rng() % 64);
        }
    };
    const uint32_t links[] = {link::kMaterialBase, link::kModelVertexPointer, link::kTexCoordPointer,
                              link::kColumnTablePointer, link::kColumnBase, link::kRowBase, link::kAnimationWord,
                              link::kEnvAnimationWord, link::kEnvLibrary, link::kObjectWord,
                              link::kNormalListPointer, link::kCameraPointer, link::kDrawKind,
                              link::kSecondVertexPointer, link::kViewCameraPointer, link::kPitch, link::kHorizon,
                              link::kScreenRows, link::kSkyRightDisplacement, link::kSkySwitch};
    for (int round = 0; round < 3000; ++round) {
        // Writes stay below kData + 0x4000, so they overwrite the material, entries, record, model
        // vertices and texture coordinates, but not the column table.
        for (int i = 0; i < 8; ++i) f.mem.put<uint32_t>(kData + (rng() % 0x3FFC), word());
        f.mem.put_link_u32(links[rng() % std::size(links)], word());
        // Frames 0 to 3 come in random order, so summaries fire between observers as well.
        f.frame = rng() % 4;
        auto c = f.context();
        switch (rng() % 6) {
        // Kinds 0 to 8 are used, so one value is past the last index of the modes array.
        case 0: sample_observer(c, uint8_t(rng() % 9), word()); break;
        case 1: triangle_observer(c, f.view()); break;
        case 2: clipped_observer(c); break;
        case 3: sky_observer(c); break;
        case 4: sky_drawn_observer(c, f.view()); break;
        default: ground_observer(c, f.view()); break;
        }
    }
    SUCCEED();
}

}  // namespace
}  // namespace qv::polycheck
