/*
 * Loads, checks and writes the game's INI-style settings file. for_each_line splits the text,
 * read_line classifies each line, key_values keeps the last value of each "section.key", and parse
 * hands those pairs to Applier, which stores each valid value in Settings or adds a warning and
 * leaves that field as it was. to_text and crt_text write the whole commented template back from
 * Settings. load reads the file (UTF-8, optional BOM, size limit), moves an unreadable one aside
 * as ".bad" and writes a default file. save and rewrite share one process-wide mutex, and rewrite
 * first keeps a ".old" copy when lines_dropped finds lines the new text would lose.
 */
#include "settings.hpp"
#include "file.hpp"
#include "utf8.hpp"
#include "whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "rumble.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using input::trim_white_space;

// Stripped from the front of the text by read_text and lines_dropped before any line is read.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Only A-Z are changed, so bytes of multi-byte UTF-8 characters pass through untouched, and
// section names, keys and words compare case-insensitively for ASCII letters only.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The setting keeps its default; the line itself stays in the file until a rewrite, which keeps
// the file as it was in its ".old" copy (rewrite).
std::string invalid(std::string_view key, std::string_view value) {
    return fmt::format("{}: invalid value '{}' (the default is used; a rewrite of the file keeps this line in its .old "
                       "copy)",
                       key, value);
}

// ---- reading one line ------------------------------------------------------------------------

// A value written in double quotes ("" standing for one quote), followed by nothing but white
// space and an optional comment, whose text (after its ";", trimmed) goes to `comment`. `rest` is
// the text after the "=".
std::optional<std::string> quoted_value(std::string_view rest, std::string_view& comment) {
    // Example: rest ` "a ""b"" c" ; note` gives the value `a "b" c` and the comment `note`. A
    // nullopt result (no opening quote, text other than a comment after the closing quote, or no
    // closing quote) leaves `comment` as it was, and read_line then takes the plain value.
    std::string_view t = trim_white_space(rest);
    if (t.empty() || t.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (t[i] != '"') {
            out += t[i];
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '"') {
            out += '"';
            ++i;
            continue;
        }
        std::string_view tail = trim_white_space(t.substr(i + 1));
        if (!tail.empty() && tail.front() != ';') return std::nullopt;
        // A closing quote with nothing after it clears the comment that read_line found at a ";"
        // inside the quotes.
        comment = tail.empty() ? tail : trim_white_space(tail.substr(1));
        return out;
    }
    return std::nullopt;  // no closing quote
}

// A ";" would be read as the start of a comment, a leading quote as a quoted value, and leading or
// trailing white space would be trimmed away; the empty value is written bare.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return false;
    return v.find(';') != std::string_view::npos || v.front() == '"' || trim_white_space(v).size() != v.size();
}

// A value as the file holds it: plain, or quoted when it would not read back the same.
std::string value_text(std::string_view v) {
    // Example: ` x"` has a leading space, so it is written as `" x"""`, which quoted_value reads
    // back as ` x"`.
    if (!needs_quotes(v)) return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// ---- numbers and words -----------------------------------------------------------------------

std::optional<float> number_in(std::string_view value, float lo, float hi) {
    auto v = parse_number(value);
    // Both bounds are inclusive: for display.width, 320 and 16384 are accepted.
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// A whole number from a number in range, the fraction cut off.
std::optional<std::uint32_t> truncated_in(std::string_view value, float lo, float hi) {
    auto v = number_in(value, lo, hi);
    if (!v) return std::nullopt;
    // Example: "1920.9" in the range 320..16384 gives 1920; the callers' lower bounds are never
    // negative, so the cast sees no negative value.
    return static_cast<std::uint32_t>(std::trunc(*v));
}

// Digits only, one optional leading "+".
std::optional<std::uint32_t> plain_unsigned(std::string_view s, std::uint32_t lo, std::uint32_t hi) {
    // Example: "+0640" gives 640, while "", "+" and "12a" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n stops growing past hi long before the 64-bit total could
        // overflow.
        if (n > hi) return std::nullopt;
    }
    if (n < lo) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// A value times 100, rounded (halves away from zero), as a whole number.
std::string percent_text(float v) {
    // Settings hold fractions, so 0.75 is written as 75; 0.125 gives 12.5, rounded to 13.
    const float r = std::round(v * 100.0f);
    if (!std::isfinite(r)) return "0";
    // A finite but huge product is clamped so that the cast to a 64-bit integer stays in range.
    const double clamped = std::clamp(static_cast<double>(r), -9.0e15, 9.0e15);
    return fmt::format("{}", static_cast<std::int64_t>(clamped));
}

// The shortest decimal that reads back as the same f32, without exponent and without ".0".
std::string shortest_text(float v) {
    char buf[64];
    // Fixed format without a precision gives the shortest digits that read back as the same float:
    // 1.5f gives "1.5" and 2.0f gives "2"; float_text covers a failure to fit the buffer.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) return float_text(v);
    return std::string(buf, end);
}

std::string_view on_off(bool b) { return b ? "on" : "off"; }

std::string bindings_text(const std::vector<input::PadBinding>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Bindings are joined with a bare ",", the separator the controller comments in to_text
        // name.
        if (i) out += ',';
        out += input::binding_text(list[i]);
    }
    return out;
}

std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Written with " | "; parse_name_list splits at "|" and trims, so the spaces do not become
        // part of the names.
        if (i) out += " | ";
        out += names[i];
    }
    return out;
}

template <typename E>
struct Word {
    std::string_view word;
    E value;
};

template <typename E, std::size_t N>
std::optional<E> lookup(std::string_view value, const Word<E> (&words)[N]) {
    const std::string v = ascii_lower(value);
    for (const auto& w : words)
        if (v == w.word) return w.value;
    return std::nullopt;
}

// "window" and "fullscreen" are read as aliases; a rewrite writes them back as "windowed" and
// "borderless" through mode_text.
constexpr Word<WindowMode> kModeWords[] = {{"windowed", WindowMode::Windowed},     {"window", WindowMode::Windowed},
                                           {"borderless", WindowMode::Borderless}, {"fullscreen", WindowMode::Borderless},
                                           {"exclusive", WindowMode::Exclusive}};
constexpr Word<Filter> kFilterWords[] = {{"nearest", Filter::Nearest}, {"bilinear", Filter::Bilinear}, {"game", Filter::Game}};
constexpr Word<InputMode> kInputWords[] = {
    {"auto", InputMode::Auto}, {"keyboard", InputMode::Keyboard}, {"controller", InputMode::Controller}};
constexpr Word<Conditions> kConditionWords[] = {{"game", Conditions::Game},
                                                {"auto", Conditions::Game},
                                                {"day", Conditions::Day},
                                                {"night", Conditions::Night},
                                                {"fog", Conditions::Fog}};
