/*
 * Tests for locating the game's copy. Helpers build game archives, DOS/4GW programs and game
 * trees, and turn the trees into CD images with xorriso and sox. The tests then drive
 * check_version, the language detection, probe_folder and locate, and compare exact results, log
 * lines and messages. The Locate fixture's context accepts only kGoodExe's digest and collects
 * INFO lines in `log`. FakeLocator wraps a real StartupLocator, so probing and its memo are the
 * real ones, while the window's answers are scripted and the questions, errors and warnings are
 * recorded. Each test that builds images calls SetUpTools first and returns at once when a tool is
 * missing.
 */
#include "locate.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dat.hpp"
#include "disc.hpp"
#include "disc_test.hpp"
#include "iso9660.hpp"
#include "sha256.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A game archive of stored entries: data, 32-byte records (scrambled name, offset, stored
// size, unpacked size, flags), the directory's size.
Bytes archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The data starts after the four-byte "DAT0" tag, so the first entry's offset is 4. The
    // 32-byte records collect in `dir`, which is appended after all the data.
    Bytes data{'D', 'A', 'T', '0'}, dir;
    // Writes v little-endian, lowest byte first; 0x20 becomes 20 00 00 00.
    const auto u32 = [](Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const auto& [name, contents] : entries) {
        // The name takes 16 bytes, zero-padded, each byte XORed with dat::kNameScramble; a name
        // longer than 16 characters is cut to its first 16.
        for (size_t i = 0; i < 16; ++i)
            dir.push_back(static_cast<uint8_t>((i < name.size() ? name[i] : 0) ^ dat::kNameScramble));
        u32(dir, static_cast<uint32_t>(data.size()));
        // Stored and unpacked sizes are equal and the flags are 0, so every entry is kept
        // unpacked.
        u32(dir, static_cast<uint32_t>(contents.size()));
        u32(dir, static_cast<uint32_t>(contents.size()));
        u32(dir, 0);
        data.insert(data.end(), contents.begin(), contents.end());
    }
    data.insert(data.end(), dir.begin(), dir.end());
    // The archive ends with the directory's size in bytes; two entries give 64.
    u32(data, static_cast<uint32_t>(dir.size()));
    return data;
}

// count_words skips the "* menu texts" line and trims "  Championship ", and the English words
// left here are enough for language_of to say English.
const std::string kEnglishStrings = "* menu texts\nMAIN MENU\n  Championship \nLOADING...\nSAVE\n";
// Three Italian menu words, which the Language tests count as {3, 0}; 3 is above 2, so this text
// alone makes the archive Italian.
const std::string kItalianGame = "MENU PRINCIPALE\nCAMPIONATO\nSALVA\n";

