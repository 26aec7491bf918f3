// Applying the settings overlay's changes: each changed option updates the live Settings record,
// takes effect at once (display settings, sound, controller mapping, the switches the game's
// thread reads every frame) and settings.ini is rewritten.
//
// Lock order for the whole program (a thread that holds one may take only those after it):
//   the settings writer's file lock (SettingsWriter) or the CRT profiles' work lock
//   (crt_menu::ProfileQueue::work), never both ->
//   the settings overlay (SettingsOverlay::mutex) ->
//   the live settings (LiveSettings::mutex) ->
//   one at a time: the controller mapping (SharedPadMapping::mutex), a display list of the
//   display settings, a lock of the CRT block (CrtShared) or the CRT page's ->
//   the runtime log.
// A CRT block's lock is never held while the overlay's is taken (the key filter and present take
// it alone). The settings writer's staging lock, the input thread's key table and the game's
// event queues are leaves: nothing is taken while they are held. Nothing slow runs under the overlay lock,
// which present takes to draw: the file is staged under it and written after it is released
// (SettingsWriter::flush), and the display choices are rebuilt after it too (`finish`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio.hpp"
#include "display.hpp"
#include "input_thread.hpp"
#include "menu.hpp"
#include "overlay.hpp"
#include "settings.hpp"

namespace qv::menu {

struct MenuContext;

// The live copy of the settings that the menu changes and saves.
struct LiveSettings {
    std::mutex mutex;
    settings::Settings settings;
};

// The switches that the game's thread reads each frame, and the window's mode. The program
// routes them to the runtime and the game patches; tests record them.
class Effects {
public:
    virtual ~Effects() = default;
    virtual void post_fullscreen(uint32_t mode) = 0;  // 0 windowed, 1 borderless, 2 exclusive
    virtual void set_wide_menus(bool on) = 0;
    virtual void set_precise_geometry(bool on) = 0;
    virtual void set_interpolate(bool on) = 0;
    virtual void set_fps_cap(uint32_t fps) = 0;
    virtual void set_simulation_rate(uint32_t steps) = 0;
    virtual void set_highest_detail(bool on) = 0;
    virtual void set_visibility_mode(uint8_t mode) = 0;  // 0 original, 1 extended
    virtual void set_native_renderer(bool on) = 0;
    virtual void set_camera_collision(bool on) = 0;
    virtual void set_unlock_all(bool on) = 0;
    virtual void set_conditions(uint8_t condition) = 0;  // 0 game, 1 day, 2 night, 3 fog
    virtual void set_autopilot(bool on) = 0;
};

// The display settings' lists behind the resolution and render-scale choices.
class DisplayActions {
public:
    virtual ~DisplayActions() = default;
    // The chosen resolution entry into the settings (and the window or the display mode); a
    // status text for an exclusive mode. Called with the live settings' lock held.
    virtual std::optional<std::string> apply_resolution(MenuContext& ctx, settings::Settings& live,
                                                        uint32_t index) = 0;
    virtual void apply_render_scale(MenuContext& ctx, settings::Settings& live, uint32_t index) = 0;
    // Rebuilds the resolution and render-scale choices. Called with no lock held, so that the
    // monitor's modes are asked for outside the overlay's lock (which present takes to draw); it
    // takes the settings lock for its copy of the settings, then the overlay's lock to change
    // the rows.
    virtual void refresh(MenuContext& ctx, overlay::SettingsOverlay& overlay, bool live_window) = 0;
};

// The CRT page's actions. They rewrite settings.ini only through MenuContext::writer (stage),
// never directly: they run under the overlay's lock.
class CrtActions {
public:
    virtual ~CrtActions() = default;
    // An option whose id begins with "crt_"; an optional status text. Settings lock held.
    virtual std::optional<std::string> apply_action(MenuContext& ctx, SettingsMenu& menu, settings::Settings& live,
                                                    std::string_view id) = 0;
    // The overlay has just closed (overlay lock held, settings lock free).
    virtual void overlay_closed(MenuContext& ctx, SettingsMenu& menu) = 0;
    // After a key's menu work, with no lock held and before the settings writer's flush: file
    // work the actions queued (it takes the overlay's and the settings' locks itself to show
    // its result).
    virtual void finish(MenuContext&, overlay::SettingsOverlay&) {}
};

// Writes settings.ini for the menu. Texts are staged under the caller's locks (the newest
// replaces one not yet written) and written by `flush`, which holds only the writer's file lock
// and, to show the result, the overlay's lock.
class SettingsWriter {
public:
    using WriteFn = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;
    using WarnFn = std::function<void(const std::string&)>;
    // `write` defaults to settings::rewrite (the platform's writer: a new file renamed over the
    // old one; the file as it was kept in a copy beside it, settings.ini.old or the next free
    // settings.ini.old.N, when lines of the player's are dropped), whose WARN line for that copy
    // goes to `warn`.
    explicit SettingsWriter(std::filesystem::path path, WriteFn write = {}, WarnFn warn = {});

    const std::filesystem::path& path() const { return path_; }
    // The file could not be read at start and is kept as it is (settings::Loaded::keep_file):
    // from now on nothing is written, and each flush shows "Not saved: {reason}".
    void keep_file(std::string reason);
    // The text to write, and the status the menu shows when the write succeeds (none: the status
    // stays; a failure always shows "Not saved: {}").
    void stage(std::string text, std::optional<std::string> status_on_success);
    bool staged();
    // Writes the newest staged text, if any, then sets the menu's status ("Not saved: {}" on a
    // failure) under the overlay's lock. Must not be called with the overlay lock held.
    void flush(overlay::SettingsOverlay& overlay);

private:
    struct Staged {
        std::string text;
        std::optional<std::string> status;
    };
    std::filesystem::path path_;
    WriteFn write_;
    std::mutex file_mutex_;   // first in the lock order
    std::mutex stage_mutex_;  // a leaf
    std::optional<Staged> staged_;
    std::optional<std::string> kept_;  // why the file is not written (under the file lock)
};

// What the menu's actions need after start-up. Start-up fills it once the window exists.
struct MenuContext {
    std::filesystem::path settings_path;
    std::filesystem::path data_dir;
    std::shared_ptr<d3d::DisplayConfig> display;
    audio::AudioHandle audio;  // may be null
    std::shared_ptr<input::SharedPadMapping> pad_mapping;
    std::shared_ptr<LiveSettings> settings;
    d3d::WindowHandle window;
    std::shared_ptr<Effects> effects;
    std::shared_ptr<DisplayActions> display_actions;  // optional
    std::shared_ptr<CrtActions> crt;                  // optional
    std::shared_ptr<SettingsWriter> writer;
};

struct Applied {
    bool display_changed = false;  // mode, resolution, render scale or aspect: the lists change
};

// Applies every change the overlay queued (the list is emptied), copies the controller settings
// into the input thread's mapping, updates the disabled flags and stages the new settings.ini
// text with the status to show. Called with the overlay's lock held; the caller then calls
// `finish` without it. Nothing happens when no change is queued.
Applied apply_change(MenuContext& ctx, SettingsMenu& menu);

// The rest of a key's menu work, with the overlay's lock released: the file work the CRT page
// queued (its profiles), writes the staged settings text (and shows the result) and, after a display change or when the overlay has just opened
// (then with the window's current size), rebuilds the display choices.
void finish(MenuContext& ctx, overlay::SettingsOverlay& overlay, const Applied& applied, bool opened);

}  // namespace qv::menu
