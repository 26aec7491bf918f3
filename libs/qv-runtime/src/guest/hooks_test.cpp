/*
 * Tests the hook machinery on a small program of hand-assembled routines loaded into a fresh
 * machine for each test. The tests install handlers with install_hook, add_hook, patch_site and
 * patch_bytes, then check both the patched bytes (jumps, stubs, trampolines, return stubs) and
 * what the routines return when called through guest::call_regs. Handlers talk back to the tests
 * through the globals g_calls, g_nested_routine and g_stack_use; each test that reads one resets
 * it first. Later tests enter the game with guest::enter on a stack of their own to see which
 * stack handlers and game routines run on.
 */
#include "guest/hooks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "guest/guest.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/report.hpp"
#include "guest/test_program.hpp"
#include "thread.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

using hooks::HookAction;
using hooks::HookRegs;
using testing::LoadedMachine;
using testing::Program;

// Routines of the test program (link addresses).
constexpr uint32_t kAddEbx = 0x10000;   // push ebp; mov ebp,esp; xor eax,eax; add eax,ebx; pop ebp; ret
// Returns eax+edx+ebx+ecx, so registers 1, 20, 300 and 4000 give 4321; the three-byte lea is what
// patch_bytes replaces.
constexpr uint32_t kSum = 0x10020;      // lea eax,[eax+edx]; add eax,ebx; add eax,ecx; ret
// 7 is pushed before 9, so at the callee's entry [esp+4] holds 9 and [esp+8] holds 7, which
// add_stack_args turns into 9*10+7 = 97.
constexpr uint32_t kCaller = 0x10040;   // push 7; push 9; call kCallee; ret
constexpr uint32_t kCallee = 0x10060;   // mov eax,1; ret 8
// The branch sits inside the first five bytes, so those bytes cannot be copied into a trampoline
// and install_hook refuses this routine.
constexpr uint32_t kBranchy = 0x10080;  // xor eax,eax; je +2; ...
constexpr uint32_t kCaller2 = 0x100A0;  // push 3; push 4; call kCallee2; ret
constexpr uint32_t kCallee2 = 0x100C0;  // mov eax,2; ret 8
// The five-byte mov exactly fills the patch jump; the nops leave room for a longer nine-byte patch
// with the ret still behind it.
constexpr uint32_t kFortyTwo = 0x100E0; // mov eax,42; nop x5; ret
constexpr uint32_t kReturnEbx = 0x10100; // mov eax,ebx; ret
// Stores ST0 to the stack and pops it into eax, so the routine returns the float bits that the
// callee left on the x87 stack.
constexpr uint32_t kFloatCaller = 0x10120;  // push 7; push 9; call kFloatCallee; fstp to eax; ret
constexpr uint32_t kFloatCallee = 0x10140;  // mov eax,3; ret 8

// Each call displacement is the target minus the address after the five-byte call; the E8 sits at
// +4, so for kCaller that is 0x10060 - 0x10049 = 0x17, written little-endian.
Program hook_program() {
    Program p;
    p.put(kAddEbx, {0x55, 0x89, 0xE5, 0x31, 0xC0, 0x01, 0xD8, 0x5D, 0xC3});
    p.put(kSum, {0x8D, 0x04, 0x10, 0x01, 0xD8, 0x01, 0xC8, 0xC3});
    const int32_t rel = static_cast<int32_t>(kCallee - (kCaller + 9));
    p.put(kCaller, {0x6A, 0x07, 0x6A, 0x09, 0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),
                    static_cast<uint8_t>(rel >> 16), static_cast<uint8_t>(rel >> 24), 0xC3});
    p.put(kCallee, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC2, 0x08, 0x00});
    // je +2 is always taken after xor eax,eax and skips both nops.
    p.put(kBranchy, {0x31, 0xC0, 0x74, 0x02, 0x90, 0x90, 0xC3});
    const int32_t rel2 = static_cast<int32_t>(kCallee2 - (kCaller2 + 9));
    p.put(kCaller2, {0x6A, 0x03, 0x6A, 0x04, 0xE8, static_cast<uint8_t>(rel2), static_cast<uint8_t>(rel2 >> 8),
                     static_cast<uint8_t>(rel2 >> 16), static_cast<uint8_t>(rel2 >> 24), 0xC3});
    p.put(kCallee2, {0xB8, 0x02, 0x00, 0x00, 0x00, 0xC2, 0x08, 0x00});
    p.put(kFortyTwo, {0xB8, 0x2A, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3});
    p.put(kReturnEbx, {0x89, 0xD8, 0xC3});
    const int32_t rel3 = static_cast<int32_t>(kFloatCallee - (kFloatCaller + 9));
    // ...; sub esp,4; fstp dword [esp]; pop eax; ret
    p.put(kFloatCaller, {0x6A, 0x07, 0x6A, 0x09, 0xE8, static_cast<uint8_t>(rel3), static_cast<uint8_t>(rel3 >> 8),
                         static_cast<uint8_t>(rel3 >> 16), static_cast<uint8_t>(rel3 >> 24), 0x83, 0xEC, 0x04, 0xD9,
                         0x1C, 0x24, 0x58, 0xC3});
    p.put(kFloatCallee, {0xB8, 0x03, 0x00, 0x00, 0x00, 0xC2, 0x08, 0x00});
    return p;
}

