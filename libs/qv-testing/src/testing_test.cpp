#include "testing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

namespace qv::testing {
namespace {

size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// A command that ran is never run again, whatever its status: a settings edit or any other
// command with a side effect would be made twice. Its status here is one that reads as -1 (the
// shell killed; on Windows an exit code of -1, which _pclose also gives for a command that ran).
TEST(Run, ACommandThatRanIsRunOnceWhateverItsStatus) {
    TempDir dir;
    const auto file = dir / "runs.txt";
#if defined(_WIN32)
    const auto command = fmt::format("echo ran>>{} & exit -1", shell_quote(file.string()));
#else
    const auto command = fmt::format("echo ran >>{}; kill -9 $$", shell_quote(file.string()));
#endif
    const auto r = run(command);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(lines_in(file), 1u);
}

TEST(Run, OutputAndStatusComeBack) {
    const auto r = run("echo hello");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "hello\n");
}

}  // namespace
}  // namespace qv::testing
