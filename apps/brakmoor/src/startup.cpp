/*
 * Start-up decisions, each made in a small function that takes its platform work as callbacks: a
 * folder check, a file lock, an environment lookup and a controller probe. choose_log_folder tries
 * the program's logs folder and then the data folder's, and records each refusal in a LogPlace;
 * log_fallback_line turns those records into one line. runtime_switches lays environment overrides
 * over the loaded settings and collects a line for each value it does not take. rewrite_settings
 * saves settings.ini only when its text has to change.
 */
#include "startup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "cli.hpp"
#include "envtext.hpp"
#include "system_error.hpp"

namespace qv::startup {

namespace fs = std::filesystem;

// An error, an empty text or a relative path all give an empty path, so only an absolute
// executable path yields a folder: "/opt/b/brakmoor" gives "/opt/b", while "brakmoor" gives
// nothing.
fs::path program_folder(const std::expected<std::string, std::string>& executable_path) {
    if (!executable_path || executable_path->empty()) return {};
    const fs::path self = cli::path_from_utf8(*executable_path);
    return self.is_absolute() ? self.parent_path() : fs::path();
}

// Nothing means the folder exists (made here if needed), is a directory, and a file can be created
// in it; otherwise the text says why.
std::optional<std::string> check_writable_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return platform::error_text(ec);
    if (!fs::is_directory(folder, ec)) return "not a folder";
    // A file of our own, so that runtime.log of a running copy is never touched here.
    const fs::path probe = folder / ".write-check";
    {
        // errno is cleared so that an earlier call's value is not reported; a stream that fails
        // without setting errno is reported as EACCES.
        errno = 0;
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return platform::error_text(std::error_code(errno ? errno : EACCES, std::generic_category()));
    }
    // The probe has already been written, so a failed removal leaves the answer unchanged and its
    // error is ignored.
    fs::remove(probe, ec);
    return std::nullopt;
}

// lock gives an error (no lock could be tried), an empty value (the file is already held) or the
// lock; these become a warning (the run continues unguarded), a refusal, or the held lock.
DataFolderHold hold_data_folder(const fs::path& data_folder, const LockFile& lock) {
    DataFolderHold hold;
    std::error_code ec;  // a folder that cannot be made shows as a lock file that cannot be made
    // Any error is ignored here, because it shows up next as a lock that cannot be made.
    fs::create_directories(data_folder, ec);
    auto locked = lock(data_folder / kDataLockName);
    if (!locked) {
        hold.warning = fmt::format("data folder: cannot lock {}; another run of the program on the same data folder is "
                                   "not refused while this one runs",
                                   locked.error());
        return hold;
    }
    if (!locked->has_value()) {
        hold.refusal = fmt::format("another run of the program is using the data folder {}: end that run first, or "
                                   "start this one with --data and another folder",
                                   settings::path_text(data_folder));
        return hold;
    }
    hold.lock = std::move(*locked);
    return hold;
}

namespace {

// Whether this run may write its log in the folder: nothing when it may (holding the folder's
// runtime.log when the system lets it), else why not and whether another run's log is the reason.
struct LogRefusal {
    // Text for the player: the check's problem, or the in-use wording.
    std::string reason;
    // True only when the lock was already held, not when the folder failed its check.
    bool in_use = false;
};
// The check runs first, and the lock is tried only on a folder that passes it; hold is assigned
// only on the one success path.
std::optional<LogRefusal> use_log_folder(const fs::path& folder,
                                         const std::function<std::optional<std::string>(const fs::path&)>& check,
                                         const LockFile& lock, std::optional<platform::FileLock>& hold) {
    if (const auto problem = check(folder)) return LogRefusal{*problem, false};
    auto locked = lock(folder / kLogName);
    // A log file that cannot be held at all is opened as before (its open says whether it can be
    // written); one that another run holds is that run's.
    if (!locked) return std::nullopt;
    if (!locked->has_value()) return LogRefusal{"in use by another run of the program", true};
    // Neither refusal touches hold, so when choose_log_folder passes the same hold to both
    // attempts, at most one of them fills it.
    hold = std::move(*locked);
    return std::nullopt;
}

}  // namespace

