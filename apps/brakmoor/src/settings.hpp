// Everything a player can set: the Settings record and settings.ini, the program's own
// documented text file of its options. Reading never fails: each problem becomes one warning
// and the setting keeps its default. The file is always written whole from one template; lines of
// the player's that a rewrite drops are kept in a copy of the file as it was (rewrite).
//
// File syntax: "[section]" lines, "key = value" lines, and comments from the first ";" of a line
// to its end. A value that could not be written plainly (it contains ";", begins with a double
// quote, or begins or ends with white space) is written in double quotes, a double quote
// inside it doubled; such a quoted value is read back exactly, ";" included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "d3d.hpp"
#include "input.hpp"

namespace qv::settings {

enum class WindowMode : std::uint8_t { Windowed = 0, Borderless = 1, Exclusive = 2 };
enum class Filter : std::uint8_t { Nearest = 0, Bilinear = 1, Game = 2 };
enum class InputMode : std::uint8_t { Auto = 0, Keyboard = 1, Controller = 2 };
enum class Conditions : std::uint8_t { Game = 0, Day = 1, Night = 2, Fog = 3 };

// A display mode for exclusive full screen.
struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;  // Hz
    bool operator==(const DisplayMode&) const = default;
};

struct GameSettings {
    std::optional<std::string> path;  // game.path: folder or CD image (UTF-8); none when empty
    // Paths from the old keys game.disc, game.disc_english and game.disc_italian, in that order;
    // candidates for the game finder, never written back.
    std::vector<std::string> legacy_locations;
    bool operator==(const GameSettings&) const = default;
};

struct DisplaySettings {
    WindowMode mode = WindowMode::Windowed;
    std::uint32_t width = 1280;  // window client size (windowed)
    std::uint32_t height = 960;
    std::optional<DisplayMode> exclusive_resolution;  // none: the desktop's mode
    d3d::Aspect aspect = d3d::Aspect::Auto;
    bool wide_menus = true;
    bool operator==(const DisplaySettings&) const = default;
};

struct GraphicsSettings {
    std::uint32_t render_scale = 100;  // percent, 50..200
    Filter filter = Filter::Nearest;
    bool vsync = true;
    bool interpolate = true;
    std::uint32_t fps_cap = 0;  // 0 = no limit
    bool depth_buffer = true;
    bool show_fps = false;
    bool detail_maximum = true;       // "maximum" (true) or "original"
    bool precise_geometry = true;
    bool visibility_extended = true;  // "extended" (true) or "original"
    bool velmar_renderer = true;      // "velmar" (true) or "glide"
    bool camera_collision = true;
    bool operator==(const GraphicsSettings&) const = default;
};

struct AudioSettings {
    float master_volume = 1.0f;  // gains 0..1, written as percent
    float music_volume = 1.0f;
    float sfx_volume = 1.0f;
    bool original_mixing = true;  // "original" (11025 Hz, true) or "full"
    bool operator==(const AudioSettings&) const = default;
};

// controls.vibration is kept in the controller mapping (PadMapping::vibration).
struct ControlsSettings {
    InputMode input = InputMode::Auto;
    bool menu_buttons = true;
    bool operator==(const ControlsSettings&) const = default;
};

struct GameplaySettings {
    bool unlock_all = false;
    Conditions conditions = Conditions::Game;
    std::uint32_t simulation_rate = 33;  // steps per second, 20..60
    bool operator==(const GameplaySettings&) const = default;
};

// The sections [crt] and [crt.params].
struct CrtSettings {
    bool active = false;
    std::string shader;  // "category/name"; empty: the pack's default preset
    std::uint32_t pixel_size = 0;    // row of config::kPixelSizes
    std::uint32_t aspect_ratio = 0;  // row of config::kAspectRatios
    float custom_aspect_ratio = 1.0f;
    std::uint32_t scale = 0;  // row of config::kScales
    bool flip_horizontal = false;
    bool flip_vertical = false;
    bool vertical = false;        // orientation: vertical (true) or horizontal
    std::uint32_t hold_key = 1;   // row of config::kHoldKeys
    std::vector<std::string> favorites;
    std::vector<std::string> recent;
    // Per shader (ordered by the bytes of its name), the parameters changed from their
    // defaults, in the order they were added.
    std::map<std::string, config::ParamList> params;
    bool operator==(const CrtSettings&) const = default;
};