// The registers are passed in the order eax, edx, ebx, ecx, not alphabetically; the result is the
// routine's EAX, as the expected values show.
uint32_t call(const LoadedMachine& m, uint32_t link, uint32_t eax = 0, uint32_t edx = 0, uint32_t ebx = 0,
              uint32_t ecx = 0) {
    return guest::call_regs(m.host(link), eax, edx, ebx, ecx);
}

// Reads through memcpy so that any alignment works.
uint32_t read32(uint32_t host) {
    uint32_t v;
    std::memcpy(&v, mem::guest_ptr<const void>(host), 4);
    return v;
}

// Handlers.
void set_ebx_to_5(HookAction& action, Machine&, HookRegs& regs, uint32_t context) {
    regs.ebx = 5;
    action = HookAction::Continue(context);
}
// The site is the callee's first byte, so site_esp()+0 holds the return address and +4 and +8 hold
// the arguments. Return(8) pops them as the callee's ret 8 would, which keeps the caller's stack
// balanced.
void add_stack_args(HookAction& action, Machine&, HookRegs& regs, uint32_t) {
    const uint32_t esp = regs.site_esp();
    regs.eax = read32(esp + 4) * 10 + read32(esp + 8);
    action = HookAction::Return(8);
}
// 9*10+7 plus 0.25 gives 97.25. EAX is set to 0x1234 to show that the caller gets its result from
// ST0 and not from EAX.
void float_of_stack_args(HookAction& action, Machine&, HookRegs& regs, uint32_t) {
    const uint32_t esp = regs.site_esp();
    const float value = static_cast<float>(read32(esp + 4) * 10 + read32(esp + 8)) + 0.25f;
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    regs.eax = 0x1234;
    action = HookAction::ReturnFloat(8, bits);
}
void pass_through(HookAction& action, Machine&, HookRegs&, uint32_t context) {
    action = HookAction::Continue(context);
}
// Leaves the x87 control word at 0x007F; the dispatcher has to put back the value that was in
// force before the handler ran.
void change_control_word(HookAction& action, Machine&, HookRegs&, uint32_t context) {
    guest::write_control_word(0x007F);
    action = HookAction::Continue(context);
}

// Checks the whole patch. The site gets E9 and a rel32 counted from site+5. The stub is push imm32
// (68, index 0) followed by a jmp whose end is stub+10, aimed at the hook entry. The trampoline
// holds the five displaced bytes and then a jmp back to site+5.
TEST(HooksTest, HandlerChangesRegistersAndTrampolineRunsDisplacedInstructions) {
    LoadedMachine m(hook_program());
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 2u);
    ASSERT_TRUE(hooks::install_hook(*m.machine, "add ebx", kAddEbx, &set_ebx_to_5).has_value());
    ASSERT_EQ(m.machine->hooks.size(), 1u);
    const auto& record = m.machine->hooks[0];
    // The site jumps to the stub; the stub pushes the index and jumps to the hook entry.
    const uint32_t site = m.host(kAddEbx);
    EXPECT_EQ(record.site, site);
    const auto patched = m.bytes(kAddEbx, 7);
    ASSERT_EQ(patched[0], 0xE9);
    uint32_t rel;
    std::memcpy(&rel, &patched[1], 4);
    const uint32_t stub = site + 5 + rel;
    EXPECT_TRUE(m.machine->arena.contains(stub));
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(stub), 0x68);
    EXPECT_EQ(read32(stub + 1), 0u);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(stub + 5), 0xE9);
    EXPECT_EQ(stub + 10 + read32(stub + 6), guest::hook_entry_address());
    // Byte 5 is add eax,ebx, the first instruction after the five displaced bytes.
    EXPECT_EQ(patched[5], 0x01);  // the instruction after the displaced ones is untouched
    // The trampoline: the 5 displaced bytes, then a jump back after them.
    const uint32_t trampoline = record.context;
    EXPECT_EQ(std::vector<uint8_t>(mem::guest_ptr<uint8_t>(trampoline), mem::guest_ptr<uint8_t>(trampoline) + 6),
              (std::vector<uint8_t>{0x55, 0x89, 0xE5, 0x31, 0xC0, 0xE9}));
    EXPECT_EQ(trampoline + 10 + read32(trampoline + 6), site + 5);

    // Whatever EBX comes in with (2 or 9), the handler sets it to 5, and xor then add give 5; each
    // call counts one hit.
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 5u);
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 9), 5u);
    EXPECT_EQ(m.machine->hooks[0].hits, 2u);
}

