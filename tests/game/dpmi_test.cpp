// The synthetic game's DPMI and CD-ROM areas run end to end: from the installed folder (no CD
// drive: a device request answers "not ready") and from the CD image (MSCDEX finds drive D:
// and the game reads CDCHECK.BIN's sectors with READ LONG), with conventional memory virtual
// and, as the launcher leaves it, real at 0xC0000.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "memory.hpp"

namespace qv::game {
namespace {

size_t count_starting(const std::string& log, std::string_view prefix) { return lines_starting(log, prefix).size(); }

struct Case {
    const char* name;
    Source source;
    bool real;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"FolderVirtual", Source::Folder, false},
    {"DiscVirtual", Source::Disc, false},
    {"FolderReal", Source::Folder, true},
    {"DiscReal", Source::Disc, true},
};

class DpmiAndCdRom : public ::testing::TestWithParam<Case> {};

TEST_P(DpmiAndCdRom, GamePassesItsChecks) {
    const auto& c = GetParam();
    if (c.real) {
        platform::MemoryRequest low;
        low.address = 0xC0000;
        low.size = 0x40000;
        low.commit = false;
        ASSERT_TRUE(platform::allocate(low).has_value());
    }
    GameRunConfig config;
    config.source = c.source;
    const auto run = run_in_process(config);
    if (c.real) {
        ASSERT_TRUE(platform::release(0xC0000).has_value());
    }
    ASSERT_TRUE(run.status) << run.error << "\n" << run.log;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
    const auto& log = run.log;
    EXPECT_EQ(count_starting(log, "conventional memory: real"), c.real ? 1u : 0u) << log;

    // DPMI: the game's DOS blocks (the PSP takes the first 10h paragraphs), linear memory, a vector.
    const uint32_t first = c.real ? 0xC010 : 0x0070;
    EXPECT_GE(count_starting(log, fmt::format("DPMI: DOS block of 64 paragraphs at segment {:#06x}, selector", first)),
              1u)
        << log;
    EXPECT_EQ(count_starting(log, "DPMI: allocated 0x10000 bytes at "), 1u) << log;
    EXPECT_EQ(count_starting(log, "DPMI: resized handle 1 to 0x20000 bytes at "), 1u) << log;
    EXPECT_EQ(count_starting(log, "DPMI: protected-mode vector 61h -> "), 1u) << log;
    EXPECT_EQ(count_starting(log, "DPMI function"), 0u) << log;

    // MSCDEX: what the game asked of the drive.
    if (c.source == Source::Disc) {
        EXPECT_TRUE(has_line(log, "MSCDEX installation check: 1 drive(s)")) << log;
        EXPECT_TRUE(has_line(log, "MSCDEX read 1 sector(s) at 16")) << log;
        EXPECT_EQ(count_starting(log, "MSCDEX read 4 sector(s) at "), 2u) << log;  // HSG, Red Book
        EXPECT_EQ(count_starting(log, "MSCDEX read: 8 sector(s) do not fit in the DOS block at "), 1u) << log;
        EXPECT_EQ(count_starting(log, "CD audio: play LBA "), 1u) << log;  // refused: a data track
    } else {
        EXPECT_TRUE(has_line(log, "MSCDEX installation check: 0 drive(s)")) << log;
        EXPECT_EQ(count_starting(log, "MSCDEX read"), 0u) << log;
    }
}

// A buffer outside the game's memory ends the run with the fatal report (exit code 3), not
// with a fault of the host.
TEST(DpmiAndCdRomFatal, BadBuffersEndTheRunWithTheFatalReport) {
    struct Fatal {
        const char* entry;
        const char* message;
    } cases[] = {
        {"QVTEST=BAD_DPMI_BUFFER", "DPMI function 000bh: the descriptor buffer at 0xf000+0x8 is outside the game's memory"},
        {"QVTEST=BAD_MSCDEX_HEADER", "MSCDEX request outside DOS memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        GameRunConfig config;
        config.source = Source::Disc;
        config.extra_environment = {c.entry};
        const auto run = run_in_child(config);
        EXPECT_EQ(run.exit_code, 3) << run.output << run.log;
        EXPECT_EQ(lines_starting(run.log, fmt::format("FATAL: {}", c.message)).size(), 1u) << run.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, DpmiAndCdRom, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::game
