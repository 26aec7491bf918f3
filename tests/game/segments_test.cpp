// The synthetic game's segment area run through runtime::run: its segment sites are installed
// from the build row, and the game's own checks of its segment code pass with segment
// translation and without it (QV_NO_SEGJIT), each way exercised.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

#include "guest/builds.hpp"
#include "harness.hpp"
#include "guest/installer.hpp"

namespace qv::game {
namespace {

// The numbers of the "stats:" line: traps, low-memory accesses, segment-site executions.
struct Stats {
    uint64_t traps = 0, low = 0, sites = 0;
};
Stats stats(const std::string& log) {
    static const std::regex line(R"(stats: (\d+) traps, (\d+) low-memory accesses, (\d+) segment-site executions)");
    std::smatch m;
    Stats s;
    if (std::regex_search(log, m, line)) {
        s.traps = std::stoull(m[1]);
        s.low = std::stoull(m[2]);
        s.sites = std::stoull(m[3]);
    }
    return s;
}

ChildRun run_child(bool translation) {
    // The child inherits the environment; the switch is read once, by the child.
    if (!translation) ::setenv("QV_NO_SEGJIT", "1", 1);
    GameRunConfig config;
    auto run = run_in_child(config);
    ::unsetenv("QV_NO_SEGJIT");
    return run;
}

TEST(GameSegments, SameResultsTranslatedAndEmulated) {
    const auto translated = run_child(true);
    const auto emulated = run_child(false);
    ASSERT_EQ(translated.exit_code, static_cast<int>(kStatusOk)) << translated.output << translated.log;
    ASSERT_EQ(emulated.exit_code, static_cast<int>(kStatusOk)) << emulated.output << emulated.log;

    // Both ways install every site of the build row, in order.
    for (const auto* run : {&translated, &emulated})
        EXPECT_TRUE(has_line(run->log, "segment emulation: 14 sites patched, 0 skipped")) << run->log;

    // With translation, sites become stubs (the loads, the FS/GS accesses of both tables, the
    // faulting ES and DS accesses) and the runs too short or starting with a push, pop or read
    // of a segment register stay emulated.
    const auto stubs = lines_starting(translated.log, "segment translation: 0x");
    const auto refused = lines_starting(translated.log, "segment translation refused at ");
    for (const char* link : {"0x51004", "0x79304", "0x79348", "0x79364", "0xcee04", "0xcee28", "0x51088", "0x5108f"}) {
        const bool found = std::any_of(stubs.begin(), stubs.end(), [&](const std::string& l) {
            return l.find(fmt::format("(link {}) -> stub", link)) != std::string::npos;
        });
        EXPECT_TRUE(found) << link << "\n" << translated.log;
    }
    for (const char* link : {"0x51024", "0x51040", "0x51065", "0x51066", "0x51096", "0x79328"}) {
        const bool found = std::any_of(refused.begin(), refused.end(), [&](const std::string& l) {
            return l.find(fmt::format("(link {})", link)) != std::string::npos;
        });
        EXPECT_TRUE(found) << link << "\n" << translated.log;
    }
    // Without it nothing is translated and every execution of a site traps.
    EXPECT_TRUE(lines_starting(emulated.log, "segment translation: 0x").empty()) << emulated.log;
    EXPECT_TRUE(lines_starting(emulated.log, "segment translation refused").empty()) << emulated.log;
    const Stats t = stats(translated.log), e = stats(emulated.log);
    EXPECT_GT(e.sites, t.sites) << emulated.log;
    EXPECT_GT(e.traps, t.traps) << emulated.log;
    EXPECT_GT(t.sites, 0u) << translated.log;
    EXPECT_GT(t.low, 0u) << translated.log;
}

// A build row whose bytes are one byte off: in the first table the build is refused with the
// site and the bytes found; in the last table the site is skipped, counted and left as the
// game has it (its check then fails). (A skipped FS or GS access would run natively with the
// host's meaning of FS and GS, so the second table is not tried here.)
struct OffCase {
    const char* name;
    int table;  // 0, 1, 2
    size_t row;
    std::optional<uint32_t> status;
    std::string message;  // the run's error, or a log line
};

class GameSegmentsRowOff : public ::testing::TestWithParam<OffCase> {};

TEST_P(GameSegmentsRowOff, MismatchIsRefusedOrSkipped) {
    const OffCase& c = GetParam();
    auto digest = executable_digest();
    ASSERT_TRUE(digest);
    runtime::clear_added_builds();
    runtime::SupportedBuild row = synthetic_row(*digest);
    auto* tables = &row.segment_sites;
    auto& target = c.table == 0 ? tables->overrides : c.table == 1 ? tables->overrides_high : tables->registers;
    target.at(c.row).bytes.back() ^= 1;
    ASSERT_TRUE(runtime::add_supported_build(row));

    const auto run = run_in_process(GameRunConfig{});
    runtime::clear_added_builds();
    if (!c.status) {
        EXPECT_FALSE(run.status) << run.log;
        EXPECT_EQ(run.error, c.message);
    } else {
        ASSERT_TRUE(run.status) << run.error;
        EXPECT_EQ(*run.status, *c.status) << run.log;
        EXPECT_TRUE(has_line(run.log, c.message)) << run.log;
        EXPECT_TRUE(has_line(run.log, "segment emulation: 13 sites patched, 1 skipped")) << run.log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GameSegmentsRowOff,
    ::testing::Values(
        OffCase{"FirstTable", 0, 1, std::nullopt, "segment site 0x79328: original bytes differ (65 89 0a)"},
        OffCase{"ThirdTable", 2, 2, CHECK_SEG_LOAD_READ, "segment site 0x51040: original bytes differ (8c e0) (skipped)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::game
