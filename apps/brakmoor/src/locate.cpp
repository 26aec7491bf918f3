/*
 * Finds a usable copy of the game: either a CD image (.mds, .cue or .iso) or an installed DOS
 * folder, each judged by its executable's SHA-256 and by the language read from DATA\LOCAL.DAT.
 * probe_folder accepts a path that is either an image file or a folder; folders go through search,
 * which scans three levels breadth first and, in each folder, tries the sorted images before the
 * installed executable. Root and child refuse entries whose links lead outside the searched
 * folder. locate tries only an explicit disc path if one is given; otherwise it tries the stored
 * settings path, then legacy locations and the locator's candidates, then asks the user, and
 * writes the winning path back to settings. StartupLocator caches each probe by path and forwards
 * messages to its callbacks.
 */
#include "locate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "bounded_read.hpp"
#include "dat.hpp"
#include "disc.hpp"
#include "iso9660.hpp"
#include "le.hpp"
#include "sha256.hpp"

#if defined(_WIN32)
#include "files.hpp"
#endif

namespace qv::game {
namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) { return settings::path_text(p); }

// Folds ASCII letters only; every other byte, Latin-1 letters included, stays as it is.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Sizes must match first, then bytes are compared pairwise with ASCII case folding.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

std::string file_name(const fs::path& p) { return text(p.filename()); }

// Where a path leads with every link and junction followed; none when it leads nowhere.
std::optional<fs::path> resolved(const fs::path& p) {
#if defined(_WIN32)
    return platform::final_path(p);
#else
    std::error_code ec;
    // canonical fails on a path that does not exist or a link that leads nowhere, and that error
    // becomes none.
    auto r = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
#endif
}

bool within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path elements pairwise, so /a/bc does not count as inside /a/b, unlike a
    // plain string-prefix test.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The folder a probe searches, with where it really lies: what is found in it must lie there too.
struct Root {
    // The searched folder with every link followed, as resolved gives it.
    fs::path real;
    // Whether an entry of a folder inside the root stays inside it: only a link or a junction can
    // lead out.
    bool keeps(const fs::directory_entry& entry) const {
#if !defined(_WIN32)
        std::error_code ec;
        // A plain entry is kept without resolving it; a symlink, or an error while asking, falls
        // through to full resolution. On Windows every entry is resolved.
        if (!entry.is_symlink(ec) && !ec) return true;
#endif
        auto r = resolved(entry.path());
        // A link that resolves nowhere is refused.
        return r && within(*r, real);
    }
};

// The entry of a folder whose name equals `name` ASCII case-insensitively (the exact name
// first), staying inside the root.
std::optional<fs::path> child(const fs::path& folder, std::string_view name, const Root& root) {
    std::error_code ec;
    // The exact name is tried first, without listing the folder; its entry must exist and stay
    // inside the root. Otherwise the listing gives the first case-insensitive match in directory
    // order, and that order is unspecified when several names differ only in case.
    if (fs::directory_entry exact(folder / name, ec); !ec && exact.exists(ec) && root.keeps(exact)) return exact.path();
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (iequal(file_name(it->path()), name) && root.keeps(*it)) return it->path();
    return std::nullopt;
}

bool is_image_name(const fs::path& p) {
    // The extension test ignores case, so ".MDS" and ".Cue" also count.
    const std::string ext = text(p.extension());
    return iequal(ext, ".mds") || iequal(ext, ".cue") || iequal(ext, ".iso");
}

std::string music_text(unsigned tracks) {
    // 0 gives "no music tracks"; otherwise the text reads, for example, "3 music tracks".
    return tracks ? fmt::format("{} music tracks", tracks) : std::string("no music tracks");
}

// An ISO 9660 file with a size limit; none when the look-up finds no file.
std::expected<std::optional<std::vector<uint8_t>>, std::string> read_disc_file(const iso9660::IsoFs& iso,
                                                                               std::string_view path,
                                                                               std::size_t max_bytes) {
    // Three outcomes: an error for an unreadable disc or an oversize file, none when the path is
    // absent or names a directory, or the file's bytes. The size comes from the directory entry
    // before reading, so an oversize file is never read.
    auto entry = iso9660::find_path(iso, path);
    if (!entry) return std::unexpected(disc::fmt_error(entry.error()));
    if (!*entry || (*entry)->directory) return std::nullopt;
    if ((*entry)->size > max_bytes)
        return std::unexpected(fmt::format("{} is larger than {}", path, bounded_read::limit_text(max_bytes)));
    auto bytes = iso9660::read_file(iso, **entry);
    if (!bytes) return std::unexpected(disc::fmt_error(bytes.error()));
    return std::optional(std::move(*bytes));
}