// With an empty program folder, the first try is the relative path "logs". If both folders are
// refused, folder stays empty and both sets of refusal fields are filled; if only the first is
// refused, folder is data_folder/logs and data_reason stays empty.
LogPlace choose_log_folder(const fs::path& program_folder, const fs::path& data_folder,
                           const std::function<std::optional<std::string>(const fs::path&)>& check,
                           const LockFile& lock) {
    LogPlace place;
    const fs::path beside = program_folder / "logs";
    // The first attempt that succeeds returns at once, leaving every refusal field unset.
    const auto problem = use_log_folder(beside, check, lock, place.hold);
    if (!problem) {
        place.folder = beside;
        return place;
    }
    place.fallback_reason = problem->reason;
    place.refused = beside;
    place.refused_in_use = problem->in_use;
    const fs::path in_data = data_folder / "logs";
    if (const auto data_problem = use_log_folder(in_data, check, lock, place.hold)) {
        place.data_reason = data_problem->reason;
        place.data_refused = in_data;
        place.data_refused_in_use = data_problem->in_use;
        return place;
    }
    place.folder = in_data;
    return place;
}

// Meant for a LogPlace whose first folder was refused; data_reason decides between the "no log
// file" ending and naming the folder now in use.
std::string log_fallback_line(const LogPlace& place) {
    // Why a folder is not used: it cannot be written, or another run's log is in it.
    const auto why = [](const fs::path& folder, bool in_use, const std::string& reason) {
        if (in_use)
            return fmt::format("{} is in use by another run of the program", settings::path_text(folder / kLogName));
        return fmt::format("cannot write {} ({})", settings::path_text(folder), reason);
    };
    const std::string beside = why(place.refused, place.refused_in_use, place.fallback_reason.value_or(""));
    if (place.data_reason) {
        const std::string data = why(place.data_refused, place.data_refused_in_use, *place.data_reason);
        // Two folders that cannot be written: "cannot write A (...) nor B (...)".
        const std::string both = !place.refused_in_use && !place.data_refused_in_use
                                     ? fmt::format("{} nor {} ({})", beside, settings::path_text(place.data_refused),
                                                   *place.data_reason)
                                     : fmt::format("{}, and {}", beside, data);
        return fmt::format("log: {}; no log file is written: start with --data and a folder you can write", both);
    }
    return fmt::format("log: {}; the log is in {}", beside, settings::path_text(place.folder));
}

// Any value counts as set, even an empty one or "0".
bool presence(const std::optional<std::string>& raw) { return raw.has_value(); }

// Only the exact text "0" turns the switch off; "", "false" or "off" all turn it on, and an absent
// variable keeps the setting.
bool flag(const std::optional<std::string>& raw, bool setting) {
    if (!raw) return setting;
    return *raw != "0";
}