TEST(HooksTest, TrampolineRunsTheDisplacedInstructions) {
    LoadedMachine m(hook_program());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "forty-two", kFortyTwo, &pass_through).has_value());
    // The displaced mov eax,42 runs in the trampoline and overwrites the 7 the call passed in EAX.
    EXPECT_EQ(call(m, kFortyTwo, 7), 42u);
}

// patch_site with context 0 and a handler that answers Return makes no trampoline. The return-stub
// table is indexed by pop count: after only ret 8 it has nine slots with one filled, and asking
// again returns the same stub.
TEST(HooksTest, ReturnPopsArgumentsAndReusesItsStub) {
    LoadedMachine m(hook_program());
    EXPECT_EQ(call(m, kCaller), 1u);
    const std::vector<uint8_t> callee = {0xB8, 0x01, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> callee2 = {0xB8, 0x02, 0x00, 0x00, 0x00};
    ASSERT_TRUE(hooks::patch_site(*m.machine, "callee", kCallee, callee, &add_stack_args, 0).has_value());
    ASSERT_TRUE(hooks::patch_site(*m.machine, "callee 2", kCallee2, callee2, &add_stack_args, 0).has_value());
    EXPECT_EQ(m.machine->hooks[1].context, 0u);
    uint32_t rel;
    std::memcpy(&rel, mem::guest_ptr<uint8_t>(m.host(kCallee2) + 1), 4);
    // rel leads from the end of the site's jmp to the stub, whose byte after 68 is the pushed
    // index: 1 for the second record.
    EXPECT_EQ(read32(m.host(kCallee2) + 5 + rel + 1), 1u);  // the second stub pushes index 1
    // The callee's arguments are 9 (first) and 7; the caller's stack stays balanced.
    EXPECT_EQ(call(m, kCaller), 97u);
    EXPECT_EQ(call(m, kCaller2), 43u);
    const auto& stubs = m.machine->arena.return_stubs;
    ASSERT_EQ(stubs.size(), 9u);
    EXPECT_EQ(std::count_if(stubs.begin(), stubs.end(), [](uint32_t a) { return a != 0; }), 1);
    const uint8_t* stub = mem::guest_ptr<uint8_t>(stubs[8]);
    EXPECT_EQ(std::vector<uint8_t>(stub, stub + 3), (std::vector<uint8_t>{0xC2, 0x08, 0x00}));
    EXPECT_EQ(hooks::ret_stub(m.machine->arena, 8), stubs[8]);
    const uint32_t ret0 = hooks::ret_stub(m.machine->arena, 0);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(ret0), 0xC3);
    // The ret 0 and ret 8 stubs sit at the same offset modulo 16, the kStubSlot size.
    EXPECT_EQ(ret0 % 16, stubs[8] % 16);
}

// The float stub is D9 05 with the cell address (fld dword [cell]) and then C2 08 00 (ret 8). It
// is made once for pop 8 and returned again on a second request.
TEST(HooksTest, ReturnFloatLeavesTheResultInST0) {
    LoadedMachine m(hook_program());
    const std::vector<uint8_t> callee = {0xB8, 0x03, 0x00, 0x00, 0x00};
    ASSERT_TRUE(hooks::patch_site(*m.machine, "float", kFloatCallee, callee, &float_of_stack_args, 0).has_value());
    // The caller stores ST0 and returns its bits; its stack stays balanced over the ret 8.
    const uint32_t bits = call(m, kFloatCaller);
    float value;
    std::memcpy(&value, &bits, 4);
    EXPECT_EQ(value, 97.25f);
    // A second call gives the same bits, so the stack stayed balanced and ST0 was not left holding
    // a stale value.
    EXPECT_EQ(call(m, kFloatCaller), bits);
    const auto& stubs = m.machine->arena.float_return_stubs;
    ASSERT_EQ(stubs.size(), 9u);
    const uint8_t* stub = mem::guest_ptr<uint8_t>(stubs[8]);
    const uint32_t cell = m.machine->arena.float_cell;
    EXPECT_TRUE(m.machine->arena.contains(cell));
    EXPECT_EQ(std::vector<uint8_t>(stub, stub + 9),
              (std::vector<uint8_t>{0xD9, 0x05, static_cast<uint8_t>(cell), static_cast<uint8_t>(cell >> 8),
                                    static_cast<uint8_t>(cell >> 16), static_cast<uint8_t>(cell >> 24), 0xC2, 0x08,
                                    0x00}));
    EXPECT_EQ(hooks::float_ret_stub(m.machine->arena, 8), stubs[8]);
}

