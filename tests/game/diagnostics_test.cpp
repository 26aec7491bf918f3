// The diagnostics on the synthetic game, all switched on together (which must never stop the
// game from starting): the load trace of the game's loading routines, the world export with its
// verification, and the sampling profiler's report at the game's exit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(DiagnosticsGame, LoadTraceWorldExportAndSamplerTogether) {
    testing::TempDir dumps;
    const auto folder = dumps.path() / "world";
    ASSERT_EQ(setenv("QV_TRACE_LOADS", "1", 1), 0);
    ASSERT_EQ(setenv("QV_DUMP_WORLD", (folder.string() + ",1,1").c_str(), 1), 0);
    ASSERT_EQ(setenv("QV_SAMPLE", "", 1), 0);
    ASSERT_EQ(setenv("QV_SAMPLE_TOP", "5", 1), 0);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    const auto run = run_in_process(config);
    for (const char* name : {"QV_TRACE_LOADS", "QV_DUMP_WORLD", "QV_SAMPLE", "QV_SAMPLE_TOP"}) unsetenv(name);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    // The load trace: one line per call, in the game's order, with the texts its registers name.
    const auto trace = lines_starting(run.log, "load trace ");
    ASSERT_EQ(trace.size(), 5u) << run.log;
    const std::string caller = R"(from 0x[89a][0-9a-f]{4}: )";
    const std::string frame = R"( \[frame [1-9][0-9]*\])";
    const std::string expected[] = {
        "load trace 202d8 set archive " + caller + R"(eax 0x[0-9a-f]+ 'TRACK1\.DAT' edx 0x0 '0x0' ebx 0x1)" + frame,
        "load trace 53fda load set " + caller + R"(eax 0x[0-9a-f]+ 'SETS\\DAY\.SET' edx 0x[0-9a-f]+ 'TRACK1\.DAT' ebx 0x2)" + frame,
        "load trace 20aa0 scene entry " + caller + R"(eax 0x3 '0x3' edx 0x0 '0x0' ebx 0x0)" + frame,
        "load trace 20320 load model " + caller + R"(eax 0x[0-9a-f]+ 'MODELS\\AUTO1\.MDL' edx 0x7 '0x7' ebx 0x30)" + frame,
        "load trace 54e99 fog colour " + caller + R"(eax 0x808080 '0x808080' edx 0x0 '0x0' ebx 0x0)" + frame,
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::regex_match(trace[i], std::regex(expected[i]))) << trace[i];
    }

    // The world export at the first frame with the camera set, its verification on the next.
    const auto txt = read_text(folder / "world.txt");
    EXPECT_TRUE(txt.starts_with("QV_DUMP_WORLD at race frame ")) << txt;
    EXPECT_NE(txt.find("\n== objects (source addr model flags pos angles anim | parts exported) ==\n"), std::string::npos);
    EXPECT_NE(txt.find("\ndump took "), std::string::npos);
    EXPECT_TRUE(read_text(folder / "world.obj").starts_with("# Brakmoor world export (QV_DUMP_WORLD): game world units"));
    EXPECT_TRUE(std::filesystem::exists(folder / "world_top.bmp"));
    EXPECT_TRUE(read_text(folder / "verify.txt").starts_with("verification: 0 parts, 0 vertices compared, 0 parts of instances not in the export\n"));
    EXPECT_EQ(lines_starting(run.log, "world dump: ").size(), 2u) << run.log;
    EXPECT_EQ(lines_starting(run.log, "world dump: verification of 0 parts written").size(), 1u) << run.log;

    // The sampler's report: the set of all samples, the game's image among the modules, and
    // at most five locations.
    const auto samples = lines_starting(run.log, "  samples (all): ");
    ASSERT_EQ(samples.size(), 1u) << run.log;
    const auto at = run.log.find(samples[0]);
    std::istringstream rest(run.log.substr(at));
    std::string line;
    std::getline(rest, line);
    std::vector<std::string> report;
    while (std::getline(rest, line) && std::regex_match(line, std::regex(R"(INFO      [ 0-9]{3}\.[0-9]%  .*)"))) report.push_back(line);
    EXPECT_GE(report.size(), 2u) << run.log;
    EXPECT_LE(report.size(), 12u + 5u);
    EXPECT_EQ(lines_starting(run.log, "  samples (extra frames): ").size(), 0u);
}

}  // namespace
}  // namespace qv::game
