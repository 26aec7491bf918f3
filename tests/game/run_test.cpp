// The synthetic game run through runtime::run, from its installed folder and from its CD image.
// The game checks what it finds (its start registers, the start-up the runtime replaced, its
// environment and command line, its stack, its fixups) and exits through DOS with 42 when all
// is right, else with the number of the first failed check.
//
// Runs whose addresses matter (the preferred image address, two identical deterministic runs)
// happen in fresh child processes; the others in this process.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "guest/builds.hpp"
#include "harness.hpp"
#include "guest/log.hpp"
#include "memory.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

struct LinkMapRow {
    uint32_t object, link, host, size;
    bool code;
};

// The DEBUG link-map lines, "  obj{} link {:#08x} -> {:#010x} size {:#x}{}".
std::vector<LinkMapRow> link_map(const std::string& log) {
    static const std::regex row(
        R"(DEBUG   obj(\d+) link (0x[0-9a-f]{6}) -> (0x[0-9a-f]{8}) size (0x[0-9a-f]+)( code)?\n)");
    std::vector<LinkMapRow> rows;
    for (std::sregex_iterator it(log.begin(), log.end(), row), end; it != end; ++it) {
        const auto& m = *it;
        rows.push_back({static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2], nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(m[3], nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(m[4], nullptr, 16)), m[5].matched});
    }
    return rows;
}

// The host base of the "image loaded at" line, or 0.
uint32_t image_base(const std::string& log) {
    static const std::regex line(R"(INFO  image loaded at (0x[0-9a-f]{8})-(0x[0-9a-f]{8}), entry (0x[0-9a-f]{8})\n)");
    std::smatch m;
    if (!std::regex_search(log, m, line)) return 0;
    return static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
}

// The link map of the synthetic game at a host base: code at 0x10000, data at 0xF0000.
void expect_link_map_at(const std::string& log, uint32_t base) {
    const auto rows = link_map(log);
    ASSERT_EQ(rows.size(), 2u) << log;
    EXPECT_EQ(rows[0].object, 1u);
    EXPECT_EQ(rows[0].link, 0x10000u);
    EXPECT_EQ(rows[0].host, base);
    EXPECT_EQ(rows[0].size, 0xDF000u);
    EXPECT_TRUE(rows[0].code);
    EXPECT_EQ(rows[1].object, 2u);
    EXPECT_EQ(rows[1].link, 0xF0000u);
    EXPECT_EQ(rows[1].host, base + 0xE0000u);
    EXPECT_FALSE(rows[1].code);
    EXPECT_TRUE(has_line(log, fmt::format("image loaded at {:#010x}-{:#010x}, entry {:#010x}", base,
                                          rows[1].host + rows[1].size, base + 0xBF280u - 0x10000u)))
        << log;
}

