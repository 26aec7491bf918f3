/*
 * Tests qv::vfs in three groups. The pure path functions (dos_path, split_path, is_dos_name, date
 * packing) run on an unmounted Vfs. The mount tests run once on an installed folder and once on an
 * ISO image built by xorriso from the same tree. A third group checks that both mounts answer
 * alike and that hostile paths and links leading outside are refused. The mount suite shares one
 * GameTree, and every TearDown compares a snapshot and an image hash to prove the game's copy was
 * never changed.
 */
#include "dos/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dat.hpp"
#include "disc_test.hpp"
#include "sha256.hpp"
#include "testing.hpp"

namespace qv::vfs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Goes through sys_seconds and file_clock::from_sys so a Unix time pins the same instant whatever
// epoch the file clock uses. For example, 946684800 gives 2000-01-01 00:00:00 UTC.
void set_mtime(const fs::path& p, int64_t unix_seconds) {
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// A DAT archive with the given entries stored as they are.
Bytes dat_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The archive is laid out as all contents back to back, then one fixed-size record per entry,
    // then the directory's length in bytes as a 4-byte little-endian trailer.
    Bytes out;
    Bytes directory;
    for (const auto& [name, contents] : entries) {
        const auto offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), contents.begin(), contents.end());
        Bytes record(dat::kRecordSize, 0);
        // The name is padded with zero bytes to kNameSize, and longer names are cut. Every byte,
        // padding included, is XORed with kNameScramble.
        for (size_t i = 0; i < dat::kNameSize; ++i) {
            const uint8_t c = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
            record[i] = c ^ dat::kNameScramble;
        }
        // Stores v little-endian in four bytes of the record, starting at at.
        auto put = [&](size_t at, uint32_t v) {
            for (int k = 0; k < 4; ++k) record[at + k] = static_cast<uint8_t>(v >> (8 * k));
        };
        // The record holds the contents' offset at 16, their size at both 20 and 24, and zero at
        // 28. With entries of 11 and 12 bytes, the second offset is 11.
        put(16, offset);
        put(20, static_cast<uint32_t>(contents.size()));
        put(24, static_cast<uint32_t>(contents.size()));
        put(28, 0);
        directory.insert(directory.end(), record.begin(), record.end());
    }
    out.insert(out.end(), directory.begin(), directory.end());
    // The trailer is the directory's length only; a reader has to step back that far from the
    // trailer to find the records.
    const auto d = static_cast<uint32_t>(directory.size());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(d >> (8 * k)));
    return out;
}

// Everything under a folder, links not followed: relative path -> what it is and holds.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Walks the whole tree. Each entry's description and time go into a map keyed by relative
    // path, so two snapshots compare equal only if nothing was added, removed, rewritten or
    // re-dated.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        // symlink_status does not follow links, so a link is recorded as its target text rather
        // than as whatever it points at.
        const auto st = fs::symlink_status(p);
        std::string what;
        if (fs::is_symlink(st)) {
            what = "link " + fs::read_symlink(p).string();
        } else if (fs::is_directory(st)) {
            what = "dir";
        } else {
            const auto bytes = testing::read_file(p);
            what = fmt::format("file {} {}", bytes.size(), sha256::to_hex(sha256::digest(bytes)));
        }
        // Links get time 0 because last_write_time follows the link, and a dangling one, as in the
        // safety test, would throw.
        const auto mtime = fs::is_symlink(st) ? 0 : fs::last_write_time(p).time_since_epoch().count();
        // generic_string keeps forward slashes, so keys look the same on every host.
        out[fs::relative(p, root).generic_string()] = fmt::format("{} @{}", what, mtime);
    }
    return out;
}

// ---- Pure path functions ----

Vfs unmounted() { return Vfs{}; }

TEST(VfsPathTest, DosPathTable) {
    struct Case {
        std::string input;
        std::string expected;  // empty: error 3
    };
    // An unmounted Vfs has current drive C: with current directory \QV, as the first case shows
    // ("foo.txt" gives C:\QV\FOO.TXT). Letters are upper-cased, and "." and empty components are
    // dropped.
    const Case cases[] = {
        {"foo.txt", "C:\\QV\\FOO.TXT"},
        {"c:/qv/./save//a.sav", "C:\\QV\\SAVE\\A.SAV"},
        {"C:", "C:\\QV"},
        {"C:\\", "C:\\"},
        {"\\", "C:\\"},
        {"C:\\QV\\", "C:\\QV"},
        {"D:X", "D:\\X"},
        {"D:\\START0\\..\\X", "D:\\X"},
        {"..\\DATA\\A.DAT", "C:\\DATA\\A.DAT"},
        {"save\\..\\..\\b", "C:\\B"},
        {"z:\\", "Z:\\"},
        {"C:\\QV\\*.*", "C:\\QV\\*.*"},  // wildcards stay for find-first; never a host name
        // ".." at a root stays at the root.
        {"D:..\\X", "D:\\X"},
        {"C:\\..", "C:\\"},
        {"..\\..\\..\\etc\\passwd", "C:\\ETC\\PASSWD"},
        {"C:\\QV\\..\\..\\OUTSIDE\\SECRET.TXT", "C:\\OUTSIDE\\SECRET.TXT"},
        // The longest path text DOS keeps, and one character more.
        {"C:\\" + std::string(kMaxPathText - 3, 'A'), "C:\\" + std::string(kMaxPathText - 3, 'A')},
        {"C:\\" + std::string(kMaxPathText - 2, 'A'), ""},
        {"C:\\QV\\..\\" + std::string(kMaxPathText - 3, 'A'), "C:\\" + std::string(kMaxPathText - 3, 'A')},
        // A colon anywhere but after the drive letter, control characters, a drive that is no
        // letter.
        {"C:\\QV\\A:B", ""},
        {"C:\\QV\\FILE.TXT:STREAM", ""},
        {"\\\\?\\C:\\X", ""},
        {"C:\\QV\\A\x01" "B", ""},
        {"C:\\QV\\A\tB", ""},
        {"C:\\QV\\A\x7F", ""},
        {"1:\\X", ""},
        {"::\\X", ""},
    };
    // The three length cases show the limit: kMaxPathText characters in all are kept and one more
    // is error 3. The limit applies after ".." is folded, since the input of the third case is
    // longer than the text it keeps.
    Vfs v = unmounted();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto r = dos_path(v, c.input);
        if (c.expected.empty()) {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error(), kPathNotFound);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.expected);
        }
    }
    // The bytes form reads UTF-8 with invalid sequences replaced.
    const Bytes bad = {'a', 0xFF, '.', 't', 'x', 't'};
    // The byte 0xFF becomes U+FFFD, whose UTF-8 is EF BF BD, and the ASCII letters around it are
    // still upper-cased.
    EXPECT_EQ(dos_path(v, bad).value(), "C:\\QV\\A\xEF\xBF\xBD.TXT");
    // Another drive and directory.
    v.current_drive = kDriveD;
    v.current_dirs[kDriveD] = "\\START0";
    EXPECT_EQ(dos_path(v, std::string_view("tombrix.exe")).value(), "D:\\START0\\TOMBRIX.EXE");
    EXPECT_EQ(dos_path(v, std::string_view("c:x")).value(), "C:\\QV\\X");
}

