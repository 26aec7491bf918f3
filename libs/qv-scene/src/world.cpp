/*
 * Reads the game's world out of guest memory into host records. read_world walks its tables in
 * order: sine table, clock and camera, model table, the cell grid and its object lists when asked,
 * the object-type list, and last the parts that the models' slots point to, each read once into a
 * map keyed by address. A failed read at a fixed link address is an error; data reached through
 * pointers goes through the ReadableRanges budget, where an unreadable model, object or part
 * becomes a placeholder, a dropped entry or an empty map value. The polygon, order and vertex
 * readers are separate calls over a part already read.
 */
#include "world.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qv::world {
namespace {

std::string link_error(uint32_t link) { return fmt::format("link address {:#x} is outside the image", link); }

// A NUL-ended name of at most `max` bytes.
template <size_t N>
std::string field_name(const std::array<uint8_t, N>& bytes) {
    // Stops at the first NUL or at the array's end, so a field filled without a NUL keeps all N
    // bytes.
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    return printable_ascii(std::span(bytes.begin(), end));
}

}  // namespace

std::string printable_ascii(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size());
    // One output character per input byte, so lengths match the raw field.
    for (uint8_t b : bytes) s.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '?');
    return s;
}

std::optional<WorldObject> read_cell(guestview::ReadableRanges& ranges, uint32_t address, ObjectSource source,
                                     std::string name, std::optional<uint32_t> type_record) {
    std::array<uint32_t, 9> w;
    // Nine words in one guarded read: model, flags, three position words, three angle words and
    // one more, 36 bytes in all; if any byte is unreadable the whole object is dropped.
    if (!ranges.read(address, std::as_writable_bytes(std::span(w)))) return std::nullopt;
    WorldObject o;
    o.type_record = type_record;
    o.name = std::move(name);
    o.source = source;
    o.address = address;
    o.model = w[0];
    o.flags = w[1];
    for (int i = 0; i < 3; ++i) {
        // Positions are reinterpreted as signed; angles stay raw words.
        o.position[i] = static_cast<int32_t>(w[2 + i]);
        o.angles[i] = w[5 + i];
    }
    o.word8 = w[8];
    return o;
}

std::optional<PartData> read_part_data(guestview::ReadableRanges& ranges, uint32_t a) {
    PartData p;
    p.address = a;
    // Header fields at 0, 4, 6, 8, 12 and 24 to 36 are read one by one, and a part missing any of
    // them is dropped.
    const auto w0 = ranges.read_u32(a);
    const auto w4 = ranges.read_u16(uint32_t(a + 4)), w6 = ranges.read_u16(uint32_t(a + 6)), w8 = ranges.read_u16(uint32_t(a + 8));
    const auto w12 = ranges.read_u32(uint32_t(a + 12)), w24 = ranges.read_u32(uint32_t(a + 24));
    const auto w28 = ranges.read_u32(uint32_t(a + 28)), w32 = ranges.read_u32(uint32_t(a + 32)), w36 = ranges.read_u32(uint32_t(a + 36));
    if (!w0 || !w4 || !w6 || !w8 || !w12 || !w24 || !w28 || !w32 || !w36) return std::nullopt;
    // The part spans 120 bytes: sixteen order offsets at 40 to 103 and a 16-byte name at 104. The
    // additions above wrap at 32 bits, so a part running past the top of the address space is
    // refused here even if those wrapped reads succeeded.
    if (uint64_t{a} + 120 > 0x100000000ull) return std::nullopt;
    if (!ranges.read(a + 40, std::as_writable_bytes(std::span(p.orders)))) return std::nullopt;
    std::array<uint8_t, 16> name;
    if (!ranges.read(a + 104, std::as_writable_bytes(std::span(name)))) return std::nullopt;
    p.word0 = *w0;
    p.word4 = *w4;
    p.word6 = *w6;
    p.word8 = *w8;
    p.placement_offset = *w12;
    p.word24 = *w24;
    p.vertex_offset = *w28;
    p.normal_offset = *w32;
    p.uv_offset = *w36;
    p.name = field_name(name);
    return p;
}

