// Start-up's game finder: the locator with its memo, the three candidate folders, the first-run
// window and the error box, put together for one call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locate.hpp"
#include "settings.hpp"

namespace qv::game_finder {

// The candidate folders in their order: the program's own folder, the working folder, the data
// folder; each as the system resolves it, or an empty path when it cannot be found.
std::vector<std::filesystem::path> candidate_folders(const std::filesystem::path& program_folder,
                                                     const std::filesystem::path& data_folder);

// The game to run (game::locate with start-up's locator): `supported` tells whether a SHA-256
// text names a supported build (runtime::supported_build), `info` takes the INFO lines, `found`
// the line of the probe that found the game (start-up's "game:" line follows it), `warn` the
// WARN lines (a stored game.path that failed and the copy used in its place), `error` shows a
// problem with the game's location to the player (by default the error box). The
// settings' game.path is updated as game::locate says; start-up rewrites settings.ini when its
// text changed. None: "no game: nothing to run".
std::optional<game::GameLocation> find(
    settings::Settings& settings, const std::optional<std::filesystem::path>& disc,
    const std::filesystem::path& program_folder, const std::filesystem::path& data_folder,
    std::function<bool(std::string_view)> supported, std::function<void(const std::string&)> info,
    std::function<void(const std::string&)> found, std::function<void(const std::string&)> warn,
    std::function<void(const std::string&)> error = [](const std::string& text) { game::show_error(text, true); });

}  // namespace qv::game_finder
