// The synthetic game's model drawing end to end: the depth-tag and sub-pixel hooks installed at
// the game's routines, run with the game's data, leaving its registers and memory alone (the
// game checks that itself), and what they computed as the trace lines of a traced frame show
// it: the part id of a car's first part and the depth plane of a flat polygon whose corners
// take their precise positions and depth ratios from the sub-pixel table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "harness.hpp"

namespace qv::game {
namespace {

// Every frame after the first is a trace frame. The switch is read once per process; each test
// runs in a process of its own.
std::string run_traced() {
    ::setenv("QV_TRACE_EVERY", "1", 1);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    const GameRun run = run_in_process(config);
    EXPECT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log.substr(0, 4000);
    return run.log;
}

TEST(DepthTagsGame, FlatPolygonPlaneFromTheSubpixelTable) {
    const std::string log = run_traced();
    const std::regex plane(
        R"(    flat polygon \(indexed\) eax 0x[0-9a-f]+ part 0x91: Plane \{ a: (\S+), b: (\S+), c: (\S+), bbox: \[(\S+), (\S+), (\S+), (\S+)\] \})");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, plane)) << "no plane line in the log";
    // Worked out separately from the game's data: the three corners at their precise screen
    // positions (317.22989, 234.95978), (326.31033, 230.41957), (313.48410, 246.71907) with
    // depths 58.114750, 58.114750 and 30.801336.
    const double expected[] = {-1.3813577, -2.7627246, 1145.4519, 313.48410, 230.41957, 326.31033, 246.71907};
    for (int i = 0; i < 7; ++i) {
        const double got = std::strtod(m[i + 1].str().c_str(), nullptr);
        EXPECT_NEAR(got, expected[i], std::abs(expected[i]) * 2e-6) << "field " << i << ": " << m[0];
    }
    EXPECT_NE(log.find("    flat polygon (screen) eax 0x1234 part 0x91\n"), std::string::npos);
    // The smoke's first part (the second object: counter 2) and a polygon of two vertices.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(    flat polygon \(indexed\) eax 0x[0-9a-f]+ part 0xa1: Unknown\n)")));
}

}  // namespace
}  // namespace qv::game
