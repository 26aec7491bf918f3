/*
 * Drives a one-part car through steps before, inside and after a check range, using the shared
 * Bench fixture. It checks the counts kept in the check state and the lines logged once the range
 * has passed. After every step an in-between view is drawn at t = 0.5, so each step inside the
 * range measures the car's part once.
 */
#include "interp_check.hpp"

#include <gtest/gtest.h>

#include "pass_fixture.hpp"

namespace qv::dynamics {
namespace {

using testing::Bench;
using testing::kCar;

// A car whose wheel (part 0) turns by 45 degrees of roll per step while it drives on.
struct Driving : Bench {
    // The value add_instance returns, used as the base address of the per-step memory writes.
    uint32_t car = 0;
    // The single part starts at zero angles and zero offset; the log is cleared so the tests see
    // only lines written while stepping.
    Driving() : Bench(1) {
        build();
        synthetic::InstanceSpec s;
        s.model = kCar;
        s.parts = {{{0, 0, 0}, {0, 0, 0}}};
        car = game.add_instance(s);
        game.set_table({car});
        log.lines.clear();
    }
    // Writes two values derived from the frame, one growing by 40 and one by 256 (wrapping at
    // 2048) per frame, then runs the step and an in-between view at t = 0.5.
    void step(uint64_t frame) {
        game.memory().put<int32_t>(car + 0x10, static_cast<int32_t>(frame * 40));
        game.memory().put<int32_t>(car + 0x48, static_cast<int32_t>(frame * 256 % 2048));
        run(frame);
        between(frame, 0.5f);
    }
};

// Steps 199 to 201 measure two parts; later steps past 300 trigger exactly one report.
TEST(InterpCheck, ChecksItsRangeAndReportsOnce) {
    Driving d;
    d.options.interp_check = FrameRange{200, 300};
    for (uint64_t f : {199u, 200u, 201u}) d.step(f);
    EXPECT_EQ(d.interp.state.parts_at_one, 2u);  // steps 200 and 201 (199 is before the range)
    const auto& g = d.interp.state.groups;
    EXPECT_EQ(g[0][0].parts + g[1][0].parts, 2u);
    // Three vertices per part over two parts.
    EXPECT_EQ(g[0][0].vertices + g[1][0].vertices, 6u);
    EXPECT_LT(g[0][0].max, 1e-9);  // a pure roll: the drawn placement is the reference
    EXPECT_LT(d.interp.state.max_at_one, 1e-9);
    EXPECT_TRUE(d.log.lines.empty());
    for (uint64_t f : {301u, 302u, 303u}) d.step(f);
    const auto lines = d.log.starting_with("interpolation check");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "interpolation check (QV_DYN_INTERP_CHECK) to game frame 300: car parts in interpolated frames "
                        "against steering, camber and spin interpolated (vertex differences in units)");
    // Four lines: the heading, the two group lines and the t = 1 line; the later steps add no
    // more.
    ASSERT_EQ(d.log.lines.size(), 4u);
    EXPECT_TRUE(d.log.lines[1].second.starts_with("  steps on one branch: drawn ")) << d.log.lines[1].second;
    EXPECT_TRUE(d.log.lines[3].second.starts_with("  at the steps themselves (t = 1): 2 parts, max 0.00; worst drawn: "))
        << d.log.lines[3].second;
}

// With no range nothing is checked; the default range counts three of these steps and never
// reaches its report.
TEST(InterpCheck, OffOrEndlessLogsNothing) {
    for (const auto& range : {std::optional<FrameRange>{}, std::optional<FrameRange>{FrameRange{}}}) {
        Driving d;
        d.options.interp_check = range;
        for (uint64_t f : {1499u, 1500u, 1501u, 100000u, 100001u}) d.step(f);
        EXPECT_TRUE(d.log.lines.empty());
        EXPECT_EQ(d.interp.state.parts_at_one, range ? 3u : 0u);  // 1500, 1501 and 100001
    }
}

}  // namespace
}  // namespace qv::dynamics
