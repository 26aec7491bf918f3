/*
 * Tests for the near-geometry check. The first part covers the pure helpers: signed area, screen
 * clipping, overlap, near-plane projection, switch parsing and UTF-8 repair. The `Game` fixture
 * lays out a small synthetic engine state in sparse guest memory, reached through link addresses.
 * A test then calls `observe_clipper` before `check_list`, so the clipper's output is waiting when
 * the draw list is examined. Results are checked through the counters, the logged mispredictions
 * and the TSV files, which are read back by a Python csv reader to confirm that their quoting
 * holds up.
 */
#include "near_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "near_dump.hpp"
#include "testing.hpp"

namespace qv::nearcheck {
namespace {

// The square runs counter-clockwise in the shoelace sense, so it gives +100 and its reverse gives
// −100. The 4×3 right triangle gives 6. Two points, or none, give 0.
TEST(NearGeometry, ClipAreaAndOverlap) {
    const Polygon square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    struct AreaCase {
        Polygon p;
        double area;
    };
    const AreaCase areas[] = {
        {square, 100}, {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}, -100}, {{{0, 0}, {4, 0}, {0, 3}}, 6}, {{{0, 0}, {1, 1}}, 0}, {{}, 0},
    };
    // Exact equality is fine here, since every area is a small integer held in a double.
    for (const auto& c : areas) EXPECT_EQ(signed_area(c.p), c.area);

    struct ScreenCase {
        Polygon p;
        double w, h, area;
    };
    // Second case: the 20×10 rectangle keeps its x ≥ 0 half, 10×10 = 100. Third: w = 5 keeps 5×10
    // = 50. Last: a polygon lying exactly on [0, w] × [0, h] loses nothing.
    const ScreenCase screens[] = {
        {square, 20, 20, 100},                                   // inside
        {{{-10, 0}, {10, 0}, {10, 10}, {-10, 10}}, 20, 20, 100}, // cut at x = 0
        {square, 5, 20, 50},                                     // cut at x = w
        {{{-5, -5}, {-1, -5}, {-1, -1}}, 20, 20, 0},             // outside: empty
        {square, 10, 10, 100},                                   // the edges are inside
    };
    // Only the magnitude is compared, so the check does not depend on which way the clipped
    // polygon turns.
    for (const auto& c : screens) EXPECT_DOUBLE_EQ(std::abs(signed_area(clip_to_screen(c.p, c.w, c.h))), c.area);
    EXPECT_TRUE(clip_to_screen({{-5, -5}, {-1, -5}, {-1, -1}}, 20, 20).empty());

    struct OverlapCase {
        Polygon a, b;
        double overlap;
    };
    // The shifted square meets the square in 5×5 = 25, whichever way it turns. An empty or
    // disjoint polygon gives 0. The 2×2 square inside gives 4, bounded by the smaller area.
    const OverlapCase overlaps[] = {
        {square, square, 100},
        {square, {{5, 5}, {15, 5}, {15, 15}, {5, 15}}, 25},
        {square, {{5, 5}, {5, 15}, {15, 15}, {15, 5}}, 25},  // the game polygon turns the other way
        {square, {{20, 20}, {30, 20}, {30, 30}}, 0},
        {square, {}, 0},
        {{{2, 2}, {4, 2}, {4, 4}, {2, 4}}, square, 4},       // the smaller area bounds it
    };
    for (const auto& c : overlaps) EXPECT_DOUBLE_EQ(overlap_area(c.a, c.b), c.overlap);

