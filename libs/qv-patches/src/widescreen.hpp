// The widened 3D view: the game's 84 screen-width constants and its table of column positions
// rewritten for an extension of x game pixels on each side (640 + 2x by 400).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "linkmem.hpp"

namespace qv::widescreen {

// How a constant follows the extension x (the value at x = 0 is the game's own).
enum class Rule : uint8_t {
    A,  // x + 319
    B,  // (x + 319) << 16
    C,  // (x + 319) << 17
    D,  // 2x + 638
    E,  // 2x + 639
    F,  // 8x + 2556
};

struct WidescreenPatch {
    Rule rule = Rule::A;
    uint32_t link = 0;
    uint32_t width = 4;  // 2: the low 16 bits of the value
};

inline constexpr uint32_t kColumnTable = 0xAE6CC;  // 2048 f32
inline constexpr uint32_t kColumnCount = 2048;
inline constexpr int32_t kMaxExtension = 700;
// The rule B constant whose upper half reads back the applied extension (+ 319).
inline constexpr uint32_t kReadBack = 0x7AB1C;
inline constexpr uint32_t kSetView = 0x53300;
inline constexpr uint32_t kSecondaryCaller = 0x34C83;
inline constexpr uint32_t kMainViewReturn = 0x238DF;

int32_t rule_value(Rule rule, int32_t x);
// The 84 points in their fixed order.
std::span<const WidescreenPatch> patch_points();

// Nothing when every constant holds its value at x = 0, else the WARN text naming the first
// that does not.
std::optional<std::string> check(const linkmem::LinkMemory& image);

// The column table for x: entry i = i - x, then entry 639 + 2x = x + 639.8.
std::vector<float> column_table(int32_t x);
// Writes every constant and the column table for x.
void apply_offset(linkmem::LinkMemory& image, int32_t x);
// The extension the game's code holds now (read back from the rule B constant).
std::optional<int32_t> applied_extension(const linkmem::LinkMemory& image);
// The extension a view gets from the display's: rounded up; NaN and what rounds up to
// less than 1 give 0;
// at most 700.
int32_t wanted_extension(float extension);
// (host address, width) of every point.
std::vector<std::pair<uint32_t, uint32_t>> patch_ranges(const linkmem::LinkMemory& image);

}  // namespace qv::widescreen
