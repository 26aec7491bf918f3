/*
 * Unit tests for the depth-tag helpers, run on local values with no guest machine. They check
 * prefix matching in kind_for_type_name, kind_name, and how build_kind_map settles repeated
 * addresses. They also check the counter arithmetic of begin_object and begin_part, and
 * plane_from_points: an exact fit, the collinear fallback, the limits on vertex count, and
 * describe's formatting.
 */
#include "glide/depth.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace qv::depth {
namespace {

TEST(DepthKinds, ByTypeName) {
    struct Case {
        const char* name;
        std::optional<ObjectKind> kind;
    } cases[] = {
        {"auto1", ObjectKind::Car},      {"auto4", ObjectKind::Car},        {"autobahn", ObjectKind::Car},
        {"fauto1", ObjectKind::Wheel},   {"rauto3", ObjectKind::Wheel},     {"MV_mauto", ObjectKind::Wheel},
        {"ashadow2", ObjectKind::Shadow}, {"asmoke", ObjectKind::Smoke},     {"a2smoke", ObjectKind::Smoke},
        {"aztri", ObjectKind::Marks},    {"az1tri", ObjectKind::Marks},     {"aut", std::nullopt},
        {"tree", std::nullopt},          {"mv_mauto", std::nullopt},        {"", std::nullopt},
    };
    // Matching is by case-sensitive prefix: "autobahn" is a Car, while "aut" is too short and
    // "mv_mauto" has the wrong case.
    for (const auto& c : cases) EXPECT_EQ(kind_for_type_name(c.name), c.kind) << c.name;
    EXPECT_EQ(kind_name(0), "Scenery");
    EXPECT_EQ(kind_name(5), "Marks");
    EXPECT_EQ(kind_name(6), "?");
}

TEST(DepthKinds, MapKeepsTheLaterEntryOfAnAddress) {
    KindMap map;
    const ObjectEntry entries[] = {{"auto1", 0x100}, {"tree", 0x200}, {"asmoke", 0x100}, {"aztri", 0x300}};
    build_kind_map(map, entries);
    // "tree" has no kind, so only 0x100 and 0x300 are present.
    EXPECT_EQ(map.kinds.size(), 2u);
    EXPECT_EQ(map.kinds.at(0x100), ObjectKind::Smoke);
    EXPECT_EQ(map.kinds.at(0x300), ObjectKind::Marks);
    EXPECT_FALSE(map.kinds.contains(0x200));
}

TEST(DepthTags, RunningIdsAndCarParts) {
    Tags t;
    begin_object(t, ObjectKind::Scenery);
    EXPECT_EQ(t.object_counter, 1);
    for (int i = 1; i <= 127; ++i) {
        begin_part(t, true);
        ASSERT_EQ(t.part_id, i);
    }
    begin_part(t, true);
    EXPECT_EQ(t.part_id, 1);  // after 127 comes 1, never 0 or 128
    EXPECT_EQ(t.tag(), 0x0001);

    begin_object(t, ObjectKind::Car);
    EXPECT_EQ(t.object_counter, 2);
    for (int i = 1; i <= 20; ++i) {
        begin_part(t, true);
        // At i = 16 the part counter wraps to 0, giving 0xA0.
        ASSERT_EQ(t.part_id, 0x80 | 2 << 4 | (i & 15));
    }
    // After 20 parts the part counter is 20 & 15 = 4.
    EXPECT_EQ(t.tag(), 0x0100 | 0x80 | 2 << 4 | 4);
    // Other objects before the 3D view is drawn get car-style ids too.
    begin_object(t, ObjectKind::Smoke);
    begin_part(t, false);
    EXPECT_EQ(t.part_id, 0x80 | 3 << 4 | 1);
    // The object counter wraps at 8.
    for (int i = 0; i < 5; ++i) begin_object(t, ObjectKind::Wheel);
    // The counter was 3; five more objects give 8 & 7 = 0.
    EXPECT_EQ(t.object_counter, 0);
    begin_part(t, true);
    // Wheel counts as a car part, so the id is 0x80 | 0 << 4 | 1 = 0x81.
    EXPECT_EQ(t.part_id, 0x81);
}

std::vector<PlanePoint> on_plane(std::vector<std::pair<float, float>> xy, double a, double b, double c) {
    std::vector<PlanePoint> out;
    // Each w lies exactly on the plane a·x + b·y + c.
    for (auto [x, y] : xy) out.push_back({x, y, a * x + b * y + c});
    return out;
}

TEST(DepthPlane, ThroughThePoints) {
    const auto pts = on_plane({{10, 10}, {110, 10}, {60, 90}, {20, 15}}, 0.5, 0.25, 3);
    const Plane p = plane_from_points(pts);
    ASSERT_TRUE(p.valid);
    EXPECT_NEAR(p.a, 0.5, 1e-6);
    EXPECT_NEAR(p.b, 0.25, 1e-6);
    EXPECT_NEAR(p.c, 3.0, 1e-5);
    // The bbox spans the minimum and maximum over all four points, including (20,15) inside it.
    EXPECT_EQ(p.bbox, (std::array<float, 4>{10, 10, 110, 90}));
}

TEST(DepthPlane, CollinearPointsGiveTheMeanDepth) {
    // From (0,0), the pair (10,10),(20,20.01) gives D = 20.01·10 − 20·10 = 0.1 < 0.5, so c = (1 +
    // 2 + 6) / 3.
    const std::vector<PlanePoint> pts{{0, 0, 1.0}, {10, 10, 2.0}, {20, 20.01f, 6.0}};
    const Plane p = plane_from_points(pts);
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.a, 0.0f);
    EXPECT_EQ(p.b, 0.0f);
    EXPECT_EQ(p.c, 3.0f);
}

TEST(DepthPlane, VertexCountsOutsideThreeToThirtyTwoAreUnknown) {
    EXPECT_FALSE(plane_from_points(on_plane({{0, 0}, {1, 1}}, 1, 1, 1)).valid);
    std::vector<std::pair<float, float>> many;
    // The points (i, i²) are not collinear: 33 of them are refused and 32 are accepted.
    for (int i = 0; i < 33; ++i) many.emplace_back(float(i), float(i * i));
    EXPECT_FALSE(plane_from_points(on_plane(many, 1, 1, 1)).valid);
    many.pop_back();
    EXPECT_TRUE(plane_from_points(on_plane(many, 1, 1, 1)).valid);
}

TEST(DepthPlane, Describe) {
    EXPECT_EQ(describe(Plane::unknown()), "Unknown");
    Plane p;
    p.valid = true;
    p.a = 0.5f;
    p.c = 1.0f;
    p.bbox = {0, 0, 10, 12.5f};
    // Whole numbers print with ".0" and 12.5 prints as is.
    EXPECT_EQ(describe(p), "Plane { a: 0.5, b: 0.0, c: 1.0, bbox: [0.0, 0.0, 10.0, 12.5] }");
}

}  // namespace
}  // namespace qv::depth
