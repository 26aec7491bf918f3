/*
 * Maps DOS path text onto host folders and the ISO 9660 disc, and answers the guest's lookups,
 * listings, writes and reads. dos_path turns guest bytes into normalized text; parse and
 * components then split it into upper-case components that must each pass is_dos_name. Before any
 * host path is used, host_state follows its links to keep it inside its root. resolve and list_dir
 * try the C: drive folder first and fall back, only under C:\QV, to the installed folder (from the
 * second component on) or to the disc; D: goes straight to the disc. writable_path copies a file
 * from the game's copy into the C: drive folder through write_whole before handing back its host
 * path.
 */
#include "dos/vfs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <system_error>

#include "dat.hpp"
#include "files.hpp"

namespace qv::vfs {

namespace fs = std::filesystem;

namespace {

// The most read_tail hands back at once; an archive's directory is a few kilobytes.
constexpr uint64_t kMaxTail = 64u << 20;
// Copies from the disc go through memory in chunks of this many bytes (whole sectors).
constexpr uint32_t kCopyChunk = 1u << 20;

// Only ASCII a-z change; bytes above 7Fh from lossy UTF-8 text pass through unchanged, so they
// later fail is_name_char.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

// Expects upper-case input: a lower-case letter is not a name character, so is_dos_name rejects
// it.
bool is_name_char(char c) {
    static constexpr std::string_view kPunctuation = "!#$%&'()-@^_`{}~";
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kPunctuation.find(c) != std::string_view::npos;
}

// Whether a name's base (the part before any ".") is one of the devices DOS or Windows open
// in place of a file.
bool is_device_name(std::string_view component) {
    // The base ends at the first dot, so "CON.TXT" counts as CON; without a dot find gives npos
    // and substr takes the whole name.
    const std::string base = upper(component.substr(0, component.find('.')));
    static constexpr std::string_view kDevices[] = {"NUL", "CON", "AUX", "PRN", "CLOCK$", "CONIN$", "CONOUT$"};
    for (auto d : kDevices)
        if (base == d) return true;
    // Exactly four characters: "COM0" to "LPT9" match, while "COM10" (five characters) and "COMX"
    // do not.
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
           base[3] <= '9';
}

// The components of the rest of a DOS path (after "X:\"), upper case, empty ones skipped.
std::vector<std::string> components(std::string_view rest) {
    std::vector<std::string> out;
    size_t start = 0;
    // start <= size lets the piece after the last backslash be taken; "QV\\SAVE\" gives QV and
    // SAVE, because empty pieces between doubled or trailing backslashes are dropped.
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string_view::npos) end = rest.size();
        if (end > start) out.push_back(upper(rest.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// from lets callers skip leading components; an empty list passes.
bool all_dos_names(const std::vector<std::string>& parts, size_t from = 0) {
    for (size_t i = from; i < parts.size(); ++i)
        if (!is_dos_name(parts[i])) return false;
    return true;
}

// A DOS path text: "X:" followed by nothing or a backslash and the rest.
std::optional<SplitPath> parse(std::string_view dos_path) {
    // Accepts "C:" alone or "C:\..."; "C:FOO" (no backslash after the colon) is refused.
    if (dos_path.size() < 2 || dos_path[1] != ':') return std::nullopt;
    const char d = upper(dos_path[0]);
    if (d < 'A' || d > 'Z') return std::nullopt;
    if (dos_path.size() > 2 && dos_path[2] != '\\') return std::nullopt;
    SplitPath split = split_path(dos_path);
    // Overrides split_path's drive, which subtracts 'A' from the raw byte, so that a lower-case
    // letter still maps to 0-25.
    split.drive = static_cast<uint8_t>(d - 'A');
    return split;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts, size_t from = 0,
              size_t to = std::string::npos) {
    fs::path p = root;
    // to bounds the join so host_state can test each prefix of the components.
    for (size_t i = from; i < parts.size() && i < to; ++i) p /= disc::path_from_utf8(parts[i]);
    return p;
}

std::string join_text(const std::vector<std::string>& parts, size_t from) {
    std::string s;
    for (size_t i = from; i < parts.size(); ++i) {
        // Example: [QV, SAVE, GAME1.SAV] from 1 gives "SAVE\GAME1.SAV", the path below C:\QV in
        // the form the disc lookup takes.
        if (!s.empty()) s.push_back('\\');
        s += parts[i];
    }
    return s;
}

bool is_qv(const std::vector<std::string>& parts) { return !parts.empty() && parts[0] == "QV"; }

// Where a host path below a root leads, with every link on its way followed.
enum class HostState : uint8_t { Absent, Inside, Outside };

// The state of root/parts[0..count): the deepest entry present on that way decides. Present
// and leading inside the root: Inside when it is the whole path, else Absent (the rest is
// missing, so nothing there can lead elsewhere); anything that leads outside, or cannot be
// followed (a dangling link), is Outside.
HostState host_state(const fs::path& root, const std::vector<std::string>& parts, size_t from, size_t count) {
    // An empty root, or one whose final path cannot be found, makes every path below it Outside,
    // so callers refuse the path instead of using it.
    if (root.empty()) return HostState::Outside;
    const auto root_final = platform::final_path(root);
    if (!root_final) return HostState::Outside;
    // Walks from the whole path back to the root. The test is written n + 1 > from so that the
    // loop also ends after n == from when from is 0; n >= 0 would always hold for an unsigned
    // count.
    for (size_t n = count; n + 1 > from; --n) {
        const fs::path p = join(root, parts, from, n);
        // Missing prefixes are skipped; the root (n == from) is tested without an existence check.
        // Example: with parts QV, SAVE, GAME1.SAV and only QV\SAVE present inside the root, the
        // walk stops at n = 2 and gives Absent.
        if (n > from && !platform::entry_exists(p)) continue;
        const auto leads = platform::final_path(p);
        // A dangling link exists but has no final path, so it counts as Outside, not as Absent.
        if (!leads || !platform::path_within(*leads, *root_final)) return HostState::Outside;
        return n == count ? HostState::Inside : HostState::Absent;
    }
    return HostState::Outside;
}

HostState host_state(const fs::path& root, const std::vector<std::string>& parts, size_t from = 0) {
    return host_state(root, parts, from, parts.size());
}

// A host target for a path that is present and inside its root: a folder or a regular file;
// anything else (pipes, sockets, devices) is treated as absent.
VfsTarget host_target(const fs::path& p, bool in_c_drive) {
    std::error_code ec;
    // fs::status follows links, so a link to a folder inside the root is a HostDirectory;
    // host_state has already checked where it leads.
    const auto st = fs::status(p, ec);
    VfsTarget t;
    if (ec) return t;
    if (fs::is_directory(st)) {
        t.kind = TargetKind::HostDirectory;
    } else if (fs::is_regular_file(st)) {
        t.kind = TargetKind::HostFile;
    } else {
        return t;
    }
    t.host = p;
    t.in_c_drive = in_c_drive;
    return t;
}

VfsTarget disc_target(const Vfs& vfs, std::string_view path) {
    VfsTarget t;
    if (!vfs.iso) return t;
    auto found = iso9660::find_path(*vfs.iso, path);
    // A lookup error and a missing entry both give NotFound.
    if (!found || !*found) return t;
    t.kind = (*found)->directory ? TargetKind::DiscDirectory : TargetKind::DiscFile;
    t.entry = **found;
    return t;
}

// Seconds since 1970 of a host file's modification time; 0 for earlier or unreadable times.
int64_t modified_seconds(const fs::path& p) {
    std::error_code ec;
    const auto ft = fs::last_write_time(p, ec);
    if (ec) return 0;
    const auto sys = std::chrono::file_clock::to_sys(ft);
    const auto s = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
    // Times before 1970 become 0, which dos_date then turns into year field 0.
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

CivilTime civil_of(const iso9660::DirEntry& e) {
    return CivilTime{e.year, e.month, e.day, e.hour, e.minute, e.second};
}

using Adder = std::function<void(DirListEntry)>;

// The entries of a host folder below a root, sorted by name; entries that lead outside the
// root, are neither folders nor regular files, or whose names are not DOS names are left out.
void list_host(const fs::path& root, const std::vector<std::string>& parts, size_t from, const Adder& add) {
    // Only a folder whose whole path stays inside the root is listed; Absent or Outside give no
    // entries.
    if (host_state(root, parts, from) != HostState::Inside) return;
    const fs::path folder = join(root, parts, from);
    const auto root_final = platform::final_path(root);
    std::error_code ec;
    if (!root_final || !fs::is_directory(folder, ec)) return;
    std::vector<DirListEntry> entries;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends the listing early but keeps the entries read so far.
        if (ec) break;
        const fs::path& p = it->path();
        DirListEntry e;
        // The host name is decoded as UTF-8 with invalid sequences replaced, then upper-cased, so
        // "readme.txt" is listed as README.TXT; any name that is not a DOS name is skipped next.
        e.name = upper(disc::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p.filename().u8string().c_str()))));
        if (!is_dos_name(e.name)) continue;
        const auto leads = platform::final_path(p);
        // Each entry is followed to its final path as well, so a link inside the folder that
        // points outside the root is dropped, even though the folder itself is inside.
        if (!leads || !platform::path_within(*leads, *root_final)) continue;
        std::error_code sec;
        const auto st = fs::status(p, sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            e.directory = 1;
        } else if (fs::is_regular_file(st)) {
            const uintmax_t size = fs::file_size(p, sec);
            // A size that cannot be read becomes 0; anything above FFFFFFFFh is held at FFFFFFFFh.
            e.size = sec ? 0 : size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
        } else {
            continue;
        }
        const CivilTime t = civil_from_unix(modified_seconds(p));
        e.date = dos_date(t);
        e.time = dos_time(t);
        entries.push_back(std::move(e));
    }
    // Sorting makes the order independent of the host's; if two host names differ only in case,
    // just one of them survives list_dir's name check.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& e : entries) add(std::move(e));
}

void list_disc(const Vfs& vfs, std::string_view path, uint8_t read_only, const Adder& add) {
    if (!vfs.iso) return;
    auto found = iso9660::find_path(*vfs.iso, path);
    // Only a directory is listed; a file path or a lookup error yields no entries.
    if (!found || !*found || !(*found)->directory) return;
    auto entries = iso9660::read_dir(*vfs.iso, **found);
    if (!entries) return;
    for (const auto& d : *entries) {
        DirListEntry e;
        e.name = upper(d.name);
        e.size = d.size;
        const CivilTime t = civil_of(d);
        e.date = dos_date(t);
        e.time = dos_time(t);
        e.directory = d.directory ? 1 : 0;
        // read_only is 0 for the game's copy seen under C:\QV and 1 for drive D:, as list_dir
        // passes it.
        e.read_only = read_only;
        add(std::move(e));
    }
}

// Writes a file under a temporary name beside `target` and renames it into place, so that a
// failure never leaves half a copy that would hide the game's own file.
template <typename Fill>
bool write_whole(const fs::path& target, Fill&& fill) {
    fs::path temp = target;
    temp += ".qvtmp";  // never a DOS name: the guest cannot see or open it
    bool ok = false;
    {
        // Scoped so that the stream is closed before the rename, leaving the temporary file
        // complete and no longer open when it is moved.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // fill reports its own failure, and a failed flush also counts, so a short write is never
        // renamed into place.
        if (out) ok = fill(out) && static_cast<bool>(out.flush());
    }
    std::error_code ec;
    if (ok) fs::rename(temp, target, ec);
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok || ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool copy_disc_file(const Vfs& vfs, const iso9660::DirEntry& entry, const fs::path& target) {
    if (!vfs.disc) return false;
    return write_whole(target, [&](std::ofstream& out) {
        // The buffer holds at most one chunk. For an empty entry it is empty, the loop never runs
        // and an empty file is written. Example: a 2.5 MiB entry is read at offsets 0, 1 MiB and 2
        // MiB, and the last read takes 0.5 MiB.
        std::vector<uint8_t> chunk(std::min(kCopyChunk, entry.size));
        for (uint32_t done = 0; done < entry.size;) {
            const auto bytes = std::span(chunk).first(std::min(kCopyChunk, entry.size - done));
            if (!disc::read_extent_into(*vfs.disc, entry.extent, done, bytes)) return false;
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) return false;
            done += static_cast<uint32_t>(bytes.size());
        }
        return true;
    });
}

bool copy_host_file(const fs::path& source, const fs::path& target) {
    return write_whole(target, [&](std::ofstream& out) {
        std::ifstream in(source, std::ios::binary);
        if (!in) return false;
        char buffer[65536];
        // The final short read sets eof and fail, but gcount still reports its bytes, and they are
        // written before the loop ends.
        while (in) {
            in.read(buffer, sizeof buffer);
            const auto n = in.gcount();
            if (n > 0) out.write(buffer, n);
            if (!out) return false;
        }
        // Success needs the source to be read to its end without a stream error.
        return in.eof() && !in.bad();
    });
}

// The last m bytes of a host file from offset `from`.
std::optional<std::vector<uint8_t>> read_host_range(const fs::path& p, uint64_t from, uint64_t m) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    // from is size - m as read_tail computes it, so the read ends exactly at the file's end.
    in.seekg(static_cast<std::streamoff>(from));
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(m));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(m));
    // A short read, for example from a file that shrank, gives nothing rather than fewer bytes.
    if (static_cast<uint64_t>(in.gcount()) != m) return std::nullopt;
    return bytes;
}

