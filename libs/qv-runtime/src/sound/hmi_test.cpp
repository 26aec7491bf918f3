/*
 * Tests for the native HMI timer services, run against a machine with only a link map and a
 * scheduler. Each test builds the game's stack in a local array and calls a handler as if from a
 * given caller link. It then checks the answer in EAX, the handle written back, the scheduler's
 * timer list and the log text. The tests cover held versus live events, the sixteen-handle limit,
 * bad handle pointers, rate queries and removal, and the observer's six-call limit.
 */
#include "sound/hmi.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "testing.hpp"

namespace qv::hmi {
namespace {

using hooks::HookAction;
using hooks::HookRegs;

// Link address X lives at host 0x30000000 + (X - 0x10000); for example, handler 0x30073000 is link
// 0x83000.
constexpr uint32_t kHostBase = 0x30000000;
constexpr uint32_t kLinkBase = 0x10000;

// A Machine whose image is a link map only (code 0x10000-0xF0000 at 0x30000000), with a
// scheduler; the game's stack is a local array.
class TimerServices : public ::testing::Test {
protected:
    void SetUp() override {
        machine.image.link_map = {{1, kLinkBase, kHostBase, 0xE0000, 1}};
        machine.image.base = kHostBase;
        machine.image.span = 0xE0000;
        machine.interrupts = std::make_unique<runtime::InterruptContext>();
        // Debug level lets the DEBUG lines of the rate, removal and init handlers reach the file.
        log::open(dir.path() / "runtime.log", log::Debug);
    }
    void TearDown() override { log::close(); }