// true means maximum detail, the field detail_maximum; to_text writes only "maximum" or
// "original".
constexpr Word<bool> kDetailWords[] = {{"maximum", true}, {"max", true}, {"high", true}, {"original", false}};
constexpr Word<bool> kVisibilityWords[] = {{"extended", true}, {"everything", true}, {"all", true}, {"original", false}};
constexpr Word<bool> kRendererWords[] = {{"velmar", true}, {"native", true}, {"glide", false}, {"original", false}};
// true is original_mixing, so "original" reads as true and "full" as false.
constexpr Word<bool> kMixingWords[] = {{"original", true}, {"full", false}};
constexpr Word<bool> kOrientationWords[] = {{"horizontal", false}, {"vertical", true}};

std::string_view mode_text(WindowMode m) {
    switch (m) {
    case WindowMode::Borderless: return "borderless";
    case WindowMode::Exclusive: return "exclusive";
    // The default branch writes "windowed" for Windowed and for any value not listed.
    default: return "windowed";
    }
}

std::string_view aspect_text(d3d::Aspect a) {
    switch (a) {
    case d3d::Aspect::Wide16x9: return "16:9";
    case d3d::Aspect::Wide21x9: return "21:9";
    case d3d::Aspect::Wide32x9: return "32:9";
    case d3d::Aspect::Classic4x3: return "4:3";
    // Any aspect not listed, the automatic one included, is written as "auto".
    default: return "auto";
    }
}

std::string_view filter_text(Filter f) {
    switch (f) {
    case Filter::Bilinear: return "bilinear";
    case Filter::Game: return "game";
    default: return "nearest";
    }
}

std::string_view input_text(InputMode m) {
    switch (m) {
    case InputMode::Keyboard: return "keyboard";
    case InputMode::Controller: return "controller";
    default: return "auto";
    }
}

std::string_view conditions_text(Conditions c) {
    switch (c) {
    case Conditions::Day: return "day";
    case Conditions::Night: return "night";
    case Conditions::Fog: return "fog";
    default: return "game";
    }
}

// The inverse of parse_flip, which also accepts "off" for none.
std::string_view flip_text(bool h, bool v) {
    if (h && v) return "both";
    if (h) return "horizontal";
    if (v) return "vertical";
    return "none";
}

std::string resolution_text(const std::optional<DisplayMode>& m) {
    // No mode is written as "desktop", which parse_exclusive_resolution reads back as an engaged
    // optional holding no mode; a mode is written as WIDTHxHEIGHT@HZ, e.g. 2560x1440@144.
    if (!m) return "desktop";
    return fmt::format("{}x{}@{}", m->width, m->height, m->refresh);
}

// ---- applying one key ------------------------------------------------------------------------

class Applier {
public:
    // Every (shader, parameter) pair already present in the settings is noted in named_, so param
    // knows which later lines replace an existing entry. The Settings and the warning list are
    // held by reference and must outlive the Applier.
    Applier(Settings& s, std::vector<std::string>& warnings) : s_(s), warnings_(warnings) {
        for (const auto& [shader, list] : s_.crt.params)
            for (const auto& p : list) named_.emplace(shader, p.name);
    }

    // Takes the full key from full_key: lowercased, but with its case kept after "crt.params.".
    // Each recognised key either stores a value or warns, leaving the field unchanged;
    // game.language and graphics.draw_distance are accepted and ignored without a warning.
    void apply(const std::string& key, const std::string& value) {
        if (key.starts_with("crt.params.")) return param(key, value);
        if (key == "game.language" || key == "graphics.draw_distance") return;
        if (key == "game.path") {
            // An empty value clears the path.
            s_.game.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
            return;
        }
        if (key == "game.disc" || key == "game.disc_english" || key == "game.disc_italian") {
            // Each old disc key adds its value to legacy_locations; an empty value adds nothing.
            if (!value.empty()) s_.game.legacy_locations.push_back(value);
            return;
        }
        auto& d = s_.display;
        auto& g = s_.graphics;
        auto& a = s_.audio;
        auto& c = s_.controller;
        auto& crt = s_.crt;
        if (key == "display.mode") return set(key, value, d.mode, lookup(value, kModeWords));
        if (key == "display.width") return set(key, value, d.width, truncated_in(value, 320, 16384));
        if (key == "display.height") return set(key, value, d.height, truncated_in(value, 240, 16384));
        if (key == "display.exclusive_resolution")
            return set(key, value, d.exclusive_resolution, parse_exclusive_resolution(value));
        if (key == "display.aspect") {
            // parse_aspect gives kNotAnAspect for a word it does not know, which becomes the
            // warning.
            const std::uint8_t aspect = d3d::parse_aspect(value);
            return set(key, value, d.aspect,
                       aspect == d3d::kNotAnAspect ? std::nullopt : std::optional(static_cast<d3d::Aspect>(aspect)));
        }
        if (key == "display.wide_menus") return set(key, value, d.wide_menus, parse_bool(value));
        if (key == "graphics.render_scale") {
            // Rounded, not truncated like width: "99.6" gives 100.
            auto v = number_in(value, 50, 200);
            return set(key, value, g.render_scale,
                       v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::round(*v))) : std::nullopt);
        }
        if (key == "graphics.filter") return set(key, value, g.filter, lookup(value, kFilterWords));
        if (key == "graphics.vsync") return set(key, value, g.vsync, parse_bool(value));
        if (key == "graphics.interpolate") return set(key, value, g.interpolate, parse_bool(value));
        if (key == "graphics.fps_cap") return set(key, value, g.fps_cap, truncated_in(value, 0, 1000));
        if (key == "graphics.depth_buffer") return set(key, value, g.depth_buffer, parse_bool(value));
        if (key == "graphics.show_fps") return set(key, value, g.show_fps, parse_bool(value));
        if (key == "graphics.detail") return set(key, value, g.detail_maximum, lookup(value, kDetailWords));
        if (key == "graphics.precise_geometry") return set(key, value, g.precise_geometry, parse_bool(value));
        if (key == "graphics.visibility")
            return set(key, value, g.visibility_extended, lookup(value, kVisibilityWords));
        if (key == "graphics.renderer") return set(key, value, g.velmar_renderer, lookup(value, kRendererWords));
        if (key == "graphics.camera_collision") return set(key, value, g.camera_collision, parse_bool(value));
        // Volumes are read as 0..100 percent and stored as fractions: "75" gives 0.75, written
        // back as 75 by percent_text.
        if (key == "audio.master_volume") return set(key, value, a.master_volume, hundredth(value, 0, 100));
        if (key == "audio.music_volume") return set(key, value, a.music_volume, hundredth(value, 0, 100));
        if (key == "audio.sfx_volume") return set(key, value, a.sfx_volume, hundredth(value, 0, 100));
        if (key == "audio.mixing") return set(key, value, a.original_mixing, lookup(value, kMixingWords));
        if (key == "controls.input") return set(key, value, s_.controls.input, lookup(value, kInputWords));
        if (key == "controls.menu_buttons") return set(key, value, s_.controls.menu_buttons, parse_bool(value));
        if (key == "controls.vibration") return set(key, value, c.vibration, input::rumble::parse_strength(value));
        if (key == "gameplay.unlock_all") return set(key, value, s_.gameplay.unlock_all, parse_bool(value));
        if (key == "gameplay.conditions")
            return set(key, value, s_.gameplay.conditions, lookup(value, kConditionWords));
        if (key == "gameplay.simulation_rate")
            return set(key, value, s_.gameplay.simulation_rate, truncated_in(value, 20, 60));
        // A binding error is reported with the parser's own message rather than invalid().
        if (key == "controller.steer") return bindings(key, value, c.steer);
        if (key == "controller.accelerate") return bindings(key, value, c.accelerate);
        if (key == "controller.brake") return bindings(key, value, c.brake);
        if (key == "controller.gear_up") return bindings(key, value, c.gear_up);
        if (key == "controller.gear_down") return bindings(key, value, c.gear_down);
        if (key == "controller.camera") return bindings(key, value, c.camera);
        if (key == "controller.mirror") return bindings(key, value, c.mirror);
        if (key == "controller.autopilot") return bindings(key, value, c.autopilot);
        // Dead zones are stored as fractions of travel, 0 to 0.9.
        if (key == "controller.steer_dead_zone") return set(key, value, c.steer_dead_zone, hundredth(value, 0, 90));
        if (key == "controller.trigger_dead_zone")
            return set(key, value, c.trigger_dead_zone, hundredth(value, 0, 90));
        // 10 to 400 percent, stored as 0.1 to 4.
        if (key == "controller.steer_sensitivity")
            return set(key, value, c.steer_sensitivity, hundredth(value, 10, 400));
        // Curves are stored as written, 0.2 to 5, with no division by 100.
        if (key == "controller.steer_curve") return set(key, value, c.steer_curve, number_in(value, 0.2f, 5));
        if (key == "controller.pedal_curve") return set(key, value, c.pedal_curve, number_in(value, 0.2f, 5));
        if (key == "controller.compensate_game_dead_zone")
            return set(key, value, c.compensate_game_dead_zone, parse_bool(value));
        if (key == "crt.active") return set(key, value, crt.active, parse_bool(value));
        if (key == "crt.shader") {
            // Any text is accepted as the shader name; it is not checked here.
            crt.shader = value;
            return;
        }
        if (key == "crt.pixel_size") return set(key, value, crt.pixel_size, parse_pixel_size(value));
        if (key == "crt.aspect_ratio") return set(key, value, crt.aspect_ratio, parse_aspect_ratio(value));
        if (key == "crt.custom_aspect_ratio")
            return set(key, value, crt.custom_aspect_ratio, number_in(value, 0.1f, 10));
        if (key == "crt.scale") return set(key, value, crt.scale, parse_scale(value));
        // One value sets both flip fields, and an invalid one changes neither.
        if (key == "crt.flip") {
            auto f = parse_flip(value);
            if (!f) return warn(invalid(key, value));
            crt.flip_horizontal = f->horizontal;
            crt.flip_vertical = f->vertical;
            return;
        }
        if (key == "crt.orientation") return set(key, value, crt.vertical, lookup(value, kOrientationWords));
        if (key == "crt.hold_key") return set(key, value, crt.hold_key, parse_hold_key(value));
        if (key == "crt.favorites") {
            // Any value is accepted; empty names between bars are dropped.
            crt.favorites = parse_name_list(value);
            return;
        }
        if (key == "crt.recent") {
            crt.recent = parse_name_list(value);
            return;
        }
        // An unknown key leaves a warning, which is also how lines_dropped counts such a line as
        // lost.
        warn(fmt::format("unknown setting {}", key));
    }

