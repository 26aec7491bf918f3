/*
 * Tests cue::parse_time and cue::parse against times, tokens, keyword case, exact error messages,
 * index positions, pregaps, byte-order marks and the recorded TRACK lines. File sizes come from
 * one of two sources. FakeSizes answers from a map and records every path asked for. parse_any
 * gives each file the same number of raw 2352-byte sectors, 1000 by default. Failures are compared
 * as whole message texts through error_text, after with_platform_path has rewritten the expected
 * path into the platform's form.
 */
#include "cue.hpp"

#include <gtest/gtest.h>

#include <map>

#include "disc_test.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using disctest::error_text;

// File sizes by path, and the paths whose size was asked for.
struct FakeSizes {
    std::map<fs::path, uint64_t> sizes;
    std::vector<fs::path> asked;
    // The returned function captures this, so the FakeSizes must outlive every call to it; parse
    // below takes it by reference for that reason.
    cue::FileSizeFn fn() {
        return [this](const fs::path& p) -> std::expected<uint64_t, disc::DiscError> {
            asked.push_back(p);
            auto it = sizes.find(p);
            // An unknown path fails with an I/O error, which SizeFunctionErrorsPassUp relies on
            // when it leaves the map empty.
            if (it == sizes.end()) return std::unexpected(disc::DiscError::io("No such file or directory"));
            return it->second;
        };
    }
};

// Joined with the platform's separator, so expected messages naming a file go through
// with_platform_path.
const fs::path kBase = fs::path("base") / "folder";

std::expected<cue::Sheet, disc::DiscError> parse(std::string_view text, FakeSizes& sizes) {
    return cue::parse(text, kBase, sizes.fn());
}

// Parses a sheet whose every file has `sectors` raw sectors.
std::expected<cue::Sheet, disc::DiscError> parse_any(std::string_view text, uint64_t sectors = 1000) {
    // Every path gets the same size: with the default 1000, a 2352-byte track sees 1000 sectors.
    return cue::parse(text, kBase, [&](const fs::path&) -> std::expected<uint64_t, disc::DiscError> {
        return sectors * 2352;
    });
}

// A message with the path base/folder/a.bin written as the platform writes it.
std::string with_platform_path(std::string text) {
    const std::string written = "base/folder/a.bin";
    // Only the first occurrence is replaced; messages without that path are returned unchanged.
    if (auto at = text.find(written); at != std::string::npos) text.replace(at, written.size(), (kBase / "a.bin").string());
    return text;
}

// Each time is minutes x 4500 + seconds x 75 + frames, e.g. "1:2:3" = 4500 + 150 + 3 = 4653. The
// limit is 2^32 - 1: 954437 x 4500 = 4294966500 fits, while 954438 x 4500 and 57266231 x 75 =
// 4294967325 do not.
TEST(CueTime, Values) {
    struct Case {
        const char* text;
        int64_t value;  // -1: bad time
    } cases[] = {
        {"00:02:00", 150},
        {"00:00:00", 0},
        {"10:02:00", 45150},
        {"1:2:3", 4653},
        {"+1:+2:+3", 4653},
        {"00:60:00", 4500},  // parts are not held to their ranges
        {"0:0:4294967295", 4294967295},
        {"00:02", -1},
        {"1:2:3:4", -1},
        {"", -1},
        {"::", -1},
        {"1:2:", -1},
        {"-1:00:00", -1},
        {" 1:00:00", -1},
        {"1:00:0x", -1},
        {"++1:0:0", -1},
        {"1:0:4294967296", -1},
        // A time that does not fit 32 bits is refused, not wrapped.
        {"954437:0:0", 4294966500},
        {"954438:0:0", -1},
        {"0:57266231:0", -1},
    };
    for (const auto& c : cases) {
        auto r = cue::parse_time(c.text);
        // The message is "bad time " followed by the text as given, so an empty text leaves a
        // trailing space.
        if (c.value < 0)
            EXPECT_EQ(error_text(r), std::string("bad time ") + c.text);
        else
            EXPECT_EQ(r.value_or(12345), static_cast<uint32_t>(c.value)) << c.text << " " << error_text(r);
    }
}

