/*
 * Passes setting values on to the game patches' option state: at start-up the race condition and
 * the highest-detail flag, and afterwards one option for each menu row that changes.
 * start_condition lets a readable QV_CONDITION value take the place of the setting. apply_change
 * chooses the option by row id and returns false for ids it does not handle.
 */
#include "patch_options.hpp"

#include "autopilot.hpp"
#include "conditions.hpp"
#include "lod.hpp"
#include "unlock.hpp"

namespace qv::patch_options {

std::uint8_t start_condition(std::optional<std::string_view> env_value, settings::Conditions setting) {
    // A value that is set but cannot be read, such as "", "x" or "256", falls through to the
    // setting.
    if (env_value)
        if (auto v = conditions::parse_condition(*env_value)) return *v;
    return static_cast<std::uint8_t>(setting);
}

void apply_start(const settings::Settings& s, std::optional<std::string_view> qv_condition) {
    conditions::set_setting(start_condition(qv_condition, s.gameplay.conditions));
    lod::set_highest_detail(s.graphics.detail_maximum);
}

bool apply_change(std::string_view row_id, const settings::Settings& s, bool autopilot_on) {
    // The autopilot row takes the caller's autopilot_on; the other three rows read their value
    // from the settings.
    if (row_id == "conditions") conditions::set_setting(static_cast<std::uint8_t>(s.gameplay.conditions));
    else if (row_id == "unlock_all") unlock::set_enabled(s.gameplay.unlock_all);
    else if (row_id == "autopilot") autopilot::set_enabled(autopilot_on);
    else if (row_id == "detail") lod::set_highest_detail(s.graphics.detail_maximum);
    else return false;
    return true;
}

}  // namespace qv::patch_options
