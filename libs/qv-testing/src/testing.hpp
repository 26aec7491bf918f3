// Test helpers: temporary folders, whole-file reads and writes, and the host's own tools
// (xorriso, sha256sum, objdump, sox, python3) run as independent judges.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A fresh folder under the system's temporary folder, removed with the object, by the process
// that made it only: a forked child (a death test's) that ends through exit() and so destroys the
// static objects it shares with its parent leaves the parent's folder alone. A folder made once
// for a whole test program lives in an object destroyed when the program ends (a static).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
    long owner_ = 0;  // the process that made the folder
};

std::vector<uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes);
void write_file(const std::filesystem::path& p, const std::string& text);

struct CommandResult {
    int status = -1;     // exit status, -1 when the command could not run
    std::string output;  // standard output
};
// How a command's output is read: as text (on Windows CR LF line ends become LF, and a ^Z
// ends the text) or as bytes, unchanged.
enum class Output { Text, Binary };
// Runs a shell command line (sh; cmd.exe on Windows, where under Wine the host's tools are
// found through wine/tools, see src/wine_tool_win32.cpp) and collects its standard output.
CommandResult run(const std::string& command, Output output = Output::Text);
// True when a program of that name is on PATH.
bool have_tool(const std::string& name);
// Quotes a text for the shell that `run` uses (single quotes; double quotes for cmd.exe on
// Windows, where the text cannot hold a double quote: a Python program given with -c writes its
// strings in single quotes).
std::string shell_quote(const std::string& s);
// The null device of the shell that `run` uses, for redirections ("/dev/null"; "NUL" on
// Windows).
std::string null_device();
// The Python that has Pillow, to run through `run` ("/usr/bin/python3", where scripts/setup
// installs python3-pil, or "python3"), or why there is none: python3 missing, or what it said when
// it could not import Pillow. A test that needs Pillow as its judge fails with that text.
std::expected<std::string, std::string> python_with_pillow();
// Why a tool that a test needs as its judge is missing ("pngcheck is not installed: run
// scripts/setup"), or nothing when it is on PATH.
std::optional<std::string> missing_tool(const std::string& name);

// splitmix64: a fixed-seed generator that gives the same numbers in every build (the standard
// library's distributions differ between library builds). The ranges are drawn with integer
// arithmetic and exact float conversions only, so every build draws the same cases.
struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in 0..n-1 (n from 1), by the high half's product: no modulo bias worth naming.
    uint32_t below(uint32_t n) { return uint32_t((next() >> 32) * n >> 32); }
    // Uniform in [0, 1), 53 random bits.
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    double between(double a, double b) { return a + (b - a) * unit(); }
    // True with probability p.
    bool chance(double p) { return unit() < p; }
    // An independent generator for one aspect of one case (a texture, a combine, a position...):
    // the seed, the aspect's tag and the case's index mixed, so that drawing one more value for
    // one aspect, or adding an aspect, leaves what every other aspect draws unchanged.
    static SplitMix64 stream(uint64_t seed, uint64_t aspect, uint64_t index = 0) {
        SplitMix64 mix{seed ^ (aspect * 0xD1B54A32D192ED03ull)};
        mix.state ^= mix.next() + index * 0x9E3779B97F4A7C15ull;
        return SplitMix64{mix.next()};
    }
};

// A folder beside the test program, in the build tree whatever the working folder, for what a
// test keeps from one run to the next; made when missing.
std::filesystem::path beside_program(const std::string& folder);

// Where a test writes a file to be looked at afterwards (a picture): `name` in the folder of
// "pictures" beside the test program; the folder is made when missing.
std::filesystem::path picture_path(const std::string& name);

// How long a test waits for a condition that another thread, the window system or the GPU brings
// about: far longer than anything takes on a loaded machine, so that only a condition that never
// comes reaches it.
inline constexpr std::chrono::seconds kPatience{60};

// Asks `done` until it answers true (then true), pausing `pause` between two questions, or until
// `patience` has passed (then false). `done` may act as well as look (present a frame, ask for the
// foreground again).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds pause = std::chrono::milliseconds(10),
                std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

// Deterministic pseudo-random bytes.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed);

}  // namespace qv::testing