    std::string log_text() {
        log::flush();
        std::ifstream in(dir.path() / "runtime.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static uint32_t address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

    // Calls a handler as the game's call from `caller_link` (0: from outside the image).
    HookAction call(hooks::HookHandler handler, uint32_t eax, uint32_t edx = 0, uint32_t ebx = 0,
                    uint32_t caller_link = 0x83010) {
        // The return address goes in stack[0]; 0x58001000 lies past the image's end at 0x300E0000,
        // so it maps to link 0.
        stack[0] = caller_link ? kHostBase + (caller_link - kLinkBase) : 0x58001000;
        regs = HookRegs{};
        // ESP sits 8 bytes below stack[0], which is where the handlers' site_esp() finds the
        // return address in these tests.
        regs.esp = address(stack) - 8;
        regs.eax = eax;
        regs.edx = edx;
        regs.ebx = ebx;
        // Starting from Continue(0xDEAD) shows whether the handler replaced the action.
        HookAction action = HookAction::Continue(0xDEAD);
        handler(action, machine, regs, 0);
        return action;
    }
    uint32_t register_event(uint32_t rate, uint32_t handler, uint32_t caller_link = 0x83010) {
        // 0xDEAD marks the handle as unwritten, so a refused registration can be seen.
        handle = 0xDEAD;
        const HookAction action = call(&timer_register_event, rate, handler, address(&handle), caller_link);
        EXPECT_EQ(action.kind, HookAction::Kind::Return);
        EXPECT_EQ(action.pop, 0);
        return regs.eax;
    }

    qv::testing::TempDir dir;
    runtime::Machine machine;
    HookRegs regs{};
    uint32_t stack[4] = {};
    uint32_t handle = 0;
};

TEST_F(TimerServices, TheGamesOwnEventIsLiveTheLibrarysIsHeld) {
    EXPECT_EQ(register_event(100, 0x30073000), 0u);
    EXPECT_EQ(handle, 0u);
    // Caller 0xC2000 is at or above kLibraryStart, so this event is held.
    EXPECT_EQ(register_event(100, 0x300B5000, 0xC2000), 0u);
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(register_event(60, 0x30073100, 0), 0u);  // a caller outside the image counts as link 0
    EXPECT_EQ(handle, 2u);
    const auto& timers = machine.interrupts->queues->timers;
    ASSERT_EQ(timers.size(), 3u);
    EXPECT_EQ(timers[0].held, 0);
    EXPECT_EQ(timers[1].held, 1);
    EXPECT_EQ(timers[2].held, 0);
    // The scheduler turns this 60 Hz event into a period of 2.
    EXPECT_EQ(timers[2].period, 2u);
    const std::string text = log_text();
    EXPECT_NE(text.find("INFO  sosTIMERRegisterEvent(100 Hz, 0x30073000 (link 0x83000)) from link 0x83010 -> handle 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO  sosTIMERRegisterEvent(100 Hz, 0x300b5000 (link 0xc5000)) from link 0xc2000 -> handle 1 "
                        "[HMI driver service: held until audio HLE]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("from link 0x0 -> handle 2\n"), std::string::npos) << text;
}

TEST_F(TimerServices, TheSixteenthRegistrationGetsHandle15AndTheSeventeenthIsRefused) {
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(register_event(10, 0x30073000 + i), 0u);
        EXPECT_EQ(handle, i);
    }
    EXPECT_EQ(register_event(10, 0x30074000), kTimerError);
    // The refused registration left the handle variable untouched.
    EXPECT_EQ(handle, 0xDEADu);
    EXPECT_EQ(machine.interrupts->queues->timers.size(), 16u);
    EXPECT_NE(log_text().find("WARN  sosTIMERRegisterEvent(10 Hz, 0x30074000 (link 0x84000)) from link 0x83010: "
                              "no free handle (16 events registered)\n"),
              std::string::npos);
    // Removing handle 15 removes the sixteenth event alone.
    EXPECT_EQ(call(&timer_remove_event, 15).kind, HookAction::Kind::Return);
    EXPECT_EQ(regs.eax, 0u);
    EXPECT_EQ(machine.interrupts->queues->timers.size(), 15u);
    // After the library's shutdown the handles start at 0 again.
    EXPECT_EQ(call(&timer_uninit_system, 0).kind, HookAction::Kind::Return);
    EXPECT_EQ(regs.eax, 0u);
    EXPECT_TRUE(machine.interrupts->queues->timers.empty());
    EXPECT_EQ(register_event(10, 0x30073000), 0u);
    EXPECT_EQ(handle, 0u);
}

// A handle pointer into memory that cannot be written registers nothing and says so.
TEST_F(TimerServices, ABadHandlePointerRegistersNothing) {
    // Each pointer is refused before anything is added; a 4-byte range starting at 0xFFFFFFFE
    // would run past the top of the 32-bit address space.
    for (uint32_t bad : {0u, 0x10u, 0xFFFFFFFEu}) {
        EXPECT_EQ(call(&timer_register_event, 100, 0x30073000, bad).kind, HookAction::Kind::Return);
        EXPECT_EQ(regs.eax, kTimerError);
    }
    EXPECT_TRUE(machine.interrupts->queues->timers.empty());
    EXPECT_NE(log_text().find("WARN  sosTIMERRegisterEvent(100 Hz, 0x30073000 (link 0x83000)) from link 0x83010: "
                              "handle pointer 0x10 is not writable memory; nothing registered\n"),
              std::string::npos);
}

TEST_F(TimerServices, RatesAndRemoval) {
    ASSERT_EQ(register_event(70, 0x30073000), 0u);
    ASSERT_EQ(register_event(45, 0x30073100), 0u);
    const auto& timers = machine.interrupts->queues->timers;
    // 70 Hz gives period 1 and 45 Hz gives period 2.
    EXPECT_EQ(timers[0].period, 1u);
    EXPECT_EQ(timers[1].period, 2u);
    struct Step {
        hooks::HookHandler handler;
        uint32_t eax, edx, answer;
    };
    // Traced: handle 1 reads 45, is set to 25 and then reads 25; unknown handle 7 fails. Handle 0
    // is removed once, then fails and reads rate 0, and InitSystem only logs and answers 0.
    const Step steps[] = {
        {&timer_get_rate, 1, 0, 45},
        {&timer_alter_rate, 1, 25, 0},
        {&timer_get_rate, 1, 0, 25},
        {&timer_alter_rate, 7, 25, kTimerError},
        {&timer_remove_event, 0, 0, 0},
        {&timer_remove_event, 0, 0, kTimerError},
        {&timer_get_rate, 0, 0, 0},
        {&timer_init_system, 100, 0x12, 0},
    };
    for (const auto& s : steps) {
        const HookAction action = call(s.handler, s.eax, s.edx);
        EXPECT_EQ(action.kind, HookAction::Kind::Return);
        EXPECT_EQ(regs.eax, s.answer);
    }
    EXPECT_EQ(timers.size(), 1u);
    // The remaining event is handle 1, whose period at 25 Hz is now 4.
    EXPECT_EQ(timers[0].period, 4u);
    const std::string text = log_text();
    EXPECT_NE(text.find("DEBUG sosTIMERAlterEventRate(handle 1, 25 Hz)\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG sosTIMERRemoveEvent(handle 0)\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG sosTIMERInitSystem(rate 100, flags 0x12)\n"), std::string::npos);
}

TEST_F(TimerServices, ObserversLogTheFirstSixCalls) {
    // These are two observers on different routines; only the first one's hit count rises and only
    // its context is passed, so only 0xd69a5 is logged.
    machine.hooks.push_back({"hmi observer", 0, &observe_hook, kHostBase + (0xD69A5 - kLinkBase), 0x40000020});
    machine.hooks.push_back({"hmi observer", 0, &observe_hook, kHostBase + (0xD69D5 - kLinkBase), 0x40000040});
    for (int i = 0; i < 10; ++i) {
        // Hits count the current call, reaching 1 to 10 over the loop.
        ++machine.hooks[0].hits;
        stack[0] = kHostBase + (0x83020 - kLinkBase);
        regs = HookRegs{};
        regs.esp = address(stack) - 8;
        regs.eax = static_cast<uint32_t>(i);
        regs.edx = 0x22;
        regs.ebx = 0x33;
        regs.ecx = 0x44;
        HookAction action;
        hmi::observe_hook(action, machine, regs, 0x40000020);
        EXPECT_EQ(action.kind, HookAction::Kind::Continue);
        EXPECT_EQ(action.address, 0x40000020u);
    }
    const std::string text = log_text();
    size_t lines = 0;
    for (size_t at = text.find("INFO  HMI 0xd69a5("); at != std::string::npos; at = text.find("INFO  HMI 0xd69a5(", at + 1))
        ++lines;
    // Hits 1 to 6 log the calls with EAX 0 to 5, and from hit 7 on nothing is logged.
    EXPECT_EQ(lines, 6u);
    EXPECT_NE(text.find("INFO  HMI 0xd69a5(eax=0x5 edx=0x22 ebx=0x33 ecx=0x44) from 0x83020\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("eax=0x6 "), std::string::npos);
}

}  // namespace
}  // namespace qv::hmi