std::optional<GamePolygon> read_polygon(guestview::ReadableRanges& ranges, uint32_t a) {
    if (uint64_t{a} + 8 > 0x100000000ull) return std::nullopt;
    const auto count = ranges.read_u16(a + 6);
    // Header: material offset at +4, vertex count at +6, then count 16-bit vertex offsets from +8.
    // A count of 0 or above 64 is refused before any budget is spent.
    if (!count || *count == 0 || *count > kMaxPolygonVertices) return std::nullopt;
    // The polygon is charged before its offsets are read, so a later read failure still costs
    // budget.
    if (!ranges.take_polygons(1)) return std::nullopt;
    GamePolygon p;
    p.vertex_offsets.resize(*count);
    if (!ranges.read(a + 8, std::as_writable_bytes(std::span(p.vertex_offsets)))) return std::nullopt;
    const auto material = ranges.read_i16(a + 4);
    if (!material) return std::nullopt;
    p.material_offset = *material;
    return p;
}

// Each of the 16 orders is a list of 16-bit offsets from the part address, ending at the first
// entry of zero or below, or after 65536 entries.
std::optional<PolygonSet> read_polygon_set(guestview::ReadableRanges& ranges, const PartData& part) {
    PolygonSet result;
    std::set<uint32_t> first;
    for (int i = 0; i < 16; ++i) {
        std::set<uint32_t> order;
        const uint32_t start = part.address + part.orders[i];  // 32-bit, wrapping like the game's pointer
        for (uint32_t k = 0; k < kMaxOrderEntries; ++k) {
            // Each entry read, the terminator included, costs one unit of the order-entry budget.
            if (!ranges.take_order_entries(1)) return std::nullopt;
            const auto e = ranges.read_i16(static_cast<uint32_t>(start + 2u * k));
            if (!e) return std::nullopt;
            if (*e <= 0) break;
            order.insert(part.address + static_cast<uint32_t>(*e));
        }
        // Orders are compared as sets: list 0 holding 0x40 and 0x60 equals list 3 holding 0x60,
        // 0x40, 0x40. The polygons are the union of all 16 lists.
        if (i == 0) {
            first = order;
        } else if (order != first) {
            result.all_orders_equal = false;
        }
        result.polygons.insert(order.begin(), order.end());
    }
    return result;
}

// Six-byte records of x, y and z, ended by a record whose x is 0x7FFF; at most 8191 vertices come
// before it.
std::optional<std::vector<GameVertex>> read_vertices(guestview::ReadableRanges& ranges, uint32_t address) {
    std::vector<GameVertex> out;
    for (uint32_t k = 0; k <= kMaxVertices; ++k) {
        const uint64_t at = uint64_t{address} + 6ull * k;
        if (at + 2 > 0x100000000ull) return std::nullopt;
        const auto x = ranges.read_i16(static_cast<uint32_t>(at));
        if (!x) return std::nullopt;
        // The end record is neither stored nor charged.
        if (static_cast<uint16_t>(*x) == 0x7FFF) return out;
        if (k == kMaxVertices) return std::nullopt;  // 8192 records without the end record
        if (!ranges.take_vertices(1)) return std::nullopt;
        std::array<int16_t, 2> yz;
        if (!ranges.read(static_cast<uint32_t>(at + 2), std::as_writable_bytes(std::span(yz)))) return std::nullopt;
        out.push_back({*x, yz[0], yz[1]});
    }
    return std::nullopt;
}

