/*
 * Fills a WorldBuilder with a small fixed world and records its model indices and camera address
 * in SmallWorld. build optionally writes the sine table, allocates the camera, adds the models and
 * objects, and calls finish(). Only after that does it patch the visibility list of cell
 * (128,129), reaching the cell through the row table read back from memory.
 */
#include "smallworld.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "world.hpp"

namespace qv::smallworld {

void write_sine_table(testworld::WorldBuilder& b) {
    auto& m = b.memory();
    // 2048 entries of 8 bytes each: the sine at +0 and the cosine at +4, each a 16-bit
    // two's-complement value zero-extended to a 32-bit word. At i = 512 the angle is pi/2, giving
    // 32767 and 0.
    for (uint32_t i = 0; i < 2048; ++i) {
        const double a = i * 2 * std::numbers::pi / 2048;
        const auto s = static_cast<int16_t>(std::lround(std::sin(a) * 32767));
        const auto c = static_cast<int16_t>(std::lround(std::cos(a) * 32767));
        m.put_link_u32(world::kSineTable + 8 * i, static_cast<uint16_t>(s));
        m.put_link_u32(world::kSineTable + 8 * i + 4, static_cast<uint16_t>(c));
    }
}

void build(SmallWorld& w, bool true_sines) {
    using testworld::Part;
    auto& b = w.builder;
    if (true_sines) write_sine_table(b);
    auto& m = b.memory();
    // A camera structure with room for its matrix (+72 .. +104).
    w.camera = b.alloc(128);
    m.put_link_u32(world::kCameraPointer, w.camera);

    Part tile{"aground", {{0, 0, 0}, {1024, 0, 0}, {1024, 0, 1024}, {0, 0, 1024}}, {{{0, 1, 2, 3}, 0, 0}}, {}, true, {}};
    w.ground = b.add_model({{tile}, -1, 0, {}});
    Part box{"abox12",
             {{0, 0, 0}, {200, 0, 0}, {200, 0, 200}, {0, 0, 200}, {0, 100, 0}, {200, 100, 0}, {200, 100, 200}, {0, 100, 200}},
             {{{0, 1, 5, 4}, 0, 0}, {{1, 2, 6, 5}, 0, 0}, {{2, 3, 7, 6}, 0, 0}, {{3, 0, 4, 7}, 0, 0}, {{4, 5, 6, 7}, 0, 0}},
             {},
             true,
             {}};
    w.box = b.add_model({{box}, -1, 0, {}});
    b.add_object(128, 128, 0, {w.ground, 0, {0, 0, 0}, {}, 0});
    b.add_object(128, 129, 0, {w.ground, 0, {1024, 0, 0}, {}, 0});
    b.add_object(128, 128, 1, {w.box, 0, {300, 0, 300}, {}, 7});
    b.add_object(128, 129, 1, {w.box, 0x8000, {1400, 3000, 300}, {0, 0, 0}, 0});
    b.add_object(128, 129, 1, {7, 0, {0, 0, 0}, {}, 0});
    b.add_type_object("auto1", {w.box, 0, {500, 0, 500}, {}, 0});
    b.finish();
    // Cell (128,129) is a track cell whose visibility list names itself and (128,128).
    std::array<std::byte, 4> word;
    m.read(b.row(128) + 4 * 129, word);
    uint32_t track;
    // The row table's word for column 129 is the address of that cell's structure.
    std::memcpy(&track, word.data(), 4);
    const uint32_t list = b.alloc(8);
    // Each list entry packs row << 16 | column. The list pointer goes at +16 of the cell and its
    // length, 2, at +36.
    m.put(list, uint32_t{128u << 16 | 129u});
    m.put(list + 4, uint32_t{128u << 16 | 128u});
    m.put(track + 16, list);
    m.put(track + 36, uint32_t{2});
}

}  // namespace qv::smallworld
