/*
 * Tests for the joystick hooks, run through the patched sites of a loaded sound test program. A
 * table of reports, presence flags, sites and register values checks each answer against a
 * hand-computed EAX value. An observer test checks which mapper calls are logged, and an install
 * test checks that a mismatched byte row is refused.
 */
#include "sound/joystick.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "testing.hpp"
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
    // The state is global and shared with other tests, so reads are counted from here, and the
    // state is reset to absent at the end.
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
    // Worked cases: absent gives 1024 | 0xF << 16 = 0xF0400. Brake 5000 clamps to 1023, and 1023 +
    // 1024 = 2047, with all four buttons released. Throttle 512 gives 1536, and pressed button 2
    // leaves released bits 0xD.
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
    // Eight of the cases call the axis site, and each is counted even when the mask or port is
    // refused.
    EXPECT_EQ(s.axis_reads.load() - reads_before, 8u);
    set_state(s, neutral, false);
}

// The input mapper observer: the first call and every 50th after it log the game's control
// table; a table in memory that cannot be read is a WARN line, never a crash.
TEST(Joystick, InputMapperObserverLogsEveryFiftiethCall) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Info);
    LoadedMachine m(runtime::testing::sound_program());
    mem::store<uint8_t>(m.host(kMapperLiveByteLink), 7);
    mem::store<uint8_t>(m.host(kMapperCopyByteLink), 9);
    // 48 words are the 192 bytes the observer requires; kinds sit at byte 8 + 28 * i and outputs
    // at byte 168 + 4 * i.
    std::array<uint32_t, 48> table{};
    for (uint32_t i = 0; i < 6; ++i) {
        table[(8 + 28 * i) / 4] = i + 1;  // kinds
        table[(168 + 4 * i) / 4] = 100 + i;  // outputs
    }
    observer_calls() = 0;
    hooks::HookRegs regs{};
    hooks::HookAction action;
    for (int i = 0; i < 51; ++i) {
        // The table lies outside the image, hence link 0x0 in the expected line.
        regs.eax = runtime::testing::address_of(table.data());
        input_mapper_observer(action, *m.machine, regs, 0x1234);
        EXPECT_EQ(action.address, 0x1234u);
    }
    // Setting the counter back to 50 makes this extra call a logged one, so the unreadable table
    // produces the WARN line.
    regs.eax = 0x10;  // the 51st call: a table that cannot be read
    observer_calls() = 50;
    input_mapper_observer(action, *m.machine, regs, 0x1234);
    log::flush();
    log::close();
    const auto text = qv::testing::read_file(dir / "runtime.log");
    const std::string log_text(text.begin(), text.end());
    const std::string want = fmt::format(
        "mapper#0 table {:#x} (link 0x0) kinds [1, 2, 3, 4, 5, 6] outs [100, 101, 102, 103, 104, 105] "
        "live[48]=7 copy[48]=9\n",
        runtime::testing::address_of(table.data()));
    EXPECT_NE(log_text.find("INFO  " + want), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("INFO  mapper#50 table"), std::string::npos) << log_text;
    // Calls 1 to 49 log nothing.
    EXPECT_EQ(log_text.find("mapper#1 "), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("WARN  mapper#50 table 0x10 is not readable memory\n"), std::string::npos) << log_text;
}

TEST(Joystick, OneChangedByteIsRefused) {
    LoadedMachine m(runtime::testing::sound_program());
    // Altering the build row's expected bytes makes the comparison with the program's real bytes
    // fail.
    m.machine->build.sites.joystick[2][5] = 0xDB;
    const auto r = install(*m.machine);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "hook joystick axis at 0x50482: original bytes differ (expected 51 57 53 52 8b db, found "
                         "51 57 53 52 8b da)");
}

}  // namespace
}  // namespace qv::joystick