std::string errno_text(int error) {
    // errno 0 means the stream reported no system error, so a generic text is used instead.
    return error != 0 ? std::generic_category().message(error) : std::string("cannot read the file");
}

}  // namespace

// Indices are drive numbers (0 = A:), so kDriveC (2) is C:.
std::array<std::string, kDrives> initial_current_dirs() {
    std::array<std::string, kDrives> dirs;
    for (auto& d : dirs) d = "\\";
    dirs[kDriveC] = "\\QV";
    return dirs;
}

bool is_dos_name(std::string_view component) {
    // Without a dot, the whole component is the base and the extension is empty.
    const size_t dot = component.find('.');
    const std::string_view base = component.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : component.substr(dot + 1);
    if (base.empty() || base.size() > 8) return false;
    // A trailing dot ("README.") gives an empty extension and fails. "A.B.C" passes this test, but
    // its extension "B.C" fails below on the second dot.
    if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
    for (char c : base)
        if (!is_name_char(c)) return false;
    for (char c : ext)
        if (!is_name_char(c)) return false;  // also a second "."
    return !is_device_name(component);
}

std::expected<Vfs, std::string> make(const fs::path& c_drive, std::optional<fs::path> installed,
                                     std::shared_ptr<disc::DiscImage> disc, std::optional<iso9660::IsoFs> iso) {
    std::error_code ec;
    Vfs vfs;
    // An absolute path keeps the mount independent of later changes to the working directory; if
    // one cannot be formed, the path is kept as given.
    vfs.c_drive = fs::absolute(c_drive, ec);
    if (ec) vfs.c_drive = c_drive;
    const fs::path qv = vfs.c_drive / "QV";
    // Fails when creation reports an error, or when QV exists but is not a folder.
    fs::create_directories(qv, ec);
    if (ec || !fs::is_directory(qv)) {
        return std::unexpected(fmt::format("cannot create {}: {}", disc::path_text(qv),
                                           ec ? ec.message() : std::string("not a folder")));
    }
    vfs.current_dirs = initial_current_dirs();
    vfs.current_drive = kDriveC;
    if (installed) {
        fs::path absolute = fs::absolute(*installed, ec);
        vfs.installed = ec ? *installed : absolute;
    }
    vfs.disc = std::move(disc);
    vfs.iso = std::move(iso);
    return vfs;
}

