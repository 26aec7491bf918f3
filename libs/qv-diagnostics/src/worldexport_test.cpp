#include "worldexport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

// The race world of the scene tests: 16 x 16 ground tiles in track cells and 100 boxes on them.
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
