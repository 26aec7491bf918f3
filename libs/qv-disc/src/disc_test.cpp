/*
 * Tests of opening CD images and reading them by sector, run through the public functions of
 * disc.hpp. Each test builds image files in a temporary folder, or in memory through
 * disctest::memory_disc. It opens them with open_image and checks the model (tracks, table of
 * contents, total_sectors) and what each read returns, down to the exact error text. Small helpers
 * wrap the reads so that a failed read records a test failure yet still returns a buffer, and
 * slice cuts expected bytes out of the source data. Extent tests place guard bytes or a marker
 * fill around the caller's buffer to prove nothing is written past the bytes a failed read
 * reports.
 */
#include "disc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "disc_test.hpp"
#include "testing.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using disc::DiscImage;
using disctest::error_text;
using disctest::kRaw;
using disctest::kUser;

// A plain ISO file of `sectors` sectors whose user bytes are pattern bytes.
std::vector<uint8_t> pattern_iso(uint32_t sectors, uint32_t seed) { return testing::pattern_bytes(sectors * kUser, seed); }

// Opens an image that must open. The EXPECT records the error text, and the throw stops the test
// before the value of a std::expected without one is moved out.
DiscImage open_ok(const fs::path& p) {
    auto image = disc::open_image(p);
    EXPECT_TRUE(image) << error_text(image);
    if (!image) throw std::runtime_error("open failed");
    return std::move(*image);
}

// Reads one sector's 2048 user bytes. On failure the expectation records the LBA and the error
// text, and the zero-filled buffer is still returned, so the caller's comparison fails as well.
std::vector<uint8_t> user_sector(const DiscImage& d, uint32_t lba) {
    std::array<uint8_t, kUser> buf{};
    auto r = disc::read_sector(d, lba, buf);
    EXPECT_TRUE(r) << "sector " << lba << ": " << error_text(r);
    return {buf.begin(), buf.end()};
}

// The 0xEE fill makes bytes that a read leaves unwritten show up in comparisons, instead of
// matching the zeros of a gap by chance.
std::vector<uint8_t> raw_sectors(const DiscImage& d, uint32_t lba, uint32_t count) {
    std::vector<uint8_t> buf(count * kRaw, 0xEE);
    auto r = disc::read_raw_sectors(d, lba, count, buf);
    EXPECT_TRUE(r) << "raw " << lba << "+" << count << ": " << error_text(r);
    return buf;
}

// Copies n bytes starting at `at`; there is no bounds check, so every caller keeps at + n within
// v. The casts are needed because iterator arithmetic takes a signed difference.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return {v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n)};
}

// Only the last extension counts, and it must match exactly apart from case. No extension, an
// empty one after a dot, one hidden behind another, and near misses of cue and iso are all
// refused. The error is a message error, not an I/O error, and it names the path as given.
TEST(DiscOpen, UnsupportedPathsNameThemselves) {
    testing::TempDir dir;
    fs::create_directory(dir / "folder");
    testing::write_file(dir / "game.bin", std::string(4096, 'x'));
    for (const fs::path& p : {dir / "game.bin", dir / "folder", dir / "noext", dir / "trailing.", dir / "x.iso.bak",
                              dir / "x.cu", dir / "x.isox"}) {
        auto r = disc::open_image(p);
        ASSERT_FALSE(r) << p;
        EXPECT_FALSE(r.error().is_io());
        // The path is formatted with string(), so the expected text can be built exactly from the
        // same path.
        EXPECT_EQ(r.error().text, fmt::format("unsupported disc image type: {} (use .mds, .cue or .iso)", p.string()));
    }
}

// Only I/O errors get the prefix; a message error is returned as it is.
TEST(DiscOpen, FmtErrorWritesBothKinds) {
    EXPECT_EQ(disc::fmt_error(disc::DiscError::io("No such file or directory")),
              "I/O error: No such file or directory");
    EXPECT_EQ(disc::fmt_error(disc::DiscError::message("MDS has no tracks")), "MDS has no tracks");
}

// 1,000,000 / 2048 gives 488 whole sectors (999,424 bytes). The mixed-case extension still selects
// ISO, which yields one 2048-byte track at offset 0 and one data TOC entry, track 1, of 488
// sectors.
TEST(DiscOpen, IsoOfAMillionBytesHas488Sectors) {
    testing::TempDir dir;
    auto bytes = testing::pattern_bytes(1000000, 3);
    testing::write_file(dir / "Game.IsO", bytes);
    auto d = open_ok(dir / "Game.IsO");
    EXPECT_EQ(d.path, dir / "Game.IsO");
    EXPECT_EQ(d.total_sectors, 488u);
    ASSERT_EQ(d.files.size(), 1u);
    ASSERT_EQ(d.tracks.size(), 1u);
    EXPECT_EQ(d.tracks[0].file_offset, 0u);
    EXPECT_EQ(d.tracks[0].start, 0u);
    EXPECT_EQ(d.tracks[0].sector_count, 488u);
    EXPECT_EQ(d.tracks[0].file_index, 0u);
    EXPECT_EQ(d.tracks[0].sector_size, 2048u);
    ASSERT_EQ(d.toc.size(), 1u);
    EXPECT_EQ(d.toc[0].start, 0u);
    EXPECT_EQ(d.toc[0].length, 488u);
    EXPECT_EQ(d.toc[0].track_number, 1);
    EXPECT_FALSE(d.toc[0].audio);
    EXPECT_EQ(user_sector(d, 487), slice(bytes, 487 * kUser, kUser));
    // The last 576 bytes lie in no sector.
    std::array<uint8_t, kUser> buf;
    // LBA 488 equals total_sectors, the first LBA that does not exist, so the read is refused with
    // the LBA and count in its text.
    EXPECT_EQ(error_text(disc::read_sector(d, 488, buf)), "read past end of disc (lba 488, count 1)");
    // The whole disc read as one extent equals the file's first 488 x 2048 = 999,424 bytes.
    auto all = disc::read_extent(d, 0, 488 * kUser);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, slice(bytes, 0, 488 * kUser));
}

// Every missing file fails as an I/O error: the named image itself, the MDF missing beside
// only.mds, and one.bin named by one.cue. none.MDF shows that the MDF name is accepted in any
// letter case.
TEST(DiscOpen, MissingFilesAreIoErrors) {
    testing::TempDir dir;
    testing::write_file(dir / "only.mds", disctest::make_mds({{disctest::MdsBlock{}}}));
    testing::write_file(dir / "one.cue", std::string("FILE one.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n"));
    for (const fs::path& p : {dir / "none.iso", dir / "none.mds", dir / "none.MDF", dir / "none.cue",
                              dir / "only.mds", dir / "one.cue"}) {
        auto r = disc::open_image(p);
        ASSERT_FALSE(r) << p;
        EXPECT_TRUE(r.error().is_io()) << p << " " << r.error().text;
        EXPECT_TRUE(disc::fmt_error(r.error()).starts_with("I/O error: ")) << disc::fmt_error(r.error());
    }
}

