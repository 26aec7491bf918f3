/*
 * Tests the process layer, starting with the shared address formatting on fixed paths and offsets.
 * It then checks the running test program, whose file name must begin with qv-platform-tests, and
 * addresses outside every module. Environment variables and immediate exit are checked last. On
 * Linux, the module offset is checked against the virtual address of the program's first LOAD
 * segment as readelf reports it.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "memory.hpp"
#include "testing.hpp"

namespace qv::platform {
namespace {

TEST(ProcessDecisions, ModuleAddressText) {
    EXPECT_EQ(format_module_address("C:\\Games\\Brakmoor\\brakmoor.exe", 0x1234), "brakmoor.exe+0x1234");
    EXPECT_EQ(format_module_address("/usr/lib/i386-linux-gnu/libc.so.6", 0), "libc.so.6+0x0");
    EXPECT_EQ(format_module_address("C:/mixed\\path/ntdll.dll", 0x10), "ntdll.dll+0x10");
    EXPECT_EQ(format_module_address("bare", 0xABCDEF), "bare+0xabcdef");
    EXPECT_EQ(format_plain_address(0x1234), "0x00001234");
    EXPECT_EQ(format_plain_address(0x38000000), "0x38000000");
}

int function_in_the_program() { return 42; }

TEST(Process, CodeAddressesAreNamedByModule) {
    auto exe = executable_path();
    ASSERT_TRUE(exe.has_value()) << exe.error();
    // When the path has no separator, find_last_of returns npos, and npos + 1 wraps to 0, so the
    // whole path is kept.
    const std::string file = exe->substr(exe->find_last_of("\\/") + 1);
    EXPECT_EQ(file.rfind("qv-platform-tests", 0), 0u) << file;

    // The pointer is cut to the 32-bit addresses this layer works in.
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&function_in_the_program));
    const std::string text = module_address_text(address);
    ASSERT_EQ(text.rfind(file + "+0x", 0), 0u) << text;

#ifndef _WIN32
    // readelf judges the offset: the program's base is its first loadable segment.
    if (const auto missing = qv::testing::missing_tool("readelf")) FAIL() << *missing;
    // awk prints the third field (VirtAddr) of the first LOAD header line and then stops.
    auto headers = qv::testing::run("readelf -lW " + qv::testing::shell_quote(*exe) + " | awk '$1 == \"LOAD\" {print $3; exit}'");
    ASSERT_EQ(headers.status, 0);
    // Base 16 lets stoul accept readelf's leading 0x.
    const uint32_t base = static_cast<uint32_t>(std::stoul(headers.output, nullptr, 16));
    std::ostringstream expected;
    // This builds the same form as format_module_address, lower-case hex without padding: an
    // offset of 0x1a2 gives file+0x1a2.
    expected << file << "+0x" << std::hex << (address - base);
    EXPECT_EQ(text, expected.str());
#endif
}

TEST(Process, AddressesOutsideModulesArePlain) {
    // A freshly allocated block belongs to no loaded module, so an address inside it gets the
    // plain padded form.
    auto block = allocate({.size = 0x1000});
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(module_address_text(*block + 0x10), format_plain_address(*block + 0x10));
    (void)release(*block);
    // An address no module covers is padded to eight hex digits, so 0x100 gives 0x00000100.
    EXPECT_EQ(module_address_text(0x100), "0x00000100");
}

TEST(Process, EnvironmentVariables) {
    const char* name = "QV_PLATFORM_TEST_VARIABLE";
    ASSERT_TRUE(set_environment_variable(name, "some value").has_value());
    EXPECT_EQ(environment_variable(name), "some value");
    // A variable set to nothing must read back as an empty string, not as nullopt, because set and
    // unset are told apart.
    ASSERT_TRUE(set_environment_variable(name, "").has_value());
    EXPECT_EQ(environment_variable(name), "");
    EXPECT_EQ(environment_variable("QV_PLATFORM_TEST_NEVER_SET"), std::nullopt);
}

TEST(ProcessDeathTest, ExitNowEndsWithTheCode) {
    EXPECT_EXIT(exit_now(7), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(exit_now(0), ::testing::ExitedWithCode(0), "");
#ifndef _WIN32
    // 0x103 & 0xFF is 3, so only the low byte survives as the exit status.
    EXPECT_EXIT(exit_now(0x103), ::testing::ExitedWithCode(3), "");  // Linux keeps 8 bits
#endif
}

}  // namespace
}  // namespace qv::platform