std::expected<Vfs, std::string> mount_folder(const fs::path& game, const fs::path& c_drive) {
    std::error_code ec;
    if (!fs::is_directory(game, ec)) return std::unexpected(fmt::format("{} is not a folder", disc::path_text(game)));
    return make(c_drive, game, nullptr, std::nullopt);
}

std::expected<Vfs, std::string> mount_disc(std::shared_ptr<disc::DiscImage> disc, const fs::path& c_drive) {
    if (!disc) return std::unexpected(std::string("no disc image"));
    // Mounting needs an ISO 9660 file system on the disc and fails with open's error text without
    // one, so a Vfs made here always has iso set.
    auto iso = iso9660::open(*disc);
    if (!iso) return std::unexpected(disc::fmt_error(iso.error()));
    return make(c_drive, std::nullopt, std::move(disc), std::move(*iso));
}

SplitPath split_path(std::string_view dos_path) {
    SplitPath s;
    // The drive is the raw first byte minus 'A', so only an upper-case letter gives 0-25; an empty
    // text gives 0 (A:).
    s.drive = dos_path.empty() ? 0 : static_cast<uint8_t>(static_cast<unsigned char>(dos_path[0]) - 'A');
    // Text of three characters or fewer ("C:" or "C:\") has an empty rest. Example: "C:\QV\SAVE\"
    // gives rest "QV\SAVE".
    std::string_view rest = dos_path.size() > 3 ? dos_path.substr(3) : std::string_view();
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    s.rest = std::string(rest);
    return s;
}

