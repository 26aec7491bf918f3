#include "worldexport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "extractcheck.hpp"
#include "smallworld.hpp"
#include "testing.hpp"

namespace qv::worldexport {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::filesystem::path testdata() {
    const char* root = std::getenv("QV_TEST_SOURCE_DIR");
    return std::filesystem::path(root ? root : ".") / "libs/qv-diagnostics/testdata";
}

TEST(WorldExportTest, ParsesTheSwitch) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<DumpSwitch> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"out", DumpSwitch{"out", 1700, 1}},
        {" out , +250 , 0 ", DumpSwitch{"out", 250, 1}},
        {"out,abc,7", DumpSwitch{"out", 1700, 7}},
        {"out,10,5,9", DumpSwitch{"out", 10, 5}},
        {"", DumpSwitch{"", 1700, 1}},
        {"a,+,-", DumpSwitch{"a", 1700, 1}},
        {"a,18446744073709551616,18446744073709551615", DumpSwitch{"a", 1700, 18446744073709551615ull}},
    };
    for (const auto& c : cases) {
        const auto s = parse_switch(c.value);
        ASSERT_EQ(s.has_value(), c.expected.has_value());
        if (!s) continue;
        EXPECT_EQ(s->folder, c.expected->folder);
        EXPECT_EQ(s->trigger, c.expected->trigger);
        EXPECT_EQ(s->frames, c.expected->frames);
    }
}

TEST(WorldExportTest, VerificationCountdown) {
    // 450 frames: intermediate reports when 400 and 200 remain, the final one on the 450th call.
    uint64_t countdown = 450;
    std::vector<std::pair<uint64_t, VerifyStep>> steps;
    for (uint64_t call = 1; call <= 451; ++call) {
        if (const auto step = count_down(countdown); step != VerifyStep::None) steps.emplace_back(call, step);
    }
    const std::vector<std::pair<uint64_t, VerifyStep>> expected = {
        {50, VerifyStep::Intermediate}, {250, VerifyStep::Intermediate}, {450, VerifyStep::Final}, {451, VerifyStep::Final}};
    EXPECT_EQ(steps, expected);  // (the state is dropped after the final report: no 451st call)
    countdown = 1;
    EXPECT_EQ(count_down(countdown), VerifyStep::Final);
    EXPECT_TRUE(export_due(false, 0x1000, 1700, 1700));
    EXPECT_FALSE(export_due(false, 0x1000, 1699, 1700));
    EXPECT_FALSE(export_due(false, 0, 5000, 1700));
    EXPECT_FALSE(export_due(true, 0x1000, 5000, 1700));
}

// A run that ends before the export says so once, with the frame it reached and why.
TEST(WorldExportTest, ARunEndedBeforeTheExportSaysWhy) {
    EXPECT_EQ(unexported_line(false, 240, 1700),
              "world dump: nothing exported: the run ended at game frame 240, before frame 1700, where QV_DUMP_WORLD "
              "exports (FOLDER,FRAME sets another frame)");
    EXPECT_EQ(unexported_line(false, 1900, 1700),
              "world dump: nothing exported: the run ended at game frame 1900 with no race shown from frame 1700, "
              "where QV_DUMP_WORLD exports (the export waits for a race's camera)");
    EXPECT_EQ(unexported_line(true, 240, 1700), std::nullopt);  // the export ran (or failed with its WARN line)
}

