/*
 * Turns the settings overlay's queued option ids into changes to the live Settings record and to
 * the running program, then saves the result through a staged write. apply_change runs under the
 * overlay's lock. It takes the live settings' lock, passes ids that begin with "crt_" to the CRT
 * actions and every other id to apply_one, copies the controller block into the pad mapping, and
 * stages the new settings text with a status. finish then runs without that lock: it does the CRT
 * page's file work, then SettingsWriter::flush (which writes the newest staged text and sets the
 * menu's status), then a rebuild of the display lists when one is needed. SettingsWriter stages
 * under a leaf lock and writes under its file lock, so a slow write never holds the caller's
 * locks.
 */
#include "apply.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::menu {

namespace {

// The entry of a table for a selected index; an index beyond the end takes the last entry.
template <typename T, size_t N>
T entry(const T (&table)[N], uint32_t index) {
    // Clamps rather than wraps: with the three window modes, index 7 reads as entry 2, Exclusive.
    return table[std::min<size_t>(index, N - 1)];
}

// A value's position in each table is the choice index that selects it through entry.
constexpr settings::WindowMode kModes[] = {settings::WindowMode::Windowed, settings::WindowMode::Borderless,
                                           settings::WindowMode::Exclusive};
constexpr settings::Filter kFilters[] = {settings::Filter::Nearest, settings::Filter::Bilinear,
                                         settings::Filter::Game};
constexpr settings::InputMode kInputs[] = {settings::InputMode::Auto, settings::InputMode::Keyboard,
                                           settings::InputMode::Controller};
constexpr input::rumble::Strength kStrengths[] = {input::rumble::Strength::Off, input::rumble::Strength::Low,
                                                  input::rumble::Strength::Medium, input::rumble::Strength::High};
constexpr settings::Conditions kConditions[] = {settings::Conditions::Game, settings::Conditions::Day,
                                                settings::Conditions::Night, settings::Conditions::Fog};

// What one apply gathers besides the settings.
struct Outcome {
    // Set from the CRT actions' return text; in apply_change it outranks resolution_status as the
    // status shown after a successful save.
    std::optional<std::string> crt_status;
    // Set only when apply_resolution returns a text, so a later change that returns none keeps an
    // earlier text.
    std::optional<std::string> resolution_status;
    // Makes finish rebuild the display lists; only mode, resolution, render_scale and aspect set
    // it.
    bool display_changed = false;
};

// A number option's value as a fraction (value / 100); a missing option reads 0.
float fraction(SettingsMenu& menu, std::string_view id) {
    // Example: a value of 150 gives 1.5, and 12 gives 0.12.
    return static_cast<float>(number_value(menu, id).value_or(0)) / 100.0f;
}

// Handles one non-CRT option id under the live settings' lock. It writes the value into s and,
// where the running program reads it elsewhere, passes it to Effects, the DisplayConfig atomics or
// the audio mixer; an id that matches no branch changes nothing.
void apply_one(MenuContext& ctx, SettingsMenu& menu, settings::Settings& s, std::string_view id, Outcome& out) {
    // A missing option, or one of another kind, reads as index 0 (or the number 0).
    const uint32_t index = choice_index(menu, id).value_or(0);
    // For two-entry switches index 1 means on; depth, detail and mixing are the other way round
    // and test index 0 themselves.
    const bool on = index == 1;
    // Either pointer may be null; each branch still updates s, so the change is saved even when it
    // cannot take effect now.
    Effects* fx = ctx.effects.get();
    d3d::DisplayConfig* dc = ctx.display.get();

    if (id == "mode") {
        s.display.mode = entry(kModes, index);
        if (fx) fx->post_fullscreen(static_cast<uint32_t>(s.display.mode));
        out.display_changed = true;
    } else if (id == "resolution") {
        // apply_resolution writes the chosen entry into s itself, so this branch sets no field.
        if (ctx.display_actions)
            if (auto text = ctx.display_actions->apply_resolution(ctx, s, index)) out.resolution_status = std::move(text);
        out.display_changed = true;
    } else if (id == "render_scale") {
        if (ctx.display_actions) ctx.display_actions->apply_render_scale(ctx, s, index);
        out.display_changed = true;
    } else if (id == "aspect") {
        // Indexes 0 to 4 cast straight to d3d::Aspect; 5 or more fall back to Auto.
        s.display.aspect = index < 5 ? static_cast<d3d::Aspect>(index) : d3d::Aspect::Auto;
        if (dc) dc->aspect.store(static_cast<uint8_t>(s.display.aspect));
        out.display_changed = true;
    } else if (id == "wide_menus") {
        s.display.wide_menus = on;
        if (fx) fx->set_wide_menus(on);
    } else if (id == "filter") {
        s.graphics.filter = entry(kFilters, index);
        if (dc) dc->filter.store(static_cast<uint8_t>(s.graphics.filter));
    } else if (id == "vsync") {
        s.graphics.vsync = on;
        if (dc) dc->vsync.store(on);
    } else if (id == "depth") {
        s.graphics.depth_buffer = index == 0;
        if (dc) dc->depth_buffer.store(index == 0);
    } else if (id == "show_fps") {
        s.graphics.show_fps = on;
        if (dc) dc->show_fps.store(on);
    } else if (id == "precise") {
        s.graphics.precise_geometry = on;
        if (fx) fx->set_precise_geometry(on);
    } else if (id == "frame_rate") {
        s.graphics.interpolate = on;
        if (fx) fx->set_interpolate(on);
    } else if (id == "fps_cap") {
        s.graphics.fps_cap = entry(kFpsCaps, index);
        if (fx) fx->set_fps_cap(s.graphics.fps_cap);
    } else if (id == "sim_rate") {
        s.gameplay.simulation_rate = entry(kSimulationRates, index);
        if (fx) fx->set_simulation_rate(s.gameplay.simulation_rate);
    } else if (id == "detail") {
        s.graphics.detail_maximum = index == 0;
        if (fx) fx->set_highest_detail(index == 0);
    } else if (id == "visibility") {
        s.graphics.visibility_extended = index != 0;
        if (fx) fx->set_visibility_mode(index != 0 ? 1 : 0);
    } else if (id == "renderer") {
        s.graphics.velmar_renderer = on;
        if (fx) fx->set_native_renderer(on);
    } else if (id == "camera_collision") {
        s.graphics.camera_collision = on;
        if (fx) fx->set_camera_collision(on);
    } else if (id == "master" || id == "music" || id == "sfx") {
        s.audio.master_volume = fraction(menu, "master");
        s.audio.music_volume = fraction(menu, "music");
        s.audio.sfx_volume = fraction(menu, "sfx");
        audio::set_gains(ctx.audio, s.audio.master_volume, s.audio.music_volume, s.audio.sfx_volume);
    } else if (id == "mixing") {
        s.audio.original_mixing = index == 0;
        audio::set_hold_mode(ctx.audio, index == 0);
    } else if (id == "input") {
        s.controls.input = entry(kInputs, index);
    } else if (id == "menu_buttons") {
        s.controls.menu_buttons = on;
    } else if (id == "vibration") {
        s.controller.vibration = entry(kStrengths, index);
    } else if (id == "steer_dead_zone") {
        s.controller.steer_dead_zone = fraction(menu, id);
    } else if (id == "trigger_dead_zone") {
        s.controller.trigger_dead_zone = fraction(menu, id);
    } else if (id == "steer_sensitivity") {
        s.controller.steer_sensitivity = fraction(menu, id);
    } else if (id == "compensate") {
        s.controller.compensate_game_dead_zone = on;
    } else if (id == "steer_curve") {
        s.controller.steer_curve = entry(kCurves, index);
    } else if (id == "pedal_curve") {
        s.controller.pedal_curve = entry(kCurves, index);
    } else if (id == "unlock_all") {
        s.gameplay.unlock_all = on;
        if (fx) fx->set_unlock_all(on);
    } else if (id == "conditions") {
        s.gameplay.conditions = entry(kConditions, index);
        if (fx) fx->set_conditions(static_cast<uint8_t>(s.gameplay.conditions));
    } else if (id == "autopilot") {
        // Only the effect is posted; no field of s changes, so the saved text is the same as
        // before.
        if (fx) fx->set_autopilot(on);
    }
}

// The menu's write: the same rewrite as start-up's, its WARN line (lines of the player's kept in
// a copy beside settings.ini, named in it) handed on.
SettingsWriter::WriteFn rewrite_with(SettingsWriter::WarnFn warn) {
    // The lambda owns warn by move; when settings::rewrite reports a kept copy, its line goes to
    // warn, and with no warn the line is dropped.
    return [warn = std::move(warn)](const std::filesystem::path& path,
                                    std::string_view text) -> std::expected<void, std::string> {
        auto rewritten = settings::rewrite(path, text);
        // A failed rewrite's message becomes the error that flush shows after "Not saved: ".
        if (!rewritten) return std::unexpected(std::move(rewritten.error()));
        if (rewritten->kept && warn) warn(*rewritten->kept);
        return {};
    };
}

}  // namespace

