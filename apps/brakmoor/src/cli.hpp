// The command line: what holds for one run only (data folder, game copy, log level, test
// scripts, a few display overrides, a run-time limit and a frame dump).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

inline constexpr std::string_view kDefaultExe = "START0\\TOMBRIX.EXE";
inline constexpr std::uint64_t kDefaultDumpCount = 60;

struct DumpFrames {
    std::filesystem::path folder;
    std::uint64_t count = kDefaultDumpCount;
    bool operator==(const DumpFrames&) const = default;
};

struct CliArgs {
    std::optional<double> seconds;             // --seconds: finite, 0 <= s < 2^64
    std::filesystem::path data;                // --data (never empty), else the default the caller gives
    std::optional<std::filesystem::path> disc;  // --disc: never empty
    std::optional<DumpFrames> dump_frames;     // --dump-frames (its folder is made when the run starts)
    std::string exe{kDefaultExe};              // --exe: never empty
    std::optional<std::string> keys;           // --keys: the key script, parsed later
    std::optional<std::string> pad;            // --pad: the controller script, parsed later
    bool fullscreen = false;                   // --fullscreen: borderless full screen (mode 1)
    bool vis_editor = false;                   // --vis-editor: only a warning at start-up
    std::optional<std::uint8_t> filter;        // --filter: 0 nearest, 1 bilinear, 2 game
    std::optional<std::uint8_t> input;         // --input: 0 auto, 1 keyboard, 2 controller
    std::uint8_t log_level = 2;                // --log: 0 error .. 4 trace
    std::optional<std::uint8_t> aspect;        // --aspect: 0 auto, 1 16:9, 2 21:9, 3 32:9, 4 4:3
};

// Reads the arguments that follow the program's own name, each a UTF-8 text. `default_data` is
// the data folder when --data is not given. Makes nothing (the folder of --dump-frames is made
// by make_dump_folder). On failure returns the one error text that start-up shows before it ends
// with exit code 2. The level names of --log and the
// aspects of --aspect are taken in any case; a value outside a fixed set of words is refused
// with the words listed.
std::expected<CliArgs, std::string> parse(std::span<const std::string> args,
                                          const std::filesystem::path& default_data);

// Makes the folder of --dump-frames with its missing parents (an existing folder is fine); on
// failure the command-line error that start-up shows before it ends with exit code 2. Start-up
// calls it when the run starts, once every check that can refuse the run (the game, the --pad
// and --keys scripts) has passed, so that a refused run leaves no folder behind.
std::expected<void, std::string> make_dump_folder(const DumpFrames& dump);

// The run-time limit handed to the runtime: --seconds as a duration, truncated to whole
// nanoseconds; none without the option, and none (no limit) for a number of seconds beyond what
// the duration holds (about 292 years).
std::optional<std::chrono::nanoseconds> run_limit(std::optional<double> seconds);

// The frame-dump option's value: the folder before the first ",", then the interval N after it
// (every N-th frame is written): a decimal from 1 up that fits in 64 bits, with an optional "+";
// 60 without a comma or with nothing after it. An empty folder or any other N is refused with
// the message start-up shows (for an N above 2^64 - 1, that largest count). Does not create the
// folder.
std::expected<DumpFrames, std::string> parse_dump_frames(std::string_view value);

// The arguments as the system hands them over on Windows (UTF-16) in UTF-8; an argument that
// is not valid UTF-16 (a lone surrogate) is refused with the parser's own message.
std::expected<std::vector<std::string>, std::string> utf8_args(std::span<const std::u16string> args);

// A path from its UTF-8 text (on Windows, not through the ANSI code page); a text that is not
// UTF-8 gives an empty path where the system cannot take it.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace qv::cli
