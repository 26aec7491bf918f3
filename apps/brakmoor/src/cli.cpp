/*
 * Turns the program's arguments into CliArgs and reports the first problem as one message. parse
 * first checks that every argument is valid UTF-8, then walks the list once. Two flags stand
 * alone, every other known option takes the next argument as its value, and a repeated option
 * keeps its last value. Values are checked by small helpers (parse_seconds, parse_dump_frames, the
 * word tables), and paths are built from UTF-8 by path_from_utf8. utf8_args turns UTF-16 arguments
 * into the UTF-8 that parse expects, and make_dump_folder is a separate later call, so parsing
 * itself touches no files.
 */
#include "cli.hpp"
#include "system_error.hpp"
#include "utf8.hpp"

#include "d3d.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace qv::cli {
namespace {

// What an unknown argument's message adds: where the options are listed.
constexpr std::string_view kWhereTheOptionsAre = " (README.md lists the options: \"Options\" under \"The program\")";

// The index of a name is the stored log level: error is 0 and trace is 4.
constexpr std::string_view kLogLevels[] = {"error", "warn", "info", "debug", "trace"};

// Lowercases only ASCII letters, so the bytes of a multi-byte UTF-8 value stay as they are and
// never match a level name.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// position counts from 1, starting at the first argument after the program name.
std::string invalid_text_message(std::size_t position) {
    return fmt::format("argument {} is not valid Unicode text", position);
}

// The run-time limit: the decimal floating-point syntax with an optional sign.
std::expected<double, std::string> parse_seconds(std::string_view text) {
    std::string_view t = text;
    // A leading '+' is stripped here because std::from_chars does not take one; a second sign
    // after it is refused, so "+-2" fails while "-1" reaches the range check.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::unexpected("--seconds needs a number");
    }
    double v = 0;
    // from_chars accepts inf and nan and reports 1e400 as result_out_of_range; all of these then
    // get the range message, not the syntax one.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // t.empty() is needed because on empty text from_chars stops at the end, which would pass the
    // end check; trailing text such as the s in "2.5s" or the x in "0x10" fails here.
    if (t.empty() || end != t.data() + t.size()) return std::unexpected("--seconds needs a number");
    // 18446744073709551616 = 2^64: the limit is kept as whole seconds of 64 bits.
    if (ec != std::errc{} || !std::isfinite(v) || v < 0 || v >= 18446744073709551616.0)
        return std::unexpected("--seconds needs a finite number of seconds from 0 up to 2^64");
    return v == 0 ? 0.0 : v;  // no negative zero
}

}  // namespace

// Copies the bytes into a u8string so that std::filesystem reads them as UTF-8 and not in the
// platform's narrow encoding.
std::filesystem::path path_from_utf8(std::string_view text) {
    std::u8string u(text.size(), u8'\0');
    for (std::size_t i = 0; i < text.size(); ++i) u[i] = static_cast<char8_t>(text[i]);
    try {
        return std::filesystem::path(u);
    } catch (...) {  // not UTF-8 (the parser refuses such arguments before)
        return {};
    }
}