// The nine expected bytes are all replaced: the five-byte jmp plus four 0xCC bytes (kFiller). The
// fifth nop and the ret after the span stay as they were.
TEST(HooksTest, PatchSiteFillsTheRestWithBreakpoints) {
    LoadedMachine m(hook_program());
    const std::vector<uint8_t> expected = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90};
    ASSERT_TRUE(hooks::patch_site(*m.machine, "filled", kFortyTwo, expected, &pass_through, 0).has_value());
    const auto bytes = m.bytes(kFortyTwo, 11);
    EXPECT_EQ(bytes[0], 0xE9);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 5, bytes.end()),
              (std::vector<uint8_t>{0xCC, 0xCC, 0xCC, 0xCC, 0x90, 0xC3}));
}

// A refused install leaves no trace: the bytes, the hook table and the arena cursor are all
// unchanged. Its error calls an install_hook handler an observer.
TEST(HooksTest, RefusesAPrologueWithABranch) {
    LoadedMachine m(hook_program());
    const auto before = m.bytes(kBranchy, 7);
    const uint32_t cursor = m.machine->arena.cursor;
    auto result = hooks::install_hook(*m.machine, "branchy", kBranchy, &pass_through);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "observer branchy at 0x10080: prologue has a branch");
    EXPECT_EQ(m.bytes(kBranchy, 7), before);
    EXPECT_TRUE(m.machine->hooks.empty());
    EXPECT_EQ(m.machine->arena.cursor, cursor);
    EXPECT_EQ(hooks::install_hook(*m.machine, "outside", 0x90000, &pass_through).error(),
              "link address 0x90000 is outside the image");
}

TEST(HooksTest, RefusesMismatchingBytes) {
    LoadedMachine m(hook_program());
    const auto before = m.bytes(kAddEbx, 9);
    // Differs from the game's bytes only in the fifth byte (C9 against C0).
    const std::vector<uint8_t> expected = {0x55, 0x89, 0xE5, 0x31, 0xC9};
    auto result = hooks::patch_site(*m.machine, "frame start", kAddEbx, expected, &pass_through, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "hook frame start at 0x10000: original bytes differ (expected 55 89 e5 31 c9, found 55 89 e5 31 c0)");
    EXPECT_EQ(m.bytes(kAddEbx, 9), before);
    EXPECT_TRUE(m.machine->hooks.empty());

    const std::vector<uint8_t> wrong = {0x83, 0xF8, 0x01};
    EXPECT_EQ(hooks::patch_bytes(*m.machine, "frame pacing", kSum, wrong, std::vector<uint8_t>{0x90}).error(),
              "frame pacing at 0x10020: original bytes differ (8d 04 10)");
    const std::vector<uint8_t> lea = {0x8D, 0x04, 0x10};
    // The replacement has the same length as lea: mov eax,edx and a nop. With eax 100, edx 1, ebx
    // 2 and ecx 3 the result becomes 1+2+3 = 6.
    ASSERT_TRUE(hooks::patch_bytes(*m.machine, "sum", kSum, lea, std::vector<uint8_t>{0x89, 0xD0, 0x90}).has_value());
    EXPECT_EQ(call(m, kSum, 100, 1, 2, 3), 6u);  // eax := edx instead of eax + edx
}

// Handlers that note their calls and pass them on.
std::vector<std::string> g_calls;
void note_a(HookAction& action, Machine&, HookRegs&, uint32_t context) {
    g_calls.push_back("a");
    action = HookAction::Continue(context);
}
void note_b(HookAction& action, Machine&, HookRegs& regs, uint32_t context) {
    g_calls.push_back("b ebx=" + std::to_string(regs.ebx));
    action = HookAction::Continue(context);
}

