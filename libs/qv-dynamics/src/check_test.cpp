/*
 * Tests the dynamics check hook against a two-part car. The pass places the car at frame 1600, and
 * the test then writes the engine's link words and transformed vertices itself, from the same
 * native transforms. With an untouched buffer the check must show no deviation. Single words are
 * then altered to drive each counter, sample line, report line and bound.
 */
#include "check.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "pass_fixture.hpp"
#include "transforms.hpp"

namespace qv::dynamics {
namespace {

using testing::Bench;
using testing::kCar;

// A car of two parts placed by the pass at frame 1600, and the engine's buffers for its part 1
// made with our own transforms.
struct Checked : Bench {
    uint32_t car = 0;
    uint32_t camera = 0;
    // The range spans frames 1500 to 2000, and the call sits at frame 1600 inside it, not between
    // pass steps.
    CheckCall call{{1500, 2000}, 1600, false};

    Checked() : Bench(2) {
        build();
        options.check = call.range;
        check.reset();
        synthetic::InstanceSpec s;
        s.model = kCar;
        s.position = {100, 50, -1000};
        // Part 1 sits 30 units along x from part 0, so its vertex 0 lands at x 100 + 30 = 130.
        s.parts = {{{0, 0, 0}, {0, 0, 0}}, {{0, 0, 0}, {30, 0, 0}}};
        car = game.add_instance(s);
        game.set_table({car});
        run(1600);
        log.lines.clear();
        // The camera block stays zeroed, so the eye is at the origin with zero angles, matching
        // the view used in engine_part.
        camera = game.alloc(24);
        game.put_link(kLinkCamera, camera);
        game.put_link(kLinkCurrentInstance, car | 0x40000000u);
        // With entry 3 the hook reads the index table word at offset 3 × 4 = 12, which engine_part
        // fills with the slot.
        game.put_link(kLinkPartEntry, 3u);
        engine_part(1);
    }
    // The engine draws part `slot` at level 0: its data, vertices and transformed vertices.
    void engine_part(uint32_t slot) {
        game.put_link(kLinkPartIndexTable + 12, slot);
        const uint32_t part = set.model(kCar)->slots[slot].part[0];
        game.put_link(kLinkPartData, part);
        game.put_link(kLinkPartVertices, part + 120);
        const auto& rec = *std::find_if(set.placed[0].begin(), set.placed[0].end(),
                                        [&](const PlacedPart& p) { return p.slot == slot; });
        // Builds the engine's expected view positions from the pass's own placement, rounded to
        // integers as the engine stores them.
        const auto view = transforms::view_from_angles({0, 0, 0}, {0, 0, 0});
        const std::array<std::array<double, 3>, 3> vertices{{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}};
        for (uint32_t i = 0; i < 3; ++i) {
            const auto v = transforms::affine_apply(view, transforms::affine_apply(rec.transform, vertices[i]));
            for (uint32_t k = 0; k < 3; ++k) {
                game.put_link(kLinkTransformed + 12 * i + 4 * k, static_cast<int32_t>(std::lround(v[k])));
            }
        }
    }
    void hook() { check_after_transform(check, &set, game.view(), call, log); }
};

// Both slots are fed in turn, three vertices each, so any deviation here would come from the hook
// itself.
TEST(DynamicsCheck, ZeroDeviationOnOurOwnTransforms) {
    Checked c;
    c.hook();
    c.engine_part(0);
    c.hook();
    const DynCheckState& st = *c.check.state;
    EXPECT_EQ(st.parts, 2u);
    EXPECT_EQ(st.same_level, 2u);
    EXPECT_EQ(st.vertices, 6u);
    EXPECT_EQ(st.max, 0.0);
    EXPECT_EQ(st.sum_squares, 0.0);
    EXPECT_TRUE(st.samples.empty());
    EXPECT_TRUE(c.log.lines.empty());
}

TEST(DynamicsCheck, OnePerturbedVertex) {
    Checked c;
    // Overwrites vertex 1's x, which natively is 100 + 30 + 10 = 140, giving a 3-unit error.
    c.game.put_link(kLinkTransformed + 12 * 1, 143);  // vertex 1: 140 natively
    c.hook();
    c.engine_part(0);
    c.hook();
    // Frame 2001 is past the range's last frame 2000, so the hook reports instead of checking.
    c.call.frame = 2001;
    c.hook();
    c.hook();  // reported once
    const std::string worst = fmt::format("frame 1600 Car instance {:#x} slot 1 vertex 1: native (140.0, 50.0, -1000.0), "
                                          "engine [143, 50, -1000]",
                                          c.car);
    const auto lines = c.log.starting_with("dynamics check");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "dynamics check at game frame 2001: 2 engine parts of scene instances: 2 at this module's level, 0 "
                        "at another level, 0 not placed natively; 6 vertices compared: max 3.00 units, rms 0.71; by kind "
                        "(car, shadow, marks, smoke, other) parts / max [2 / 3.00, 0 / 0.00, 0 / 0.00, 0 / 0.00, 0 / 0.00]; "
                        "worst: " + worst + "; instance angles [0, 0, 0], part [0, 0, 0], eye distance 1128");
    EXPECT_EQ(lines[1], "dynamics check at game frame 2001: reflection accumulators emulated against the game's: 0 "
                        "compared, max difference 0.000000, offsets differing 0; divergences (then resynchronised) by size "
                        "<0.01/<1/<10/more [0, 0, 0, 0]");
    // All six vertices have engine z -1000 ≤ 0, so every one counts as in front of the near plane.
    EXPECT_EQ(lines[2], "dynamics check at game frame 2001: vertices in front of the near plane (view z <= 0): 6, max 3.00 "
                        "units; worst: " + worst);
}

TEST(DynamicsCheck, NothingHappensOutsideItsFrames) {
    struct Row {
        uint64_t frame;
        bool in_between;
        uint32_t word_flag;
    };
    // Three cases: a frame before the range, a call between pass steps, and an instance word
    // without the flag.
    for (const Row r : {Row{1499, false, 0x40000000u}, Row{1600, true, 0x40000000u}, Row{1600, false, 0}}) {
        Checked c;
        c.call.frame = r.frame;
        c.call.in_between = r.in_between;
        c.game.put_link(kLinkCurrentInstance, c.car | r.word_flag);
        c.hook();
        EXPECT_EQ(c.check.state->parts + c.check.state->not_placed + c.check.state->other_level, 0u);
        EXPECT_TRUE(c.log.lines.empty());
    }
    Checked c;
    // Without state the hook returns after taking the lock, and writes nothing.
    c.check.state.reset();  // the switch is off: no state
    c.hook();
    EXPECT_TRUE(c.log.lines.empty());
}

TEST(DynamicsCheck, SampleLines) {
    Checked c;
    // The car has two slots, so slot 7 matches no placed part and is counted as not placed.
    c.game.put_link(kLinkPartIndexTable + 12, 7u);
    c.hook();
    c.engine_part(1);
    // A part address on none of slot 1's levels gives an other-level sample with engine level
    // None.
    c.game.put_link(kLinkPartData, 0x1234u);
    c.hook();
    const auto& s = c.check.state->samples;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], fmt::format("frame 1600: the engine draws Car instance {:#x} slot 7 (part data {:#x}), not placed natively",
                                c.car, c.set.model(kCar)->slots[1].part[0]));
    // The distance from the origin eye to slot 1's placed centre.
    const double d = std::sqrt(131.0 * 131 + 50 * 50 + 1000 * 1000);
    EXPECT_EQ(s[1], fmt::format("frame 1600: Car instance {:#x} slot 1: level 0 here, None in the engine; distance {}, "
                                "farther 0, thresholds [81e60] 0 [81e64] 0",
                                c.car, debugfmt::number(d)));
    // Twenty more mismatches raise other_level to 21, while the samples stay capped at ten.
    for (int i = 0; i < 20; ++i) c.hook();
    EXPECT_EQ(c.check.state->samples.size(), 10u);
    EXPECT_EQ(c.check.state->other_level, 21u);
}

