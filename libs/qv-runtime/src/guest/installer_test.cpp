#include "guest/installer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "guest/guest.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/test_program.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

using testing::LoadedMachine;
using testing::Program;

// push ebp; mov ebp,esp; lea eax,[eax+edx]; pop ebp; ret
constexpr uint32_t kAdd = 0x10000;
// xor eax,eax; je +2; nop; nop; ret (a branch within the first five bytes)
constexpr uint32_t kBranchy = 0x10020;

Program observer_program() {
    Program p;
    p.put(kAdd, {0x55, 0x89, 0xE5, 0x8D, 0x04, 0x10, 0x5D, 0xC3});
    p.put(kBranchy, {0x31, 0xC0, 0x74, 0x02, 0x90, 0x90, 0xC3});
    return p;
}

template <typename F>
std::string logged(F body) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Info);
    body();
    log::flush();
    log::close();
    const auto bytes = qv::testing::read_file(dir / "runtime.log");
    return {bytes.begin(), bytes.end()};
}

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

}  // namespace
}  // namespace qv::runtime
