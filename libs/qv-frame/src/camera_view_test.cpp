// The per-view entry over a game memory with the camera records, the car array and the
// object-type list at their link addresses.
#include <gtest/gtest.h>

#include <fstream>

#include "camera_fixture.hpp"
#include "camera_log.hpp"
#include "chase.hpp"
#include "testing.hpp"

namespace qv::camera {
namespace {

// The image is mapped so that link address L reads at host(L) = L - kImageLink + kImageHost. The
// camera record sits at the heap's start and the car instance 0x1000 after it.
constexpr uint32_t kImageLink = 0x10000;
constexpr uint32_t kImageHost = 0x30010000;
constexpr uint32_t kHeap = 0x20000000;
constexpr uint32_t kRecord = kHeap;
constexpr uint32_t kInstance = kHeap + 0x1000;

struct Game {
    // Both camera slots point at the same record, whose car field holds the host address of the
    // car array. Mode starts at 3.
    Game() {
        mem.map_image(kImageLink, kImageHost, 0x130000);
        mem.add_region(kHeap, 0x10000);
        mem.put_link_u32(kLinkCameraSlot0, kRecord);
        mem.put_link_u32(kLinkCameraSlot1, kRecord);
        mem.put(kRecord + kRecordCar, host(kLinkCarArray));
        set_mode(3);
        // Object types: a readable car, an unreadable one, a tree, then the end.
        const auto entry = [this](uint32_t i, const char* name, uint32_t inst, int32_t end) {
            // Each object-type entry takes 28 bytes: four name bytes at 0, the instance address at
            // 12 and an end marker at 24.
            const uint32_t e = host(kLinkObjectTypes + 28 * i);
            mem.write(e, std::as_bytes(std::span(name, 4)));
            mem.put(e + 12, inst);
            mem.put(e + 24, end);
        };
        entry(0, "auto", kInstance, 0);
        // This instance address lies outside every mapped region, so its car cannot be read.
        entry(1, "auto", 0x0FFF0000u, 0);
        entry(2, "tree", kInstance, 0);
        entry(3, "auto", kInstance, -1);
        // The instance's first word is the model id, 0x4000.
        mem.put(kInstance, fixture::kCarModel);
        mem.put(kInstance + 8, int32_t{0});
    }
    static uint32_t host(uint32_t link) { return link - kImageLink + kImageHost; }
    void set_mode(uint32_t mode) { mem.put(kRecord + kRecordMode, mode); }
    guestview::SparseMemory mem;
};

using fixture::view_at;

std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string column(const std::string& row, size_t n) {
    size_t at = 0;
    // Steps past n tabs, so n is zero-based: column 3 is mode and column 19 is car.
    for (size_t i = 0; i < n; ++i) at = row.find('\t', at) + 1;
    return row.substr(at, row.find('\t', at) - at);
}

TEST(CameraView, BuildReadsTheCarsAndLogsTheGrid) {
    Game g;
    auto scene = fixture::corridor(-440.0f);
    scene.scene.meshes.push_back({});
    // The car mesh's two vertices span the box later logged for model 16384, which is 0x4000.
    scene.scene.meshes.back().vertices = {{.position = {-80, 0, -190}}, {.position = {80, 96, 190}}};
    scene.part_meshes.push_back({fixture::kCarModel, static_cast<uint32_t>(scene.scene.meshes.size() - 1)});
    sink::MemorySink log;
    const auto col = build_solids(scene, g.mem, nullptr, log);
    // The tree and the end entry give no instance; the unreadable car is still listed.
    EXPECT_EQ(col.car_instances, (std::vector<uint32_t>{kInstance, 0x0FFF0000u}));
    const auto line = log.starting_with("native camera: ");
    ASSERT_EQ(line.size(), 1u);
    // Five quads of two triangles each give the 10 solid triangles.
    EXPECT_TRUE(line[0].starts_with("native camera: 10 solid triangles of 5 statics in a 1 x 4 grid (34 entries; ")) << line[0];
    EXPECT_NE(line[0].find("horizontal ones facing up 2, down 2), 2 car instances, car boxes [(16384, [-80, 0, -190], "
                           "[80, 96, 190])]; built in "),
              std::string::npos)
        << line[0];
}

TEST(CameraView, HandledResetAndMirrorViews) {
    Game g;
    auto scene = fixture::corridor(-440.0f);
    sink::MemorySink log;
    auto col = build_solids(scene, g.mem, nullptr, log);
    col.car_boxes[fixture::kCarModel] = fixture::car_box();
    testing::TempDir dir;
    CameraLog camlog(dir / "cam.tsv");
    // Judging by the later calls, the first field set to 0 forces collision off and the second set
    // to false turns the mirror off.
    const Switches on{1, true, true};
    const native::GameCamera cam{.pos = {0, 150, -400}};

    auto v = view_at({0, 150, -400});
    process_view(col, g.mem, v, cam, {.slot = 0, .frame = 10}, log, &camlog, on);
    // The back wall at z = -440 is 40 units behind the eye at -400.
    EXPECT_DOUBLE_EQ(v.eye[2], -376.0);  // pulled 24 units in front of the wall
    EXPECT_EQ(col.slots[0].frame, 10u);
    EXPECT_EQ(col.stats.views, 1u);

    // Mode 2 is not a chase mode: the view passes, its slot is reset, a row still says so.
    g.set_mode(2);
    v = view_at({0, 150, -400});
    process_view(col, g.mem, v, cam, {.slot = 0, .frame = 11}, log, &camlog, on);
    EXPECT_DOUBLE_EQ(v.eye[2], -400.0);
    EXPECT_EQ(col.slots[0].frame, 0u);

    // The mirror works with the main camera's record; handled for its near plane only.
    g.set_mode(3);
    v = view_at({0, 150, -400});
    v.mirror = 1;
    process_view(col, g.mem, v, cam, {.slot = 2, .frame = 11}, log, &camlog, on);
    EXPECT_DOUBLE_EQ(v.eye[2], -400.0);
    // The mirror's slot logs mode -1, as rows 3 and 4 show.
    EXPECT_EQ(col.slots[2].mode, -1);
    EXPECT_EQ(col.slots[2].frame, 11u);
    // With QV_CAMERA_MIRROR off the mirror view is left alone and its slot reset.
    v = view_at({0, 150, -400});
    v.mirror = 1;
    process_view(col, g.mem, v, cam, {.slot = 2, .frame = 12}, log, &camlog, {1, false, true});
    EXPECT_EQ(col.slots[2].frame, 0u);

    // Collision forced off: nothing at all, not even a row.
    v = view_at({0, 150, -400});
    process_view(col, g.mem, v, cam, {.slot = 0, .frame = 13}, log, &camlog, {0, true, true});
    EXPECT_DOUBLE_EQ(v.eye[2], -400.0);

    const auto rows = lines_of(dir / "cam.tsv");
    // The header plus rows for frames 10, 11, the mirror at 11, and the mirror switched off at 12;
    // the forced-off call adds none.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(column(rows[1], 3), "3");
    EXPECT_EQ(column(rows[1], 7), "24.0");
    EXPECT_EQ(column(rows[1], 19), "0,0,0");
    EXPECT_EQ(column(rows[2], 3), "2");
    EXPECT_EQ(column(rows[2], 4), "0.0");
    EXPECT_EQ(column(rows[2], 5), "-");
    EXPECT_EQ(column(rows[2], 11), "128.000");
    EXPECT_EQ(column(rows[2], 17), "0.0");
    EXPECT_EQ(column(rows[3], 3), "-1");
    EXPECT_EQ(column(rows[3], 4), "0.0");
    EXPECT_EQ(column(rows[4], 3), "-1");
}

TEST(CameraView, StatisticsLineEveryFiveSeconds) {
    Game g;
    auto scene = fixture::corridor(-440.0f);
    sink::MemorySink log;
    auto col = build_solids(scene, g.mem, nullptr, log);
    CameraLog none(std::nullopt);
    const Switches on{1, true, true};
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
        // At z = -500 the game's eye is 60 behind the back wall at -440, which the line counts as
        // "game 1".
        auto v = view_at({0, 150, i == 2 ? -500.0 : -400.0});  // the last one behind the wall
        // The views come at 0, 4999 and 5000 ms, so only the third reaches five seconds after the
        // first and emits the statistics line.
        const ViewContext ctx{.slot = 0, .frame = 10u + i, .now = t0 + std::chrono::milliseconds(i == 2 ? 5000 : 4999 * i)};
        process_view(col, g.mem, v, {.pos = v.eye}, ctx, log, &none, on);
    }
    const auto lines = log.starting_with("native camera: 3 views");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("native camera: 3 views in 5.0 s; pulled in 3 (mean 44 units), near plane moved "
                                     "in 0; eye behind a wall: game 1, drawn 0; "))
        << lines[0];
    // Writing the statistics line resets the view count.
    EXPECT_EQ(col.stats.views, 0u);
}