TEST(CueParse, CrLfAndAQuotedNameWithSpaces) {
    FakeSizes s;
    s.sizes[kBase / "My Game (Disc 1).bin"] = 300 * 2352;
    // The CR of each CR LF is not part of a token, and the quoted name keeps its spaces and
    // parentheses.
    auto r = parse("FILE \"My Game (Disc 1).bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n", s);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0], kBase / "My Game (Disc 1).bin");
    ASSERT_EQ(r->tracks.size(), 1u);
    EXPECT_EQ(r->tracks[0].sector_count, 300u);
    // 300 x 2352 bytes is exactly 300 raw sectors, and the single track runs to the end of its
    // file.
    EXPECT_EQ(r->total_sectors, 300u);
}

TEST(CueParse, KeywordsAndModesInAnyCase) {
    auto r = parse_any("file a.bin binary\ntrack 1 mode1/2352\nindex 1 0:0:0\nTrAcK 2 AuDiO\npregap 0:0:5\nInDeX 01 00:10:00\n");
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->toc.size(), 2u);
    EXPECT_FALSE(r->toc[0].audio);
    EXPECT_TRUE(r->toc[1].audio);
    // INDEX 01 at 00:10:00 is 750 sectors, and the 5-frame pregap before it shifts it to 755.
    EXPECT_EQ(r->toc[1].start, 755u);
}

TEST(CueParse, Tokens) {
    FakeSizes s;
    s.sizes[kBase / "ab cd"] = 2352;
    s.sizes[kBase / "x"] = 2352;
    // Quotes inside a token join; an empty pair contributes nothing; Unicode white space
    // (ideographic space, no-break space) separates tokens.
    auto r = parse("FILE a\"b c\"d\nTRACK \"\" 1 MODE1/2352\nINDEX\xE3\x80\x80" "1\xC2\xA0" "0:0:0\n"
                   "FILE \"x\"\"\" WAVE\nTRACK 2 AUDIO\nINDEX 1 0:0:0\n",
                   s);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->files.size(), 2u);
    // a"b c"d joins into one token, ab cd.
    EXPECT_EQ(r->files[0], kBase / "ab cd");
    // "x""" is x followed by an empty pair, so the name is x.
    EXPECT_EQ(r->files[1], kBase / "x");
}

