// The game's world as it lies in guest memory: the model table, the 256 x 256 cell grid with
// its object lists, the object-type list, and the part, polygon and vertex data the models
// point to, read into plain host records. Every read through a pointer the game wrote goes
// through the guarded reads (guestview::ReadableRanges); the fixed tables are read at their link
// addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "guestview.hpp"

namespace qv::world {

// Link addresses of the game's world tables.
inline constexpr uint32_t kSineTable = 0xC48E0;
inline constexpr uint32_t kClock = 0x1473A0;
inline constexpr uint32_t kCameraPointer = 0x81E0C;
inline constexpr uint32_t kModelTablePointer = 0x147390;
inline constexpr uint32_t kRowTablePointer = 0x123720;
inline constexpr uint32_t kTypeList = 0x12F860;
inline constexpr uint32_t kTypeEntries = 1024;
inline constexpr uint32_t kTypeEntrySize = 28;
inline constexpr uint32_t kMaxModels = 4096;
inline constexpr uint32_t kGridSide = 256;
inline constexpr uint32_t kMaxListCount = 100000;
inline constexpr uint32_t kObjectStride = 64;
inline constexpr uint32_t kMaxVertices = 8191;
inline constexpr uint32_t kMaxPolygonVertices = 64;
inline constexpr uint32_t kMaxOrderEntries = 65536;

struct WorldModel {
    bool present = false;
    uint32_t index = 0;
    uint32_t address = 0;
    int32_t r = 0;
    int32_t anim = 0;
    uint32_t part_count = 0;
    std::array<std::array<uint32_t, 13>, 3> slots{};
    uint32_t material_block = 0;
    int16_t bias = 0;
};

struct WorldCell {
    uint32_t address = 0;
    std::array<uint32_t, 5> list_pointers{};
    std::array<uint32_t, 5> counts{};
    uint16_t row = 0;
    uint16_t column = 0;
};

struct CellSource {
    uint8_t list = 0;
    uint16_t row = 0;
    uint16_t column = 0;
    uint32_t index = 0;
};
struct TypeListSource {
    uint32_t index = 0;
};
struct ObjectSource {
    bool from_cell = true;
    CellSource cell;
    TypeListSource type;
};

struct WorldObject {
    std::optional<uint32_t> type_record;
    std::string name;
    ObjectSource source;
    uint32_t address = 0;
    uint32_t model = 0;
    uint32_t flags = 0;
    std::array<int32_t, 3> position{};
    std::array<uint32_t, 3> angles{};
    uint32_t word8 = 0;
};

struct PartData {
    std::string name;
    uint32_t address = 0;
    uint32_t word0 = 0;
    uint32_t placement_offset = 0;
    uint32_t word24 = 0;
    uint32_t vertex_offset = 0;
    uint32_t normal_offset = 0;
    uint32_t uv_offset = 0;
    std::array<uint32_t, 16> orders{};
    uint16_t word4 = 0;
    uint16_t word6 = 0;
    uint16_t word8 = 0;
};

struct GamePolygon {
    int16_t material_offset = 0;
    std::vector<uint16_t> vertex_offsets;
};

struct GameVertex {
    int16_t x = 0, y = 0, z = 0;
};

struct PolygonSet {
    std::set<uint32_t> polygons;
    bool all_orders_equal = true;
};

struct GameWorld {
    std::vector<std::pair<int16_t, int16_t>> sine_table;
    std::vector<WorldModel> models;
    uint32_t clock = 0;
    std::array<uint32_t, 3> camera{};
    std::map<uint32_t, std::optional<PartData>> parts;
    std::vector<WorldCell> cells;
    std::vector<WorldObject> objects;
};

// Reads the world. Errors: "model table {:x} unreadable", "row table {:x} unreadable", a link
// address outside the image, or a passed read limit of the ranges' budget.
std::expected<GameWorld, std::string> read_world(guestview::ReadableRanges& ranges, bool with_rows);

std::optional<WorldObject> read_cell(guestview::ReadableRanges& ranges, uint32_t address, ObjectSource source,
                                     std::string name, std::optional<uint32_t> type_record);
std::optional<PartData> read_part_data(guestview::ReadableRanges& ranges, uint32_t address);
std::optional<GamePolygon> read_polygon(guestview::ReadableRanges& ranges, uint32_t address);
std::optional<PolygonSet> read_polygon_set(guestview::ReadableRanges& ranges, const PartData& part);
std::optional<std::vector<GameVertex>> read_vertices(guestview::ReadableRanges& ranges, uint32_t address);

// Bytes 32..126 unchanged, every other byte "?".
std::string printable_ascii(std::span<const uint8_t> bytes);

}  // namespace qv::world
