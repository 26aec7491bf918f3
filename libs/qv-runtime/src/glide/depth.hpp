// Depth tags: the kind of object the game is drawing and an id of the model part (the tag of
// every Glide batch), and the depth plane of each polygon the game draws through its flat
// polygon routines.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::depth {

enum class ObjectKind : uint8_t { Scenery = 0, Car = 1, Wheel = 2, Shadow = 3, Smoke = 4, Marks = 5 };
// "Scenery", "Car", "Wheel", "Shadow", "Smoke", "Marks" (by the kind byte; "?" beyond).
std::string_view kind_name(uint8_t kind);
// The kind of an object by the beginning of its type name, or nothing.
std::optional<ObjectKind> kind_for_type_name(std::string_view name);

// The object kind, part id and counters (in the Glide state).
struct Tags {
    uint8_t object_kind = 0;
    uint8_t part_id = 0;
    uint8_t running_id = 0;
    uint8_t object_counter = 0;  // 0..7
    uint8_t part_counter = 0;    // 0..15

    // The DrawCall tag: object kind << 8 | part id.
    uint16_t tag() const { return static_cast<uint16_t>(object_kind << 8 | part_id); }
};
// A new object: kind, object counter + 1 (mod 8), part counter 0.
void begin_object(Tags& tags, ObjectKind kind);
// A new model part: a running id 1..127 for other objects once the 3D view is drawn, else a
// car or wheel part id 0x80 | object counter << 4 | part counter.
void begin_part(Tags& tags, bool view_drawn);

// A polygon's depth plane: oow = a x + b y + c inside bbox (x0, y0, x1, y1), or Unknown.
struct Plane {
    bool valid = false;  // false: Unknown
    float a = 0;
    float b = 0;
    float c = 0;
    std::array<float, 4> bbox{};

    static Plane unknown() { return {}; }
    bool operator==(const Plane&) const = default;
};
// "Plane { a: 0.5, b: 0.0, c: 1.0, bbox: [0.0, 0.0, 10.0, 10.0] }" or "Unknown".
std::string describe(const Plane& plane);

// One corner of a flat polygon: precise screen position and depth w.
struct PlanePoint {
    float x = 0;
    float y = 0;
    double w = 0;
};
// The plane through the points (3..32 of them): the pair with the largest |D| spans it; with
// |D| < 0.5 (collinear on screen) a flat plane at the mean depth.
Plane plane_from_points(std::span<const PlanePoint> points);

// The object-kind map, rebuilt once per Glide frame from the game's object table.
struct KindMap {
    std::unordered_map<uint32_t, ObjectKind> kinds;  // by object address
    std::optional<uint64_t> frame;                   // the frame it was built for
    uint32_t table = 0;                              // host address of the object table
    uint32_t entries = 0;                            // whole 28-byte entries inside the image
    uint32_t image_base = 0;                         // the image the table was located in
};
// One entry of the game's object table: type name and object address.
struct ObjectEntry {
    std::string_view type_name;
    uint32_t object = 0;
};
// Fills the map from the table's entries (up to the end mark, already cut by the caller).
void build_kind_map(KindMap& map, std::span<const ObjectEntry> entries);

// Installs "object kinds" (0x8253F), "model part ids" (0x78E71), "flat polygon depth
// (indexed)" (0xD02CC) and "flat polygon depth (screen)" (0xD01C4); the first error is
// returned.
std::expected<void, std::string> install(runtime::Machine& machine);

void on_object_kinds(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                     uint32_t context) noexcept;
void on_model_part(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) noexcept;
void on_flat_polygon_indexed(hooks::HookAction& action, runtime::Machine& machine,
                             hooks::HookRegs& regs, uint32_t context) noexcept;
void on_flat_polygon_screen(hooks::HookAction& action, runtime::Machine& machine,
                            hooks::HookRegs& regs, uint32_t context) noexcept;

inline constexpr uint32_t kObjectKindsLink = 0x8253F;
inline constexpr uint32_t kModelPartLink = 0x78E71;
inline constexpr uint32_t kFlatIndexedLink = 0xD02CC;
inline constexpr uint32_t kFlatScreenLink = 0xD01C4;
inline constexpr uint32_t kTransformedZLink = 0x68FD0;

}  // namespace qv::depth
