/*
 * Tests the car-model analysis and the car probe through the synthetic bench. Each test builds a
 * car of model 6 from one part, puts its instances in the game's table and runs the pass for some
 * frames. It then checks the log lines that start with a fixed prefix. The analysis tests vary the
 * info level. The probe tests vary the instance's angles, the view slot and the eye distance.
 */
#include "analysis.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pass_fixture.hpp"

namespace qv::dynamics {
namespace {

using synthetic::PartSpec;
using synthetic::PolygonSpec;

// A car of one part: an opaque body square at z = 0 facing +z, glass 10 units behind it, glass
// 41 units behind it, glass lying on it, and a dark flat triangle whose winding faces its normal.
PartSpec car_part() {
    PartSpec p;
    p.vertices = {{-100, -100, 0}, {100, -100, 0}, {100, 100, 0}, {-100, 100, 0},  // body
                  {-10, -10, -10}, {10, -10, -10}, {0, 10, -10},                    // glass 1
                  {-10, -10, -41}, {10, -10, -41}, {0, 10, -41},                    // glass 2
                  {-10, -10, 0},   {10, -10, 0},   {0, 10, 0},                      // glass 3
                  {-10, -10, 50},  {10, -10, 50},  {0, 20, 50}};                    // dark flat
    // The glass and the body carry the back normal and the dark triangle the front one, so only
    // the dark triangle's counter-clockwise winding (seen from +z) agrees with its normal.
    const std::array<int32_t, 3> back{0, 0, -16384}, front{0, 0, 16384};
    // Each entry gives the vertex indices, the mode (0 body, 6 glass, 2 flat), the colour and the
    // normal; the dark triangle's colour 0x0000 gives the black colour that marks it dark.
    p.polygons = {{{0, 1, 2, 3}, 0, 0xFFFF, back},
                  {{4, 5, 6}, 6, 0, back},
                  {{7, 8, 9}, 6, 0, back},
                  {{10, 11, 12}, 6, 0, back},
                  {{13, 14, 15}, 2, 0x0000, front}};
    return p;
}

TEST(Analysis, GlassWindingAndDarkPolygons) {
    testing::Bench b(1);
    const PartSpec part = car_part();
    b.add("auto2", 6, {200, {{part, std::nullopt, std::nullopt}}});
    b.build();
    b.options.info = 2;
    const uint32_t car = b.instance(6, {0, 0, -500});
    // Only the first table entry carries the 0x40000000 flag, yet the expected lines still name
    // that car; the second instance at -900 adds no lines, since the analysis runs once per model.
    b.game.set_table({car | 0x40000000u, b.instance(6, {0, 0, -900})});  // not drawn: analysed all the same
    b.log.lines.clear();
    b.run(1);
    // A model already in seen_cars is not analysed again, so the line count stays at six after
    // this step.
    b.run(2);  // a second step: nothing more
    const auto lines = b.log.starting_with("native dynamics: model 6");
    const uint32_t records = b.set.model(6)->slots[0].part[0];
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], fmt::format("native dynamics: model 6 first seen at game frame 1, instance {:#x}", car));
    // Glass 1 lies 10 units behind the body and counts as within 40. Glass 2 at 41 units does not,
    // and glass 3 at z = 0 counts as lying on it.
    EXPECT_EQ(lines[1], "native dynamics: model 6 glass analysis: 3 blended polygons, 1 with an opaque surface of the car "
                        "within 40 units in front, 1 lying on one; largest [10.00, 0.00]");
    // The centre is the vertex mean: y = (-10 - 10 + 10) / 3 = -3.33, shown as -3. The back normal
    // negated gives facing +z.
    EXPECT_EQ(lines[2], "native dynamics: model 6   glass in slot 0 (3 vertices, centre [0, -3, -10], facing [-0.00, -0.00, "
                        "1.00]): an opaque surface (slot 0 mode 0) up to 10.00 units in front");
    // Only the dark triangle is listed: its winding and its front normal both point to +z, so
    // their dot product is 1.00.
    EXPECT_EQ(lines[3], "native dynamics: model 6 polygons whose winding does not face away from their record normal: 1");
    EXPECT_TRUE(lines[4].starts_with("native dynamics: model 6   slot 0 mode 2 record 0x")) << lines[4];
    EXPECT_TRUE(lines[4].ends_with("(3 vertices, centre [0, 0, 50]): winding . normal 1.00")) << lines[4];
    EXPECT_TRUE(lines[5].starts_with("native dynamics: model 6 dark flat polygon slot 0 record 0x")) << lines[5];
    EXPECT_TRUE(lines[5].ends_with("colour [0, 0, 0] centre [0, 0, 50] facing [-0.00, -0.00, -1.00] (3 vertices)")) << lines[5];
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_GT(records, 0u);
    EXPECT_EQ(b.set.seen_cars, std::vector<uint32_t>{6});
}