std::expected<std::string, uint16_t> dos_path(const Vfs& vfs, std::string_view bytes) {
    std::string text = disc::utf8_lossy(bytes);
    for (char& c : text) {
        // Control bytes are checked after lossy decoding; bytes above 7Fh are not upper-cased, and
        // they later fail is_dos_name in the lookups.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::unexpected(kPathNotFound);
        c = c == '/' ? '\\' : upper(c);
    }
    char drive;
    std::string_view rest(text);
    if (text.size() >= 2 && text[1] == ':') {
        drive = text[0];
        // Letters are already upper case at this point, so only A-Z pass; for example, "1:" is
        // refused.
        if (drive < 'A' || drive > 'Z') return std::unexpected(kPathNotFound);
        rest.remove_prefix(2);
    } else {
        // Without a drive prefix the current drive is used; % kDrives keeps the index inside
        // current_dirs.
        drive = static_cast<char>('A' + vfs.current_drive % kDrives);
    }
    // Any colon left after the drive prefix is refused, as in "C:A:B" or a stream name.
    if (rest.find(':') != std::string_view::npos) return std::unexpected(kPathNotFound);
    std::string full;
    // A relative path, including a drive-relative one such as "D:FOO", starts from that drive's
    // own current directory.
    if (rest.empty() || rest.front() != '\\') {
        const std::string& current = vfs.current_dirs[static_cast<size_t>(drive - 'A')];
        full = current.empty() ? std::string("\\") : current;
        if (full.back() != '\\') full.push_back('\\');
        full += rest;
    } else {
        full = std::string(rest);
    }
    std::vector<std::string> kept;
    size_t start = 0;
    // Example: with current directory \QV, "save\..\..\..\x.dat" keeps QV and SAVE, pops both,
    // holds the third ".." at the root, and ends as C:\X.DAT.
    while (start <= full.size()) {
        size_t end = full.find('\\', start);
        if (end == std::string::npos) end = full.size();
        const std::string_view part(full.data() + start, end - start);
        if (part == "..") {
            // At the root ".." stays there.
            if (!kept.empty()) kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.emplace_back(part);
        }
        start = end + 1;
    }
    // Starts from "X:\", so an empty component list gives the drive root, such as "C:\".
    std::string out{drive, ':', '\\'};
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('\\');
        out += kept[i];
        // Refused before anything looks it up: the host side's work grows with the square of
        // the number of components.
        if (out.size() > kMaxPathText) return std::unexpected(kPathNotFound);
    }
    return out;
}