TEST(CueParse, Failures) {
    struct Case {
        const char* sheet;
        const char* error;
    } cases[] = {
        {"TRACK 01 MODE1/2352\nFILE a.bin BINARY\n", "TRACK before FILE"},
        {"FILE a.bin BINARY\nINDEX 01 00:00:00\n", "INDEX before TRACK"},
        {"FILE a.bin BINARY\nPREGAP 00:02:00\n", "PREGAP before TRACK"},
        {"FILE\n", "FILE without a name"},
        {"FILE \"\"\n", "FILE without a name"},
        {"FILE a.bin\nTRACK 256 AUDIO\n", "bad TRACK number"},
        {"FILE a.bin\nTRACK -1 AUDIO\n", "bad TRACK number"},
        {"FILE a.bin\nTRACK one AUDIO\n", "bad TRACK number"},
        {"FILE a.bin\nTRACK\n", "bad TRACK number"},
        {"FILE a.bin\nTRACK + AUDIO\n", "bad TRACK number"},
        {"FILE a.bin\nTRACK 01\n", "track 1: unsupported mode "},
        {"FILE a.bin\nTRACK 3 mode2/2352\n", "track 3: unsupported mode MODE2/2352"},
        {"FILE a.bin\nTRACK 3 CDG\n", "track 3: unsupported mode CDG"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 01 00:02\n", "bad time 00:02"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 01\n", "bad time "},
        {"FILE a.bin\nTRACK 1 AUDIO\nPREGAP\n", "bad time "},
        {"FILE a.bin\nTRACK 1 AUDIO\nPREGAP 2 seconds\n", "bad time 2"},
        {"", "CUE sheet has no tracks"},
        {"REM nothing\nFILE a.bin BINARY\n", "CUE sheet has no tracks"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:0:0\nTRACK 2 AUDIO\nINDEX 0 0:5:0\nTRACK 3 AUDIO\n",
         "track 2 has no INDEX 01"},
        {"FILE a.bin\nTRACK 1 AUDIO\n", "track 1 has no INDEX 01"},
        {"FILE a.bin\nTRACK 1 MODE1/2048\nINDEX 1 0:0:0\nTRACK 2 AUDIO\nINDEX 1 0:5:0\n",
         "base/folder/a.bin: tracks with different sector sizes in one file"},
        // A track that begins past the end of its file (1000 sectors): the file is named.
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:13:35\n",
         "track 1: indexes outside its file: base/folder/a.bin holds 1000 sectors, but the track begins at 00:13:35 "
         "(sector 1010); the file looks cut short"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:5:0\nTRACK 2 AUDIO\nINDEX 1 0:2:0\n",
         "track 2: INDEX 01 at 00:02:00 is not after track 1's INDEX 01 at 00:05:00"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:0:0\nTRACK 2 AUDIO\nINDEX 1 0:20:0\n",
         "track 2: indexes outside its file: base/folder/a.bin holds 1000 sectors, but the track begins at 00:20:00 "
         "(sector 1500); the file looks cut short"},
        // A track whose first index lies before the previous track's.
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:5:0\nTRACK 2 AUDIO\nINDEX 0 0:1:0\nINDEX 1 0:6:0\n",
         "track 1: indexes outside its file"},
        // A layout longer than 32 bits of sectors is refused.
        {"FILE a.bin\nTRACK 1 AUDIO\nPREGAP 954437:0:0\nINDEX 1 0:0:0\n", "track 1 runs past the last sector a disc can have"},
        {"FILE a.bin\nTRACK 1 AUDIO\nPREGAP 600000:0:0\nINDEX 1 0:0:0\nFILE b.bin\nTRACK 2 AUDIO\nPREGAP 600000:0:0\nINDEX 1 0:0:0\n",
         "track 2 runs past the last sector a disc can have"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 954438:0:0\n", "bad time 954438:0:0"},
        {"FILE a.bin\nTRACK 1 AUDIO\nPREGAP 954000:0:0\nINDEX 0 0:0:0\nINDEX 1 438:0:0\n",
         "track 1: INDEX 01 at 438:00:00 lies past the end of its file base/folder/a.bin (1000 sectors)"},
        {"FILE a.bin\nTRACK 1 AUDIO\nPREGAP 954437:0:0\nINDEX 0 0:0:0\nINDEX 1 0:0:0\n",
         "track 1 runs past the last sector a disc can have"},
    };
    for (const auto& c : cases) {
        // Every sheet sees files of 1000 sectors, so 0:13:35 (sector 1010) and 0:20:0 (sector
        // 1500) lie beyond a file.
        auto r = parse_any(c.sheet);
        // The PREGAP cases overflow the 32-bit layout. 954437:0:0 is 4294966500 sectors, and 1000
        // more sectors of file pass 2^32. Each 600000:0:0 is 2700000000 sectors, which is why the
        // second track is the one named.
        EXPECT_EQ(error_text(r), with_platform_path(c.error)) << c.sheet;
    }
}