// At info level 1 neither the analysis lines appear nor is the model marked as seen.
TEST(Analysis, OnlyFromTwoOn) {
    testing::Bench b(1);
    b.add("auto2", 6, {200, {{car_part(), std::nullopt, std::nullopt}}});
    b.build();
    b.options.info = 1;
    b.game.set_table({b.instance(6, {0, 0, -500})});
    b.log.lines.clear();
    b.run(1);
    EXPECT_TRUE(b.log.starting_with("native dynamics: model").empty());
    EXPECT_TRUE(b.set.seen_cars.empty());
}

// A bench with one car 1000 units along +z, one part pose, and probe frame 7; the constructor
// clears the log so tests see only probe output.
struct Probed : testing::Bench {
    uint32_t car = 0;
    explicit Probed(std::array<int32_t, 3> angles = {}) : Bench(1) {
        add("auto2", 6, {200, {{car_part(), std::nullopt, std::nullopt}}});
        build();
        synthetic::InstanceSpec s;
        s.model = 6;
        s.position = {0, 0, 1000};
        s.angles = angles;
        s.parts.resize(1);
        car = game.add_instance(s);
        game.set_table({car});
        options.probe = 7;
        log.lines.clear();
    }
};

TEST(CarProbe, InBox) {
    Probed p;
    // The box's centre lies off the body square's diagonal, so exactly one of its two triangles
    // covers it.
    p.options.probe_box = std::array<double, 4>{316, 232, 326, 246};  // centre (321, 239): off the body's diagonal
    p.run(6);
    EXPECT_TRUE(p.log.lines.empty());
    p.run(7);
    const auto head = p.log.starting_with("native probe frame 7: car");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0], fmt::format("native probe frame 7: car instance {:#x} model 6 drawn true at 1000 units", p.car));
    const auto in_box = p.log.starting_with("native probe frame 7:   in box: ");
    // The second body triangle is missing from the list because the box centre falls outside it.
    ASSERT_EQ(in_box.size(), 5u);  // the body's first triangle, the three glasses, the dark triangle
    EXPECT_TRUE(in_box[0].starts_with("native probe frame 7:   in box: slot 0 mode 0 record 0x")) << in_box[0];
    EXPECT_TRUE(in_box[0].ends_with(" triangle 0: cross 2621 depth 1000 corners [[294, 214], [346, 214], [346, 266]]"))
        << in_box[0];
}

// Turning the instance flips the screen winding: the first triangle's cross goes from 2621 in
// InBox to -2621 here, with its corners mirrored left for right.
TEST(CarProbe, TurnedAwayTriangles) {
    Probed p({0, 1024, 0});
    p.run(7);
    const auto lines = p.log.starting_with("native probe frame 7:   slot ");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[0].ends_with(" triangle 0: screen cross -2621 (first triangle -2621), corners [[346, 214], [294, 214], [294, 266]]"))
        << lines[0];
    // Another view slot, or a car farther than 3000 units, is not probed.
    p.log.lines.clear();
    DynamicsView mirror = p.view();
    mirror.slot = 2;
    mirror.mirror = 1;
    p.run(7, mirror);
    DynamicsView far = p.view();
    // Eye at -2000.5 puts the car 3000.5 units away, just past the 3000 limit, so nothing is
    // logged.
    far.view.eye = {0, 0, -2000.5};
    p.run(7, far);
    EXPECT_TRUE(p.log.lines.empty());
    // At exactly 3000 units the car is probed again, so the limit includes its bound.
    far.view.eye = {0, 0, -2000};
    p.run(7, far);
    EXPECT_EQ(p.log.starting_with("native probe frame 7: car").size(), 1u);
}

}  // namespace
}  // namespace qv::dynamics