struct Settings {
    GameSettings game;
    DisplaySettings display;
    GraphicsSettings graphics;
    AudioSettings audio;
    ControlsSettings controls;
    GameplaySettings gameplay;
    input::PadMapping controller;  // [controller], and controls.vibration
    CrtSettings crt;
    bool operator==(const Settings&) const = default;
};

// The record with every default.
inline Settings defaults() { return Settings{}; }

// The one track of the game without a night condition, named in the file's comments.
inline constexpr std::string_view kTrackWithoutNight = "Old Quarry";

struct Parsed {
    Settings settings;
    std::vector<std::string> warnings;
};

// Reads the whole text of a settings file (or of a CRT profile file, which holds only [crt]
// and [crt.params]): the defaults with every accepted key applied, and the warnings in the order
// they arose.
Parsed parse(std::string_view text);

// The reader's first steps: every "key = value" line as its full key ("section.key", the
// section and, outside [crt.params], the key ASCII-lowercased) and its value (trimmed, or
// unquoted), a later line of the same key replacing an earlier one; with the warnings of the
// lines that are neither.
struct KeyValues {
    std::map<std::string, std::string> pairs;
    std::vector<std::string> warnings;
};
KeyValues key_values(std::string_view text);

// The complete file text for a record.
std::string to_text(const Settings& s);

// "1", "on", "yes", "true" -> true; "0", "off", "no", "false" -> false (ASCII case-insensitive).
std::optional<bool> parse_bool(std::string_view value);

// Replaces the earlier default controller layout (gear up RB,Y; gear down LB,X; camera RS) by
// the current one; true when it did.
bool migrate_controller_defaults(Settings& s);

enum class CrtScope { AllShaders, CurrentShader };
// The sections [crt] and [crt.params]; with CurrentShader only the current shader's parameters.
std::string crt_text(const Settings& s, CrtScope scope);
// The CRT stage's configuration from the record (a copy; the current shader's overrides only).
config::CrtConfig crt_config(const Settings& s);
// The word of a hold-key index: "off", "f11", "scroll_lock", "backspace", "grave"; "off" past them.
std::string_view hold_key_text(std::uint32_t index);
// Six decimals, trailing zeros and point removed; "-0" becomes "0" (1.0 -> "1", 0.3 -> "0.3").
std::string float_text(float v);

// The value readers of the file, one per kind of value (the value as the reader hands it over:
// trimmed, case kept). Exposed for the settings menu and for tests.
std::optional<float> parse_number(std::string_view value);  // finite f32 in the decimal syntax
std::optional<std::optional<DisplayMode>> parse_exclusive_resolution(std::string_view value);
std::optional<std::uint32_t> parse_pixel_size(std::string_view value);
std::optional<std::uint32_t> parse_aspect_ratio(std::string_view value);
std::optional<std::uint32_t> parse_scale(std::string_view value);
std::optional<std::uint32_t> parse_hold_key(std::string_view value);
struct Flip {
    bool horizontal = false;
    bool vertical = false;
    bool operator==(const Flip&) const = default;
};
std::optional<Flip> parse_flip(std::string_view value);
std::vector<std::string> parse_name_list(std::string_view value);  // split at "|", trimmed
struct ParamKey {
    std::string_view shader;
    std::string_view parameter;
    bool operator==(const ParamKey&) const = default;
};
// A [crt.params] key split at its last ":"; none when either side is empty.
std::optional<ParamKey> split_param_key(std::string_view key);

// ---- the file --------------------------------------------------------------------------------

struct ReadError {
    bool missing = false;  // the file does not exist
    std::string message;   // the system's error text, or what makes the text unusable
};
// The largest settings or CRT profile file that is read (the program writes about 8 KiB).
inline constexpr std::size_t kMaxFileBytes = 4u << 20;
// The file's bytes as they are, when there are no more than kMaxFileBytes (else the message
// "larger than 4 MiB").
std::expected<std::string, ReadError> read_bytes(const std::filesystem::path& path);
// The file's text: its bytes, without a leading UTF-8 byte-order mark, when they are UTF-8 and
// no more than kMaxFileBytes (else the message "larger than 4 MiB").
std::expected<std::string, ReadError> read_text(const std::filesystem::path& path);