TEST(CueParse, SizeFunctionErrorsPassUp) {
    FakeSizes s;
    // The map is empty, so asking for a.bin's size fails.
    auto r = parse("FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n", s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
    // The size function's error reaches the caller unchanged, kind and text alike.
    EXPECT_EQ(r.error().text, "No such file or directory");
}

// Each case sits in TRACK 5 of a 1000-sector file. The track starts at its earliest index of any
// number, while the TOC entry starts at its INDEX 01. A number that is not 1, such as 4294967297,
// is not read as 1 after wrapping.
TEST(CueParse, IndexNumbersAndPositions) {
    struct Case {
        const char* index_lines;
        uint32_t track_start;  // the first index
        uint32_t toc_start;    // INDEX 01
    } cases[] = {
        {"INDEX 1 00:02:00\n", 150, 150},
        {"INDEX 01 00:02:00\n", 150, 150},
        {"INDEX +1 00:02:00\n", 150, 150},
        {"INDEX x 00:02:00\n", 150, 150},  // not a number: index 1
        {"INDEX 00 00:01:00\nINDEX 01 00:02:00\n", 75, 150},
        {"INDEX 01 00:02:00\nINDEX 00 00:01:00\n", 75, 150},
        {"INDEX 01 00:01:00\nINDEX 01 00:03:00\n", 75, 225},  // a later INDEX 01 replaces the position
        {"INDEX 01 00:02:00\nINDEX 02 00:00:10\n", 10, 150},  // any index counts for the first
        {"INDEX 4294967297 00:00:10\nINDEX 1 0:0:20\n", 10, 20},
    };
    for (const auto& c : cases) {
        auto r = parse_any(std::string("FILE a.bin\nTRACK 5 AUDIO\n") + c.index_lines);
        ASSERT_TRUE(r) << c.index_lines << error_text(r);
        EXPECT_EQ(r->tracks[0].start, c.track_start) << c.index_lines;
        // A single track in a 2352-byte file has its start as its sector offset, so the byte
        // offset is start x 2352.
        EXPECT_EQ(r->tracks[0].file_offset, uint64_t{c.track_start} * 2352) << c.index_lines;
        // The only track runs to the end of the file.
        EXPECT_EQ(r->tracks[0].sector_count, 1000 - c.track_start) << c.index_lines;
        EXPECT_EQ(r->toc[0].start, c.toc_start) << c.index_lines;
        EXPECT_EQ(r->toc[0].track_number, 5);
    }
}

TEST(CueParse, DataAndAudioTracksInOneFile) {
    FakeSizes s;
    s.sizes[kBase / "disc.bin"] = 46000 * 2352;
    // Track 2's INDEX 00 at 10:00:00 (45000 sectors) ends track 1. Its INDEX 01 at 10:02:00
    // (45150) is where the TOC places it.
    auto r = parse("FILE disc.bin BINARY\n"
                   "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                   "  TRACK 02 AUDIO\n    INDEX 00 10:00:00\n    INDEX 01 10:02:00\n",
                   s);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->tracks.size(), 2u);
    EXPECT_EQ(r->tracks[0].start, 0u);
    EXPECT_EQ(r->tracks[0].sector_count, 45000u);
    EXPECT_EQ(r->tracks[0].sector_size, 2352u);
    EXPECT_EQ(r->tracks[1].start, 45000u);
    EXPECT_EQ(r->tracks[1].file_offset, 45000u * 2352);
    EXPECT_EQ(r->tracks[1].sector_count, 1000u);
    ASSERT_EQ(r->toc.size(), 2u);
    EXPECT_EQ(r->toc[0].start, 0u);
    // The TOC length runs from one INDEX 01 to the next, 45150 - 0, and for the last track to the
    // disc's end, 46000 - 45150 = 850.
    EXPECT_EQ(r->toc[0].length, 45150u);
    EXPECT_FALSE(r->toc[0].audio);
    EXPECT_EQ(r->toc[1].start, 45150u);
    EXPECT_EQ(r->toc[1].length, 850u);
    EXPECT_TRUE(r->toc[1].audio);
    EXPECT_EQ(r->total_sectors, 46000u);
}