    // Clipping at the near plane: the part behind z = 0 is cut off at z = 0, then projected.
    const auto p = project_near({{0, 0, -128}, {128, 0, -128}, {0, 0, 128}}, 100, 50);
    // The expected points agree with x·256/(z−128) + cx, the same rule as `Game::word`. For
    // example, (128, 0, −128) gives 100 + 32768/(−256) = −28. The edge to (0, 0, 128) crosses z =
    // 0 at (64, 0, 0), which also gives −28. The return edge crosses at the origin, giving 100.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], (Point{100, 50}));
    EXPECT_EQ(p[1], (Point{-28, 50}));
    EXPECT_EQ(p[2], (Point{-28, 50}));  // the crossing (64, 0, 0)
    EXPECT_EQ(p[3], (Point{100, 50}));
}

// Each rejected value turns the check off: a missing value, a missing folder, an empty FIRST, or a
// LAST that is not a number.
TEST(NearSwitch, Fields) {
    EXPECT_FALSE(parse_switch(std::nullopt));
    EXPECT_FALSE(parse_switch(std::string("5,9")));  // no folder: off
    EXPECT_FALSE(parse_switch(std::string(",9,x")));
    EXPECT_FALSE(parse_switch(std::string("5,y,x")));
    // Spaces around fields and a leading '+' are accepted. The non-numeric dump entry "x" is
    // dropped, not fatal.
    const auto c = parse_switch(std::string(" +5 , 9 , out/near , 6, x, 7 "));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, 5u);
    EXPECT_EQ(c->last, 9u);
    EXPECT_EQ(c->folder, "out/near");
    EXPECT_EQ(c->dumps, (std::vector<uint64_t>{6, 7}));
    // A trailing empty FOLDER still parses, as the empty string.
    const auto empty = parse_switch(std::string("1,2,"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->folder, "");
}

// A small game in the main view: camera and object at the origin without turns, so the float
// view is the model itself; four triangles that the game keeps, clips, leaves behind the eye and
// culls as back-facing. The engine's view vertices and screen words are made by our own
// projection.
struct Game {
    static constexpr uint32_t kImageLink = 0x60000, kImageHost = 0x30060000, kImageSize = 0xF0000;
    static constexpr uint32_t kHeap = 0x20000000;
    static constexpr uint32_t kModel = kHeap + 0x2000, kShape = kHeap + 0x3000, kVertices = kHeap + 0x4000,
                              kMaterials = kHeap + 0x5000, kPartRecord = kHeap + 0x6000, kObject = kHeap + 0x7000,
                              kSlot0 = kHeap + 0x8000, kBuffer = kHeap + 0xA000;
    guestview::SparseMemory mem;
    // In front of the eye means negative z (`word` returns `kUnprojected` for z > 0). Triangle 2
    // has one vertex at z = 200, so it straddles z = 0. Triangle 3 lies wholly behind. Triangle 4
    // repeats triangle 1's coordinates and differs only in its record's +0x1C word.
    std::vector<std::array<int16_t, 3>> vertices{
        {-100, -100, -500}, {100, -100, -500}, {0, 100, -500},   // kept
        {-100, -100, -500}, {100, -100, -500}, {0, 100, 200},    // clipped
        {-100, -100, 300},  {100, -100, 300},  {0, 100, 300},    // behind the eye: side
        {-100, -100, -500}, {100, -100, -500}, {0, 100, -500},   // back-facing
    };
    // Polygon records sit 0x40 bytes apart, from shape + 0x200 onward.
    uint32_t record(int i) const { return kShape + 0x200 + 0x40 * i; }
    uint32_t host(uint32_t link) const { return *mem.link_to_host(link); }
    void put_link(uint32_t link, auto v) { mem.put(host(link), v); }
    // Packs the floored column into the high 16 bits and the row into the low 16. For example,
    // (−100, −100, −500) gives 25600/628 ≈ 40.76, so column 360 and row 280.
    static uint32_t word(double x, double y, double z) {
        if (z > 0) return kUnprojected;
        const auto col = static_cast<int32_t>(std::floor(x * 256 / (z - 128) + 320));
        const auto row = static_cast<int32_t>(std::floor(y * 256 / (z - 128) + 240));
        // The row is masked so that a negative row cannot spill into the column bits.
        return (static_cast<uint32_t>(col) << 16) | (static_cast<uint32_t>(row) & 0xFFFF);
    }

