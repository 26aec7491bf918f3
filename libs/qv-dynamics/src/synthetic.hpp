// A synthetic game for the dynamics' tests and benchmark: the game's image at its link
// addresses (link 0x10000..0x180000 at host 0x30010000) and a heap in a sparse memory map, with
// the object-type list, the model table and model records with their part records, scene
// instances and the scene-instance table written where the game keeps them. It is also the
// writer the dynamic pass writes the reflection accumulators through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guestview.hpp"
#include "pass.hpp"
#include "scene.hpp"

namespace qv::dynamics::synthetic {

inline constexpr uint32_t kImageLink = 0x10000;
inline constexpr uint32_t kImageHost = 0x30010000;
inline constexpr uint32_t kImageSize = 0x170000;

struct PolygonSpec {
    std::vector<uint16_t> vertices;  // indices into the part's vertex list (at most 6)
    uint8_t mode = 0;                // the draw routine of its material
    uint16_t colour = 0;
    std::array<int32_t, 3> normal{};  // 2.14 fixed point
};

struct PartSpec {
    std::array<int16_t, 3> centre{};
    uint32_t flags = 0;  // bit 13: reflect
    std::string name = "p";
    std::vector<std::array<int16_t, 3>> vertices;
    std::vector<PolygonSpec> polygons;
};

// Per slot, per level: a part, or none (offset 0).
using SlotSpec = std::array<std::optional<PartSpec>, 3>;

struct ModelSpec {
    int32_t radius = 100;
    std::vector<SlotSpec> slots;
    std::optional<uint32_t> slot_count;  // the record's count; the number of slots when absent
};

struct PartState {
    std::array<int32_t, 3> angles{};
    std::array<int32_t, 3> offset{};
};

struct InstanceSpec {
    uint32_t model = 0;
    uint32_t flags = 0;
    std::array<int32_t, 3> position{};
    std::array<int32_t, 3> angles{};
    int32_t phase = 0;
    std::array<int32_t, 3> last{};  // position at the last accumulation
    std::array<float, 3> accumulators{};
    std::vector<PartState> parts;  // at least one record is always written
};

class Game final : public GuestWriter {
public:
    Game();

    guestview::SparseMemory& memory() { return mem_; }
    const guestview::GuestView& view() const { return mem_; }
    uint32_t host(uint32_t link) const { return link + (kImageHost - kImageLink); }
    // Zeroed heap bytes.
    uint32_t alloc(uint32_t size, uint32_t align = 4);
    // A region of its own with unreadable memory on both sides.
    uint32_t isolated(uint32_t size);

    // An object-type entry naming a model number (the list's end marker follows it).
    void add_type(const std::string& name, uint32_t model);
    // A model record at the model number's table entry; returns its address.
    uint32_t add_model(uint32_t number, const ModelSpec& spec);
    // A SceneInstance record (at `at` when given, else on the heap); returns its address.
    uint32_t add_instance(const InstanceSpec& spec, std::optional<uint32_t> at = std::nullopt);
    void set_position(uint32_t instance, const std::array<int32_t, 3>& position);
    // The scene-instance table: the words, then a zero word.
    void set_table(const std::vector<uint32_t>& words);
    void set_table_pointer(uint32_t pointer);
    template <typename T>
    void put_link(uint32_t link, T value) {
        mem_.put(host(link), value);
    }

    // The accumulators and last position of a record.
    std::array<float, 3> accumulators(uint32_t instance);
    std::array<int32_t, 3> last_position(uint32_t instance);

    bool write(uint32_t address, std::span<const std::byte> bytes) override;
    uint64_t writes = 0;

private:
    guestview::SparseMemory mem_;
    uint32_t heap_next_ = 0, heap_end_ = 0, next_region_ = 0x20000000;
    uint32_t types_ = 0;
    uint32_t model_table_ = 0;
    uint32_t table_ = 0;
};

// A part mesh: a box of the given half size around the origin.
scene::SceneMesh box_mesh(float half);
// A box mesh for every part of the model, entered as a part mesh of the extracted scene.
void add_part_meshes(scene::ExtractedScene& e, uint32_t model, const ModelSpec& spec, float half = 10.0f);

}  // namespace qv::dynamics::synthetic