// Three default-order handlers run in installation order: note a, then set_ebx_to_5, then note b,
// which logs the EBX the second one left. Removing them one by one, the hit counts stay: a saw 2
// calls, five saw 3, b saw 4. After the last removal the original bytes are back, and a new hook
// reuses the same site entry.
TEST(HooksTest, SeveralHandlersOnOneSiteRunInOrderAndComeOffOneByOne) {
    g_calls.clear();
    LoadedMachine m(hook_program());
    const auto original = m.bytes(kAddEbx, 9);
    auto a = hooks::add_hook(*m.machine, "note a", kAddEbx, &note_a);
    auto five = hooks::add_hook(*m.machine, "add ebx", kAddEbx, &set_ebx_to_5);
    auto b = hooks::add_hook(*m.machine, "note b", kAddEbx, &note_b);
    // Reports the error of the first install that failed.
    ASSERT_TRUE(a && five && b) << (a ? five ? b.error() : five.error() : a.error());
    // One patch, one trampoline, shared by the three records.
    ASSERT_EQ(m.machine->hook_sites.size(), 1u);
    EXPECT_EQ(m.machine->hooks[*a].context, m.machine->hooks[*b].context);
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 5u);  // b sees the registers the earlier handler left
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 3), 5u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b ebx=5", "a", "b ebx=5"}));

    // Either can come off; the others go on seeing every call.
    g_calls.clear();
    ASSERT_TRUE(hooks::remove_hook(*m.machine, *a).has_value());
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 5u);
    ASSERT_TRUE(hooks::remove_hook(*m.machine, *five).has_value());
    // With set_ebx_to_5 gone, EBX keeps the caller's 2 and the routine returns 2.
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 2u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b ebx=5", "b ebx=2"}));
    EXPECT_EQ(hooks::remove_hook(*m.machine, *a).error(), "hook note a (id 0) is already removed");
    EXPECT_EQ(hooks::remove_hook(*m.machine, 9).error(), "no hook with id 9");
    // The last one gives the game its bytes back; the counts stay.
    ASSERT_TRUE(hooks::remove_hook(*m.machine, *b).has_value());
    EXPECT_EQ(m.bytes(kAddEbx, 9), original);
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 2u);
    EXPECT_EQ(m.machine->hooks[*a].hits, 2u);
    EXPECT_EQ(m.machine->hooks[*five].hits, 3u);
    EXPECT_EQ(m.machine->hooks[*b].hits, 4u);
    // And the site takes hooks again.
    g_calls.clear();
    ASSERT_TRUE(hooks::install_hook(*m.machine, "note a", kAddEbx, &note_a).has_value());
    EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 2u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a"}));
    EXPECT_EQ(m.machine->hook_sites.size(), 1u);
}

// Removing a removes only its own link in the chain, and removing b leaves a as the last handler;
// in either case the remaining observer still logs the next call.
TEST(HooksTest, EitherOfTwoObserversComesOffWhileTheOtherSeesEveryCall) {
    for (const bool first_off : {true, false}) {
        g_calls.clear();
        LoadedMachine m(hook_program());
        auto a = hooks::add_hook(*m.machine, "note a", kAddEbx, &note_a);
        auto b = hooks::add_hook(*m.machine, "note b", kAddEbx, &note_b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 2u);
        ASSERT_TRUE(hooks::remove_hook(*m.machine, first_off ? *a : *b).has_value());
        EXPECT_EQ(call(m, kAddEbx, 0, 0, 3), 3u);
        const std::vector<std::string> expected =
            first_off ? std::vector<std::string>{"a", "b ebx=2", "b ebx=3"} : std::vector<std::string>{"a", "b ebx=2", "a"};
        EXPECT_EQ(g_calls, expected);
    }
}

// An observer that answers Continue with its own context passes the call on, while the replacement
// ends the chain with Return. So the observer logs only if it runs first: either it was installed
// first, or it carries the lower key -1, which puts it ahead of 0 whatever the install order.
TEST(HooksTest, TrampolineAndReplacingHandlersShareASiteByOrderKey) {
    struct Case {
        bool observer_first;
        int observer_order;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {true, 0, {"a"}},    // the observer passes the call on to the replacement
        {false, 0, {}},      // installed after the replacement, which answers Return: never reached
        {false, -1, {"a"}},  // a lower order key puts it first again
    };
    const std::vector<uint8_t> callee = {0xB8, 0x01, 0x00, 0x00, 0x00};
    for (const auto& c : cases) {
        g_calls.clear();
        LoadedMachine m(hook_program());
        if (c.observer_first) {
            ASSERT_TRUE(hooks::add_hook(*m.machine, "note a", kCallee, &note_a, c.observer_order).has_value());
        }
        ASSERT_TRUE(hooks::patch_site(*m.machine, "callee", kCallee, callee, &add_stack_args, 0).has_value());
        if (!c.observer_first) {
            ASSERT_TRUE(hooks::add_hook(*m.machine, "note a", kCallee, &note_a, c.observer_order).has_value());
        }
        EXPECT_EQ(call(m, kCaller), 97u);
        EXPECT_EQ(g_calls, c.calls);
    }
    // A second patch must expect the game's bytes, not ours.
    LoadedMachine m(hook_program());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "note a", kCallee, &note_a).has_value());
    EXPECT_EQ(hooks::patch_site(*m.machine, "callee", kCallee, std::vector<uint8_t>{0xB8, 0x07, 0x00, 0x00, 0x00},
                                &add_stack_args, 0)
                  .error(),
              "hook callee at 0x10060: original bytes differ (expected b8 07 00 00 00, found b8 01 00 00 00)");
}