TEST(DynamicsCheck, MirrorNegatesX) {
    Checked c;
    DynamicsView mirror = c.view();
    mirror.mirror = 1;
    mirror.slot = 2;
    // A mirror-slot pass run fills the slot-2 placements that the hook searches in a mirror view.
    c.run(1600, mirror);
    c.game.put_link(kLinkMirrorView, 1u);
    // The three engine x values are negated: 130, 140 and 130 for vertices 0, 1 and 2.
    c.game.put_link(kLinkTransformed, -130);  // vertex 0 at x 130, mirrored
    c.game.put_link(kLinkTransformed + 12, -140);
    c.game.put_link(kLinkTransformed + 24, -130);
    c.hook();
    EXPECT_EQ(c.check.state->vertices, 3u);
    EXPECT_EQ(c.check.state->max, 0.0);
}

TEST(DynamicsCheck, EngineArrayOnlyWithinItsBound) {
    Checked c;
    // 6000 vertices before the terminator, more than the (0x798E0 - 0x68FC8) / 12 = 5655 records
    // the engine's array holds.
    const uint32_t list = c.game.alloc(6 * 6001);
    c.game.memory().put<int16_t>(list + 6 * 6000, 0x7FFF);
    c.game.put_link(kLinkPartVertices, list);
    c.hook();
    // The walk stops at the array's capacity, not at the list's terminator.
    EXPECT_EQ(c.check.state->vertices, kTransformedCapacity);
    EXPECT_LT(kLinkTransformed + 12 * kTransformedCapacity, 0x798E0u + 1);
}

}  // namespace
}  // namespace qv::dynamics
