// The test harness of the synthetic game: where the build put it, its row in the build table,
// and runs of it through runtime::run, in this process or in a child process (qv-game-run),
// each with a fresh temporary data folder, returning the status and the runtime log's text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "checks.h"
#include "guest/builds.hpp"
namespace qv::glide {
class RenderBackend;
}

namespace qv::game {

// The game's exit statuses (checks.h): every check passed, or the DOS/4GW start-up ran without
// the runtime's replacement. Any other status is the number of the game's first failed check
// (CHECK_... of checks.h).
inline constexpr uint32_t kStatusOk = GAME_OK;
inline constexpr uint32_t kStatusStartupNotReplaced = GAME_STARTUP_NOT_REPLACED;
static_assert(kStatusStartupNotReplaced == 0xEE, "the status start.S's set-up code exits with");

// Every exit status of the game with its name, in the order of checks.h.
struct GameStatus {
    uint32_t number;
    std::string_view name;
};
#define QV_GAME_STATUS_ROW(name, number) GameStatus{number, #name},
inline constexpr GameStatus kGameStatuses[] = {GAME_STATUSES(QV_GAME_STATUS_ROW)};
#undef QV_GAME_STATUS_ROW

// The description of the synthetic build's row.
inline constexpr std::string_view kDescription = "synthetic game (built from tests/game)";

// The executable's path on the CD image and inside an installed folder.
inline constexpr std::string_view kDiscExecutable = "START0\\TOMBRIX.EXE";
inline constexpr std::string_view kFolderExecutable = "TOMBRIX.EXE";

// The start-up code that the runtime replaces: its link address and the game's ten bytes
// there (start.S).
inline constexpr uint32_t kCstartLink = 0xBF2C8;
inline constexpr uint8_t kCstartBytes[10] = {0xB4, 0x4C, 0xB0, 0xEE, 0x89,
                                             0xE5, 0x31, 0xF6, 0x31, 0xFF};

// The probes area's routines (probes.S): a routine for the observer hooks and a pointer to the
// block of the game's data that its Glide frames change before each swap.
inline constexpr uint32_t kProbeObservedLink = 0x6B440;
// The buffer swaps of the game's Glide frames (glide.c: one frame of every drawing import, then
// GLIDE_FRAMES frames).
inline constexpr uint32_t kGlideFrames = 1 + 240;
// The frame loop that follows (frames.c): 3 menu frames (one between the race frames) and 10
// race frames, and the triangles
// they draw (one per HUD part and menu frame; two for the camera and one for each of the 6
// objects per world view, the mirror's from the second race frame on).
inline constexpr uint32_t kMenuFrames = 3;
inline constexpr uint32_t kRaceFrames = 10;
inline constexpr uint32_t kFrameLoopFrames = kMenuFrames + kRaceFrames;
// The 2D pictures' frame that follows (pictures.c).
inline constexpr uint32_t kPictureFrames = 1;
// The ticks the frame loop waits in deterministic mode at the default rate (2 per menu frame,
// 3 per race frame).
inline constexpr uint32_t kFrameLoopTicks = 2 * kMenuFrames + 3 * kRaceFrames;
inline constexpr uint32_t kFrameLoopTriangles = kMenuFrames + 10 + (kRaceFrames - 1) * 18;
// The frames the rumble area swaps after the frame loop and the pictures (RUMBLE_FRAMES of game.h).
inline constexpr uint32_t kRumbleFrames = 8;
// The native renderer's race frames that follow (native.c): 12 race frames and a menu frame; on
// the Glide path every view (23 race views and the menu frame's) draws a sky and a world triangle.
inline constexpr uint32_t kNativeFrames = 13;
inline constexpr uint32_t kNativeTriangles = 2 * (23 + 1);
inline constexpr uint32_t kProbePointerLink = 0x6B480;
// The segment sites of the synthetic game (segments.S), as its build row carries them.
runtime::SegmentSiteTables segment_site_tables();
// The HMI timer entry points the runtime replaces: link address and the game's first bytes
// there (interrupts.S).
struct TimerEntry {
    uint32_t link;
    std::vector<uint8_t> bytes;
};
const std::vector<TimerEntry>& timer_entries();

// The keys scheduled for every deterministic run (tick, scan code), as the game expects them
// (game.h).
struct ScriptedKey {
    uint64_t tick;
    uint8_t code;
};
inline constexpr ScriptedKey kScriptedKeys[] = {{5, 0x1E}, {12, 0x9E}, {20, 0xE0}, {20, 0x48}, {33, 0xC8}};

// Build outputs.
std::filesystem::path elf_path();     // the linked game before conversion
std::filesystem::path exe_path();     // TOMBRIX.EXE
std::filesystem::path folder_path();  // the installed game: TOMBRIX.EXE at its top
std::filesystem::path iso_path();     // the CD image: START0/TOMBRIX.EXE
std::filesystem::path runner_path();  // qv-game-run
// The command that runs a program of this build ("qemu-i386-static" or empty).
std::string emulator();

// SHA-256 of TOMBRIX.EXE as 64 lowercase hexadecimal characters.
std::expected<std::string, std::string> executable_digest();

// The synthetic build's row for the executable with this digest: its description, installer
// and the bytes of every site it patches.
runtime::SupportedBuild synthetic_row(std::string digest);
// Adds the synthetic build's row (digest of TOMBRIX.EXE, kDescription, the game-build
// installer) to the build table; does nothing when a row with that digest is there already.
std::expected<void, std::string> register_synthetic_build();

enum class Source : uint8_t { Folder, Disc };

struct GameRunConfig {
    Source source = Source::Folder;
    // In-process runs only: another game folder or CD image in place of the built ones.
    std::optional<std::filesystem::path> game;
    bool deterministic = true;
    uint8_t log_level = 3;  // qv::log::Debug
    std::vector<std::string> extra_environment;
    // Child runs only: the child takes the image's preferred address (0x30000000) before it
    // runs the game. In-process callers reserve it themselves.
    bool occupy_image_address = false;
    // Child runs only: "NAME=VALUE" entries added to the child's own environment (the QV_
    // switches are read once per process).
    std::vector<std::string> host_environment;
    // In-process deterministic runs only: the keys scheduled in place of kScriptedKeys.
    std::optional<std::vector<ScriptedKey>> keys;
    // In-process runs only: the drawing backend handed to the run (a NullBackend without one).
    std::shared_ptr<glide::RenderBackend> backend;
    // In-process runs only: the sound output handed to the run (a mixer that nobody pulls
    // without one, so voices stay until they are stopped).
    audio::AudioHandle audio;
    // DOS conventional memory is real: 0xC0000-0xFFFFF is reserved before the run, as the
    // launcher reserves it (kept for the rest of the process).
    bool reserve_dos_memory = false;
    // In-process runs only: in-between frames on (RunOptions::interpolate) and their frame-rate
    // limit (RunOptions::fps_cap, 0 = none).
    bool interpolate = false;
    uint32_t fps_cap = 0;
    // In-process runs only: the run's draw-distance percentage (RunOptions::draw_distance_percent).
    uint32_t draw_distance_percent = 100;
    // Child runs only: the run ends after this buffer swap (counted from 1) as at the run-time
    // limit, with the child's exit code 0 and no status.
    std::optional<uint64_t> stop_at_frame;
};

struct GameRun {
    std::optional<uint32_t> status;  // the game's DOS exit status
    std::string error;               // runtime::run's error text when it has no status
    std::string log;                 // the text of runtime.log
};

// Runs the game in this process through runtime::run (registering its row first), with the
// log opened at config.log_level in a temporary data folder. The deterministic flag is set as
// asked. A game that ends in the fatal report ends this process.
GameRun run_in_process(const GameRunConfig& config);
// As above with the given data folder (logs/runtime.log and the guest's drive C: in it).
GameRun run_in_process(const GameRunConfig& config, const std::filesystem::path& data);

struct ChildRun {
    int exit_code = -1;  // the child's exit code: the status's low 8 bits, 1 on a run error, 3 fatal
    std::string output;  // its standard output: "status N" or "error TEXT"
    std::string log;     // the text of its runtime.log (empty when there is none)
};

// Runs the game in a child process (qv-game-run, under the emulator when there is one).
ChildRun run_in_child(const GameRunConfig& config);

// The log's lines with the parts that vary between runs of the same game removed (times and
// durations, where a line has any, and the Glide import-timing rows of the report, which are
// ordered by time). Two deterministic runs give the same text.
std::string without_times(std::string_view log);

// Log lines that begin (after the level name) with the text.
std::vector<std::string> lines_starting(std::string_view log, std::string_view prefix);
// Whether a line of the log ends with " message" (the message after its level).
bool has_line(std::string_view log, std::string_view message);

}  // namespace qv::game