// A given write is used as it is and warn is then unused; only the default write reports kept
// copies.
SettingsWriter::SettingsWriter(std::filesystem::path path, WriteFn write, WarnFn warn)
    : path_(std::move(path)), write_(write ? std::move(write) : rewrite_with(std::move(warn))) {}

void SettingsWriter::keep_file(std::string reason) {
    // Taken under the file lock so that a flush already writing finishes first and every later
    // flush sees the reason.
    const std::lock_guard file(file_mutex_);
    kept_ = std::move(reason);
}

void SettingsWriter::stage(std::string text, std::optional<std::string> status_on_success) {
    const std::lock_guard lock(stage_mutex_);
    // Replaces any text not yet flushed: only the newest settings text needs writing, and its
    // status travels with it.
    staged_ = Staged{std::move(text), std::move(status_on_success)};
}

// A snapshot only: another thread may stage or flush right after it returns.
bool SettingsWriter::staged() {
    const std::lock_guard lock(stage_mutex_);
    return staged_.has_value();
}

void SettingsWriter::flush(overlay::SettingsOverlay& overlay) {
    // The file lock keeps the writes in staging order: whoever takes it writes the newest text.
    const std::lock_guard file(file_mutex_);
    std::optional<Staged> job;
    {
        const std::lock_guard lock(stage_mutex_);
        // Taking the job empties staged_, so a second flush writes nothing; a text staged after
        // this swap waits for the next flush.
        job.swap(staged_);
    }
    if (!job) return;
    // With a kept file the write is never attempted and the job is still dropped, so each staged
    // text only produces the "Not saved" status.
    const auto written = kept_ ? std::expected<void, std::string>(std::unexpected(*kept_)) : write_(path_, job->text);
    // The overlay lock is taken while the file lock is held, which fits the lock order (the file
    // lock comes first).
    const std::lock_guard lock(overlay.mutex);
    if (!written) {
        overlay.menu.status = fmt::format("Not saved: {}", written.error());
    } else if (job->status) {
        overlay.menu.status = std::move(*job->status);
    }
}

