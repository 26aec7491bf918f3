/*
 * Drives rumble::update on a loaded machine whose guest memory the fixture fills with a player car
 * at index 2, a 0.02 s step time and four wheel records. The tests set the clock by hand in
 * nanoseconds, then check the envelopes kept in the Machine, the request published for the input
 * thread, and the CSV log read back through python3.
 */
#include "sound/rumble_telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "sound/sound_test_program.hpp"
#include "testing.hpp"

namespace qv::rumble {
namespace {

using runtime::testing::LoadedMachine;

class RumbleTelemetry : public ::testing::Test {
protected:
    // Clearing the published request first means each test starts with none, so the has_value
    // checks see only this test's updates.
    void SetUp() override {
        input::rumble::reset_for_tests();
        put<int8_t>(link::kPlayerFlag, 0);
        put<uint32_t>(link::kCarIndex, 2);
        put<float>(link::kStepTime, 0.02f);
        car<float>(92, 100.0f);
        car<float>(1280, 50.0f);
        car<float>(96, 1000.0f);
        car<float>(3196, 500.0f);
        car<int32_t>(3200, 3);
        car<float>(1900, 1.0f);  // on the ground
        // Wheel records sit 112 bytes apart; the words at 1488 become the CSV's road_kinds, here
        // 1/1/2/2.
        for (uint32_t w = 0; w < 4; ++w) {
            car<uint32_t>(1400 + 112 * w, 1);
            car<uint32_t>(1488 + 112 * w, w < 2 ? 1 : 2);
        }
    }
    void TearDown() override { input::rumble::reset_for_tests(); }

    template <typename T>
    void put(uint32_t link, T v) {
        mem::store(m.host(link), v);
    }
    template <typename T>
    void car(uint32_t offset, T v) {
        // Writes into record 2 of the car table, the one kCarIndex selects.
        put(link::kCars + 2 * kCarSize + offset, v);
    }
    void velocity_before(float x, float y, float z) {
        car(1976, x);
        car(1980, y);
        car(1984, z);
    }

    LoadedMachine m{runtime::testing::sound_program()};
};

// A wall hit at 9 g, then a landing, read back from the CSV with Python's csv module.
TEST_F(RumbleTelemetry, ImpactLandingAndTheCsv) {
    qv::testing::TempDir dir;
    // Chosen before the first update, so update writes here instead of opening the switch's file
    // on first use.
    open_csv(dir / "rumble.csv");
    const uint64_t t0 = 100'000'000'000;
    car<uint32_t>(336, 1);
    // A 9 g change over the 0.02 s step is 9 × 6427 × 0.02 ≈ 1156.9 units per second, which the
    // CSV reports as accel_h_g 9.00.
    velocity_before(9.0f * kG * 0.02f, 0.0f, 0.0f);
    update(*m.machine, t0);  // the first step is a teleport: nothing raised
    ASSERT_TRUE(input::rumble::current_request().has_value());
    EXPECT_EQ(input::rumble::current_request()->low, 0.0f);
    // One step time after t0, so the impact is rated; the envelopes 0.625 and 0.5 show again in
    // the CSV as low and high.
    update(*m.machine, t0 + 20'000'000);
    EXPECT_NEAR(m.machine->rumble.envelopes.a, 0.625f, 1e-5);
    EXPECT_NEAR(m.machine->rumble.envelopes.b, 0.5f, 1e-5);
    EXPECT_NEAR(input::rumble::current_request()->low, 0.625f, 1e-5);
    car<uint32_t>(336, 0);
    car<float>(1900, 0.0f);  // was in the air, falling at 0.72 g-seconds
    velocity_before(0.0f, -0.72f * kG, 0.0f);
    car<uint32_t>(1488, 3);
    // The CSV shows fall_gs 0.720 and wheel 0's kind changed to 3.
    update(*m.machine, t0 + 40'000'000);
    EXPECT_NEAR(input::rumble::current_request()->low, 1.0f, 1e-6);
    // A step time out of range withdraws the request.
    put<float>(link::kStepTime, 0.3f);
    update(*m.machine, t0 + 60'000'000);
    EXPECT_FALSE(input::rumble::current_request().has_value());
    // So do a missing player car and a car index above 7.
    put<float>(link::kStepTime, 0.02f);
    update(*m.machine, t0 + 80'000'000);
    EXPECT_TRUE(input::rumble::current_request().has_value());
    put<uint32_t>(link::kCarIndex, 8);
    update(*m.machine, t0 + 100'000'000);
    EXPECT_FALSE(input::rumble::current_request().has_value());

    // A missing python3 fails the test rather than skipping it.
    if (const auto missing = qv::testing::missing_tool("python3")) FAIL() << *missing;
    const std::string script =
        "import csv,sys\n"
        "rows=list(csv.DictReader(open(sys.argv[1])))\n"
        "print(len(rows))\n"
        "for r in rows: print(r['teleport'],r['wall'],r['event'],r['accel_h_g'],r['fall_gs'],r['road_kinds'],r['low'],r['high'],r['gear'])\n";
    qv::testing::write_file(dir / "read.py", script);
    const auto out = qv::testing::run("python3 " + qv::testing::shell_quote((dir / "read.py").string()) + " " +
                                      qv::testing::shell_quote((dir / "rumble.csv").string()));
    EXPECT_EQ(out.status, 0);
    // Four rows for six updates: the withdrawn steps at 60 and 100 ms write none, and the 80 ms
    // row repeats the landing because the car record was not touched in between.
    EXPECT_EQ(out.output,
              "4\n"
              "1 1 road 9.00 0.000 1/1/2/2 0.000 0.000 3\n"
              "0 1 impact 9.00 0.000 1/1/2/2 0.625 0.500 3\n"
              "0 0 landing 0.00 0.720 3/1/2/2 1.000 0.350 3\n"
              "0 0 landing 0.00 0.720 3/1/2/2 1.000 0.350 3\n");
}

// Game values that are not numbers never reach the model.
TEST_F(RumbleTelemetry, NonFiniteVelocitiesWithdrawTheRequest) {
    // A request set beforehand makes the withdrawal visible.
    input::rumble::set_request(0.5f, 0.5f);
    velocity_before(0.0f, NAN, 0.0f);
    update(*m.machine, 1'000'000'000);
    EXPECT_FALSE(input::rumble::current_request().has_value());
}

}  // namespace
}  // namespace qv::rumble
