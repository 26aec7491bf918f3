// Start-up's decisions, kept apart from main.cpp so that they are checked without running the
// game: where the program's folders are, the hold of the data folder, where the log goes, the
// QV_ overrides of the runtime switches, when settings.ini is rewritten, the input mode and the
// exit codes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_lock.hpp"
#include "settings.hpp"

namespace qv::startup {

// ---- folders ---------------------------------------------------------------------------------

// The folder of the program's own file, from its full path as the system reports it (the
// module's wide path on Windows, /proc/self/exe on Linux, both as UTF-8); the empty path when
// the program's path is unknown, so that "data" and "logs" become relative paths.
std::filesystem::path program_folder(const std::expected<std::string, std::string>& executable_path);

// Creates the folder (and its parents) and checks that a file can be made in it: nothing when
// it can, else the system's error text.
std::optional<std::string> check_writable_folder(const std::filesystem::path& folder);

// Takes the system's lock of a file without waiting (platform::try_lock_file): the hold; nothing
// when another run holds it; the error naming the file when it cannot be held.
using LockFile =
    std::function<std::expected<std::optional<platform::FileLock>, std::string>(const std::filesystem::path&)>;

// ---- the data folder -------------------------------------------------------------------------

// The file in the data folder that a run holds with the system's lock from before it writes
// anything (the log, settings.ini, the C: drive) until it ends. It stays in the folder, empty,
// after the run: the system lets go of the lock when the process ends, however it ends.
inline constexpr const char* kDataLockName = "brakmoor.lock";

// A run's hold of its data folder: the folder is made (start-up makes it in any case) and its
// lock file held. When another run of the program holds it, `refusal` is the message of this
// start's refusal (exit code 1, before anything is written). When it cannot be held (a folder
// that cannot be made or written), the run goes on without the hold and `warning` says so.
struct DataFolderHold {
    std::optional<platform::FileLock> lock;  // held while the run lasts
    std::optional<std::string> refusal;
    std::optional<std::string> warning;
};
DataFolderHold hold_data_folder(const std::filesystem::path& data_folder,
                                const LockFile& lock = platform::try_lock_file);

// ---- the log ---------------------------------------------------------------------------------

// The log file's name in its folder.
inline constexpr const char* kLogName = "runtime.log";

// Where runtime.log goes: `logs` beside the program; when that folder cannot be written, or its
// runtime.log is held by another run of the program (runs with other data folders beside the
// same program), `logs` in the data folder, with the reason (so that start-up can say so in the
// log); when neither can be used, nowhere (no log file: its ERROR and WARN lines still reach
// standard error). The run holds the runtime.log it writes (`hold`) so that another run never
// truncates it or writes into it; a log file that cannot be held at all (not for another run's
// hold) is written as before, without the hold.
struct LogPlace {
    std::filesystem::path folder;                // empty: no log file
    std::optional<std::string> fallback_reason;  // set when the folder beside the program failed
    std::filesystem::path refused;               // the folder that failed, when it did
    bool refused_in_use = false;                 // it failed for another run's log in it
    std::optional<std::string> data_reason;      // set when the data folder's failed as well
    std::filesystem::path data_refused;          // that folder, when it did
    bool data_refused_in_use = false;
    std::optional<platform::FileLock> hold;      // of runtime.log in `folder`, while the run lasts
};
LogPlace choose_log_folder(const std::filesystem::path& program_folder, const std::filesystem::path& data_folder,
                           const std::function<std::optional<std::string>(const std::filesystem::path&)>& check =
                               check_writable_folder,
                           const LockFile& lock = platform::try_lock_file);
// The log line that says the log is not beside the program, and where it is, or that there is
// none and what to do.
std::string log_fallback_line(const LogPlace& place);

// ---- QV_ switches ----------------------------------------------------------------------------

// A variable's value as start-up reads it: nothing when unset (or not valid Unicode text).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The three forms of start-up's switches.
bool presence(const std::optional<std::string>& raw);
// "0" (exactly) is off, any other value (also empty) on; unset keeps the setting.
bool flag(const std::optional<std::string>& raw, bool setting);
// A decimal 0..255 with an optional leading "+"; anything else keeps the setting.
uint8_t small_number(const std::optional<std::string>& raw, uint8_t setting);

// The line for a small-number switch whose receiver holds values to `largest`: for a value that
// is refused (the setting stays in force) or above the largest (the largest is in force); none
// for a value taken as written or an unset variable. `what` names the value ("visibility mode").
std::optional<std::string> small_number_line(std::string_view name, const std::optional<std::string>& raw,
                                             uint8_t setting, uint8_t largest, std::string_view what);

// The runtime switches of start-up: the settings with their QV_ overrides.
struct RuntimeSwitches {
    bool deterministic = false;     // QV_DETERMINISTIC (presence)
    bool wide_menus = true;         // display.wide_menus
    uint32_t simulation_rate = 33;  // gameplay.simulation_rate
    uint8_t visibility = 1;         // QV_VISIBILITY, else graphics.visibility
    uint8_t conditions = 0;         // QV_CONDITION, else gameplay.conditions
    bool highest_detail = true;     // QV_DETAIL, else graphics.detail is maximum
    bool precise_geometry = true;   // QV_PRECISE, else graphics.precise_geometry
    bool native_renderer = true;    // graphics.renderer is velmar
    bool camera_collision = true;   // graphics.camera_collision
    bool depth_buffer = true;       // QV_DEPTH, else graphics.depth_buffer
    bool interpolate = true;        // QV_INTERP, else graphics.interpolate
    // The WARN lines of the switches whose values are not taken as written.
    std::vector<std::string> adjusted;
    bool operator==(const RuntimeSwitches&) const = default;
};
RuntimeSwitches runtime_switches(const settings::Settings& s, const EnvLookup& env);

// ---- settings.ini ----------------------------------------------------------------------------

// Start-up's rewrite of settings.ini after the game was located: the file is rewritten with the
// text of `now` when that text differs from the text kept before locating, when the controller
// layout was migrated, or when a key of the new text is missing from the file. A file that the
// reader could not use (`keep_file`) is never rewritten: when it would have been, the warning
// says so (and which game is then not remembered). The rewrite goes through settings::rewrite,
// which keeps the file as it was in a copy beside it (settings.ini.old, or the next free
// settings.ini.old.1, ...; never over an earlier copy) when the new text drops lines of the
// player's. Returns whether it wrote the file, the WARN line of that copy, or the text of the
// WARN line when writing failed or was not done.
struct RewriteResult {
    bool written = false;
    std::optional<std::string> kept;     // the file as it was kept in a copy: why, where
    std::optional<std::string> warning;  // "cannot save {}: {}"
};
RewriteResult rewrite_settings(const std::filesystem::path& path, bool keep_file, std::string_view text_before_locating,
                               const settings::Settings& now, bool migrated);

// ---- input mode ------------------------------------------------------------------------------

// Controller mode from --input, else controls.input: auto is on when a pad script was given or a
// controller answers; with auto, the INFO line's text ("controller connected" or "no controller
// connected, using the keyboard").
struct InputChoice {
    bool controller_mode = false;
    std::optional<std::string> log_text;
};
InputChoice input_choice(std::optional<uint8_t> cli_input, settings::InputMode setting, bool pad_script,
                         const std::function<bool()>& controller_connected);

// ---- errors ----------------------------------------------------------------------------------

// Shows a start-up error to the player. On Windows the program has no console: a message box
// without owner, titled "Brakmoor", with the error icon. Elsewhere nothing (the caller writes
// the text to standard error).
void show_error(std::string_view text);

// What standard error says when no game was found: what is missing and how to name the game
// (--disc, or game.path in the settings file at `settings_path`), one line.
std::string no_game_text(const std::filesystem::path& settings_path);

// ---- exit ------------------------------------------------------------------------------------

// The process's exit code for the game's status: its low 8 bits.
uint8_t exit_code(uint32_t status);

}  // namespace qv::startup