// pass_through answers Continue(0), which is the context it was given, so the call passes on to
// note_a. note_a continues at the trampoline, which has to replay all nine bytes and jump back to
// +9, where the fifth nop and ret are.
TEST(HooksTest, TrampolineHookOnALongerPatchDisplacesItAll) {
    // A nine-byte patch (mov eax,42 and four nops, breakpoints behind the jump), then a
    // trampoline hook: its trampoline must jump back behind the breakpoints.
    g_calls.clear();
    LoadedMachine m(hook_program());
    const std::vector<uint8_t> expected = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90};
    ASSERT_TRUE(hooks::patch_site(*m.machine, "filled", kFortyTwo, expected, &pass_through, 0).has_value());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "note a", kFortyTwo, &note_a).has_value());
    EXPECT_EQ(call(m, kFortyTwo), 42u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a"}));
}

// Calls the hooked kAddEbx from inside a hook and returns its result; the first call also
// installs a hook on kSum while it runs.
uint32_t g_nested_routine = 0;
void call_add_ebx(HookAction& action, Machine& machine, HookRegs& regs, uint32_t) {
    // Three records exist only on the first call (the two kAddEbx hooks and this one), so kSum is
    // hooked just once, while dispatch is under way.
    if (machine.hooks.size() == 3) (void)hooks::install_hook(machine, "note a", kSum, &note_a);
    // The nested call goes through kAddEbx's own hooks: EBX is forced to 5 and note b logs it, so
    // the routine returns 5.
    regs.eax = guest::call_regs(g_nested_routine, 0, 0, 2, 0);
    action = HookAction::Return(0);
}

TEST(HooksTest, AHandlerCallingAHookedRoutineReachesItsHooks) {
    g_calls.clear();
    LoadedMachine m(hook_program());
    g_nested_routine = m.host(kAddEbx);
    ASSERT_TRUE(hooks::install_hook(*m.machine, "add ebx", kAddEbx, &set_ebx_to_5).has_value());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "note b", kAddEbx, &note_b).has_value());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "feature", kFortyTwo, &call_add_ebx).has_value());
    EXPECT_EQ(call(m, kFortyTwo), 5u);
    EXPECT_EQ(call(m, kFortyTwo), 5u);
    // note_a only observes, so kSum still returns 4321 and logs one "a".
    EXPECT_EQ(call(m, kSum, 1, 20, 300, 4000), 4321u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b ebx=5", "b ebx=5", "a"}));

    // The report's counts by name add up: every handler on a site counts each call it saw.
    const auto lines = final_report_lines(*m.machine, 0);
    const auto has = [&](std::string_view name, int calls) {
        const std::string line = fmt::format("  hook {:40} {} calls", name, calls);
        return std::ranges::find(lines, line) != lines.end();
    };
    EXPECT_TRUE(has("add ebx", 2));
    EXPECT_TRUE(has("note b", 2));
    EXPECT_TRUE(has("feature", 2));
    EXPECT_TRUE(has("note a", 1));
}

// A patch at +0 covers bytes +0..+4. One at +3 covers xor, add and pop (+3..+7). Each overlaps the
// other in both install orders, and the refusal must leave the first patch and the routine's
// result as they were.
TEST(HooksTest, RefusesAHookOverlappingAnotherSitesPatch) {
    // kAddEbx: push ebp (+0); mov ebp,esp (+1); xor eax,eax (+3); add eax,ebx (+5); pop ebp (+7).
    const std::pair<uint32_t, uint32_t> cases[] = {{kAddEbx, kAddEbx + 3}, {kAddEbx + 3, kAddEbx}};
    for (const auto& [first, second] : cases) {
        LoadedMachine m(hook_program());
        ASSERT_TRUE(hooks::install_hook(*m.machine, "first", first, &pass_through).has_value());
        const auto patched = m.bytes(kAddEbx, 9);
        EXPECT_EQ(hooks::install_hook(*m.machine, "second", second, &pass_through).error(),
                  fmt::format("hook second at {:#x}: overlaps the patch of hook first at {:#x}", second, first));
        EXPECT_EQ(m.bytes(kAddEbx, 9), patched);
        EXPECT_EQ(m.machine->hooks.size(), 1u);
        EXPECT_EQ(call(m, kAddEbx, 0, 0, 2), 2u);
    }
}

TEST(HooksTest, CallsGameRoutinesWithRegisters) {
    LoadedMachine m(hook_program());
    EXPECT_EQ(call(m, kSum, 1, 20, 300, 4000), 4321u);
    EXPECT_EQ(hooks::hex_bytes(std::vector<uint8_t>{0x55, 0x8B, 0xEC}), "55 8b ec");
    // Lowercase hex separated by single spaces; an empty span gives an empty string.
    EXPECT_EQ(hooks::hex_bytes(std::vector<uint8_t>{}), "");
}

