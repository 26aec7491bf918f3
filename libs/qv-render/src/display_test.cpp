/*
 * Checks the two portable display helpers against scripted callbacks. A fake display records every
 * mode it is asked for and each log line, so a test can compare the exact order of requests and
 * the warnings. A table of debug-layer cases covers the device-creation fallback.
 */
#include "display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::d3d {
namespace {

// The trace of one search: the modes asked for in order, the log lines as level and text, and the
// search's answer.
struct Search {
    std::vector<DisplayMode> asked;
    std::vector<std::pair<int, std::string>> lines;
    bool found = false;
};

// A display offering exactly the sizes in `offered` (at any refresh).
Search find(std::optional<DisplayMode> wish, std::optional<DisplayMode> desktop, std::vector<Size> offered) {
    Search r;
    r.found = find_exclusive_mode(
        wish, desktop,
        [&](const DisplayMode& m) {
            // Each request is recorded before it is judged, so `asked` also shows the requests
            // that were refused.
            r.asked.push_back(m);
            // A match is by size alone. For example, {1600, 900} offers 1600x900 at 75 Hz just as
            // well as at 60 Hz.
            for (const Size& s : offered)
                if (s.width == m.width && s.height == m.height) return true;
            return false;
        },
        [&](int level, const std::string& line) { r.lines.emplace_back(level, line); });
    return r;
}

TEST(FindExclusiveMode, TheWishedModeWhenOffered) {
    const Search r = find(DisplayMode{1600, 900, 75}, DisplayMode{1920, 1080, 60}, {{1600, 900}, {1920, 1080}});
    EXPECT_TRUE(r.found);
    // The wish is met at once, so the desktop's mode is never asked for and nothing is logged.
    EXPECT_EQ(r.asked, (std::vector<DisplayMode>{{1600, 900, 75}}));
    EXPECT_TRUE(r.lines.empty());
}

TEST(FindExclusiveMode, FallsBackToTheDesktopsModeWithAWarning) {
    const Search r = find(DisplayMode{1600, 900, 75}, DisplayMode{1920, 1080, 60}, {{1920, 1080}});
    EXPECT_TRUE(r.found);
    // The wish is refused first, then the desktop's 1920x1080 is offered. That gives two requests
    // and one warning, for the miss.
    EXPECT_EQ(r.asked, (std::vector<DisplayMode>{{1600, 900, 75}, {1920, 1080, 60}}));
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], (std::pair<int, std::string>{
                              1, "display: the display offers no 1600x900 at 75 Hz: using the desktop's mode"}));
}

TEST(FindExclusiveMode, NoneWhenNeitherIsOffered) {
    // With no wish, the only request is the desktop's mode, and its miss line names that mode.
    const Search r = find(std::nullopt, DisplayMode{1920, 1080, 60}, {{1280, 720}});
    EXPECT_FALSE(r.found);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].second, "display: no exclusive mode matches the desktop (1920x1080 at 60 Hz)");
    // Without a known desktop mode nothing more is asked.
    const Search none = find(DisplayMode{1600, 900, 75}, std::nullopt, {});
    // A refused wish with no desktop mode to fall back on ends the search after one request and
    // one warning.
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.asked.size(), 1u);
    EXPECT_EQ(none.lines.size(), 1u);
}

TEST(MakeDevice, WithoutTheDebugLayerAfterAWarningWhenItIsMissing) {
    // One case: whether the layer is asked for, whether it is installed, the debug flags passed to
    // each try in order, the expected result and the number of warnings.
    struct Row {
        bool asked;
        bool layer_installed;
        std::vector<bool> tries;
        bool made;
        size_t warnings;
    };
    // Not asked means one plain try. Asked and installed means one debug try. Asked but missing
    // means a debug try, a warning, then a plain try.
    const Row rows[] = {
        {false, false, {false}, true, 0},
        {true, true, {true}, true, 0},
        {true, false, {true, false}, true, 1},
    };
    for (const Row& row : rows) {
        std::vector<bool> tries;
        std::vector<std::string> lines;
        const auto r = make_device(
            row.asked,
            [&](bool debug) -> std::expected<void, std::string> {
                tries.push_back(debug);
                // Only a debug try fails, and only when the layer is missing, so the plain retry
                // always succeeds here.
                if (debug && !row.layer_installed) return std::unexpected("D3D11CreateDevice failed: HRESULT 0x887a002d");
                return {};
            },
            [&](int level, const std::string& line) { lines.push_back(std::to_string(level) + " " + line); });
        EXPECT_EQ(bool(r), row.made);
        EXPECT_EQ(tries, row.tries);
        EXPECT_EQ(lines.size(), row.warnings);
        if (row.warnings) {
            // The warning carries the failed try's error text inside its own message, at level 1.
            EXPECT_EQ(lines[0], "1 display: Direct3D debug layer not available (D3D11CreateDevice failed: HRESULT "
                                "0x887a002d); the device is made without it");
        }
    }
    // A device that cannot be made at all gives its error.
    const auto r = make_device(false, [](bool) -> std::expected<void, std::string> { return std::unexpected("no"); }, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no");
}

}  // namespace
}  // namespace qv::d3d
