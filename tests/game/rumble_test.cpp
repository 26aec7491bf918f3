// The rumble telemetry on the synthetic game's cars: at the end of each frame of the game's
// rumble area the backend runs the telemetry pass on the live machine (as the frame start does
// in a race), with a step clock of 1/60 s per frame. The CSV of QV_RUMBLE_LOG is read back with
// Python's csv module; the dump of QV_RUMBLE_DUMP holds the raw records of the frames whose car
// index is valid.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "backend/render_backend.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "harness.hpp"
#include "rumble.hpp"
#include "sound/rumble_telemetry.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

constexpr uint32_t kFrameLink = 0x17FF00;  // RUMBLE_FRAME_LINK of game.h
constexpr uint64_t kFrameNs = 16'666'667;

class RumbleBackend final : public glide::NullBackend {
public:
    void end_frame(uint32_t) override {
        auto& machine = runtime::machine();
        const auto host = mem::try_link_to_host(machine.image.link_map, kFrameLink);
        const uint32_t frame = host ? mem::load<uint32_t>(*host) : 0;
        if (frame == 0) return;
        input::rumble::set_request(0.25f, 0.25f, 1);  // withdrawn or replaced by the pass
        rumble::update(machine, frame * kFrameNs);
        requests.push_back(input::rumble::current_request());
    }
    std::vector<std::optional<input::rumble::Request>> requests;  // per frame, from frame 1
};

struct RumbleRun {
    testing::TempDir dir;
    std::shared_ptr<RumbleBackend> backend = std::make_shared<RumbleBackend>();
    GameRun run;
};

// The game runs once per process (the switches are read once per process); its files go with
// the test program (a static object, destroyed when the program ends).
const RumbleRun& rumble_run() {
    static const std::unique_ptr<RumbleRun> r = [] {
        auto r = std::make_unique<RumbleRun>();
        input::rumble::reset_for_tests();
        setenv("QV_RUMBLE_LOG", (r->dir / "rumble.csv").c_str(), 1);
        setenv("QV_RUMBLE_DUMP", (r->dir / "rumble.bin").c_str(), 1);
        GameRunConfig config;
        config.backend = r->backend;
        r->run = run_in_process(config);
        unsetenv("QV_RUMBLE_LOG");
        unsetenv("QV_RUMBLE_DUMP");
        return r;
    }();
    return *r;
}

TEST(RumbleGame, RaceFramesPublishMotorLevelsAndOthersWithdrawThem) {
    const auto& r = rumble_run();
    ASSERT_EQ(r.run.status, std::optional<uint32_t>(kStatusOk)) << r.run.error << r.run.log;
    const auto& q = r.backend->requests;
    ASSERT_EQ(q.size(), kRumbleFrames);
    // Withdrawn: step time 0 (frame 1), 0.5 s (6), no player (7), car index 9 (8).
    for (const size_t frame : {1u, 6u, 7u, 8u}) EXPECT_FALSE(q[frame - 1].has_value()) << "frame " << frame;
    for (size_t frame = 2; frame <= 5; ++frame) {
        ASSERT_TRUE(q[frame - 1].has_value()) << "frame " << frame;
        EXPECT_EQ(q[frame - 1]->at_ns, frame * kFrameNs);
    }
    // Standing on a rough road hums; the landing and the wall hit shake the motors harder.
    const float standing = q[1]->low + q[1]->high;
    EXPECT_GT(standing, 0.0f);
    EXPECT_GT(q[2]->low + q[2]->high, standing);
    EXPECT_GT(q[3]->low + q[3]->high, standing);
    for (size_t frame = 2; frame <= 5; ++frame) {
        EXPECT_LE(q[frame - 1]->low, 1.0f);
        EXPECT_LE(q[frame - 1]->high, 1.0f);
    }
}

