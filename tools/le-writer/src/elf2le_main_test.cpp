// elf2le's own safeguards: an OUT that is the input is refused before anything is read, and a
// run interrupted while it writes its output removes the new file, keeps the old output and
// ends by the signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace qv {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

std::string bytes_of(const fs::path& p) {
    const auto bytes = testing::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

// OUT that is the input file, by the same name, another path, a symbolic or a hard link (both
// ways round), is a usage error found before reading: the input stays as it was and nothing is
// made beside it.
TEST(Elf2le, AnOutputThatIsTheInputIsRefused) {
    testing::TempDir dir;
    const fs::path in = dir / "in.elf";
    fs::copy_file(fs::path(QV_LEWRITER_FIXTURES) / "prog.elf", in);
    const std::string elf = bytes_of(in);
    fs::create_directory(dir / "sub");
    std::set<std::string> made{"in.elf", "sub"};
    std::vector<std::pair<fs::path, fs::path>> cases = {
        {in, in},
        {in, dir / "." / "in.elf"},
        {in, dir / "sub" / ".." / "in.elf"},
    };
    std::error_code ec;
    // Wine makes no symbolic links; where none can be made, those cases are left out.
    fs::create_symlink("in.elf", dir / "link.elf", ec);
    if (!ec) {
        made.insert("link.elf");
        cases.push_back({in, dir / "link.elf"});
        cases.push_back({dir / "link.elf", in});
    }
    fs::create_hard_link(in, dir / "hard.elf", ec);
    if (!ec) {
        made.insert("hard.elf");
        cases.push_back({in, dir / "hard.elf"});
        cases.push_back({dir / "hard.elf", in});
    }
    const std::string emulator = QV_EMULATOR;
    for (const auto& [from, to] : cases) {
        const auto r = testing::run((emulator.empty() ? "" : testing::shell_quote(emulator) + " ") + testing::shell_quote(QV_ELF2LE) + " " +
                                    testing::shell_quote(from.string()) + " " + testing::shell_quote(to.string()) +
                                    " 2>&1");
        EXPECT_EQ(r.status, 2) << to;
        const std::string said =
            from == to ? "elf2le: OUT is the input file " + from.string() + "; name another file for the output\n"
                       : "elf2le: OUT is the input file: " + to.string() + " is " + from.string() +
                             "; name another file for the output\n";
        EXPECT_TRUE(r.output.starts_with(said)) << r.output;
        EXPECT_NE(r.output.find("usage: elf2le IN.elf OUT.exe"), std::string::npos) << r.output;
        EXPECT_TRUE(bytes_of(in) == elf) << "the input was changed: " << to;
        EXPECT_EQ(names_in(dir.path()), made) << to;
    }
    // Another file beside it is written as ever.
    const auto r = testing::run((emulator.empty() ? "" : testing::shell_quote(emulator) + " ") + testing::shell_quote(QV_ELF2LE) + " " +
                                testing::shell_quote(in.string()) + " " + testing::shell_quote((dir / "out.exe").string()) +
                                " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(bytes_of(in) == elf);
}

#if !defined(_WIN32)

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

#endif

}  // namespace
}  // namespace qv
