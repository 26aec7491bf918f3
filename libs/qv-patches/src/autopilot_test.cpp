/*
 * Tests the autopilot against a test game image: the environment switch, an on/off cycle that
 * leaves the image byte-for-byte as before twice over, a car index that changed in between, no
 * car, and the process-wide flag.
 */
#include "autopilot.hpp"

#include <gtest/gtest.h>

#include "testimage.hpp"

namespace qv::autopilot {
namespace {

// Starts from the test game image and keeps the host address of the player's controls, the value a
// seated car's control pointer holds.
struct Race {
    linkmem::BufferImage image = testimage::game_image();
    uint32_t controls = *image.host(kPlayerControls);
    uint32_t pointer(uint32_t car) const { return *image.u32(kCars + kCarStride * car + kControlPointer); }
    // Makes car the player's and gives its slot the controls pointer, the only state in which
    // apply takes over.
    void seat(uint32_t car) {
        image.put_u32(kPlayerCar, car);
        image.put_u32(kCars + kCarStride * car + kControlPointer, controls);
    }
};

TEST(Autopilot, EnvironmentSwitch) {
    EXPECT_FALSE(env_turns_on(std::nullopt));
    EXPECT_FALSE(env_turns_on("0"));
    EXPECT_TRUE(env_turns_on(""));
    EXPECT_TRUE(env_turns_on("1"));
    // Only the exact text "0" leaves the flag alone; "00" and an empty value turn it on.
    EXPECT_TRUE(env_turns_on("00"));
}

TEST(Autopilot, TakesAndGivesBackByteExactTwice) {
    Race race;
    race.seat(3);
    const auto game = race.image.contents();
    AutopilotState state;
    // A second round checks that off resets announced, so the next take-over announces again.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(apply(race.image, state, true), "autopilot: on (car 3)");
        EXPECT_EQ(race.pointer(3), 0u);
        EXPECT_FALSE(apply(race.image, state, true));  // announced once
        EXPECT_EQ(apply(race.image, state, false), "autopilot: off");
        // Off writes back the saved pointer, so the whole image equals the snapshot taken before
        // the first take-over.
        EXPECT_EQ(race.image.contents(), game) << "round " << round;
        // Nothing is held any more, so a second off logs nothing.
        EXPECT_FALSE(apply(race.image, state, false));
    }
}

TEST(Autopilot, AnotherCarIsLeftAlone) {
    Race race;
    race.seat(1);
    AutopilotState state;
    apply(race.image, state, true);
    // Off now computes the slot of car 2, which differs from the held slot, so nothing is written:
    // car 2 keeps its pointer and car 1 stays cleared.
    race.seat(2);  // a new race: another car index
    EXPECT_EQ(apply(race.image, state, false), "autopilot: off");
    EXPECT_EQ(race.pointer(2), race.controls);
    EXPECT_EQ(race.pointer(1), 0u);
}

TEST(Autopilot, NoCarDoesNothing) {
    Race race;
    race.seat(1);
    // 8 is the first index above 7, which apply treats as no car.
    race.image.put_u32(kPlayerCar, 8);
    AutopilotState state;
    const auto before = race.image.contents();
    EXPECT_FALSE(apply(race.image, state, true));
    EXPECT_EQ(race.image.contents(), before);
    EXPECT_FALSE(state.active);
}

TEST(Autopilot, Flag) {
    // The flag is shared by the whole process, so the test fixes its start value first.
    set_enabled(false);
    EXPECT_TRUE(toggle());
    EXPECT_TRUE(is_enabled());
    EXPECT_FALSE(toggle());
}

}  // namespace
}  // namespace qv::autopilot
