/*
 * Tests the world reader against guest memory laid out by WorldBuilder. Each test adds models and
 * objects, calls finish(), then may overwrite words in that memory (a table pointer, a row slot, a
 * list count). It then wraps the memory in ReadableRanges and checks either what read_world and
 * the lower readers return or their exact error text. The lower readers are read_vertices,
 * read_polygon and read_polygon_set. Between them the tests cover the model table's end marker,
 * the grid's rows, the list and object caps, type names, vertex and polygon limits, and addresses
 * that are low or wrap around.
 */
#include "world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testworld.hpp"

namespace qv::world {
namespace {

using testworld::WorldBuilder;

// Makes a part with three vertices and one face over vertices 0, 1 and 2; every model in these
// tests is built from it.
testworld::Part triangle_part(std::string name = "apart") {
    return {std::move(name), {{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}, {{{0, 1, 2}, 0, 0}}, {}, true, {}};
}

TEST(WorldReader, ModelTableCases) {
    struct Case {
        const char* what;
        void (*setup)(WorldBuilder&);
        std::optional<std::string> error;  // "" = the table's address
        size_t models;
    };
    const Case cases[] = {
        {"first entry 0xFFFFFFFF", [](WorldBuilder&) {}, std::nullopt, 0},
        {"pointer below 0x10000", [](WorldBuilder& b) { b.memory().put_link_u32(kModelTablePointer, 0xF000); },
         "model table f000 unreadable", 0},
        {"table without end in a hole",
         [](WorldBuilder& b) {
             // An eight-byte region holds just two entries that both point at model 0, so the
             // reader finds no end marker before the region stops.
             const uint32_t t = b.isolated(8);
             b.memory().put(t, b.model_address(0));
             b.memory().put(t + 4, b.model_address(0));
             b.memory().put_link_u32(kModelTablePointer, t);
         },
         "", 0},
    };
    for (const auto& c : cases) {
        WorldBuilder b;
        // Only the empty-table case adds no model.
        if (std::string_view(c.what) != "first entry 0xFFFFFFFF") b.add_model({{triangle_part()}, -1, 0, {}});
        b.finish();
        // Runs after finish() so that it can overwrite what finish() wrote, such as the model
        // table pointer.
        c.setup(b);
        guestview::ReadableRanges r(b.memory());
        const auto w = read_world(r, true);
        if (c.error) {
            ASSERT_FALSE(w) << c.what;
            // The isolated table's address is only known at run time, so the expected text is
            // built from the pointer read back out of memory.
            const auto expected = c.error->empty()
                                      ? fmt::format("model table {:x} unreadable", *guestview::link_u32(b.memory(), kModelTablePointer))
                                      : *c.error;
            EXPECT_EQ(w.error(), expected) << c.what;
        } else {
            ASSERT_TRUE(w) << c.what << ": " << w.error();
            EXPECT_EQ(w->models.size(), c.models) << c.what;
        }
    }
}

TEST(WorldReader, ModelWithUnreadableBiasIsNotPresentAndKeepsIndices) {
    WorldBuilder b;
    b.add_model({{triangle_part()}, -1, 0, {}});
    b.finish();
    // Model 1: a record whose +196 word lies past the end of its region.
    const uint32_t rec = b.isolated(0x10000) + 0x10000 - 196;
    const uint32_t t = b.alloc(12);
    b.memory().put(t, rec);
    b.memory().put(t + 4, b.model_address(0));
    // The end marker follows the two entries, so the table lists exactly two models.
    b.memory().put(t + 8, 0xFFFFFFFFu);
    b.memory().put_link_u32(kModelTablePointer, t);
    guestview::ReadableRanges r(b.memory());
    const auto w = read_world(r, false);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->models.size(), 2u);
    EXPECT_FALSE(w->models[0].present);
    EXPECT_EQ(w->models[0].index, 0u);
    EXPECT_TRUE(w->models[1].present);
    EXPECT_EQ(w->models[1].index, 1u);
}

TEST(WorldReader, GridCases) {
    WorldBuilder b;
    const uint32_t m = b.add_model({{triangle_part()}, -1, 0, {}});
    b.add_object(3, 0, 0, {m, 0, {1, 2, 3}, {}, 0});
    b.add_object(3, 150, 1, {m, 0, {4, 5, 6}, {}, 0});
    b.add_object(4, 5, 1, {m, 0, {7, 8, 9}, {}, 0});
    b.add_type_object("auto", {m, 0, {}, {}, 0});
    b.finish();
    {
        // Row 3's cell slots end at column 100: the row is moved to a region of 400 bytes.
        const uint32_t row = b.isolated(400);
        for (uint32_t c = 0; c < 100; ++c) b.memory().put(row + 4 * c, 0xFFFFFFFFu);
        // Column 0 keeps its cell.
        uint32_t cell0;
        // Copies the original row's slot for column 0, so that cell (3, 0) survives the move.
        b.memory().read(b.row(3), std::as_writable_bytes(std::span(&cell0, 1)));
        b.memory().put(row, cell0);
        // Row slots are four bytes each, so row 3's slot is at 3 * 4 = 12 bytes into the row
        // table.
        b.memory().put(b.row_table() + 12, row);
    }
    guestview::ReadableRanges r(b.memory());
    const auto w = read_world(r, true);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(w->cells.size(), 2u);  // (3, 0) and (4, 5); (3, 150) lies past the break
    EXPECT_EQ(w->cells[0].row, 3);
    EXPECT_EQ(w->cells[0].column, 0);
    EXPECT_EQ(w->cells[1].row, 4);
    // Two objects come from the cells that are still reached; the third is the type object "auto".
    ASSERT_EQ(w->objects.size(), 3u);
    EXPECT_TRUE(w->objects[0].source.from_cell);
    EXPECT_EQ(w->objects[0].position, (std::array<int32_t, 3>{1, 2, 3}));
    EXPECT_EQ(w->objects[1].position, (std::array<int32_t, 3>{7, 8, 9}));
    EXPECT_FALSE(w->objects[2].source.from_cell);
    EXPECT_EQ(w->objects[2].name, "auto");
    EXPECT_TRUE(w->objects[2].type_record.has_value());

    guestview::ReadableRanges r2(b.memory());
    // With false, no grid cells are read, and only the type object is left.
    const auto rowless = read_world(r2, false);
    ASSERT_TRUE(rowless);
    EXPECT_TRUE(rowless->cells.empty());
    ASSERT_EQ(rowless->objects.size(), 1u);
}

TEST(WorldReader, ListCounts) {
    struct Case {
        uint32_t count;
        size_t objects;
    };
    for (const auto c : {Case{0, 0}, Case{100000, 100000}, Case{100001, 0}}) {
        WorldBuilder b;
        const uint32_t m = b.add_model({{triangle_part()}, -1, 0, {}});
        b.add_object(0, 0, 0, {m, 0, {}, {}, 0});
        b.finish();
        uint32_t row, cell;
        b.memory().read(b.row_table(), std::as_writable_bytes(std::span(&row, 1)));
        b.memory().read(row, std::as_writable_bytes(std::span(&cell, 1)));
        // Leaves room for 100001 entries of 64 bytes, so that every count below points at readable
        // memory.
        const uint32_t list = b.alloc(64 * 100001);
        // The cell's first word points at its object list, and the word at +20 is its count, which
        // replaces the builder's.
        b.memory().put(cell, list);
        b.memory().put(cell + 20, c.count);
        guestview::ReadableRanges r(b.memory());
        const auto w = read_world(r, true);
        ASSERT_TRUE(w) << w.error();
        // A count of 100000 is read in full, while 100001 yields no objects; the cell is still
        // listed either way.
        EXPECT_EQ(w->objects.size(), c.objects) << c.count;
        EXPECT_EQ(w->cells.size(), 1u);
    }
}

TEST(WorldReader, ObjectBudgetRefusesAGarbageGrid) {
    WorldBuilder b;
    const uint32_t m = b.add_model({{triangle_part()}, -1, 0, {}});
    for (uint16_t c = 0; c < 20; ++c) b.add_object(0, c, 0, {m, 0, {}, {}, 0});
    b.finish();
    // A budget of 10 objects against the 20 in row 0 makes the whole read fail rather than cut the
    // list short.
    guestview::ReadableRanges r(b.memory(), {.objects = 10});
    const auto w = read_world(r, true);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "the world holds more than 10 objects");
}

TEST(WorldReader, TypeEntries) {
    WorldBuilder b;
    const uint32_t m = b.add_model({{triangle_part()}, -1, 0, {}});
    b.add_type_object("ashadow1", {m, 0, {}, {}, 0}, false);  // eight bytes, no NUL
    b.add_type_object(std::string("a\x7F\x80z", 4), {m, 0, {}, {}, 0});
    b.finish();
    guestview::ReadableRanges r(b.memory());
    const auto w = read_world(r, false);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->objects.size(), 2u);
    EXPECT_EQ(w->objects[0].name, "ashadow1");
    // A name that has no terminating NUL gets no type record.
    EXPECT_FALSE(w->objects[0].type_record);
    // The bytes 0x7F and 0x80 each become '?'.
    EXPECT_EQ(w->objects[1].name, "a??z");
}

