/*
 * Tests of the dynamic pass on the Bench's synthetic game. Each test places instances, sets the
 * table and calls run with a frame number. A new number makes a step and the same number refreshes
 * it, while between gives a frozen in-between view of the latest step. The checks look at the five
 * returned lists and at the state the ModelSet keeps across runs: the current and previous steps,
 * roll rates, the followed car and stats.
 */
#include "pass.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "interpolation.hpp"
#include "pass_fixture.hpp"
#include "poses.hpp"

namespace qv::dynamics {
namespace {

using testing::Bench;
using testing::kCar;
using testing::kMarks;
using testing::kShadow;
using testing::kSmoke;
using testing::kTree;

// Five empty lists are the pass's answer whenever there is nothing to draw.
void expect_empty(const DynamicsFrame& f) {
    EXPECT_TRUE(f.instances.empty());
    EXPECT_TRUE(f.fades.empty());
    EXPECT_TRUE(f.tests.empty());
    EXPECT_TRUE(f.order.empty());
    EXPECT_TRUE(f.dissolves.empty());
}

// Pointers 0, 0x1000 and 0xFFFF lie below 0x10000, and 0xFFFFFFFF is excluded, so each gives an
// empty list and an empty frame.
TEST(Pass, TablePointerEdges) {
    Bench b;
    b.build();
    const uint32_t car = b.instance(kCar, {0, 0, -500});
    b.game.set_table({car});
    for (uint32_t pointer : {0u, 0x1000u, 0xFFFFu, 0xFFFFFFFFu}) {
        b.game.set_table_pointer(pointer);
        guestview::ReadableRanges ranges(b.game.view());
        EXPECT_TRUE(read_instance_list(b.game.view(), ranges).empty()) << pointer;
        expect_empty(b.run(1));
    }
    // A word with bit 0x40000000 is kept, with that bit dropped from its address, but is marked
    // not drawn. Odd words such as 7 still count. Reading stops at the zero, so the last car is
    // never read.
    b.game.set_table({car, car | 0x40000000u, 0x12345678u, 7u, 0u, car});
    guestview::ReadableRanges ranges(b.game.view());
    const auto list = read_instance_list(b.game.view(), ranges);
    ASSERT_EQ(list.size(), 4u);  // the 5th word is 0
    EXPECT_TRUE(list[0].drawn);
    EXPECT_FALSE(list[1].drawn);
    EXPECT_EQ(list[1].address, car);

    // A 5000-word table is cut at kMaxInstances.
    std::vector<uint32_t> many(5000, car);
    b.game.set_table(many);
    guestview::ReadableRanges r2(b.game.view());
    EXPECT_EQ(read_instance_list(b.game.view(), r2).size(), 4096u);
}

// The record starts 180 bytes before the end of a region with nothing readable after it. That
// covers 64 + 96 = 160 bytes but not 64 + 128 = 192, so reading four parts fails and no snapshot
// is made.
TEST(Pass, UnreadableFourthPartSkipsTheInstance) {
    Bench b(4);
    b.build();
    const uint32_t region = b.game.isolated(0x10000);
    const uint32_t short_one = region + 0x10000 - 180;  // 64 + 96 readable, not 64 + 128
    synthetic::InstanceSpec s;
    s.model = kCar;
    s.position = {0, 0, -500};
    s.parts.resize(3);
    b.game.add_instance(s, short_one);
    const uint32_t whole = b.instance(kCar, {0, 0, -600}, 4);
    b.game.set_table({short_one, whole});
    const auto f = b.run(1);
    EXPECT_EQ(b.set.current->snapshots.count(short_one), 0u);
    EXPECT_EQ(b.set.current->snapshots.count(whole), 1u);
    EXPECT_EQ(f.instances.size(), 4u);
}

// The first check is a frozen view before any step; the second is a set without models.
TEST(Pass, NoStepYetAndNoModelsGiveEmptyLists) {
    Bench b;
    b.build();
    b.game.set_table({b.instance(kCar, {0, 0, -500})});
    expect_empty(b.between(1, 0.5f));  // a frozen view before any step
    b.set.models.clear();
    expect_empty(b.run(1));
}

// The five car parts come first, in slot order, then the smoke from far (300) to near (100). The
// parts share rank 1, the far puff gets 2 and the near puff 1. A step view has no dissolves.
TEST(Pass, DrawOrderWorkedExample) {
    Bench b;
    b.build();
    const uint32_t near_smoke = b.instance(kSmoke, {0, 0, 100});
    const uint32_t car = b.instance(kCar, {0, 0, 200});
    const uint32_t far_smoke = b.instance(kSmoke, {0, 0, 300});
    b.game.set_table({near_smoke, car, far_smoke});
    const auto f = b.run(1);
    ASSERT_EQ(f.instances.size(), 7u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(f.instances[i].mesh, b.set.model(kCar)->slots[i].levels[0]);  // slot order
    EXPECT_EQ(f.instances[5].position[2], 300.0);
    EXPECT_EQ(f.instances[6].position[2], 100.0);
    EXPECT_EQ(f.order, (std::vector<uint8_t>{1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(f.fades.size(), 7u);
    EXPECT_TRUE(f.dissolves.empty());  // no dissolving smoke

    b.options.smoke_order = false;
    EXPECT_TRUE(b.run(1).order.empty());
}

// At distance 10 the output still groups by class: cars, marks, shadow, smoke, tree. The two cars
// are both 50 away, and their tie goes by table order, giving ranks 1 and 2. Only the cars and the
// smoke get non-zero ranks.
TEST(Pass, DrawClassesAndTies) {
    Bench b(1);
    b.build();
    const uint32_t tree = b.instance(kTree, {0, 0, 10});
    const uint32_t smoke = b.instance(kSmoke, {0, 0, 10});
    const uint32_t shadow = b.instance(kShadow, {0, 0, 10});
    const uint32_t marks = b.instance(kMarks, {0, 0, 10});
    const uint32_t car1 = b.instance(kCar, {0, 0, 50});
    const uint32_t car2 = b.instance(kCar, {0, 50, 0});  // the same distance
    b.game.set_table({tree, smoke, shadow, marks, car1, car2});
    const auto f = b.run(1);
    ASSERT_EQ(f.instances.size(), 6u);
    std::vector<uint32_t> meshes;
    for (const auto& i : f.instances) meshes.push_back(i.mesh);
    const auto mesh_of = [&](uint32_t model) { return b.set.model(model)->slots[0].levels[0].value(); };
    EXPECT_EQ(meshes, (std::vector<uint32_t>{mesh_of(kCar), mesh_of(kCar), mesh_of(kMarks), mesh_of(kShadow),
                                             mesh_of(kSmoke), mesh_of(kTree)}));
    EXPECT_EQ(f.order, (std::vector<uint8_t>{1, 2, 0, 0, 1, 0}));
}

// The car at 100 × rank units gets min(rank, 63). For example, the car at 6500 gets 63, and so
// does every farther car. The far puff gets 64.
TEST(Pass, SeventyCars) {
    Bench b(1);
    b.build();
    std::vector<uint32_t> table;
    for (int i = 70; i >= 1; --i) table.push_back(b.instance(kCar, {0, 0, 100 * i}));
    table.push_back(b.instance(kSmoke, {0, 0, 100000}));
    b.game.set_table(table);
    const auto f = b.run(1);
    ASSERT_EQ(f.order.size(), 71u);
    for (int i = 0; i < 70; ++i) {
        const int rank = 70 - i;  // the car at 100 * rank units
        EXPECT_EQ(f.order[i], std::min(rank, 63)) << i;
    }
    EXPECT_EQ(f.order[70], 64);
}

// A view without static fades gets fade 255 for each of the five parts and no order or test lists.
// With vis_fades off, the fades list is empty.
TEST(Pass, MenuViews) {
    Bench b;
    b.build(false);
    b.game.set_table({b.instance(kCar, {0, 0, -500})});
    auto f = b.run(1, b.view(false));
    EXPECT_EQ(f.instances.size(), 5u);
    EXPECT_EQ(f.fades, std::vector<uint8_t>(5, 255));
    EXPECT_TRUE(f.order.empty());
    EXPECT_TRUE(f.tests.empty());
    b.options.vis_fades = false;
    EXPECT_TRUE(b.run(1, b.view(false)).fades.empty());
}

// A not-drawn entry draws nothing, yet it is still snapshotted and entered into the step with
// drawn 0.
TEST(Pass, NotDrawnEntriesTakePartInTheStep) {
    Bench b;
    b.build();
    const uint32_t car = b.instance(kCar, {0, 0, -500});
    b.game.set_table({car | 0x40000000u});
    EXPECT_TRUE(b.run(1).instances.empty());
    EXPECT_EQ(b.set.current->snapshots.count(car), 1u);
    ASSERT_EQ(b.set.current->entries.size(), 1u);
    EXPECT_EQ(b.set.current->entries[0].drawn, 0);
}

// Step 10 has x 0 and step 11 has x 100. At t 0.25 the result is 0 + 0.25 × 100 = 25, and t 7 is
// clamped to 1, giving 100.
TEST(Pass, InterpolationBetweenSteps) {
    Bench b(1);
    b.build();
    const uint32_t car = b.instance(kCar, {0, 0, -500});
    b.game.set_table({car});
    b.run(10);
    b.game.set_position(car, {100, 0, -500});
    b.run(11);
    auto f = b.between(11, 0.25f);
    ASSERT_EQ(f.instances.size(), 1u);
    EXPECT_EQ(f.instances[0].position[0], 25.0);
    EXPECT_EQ(b.between(11, 7.0f).instances[0].position[0], 100.0);  // t clamped
    EXPECT_EQ(b.set.stats.interpolated, 2u);
    // A skipped game frame: no interpolation until the next step.
    b.game.set_position(car, {300, 0, -500});
    // Frame 13 follows 11, not 12, so it is not paired with step 11. The in-between view shows 300
    // as is, and the previous step stays 11.
    b.run(13);
    EXPECT_EQ(b.between(13, 0.5f).instances[0].position[0], 300.0);
    EXPECT_EQ(b.set.previous->step, 11u);
}

// Phase words go from 40 to 52, giving phases 40 >> 2 = 10 and 52 >> 2 = 13. At t 0.5 the drawn
// word is (40 + 52) / 2 = 46.
TEST(Pass, SmokeDissolves) {
    Bench b(1);
    b.build();
    synthetic::InstanceSpec s;
    s.model = kSmoke;
    s.position = {0, 0, -500};
    s.phase = 40;
    s.parts.resize(1);
    const uint32_t puff = b.game.add_instance(s);
    b.game.set_table({puff});
    b.run(1);
    b.game.memory().put<int32_t>(puff + 0x20, 52);
    b.run(2);
    auto f = b.between(2, 0.5f);
    ASSERT_EQ(f.dissolves.size(), 1u);
    EXPECT_EQ(f.dissolves[0].on, 1);
    EXPECT_EQ(f.dissolves[0].phase0, 10u);
    EXPECT_EQ(f.dissolves[0].flags, 1u);
    EXPECT_EQ(f.dissolves[0].phase1, 13u);
    EXPECT_EQ(f.dissolves[0].t, 0.5f);
    EXPECT_EQ(f.instances[0].phase, phase_of(46));

    // The slot reused: the phase went down. The new puff fades in, the old one out.
    b.game.memory().put<int32_t>(puff + 0x20, 8);
    // Word 8 gives phase 2, below the previous 13, so two dissolves replace the single
    // interpolated puff.
    b.run(3);
    f = b.between(3, 0.5f);
    ASSERT_EQ(f.dissolves.size(), 2u);
    EXPECT_EQ(f.dissolves[0].on, 0);
    EXPECT_EQ(f.dissolves[0].phase1, 2u);
    EXPECT_EQ(f.dissolves[1].on, 1);
    EXPECT_EQ(f.dissolves[1].flags, 0u);
    EXPECT_EQ(f.dissolves[1].phase0, 13u);

    // Outside races smoke never dissolves; "nodissolve" interpolates; "hide" removes it.
    EXPECT_TRUE(b.between(3, 0.5f, false).dissolves.empty());
    // With nodissolve the puff is drawn once without dissolves; with hide it is not drawn.
    b.options.smoke_dissolve = false;
    f = b.between(3, 0.5f);
    EXPECT_TRUE(f.dissolves.empty());
    EXPECT_EQ(f.instances.size(), 1u);
    b.options.smoke_hide = true;
    EXPECT_TRUE(b.between(3, 0.5f).instances.empty());
}

// An empty holder stays empty and yields five empty lists. A filled holder gets its set back with
// the step it made. skip_scene_instances is true only in the one case where all three conditions
// line up.
TEST(Pass, RunView) {
    Bench b;
    b.build();
    b.game.set_table({b.instance(kCar, {0, 0, -500})});
    std::optional<ModelSet> holder;
    const PassGame game{b.game.view(), &b.game, 1, true, b.log, nullptr, nullptr};
    expect_empty(run_view(holder, game, b.options, b.view()));
    EXPECT_FALSE(holder);
    holder = std::move(b.set);
    EXPECT_EQ(run_view(holder, game, b.options, b.view()).instances.size(), 5u);
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->current);  // the step stays with the set
    EXPECT_TRUE(skip_scene_instances(true, true, false));
    EXPECT_FALSE(skip_scene_instances(false, true, false));
    EXPECT_FALSE(skip_scene_instances(true, false, false));
    EXPECT_FALSE(skip_scene_instances(true, true, true));
}

// The puff moved 5001 units between steps and is not paired, so it fades out at the old place and
// in at the new one. The car with flag 0x8000 moved and its 0x48 word changed, yet no roll rate is
// learnt.
TEST(Pass, FarSmokeIsNotPairedAndCameraFacingLearnsNoRoll) {
    Bench b(1);
    b.build();
    synthetic::InstanceSpec s;
    s.model = kSmoke;
    s.position = {0, 0, -500};
    s.phase = 40;
    s.parts.resize(1);
    const uint32_t puff = b.game.add_instance(s);
    s.model = kCar;
    s.flags = 0x8000;
    const uint32_t facing = b.game.add_instance(s);
    b.game.set_table({puff, facing});
    b.run(1);
    b.game.set_position(puff, {0, 0, 4501});  // a reused slot 5001 units away
    b.game.memory().put<int32_t>(facing + 0x10, 100);
    b.game.memory().put<int32_t>(facing + 0x48, 256);
    b.run(2);
    EXPECT_TRUE(b.set.roll_rates.empty());
    const auto f = b.between(2, 0.5f);
    ASSERT_EQ(f.dissolves.size(), 3u);  // the car, the new puff fading in, the old one fading out
    EXPECT_EQ(f.dissolves[1].on, 0);
    EXPECT_EQ(f.dissolves[1].flags, 1u);
    EXPECT_EQ(f.dissolves[2].on, 1);
    EXPECT_EQ(f.dissolves[2].flags, 0u);
    EXPECT_EQ(f.instances[1].position[2], 4501.0);
    EXPECT_EQ(f.instances[2].position[2], -500.0);
}

// The model's only mesh entry is removed, so nothing is drawn, but the stats still count the
// object.
TEST(Pass, AModelWithoutMeshesStillHasItsObject) {
    Bench b(1);
    b.add("auto3", 6, {80, {{synthetic::PartSpec{}, std::nullopt, std::nullopt}}});
    b.extracted.part_meshes.pop_back();  // no mesh for it
    b.build();
    b.game.set_table({b.instance(6, {0, 0, -500})});
    EXPECT_TRUE(b.run(1).instances.empty());
    EXPECT_EQ(b.set.stats.instances, 1u);
    EXPECT_EQ(b.set.stats.per_kind[0], 1u);
}

// A second run on frame 1 updates the car to x 7 without making a previous step. The tree, gone
// from the table, stays in the step.
TEST(Pass, ASecondViewOfTheFrameRefreshesTheStep) {
    Bench b(1);
    b.build();
    const uint32_t car = b.instance(kCar, {0, 0, -500});
    const uint32_t tree = b.instance(kTree, {0, 0, -600});
    b.game.set_table({car, tree});
    b.run(1);
    b.game.set_table({car});
    b.game.set_position(car, {7, 0, -500});
    b.run(1);  // the mirror of the same frame
    EXPECT_EQ(b.set.current->snapshots.at(car).position[0], 7.0);
    EXPECT_EQ(b.set.current->snapshots.count(tree), 1u);  // kept in the step
    EXPECT_FALSE(b.set.previous);
}

// (1 << 19) | 4 has bit 0x80000 set, so the shifted value, cut to 16 bits, is 1. Plain 16 gives 16
// >> 2 = 4, and any negative word gives -1.
TEST(Pass, PhaseWords) {
    EXPECT_EQ(phase_of((1 << 19) | 4), 1);
    EXPECT_EQ(phase_of(16), 4);
    EXPECT_EQ(phase_of(-8), -1);
}

// Slot 0 has meshes at levels 1 and 2, and slot 1 only at level 2. At highest detail, slot 0 draws
// its level-1 mesh and slot 1 draws nothing.
TEST(Pass, LevelsOfDetail) {
    Bench b(1);
    // A model with meshes at levels 1 and 2 only, and a slot with only a level-2 mesh.
    synthetic::PartSpec p{{0, 0, 0}, 0, "p", {}};
    b.add("tree2", 6, {50, {{std::nullopt, p, p}, {std::nullopt, std::nullopt, p}}});
    b.build();
    const uint32_t two = b.instance(6, {0, 0, -500}, 2);
    b.game.set_table({two});
    auto f = b.run(1);
    ASSERT_EQ(f.instances.size(), 1u);
    EXPECT_EQ(f.instances[0].mesh, b.set.model(6)->slots[0].levels[1].value());

    // Distance levels with T1 = -3000, T2 = -8000.
    b.options.highest_detail = false;
    // With the car at z 2999, the rows fit the distance rounded to a whole unit and compared with
    // 3000 and 8000. For example, 2999.5 rounds to 3000, giving level 1, while 2999.4 gives level
    // 0; likewise 7999.6 gives level 2 and 7999.4 level 1. The mirror row draws one level coarser
    // from the same eye.
    b.game.put_link<int32_t>(kLinkThreshold1, -3000);
    b.game.put_link<int32_t>(kLinkThreshold2, -8000);
    const uint32_t car = b.instance(kCar, {0, 0, 2999});
    b.game.set_table({car});
    struct Row {
        double eye_z;
        uint8_t mirror;
        uint8_t level;
    };
    for (const Row r : {Row{-0.5, 0, 1}, Row{-0.4, 0, 0}, Row{-0.4, 1, 1}, Row{-5001, 0, 2}, Row{-5000.4, 0, 1}, Row{-5000.6, 0, 2}}) {
        DynamicsView v = b.view();
        v.eye = {0, 0, r.eye_z};
        v.mirror = r.mirror;
        v.slot = r.mirror ? 2 : 0;
        f = b.run(2, v);
        ASSERT_EQ(f.instances.size(), 1u);
        EXPECT_EQ(f.instances[0].mesh, b.set.model(kCar)->slots[0].levels[r.level].value()) << r.eye_z;
    }
}

// Bits 0 and 5 remove two of the six car parts. The tree is not a car, so it stays: 4 + 1.
TEST(Pass, HiddenCarSlots) {
    Bench b(6);
    b.build();
    b.options.hide_slots = 1u | 1u << 5;
    b.game.set_table({b.instance(kCar, {0, 0, -500}, 6), b.instance(kTree, {0, 0, -600})});
    EXPECT_EQ(b.run(1).instances.size(), 5u);  // 4 car parts and the tree
}

// The same accumulators give {44, 0} in the step view of frame 1 but {44.5, 255.5} in a frozen
// view of it.
TEST(Pass, ReflectionScroll) {
    Bench b(1);
    b.build();
    synthetic::InstanceSpec s;
    s.model = kCar;
    s.position = {0, 0, -500};
    s.last = s.position;
    s.accumulators = {300.5f, 7.0f, -0.5f};
    s.parts.resize(1);
    b.game.set_table({b.game.add_instance(s)});
    EXPECT_EQ(b.run(1).instances[0].scroll, (std::array<float, 2>{44, 0}));
    DynamicsView frozen = b.view();
    frozen.frozen = 1;
    EXPECT_EQ(b.run(1, frozen).instances[0].scroll, (std::array<float, 2>{44.5f, 255.5f}));
}

// Moving 19 units teaches nothing. At step 3, 20 units with 256 more roll gives r. At step 4, 40
// units with the same 256 gives r / 2, blended as 0.3 new + 0.7 old. Roll changes of 14 and 130
// degrees (2048 units per turn) add no samples.
TEST(Pass, RollRates) {
    Bench b(1);
    b.build();
    // A wheel's roll is its part's first angle; 256 is 45 degrees.
    synthetic::InstanceSpec s;
    s.model = kCar;
    s.parts = {{{0, 0, 0}, {0, 0, 0}}};
    const uint32_t car = b.game.add_instance(s);
    b.game.set_table({car});
    auto step = [&](uint64_t frame, int32_t z, int32_t roll) {
        b.game.memory().put<int32_t>(car + 0x10, z);
        b.game.memory().put<int32_t>(car + 0x48, roll);
        b.run(frame);
    };
    step(1, 0, 0);
    step(2, 19, 256);  // 19 units: nothing learnt
    EXPECT_TRUE(b.set.roll_rates.empty());
    step(3, 39, 512);
    ASSERT_EQ(b.set.roll_rates.size(), 1u);
    const double r = (256 * kAngleUnit) / -20.0;
    EXPECT_NEAR(b.set.roll_rates.begin()->second, r, 1e-12);
    step(4, 79, 768);  // half the rate
    EXPECT_NEAR(b.set.roll_rates.begin()->second, 0.3 * r / 2 + 0.7 * r, 1e-12);
    step(5, 119, 768 + 14 * 2048 / 360);  // 14 degrees: no sample
    step(6, 159, 768 + 14 * 2048 / 360 + 130 * 2048 / 360);  // 130 degrees: none
    EXPECT_NEAR(b.set.roll_rates.begin()->second, 0.3 * r / 2 + 0.7 * r, 1e-12);
}

// Player index 2 points at a car record whose position value is 1499.9 or 1500 against the car at
// 0. Only the first finds the car, but both runs set tracked_step to frame 5.
TEST(Pass, FollowedCar) {
    for (const auto& [x, found] : {std::pair{1499.9f, true}, std::pair{1500.0f, false}}) {
        Bench b(1);
        b.build();
        const uint32_t car = b.instance(kCar, {0, 0, 0});
        b.game.set_table({car, b.instance(kTree, {0, 0, 1})});
        b.game.put_link<uint32_t>(kLinkPlayerIndex, 2);
        b.game.put_link(kLinkCarTable + 2 * kCarRecordSize + kCarPosition, x);
        b.run(5);
        EXPECT_EQ(b.set.tracked_key.has_value(), found) << x;
        EXPECT_EQ(b.set.tracked_step, 5u);
        if (found) {
            EXPECT_EQ(*b.set.tracked_key, car);
        }
    }
}

// With every log switch at its default, two steps and an in-between view write no lines, and the
// placed list for slot 0 stays empty.
TEST(Pass, NothingIsLoggedWhileTheSwitchesAreOff) {
    Bench b;
    b.build();
    b.log.lines.clear();
    b.game.set_table({b.instance(kCar, {0, 0, -500}), b.instance(kSmoke, {0, 0, -400})});
    b.run(1);
    b.run(2);
    b.between(2, 0.5f);
    EXPECT_TRUE(b.log.lines.empty());
    EXPECT_TRUE(b.set.placed[0].empty());
}

// Frame 1 falls inside the smoke log's 0–10 range. It logs one line per object, one draw line with
// t -1.000 because a step view has no t, and one visibility summary for slot 0.
TEST(Pass, LogsWhenAsked) {
    Bench b(1);
    b.build();
    b.log.lines.clear();
    b.options.smoke_log = std::pair<uint64_t, uint64_t>{0, 10};
    b.options.vis_log = true;
    b.game.set_table({b.instance(kCar, {0, 0, -500}), b.instance(kSmoke, {0, 0, -400})});
    b.run(1);
    EXPECT_EQ(b.log.starting_with("smoke log 1: car ").size(), 1u);
    EXPECT_EQ(b.log.starting_with("smoke log 1: ").size(), 2u);
    EXPECT_EQ(b.log.starting_with("smoke draw 1 t -1.000 ").size(), 1u);
    ASSERT_EQ(b.log.starting_with("native dyn: frame 1 slot 0 objects 2 ").size(), 1u);
}

}  // namespace
}  // namespace qv::dynamics
