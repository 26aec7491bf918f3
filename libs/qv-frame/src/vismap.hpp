// The race's visibility map (its statics reduced to cells, centres and radii, a copy of the
// game's 65,536 cell lists, the identity and the road line) and the visibility edits as a view
// is drawn: the list of cells to draw from a camera cell, widened by the road extension and
// corrected by the edit file's added and removed cells. The process-wide state holds the current
// map and edits behind one lock; a generation counter announces every change of them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cell_lists.hpp"
#include "road_line.hpp"
#include "scene.hpp"
#include "sink.hpp"
#include "visedit.hpp"

namespace qv::visedit {

inline constexpr uint32_t kCells = 65536;

struct StaticEntry {
    uint16_t row = 0;
    uint16_t col = 0;
    std::array<float, 3> centre{};
    float radius = 0.0f;
};

struct MaterialSummary {
    uint8_t kind = 0;  // 0 opaque, 1 colour-keyed, 2 blended
    uint32_t layer = 0;
};

struct VisMap {
    std::string identity;
    std::string track;
    std::vector<uint32_t> texture_images;  // the editor's; always empty here
    std::vector<uint32_t> triangles;       // the editor's; always empty here
    std::vector<MaterialSummary> materials;
    std::vector<StaticEntry> statics;
    visibility::CellListSet lists;  // kCells, shared with the race's CellLists
    std::optional<road::RoadLine> road;
    std::array<float, 4> bounds{};  // min x, min z, max x, max z
    // Bytes held by the lists, for the load summary.
    uint64_t bytes() const;
};

inline uint32_t key_of(const Cell& c) { return uint32_t{c.first} << 16 | c.second; }
inline Cell cell_of_key(uint32_t k) { return {static_cast<uint16_t>(k >> 16), static_cast<uint16_t>(k & 0xFFFF)}; }

VisMap build_map(const scene::NativeScene& scene, std::span<const scene::StaticMeta> metas,
                 const visibility::CellListSet& lists, std::string track, bool editor = false);

// Whether the track's road points belong to this map: at least 98 percent of them lie within its
// bounds widened by 16384 on every side (none: false).
bool road_fits(const VisMap& map, std::span<const std::array<float, 2>> points);

// The highlighted cell's blink at 3.5 Hz: while floor(seconds x 7) is even, every static of the
// cell has its fade inverted (0 becomes 255, anything else 0). True when it inverted.
bool blink_highlight(std::span<uint8_t> fades, const VisMap& map, Cell cell, double seconds);

// Pure functions of a map and edits.
std::optional<std::vector<uint32_t>> find_list(const VisMap& map, uint16_t row, uint16_t col);
std::optional<std::vector<Cell>> road_extension(const VisMap& map, uint16_t row, uint16_t col, uint32_t along,
                                                uint32_t width);
std::set<uint32_t> base_list(const VisEdits& edits, const VisMap& map, uint16_t row, uint16_t col);
std::optional<std::vector<uint32_t>> edited_list_for(const VisEdits& edits, const VisMap& map, uint16_t row,
                                                     uint16_t col);
void apply_edit(VisEdits& edits, const VisMap& map, Cell camera, Cell target, bool add);

// The process-wide state.
void set_edits_dir(std::optional<std::filesystem::path> folder);
// Installs a race's map and the edits of its file (the default ones when there is none, it is
// unreadable or made for other lists), clears the highlight and announces the change. The
// environment's QV_VISEDIT_MAPCHECK asks for the map check line.
void load_edits(std::shared_ptr<const VisMap> map, sink::Sink& log);
bool active();
std::optional<std::vector<uint32_t>> edited_list(uint16_t row, uint16_t col);
std::shared_ptr<const VisMap> current_map();
VisEdits current_edits();
bool apply_edits(std::span<const Cell> cameras, std::span<const Cell> targets, bool add);
void set_highlight(std::optional<Cell> cell, bool blink);
std::pair<std::optional<Cell>, bool> highlight();
// Increased whenever the edits, the map or the highlight change; never reset.
uint64_t edits_generation();

// Per view: the camera cell from the eye (truncated toward zero, then shifted by 13).
Cell camera_cell(double x, double z);

// One view slot's edited list, recomputed only when the generation or the camera cell changed.
struct SlotList {
    uint64_t generation = 0;
    bool computed = false;
    Cell cell{};
    std::optional<std::vector<uint32_t>> list;
    // The last view_list made the list anew because the slot had none yet or its camera cell
    // changed (not when only the edits changed).
    bool new_cell = false;
};
const std::optional<std::vector<uint32_t>>& view_list(SlotList& slot, Cell camera);

// QV_VISEDIT_TEST_EDIT: frame, camera row, column, target row, column, add.
struct TestEdit {
    uint64_t frame = 0;
    Cell camera{};
    Cell target{};
    bool add = false;
};
std::optional<TestEdit> parse_test_edit(const char* value);
// Applies the test edit in view slot 0 on the game frame it names; logs it when it changed the
// edits. True when it changed them.
bool run_test_edit(const TestEdit& edit, uint32_t slot, bool in_between, uint64_t frame, sink::Sink& log);
// QV_VISEDIT_TEST_HIGHLIGHT: row,column.
std::optional<Cell> parse_test_highlight(const char* value);

}  // namespace qv::visedit
