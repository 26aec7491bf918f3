// The player's settings as the game patches' options: the race conditions, the highest detail
// level, unlocked content and the autopilot, at start-up and when a menu row changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "settings.hpp"

namespace qv::patch_options {

// The conditions setting at start-up: QV_CONDITION when it is an unsigned 8-bit decimal (an
// optional leading "+", digits only), else gameplay.conditions (game 0, day 1, night 2, fog 3).
std::uint8_t start_condition(std::optional<std::string_view> env_value, settings::Conditions setting);

// At start-up: the conditions setting (with QV_CONDITION) and the highest-detail flag.
void apply_start(const settings::Settings& s, std::optional<std::string_view> qv_condition);

// A settings-menu row changed: "conditions", "unlock_all", "autopilot" and "detail" pass the
// settings' new value to their option (the autopilot's row is its flag). False for other ids.
bool apply_change(std::string_view row_id, const settings::Settings& s, bool autopilot_on);

}  // namespace qv::patch_options