// Little-endian stores into bytes that already exist. put16 keeps only v's low 16 bits, and put32
// writes v as two such halves.
void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// A DOS/4GW program, whole: an MZ header (a new-format header pointing at the LE header at
// 0x40), then the LE header, one object of two 4096-byte pages, its page map, a fixup page table
// with one 32-bit offset fixup on page 1, and the pages (the second holding 100 bytes).
Bytes le_program() {
    // The table offsets are relative to the LE header at h. object_table 0xB0, page_map 0xC8 (one
    // 24-byte object record), fixup_pages 0xD0 (two 4-byte page entries), fixup_records 0xDC
    // (three 4-byte entries). data is absolute: 0x40 + 0xDC + 7 bytes of records = 0x123.
    constexpr uint32_t h = 0x40, object_table = 0xB0, page_map = object_table + 24, fixup_pages = page_map + 8,
                       fixup_records = fixup_pages + 12, data = h + fixup_records + 7;
    // 0x123 + 4096 + 100 = 4487 bytes: the headers and tables, one full page and the 100-byte last
    // page, so the program is exactly as long as its headers say.
    Bytes b(data + 4096 + 100, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put16(b, 0x02, 0x40);  // the MZ program: one page of 0x40 bytes, its header
    put16(b, 0x04, 1);
    // 4 paragraphs of 16 bytes make a 0x40-byte header, the same size as the whole MZ program
    // above, so the stub holds nothing after its header.
    put16(b, 0x08, 4);      // header paragraphs
    put16(b, 0x18, 0x40);   // relocation table offset: a new-format header
    // The offset of the LE header, which the relocation offset 0x40 written just above marks as a
    // new-format header.
    put32(b, 0x3C, h);
    b[h] = 'L';
    b[h + 1] = 'E';
    put16(b, h + 0x08, 2);  // 80386
    put16(b, h + 0x0A, 1);  // OS/2 (as DOS/4GW writes it)
    put32(b, h + 0x14, 2);  // pages
    put32(b, h + 0x18, 1);  // entry: object 1, offset 0
    // A page size of 4096 with 100 bytes on the last page: two pages take 4096 + 100 bytes,
    // exactly what b holds after data.
    put32(b, h + 0x28, 4096);
    put32(b, h + 0x2C, 100);  // bytes on the last page
    // These fields are offsets from the LE header, unlike data at 0x80, which the arithmetic in
    // CheckVersion treats as absolute.
    put32(b, h + 0x40, object_table);
    put32(b, h + 0x44, 1);
    put32(b, h + 0x48, page_map);
    put32(b, h + 0x68, fixup_pages);
    put32(b, h + 0x6C, fixup_records);
    put32(b, h + 0x80, data);
    put32(b, h + 0x94, 1);
    put32(b, h + object_table + 0, 8192);     // virtual size
    put32(b, h + object_table + 4, 0x10000);  // base
    put32(b, h + object_table + 8, 0x2045);   // readable, executable, 32-bit
    put32(b, h + object_table + 12, 1);       // first page
    put32(b, h + object_table + 16, 2);       // page count
    // The page map holds one four-byte entry per page; these bytes name pages 1 and 2.
    b[h + page_map + 2] = 1;
    b[h + page_map + 6] = 2;
    // The fixup page table has pages + 1 entries (0, 7, 7). Page 1's records span bytes 0 to 7 of
    // the record table, and page 2's span is empty.
    put32(b, h + fixup_pages + 4, 7);  // page 1: one record of 7 bytes; page 2: none
    put32(b, h + fixup_pages + 8, 7);
    b[h + fixup_records] = 0x07;  // offset 32 at 0x10 of object 1, target object 1 offset 0x20
    put16(b, h + fixup_records + 2, 0x10);
    b[h + fixup_records + 4] = 1;
    put16(b, h + fixup_records + 5, 0x20);
    // Fills the pages with i * 7 cut to a byte, so the pages are not all zeros.
    for (size_t i = data; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Takes the bytes by value and keeps the first `size`. Every caller passes a size below the
// length, so nothing is zero-extended.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

// Not a real program: check_version accepts it because its digest is the only one
// context.supported accepts, whatever the bytes hold.
const Bytes kGoodExe = bytes_of("MZ a supported build of the game");
// A whole, well-formed LE program whose digest is not supported, so probes name it as a version
// the program does not know.
const Bytes kOtherExe = le_program();

class Locate : public ::testing::Test {
protected:
    // Only `supported` and `info` are set, so a probe's "game ...: ..." line lands in `log` too,
    // and tests read it with log.back().
    void SetUp() override {
        context.supported = [](std::string_view digest) {
            return digest == sha256::to_hex(sha256::digest(kGoodExe));
        };
        context.info = [this](const std::string& line) { log.push_back(line); };
    }
    // Creates the missing parent folders first, so callers can write files deep in a new tree.
    static void file(const fs::path& p, const Bytes& bytes) {
        fs::create_directories(p.parent_path());
        testing::write_file(p, bytes);
    }
    // The game's tree as the CD holds it (START0\TOMBRIX.EXE) or as DOS installs it (TOMBRIX.EXE).
    fs::path tree(const std::string& name, bool cd, const Bytes& exe = kGoodExe,
                  const Bytes& local = archive({{"STRINGS.TXT", kEnglishStrings}})) {
        // Any earlier tree of that name is removed first, so each tree holds only what this call
        // writes.
        const fs::path t = dir / "trees" / name;
        fs::remove_all(t);
        file(cd ? t / "START0" / "TOMBRIX.EXE" : t / "TOMBRIX.EXE", exe);
        // An empty `local` leaves DATA\LOCAL.DAT out altogether, which the "no archive" cases
        // need; by default the archive makes the game English.
        if (!local.empty()) file(t / "DATA" / "LOCAL.DAT", local);
        // The installed-game check names a missing GFX folder ("dos: no GFX"), so each tree
        // carries one with a file.
        fs::create_directories(t / "GFX");
        file(t / "GFX" / "LOGO.PCX", bytes_of("pcx"));
        return t;
    }
    fs::path iso(const fs::path& out, const fs::path& from) {
        fs::create_directories(out.parent_path());
        // Maps the whole folder to the image's root, with xorriso's output discarded; the folder's
        // paths become the image's paths.
        auto r = testing::run("xorriso -outdev " + testing::shell_quote(out.string()) + " -map " +
                              testing::shell_quote(from.string()) + " / -commit >" + testing::null_device() + " 2>&1");
        // EXPECT, not ASSERT, because the helper returns a value; a failing xorriso still yields
        // the path and a failed test.
        EXPECT_EQ(r.status, 0);
        return out;
    }
    // A CUE sheet with the data track as a 2048-byte-sector file and `tracks` audio tracks made by sox.
    fs::path cue(const fs::path& out, const fs::path& from, int tracks) {
        // The data file is named after the sheet: Game.CUE gives Game-data.bin beside it.
        const fs::path data = out.parent_path() / (out.stem().string() + "-data.bin");
        if (!from.empty()) iso(data, from);
        std::string sheet;
        int number = 1;
        // With a data folder the data file is track 01 and the audio starts at 02; an empty `from`
        // makes an audio-only sheet whose first audio track is 01.
        if (!from.empty())
            sheet += fmt::format("FILE \"{}\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n",
                                 data.filename().string());
        for (int i = 0; i < tracks; ++i) {
            const std::string music = fmt::format("{}-music{}.bin", out.stem().string(), i);
            // One second of 44.1 kHz 16-bit stereo raw audio; each track gets its own pitch (440,
            // 550, 660 Hz ...).
            auto r = testing::run(fmt::format("sox -n -r 44100 -c 2 -b 16 -e signed -t raw {} synth 1 sine {}",
                                              testing::shell_quote((out.parent_path() / music).string()),
                                              440 + 110 * i));
            EXPECT_EQ(r.status, 0);
            sheet += fmt::format("FILE \"{}\" BINARY\n  TRACK {:02} AUDIO\n    INDEX 01 00:00:00\n", music,
                                 from.empty() ? number : number + 1);
            ++number;
        }
        testing::write_file(out, sheet);
        return out;
    }
    // An MDS descriptor and its MDF: the data track as raw 2352-byte sectors, then one audio
    // track made by sox.
    fs::path mds(const fs::path& out, const fs::path& from) {
        // The ISO is only an intermediate for iso_to_raw and is deleted once its raw sectors are
        // in memory.
        const fs::path data_iso = out.parent_path() / "data.tmp.iso";
        iso(data_iso, from);
        std::vector<uint8_t> mdf = disctest::iso_to_raw(testing::read_file(data_iso));
        fs::remove(data_iso);
        // The data track's length in raw sectors, which sets where the audio track starts in the
        // descriptor.
        const uint32_t data_sectors = static_cast<uint32_t>(mdf.size() / disctest::kRaw);
        const fs::path music = out.parent_path() / "music.raw";
        EXPECT_EQ(testing::run("sox -n -r 44100 -c 2 -b 16 -e signed -t raw " + testing::shell_quote(music.string()) +
                               " synth 1 sine 330").status, 0);
        const auto audio = testing::read_file(music);
        fs::remove(music);
        mdf.insert(mdf.end(), audio.begin(), audio.end());
        fs::path mdf_path = out;
        mdf_path.replace_extension(".mdf");
        testing::write_file(mdf_path, mdf);
        // The second track's last field, data_sectors * kRaw, is its byte offset in the MDF:
        // exactly where the audio was appended after the data.
        testing::write_file(out, disctest::make_mds({{{0xAA, 1, 2352, 0, 0},
                                                      {0xA9, 2, 2352, data_sectors + 150, uint64_t(data_sectors) * disctest::kRaw}}}));
        return out;
    }
    void SetUpTools() {
        // FAIL() only returns from this helper, so each test checks HasFatalFailure() right after
        // the call and returns.
        for (const char* tool : {"xorriso", "sox"})
            if (const auto missing = testing::missing_tool(tool)) FAIL() << *missing;
    }
    // What an image's file system says of itself: the sectors it has (volume), one past the highest
    // it needs (sectors_needed), and each named file's first sector and one past its last.
    struct Measured {
        uint64_t needed = 0, volume = 0;
        std::vector<std::pair<uint64_t, uint64_t>> files;
    };
    // Takes an out-parameter because ASSERT_* returns from a void function only. Callers wrap it
    // in ASSERT_NO_FATAL_FAILURE so a failure here stops the test.
    static void measure(const fs::path& image, std::initializer_list<const char*> names, Measured& out) {
        auto d = disc::open_image(image);
        ASSERT_TRUE(d);
        auto iso = iso9660::open(*d);
        ASSERT_TRUE(iso);
        out.needed = iso9660::sectors_needed(*iso).value_or(0);
        out.volume = iso->volume_sectors;
        for (const char* name : names) {
            auto e = iso9660::find_path(*iso, name);
            ASSERT_TRUE(e && *e) << name;
            // Rounds the file's size up to whole 2048-byte sectors: a 4487-byte executable at
            // extent 30 gives (30, 33).
            out.files.emplace_back((*e)->extent, (*e)->extent + ((*e)->size + 2047) / 2048);
        }
    }

    testing::TempDir dir;
    ProbeContext context;
    std::vector<std::string> log;
};

// nest(top, 2) is top/level1/level2; depth 0 is top itself.
fs::path nest(const fs::path& top, int depth) {
    fs::path p = top;
    for (int i = 0; i < depth; ++i) p /= fmt::format("level{}", i + 1);
    return p;
}

// Every kind of copy is found at depths 0 to 2 below the probed folder and missed at 3 and 4, so
// the three levels searched are the top folder and the two below it.
TEST_F(Locate, KindsOfCopyAtDepthsZeroToFour) {
    SetUpTools();
    // SetUpTools' FAIL is fatal, but only inside the helper, so the test body must return by
    // itself.
    if (HasFatalFailure()) return;
    const fs::path cd = tree("cd", true), dos = tree("dos", false);
    struct Kind {
        const char* name;
        std::function<fs::path(const fs::path& folder)> make;  // returns the location's path
        std::string description;
        bool music;
    };
    const std::vector<Kind> kinds = {
        {"iso", [&](const fs::path& f) { return iso(f / "game.iso", cd); }, "English CD image, no music tracks", false},
        {"cue", [&](const fs::path& f) { return cue(f / "Game.CUE", cd, 2); }, "English CD image, 2 music tracks", true},
        {"mds", [&](const fs::path& f) { return mds(f / "brakmoor.mds", cd); }, "English CD image, 1 music tracks", true},
        {"dos",
         [&](const fs::path& f) {
             fs::create_directories(f.parent_path());
             fs::copy(dos, f, fs::copy_options::recursive);
             return f;
         },
         "English DOS game (no CD music)", false},
    };
    for (const Kind& kind : kinds) {
        for (int depth = 0; depth <= 4; ++depth) {
            SCOPED_TRACE(fmt::format("{} at depth {}", kind.name, depth));
            const fs::path top = dir / fmt::format("{}{}", kind.name, depth);
            // The installed game is a folder itself: at depth d it lies d levels below the top.
            // An image lies in the folder `depth` levels down; an installed game is that folder.
            const fs::path made = kind.make(nest(top, depth));
            // The probe always starts at the top, never at the folder that holds the copy.
            const fs::path probed = top;
            Check c = probe_folder(probed, context);
            // Depth 2 is the deepest copy found; an image three folders down, or an installed game
            // that is itself at level 3, is not seen.
            if (depth <= 2) {
                ASSERT_TRUE(c) << c.error();
                EXPECT_EQ(c->path, made);
                EXPECT_EQ(c->description, kind.description);
                EXPECT_EQ(c->has_music, kind.music);
                EXPECT_EQ(c->language, Language::English);
                // The line names the folder probed first and the copy's own path last, e.g. "game
                // <top>: English CD image, no music tracks (<top>/game.iso)".
                EXPECT_EQ(log.back(), fmt::format("game {}: {} ({})", probed.string(), kind.description, made.string()));
            } else {
                ASSERT_FALSE(c);
                EXPECT_EQ(c.error(), no_game_message());
                EXPECT_EQ(log.back(), fmt::format("game {} cannot be used: {}", probed.string(), no_game_message()));
            }
        }
    }
}

// Which copy wins when a folder holds several, and which error a search with no winner returns.
TEST_F(Locate, ChoicesAmongMixedCandidates) {
    SetUpTools();
    if (HasFatalFailure()) return;
    const fs::path cd = tree("cd", true), dos = tree("dos", false), other = tree("other", true, kOtherExe);
    const std::string other_digest = sha256::to_hex(sha256::digest(kOtherExe));
    {
        SCOPED_TRACE("the image of a folder wins over its installed game");
        const fs::path f = dir / "both";
        // f is itself an installed game, and an image also lies in it; the image wins although
        // "zz.iso" would sort last.
        fs::copy(dos, f, fs::copy_options::recursive);
        const fs::path image = iso(f / "zz.iso", cd);
        Check c = probe_folder(f, context);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->path, image);
    }
    {
        SCOPED_TRACE("a bad a.cue, then a good b.iso");
        const fs::path f = dir / "two";
        // The a.cue holds an unknown build; its failure does not end the search, which goes on to
        // b.iso in the same folder.
        cue(f / "a.cue", other, 1);
        const fs::path good = iso(f / "b.iso", cd);
        Check c = probe_folder(f, context);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->path, good);
    }
    {
        SCOPED_TRACE("an unknown build: the first failure");
        const fs::path f = dir / "unknown";
        const fs::path bad = iso(f / "sub" / "x.iso", other);
        fs::create_directories(f / "sub" / "deeper" / "deepest");
        // sub/deeper/deepest/game is at level 4 of f, beyond the search, so only x.iso is a
        // candidate and its failure is the one reported, prefixed with the image's path.
        fs::copy(dos, f / "sub" / "deeper" / "deepest" / "game", fs::copy_options::recursive);  // level 4: not seen
        Check c = probe_folder(f, context);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), fmt::format("{}: START0\\TOMBRIX.EXE is a version of the game this program does not know "
                                         "(sha256 {})",
                                         bad.string(), other_digest));
    }
    {
        SCOPED_TRACE("an installed game two levels down, behind a decoy");
        const fs::path f = dir / "decoy";
        testing::write_file(f / "notes" / "readme.txt", std::string("hello"));
        // A folder named like an image is not read as one, and the notes folder without a game is
        // passed over on the way to b/c.
        fs::create_directories(f / "folder.iso");  // a folder with an image's name
        fs::create_directories(f / "b");
        fs::copy(dos, f / "b" / "c", fs::copy_options::recursive);
        Check c = probe_folder(f, context);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->path, f / "b" / "c");
    }
    {
        SCOPED_TRACE("only text files");
        const fs::path f = dir / "texts";
        fs::create_directories(f / "a");
        testing::write_file(f / "a" / "x.txt", std::string("x"));
        // TOMBRIX.TXT is not TOMBRIX.EXE, so nothing here is a candidate and the error is the
        // plain no_game_message().
        testing::write_file(f / "TOMBRIX.TXT", std::string("x"));
        Check c = probe_folder(f, context);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), no_game_message());
    }
}

