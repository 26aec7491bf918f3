// Fuzz target: guest path bytes through dos_path, resolve, list_dir, read_tail and
// writable_path over a small C: drive folder and installed folder. Whatever the bytes, a path
// text is well formed, every host path named lies inside its folder, and nothing appears
// outside them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "driver.hpp"
#include "files.hpp"
#include "dos/vfs.hpp"

namespace {

namespace fs = std::filesystem;

// Aborts instead of returning an error, so the fuzzer records any broken property as a crash on
// that input.
void check(bool ok) {
    if (!ok) std::abort();
}

// Parent folders are created first so a fixture file can sit at any depth. The stream is a
// temporary, so the file is written and closed before the next call.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The fixture is built once and shared by every input. It holds an outside folder with one file
// and two directory links leading to it: one from the C: drive folder and one from the installed
// folder. c_final and game_final are the resolved roots that every containment check compares
// against.
struct Fixture {
    fs::path root;
    fs::path c, game, outside;
    fs::path c_final, game_final;
    qv::vfs::Vfs vfs;

    Fixture() {
        // The folder name mixes std::rand() with the object's address, so separate fuzz processes
        // are less likely to share one tree.
        root = fs::temp_directory_path() / ("qv-vfs-fuzz-" + std::to_string(std::rand()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        c = root / "c";
        game = root / "game";
        outside = root / "outside";
        write(outside / "SECRET.TXT", "secret");
        write(game / "START0" / "TOMBRIX.EXE", "exe");
        write(game / "CONFIG" / "X.CFG", "cfg");
        write(c / "QV" / "SAVE" / "A.SAV", "save");
        fs::create_directory_symlink(outside, c / "QV" / "LINK");
        fs::create_directory_symlink(outside, game / "LINK2");
        // Mounting happens after the links exist, so the mounted view already contains both ways
        // out.
        auto mounted = qv::vfs::mount_folder(game, c);
        check(mounted.has_value());
        vfs = std::move(*mounted);
        // Resolved only after mounting, because the C: drive folder may not exist before
        // mount_folder fills it. Both dereferences assume final_path succeeds.
        c_final = *qv::platform::final_path(c);
        game_final = *qv::platform::final_path(game);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    // A function-local static: built on the first input and removed by its destructor when the
    // process exits.
    static Fixture f;
    return f;
}

// The starting inputs cover relative names, mixed case and separators, ".." climbs, names through
// a link, a device name, stray colons, a long-path prefix and a bare drive.
void seeds(std::vector<std::vector<uint8_t>>& out) {
    for (std::string_view s : {"C:\\QV\\START0\\TOMBRIX.EXE", "foo.txt", "..\\..\\X", "C:\\QV\\LINK\\SECRET.TXT",
                               "c:/qv/./save//a.sav", "D:..\\X", "C:\\QV\\NUL", "C:\\QV\\A:B", "\\\\?\\C:\\X",
                               "C:\\QV\\LINK2\\NEW.TXT", "C:\\QV\\CONFIG\\NEW\\X.CFG", "Z:"}) {
        out.emplace_back(s.begin(), s.end());
    }
}

qv::fuzz::Seeds seed_maker(seeds);

// The path is resolved through links before the comparison. A text that looks inside but whose
// link leads out therefore fails, and so does a path that cannot be resolved.
bool inside(const fs::path& p, const fs::path& root_final) {
    auto f = qv::platform::final_path(p);
    return f && qv::platform::path_within(*f, root_final);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& fx = fixture();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto path = qv::vfs::dos_path(fx.vfs, bytes);
    if (!path) {
        // Error 3 is the only failure dos_path may report here; any other code aborts.
        check(path.error() == 3);
        return 0;
    }
    const std::string& p = *path;
    // A path text: a drive letter, ":\" and components with neither "." nor ".." nor empty ones.
    check(p.size() >= 3 && p[0] >= 'A' && p[0] <= 'Z' && p[1] == ':' && p[2] == '\\');
    check(p.find(':', 2) == std::string::npos && p.find('/') == std::string::npos);
    check(p.size() == 3 || p.back() != '\\');
    check(p.find("\\\\") == std::string::npos);
    // Walks each component between backslashes, starting after "X:\". The walk ends when start
    // passes the last character, so a trailing separator would already have failed the earlier
    // check.
    for (size_t start = 3; start < p.size();) {
        size_t end = p.find('\\', start);
        if (end == std::string::npos) end = p.size();
        const std::string_view part(p.data() + start, end - start);
        check(part != "." && part != "..");
        // Bytes 0x80 and above pass as unsigned, so non-ASCII text may appear, but no ASCII
        // lower-case letter or control character may.
        for (char ch : part) check(static_cast<unsigned char>(ch) >= 0x20 && !(ch >= 'a' && ch <= 'z'));
        start = end + 1;
    }
    const auto target = qv::vfs::resolve(fx.vfs, p);
    // Only host targets are checked. Each must resolve inside the folder of the side it came from:
    // the C: drive folder or the installed folder.
    if (target.kind == qv::vfs::TargetKind::HostFile || target.kind == qv::vfs::TargetKind::HostDirectory) {
        check(inside(target.host, target.in_c_drive ? fx.c_final : fx.game_final));
    }
    (void)qv::vfs::list_dir(fx.vfs, p);
    (void)qv::vfs::read_tail(fx.vfs, p, 16);
    // The copy flag follows the parity of the input length, so one corpus exercises both modes.
    if (auto w = qv::vfs::writable_path(fx.vfs, p, size % 2 == 0)) {
        // Inside the C: drive folder, by its text and by where its deepest present part leads.
        check(qv::platform::path_within(*w, fx.vfs.c_drive));
        fs::path present = *w;
        while (!qv::platform::entry_exists(present)) present = present.parent_path();
        check(inside(present, fx.c_final));
    }
    // Nothing new outside.
    size_t outside_entries = 0;
    // Only SECRET.TXT may be in outside. A second entry means some call created something by
    // following a link.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fx.outside)) ++outside_entries;
    check(outside_entries == 1);
    return 0;
}