private:
    void warn(std::string w) { warnings_.push_back(std::move(w)); }

    template <typename T, typename U>
    void set(const std::string& key, const std::string& value, T& field, const std::optional<U>& parsed) {
        if (!parsed) return warn(invalid(key, value));
        field = *parsed;
    }

    static std::optional<float> hundredth(std::string_view value, float lo, float hi) {
        auto v = number_in(value, lo, hi);
        if (!v) return std::nullopt;
        // Percent to fraction: 45 gives 0.45.
        return *v / 100.0f;
    }

    void bindings(const std::string& key, const std::string& value, std::vector<input::PadBinding>& list) {
        auto parsed = input::parse_bindings(value);
        if (!parsed) return warn(fmt::format("{}: {}", key, parsed.error()));
        list = std::move(*parsed);
    }

    void param(const std::string& key, const std::string& value) {
        // Example: "crt.params.pack/royale:mask_strength" splits into the shader "pack/royale" and
        // the parameter "mask_strength"; the value must be a number but has no range check.
        auto split = split_param_key(std::string_view(key).substr(std::string_view("crt.params.").size()));
        auto v = parse_number(value);
        if (!split || !v) return warn(invalid(key, value));
        auto& list = s_.crt.params[std::string(split->shader)];
        // The list is searched only for a parameter it already holds, so that a file of many
        // parameters is read in linear time.
        if (!named_.emplace(split->shader, split->parameter).second)
            std::erase_if(list, [&](const config::ParamOverride& p) { return p.name == split->parameter; });
        // A repeated parameter is removed and appended again, so the last line for it wins and it
        // moves to the end of the list.
        list.push_back({std::string(split->parameter), *v});
    }

    Settings& s_;
    std::vector<std::string>& warnings_;
    // Mirrors the names in s_.crt.params, so each pair appears in its list at most once.
    std::set<std::pair<std::string, std::string>, std::less<>> named_;  // (shader, parameter) in s_.crt.params
};

// ---- one line of the file ---------------------------------------------------------------------

// Calls `each` with every line of the text and its number (from 1; a last line after the last
// "\n" too), without its "\n" and a "\r" before it.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A "\r" is removed only before a "\n", so a last line without "\n" keeps a trailing "\r".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        ++line_no;
        // Setting pos past the end after the last line ends the loop; without a "\n" there is
        // nothing more to read.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        each(line_no, line);
    }
}

// One line as the reader takes it.
struct LineRead {
    // Nothing: blank or only a comment; Neither: not a section header and without "=".
    enum class Kind { Nothing, Section, Pair, Neither } kind = Kind::Nothing;
    // key and comment view the caller's line, so a LineRead must not outlive the text the line
    // came from.
    std::string section;       // Section: its name, trimmed and ASCII-lowercased
    std::string_view key;      // Pair: the key as written, trimmed
    std::string value;         // Pair: trimmed, or unquoted
    std::string_view comment;  // the text after the comment's ";", trimmed; empty without one
};

// Example: `width = 1280 ; wide` gives the pair "width" = "1280" with the comment "wide". The
// comment is found at the first ";" anywhere, even inside quotes, and the section check and the
// plain value use only the text before it.
LineRead read_line(std::string_view line) {
    LineRead r;
    const auto semi = line.find(';');
    if (semi != std::string_view::npos) r.comment = trim_white_space(line.substr(semi + 1));
    const std::string_view content = trim_white_space(line.substr(0, semi));
    if (content.empty()) return r;
    // "[ CRT.Params ] ; note" is a section, "crt.params", since the header test sees only the text
    // before the comment.
    if (content.size() >= 2 && content.front() == '[' && content.back() == ']') {
        r.kind = LineRead::Kind::Section;
        r.section = ascii_lower(trim_white_space(content.substr(1, content.size() - 2)));
        return r;
    }
    // The key ends at the first "=" before any comment.
    const auto eq = line.find('=');
    // An "=" only after the ";" belongs to the comment, so `key ; a = b` is Neither.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && eq > semi)) {
        r.kind = LineRead::Kind::Neither;
        return r;
    }
    r.kind = LineRead::Kind::Pair;
    r.key = trim_white_space(line.substr(0, eq));
    // The quoted reading gets the whole rest of the line: for `s = "a;b"` the content ends at the
    // ";", yet the value is "a;b" and the comment is cleared.
    if (auto q = quoted_value(line.substr(eq + 1), r.comment))
        r.value = std::move(*q);
    else
        r.value = std::string(trim_white_space(content.substr(content.find('=') + 1)));
    return r;
}