// Each of nine calls runs a handler that changes the word to 0x007F, and the word in force after
// every call is 0x027F. The log and the counter both record eight warnings for those nine calls.
TEST(HooksTest, RestoresTheControlWordChangedByAHandler) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Warn);
    LoadedMachine m(hook_program());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "fpu", kFortyTwo, &change_control_word).has_value());
    const uint16_t host = guest::read_control_word();
    guest::write_control_word(0x027F);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(call(m, kFortyTwo), 42u);
    EXPECT_EQ(guest::read_control_word(), 0x027F);
    guest::write_control_word(host);
    log::close();
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string line = "WARN  x87 control word changed by host code during a hook: 0x027f -> 0x007f (restored)\n";
    size_t count = 0;
    // Counts the occurrences of the warning line by searching again from one past each match.
    for (size_t at = text.str().find(line); at != std::string::npos; at = text.str().find(line, at + 1)) ++count;
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(hooks::control_word_warnings(), 8u);
}

// guest::enter starts at eip on the given stack, and the routine's ret pops leave_address into
// EIP, so the status is EAX, which here is the EBX passed in.
TEST(HooksTest, EntersTheGameAndLeavesWithItsStatus) {
    LoadedMachine m(hook_program());
    auto stack = mem::alloc_block(std::nullopt, 0x10000, platform::Protection::read_write);
    ASSERT_TRUE(stack.has_value());
    m.machine->owned_blocks.push_back(*stack);
    guest::GuestRegisterBlock regs;
    regs.ebx = 0x4C07;
    regs.esp = *stack + 0x10000 - 0x40;
    regs.eip = m.host(kReturnEbx);
    // The game's routine returns into guest::leave.
    const uint32_t leave = guest::leave_address();
    std::memcpy(mem::guest_ptr<void>(regs.esp), &leave, 4);
    EXPECT_EQ(guest::enter(regs), 0x4C07u);
    regs.ebx = 3;
    EXPECT_EQ(guest::enter(regs), 3u);
}

// Host work runs on the host stack: a hook reached on the game's stack runs its handler on the
// thread's own stack, a game routine the handler calls runs on the game's stack below the hook's
// frame, and a hook that routine reaches runs on the host stack below the first handler.
struct StackUse {
    uint32_t game_low = 0, game_high = 0;
    uint32_t outer_handler = 0, game_routine = 0, inner_handler = 0, site = 0;
    uint32_t esp_routine = 0, nested_caller = 0;
};
StackUse g_stack_use;
// volatile keeps the local in memory, so its address is a real location in the caller's stack
// region, truncated to 32 bits.
uint32_t address_of_local() {
    volatile uint32_t local = 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local));
}
void outer_handler(HookAction& action, Machine&, HookRegs& regs, uint32_t context) {
    g_stack_use.outer_handler = address_of_local();
    g_stack_use.site = regs.site_esp();
    // kEsp returns its own ESP, which shows which stack a routine called from a handler runs on.
    g_stack_use.game_routine = guest::call_regs(g_stack_use.esp_routine, 0, 0, 0, 0);
    (void)guest::call_regs(g_stack_use.nested_caller, 0, 0, 9, 0);
    action = HookAction::Continue(context);
}
void inner_handler(HookAction& action, Machine&, HookRegs&, uint32_t context) {
    g_stack_use.inner_handler = address_of_local();
    action = HookAction::Continue(context);
}