// The negated comparison also turns NaN into no limit. Example: 9.3e9 seconds is 9.3e18 ns, not
// below 2^63, so nullopt; 2.5 gives 2500000000 ns, and duration_cast truncates toward zero.
std::optional<std::chrono::nanoseconds> run_limit(std::optional<double> seconds) {
    // 2^63 nanoseconds: the first count the duration cannot hold.
    if (!seconds || !(*seconds * 1e9 < 9223372036854775808.0)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
}

std::expected<DumpFrames, std::string> parse_dump_frames(std::string_view value) {
    // Only the first comma splits: in "a,b,7" the folder is "a" and the count text "b,7" is
    // refused. Without a comma the whole value is the folder.
    const auto comma = value.find(',');
    const std::string_view folder = value.substr(0, comma);
    if (folder.empty()) return std::unexpected("--dump-frames needs a folder before the comma (as shots or shots,60)");
    DumpFrames d;
    d.folder = path_from_utf8(folder);
    // No comma, or a comma at the very end, keeps kDefaultDumpCount.
    if (comma == std::string_view::npos || comma + 1 == value.size()) return d;
    const std::string_view text = value.substr(comma + 1);
    const auto refused = [&] {
        return std::unexpected(fmt::format("--dump-frames {}: the number after the comma must be a whole number from 1 "
                                           "up (1 writes every frame, 60 every 60th), not {}",
                                           value, text));
    };
    const auto too_large = [&] {
        return std::unexpected(fmt::format("--dump-frames {}: the number after the comma is too large; the largest is "
                                           "{} (1 writes every frame, 60 every 60th)",
                                           value, UINT64_MAX));
    };
    std::string_view count = text;
    // text is not empty here, because a comma at the end has already returned, so front() has a
    // character.
    if (count.front() == '+') count.remove_prefix(1);
    if (count.empty()) return refused();
    // Every character is checked as a digit before any value is built, so a long number with a
    // stray letter gets the refused message, not the too-large one.
    for (char c : count)
        if (c < '0' || c > '9') return refused();
    std::uint64_t n = 0;
    for (char c : count) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before n * 10 + digit can pass UINT64_MAX. Example: n = 1844674407370955161
        // takes digit 5 (giving 18446744073709551615) but not 6, since (UINT64_MAX - 6) / 10 is
        // 1844674407370955160.
        if (n > (UINT64_MAX - digit) / 10) return too_large();
        n = n * 10 + digit;
    }
    // Zero, also written "+0" or "000", is refused.
    if (n == 0) return refused();
    d.count = n;
    return d;
}

std::expected<CliArgs, std::string> parse(std::span<const std::string> args, const std::filesystem::path& default_data) {
    // Every argument is checked before any is read, so invalid text is reported even where an
    // earlier argument is unknown or lacks its value.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (utf8::first_error(args[i])) return std::unexpected(invalid_text_message(i + 1));

    CliArgs out;
    out.data = default_data;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--fullscreen") {
            out.fullscreen = true;
            continue;
        }
        if (a == "--vis-editor") {
            out.vis_editor = true;
            continue;
        }
        // Each of these takes the next argument whatever it looks like, so "--keys --fullscreen"
        // stores the text --fullscreen. Names match exactly and with case, so --exe=X or
        // --FULLSCREEN is unknown.
        static constexpr std::string_view with_value[] = {"--exe",   "--pad",    "--log",    "--disc",
                                                          "--data",  "--keys",   "--input",  "--filter",
                                                          "--aspect", "--seconds", "--dump-frames"};
        bool known = false;
        for (auto name : with_value) known = known || a == name;
        if (!known) return std::unexpected(fmt::format("unknown argument {}{}", a, kWhereTheOptionsAre));
        // An option that is the last argument has no value and is refused here.
        if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
        const std::string& v = args[++i];

        // Each branch overwrites the earlier value of its option, so the last occurrence wins; a
        // refused later value ends the parse even when an earlier one was fine.
        if (a == "--exe") {
            if (v.empty())
                return std::unexpected(fmt::format(
                    "--exe: the path is empty; name the game's executable inside the game ({} by default)", kDefaultExe));
            out.exe = v;
        } else if (a == "--pad") {
            out.pad = v;
        } else if (a == "--keys") {
            out.keys = v;
        } else if (a == "--disc") {
            if (v.empty())
                return std::unexpected(
                    std::string("--disc: the path is empty; name the game's CD image (.mds, .cue or .iso) or its folder"));
            out.disc = path_from_utf8(v);
        } else if (a == "--data") {
            // An empty path would make the working folder the data folder, and settings.ini there
            // (which may be another program's) ours.
            if (v.empty())
                return std::unexpected(std::string(
                    "--data: the path is empty; name the data folder, or leave --data out for the folder data beside "
                    "the program"));
            out.data = path_from_utf8(v);
        } else if (a == "--log") {
            const auto level = ascii_lower(v);
            std::optional<std::uint8_t> found;
            // Compares the lowercased value with each name; the index found becomes the level.
            for (std::uint8_t k = 0; k < std::size(kLogLevels); ++k)
                if (level == kLogLevels[k]) found = k;
            if (!found) return std::unexpected(fmt::format("unknown log level {} (error, warn, info, debug or trace)", v));
            out.log_level = *found;
        } else if (a == "--input") {
            // Unlike --log, the words of --input and --filter are compared exactly, so "Keyboard"
            // is refused.
            if (v == "auto")
                out.input = 0;
            else if (v == "keyboard")
                out.input = 1;
            else if (v == "controller")
                out.input = 2;
            else
                return std::unexpected(fmt::format("unknown input mode {} (auto, keyboard or controller)", v));
        } else if (a == "--filter") {
            if (v == "nearest")
                out.filter = 0;
            else if (v == "bilinear")
                out.filter = 1;
            else if (v == "game")
                out.filter = 2;
            else
                return std::unexpected(fmt::format("unknown filter {} (nearest, bilinear or game)", v));
        } else if (a == "--aspect") {
            // Any result other than d3d::kNotAnAspect is stored as the aspect code.
            const std::uint8_t aspect = d3d::parse_aspect(v);
            if (aspect == d3d::kNotAnAspect)
                return std::unexpected(fmt::format("unknown aspect {} (auto, 16:9, 21:9, 32:9 or 4:3)", v));
            out.aspect = aspect;
        } else if (a == "--seconds") {
            auto s = parse_seconds(v);
            if (!s) return std::unexpected(s.error());
            out.seconds = *s;
        } else {  // --dump-frames
            auto d = parse_dump_frames(v);
            if (!d) return std::unexpected(d.error());
            out.dump_frames = std::move(*d);
        }
    }
    return out;
}