// A sheet holding any invalid UTF-8 is refused as an I/O error, while valid multi-byte text in a
// REM line opens. Both sheets name the same 20-sector audio file.
TEST(DiscOpen, CueSheetMustBeUtf8) {
    testing::TempDir dir;
    testing::write_file(dir / "a.bin", std::vector<uint8_t>(kRaw * 20, 0));
    testing::write_file(dir / "bad.cue", std::string("REM \xC3\x28\nFILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n"));
    auto r = disc::open_image(dir / "bad.cue");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
    testing::write_file(dir / "good.cue", std::string("REM \xC3\xA9t\xC3\xA9\nFILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n"));
    EXPECT_TRUE(disc::open_image(dir / "good.cue"));
}

// Opening the second FILE fails because b.bin is a directory, and the whole image fails with it,
// even though a.bin alone would open.
TEST(DiscOpen, CueFileThatCannotBeOpenedFailsTheImage) {
    testing::TempDir dir;
    testing::write_file(dir / "a.bin", std::vector<uint8_t>(kRaw * 20, 0));
    fs::create_directory(dir / "b.bin");  // has no size
    testing::write_file(dir / "s.cue", std::string("FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n"
                                                   "FILE b.bin BINARY\nTRACK 2 AUDIO\nINDEX 1 0:0:0\n"));
    auto r = disc::open_image(dir / "s.cue");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
}

TEST(DiscOpen, ACueSheetsDataFileThatCannotBeReadIsNamed) {
    testing::TempDir dir;
    testing::write_file(dir / "a.bin", std::vector<uint8_t>(kRaw * 20, 0));
    fs::create_directory(dir / "folder.bin");
    const std::string track = "TRACK 1 MODE1/2352\nINDEX 1 0:0:0\n";
    // The expected text joins the sheet's folder with the name as written, so a quoted name
    // containing a space resolves against the sheet's folder.
    const auto missing = [&](const std::string& file, const std::string& sheet) {
        return fmt::format("I/O error: the data file {} is missing: the CUE sheet {} names it; put the file there, or "
                           "correct the CUE sheet",
                           (dir / file).string(), (dir / sheet).string());
    };
    struct Case {
        std::string sheet, text, error;
    } cases[] = {
        // Sized for its track.
        {"one.cue", "FILE one.bin BINARY\n" + track, missing("one.bin", "one.cue")},
        {"sub.cue", "FILE \"sub dir/two.bin\" BINARY\n" + track, missing("sub dir/two.bin", "sub.cue")},
        // Without tracks: only opened.
        {"late.cue", "FILE a.bin BINARY\n" + track + "FILE late.bin BINARY\n", missing("late.bin", "late.cue")},
        // There, but no file.
        {"folder.cue", "FILE folder.bin BINARY\n" + track,
         "I/O error: cannot read the data file " + (dir / "folder.bin").string() + ": "},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / c.sheet, c.text);
        auto r = disc::open_image(dir / c.sheet);
        ASSERT_FALSE(r) << c.sheet;
        EXPECT_TRUE(r.error().is_io()) << c.sheet;
        // A directory's failure ends with the platform's own text, so that case checks only the
        // start of the message; its expected text is marked by the trailing colon and space.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(disc::fmt_error(r.error()).starts_with(c.error)) << disc::fmt_error(r.error());
        else
            EXPECT_EQ(disc::fmt_error(r.error()), c.error);
    }
}

// A raw read of a 2048-byte track builds every sector as disctest::raw_mode1_sector does, here all
// 20 LBAs in one call.
TEST(DiscRead, RawReadOfA2048TrackBuildsTheSector) {
    testing::TempDir dir;
    auto iso = pattern_iso(20, 5);
    testing::write_file(dir / "d.iso", iso);
    auto d = open_ok(dir / "d.iso");
    auto raw = raw_sectors(d, 0, 20);
    for (uint32_t lba = 0; lba < 20; ++lba) {
        auto s = slice(raw, lba * kRaw, kRaw);
        EXPECT_EQ(s, disctest::raw_mode1_sector(lba, slice(iso, lba * kUser, kUser))) << lba;
    }
    // LBA 0: two seconds, the 150-sector offset, and mode 1.
    EXPECT_EQ(raw[12], 0x00);
    EXPECT_EQ(raw[13], 0x02);
    EXPECT_EQ(raw[14], 0x00);
    EXPECT_EQ(raw[15], 0x01);
}

TEST(DiscRead, HeaderAddressesAreBcdMinutesSecondsFrames) {
    // A sparse ISO reaching LBA 449849 (99:59:74) and, past 4 GiB, LBA 2200000.
    testing::TempDir dir;
    // 2,200,001 x 2048 = 4,505,602,048 bytes, above 4 GiB. The last sector starts at byte
    // 4,505,600,000, which only a 64-bit file offset can address.
    const uint32_t sectors = 2200001;
    // If dd cannot be found, the test fails instead of being skipped.
    if (const auto missing = testing::missing_tool("dd")) FAIL() << *missing;
    auto path = dir / "big.iso";
    { testing::write_file(path, std::vector<uint8_t>{}); }
    // resize_file extends the empty file to the full length without writing the sectors; the added
    // bytes read as zeros.
    fs::resize_file(path, uint64_t{sectors} * kUser);
    auto marker = testing::pattern_bytes(kUser, 9);
    {
        // Written at a byte offset above 4 GiB by a tool of its own.
        testing::write_file(dir / "marker", marker);
        // seek counts 2048-byte blocks, so the marker lands on sector 2,200,000, the disc's last.
        auto r = testing::run(fmt::format("dd if={} of={} bs=2048 seek={} conv=notrunc status=none",
                                          testing::shell_quote((dir / "marker").string()),
                                          testing::shell_quote(path.string()), sectors - 1));
        ASSERT_EQ(r.status, 0);
    }
    auto d = open_ok(path);
    ASSERT_EQ(d.total_sectors, sectors);
    // The header address is LBA + 150 frames at 75 frames a second, each field in BCD. 74 gives
    // 224 frames = 00:02:74, and 4350 gives 4500 frames = 01:00:00. 449849 gives 449,999 frames =
    // 5999 s and 74 frames = 99:59:74.
    struct Case {
        uint32_t lba;
        uint8_t m, s, f;
    } cases[] = {{0, 0x00, 0x02, 0x00},     {74, 0x00, 0x02, 0x74},    {75, 0x00, 0x03, 0x00},
                 {4350, 0x01, 0x00, 0x00},  {449849, 0x99, 0x59, 0x74}, {16, 0x00, 0x02, 0x16}};
    for (const auto& c : cases) {
        // Bytes 12, 13 and 14 of a raw sector are the header's minutes, seconds and frames.
        auto raw = raw_sectors(d, c.lba, 1);
        EXPECT_EQ(raw[12], c.m) << c.lba;
        EXPECT_EQ(raw[13], c.s) << c.lba;
        EXPECT_EQ(raw[14], c.f) << c.lba;
    }
    // Both a sector read and a 100-byte extent at the end of the disc reach the marker past 4 GiB.
    EXPECT_EQ(user_sector(d, sectors - 1), marker);
    auto tail = disc::read_extent(d, sectors - 1, 100);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, slice(marker, 0, 100));
}

