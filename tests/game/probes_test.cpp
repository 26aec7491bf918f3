// The end-of-frame probes, the observer hooks and the end-of-run report on the synthetic game.
// The game's Glide frames end in buffer swaps, after each of which the runtime runs its
// end-of-frame probes; before each swap the game fills a block of its data with the number of
// the frame (frame * 0x01000000 + i). It also calls an observed routine six times. The QV_
// switches are read once per process, so these runs happen in child processes with the switches
// in their environment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <regex>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

std::string text_of(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return {};
    const auto bytes = testing::read_file(p);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

struct TracedRun {
    ChildRun run;
    std::string trace;
};

TracedRun traced_run(const testing::TempDir& dir, const std::string& name, const std::vector<std::string>& more = {}) {
    GameRunConfig config;
    config.host_environment = {"QV_STATE_TRACE=" + (dir / name).string()};
    config.host_environment.insert(config.host_environment.end(), more.begin(), more.end());
    TracedRun r;
    r.run = run_in_child(config);
    r.trace = text_of(dir / name);
    return r;
}

// Two deterministic runs write the same state trace, one line per swapped frame, and the
// lines follow the game's memory.
TEST(Probes, TwoDeterministicRunsWriteTheSameStateTrace) {
    testing::TempDir dir;
    const auto first = traced_run(dir, "first.txt");
    const auto second = traced_run(dir, "second.txt");
    ASSERT_EQ(first.run.exit_code, static_cast<int>(kStatusOk)) << first.run.output << first.run.log;
    ASSERT_EQ(second.run.exit_code, static_cast<int>(kStatusOk)) << second.run.output << second.run.log;

    const auto lines = lines_of(first.trace);
    ASSERT_EQ(lines.size(), kGlideFrames + kFrameLoopFrames + kPictureFrames + kRumbleFrames + kNativeFrames) << first.trace;
    EXPECT_EQ(first.trace, second.trace);
    // "{frame} {ticks} {combined} {start}:{hash}..." for frames 1, 2, ...: the image at the
    // arena's start first.
    const std::regex line(R"((\d+) (\d+) ([0-9a-f]{16}) 10000000:[0-9a-f]{16}( [0-9a-f]{8}:[0-9a-f]{16})*)");
    std::set<std::string> hashes;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        EXPECT_EQ(m[1].str(), std::to_string(1 + i));
        hashes.insert(m[3].str());
    }
    EXPECT_EQ(hashes.size(), lines.size()) << first.trace;  // the game changed its memory before each swap
}

// QV_PEEK prints the rows of its frame from the pointer the game keeps; QV_STATE_DUMP saves the
// image at its frame.
TEST(Probes, PeekAndDumpAtFrame120) {
    testing::TempDir dir;
    const auto dump = dir / "dump";
    const auto r = traced_run(dir, "trace.txt",
                              {fmt::format("QV_PEEK=120:*{:x}:20, 121:0x5000000, 119:{:x}:4", kProbePointerLink,
                                           kProbePointerLink),
                               "QV_STATE_DUMP=" + dump.string() + ",120"});
    ASSERT_EQ(r.run.exit_code, static_cast<int>(kStatusOk)) << r.run.output << r.run.log;
    // Frame 120 = 0x78: the block holds 0x78000000 + i.
    const std::regex row0(R"(INFO  peek ([0-9a-f]{6,8}): 78000000 78000001 78000002 78000003   2013265920 2013265921 )"
                          R"(2013265922 2013265923   \| [-0-9. ]+\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.run.log, m, row0)) << r.run.log;
    const uint32_t block = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    EXPECT_NE(r.run.log.find(fmt::format("INFO  peek {:06x}: 78000004 78000005 78000006 78000007 ", block + 16)),
              std::string::npos)
        << r.run.log;
    EXPECT_EQ(r.run.log.find(fmt::format("peek {:06x}:", block + 32)), std::string::npos) << r.run.log;
    // Frame 119's plain peek shows the pointer word at its link address.
    EXPECT_NE(r.run.log.find(fmt::format("INFO  peek {:06x}: {:08x} ", kProbePointerLink, block)), std::string::npos)
        << r.run.log;
    EXPECT_NE(r.run.log.find("WARN  peek 5000000: link address 0x5000000 is outside the image; nothing printed"),
              std::string::npos)
        << r.run.log;

    const auto image = testing::read_file(dump / "10000000.bin");
    const std::string bytes(image.begin(), image.end());
    ASSERT_GT(image.size(), block - 0x10000000u + 64);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t word = 0x78000000u + i;
        EXPECT_EQ(std::memcmp(&image[block - 0x10000000u + 4 * i], &word, 4), 0) << i;
    }
    // The image first (the lowest address), then the guest blocks the system allocated for the
    // game (the DOS environment, the draw distance's object lists, ...), each in a file named by
    // its address.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dump)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "10000000.bin");
    for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, std::regex("1[0-9a-f]{7}\\.bin"))) << name;

}