// A file of an installed game, with a size limit; errors as "{name}: {}".
std::expected<std::vector<uint8_t>, std::string> read_game_file(const std::optional<fs::path>& path,
                                                                std::string_view name, std::size_t max_bytes) {
    // A path that was not found gets the system's message for ENOENT, so it reads like a failed
    // open.
    if (!path) return std::unexpected(fmt::format("{}: {}", name, std::generic_category().message(ENOENT)));
    auto read = bounded_read::read(*path, max_bytes);
    if (!read) return std::unexpected(fmt::format("{}: {}", name, read.error().message));
    // bounded_read reports an oversize file through too_large rather than as an error; this turns
    // it into one.
    if (read->too_large)
        return std::unexpected(fmt::format("{} is larger than {}", name, bounded_read::limit_text(max_bytes)));
    return std::move(read->bytes);
}

// The executable's version is checked before anything else. DATA and GFX must both be folders
// inside the root before LOCAL.DAT is read from DATA.
Check check_installed(const fs::path& folder, const fs::path& exe, const Root& root, const ProbeContext& context) {
    auto bytes = read_game_file(exe, "TOMBRIX.EXE", kMaxExecutableBytes);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto refused = check_version(*bytes, "TOMBRIX.EXE", context)) return std::unexpected(*refused);
    std::optional<fs::path> data;
    for (std::string_view name : {"DATA", "GFX"}) {
        auto found = child(folder, name, root);
        std::error_code ec;
        if (!found || !fs::is_directory(*found, ec))
            return std::unexpected(fmt::format("the {} folder is missing next to {}", name, "TOMBRIX.EXE"));
        // Only DATA is kept; GFX just has to exist.
        if (name == "DATA") data = found;
    }
    // child may return none, and read_game_file then reports the file as missing.
    auto local = read_game_file(child(*data, "LOCAL.DAT", root), "DATA\\LOCAL.DAT", kMaxArchiveBytes);
    if (!local) return std::unexpected(local.error());
    auto language = detect_language(*local);
    if (!language) return std::unexpected(language.error());
    // An installed copy has no CD music, so the music flag is false.
    return GameLocation{folder, fmt::format("{} DOS game (no CD music)", language_name(*language)), false, *language};
}

// The folder search: three levels breadth first; images before the installed game of each folder.
Check search(const fs::path& folder, const ProbeContext& context) {
    Root root;
    // If the folder cannot be resolved, root.real stays default-constructed.
    if (auto r = resolved(folder)) root.real = *r;
    std::optional<std::string> first_failure;
    // Each candidate that fails is logged as it is passed over, so that a copy used in the end
    // does not hide another beside it that was found wanting (a damaged image, say).
    const auto failed = [&](const fs::path& candidate, const std::string& error) {
        if (context.info) context.info(fmt::format("game {} cannot be used: {}", text(candidate), error));
        if (!first_failure) first_failure = fmt::format("{}: {}", text(candidate), error);
    };
    // level holds the folders at the current depth, and next gathers their subfolders in sorted
    // order. Depth 0 is the given folder, and subfolders are gathered only at depths 0 and 1, so
    // depth 2 is the deepest level searched.
    std::vector<fs::path> level{folder};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<fs::path> next;
        for (const fs::path& f : level) {
            std::vector<fs::path> images, subfolders;
            std::optional<fs::path> exe;
            std::error_code ec;
            fs::directory_iterator it(f, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const fs::directory_entry& e = *it;
                std::error_code sec;
                const fs::file_status st = e.status(sec);  // follows links: checked by the root below
                if (sec) continue;
                if (fs::is_regular_file(st)) {
                    const bool image = is_image_name(e.path());
                    const bool game = iequal(file_name(e.path()), "TOMBRIX.EXE");
                    // Images and the executable alike must stay inside the root.
                    if ((image || game) && root.keeps(e)) {
                        if (image) images.push_back(e.path());
                        // Among several case variants of TOMBRIX.EXE, the exact spelling wins;
                        // otherwise the first one listed is used.
                        if (game && (!exe || file_name(e.path()) == "TOMBRIX.EXE")) exe = e.path();
                    }
                } else if (fs::is_directory(st) && depth < 2 && root.keeps(e)) {
                    subfolders.push_back(e.path());
                }
            }
            // Sorting makes the result independent of the directory's listing order.
            std::sort(images.begin(), images.end());
            for (const fs::path& image : images) {
                Check c = check_cd_image(image, context);
                // The first usable copy ends the whole search; a failed one is passed to `failed`
                // and the search goes on.
                if (c) return c;
                failed(image, c.error());
            }
            if (exe) {
                Check c = check_installed(f, *exe, root, context);
                if (c) return c;
                failed(f, c.error());
            }
            std::sort(subfolders.begin(), subfolders.end());
            next.insert(next.end(), subfolders.begin(), subfolders.end());
        }
        level = std::move(next);
    }
    // Reached only when nothing was usable: the first failure explains why, or the generic message
    // is used when nothing was found at all.
    return std::unexpected(first_failure.value_or(no_game_message()));
}