std::expected<void, std::string> make_dump_folder(const DumpFrames& dump) {
    std::error_code ec;
    std::filesystem::create_directories(dump.folder, ec);
    // When something already exists at the path, the is_directory check turns a non-directory into
    // not_a_directory; the last !ec keeps an error that is_directory itself reported.
    if (!ec && !std::filesystem::is_directory(dump.folder, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec) return {};
    // The folder's UTF-8 bytes go into the message, so its text does not depend on the platform's
    // narrow encoding.
    const std::u8string folder = dump.folder.u8string();
    return std::unexpected(fmt::format("--dump-frames: cannot create the folder {}: {}; name a folder you can write",
                                       std::string(folder.begin(), folder.end()), platform::error_text(ec)));
}

std::expected<std::vector<std::string>, std::string> utf8_args(std::span<const std::u16string> args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::u16string& w = args[i];
        std::string s;
        // The UTF-16 length is a lower bound for the UTF-8 length.
        s.reserve(w.size());
        for (std::size_t k = 0; k < w.size(); ++k) {
            // A high surrogate must be followed by a low one, and the pair combines into one code
            // point. Example: D83C DFCE gives 0x10000 + (0x3C << 10) + 0x3CE = 0x1F3CE.
            char32_t cp = w[k];
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (k + 1 >= w.size() || w[k + 1] < 0xDC00 || w[k + 1] > 0xDFFF)
                    return std::unexpected(invalid_text_message(i + 1));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++k] - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                // A low surrogate with no high one before it is refused.
                return std::unexpected(invalid_text_message(i + 1));
            }
            // Encodes by range: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4; 0x1F3CE
            // becomes F0 9F 8F 8E.
            if (cp < 0x80) {
                s += static_cast<char>(cp);
            } else if (cp < 0x800) {
                s += static_cast<char>(0xC0 | (cp >> 6));
                s += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                s += static_cast<char>(0xE0 | (cp >> 12));
                s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                s += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                s += static_cast<char>(0xF0 | (cp >> 18));
                s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                s += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace qv::cli