TEST(CameraView, ProbeSkipsUnreadableCars) {
    Game g;
    auto scene = fixture::corridor(-440.0f);
    sink::MemorySink log;
    auto col = build_solids(scene, g.mem, nullptr, log);
    // The int at offset 16 of the instance gives the car's z, -40.
    g.mem.put(kInstance + 16, int32_t{-40});
    write_probe(col, g.mem, {.pos = {1, 2, 3}}, 40, log);
    const auto lines = log.starting_with("camprobe 40: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "camprobe 40: obj 0x20000000 mode 3 car record 0x301296c8 cam GameCamera { angles: [0.0, 0.0, "
                        "0.0], pos: [1.0, 2.0, 3.0] }");
    // "view" is the car position minus the camera's: (0 - 1, 0 - 2, -40 - 3). The unreadable car
    // gets no line of its own.
    EXPECT_EQ(lines[1], "camprobe 40: car 0 inst 0x20001000 model 16384 pos [0.0, 0.0, -40.0] view -1 -2 -43");
    // The floor 150 below the followed point and the roof 450 above it.
    EXPECT_TRUE(lines[2].starts_with(
        "camprobe 40: followed car at [0.0, 0.0, -40.0]: down Some((150.0, 2)), up Some((450.0, 3)) ("))
        << lines[2];
}

}  // namespace
}  // namespace qv::camera
