#include "file_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testing.hpp"

#if defined(_WIN32)
#include "win32/win32.hpp"
#else
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// A namespace of its own: the test files of this library are compiled together.
namespace qv::platform::file_lock_testing {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
    const auto bytes = testing::read_file(p);
    return {bytes.begin(), bytes.end()};
}

std::string path_text(const fs::path& p) {
    const std::u8string t = p.u8string();
    return std::string(t.begin(), t.end());
}

// A missing file is made, empty; a second hold is refused while the first is held, in this very
// process too; once the first lets go (or is destroyed) the file can be held again. The file's
// content is never touched and the file is never removed.
TEST(FileLock, ASecondHoldIsRefusedUntilTheFirstLetsGo) {
    testing::TempDir dir;
    const fs::path path = dir / "brakmoor.lock";
    auto first = try_lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->held());
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    {
        auto second = try_lock_file(path);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_FALSE(second->has_value());
    }
    (*first)->release();
    EXPECT_FALSE((*first)->held());
    EXPECT_TRUE(fs::exists(path));
    {
        auto again = try_lock_file(path);
        ASSERT_TRUE(again.has_value() && again->has_value());
        // A moved hold is the same hold.
        FileLock moved = std::move(**again);
        EXPECT_TRUE(moved.held());
        auto refused = try_lock_file(path);
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->has_value());
    }
    // Destroyed, it let go.
    auto last = try_lock_file(path);
    ASSERT_TRUE(last.has_value() && last->has_value());

    // An existing file keeps its bytes.
    testing::write_file(dir / "runtime.log", std::string("another run's line\n"));
    auto log = try_lock_file(dir / "runtime.log");
    ASSERT_TRUE(log.has_value() && log->has_value());
    EXPECT_EQ(text_of(dir / "runtime.log"), "another run's line\n");
}

// The held file is read and written as any other through handles of its own, as the log the
// lock guards is: the lock covers none of its bytes.
TEST(FileLock, TheLockStandsNotInTheWayOfTheFile) {
    testing::TempDir dir;
    const fs::path path = dir / "runtime.log";
    auto held = try_lock_file(path);
    ASSERT_TRUE(held.has_value() && held->has_value());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out);
        out << std::string(100000, 'x') << "INFO  the end\n";
        ASSERT_TRUE(out.flush());
    }
    EXPECT_EQ(fs::file_size(path), 100014u);
    const std::string back = text_of(path);
    EXPECT_TRUE(back.ends_with("xINFO  the end\n"));
    auto refused = try_lock_file(path);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value());
}