TEST(WorldReader, VertexLists) {
    struct Case {
        uint32_t records;  // before the end record; 0xFFFFFFFF: no end record at all
        bool end_record;
        std::optional<size_t> result;
    };
    // With records of 6 bytes, 8191 records plus the end record need 49152 bytes. That list is
    // accepted; 8192 records, or a list with no end record, is refused.
    for (const auto c : {Case{0, true, 0}, Case{8191, true, 8191}, Case{8192, true, std::nullopt}, Case{5, false, std::nullopt}}) {
        WorldBuilder b;
        const uint32_t size = 6 * (c.records + (c.end_record ? 1 : 0));
        const uint32_t at = b.isolated(size);
        // Masking with 0x3FFF keeps every record's first word away from the 0x7FFF end value.
        for (uint32_t k = 0; k < c.records; ++k) b.memory().put(at + 6 * k, static_cast<int16_t>(k & 0x3FFF));
        if (c.end_record) b.memory().put(at + 6 * c.records, uint16_t{0x7FFF});
        guestview::ReadableRanges r(b.memory());
        const auto v = read_vertices(r, at);
        ASSERT_EQ(v.has_value(), c.result.has_value()) << c.records;
        if (v) {
            EXPECT_EQ(v->size(), *c.result);
        }
    }
}

