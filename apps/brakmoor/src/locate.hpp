// Locating and identifying the player's copy of the game: a CD image (.mds, .cue or .iso) or
// the folder of the game installed for DOS. A copy counts when it holds a supported build of
// the game's executable (by its SHA-256) and the game's data archive DATA\LOCAL.DAT, whose texts
// tell the game's language. The place found is remembered in game.path of settings.ini.
//
// Folder probes search three levels breadth first, images of a folder before its installed
// game; they follow no link or junction that leads out of the folder they search, and read the
// executable and the archive only up to a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings.hpp"

namespace qv::game {

enum class Language : std::uint8_t { Italian, English, Unknown };
// "Italian", "English", "unknown language".
std::string_view language_name(Language language);

struct GameLocation {
    std::filesystem::path path;  // the CD image file, or the folder holding TOMBRIX.EXE
    std::string description;     // "{} CD image, {}" or "{} DOS game (no CD music)"
    bool has_music = false;
    Language language = Language::Unknown;
    bool operator==(const GameLocation&) const = default;
};

using Check = std::expected<GameLocation, std::string>;

// The largest executable and data archive a probe reads.
inline constexpr std::size_t kMaxExecutableBytes = 64u << 20;
inline constexpr std::size_t kMaxArchiveBytes = 256u << 20;

// What a probe needs from the rest of the program: whether a SHA-256 text (64 lowercase
// hexadecimal characters) names a supported build, and where its INFO lines go; the line of a
// probe that found a game goes to `found` where that is set (start-up's own "game:" line names
// the game it runs, so there it is a DEBUG line), else to `info`. Locating's WARN lines (a stored
// game.path replaced by another copy) go to `warn`, else to `info`.
struct ProbeContext {
    std::function<bool(std::string_view sha256)> supported;
    std::function<void(const std::string&)> info;
    std::function<void(const std::string&)> found;
    std::function<void(const std::string&)> warn;
};

// Nothing when the bytes are a supported build. Else, with the name: "{} is not the game's
// executable (it is not a DOS/4GW program)" for bytes that are no MZ program with an LE module;
// "{} is damaged (cut short): it holds {} bytes, but its own headers say it has {}" for one
// shorter than its MZ and LE headers say (the MZ header and program, the LE header, its tables
// and fixup records, the module's pages); for a whole one, "{} is a version of the game this
// program does not know (sha256 {})".
std::optional<std::string> check_version(std::span<const std::uint8_t> executable, std::string_view name,
                                         const ProbeContext& context);

// Counts the sixteen menu words (eight Italian, eight English) among the lines of the archive's
// STRINGS.TXT and GAME.TXT (Latin-1; lines beginning with "*" skipped; trimmed, upper-cased).
struct WordCounts {
    unsigned italian = 0;
    unsigned english = 0;
    bool operator==(const WordCounts&) const = default;
};
WordCounts count_words(std::string_view text);
// Italian or English when that count is above the other's and above 2; else unknown.
Language language_of(WordCounts counts);
// The language of DATA\LOCAL.DAT's bytes, or the archive's error text.
std::expected<Language, std::string> detect_language(std::span<const std::uint8_t> local_dat);

// A CD image file; one that lacks a sector its file system's files or directories need is cut
// short (iso9660::check_whole).
Check check_cd_image(const std::filesystem::path& image, const ProbeContext& context);
// A CD image file or a folder (searched three levels deep); logs "game {}: {} ({})" or
// "game {} cannot be used: {}", and the latter too for each candidate of the search that fails. A path that is not there is "it does not exist" (the path is
// named by whoever shows the error).
Check probe_folder(const std::filesystem::path& path, const ProbeContext& context);

// "No Brakmoor game in this folder: it needs the CD image (.mds, .cue or .iso) or the installed
// DOS game (TOMBRIX.EXE)."
std::string no_game_message();

// A file or folder below an installed game's folder, named by its path's components, each found
// ASCII case-insensitively as locating finds the game's files (the exact name first); none when
// one is missing.
std::optional<std::filesystem::path> find_ignoring_case(const std::filesystem::path& folder,
                                                        std::span<const std::string_view> components);

// How game::locate reaches the outside.
class GameLocator {
public:
    virtual ~GameLocator() = default;
    virtual Check probe(const std::filesystem::path& path) = 0;
    virtual std::vector<std::filesystem::path> candidates() = 0;
    // The first-run window, with the message to show in it; none when the player quits.
    virtual std::optional<GameLocation> ask_user(const std::optional<std::string>& message) = 0;
    virtual void report_error(const std::string& text) = 0;
    // A WARN line of the log (which also reaches standard error).
    virtual void warn(const std::string& text) = 0;
};

// The game to run: --disc (never remembered; its failure is shown and ends the search), then
// game.path, the old locations of the settings file (emptied), the locator's candidates, then the
// first-run window. Sets game.path to what the last three found. A game.path that fails and is
// replaced by a copy the search found is said at WARN ("[game] path {} cannot be used any more
// ({}); using the copy found at {} instead ({})"). None: no game.
std::optional<GameLocation> locate(settings::Settings& settings, const std::optional<std::filesystem::path>& disc,
                                   GameLocator& locator);

// The locator start-up builds: probe_folder behind a memo (each path probed at most once), the
// candidate folders given (the program's folder, the working folder, the data folder), and the
// first-run window and the error box as callbacks.
class StartupLocator final : public GameLocator {
public:
    StartupLocator(ProbeContext context, std::vector<std::filesystem::path> candidates,
                   std::function<std::optional<GameLocation>(const std::optional<std::string>&)> ask_user,
                   std::function<void(const std::string&)> report_error);
    Check probe(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> candidates() override { return candidates_; }
    std::optional<GameLocation> ask_user(const std::optional<std::string>& message) override;
    void report_error(const std::string& text) override;
    void warn(const std::string& text) override;

private:
    ProbeContext context_;
    std::vector<std::filesystem::path> candidates_;
    std::function<std::optional<GameLocation>(const std::optional<std::string>&)> ask_user_;
    std::function<void(const std::string&)> report_error_;
    std::map<std::filesystem::path, Check> memo_;
};

// A message box owned by no window, titled "Brakmoor", with the error icon (else the
// information icon); returns when the player closes it. Without a desktop (Linux) the text goes
// to standard error.
void show_error(const std::string& text, bool error_icon);

}  // namespace qv::game
