#include "glide/pacing.hpp"

#include <gtest/gtest.h>

namespace qv::pacing {
namespace {

TEST(Pacing, SimulationRateGivesTicksPerStep) {
    const std::pair<uint32_t, uint8_t> cases[] = {{20, 4}, {27, 4}, {28, 3}, {33, 3}, {40, 3}, {41, 2}, {60, 2}};
    for (const auto& [rate, ticks] : cases) EXPECT_EQ(ticks_for_rate(rate), ticks) << rate;
    const uint8_t before = ticks_per_step();
    set_simulation_rate(27);
    EXPECT_EQ(ticks_per_step(), 4);
    set_ticks_per_step(before);
}

TEST(Pacing, TicksFromTheEnvironmentText) {
    const std::pair<std::optional<std::string_view>, std::optional<uint8_t>> cases[] = {
        {"0", 1},          {"1", 1},          {"5", 5},          {"+5", 5},         {"10", 10},
        {"11", 10},        {"200", 10},       {"255", 10},       {"256", std::nullopt}, {"300", std::nullopt},
        {"-5", std::nullopt}, {"5x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, ticks] : cases) EXPECT_EQ(parse_ticks(text), ticks) << text.value_or("(unset)");
}

}  // namespace
}  // namespace qv::pacing
