// The relaunch on Windows: CreateProcessW (suspended), VirtualAllocEx and VirtualQueryEx in the
// child, a job object that ends the child when this process ends, AllowSetForegroundWindow for
// the child, ResumeThread and the wait.
#include "relaunch.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "startup.hpp"
#include "win32/win32.hpp"

namespace qv::relaunch {

namespace {

using platform::win32::last_error_text;

class WindowsChild final : public ChildLauncher {
public:
    explicit WindowsChild(std::wstring program) : program_(std::move(program)) {}
    ~WindowsChild() override {
        close_handles();
        // The job stays open for the life of this process: closing it ends the child.
    }

    std::optional<std::string> start() override {
        // CreateProcessW may write into the command line: a copy of our own.
        const wchar_t* own = ::GetCommandLineW();
        std::vector<wchar_t> command(own, own + std::wcslen(own) + 1);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program_.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                              nullptr, &startup, &info))
            return last_error_text();
        process_ = info.hProcess;
        thread_ = info.hThread;
        process_id_ = info.dwProcessId;
        return std::nullopt;
    }

    std::optional<std::string> reserve(uint32_t address, uint32_t size) override {
        if (::VirtualAllocEx(process_, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size, MEM_RESERVE,
                             PAGE_READWRITE))
            return std::nullopt;
        return last_error_text();
    }

    void end() override {
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, INFINITE);
        close_handles();
    }

    std::optional<ChildRegion> query(uint32_t address, std::string& error) override {
        MEMORY_BASIC_INFORMATION m{};
        if (::VirtualQueryEx(process_, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &m, sizeof m) == 0) {
            error = last_error_text();
            return std::nullopt;
        }
        // The region from the queried address on (VirtualQueryEx rounds the address down to
        // its page; the walk's addresses are page-aligned).
        const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.BaseAddress));
        return ChildRegion{static_cast<uint32_t>(m.RegionSize - (address - base)), m.State, m.Type};
    }

    std::optional<std::string> tie() override {
        if (!job_) {
            HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
            if (!job) return last_error_text();
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
                const std::string text = last_error_text();
                ::CloseHandle(job);
                return text;
            }
            job_ = job;
        }
        if (!::AssignProcessToJobObject(job_, process_)) return last_error_text();
        return std::nullopt;
    }

    std::optional<std::string> allow_foreground() override {
        if (::AllowSetForegroundWindow(process_id_)) return std::nullopt;
        return last_error_text();
    }

    bool resume() override { return ::ResumeThread(thread_) != static_cast<DWORD>(-1); }

    uint32_t wait() override {
        DWORD code = 1;
        if (::WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0) {
            if (!::GetExitCodeProcess(process_, &code)) code = 1;
        }
        close_handles();
        return code;
    }

private:
    void close_handles() {
        if (thread_) ::CloseHandle(thread_);
        if (process_) ::CloseHandle(process_);
        thread_ = process_ = nullptr;
    }

    std::wstring program_;
    HANDLE process_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD process_id_ = 0;
    HANDLE job_ = nullptr;
};

// Whether the environment variable is set (also to nothing).
bool is_set(const wchar_t* name) {
    wchar_t ignored[1];
    ::SetLastError(ERROR_SUCCESS);
    return ::GetEnvironmentVariableW(name, ignored, 1) != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// The program's own file from the module's wide path; nothing when it cannot be read.
std::optional<std::wstring> own_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (buffer.size() <= 32768) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<ChildLauncher> windows_child(std::wstring program) {
    return std::make_unique<WindowsChild>(std::move(program));
}

std::optional<uint8_t> launch_game_process() {
    if (is_set(L"QV_GAME_PROCESS") || is_set(L"QV_NO_LAUNCHER")) return std::nullopt;
    if (!::SetEnvironmentVariableW(L"QV_GAME_PROCESS", L"1")) {
        const std::string text = "failed to set environment variable `QV_GAME_PROCESS` to `1`: " + last_error_text();
        std::fprintf(stderr, "%s\n", text.c_str());
        startup::show_error(text);
        return 1;
    }
    const auto self = own_path();
    if (!self) return std::nullopt;  // the game then runs in this process
    WindowsChild child(*self);
    const bool deterministic = is_set(L"QV_DETERMINISTIC");
    return launch(
        child, deterministic,
        [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        },
        startup::show_error);
}

}  // namespace qv::relaunch