TEST(CueParse, PregapsShiftEverythingAfterThem) {
    FakeSizes s;
    s.sizes[kBase / "one.bin"] = 1000 * 2048 + 100;  // a partial sector is not counted
    s.sizes[kBase / "two.bin"] = 500 * 2352;
    s.sizes[kBase / "three.bin"] = 40 * 2352;
    // Trace: one.bin holds 1000 whole 2048-byte sectors. Track 2's PREGAP of 150 puts it at 1150.
    // Track 3's INDEX 00 at 300 gives track 2 300 sectors. Track 3's PREGAP of 10 replaces the 30,
    // so it starts at 1150 + 10 + 300 = 1460 and holds 500 - 300 = 200 sectors. Track 4 starts at
    // 1500 + 160 pregap sectors.
    auto r = parse("FILE one.bin BINARY\nTRACK 1 MODE1/2048\nINDEX 1 0:0:0\n"
                   "FILE two.bin BINARY\nTRACK 2 AUDIO\nPREGAP 00:02:00\nINDEX 1 0:0:0\n"
                   "TRACK 3 AUDIO\nPREGAP 00:00:30\nPREGAP 00:00:10\nINDEX 0 0:4:0\nINDEX 1 0:4:50\n"
                   "FILE unused.bin BINARY\n"
                   "FILE three.bin BINARY\nTRACK 4 AUDIO\nINDEX 1 0:0:0\n",
                   s);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->files.size(), 4u);
    // A FILE line without tracks still takes a place in files, so track 4's file_index is 3 and
    // not 2.
    EXPECT_EQ(r->files[2], kBase / "unused.bin");
    // The file without tracks was never asked for its size.
    EXPECT_EQ(s.asked, (std::vector<fs::path>{kBase / "one.bin", kBase / "two.bin", kBase / "three.bin"}));
    ASSERT_EQ(r->tracks.size(), 4u);
    struct Expect {
        uint32_t start, count, file, size;
        uint64_t offset;
        uint32_t toc_start, toc_length;
    } want[] = {
        {0, 1000, 0, 2048, 0, 0, 1150},
        {1150, 300, 1, 2352, 0, 1150, 360},           // 150 sectors after the first file
        {1150 + 10 + 300, 200, 1, 2352, 300 * 2352, 1150 + 10 + 350, 150},  // pregaps add up; the later replaces
        {1000 + 500 + 160, 40, 3, 2352, 0, 1660, 40},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r->tracks[i].start, want[i].start) << i;
        EXPECT_EQ(r->tracks[i].sector_count, want[i].count) << i;
        EXPECT_EQ(r->tracks[i].file_index, want[i].file) << i;
        EXPECT_EQ(r->tracks[i].sector_size, want[i].size) << i;
        EXPECT_EQ(r->tracks[i].file_offset, want[i].offset) << i;
        EXPECT_EQ(r->toc[i].start, want[i].toc_start) << i;
        EXPECT_EQ(r->toc[i].length, want[i].toc_length) << i;
    }
    // 1000 + 500 + 40 file sectors plus 150 + 10 pregap sectors.
    EXPECT_EQ(r->total_sectors, 1700u);
}

// With 1000 sectors, 0:13:24 (sector 999) is the last position in the file and 0:13:25 (sector
// 1000) is past it.
TEST(CueParse, Index01MustLieInItsOwnTrack) {
    struct Case {
        const char* sheet;
        const char* error;
    } cases[] = {
        // Far beyond the file's 1000 sectors.
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 999:00:00\n",
         "track 1: INDEX 01 at 999:00:00 lies past the end of its file base/folder/a.bin (1000 sectors)"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 0:13:25\n",
         "track 1: INDEX 01 at 00:13:25 lies past the end of its file base/folder/a.bin (1000 sectors)"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 0:13:24\n", ""},  // the last sector
        // Before the previous track's INDEX 01, or at it.
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 0:10:0\nTRACK 2 AUDIO\nINDEX 1 0:5:0\n",
         "track 2: INDEX 01 at 00:05:00 is not after track 1's INDEX 01 at 00:10:00"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:5:0\nTRACK 2 AUDIO\nINDEX 0 0:5:0\nINDEX 1 0:5:0\n",
         "track 2: INDEX 01 at 00:05:00 is not after track 1's INDEX 01 at 00:05:00"},
        // Into the next track's pregap.
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 0:6:0\nTRACK 2 AUDIO\nINDEX 0 0:5:0\nINDEX 1 0:7:0\n",
         "track 1: INDEX 01 at 00:06:00 lies in track 2's pregap"},
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 0 0:0:0\nINDEX 1 0:4:74\nTRACK 2 AUDIO\nINDEX 0 0:5:0\nINDEX 1 0:7:0\n", ""},
        // Each file counts its own positions: a second file starts again at 0.
        {"FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:5:0\nFILE b.bin\nTRACK 2 AUDIO\nINDEX 1 0:0:0\n", ""},
    };
    // An empty expected text marks a sheet whose layout is accepted. 0:4:74 is sector 374, one
    // before track 2's INDEX 00 at 375, while 0:6:0 (450) lies past it.
    for (const auto& c : cases) EXPECT_EQ(error_text(parse_any(c.sheet)), with_platform_path(c.error)) << c.sheet;
}