// The observer logs the first QV_OBSERVE_N calls of its routine, skips items that are not
// hexadecimal and warns about an address outside the image; the game runs on.
TEST(Probes, ObserverLogsTheFirstCalls) {
    const struct {
        const char* n;
        size_t logged;
    } cases[] = {{nullptr, 4}, {"2", 2}, {" 2", 4}, {"0", 0}};
    for (const auto& c : cases) {
        GameRunConfig config;
        config.log_level = 2;
        config.host_environment = {fmt::format("QV_OBSERVE=zz, {:x},5000000", kProbeObservedLink)};
        if (c.n) config.host_environment.push_back(std::string("QV_OBSERVE_N=") + c.n);
        const auto run = run_in_child(config);
        ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
        EXPECT_NE(run.log.find("WARN  link address 0x5000000 is outside the image\n"), std::string::npos) << run.log;
        const auto lines = lines_starting(run.log, fmt::format("observe {:#x} #", kProbeObservedLink));
        ASSERT_EQ(lines.size(), c.logged) << (c.n ? c.n : "unset") << "\n" << run.log;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The call's two arguments follow the return address into the game's code.
            const std::regex line(fmt::format(R"(observe 0x6b440 #{}: eax=[0-9a-f]+ ebx=[0-9a-f]+ ecx=[0-9a-f]+ )"
                                              R"(edx=[0-9a-f]+ esi=[0-9a-f]+ edi=[0-9a-f]+ ebp=[0-9a-f]+ )"
                                              R"(esp=[0-9a-f]+ stack <[0-9a-f]+> {:x} {:x}( [0-9a-f<>]+)*)",
                                              i + 1, i + 1, 0x100 * (i + 1)));
            EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
        }
        EXPECT_EQ(lines_starting(run.log, "  hook observer ").size(), 1u) << run.log;
    }
}

// The executed-address trace goes to the data folder's logs folder, beside runtime.log, and only
// when QV_STEP_TRACE configured the step trace.
TEST(Probes, ExecutedAddressesGoBesideTheRuntimeLog) {
    for (const bool traced : {false, true}) {
        if (traced) {
            ::setenv("QV_STEP_TRACE", "50", 1);
        } else {
            ::unsetenv("QV_STEP_TRACE");
        }
        testing::TempDir data;
        const auto run = run_in_process(GameRunConfig{}, data.path());
        ::unsetenv("QV_STEP_TRACE");
        ASSERT_TRUE(run.status) << run.error;
        EXPECT_EQ(*run.status, kStatusOk);
        const auto file = data / "logs" / "executed.txt";
        EXPECT_EQ(std::filesystem::exists(file), traced);
        const auto lines = lines_starting(run.log, "executed-address trace: ");
        if (traced) {
            ASSERT_EQ(lines.size(), 1u) << run.log;
            EXPECT_EQ(lines[0], fmt::format("executed-address trace: 0 addresses -> {}", file.string()));
            EXPECT_EQ(text_of(file), "");
        } else {
            EXPECT_TRUE(lines.empty()) << run.log;
        }
        EXPECT_FALSE(std::filesystem::exists(runner_path().parent_path() / "logs" / "executed.txt"));
    }
}

}  // namespace
}  // namespace qv::game