TEST(VfsPathTest, SplitPathTable) {
    // split_path gives a drive index (A 0, C 2, D 3) and the rest of the text without leading or
    // trailing backslashes. A doubled trailing backslash is dropped too.
    const std::pair<std::string_view, SplitPath> cases[] = {
        {"C:\\QV\\SAVE\\GAME1.SAV", {2, "QV\\SAVE\\GAME1.SAV"}},
        {"C:\\", {2, ""}},
        {"D:\\START0\\\\", {3, "START0"}},
        {"A:", {0, ""}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split_path(text), expected) << text;
}

TEST(VfsPathTest, DosNameTable) {
    // Only upper-case 8.3 names pass: up to 8 characters, an optional dot and up to 3 more, from
    // the allowed punctuation. Names that merely begin like a device (CONS, COMA, LPT10, NULL.DAT,
    // COM.TXT) pass. Device names are refused with or without an extension, as are lower case,
    // spaces, control bytes and non-ASCII.
    for (std::string_view good : {"A", "TOMBRIX.EXE", "12345678.123", "A$B.~1", "CONFIG", "X.Y", "!#$%&'()",
                                  "-@^_`{}~", "CONS", "COMA", "LPT10", "NULL.DAT", "COM.TXT"}) {
        EXPECT_TRUE(is_dos_name(good)) << good;
    }
    for (std::string_view bad :
         {"", ".", "..", "...", "123456789", "A.1234", "A.", ".A", "A..B", "A.B.C", "A B", "A ", " A", "A:B", "A<B",
          "A>B", "A\"B", "A|B", "A?B", "A*B", "A/B", "A\\B", "a", "Tombrix.exe", "A+B", "A,B", "A;B", "A=B", "A[B",
          "A]B", "A\x7F", "A\x01", "\xC3\x89T\xC3\x89", "\xEF\xBF\xBD", "NUL", "NUL.TXT", "CON", "AUX", "PRN",
          "PRN.X", "COM1", "COM9.DAT", "COM0", "LPT1", "LPT9.DAT", "CLOCK$", "CONIN$", "CONOUT$.X"}) {
        EXPECT_FALSE(is_dos_name(bad)) << bad;
    }
}

TEST(VfsPathTest, CivilFromUnixTable) {
    // The cases cover the Unix epoch, negative seconds, the last second before 1980, the leap day
    // of 2000, 2100 as a non-leap year (February 28 is followed by March 1) and a date in 1900.
    const std::pair<int64_t, CivilTime> cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {315532799, {1979, 12, 31, 23, 59, 59}},
        {315532800, {1980, 1, 1, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {1234567890, {2009, 2, 13, 23, 31, 30}},
        {4107542399, {2100, 2, 28, 23, 59, 59}},
        {4107542400, {2100, 3, 1, 0, 0, 0}},
        {-2208988800, {1900, 1, 1, 0, 0, 0}},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(civil_from_unix(seconds), expected) << seconds;
}

TEST(VfsPathTest, DosDateAndTime) {
    // The DOS date is (year-1980)*512 + month*32 + day: 17*512 + 10*32 + 24 = 9048 = 0x2358. The
    // DOS time is hour*2048 + minute*32 + second/2, so 10:00:00 gives 0x5000 and 59 seconds stores
    // 29.
    EXPECT_EQ(dos_date({1997, 10, 24, 0, 0, 0}), 0x2358);
    EXPECT_EQ(dos_time({1997, 10, 24, 10, 0, 0}), 0x5000);
    EXPECT_EQ(dos_time({2000, 1, 1, 23, 59, 59}), 23 * 2048 + 59 * 32 + 29);
    // The year field is clamped to 0..127 without touching the other fields. For 2300, month 1 and
    // day 1 still read 32 + 1.
    EXPECT_EQ(dos_date({1979, 12, 31, 0, 0, 0}), 12 * 32 + 31);  // year field 0
    EXPECT_EQ(dos_date({2107, 12, 31, 0, 0, 0}), 127 * 512 + 12 * 32 + 31);
    EXPECT_EQ(dos_date({2300, 1, 1, 0, 0, 0}), 127 * 512 + 32 + 1);  // no spill into other fields
}

TEST(VfsPathTest, AnUnmountedVfsNamesNothingAndWritesNothing) {
    Vfs v = unmounted();
    EXPECT_FALSE(resolve(v, "C:\\").found());
    EXPECT_FALSE(resolve(v, "C:\\QV\\TOMBRIX.EXE").found());
    // An unmounted Vfs refuses writes with kAccessDenied, not kPathNotFound.
    EXPECT_EQ(writable_path(v, "C:\\QV\\X.DAT", true).error(), kAccessDenied);
    EXPECT_TRUE(list_dir(v, "C:\\QV").empty());
    EXPECT_FALSE(installed_path(v, "X").has_value());
}

// ---- The game's copy: an installed folder and an ISO image made from the same tree ----

enum class Mount { Folder, Disc };

// Built once per suite. It holds the game's folder, an ISO image of it when xorriso is present,
// and the snapshot and image hash that later tests compare against.
struct GameTree {
    testing::TempDir dir;
    fs::path folder;
    fs::path iso;
    bool have_iso = false;
    std::map<std::string, std::string> folder_before;
    std::string iso_before;

    GameTree() {
        folder = dir / "game";
        const auto file = [&](const std::string& rel, const Bytes& bytes) {
            testing::write_file(folder / rel, bytes);
            // Each file's time depends on the length of its relative path, so files get distinct
            // dates. "CONFIG/DEFCTRL.CFG" has 18 characters, which gives the 946684800 + 18*3601
            // checked in the listing test.
            set_mtime(folder / rel, 946684800 + static_cast<int64_t>(rel.size()) * 3601);  // 2000-01-01 + some hours
        };
        file("TOMBRIX.EXE", bytes_of("MZ top-level executable"));
        file("START0/TOMBRIX.EXE", bytes_of("MZ executable on the CD"));
        file("CONFIG/X.CFG", bytes_of("the game's X.CFG"));
        file("CONFIG/DEFCTRL.CFG", testing::pattern_bytes(1496, 7));
        file("NEW/ONLY.TXT", bytes_of("only in the game's copy"));
        file("TEN.BIN", bytes_of("0123456789"));
        file("TAIL.BIN", testing::pattern_bytes(5000, 11));
        file("DATA/TRACKS.DAT", dat_archive({{"CAR.PCX", "car picture"}, {"ROAD.TEX", "road texture"}}));
        file("DATA/NOTDAT.BIN", bytes_of("\xFF\xFF\xFF\x7F"));
        // Folder times are set after their files are written, because writing inside a folder
        // changes its time.
        for (const char* d : {"START0", "CONFIG", "NEW", "DATA"}) set_mtime(folder / d, 946684800);
        iso = dir / "game.iso";
        if (testing::have_tool("xorriso")) {
            // Run with TZ=UTC so the dates recorded in the image agree with the folder's, which
            // FolderAndDiscAgree relies on.
            auto made = testing::run("TZ=UTC xorriso -as mkisofs -quiet -V BRAKMOOR -o " + testing::shell_quote(iso.string()) +
                                     " " + testing::shell_quote(folder.string()) + " 2>/dev/null");
            // If the image cannot be made, have_iso stays false and Disc tests fail in SetUp
            // rather than being skipped.
            have_iso = made.status == 0;
        }
        folder_before = snapshot(folder);
        if (have_iso) iso_before = sha256::to_hex(sha256::digest(testing::read_file(iso)));
    }
};

class VfsMountTest : public ::testing::TestWithParam<Mount> {
protected:
    // Both parameters belong to one suite, so the Folder and Disc runs share one tree and one
    // image.
    static void SetUpTestSuite() { tree_ = std::make_unique<GameTree>(); }
    static void TearDownTestSuite() { tree_.reset(); }

    // Every test gets a fresh C: drive folder inside its own TempDir, so files written by one test
    // never appear in another.
    void SetUp() override {
        if (GetParam() == Mount::Disc) {
            ASSERT_TRUE(tree_->have_iso) << "xorriso could not make the game's disc image: run scripts/setup";
        }
        c = dir / "c";
        auto v = mount(GetParam(), c);
        ASSERT_TRUE(v.has_value()) << v.error();
        vfs = std::move(*v);
    }
    // Runs after every test, whatever it wrote through the Vfs.
    void TearDown() override {
        // Whatever the test did, the game's copy is as it was.
        EXPECT_EQ(snapshot(tree_->folder), tree_->folder_before);
        if (tree_->have_iso) {
            EXPECT_EQ(sha256::to_hex(sha256::digest(testing::read_file(tree_->iso))), tree_->iso_before);
        }
    }

    // A Folder mount takes the installed folder directly. A Disc mount opens the image, hands it
    // over as shared_ptr, and turns an open error into text so both branches return the same type.
    static std::expected<Vfs, std::string> mount(Mount m, const fs::path& c_drive) {
        if (m == Mount::Folder) return mount_folder(tree_->folder, c_drive);
        auto image = disc::open_image(tree_->iso);
        if (!image) return std::unexpected(disc::fmt_error(image.error()));
        return mount_disc(std::make_shared<disc::DiscImage>(std::move(*image)), c_drive);
    }

    static std::unique_ptr<GameTree> tree_;
    testing::TempDir dir;
    fs::path c;
    Vfs vfs;
};
std::unique_ptr<GameTree> VfsMountTest::tree_;

INSTANTIATE_TEST_SUITE_P(Mounts, VfsMountTest, ::testing::Values(Mount::Folder, Mount::Disc),
                         [](const auto& info) { return info.param == Mount::Folder ? "Folder" : "Disc"; });

std::string file_text(const Vfs& v, std::string_view p) {
    // Reads up to 1 MiB from the end, which is every file here in full. A failed read becomes
    // "<nothing>" so mismatches show plainly.
    auto tail = read_tail(v, p, 1u << 20);
    return tail ? text_of(*tail) : std::string("<nothing>");
}

TEST_P(VfsMountTest, StartsWithTheQvFolderAndTheCurrentDirectories) {
    EXPECT_TRUE(fs::is_directory(c / "QV"));
    EXPECT_EQ(vfs.current_drive, kDriveC);
    // Only drive C: starts in \QV; every other drive starts at its root.
    for (size_t d = 0; d < kDrives; ++d) EXPECT_EQ(vfs.current_dirs[d], d == kDriveC ? "\\QV" : "\\") << d;
    // A Folder mount sets installed and no disc; a Disc mount sets the disc and no installed
    // folder.
    EXPECT_EQ(vfs.has_disc_fs(), GetParam() == Mount::Disc);
    EXPECT_EQ(vfs.disc != nullptr, GetParam() == Mount::Disc);
    EXPECT_EQ(vfs.installed.has_value(), GetParam() == Mount::Folder);
}

TEST_P(VfsMountTest, ResolvesTheCDriveFolderFirstThenTheGamesCopy) {
    // A file in the C: drive folder hides the game's file of the same name. It also makes CONFIG a
    // folder of the C: drive folder.
    testing::write_file(c / "QV" / "CONFIG" / "X.CFG", std::string("mine"));
    testing::write_file(c / "OTHER" / "FILE", std::string("other"));

    auto x = resolve(vfs, "C:\\QV\\CONFIG\\X.CFG");
    EXPECT_EQ(x.kind, TargetKind::HostFile);
    EXPECT_TRUE(x.in_c_drive);
    EXPECT_EQ(x.host, c / "QV" / "CONFIG" / "X.CFG");
    EXPECT_EQ(file_text(vfs, "C:\\QV\\CONFIG\\X.CFG"), "mine");

    const bool disc = GetParam() == Mount::Disc;
    struct Case {
        std::string_view path;
        TargetKind kind;
    };
    // The game's copy gives host kinds when mounted from a folder and disc kinds when mounted from
    // an image. Anything found in the C: drive folder is always a host kind.
    const TargetKind file = disc ? TargetKind::DiscFile : TargetKind::HostFile;
    const TargetKind folder = disc ? TargetKind::DiscDirectory : TargetKind::HostDirectory;
    const Case cases[] = {
        {"C:\\QV\\START0\\TOMBRIX.EXE", file},
        {"C:\\QV\\TOMBRIX.EXE", file},
        {"C:\\QV\\CONFIG\\DEFCTRL.CFG", file},
        {"C:\\QV\\NEW", folder},
        {"C:\\QV\\CONFIG", TargetKind::HostDirectory},  // present in the C: drive folder
        {"C:\\QV", TargetKind::HostDirectory},
        {"C:\\", TargetKind::HostDirectory},
        {"C:\\OTHER\\FILE", TargetKind::HostFile},
        {"C:\\OTHER\\NONE", TargetKind::NotFound},
        {"C:\\NOPE\\FILE", TargetKind::NotFound},
        {"C:\\TOMBRIX.EXE", TargetKind::NotFound},  // the game's copy shows only under C:\QV
        {"C:\\QV\\START0\\NONE.EXE", TargetKind::NotFound},
        {"C:\\QV\\TEN.BIN\\X", TargetKind::NotFound},
        {"D:\\START0\\TOMBRIX.EXE", disc ? TargetKind::DiscFile : TargetKind::NotFound},
        {"D:\\", disc ? TargetKind::DiscDirectory : TargetKind::NotFound},
        {"D:\\ANY", TargetKind::NotFound},
        {"E:\\START0\\TOMBRIX.EXE", TargetKind::NotFound},
        {"A:\\", TargetKind::NotFound},
    };
    for (const auto& cs : cases) {
        auto t = resolve(vfs, cs.path);
        EXPECT_EQ(t.kind, cs.kind) << cs.path;
        if (t.kind == TargetKind::HostFile || t.kind == TargetKind::HostDirectory) {
            // in_c_drive must be true for host hits outside C:\QV\..., including C:\QV itself, and
            // for CONFIG. Other host hits under C:\QV come from the installed folder.
            EXPECT_EQ(t.in_c_drive, !cs.path.starts_with("C:\\QV\\") || cs.path == "C:\\QV\\CONFIG") << cs.path;
        }
    }
    EXPECT_EQ(file_text(vfs, "C:\\QV\\START0\\TOMBRIX.EXE"), "MZ executable on the CD");
    // Texts made elsewhere may come in lower case.
    EXPECT_EQ(resolve(vfs, "c:\\qv\\ten.bin").kind, file);
    EXPECT_EQ(resolve(vfs, "c:\\qv\\config\\x.cfg").host, c / "QV" / "CONFIG" / "X.CFG");
    // Two entries: the C: drive folder's X.CFG, which replaces the game's, and the game's
    // DEFCTRL.CFG.
    EXPECT_EQ(list_dir(vfs, "c:\\qv\\config").size(), 2u);
    EXPECT_EQ(file_text(vfs, "C:\\QV\\TOMBRIX.EXE"), "MZ top-level executable");
    if (disc) {
        // 23 is the length of "MZ executable on the CD".
        EXPECT_EQ(resolve(vfs, "D:\\START0\\TOMBRIX.EXE").entry.size, 23u);
        EXPECT_EQ(file_text(vfs, "D:\\TEN.BIN"), "0123456789");
    }
}

TEST_P(VfsMountTest, WritingCreatesTheGamesFoldersInTheCDriveFolder) {
    // NEW exists only in the game's copy: its folder appears in the C: drive folder.
    auto h = writable_path(vfs, "C:\\QV\\NEW\\FILE.DAT", false);
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ(*h, c / "QV" / "NEW" / "FILE.DAT");
    EXPECT_TRUE(fs::is_directory(c / "QV" / "NEW"));
    EXPECT_FALSE(fs::exists(*h));  // the caller creates the file
    // A folder nowhere, or below one that is nowhere: path not found, nothing created.
    EXPECT_EQ(writable_path(vfs, "C:\\QV\\NOWHERE\\FILE.DAT", false).error(), kPathNotFound);
    EXPECT_EQ(writable_path(vfs, "C:\\QV\\NEW\\DEEPER\\FILE.DAT", false).error(), kPathNotFound);
    EXPECT_FALSE(fs::exists(c / "QV" / "NOWHERE"));
    EXPECT_FALSE(fs::exists(c / "QV" / "NEW" / "DEEPER"));
    // Through a file: path not found.
    EXPECT_EQ(writable_path(vfs, "C:\\QV\\TEN.BIN\\X", false).error(), kPathNotFound);
    // Other drives are read-only; so is the drive root itself.
    EXPECT_EQ(writable_path(vfs, "D:\\TEN.BIN", true).error(), kAccessDenied);
    EXPECT_EQ(writable_path(vfs, "E:\\X", false).error(), kAccessDenied);
    EXPECT_EQ(writable_path(vfs, "C:\\", false).error(), kAccessDenied);
    // Without the copy flag nothing is copied.
    auto plain = writable_path(vfs, "C:\\QV\\TEN.BIN", false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(fs::exists(*plain));
    // The top of the C: drive is the game's too.
    auto top = writable_path(vfs, "C:\\SAVE.DAT", true);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(*top, c / "SAVE.DAT");
    // A folder that exists already is handed back as it is (for removing it).
    EXPECT_EQ(writable_path(vfs, "C:\\QV\\NEW", false).value(), c / "QV" / "NEW");
}

TEST_P(VfsMountTest, OpeningForWritingCopiesTheGamesFileWhichThenHidesIt) {
    // With the copy flag the game's file is copied whole into the C: drive folder, and no .qvtmp
    // file is left behind.
    auto h = writable_path(vfs, "C:\\QV\\CONFIG\\DEFCTRL.CFG", true);
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ(*h, c / "QV" / "CONFIG" / "DEFCTRL.CFG");
    EXPECT_EQ(testing::read_file(*h), testing::pattern_bytes(1496, 7));
    EXPECT_FALSE(fs::exists(c / "QV" / "CONFIG" / "DEFCTRL.CFG.qvtmp"));
    // The copy is writable even when the game's file is not.
    testing::write_file(*h, std::string("changed"));
    auto t = resolve(vfs, "C:\\QV\\CONFIG\\DEFCTRL.CFG");
    EXPECT_EQ(t.kind, TargetKind::HostFile);
    EXPECT_TRUE(t.in_c_drive);
    EXPECT_EQ(file_text(vfs, "C:\\QV\\CONFIG\\DEFCTRL.CFG"), "changed");
    // A second open for writing keeps the changed copy.
    ASSERT_TRUE(writable_path(vfs, "C:\\QV\\CONFIG\\DEFCTRL.CFG", true).has_value());
    EXPECT_EQ(file_text(vfs, "C:\\QV\\CONFIG\\DEFCTRL.CFG"), "changed");
    // The listing shows the name once, with the copy's size.
    int seen = 0;
    for (const auto& e : list_dir(vfs, "C:\\QV\\CONFIG")) {
        if (e.name != "DEFCTRL.CFG") continue;
        ++seen;
        // 7 is the length of "changed"; the game's 1496-byte entry must not appear as well.
        EXPECT_EQ(e.size, 7u);
    }
    EXPECT_EQ(seen, 1);
    // A file at the top of the copy and a sector-crossing one copy whole too.
    auto tail = writable_path(vfs, "C:\\QV\\TAIL.BIN", true);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(testing::read_file(*tail), testing::pattern_bytes(5000, 11));
}

TEST_P(VfsMountTest, ListingsHoldEachNameOnceWithTheCDriveFoldersSizeAndDate) {
    testing::write_file(c / "QV" / "CONFIG" / "X.CFG", std::string("mine, longer"));
    set_mtime(c / "QV" / "CONFIG" / "X.CFG", 1234567890);  // 2009-02-13 23:31:30
    testing::write_file(c / "QV" / "CONFIG" / "MINE.SAV", std::string("saved"));
    // Names the guest could not open stay out of listings.
    testing::write_file(c / "QV" / "CONFIG" / "a long name.txt", std::string("x"));
    testing::write_file(c / "QV" / "CONFIG" / "X.CFG.qvtmp", std::string("x"));

    const auto entries = list_dir(vfs, "C:\\QV\\CONFIG");
    std::map<std::string, DirListEntry> by_name;
    for (const auto& e : entries) EXPECT_TRUE(by_name.emplace(e.name, e).second) << e.name;
    // Three names: the replaced X.CFG, MINE.SAV and the game's DEFCTRL.CFG. The long name and the
    // .qvtmp file are absent.
    EXPECT_EQ(by_name.size(), 3u);
    ASSERT_TRUE(by_name.contains("X.CFG"));
    EXPECT_EQ(by_name["X.CFG"].size, 12u);
    // 2009-02-13 23:31:30 gives a date of 29*512 + 2*32 + 13 and a time of 23*2048 + 31*32 + 15,
    // since 30 seconds are stored as 15.
    EXPECT_EQ(by_name["X.CFG"].date, (2009 - 1980) * 512 + 2 * 32 + 13);
    EXPECT_EQ(by_name["X.CFG"].time, 23 * 2048 + 31 * 32 + 15);
    EXPECT_EQ(by_name["X.CFG"].read_only, 0);
    EXPECT_TRUE(by_name.contains("MINE.SAV"));
    ASSERT_TRUE(by_name.contains("DEFCTRL.CFG"));
    EXPECT_EQ(by_name["DEFCTRL.CFG"].size, 1496u);
    // The game's own entry carries its own date (2000-01-01 plus 18 x 3601 s).
    const CivilTime t = civil_from_unix(946684800 + 18 * 3601);
    EXPECT_EQ(by_name["DEFCTRL.CFG"].date, dos_date(t));
    EXPECT_EQ(by_name["DEFCTRL.CFG"].time, dos_time(t));
    // The C: drive folder's entries come first.
    EXPECT_EQ(entries[0].name, "MINE.SAV");
    EXPECT_EQ(entries[1].name, "X.CFG");

    std::set<std::string> top;
    for (const auto& e : list_dir(vfs, "C:\\QV")) {
        EXPECT_TRUE(top.insert(e.name).second) << e.name;
        // In this tree only folders have names without a dot, so the directory flag must follow
        // that.
        EXPECT_EQ(e.directory, e.name.find('.') == std::string::npos ? 1 : 0) << e.name;
        EXPECT_NE(e.name, ".");
        EXPECT_NE(e.name, "..");
    }
    EXPECT_EQ(top, (std::set<std::string>{"CONFIG", "DATA", "NEW", "START0", "TAIL.BIN", "TEN.BIN", "TOMBRIX.EXE"}));

    // D: lists the disc, read-only; it is empty without one.
    const auto d = list_dir(vfs, "D:\\");
    if (GetParam() == Mount::Disc) {
        // The disc root holds the same seven names as C:\QV, each marked read-only.
        ASSERT_EQ(d.size(), 7u);
        for (const auto& e : d) EXPECT_EQ(e.read_only, 1) << e.name;
    } else {
        EXPECT_TRUE(d.empty());
    }
    EXPECT_TRUE(list_dir(vfs, "C:\\QV\\NOWHERE").empty());
    EXPECT_TRUE(list_dir(vfs, "C:\\QV\\TEN.BIN").empty());
    EXPECT_TRUE(list_dir(vfs, "E:\\").empty());
}

TEST_P(VfsMountTest, ReadTailAndArchiveNames) {
    EXPECT_EQ(file_text(vfs, "C:\\QV\\TEN.BIN"), "0123456789");
    // read_tail returns the last n bytes, the whole file when n is larger, and nothing for n = 0.
    // Folders and missing files give no value.
    EXPECT_EQ(text_of(read_tail(vfs, "C:\\QV\\TEN.BIN", 4).value()), "6789");
    EXPECT_EQ(text_of(read_tail(vfs, "C:\\QV\\TEN.BIN", 100).value()), "0123456789");
    EXPECT_TRUE(read_tail(vfs, "C:\\QV\\TEN.BIN", 0).value().empty());
    // Across a sector boundary of the disc.
    const Bytes tail = testing::pattern_bytes(5000, 11);
    EXPECT_EQ(read_tail(vfs, "C:\\QV\\TAIL.BIN", 3000).value(), Bytes(tail.end() - 3000, tail.end()));
    EXPECT_FALSE(read_tail(vfs, "C:\\QV\\NONE.BIN", 4).has_value());
    EXPECT_FALSE(read_tail(vfs, "C:\\QV\\CONFIG", 4).has_value());

    EXPECT_EQ(archive_entry_names(vfs, "C:\\QV\\DATA\\TRACKS.DAT").value(),
              (std::vector<std::string>{"CAR.PCX", "ROAD.TEX"}));
    // The last four bytes read little-endian as 0x7FFFFFFF, a directory far longer than the 4-byte
    // file, so the archive is refused.
    EXPECT_FALSE(archive_entry_names(vfs, "C:\\QV\\DATA\\NOTDAT.BIN").has_value());  // directory size too big
    EXPECT_FALSE(archive_entry_names(vfs, "C:\\QV\\DATA\\NONE.DAT").has_value());
    EXPECT_FALSE(archive_entry_names(vfs, "C:\\QV\\DATA").has_value());
}

TEST_P(VfsMountTest, ReadsTheGamesOwnFilesPastTheCDriveFolder) {
    // read_game_file goes straight to the installed folder or the disc, so this file in the C:
    // drive folder must not be read.
    testing::write_file(c / "QV" / "TOMBRIX.EXE", std::string("not the game"));
    if (GetParam() == Mount::Folder) {
        EXPECT_EQ(text_of(read_game_file(vfs, "TOMBRIX.EXE").value()), "MZ top-level executable");
        EXPECT_EQ(read_game_file(vfs, "GONE.EXE").error(),
                  fmt::format("{}: No such file or directory", (tree_->folder / "GONE.EXE").string()));
        // ".." is refused before reading, with a message naming the joined path.
        EXPECT_EQ(read_game_file(vfs, "..\\game.iso").error(),
                  fmt::format("{}: outside the game folder", (tree_->folder / ".." / "game.iso").string()));
    } else {
        EXPECT_EQ(text_of(read_game_file(vfs, "START0\\TOMBRIX.EXE").value()), "MZ executable on the CD");
        EXPECT_EQ(read_game_file(vfs, "START1\\TOMBRIX.EXE").error(), "START1\\TOMBRIX.EXE not found on the disc");
    }
}

// The same operations on the installed folder and on the disc give the same answers.
TEST(VfsSameAnswersTest, FolderAndDiscAgree) {
    GameTree tree;
    ASSERT_TRUE(tree.have_iso) << "xorriso could not make the game's disc image: run scripts/setup";
    testing::TempDir dir;
    auto folder = mount_folder(tree.folder, dir / "c1");
    auto image = disc::open_image(tree.iso);
    ASSERT_TRUE(image.has_value());
    auto disc = mount_disc(std::make_shared<disc::DiscImage>(std::move(*image)), dir / "c2");
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(disc.has_value());
    for (const fs::path& c : {dir / "c1", dir / "c2"}) {
        testing::write_file(c / "QV" / "CONFIG" / "X.CFG", std::string("mine"));
        // Both C: drive folders get the same file and the same times, so any difference in the
        // summaries comes from the mount itself.
        for (const fs::path& p : {c / "QV" / "CONFIG" / "X.CFG", c / "QV" / "CONFIG", c / "QV"}) set_mtime(p, 1000000000);
    }

    auto summary = [](const Vfs& v, std::string_view p) {
        const VfsTarget t = resolve(v, p);
        // The summary joins the kind, whether the hit is in the C: drive folder, a hash of up to
        // 64 tail bytes and every listing entry. Folder and disc must produce the same text.
        std::string s = t.found() ? (t.is_directory() ? "dir" : "file") : "none";
        s += t.in_c_drive ? " c" : "";
        if (auto tail = read_tail(v, p, 64)) s += " " + sha256::to_hex(sha256::digest(*tail));
        for (const auto& e : list_dir(v, p)) {
            // Folders have no size of their own on the host.
            s += fmt::format(" [{} {} {:04x} {:04x} {}]", e.name, e.directory ? 0 : e.size, e.date, e.time, e.directory);
        }
        return s;
    };
    for (std::string_view p : {"C:\\QV", "C:\\QV\\CONFIG", "C:\\QV\\CONFIG\\X.CFG", "C:\\QV\\CONFIG\\DEFCTRL.CFG",
                               "C:\\QV\\START0", "C:\\QV\\START0\\TOMBRIX.EXE", "C:\\QV\\TOMBRIX.EXE", "C:\\QV\\NEW",
                               "C:\\QV\\NEW\\ONLY.TXT", "C:\\QV\\DATA\\TRACKS.DAT", "C:\\QV\\NONE", "C:\\"}) {
        EXPECT_EQ(summary(*folder, p), summary(*disc, p)) << p;
    }
    for (std::string_view p : {"C:\\QV\\NEW\\A.SAV", "C:\\QV\\NOWHERE\\A.SAV", "C:\\QV\\CONFIG\\DEFCTRL.CFG",
                               "C:\\QV\\TEN.BIN", "C:\\QV\\CON", "D:\\X"}) {
        auto a = writable_path(*folder, p, true);
        auto b = writable_path(*disc, p, true);
        ASSERT_EQ(a.has_value(), b.has_value()) << p;
        if (a) {
            // Paths are compared relative to each C: drive root, since the roots differ.
            EXPECT_EQ(fs::relative(*a, dir / "c1"), fs::relative(*b, dir / "c2")) << p;
            EXPECT_EQ(fs::exists(*a), fs::exists(*b)) << p;
            if (fs::exists(*a) && fs::is_regular_file(*a)) {
                EXPECT_EQ(testing::read_file(*a), testing::read_file(*b)) << p;
            }
        } else {
            EXPECT_EQ(a.error(), b.error()) << p;
        }
    }
    EXPECT_EQ(snapshot(tree.folder), tree.folder_before);
    EXPECT_EQ(sha256::to_hex(sha256::digest(testing::read_file(tree.iso))), tree.iso_before);
}

// ---- Dates and sizes of the C: drive folder ----

TEST(VfsListingTest, OldDatesListWithYearZeroAndHugeFilesWithAllOnes) {
    testing::TempDir dir;
    testing::TempDir game;
    auto v = mount_folder(game.path(), dir / "c");
    ASSERT_TRUE(v.has_value());
    testing::write_file(dir / "c" / "OLD.TXT", std::string("old"));
    // 315489600 is 1979-12-31 12:00:00. The year field clamps to 0, giving date 12*32 + 31 and
    // time 12*2048.
    set_mtime(dir / "c" / "OLD.TXT", 315489600);  // 1979-12-31 12:00:00
    testing::write_file(dir / "c" / "OLDER.TXT", std::string("older"));
    // Times before 1970 list as 1970-01-01 00:00:00: date 1*32 + 1, time 0.
    set_mtime(dir / "c" / "OLDER.TXT", -86400 * 400);  // 1968: counts as 1970-01-01 00:00:00
    testing::write_file(dir / "c" / "HUGE.BIN", std::string());
    std::error_code ec;
    // 5 GiB + 7 does not fit in 32 bits, so the listing shows 0xFFFFFFFF.
    fs::resize_file(dir / "c" / "HUGE.BIN", (uintmax_t{5} << 30) + 7, ec);  // sparse on the host
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(fs::file_size(dir / "c" / "HUGE.BIN"), (uintmax_t{5} << 30) + 7);

    std::map<std::string, DirListEntry> by_name;
    for (const auto& e : list_dir(*v, "C:\\")) by_name[e.name] = e;
    EXPECT_EQ(by_name["OLD.TXT"].date, 12 * 32 + 31);
    EXPECT_EQ(by_name["OLD.TXT"].time, 12 * 2048);
    EXPECT_EQ(by_name["OLDER.TXT"].date, 1 * 32 + 1);
    EXPECT_EQ(by_name["OLDER.TXT"].time, 0);
    EXPECT_EQ(by_name["HUGE.BIN"].size, 0xFFFFFFFFu);
    EXPECT_EQ(by_name["QV"].directory, 1);
    // Its tail still reads.
    EXPECT_EQ(read_tail(*v, "C:\\HUGE.BIN", 4).value(), Bytes(4, 0));
}

TEST(VfsDiscTest, TailsOfFilesRecordedAtTheEndOfTheSectorNumbersDoNotWrap) {
    // WRAP.BIN is recorded at LBA FFFFFFF0h with 128 KiB: its tail lies at sector
    // 1_0000_002Fh, which no disc has (not sector 2Fh of this 64-sector disc).
    testing::TempDir dir;
    // A 64-sector image built by hand: TEN.BIN data at sector 40, the root directory at 18 and the
    // volume descriptor at 16.
    disctest::IsoBuilder b(64);
    b.put_file(40, bytes_of("0123456789"));
    const uint32_t root = b.put_records(18, {disctest::dir_record(disctest::self_name(), 18, 2048, true),
                                             disctest::dir_record(disctest::parent_name(), 18, 2048, true),
                                             disctest::dir_record("TEN.BIN;1", 40, 10, false),
                                             disctest::dir_record("WRAP.BIN;1", 0xFFFFFFF0u, 0x20000, false)});
    b.put_pvd(16, disctest::dir_record(disctest::self_name(), 18, root, true));
    testing::write_file(dir / "d.iso", b.bytes);
    auto image = disc::open_image(dir / "d.iso");
    ASSERT_TRUE(image);
    auto v = mount_disc(std::make_shared<disc::DiscImage>(std::move(*image)), dir / "c");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(text_of(read_tail(*v, "D:\\TEN.BIN", 4).value()), "6789");
    // WRAP.BIN must give no value rather than bytes from a low sector. TEN.BIN shows that reading
    // works otherwise.
    EXPECT_FALSE(read_tail(*v, "D:\\WRAP.BIN", 4).has_value());
}

TEST(VfsMountErrorsTest, MountFailuresNameThePath) {
    testing::TempDir dir;
    testing::write_file(dir / "file", std::string("x"));
    EXPECT_EQ(mount_folder(dir / "file", dir / "c").error(), fmt::format("{} is not a folder", (dir / "file").string()));
    EXPECT_EQ(mount_folder(dir / "missing", dir / "c").error(),
              fmt::format("{} is not a folder", (dir / "missing").string()));
    // The C: drive folder would sit under a regular file, so creating its QV folder fails, and the
    // message starts with that path.
    auto blocked = mount_folder(dir.path(), dir / "file" / "c");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with(fmt::format("cannot create {}: ", (dir / "file" / "c" / "QV").string())))
        << blocked.error();
}

// ---- Hostile paths: each refused, and nothing on the host touched ----

TEST(VfsSafetyTest, HostilePathsAreRefusedAndTouchNothing) {
    testing::TempDir dir;
    const fs::path c = dir / "c";
    const fs::path game = dir / "game";
    const fs::path outside = dir / "outside";
    testing::write_file(outside / "SECRET.TXT", std::string("secret"));
    testing::write_file(game / "TEN.BIN", std::string("0123456789"));
    auto mounted = mount_folder(game, c);
    ASSERT_TRUE(mounted.has_value());
    const Vfs& v = *mounted;
    // Links that lead out of the C: drive folder and out of the installed folder.
    fs::create_directory_symlink(outside, c / "QV" / "LINK");
    fs::create_symlink(outside / "SECRET.TXT", c / "QV" / "FILE.LNK");
    fs::create_symlink(outside / "NEW.DAT", c / "QV" / "DANGLE.DAT");  // its target does not exist
    fs::create_directory_symlink(outside, game / "ESCAPE");
    fs::create_symlink(outside / "SECRET.TXT", game / "SECRET.TXT");
    // A link that stays inside is fine.
    fs::create_symlink(game / "TEN.BIN", game / "TEN.LNK");

    struct Case {
        std::string_view path;
        // A dos_error of 0 means dos_path succeeds and the other functions are then tried.
        int dos_error;     // error of dos_path, or 0 when it makes a path text
        // A write_error of -1 means writable_path succeeds.
        int write_error;   // error of writable_path with copying
    };
    const Case cases[] = {
        // ".." at a root stays there: these name C:\OUTSIDE\SECRET.TXT, C:\ETC\PASSWD and D:\X.
        {"C:\\QV\\..\\..\\OUTSIDE\\SECRET.TXT", 0, 3},
        {"..\\..\\..\\..\\..\\..\\etc\\passwd", 0, 3},
        {"D:\\..\\X", 0, 5},
        {"C:\\QV\\A:B", 3, 0},
        {"C:\\QV\\TEN.BIN:STREAM", 3, 0},
        {"\\\\?\\C:\\X", 3, 0},
        {"C:\\QV\\A\x01.TXT", 3, 0},
        {"C:\\QV\\CON", 0, 5},
        {"C:\\QV\\NUL.TXT", 0, 5},
        {"C:\\QV\\AUX", 0, 5},
        {"C:\\QV\\PRN.DAT", 0, 5},
        {"C:\\QV\\COM1", 0, 5},
        {"C:\\QV\\LPT9.X", 0, 5},
        {"C:\\QV\\CONOUT$", 0, 5},
        {"C:\\QV\\NUL\\X.TXT", 0, 3},
        {"C:\\QV\\FOO.", 0, 3},
        {"C:\\QV\\FOO ", 0, 3},
        {"C:\\QV\\ FOO", 0, 3},
        {"C:\\QV\\...", 0, 3},
        {"C:\\QV\\...\\X", 0, 3},
        {"C:\\QV\\A<B", 0, 3},
        {"C:\\QV\\A>B", 0, 3},
        {"C:\\QV\\A\"B", 0, 3},
        {"C:\\QV\\A|B", 0, 3},
        {"C:\\QV\\A?B", 0, 3},
        {"C:\\QV\\*.*", 0, 3},
        {"C:\\QV\\\xC3\x89T\xC3\x89.TXT", 0, 3},
        {"C:\\QV\\\xFF.TXT", 0, 3},
        {"C:\\QV\\LONGNAME123.TXT", 0, 3},
        {"C:\\QV\\A.B.C", 0, 3},
        {"C:\\QV\\LINK\\SECRET.TXT", 0, 5},
        {"C:\\QV\\LINK\\NEW\\X.TXT", 0, 5},
        {"C:\\QV\\LINK", 0, 5},
        {"C:\\QV\\FILE.LNK", 0, 5},
        {"C:\\QV\\DANGLE.DAT", 0, 5},
        {"C:\\QV\\ESCAPE\\SECRET.TXT", 0, 3},
        {"C:\\QV\\ESCAPE\\X.SAV", 0, 3},
        {"C:\\QV\\SECRET.TXT", 0, -1},  // a link of the game's copy: absent there, so the write is a fresh file
        {"E:\\X.TXT", 0, 5},
    };
    // Everything under the test folder before: the C: drive folder, the game and outside.
    const auto before = snapshot(dir.path());
    // Every path text that dos_path accepts must be refused by each reading function as well.
    for (const auto& cs : cases) {
        SCOPED_TRACE(std::string(cs.path));
        auto p = dos_path(v, cs.path);
        if (cs.dos_error != 0) {
            ASSERT_FALSE(p.has_value()) << *p;
            EXPECT_EQ(p.error(), cs.dos_error);
            continue;
        }
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(resolve(v, *p).found());
        EXPECT_TRUE(list_dir(v, *p).empty());
        EXPECT_FALSE(read_tail(v, *p, 100).has_value());
        EXPECT_FALSE(archive_entry_names(v, *p).has_value());
        auto w = writable_path(v, *p, true);
        if (cs.write_error > 0) {
            ASSERT_FALSE(w.has_value()) << w->string();
            EXPECT_EQ(w.error(), cs.write_error);
        } else {
            ASSERT_TRUE(w.has_value());
            EXPECT_EQ(*w, c / "QV" / "SECRET.TXT");
        }
    }
    // Nothing under the test folder changed, links included, and the dangling link's target was
    // not created.
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(fs::exists(outside / "NEW.DAT"));
    // installed_path refuses a name through a link leading out of the installed folder, and a ".."
    // climb.
    EXPECT_FALSE(installed_path(v, "ESCAPE\\CON").has_value());
    EXPECT_FALSE(installed_path(v, "..\\X").has_value());

    // Listings leave out what leads outside; links that stay inside are followed.
    std::set<std::string> qv;
    for (const auto& e : list_dir(v, "C:\\QV")) qv.insert(e.name);
    // Links leading outside are left out of the listing, and the plain C:\QV entries merge with
    // the game's copy.
    EXPECT_EQ(qv, (std::set<std::string>{"TEN.BIN", "TEN.LNK"}));
    EXPECT_EQ(text_of(read_tail(v, "C:\\QV\\TEN.LNK", 4).value()), "6789");
    // Copying a file of the game's copy that is a link inside it works.
    auto copied = writable_path(v, "C:\\QV\\TEN.LNK", true);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(text_of(testing::read_file(*copied)), "0123456789");
    // The copy is a plain file with the target's contents, not a link.
    EXPECT_FALSE(fs::is_symlink(*copied));
    EXPECT_EQ(text_of(testing::read_file(outside / "SECRET.TXT")), "secret");
}

// A C: drive folder reached through a link is fine: only where paths lead from it counts.
TEST(VfsSafetyTest, TheCDriveFolderMayItselfBeALink) {
    testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "c");
    fs::create_directories(dir / "game");
    auto v = mount_folder(dir / "game", dir / "c");
    ASSERT_TRUE(v.has_value());
    auto w = writable_path(*v, "C:\\QV\\SAVE\\A.SAV", false);
    // SAVE exists neither in the C: drive folder nor in the empty game folder, so its parent is
    // not found.
    EXPECT_EQ(w.error(), kPathNotFound);
    w = writable_path(*v, "C:\\QV\\A.SAV", false);
    ASSERT_TRUE(w.has_value());
    testing::write_file(*w, std::string("saved"));
    // The file lands in the link's target folder.
    EXPECT_TRUE(fs::exists(dir / "real" / "QV" / "A.SAV"));
    EXPECT_EQ(resolve(*v, "C:\\QV\\A.SAV").kind, TargetKind::HostFile);
}

}  // namespace
}  // namespace qv::vfs