    // Builds one part in the main view. Model vertices, view vertices and screen words all come
    // from `vertices`, so the check's native geometry and the game's agree up to the flooring in
    // `word`.
    Game() {
        mem.map_image(kImageLink, kImageHost, kImageSize);
        mem.add_region(kHeap, 0x10000);
        put_link(kViewSlot0Link, kSlot0);
        put_link(kCameraPointerLink, kSlot0 + 0xA64);
        put_link(kObjectLink, kObject);
        put_link(kModelLink, kModel);
        put_link(kPartRecordLink, kPartRecord);
        put_link(kShapeLink, kShape);
        put_link(kVertexListLink, kVertices);
        put_link(kPartIndexLink, uint32_t{2});
        put_link(kPartTableLink + 8, uint16_t{1});
        mem.put(kModel + 0x10, int32_t{-1});
        mem.put(kModel + 0x18 + 4, uint32_t{0x100});
        mem.put(kModel + 0x100 + 0xC, uint32_t{0x140});
        mem.put(kModel + 0xB4, kMaterials);
        mem.put(kMaterials, uint32_t{0xABC});
        mem.put(kPartRecord, kPartRecord + 0x200);
        put_link(kFarLink, int32_t{-90000});
        // The centre X is stored shifted left by 16 and the centre Y unshifted, as the check reads
        // them.
        put_link(kCentreXLink, int32_t{320 << 16});
        put_link(kCentreYLink, int32_t{240});
        put_link(kWidthLink, int32_t{640});
        put_link(kHeightLink, int32_t{480});
        // Fills the 4096 words just below the side table with 100000.
        for (int k = 1; k <= 4096; ++k) put_link(kSideTableLink - 4 * k, int32_t{100000});
        for (uint32_t link : kCullPointLinks) put_link(link + 12, int32_t{-100000});  // the cull points' z
        // The name holds a tab, a quote and a comma, so the dump's TSV quoting gets exercised. It
        // ends at byte 8, and the remaining bytes stay zero.
        const char name[12] = {'r', 'o', 'c', 'k', '\t', '"', ',', 'x', 0};
        for (int i = 0; i < 12; ++i) mem.put(kShape + 0x68 + i, name[i]);
        mem.put(kShape + 0x28, uint32_t{0x100});
        // The shape's first polygon list: one 16-bit offset from the shape to each of the four
        // records.
        for (int i = 0; i < 4; ++i) mem.put(kShape + 0x100 + 2 * i, static_cast<int16_t>(record(i) - kShape));
        // A second list naming the same records again.
        mem.put(kShape + 0x2C, uint32_t{0x120});
        mem.put(kShape + 0x120, static_cast<int16_t>(record(0) - kShape));
        for (int i = 0; i < 4; ++i) {
            // Each record holds three vertex byte offsets into the 6-byte model vertices, 6·(3i +
            // j).
            mem.put(record(i) + 6, uint16_t{3});
            for (int j = 0; j < 3; ++j) mem.put(record(i) + 8 + 2 * j, static_cast<uint16_t>(6 * (3 * i + j)));
            // The −1 here is the only difference between triangle 4 and triangle 1, and the test
            // expects it to give Back.
            mem.put(record(i) + 0x1C, int32_t{i == 3 ? -1 : 1});
        }
        // Model vertices are int16 triples at a 6-byte stride. View vertices are int32 triples at
        // a 12-byte stride, and screen words follow at a 6-byte stride. With no camera or object
        // turn, the view equals the model.
        for (size_t v = 0; v < vertices.size(); ++v) {
            const auto& p = vertices[v];
            for (int j = 0; j < 3; ++j) {
                mem.put(uint32_t(kVertices + 6 * v + 2 * j), p[j]);
                put_link(uint32_t(kViewVerticesLink + 12 * v + 4 * j), int32_t{p[j]});
            }
            put_link(uint32_t(kScreenWordsLink + 6 * v), word(p[0], p[1], p[2]));
        }
        mem.put(uint32_t(kVertices + 6 * vertices.size()), int16_t{0x7FFF});
        // The main list: the kept triangle with tag 0, the clipped one with tag 1.
        put_link(kMainListLink, uint32_t{0});
        put_link(kMainListLink + 4, record(0));
        put_link(kMainListLink + 8, uint32_t{1});
        put_link(kMainListLink + 12, record(1));
        put_link(kMainListLink + 16, 0xFFFFFFFFu);
        // The near clipper's output for the second triangle.
        std::vector<std::array<double, 3>> view;
        // The clipper output comes from `project_near` itself, so the observed clipped polygon
        // matches the native one up to flooring.
        for (int j = 3; j < 6; ++j) view.push_back({double(vertices[j][0]), double(vertices[j][1]), double(vertices[j][2])});
        const auto clipped = project_near(view, 320, 240);
        // Layout: a count byte at +4, then one packed word per point every 16 bytes from +16,
        // packed the same way as `word`.
        mem.put(kBuffer + 4, static_cast<uint8_t>(clipped.size()));
        for (size_t i = 0; i < clipped.size(); ++i) {
            const auto col = static_cast<int32_t>(std::floor(clipped[i].x)), row = static_cast<int32_t>(std::floor(clipped[i].y));
            mem.put(uint32_t(kBuffer + 16 + 16 * i), (static_cast<uint32_t>(col) << 16) | (static_cast<uint32_t>(row) & 0xFFFF));
        }
    }
    // The current polygon is set to the clipped triangle first, so this near-clipper observation
    // (`far_clipper` 0) belongs to record 1.
    void observe(NearCheck& state, guestview::ReadableRanges& ranges, uint64_t frame) {
        put_link(kCurrentPolygonLink, record(1));
        observe_clipper(state, ranges, frame, 0, kBuffer);
    }
};

std::string read_text(const std::filesystem::path& p) {
    const auto bytes = testing::read_file(p);
    return {bytes.begin(), bytes.end()};
}

// Config: frames 5 to 6, with a dump of frame 5.
TEST(NearCheck, OwnProjectionGivesNoMisprediction) {
    testing::TempDir dir;
    Game game;
    NearCheck state;
    state.config = {5, 6, dir.path().string(), {5}};
    sink::MemorySink log;
    guestview::ReadableRanges ranges(game.mem);
    game.observe(state, ranges, 5);
    // Any address other than the main list's is ignored, leaving nothing pending.
    check_list(state, ranges, log, 5, game.host(kMainListLink) + 8);  // another list: nothing
    EXPECT_EQ(state.pending, 0u);
    check_list(state, ranges, log, 5, game.host(kMainListLink));
    // Checking the main list consumes the observation it matched.
    EXPECT_TRUE(state.observations.empty());
    EXPECT_EQ(state.skipped, 0u) << (state.notes.empty() ? "" : state.notes[0]);
    const auto c = state.counters;
    // Parts are indexed by path (Plain, Near, Far). Decisions follow the order Kept, Clipped,
    // ClipRejected, Back, Side, Behind.
    EXPECT_EQ(c.parts, (std::array<uint64_t, 3>{0, 1, 0}));
    EXPECT_EQ(c.decisions, (std::array<uint64_t, 6>{1, 1, 0, 1, 1, 0}));
    EXPECT_EQ(c.mispredicted, 0u);
    EXPECT_GT(c.native_area, 0);
    // The screen words are floored, so the game's area only nearly equals the overlap.
    EXPECT_GT(c.overlap, 0.9 * c.game_area);
    // Frame 7 lies past LAST, which writes frame 5's summary row.
    check_list(state, ranges, log, 7, game.host(kMainListLink));  // past LAST: the summary
    EXPECT_EQ(state.pending, 0u);
    EXPECT_TRUE(log.starting_with("near check frame").empty());
    const auto summary = read_text(dir / "near_summary.tsv");
    EXPECT_EQ(kSummaryHeader.size(), 461u);
    EXPECT_EQ(kDumpHeader.size(), 150u);
    ASSERT_TRUE(summary.starts_with(kSummaryHeader));
    // The row starts with the frame, the three part counts and the six decision counts.
    EXPECT_TRUE(summary.substr(kSummaryHeader.size()).starts_with("5\t0\t1\t0\t1\t1\t0\t1\t1\t0\t")) << summary;

    // Python's csv reader checks that the files survive a standard TSV parse, embedded tab and
    // quote included.
    if (const auto missing = testing::missing_tool("python3")) FAIL() << *missing;
    testing::write_file(dir / "read.py",
                        std::string("import csv, sys\n"
                                    "s = list(csv.reader(open(sys.argv[1], newline=''), delimiter='\\t'))\n"
                                    "print(len(s), len(s[0]), len(s[1]), s[1][27])\n"
                                    "d = list(csv.reader(open(sys.argv[2], newline=''), delimiter='\\t'))\n"
                                    "for r in d[1:]:\n"
                                    "    print(len(r), r[2], r[4], r[6], r[9], r[10], r[11], r[16])\n"));
    const auto r = testing::run("python3 " + testing::shell_quote((dir / "read.py").string()) + " " +
                                testing::shell_quote((dir / "near_summary.tsv").string()) + " " +
                                testing::shell_quote((dir / "near_5.tsv").string()));
    ASSERT_EQ(r.status, 0);
    // Renders a vertex the way the expected dump does: signed column and row, or "B" when
    // unprojected.
    const auto packed = [&](int v) {
        const auto w = Game::word(game.vertices[v][0], game.vertices[v][1], game.vertices[v][2]);
        return w == kUnprojected ? std::string("B") : fmt::format("{},{}", static_cast<int16_t>(w >> 16), static_cast<int16_t>(w & 0xFFFF));
    };
    // The summary has two rows (header plus frame 5), each with 36 columns.
    std::string expected = "2 36 36 0\n";
    const char* decisions[] = {"Kept", "Clipped", "Side", "Back"};
    const char* backs[] = {"false", "false", "false", "true"};
    // The triangle beyond the eye faces away from it; the back-facing one is the kept one's copy.
    const char* fronts[] = {"true", "true", "false", "true"};
    for (int i = 0; i < 4; ++i) {
        // The expected line puts all three vertices after the six other fields. Field 16 is its
        // last printed field, so that one field must hold all three positions, separated by
        // spaces.
        expected += fmt::format("20 rock\t\",x Near 0xabc {} {} {} {} {} {}\n", decisions[i], backs[i], fronts[i], packed(3 * i),
                                packed(3 * i + 1), packed(3 * i + 2));
    }
    EXPECT_EQ(r.output, expected);
}

// The list also keeps the behind-eye triangle. The prediction says Side, so one misprediction
// message is expected.
TEST(NearCheck, PerturbedEngineDecisionIsReported) {
    testing::TempDir dir;
    Game game;
    // The game keeps the triangle behind the eye.
    game.put_link(kMainListLink + 16, uint32_t{0});
    game.put_link(kMainListLink + 20, game.record(2));
    game.put_link(kMainListLink + 24, 0xFFFFFFFFu);
    NearCheck state;
    state.config = {5, 6, dir.path().string(), {}};
    sink::MemorySink log;
    guestview::ReadableRanges ranges(game.mem);
    game.observe(state, ranges, 5);
    check_list(state, ranges, log, 5, game.host(kMainListLink));
    // A check_list call for a new frame closes the previous frame, writing its row and its
    // messages.
    check_list(state, ranges, log, 6, game.host(kMainListLink));  // a new frame: frame 5's summary
    EXPECT_EQ(log.starting_with("near check frame"),
              std::vector<std::string>{fmt::format("near check frame 5: rock\t\",x record {:#x}: engine Kept, predicted Side "
                                                   "(path Near, z [300, 300, 300])",
                                                   game.record(2))});
    // No dump frames were configured, so no dump file is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "near_5.tsv"));
    const auto summary = read_text(dir / "near_summary.tsv");
    // Kept is now 2 and Side 0, because record 2 counts under the engine's decision.
    EXPECT_TRUE(summary.substr(kSummaryHeader.size()).starts_with("5\t0\t1\t0\t2\t1\t0\t1\t0\t0\t")) << summary;
    // A second installation writes another header line.
    NearCheck again;
    again.config = state.config;
    check_list(again, ranges, log, 5, game.host(kMainListLink));
    check_list(again, ranges, log, 9, game.host(kMainListLink));
    const auto twice = read_text(dir / "near_summary.tsv");
    size_t headers = 0;
    for (size_t at = twice.find(kSummaryHeader); at != std::string::npos; at = twice.find(kSummaryHeader, at + 1)) ++headers;
    EXPECT_EQ(headers, 2u);
}

// The part record's value at +0x144 selects the path. 0 gives Near, −100000 gives Far and −50
// gives Plain.
TEST(NearCheck, PathsAndTheMessageLimit) {
    struct Case {
        int32_t b;          // the part record's b (a is 0, the far value -90000)
        bool dump;
        uint64_t extra;     // triangles behind the eye that the game keeps
        std::array<uint64_t, 3> parts;
        uint64_t mispredicted;
        size_t messages;
        const char* row;    // the summary row's start
    };
    const Case cases[] = {
        {0, false, 9, {0, 1, 0}, 9, 8, "5\t0\t1\t0\t10\t1\t0\t1\t1\t0\t"},      // the ninth gets no message
        {-100000, true, 9, {0, 0, 1}, 0, 0, "5\t0\t0\t1\t0\t0\t0\t0\t0\t0\t"},  // Far: the prediction is the engine's
        {-50, false, 9, {1, 0, 0}, 0, 0, "5\t1\t0\t0\t0\t0\t0\t0\t0\t0\t"},     // Plain, no dump: nothing examined
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        Game game;
        game.mem.put(Game::kPartRecord + 0x144, c.b);
        // Copies of the triangle behind the eye, kept in the main list.
        for (uint64_t i = 0; i < c.extra; ++i) {
            // The extra records follow record 3 and reuse vertices 6 to 8 (the triangle behind the
            // eye). They are appended to the shape's first list after its four entries, which ends
            // before the second list at 0x120.
            const uint32_t rec = game.record(4 + static_cast<int>(i));
            game.mem.put(rec + 6, uint16_t{3});
            for (int j = 0; j < 3; ++j) game.mem.put(rec + 8 + 2 * j, static_cast<uint16_t>(6 * (6 + j)));
            game.mem.put(rec + 0x1C, int32_t{1});
            game.mem.put(uint32_t(Game::kShape + 0x108 + 2 * i), static_cast<int16_t>(rec - Game::kShape));
            // Each copy is appended as a (tag 0, record) pair after the main list's two existing
            // pairs.
            game.put_link(uint32_t(kMainListLink + 16 + 8 * i), uint32_t{0});
            game.put_link(uint32_t(kMainListLink + 20 + 8 * i), rec);
        }
        game.put_link(uint32_t(kMainListLink + 16 + 8 * c.extra), 0xFFFFFFFFu);
        NearCheck state;
        state.config = {5, 6, dir.path().string(), c.dump ? std::vector<uint64_t>{5} : std::vector<uint64_t>{}};
        sink::MemorySink log;
        guestview::ReadableRanges ranges(game.mem);
        game.observe(state, ranges, 5);
        check_list(state, ranges, log, 5, game.host(kMainListLink));
        EXPECT_EQ(state.counters.parts, c.parts) << c.b;
        EXPECT_EQ(state.counters.mispredicted, c.mispredicted) << c.b;
        EXPECT_EQ(state.messages.size(), c.messages) << c.b;
        check_list(state, ranges, log, 7, game.host(kMainListLink));
        const auto summary = read_text(dir / "near_summary.tsv");
        EXPECT_TRUE(summary.substr(kSummaryHeader.size()).starts_with(c.row)) << summary;
        EXPECT_EQ(log.starting_with("near check frame 5: ").size(), c.messages);
    }
}

// Frames 6 and 7 never build the list, so they write no rows. Frame 10, past LAST, flushes frame
// 8. That leaves exactly the rows for frames 5 and 8.
TEST(NearCheck, FrameWithoutItsListWritesNoRow) {
    testing::TempDir dir;
    Game game;
    NearCheck state;
    state.config = {5, 9, dir.path().string(), {}};
    sink::MemorySink log;
    guestview::ReadableRanges ranges(game.mem);
    check_list(state, ranges, log, 5, game.host(kMainListLink));
    check_list(state, ranges, log, 8, game.host(kMainListLink));  // frames 6 and 7 never built it
    check_list(state, ranges, log, 10, game.host(kMainListLink));
    const auto summary = read_text(dir / "near_summary.tsv");
    const auto rows = summary.substr(kSummaryHeader.size());
    EXPECT_TRUE(rows.starts_with("5\t")) << rows;
    EXPECT_NE(rows.find("\n8\t"), std::string::npos) << rows;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2);
}