TEST(CueParse, ByteOrderMarkIsNotPartOfTheSheet) {
    for (std::string_view eol : {"\n", "\r\n"}) {
        // The mark comes directly before the first keyword, with either line ending.
        std::string sheet = "\xEF\xBB\xBF" "FILE a.bin BINARY";
        sheet += eol;
        sheet += "TRACK 1 AUDIO";
        sheet += eol;
        sheet += "INDEX 1 0:0:0";
        auto r = parse_any(sheet);
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_EQ(r->files, std::vector<fs::path>{kBase / "a.bin"});
        EXPECT_EQ(r->total_sectors, 1000u);
    }
    // Only at the very start: elsewhere the bytes are part of a token.
    EXPECT_EQ(error_text(parse_any("REM\n\xEF\xBB\xBF" "FILE a.bin\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n")), "TRACK before FILE");
}

// Each track's TRACK line, by its number in the sheet (CR LF, a byte-order mark and blank lines
// as any line) and its text trimmed.
TEST(CueParse, TracksKnowTheirLines) {
    // Lines count from 1, the blank one included: 1 is the mark and REM, 3 is FILE, 4 and 6 are
    // TRACK lines, 8 is FILE b.bin (LF only), and 9 is the last TRACK, which has no line ending.
    // Trimming removes the leading spaces and tab and the trailing space and CR, but keeps the
    // inner tab.
    auto r = parse_any("\xEF\xBB\xBFREM x\r\n\r\nFILE a.bin BINARY\r\n  track 01 mode1/2352 \r\n    INDEX 01 00:00:00\r\n"
                       "  TRACK 2 AUDIO\r\n    INDEX 01 00:02:00\r\nFILE b.bin BINARY\n\tTRACK\t\"3\" AUDIO\nINDEX 1 0:0:0");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->track_lines, (std::vector<cue::TrackLine>{{4, "track 01 mode1/2352"},
                                                           {6, "TRACK 2 AUDIO"},
                                                           {9, "TRACK\t\"3\" AUDIO"}}));
}

TEST(CueParse, IgnoredKeywordsAndAbsoluteNames) {
    const fs::path absolute = fs::temp_directory_path() / "abs track.bin";
    FakeSizes s;
    s.sizes[absolute] = 10 * 2352;
    // The REM, CATALOG, TITLE, PERFORMER, FLAGS, ISRC, POSTGAP and SONGWRITER lines and the blank
    // and space-only lines add no tracks or sectors.
    std::string sheet = "REM GENRE Racing\nCATALOG 0000000000000\nTITLE \"Brakmoor\"\nPERFORMER x\n\n   \n"
                        "FILE \"" + absolute.string() + "\" BINARY\n"
                        "TRACK 1 AUDIO\nFLAGS DCP\nISRC X\nINDEX 1 0:0:0\nPOSTGAP 0:2:0\nSONGWRITER y";
    auto r = parse(sheet, s);
    ASSERT_TRUE(r) << error_text(r);
    // An absolute name is kept as it is, not joined to the base folder.
    EXPECT_EQ(r->files[0], absolute);
    EXPECT_EQ(r->total_sectors, 10u);
}

}  // namespace
}  // namespace qv