std::string trim_latin1(std::string_view s) {
    // Latin-1 white space: the ASCII controls 9 to 13, space, next line (0x85) and no-break space
    // (0xA0).
    const auto white = [](unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; };
    size_t b = 0, e = s.size();
    while (b < e && white(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && white(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::string_view language_name(Language language) {
    switch (language) {
    case Language::Italian: return "Italian";
    case Language::English: return "English";
    case Language::Unknown: break;
    }
    // Unknown, and any value outside the enum, falls through to this text.
    return "unknown language";
}

// Walks one component at a time: an exact name that exists is taken as is, otherwise the first
// case-insensitive match in the listing. Any component without a match gives none. Unlike child,
// it does not check links against a root.
std::optional<fs::path> find_ignoring_case(const fs::path& folder, std::span<const std::string_view> components) {
    fs::path at = folder;
    for (const std::string_view name : components) {
        std::error_code ec;
        if (fs::exists(at / name, ec)) {
            at /= name;
            continue;
        }
        std::optional<fs::path> found;
        fs::directory_iterator it(at, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (iequal(file_name(it->path()), name)) {
                found = it->path();
                break;
            }
        }
        if (!found) return std::nullopt;
        at = std::move(*found);
    }
    return at;
}

std::string no_game_message() {
    return "No Brakmoor game in this folder: it needs the CD image (.mds, .cue or .iso) or the installed DOS game "
           "(TOMBRIX.EXE).";
}

std::optional<std::string> check_version(std::span<const std::uint8_t> executable, std::string_view name,
                                         const ProbeContext& context) {
    // A digest that the context supports is accepted before any structural check. An unknown
    // executable is then explained by the most specific reason that applies: not a DOS/4GW
    // program, cut short, or just an unknown version.
    const std::string digest = sha256::to_hex(sha256::digest(executable));
    if (context.supported && context.supported(digest)) return std::nullopt;
    const auto declared = le::declared_size(executable);
    if (!declared) return fmt::format("{} is not the game's executable (it is not a DOS/4GW program)", name);
    if (*declared > executable.size())
        return fmt::format("{} is damaged (cut short): it holds {} bytes, but its own headers say it has {}", name,
                           executable.size(), *declared);
    return fmt::format("{} is a version of the game this program does not know (sha256 {})", name, digest);
}

WordCounts count_words(std::string_view all) {
    static constexpr std::array<std::string_view, 8> kItalian = {
        "MENU PRINCIPALE", "CAMPIONATO", "IMPOSTAZIONI", "CARICANDO...", "SALVA", "ESCI", "RIPRENDI", "RICOMINCIA"};
    static constexpr std::array<std::string_view, 8> kEnglish = {
        "MAIN MENU", "CHAMPIONSHIP", "GAME SETTINGS", "LOADING...", "SAVE", "EXIT", "RESUME", "RESTART"};
    std::array<bool, 8> italian{}, english{};
    size_t start = 0;
    // <= lets the text after the last newline be read even when it is empty; start = end + 1 then
    // passes the size and ends the loop. For "AB\n" the lines are "AB" and then "".
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        // The '*' test runs before trimming, so a line that starts with spaces and then '*' is
        // still read.
        if (line.starts_with('*')) continue;
        std::string word = trim_latin1(line);
        for (char& c : word) c = ascii_upper(c);
        // Each marker word counts once however often it appears, so each count is the number of
        // distinct words matched, from 0 to 8.
        for (size_t i = 0; i < 8; ++i) {
            italian[i] = italian[i] || word == kItalian[i];
            english[i] = english[i] || word == kEnglish[i];
        }
    }
    return {static_cast<unsigned>(std::count(italian.begin(), italian.end(), true)),
            static_cast<unsigned>(std::count(english.begin(), english.end(), true))};
}

Language language_of(WordCounts c) {
    // A language needs more than two distinct words and strictly more than the other language. For
    // example, 5 Italian against 1 English gives Italian, while 3 against 3 gives Unknown.
    if (c.italian > c.english && c.italian > 2) return Language::Italian;
    if (c.english > c.italian && c.english > 2) return Language::English;
    return Language::Unknown;
}

std::expected<Language, std::string> detect_language(std::span<const std::uint8_t> local_dat) {
    auto archive = dat::open(local_dat);
    if (!archive) return std::unexpected(fmt::format("{}: {}", "DATA\\LOCAL.DAT", archive.error()));
    std::string all;
    // Both texts are optional and a missing one is skipped; with neither, both counts are 0 and
    // the result is Unknown.
    for (std::string_view name : {"STRINGS.TXT", "GAME.TXT"}) {
        const dat::DatEntry* entry = dat::find(*archive, name);
        if (!entry) continue;
        auto bytes = dat::extract(*archive, *entry);
        if (!bytes) return std::unexpected(fmt::format("{} {}: {}", "DATA\\LOCAL.DAT", name, bytes.error()));
        all.append(bytes->begin(), bytes->end());  // Latin-1: one character a byte
        // The newline keeps the last line of one text apart from the first line of the next.
        all += '\n';
    }
    return language_of(count_words(all));
}

Check check_cd_image(const fs::path& image, const ProbeContext& context) {
    auto disc = disc::open_image(image);
    if (!disc) return std::unexpected(disc::fmt_error(disc.error()));
    auto iso = iso9660::open(*disc);
    if (!iso) return std::unexpected(fmt::format("no readable data track ({})", disc::fmt_error(iso.error())));
    // An image that lacks a sector its files need would fail only when the game reads it.
    if (auto damaged = iso9660::check_whole(*iso)) return std::unexpected(disc::fmt_error(*damaged));
    auto exe = read_disc_file(*iso, "START0\\TOMBRIX.EXE", kMaxExecutableBytes);
    if (!exe) return std::unexpected(exe.error());
    // A readable disc without the executable is reported as the wrong disc rather than as a
    // damaged one.
    if (!*exe) return std::unexpected(std::string("this is not a Brakmoor CD image"));
    if (auto refused = check_version(**exe, "START0\\TOMBRIX.EXE", context)) return std::unexpected(*refused);
    // Audio tracks are counted from the table of contents, and any such track sets the has-music
    // flag.
    const auto tracks = static_cast<unsigned>(
        std::count_if(disc->toc.begin(), disc->toc.end(), [](const disc::TocEntry& t) { return t.audio; }));
    auto local = read_disc_file(*iso, "DATA\\LOCAL.DAT", kMaxArchiveBytes);
    if (!local) return std::unexpected(local.error());
    if (!*local) return std::unexpected(std::string("DATA\\LOCAL.DAT is not on this disc"));
    auto language = detect_language(**local);
    if (!language) return std::unexpected(language.error());
    return GameLocation{image, fmt::format("{} CD image, {}", language_name(*language), music_text(tracks)),
                        tracks > 0, *language};
}

Check probe_folder(const fs::path& path, const ProbeContext& context) {
    Check result;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // The empty path is tested first. ec is not consulted for files and folders; a status that
    // does not exist, or that came with an error, is reported as not existing.
    if (path.empty())
        result = std::unexpected(std::string("the path is empty"));
    else if (fs::is_regular_file(st))
        result = check_cd_image(path, context);
    else if (fs::is_directory(st))
        result = search(path, context);
    else if (!ec && fs::exists(st))
        result = std::unexpected(std::string("it is neither a file nor a folder"));
    else
        result = std::unexpected(std::string("it does not exist"));
    // A success goes to found if it is set and otherwise to info; a failure always goes to info.
    const auto& sink = result && context.found ? context.found : context.info;
    if (sink) {
        if (result)
            sink(fmt::format("game {}: {} ({})", text(path), result->description, text(result->path)));
        else
            sink(fmt::format("game {} cannot be used: {}", text(path), result.error()));
    }
    return result;
}

std::optional<GameLocation> locate(settings::Settings& settings, const std::optional<fs::path>& disc,
                                   GameLocator& locator) {
    if (disc) {
        // An explicit disc is the only candidate: its failure is reported, and no other place is
        // tried.
        Check c = locator.probe(*disc);
        if (c) return *c;
        locator.report_error(fmt::format("{}:\n{}", text(*disc), c.error()));
        return std::nullopt;
    }
    std::optional<std::string> message;
    std::optional<std::pair<std::string, std::string>> stored_failure;  // the stored path, why it failed
    if (settings.game.path) {
        const std::string stored = *settings.game.path;
        Check c = locator.probe(disc::path_from_utf8(stored));
        if (c) {
            // The stored path is rewritten to the probe's result, which can be an image or a
            // subfolder found inside the stored folder.
            settings.game.path = text(c->path);
            return *c;
        }
        // This message is later shown to the user by ask_user if no other copy is found.
        message = fmt::format("Your game at {} cannot be used any more ({}). Please select it again.", stored, c.error());
        stored_failure = std::pair(stored, c.error());
    }
    std::vector<fs::path> places;
    for (const std::string& legacy : settings.game.legacy_locations) places.push_back(disc::path_from_utf8(legacy));
    // Legacy locations are tried once and then cleared, whatever the outcome.
    settings.game.legacy_locations.clear();
    for (fs::path& candidate : locator.candidates()) places.push_back(std::move(candidate));
    for (const fs::path& place : places) {
        Check c = locator.probe(place);
        if (c) {
            // The player's game may have moved, but another copy taking its place is said.
            if (stored_failure)
                locator.warn(fmt::format("[game] path {} cannot be used any more ({}); using the copy found at {} "
                                         "instead ({})",
                                         stored_failure->first, stored_failure->second, text(c->path),
                                         c->description));
            // The first candidate that probes successfully is stored and returned.
            settings.game.path = text(c->path);
            return *c;
        }
    }
    // Nothing was found, so the user is asked, with the stored-path failure message if there was
    // one.
    auto picked = locator.ask_user(message);
    if (picked) settings.game.path = text(picked->path);
    return picked;
}

StartupLocator::StartupLocator(ProbeContext context, std::vector<fs::path> candidates,
                               std::function<std::optional<GameLocation>(const std::optional<std::string>&)> ask_user,
                               std::function<void(const std::string&)> report_error)
    : context_(std::move(context)),
      candidates_(std::move(candidates)),
      ask_user_(std::move(ask_user)),
      report_error_(std::move(report_error)) {}

Check StartupLocator::probe(const fs::path& path) {
    // Each path is probed once per locator. A repeat, such as a candidate equal to the stored
    // path, returns the cached result without logging again.
    if (auto it = memo_.find(path); it != memo_.end()) return it->second;
    Check c = probe_folder(path, context_);
    memo_.emplace(path, c);
    return c;
}

std::optional<GameLocation> StartupLocator::ask_user(const std::optional<std::string>& message) {
    // Without a callback the user cannot be asked, and nothing is found.
    return ask_user_ ? ask_user_(message) : std::nullopt;
}

void StartupLocator::report_error(const std::string& text) {
    if (report_error_) report_error_(text);
}

void StartupLocator::warn(const std::string& text) {
    // Warnings fall back to the info sink; with neither sink set, they are dropped.
    if (const auto& sink = context_.warn ? context_.warn : context_.info) sink(text);
}

#if !defined(_WIN32)
void show_error(const std::string& text, bool) {
    // The flag is ignored here; the message goes to standard error and is flushed at once.
    std::fprintf(stderr, "Brakmoor: %s\n", text.c_str());
    std::fflush(stderr);
}
#endif

}  // namespace qv::game
