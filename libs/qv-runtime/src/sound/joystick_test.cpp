#include "sound/joystick.hpp"

#include <gtest/gtest.h>

#include "guest/machine.hpp"
#include "sound/sound_test_program.hpp"

namespace qv::joystick {
namespace {

using runtime::testing::call_site;
using runtime::testing::LoadedMachine;

// The three routines through their patched sites, from the one global state.
TEST(Joystick, TableThroughThePatchedSites) {
    LoadedMachine m(runtime::testing::sound_program());
    ASSERT_TRUE(install(*m.machine).has_value());
    JoystickState& s = state();
    const uint32_t reads_before = s.axis_reads.load();
    struct Case {
        const char* name;
        input::JoystickReport report;
        bool present;
        uint32_t site, eax, edx;
        uint32_t want;
    };
    const input::JoystickReport neutral{};
    const input::JoystickReport left_pressed{{-1023, 0, 0, 0}, 1};
    const Case cases[] = {
        {"absent: axis", neutral, false, kAxisLink, 1, 0x201, 0xF0400},
        {"absent: present answer", neutral, false, kAxisPresentLink, 1, 0x201, 1},
        {"absent: buttons", {{0, 0, 0, 0}, 3}, false, kButtonsLink, 0x201, 0, 0},
        {"pressed button, left", left_pressed, true, kAxisLink, 1, 0x201, 0xE0001},
        {"mask 3", left_pressed, true, kAxisLink, 3, 0x201, 0xE0000 | 2048},
        {"mask 3 present", left_pressed, true, kAxisPresentLink, 3, 0x201, 0},
        {"port 0x200", left_pressed, true, kAxisPresentLink, 1, 0x200, 0},
        {"port 0x200 axis", left_pressed, true, kAxisLink, 1, 0x200, 0xE0000 | 2048},
        {"no mask", left_pressed, true, kAxisLink, 0, 0x201, 0xE0000 | 2048},
        {"buttons", {{0, 0, 0, 0}, 0x1F}, true, kButtonsLink, 0x201, 0, 0xF},
        {"buttons, other port", {{0, 0, 0, 0}, 1}, true, kButtonsLink, 0x200, 0, 0},
        {"brake clamped", {{0, 0, 0, 5000}, 0}, true, kAxisLink, 8, 0x201, 0xF0000 | 2047},
        {"steer clamped", {{-5000, 0, 0, 0}, 0}, true, kAxisLink, 1, 0x201, 0xF0000 | 1},
        {"throttle", {{0, 512, 0, 0}, 2}, true, kAxisLink, 2, 0x201, 0xD0000 | 1536},
    };
    for (const auto& c : cases) {
        set_state(s, c.report, c.present);
        EXPECT_EQ(call_site(m, c.site, c.eax, c.edx), c.want) << c.name;
    }
    EXPECT_EQ(s.axis_reads.load() - reads_before, 8u);
    set_state(s, neutral, false);
}

TEST(Joystick, OneChangedByteIsRefused) {
    LoadedMachine m(runtime::testing::sound_program());
    m.machine->build.sites.joystick[2][5] = 0xDB;
    const auto r = install(*m.machine);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "hook joystick axis at 0x50482: original bytes differ (expected 51 57 53 52 8b db, found "
                         "51 57 53 52 8b da)");
}

}  // namespace
}  // namespace qv::joystick