// A raw MODE1/2352 data file of `sectors` sectors from pattern user data.
std::vector<uint8_t> raw_data_file(uint32_t sectors, uint32_t seed, std::vector<uint8_t>* user = nullptr) {
    // The user bytes are made first and converted with disctest::iso_to_raw, so sector n's user
    // data in the result sits at n x 2352 + 16. When `user` is given, it receives those 2048-byte
    // sectors for building expected values.
    auto iso = pattern_iso(sectors, seed);
    if (user) *user = iso;
    return disctest::iso_to_raw(iso);
}

// A MODE1/2352 data track over a file of 2048-byte sectors (an ISO file named in the sheet) is
// refused when the image is opened, naming the TRACK line and the file; the same file under
// MODE1/2048, and raw files whose sectors before INDEX 01 carry no sync pattern, open.
TEST(DiscOpen, ARawDataTrackOverAFileOf2048ByteSectorsNamesItsTrackLine) {
    testing::TempDir dir;
    testing::write_file(dir / "game.iso", pattern_iso(300, 7));  // 300 x 2048 bytes: no whole 2352
    auto raw = raw_data_file(300, 8);
    // 150 sectors are 2 seconds, exactly what INDEX 01 at 0:2:0 in raw.cue skips. The check
    // therefore looks past the zeros at the first sector that carries a sync pattern.
    std::fill_n(raw.begin(), 150 * kRaw, uint8_t{0});  // a pregap of zeros before INDEX 01
    testing::write_file(dir / "raw.bin", raw);
    testing::write_file(dir / "audio.bin", disctest::audio_sectors(40, 9));
    // The message gives the sheet, the 1-based line number and its text with the indentation
    // trimmed, the file, and the INDEX 01 time written as two-digit fields, so 0:2:0 becomes
    // 00:02:00.
    const auto misfit = [&](const char* sheet, size_t line, const char* text, const char* file, const char* at) {
        return fmt::format("the CUE sheet {} does not fit its data file: line {} (\"{}\") says the track holds raw "
                           "2352-byte sectors, but {} has no data sync pattern at its INDEX 01 ({}); a file of "
                           "2048-byte sectors, as an ISO file is, takes MODE1/2048",
                           (dir / sheet).string(), line, text, (dir / file).string(), at);
    };
    struct Case {
        const char* sheet;
        std::string text, error;
    } cases[] = {
        {"iso.cue", "REM ripped\r\nFILE \"game.iso\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n",
         misfit("iso.cue", 3, "TRACK 01 MODE1/2352", "game.iso", "00:00:00")},
        {"second.cue",
         "FILE audio.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\nFILE game.iso BINARY\ntrack 2 mode1/2352\n"
         "INDEX 0 0:0:0\nINDEX 1 0:2:0\n",
         misfit("second.cue", 5, "track 2 mode1/2352", "game.iso", "00:02:00")},
        {"fits.cue", "FILE game.iso BINARY\nTRACK 1 MODE1/2048\nINDEX 1 0:0:0\n", ""},
        {"raw.cue", "FILE raw.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 0 0:0:0\nINDEX 1 0:2:0\n", ""},
        {"audio.cue", "FILE game.iso BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet);
        testing::write_file(dir / c.sheet, c.text);
        auto r = disc::open_image(dir / c.sheet);
        // An empty expected text means the image must open.
        EXPECT_EQ(error_text(r), c.error);
    }
}

// The user data of a MODE1/2352 sector follows the 12-byte sync and the 4-byte header, so it ends
// at 16 + 2048 = 2064. Raw reads of the same track return the file's bytes unchanged.
TEST(DiscRead, UserDataOfARawTrackIsBytes16To2063) {
    testing::TempDir dir;
    auto raw = raw_data_file(40, 11);
    testing::write_file(dir / "data.bin", raw);
    testing::write_file(dir / "d.cue", std::string("FILE data.bin BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
    auto d = open_ok(dir / "d.cue");
    EXPECT_EQ(user_sector(d, 16), slice(raw, 16 * kRaw + 16, kUser));
    EXPECT_EQ(raw_sectors(d, 10, 30), slice(raw, 10 * kRaw, 30 * kRaw));
}

TEST(DiscRead, GapsAudioAndModesInUserDataReads) {
    // data (10 sectors), then a 1-sector PREGAP, then audio (5 sectors) whose sector 3 happens to
    // carry the sync pattern and mode 2.
    testing::TempDir dir;
    auto data = raw_data_file(10, 12);
    auto audio = disctest::audio_sectors(5, 13);
    // The 12 copied bytes are a data sector's sync pattern, and byte 15 is the mode byte. Audio
    // sector 3 (LBA 11 + 3 = 14) therefore looks like a mode 2 data sector.
    std::copy_n(data.begin(), 12, audio.begin() + 3 * kRaw);
    audio[3 * kRaw + 15] = 2;
    testing::write_file(dir / "data.bin", data);
    testing::write_file(dir / "audio.bin", audio);
    testing::write_file(dir / "d.cue", std::string("FILE data.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n"
                                                   "FILE audio.bin BINARY\nTRACK 2 AUDIO\nPREGAP 0:0:1\nINDEX 1 0:0:0\n"));
    auto d = open_ok(dir / "d.cue");
    // 10 data + 1 pregap + 5 audio = 16 sectors: LBA 10 is the gap, and LBAs 11..15 are the audio
    // file.
    ASSERT_EQ(d.total_sectors, 16u);

    // Three sectors around the gap: the last data sector, zeros, the first audio sector.
    auto three = raw_sectors(d, 9, 3);
    EXPECT_EQ(slice(three, 0, kRaw), slice(data, 9 * kRaw, kRaw));
    EXPECT_EQ(slice(three, kRaw, kRaw), std::vector<uint8_t>(kRaw, 0));
    EXPECT_EQ(slice(three, 2 * kRaw, kRaw), slice(audio, 0, kRaw));
    EXPECT_EQ(raw_sectors(d, 11, 5), audio);

    // User-data reads check sync and mode. The gap's zeros and plain audio have no sync, LBA 14
    // has sync but the wrong mode, and LBA 16 is past the end.
    std::array<uint8_t, kUser> buf;
    struct Case {
        uint32_t lba;
        const char* error;
    } cases[] = {{10, "sector 10 has no data sync pattern"},
                 {11, "sector 11 has no data sync pattern"},
                 {14, "sector 14 is mode 2, expected mode 1"},
                 {16, "read past end of disc (lba 16, count 1)"}};
    for (const auto& c : cases) EXPECT_EQ(error_text(disc::read_sector(d, c.lba, buf)), c.error);
}

TEST(DiscRead, ExtentsAcrossTracksGapsAndBadSectorsReadAsSectorBySector) {
    // A raw data file (12 sectors, sector 7 with a broken sync pattern and sector 9 in mode 2),
    // a 2-sector PREGAP, then a 2048-byte file of 6 sectors.
    testing::TempDir dir;
    std::vector<uint8_t> user;
    auto raw = raw_data_file(12, 40, &user);
    // Byte 5 lies inside the 12-byte sync pattern; byte 15 is the mode byte.
    raw[7 * kRaw + 5] = 0;
    raw[9 * kRaw + 15] = 2;
    auto iso = pattern_iso(6, 41);
    testing::write_file(dir / "raw.bin", raw);
    testing::write_file(dir / "user.iso", iso);
    testing::write_file(dir / "d.cue", std::string("FILE raw.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n"
                                                   "FILE user.iso BINARY\nTRACK 2 MODE1/2048\nPREGAP 0:0:2\nINDEX 1 0:0:0\n"));
    auto d = open_ok(dir / "d.cue");
    // 12 raw + 2 pregap + 6 ISO = 20 sectors: LBAs 12 and 13 are the gap, and 14..19 are the ISO.
    ASSERT_EQ(d.total_sectors, 20u);
    // {1, 5 x 2048 + 17} ends 17 bytes into sector 6, just before the broken sector 7. {11, 2049}
    // needs one byte of gap sector 12, whose zeros carry no sync. {15, 5 x 2048 + 1} covers
    // sectors 15..19 plus one byte of LBA 20.
    struct Case {
        uint32_t lba, length;
        const char* error;
    } cases[] = {
        {0, 7 * 2048, ""},
        {1, 5 * 2048 + 17, ""},
        {0, 8 * 2048, "sector 7 has no data sync pattern"},
        {8, 1, ""},
        {8, 2049, "sector 9 is mode 2, expected mode 1"},
        {10, 2048, ""},
        {11, 2049, "sector 12 has no data sync pattern"},  // the gap
        {14, 6 * 2048, ""},
        {15, 5 * 2048 + 1, "read past end of disc (lba 20, count 1)"},
    };
    for (const auto& c : cases) {
        auto r = disc::read_extent(d, c.lba, c.length);
        EXPECT_EQ(error_text(r), c.error) << c.lba << " " << c.length;
        if (!r) continue;
        // The expected bytes are gathered sector by sector, from the raw track's user data below
        // LBA 12 and from the ISO from LBA 14 on, then cut to the length.
        std::vector<uint8_t> expected;
        for (uint32_t s = c.lba; expected.size() < c.length; ++s) {
            auto sector = s < 12 ? slice(user, s * kUser, kUser) : slice(iso, (s - 14) * kUser, kUser);
            expected.insert(expected.end(), sector.begin(), sector.end());
        }
        expected.resize(c.length);
        EXPECT_EQ(*r, expected) << c.lba << " " << c.length;
    }
    // A long extent of a plain ISO file comes back whole.
    auto big = pattern_iso(3000, 42);
    testing::write_file(dir / "big.iso", big);
    auto b = open_ok(dir / "big.iso");
    // 2990 x 2048 - 5 bytes from LBA 3 cover sectors 3..2992 and stop 5 bytes before the end of
    // the last one. That is far more than one 64-sector run.
    auto all = disc::read_extent(b, 3, 2990 * 2048 - 5);
    ASSERT_TRUE(all) << error_text(all);
    EXPECT_EQ(*all, slice(big, 3 * kUser, 2990 * 2048 - 5));
}

TEST(DiscRead, ExtentsIntoTheCallersBufferFromAnyOffset) {
    // A raw data track of 300 sectors (sector 250 in mode 2), a 2-sector PREGAP, then a
    // 2048-byte track of 1200 sectors: runs longer than one call on both kinds of track.
    testing::TempDir dir;
    std::vector<uint8_t> user;
    auto raw = raw_data_file(300, 50, &user);
    raw[250 * kRaw + 15] = 2;
    auto iso = pattern_iso(1200, 51);
    testing::write_file(dir / "raw.bin", raw);
    testing::write_file(dir / "user.iso", iso);
    testing::write_file(dir / "d.cue", std::string("FILE raw.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n"
                                                   "FILE user.iso BINARY\nTRACK 2 MODE1/2048\nPREGAP 0:0:2\nINDEX 1 0:0:0\n"));
    auto d = open_ok(dir / "d.cue");
    // 300 + 2 + 1200 = 1502 sectors: the gap is LBAs 300 and 301, and the ISO starts at 302.
    ASSERT_EQ(d.total_sectors, 1502u);
    // The disc's user bytes by LBA, the gap left out.
    auto expected = [&](uint32_t lba, uint64_t offset, size_t length) {
        // offset / 2048 whole sectors are skipped. Then offset % 2048 + length bytes are gathered,
        // and the leading offset % 2048 of them are cut away.
        std::vector<uint8_t> bytes;
        for (uint32_t s = lba + static_cast<uint32_t>(offset / kUser); bytes.size() < offset % kUser + length; ++s) {
            auto sector = s < 300 ? slice(user, s * kUser, kUser) : slice(iso, (s - 302) * kUser, kUser);
            bytes.insert(bytes.end(), sector.begin(), sector.end());
        }
        return slice(bytes, offset % kUser, length);
    };
    struct Case {
        uint32_t lba;
        uint64_t offset;
        size_t length;
        // {302, 1199 x 2048 + 2000, 48} starts 2000 bytes into LBA 1501, the last sector, so 48
        // bytes reach its end and a 49th is past it. {1490, 0, 20 x 2048} delivers LBAs
        // 1490..1501, which is 12 sectors. {200, 10, 60 x 2048} delivers LBAs 200..249, less the
        // first 10 bytes, before mode 2 sector 250.
        const char* error;
        size_t good;  // the bytes a failed read delivers: those before the sector at fault
    } cases[] = {
        {0, 0, 200 * kUser, "", 0},
        {0, 5, 240 * kUser + 7, "", 0},                 // partial first and last sectors of raw runs
        {3, 2047, 1, "", 0},                            // the last byte of a sector
        {3, 2047, 2, "", 0},                            // across a sector boundary
        {302, 3, 1100 * kUser, "", 0},                  // runs of 2048-byte sectors after a partial one
        {302, 0, 1200 * kUser, "", 0},
        {310, 100 * kUser + 1000, 900 * kUser - 999, "", 0},
        {302, 1199 * kUser + 2000, 48, "", 0},          // the disc's last bytes
        {302, 1199 * kUser + 2000, 49, "read past end of disc (lba 1502, count 1)", 48},
        {1490, 0, 20 * kUser, "read past end of disc (lba 1502, count 1)", 12 * kUser},
        {0, 249 * kUser + 100, 4000, "sector 250 is mode 2, expected mode 1", kUser - 100},
        {200, 10, 60 * kUser, "sector 250 is mode 2, expected mode 1", 50 * kUser - 10},
        {290, 0, 12 * kUser, "sector 300 has no data sync pattern", 10 * kUser},  // the gap
        {0xFFFFFFFFu, 2 * kUser, 1, "read past end of disc (lba 4294967297, count 1)", 0},  // no wrap
        {5, 0, 0, "", 0},
    };
    // The 0xFFFFFFFF case shows that the LBA does not wrap: two sectors of offset are reported as
    // LBA 4294967297. A zero-length buffer succeeds.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}+{} {}", c.lba, c.offset, c.length));
        // The buffer sits between guard bytes; past the bytes delivered nothing is written.
        std::vector<uint8_t> buffer(c.length + 64, 0xA5);
        auto out = std::span(buffer).subspan(32, c.length);
        auto r = disc::read_extent_into(d, c.lba, c.offset, out);
        EXPECT_EQ(error_text(r), c.error);
        // good is the whole length on success and the reported byte count on failure. Both guard
        // zones and every byte of the span past good must still hold 0xA5.
        const size_t good = r ? c.length : r.error().bytes;
        if (!r) {
            EXPECT_EQ(good, c.good);
        }
        EXPECT_EQ(slice(buffer, 0, 32), std::vector<uint8_t>(32, 0xA5));
        EXPECT_TRUE(std::ranges::equal(out.first(good), expected(c.lba, c.offset, good)));
        EXPECT_EQ(slice(buffer, 32 + good, c.length - good + 32), std::vector<uint8_t>(c.length - good + 32, 0xA5));
    }
}

TEST(DiscRead, AReadThatFailsInsideASectorDeliversOnlyTheSectorsBefore) {
    // One data track of 100 sectors whose image file fails 1000 bytes into sector 40 (as a
    // medium that fails part-way); on a raw track also with sector 20 in mode 2.
    for (const uint32_t size : {uint32_t{kUser}, uint32_t{kRaw}}) {
        std::vector<uint8_t> user;
        // For 2048-byte sectors the image bytes are the user bytes; for raw sectors raw_data_file
        // hands the user bytes back separately.
        auto bytes = size == kUser ? pattern_iso(100, 61) : raw_data_file(100, 61, &user);
        if (size == kUser) user = bytes;
        const disctest::MemoryImageFile* file = nullptr;
        // The memory file fails at byte 40 x size + 1000, which is inside sector 40 for either
        // sector size, and it counts its reads through `file`.
        const auto d = disctest::memory_disc(bytes, size, uint64_t{40} * size + 1000, &file);
        // Each case takes one image-file read, because the run starting at its first LBA either
        // covers sector 40 or ends before it. {10, 1000, 40 x 2048} reaches into sector 50, so it
        // delivers sectors 10..39 less 1000 bytes, 30 x 2048 - 1000. {0, 0, 40 x 2048} ends at
        // byte 40 x size, before the failing byte, and succeeds. {70, ...} lies wholly past that
        // byte and succeeds as well.
        struct Case {
            uint32_t lba;
            uint64_t offset;
            size_t length;
            int reads;          // of the image file
            size_t good;        // the bytes delivered; the length when the read succeeds
            uint64_t sector;    // the sector at fault
        } cases[] = {
            {0, 0, 100 * kUser, 1, 40 * kUser, 40},        // inside the first run
            {10, 1000, 40 * kUser, 1, 30 * kUser - 1000, 40},
            {39, 2047, 2, 1, 1, 40},                      // from the last byte of the sector before
            {40, 5, 10, 1, 0, 40},                        // inside the sector at fault
            {0, 0, 40 * kUser, 1, 40 * kUser, 0},         // up to the fault: whole
            {70, 0, 10 * kUser, 1, 10 * kUser, 0},        // after it
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("sectors of {}: {}+{} {}", size, c.lba, c.offset, c.length));
            std::vector<uint8_t> buffer(c.length, 0xA5);
            // The counter is reset for each case, because one file serves every case of a sector
            // size.
            file->reads = 0;
            auto r = disc::read_extent_into(d, c.lba, c.offset, buffer);
            EXPECT_EQ(file->reads, c.reads);
            if (c.good == c.length) {
                EXPECT_TRUE(r) << error_text(r);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(disc::fmt_error(r.error().error), "I/O error: Input/output error");
                EXPECT_EQ(r.error().bytes, c.good);
                EXPECT_EQ(r.error().sector, c.sector);
            }
            // For either sector size the case's data starts at byte lba x 2048 + offset of `user`.
            const size_t at = c.lba * kUser + c.offset;
            EXPECT_EQ(slice(buffer, 0, c.good), slice(user, at, c.good));
            EXPECT_EQ(slice(buffer, c.good, c.length - c.good), std::vector<uint8_t>(c.length - c.good, 0xA5));
        }
    }
    // A run that fails after a sector that is not mode 1: that sector is the fault.
    std::vector<uint8_t> user;
    auto raw = raw_data_file(100, 62, &user);
    // The mode 2 sector 20 and the read failure at sector 40 fall in the same first run. The
    // earlier fault is the one reported, with the bytes of the 20 sectors before it.
    raw[20 * kRaw + 15] = 2;
    const auto d = disctest::memory_disc(raw, kRaw, 40 * kRaw + 1000);
    std::vector<uint8_t> buffer(60 * kUser, 0xA5);
    auto r = disc::read_extent_into(d, 0, 0, buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(disc::fmt_error(r.error().error), "sector 20 is mode 2, expected mode 1");
    EXPECT_EQ(r.error().bytes, 20 * kUser);
    EXPECT_EQ(r.error().sector, 20u);
    EXPECT_EQ(slice(buffer, 0, 20 * kUser), slice(user, 0, 20 * kUser));
    EXPECT_EQ(slice(buffer, 20 * kUser, 40 * kUser), std::vector<uint8_t>(40 * kUser, 0xA5));
}

TEST(DiscRead, AnImageCutWhileOpenLeavesTheBufferAlonePastTheGoodBytes) {
    testing::TempDir dir;
    const auto iso = pattern_iso(100, 63);
    testing::write_file(dir / "d.iso", iso);
    auto d = open_ok(dir / "d.iso");
    // The file is shrunk to 40 x 2048 + 1000 bytes after opening, so the disc still claims 100
    // sectors. From LBA 5, offset 100, the read delivers sectors 5..39 less 100 bytes (35 x 2048 -
    // 100) and names sector 40, which the file now holds only in part.
    fs::resize_file(dir / "d.iso", 40 * kUser + 1000);
    std::vector<uint8_t> buffer(60 * kUser, 0xA5);
    auto r = disc::read_extent_into(d, 5, 100, buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(disc::fmt_error(r.error().error), "I/O error: unexpected end of file");
    EXPECT_EQ(r.error().sector, 40u);
    ASSERT_EQ(r.error().bytes, 35 * kUser - 100);
    EXPECT_EQ(slice(buffer, 0, 35 * kUser - 100), slice(iso, 5 * kUser + 100, 35 * kUser - 100));
    EXPECT_EQ(slice(buffer, 35 * kUser - 100, 25 * kUser + 100), std::vector<uint8_t>(25 * kUser + 100, 0xA5));
}

TEST(DiscRead, RawReadBoundaries) {
    testing::TempDir dir;
    testing::write_file(dir / "d.iso", pattern_iso(8, 1));
    auto d = open_ok(dir / "d.iso");
    std::vector<uint8_t> buf(3 * kRaw);
    // Ranges are checked against total_sectors, which is 8. {8, 0} is an empty read at the end,
    // {6, 3} needs LBA 8, and {5, 3} ends exactly at it. The 0xFFFFFFFF case shows that lba +
    // count is not allowed to wrap.
    struct Case {
        uint32_t lba, count;
        size_t buffer;
        const char* error;  // "" for success
    } cases[] = {
        {8, 0, 0, ""},
        {8, 1, kRaw, "read past end of disc (lba 8, count 1)"},
        {6, 3, 3 * kRaw, "read past end of disc (lba 6, count 3)"},
        {0xFFFFFFFFu, 2, 3 * kRaw, "read past end of disc (lba 4294967295, count 2)"},
        {0, 2, 2 * kRaw - 1, "buffer too small for raw read"},
        {9, 2, kRaw, "buffer too small for raw read"},  // the buffer is tested first
        {5, 3, 3 * kRaw, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(disc::read_raw_sectors(d, c.lba, c.count, std::span(buf).first(c.buffer))), c.error)
            << c.lba << "+" << c.count;

    // A disc of two sectors with no tracks or files is all gap. A raw read therefore overwrites
    // the 0xAA fill with zeros without any file being read.
    DiscImage empty;
    empty.total_sectors = 2;
    std::vector<uint8_t> zeros(2 * kRaw, 0xAA);
    ASSERT_TRUE(disc::read_raw_sectors(empty, 0, 2, zeros));
    EXPECT_EQ(zeros, std::vector<uint8_t>(2 * kRaw, 0));
}

TEST(DiscRead, Extents) {
    testing::TempDir dir;
    auto iso = pattern_iso(10, 21);
    testing::write_file(dir / "d.iso", iso);
    auto d = open_ok(dir / "d.iso");
    // {2, 5000} reads LBAs 2..4, because 5000 = 2 x 2048 + 904. {9, 2049} needs one byte of LBA
    // 10, the first LBA past the end of a 10-sector disc. Zero lengths succeed, even at LBA 10.
    struct Case {
        uint32_t lba, length;
        const char* error;
    } cases[] = {
        {2, 5000, ""},  // three sectors
        {0, 0, ""},
        {9, 2048, ""},
        // The first sector that is missing, as a read of it alone names it.
        {9, 2049, "read past end of disc (lba 10, count 1)"},
        {10, 0, ""},
        // Claimed sizes far beyond the disc fail before anything is read.
        {3, 0xFFFFFFFFu, "read past end of disc (lba 10, count 1)"},
        {0xFFFFFFFFu, 1, "read past end of disc (lba 4294967295, count 1)"},
    };
    for (const auto& c : cases) {
        auto r = disc::read_extent(d, c.lba, c.length);
        EXPECT_EQ(error_text(r), c.error) << c.lba << " " << c.length;
        if (r) {
            EXPECT_EQ(*r, slice(iso, c.lba * kUser, c.length));
        }
    }
}

TEST(DiscRead, FileThatEndsEarlyIsAnIoError) {
    testing::TempDir dir;
    testing::write_file(dir / "d.iso", pattern_iso(10, 2));
    auto d = open_ok(dir / "d.iso");
    // After opening, the file keeps 5 whole sectors and 100 bytes of the sixth: LBA 4 still reads,
    // while LBA 5 is cut short.
    fs::resize_file(dir / "d.iso", 5 * kUser + 100);
    std::array<uint8_t, kUser> buf;
    EXPECT_TRUE(disc::read_sector(d, 4, buf));
    // The 0xA5 fill shows that the failed read leaves the buffer as it was.
    buf.fill(0xA5);
    auto r = disc::read_sector(d, 5, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ(disc::fmt_error(r.error()), "I/O error: unexpected end of file");
    // The 100 bytes the file still holds of the sector are not given.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), std::vector<uint8_t>(kUser, 0xA5));
    // And the file still reads where it can.
    EXPECT_TRUE(disc::read_sector(d, 0, buf));
}

TEST(DiscRead, TrackSectorsStayInsideTheirTrack) {
    testing::TempDir dir;
    testing::write_file(dir / "d.iso", pattern_iso(4, 2));
    auto d = open_ok(dir / "d.iso");
    std::vector<uint8_t> buf(8 * kUser);
    const auto& t = d.tracks[0];
    // The 4-sector track reads whole. A read of 3 sectors from 2 runs one sector past the track's
    // end, two sectors do not fit a one-sector buffer, and file_index 1 names no file, since an
    // ISO has only one.
    EXPECT_TRUE(disc::read_track_sectors(d.files, t, 0, 4, buf));
    EXPECT_FALSE(disc::read_track_sectors(d.files, t, 2, 3, buf));
    EXPECT_FALSE(disc::read_track_sectors(d.files, t, 0, 2, std::span(buf).first(kUser)));
    disc::Track other = t;
    other.file_index = 1;
    EXPECT_FALSE(disc::read_track_sectors(d.files, other, 0, 1, buf));
}

TEST(DiscMds, AnyLetterCaseOfEitherNameOpensThePair) {
    testing::TempDir dir;
    auto data = raw_data_file(30, 31);
    auto audio = disctest::audio_sectors(20, 32);
    std::vector<uint8_t> mdf = data;
    mdf.insert(mdf.end(), audio.begin(), audio.end());
    // The second track starts at LBA 30 + 150 = 180 but at byte 30 x 2352 of the MDF. LBAs 30..179
    // are therefore a 150-sector gap, and the disc has 30 + 150 + 20 = 200 sectors.
    auto mds = disctest::make_mds({{{0xAA, 0xA0, 0, 0, 0},
                                    {0xAA, 0xA1, 0, 0, 0},
                                    {0xAA, 0xA2, 0, 0, 0},
                                    {0xAA, 1, 2352, 0, 0},
                                    {0xA9, 2, 2352, 30 + 150, 30 * kRaw}}});
    // The extension is replaced by lower-case "mds" and "mdf" whatever names the image.
    for (const char* stem : {"GAME", "game"}) {
        testing::write_file(dir / (std::string(stem) + ".mds"), mds);
        testing::write_file(dir / (std::string(stem) + ".mdf"), mdf);
    }
    for (const char* name : {"GAME.MDS", "game.Mdf", "GAME.mds", "game.MDF", "GAME.mdf"}) {
        SCOPED_TRACE(name);
        auto d = open_ok(dir / name);
        // d.path names the MDF; equivalent compares the files themselves rather than the path
        // text.
        fs::path expected = dir / name;
        expected.replace_extension(".mdf");
        EXPECT_TRUE(fs::equivalent(d.path, expected)) << d.path;
        EXPECT_EQ(d.total_sectors, 30u + 150 + 20);
        ASSERT_EQ(d.tracks.size(), 2u);
        EXPECT_EQ(d.tracks[1].start, 180u);
        EXPECT_EQ(d.tracks[1].file_offset, 30 * kRaw);
        ASSERT_EQ(d.toc.size(), 2u);
        EXPECT_FALSE(d.toc[0].audio);
        // The data entry's length runs up to the audio entry's start, so it includes the gap: 180
        // sectors.
        EXPECT_EQ(d.toc[0].length, 180u);
        EXPECT_TRUE(d.toc[1].audio);
        EXPECT_EQ(d.toc[1].length, 20u);
        EXPECT_EQ(user_sector(d, 29), slice(data, 29 * kRaw + 16, kUser));
        // From LBA 29, three raw sectors are the last data sector followed by two gap sectors of
        // zeros.
        EXPECT_EQ(raw_sectors(d, 29, 3), [&] {
            auto v = slice(data, 29 * kRaw, kRaw);
            v.resize(3 * kRaw, 0);
            return v;
        }());
        EXPECT_EQ(raw_sectors(d, 180, 20), audio);
    }
}

TEST(DiscMds, NamesInAnyCaseAreFoundAsTheyAreNamed) {
    auto data = raw_data_file(20, 33);
    auto mds = disctest::make_mds({{{0xAA, 1, 2352, 0, 0}}});
    struct Case {
        const char* descriptor;  // the files in the folder
        const char* data_file;
        const char* open;        // the name opened
    } cases[] = {
        {"GAME.MDS", "GAME.MDF", "GAME.MDS"}, {"GAME.MDS", "GAME.MDF", "GAME.MDF"},
        {"Game.Mds", "Game.Mdf", "Game.Mds"}, {"Game.Mds", "Game.mdf", "Game.mdf"},
        {"game.mds", "game.MDF", "game.mds"}, {"game.mDs", "game.mdf", "game.MDF"},
    };
    // Each case gets a folder of its own, so the only candidate is the one pair written there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open);
        testing::TempDir dir;
        testing::write_file(dir / c.descriptor, mds);
        testing::write_file(dir / c.data_file, data);
        auto d = disc::open_image(dir / c.open);
        ASSERT_TRUE(d) << error_text(d);
        EXPECT_TRUE(fs::equivalent(d->path, dir / c.data_file)) << d->path;
        EXPECT_EQ(d->total_sectors, 20u);
        EXPECT_EQ(user_sector(*d, 19), slice(data, 19 * kRaw + 16, kUser));
    }
    // Only the folder of the name is looked in, and only for the same stem.
    testing::TempDir dir;
    fs::create_directory(dir / "sub");
    testing::write_file(dir / "sub" / "GAME.MDS", mds);
    testing::write_file(dir / "GAME.MDF", data);
    testing::write_file(dir / "sub" / "GAMES.MDF", data);
    auto r = disc::open_image(dir / "sub" / "GAME.MDS");
    ASSERT_FALSE(r);
    // The MDF in the parent folder and GAMES.MDF beside the descriptor are both ignored. The
    // descriptor's data file therefore counts as missing, which is an I/O error.
    EXPECT_TRUE(r.error().is_io()) << r.error().text;
}

// The MDF beside a descriptor of a data track and two audio tracks (sectors 0-19, 20-29 and
// 30-39 of the file): one that is missing or cut short is named, with the sectors it holds and
// the first track that begins past its end, as a cut data file of a CUE sheet is.
TEST(DiscMds, AnMdfThatIsMissingOrCutShortIsNamed) {
    testing::TempDir dir;
    const fs::path mds = dir / "game.mds", mdf = dir / "game.mdf";
    // The tracks begin at LBAs 0, 170 and 180, leaving LBAs 20..169 as a gap, so the disc has 20 +
    // 150 + 20 = 190 sectors.
    testing::write_file(mds, disctest::make_mds({{{0xAA, 1, 2352, 0, 0},
                                                  {0xA9, 2, 2352, 20 + 150, 20 * kRaw},
                                                  {0xA9, 3, 2352, 20 + 150 + 10, 30 * kRaw}}}));
    auto whole = raw_data_file(20, 41);
    const auto audio = disctest::audio_sectors(20, 42);
    whole.insert(whole.end(), audio.begin(), audio.end());
    // held is the number of whole sectors in the file. 12 x 2352 + 100 bytes hold 12, and the
    // first track that begins past them is track 2, at file sector 20. At 25 sectors track 2 fits,
    // and track 3, at 30, is named.
    const auto cut = [&](int track, size_t held, size_t begins) {
        return fmt::format("track {}: {} holds {} sectors, but the track begins at its sector {}; the file looks cut "
                           "short",
                           track, mdf.string(), held, begins);
    };
    struct Case {
        std::string name;
        std::optional<size_t> size;  // the MDF's bytes, none for no MDF
        std::string error;
    } cases[] = {
        {"missing", std::nullopt,
         fmt::format("I/O error: the data file {} is missing: the MDS descriptor {} holds only the disc's layout, "
                     "and its sectors are in that file beside it; put the file there",
                     mdf.string(), mds.string())},
        {"empty", 0, cut(2, 0, 20)},
        {"cut inside the first track", 12 * kRaw + 100, cut(2, 12, 20)},
        {"cut inside a later track", 25 * kRaw, cut(3, 25, 30)},
        {"whole", 40 * kRaw, ""},
        {"whole, with a partial sector after it", 40 * kRaw + 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(mdf, ec);
        if (c.size) {
            auto bytes = whole;
            bytes.resize(*c.size, 0x77);
            testing::write_file(mdf, bytes);
        }
        auto r = disc::open_image(mds);
        EXPECT_EQ(error_text(r), c.error);
        if (!r) {
            // Only a missing MDF is an I/O error; a cut-short file is a message error.
            EXPECT_EQ(r.error().is_io(), !c.size.has_value());
            continue;
        }
        EXPECT_EQ(r->total_sectors, 190u);
        EXPECT_EQ(r->tracks[2], (disc::Track{30 * kRaw, 180, 10, 0, 2352}));
        EXPECT_EQ(user_sector(*r, 19), slice(whole, 19 * kRaw + 16, kUser));
        EXPECT_EQ(raw_sectors(*r, 170, 20), audio);
    }
}

TEST(DiscOpen, OversizedDescriptorsAndSheetsAreRefused) {
    testing::TempDir dir;
    const std::string sheet = "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n";
    testing::write_file(dir / "a.bin", std::vector<uint8_t>(kRaw * 4, 0));
    // 4u << 20 = 4,194,304 bytes. big.cue is one sheet longer than that limit, and edge.cue is
    // exactly that long. The MDS pair below is exactly at the limit and one byte over it.
    testing::write_file(dir / "big.cue", sheet + std::string(4u << 20, ' '));
    testing::write_file(dir / "edge.cue", sheet + std::string((4u << 20) - sheet.size(), ' '));
    auto mds = disctest::make_mds({{disctest::MdsBlock{}}});
    mds.resize(4u << 20);
    testing::write_file(dir / "edge.mds", mds);
    testing::write_file(dir / "edge.mdf", std::vector<uint8_t>(kRaw * 4, 0));
    mds.resize((4u << 20) + 1);
    testing::write_file(dir / "big.mds", mds);
    testing::write_file(dir / "big.mdf", std::vector<uint8_t>(kRaw * 4, 0));
    struct Case {
        const char* name;
        std::string error;
    } cases[] = {
        {"big.cue", fmt::format("{}: more than 4194304 bytes, too large for a CUE sheet", (dir / "big.cue").string())},
        {"edge.cue", ""},
        {"big.mds", fmt::format("{}: more than 4194304 bytes, too large for an MDS descriptor", (dir / "big.mds").string())},
        {"edge.mds", ""},
    };
    for (const auto& c : cases) {
        auto r = disc::open_image(dir / c.name);
        EXPECT_EQ(error_text(r), c.error) << c.name;
        if (!r) {
            // Size refusals are message errors, not I/O errors.
            EXPECT_FALSE(r.error().is_io());
        }
    }
}

TEST(DiscMds, DescriptorSectorSizeMustBe2352) {
    testing::TempDir dir;
    testing::write_file(dir / "a.mds", disctest::make_mds({{{0xAA, 1, 2048, 0, 0}}}));
    testing::write_file(dir / "a.mdf", std::vector<uint8_t>(kUser * 4, 0));
    // a.mdf and b.mdf exist, so these failures can only come from the descriptor's sector size.
    EXPECT_EQ(error_text(disc::open_image(dir / "a.mds")), "unsupported MDF sector size 2048");
    testing::write_file(dir / "b.mds", disctest::make_mds({{{0xAA, 1, 0, 0, 0}}}));
    testing::write_file(dir / "b.mdf", std::vector<uint8_t>(kUser * 4, 0));
    EXPECT_EQ(error_text(disc::open_image(dir / "b.mds")), "unsupported MDF sector size 0");
    // The descriptor is parsed before the data file is opened.
    testing::write_file(dir / "c.mds", std::string(100, 'x'));
    EXPECT_EQ(error_text(disc::open_image(dir / "c.mds")), "not an MDS descriptor");
    // A bad layout is reported after the size test.
    testing::write_file(dir / "e.mds", disctest::make_mds({{{0xAB, 1, 2352, 0, 0}}}));
    testing::write_file(dir / "e.mdf", std::vector<uint8_t>(kRaw * 4, 0));
    EXPECT_EQ(error_text(disc::open_image(dir / "e.mds")), "track 1 has unsupported mode 0xab");
}

TEST(DiscConcurrency, TwoThreadsReadOneImageAtOnce) {
    testing::TempDir dir;
    const uint32_t sectors = 64;
    std::vector<uint8_t> user;
    auto raw = raw_data_file(sectors, 41, &user);
    testing::write_file(dir / "d.iso", user);
    testing::write_file(dir / "data.bin", raw);
    testing::write_file(dir / "d.cue", std::string("FILE data.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n"));
    for (const char* name : {"d.iso", "d.cue"}) {
        SCOPED_TRACE(name);
        auto d = open_ok(dir / name);
        std::atomic<int> wrong{0};
        // Each reader draws its own pseudo-random LBAs from first to first + 30. Thread a reads
        // 0..30 and thread b 32..62, and the two-sector raw read reaches at most LBA 63.
        auto reader = [&](uint32_t first, uint32_t seed) {
            uint32_t x = seed;
            std::array<uint8_t, kUser> buf;
            std::vector<uint8_t> rawbuf(2 * kRaw);
            for (int i = 0; i < 400; ++i) {
                // A linear congruential step; the LBA is taken from the upper bits of x.
                x = x * 1664525u + 1013904223u;
                uint32_t lba = first + (x >> 8) % (sectors / 2 - 1);
                // wrong counts every failed read or mismatch in either thread; it is atomic
                // because both threads add to it.
                if (!disc::read_sector(d, lba, buf) ||
                    !std::equal(buf.begin(), buf.end(), user.begin() + lba * kUser))
                    ++wrong;
                // Both images hold the same user bytes. For the ISO the raw read builds the
                // sectors, and for the sheet it returns the file's bytes, so either way bytes
                // 16..2063 of each raw sector must match.
                if (!disc::read_raw_sectors(d, lba, 2, rawbuf) ||
                    std::vector<uint8_t>(rawbuf.begin() + 16, rawbuf.begin() + 16 + kUser) !=
                        slice(user, lba * kUser, kUser) ||
                    std::vector<uint8_t>(rawbuf.begin() + kRaw + 16, rawbuf.begin() + kRaw + 16 + kUser) !=
                        slice(user, (lba + 1) * kUser, kUser))
                    ++wrong;
            }
        };
        // Both readers run at once on one DiscImage, so a positioning and the read after it on
        // each image file must not interleave between the threads.
        std::thread a(reader, 0, 1), b(reader, sectors / 2, 2);
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(DiscText, Utf8Helpers) {
    EXPECT_TRUE(disc::is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // Each bad string is rejected on its own, including the last two, whose sequences are cut
    // short at the end of the text.
    for (std::string_view bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",
                                 "\xF0\x9F\x98"})
        EXPECT_FALSE(disc::is_valid_utf8(bad)) << bad.size();
    // One replacement per maximal invalid sequence.
    EXPECT_EQ(disc::utf8_lossy("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
    // Bytes that can never start a sequence are replaced one each. In the third case the lead byte
    // and the byte after it are each their own invalid sequence, which gives two replacements.
    EXPECT_EQ(disc::utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(disc::utf8_lossy("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Trimming follows the White_Space property, so the tabs, CR, LF and non-ASCII spaces at both
    // ends go while the inner space stays. Text made only of spaces trims to empty.
    EXPECT_EQ(disc::trim_white_space(" \t\xE3\x80\x80 GAME DISC\xC2\xA0\r\n"), "GAME DISC");
    EXPECT_EQ(disc::trim_white_space("   "), "");
    // Valid UTF-8 text gives the same path as the u8 literal.
    EXPECT_EQ(disc::path_from_utf8("caf\xC3\xA9.bin"), fs::path(u8"caf\u00e9.bin"));
}

}  // namespace
}  // namespace qv
