/*
 * Turns the command line and environment text into the display the program starts with. parse_size
 * checks a "WIDTHxHEIGHT" text, and options_from copies command-line choices into backend options.
 * no_frames_line builds the warning for frames that cannot be written. offscreen_display ties the
 * first two together to create a windowless backend, return no backend, or return an error text.
 */
#include "display_setup.hpp"

#include <charconv>

namespace qv::display_setup {

std::optional<d3d::Size> parse_size(std::string_view text) {
    // The split is at the first 'x', so "640x480x2" fails: its height part "480x2" is not wholly
    // digits.
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<uint32_t> {
        uint32_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars takes no sign or spaces, so "-1" and "64 " are rejected, and zero and
        // anything past 16384 are refused.
        if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < 1 || v > 16384) return std::nullopt;
        return v;
    };
    const auto w = number(text.substr(0, x));
    const auto h = number(text.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return d3d::Size{*w, *h};
}

d3d::BackendOptions options_from(const cli::CliArgs& cli) {
    d3d::BackendOptions o;
    if (cli.dump_frames) {
        o.dump_folder = cli.dump_frames->folder.string();
        o.dump_interval = cli.dump_frames->count;
    }
    if (cli.filter) o.texture_filter = *cli.filter;
    if (cli.aspect) o.aspect = *cli.aspect;
    // Vsync is off whatever the command line says.
    o.vsync = false;
    return o;
}

std::optional<std::string> no_frames_line(bool draws, const cli::CliArgs& cli, std::optional<std::string_view> shot) {
    // QV_SHOT counts only when it holds some character other than whitespace.
    const bool shots = shot && shot->find_first_not_of(" \t\r\n") != std::string_view::npos;
    if (draws || (!cli.dump_frames && !shots)) return std::nullopt;
    const std::string asked = cli.dump_frames && shots ? "--dump-frames and QV_SHOT"
                              : cli.dump_frames        ? "--dump-frames"
                                                       : "QV_SHOT";
    return asked + ": this build draws nothing (no Direct3D 11 display), so no frames are written";
}

std::expected<std::shared_ptr<glide::RenderBackend>, std::string> offscreen_display(
    std::optional<std::string_view> size_text, const cli::CliArgs& cli) {
    // Unset is success with a null pointer, which the caller tells apart from an error.
    if (!size_text) return std::shared_ptr<glide::RenderBackend>{};
    const auto size = parse_size(*size_text);
    if (!size) return std::unexpected("QV_OFFSCREEN_DISPLAY is not a size such as 640x480: " + std::string(*size_text));
    auto backend = d3d::create_offscreen_backend(size->width, size->height, options_from(cli));
    if (!backend) return std::unexpected(backend.error());
    return std::shared_ptr<glide::RenderBackend>(std::move(*backend));
}

}  // namespace qv::display_setup
