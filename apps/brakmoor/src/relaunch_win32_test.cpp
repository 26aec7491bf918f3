// The relaunch on Windows itself: this test program starts itself again (with the same command
// line, so the child runs the same test); the child reports what it finds in its exit code.
// Each case runs in a process of its own (OWN_PROCESS in CMakeLists.txt): its command line names
// only that case, so the child runs nothing else.
#include "relaunch.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "win32/win32.hpp"

namespace qv::relaunch {
namespace {

std::optional<std::wstring> variable(const wchar_t* name) {
    wchar_t buffer[64];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 64);
    if (n == 0 || n >= 64) return std::nullopt;
    return std::wstring(buffer, n);
}

bool reserved_at(uint32_t address, uint32_t size) {
    MEMORY_BASIC_INFORMATION m{};
    const auto p = reinterpret_cast<void*>(uintptr_t{address});
    return ::VirtualQuery(p, &m, sizeof m) != 0 && m.State == MEM_RESERVE && m.AllocationBase == p &&
           m.RegionSize >= size;
}

// The child's report: 0x100, with bit 0 when the address asked for by QV_RELAUNCH_TEST is
// reserved, bit 1 when the process is in a job (the parent's, which ends it with its last handle),
// and bit 2 when a check failed in the child (its output names it), so that the parent's check of
// the code fails too.
[[noreturn]] void child_reports(uint32_t address, uint32_t size) {
    uint32_t code = 0x100;
    if (reserved_at(address, size)) code |= 1;
    BOOL in_job = FALSE;
    if (::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job) code |= 2;
    if (::testing::Test::HasFailure()) code |= 4;
    std::fflush(stdout);
    ::ExitProcess(code);
}

constexpr uint32_t kFreeAddress = 0x50000000;

TEST(RelaunchWin32, AChildOfThisProgramGetsItsReservationAndJob) {
    if (variable(L"QV_RELAUNCH_TEST") == std::optional<std::wstring>(L"child")) child_reports(kFreeAddress, 0x10000);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QV_RELAUNCH_TEST", L"child"));
    wchar_t path[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    auto child = windows_child(path);
    ASSERT_EQ(child->start(), std::nullopt);
    EXPECT_EQ(child->reserve(kFreeAddress, 0x10000), std::nullopt);
    std::string error;
    const auto region = child->query(kFreeAddress, error);
    ASSERT_TRUE(region) << error;
    EXPECT_EQ(region->state, kMemReserve);
    EXPECT_EQ(region->size, 0x10000u);
    EXPECT_EQ(child->tie(), std::nullopt);
    // Wine answers AllowSetForegroundWindow for the child's process id (it keeps no foreground
    // rights); only Windows shows the child's window coming to the front.
    EXPECT_EQ(child->allow_foreground(), std::nullopt);
    ASSERT_TRUE(child->resume());
    EXPECT_EQ(child->wait(), 0x103u);
    ::SetEnvironmentVariableW(L"QV_RELAUNCH_TEST", nullptr);
}

TEST(RelaunchWin32, TheGameProcessRunsWithTheSameCommandLineAndItsCodeIsPassedOn) {
    if (variable(L"QV_GAME_PROCESS")) {
        // Wine keeps the low megabyte of a 64-bit process for itself, so the DOS window may be
        // refused there: the launch then keeps its sixth child, which reports without bit 0.
        child_reports(kDosMemory, kDosMemorySize);
    }
    const auto code = launch_game_process();
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(*code == 3 || *code == 2) << int(*code);
    // This process is now marked as the game process: a second launch runs nothing.
    EXPECT_EQ(variable(L"QV_GAME_PROCESS"), std::optional<std::wstring>(L"1"));
    EXPECT_FALSE(launch_game_process().has_value());
    ::SetEnvironmentVariableW(L"QV_GAME_PROCESS", nullptr);
}

}  // namespace
}  // namespace qv::relaunch
