// Visibility edit files: per track variant, a text file that adds cells to or takes cells out
// of the game's per-cell lists for chosen camera cells and sets how far the road extension
// reaches. The file is named after an identity computed from the game's own cell lists, so it
// only applies to the exact lists it was made for. This system only reads these files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cell_lists.hpp"
#include "road_line.hpp"

namespace qv::visedit {

using Cell = road::Cell;  // (row, column)

inline constexpr uint32_t kMaxRoadAlong = 80;
inline constexpr uint32_t kMaxRoadWidth = 16;

struct CellEdit {
    std::set<Cell> added;
    std::set<Cell> removed;
    bool operator==(const CellEdit&) const = default;
};

struct VisEdits {
    uint32_t road_along = 0;  // cells of road followed beyond the visible stretch
    uint32_t road_width = 2;  // half-width in half cells (4096 units)
    std::map<Cell, CellEdit> cameras;
    std::string track;  // the identity the file declares; empty matches every one
    bool operator==(const VisEdits&) const = default;
};

// The 64-bit FNV-1a of the statics count and every non-empty list (index, length, entries, all
// u32 little-endian), as 16 lowercase hexadecimal digits. Lists past 65,536 are not read.
std::string fnv1a64(const visibility::CellListSet& lists, uint32_t statics);

// folder/visibility/<identity>.vis; nothing without a folder.
std::optional<std::filesystem::path> edits_path(const std::optional<std::filesystem::path>& folder,
                                                std::string_view identity);

// The whole file or the first error as "line N: word".
std::expected<VisEdits, std::string> parse_vis_file(std::string_view text);

}  // namespace qv::visedit