// An installed game two levels down, behind a decoy and symbolic links out of the folder.
TEST_F(Locate, LinksOutOfTheFolderAreNotFollowed) {
    SetUpTools();
    if (HasFatalFailure()) return;
    const fs::path cd = tree("cd", true), dos = tree("dos", false);
    const fs::path f = dir / "decoys";
    fs::create_directories(f / "notes");
    std::error_code error;
    // The dangling link is made first because its failure tells whether this system can make links
    // at all.
    fs::create_symlink(dir / "nowhere.iso", f / "dangling.iso", error);  // leads nowhere
    // Windows makes links only with a privilege or in developer mode; MinGW's library and Wine
    // make none.
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    testing::write_file(f / "notes" / "readme.txt", std::string("hello"));
    fs::create_directories(f / "folder.iso");                // a folder with an image's name
    // The link leads to the folder holding the trees of cd and dos; if it were followed, copies
    // outside f could be found.
    fs::create_symlink(cd.parent_path(), f / "a-link-out");  // to the trees: not followed
    iso(dir / "outside.iso", cd);
    fs::create_symlink(dir / "outside.iso", f / "a-link-out.iso");  // an image outside: not read
    // A link back to f itself; following it would walk into f again.
    fs::create_symlink(f, f / "notes" / "loop");
    fs::create_directories(f / "b");
    fs::copy(dos, f / "b" / "c", fs::copy_options::recursive);
    // A link whose target lies inside f, which the header's rule (no link leading out of the
    // folder) leaves followable.
    fs::create_symlink(f / "b" / "c" / "GFX", f / "b" / "GFX-inside");  // inside: fine
    // Only b/c, reached without any link, may be found.
    Check c = probe_folder(f, context);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->path, f / "b" / "c");
}

