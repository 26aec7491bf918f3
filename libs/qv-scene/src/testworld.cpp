/*
 * Builds a synthetic guest world inside a SparseMemory for tests. WorldBuilder's constructor maps
 * the image and fills fixed tables. alloc and isolated hand out addresses in fresh regions
 * separated by unmapped holes. The add_ methods for libraries, materials, textures, models and
 * type objects write their records at once. add_object only collects objects per grid cell, and
 * finish must run once at the end to write the model table, row table, rows and cell lists.
 * build_race_world uses the builder for a grid of ground tiles plus scattered boxes.
 */
#include "testworld.hpp"

#include <cstring>
#include <stdexcept>

#include "convert.hpp"
#include "textures.hpp"
#include "world.hpp"

namespace qv::testworld {
namespace {
// This is the minimum size of a heap region. Larger requests get a region of their own size
// rounded up to 64 KiB.
constexpr uint32_t kHeapRegion = 16u << 20;
}

WorldBuilder::WorldBuilder() {
    // Link addresses in the image reach memory through host(), while heap addresses are used as
    // they are.
    mem_.map_image(kImageLink, kImageHost, kImageSize);
    // Material types 0x00, 0x10, ..., 0x70 draw with the routines of modes 0 to 7.
    for (uint32_t mode = 0; mode < 8; ++mode) {
        // Entries are 16 bytes apart, and each one holds the host address of that mode's draw
        // routine.
        mem_.put_link_u32(extract::kMaterialTypeTable + 16 * mode, host(extract::kDrawRoutines[mode]));
    }
    // Camera record, an empty object-type list, empty model table and grid until finish.
    const uint32_t camera = alloc(12);
    mem_.put_link_u32(world::kCameraPointer, camera);
    // 0xFFFFFFFF at offset 24 ends the type list. Here it sits in entry 0, and add_type_object
    // moves it forward with each entry.
    mem_.put_link_u32(world::kTypeList + 24, 0xFFFFFFFFu);
    // Every one of the 2048 eight-byte entries gets the same pair of words, 0 then 0x8000.
    for (uint32_t i = 0; i < 2048; ++i) {
        mem_.put_link_u32(world::kSineTable + 8 * i, 0);
        mem_.put_link_u32(world::kSineTable + 8 * i + 4, 0x8000);
    }
}

uint32_t WorldBuilder::alloc(uint32_t size, uint32_t align) {
    // This rounds up to the alignment: heap_next_ 13 with align 4 becomes 16.
    heap_next_ = (heap_next_ + align - 1) / align * align;
    // When a request does not fit, whatever is left of the current region is abandoned. The new
    // region is at least 16 MiB, or the size rounded up to 64 KiB, so a 20 MiB + 1 byte request
    // gets 20 MiB + 64 KiB.
    if (heap_next_ == 0 || uint64_t{heap_next_} + size > heap_end_) {
        const uint32_t region = std::max(kHeapRegion, (size + 0xFFFFu) & ~0xFFFFu);
        mem_.add_region(next_region_, region);
        heap_next_ = next_region_;
        heap_end_ = next_region_ + region;
        next_region_ += region + 0x10000;  // a hole after every region
    }
    const uint32_t at = heap_next_;
    heap_next_ += size;
    return at;
}

// The region is exactly `size` bytes with a hole after it. heap_next_ is untouched, so the heap
// keeps filling its current region, and its next region lands after this one.
uint32_t WorldBuilder::isolated(uint32_t size) {
    const uint32_t at = next_region_;
    mem_.add_region(at, size);
    // Example: size 100 advances next_region_ by 0x10000 for the region and 0x10000 for the hole.
    next_region_ += ((size + 0xFFFFu) & ~0xFFFFu) + 0x10000;
    return at;
}

uint32_t WorldBuilder::add_library(uint32_t slot, const std::string& name, const std::string& name2) {
    // The 0x4000-byte block holds 256 entries of 32 bytes in its first 0x2000 bytes. add_material
    // places frame lists after that.
    const uint32_t block = alloc(0x4000);
    const uint32_t entry = textures::kLibraryTable + textures::kLibrarySize * slot;
    mem_.put_link_u32(entry, block);
    auto put_name = [&](uint32_t offset, const std::string& n) {
        // Names are cut at 16 bytes.
        mem_.write(host(entry + offset), std::as_bytes(std::span(n.data(), std::min<size_t>(n.size(), 16))));
    };
    put_name(0x08, name);
    put_name(0x18, name2);
    // add_material looks the block up with at(), so only blocks made here are accepted, and an
    // unknown block throws std::out_of_range.
    library_used_[block] = 0;
    return block;
}

uint32_t WorldBuilder::add_material(uint32_t block, uint32_t type, const std::vector<uint32_t>& records, uint32_t width,
                                    uint32_t height) {
    auto& used = library_used_.at(block);
    // The entry index follows from the bytes used so far. The 257th add_material call on a block
    // throws.
    const uint32_t n = used / 32;
    if (n >= 256) throw std::length_error("library full");
    used += 32;
    const uint32_t entry = block + 32 * n;
    // Entry layout: type at 0, frame-list offset at 4, width at 8, height at 12.
    mem_.put(entry, type);
    mem_.put(entry + 8, width);
    mem_.put(entry + 12, height);
    if (!records.empty()) {
        // Frame lists from offset 0x2000 of the block on.
        uint32_t& next = list_next_[block];
        // Each list is an 8-byte header, with the count at 0, followed by 4 bytes per record.
        // Records {1} place a list at 0x2000 and move next to 0x200C.
        if (next == 0) next = 0x2000;
        const uint32_t list = next;
        next += 8 + 4 * static_cast<uint32_t>(records.size());
        mem_.put(entry + 4, list);
        mem_.put(block + list, static_cast<uint32_t>(records.size()));
        for (size_t k = 0; k < records.size(); ++k) mem_.put(block + list + 8 + 4 * static_cast<uint32_t>(k), records[k]);
    }
    // This returns an offset within the block, the value a Polygon's material field takes, not an
    // address.
    return 32 * n;
}

uint32_t WorldBuilder::add_texture(uint32_t id, const Texture& t) {
    // The 1024 extra bytes leave room for a 256-word palette right after the texels.
    const uint32_t bytes = textures::level_bytes(t.large_lod, t.aspect, t.format);
    const uint32_t data = alloc(std::max<uint32_t>(bytes, 1) + 1024);
    // Texels longer than the level size are cut off. Shorter ones leave the rest zero.
    if (!t.texels.empty()) mem_.write(data, std::as_bytes(std::span(t.texels.data(), std::min<size_t>(t.texels.size(), bytes))));
    uint32_t palette = 0;
    if (t.palette) {
        palette = data + bytes;
        for (size_t i = 0; i < 256 && i < t.palette->size(); ++i) mem_.put(palette + 4 * static_cast<uint32_t>(i), (*t.palette)[i]);
    }
    const uint32_t r = host(textures::kRecordTable + textures::kRecordSize * id);
    const float s = 1.0f, tt = 1.0f;
    // Fourteen words fill offsets 0 to 0x37. The two floats written next land on words 11 and 12,
    // which are zero here.
    const uint32_t words[14] = {1, static_cast<uint32_t>(t.cache_slot), bytes, palette, t.library, t.chroma,
                                t.small_lod, t.large_lod, t.aspect, t.format, data, 0, 0, t.grey};
    mem_.write(r, std::as_bytes(std::span(words)));
    mem_.put(r + 0x2C, s);
    mem_.put(r + 0x30, tt);
    return data;
}

uint32_t WorldBuilder::add_model(const Model& m) {
    // Size: the record, then per part: record 120, placement block 28 + 48, orders, polygons,
    // vertices, normals, texture coordinates.
    uint32_t size = 200;
    for (const auto& p : m.parts) {
        size += 120 + 76 + 2 * (static_cast<uint32_t>(p.polygons.size()) + 1);
        for (const auto& poly : p.polygons) size += 8 + 2 * static_cast<uint32_t>(poly.vertices.size()) + 2;
        size += 6 * (static_cast<uint32_t>(p.vertices.size()) + 1) + 4 + 12 * static_cast<uint32_t>(p.normals.size()) +
                6 * static_cast<uint32_t>(std::max<size_t>(p.vertices.size(), 1)) + 16;
    }
    const uint32_t a = alloc(size, 8);
    // `at` and every stored offset are relative to the model record. Its 200-byte header holds
    // anim at 16, the part count at 20, level tables from 24 and the material block at 180.
    uint32_t at = 200;
    mem_.put(a + 16, m.anim);
    mem_.put(a + 20, static_cast<uint32_t>(m.parts.size()));
    mem_.put(a + 180, m.material_block);
    std::vector<uint32_t> part_at;
    for (const auto& p : m.parts) {
        const uint32_t part = at;
        part_at.push_back(part);
        at += 120;
        const uint32_t place = at;
        at += 76;
        // The six placement words start 4 bytes into the 76-byte block, whose offset goes at part
        // + 12.
        for (int i = 0; i < 6; ++i) mem_.put(a + place + 4 + 4 * i, p.placement[i]);
        mem_.put(a + part + 12, place);
        const uint32_t order = at;
        at += 2 * (static_cast<uint32_t>(p.polygons.size()) + 1);
        // All 16 words at part + 40 hold the same order-list offset, measured from the part
        // record.
        for (int i = 0; i < 16; ++i) mem_.put(a + part + 40 + 4 * i, order - part);
        for (size_t k = 0; k < p.polygons.size(); ++k) {
            const auto& poly = p.polygons[k];
            const uint32_t pa = at;
            at += 8 + 2 * static_cast<uint32_t>(poly.vertices.size());
            at = (at + 1) & ~1u;
            // Order slots hold each polygon's int16 offset from its part record. The extra slot
            // stays zero from the allocation.
            mem_.put(a + order + 2 * static_cast<uint32_t>(k), static_cast<int16_t>(pa - part));
            mem_.put(a + pa + 2, poly.colour);
            mem_.put(a + pa + 4, poly.material);
            mem_.put(a + pa + 6, static_cast<uint16_t>(poly.vertices.size()));
            // Indices are stored multiplied by 6, the byte size of one int16 xyz vertex, so vertex
            // 2 is stored as 12.
            for (size_t v = 0; v < poly.vertices.size(); ++v) mem_.put(a + pa + 8 + 2 * static_cast<uint32_t>(v), static_cast<uint16_t>(poly.vertices[v] * 6));
        }
        const uint32_t verts = at;
        at += 6 * (static_cast<uint32_t>(p.vertices.size()) + 1);
        for (size_t v = 0; v < p.vertices.size(); ++v) {
            for (int i = 0; i < 3; ++i) mem_.put(a + verts + 6 * static_cast<uint32_t>(v) + 2 * i, p.vertices[v][i]);
        }
        // The 0x7FFF after the last vertex is why the list reserves one entry more than the part
        // has vertices.
        mem_.put(a + verts + 6 * static_cast<uint32_t>(p.vertices.size()), uint16_t{0x7FFF});
        mem_.put(a + part + 28, verts);
        // This realigns to 4 bytes before the float normals.
        at = (at + 3) & ~3u;
        if (!p.normals.empty()) {
            const uint32_t normals = at;
            at += 4 + 12 * static_cast<uint32_t>(p.normals.size());
            mem_.put(a + normals, static_cast<uint32_t>(p.normals.size()));
            for (size_t v = 0; v < p.normals.size(); ++v) {
                for (int i = 0; i < 3; ++i) mem_.put(a + normals + 4 + 12 * static_cast<uint32_t>(v) + 4 * i, p.normals[v][i]);
            }
            mem_.put(a + part + 32, normals);
        } else {
            mem_.put(a + part + 32, 0xF0000000u);  // far outside: no normal list
        }
        if (p.uv) {
            const uint32_t uv = at;
            at += 6 * static_cast<uint32_t>(std::max<size_t>(p.vertices.size(), 1));
            for (size_t v = 0; v < p.vertices.size(); ++v) {
                // Coordinates are made up per vertex as (64v, 32v), so vertex 3 gets (192, 96).
                // Each 6-byte slot gets only two int16 values.
                mem_.put(a + uv + 6 * static_cast<uint32_t>(v), static_cast<int16_t>(v * 64));
                mem_.put(a + uv + 6 * static_cast<uint32_t>(v) + 2, static_cast<int16_t>(v * 32));
            }
            mem_.put(a + part + 36, uv);
        } else {
            mem_.put(a + part + 36, 0xF0000000u);
        }
        char name[16] = {};
        std::memcpy(name, p.name.data(), std::min<size_t>(p.name.size(), 16));
        mem_.write(a + part + 104, std::as_bytes(std::span(name)));
    }
    // Three level tables sit 52 bytes apart with 13 slots each, so slots past 12 are not written.
    // A -1 in levels writes 0.
    for (int level = 0; level < 3; ++level) {
        for (size_t j = 0; j < m.parts.size() && j < 13; ++j) {
            int which = static_cast<int>(j);
            if (!m.levels.empty()) which = m.levels[level][j];
            mem_.put(a + 24 + 52 * level + 4 * static_cast<uint32_t>(j), which < 0 ? 0u : part_at[which]);
        }
    }
    // The returned index is the model's position in the table that finish writes in this same
    // order.
    models_.push_back(a);
    return static_cast<uint32_t>(models_.size() - 1);
}

void WorldBuilder::add_object(uint16_t row, uint16_t column, uint8_t list, const Object& o) {
    // Only the list's low bit counts, so list 2 lands in list 0. std::map makes finish visit cells
    // in row, then column order.
    cells_[{row, column}][list & 1].push_back(o);
}

void WorldBuilder::add_type_object(const std::string& name, const Object& o, bool type_readable) {
    // Each call fills the next entry. The name takes its first 8 bytes and is cut beyond that.
    const uint32_t e = host(world::kTypeList + world::kTypeEntrySize * type_count_);
    char n[8] = {};
    std::memcpy(n, name.data(), std::min<size_t>(name.size(), 8));
    mem_.write(e, std::as_bytes(std::span(n)));
    const uint32_t object = alloc(64);
    // Same nine-word layout as the cell lists in finish. The int32 positions keep their bit
    // patterns.
    const uint32_t words[9] = {o.model, o.flags, static_cast<uint32_t>(o.position[0]), static_cast<uint32_t>(o.position[1]),
                               static_cast<uint32_t>(o.position[2]), o.angles[0], o.angles[1], o.angles[2], o.word8};
    mem_.write(object, std::as_bytes(std::span(words)));
    mem_.put(e + 12, object);
    mem_.put(e + 16, type_readable ? alloc(32) : 0x0FFF0000u);
    mem_.put(e + 24, 0u);
    ++type_count_;
    // This clears the 24-byte word of the entry just written and puts the end mark on the next
    // one.
    mem_.put(host(world::kTypeList + world::kTypeEntrySize * type_count_) + 24, 0xFFFFFFFFu);
}

void WorldBuilder::finish() {
    // This lays out one address per model, followed by the 0xFFFFFFFF end mark.
    model_table_ = alloc(4 * (static_cast<uint32_t>(models_.size()) + 1));
    for (size_t i = 0; i < models_.size(); ++i) mem_.put(model_table_ + 4 * static_cast<uint32_t>(i), models_[i]);
    mem_.put(model_table_ + 4 * static_cast<uint32_t>(models_.size()), 0xFFFFFFFFu);
    mem_.put_link_u32(world::kModelTablePointer, model_table_);
    // Rows that have no cells keep 0xFFFFFFFF in the row table.
    row_table_ = alloc(4 * 256);
    for (uint32_t r = 0; r < 256; ++r) mem_.put(row_table_ + 4 * r, 0xFFFFFFFFu);
    mem_.put_link_u32(world::kRowTablePointer, row_table_);
    for (const auto& [key, lists] : cells_) {
        const auto [r, c] = key;
        // A row's 256-slot table is allocated the first time one of its cells appears.
        if (!rows_.contains(r)) {
            const uint32_t row = alloc(4 * 256);
            for (uint32_t k = 0; k < 256; ++k) mem_.put(row + 4 * k, 0xFFFFFFFFu);
            rows_[r] = row;
            mem_.put(row_table_ + 4u * r, row);
        }
        // Cell layout: list addresses at 0 and 4, counts at 20 and 24. An empty list leaves both
        // zero from alloc.
        const uint32_t cell = alloc(40);
        mem_.put(rows_[r] + 4u * c, cell);
        for (uint32_t l = 0; l < 2; ++l) {
            const auto& objects = lists[l];
            if (objects.empty()) continue;
            // Each object gets a 64-byte slot, of which the nine words fill the first 36 bytes.
            const uint32_t list = alloc(64 * static_cast<uint32_t>(objects.size()));
            for (size_t k = 0; k < objects.size(); ++k) {
                const auto& o = objects[k];
                const uint32_t words[9] = {o.model, o.flags, static_cast<uint32_t>(o.position[0]), static_cast<uint32_t>(o.position[1]),
                                           static_cast<uint32_t>(o.position[2]), o.angles[0], o.angles[1], o.angles[2], o.word8};
                mem_.write(list + 64 * static_cast<uint32_t>(k), std::as_bytes(std::span(words)));
            }
            mem_.put(cell + 4 * l, list);
            mem_.put(cell + 20 + 4 * l, static_cast<uint32_t>(objects.size()));
        }
    }
}

void build_race_world(WorldBuilder& b, const RaceWorldSpec& spec) {
    const uint32_t block = b.add_library(0, "track1", "track1b");
    Texture t;
    // level_bytes(3, 3, 10) matches the default Texture's lod, aspect and format, so add_texture
    // writes every byte.
    t.texels.resize(textures::level_bytes(3, 3, 10), 0x5A);
    b.add_texture(1, t);
    // These are the entries' offsets in the block: 0 for the first and 32 for the second.
    const auto textured = static_cast<int16_t>(b.add_material(block, 0x00, {1}));
    const auto flat = static_cast<int16_t>(b.add_material(block, 0x20, {}));
    // A ground tile: 1024 x 1024 at y 0, two triangles.
    Part tile{"aground", {{0, 0, 0}, {1024, 0, 0}, {1024, 0, 1024}, {0, 0, 1024}}, {{{0, 1, 2, 3}, textured, 0}}, {}, true, {}};
    tile.normals.assign(4, {0, 1, 0});
    // Aggregate order: parts, anim, material block, levels. Empty levels put the part in every
    // level.
    const uint32_t ground = b.add_model({{tile}, -1, block, {}});
    // A box 200 wide and 100 high standing on y 0.
    Part box{"abox", {{0, 0, 0}, {200, 0, 0}, {200, 0, 200}, {0, 0, 200}, {0, 100, 0}, {200, 100, 0}, {200, 100, 200}, {0, 100, 200}},
             {{{0, 1, 5, 4}, textured, 0}, {{1, 2, 6, 5}, textured, 0}, {{2, 3, 7, 6}, flat, 0xF800},
              {{3, 0, 4, 7}, textured, 0}, {{4, 5, 6, 7}, textured, 0}},
             {}, true, {}};
    const uint32_t box_model = b.add_model({{box}, -1, block, {}});
    // Keeping side at least 1 makes side * 1024 - 600 at least 424, so the modulo below never
    // divides by zero.
    const uint32_t side = std::max<uint32_t>(1, spec.ground_tiles);
    // Each object is listed in the game's grid cell of its place: 8192 units a side, cell 128
    // from 0 on.
    const auto cell = [](int32_t v) { return static_cast<uint16_t>((v + 1048576) / 8192); };
    for (uint32_t i = 0; i < side * side; ++i) {
        // Tile i sits at column i % side and row i / side. With 16 tiles a side, that is 256 tiles
        // covering 0 to 16384 on both axes.
        const auto x = static_cast<int32_t>(i % side) * 1024, z = static_cast<int32_t>(i / side) * 1024;
        b.add_object(cell(z), cell(x), 0, {ground, 0, {x, 0, z}, {}, 0});
    }
    for (uint32_t i = 0; i < spec.statics; ++i) {
        // Inside the tiles with room for the box's turn (its reach is under 300).
        const auto x = static_cast<int32_t>(300 + (i * 7919u) % (side * 1024 - 600)), z = static_cast<int32_t>(300 + (i * 104729u) % (side * 1024 - 600));
        // The middle angle is (i * 37) & 0x7FF, in 0 to 2047, and word8 is i * 4.
        b.add_object(cell(z), cell(x), 1, {box_model, 0, {x, 0, z}, {0, (i * 37u) & 0x7FF, 0}, i * 4});
    }
    b.add_type_object("auto1", {box_model, 0, {}, {}, 0});
    // finish comes last, after every model and object has been added.
    b.finish();
}

}  // namespace qv::testworld
