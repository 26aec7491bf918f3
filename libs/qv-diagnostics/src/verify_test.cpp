#include "verify.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "smallworld.hpp"

namespace qv::verify {
namespace {

// The small world exported, and the engine's state for one part of one of its objects, the
// engine's view-space vertices computed from our own placement.
struct Engine {
    smallworld::SmallWorld sw;
    world::GameWorld world;
    VerifyState state;

    Engine() {
        smallworld::build(sw, false);
        guestview::ReadableRanges ranges(sw.builder.memory());
        world = *world::read_world(ranges, true);
        state = start(world.objects);
        auto& m = sw.builder.memory();
        // The camera: a quarter turn about z (exact in 2.14), the eye at (100, 200, 300).
        const int32_t matrix[9] = {0, 16384, 0, -16384, 0, 0, 0, 0, 16384};
        for (uint32_t k = 0; k < 9; ++k) m.put(sw.camera + kCameraMatrixOffset + 4 * k, matrix[k]);
        m.put_link_u32(kEyeLink, 100);
        m.put_link_u32(kEyeLink + 4, 200);
        m.put_link_u32(kEyeLink + 8, 300);
    }

    // Sets the engine's state to part 0 of object n and writes its view-space vertices.
    void draw(size_t n, uint32_t index = 0, uint16_t part = 0) {
        auto& m = sw.builder.memory();
        const auto& o = world.objects[n];
        const auto& model = world.models[o.model];
        const uint32_t part_address = model.address + model.slots[0][0];
        const auto& pd = *world.parts.at(part_address);
        m.put_link_u32(kObjectLink, o.address | 0x40000000u);
        m.put_link_u32(kModelDataLink, model.address);
        m.put_link_u32(kPartWordLink, part_address);
        m.put_link_u32(kVertexListLink, model.address + pd.vertex_offset);
        m.put_link_u32(kPartIndexLink, index);
        m.put(*m.link_to_host(kPartTableLink) + 4 * index, part);
        guestview::ReadableRanges ranges(m);
        const auto place = *placement::place_part(world, ranges, o, 0);
        const auto verts = *world::read_vertices(ranges, model.address + pd.vertex_offset);
        const double c[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
        const double eye[3] = {100, 200, 300};
        for (size_t k = 0; k < verts.size(); ++k) {
            const auto w = place.apply(verts[k].x, verts[k].y, verts[k].z);
            for (int j = 0; j < 3; ++j) {
                double p = 0;
                for (int i = 0; i < 3; ++i) p += (w[i] - eye[i]) * c[i][j];
                m.put(*m.link_to_host(kViewVerticesLink) + 12 * static_cast<uint32_t>(k) + 4 * j, static_cast<int32_t>(std::lround(p)));
            }
        }
    }
    void perturb(uint32_t vertex, int axis, int32_t by) {
        auto& m = sw.builder.memory();
        const uint32_t at = *m.link_to_host(kViewVerticesLink) + 12 * vertex + 4 * axis;
        std::array<std::byte, 4> b;
        m.read(at, b);
        int32_t v;
        std::memcpy(&v, b.data(), 4);
        m.put(at, v + by);
    }
    void hook() {
        guestview::ReadableRanges ranges(sw.builder.memory());
        on_part(state, &world, ranges);
    }
};

TEST(VerifyTest, OurOwnPlacementGivesZeroErrors) {
    Engine e;
    for (size_t n : {0, 1, 2, 5}) {
        e.draw(n);
        e.hook();
    }
    const auto text = report(e.state);
    EXPECT_EQ(e.state.max_error, 0.0) << text;
    EXPECT_EQ(e.state.parts, 4u);
    EXPECT_EQ(e.state.vertices, 4u + 4 + 8 + 8);
    EXPECT_TRUE(text.starts_with("verification: 4 parts, 24 vertices compared, 0 parts of instances not in the export\n"
                                 "max |error| 0.000 units (largest per-axis difference of a vertex, modulo 2^18), max relative error "
                                 "0.000000 (error / view distance)\n"
                                 "vertices the engine misplaced by a multiple of 2^18 (its 32-bit overflow in 79638): 0\n"
                                 "  car         : 1 parts, 8 vertices, max error 0.000, max relative 0.000000\n"
                                 "  cell list 0 : 2 parts, 8 vertices, max error 0.000, max relative 0.000000\n"
                                 "  cell list 1 : 1 parts, 8 vertices, max error 0.000, max relative 0.000000\n"))
        << text;
    EXPECT_NE(text.find("distinct (object, part) pairs compared: 4; world objects compared: 3 of 5\n"
                        "objects drawn with a position, angles, model or flags different from the dump's: 0 {}\n"),
              std::string::npos)
        << text;
}

TEST(VerifyTest, APerturbedVertexAndAnOverflowedOne) {
    Engine e;
    e.draw(1);
    e.perturb(3, 0, 5);            // a true error of 5 units
    e.perturb(6, 1, 262144 + 2);   // the engine's overflow, plus 2
    e.hook();
    const auto text = report(e.state);
    const auto& o = e.world.objects[1];
    const auto& model = e.world.models[o.model];
    // With the eye at (100, 200, 300) and the quarter turn, vertex v of the box at (300, 0, 300) is
    // at (200 - v.y, 200 + v.x, v.z) in view space: vertex 3 at (200, 200, 200) is off by 5 in x
    // (distance 349.32...), vertex 6 at (100, 400, 200) by 2^18 + 2 in y (true distance 458.25...).
    const std::string expected = fmt::format(
        "verification: 1 parts, 8 vertices compared, 0 parts of instances not in the export\n"
        "max |error| 5.000 units (largest per-axis difference of a vertex, modulo 2^18), max relative error 0.014313 (error / view "
        "distance)\n"
        "vertices the engine misplaced by a multiple of 2^18 (its 32-bit overflow in 79638): 1, the nearest at a true view distance "
        "of 458.257569495584\n"
        "  cell list 1 : 1 parts, 8 vertices, max error 5.000, max relative 0.014313\n"
        "  view distance     100 ..    1000: 7 vertices, max error 5.000\n"
        "  view distance  100000 .. 1000000: 1 vertices, max error 2.000\n"
        "distinct (object, part) pairs compared: 1; world objects compared: 1 of 5\n"
        "objects drawn with a position, angles, model or flags different from the dump's: 0 {{}}\n"
        "Cell {{ row: 128, col: 128, list: 1, index: 0 }}  m1 part 0 ({:#x}): 8 vertices, max error 5.00 at view distance "
        "349.3207694941714 (vertex 3), mean 0.88\n",
        model.address + model.slots[0][0]);
    EXPECT_EQ(text, expected);
}

TEST(VerifyTest, GarbageFromTheEngineGivesNotes) {
    Engine e;
    // An index far past the part table: a note, nothing compared.
    e.draw(1, 0x40000000);
    e.hook();
    // A part number that is no slot.
    e.draw(1, 1, 13);
    e.hook();
    // Unknown instances: counted, the first 20 noted.
    e.sw.builder.memory().put_link_u32(kObjectLink, 0x1234);
    for (int i = 0; i < 21; ++i) e.hook();
    EXPECT_EQ(e.state.parts, 0u);
    EXPECT_EQ(e.state.unknown_parts, 21u);
    ASSERT_EQ(e.state.notes.size(), 22u);
    EXPECT_EQ(e.state.notes[0], "engine state: part index 0x40000000 names no readable entry of the part table");
    EXPECT_EQ(e.state.notes[1], "Cell { row: 128, col: 128, list: 1, index: 0 } part 13: not a part slot");
    EXPECT_EQ(e.state.notes[2], fmt::format("unknown instance 0x1234 (model {:#x}) part 13", e.world.models[1].address));
    // The skip flag: nothing recorded.
    e.sw.builder.memory().put_link_u32(kSkipFlagLink, 1);
    e.hook();
    EXPECT_EQ(e.state.unknown_parts, 21u);
}

TEST(VerifyTest, NotesAreCappedAndChangedObjectsListed) {
    Engine e;
    e.draw(1);
    for (int i = 0; i < 450; ++i) e.hook();
    EXPECT_EQ(e.state.notes.size(), kMaxNotes);
    // No placement: the part's placement block offset points at nothing.
    const auto& o = e.world.objects[1];
    const auto& model = e.world.models[o.model];
    auto& m = e.sw.builder.memory();
    m.put(o.address + 4, uint32_t{0x10});  // the flags change
    m.put(model.address + model.slots[0][0] + 12, 0x7FFFFFF0u);
    e.hook();
    EXPECT_EQ(e.state.notes.size(), kMaxNotes);  // "no placement" notes are capped as well
    const auto text = report(e.state);
    EXPECT_NE(text.find("objects drawn with a position, angles, model or flags different from the dump's: 1 { cell list 1: 1}\n"
                        "  flags cell list 1: 1 objects, e.g. " +
                        fmt::format("{:#x}: 0x0 -> 0x10\n", o.address)),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace qv::verify
