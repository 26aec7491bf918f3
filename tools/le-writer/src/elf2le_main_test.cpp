// elf2le interrupted while it writes its output: the new file goes, the old output stays, and
// the tool ends by the signal.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing.hpp"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Starts elf2le (through the preset's emulator) with `args`, without waiting for it.
pid_t start_elf2le(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::istringstream emulator(QV_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    words.push_back(QV_ELF2LE);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

TEST(Elf2leInterrupted, TheNewFileIsRemovedAndTheToolEndsByTheSignal) {
    const fs::path input = fs::path(QV_LEWRITER_FIXTURES) / "big.elf";
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        testing::TempDir dir;
        testing::write_file(dir / "out.exe", std::string("the old program"));
        bool caught = false;
        // A run that ends before its new file is seen is run again.
        for (int run = 0; run < 10 && !caught; ++run) {
            const pid_t tool = start_elf2le({input.string(), (dir / "out.exe").string()});
            ASSERT_GT(tool, 0);
            int status = 0;
            bool ended = false;
            ASSERT_TRUE(testing::eventually(
                [&] {
                    if (names_in(dir.path()).size() > 1) return true;
                    ended = ::waitpid(tool, &status, WNOHANG) == tool;
                    return ended;
                },
                std::chrono::milliseconds(1)))
                << "elf2le neither made its new file nor ended";
            if (!ended) {
                ASSERT_EQ(::kill(tool, signal), 0);
                ASSERT_EQ(::waitpid(tool, &status, 0), tool);
            }
            if (fs::file_size(dir / "out.exe") != 15) {
                // The write ended first: the new program is in place (the signal, if sent, came
                // after the rename).
                ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
                testing::write_file(dir / "out.exe", std::string("the old program"));
                continue;
            }
            caught = true;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << ": " << status;
        }
        ASSERT_TRUE(caught) << "no run of elf2le was slow enough to interrupt";
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.exe"}) << signal;
        const auto old = testing::read_file(dir / "out.exe");
        EXPECT_EQ(std::string(old.begin(), old.end()), "the old program");
    }
}

}  // namespace
}  // namespace qv

#endif