struct SourceCase {
    const char* name;
    Source source;
    std::string_view executable;
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

const SourceCase kSources[] = {
    {"Folder", Source::Folder, kFolderExecutable},
    {"Disc", Source::Disc, kDiscExecutable},
};

class GameRunFrom : public ::testing::TestWithParam<SourceCase> {};

TEST_P(GameRunFrom, GameRunsOnItsGuestStackAndItsExitStatusComesBack) {
    GameRunConfig config;
    config.source = GetParam().source;
    const auto run = run_in_process(config);
    ASSERT_TRUE(run.status) << run.error << "\n" << run.log;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
    EXPECT_TRUE(has_line(run.log, fmt::format("executable {} = {}", GetParam().executable, kDescription))) << run.log;
    EXPECT_EQ(lines_starting(run.log, "image loaded at ").size(), 1u) << run.log;
    EXPECT_EQ(link_map(run.log).size(), 2u) << run.log;
    EXPECT_TRUE(has_line(run.log, "guest exit with status 42")) << run.log;
    EXPECT_TRUE(has_line(run.log, R"(cstart: command line at )" +
                                      fmt::format("{:#x}", image_base(run.log) + 0x178710u - 0x10000u) +
                                      R"(, program 'C:\QV\TOMBRIX.EXE')"))
        << run.log;
}

TEST_P(GameRunFrom, ExtraEnvironmentEntriesFollowTheBuiltInOnes) {
    GameRunConfig config;
    config.source = GetParam().source;
    config.extra_environment = {"QVTEST=1", "SOUND=NONE"};
    const auto run = run_in_process(config);
    ASSERT_TRUE(run.status) << run.error;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Sources, GameRunFrom, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GameRun, LinkMapIsLoggedAtDebugOnly) {
    GameRunConfig config;
    config.log_level = log::Info;
    const auto run = run_in_process(config);
    ASSERT_TRUE(run.status) << run.error;
    EXPECT_EQ(*run.status, kStatusOk);
    EXPECT_EQ(lines_starting(run.log, "image loaded at ").size(), 1u) << run.log;
    EXPECT_TRUE(link_map(run.log).empty()) << run.log;
    EXPECT_EQ(run.log.find("DEBUG"), std::string::npos) << run.log;
}

TEST(GameRun, UnknownExecutableIsRefusedBeforeTheGameStarts) {
    testing::TempDir game;
    std::filesystem::copy(folder_path(), game.path(), std::filesystem::copy_options::recursive);
    auto exe = testing::read_file(game / "TOMBRIX.EXE");
    exe.back() ^= 1;
    testing::write_file(game / "TOMBRIX.EXE", exe);

    GameRunConfig config;
    config.game = game.path();
    const auto run = run_in_process(config);
    EXPECT_FALSE(run.status);
    EXPECT_TRUE(std::regex_match(run.error, std::regex(R"(TOMBRIX\.EXE \(sha256 [0-9a-f]{64}\) is not a supported executable)")))
        << run.error;
    EXPECT_TRUE(lines_starting(run.log, "image loaded at ").empty()) << run.log;
}

// Without the runtime's replacement of its DOS/4GW set-up the game ends at once with 0xEE: the
// status the game chose comes back, and the start-up patch is what the other runs depend on.
TEST(GameRun, WithoutTheStartUpReplacementTheGameStopsAtOnce) {
    auto digest = executable_digest();
    ASSERT_TRUE(digest);
    runtime::clear_added_builds();
    runtime::SupportedBuild row;
    row.description = "synthetic game without patches";
    row.sha256 = *digest;
    row.installer = [](runtime::Machine&) -> std::expected<void, std::string> { return {}; };
    ASSERT_TRUE(runtime::add_supported_build(row));

    const auto run = run_in_process(GameRunConfig{});
    runtime::clear_added_builds();
    ASSERT_TRUE(run.status) << run.error;
    EXPECT_EQ(*run.status, kStatusStartupNotReplaced) << run.log;
    EXPECT_TRUE(has_line(run.log, "executable TOMBRIX.EXE = synthetic game without patches")) << run.log;
    EXPECT_TRUE(has_line(run.log, "guest exit with status 238")) << run.log;
}

// In normal mode, in a fresh process, the image goes to its preferred address.
TEST(GameRun, NormalModeLoadsTheImageAtItsPreferredAddress) {
    GameRunConfig config;
    config.deterministic = false;
    const auto run = run_in_child(config);
    EXPECT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    EXPECT_EQ(run.output, "status 42\n");
    expect_link_map_at(run.log, 0x30000000);
}

// With the preferred address taken the image lands elsewhere and the game still finds every
// pointer right (its own checks), and the link map follows.
TEST(GameRun, ImageLoadsElsewhereWhenItsPreferredAddressIsTaken) {
    platform::MemoryRequest request;
    request.address = 0x30000000;
    request.size = 0x10000;
    request.commit = false;
    auto reserved = platform::allocate(request);
    if (!reserved) {
        // Taken already (an earlier run in this process): that is what this test needs.
        auto region = platform::query(0x30000000);
        ASSERT_TRUE(region);
        ASSERT_NE(region->state, platform::RegionState::free) << reserved.error();
    }

    GameRunConfig config;
    config.deterministic = false;
    const auto run = run_in_process(config);
    if (reserved) {
        EXPECT_TRUE(platform::release(*reserved));
    }
    ASSERT_TRUE(run.status) << run.error << "\n" << run.log;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
    const uint32_t base = image_base(run.log);
    EXPECT_NE(base, 0u) << run.log;
    EXPECT_NE(base, 0x30000000u) << run.log;
    expect_link_map_at(run.log, base);
}

// Two deterministic runs, each in a fresh process, leave the same log apart from times.
TEST(GameRun, TwoDeterministicRunsLeaveIdenticalLogs) {
    for (const auto& source : kSources) {
        GameRunConfig config;
        config.source = source.source;
        const auto first = run_in_child(config);
        const auto second = run_in_child(config);
        EXPECT_EQ(first.exit_code, static_cast<int>(kStatusOk)) << source.name << "\n" << first.log;
        EXPECT_FALSE(first.log.empty()) << source.name;
        EXPECT_EQ(without_times(first.log), without_times(second.log)) << source.name;
        // The image comes from the deterministic guest arena.
        EXPECT_EQ(image_base(first.log), 0x10000000u) << first.log;
    }
}

TEST(GameHarness, WithoutTimesRemovesDurationsOnly) {
    EXPECT_EQ(without_times("INFO  run took 12.5 ms, 3 frames at 60 fps\n"),
              "INFO  run took <time>, 3 frames at <time>\n");
    EXPECT_EQ(without_times("INFO  stats: 1 traps, ports 0r/0w\n"), "INFO  stats: 1 traps, ports 0r/0w\n");
}

}  // namespace
}  // namespace qv::game
