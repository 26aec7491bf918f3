/*
 * Builds start-up's game locator from three canonical candidate folders and a first-run welcome
 * window, then hands it to game::locate. The callbacks are packed into one probe context that the
 * locator and the welcome window's folder probe share.
 */
#include "game_finder.hpp"

#include <system_error>

#include "first_run.hpp"

namespace qv::game_finder {

namespace fs = std::filesystem;

std::vector<fs::path> candidate_folders(const fs::path& program_folder, const fs::path& data_folder) {
    const auto found = [](const fs::path& p) {
        std::error_code ec;
        fs::path r = fs::canonical(p, ec);
        // A folder that cannot be resolved, for example one that does not exist, becomes an empty
        // path rather than an error.
        return ec ? fs::path() : r;
    };
    std::error_code ec;
    const fs::path working = fs::current_path(ec);
    // If the working folder cannot be read, its slot is an empty path, so the result always has
    // three entries.
    return {found(program_folder), ec ? fs::path() : found(working), found(data_folder)};
}

std::optional<game::GameLocation> find(settings::Settings& settings, const std::optional<fs::path>& disc,
                                       const fs::path& program_folder, const fs::path& data_folder,
                                       std::function<bool(std::string_view)> supported,
                                       std::function<void(const std::string&)> info,
                                       std::function<void(const std::string&)> found,
                                       std::function<void(const std::string&)> warn,
                                       std::function<void(const std::string&)> error) {
    // info is copied, not moved, because the welcome lambda below also needs it.
    const game::ProbeContext context{std::move(supported), info, std::move(found), std::move(warn)};
    game::StartupLocator locator(
        context, candidate_folders(program_folder, data_folder),
        [context, info](const std::optional<std::string>& message) {
            // The inner lambda refers to the outer lambda's own copy of context, which lives as
            // long as the locator holds that lambda.
            return welcome::run(message, [&context](const fs::path& p) { return game::probe_folder(p, context); }, info);
        },
        std::move(error));
    return game::locate(settings, disc, locator);
}

}  // namespace qv::game_finder