TEST_F(Locate, MessagesOfTheChecks) {
    SetUpTools();
    if (HasFatalFailure()) return;
    const fs::path cd = tree("cd", true);
    const fs::path no_exe = dir / "trees" / "no-exe";
    fs::create_directories(no_exe / "DATA");
    testing::write_file(no_exe / "DATA" / "LOCAL.DAT", archive({}));
    const fs::path no_local = tree("no-local", true, kGoodExe, {});
    const fs::path bad_local = tree("bad-local", true, kGoodExe, bytes_of("xy"));
    const fs::path dos = tree("dos", false);
    const fs::path dos_no_gfx = tree("dos-no-gfx", false);
    fs::remove_all(dos_no_gfx / "GFX");
    const fs::path dos_no_data = tree("dos-no-data", false, kGoodExe, {});
    fs::remove_all(dos_no_data / "DATA");
    const fs::path dos_no_local = tree("dos-no-local", false);
    fs::remove(dos_no_local / "DATA" / "LOCAL.DAT");
    const fs::path dos_huge = tree("dos-huge", false);
    // 300 MiB is above kMaxArchiveBytes (256 MiB); the file is sparse, and the expected error
    // shows the size is refused before any read.
    fs::resize_file(dos_huge / "DATA" / "LOCAL.DAT", 300u << 20);  // sparse: never read
    const fs::path dos_other = tree("dos-other", false, kOtherExe);
    const fs::path dos_text = tree("dos-text", false, bytes_of("This is not a program.\r\n"));
    // Cut to 3000 of its 4487 bytes, inside the first page, so the headers say more than the file
    // holds.
    const fs::path dos_cut = tree("dos-cut", false, cut(kOtherExe, 3000));
    const fs::path text_file = dir / "game.bin";
    testing::write_file(text_file, std::string("not an image"));
    // An image whose executable's sectors were overwritten (with the bytes a disk is filled with).
    const fs::path overwritten = iso(dir / "overwritten.iso", tree("overwritten", true, kOtherExe));
    {
        auto d = disc::open_image(overwritten);
        ASSERT_TRUE(d);
        auto f = iso9660::open(*d);
        ASSERT_TRUE(f);
        auto exe = iso9660::find_path(*f, "START0/TOMBRIX.EXE");
        ASSERT_TRUE(exe && *exe);
        auto image = testing::read_file(overwritten);
        const size_t sectors = ((*exe)->size + 2047) / 2048;
        // The extent is a sector number; times 2048 it gives the byte offset of the executable's
        // first sector in the ISO file.
        std::fill_n(image.begin() + static_cast<ptrdiff_t>((*exe)->extent) * 2048, sectors * 2048, uint8_t{0xF6});
        testing::write_file(overwritten, image);
    }
    const fs::path cut = iso(dir / "cut.iso", cd);
    // 17 * 2048 + 100 bytes hold 17 whole sectors; the extra 100 bytes don't count, as "it holds
    // 17 sectors" in the expected error shows.
    fs::resize_file(cut, 17 * 2048 + 100);

    struct Case {
        std::string name;
        fs::path path;
        std::string error;
    };
    const std::string other = sha256::to_hex(sha256::digest(kOtherExe));
    const std::vector<Case> cases = {
        {"missing", dir / "missing", "it does not exist"},
        {"empty", fs::path(), "the path is empty"},
        {"not an image", text_file, "unsupported disc image type: " + text_file.string() + " (use .mds, .cue or .iso)"},
        {"no executable", iso(dir / "no-exe.iso", no_exe), "this is not a Brakmoor CD image"},
        {"no archive", iso(dir / "no-local.iso", no_local), "DATA\\LOCAL.DAT is not on this disc"},
        {"bad archive", iso(dir / "bad-local.iso", bad_local), "DATA\\LOCAL.DAT: archive too short"},
        {"audio only", cue(dir / "audio.cue", {}, 1), "no readable data track ("},
        {"cut image", cut,
         "the disc image " + cut.string() + " looks cut short: it holds 17 sectors, but its file system has "},
        {"dos: unknown build", dos_other,
         (dos_other).string() + ": TOMBRIX.EXE is a version of the game this program does not know (sha256 " + other +
             ")"},
        {"dos: a text file as TOMBRIX.EXE", dos_text,
         dos_text.string() + ": TOMBRIX.EXE is not the game's executable (it is not a DOS/4GW program)"},
        {"dos: TOMBRIX.EXE cut short", dos_cut,
         dos_cut.string() + fmt::format(": TOMBRIX.EXE is damaged (cut short): it holds 3000 bytes, but its own headers "
                                        "say it has {}",
                                        kOtherExe.size())},
        {"image: the executable overwritten", overwritten,
         "START0\\TOMBRIX.EXE is not the game's executable (it is not a DOS/4GW program)"},
        {"dos: no GFX", dos_no_gfx, dos_no_gfx.string() + ": the GFX folder is missing next to TOMBRIX.EXE"},
        {"dos: no DATA", dos_no_data, dos_no_data.string() + ": the DATA folder is missing next to TOMBRIX.EXE"},
        {"dos: no LOCAL.DAT", dos_no_local, dos_no_local.string() + ": DATA\\LOCAL.DAT: No such file or directory"},
        {"dos: huge LOCAL.DAT", dos_huge, dos_huge.string() + ": DATA\\LOCAL.DAT is larger than 256 MiB"},
    };
    // Only a prefix is compared, so cases such as "audio only" and "cut image" can leave out
    // details that depend on the image built.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Check r = probe_folder(c.path, context);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    }
    Check ok = probe_folder(dos, context);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->description, "English DOS game (no CD music)");

    // With a sink of its own, the line of a probe that found a game goes there, not to the INFO
    // lines (start-up's "game:" line names the game); a failure still goes to the INFO lines.
    std::vector<std::string> found;
    ProbeContext quiet = context;
    quiet.found = [&](const std::string& line) { found.push_back(line); };
    // Counting from here shows a success adds nothing to `log` when `found` is set, and a failure
    // adds exactly one INFO line.
    const auto before = log.size();
    ASSERT_TRUE(probe_folder(dos, quiet));
    EXPECT_EQ(found, (std::vector<std::string>{
                         fmt::format("game {}: English DOS game (no CD music) ({})", dos.string(), dos.string())}));
    EXPECT_EQ(log.size(), before);
    ASSERT_FALSE(probe_folder(dir / "missing", quiet));
    EXPECT_EQ(found.size(), 1u);
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back(), fmt::format("game {} cannot be used: it does not exist", (dir / "missing").string()));
}