// world.txt and world.obj of the small world, against files checked line by line.
TEST(WorldExportTest, SmallWorldGoldenFiles) {
    smallworld::SmallWorld sw;
    smallworld::build(sw);
    auto& m = sw.builder.memory();
    m.put_link_u32(kEyeLink, 100);
    m.put_link_u32(kEyeLink + 4, static_cast<uint32_t>(-50));
    m.put_link_u32(kInstancedListLink, 0x40001000);
    m.put_link_u32(kInstancedListLink + 4, 0x2000);
    m.put_link_u32(world::kClock, 77);
    guestview::ReadableRanges ranges(m);
    auto w = world::read_world(ranges, true);
    ASSERT_TRUE(w) << w.error();
    auto files = build(*w, ranges, {12, 1700, "out"});
    // The picture's path as this system writes it ("out\\world_top.bmp" on Windows).
    const std::string native = (std::filesystem::path("out") / "world_top.bmp").string();
    if (auto at = files.txt.find(native); at != std::string::npos) files.txt.replace(at, native.size(), "out/world_top.bmp");
    const auto dir = testdata();
    if (std::getenv("QV_WRITE_GOLDEN")) {
        std::ofstream(dir / "world.txt", std::ios::binary) << files.txt;
        std::ofstream(dir / "world.obj", std::ios::binary) << files.obj;
        std::ofstream(dir / "world_top.bmp", std::ios::binary)
            .write(reinterpret_cast<const char*>(files.top.bmp.data()), static_cast<std::streamsize>(files.top.bmp.size()));
    }
    EXPECT_EQ(files.txt, read_text(dir / "world.txt"));
    EXPECT_EQ(files.obj, read_text(dir / "world.obj"));
    EXPECT_TRUE(files.top.drawn);
    const auto bmp = read_text(dir / "world_top.bmp");
    EXPECT_TRUE(std::equal(files.top.bmp.begin(), files.top.bmp.end(), bmp.begin(), bmp.end(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

// The third and fourth count words of a cell show its record and the 64 bytes they point to;
// a slot set beyond a model's part count is listed.
TEST(WorldExportTest, CellDetailsAndSlotsBeyondThePartCount) {
    smallworld::SmallWorld sw;
    smallworld::build(sw);
    auto& m = sw.builder.memory();
    std::array<std::byte, 4> word;
    m.read(sw.builder.row(128) + 4 * 128, word);
    uint32_t cell;
    std::memcpy(&cell, word.data(), 4);
    const uint32_t bytes = sw.builder.alloc(64);
    for (uint32_t i = 0; i < 64; ++i) m.put(bytes + i, static_cast<uint8_t>(i));
    m.put(cell + 8, bytes);
    m.put(cell + 28, uint32_t{3});
    m.put(cell + 12, 0x7FFF0000u);  // unreadable: no byte line
    m.put(cell + 32, uint32_t{1});
    const uint32_t box = sw.builder.model_address(sw.box);
    m.put(box + 24 + 52 * 2 + 4 * 5, uint32_t{0x1234});  // level 2, slot 5
    guestview::ReadableRanges ranges(m);
    auto w = world::read_world(ranges, true);
    ASSERT_TRUE(w) << w.error();
    const auto txt = build(*w, ranges, {1, 1, "out"}).txt;
    std::string hex;
    for (int i = 0; i < 64; ++i) hex += fmt::format("{}{:02x}", i ? " " : "", i);
    const auto& c = w->cells[0];
    const std::string expected = fmt::format("  cell (128,128) {:#x}: ptr [{:x}, {:x}, {:x}, 7fff0000, 0] count [1, 1, 3, 1, 0]\n    +8: {}\n",
                                             cell, c.list_pointers[0], c.list_pointers[1], bytes, hex);
    EXPECT_NE(txt.find("+0Ch/+20h 1/1, +10h/+24h 2/1\n" + expected + "\n== objects"), std::string::npos) << txt;
    EXPECT_NE(txt.find("\n  model 1 level 2 slot 5 beyond its part count holds 0x1234\n"), std::string::npos) << txt;
}

TEST(WorldExportTest, RunWritesTheFilesAndFailsOnAFolderThatCannotBeMade) {
    smallworld::SmallWorld sw;
    smallworld::build(sw);
    testing::TempDir dir;
    sink::MemorySink log;
    auto w = run(sw.builder.memory(), {1, 2000, dir.path() / "out"}, log);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->objects.size(), 6u);
    const auto txt = read_text(dir.path() / "out" / "world.txt");
    EXPECT_NE(txt.find("\ndump took "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "world.obj"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "world_top.bmp"));
    EXPECT_EQ(log.starting_with("world dump: 6 objects, 2 cells -> ").size(), 1u);

    std::ofstream(dir.path() / "file") << "x";
    auto bad = run(sw.builder.memory(), {1, 2000, dir.path() / "file" / "out"}, log);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
}

// A top view that cannot be written (a folder in its place) is one WARN line with its path and
// the reason, as a text file's failure is; the export goes on and writes the text files.
TEST(WorldExportTest, ATopViewThatCannotBeWrittenIsSaid) {
    smallworld::SmallWorld sw;
    smallworld::build(sw);
    testing::TempDir dir;
    const auto out = dir.path() / "out";
    std::filesystem::create_directories(out / "world_top.bmp");
    sink::MemorySink log;
    auto w = run(sw.builder.memory(), {1, 2000, out}, log);
    ASSERT_TRUE(w) << w.error();
    EXPECT_NE(read_text(out / "world.txt").find("\ndump took "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(out / "world.obj"));
    EXPECT_TRUE(std::filesystem::is_directory(out / "world_top.bmp"));  // left as it was
    const std::u8string shown = (out / "world_top.bmp").u8string();
    const std::string prefix = "world dump: cannot write " + std::string(shown.begin(), shown.end()) + ": ";
    const auto said = log.starting_with(prefix);
    ASSERT_EQ(said.size(), 1u) << log.starting_with("world dump: ").size();
    EXPECT_GT(said[0].size(), prefix.size());  // the reason follows
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front(), std::make_pair(std::uint8_t(sink::Warn), said[0]));
    EXPECT_EQ(log.starting_with("world dump: 6 objects, 2 cells -> ").size(), 1u);
}

// The race world of the scene tests: 16 x 16 ground tiles and 100 boxes on them, each listed in
// the grid cell of its place (cells 128 and 129 of both axes).
TEST(WorldExportTest, RaceWorldTopView) {
    testworld::WorldBuilder b;
    testworld::build_race_world(b, {});
    guestview::ReadableRanges ranges(b.memory());
    auto w = world::read_world(ranges, true);
    ASSERT_TRUE(w) << w.error();
    const auto files = build(*w, ranges, {1, 1700, "race"});
    EXPECT_TRUE(files.top.drawn);
    EXPECT_EQ(files.top.width, 128u);  // 16384 units: two 8192-unit cells
    EXPECT_EQ(files.top.height, 128u);
    EXPECT_EQ(files.top.steep, 101u * 8);  // and the car of the scene table
    EXPECT_EQ(files.top.covered, 128u * 128u);
    if (const char* out = std::getenv("QV_TOP_VIEW_OUT")) {
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(files.top.bmp.data()), static_cast<std::streamsize>(files.top.bmp.size()));
    }
    // Every box stands on the ground: nothing floats.
    EXPECT_NE(files.txt.find("  floating objects (no surface of another object within 1000 units of any lowest vertex), tallest "
                             "first:\nsteep world polygons"),
              std::string::npos)
        << files.txt;
    EXPECT_NE(files.txt.find("Chebyshev distance -> objects: {0: 356}\n"), std::string::npos) << files.txt;
    // The four cells' outlines, grey (none is a track cell): their top edges on rows 0 and 64,
    // their left edges on columns 0 and 64, where no steep box edge is drawn over them.
    size_t grey = 0;
    for (uint32_t j = 0; j < files.top.height; ++j) {
        for (uint32_t i = 0; i < files.top.width; ++i) {
            const size_t at = 54 + size_t{j} * topview::stride(files.top.width) + 3 * i;
            const std::array<uint8_t, 3> rgb{files.top.bmp[at + 2], files.top.bmp[at + 1], files.top.bmp[at]};
            if (rgb != std::array<uint8_t, 3>{90, 90, 90}) continue;
            ++grey;
            EXPECT_TRUE(i == 0 || i == 64 || j == 0 || j == 64) << i << ", " << j;
        }
    }
    EXPECT_GE(grey, 400u);  // of the 4 x 128 outline pixels, 3 shared
    EXPECT_LE(grey, 4u * 128 - 3);
}

size_t count_of(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

testworld::Part box_part(std::string name) {
    return {std::move(name),
            {{0, 0, 0}, {200, 0, 0}, {200, 0, 200}, {0, 0, 200}, {0, 100, 0}, {200, 100, 0}, {200, 100, 200}, {0, 100, 200}},
            {{{0, 1, 5, 4}, 0, 0}, {{1, 2, 6, 5}, 0, 0}, {{2, 3, 7, 6}, 0, 0}, {{3, 0, 4, 7}, 0, 0}, {{4, 5, 6, 7}, 0, 0}},
            {},
            true,
            {}};
}

// Twenty objects of one box model: its part (8 vertices, 16 polygon orders of 5 entries and
// their end, 5 polygons) is read once for all of them, so that a budget of three reads of it
// exports every object whole.
TEST(WorldExportTest, APartSharedByManyObjectsIsReadOnce) {
    testworld::WorldBuilder b;
    const uint32_t box = b.add_model({{box_part("abox")}, -1, 0, {}});
    for (int32_t i = 0; i < 20; ++i) b.add_object(128, 128, 1, {box, 0, {i * 300, 0, 0}, {}, 0});
    b.finish();
    guestview::ReadableRanges ranges(b.memory(), {.vertices = 3 * 8, .order_entries = 3 * 16 * 6, .polygons = 3 * 5});
    auto w = world::read_world(ranges, true);
    ASSERT_TRUE(w) << w.error();
    const auto files = build(*w, ranges, {1, 1, "out"});
    EXPECT_EQ(files.limit, "");
    EXPECT_EQ(count_of(files.txt, " | 5 polys | 0:aboxL0\n"), 20u) << files.txt;
    EXPECT_EQ(count_of(files.obj, "\nf "), 20u * 5);
    EXPECT_EQ(count_of(files.txt, "read limit reached"), 0u);
}

// A read limit reached during the export is named at the top of world.txt and in the log; what
// would have been read after it is missing (here the box's last two polygons, for every box).
TEST(WorldExportTest, AReachedReadLimitIsReported) {
    testworld::WorldBuilder b;
    const uint32_t box = b.add_model({{box_part("abox")}, -1, 0, {}});
    for (int32_t i = 0; i < 3; ++i) b.add_object(128, 128, 1, {box, 0, {i * 300, 0, 0}, {}, 0});
    b.finish();
    testing::TempDir dir;
    sink::MemorySink log;
    const guestview::ReadBudget budget{.polygons = 3};
    auto w = run(b.memory(), {1, 1, dir.path() / "out"}, log, budget);
    ASSERT_TRUE(w) << w.error();
    const std::string limit =
        "read limit reached: the world holds more than 3 polygon records; what was read after it is missing from the export";
    const auto txt = read_text(dir.path() / "out" / "world.txt");
    EXPECT_NE(txt.find("instanced list 12f478: 0 entries, 0 skipped (bit 30)\n" + limit + "\n\n== models"), std::string::npos) << txt;
    EXPECT_EQ(log.starting_with("world dump: " + limit), std::vector<std::string>{"world dump: " + limit});
    EXPECT_EQ(log.lines.front().first, sink::Warn);
    EXPECT_EQ(count_of(read_text(dir.path() / "out" / "world.obj"), "\nf "), 3u * 3);
}

// Faces of the OBJ have three corners at least; a name with a blank stays one word.
TEST(WorldExportTest, ObjFacesHaveThreeCornersAndNamesNoBlanks) {
    testworld::WorldBuilder b;
    testworld::Part part{"a part", {{0, 0, 0}, {100, 0, 0}, {100, 0, 100}, {0, 0, 100}},
                         {{{0, 1, 2}, 0, 0}, {{0, 1}, 0, 0}, {{3}, 0, 0}, {{0, 2, 3}, 0, 0}}, {}, true, {}};
    const uint32_t model = b.add_model({{part}, -1, 0, {}});
    b.add_type_object("auto 1\t2", {model, 0, {0, 0, 0}, {}, 0});
    b.finish();
    guestview::ReadableRanges ranges(b.memory());
    auto w = world::read_world(ranges, true);
    ASSERT_TRUE(w) << w.error();
    const auto files = build(*w, ranges, {1, 1, "out"});
    std::istringstream lines(files.obj);
    std::vector<std::string> faces, names;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("f ")) faces.push_back(line);
        if (line.starts_with("o ") || line.starts_with("g ")) names.push_back(line);
    }
    EXPECT_EQ(faces, (std::vector<std::string>{"f 1 2 3", "f 1 3 4"}));
    ASSERT_EQ(names.size(), 2u) << files.obj;
    for (const auto& n : names) EXPECT_EQ(std::ranges::count(n, ' '), 1) << n;
    EXPECT_TRUE(names[0].starts_with("o 0_s0_auto_1?2_m")) << names[0];
    EXPECT_NE(files.txt.find("| 2 polys |"), std::string::npos) << files.txt;
}

#ifndef _WIN32
// A file that cannot be written whole leaves neither itself nor its temporary file behind.
TEST(WorldExportTest, AFailedWriteLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const auto path = dir.path() / "world.obj";
    const std::string bytes(1 << 20, 'v');
    // Files of this process may grow to 64 KiB; a write beyond fails (EFBIG) instead of raising
    // SIGXFSZ.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit limit{}, saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    limit = saved;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto written = write_file(path, bytes);
    const auto whole = extractcheck::write_whole(dir.path() / "extract_check.txt", bytes);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(written);
    EXPECT_FALSE(whole);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_TRUE(write_file(path, "v 1 2 3\n"));
    EXPECT_EQ(read_text(path), "v 1 2 3\n");
}
#endif

// Both writers replace their file through a new file of their own: a file of the player's named
// like a temporary file is left as it is, and no other file is left. A failure is told in UTF-8
// with the path as given.
TEST(WorldExportTest, TheWritersLeaveFilesNamedLikeTheirTemporaryFiles) {
    testing::TempDir dir;
    testing::write_file(dir / "world.txt.tmp", std::string("the player's notes"));
    testing::write_file(dir / "extract_check.txt.tmp", std::string("more notes"));
    ASSERT_TRUE(write_file(dir / "world.txt", "world\n"));
    ASSERT_TRUE(extractcheck::write_whole(dir / "extract_check.txt", "check\n"));
    ASSERT_TRUE(write_file(dir / "world.txt", "world again\n"));
    EXPECT_EQ(read_text(dir / "world.txt"), "world again\n");
    EXPECT_EQ(read_text(dir / "extract_check.txt"), "check\n");
    EXPECT_EQ(read_text(dir / "world.txt.tmp"), "the player's notes");
    EXPECT_EQ(read_text(dir / "extract_check.txt.tmp"), "more notes");
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"world.txt", "world.txt.tmp", "extract_check.txt", "extract_check.txt.tmp"}));

    const auto missing = dir / std::filesystem::path(u8"d\u00e9p\u00f4t") / "world.txt";
    const std::u8string shown = missing.u8string();
    const std::string expected = "cannot write " + std::string(shown.begin(), shown.end()) + ": ";
    for (const auto& r : {write_file(missing, "x"), extractcheck::write_whole(missing, "x")}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
    }
}

