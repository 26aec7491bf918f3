// The display the program hands to the runtime. Until the game window joins start-up, the
// Direct3D 11 backend is made without a window when QV_OFFSCREEN_DISPLAY names a picture size
// ("640x480"): the game is drawn off-screen, which frame dumps (--dump-frames) and shots read.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "display.hpp"

namespace qv::display_setup {

// "WIDTHxHEIGHT" with both sides 1..16384; none for anything else.
std::optional<d3d::Size> parse_size(std::string_view text);

// The backend options from the command line.
d3d::BackendOptions options_from(const cli::CliArgs& cli);

// The WARN line, said once at start, when frames are asked for (--dump-frames, or QV_SHOT with a
// value that is not blank) from a run that draws nothing (`draws` false: no display, the
// runtime's null backend, as in the Linux build): no frames are written. None otherwise.
std::optional<std::string> no_frames_line(bool draws, const cli::CliArgs& cli, std::optional<std::string_view> shot);

// The off-screen display of QV_OFFSCREEN_DISPLAY, none when it is not set, or the error text.
std::expected<std::shared_ptr<glide::RenderBackend>, std::string> offscreen_display(
    std::optional<std::string_view> size_text, const cli::CliArgs& cli);

}  // namespace qv::display_setup