// Each byte of an overlong form (E0 80 80) or an encoded surrogate (ED A0 80) is replaced on its
// own, giving three U+FFFD. A lone lead byte gives one.
TEST(NearCheck, NamesAsUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"rock", "rock"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

// The fixed seed makes any fault reproducible. 2000 iterations mix the working game with random
// pointers and words.
TEST(NearCheck, RandomGameDataNeverFaults) {
    testing::TempDir dir;
    Game game;
    std::mt19937 rng(4242);
    NearCheck state;
    state.config = {1, 100000, dir.path().string(), {3, 50, 51}};
    sink::MemorySink log(sink::Info);
    const uint32_t links[] = {kCameraPointerLink, kViewSlot0Link, kObjectLink,   kModelLink,        kPartRecordLink,
                              kShapeLink,         kVertexListLink, kPartIndexLink, kCurrentPolygonLink};
    // Pointers are drawn as fully random, in the heap, in the mapped image, or within 64 bytes of
    // the heap's end, so reads can run past a region.
    const auto pointer = [&]() -> uint32_t {
        switch (rng() % 4) {
            case 0: return rng();
            case 1: return Game::kHeap + rng() % 0x10000;
            case 2: return Game::kImageHost + rng() % Game::kImageSize;
            default: return Game::kHeap + 0x10000 - rng() % 64;
        }
    };
    // The engine's original pointers are saved, then restored at the start of each iteration. That
    // way each round perturbs the working game, not the previous round's garbage.
    std::vector<uint32_t> saved;
    {
        guestview::ReadableRanges ranges(game.mem);
        for (uint32_t link : links) saved.push_back(*ranges.read_u32(game.host(link)));
    }
    for (uint64_t n = 1; n < 2000; ++n) {
        // The engine's pointers as they were, then one of them and some heap words at random.
        for (size_t i = 0; i < std::size(links); ++i) game.put_link(links[i], saved[i]);
        for (int i = 0; i < 4; ++i) game.mem.put(Game::kHeap + 4 * (rng() % 0x4000), static_cast<uint32_t>(rng()));
        if (rng() % 2) game.put_link(links[rng() % std::size(links)], pointer());
        // Overwrites one word, either a tag or a record, among the main list's first six pairs.
        game.put_link(kMainListLink + 8 * (rng() % 6) + 4 * (rng() % 2), pointer());
        guestview::ReadableRanges ranges(game.mem);
        observe_clipper(state, ranges, n, static_cast<uint8_t>(rng() % 2), pointer());
        check_list(state, ranges, log, n, game.host(kMainListLink));
    }
    // Garbage must actually have been met and skipped, with messages still capped.
    EXPECT_GT(state.skipped, 0u);
    EXPECT_LE(state.messages.size(), kMaxMessages);
}

}  // namespace
}  // namespace qv::nearcheck