TEST(WorldReader, PolygonsAndOrders) {
    WorldBuilder b;
    const uint32_t a = b.isolated(0x1000);
    auto polygon = [&](uint32_t at, uint16_t count) {
        b.memory().put(at + 4, int16_t{-32});
        b.memory().put(at + 6, count);
        // A polygon's material offset sits at +4, its count at +6 and its two-byte vertex offsets
        // from +8; at most 64 are written, even when the count is 65.
        for (uint16_t k = 0; k < count && k < 64; ++k) b.memory().put(at + 8 + 2 * k, static_cast<uint16_t>(6 * k));
    };
    polygon(a + 0x100, 65);
    polygon(a + 0x200, 1);
    polygon(a + 0x300, 64);
    guestview::ReadableRanges r(b.memory());
    // A count of 65 is refused, while counts of 1 and 64 are read.
    EXPECT_FALSE(read_polygon(r, a + 0x100));
    ASSERT_TRUE(read_polygon(r, a + 0x200));
    EXPECT_EQ(read_polygon(r, a + 0x300)->vertex_offsets.size(), 64u);
    EXPECT_EQ(read_polygon(r, a + 0x300)->material_offset, -32);

    PartData part;
    part.address = a;
    // Order 0 at +0x800 names 0x100 and 0x200; order 1 at +0x810 is empty; the rest at +0x820 name 0x300.
    b.memory().put(a + 0x800, int16_t{0x100});
    b.memory().put(a + 0x802, int16_t{0x200});
    b.memory().put(a + 0x820, int16_t{0x300});
    // -1 ends the list of polygon offsets at +0x820.
    b.memory().put(a + 0x822, int16_t{-1});
    part.orders.fill(0x820);
    part.orders[0] = 0x800;
    part.orders[1] = 0x810;
    const auto set = read_polygon_set(r, part);
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->all_orders_equal);
    // The polygons come back as absolute addresses, the part's address plus each offset, each one
    // listed once.
    EXPECT_EQ(set->polygons, (std::set<uint32_t>{a + 0x100, a + 0x200, a + 0x300}));
    part.orders.fill(0x810);
    EXPECT_TRUE(read_polygon_set(r, part)->all_orders_equal);
    EXPECT_TRUE(read_polygon_set(r, part)->polygons.empty());
    // Only one byte is left before the region's end, so a two-byte entry cannot be read and the
    // whole set fails.
    part.orders[5] = 0x1000 - 1;  // the entry straddles the region's end
    EXPECT_FALSE(read_polygon_set(r, part));
}

TEST(WorldReader, GuardRefusesWrapAndLowAddresses) {
    WorldBuilder b;
    guestview::ReadableRanges r(b.memory());
    // 0xFFFF lies below 0x10000, and 0xFFFFFFFE + 4 wraps past the end of the 32-bit range; both
    // are refused.
    EXPECT_FALSE(r.covers(0xFFFF, 1));
    EXPECT_FALSE(r.covers(0xFFFFFFFEu, 4));
    EXPECT_FALSE(read_vertices(r, 0xFFFFFFFEu));
    PartData p;
    p.address = 0xFFFFFFF0u;
    EXPECT_FALSE(read_polygon_set(r, p));
    EXPECT_FALSE(read_part_data(r, 0xFFFFFFF0u));
    // Space and '~' are kept, while 0x7F and 0x80 become '?'.
    EXPECT_EQ(printable_ascii(std::vector<uint8_t>{'a', 0x7F, 0x80, ' ', '~'}), "a?? ~");
}

}  // namespace
}  // namespace qv::world