std::expected<GameWorld, std::string> read_world(guestview::ReadableRanges& ranges, bool with_rows) {
    const guestview::GuestView& v = ranges.view();
    GameWorld world;

    // 1. Sine table.
    std::vector<uint32_t> sines(2 * 2048);
    // Each of the 2048 entries occupies two 32-bit words; only the low 16 bits of each are kept,
    // read as signed.
    if (!guestview::read_link(v, kSineTable, std::as_writable_bytes(std::span(sines)))) return std::unexpected(link_error(kSineTable));
    world.sine_table.reserve(2048);
    for (size_t i = 0; i < 2048; ++i) {
        world.sine_table.emplace_back(static_cast<int16_t>(sines[2 * i] & 0xFFFF), static_cast<int16_t>(sines[2 * i + 1] & 0xFFFF));
    }
    // 2. Clock; 3. camera.
    const auto clock = guestview::link_u32(v, kClock);
    if (!clock) return std::unexpected(link_error(kClock));
    world.clock = *clock;
    const auto camera = guestview::link_u32(v, kCameraPointer);
    if (!camera) return std::unexpected(link_error(kCameraPointer));
    // An unreadable camera yields zeros rather than an error.
    if (!ranges.read(*camera, std::as_writable_bytes(std::span(world.camera)))) world.camera = {0, 0, 0};

    // 4. Models.
    const auto table = guestview::link_u32(v, kModelTablePointer);
    if (!table) return std::unexpected(link_error(kModelTablePointer));
    // Models are listed until the 0xFFFFFFFF end word or 4096 entries; an unreadable table word
    // fails the whole read.
    for (uint32_t i = 0; i < kMaxModels; ++i) {
        const uint64_t entry_at = uint64_t{*table} + 4ull * i;
        const auto entry = entry_at < 0x100000000ull ? ranges.read_u32(static_cast<uint32_t>(entry_at)) : std::nullopt;
        if (!entry) return std::unexpected(fmt::format("model table {:x} unreadable", *table));
        if (*entry == 0xFFFFFFFFu) break;
        WorldModel m;
        m.index = i;
        m.address = *entry;
        const uint32_t a = *entry;
        const auto r = ranges.read_i32(a);
        const auto anim = ranges.read_i32(a + 16);
        const auto count = ranges.read_u32(a + 20);
        bool slots_ok = true;
        // Three levels of 13 slot words, 52 bytes each, fill bytes 24 to 179; with the block at
        // 180 and the 16-bit bias at 196, a model spans 198 bytes.
        for (int level = 0; level < 3 && slots_ok; ++level) {
            slots_ok = ranges.read(a + 24 + 52 * level, std::as_writable_bytes(std::span(m.slots[level])));
        }
        const auto block = ranges.read_u32(a + 180);
        const auto bias = ranges.read_i16(a + 196);
        if (r && anim && count && slots_ok && block && bias && uint64_t{a} + 198 <= 0x100000000ull) {
            m.present = true;
            m.r = *r;
            m.anim = *anim;
            m.part_count = *count;
            m.material_block = *block;
            m.bias = *bias;
        } else {
            // An unreadable model stays in the list, not present but with its index and address,
            // so models[i] still matches table entry i and the part map skips it.
            m = WorldModel{};
            m.index = i;
            m.address = a;
        }
        world.models.push_back(m);
    }

    // 5. Cells.
    if (with_rows) {
        const auto rows = guestview::link_u32(v, kRowTablePointer);
        if (!rows) return std::unexpected(link_error(kRowTablePointer));
        for (uint32_t r = 0; r < kGridSide; ++r) {
            const uint64_t row_at = uint64_t{*rows} + 4ull * r;
            const auto row = row_at < 0x100000000ull ? ranges.read_u32(static_cast<uint32_t>(row_at)) : std::nullopt;
            if (!row) return std::unexpected(fmt::format("row table {:x} unreadable", *rows));
            // A missing row is skipped, while an unreadable slot word ends only that row, keeping
            // the cells already read.
            if (*row == 0xFFFFFFFFu) continue;
            for (uint32_t c = 0; c < kGridSide; ++c) {
                const uint64_t slot_at = uint64_t{*row} + 4ull * c;
                const auto cell = slot_at < 0x100000000ull ? ranges.read_u32(static_cast<uint32_t>(slot_at)) : std::nullopt;
                if (!cell) break;
                if (*cell == 0xFFFFFFFFu) continue;
                WorldCell wc;
                wc.address = *cell;
                wc.row = static_cast<uint16_t>(r);
                wc.column = static_cast<uint16_t>(c);
                // Five list pointers at +0 and five counts at +20; an unreadable word, or one past
                // 4 GiB, reads as 0.
                for (uint32_t k = 0; k < 5; ++k) {
                    const uint64_t p = uint64_t{*cell} + 4ull * k, n = uint64_t{*cell} + 20 + 4ull * k;
                    wc.list_pointers[k] = p < 0x100000000ull ? ranges.read_u32(static_cast<uint32_t>(p)).value_or(0) : 0;
                    wc.counts[k] = n < 0x100000000ull ? ranges.read_u32(static_cast<uint32_t>(n)).value_or(0) : 0;
                }
                // Only lists 0 and 1 are read as objects; a count of 0 or above 100000 is ignored.
                for (uint8_t list = 0; list < 2; ++list) {
                    const uint32_t n = wc.counts[list];
                    if (n < 1 || n > kMaxListCount) continue;
                    // The whole count is charged before any object is read, and objects that fail
                    // to read are dropped but stay charged.
                    if (!ranges.take_objects(n)) return std::unexpected(ranges.error());
                    for (uint32_t k = 0; k < n; ++k) {
                        const uint64_t at = uint64_t{wc.list_pointers[list]} + uint64_t{kObjectStride} * k;
                        if (at >= 0x100000000ull) break;
                        ObjectSource src;
                        src.from_cell = true;
                        src.cell = {list, wc.row, wc.column, k};
                        if (auto o = read_cell(ranges, static_cast<uint32_t>(at), src, {}, std::nullopt)) {
                            world.objects.push_back(std::move(*o));
                        }
                    }
                }
                // The cell is kept even when its lists yielded no objects.
                world.cells.push_back(wc);
            }
        }
    }

    // 6. Object-type entries.
    for (uint32_t k = 0; k < kTypeEntries; ++k) {
        // Entries are 28 bytes: an 8-byte name, the object pointer at +12, the type pointer at
        // +16, and at +24 the word whose value 0xFFFFFFFF ends the list.
        std::array<std::byte, kTypeEntrySize> e;
        const uint32_t at = kTypeList + kTypeEntrySize * k;
        if (!guestview::read_link(v, at, e)) return std::unexpected(link_error(at));
        uint32_t end, object, type;
        std::memcpy(&end, e.data() + 24, 4);
        if (end == 0xFFFFFFFFu) break;
        std::memcpy(&object, e.data() + 12, 4);
        std::memcpy(&type, e.data() + 16, 4);
        std::array<uint8_t, 8> name;
        std::memcpy(name.data(), e.data(), 8);
        std::optional<uint32_t> type_record;
        // The type pointer is kept only when 32 bytes there are readable.
        if (ranges.covers(type, 32)) type_record = type;
        if (!ranges.take_objects(1)) return std::unexpected(ranges.error());
        ObjectSource src;
        src.from_cell = false;
        src.type = {k};
        if (auto o = read_cell(ranges, object, src, field_name(name), type_record)) world.objects.push_back(std::move(*o));
    }

    // 7. Part map.
    for (const auto& m : world.models) {
        if (!m.present) continue;
        for (const auto& level : m.slots) {
            for (uint32_t slot : level) {
                if (slot == 0) continue;
                // Slot words are offsets from the model's address; zero marks an empty slot.
                const uint32_t part = m.address + slot;
                // Models sharing a part read it once; an unreadable part is stored as an empty
                // value, so a lookup still finds its address.
                if (world.parts.contains(part)) continue;
                world.parts.emplace(part, read_part_data(ranges, part));
            }
        }
    }
    // The reads above turn most failures into placeholders or dropped entries, so exhausted ranges
    // are reported here as an error instead of returning a partial world.
    if (ranges.exhausted()) return std::unexpected(ranges.error());
    return world;
}

}  // namespace qv::world
