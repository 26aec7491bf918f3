// The CRT page of the settings menu: its rows built from the settings, the shader pack and the
// page's own process-wide state (library, shown shaders, search text, parameters, profile slot),
// what each of its rows does when changed, and the CRT profiles (profile1.ini to profile8.ini in
// the data folder's crt-profiles).
//
// Locks: the caller holds the settings overlay's lock and the live settings' lock; inside them
// this module takes, one at a time and briefly, the page state's lock, the data-folder lock, a
// lock of CrtShared or the pack's file lock (see the lock order in shared.hpp). A profile's save
// or load only queues its file work under them; the key's thread does it after letting go of
// the overlay's lock (MenuActions::finish), which present takes to draw.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include "apply.hpp"
#include "overlay.hpp"
#include "pack.hpp"
#include "settings.hpp"
#include "shared.hpp"

namespace qv::crt_menu {

// A profile's file work, queued by apply_action: the text to save, or the profile to read.
struct ProfileJob {
    enum class Kind : std::uint8_t { Save, Load };
    Kind kind = Kind::Save;
    std::uint32_t slot = 0;
    std::filesystem::path path;  // the slot's file
    std::string text;            // Save: the profile's text
};
// A job done: Save: the error text when it failed; Load: the profile's text, or none when the
// slot has no readable file.
struct ProfileDone {
    ProfileJob job;
    std::optional<std::string> save_error;
    std::optional<std::string> loaded;
};
// The jobs waiting for their file work.
struct ProfileQueue {
    std::mutex mutex;  // a leaf
    std::vector<ProfileJob> jobs;
    std::mutex work;  // held while the file work runs (before the overlay's lock in the order)
};

// What the actions need besides the menu and the settings.
struct Context {
    std::filesystem::path data_dir;
    std::shared_ptr<config::CrtShared> shared;  // may be null
    std::shared_ptr<ProfileQueue> profiles = std::make_shared<ProfileQueue>();
};

// The page's process-wide state (fresh until the page is first built or searched).
struct PageState {
    std::uint64_t random = 0;
    std::optional<std::string> search;  // absent: fresh
    std::vector<std::uint32_t> shown;
    std::vector<pack::ParamRow> params;
    std::uint32_t library = 0;
    std::uint32_t profile = 0;
};
PageState page_state();         // a copy
void reset_page_state();        // fresh again (tests)

overlay::MenuPage build_page(const settings::Settings& s, const config::CrtShared* shared);
// Rebuilds the first page titled "CRT" in place, keeping open sections and the cursor's row.
void refresh_page(const settings::Settings& s, overlay::SettingsMenu& menu, const config::CrtShared* shared);

// An id beginning with "crt_": changes the settings and the page state, publishes the new
// configuration, rebuilds the page for the ids that change what it shows; the message to show.
// "crt_save" and "crt_load" queue their file work (ProfileJob) and answer nothing yet.
std::optional<std::string> apply_action(const Context& ctx, overlay::SettingsMenu& menu, settings::Settings& s,
                                        std::string_view id);
// The queued profiles' file work, in order, with no lock of the menu held: writes the saved
// profiles (their folder first) and reads the loaded ones.
std::vector<ProfileDone> do_profile_jobs(const Context& ctx);
// A done job into the settings and the page (the overlay's and the settings' locks held): a load
// copies the profile's CRT setup in; the configuration is published and the page rebuilt. The
// message: "Saved profile {}", "Profile not saved: {}", "Loaded profile {}", "Profile {} is empty".
std::string finish_profile_job(const Context& ctx, overlay::SettingsMenu& menu, settings::Settings& s,
                               const ProfileDone& done);

// The CRT page's actions for the settings menu (menu::CrtActions): apply_action, the recent list
// when the overlay closes, and the profiles' file work after the overlay's lock is let go.
class MenuActions final : public menu::CrtActions {
public:
    explicit MenuActions(Context context) : context_(std::move(context)) {}
    std::optional<std::string> apply_action(menu::MenuContext& ctx, overlay::SettingsMenu& menu,
                                            settings::Settings& live, std::string_view id) override;
    // The current shader joins the recent list; the file is staged for the settings writer.
    void overlay_closed(menu::MenuContext& ctx, overlay::SettingsMenu& menu) override;
    // The queued profiles: their file work, then (under the overlay's and the settings' locks)
    // their effect, with the settings text and the message staged for the settings writer.
    void finish(menu::MenuContext& ctx, overlay::SettingsOverlay& overlay) override;

private:
    Context context_;
};
// The overlay just closed: the current shader goes to the front of the recent list (at most 10).
// True when the list changed: the caller then writes settings.ini. Settings lock held.
bool note_recent(settings::Settings& s, overlay::SettingsMenu& menu, const config::CrtShared* shared);

std::optional<std::uint32_t> current_entry(const pack::CrtPack& pack, std::string_view shader);
std::vector<std::uint32_t> library_list(const pack::CrtPack& pack, const settings::Settings& s, std::uint32_t library,
                                        std::string_view search);
std::vector<std::string> group_names(const std::vector<std::string>& categories);
std::string shader_label(const pack::CrtPack& pack, std::uint32_t entry, std::uint32_t library, std::size_t width);
void set_search(std::string_view text);
std::uint64_t next_random();

// Profiles.
void set_data_dir(std::filesystem::path dir);
std::filesystem::path profile_path(const std::filesystem::path& data_dir, std::uint32_t slot);
std::expected<void, std::string> write_profile(const std::filesystem::path& path, const settings::Settings& s);
std::string profile_summary(std::uint32_t slot);

}  // namespace qv::crt_menu