Applied apply_change(MenuContext& ctx, SettingsMenu& menu) {
    std::vector<std::string> changes;
    // Swapping empties the menu's queue at once; ids queued after this are applied by the next
    // call.
    changes.swap(menu.changes);
    // With nothing queued, nothing is staged and display_changed stays false.
    if (changes.empty()) return {};

    Outcome out;
    {
        const std::lock_guard lock(ctx.settings->mutex);
        settings::Settings& s = ctx.settings->settings;
        for (const std::string& id : changes) {
            // Ids that begin with "crt_" never reach apply_one, and they are skipped when ctx.crt
            // is null.
            if (id.starts_with("crt_")) {
                if (ctx.crt)
                    if (auto text = ctx.crt->apply_action(ctx, menu, s, id)) out.crt_status = std::move(text);
                continue;
            }
            apply_one(ctx, menu, s, id, out);
        }
        // The whole controller block is copied on every apply; the pad lock is taken inside the
        // settings lock, as the lock order requires.
        if (ctx.pad_mapping) {
            const std::lock_guard pad(ctx.pad_mapping->mutex);
            ctx.pad_mapping->mapping = s.controller;
        }
        // Disabled flags are recomputed after all changes, so dependent rows follow in the same
        // apply.
        update_enabled(menu);
        // Status order: the CRT text, then the resolution text, then "Saved"; a failed write later
        // replaces whichever it is with "Not saved: ...".
        std::string status = out.crt_status       ? std::move(*out.crt_status)
                             : out.resolution_status ? std::move(*out.resolution_status)
                                                     : std::string("Saved");
        // Only staged here: the stage lock is a leaf, so it may be taken under the overlay and
        // settings locks, and the file write waits for finish.
        if (ctx.writer) ctx.writer->stage(settings::to_text(s), std::move(status));
    }
    return Applied{out.display_changed};
}

void finish(MenuContext& ctx, overlay::SettingsOverlay& overlay, const Applied& applied, bool opened) {
    // The CRT page's file work runs before the settings write, so when a text was staged the
    // menu's status ends with that write's result.
    if (ctx.crt) ctx.crt->finish(ctx, overlay);
    if (ctx.writer) ctx.writer->flush(overlay);
    // Opening the overlay rebuilds the lists even without a change, and opened is passed on as
    // live_window.
    if ((applied.display_changed || opened) && ctx.display_actions) ctx.display_actions->refresh(ctx, overlay, opened);
}

}  // namespace qv::menu
