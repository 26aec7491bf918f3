// Sub-pixel vertices: after the game projects a model to whole screen pixels, the precise,
// unrounded screen position and a depth ratio of every projected vertex are computed from the
// game's own data and kept in a table keyed by the rounded position that the game then sends
// through Glide; the triangle set-up looks each vertex up and takes the precise values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::subpixel {

struct SubpixelKey {
    float y = 0;
    uint32_t x_bits = 0;  // the bit pattern of the f32 x
};
struct SubpixelValue {
    float x = 0;  // precise screen position
    float y = 0;
    float ratio = 1.0f;  // depth ratio: game depth / precise depth
};

// Open addressing with a golden-ratio hash and linear probing, emptied in constant time by a
// generation number. At most half full: the capacity is at least twice the vertex count.
struct SubpixelTable {
    static constexpr uint32_t kMinCapacity = 256;

    std::vector<SubpixelKey> keys = std::vector<SubpixelKey>(kMinCapacity);
    std::vector<SubpixelValue> values = std::vector<SubpixelValue>(kMinCapacity);
    std::vector<uint32_t> generations = std::vector<uint32_t>(kMinCapacity, 0);
    uint32_t generation = 1;  // a slot is in use when its generation equals this
    uint32_t entries = 0;

    uint32_t capacity() const { return static_cast<uint32_t>(keys.size()); }
    // Empties the table (the generation moves on, skipping 0).
    void clear();
    // Grows to max(256, the smallest power of two >= 2 n) when smaller, then empties.
    void prepare(uint32_t vertex_count);
    // Stores the value under (x, y) unless the key is there already (the first one wins).
    // Returns true when stored.
    bool insert(float x, float y, const SubpixelValue& value);
    // The value stored under (x, y), or nullptr.
    const SubpixelValue* find(float x, float y) const;
};

// The first slot probed for a key: bits 8..31 of the high half of
// ((x bits << 32) | y bits) x 0x9E3779B97F4A7C15, masked by capacity - 1.
uint32_t first_slot(uint32_t x_bits, uint32_t y_bits, uint32_t capacity);

// The view's data for refining one vertex, read from the game at every model.
struct ViewData {
    std::array<float, 12> matrix{};  // the three rotation columns, then the translation
    bool mirror = false;
    int32_t centre_x = 0;  // 16.16, of the main view or the mirror view
    int32_t centre_y = 0;
    std::span<const float> x_table;  // horizontal lookup table, as far as it lies in the image
    int32_t x_offset = 0;
    std::span<const float> y_table;  // vertical lookup table
    int32_t y_offset = 0;
};

// The table entry of one projected vertex: the model vertex, the game's transformed vertex and
// its screen record ((x << 16) | y). Nothing when the vertex is skipped (not projected, too
// near, outside the tables, or too far from the game's own position).
struct Refined {
    float key_x = 0;
    float key_y = 0;
    SubpixelValue value;
};
std::optional<Refined> refine_vertex(std::array<int16_t, 3> model, std::array<int32_t, 3> game,
                                     uint32_t screen, const ViewData& view);

// graphics.precise_geometry (on at start).
void set_precise_geometry(bool on) noexcept;
bool precise_geometry() noexcept;

// Resolves the game addresses it reads and installs "sub-pixel vertices" at link 0x78E4E.
std::expected<void, std::string> install(runtime::Machine& machine);
// The hook handler: refills the Glide state's table for the model just projected.
void on_vertices(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                 uint32_t context) noexcept;

// Link addresses of the game's data.
inline constexpr uint32_t kVerticesHookLink = 0x78E4E;
inline constexpr uint32_t kModelVerticesPtrLink = 0x7BACC;
inline constexpr uint32_t kTransformedLink = 0x68FC8;
inline constexpr uint32_t kMatrixLink = 0x7A9C4;
inline constexpr uint32_t kScreenRecordsLink = 0x6ED94;
inline constexpr uint32_t kMirrorFlagLink = 0xAA5B0;
inline constexpr uint32_t kCentreXLink = 0x7AB1A;
inline constexpr uint32_t kMirrorCentreXLink = 0x7AC1E;
inline constexpr uint32_t kCentreYLink = 0x81E3C;
inline constexpr uint32_t kXTablePtrLink = 0xAA6C4;
inline constexpr uint32_t kXTableOffsetLink = 0xAA6B8;
inline constexpr uint32_t kYTableLink = 0xAC6CC;
inline constexpr uint32_t kYTableOffsetLink = 0xAA6BC;
inline constexpr uint32_t kDepthScaleLink = 0x122314;
inline constexpr uint32_t kObjectTableLink = 0x12F860;
inline constexpr uint32_t kNotProjected = 0x10001000;
inline constexpr uint32_t kMaxModelVertices = 8192;

}  // namespace qv::subpixel