// An executable whose digest is not a supported build's is named for what it is: bytes that are
// no DOS/4GW program, a program shorter than its own headers say, or a whole program of another
// build.
TEST(CheckVersion, DamageIsNamedForWhatItIs) {
    // Only `supported` is set; check_version is given no other sink here.
    ProbeContext context;
    context.supported = [](std::string_view digest) { return digest == sha256::to_hex(sha256::digest(kGoodExe)); };
    const Bytes whole = le_program();
    ASSERT_GT(whole.size(), 4096u);
    // A DOS program with no LE module: an old-format header (relocations at 0x1C), 600 bytes.
    Bytes dos(600, 0x90);
    dos[0] = 'M';
    dos[1] = 'Z';
    // 600 % 512 = 88 bytes on the last of 2 pages: (2 - 1) * 512 + 88 = 600, the program's size.
    put16(dos, 0x02, 600 % 512);
    put16(dos, 0x04, 2);
    // The relocation offset 0x1C marks an old-format header, so the huge value at 0x3C is not
    // taken as an LE offset: the whole program is "not a DOS/4GW program", and cut to 300 bytes it
    // says 600, not 0x7FFF0000.
    put16(dos, 0x18, 0x1C);
    put32(dos, 0x3C, 0x7FFF0000);
    // The LE header found by the reader's scan (no new-header offset at 0x3C).
    Bytes scanned = whole;
    put32(scanned, 0x3C, 0);
    const auto not_exe = std::string("X is not the game's executable (it is not a DOS/4GW program)");
    const auto damaged = [](size_t held, size_t says) {
        return fmt::format("X is damaged (cut short): it holds {} bytes, but its own headers say it has {}", held, says);
    };
    const auto unknown = [](const Bytes& b) {
        return fmt::format("X is a version of the game this program does not know (sha256 {})",
                           sha256::to_hex(sha256::digest(b)));
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a supported build", kGoodExe, ""},
        {"a whole program", whole, unknown(whole)},
        {"found by the scan", scanned, unknown(scanned)},
        {"text", bytes_of("TOMBRIX\r\nThis is not a program.\r\n"), not_exe},
        {"empty", Bytes{}, not_exe},
        {"one byte", bytes_of("M"), not_exe},
        {"a DOS program", dos, not_exe},
        {"a DOS program cut short", cut(dos, 300), damaged(300, 600)},
        {"in the MZ header", cut(whole, 0x30), damaged(0x30, 0x40)},
        {"in the MZ signature's fields", Bytes{'M', 'Z', 0x40, 0x00}, damaged(4, 0x40)},
        {"a DOS program of 40 bytes", cut(dos, 40), damaged(40, 600)},
        {"a whole DOS program of 40 bytes", [&] {
             Bytes tiny = cut(dos, 40);
             // Rewritten as 40 bytes on one page, the 40-byte program is whole, so its lack of an
             // LE module decides.
             put16(tiny, 0x02, 40);
             put16(tiny, 0x04, 1);
             return tiny;
         }(), not_exe},
        {"before the LE header", cut(whole, 0x40), damaged(0x40, 0x40 + 0x98)},
        {"in the LE header", cut(whole, 0x80), damaged(0x80, 0x40 + 0x98)},
        {"in its tables", cut(whole, 0x100), damaged(0x100, whole.size())},
        {"in its first page", cut(whole, 3000), damaged(3000, whole.size())},
        {"one byte short", cut(whole, whole.size() - 1), damaged(whole.size() - 1, whole.size())},
        {"found by the scan, cut", cut(scanned, 3000), damaged(3000, whole.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_version(c.bytes, "X", context).value_or(""), c.error);
    }
    // Fixup records beyond the pages: the records need the bytes too.
    Bytes long_fixups = whole;
    const uint32_t table = 0x40 + 0xB0 + 24 + 8;
    put32(long_fixups, table + 4, 0x10000);
    put32(long_fixups, table + 8, 0x10000);
    EXPECT_EQ(check_version(long_fixups, "X", context).value_or(""),
              damaged(long_fixups.size(), 0x40 + 0xB0 + 24 + 8 + 12 + 0x10000));
}

// Words count only as whole trimmed lines, once each, case-insensitively; a language needs more
// than the other's count and more than 2.
TEST(Language, WordCountsAndDecision) {
    struct Case {
        const char* text;
        WordCounts counts;
        Language language;
    };
    const Case cases[] = {
        {"MENU PRINCIPALE\nCAMPIONATO\nSALVA\nMAIN MENU\nSAVE\nEXIT\n", {3, 3}, Language::Unknown},
        {"MENU PRINCIPALE\nCAMPIONATO\nSALVA\nMAIN MENU\nSAVE\n", {3, 2}, Language::Italian},
        {"esci\nriprendi\n", {2, 0}, Language::Unknown},
        {"  resume\t\r\nRESTART\r\ngame settings\n", {0, 3}, Language::English},
        {"*MAIN MENU\n*SAVE\n*EXIT\nLOADING...\n", {0, 1}, Language::Unknown},
        {"SAVE\nSAVE\nSAVE\nSAVE\n", {0, 1}, Language::Unknown},                 // a word counts once
        {"MAIN MENU!\nSAVE GAME\nEXIT\n", {0, 1}, Language::Unknown},  // whole lines only
        {"\xA0" "CARICANDO...\xA0\nIMPOSTAZIONI\nRICOMINCIA\nRIPRENDI\n", {4, 0}, Language::Italian},
        {"", {0, 0}, Language::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_words(c.text), c.counts);
        EXPECT_EQ(language_of(c.counts), c.language);
    }
}

// STRINGS.TXT and GAME.TXT are summed; an archive missing both is Unknown, not an error, and only
// bytes that are no archive give an error.
TEST(Language, FromTheArchive) {
    struct Case {
        const char* name;
        Bytes archive;
        std::optional<Language> language;  // none: an error
    };
    const std::vector<Case> cases = {
        {"strings only", archive({{"STRINGS.TXT", kEnglishStrings}}), Language::English},
        {"both entries add up", archive({{"strings.txt", "SALVA\nESCI"}, {"GAME.TXT", "RIPRENDI\n"}}), Language::Italian},
        {"game.txt only", archive({{"GAME.TXT", kItalianGame}}), Language::Italian},
        {"neither entry", archive({{"OTHER.TXT", kItalianGame}}), Language::Unknown},
        {"not an archive", bytes_of("ab"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = detect_language(c.archive);
        ASSERT_EQ(l.has_value(), c.language.has_value());
        if (l) EXPECT_EQ(*l, *c.language);
        else EXPECT_EQ(l.error(), "DATA\\LOCAL.DAT: archive too short");
    }
}

// A locator with scripted answers that records what was asked.
class FakeLocator : public GameLocator {
public:
    // The inner locator gets null ask_user and report_error callbacks; this class overrides both,
    // so inner never calls them.
    explicit FakeLocator(ProbeContext context, std::vector<fs::path> candidates)
        : inner(std::move(context), std::move(candidates), nullptr, nullptr) {}
    Check probe(const fs::path& path) override {
        // Every call is recorded, memo hits included, so probes.size() counts what locate asked
        // for, not what was read.
        probes.push_back(path);
        return inner.probe(path);
    }
    std::vector<fs::path> candidates() override { return inner.candidates(); }
    std::optional<GameLocation> ask_user(const std::optional<std::string>& message) override {
        asked.push_back(message);
        // `answer` is empty unless a test sets it, which means the player quit the window.
        return answer;
    }
    void report_error(const std::string& text) override { errors.push_back(text); }
    void warn(const std::string& text) override { warnings.push_back(text); }

    StartupLocator inner;
    std::vector<fs::path> probes;
    std::vector<std::optional<std::string>> asked;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::optional<GameLocation> answer;
};

// An image that lacks sectors its files need is passed over, with its reason logged, for a whole
// copy beside it, although the executable and DATA\LOCAL.DAT read well; named by --disc it is
// refused, and as the stored game.path it is replaced by the whole copy with a warning. An image
// that lacks only the padding after its file system counts.
TEST_F(Locate, ACopyCutShortIsPassedOverForAWholeOneBesideIt) {
    SetUpTools();
    if (HasFatalFailure()) return;
    const fs::path cd = tree("cd", true);
    // 300000 bytes of filler placed after the game's files, so the file system needs sectors
    // beyond the last one the executable and LOCAL.DAT use.
    file(cd / "ZZ" / "MUSIC.BIN", Bytes(300000, 0x11));  // laid out after the game's files
    const fs::path f = dir / "copies";
    const fs::path whole = iso(f / "brakmoor.iso", cd);
    const fs::path old = f / "brakmoor (old copy).iso";
    Measured m;
    ASSERT_NO_FATAL_FAILURE(measure(whole, {"START0/TOMBRIX.EXE", "DATA/LOCAL.DAT"}, m));
    const uint64_t needed = m.needed, volume = m.volume;
    uint64_t game_files_end = 0;
    for (const auto& [first, end] : m.files) game_files_end = std::max(game_files_end, end);
    ASSERT_LT(game_files_end, needed);
    // The whole image is longer than the file system needs; the "without the padding" case cuts it
    // to exactly `needed` sectors.
    ASSERT_GT(fs::file_size(whole), needed * 2048);  // xorriso pads the image after its file system
    fs::copy_file(whole, old);
    // The old copy keeps every sector of its game files and loses everything after them, so only
    // the check of the whole file system can reject it.
    fs::resize_file(old, game_files_end * 2048);
    const std::string cut_text = fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file "
                                             "system has {} and needs sector {}; make the image again from the CD",
                                             old.string(), game_files_end, volume, needed - 1);
    {
        SCOPED_TRACE("the folder search");
        Check c = probe_folder(f, context);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->path, whole);
        EXPECT_NE(std::find(log.begin(), log.end(), fmt::format("game {} cannot be used: {}", old.string(), cut_text)),
                  log.end());
    }
    {
        SCOPED_TRACE("--disc");
        settings::Settings s;
        FakeLocator l(context, {f});
        // A --disc that fails is not replaced by the whole copy in the candidate folder f; locate
        // returns none.
        EXPECT_FALSE(locate(s, old, l));
        // The box's text puts the path on a line of its own before the reason.
        EXPECT_EQ(l.errors, (std::vector<std::string>{old.string() + ":\n" + cut_text}));
    }
    {
        SCOPED_TRACE("game.path");
        settings::Settings s;
        s.game.path = old.string();
        // dir/"nothing" fails first, then f yields the whole copy; game.path is rewritten to it
        // with a warning and without asking the player.
        FakeLocator l(context, {dir / "nothing", f});
        auto found = locate(s, std::nullopt, l);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, whole);
        EXPECT_EQ(s.game.path, whole.string());
        EXPECT_TRUE(l.asked.empty());
        EXPECT_EQ(l.warnings, (std::vector<std::string>{fmt::format(
                                  "[game] path {} cannot be used any more ({}); using the copy found at {} instead "
                                  "(English CD image, no music tracks)",
                                  old.string(), cut_text, whole.string())}));
    }
    {
        SCOPED_TRACE("without the padding");
        const fs::path padless = dir / "padless" / "brakmoor.iso";
        fs::create_directories(padless.parent_path());
        fs::copy_file(whole, padless);
        // Exactly `needed` sectors: the file system is complete, and the missing padding does not
        // count as cut short.
        fs::resize_file(padless, needed * 2048);
        Check c = probe_folder(padless, context);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->path, padless);
    }
}