topview::Triangle flat(double x0, double z0, double x1, double z1, double y = 0) {
    return {{{{x0, y, z0}, {x1, y, z0}, {x1, y, z1}}}, 0};
}

TEST(TopViewTest, HeaderRowsAndSizes) {
    // -1000 .. 1000 spans the cells from -8192 to 8192: 128 pixels.
    const auto v = topview::draw({flat(-1000, -1000, 1000, 1000)}, {}, {});
    EXPECT_EQ(v.width, 128u);
    EXPECT_EQ(v.height, 128u);
    EXPECT_EQ(topview::stride(5), 16u);
    EXPECT_EQ(topview::stride(128), 384u);
    const auto h = topview::bmp_header(5, 3);
    const std::vector<uint8_t> expected = {'B', 'M', 54 + 48, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 5, 0, 0, 0,
                                           0xFD, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(h, expected);
    ASSERT_EQ(v.bmp.size(), 54u + 384u * 128u);
    EXPECT_TRUE(std::equal(v.bmp.begin(), v.bmp.begin() + 54, topview::bmp_header(128, 128).begin()));
    // A flat world is pure blue where covered: pixel (64, 64) is inside, (0, 0) is not.
    const auto pixel = [&](uint32_t i, uint32_t j) {
        const size_t at = 54 + size_t{j} * 384 + 3 * i;
        return std::array<uint8_t, 3>{v.bmp[at + 2], v.bmp[at + 1], v.bmp[at]};
    };
    EXPECT_EQ(pixel(64, 64), (std::array<uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(pixel(0, 0), (std::array<uint8_t, 3>{0, 0, 0}));
    // A triangle seen edge-on from above: no height, but steep and outlined in yellow.
    const topview::Triangle wall{{{{0, 0, 0}, {1000, 0, 0}, {1000, 500, 0}}}, 0};
    const auto s = topview::draw({flat(-1000, -1000, 1000, 1000), wall}, {}, {});
    EXPECT_EQ(s.steep, 1u);
    const size_t at = 54 + size_t{64} * 384 + 3 * 68;
    EXPECT_EQ((std::array<uint8_t, 3>{s.bmp[at + 2], s.bmp[at + 1], s.bmp[at]}), (std::array<uint8_t, 3>{255, 220, 0}));
    // A stray far vertex: no picture, a note instead.
    const auto far = topview::draw({flat(0, 0, 1000, 1000), {{{{0, 0, 0}, {5e6, 0, 0}, {0, 0, 10}}}, 0}}, {}, {});
    EXPECT_FALSE(far.drawn);
    EXPECT_TRUE(far.bmp.empty());
    EXPECT_GT(far.width, topview::kMaxSide);
    EXPECT_NE(topview::report_lines(far, "out/world_top.bmp").find("top view out/world_top.bmp not written: "), std::string::npos);
}

}  // namespace
}  // namespace qv::worldexport
