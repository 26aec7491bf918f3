/*
 * Unit tests for poses.cpp. They build model sets and synthetic game memory by hand, then check
 * each function's normal result next to each of its fallbacks.
 */
#include "poses.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synthetic.hpp"

namespace qv::dynamics {
namespace {

// Builds a snapshot under key 0x100, the same key that tracked() follows and stores under.
InstanceSnapshot at(std::array<double, 3> pos, std::array<double, 3> angles) {
    InstanceSnapshot s;
    s.key = 0x100;
    s.position = pos;
    s.angles = angles;
    return s;
}

// The current set is always step 10. A previous_step of 9 makes interpolation eligible, while 8
// leaves a two-step gap.
ModelSet tracked(std::optional<InstanceSnapshot> previous, uint64_t previous_step, InstanceSnapshot current) {
    ModelSet set;
    set.tracked_key = 0x100;
    set.current.emplace();
    set.current->step = 10;
    set.current->snapshots[0x100] = current;
    if (previous) {
        set.previous.emplace();
        set.previous->step = previous_step;
        set.previous->snapshots[0x100] = *previous;
    }
    return set;
}

TEST(Poses, TrackedPose) {
    const auto p = at({0, 0, 0}, {2040, 0, 100}), c = at({10, 20, 30}, {8, 1024, 100});
    // At t = 0.5 each position component halves: 0 to 10 gives 5, 0 to 20 gives 10, 0 to 30 gives
    // 15.
    const auto half = tracked_pose(tracked(p, 9, c), true, true, 0.5f);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->position, (std::array<double, 3>{5, 10, 15}));
    EXPECT_EQ(half->angles, (std::array<double, 3>{0, 1536, 100}));  // shorter arc; exactly 1024 goes backward
    EXPECT_EQ(tracked_pose(tracked(p, 9, c), true, true, 7.0f)->position, c.position);  // t clamped
    EXPECT_EQ(tracked_pose(tracked(p, 8, c), true, true, 0.5f)->position, c.position);  // two steps old
    EXPECT_EQ(tracked_pose(tracked(std::nullopt, 9, c), true, true, 0.5f)->position, c.position);
    EXPECT_EQ(tracked_pose(tracked(p, 9, c), false, true, 0.5f)->position, c.position);
    EXPECT_EQ(tracked_pose(tracked(p, 9, c), true, false, 0.5f)->position, c.position);
    // Key 0x200 is absent from the current set, and a reset key means nothing is followed; both
    // give none.
    ModelSet none = tracked(p, 9, c);
    none.tracked_key = 0x200;
    EXPECT_FALSE(tracked_pose(none, true, true, 0.5f));
    none.tracked_key.reset();
    EXPECT_FALSE(tracked_pose(none, true, true, 0.5f));
}

TEST(Poses, PlayerCarPosition) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        uint8_t flag;
        uint32_t index;
        std::array<float, 3> pos;
        bool present;
    };
    // The rows cover an accepted pose, a flag with bit 0x80 set, flag 0x7F with the highest
    // accepted index 7, index 8, and a NaN component.
    for (const Row r : {Row{0, 3, {1, 2, 3}, true}, Row{0x80, 3, {1, 2, 3}, false}, Row{0x7F, 7, {1, 2, 3}, true},
                        Row{0, 8, {1, 2, 3}, false}, Row{0, 3, {1, nan, 3}, false}}) {
        synthetic::Game g;
        g.put_link<uint8_t>(kLinkNoPlayer, r.flag);
        g.put_link<uint32_t>(kLinkPlayerIndex, r.index);
        // The position is written only for indices the function would read. Index 8 is rejected
        // before any table access.
        if (r.index < 8) {
            for (uint32_t k = 0; k < 3; ++k) g.put_link(kLinkCarTable + r.index * kCarRecordSize + kCarPosition + 4 * k, r.pos[k]);
        }
        const auto p = player_car_position(g.view());
        EXPECT_EQ(p.has_value(), r.present) << r.index;
        if (p) {
            EXPECT_EQ(*p, (std::array<double, 3>{1, 2, 3}));
        }
    }
}

TEST(Poses, Texts) {
    EXPECT_EQ(min_median_max(std::vector<double>{3, 1, 2}), "1/2/3");
    // With two values the median is the upper one.
    EXPECT_EQ(min_median_max(std::vector<double>{1, 2}), "1/2/2");
    EXPECT_EQ(min_median_max(std::vector<double>{}), "-");
    // Sorting puts -NaN first and +NaN last, so both ends print as NaN around the real median 0.5.
    EXPECT_EQ(min_median_max(std::vector<double>{0.5, -std::nan(""), std::nan("")}), "NaN/0.5/NaN");
    EXPECT_EQ(optional_int_text(std::nullopt), "-");
    EXPECT_EQ(optional_int_text(-12), "-12");
}

TEST(Poses, ViewStats) {
    ModelSet set;
    set.stats.heights[0] = {5};
    // Zero views give none, yet the height list is still cleared.
    EXPECT_FALSE(format_view_stats(set));
    EXPECT_TRUE(set.stats.heights[0].empty());  // reset all the same
    set.stats.views = 2;
    set.stats.instances = 10;
    set.stats.per_kind = {4, 2, 2, 2, 0};
    set.stats.parts = 30;
    set.stats.car_parts_level2 = 1;
    set.stats.interpolated = 5;
    set.stats.visibility_seconds = 0.002;
    set.stats.not_fully_drawn = 3;
    set.stats.not_fully_drawn_cars = 1;
    set.stats.no_ground = 2;
    set.stats.heights[0] = {3, 1, 2};
    // Worked numbers: 10 instances over 2 views give 5.0; 5 interpolated of 10 give 50.0 %; 0.002
    // s * 1000 / 2 views gives 1.0000 ms.
    EXPECT_EQ(*format_view_stats(set),
              "per view 5.0 instances (2.0 cars, 1.0 shadows, 1.0 marks, 1.0 smoke), 15.0 parts, 0.50 car stand-in parts; "
              "50.0 % interpolated; visibility 1.0000 ms; on screen not fully drawn 1.50 (0.50 cars), no ground under 1.00; "
              "height over the ground min/median/max: cars 1/2/3, shadows -, marks -, smoke -");
    // The counters are drained after reporting.
    EXPECT_EQ(set.stats.views, 0u);
}

}  // namespace
}  // namespace qv::dynamics
