/*
 * Holds the synthetic game's test harness: build paths fixed at compile time, a build-table row
 * made from the executable's SHA-256 and fixed byte tables, and two ways to run the game.
 * run_in_process registers that row, prepares the data folder, opens the log, schedules keys and
 * calls runtime::run, then closes the log and reads it back. run_in_child builds a shell command
 * for the runner instead and reads the child's log afterwards. The last three functions clean up
 * and search the log text that both runs return.
 */
#include "harness.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <system_error>

#include "guest/builds.hpp"
#include "hardware/events.hpp"
#include "game_installer.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/runtime.hpp"
#include "memory.hpp"
#include "sha256.hpp"
#include "testing.hpp"

namespace qv::game {

namespace {

// Gives an empty string when the file is absent or its existence can't be checked, since the error
// code is dropped, so a run that wrote no log yields "" rather than an exception; errors from
// read_file itself are not caught here.
std::string read_text(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return {};
    auto bytes = testing::read_file(p);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// Builds the tables afresh on each call; the lambda takes each row's length from its byte count,
// so a three-byte row gets length 3 and the twelve-byte one 12, and length and bytes can't
// disagree.
runtime::SegmentSiteTables segment_site_tables() {
    using Row = runtime::SegmentSiteRow;
    auto row = [](uint32_t link, std::vector<uint8_t> bytes) {
        const auto length = static_cast<uint32_t>(bytes.size());
        return Row{link, std::move(bytes), length};
    };
    runtime::SegmentSiteTables t;
    t.overrides = {
        row(0x79304, {0x64, 0x8B, 0x02}),
        row(0x79328, {0x65, 0x89, 0x0A}),
        row(0x79348, {0x64, 0xC7, 0x84, 0x8A, 0x10, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE}),
        row(0x79364, {0x64, 0x8B, 0x02}),
    };
    t.overrides_high = {
        row(0xCEE04, {0x64, 0xC7, 0x42, 0x04, 0x44, 0x33, 0x22, 0x11}),
        row(0xCEE28, {0x65, 0xC7, 0x44, 0x8A, 0x08, 0x78, 0x56, 0x34, 0x12}),
    };
    t.registers = {
        row(0x51004, {0x8E, 0xE0}), row(0x51024, {0x8E, 0xE8}), row(0x51040, {0x8C, 0xE0}),
        row(0x51065, {0x07}),       row(0x51066, {0x06}),       row(0x51088, {0x8E, 0xD9}),
        row(0x51096, {0x1F}),       row(0x510A0, {0x8C, 0xE8}),
    };
    return t;
}

// Built once on first use and shared; synthetic_row reads it by index, so the order of these six
// entries decides which site field each one fills.
const std::vector<TimerEntry>& timer_entries() {
    static const std::vector<TimerEntry> entries = {
        {runtime::link::kTimerInitSystem, {0x53, 0x51, 0x56, 0x57, 0x55, 0x89, 0xE5}},
        {runtime::link::kTimerUnInitSystem, {0x53, 0x51, 0x52, 0x56, 0x57, 0x55, 0x89, 0xE5}},
        {runtime::link::kTimerRegisterEvent, {0x51, 0x56, 0x57, 0x55, 0x89, 0xE5}},
        {runtime::link::kTimerAlterEventRate, {0x53, 0x51, 0x56, 0x57, 0x55, 0x89, 0xE5}},
        {runtime::link::kTimerRemoveEvent, {0x53, 0x51, 0x52, 0x56, 0x57, 0x55, 0x89, 0xE5}},
        {runtime::link::kTimerGetEventRate, {0x53, 0x51, 0x52, 0x56, 0x57, 0x55, 0x89, 0xE5}},
    };
    return entries;
}

std::filesystem::path elf_path() { return QV_GAME_ELF; }
std::filesystem::path exe_path() { return QV_GAME_EXE; }
std::filesystem::path folder_path() { return QV_GAME_FOLDER; }
std::filesystem::path iso_path() { return QV_GAME_ISO; }
std::filesystem::path runner_path() { return QV_GAME_RUNNER; }
std::string emulator() { return QV_EMULATOR; }

// Turns a failed read into an error text instead of letting the exception escape; the hash covers
// the whole file.
std::expected<std::string, std::string> executable_digest() {
    std::vector<uint8_t> bytes;
    try {
        bytes = testing::read_file(exe_path());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const auto digest = sha256::digest(bytes);
    return sha256::to_hex(digest);
}

runtime::SupportedBuild synthetic_row(std::string digest) {
    runtime::SupportedBuild row;
    row.description = std::string(kDescription);
    row.sha256 = std::move(digest);
    row.installer = &runtime::install_game_patches;
    row.sites.cstart.assign(std::begin(kCstartBytes), std::end(kCstartBytes));
    row.segment_sites = segment_site_tables();
    const auto& timer = timer_entries();
    // Indices 0 to 5 follow the order of timer_entries above.
    row.sites.timer_init_system = timer[0].bytes;
    row.sites.timer_uninit_system = timer[1].bytes;
    row.sites.timer_register_event = timer[2].bytes;
    row.sites.timer_alter_rate = timer[3].bytes;
    row.sites.timer_remove_event = timer[4].bytes;
    row.sites.timer_get_rate = timer[5].bytes;
    return row;
}

// Succeeds without adding anything when the digest is already in the table, so repeated runs in
// one process don't add duplicate rows; a digest error is passed on unchanged.
std::expected<void, std::string> register_synthetic_build() {
    auto digest = executable_digest();
    if (!digest) return std::unexpected(digest.error());
    if (runtime::supported_build(*digest)) return {};
    return runtime::add_supported_build(synthetic_row(std::move(*digest)));
}

// The TempDir is scoped to this call, so the result carries the log's text rather than a path into
// it.
GameRun run_in_process(const GameRunConfig& config) {
    testing::TempDir data;
    return run_in_process(config, data.path());
}

GameRun run_in_process(const GameRunConfig& config, const std::filesystem::path& data) {
    GameRun result;
    // Registration comes first, so a missing executable ends the run with an error before memory,
    // folders or the log are touched.
    if (auto r = register_synthetic_build(); !r) {
        result.error = r.error();
        return result;
    }
    // Reserves only when no allocation already starts at 0xC0000, so a later run in the same
    // process reuses the earlier reservation; 0xC0000 + 0x40000 = 0x100000, which covers up to
    // 0xFFFFF, reserved but not committed.
    if (config.reserve_dos_memory) {
        const auto region = platform::query(0xC0000);
        if (!region || region->allocation_base != 0xC0000) {
            platform::MemoryRequest request;
            request.address = 0xC0000;
            request.size = 0x40000;
            request.commit = false;
            if (auto r = platform::allocate(request); !r) {
                result.error = r.error();
                return result;
            }
        }
    }
    const auto log_file = data / "logs" / "runtime.log";
    const auto c_drive = data / "C";
    std::filesystem::create_directories(c_drive);
    log::open(log_file, config.log_level);
    runtime::set_deterministic(config.deterministic);
    (void)events::take_due_keys(events::key_script(), UINT64_MAX);
    if (config.deterministic) {
        // config.keys replaces the default script entirely, so an empty vector schedules no keys.
        const std::vector<ScriptedKey> keys =
            config.keys ? *config.keys : std::vector<ScriptedKey>(std::begin(kScriptedKeys), std::end(kScriptedKeys));
        for (const auto& key : keys) events::schedule_key(key.tick, key.code);
    }

    runtime::RunOptions options;
    // An explicit game path wins; otherwise source picks the folder or the CD image.
    options.game = config.game ? *config.game : config.source == Source::Folder ? folder_path() : iso_path();
    options.c_drive = c_drive;
    options.executable = std::string(kDiscExecutable);
    options.extra_environment = config.extra_environment;
    options.logs_folder = data / "logs";
    options.backend = config.backend;
    options.audio = config.audio ? config.audio : audio::new_mixer();
    options.interpolate = config.interpolate;
    options.fps_cap = config.fps_cap;
    options.draw_distance_percent = config.draw_distance_percent;
    auto status = runtime::run(std::move(options));
    // Exactly one of status and error is set.
    if (status) {
        log::info("game exited with status {}", *status);
        result.status = *status;
    } else {
        log::error("{}", status.error());
        result.error = status.error();
    }
    // Flushed and closed before reading, so read_text sees every line written.
    log::flush();
    log::close();
    result.log = read_text(log_file);
    return result;
}

ChildRun run_in_child(const GameRunConfig& config) {
    testing::TempDir data;
    std::string command;
    // Through env, host_environment reaches the child's own environment, whereas extra_environment
    // goes to the runner as --env arguments below.
    if (!config.host_environment.empty()) {
        command = "env";
        for (const auto& e : config.host_environment) command += " " + testing::shell_quote(e);
        command += " ";
    }
    if (!emulator().empty()) command += emulator() + " ";
    command += testing::shell_quote(runner_path().string());
    if (config.source == Source::Disc) command += " --disc";
    if (!config.deterministic) command += " --normal";
    command += fmt::format(" --level {}", config.log_level);
    if (config.occupy_image_address) command += " --occupy-image-address";
    if (config.reserve_dos_memory) command += " --reserve-dos-memory";
    if (config.stop_at_frame) command += fmt::format(" --stop-at-frame {}", *config.stop_at_frame);
    for (const auto& e : config.extra_environment) command += " --env " + testing::shell_quote(e);
    command += " " + testing::shell_quote(data.path().string());
    // Standard error is discarded; only standard output ends up in output.
    command += " 2>/dev/null";

    ChildRun result;
    auto r = testing::run(command);
    result.exit_code = r.status;
    result.output = r.output;
    result.log = read_text(data / "logs" / "runtime.log");
    return result;
}

std::string without_times(std::string_view log) {
    // A number followed by a unit of time, as durations and rates are written.
    static const std::regex duration(R"((\d+(\.\d+)?) ?(ns|us|µs|ms|s|min|Hz|fps)\b)");
    // The rows of the report's Glide import timing, whose order follows the measured times.
    static const std::regex timing_row(R"((^|\n)INFO      \S+ +\d+ calls +<time>(?=\n))");
    // Order matters: durations must first become <time> before timing_row can match, e.g. "INFO
    // foo 12 calls 3.5 ms" turns into "... 12 calls <time>" and is then removed with its leading
    // newline, while the lookahead keeps the following one; a row with no newline after it stays.
    const std::string timed = std::regex_replace(std::string(log), duration, "<time>");
    return std::regex_replace(timed, timing_row, "");
}

bool has_line(std::string_view log, std::string_view message) {
    // Needs a space before and a newline after, so a message that is only the start of a line's
    // message doesn't match, and neither does a last line with no newline.
    return log.find(fmt::format(" {}\n", message)) != std::string_view::npos;
}

std::vector<std::string> lines_starting(std::string_view log, std::string_view prefix) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string_view::npos) end = log.size();
        std::string_view line = log.substr(pos, end - pos);
        // "<level name> <message>": the level name is five characters and a space.
        if (line.size() >= 6 && line.substr(6).starts_with(prefix)) out.emplace_back(line.substr(6));
        // After the last line this goes past the end, which ends the loop.
        pos = end + 1;
    }
    return out;
}

}  // namespace qv::game
