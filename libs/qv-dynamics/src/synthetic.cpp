/*
 * Builds a synthetic guest memory image for tests. Game maps the image when constructed, then
 * hands out heap space with a bump allocator. It writes type list entries, model records with
 * their parts and polygons, and instance records at fixed offsets, and it counts bytes written
 * through write(). box_mesh and add_part_meshes create extracted-scene meshes, one cube per
 * present part, walking slots and levels in the order add_model uses. Construction creates the
 * model table and the instance table that later add_model and set_table calls write into.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "check.hpp"
#include "convert.hpp"
#include "model_set.hpp"

namespace qv::dynamics::synthetic {
namespace {
// Minimum size of each heap region: 16 MiB.
constexpr uint32_t kHeapRegion = 16u << 20;
// Capacity of the instance table in words. It is allocated with one extra word for the zero
// terminator.
constexpr uint32_t kTableWords = 8192;
}  // namespace

// Besides the model table (4096 words) and the instance table, this seeds the all-ones word at
// type list entry 0 offset 24. Each add_type moves that word to the entry after the newest one.
Game::Game() {
    mem_.map_image(kImageLink, kImageHost, kImageSize);
    model_table_ = alloc(4 * 4096);
    put_link(kLinkModelTable, model_table_);
    put_link(kLinkTypeList + 24, 0xFFFFFFFFu);
    table_ = alloc(4 * (kTableWords + 1));
    set_table_pointer(table_);
    // Material types 0x00, 0x10, ..., 0x70 draw with the routines of modes 0 to 7.
    for (uint32_t mode = 0; mode < 8; ++mode) {
        put_link(extract::kMaterialTypeTable + 16 * mode, host(extract::kDrawRoutines[mode]));
    }
}

// Rounds heap_next_ up to align, so 13 with align 8 becomes 16. The first call (heap_next_ still
// 0) or an overrun maps a fresh region of at least 16 MiB, or the size rounded up to 64 KiB. The
// rest of the old region is abandoned, and a 64 KiB gap is left after the new region.
uint32_t Game::alloc(uint32_t size, uint32_t align) {
    heap_next_ = (heap_next_ + align - 1) / align * align;
    if (heap_next_ == 0 || uint64_t{heap_next_} + size > heap_end_) {
        const uint32_t region = std::max(kHeapRegion, (size + 0xFFFFu) & ~0xFFFFu);
        mem_.add_region(next_region_, region);
        heap_next_ = next_region_;
        heap_end_ = next_region_ + region;
        next_region_ += region + 0x10000;
    }
    const uint32_t at = heap_next_;
    heap_next_ += size;
    return at;
}

// Maps a separate region outside the heap and leaves heap_next_ alone, so later alloc calls
// continue in the current heap region.
uint32_t Game::isolated(uint32_t size) {
    const uint32_t at = next_region_;
    mem_.add_region(at, size);
    next_region_ += ((size + 0xFFFFu) & ~0xFFFFu) + 0x10000;
    return at;
}

// Entries are 28 bytes apart. A 12-byte name fills its field with no zero terminator. Offset 12
// holds a pointer to a separately allocated word that contains the model number.
void Game::add_type(const std::string& name, uint32_t model) {
    const uint32_t entry = host(kLinkTypeList) + 28 * types_++;
    std::array<char, 12> n{};
    std::memcpy(n.data(), name.data(), std::min<size_t>(name.size(), 12));
    mem_.write(entry, std::as_bytes(std::span(n)));
    const uint32_t number = alloc(4);
    mem_.put(number, model);
    mem_.put(entry + 12, number);
    mem_.put(entry + 24, 0u);
    mem_.put(entry + 28 + 24, 0xFFFFFFFFu);
}

// The size estimate mirrors the layout written below. Each part takes a 120-byte header, 6 bytes
// per vertex plus a sentinel, and 4 bytes of slack; then 2 bytes per order entry plus a
// terminator, 4 more, and 32 per polygon record. The model header itself is 200 bytes.
uint32_t Game::add_model(uint32_t number, const ModelSpec& spec) {
    uint32_t size = 200;
    for (const auto& slot : spec.slots) {
        for (const auto& p : slot) {
            if (p) {
                size += 120 + 6 * (static_cast<uint32_t>(p->vertices.size()) + 1) + 4;
                size += 2 * (static_cast<uint32_t>(p->polygons.size()) + 1) + 4 + 32 * static_cast<uint32_t>(p->polygons.size());
            }
        }
    }
    const uint32_t a = alloc(size, 8);
    mem_.put(a, spec.radius);
    // slot_count can make the header disagree with the slots actually written.
    mem_.put(a + 20, spec.slot_count.value_or(static_cast<uint32_t>(spec.slots.size())));
    // The material block: entry 32 m has the type of mode m.
    const uint32_t block = alloc(8 * 32);
    // Eight 32-byte entries each begin with type 16 * m.
    for (uint32_t m = 0; m < 8; ++m) mem_.put(block + 32 * m, 16 * m);
    mem_.put(a + 180, block);
    uint32_t at = 200;
    // At most 13 slots are written. Part offsets sit at a + 24 in 13-word (52-byte) rows, one row
    // per level.
    for (size_t i = 0; i < spec.slots.size() && i < 13; ++i) {
        for (uint32_t l = 0; l < 3; ++l) {
            const auto& p = spec.slots[i][l];
            if (!p) continue;
            const uint32_t part = a + at;
            mem_.put(a + 24 + 52 * l + 4 * static_cast<uint32_t>(i), at);
            for (int k = 0; k < 3; ++k) mem_.put(part + 4 + 2 * k, p->centre[k]);
            mem_.put(part + 24, p->flags);
            std::array<char, 16> n{};
            std::memcpy(n.data(), p->name.data(), std::min<size_t>(p->name.size(), 15));
            mem_.write(part + 104, std::as_bytes(std::span(n)));
            const uint32_t verts = part + 120;
            for (size_t v = 0; v < p->vertices.size(); ++v) {
                for (int k = 0; k < 3; ++k) mem_.put(verts + 6 * static_cast<uint32_t>(v) + 2 * k, p->vertices[v][k]);
            }
            // 0x7FFF after the last vertex ends the list.
            mem_.put(verts + 6 * static_cast<uint32_t>(p->vertices.size()), int16_t{0x7FFF});
            mem_.put(part + 28, verts - a);
            at += 120 + 6 * (static_cast<uint32_t>(p->vertices.size()) + 1) + 4;
            // Rounds the offset up to a multiple of 4; for example 127 becomes 128.
            at = (at + 3) & ~3u;
            // One polygon order for all sixteen lists, then the polygon records.
            const uint32_t order = a + at;
            for (uint32_t k = 0; k < 16; ++k) mem_.put(part + 40 + 4 * k, order - part);
            at += 2 * (static_cast<uint32_t>(p->polygons.size()) + 1);
            at = (at + 3) & ~3u;
            for (size_t k = 0; k < p->polygons.size(); ++k) {
                const auto& poly = p->polygons[k];
                const uint32_t record = a + at;
                at += 32;
                // Order entries are int16 offsets of each record from the part start, and a 0
                // entry ends the list.
                mem_.put(order + 2 * static_cast<uint32_t>(k), static_cast<int16_t>(record - part));
                mem_.put(record + 2, poly.colour);
                mem_.put(record + 4, static_cast<int16_t>(32 * poly.mode));
                mem_.put(record + 6, static_cast<uint16_t>(poly.vertices.size()));
                for (size_t v = 0; v < poly.vertices.size() && v < 6; ++v) {
                    // Vertex indices are stored as byte offsets into the vertex list (index × 6),
                    // and at most six are stored.
                    mem_.put(record + 8 + 2 * static_cast<uint32_t>(v), static_cast<uint16_t>(poly.vertices[v] * 6));
                }
                for (uint32_t c = 0; c < 3; ++c) mem_.put(record + 20 + 4 * c, poly.normal[c]);
            }
            mem_.put(order + 2 * static_cast<uint32_t>(p->polygons.size()), int16_t{0});
        }
    }
    // Model table word number points at the model record.
    mem_.put(model_table_ + 4 * number, a);
    return a;
}

// Given an address, the record is rewritten in place; otherwise room for 64 bytes plus 32 per part
// is allocated, counting at least 13 parts. Offset 0x24 holds the last position and 0x30 the
// accumulators, the fields that last_position and accumulators read back.
uint32_t Game::add_instance(const InstanceSpec& s, std::optional<uint32_t> at) {
    const uint32_t parts = std::max<uint32_t>(1, static_cast<uint32_t>(s.parts.size()));
    const uint32_t a = at ? *at : alloc(64 + 32 * std::max<uint32_t>(parts, 13), 8);
    mem_.put(a, s.model);
    mem_.put(a + 4, s.flags);
    for (uint32_t k = 0; k < 3; ++k) {
        mem_.put(a + 8 + 4 * k, s.position[k]);
        mem_.put(a + 0x14 + 4 * k, s.angles[k]);
        mem_.put(a + 0x24 + 4 * k, s.last[k]);
        mem_.put(a + 0x30 + 4 * k, s.accumulators[k]);
    }
    mem_.put(a + 0x20, s.phase);
    for (uint32_t i = 0; i < s.parts.size(); ++i) {
        for (uint32_t k = 0; k < 3; ++k) {
            mem_.put(a + 0x48 + 32 * i + 4 * k, s.parts[i].angles[k]);
            mem_.put(a + 0x54 + 32 * i + 4 * k, s.parts[i].offset[k]);
        }
    }
    return a;
}

void Game::set_position(uint32_t instance, const std::array<int32_t, 3>& p) {
    for (uint32_t k = 0; k < 3; ++k) mem_.put(instance + 8 + 4 * k, p[k]);
}

// Throws beyond the table's capacity. A zero word ends the list, and the link is re-pointed at the
// table.
void Game::set_table(const std::vector<uint32_t>& words) {
    if (words.size() > kTableWords) throw std::length_error("table too long");
    for (uint32_t i = 0; i < words.size(); ++i) mem_.put(table_ + 4 * i, words[i]);
    mem_.put(table_ + 4 * static_cast<uint32_t>(words.size()), 0u);
    set_table_pointer(table_);
}

void Game::set_table_pointer(uint32_t pointer) { put_link(kLinkInstanceTable, pointer); }

std::array<float, 3> Game::accumulators(uint32_t instance) {
    std::array<float, 3> v;
    mem_.read(instance + 0x30, std::as_writable_bytes(std::span(v)));
    return v;
}

std::array<int32_t, 3> Game::last_position(uint32_t instance) {
    std::array<int32_t, 3> v;
    mem_.read(instance + 0x24, std::as_writable_bytes(std::span(v)));
    return v;
}

// Only writes that lie entirely inside one mapped region happen and are counted. Anything else
// returns false and changes nothing.
bool Game::write(uint32_t address, std::span<const std::byte> bytes) {
    const auto r = mem_.region(address);
    if (!r || r->end < uint64_t{address} + bytes.size()) return false;
    mem_.write(address, bytes);
    ++writes;
    return true;
}

// Corner c takes x from bit 0, y from bit 1 and z from bit 2. The six indices cover corners 0 to
// 3, which form the face at z = -h.
scene::SceneMesh box_mesh(float h) {
    scene::SceneMesh m;
    for (int c = 0; c < 8; ++c) {
        scene::SceneVertex v;
        v.position = {(c & 1) ? h : -h, (c & 2) ? h : -h, (c & 4) ? h : -h};
        m.vertices.push_back(v);
    }
    m.indices = {0, 1, 2, 1, 3, 2};
    m.ranges = {{0, 6, 0}};
    return m;
}

// Each entry records the index of the mesh pushed right after it, so entries and meshes stay
// paired.
void add_part_meshes(scene::ExtractedScene& e, uint32_t model, const ModelSpec& spec, float half) {
    for (size_t i = 0; i < spec.slots.size(); ++i) {
        for (uint8_t l = 0; l < 3; ++l) {
            if (!spec.slots[i][l]) continue;
            e.part_meshes.push_back({model, static_cast<uint32_t>(e.scene.meshes.size()), static_cast<uint8_t>(i), l});
            e.scene.meshes.push_back(box_mesh(half));
        }
    }
}

}  // namespace qv::dynamics::synthetic
