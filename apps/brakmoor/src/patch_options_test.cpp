/*
 * Checks when start_condition takes the environment string over the setting, and that apply_start
 * and apply_change reach the conditions, lod, unlock and autopilot state, read back through each
 * module's getter. That state belongs to the whole process, so the second test sets autopilot,
 * unlock and conditions back at its end.
 */
#include "patch_options.hpp"

#include <gtest/gtest.h>

#include "autopilot.hpp"
#include "conditions.hpp"
#include "lod.hpp"
#include "unlock.hpp"

namespace qv::patch_options {
namespace {

using settings::Conditions;

TEST(PatchOptions, StartCondition) {
    struct Case {
        std::optional<std::string_view> env;
        Conditions setting;
        std::uint8_t expected;
    };
    // "200" is read and returned even though no Conditions value is that large. "256" does not fit
    // in 8 bits, " 2" starts with a space and "-1" has a sign other than "+"; each of these falls
    // back to its setting (Day 1, Fog 3, Game 0).
    const Case cases[] = {
        {std::nullopt, Conditions::Night, 2}, {"3", Conditions::Day, 3},   {"+1", Conditions::Fog, 1},
        {"200", Conditions::Game, 200},       {" 2", Conditions::Fog, 3},  {"256", Conditions::Day, 1},
        {"", Conditions::Night, 2},           {"-1", Conditions::Game, 0}, {"x", Conditions::Fog, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(start_condition(c.env, c.setting), c.expected) << c.env.value_or("(unset)");
}

TEST(PatchOptions, StartAndMenuChanges) {
    settings::Settings s;
    s.gameplay.conditions = Conditions::Fog;
    s.graphics.detail_maximum = false;
    apply_start(s, std::nullopt);
    EXPECT_EQ(conditions::setting(), 3);
    EXPECT_FALSE(lod::highest_detail());
    apply_start(s, "200");  // stored as 3
    EXPECT_EQ(conditions::setting(), 3);

    s.gameplay.conditions = Conditions::Night;
    s.gameplay.unlock_all = true;
    s.graphics.detail_maximum = true;
    EXPECT_TRUE(apply_change("conditions", s, false));
    EXPECT_EQ(conditions::setting(), 2);
    EXPECT_TRUE(apply_change("unlock_all", s, false));
    EXPECT_TRUE(unlock::enabled());
    EXPECT_TRUE(apply_change("autopilot", s, true));
    EXPECT_TRUE(autopilot::is_enabled());
    EXPECT_TRUE(apply_change("detail", s, false));
    EXPECT_TRUE(lod::highest_detail());
    // crt_active is not one of the four handled ids, so it returns false and changes no option.
    EXPECT_FALSE(apply_change("crt_active", s, false));
    // Puts the shared state back so that tests running after this one start from it off.
    autopilot::set_enabled(false);
    unlock::set_enabled(false);
    conditions::set_setting(0);
}

}  // namespace
}  // namespace qv::patch_options