TEST(RumbleGame, TheCsvHoldsOneLinePerRaceFrame) {
    const auto& r = rumble_run();
    ASSERT_EQ(r.run.status, std::optional<uint32_t>(kStatusOk)) << r.run.error << r.run.log;
    if (const auto missing = qv::testing::missing_tool("python3")) FAIL() << *missing;
    const char* script =
        "import csv, sys\n"
        "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
        "frames = [int(row['frame']) for row in rows]\n"
        "assert frames == sorted(frames) and len(set(frames)) == len(frames), frames\n"
        "for row in rows:\n"
        "    print(' '.join(row[k] for k in ('speed', 'speed_frac', 'accel_h_g', 'accel_v_g', 'wheels_down',\n"
        "        'was_airborne', 'fall_gs', 'wall', 'car', 'teleport', 'road_kinds', 'roughness', 'suspension',\n"
        "        'sliding', 'rpm_frac', 'gear', 'event')))\n";
    const auto out = qv::testing::run("python3 -c " + qv::testing::shell_quote(script) + " " +
                                      qv::testing::shell_quote((r.dir / "rumble.csv").string()) + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.output;
    // speed frac h v down air fall wall car teleport kinds rough susp slide rpm gear event
    EXPECT_EQ(out.output,
              "50.00 0.500 0.00 1.00 4 0 0.000 0 0 1 1/1/2/2 6.50 40.0 0 0.50 1 road\n"
              "50.00 0.500 0.00 121.00 4 1 2.000 0 0 0 1/1/2/2 6.50 40.0 0 0.50 1 landing\n"
              "50.00 0.500 28.01 1.00 4 0 0.000 1 0 0 1/1/2/2 6.50 40.0 0 0.50 1 impact\n"
              "50.00 0.500 0.00 1.00 3 0 0.000 0 1 0 3/3/3/3 0.00 40.0 1 0.50 1 road\n");  // a touch without force
}

TEST(RumbleGame, TheDumpHoldsTheRawRecordOfEveryFrameWithACar) {
    const auto& r = rumble_run();
    ASSERT_EQ(r.run.status, std::optional<uint32_t>(kStatusOk)) << r.run.error << r.run.log;
    std::ifstream in(r.dir / "rumble.bin", std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // The frame loop before the rumble area reaches the frame-start hook too, whose records come
    // first; the rumble area's are the last 7: frames 1 to 7 (car index 1), frame 8's index 9
    // has no record.
    ASSERT_EQ(bytes.size() % rumble::kDumpSize, 0u);
    ASSERT_GE(bytes.size(), 7u * rumble::kDumpSize);
    bytes.erase(bytes.begin(), bytes.end() - 7 * static_cast<std::ptrdiff_t>(rumble::kDumpSize));
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    uint32_t previous_frame = 0;
    for (uint32_t k = 0; k < 7; ++k) {
        const size_t at = size_t{k} * rumble::kDumpSize;
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(std::memcmp(bytes.data() + at, "RMBL", 4), 0);
        if (k > 0) {
            EXPECT_EQ(u32(at + 4), previous_frame + 1);  // the Glide frame counter
        }
        previous_frame = u32(at + 4);
        EXPECT_EQ(u32(at + 12), 1u);  // car index
        EXPECT_EQ(u32(at + 20) & 0xFF, k + 1 == 7 ? 0xFFu : 0u);  // the player flag's byte
        EXPECT_EQ(u32(at + 28), k + 1 == 1 ? 0u : k + 1 == 6 ? 0x3F000000u : 0x3C888889u);  // step time
        EXPECT_EQ(u32(at + 40 + 1280), 0x42480000u);  // the record's speed, 50
        EXPECT_EQ(u32(at + 40 + 336), k + 1 == 4 ? 1u : 0u);  // the wall contact of frame 4
        EXPECT_EQ(u32(at + 40 + 1488), k + 1 == 5 ? 3u : 1u);  // wheel 0's road kind
    }
}

}  // namespace
}  // namespace qv::game