namespace {

// The small-number form's value, none for a value it refuses.
std::optional<uint8_t> read_small_number(std::string_view t) {
    // One leading plus is allowed, so "+7" reads as 7. The length limit of three digits keeps v at
    // or below 999, and "256", "-1", " 5" and "1.0" are all refused, while "007" reads as 7.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

}  // namespace

// An absent or refused value gives the setting; for example, "abc" with a setting of 1 gives 1,
// and "+2" gives 2.
uint8_t small_number(const std::optional<std::string>& raw, uint8_t setting) {
    if (!raw) return setting;
    return read_small_number(*raw).value_or(setting);
}

std::optional<std::string> small_number_line(std::string_view name, const std::optional<std::string>& raw,
                                             uint8_t setting, uint8_t largest, std::string_view what) {
    if (!raw) return std::nullopt;
    const auto v = read_small_number(*raw);
    if (!v)
        return envtext::adjusted_line(name, *raw, "not a whole number from 0 to 255",
                             fmt::format("the {} of settings.ini, {}, stays in force", what, setting));
    if (*v > largest)
        return envtext::adjusted_line(name, *raw, fmt::format("above the largest {}, {}", what, largest),
                             fmt::format("{} is in force", largest));
    return std::nullopt;
}

RuntimeSwitches runtime_switches(const settings::Settings& s, const EnvLookup& env) {
    RuntimeSwitches r;
    r.deterministic = presence(env("QV_DETERMINISTIC"));
    r.wide_menus = s.display.wide_menus;
    r.simulation_rate = s.gameplay.simulation_rate;
    const auto visibility = env("QV_VISIBILITY");
    // The boolean setting becomes mode 0 or 1, so QV_VISIBILITY alone can ask for mode 2.
    const uint8_t visibility_setting = s.graphics.visibility_extended ? 1 : 0;
    r.visibility = small_number(visibility, visibility_setting);
    if (auto line = small_number_line("QV_VISIBILITY", visibility, visibility_setting, 2, "visibility mode"))
        r.adjusted.push_back(std::move(*line));
    const auto conditions = env("QV_CONDITION");
    const auto conditions_setting = static_cast<uint8_t>(s.gameplay.conditions);
    r.conditions = small_number(conditions, conditions_setting);
    if (auto line = small_number_line("QV_CONDITION", conditions, conditions_setting, 3, "race condition"))
        r.adjusted.push_back(std::move(*line));
    r.highest_detail = flag(env("QV_DETAIL"), s.graphics.detail_maximum);
    r.precise_geometry = flag(env("QV_PRECISE"), s.graphics.precise_geometry);
    // The renderer and the camera collision come only from settings.ini here.
    r.native_renderer = s.graphics.velmar_renderer;
    r.camera_collision = s.graphics.camera_collision;
    // QV_CAMERA_COLLISION itself is read where the chase camera runs; a value it does not take
    // leaves the setting in force, which is said here.
    if (const auto collision = env("QV_CAMERA_COLLISION"); collision && !envtext::on_off(*collision))
        r.adjusted.push_back(envtext::adjusted_line("QV_CAMERA_COLLISION", *collision, "not 1, on, 0 or off",
                                                   fmt::format("the camera collision of settings.ini, {}, stays in force",
                                                               s.graphics.camera_collision ? "on" : "off")));
    r.depth_buffer = flag(env("QV_DEPTH"), s.graphics.depth_buffer);
    r.interpolate = flag(env("QV_INTERP"), s.graphics.interpolate);
    return r;
}

// In the keep_file case nothing is written, and a warning is given only if the settings' text
// differs from the text read at start or a migration happened.
RewriteResult rewrite_settings(const fs::path& path, bool keep_file, std::string_view text_before_locating,
                               const settings::Settings& now, bool migrated) {
    RewriteResult result;
    const std::string text = settings::to_text(now);
    // The reader could not use the player's file, nor move it aside: it stays exactly as it is,
    // and what start-up changed is not remembered (which the player is told).
    if (keep_file) {
        if (text != text_before_locating || migrated) {
            result.warning = fmt::format("cannot save {}: it could not be read at start and is left as it is{}",
                                         settings::path_text(path),
                                         now.game.path ? fmt::format(" (the game at {} is not remembered for the next "
                                                                     "start)",
                                                                     *now.game.path)
                                                       : std::string());
        }
        return result;
    }
    // An unreadable or missing file counts as empty text (every key is then missing).
    auto current = settings::read_text(path);
    // A file that exists but cannot be read is left alone with no warning; a missing one is
    // compared as empty text.
    if (!current && !current.error().missing) return result;
    if (!settings::needs_rewrite(text_before_locating, text, current ? *current : std::string(), migrated))
        return result;
    auto rewritten = settings::rewrite(path, text);
    if (!rewritten) {
        result.warning = fmt::format("cannot save {}: {}", settings::path_text(path), rewritten.error());
        return result;
    }
    result.written = true;
    // The result reports a write only after rewrite succeeded.
    result.kept = std::move(rewritten->kept);
    return result;
}

InputChoice input_choice(std::optional<uint8_t> cli_input, settings::InputMode setting, bool pad_script,
                         const std::function<bool()>& controller_connected) {
    // A command-line value overrides the setting and is cast unchecked, so any number that is
    // neither Keyboard nor Controller takes the detection path below.
    const auto mode = cli_input ? static_cast<settings::InputMode>(*cli_input) : setting;
    InputChoice choice;
    switch (mode) {
    // Keyboard keeps the defaults and gives no log text.
    case settings::InputMode::Keyboard: return choice;
    case settings::InputMode::Controller: choice.controller_mode = true; return choice;
    default: break;
    }
    // A pad script decides first, so controller_connected is not called when one is given.
    choice.controller_mode = pad_script || controller_connected();
    choice.log_text = choice.controller_mode ? "controller connected" : "no controller connected, using the keyboard";
    return choice;
}

#if !defined(_WIN32)
// Off Windows, the error is not shown to the player in any way here.
void show_error(std::string_view) {}
#endif

std::string no_game_text(const fs::path& settings_path) {
    return fmt::format("no game: nothing to run. Brakmoor runs from your own copy of the game: name it with "
                       "--disc <image or folder> (its CD image, .mds, .cue or .iso, or the folder of the game "
                       "installed for DOS), or set [game] path in {}",
                       settings::path_text(settings_path));
}

// Only the low 8 bits are kept: 0x102 gives 2, and 256 gives 0.
uint8_t exit_code(uint32_t status) { return static_cast<uint8_t>(status & 0xFF); }

}  // namespace qv::startup