struct Loaded {
    Settings settings;
    std::vector<std::string> warnings;
    // The file exists but could not be read as UTF-8 text, nor be moved aside (set_aside): the
    // run uses the defaults and the player's file must be left as it is (never rewritten, at
    // start or from the menu).
    bool keep_file = false;
};
// Reads settings.ini. A missing file is created with the default text (its folder first). A file
// that cannot be read is moved aside (set_aside) and then made anew as a missing one is; when it
// cannot be moved it is kept (Loaded::keep_file). Either way a warning says so.
Loaded load(const std::filesystem::path& path);

// How many names set_aside tries: ".bad", then ".bad.1" and on up to ".bad.{kSetAsideNames - 1}".
inline constexpr unsigned kSetAsideNames = 100;
// Moves a file that cannot be read out of the way, to its name with ".bad" added beside it, or,
// when an earlier such file has that name, with the first free one of ".bad.1", ".bad.2", ...;
// never over an earlier file (the platform's move that never replaces). The new path, or why it
// could not be moved.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path);

// Replaces the file with the text through the platform's one writer (qv::platform::
// write_whole_file): written to a new file beside it, flushed to the disk, then renamed over the
// old file, so that the file is always whole. A link is followed and stays a link; a read-only
// file, a folder in its place and a folder that may not be written are refused. On failure
// returns the reason (the system's error text, or what refuses the write) and leaves the old file
// as it was. The saves of this process take turns.
std::expected<void, std::string> save(const std::filesystem::path& path, std::string_view text);

// How many lines of the file's text (`file_text`, as the file holds it) a rewrite with
// `new_text` would drop that hold something of the player's: a comment that is not a line of the
// new text, a comment after a key or a section header, a section or key that the program does
// not know, a value that the reader refuses, a key's line that a later line of the same key
// replaces, a line that is neither a section, a key nor a comment. A line that the new text has
// (both trimmed), a known section and a key whose value the reader takes (the new text holds
// that setting, in its own spelling) are not counted, nor are blank lines.
std::size_t lines_dropped(std::string_view file_text, std::string_view new_text);
// How many names a rewrite tries for its copy: ".old", then ".old.1" and on up to
// ".old.{kOldNames - 1}", as many as set_aside.
inline constexpr unsigned kOldNames = kSetAsideNames;
// Where a rewrite may keep the file as it was: the path with ".old" added (n = 0), or with
// ".old.{n}".
std::filesystem::path old_path(const std::filesystem::path& path, unsigned n = 0);
struct Rewritten {
    // When lines of the player's were dropped: the WARN line that says how many and which file
    // holds the file as it was.
    std::optional<std::string> kept;
};
// settings.ini rewritten whole with the text, as `save` writes it, for start-up and the menu
// alike. When the rewrite would drop lines of the player's (lines_dropped), the file as it was is
// first kept in a copy beside it, and the result has the WARN line that names the copy. An earlier
// copy is never written over (it is there because it holds lines of the player's): the copy is the
// first of old_path's names that already holds these very bytes, or else a new file at the first
// free one of them, written by the platform's writer where nothing is (write_new_whole_file); when
// every name is taken by other bytes the file is not rewritten. A rewrite that drops nothing makes
// no copy. A file that exists but cannot be read is not replaced. On failure returns the reason
// (the system's, for a file or folder that cannot be written) and leaves the file as it was, with
// no copy made for it.
std::expected<Rewritten, std::string> rewrite(const std::filesystem::path& path, std::string_view text);

// Start-up's decision after the game finder: rewrite when the text changed since it was kept
// before the finder, when the controller layout was migrated, or when a key of the new text
// ("key = value" lines) is missing from the file as read back (`file_text`; empty when the file
// is missing). Not asked when the file was kept (Loaded::keep_file) or could not be read back.
bool needs_rewrite(std::string_view text_before_finder, std::string_view text_now, std::string_view file_text,
                   bool migrated);

// A path's text in UTF-8, for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace qv::settings
