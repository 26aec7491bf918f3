// The longer draw distance: the frustum test's shift counts (14 to 12), the three object lists
// moved to blocks eight times as large, the far plane scaled by a percentage, and the frustum
// constants that follow the far plane and the widescreen extension.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linkmem.hpp"

namespace qv::view {

inline constexpr std::array<uint32_t, 8> kShiftSites = {0x7A18E, 0x7A191, 0x7A1B4, 0x7A1B7,
                                                        0x7A375, 0x7A378, 0x7A39B, 0x7A39E};
inline constexpr uint8_t kGameShift = 14;
inline constexpr uint8_t kFarShift = 12;
inline constexpr uint32_t kFrustumLeft = 0x7A08C;
inline constexpr uint32_t kFrustumRight = 0x7A098;
inline constexpr uint32_t kFrustumFar = 0x7A094;
inline constexpr uint32_t kFrustumFar2 = 0x7A0A0;
inline constexpr uint32_t kFarPlaneSite = 0x82FA4;
inline constexpr uint32_t kSceneRebuildCaller = 0x37CE4;
inline constexpr uint32_t kGameListBytes = 12800;
inline constexpr uint32_t kListBytes = 102400;
inline constexpr int64_t kFarLimit = 150000;

struct ObjectList {
    uint32_t link = 0;                // the game's list
    std::vector<uint32_t> operands;   // u32 operands in the game's code holding its host address
};
// The three lists, in order.
const std::vector<ObjectList>& object_lists();

// The chosen percentage limited to 100..300.
uint32_t clamp_percent(uint32_t percent);
// The percentage a run uses: QV_DRAW_DISTANCE when it is an unsigned 32-bit decimal (optional
// leading "+", digits only), else the run's value; both limited to 100..300.
uint32_t percent_from(std::optional<std::string_view> env_value, uint32_t run_percent);
// The log line for a QV_DRAW_DISTANCE value that is not taken as written (held to 100..300, or
// not a whole percentage), with the percentage in force; nothing for an unset or taken value.
std::optional<std::string> percent_line(std::optional<std::string_view> env_value, uint32_t run_percent);

// The far plane scaled: EAX × percent / 100 (toward zero), limited to -150000..150000.
int32_t scale_far(int32_t eax, uint32_t percent);

struct Frustum {
    int32_t left = 0;   // link 0x7A08C
    int32_t right = 0;  // link 0x7A098
    int32_t far = 0;    // links 0x7A094 and 0x7A0A0
};
// The frustum constants for far value F and widescreen extension x.
Frustum frustum(int32_t far_value, int32_t extension);
void write_frustum(linkmem::LinkMemory& image, int32_t far_value, int32_t extension);

// Nothing when all eight shift counts are 14, else the WARN text naming the first that is not.
std::optional<std::string> check_shift_counts(const linkmem::LinkMemory& image);
// Every operand of the three lists must hold its list's host address; else the error naming
// the first that does not.
std::expected<void, std::string> check_object_lists(const linkmem::LinkMemory& image);

// What the draw-distance patch changed, to put back.
struct Saved {
    std::array<uint8_t, 0x18> frustum{};  // links 0x7A08C..0x7A0A3
};

// Applies the code changes after both checks passed: shift counts 12, the lists' operands
// pointing at the new blocks (one host address per list), the frustum for the far value at
// 0x7A094 and extension 0. Returns what it changed and the far value.
struct Applied {
    Saved saved;
    int32_t far_value = 0;
};
std::expected<Applied, std::string> apply(linkmem::LinkMemory& image, std::span<const uint32_t> new_lists);
// Puts the game's shift counts, list operands and frustum constants back.
void revert(linkmem::LinkMemory& image, const Saved& saved);

// Whether the menus' 3D scenes are widened like the race's (display.wide_menus; on at start):
// written by the settings, read by the widescreen set_view hook on the "guest" thread.
void set_wide_menus(bool on);
bool wide_menus();

}  // namespace qv::view
