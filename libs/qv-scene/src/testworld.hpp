// A synthetic game world for tests and benchmarks: writes the game's world and texture
// structures at their link addresses and into a heap of a sparse memory map, with holes between
// its regions. The image lies at link 0x10000..0x180000, host 0x30010000 (link + 0x30000000).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "guestview.hpp"

namespace qv::testworld {

inline constexpr uint32_t kImageLink = 0x10000;
inline constexpr uint32_t kImageHost = 0x30010000;
inline constexpr uint32_t kImageSize = 0x170000;

struct Polygon {
    std::vector<uint16_t> vertices;  // indices into the part's vertex list
    int16_t material = 0;            // offset of the material entry in the model's block
    uint16_t colour = 0;             // RGB565 for flat polygons
};

struct Part {
    std::string name;
    std::vector<std::array<int16_t, 3>> vertices;
    std::vector<Polygon> polygons;
    std::vector<std::array<float, 3>> normals;  // empty: no normal list
    bool uv = true;
    // Placement block, angle form: a1, a2, a3, x, y, z.
    std::array<int32_t, 6> placement{};
};

struct Model {
    std::vector<Part> parts;  // slot j = parts[j], the same part at levels 0, 1, 2 unless levels says
    int32_t anim = -1;
    uint32_t material_block = 0;
    // Per level, per slot: index into parts or -1; empty: every level uses parts[j].
    std::vector<std::vector<int>> levels;
};

struct Object {
    uint32_t model = 0;
    uint32_t flags = 0;
    std::array<int32_t, 3> position{};
    std::array<uint32_t, 3> angles{};
    uint32_t word8 = 0;
};

struct Texture {
    uint32_t format = 10;  // Glide format: 5 P8, 10 RGB565, 12 ARGB4444, ...
    uint32_t small_lod = 3, large_lod = 3, aspect = 3;
    std::vector<uint8_t> texels;           // written at a fresh address (size from lod/aspect when empty)
    std::optional<std::vector<uint32_t>> palette;
    uint32_t chroma = 0;
    uint32_t library = 0;
    uint32_t grey = 0;
    int32_t cache_slot = -1;
};

class WorldBuilder {
public:
    WorldBuilder();

    guestview::SparseMemory& memory() { return mem_; }
    uint32_t host(uint32_t link) const { return link + (kImageHost - kImageLink); }

    // Bytes from the heap (16 MiB regions, each followed by a hole); zeroed.
    uint32_t alloc(uint32_t size, uint32_t align = 4);
    // A region of its own with unreadable memory on both sides.
    uint32_t isolated(uint32_t size);

    // A texture library in slot `slot`; returns its data block (room for 256 entries).
    uint32_t add_library(uint32_t slot, const std::string& name, const std::string& name2 = {});
    // A material entry in a library's block; returns its offset in the block.
    uint32_t add_material(uint32_t block, uint32_t type, const std::vector<uint32_t>& records, uint32_t width = 8,
                          uint32_t height = 8);
    // Texture record `id`; returns the address of its texels.
    uint32_t add_texture(uint32_t id, const Texture& t);

    // A model record; returns its index in the model table.
    uint32_t add_model(const Model& m);
    uint32_t model_address(uint32_t index) const { return models_.at(index); }
    // A placed world object in cell (row, column), list 0 (track section) or 1.
    void add_object(uint16_t row, uint16_t column, uint8_t list, const Object& o);
    // An object-type entry; `type_readable` false points its type record at a hole.
    void add_type_object(const std::string& name, const Object& o, bool type_readable = true);
    // Writes the model table and the cell grid (call once, after the adds).
    void finish();

    // Addresses of what finish wrote.
    uint32_t model_table() const { return model_table_; }
    uint32_t row_table() const { return row_table_; }
    uint32_t row(uint16_t r) const { return rows_.at(r); }

private:
    guestview::SparseMemory mem_;
    uint32_t heap_next_ = 0, heap_end_ = 0, next_region_ = 0x20000000;
    std::vector<uint32_t> models_;
    std::map<std::pair<uint16_t, uint16_t>, std::array<std::vector<Object>, 2>> cells_;
    std::map<uint16_t, uint32_t> rows_;
    uint32_t type_count_ = 0;
    std::map<uint32_t, uint32_t> library_used_;  // block -> bytes used by entries
    std::map<uint32_t, uint32_t> list_next_;     // block -> offset of the next frame list
    uint32_t model_table_ = 0, row_table_ = 0;
};

// A ready world: a library with one RGB565 texture and materials of modes 0 (type 0x00) and
// 2 (type 0x20, flat), one cube-ish model of `parts` parts, and `statics` objects on a grid of
// cells standing on a ground model (track sections in list 0, the rest in list 1).
struct RaceWorldSpec {
    uint32_t statics = 100;
    uint32_t ground_tiles = 16;
};
void build_race_world(WorldBuilder& b, const RaceWorldSpec& spec);

}  // namespace qv::testworld
