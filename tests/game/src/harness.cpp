#include "harness.hpp"

#include <fmt/format.h>

#include <regex>
#include <system_error>

#include "builds.hpp"
#include "installer.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "sha256.hpp"
#include "testing.hpp"

namespace qv::game {

namespace {

std::string read_text(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return {};
    auto bytes = testing::read_file(p);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

std::filesystem::path elf_path() { return QV_GAME_ELF; }
std::filesystem::path exe_path() { return QV_GAME_EXE; }
std::filesystem::path folder_path() { return QV_GAME_FOLDER; }
std::filesystem::path iso_path() { return QV_GAME_ISO; }
std::filesystem::path runner_path() { return QV_GAME_RUNNER; }
std::string emulator() { return QV_EMULATOR; }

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

std::expected<void, std::string> register_synthetic_build() {
    auto digest = executable_digest();
    if (!digest) return std::unexpected(digest.error());
    if (runtime::supported_build(*digest)) return {};
    runtime::SupportedBuild row;
    row.description = std::string(kDescription);
    row.sha256 = *digest;
    row.installer = &runtime::install_game_patches;
    row.sites.cstart.assign(std::begin(kCstartBytes), std::end(kCstartBytes));
    return runtime::add_supported_build(std::move(row));
}

GameRun run_in_process(const RunSpec& spec) {
    testing::TempDir data;
    return run_in_process(spec, data.path());
}

GameRun run_in_process(const RunSpec& spec, const std::filesystem::path& data) {
    GameRun result;
    if (auto r = register_synthetic_build(); !r) {
        result.error = r.error();
        return result;
    }
    const auto log_file = data / "logs" / "runtime.log";
    const auto c_drive = data / "C";
    std::filesystem::create_directories(c_drive);
    log::open(log_file, spec.log_level);
    runtime::set_deterministic(spec.deterministic);

    runtime::RunOptions options;
    options.game = spec.game ? *spec.game : spec.source == Source::Folder ? folder_path() : iso_path();
    options.c_drive = c_drive;
    options.executable = std::string(kDiscExecutable);
    options.extra_environment = spec.extra_environment;
    options.backend = spec.backend;
    auto status = runtime::run(std::move(options));
    if (status) {
        log::info("game exited with status {}", *status);
        result.status = *status;
    } else {
        log::error("{}", status.error());
        result.error = status.error();
    }
    log::flush();
    log::close();
    result.log = read_text(log_file);
    return result;
}

ChildRun run_in_child(const RunSpec& spec) {
    testing::TempDir data;
    std::string command;
    if (!emulator().empty()) command = emulator() + " ";
    command += testing::shell_quote(runner_path().string());
    if (spec.source == Source::Disc) command += " --disc";
    if (!spec.deterministic) command += " --normal";
    command += fmt::format(" --level {}", spec.log_level);
    if (spec.occupy_image_address) command += " --occupy-image-address";
    for (const auto& e : spec.extra_environment) command += " --env " + testing::shell_quote(e);
    command += " " + testing::shell_quote(data.path().string());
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
    const std::string timed = std::regex_replace(std::string(log), duration, "<time>");
    return std::regex_replace(timed, timing_row, "");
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
        pos = end + 1;
    }
    return out;
}

}  // namespace qv::game