// kEntry calls the hooked kFortyTwo on a separate game stack. The game's bounds go in
// game_low/high and the three game_teb words, and the host thread's bounds go in host_low/high.
// The status is 42 because outer continues into the trampoline.
TEST(HooksTest, HookHandlersRunOnTheHostStackAndTheirGameRoutinesOnTheGamesStack) {
    Program p = hook_program();
    constexpr uint32_t kEsp = 0x10160, kNestedCaller = 0x10180, kEntry = 0x101A0;
    p.put(kEsp, {0x89, 0xE0, 0xC3});  // mov eax,esp; ret
    // The call is the first instruction, so its displacement is counted from kNestedCaller+5.
    const int32_t rel = static_cast<int32_t>(kAddEbx - (kNestedCaller + 5));
    p.put(kNestedCaller, {0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),
                          static_cast<uint8_t>(rel >> 16), static_cast<uint8_t>(rel >> 24), 0xC3});
    const int32_t rel2 = static_cast<int32_t>(kFortyTwo - (kEntry + 5));
    p.put(kEntry, {0xE8, static_cast<uint8_t>(rel2), static_cast<uint8_t>(rel2 >> 8), static_cast<uint8_t>(rel2 >> 16),
                   static_cast<uint8_t>(rel2 >> 24), 0xC3});
    LoadedMachine m(p);
    ASSERT_TRUE(hooks::install_hook(*m.machine, "outer", kFortyTwo, &outer_handler).has_value());
    ASSERT_TRUE(hooks::install_hook(*m.machine, "inner", kAddEbx, &inner_handler).has_value());
    auto stack = mem::alloc_block(std::nullopt, 0x10000, platform::Protection::read_write);
    ASSERT_TRUE(stack.has_value());
    m.machine->owned_blocks.push_back(*stack);
    g_stack_use = {};
    g_stack_use.game_low = *stack;
    g_stack_use.game_high = *stack + 0x10000;
    g_stack_use.esp_routine = m.host(kEsp);
    g_stack_use.nested_caller = m.host(kNestedCaller);

    guest::GuestRegisterBlock regs;
    regs.esp = g_stack_use.game_high - 0x40;
    regs.eip = m.host(kEntry);
    const uint32_t leave = guest::leave_address();
    std::memcpy(mem::guest_ptr<void>(regs.esp), &leave, 4);
    regs.game_low = g_stack_use.game_low;
    regs.game_high = g_stack_use.game_high;
    regs.game_teb[0] = regs.game_high;
    regs.game_teb[1] = regs.game_teb[2] = regs.game_low;
    // On a thread of its own (as "guest" is), whose stack the thread library knows.
    uint32_t status = 0, here = 0;
    platform::StackBounds own;
    auto thread = platform::start_thread("game", 256 * 1024, [&] {
        own = platform::stack_bounds();
        regs.host_low = own.low;
        regs.host_high = own.high;
        here = address_of_local();
        status = guest::enter(regs);
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->join());
    EXPECT_EQ(status, 42u);
    ASSERT_LT(own.low, own.high);

    const auto& u = g_stack_use;
    const auto on_game_stack = [&](uint32_t a) { return a >= u.game_low && a < u.game_high; };
    EXPECT_FALSE(on_game_stack(u.outer_handler)) << std::hex << u.outer_handler;
    EXPECT_TRUE(u.outer_handler >= own.low && u.outer_handler < here) << std::hex << u.outer_handler;
    EXPECT_TRUE(on_game_stack(u.site));
    // The routine runs on the game's stack below the hook's frame.
    EXPECT_TRUE(on_game_stack(u.game_routine)) << std::hex << u.game_routine;
    EXPECT_LT(u.game_routine, u.site);
    // The routine's ESP lies less than 0x100 bytes below the hook's frame, so it was called from
    // just under that frame.
    EXPECT_GT(u.game_routine, u.site - 0x100);
    // The hook it reached: on the host stack again, below the first handler.
    EXPECT_FALSE(on_game_stack(u.inner_handler)) << std::hex << u.inner_handler;
    EXPECT_LT(u.inner_handler, u.outer_handler);
    // Without the game's stack bounds nothing switches (the stack in use serves).
    guest::GuestRegisterBlock plain;
    plain.esp = regs.esp;
    plain.eip = regs.eip;
    std::memcpy(mem::guest_ptr<void>(plain.esp), &leave, 4);
    EXPECT_EQ(guest::enter(plain), 42u);
    EXPECT_TRUE(on_game_stack(u.outer_handler));
    EXPECT_TRUE(on_game_stack(u.inner_handler));
}

// call_on_stack runs a routine on the stack whose top is given, under the given x87 control word.
// The first routine returns the word it sees (0x0E7F), and the host's word is back afterwards. The
// second returns its ESP, within 64 bytes of the top.
TEST(HooksTest, CallsARoutineOnAnotherStackWithItsControlWord) {
    // sub esp,4; fnstcw [esp]; movzx eax,word [esp]; add esp,4; ret  /  mov eax,esp; ret
    Program p;
    p.put(0x10000, {0x83, 0xEC, 0x04, 0xD9, 0x3C, 0x24, 0x0F, 0xB7, 0x04, 0x24, 0x83, 0xC4, 0x04, 0xC3});
    p.put(0x10020, {0x89, 0xE0, 0xC3});
    // Ends with iretd instead of ret; with call_on_stack's flag true it still returns 5.
    p.put(0x10040, {0xB8, 0x05, 0x00, 0x00, 0x00, 0xCF});  // mov eax,5; iretd
    LoadedMachine m(p);
    auto stack = mem::alloc_block(std::nullopt, 0x10000, platform::Protection::read_write);
    ASSERT_TRUE(stack.has_value());
    m.machine->owned_blocks.push_back(*stack);
    const uint32_t top = *stack + 0x10000;
    const uint16_t host = guest::read_control_word();
    EXPECT_EQ(guest::call_on_stack(m.host(0x10000), top, false, 0x0E7F), 0x0E7Fu);
    EXPECT_EQ(guest::read_control_word(), host);
    const uint32_t esp = guest::call_on_stack(m.host(0x10020), top, false, host);
    EXPECT_LT(esp, top);
    EXPECT_GE(esp, top - 64);
    EXPECT_EQ(guest::call_on_stack(m.host(0x10040), top, true, host), 5u);
}

}  // namespace
}  // namespace qv::runtime
