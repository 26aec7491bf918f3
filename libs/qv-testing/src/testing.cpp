#include "testing.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <process.h>
#define qv_getpid _getpid
#define qv_popen _popen
#define qv_pclose _pclose
#else
#include <sys/wait.h>
#include <unistd.h>
#define qv_getpid getpid
#define qv_popen popen
#define qv_pclose pclose
#endif

namespace qv::testing {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / fmt::format("qv-test-{}-{}", qv_getpid(), counter++);
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            owner_ = static_cast<long>(qv_getpid());
            return;
        }
    }
}

TempDir::~TempDir() {
    if (static_cast<long>(qv_getpid()) != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    write_file(p, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {
#if defined(_WIN32)
// True when a cmd.exe line joins commands (&, &&, ||, |) outside double quotes: a later one may
// fail to start after an earlier one ran. A & after > or < is a redirection (2>&1).
bool joins_commands(const std::string& command) {
    bool quoted = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '|')
            return true;
        else if (!quoted && c == '&' && (i == 0 || (command[i - 1] != '>' && command[i - 1] != '<')))
            return true;
    }
    return false;
}
#endif

// One run of the command, or nothing when the shell could not be started at all (no pipe).
std::optional<CommandResult> run_once(const std::string& command, Output output) {
#if defined(_WIN32)
    // cmd.exe /c drops the first and the last quote of a line that starts with one: a pair
    // around the whole keeps the command's own.
    FILE* f = qv_popen(("\"" + command + "\"").c_str(), output == Output::Binary ? "rb" : "r");
#else
    (void)output;
    FILE* f = qv_popen(command.c_str(), "r");
#endif
    if (!f) return std::nullopt;
    CommandResult r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
    int st = qv_pclose(f);
#if defined(_WIN32)
    r.status = st;
#else
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
    return r;
}
}  // namespace

CommandResult run(const std::string& command, Output output) {
#if defined(_WIN32)
    // On a loaded machine Wine now and then fails to start cmd.exe at all (no pipe), and its
    // cmd.exe to find a program on its PATH ("Can't recognize ... as an internal or external
    // command", status 9009, nothing written), though the program is there: such a run is made
    // again, a few times at most. Only a command that never started is made again: one that ran
    // (whatever its status, even -1 from _pclose) may have done what it does, and a program that
    // is really missing fails every time. A 9009 of a line that joins commands may come from a
    // later one after the first ran: such a line is made again only when cmd.exe did not start.
    constexpr int kCannotLaunch = 9009;
    const bool joined = joins_commands(command);
    const auto not_started = [joined](const std::optional<CommandResult>& r) {
        return !r || (!joined && r->status == kCannotLaunch && r->output.empty());
    };
    auto r = run_once(command, output);
    for (int again = 0; again < 3 && not_started(r); ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r = run_once(command, output);
    }
    return r.value_or(CommandResult{});
#else
    return run_once(command, output).value_or(CommandResult{});
#endif
}

bool have_tool(const std::string& name) {
    // Looks along PATH itself rather than asking a shell, so that a busy machine cannot make a
    // tool look missing.
#if defined(_WIN32)
    constexpr char separator = ';';
    const std::string suffix = ".exe";
#else
    constexpr char separator = ':';
    const std::string suffix;
#endif
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t end = rest.find(separator);
        std::string_view dir = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (dir.empty()) continue;
        std::error_code ec;
        auto candidate = std::filesystem::path(dir) / (name + suffix);
        if (std::filesystem::is_regular_file(candidate, ec)) {
#if defined(_WIN32)
            return true;
#else
            if (access(candidate.c_str(), X_OK) == 0) return true;
#endif
        }
    }
    return false;
}

std::string shell_quote(const std::string& s) {
#if defined(_WIN32)
    // cmd.exe runs the commands here; it has no way to quote a double quote.
    return "\"" + s + "\"";
#else
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
#endif
}

std::string null_device() {
#if defined(_WIN32)
    return "NUL";
#else
    return "/dev/null";
#endif
}

std::expected<std::string, std::string> python_with_pillow() {
    if (auto missing = missing_tool("python3")) return std::unexpected(*missing);
#if defined(_WIN32)
    // Under Wine a host program named by its path would start without being waited for.
    const char* candidates[] = {"python3"};
#else
    const char* candidates[] = {"/usr/bin/python3", "python3"};
#endif
    std::string said;
    for (const char* python : candidates) {
        const auto r = run(fmt::format("{} -c {} 2>&1", python, shell_quote("import PIL; print('yes')")));
        if (r.status == 0 && r.output.starts_with("yes")) return python;
        said += fmt::format("\n{} (status {}): {}", python, r.status, r.output);
    }
    return std::unexpected("python3 cannot import Pillow, which this test needs as its judge (run scripts/setup):" + said);
}

std::optional<std::string> missing_tool(const std::string& name) {
    if (have_tool(name)) return std::nullopt;
    return fmt::format("{} is not installed, and this test needs it as its judge: run scripts/setup", name);
}

std::filesystem::path beside_program(const std::string& name) {
#if defined(_WIN32)
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    const std::filesystem::path program(exe);
#else
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
#endif
    const auto folder = program.parent_path() / name;
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path picture_path(const std::string& name) { return beside_program("pictures") / name; }

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

}  // namespace qv::testing
