/*
 * Wires the settings menu's display choices to the window, present's DisplayConfig and the live
 * settings. The two apply methods pass a menu index to the display_settings functions of the same
 * name; `refresh` gathers the settings, monitor and client size and hands them to `apply`, which
 * rebuilds the menu choices and the stored per-index meanings that later apply calls read.
 */
#include "display_actions.hpp"

#include "display_settings.hpp"
#include "window.hpp"

namespace qv::display_settings {

std::optional<std::string> MenuDisplayActions::apply_resolution(menu::MenuContext& ctx, settings::Settings& live,
                                                                uint32_t index) {
    d3d::DisplayConfig fallback;
    // Without a present config, the choice still updates `live` and the resize; what goes to
    // present lands in a local that is discarded.
    d3d::DisplayConfig& display = ctx.display ? *ctx.display : fallback;
    // Only window sizes call this callback, so the window is resized by a posted message rather
    // than inside the menu's call.
    return display_settings::apply_resolution(live, index, display, [&ctx](uint32_t width, uint32_t height) {
        window::post_resize(ctx.window, width, height);
    });
}

void MenuDisplayActions::apply_render_scale(menu::MenuContext& ctx, settings::Settings& live, uint32_t index) {
    d3d::DisplayConfig fallback;
    display_settings::apply_render_scale(live, index, ctx.display ? *ctx.display : fallback);
}

void MenuDisplayActions::refresh(menu::MenuContext& ctx, overlay::SettingsOverlay& overlay, bool live_window) {
    settings::Settings copy;
    if (ctx.settings) {
        std::lock_guard lock(ctx.settings->mutex);
        copy = ctx.settings->settings;
    }
    const std::optional<MonitorModes> monitor = query_monitor(ctx.window);
    // When the window is not live, `apply` falls back to the settings' own width and height as the
    // current size.
    const std::optional<d3d::Size> client = live_window ? client_size(ctx.window) : std::nullopt;
    std::lock_guard lock(overlay.mutex);
    apply(copy, monitor, client, overlay.menu, info_);
}

}  // namespace qv::display_settings