// "section.key": the key ASCII-lowercased, but in [crt.params], where it keeps its case.
std::string full_key(std::string_view section, std::string_view key) {
    // Example: section "display" and key "Width" give "display.width"; section "crt.params" and
    // key "Crt:Gamma" keep the key's case. The section is already lowercased by read_line.
    return fmt::format("{}.{}", section, section == "crt.params" ? std::string(key) : ascii_lower(key));
}

// ---- files -----------------------------------------------------------------------------------

std::string errno_text(int e) { return std::generic_category().message(e); }

#if defined(_WIN32)
// Binary mode, so "\r\n" reaches for_each_line unchanged; the wide-character call opens the
// Windows path as is.
int open_read(const fs::path& p) { return _wopen(p.c_str(), _O_RDONLY | _O_BINARY); }
long long read_some(int fd, char* buf, std::size_t n) { return _read(fd, buf, static_cast<unsigned>(n)); }
int close_file(int fd) { return _close(fd); }
#else
// O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
int open_read(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
long long read_some(int fd, char* buf, std::size_t n) {
    ssize_t r;
    // A read interrupted by a signal is retried rather than reported as an error.
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}
int close_file(int fd) { return ::close(fd); }
#endif

// A view of the same bytes, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The platform writer's reason, for messages that name the file themselves ("cannot save {}:
// {}", "Not saved: {}"): its message without the "cannot write PATH: " it begins with. For a file
// that a link leads to only "cannot write " goes, so that the reason still says where the link
// leads.
std::string reason_of(const std::string& message, const fs::path& path) {
    // For a message that begins with another text, the whole message is returned.
    const std::string whole = fmt::format("cannot write {}: ", path_text(path));
    if (message.starts_with(whole)) return message.substr(whole.size());
    constexpr std::string_view kWrite = "cannot write ";
    if (message.starts_with(kWrite)) return message.substr(kWrite.size());
    return message;
}

// Whether anything (a file, a folder, a link, also one to nothing) is at the path; an entry that
// cannot even be looked at counts as nothing, so that writing there gives the system's reason.
bool something_at(const fs::path& p) {
    // A link counts by itself, even when it leads nowhere; an error from symlink_status leaves the
    // type none, which counts as nothing.
    std::error_code ec;
    const auto type = fs::symlink_status(p, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// The path with `suffix` added, then ".{n}" when n is not 0: the names of set_aside and old_path.
fs::path numbered_name(const fs::path& path, std::string_view suffix, unsigned n) {
    // Examples: ("settings.ini", ".bad", 0) gives "settings.ini.bad"; with n = 2 it gives
    // "settings.ini.bad.2".
    fs::path out = path;
    out += suffix;
    if (n != 0) out += fmt::format(".{}", n);
    return out;
}

// The saves of this process take turns, so that a rewrite's look at the file, its copy and its
// write are never mixed with another save of the same file (the menu's and the CRT page's).
std::mutex& file_lock() {
    // A std::mutex is not recursive, so code that already holds it calls save_locked, not save.
    static std::mutex lock;
    return lock;
}

// `save` under the file lock: the platform's one writer.
std::expected<void, std::string> save_locked(const fs::path& path, std::string_view text) {
    // The caller must hold file_lock().
    if (auto w = platform::write_whole_file(path, bytes_of(text)); !w)
        return std::unexpected(reason_of(w.error(), path));
    return {};
}

// Where a rewrite keeps the file as it is (`bytes`): the first of old_path's names that holds
// these very bytes already (a copy kept before, which is left as it is), or else the first free
// one, where a copy is made. Earlier copies with other bytes are never written over.
struct KeptCopy {
    fs::path path;
    // rewrite removes a copy only when this is true, so a copy kept by an earlier rewrite survives
    // a failed save.
    bool made = false;  // made by this rewrite (not an earlier copy of the same bytes)
};
std::expected<KeptCopy, std::string> keep_copy(const fs::path& path, const std::string& bytes) {
    for (unsigned n = 0; n < kOldNames; ++n) {
        const fs::path name = old_path(path, n);
        std::error_code ec;
        const auto type = fs::symlink_status(name, ec).type();
        // A regular file with other bytes, or one that cannot be read, is passed over and the next
        // name is tried.
        if (type == fs::file_type::regular) {
            if (auto earlier = read_bytes(name); earlier && *earlier == bytes) return KeptCopy{name, false};
            continue;
        }
        // A folder, a link or anything else at the name is passed over too; only a free name is
        // written.
        if (type != fs::file_type::not_found && type != fs::file_type::none) continue;
        auto made = platform::write_new_whole_file(name, bytes_of(bytes));
        if (made) return KeptCopy{name, true};
        // When the write fails and something now stands at the name, the next name is tried; when
        // the name is still free, the failure is reported with its reason.
        if (something_at(name)) continue;  // made by someone else meanwhile
        return std::unexpected(fmt::format("cannot keep a copy of it as {} first: {}", path_text(name),
                                           reason_of(made.error(), name)));
    }
    return std::unexpected(fmt::format("cannot keep a copy of it first: {} and every name up to {} are taken",
                                       path_text(old_path(path)), path_text(old_path(path, kOldNames - 1))));
}

}  // namespace

// ---- value readers -----------------------------------------------------------------------------

std::optional<bool> parse_bool(std::string_view value) {
    // Case-insensitive: "Yes" and "ON" are true, while "2" and "enabled" are invalid.
    const std::string v = ascii_lower(value);
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "off" || v == "no" || v == "false") return false;
    return std::nullopt;
}

std::optional<float> parse_number(std::string_view value) { return input::parse_f32(value); }

// Example: "2560 x 1440 @ 144Hz" loses its spaces and its "hz", leaving "2560x1440@144", which
// gives 2560, 1440 and 144. Empty or "desktop" gives an engaged result holding no mode;
// "1920x1080", lacking "@", is invalid.
std::optional<std::optional<DisplayMode>> parse_exclusive_resolution(std::string_view value) {
    std::string v;
    for (char c : ascii_lower(value))
        if (c != ' ') v += c;
    if (v.empty() || v == "desktop") return std::optional<DisplayMode>{};
    std::string_view t = v;
    while (t.ends_with("hz")) t.remove_suffix(2);
    const auto at = t.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view mode = t.substr(0, at);
    const auto x = mode.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = plain_unsigned(mode.substr(0, x), 320, 16384);
    // The height's lower bound is 200 here, while display.height's is 240.
    auto h = plain_unsigned(mode.substr(x + 1), 200, 16384);
    auto r = plain_unsigned(t.substr(at + 1), 1, 1000);
    if (!w || !h || !r) return std::nullopt;
    return std::optional<DisplayMode>{DisplayMode{*w, *h, *r}};
}

std::optional<std::uint32_t> parse_pixel_size(std::string_view value) {
    const std::string v = ascii_lower(value);
    std::string_view stripped = v;
    while (stripped.ends_with(" lines")) stripped.remove_suffix(6);
    // The lowercased value is compared as given and with trailing " lines" removed, so a word
    // written with " lines" matches the same row as without it; the result is the row index.
    for (std::uint32_t i = 0; i < config::kPixelSizes.size(); ++i)
        if (config::kPixelSizes[i].word == v || config::kPixelSizes[i].word == stripped) return i;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_aspect_ratio(std::string_view value) {
    const std::string v = ascii_lower(value);
    for (std::uint32_t i = 0; i < config::kAspectRatios.size(); ++i)
        if (config::kAspectRatios[i].word == v) return i;
    auto n = parse_number(v);
    if (!n) return std::nullopt;
    // A number matches the first row before the custom row whose value is within 0.005; otherwise
    // only a value within 0.005 of 0 is accepted, as the stretched row.
    for (std::uint32_t i = 0; i < config::kCustomAspectRow; ++i)
        if (std::fabs(*n - config::kAspectRatios[i].value) < 0.005f) return i;
    if (std::fabs(*n) < 0.005f) return config::kStretchAspectRow;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_scale(std::string_view value) {
    const std::string v = ascii_lower(value);
    std::string_view t = v;
    while (t.ends_with('%')) t.remove_suffix(1);
    for (std::uint32_t i = 0; i < config::kScales.size(); ++i)
        if (config::kScales[i].word == t) return i;
    return std::nullopt;
}

std::optional<std::uint32_t> parse_hold_key(std::string_view value) {
    std::string v = ascii_lower(value);
    // Spaces become underscores, so "Scroll Lock" compares as "scroll_lock".
    std::replace(v.begin(), v.end(), ' ', '_');
    for (std::uint32_t i = 0; i < config::kHoldKeys.size(); ++i)
        if (config::kHoldKeys[i].word == v) return i;
    return std::nullopt;
}

std::optional<Flip> parse_flip(std::string_view value) {
    const std::string v = ascii_lower(value);
    if (v == "none" || v == "off") return Flip{false, false};
    if (v == "horizontal") return Flip{true, false};
    if (v == "vertical") return Flip{false, true};
    if (v == "both") return Flip{true, true};
    return std::nullopt;
}

// Example: "a | | b " gives {"a", "b"}; an empty value gives an empty list.
std::vector<std::string> parse_name_list(std::string_view value) {
    std::vector<std::string> out;
    for (;;) {
        const auto bar = value.find('|');
        std::string_view part = trim_white_space(value.substr(0, bar));
        if (!part.empty()) out.emplace_back(part);
        if (bar == std::string_view::npos) break;
        value.remove_prefix(bar + 1);
    }
    return out;
}

std::optional<ParamKey> split_param_key(std::string_view key) {
    const auto colon = key.rfind(':');
    // Split at the last ":": "a:b:c" gives shader "a:b" and parameter "c"; ":x", "x:" and a key
    // without ":" are rejected. Both parts view the key.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size()) return std::nullopt;
    return ParamKey{key.substr(0, colon), key.substr(colon + 1)};
}

// ---- parse -------------------------------------------------------------------------------------

KeyValues key_values(std::string_view text) {
    KeyValues out;
    // Pairs before the first header get the section "", so their key begins with "." and Applier
    // reports it as unknown.
    std::string section;
    for_each_line(text, [&](std::size_t line_no, std::string_view line) {
        LineRead r = read_line(line);
        switch (r.kind) {
        case LineRead::Kind::Nothing: return;
        case LineRead::Kind::Section: section = std::move(r.section); return;
        case LineRead::Kind::Neither:
            out.warnings.push_back(fmt::format("line {}: expected key = value", line_no));
            return;
        // A later line for the same full key replaces the earlier value.
        case LineRead::Kind::Pair: out.pairs[full_key(section, r.key)] = std::move(r.value); return;
        }
    });
    return out;
}

Parsed parse(std::string_view text) {
    // Warnings from reading lines come first, then Applier's in the order of the pairs; each field
    // not set keeps the value out.settings starts with.
    KeyValues kv = key_values(text);
    Parsed out;
    out.warnings = std::move(kv.warnings);
    Applier applier(out.settings, out.warnings);
    for (const auto& [key, value] : kv.pairs) applier.apply(key, value);
    return out;
}

// ---- writing -----------------------------------------------------------------------------------

std::string float_text(float v) {
    // Six decimals, then trailing zeros and a bare "." go: 0.25 gives "0.250000", then "0.25"; 2
    // gives "2".
    std::string t = fmt::format("{:.6f}", v);
    if (t.find('.') != std::string::npos) {
        while (t.ends_with('0')) t.pop_back();
        if (t.ends_with('.')) t.pop_back();
    }
    // A tiny negative such as -0.0000001 becomes "-0.000000", then "-0", written as "0".
    if (t == "-0" || t == "-" || t.empty()) return "0";
    return t;
}

// The two kinds of line the settings text is written from.
static void append_line(std::string& t, std::string_view l) {
    t += l;
    t += '\n';
}

static void append_key_value(std::string& t, std::string_view key, std::string_view value) {
    t += key;
    t += " = ";
    t += value;
    t += '\n';
}

std::string_view hold_key_text(std::uint32_t index) {
    // An index past the table is written as "off".
    return index < config::kHoldKeys.size() ? config::kHoldKeys[index].word : std::string_view("off");
}

std::string crt_text(const Settings& s, CrtScope scope) {
    const CrtSettings& c = s.crt;
    std::string t;
    auto line = [&t](std::string_view l) { append_line(t, l); };
    auto kv = [&t](std::string_view key, std::string_view value) { append_key_value(t, key, value); };
    // An index past a table is written as the table's first row.
    const auto word = [](const auto& table, std::uint32_t i) { return table[i < table.size() ? i : 0].word; };
    line("[crt]");
    line("; CRT emulation (classic CRT shaders): on / off");
    kv("active", on_off(c.active));
    line("; the shader preset, category/name as the CRT tab lists it (empty: the library's default)");
    kv("shader", value_text(c.shader));
    line("; the picture the shader gets: 480 (the game's own 480 lines; default), 240, 360, 600 or 720 lines,");
    line("; or the screen's size divided: x1, x2, x2.25, x3, x4, x4.5, x5, x5.4, x6, x7, x7.2, x8, x9, x10, x10.8");
    kv("pixel_size", word(config::kPixelSizes, c.pixel_size));
    line("; aspect ratio correction (the height of an input pixel): 1, 1.2, 0.94, 0.8, 0.86, 0.5, 2.0,");
    line("; custom (custom_aspect_ratio) or 0 (stretched over the window)");
    kv("aspect_ratio", word(config::kAspectRatios, c.aspect_ratio));
    kv("custom_aspect_ratio", float_text(c.custom_aspect_ratio));
    line("; output scale: free (the largest that fits) or a percentage of the game's picture (25 to 1000)");
    kv("scale", word(config::kScales, c.scale));
    line("; flip: none, horizontal, vertical or both");
    kv("flip", flip_text(c.flip_horizontal, c.flip_vertical));
    line("; orientation: horizontal, or vertical (the shader works on the picture turned a quarter)");
    kv("orientation", c.vertical ? "vertical" : "horizontal");
    line("; held down, this key shows the game without the shader: off, f11, scroll_lock, backspace, grave");
    kv("hold_key", hold_key_text(c.hold_key));
    line("; personal favourites and recently used shaders, separated by |");
    kv("favorites", value_text(names_text(c.favorites)));
    kv("recent", value_text(names_text(c.recent)));
    line("");
    line("[crt.params]");
    line("; shader parameters changed from their defaults: shader:parameter = value");
    for (const auto& [shader, list] : c.params) {
        // CurrentShader writes only the parameters of the selected shader; their keys,
        // shader:name, read back through Applier::param.
        if (scope == CrtScope::CurrentShader && shader != c.shader) continue;
        for (const auto& p : list) kv(fmt::format("{}:{}", shader, p.name), float_text(p.value));
    }
    return t;
}

// Writes one "key = value" line for each key Applier stores, old disc keys and the ignored
// language and draw distance keys excepted; the " = " separator is what needs_rewrite looks for.
std::string to_text(const Settings& s) {
    std::string t;
    auto line = [&t](std::string_view l) { append_line(t, l); };
    auto kv = [&t](std::string_view key, std::string_view value) { append_key_value(t, key, value); };
    const auto& d = s.display;
    const auto& g = s.graphics;
    const auto& a = s.audio;
    const auto& c = s.controller;
    line("; Brakmoor settings. Edit while the game is not running.");
    line("");
    line("[game]");
    line("; your Brakmoor: the CD image (.mds, .cue or .iso: with the CD music) or the folder of the");
    line("; DOS game installed without its CD (no music); asked for when missing. Its language is the game's");
    // No path is written as an empty value, which Applier reads back as none.
    kv("path", s.game.path ? value_text(*s.game.path) : std::string());
    line("");
    line("[display]");
    line("; windowed, borderless (fullscreen on the window's monitor, at its resolution) or exclusive");
    line("; (fullscreen in the display mode below); Alt+Enter switches between windowed and fullscreen");
    kv("mode", mode_text(d.mode));
    line("; window client size (windowed)");
    kv("width", fmt::format("{}", d.width));
    kv("height", fmt::format("{}", d.height));
    line("; exclusive fullscreen: desktop (the desktop's display mode) or a mode the monitor offers,");
    line("; WIDTHxHEIGHT@HZ (e.g. 2560x1440@144)");
    kv("exclusive_resolution", resolution_text(d.exclusive_resolution));
    line("; auto: the picture fills the window, wider windows show more of the scene to the sides (no");
    line("; stretching); 16:9, 21:9 (2.37:1), 32:9 or 4:3: the picture has that shape, the scene as wide");
    line("; as it, with black bars where the window's shape differs");
    kv("aspect", aspect_text(d.aspect));
    line("; wide windows: the menus' 3D scenes fill the width too (2D pictures keep black sides)");
    kv("wide_menus", on_off(d.wide_menus));
    line("");
    line("[graphics]");
    line("; the 3D scene drawn at this percentage of the screen's resolution, 50 to 200 (100 = as is; below:");
    line("; faster, softer; above: smoother edges). The HUD, the menus' pictures and text stay sharp");
    kv("render_scale", fmt::format("{}", g.render_scale));
    line("; texture filtering: nearest (sharp pixels, default), bilinear, game (what the game asks the 3dfx card for)");
    kv("filter", filter_text(g.filter));
    kv("vsync", on_off(g.vsync));
    line("; races at more frames than the game's simulation steps: frames in between are drawn with");
    line("; the camera and cars interpolated (the game is shown one simulation step later)");
    kv("interpolate", on_off(g.interpolate));
    line("; with vsync off: at most this many frames per second (0 = no limit)");
    kv("fps_cap", fmt::format("{}", g.fps_cap));
    line("; on: overlapping surfaces are resolved per pixel (depth buffer); off: the game's own");
    line("; polygon sorting decides what is in front (as in 1997, with its occasional errors)");
    kv("depth_buffer", on_off(g.depth_buffer));
    line("; frame rate counter in the bottom-left corner");
    kv("show_fps", on_off(g.show_fps));
    line("; maximum: cars, track and scenery always at their highest detail level; original: the");
    line("; game lowers the detail with distance (its track sections show cracks where levels meet)");
    kv("detail", g.detail_maximum ? "maximum" : "original");
    line("; on: 3D vertices at their exact positions; off: rounded to the game's 640 x 400 grid as in");
    line("; 1997 (at high resolutions polygons then wobble and seams open between them)");
    kv("precise_geometry", on_off(g.precise_geometry));
    line("; what of the world is drawn: extended (everything the game shows from any part of the track");
    line("; in view; default) or original (the game's hand-made lists exactly, as in 1997: objects pop");
    line("; up where the lists end)");
    kv("visibility", g.visibility_extended ? "extended" : "original");
    line("; velmar: the Velmar Renderer draws the world from the game's data (default); glide: the game");
    line("; draws it as in 1997. Applies from the next race");
    kv("renderer", g.velmar_renderer ? "velmar" : "glide");
    line("; Velmar Renderer: the chase cameras stay in front of walls instead of cutting through them");
    kv("camera_collision", on_off(g.camera_collision));
    line("");
    line("[audio]");
    line("; percent, on top of the game's own volume settings");
    // Stored fractions go back to percent here: 0.75 is written as 75.
    kv("master_volume", percent_text(a.master_volume));
    kv("music_volume", percent_text(a.music_volume));
    kv("sfx_volume", percent_text(a.sfx_volume));
    line("; sound effects: original (mixed at 11025 Hz like the 1997 sound driver) or full (44.1 kHz)");
    kv("mixing", a.original_mixing ? "original" : "full");
    line("");
    line("[controls]");
    line("; auto: controller if one is connected at startup, otherwise keyboard; or keyboard / controller.");
    line("; In controller mode the keyboard driving keys keep working too.");
    kv("input", input_text(s.controls.input));
    line("; D-pad = arrow keys, A = Enter, B / Start = Esc (menus and pause)");
    kv("menu_buttons", on_off(s.controls.menu_buttons));
    line("; controller vibration in races (impacts, landings, the road surface): off, low, medium or high");
    kv("vibration", input::rumble::strength_text(c.vibration));
    line("");
    line("[gameplay]");
    line("; all tracks and cars selectable; your saved progress is not changed");
    kv("unlock_all", on_off(s.gameplay.unlock_all));
    line("; races at night or in fog: game (as the game chooses: some championship stages), day, night");
    line(fmt::format("; or fog (every race; changes at once, mid-race too; {} has no night)", kTrackWithoutNight));
    kv("conditions", conditions_text(s.gameplay.conditions));
    line("; simulation steps per second: 33 (as 1997 hardware ran the game; default), 50 or 25. The car");
    line("; physics depends on it (at 50 cars slide more); the picture stays smooth at any rate");
    kv("simulation_rate", fmt::format("{}", s.gameplay.simulation_rate));
    line("");
    line("[controller]");
    line("; inputs: LX LY RX RY (stick axes), LX+ LX- LY+ ... (half axes), LT RT (triggers),");
    line("; A B X Y LB RB BACK START LS RS UP DOWN LEFT RIGHT (buttons); several separated by commas");
    kv("steer", bindings_text(c.steer));
    kv("accelerate", bindings_text(c.accelerate));
    kv("brake", bindings_text(c.brake));
    kv("gear_up", bindings_text(c.gear_up));
    kv("gear_down", bindings_text(c.gear_down));
    line("; next race camera (the game's own views F1-F4 in turn; on the keyboard: C)");
    kv("camera", bindings_text(c.camera));
    line("; rear-view mirror on / off (on the keyboard: M)");
    kv("mirror", bindings_text(c.mirror));
    line("; the game's AI drives your car (on the keyboard: Tab)");
    kv("autopilot", bindings_text(c.autopilot));
    line("; dead zones in percent of travel");
    kv("steer_dead_zone", percent_text(c.steer_dead_zone));
    kv("trigger_dead_zone", percent_text(c.trigger_dead_zone));
    line("; steering sensitivity in percent (input multiplier) and response curve (1.0 = linear)");
    kv("steer_sensitivity", percent_text(c.steer_sensitivity));
    // The curves are not multiplied by 100, and the shortest exact digits let them read back
    // unchanged.
    kv("steer_curve", shortest_text(c.steer_curve));
    kv("pedal_curve", shortest_text(c.pedal_curve));
    line("; the game ignores the first 10% of joystick travel; on = only the dead zones above apply");
    kv("compensate_game_dead_zone", on_off(c.compensate_game_dead_zone));
    line("");
    // The CRT sections with the parameters of every shader come last.
    t += crt_text(s, CrtScope::AllShaders);
    return t;
}

config::CrtConfig crt_config(const Settings& s) {
    const CrtSettings& c = s.crt;
    config::CrtConfig out;
    out.shader = c.shader;
    // Only the selected shader's parameters are passed on; a shader without overrides gets an
    // empty list.
    if (auto it = c.params.find(c.shader); it != c.params.end()) out.params = it->second;
    out.pixel_size = c.pixel_size;
    out.aspect_ratio = c.aspect_ratio;
    out.custom_aspect_ratio = c.custom_aspect_ratio;
    out.scale = c.scale;
    out.hold_key = c.hold_key;
    out.active = c.active;
    out.flip_horizontal = c.flip_horizontal;
    out.flip_vertical = c.flip_vertical;
    out.vertical = c.vertical;
    return out;
}

bool migrate_controller_defaults(Settings& s) {
    using input::PadBinding;
    auto& c = s.controller;
    const std::vector<PadBinding> old_up{PadBinding::button(input::kRightShoulder), PadBinding::button(input::kButtonY)};
    const std::vector<PadBinding> old_down{PadBinding::button(input::kLeftShoulder), PadBinding::button(input::kButtonX)};
    const std::vector<PadBinding> old_camera{PadBinding::button(input::kRightThumb)};
    // The three bindings must equal the old defaults exactly, order included; otherwise nothing is
    // changed and false is returned.
    if (c.gear_up != old_up || c.gear_down != old_down || c.camera != old_camera) return false;
    const input::PadMapping d = input::PadMapping::defaults();
    c.gear_up = d.gear_up;
    c.gear_down = d.gear_down;
    c.camera = d.camera;
    // The mirror binding is reset together with the three, and true reports the change.
    c.mirror = d.mirror;
    return true;
}

// ---- the file ----------------------------------------------------------------------------------

std::string path_text(const fs::path& path) {
    try {
        // u8string may throw when the path cannot be converted, and the placeholder keeps messages
        // that name the path from failing.
        const std::u8string u = path.u8string();
        return std::string(u.begin(), u.end());
    } catch (...) {
        return "(a path that cannot be shown)";
    }
}

std::expected<std::string, ReadError> read_bytes(const fs::path& path) {
    const int fd = open_read(path);
    if (fd < 0) {
        // errno is taken at once, before any other call can change it.
        const int e = errno;
        // ENOTDIR: a part of the folder path is a file, so the file does not exist either.
        return std::unexpected(ReadError{e == ENOENT || e == ENOTDIR, errno_text(e)});
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        // Read in chunks of 64 KiB until end of file.
        const long long n = read_some(fd, buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            close_file(fd);
            return std::unexpected(ReadError{false, errno_text(e)});
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each chunk, so up to one chunk past kMaxFileBytes is read
        // before the stop.
        if (bytes.size() > kMaxFileBytes) {
            close_file(fd);
            return std::unexpected(ReadError{false, "larger than 4 MiB"});
        }
    }
    close_file(fd);
    return bytes;
}

std::expected<std::string, ReadError> read_text(const fs::path& path) {
    auto read = read_bytes(path);
    if (!read) return read;
    std::string bytes = std::move(*read);
    // The BOM is removed before the UTF-8 check, so the offset in the error counts from the text
    // after it.
    if (bytes.starts_with(kByteOrderMark)) bytes.erase(0, kByteOrderMark.size());
    if (auto bad = utf8::first_error(bytes))
        return std::unexpected(ReadError{false, fmt::format("not UTF-8 text (byte {:#04x} at offset {})",
                                                            static_cast<unsigned char>(bytes[*bad]), *bad)});
    return bytes;
}

Loaded load(const fs::path& path) {
    Loaded out;
    auto text = read_text(path);
    // A file that reads is only parsed, never written here; warnings describe values kept at their
    // defaults.
    if (text) {
        Parsed p = parse(*text);
        out.settings = std::move(p.settings);
        out.warnings = std::move(p.warnings);
        return out;
    }
    // A missing file skips to creating a default one; any other read error tries set_aside first.
    if (!text.error().missing) {
        // The player's file is kept beside, and a new one is made as for a missing file; when it
        // cannot be moved aside it stays as it is and nothing writes over it.
        auto kept = set_aside(path);
        if (!kept) {
            // keep_file tells the caller that the file was neither moved nor replaced.
            out.keep_file = true;
            out.warnings.push_back(fmt::format(
                "cannot read {}: {}; running with the default settings and leaving the file unchanged ({})",
                path_text(path), text.error().message, kept.error()));
            return out;
        }
        out.warnings.push_back(fmt::format("cannot read {}: {}; it is kept as {} and the default settings are used",
                                           path_text(path), text.error().message, path_text(*kept)));
    }
    std::error_code ec;
    // A failure to create the folder is ignored here because the save below reports it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // a failure shows below
    if (auto saved = save(path, to_text(out.settings)); !saved)
        out.warnings.push_back(fmt::format("cannot create {}: {}", path_text(path), saved.error()));
    return out;
}

// Tries ".bad", ".bad.1" and so on up to kSetAsideNames names; a taken name moves on to the next,
// and any other failure stops with its reason.
std::expected<fs::path, std::string> set_aside(const fs::path& path) {
    for (unsigned n = 0; n < kSetAsideNames; ++n) {
        const fs::path bad = numbered_name(path, ".bad", n);
        auto moved = platform::rename_no_replace(path, bad);
        if (moved) return bad;
        if (!moved.error().taken)
            return std::unexpected(fmt::format("cannot keep it as {}: {}", path_text(bad), moved.error().reason));
    }
    return std::unexpected(fmt::format("cannot keep it beside: {} and every name up to {} are taken",
                                       path_text(numbered_name(path, ".bad", 0)),
                                       path_text(numbered_name(path, ".bad", kSetAsideNames - 1))));
}

std::expected<void, std::string> save(const fs::path& path, std::string_view text) {
    const std::lock_guard guard(file_lock());
    return save_locked(path, text);
}

bool needs_rewrite(std::string_view text_before_finder, std::string_view text_now, std::string_view file_text,
                   bool migrated) {
    // Returns true when the text changed since the finder ran or the controller defaults were
    // migrated; otherwise only when a key the new text writes is absent from the file.
    if (text_now != text_before_finder || migrated) return true;
    auto lines = [](std::string_view t, auto&& each) {
        std::size_t pos = 0;
        while (pos < t.size()) {
            auto nl = t.find('\n', pos);
            each(t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
    };
    std::vector<std::string_view> present;
    lines(file_text, [&](std::string_view l) {
        // Every line with "=" gives the text before it, comment lines included; their keys start
        // with ";" and so never match.
        if (auto eq = l.find('='); eq != std::string_view::npos) present.push_back(trim_white_space(l.substr(0, eq)));
    });
    std::sort(present.begin(), present.end());
    bool missing = false;
    lines(text_now, [&](std::string_view l) {
        if (missing || l.empty() || l.front() == ';') return;
        auto sep = l.find(" = ");
        if (sep == std::string_view::npos) return;
        // Keys are compared as written, without their section and case-sensitively: a file holding
        // "Width = 800" lacks "width", so a rewrite follows.
        missing = !std::binary_search(present.begin(), present.end(), trim_white_space(l.substr(0, sep)));
    });
    return missing;
}

// Counts lines of the file that the new text will not carry. A line is held when its trimmed text
// appears in the new text, or when it is a bare ";", a header without comment of a section the new
// text has, or the effective pair without comment whose value Applier accepts; e.g. "vsync = yes"
// is held, because the new text writes it as "vsync = on".
std::size_t lines_dropped(std::string_view file_text, std::string_view new_text) {
    if (file_text.starts_with(kByteOrderMark)) file_text.remove_prefix(kByteOrderMark.size());
    std::set<std::string_view> new_lines;
    std::set<std::string, std::less<>> new_sections;
    for_each_line(new_text, [&](std::size_t, std::string_view line) {
        new_lines.insert(trim_white_space(line));
        if (LineRead r = read_line(line); r.kind == LineRead::Kind::Section) new_sections.insert(std::move(r.section));
    });
    // The line of each key that the reader takes: the last.
    std::map<std::string, std::size_t, std::less<>> in_effect;
    std::string section;
    for_each_line(file_text, [&](std::size_t line_no, std::string_view line) {
        LineRead r = read_line(line);
        if (r.kind == LineRead::Kind::Section) section = std::move(r.section);
        // Both passes track sections the same way, so every pair met below has an entry here.
        if (r.kind == LineRead::Kind::Pair) in_effect[full_key(section, r.key)] = line_no;
    });
    // Whether the reader accepts a value: one record for every line, as the rules of the keys do
    // not depend on each other.
    Settings scratch;
    std::vector<std::string> refused;
    // A default Settings takes the values; refused is cleared before each line, so each value is
    // judged alone.
    Applier applier(scratch, refused);
    std::size_t dropped = 0;
    section.clear();
    for_each_line(file_text, [&](std::size_t line_no, std::string_view line) {
        const std::string_view trimmed = trim_white_space(line);
        // Blank lines are never counted, so a Nothing line below is a comment line.
        if (trimmed.empty()) return;
        LineRead r = read_line(line);
        if (r.kind == LineRead::Kind::Section) section = r.section;
        // A comment of the template, or a line the new text has as it is.
        if (new_lines.contains(trimmed)) return;
        bool held = false;
        switch (r.kind) {
        // A comment line not in the template is dropped; only a bare ";" is held.
        case LineRead::Kind::Nothing: held = r.comment.empty(); break;  // a bare ";"
        // A header with a comment, or one of a section the new text lacks, counts as dropped.
        case LineRead::Kind::Section: held = r.comment.empty() && new_sections.contains(r.section); break;
        case LineRead::Kind::Neither: break;
        case LineRead::Kind::Pair: {
            // A key the reader takes, whatever its spelling: the new text holds its value.
            if (!r.comment.empty()) break;
            const std::string key = full_key(section, r.key);
            if (in_effect.find(key)->second != line_no) break;  // replaced by a later line
            refused.clear();
            applier.apply(key, r.value);
            held = refused.empty();
            break;
        }
        }
        if (!held) ++dropped;
    });
    return dropped;
}

// Examples: n = 0 gives "settings.ini.old", n = 1 "settings.ini.old.1".
fs::path old_path(const fs::path& path, unsigned n) { return numbered_name(path, ".old", n); }

// Holds the file lock throughout: the read, the count, the copy and the write. A file that cannot
// be read for a reason other than missing is left untouched and reported.
std::expected<Rewritten, std::string> rewrite(const fs::path& path, std::string_view text) {
    const std::lock_guard guard(file_lock());
    auto current = read_bytes(path);
    if (!current) {
        if (!current.error().missing)
            return std::unexpected(fmt::format("cannot read the file as it is: {}", current.error().message));
        // A missing file is simply written; an empty Rewritten carries no message.
        if (auto saved = save_locked(path, text); !saved) return std::unexpected(saved.error());
        return Rewritten{};
    }
    const std::size_t dropped = lines_dropped(*current, text);
    // Nothing would be lost, so no copy is made.
    if (dropped == 0) {
        if (auto saved = save_locked(path, text); !saved) return std::unexpected(saved.error());
        return Rewritten{};
    }
    // The file as it is first, in a copy of its own beside it; then the new text. Whatever fails,
    // the file stays as it was, and a copy made for this rewrite goes again.
    auto kept = keep_copy(path, *current);
    if (!kept) return std::unexpected(kept.error());
    if (auto saved = save_locked(path, text); !saved) {
        // Only a copy made by this call is removed; an earlier identical copy stays.
        if (kept->made) {
            std::error_code ec;
            fs::remove(kept->path, ec);
        }
        return std::unexpected(saved.error());
    }
    // Example: three lost lines give "the new file lacks 3 lines", naming the path of the copy.
    return Rewritten{fmt::format("{}: the new file lacks {} {} of the old one (comments of yours, or settings that this "
                                 "program does not know or could not read); the old file is kept as {}",
                                 path_text(path), dropped, dropped == 1 ? "line" : "lines", path_text(kept->path))};
}

}  // namespace qv::settings
