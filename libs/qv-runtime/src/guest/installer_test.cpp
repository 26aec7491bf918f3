#include "guest/installer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "guest/guest.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/test_program.hpp"
#include "memory.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

using testing::LoadedMachine;
using testing::Program;

// push ebp; mov ebp,esp; lea eax,[eax+edx]; pop ebp; ret
constexpr uint32_t kAdd = 0x10000;
// xor eax,eax; je +2; nop; nop; ret (a branch within the first five bytes)
constexpr uint32_t kBranchyCode = 0x10020;

Program observer_program() {
    Program p;
    p.put(kAdd, {0x55, 0x89, 0xE5, 0x8D, 0x04, 0x10, 0x5D, 0xC3});
    p.put(kBranchyCode, {0x31, 0xC0, 0x74, 0x02, 0x90, 0x90, 0xC3});
    return p;
}

using testing::logged;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ObserverTest, Addresses) {
    const struct {
        const char* text;
        std::vector<uint32_t> links;
    } cases[] = {
        {"4f793", {0x4F793}},
        {"0x4F793, 1f ,zz,+2A,0x+10,+0x10,,123456789,ffffffff", {0x4F793, 0x1F, 0x2A, 0x10, 0xFFFFFFFF}},
        {"", {}},
        {"0x", {}},
        {"-5,5", {5}},
        {"0X10", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(observe_addresses(c.text), c.links) << c.text;
}

// The observer logs its first four calls (QV_OBSERVE_N unset), skips items that are not
// hexadecimal, and a failing address is a warning that does not stop the others.
TEST(ObserverTest, LogsTheFirstCallsAndGoesOnAfterFailures) {
    LoadedMachine m(observer_program());
    const auto log = logged([&] {
        install_observers(*m.machine, "zz, 500000, 10020, 10000");
        for (uint32_t i = 1; i <= 6; ++i) {
            EXPECT_EQ(guest::call_regs(m.host(kAdd), i, 0x100 * i, 0, 0), 0x101 * i);
        }
    });
    EXPECT_NE(log.find("WARN  link address 0x500000 is outside the image\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  observer observer at 0x10020: prologue has a branch\n"), std::string::npos) << log;
    ASSERT_EQ(m.machine->hooks.size(), 1u);
    EXPECT_EQ(m.machine->hooks[0].name, "observer");
    EXPECT_EQ(m.machine->hooks[0].hits, 6u);
    EXPECT_EQ(count(log, "INFO  observe 0x10000 #"), 4u) << log;
    const std::regex first(R"(INFO  observe 0x10000 #1: eax=1 ebx=0 ecx=0 edx=100 esi=[0-9a-f]+ edi=[0-9a-f]+ )"
                           R"(ebp=[0-9a-f]+ esp=[0-9a-f]+ stack [0-9a-f]+( [0-9a-f<>]+)*\n)");
    EXPECT_TRUE(std::regex_search(log, first)) << log;
    EXPECT_NE(log.find("INFO  observe 0x10000 #4: eax=4 "), std::string::npos) << log;
    EXPECT_EQ(log.find("#5"), std::string::npos) << log;
}

TEST(ObserverTest, LineShowsCodeAddressesAsLinkAddresses) {
    LoadedMachine m(observer_program());
    auto stack = mem::alloc_block(std::nullopt, 0x1000, platform::Protection::read_write);
    ASSERT_TRUE(stack);
    m.machine->owned_blocks.push_back(*stack);
    // Eight words below the block's end: the stack stops there, not after 40 words.
    const uint32_t esp = *stack + 0x1000 - 32;
    const uint32_t words[8] = {m.host(0x10456), 7, m.host(0x20010), 0xDEADBEEF, 0, 1, 2, 3};
    std::memcpy(mem::guest_ptr<void>(esp), words, sizeof words);
    hooks::HookRegs regs{};
    regs.eax = 0xA;
    regs.ebx = 0xB;
    regs.ecx = 0xC;
    regs.edx = 0xD;
    regs.esi = 0x51;
    regs.edi = 0xD1;
    regs.ebp = 0xBB;
    regs.esp = esp - 8;
    EXPECT_EQ(observe_text(*m.machine, 0x10000, 3, regs),
              fmt::format("observe 0x10000 #3: eax=a ebx=b ecx=c edx=d esi=51 edi=d1 ebp=bb esp={:x} stack "
                          "<10456> 7 {:x} deadbeef 0 1 2 3",
                          esp, m.host(0x20010)));
}

// The game's FS/GS accesses, loads and reads and its INT 29h-2Eh become segment sites: found
// from the entry point and the segment sites along the code, never in data, and never where
// the game writes its own bytes.
TEST(HostHazardTest, SitesAlongTheCode) {
    Program p;
    p.put(0x10000, {0x64, 0xA1, 0x10, 0x00, 0x00, 0x00});  // mov eax,fs:[0x10]     (entry)
    p.put(0x10006, {0xE8, 0x05, 0x00, 0x00, 0x00});        // call 0x10010
    p.put(0x1000B, {0xCD, 0x2E});                          // int 0x2e
    p.put(0x1000D, {0xC3});                                // ret
    p.put(0x10010, {0x0F, 0xA0});                          // push fs              (protected)
    p.put(0x10012, {0x58, 0xC3});                          // pop eax; ret
    p.put(0x10020, {0x64, 0x8B, 0x00});                    // data: never reached
    p.put(0x10030, {0x65, 0x8B, 0x03});                    // mov eax,gs:[ebx]     (a table's site)
    p.put(0x10033, {0x0F, 0xA9, 0xC3});                    // pop gs; ret
    LoadedMachine m(p);
    Machine& machine = *m.machine;
    const std::vector<uint8_t> site = {0x65, 0x8B, 0x03};
    ASSERT_TRUE(mem::add_segment_site(machine, 0x10030, site, 3).has_value());
    machine.segjit.protected_bytes.insert(m.host(0x10011));
    const auto log = logged([&] { ASSERT_TRUE(install_host_hazard_sites(machine).has_value()); });
    EXPECT_NE(log.find("INFO  host hazards: 3 sites patched (2 FS/GS, 1 system interrupts; 0 reached only from code "
                       "pointers), 10 instructions decoded\n"),
              std::string::npos)
        << log;
    for (uint32_t link : {0x10000u, 0x1000Bu, 0x10033u}) {
        ASSERT_TRUE(machine.segment_sites.contains(m.host(link))) << std::hex << link;
        EXPECT_EQ(m.bytes(link, 1)[0], 0xCC) << std::hex << link;
    }
    EXPECT_EQ(machine.segment_sites.at(m.host(0x10000))[0], 0x64);
    EXPECT_EQ(machine.segment_sites.at(m.host(0x1000B))[1], 0x2E);
    EXPECT_EQ(machine.segment_sites.size(), 4u);  // with the table's own
    EXPECT_EQ(m.bytes(0x10010, 2), (std::vector<uint8_t>{0x0F, 0xA0}));
    EXPECT_EQ(m.bytes(0x10020, 3), (std::vector<uint8_t>{0x64, 0x8B, 0x00}));
}

// The start-up replacement writes the program path into the game's command-line buffer: a
// path that does not fit is cut at the buffer's end.
TEST(CstartTest, TheProgramPathStaysInsideTheGamesBuffer) {
    constexpr uint32_t kLink = 0xB0000, kSize = 0xD0000;
    auto block = platform::allocate({.size = kSize, .protection = platform::Protection::read_write});
    ASSERT_TRUE(block.has_value()) << block.error();
    Machine machine;
    machine.image.link_map.push_back({1, kLink, *block, kSize, 1});
    const uint32_t area = *block + (link::kCommandLineArea - kLink);
    const uint32_t buffer = (area + 15) & ~uint32_t{15};
    const uint32_t end = area + link::kCommandLineAreaSize;
    const struct {
        std::string path;
        std::string written;
    } cases[] = {
        {"C:\\QV\\TOMBRIX.EXE", "C:\\QV\\TOMBRIX.EXE"},
        {"C:\\QV\\" + std::string(300, 'A'), ("C:\\QV\\" + std::string(300, 'A')).substr(0, end - buffer - 2)},
    };
    for (const auto& c : cases) {
        std::memset(mem::guest_ptr<uint8_t>(*block), 0xEE, kSize);
        machine.dos.program_path = c.path;
        hooks::HookAction action;
        hooks::HookRegs regs{};
        cstart_hook(action, machine, regs, 0);
        EXPECT_EQ(action.address, *block + (link::kCstartResume - kLink));
        EXPECT_EQ(regs.esi, buffer + 1);
        EXPECT_EQ(std::string(mem::guest_ptr<const char>(regs.esi)), c.written);
        EXPECT_EQ(regs.edi, buffer + 2 + c.written.size());
        EXPECT_EQ(*mem::guest_ptr<const uint8_t>(buffer), 0);
        EXPECT_LE(regs.edi, end);
        EXPECT_EQ(*mem::guest_ptr<const uint8_t>(end), 0xEE);
    }
    (void)platform::release(*block);
}

}  // namespace
}  // namespace qv::runtime
