/*
 * Checks the rate boundaries of ticks_for_rate, the reading of QV_TICKS text by parse_ticks, and
 * the warning lines ticks_line gives for values not taken as written.
 */
#include "glide/pacing.hpp"

#include <gtest/gtest.h>

namespace qv::pacing {
namespace {

TEST(Pacing, SimulationRateGivesTicksPerStep) {
    // The cases sit on each side of the 28 and 40 boundaries.
    const std::pair<uint32_t, uint8_t> cases[] = {{20, 4}, {27, 4}, {28, 3}, {33, 3}, {40, 3}, {41, 2}, {60, 2}};
    for (const auto& [rate, ticks] : cases) EXPECT_EQ(ticks_for_rate(rate), ticks) << rate;
    // The global ticks per step is saved and restored, so later tests still see the starting
    // value.
    const uint8_t before = ticks_per_step();
    set_simulation_rate(27);
    EXPECT_EQ(ticks_per_step(), 4);
    set_ticks_per_step(before);
}

TEST(Pacing, TicksFromTheEnvironmentText) {
    // 0 and 11 to 255 are clamped, while 256, a '-', trailing letters, empty text and a leading
    // space give none.
    const std::pair<std::optional<std::string_view>, std::optional<uint8_t>> cases[] = {
        {"0", 1},          {"1", 1},          {"5", 5},          {"+5", 5},         {"10", 10},
        {"11", 10},        {"200", 10},       {"255", 10},       {"256", std::nullopt}, {"300", std::nullopt},
        {"-5", std::nullopt}, {"5x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, ticks] : cases) EXPECT_EQ(parse_ticks(text), ticks) << text.value_or("(unset)");
}

// A value not taken as written says so, with the ticks per step in force.
TEST(Pacing, TicksNotTakenAsWrittenAreSaid) {
    const std::string refused = "not a whole number from 0 to 255; the ticks per step set before, 3, stay in force";
    // Leading zeros are read as digits, so "010" is taken as written and "+00" is read as 0.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"1", std::nullopt},
        {"+7", std::nullopt},
        {"10", std::nullopt},
        {"010", std::nullopt},
        {"0", "QV_TICKS=0: below the fewest ticks per step, 1; 1 is in force"},
        {"+00", "QV_TICKS=+00: below the fewest ticks per step, 1; 1 is in force"},
        {"11", "QV_TICKS=11: above the most ticks per step, 10; 10 is in force"},
        {"99", "QV_TICKS=99: above the most ticks per step, 10; 10 is in force"},
        {"255", "QV_TICKS=255: above the most ticks per step, 10; 10 is in force"},
        {"256", "QV_TICKS=256: " + refused},
        {"abc", "QV_TICKS=abc: " + refused},
        {"-5", "QV_TICKS=-5: " + refused},
        {"", "QV_TICKS=: " + refused},
        {" 5", "QV_TICKS= 5: " + refused},
    };
    // `before` is 3 in every call, so each refused text names 3 as the value in force.
    for (const auto& [text, line] : cases) EXPECT_EQ(ticks_line(text, 3), line) << text.value_or("(unset)");
}

}  // namespace
}  // namespace qv::pacing