// What cannot be a lock file is an error naming it, with the system's reason.
TEST(FileLock, WhatCannotBeALockFileIsNamed) {
    testing::TempDir dir;
    fs::create_directory(dir / "folder");
    for (const fs::path& path : {dir / "missing" / "brakmoor.lock", dir / "folder"}) {
        const auto r = try_lock_file(path);
        ASSERT_FALSE(r.has_value()) << path_text(path);
        EXPECT_TRUE(r.error().starts_with(path_text(path) + ": ")) << r.error();
        EXPECT_GT(r.error().size(), path_text(path).size() + 2) << r.error();
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// ---- another process ----------------------------------------------------------------------

// What another process got when it asked for the lock: 'h' held, 'b' busy (another holds it),
// 'e' an error; '?' when it said nothing in time.
constexpr const char* kChildVariable = "QV_FILE_LOCK_CHILD";
constexpr const char* kThisCase = "FileLock.AnotherProcessIsRefusedAndItsHoldEndsWithIt";

char answer_of(const std::expected<std::optional<FileLock>, std::string>& r) {
    if (!r) return 'e';
    return r->has_value() ? 'h' : 'b';
}

#if !defined(_WIN32)

// A child process that asks for the lock, reports what it got and keeps it until it is killed
// (or this process ends: then its end of the pipe closes and it ends too).
class OtherProcess {
public:
    explicit OtherProcess(const fs::path& path) {
        int report[2], keep[2];
        if (::pipe(report) != 0 || ::pipe(keep) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(keep[1]);
            auto r = try_lock_file(path);
            const char c = answer_of(r);
            if (::write(report[1], &c, 1) != 1) ::_exit(3);
            char ignored;
            while (::read(keep[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(keep[0]);
        report_ = report[0];
        keep_ = keep[1];
    }
    ~OtherProcess() {
        end();
        if (report_ >= 0) ::close(report_);
        if (keep_ >= 0) ::close(keep_);
    }
    // Waits for its report, at most the tests' patience.
    char report() {
        if (pid_ <= 0) return '?';
        pollfd p{report_, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::milliseconds(testing::kPatience).count());
        if (::poll(&p, 1, ms) != 1) return '?';
        char c = '?';
        if (::read(report_, &c, 1) != 1) return '?';
        return c;
    }
    // Ends it at once, as a crash or a kill would, and waits for its end.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int keep_ = -1;
};

bool child_mode() { return false; }

#else

std::optional<std::wstring> variable(const wchar_t* name) {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = ::GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    return std::wstring(buffer.data(), n);
}

// In the child (this test program started again with the case alone and the variable naming the
// lock file): asks for the lock, writes what it got into the report file beside it and keeps
// the lock until it is ended (at most twice the tests' patience).
bool child_mode() {
    const auto path = variable(L"QV_FILE_LOCK_CHILD");
    if (!path) return false;
    auto r = try_lock_file(fs::path(*path));
    const char c = answer_of(r);
    const fs::path report = fs::path(*path + L".report");
    const fs::path part = fs::path(*path + L".part");
    {
        std::ofstream out(part, std::ios::binary);
        out << c;
    }
    ::MoveFileExW(part.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING);
    ::Sleep(static_cast<DWORD>(std::chrono::milliseconds(2 * testing::kPatience).count()));
    ::ExitProcess(0);
}

// The environment block of this process without the test runner's sharding and progress
// variables (so that the child runs its case), with the child's variable.
std::vector<wchar_t> child_environment(const fs::path& lock) {
    std::vector<wchar_t> block;
    wchar_t* own = ::GetEnvironmentStringsW();
    for (const wchar_t* e = own; *e; e += std::wcslen(e) + 1) {
        const std::wstring entry(e);
        if (entry.starts_with(L"GTEST_TOTAL_SHARDS=") || entry.starts_with(L"GTEST_SHARD_INDEX=") ||
            entry.starts_with(L"QV_TEST_PROGRESS=") || entry.starts_with(L"QV_FILE_LOCK_CHILD="))
            continue;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(own);
    const std::wstring mine = L"QV_FILE_LOCK_CHILD=" + lock.wstring();
    block.insert(block.end(), mine.begin(), mine.end());
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// This test program started again, running only this case as the child above.
class OtherProcess {
public:
    explicit OtherProcess(const fs::path& path) : report_(fs::path(path.wstring() + L".report")) {
        std::error_code ec;
        fs::remove(report_, ec);  // an earlier child's
        std::vector<wchar_t> self(32768);
        const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0 || n >= self.size()) return;
        const std::wstring program(self.data(), n);
        std::wstring command = L"\"" + program + L"\" --gtest_filter=" + win32::to_wide(kThisCase);
        auto environment = child_environment(path);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                              environment.data(), nullptr, &startup, &info))
            return;
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
    }
    ~OtherProcess() { end(); }
    char report() {
        if (!process_) return '?';
        char c = '?';
        testing::eventually([&] {
            std::error_code ec;
            if (fs::file_size(report_, ec) != 1 || ec) return false;
            c = text_of(report_)[0];
            return true;
        });
        return c;
    }
    void end() {
        if (!process_) return;
        ::TerminateProcess(process_, 9);
        ::WaitForSingleObject(process_, INFINITE);
        ::CloseHandle(process_);
        process_ = nullptr;
    }

private:
    fs::path report_;
    HANDLE process_ = nullptr;
};

#endif

// A hold in another process refuses this one's, and this one's refuses the other's; a holder
// that is killed leaves nothing behind that refuses the next hold (the system lets go of the
// lock with the process).
TEST(FileLock, AnotherProcessIsRefusedAndItsHoldEndsWithIt) {
    if (child_mode()) return;
    testing::TempDir dir;
    const fs::path path = dir / "brakmoor.lock";
    {
        OtherProcess other(path);
        ASSERT_EQ(other.report(), 'h');
        auto mine = try_lock_file(path);
        ASSERT_TRUE(mine.has_value()) << mine.error();
        EXPECT_FALSE(mine->has_value());
        other.end();
        // Free again once the holder is gone (the system may take a moment to let go).
        std::optional<FileLock> taken;
        EXPECT_TRUE(testing::eventually([&] {
            auto r = try_lock_file(path);
            if (r && r->has_value()) taken = std::move(*r);
            return taken.has_value();
        }));
        EXPECT_TRUE(fs::exists(path));
    }
    // Held here: the other process is refused.
    auto mine = try_lock_file(path);
    ASSERT_TRUE(mine.has_value() && mine->has_value());
    OtherProcess other(path);
    EXPECT_EQ(other.report(), 'b');
}

}  // namespace
}  // namespace qv::platform::file_lock_testing
