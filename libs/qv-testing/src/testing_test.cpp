#include "testing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <set>
#include <string>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qv::testing {
namespace {

size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// A command that ran is never run again, whatever its status: a settings edit or any other
// command with a side effect would be made twice. The status of the first is one that reads as
// -1 (the shell killed; on Windows an exit code of -1, which _pclose also gives for a command
// that ran); the second's first part runs and its second cannot be found (cmd.exe's 9009 with
// nothing written, as when cmd.exe misses a program on a loaded machine).
TEST(Run, ACommandThatRanIsRunOnceWhateverItsStatus) {
    struct Case {
        const char* what;
        const char* command;  // {} is the file that each run adds a line to
    };
#if defined(_WIN32)
    const Case cases[] = {{"killed", "echo ran>>{} & exit -1"},
                          {"later part missing", "echo ran>>{} & qv-no-such-program"}};
#else
    const Case cases[] = {{"killed", "echo ran >>{}; kill -9 $$"},
                          {"later part missing", "echo ran >>{}; qv-no-such-program 2>/dev/null"}};
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "runs.txt";
        const auto r = run(fmt::format(fmt::runtime(c.command), shell_quote(file.string())));
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(lines_in(file), 1u);
    }
}

TEST(Run, OutputAndStatusComeBack) {
    const auto r = run("echo hello");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello\n");
}


// splitmix64's published first outputs for seed 0, and the ranges drawn from it.
// A temporary folder goes with its object, and only in the process that made it: a forked child
// (a death test's) that ends through exit(), destroying the static objects it shares with its
// parent, leaves the parent's folder to the parent.
TEST(TempDir, IsRemovedByTheProcessThatMadeItOnly) {
    auto* dir = new TempDir;
    const std::filesystem::path path = dir->path();
    write_file(*dir / "inside" / "file.txt", std::string("kept"));
#if !defined(_WIN32)
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        delete dir;
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(path / "inside" / "file.txt"));
#endif
    delete dir;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SplitMix64, DrawsTheReferenceSequenceAndItsRanges) {
    SplitMix64 r{0};
    EXPECT_EQ(r.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(r.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(r.next(), 0x06C45D188009454Full);
    std::array<int, 7> seen{};
    for (int i = 0; i < 7000; ++i) {
        const uint32_t b = r.below(7);
        ASSERT_LT(b, 7u);
        ++seen[b];
        const double u = r.unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
    for (int n : seen) EXPECT_GT(n, 800);  // each of the seven about 1000 times
    EXPECT_FALSE(r.chance(0.0));
    EXPECT_TRUE(r.chance(1.0));
}

// A case's aspect draws the same numbers whatever the other aspects and cases draw, and two
// aspects or two cases draw different ones.
TEST(SplitMix64, StreamsOfOneSeedAreIndependentAndRepeatable) {
    constexpr uint64_t seed = 0x1234;
    EXPECT_EQ(SplitMix64::stream(seed, 1, 5).next(), SplitMix64::stream(seed, 1, 5).next());
    std::set<uint64_t> firsts;
    for (uint64_t aspect = 0; aspect < 8; ++aspect)
        for (uint64_t index = 0; index < 64; ++index) firsts.insert(SplitMix64::stream(seed, aspect, index).next());
    EXPECT_EQ(firsts.size(), 8u * 64u);
    EXPECT_NE(SplitMix64::stream(seed, 1, 5).next(), SplitMix64::stream(seed + 1, 1, 5).next());
}

}  // namespace
}  // namespace qv::testing
