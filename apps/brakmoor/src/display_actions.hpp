// The settings menu's display actions: the resolution and render-scale choices of the display
// settings, wired to the game window, present's DisplayConfig and the live settings.
#pragma once

#include <functional>
#include <string>

#include "apply.hpp"

namespace qv::display_settings {

class MenuDisplayActions final : public menu::DisplayActions {
public:
    // `info` takes the display line of the log ("display: monitor ...").
    explicit MenuDisplayActions(std::function<void(const std::string&)> info) : info_(std::move(info)) {}
    std::optional<std::string> apply_resolution(menu::MenuContext& ctx, settings::Settings& live,
                                                uint32_t index) override;
    void apply_render_scale(menu::MenuContext& ctx, settings::Settings& live, uint32_t index) override;
    // Copies the settings under their lock, asks the window's monitor (its modes from the cache)
    // with no lock held, then rebuilds the choices under the overlay's lock.
    void refresh(menu::MenuContext& ctx, overlay::SettingsOverlay& overlay, bool live_window) override;

private:
    std::function<void(const std::string&)> info_;
};

}  // namespace qv::display_settings