// A CUE image whose data file was cut before the executable, followed by a data track in a file
// of its own (whose sectors lie right after the cut on the disc): the data file is named as cut
// short, with the sectors it holds and the one its file system needs, and the next file's sectors
// are never read as the game's.
TEST_F(Locate, ACutDataFileIsNamedThoughADataTrackInAnotherFileFollowsIt) {
    SetUpTools();
    if (HasFatalFailure()) return;
    // The space in the folder's name means the CUE sheet's file names hold a space.
    const fs::path f = dir / "two files";
    const fs::path whole = iso(f / "whole.iso", tree("cd", true));
    Measured m;
    ASSERT_NO_FATAL_FAILURE(measure(whole, {"START0/TOMBRIX.EXE"}, m));
    const uint64_t needed = m.needed, volume = m.volume, exe_extent = m.files[0].first;
    ASSERT_LT(exe_extent, needed);
    auto data = testing::read_file(whole);
    fs::remove(whole);
    // Cuts the ISO at the executable's first sector, so A.bin holds exe_extent sectors and lacks
    // the executable entirely.
    data.resize(exe_extent * 2048);
    testing::write_file(f / "A.bin", disctest::iso_to_raw(data));
    // 300 sectors of filler in a second data file; the cut data file is still named, and these
    // sectors are not read in place of the missing ones.
    testing::write_file(f / "B.bin", disctest::iso_to_raw(Bytes(300 * 2048, 0x4D)));
    const fs::path sheet = f / "game.cue";
    testing::write_file(sheet, disctest::two_data_files_sheet("A.bin"));
    Check c = probe_folder(sheet, context);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system "
                                     "has {} and needs sector {}; make the image again from the CD",
                                     (f / "A.bin").string(), exe_extent, volume, needed - 1));
}