std::expected<std::string, uint16_t> dos_path(const Vfs& vfs, std::span<const uint8_t> bytes) {
    return dos_path(vfs, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

VfsTarget resolve(const Vfs& vfs, std::string_view p) {
    const auto split = parse(p);
    if (!split) return {};
    const auto parts = components(split->rest);
    // Every component must be a DOS name before any host path is formed.
    if (!all_dos_names(parts)) return {};
    if (split->drive == kDriveC) {
        // The C: drive folder wins: a file or folder there hides the game copy's entry at the same
        // path. An entry that host_target rejects, such as a pipe, falls through to the game's
        // copy.
        if (host_state(vfs.c_drive, parts) == HostState::Inside) {
            auto t = host_target(join(vfs.c_drive, parts), true);
            if (t.found()) return t;
        }
        if (!is_qv(parts)) return {};
        if (vfs.installed) {
            // Component 0 (QV) is dropped, so C:\QV\X maps to installed\X. When that path leads
            // outside the installed folder, the result is not found and the disc is not tried.
            if (host_state(*vfs.installed, parts, 1) != HostState::Inside) return {};
            return host_target(join(*vfs.installed, parts, 1), false);
        }
        // Without an installed folder the disc is searched below its root; for example,
        // C:\QV\DATA\A.DAT looks up DATA\A.DAT.
        return disc_target(vfs, join_text(parts, 1));
    }
    // D: looks up the rest unchanged; every other drive finds nothing.
    if (split->drive == kDriveD) return disc_target(vfs, split->rest);
    return {};
}

std::optional<fs::path> installed_path(const Vfs& vfs, std::string_view below_qv) {
    if (!vfs.installed) return std::nullopt;
    // below_qv already lies under C:\QV, so no component is dropped; "" gives the installed folder
    // itself.
    const auto parts = components(below_qv);
    if (!all_dos_names(parts)) return std::nullopt;
    return join(*vfs.installed, parts);
}

std::expected<fs::path, uint16_t> writable_path(const Vfs& vfs, std::string_view p, bool copy) {
    const auto split = parse(p);
    if (!split) return std::unexpected(kPathNotFound);
    if (split->drive != kDriveC) return std::unexpected(kAccessDenied);
    const auto parts = components(split->rest);
    // The drive root itself is no file or folder the game may create or remove.
    if (parts.empty()) return std::unexpected(kAccessDenied);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (is_dos_name(parts[i])) continue;
        // A device name is reported only as the last component: C:\QV\NUL gives access denied,
        // while C:\NUL\X or any other bad name gives path not found.
        return std::unexpected(i + 1 == parts.size() && is_device_name(parts[i]) ? kAccessDenied : kPathNotFound);
    }
    if (vfs.c_drive.empty()) return std::unexpected(kAccessDenied);
    const fs::path h = join(vfs.c_drive, parts);
    const fs::path parent = h.parent_path();
    std::error_code ec;
    // The parent chain (all components but the last) is checked first, so no folder is created
    // through a link that leads outside.
    if (host_state(vfs.c_drive, parts, 0, parts.size() - 1) == HostState::Outside)
        return std::unexpected(kAccessDenied);
    // A missing host parent is created only when the guest already sees that parent as a folder,
    // for example C:\QV\SAVE present only in the game's copy.
    if (!fs::is_directory(parent, ec)) {
        // A parent that exists but is not a folder, such as a file or a dangling link, gives path
        // not found.
        if (platform::entry_exists(parent)) return std::unexpected(kPathNotFound);
        // Example: "C:\FILE" gives dos_parent "C:", which becomes "C:\"; "C:\QV\SAVE\G.SAV" gives
        // "C:\QV\SAVE".
        const size_t last = p.rfind('\\');
        std::string dos_parent = last == std::string_view::npos ? std::string("C:\\") : std::string(p.substr(0, last));
        if (dos_parent.size() == 2) dos_parent.push_back('\\');
        if (!resolve(vfs, dos_parent).is_directory()) return std::unexpected(kPathNotFound);
        fs::create_directories(parent, ec);
        if (ec || !fs::is_directory(parent, ec)) return std::unexpected(kPathNotFound);
    }
    // Copies only when nothing is at the host path yet, so resolve finds the game's copy there. A
    // folder, a missing source or a HostFile inside the C: drive folder copies nothing.
    if (copy && !platform::entry_exists(h)) {
        const VfsTarget t = resolve(vfs, p);
        if (t.kind == TargetKind::DiscFile) {
            if (!copy_disc_file(vfs, t.entry, h)) return std::unexpected(kAccessDenied);
        } else if (t.kind == TargetKind::HostFile && !t.in_c_drive) {
            if (!copy_host_file(t.host, h)) return std::unexpected(kAccessDenied);
        }
    }
    // Checked again after any copy, since the copy may have created the file. An existing entry
    // must be a folder or a regular file; Absent lets the caller create it.
    switch (host_state(vfs.c_drive, parts)) {
    case HostState::Outside: return std::unexpected(kAccessDenied);
    case HostState::Inside: {
        const auto st = fs::status(h, ec);
        if (ec || !(fs::is_directory(st) || fs::is_regular_file(st))) return std::unexpected(kAccessDenied);
        return h;
    }
    case HostState::Absent: return h;
    }
    return std::unexpected(kAccessDenied);
}

std::vector<DirListEntry> list_dir(const Vfs& vfs, std::string_view p) {
    std::vector<DirListEntry> out;
    const auto split = parse(p);
    if (!split) return out;
    const auto parts = components(split->rest);
    if (!all_dos_names(parts)) return out;
    std::set<std::string> names;
    // names keeps the first entry of each name, so entries from the C: drive folder, which are
    // added first, hide those of the game's copy with the same name.
    const Adder add = [&](DirListEntry e) {
        if (!is_dos_name(e.name) || !names.insert(e.name).second) return;
        out.push_back(std::move(e));
    };
    if (split->drive == kDriveC) {
        list_host(vfs.c_drive, parts, 0, add);
        if (is_qv(parts)) {
            if (vfs.installed) {
                // Below C:\QV the installed folder is listed from component 1 on, so C:\QV lists
                // the top of the installed folder.
                list_host(*vfs.installed, parts, 1, add);
            } else {
                list_disc(vfs, join_text(parts, 1), 0, add);
            }
        }
    } else if (split->drive == kDriveD) {
        list_disc(vfs, split->rest, 1, add);
    }
    return out;
}

CivilTime civil_from_unix(int64_t seconds) {
    // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
    // gives days -1 and rem 86399, which is 23:59:59.
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // The day count is moved to a calendar whose years start in March, so February's leap day ends
    // a year. An era is 146097 days, the length of 400 Gregorian years.
    const int64_t z = days + 719468;
    // For a negative z the division is adjusted to round down, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March. Months 1 and 2 are January and February, which belong to the
    // following civil year, hence the +1 on the year.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime t;
    t.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
    t.month = static_cast<uint8_t>(m);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(rem / 3600);
    t.minute = static_cast<uint8_t>(rem / 60 % 60);
    t.second = static_cast<uint8_t>(rem % 60);
    return t;
}

uint16_t dos_date(const CivilTime& t) {
    // Example: 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 22639. Years before 1980 give year field
    // 0, and years past 2107 are held at 127.
    const int64_t year = t.year < 1980 ? 0 : std::min<int64_t>(t.year - 1980, 127);
    return static_cast<uint16_t>(year << 9 | (t.month & 15u) << 5 | (t.day & 31u));
}

uint16_t dos_time(const CivilTime& t) {
    // Seconds are stored halved: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 28079, so an odd second
    // reads back one lower.
    return static_cast<uint16_t>((t.hour & 31u) << 11 | (t.minute & 63u) << 5 | ((t.second / 2) & 31u));
}

std::optional<std::vector<uint8_t>> read_tail(const Vfs& vfs, std::string_view p, uint64_t n) {
    const VfsTarget t = resolve(vfs, p);
    try {
        // A directory or a not-found target gives nothing.
        if (t.kind == TargetKind::DiscFile) {
            if (!vfs.disc) return std::nullopt;
            const uint64_t size = t.entry.size;
            // Example: a 1000-byte file with n = 4 reads bytes 996 to 999; an n above the size
            // returns the whole file.
            const uint64_t m = std::min(n, size);
            // The check comes before allocating, so neither a large n nor a corrupt size can ask
            // for more than kMaxTail; a failed allocation within that bound is caught below.
            if (m > kMaxTail) return std::nullopt;
            std::vector<uint8_t> bytes(m);
            if (!disc::read_extent_into(*vfs.disc, t.entry.extent, size - m, bytes)) return std::nullopt;
            return bytes;
        }
        if (t.kind == TargetKind::HostFile) {
            std::error_code ec;
            const uintmax_t size = fs::file_size(t.host, ec);
            if (ec) return std::nullopt;
            const uint64_t m = std::min<uint64_t>(n, size);
            if (m > kMaxTail) return std::nullopt;
            return read_host_range(t.host, size - m, m);
        }
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> archive_entry_names(const Vfs& vfs, std::string_view p) {
    const auto trailer = read_tail(vfs, p, 4);
    if (!trailer || trailer->size() != 4) return std::nullopt;
    // The last four bytes are a little-endian 32-bit count. Example: bytes 00 10 00 00 give d =
    // 4096, so the next read takes the last 4100 bytes, trailer included.
    const uint32_t d = uint32_t{(*trailer)[0]} | uint32_t{(*trailer)[1]} << 8 | uint32_t{(*trailer)[2]} << 16 |
                       uint32_t{(*trailer)[3]} << 24;
    // The sum is formed in 64 bits, so d = FFFFFFFFh does not wrap; read_tail then refuses it as
    // more than kMaxTail.
    const auto tail = read_tail(vfs, p, uint64_t{d} + 4);
    if (!tail) return std::nullopt;
    auto names = dat::entry_names(*tail);
    if (!names) return std::nullopt;
    return std::move(*names);
}

std::expected<std::vector<uint8_t>, std::string> read_game_file(const Vfs& vfs, std::string_view path) {
    if (vfs.installed) {
        fs::path p = *vfs.installed;
        bool climbs = false;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find_first_of("\\/", start);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view part = path.substr(start, end - start);
            // Any ".." refuses the path, even one that would stay inside the folder, before the
            // link check below runs.
            if (part == "..") climbs = true;
            if (!part.empty() && part != ".") p /= disc::path_from_utf8(part);
            start = end + 1;
        }
        const auto root_final = platform::final_path(*vfs.installed);
        const auto leads = platform::final_path(p);
        // A path with no final path is not refused here; opening it then fails and reports the
        // system error.
        if (climbs || (leads && (!root_final || !platform::path_within(*leads, *root_final)))) {
            return std::unexpected(fmt::format("{}: outside the game folder", disc::path_text(p)));
        }
        // errno is cleared first, so errno_text gives its generic text when the stream sets no
        // error.
        errno = 0;
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::unexpected(fmt::format("{}: {}", disc::path_text(p), errno_text(errno)));
        std::vector<uint8_t> bytes;
        char buffer[65536];
        while (in) {
            in.read(buffer, sizeof buffer);
            bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        }
        // The loop ends on eof or on an error; only a read that reached eof without a bad stream
        // counts as complete.
        if (in.bad() || !in.eof()) return std::unexpected(fmt::format("{}: {}", disc::path_text(p), errno_text(errno)));
        return bytes;
    }
    // A mounted disc always has its file system (mount_disc says why it has none).
    if (!vfs.iso) return std::unexpected(std::string("no game folder or ISO 9660 file system is mounted"));
    // The path is searched from the disc's root as given, without looking at the C: drive folder.
    auto entry = iso9660::find_path(*vfs.iso, path);
    if (!entry) return std::unexpected(disc::fmt_error(entry.error()));
    // A lookup error returns the disc error's text, while an entry that is simply absent gives the
    // "not found on the disc" message.
    if (!*entry) return std::unexpected(fmt::format("{} not found on the disc", path));
    auto bytes = iso9660::read_file(*vfs.iso, **entry);
    if (!bytes) return std::unexpected(disc::fmt_error(bytes.error()));
    return std::move(*bytes);
}

}  // namespace qv::vfs