// The order locate tries things in, which of them change game.path, and the memo seen through the
// fake's probe count.
TEST_F(Locate, LocatingOrderAndSettings) {
    SetUpTools();
    if (HasFatalFailure()) return;
    const fs::path cd = tree("cd", true), other = tree("other", true, kOtherExe);
    const fs::path disc_folder = dir / "disc";
    const fs::path image = iso(disc_folder / "sub" / "game.iso", cd);
    {
        SCOPED_TRACE("--disc: a folder with an image below; game.path untouched");
        settings::Settings s;
        s.game.path = "/somewhere/else";
        FakeLocator l(context, {});
        auto found = locate(s, disc_folder, l);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, image);
        // A --disc that works is used but never stored, so game.path keeps its old value.
        EXPECT_EQ(s.game.path, "/somewhere/else");
        EXPECT_EQ(log.back(), fmt::format("game {}: English CD image, no music tracks ({})", disc_folder.string(),
                                          image.string()));
        EXPECT_TRUE(l.asked.empty());
    }
    {
        SCOPED_TRACE("--disc: missing; the box shows it, nothing else is tried");
        settings::Settings s;
        s.game.path = disc_folder.string();
        FakeLocator l(context, {disc_folder});
        // An answer is ready, yet asked stays empty: a failed --disc ends locate before the
        // window, and the one probe is the disc itself.
        l.answer = GameLocation{};
        EXPECT_FALSE(locate(s, dir / "gone", l));
        EXPECT_EQ(l.errors, (std::vector<std::string>{(dir / "gone").string() + ":\nit does not exist"}));
        EXPECT_EQ(l.probes.size(), 1u);
        EXPECT_TRUE(l.asked.empty());
    }
    {
        SCOPED_TRACE("game.path: a folder with a bad a.cue and a good b.iso");
        const fs::path f = dir / "stored";
        // Zero audio tracks: a data-only sheet that still holds an unknown build, while b.iso
        // beside it is good.
        cue(f / "a.cue", other, 0);
        const fs::path good = iso(f / "b.iso", cd);
        settings::Settings s;
        s.game.path = f.string();
        FakeLocator l(context, {});
        auto found = locate(s, std::nullopt, l);
        ASSERT_TRUE(found);
        // game.path becomes the image found inside the stored folder, not the folder; since the
        // stored path still led to a game, no warning is given.
        EXPECT_EQ(s.game.path, good.string());
        EXPECT_TRUE(l.warnings.empty());
    }
    {
        SCOPED_TRACE("game.path gone: legacy places and candidates, each probed once, then the window");
        settings::Settings s;
        s.game.path = (dir / "moved").string();
        s.game.legacy_locations = {(dir / "texts").string(), (dir / "old").string()};
        fs::create_directories(dir / "texts");
        // "texts" is both a legacy location and a candidate, and the empty path is a candidate
        // too.
        FakeLocator l(context, {dir / "texts", fs::path()});
        const GameLocation picked{image, "picked", false, Language::English};
        l.answer = picked;
        auto found = locate(s, std::nullopt, l);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, picked);
        EXPECT_EQ(s.game.path, image.string());
        EXPECT_TRUE(s.game.legacy_locations.empty());
        ASSERT_EQ(l.asked.size(), 1u);
        EXPECT_EQ(l.asked[0], fmt::format("Your game at {} cannot be used any more (it does not exist). Please select "
                                          "it again.",
                                          (dir / "moved").string()));
        // The memo: "texts" is asked twice but probed (and logged) once.
        EXPECT_EQ(l.probes.size(), 5u);
        const auto logged = std::count(log.begin(), log.end(),
                                       fmt::format("game {} cannot be used: {}", (dir / "texts").string(), no_game_message()));
        EXPECT_EQ(logged, 1);
        // The empty path leaves two spaces between "game" and "cannot"; it was probed last, so its
        // line is the last.
        EXPECT_EQ(log.back(), "game  cannot be used: the path is empty");
        EXPECT_TRUE(l.warnings.empty());  // the player picked the copy, having been told why
    }
    {
        SCOPED_TRACE("nothing anywhere and the player quits: no game");
        settings::Settings s;
        FakeLocator l(context, {dir / "texts"});
        EXPECT_FALSE(locate(s, std::nullopt, l));
        // Nothing is stored, so the window opens with no message; quitting leaves game.path unset.
        EXPECT_EQ(l.asked, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_FALSE(s.game.path);
    }
}

}  // namespace
}  // namespace qv::game
