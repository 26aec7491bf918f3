#include "iso9660.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "disc_test.hpp"
#include "testing.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using disc::DiscImage;
using disctest::dir_record;
using disctest::error_text;
using disctest::IsoBuilder;
using disctest::kRaw;
using disctest::kUser;
using iso9660::DirEntry;

DiscImage open_disc(const fs::path& p) {
    auto d = disc::open_image(p);
    if (!d) throw std::runtime_error(p.string() + ": " + disc::fmt_error(d.error()));
    return std::move(*d);
}

iso9660::IsoFs open_fs(const DiscImage& d) {
    auto f = iso9660::open(d);
    if (!f) throw std::runtime_error(disc::fmt_error(f.error()));
    return std::move(*f);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Trees made by real tools.

struct HostFile {
    std::string rel;  // "DIR/SUB/NAME", as on the host
    std::vector<uint8_t> data;
};

// A tree with deep folders, a directory of many files, files of many sectors and around the
// sector size, names in upper, lower and mixed case, a name without extension.
std::vector<HostFile> make_host_tree(const fs::path& root) {
    std::vector<HostFile> files;
    auto add = [&](std::string rel, size_t size) {
        auto data = testing::pattern_bytes(size, static_cast<uint32_t>(files.size() * 7919 + size));
        testing::write_file(root / rel, data);
        files.push_back({std::move(rel), std::move(data)});
    };
    add("README.TXT", 100);
    add("MixedCase.Txt", 500);
    add("lower_case_name.text", 1);
    add("NOEXT", 10);
    add("EMPTY.DAT", 0);
    add("START0/TOMBRIX.EXE", 70000);
    for (size_t size : {2047u, 2048u, 2049u, 4096u}) add(fmt::format("SIZES/S{}.BIN", size), size);
    add("BIG/BIGFILE.BIN", 1000000);
    add("BIG/MEDIUM.BIN", 150001);
    for (int i = 0; i < 250; ++i) add(fmt::format("MANY/F{:03}.DAT", i), static_cast<size_t>(i * 53 % 5000));
    std::string deep;
    for (int i = 1; i <= 11; ++i) {
        deep += fmt::format("D{}/", i);
        if (i == 3) add(deep + "MID.TXT", 3000);
    }
    add(deep + "DEEP.TXT", 12345);
    add("Lower/Sub/file.bin", 6000);
    fs::create_directories(root / "EMPTYDIR");
    return files;
}

// One line of "isoinfo -l": the judge's view of a record.
struct JudgedEntry {
    uint64_t size = 0;
    uint32_t extent = 0;
    bool directory = false;
    int year = 0, month = 0, day = 0;
};

// Names as this reader gives them: the version goes, then one final ".".
std::string reader_name(std::string name) {
    if (auto semi = name.find(';'); semi != std::string::npos) name.resize(semi);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::map<std::string, JudgedEntry> isoinfo_listing(const fs::path& iso) {
    auto r = testing::run("isoinfo -l -i " + testing::shell_quote(iso.string()) + " 2>" + testing::null_device());
    EXPECT_EQ(r.status, 0);
    std::map<std::string, JudgedEntry> out;
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string heading = "Directory listing of /";
    std::istringstream in(r.output);
    std::string text, dir;
    while (std::getline(in, text)) {
        if (text.starts_with(heading)) {
            dir = text.substr(heading.size());
            continue;
        }
        // "----------   0    0    0     2 Dec 14 2026 [     32 00]  NAME;1 "
        const size_t open = text.find('['), close = text.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream head(text.substr(0, open)), ext(text.substr(open + 1, close - open - 1));
        std::string perms, month;
        uint64_t links, uid, gid;
        JudgedEntry e;
        int flags = 0;
        if (!(head >> perms >> links >> uid >> gid >> e.size >> month >> e.day >> e.year)) continue;
        if (!(ext >> e.extent >> flags)) continue;
        std::string name = text.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == "." || name == "..") continue;
        e.month = static_cast<int>(months.find(month) / 3 + 1);
        e.directory = (flags & 2) != 0;
        out[dir + reader_name(name)] = e;
    }
    return out;
}

// The walk of an image must agree with isoinfo on every record.
void expect_walk_matches_isoinfo(const disctest::Walk& walk, const fs::path& iso) {
    auto judged = isoinfo_listing(iso);
    ASSERT_FALSE(judged.empty());
    ASSERT_EQ(walk.entries.size(), judged.size());
    for (const auto& [path, e] : walk.entries) {
        auto it = judged.find(path);
        ASSERT_NE(it, judged.end()) << path;
        EXPECT_EQ(e.size, it->second.size) << path;
        EXPECT_EQ(e.extent, it->second.extent) << path;
        EXPECT_EQ(e.directory, it->second.directory) << path;
        EXPECT_EQ(e.year, it->second.year) << path;
        EXPECT_EQ(e.month, it->second.month) << path;
        EXPECT_EQ(e.day, it->second.day) << path;
    }
}

// Every host file is found under its name on the disc (`on_disc` maps host names to the
// names the tool wrote), by its host path too, and reads back byte for byte.
void expect_files_read_back(const iso9660::IsoFs& fs, const disctest::Walk& walk, const std::vector<HostFile>& files,
                            const std::function<std::string(const std::string&)>& on_disc) {
    size_t file_entries = 0;
    for (const auto& [path, e] : walk.entries) file_entries += e.directory ? 0 : 1;
    EXPECT_EQ(file_entries, files.size());
    for (const auto& f : files) {
        auto it = walk.entries.find(on_disc(f.rel));
        ASSERT_NE(it, walk.entries.end()) << f.rel;
        EXPECT_FALSE(it->second.directory);
        auto data = iso9660::read_file(fs, it->second);
        ASSERT_TRUE(data) << f.rel << ": " << error_text(data);
        EXPECT_TRUE(*data == f.data) << f.rel;
        // Every file by its host path; the other spellings for the files outside MANY.
        std::string dos = f.rel;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        std::vector<std::string> queries = {f.rel};
        if (!f.rel.starts_with("MANY/")) queries.insert(queries.end(), {dos, "/" + f.rel, upper(f.rel)});
        for (const std::string& query : queries) {
            auto found = iso9660::find_path(fs, query);
            ASSERT_TRUE(found) << query;
            ASSERT_TRUE(found->has_value()) << query;
            EXPECT_EQ(**found, it->second) << query;
        }
    }
}

struct ToolImage {
    fs::path iso;
    std::string volume;
    std::function<std::string(const std::string&)> on_disc;
};

// The host tree and the images the tools made of it, shared by the tests below.
class ToolTrees : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"genisoimage", "xorriso", "isoinfo"})
            if (const auto missing = testing::missing_tool(tool)) FAIL() << *missing;
        dir_ = std::make_unique<testing::TempDir>();
        const fs::path src = *dir_ / "src";
        files_ = make_host_tree(src);
        auto readme = testing::shell_quote((src / "README.TXT").string());
        // The tools write their times in UTC (TZ set through env, which cmd.exe can start too).
        ASSERT_EQ(testing::run("env TZ=UTC touch -d " + testing::shell_quote("1997-10-31 12:34:56") + " " + readme).status, 0);
        const std::string q = testing::shell_quote(src.string());
        auto out = [&](const char* name) { return testing::shell_quote((*dir_ / name).string()); };
        auto identity = [](const std::string& s) { return s; };
        const std::string quiet = " 2>" + testing::null_device();
        const std::string volume = testing::shell_quote("QV TEST");
        // genisoimage keeps names as given with -l -allow-lowercase, and the version ";1" unless -N.
        ASSERT_EQ(testing::run("env TZ=UTC genisoimage -quiet -D -l -allow-lowercase -V " + volume + " -o " + out("gv.iso") +
                               " " + q + quiet)
                      .status,
                  0);
        ASSERT_EQ(testing::run("env TZ=UTC genisoimage -quiet -D -l -N -allow-lowercase -V " + volume + " -o " +
                               out("gn.iso") + " " + q + quiet)
                      .status,
                  0);
        // xorriso writes upper-case names (and Rock Ridge, which this reader ignores).
        ASSERT_EQ(testing::run("env TZ=UTC xorriso -outdev " + out("x.iso") + " -volid QV_XORRISO -map " + q +
                               " / >" + testing::null_device() + " 2>&1")
                      .status,
                  0);
        images_ = {{*dir_ / "gv.iso", "QV TEST", identity},
                   {*dir_ / "gn.iso", "QV TEST", identity},
                   {*dir_ / "x.iso", "QV_XORRISO", upper}};
    }
    static void TearDownTestSuite() {
        images_.clear();
        files_.clear();
        dir_.reset();
    }
    void SetUp() override {
        ASSERT_FALSE(images_.empty()) << "the suite's images could not be made: see its set-up's failure";
    }

    static std::unique_ptr<testing::TempDir> dir_;
    static std::vector<HostFile> files_;
    static std::vector<ToolImage> images_;
};

std::unique_ptr<testing::TempDir> ToolTrees::dir_;
std::vector<HostFile> ToolTrees::files_;
std::vector<ToolImage> ToolTrees::images_;

TEST_F(ToolTrees, EveryFileOfEveryToolReadsBack) {
    for (const auto& image : images_) {
        SCOPED_TRACE(image.iso.filename().string());
        auto d = open_disc(image.iso);
        auto fs = open_fs(d);
        EXPECT_EQ(fs.volume_name, image.volume);
        EXPECT_EQ(fs.track_start, 0u);
        auto walk = disctest::walk_tree(fs);
        EXPECT_TRUE(walk.errors.empty()) << walk.errors.front();
        EXPECT_EQ(walk.too_deep, 0);
        expect_walk_matches_isoinfo(walk, image.iso);
        expect_files_read_back(fs, walk, files_, image.on_disc);
        // The file whose date was set, as every tool recorded it.
        auto readme = walk.entries.at("README.TXT");
        EXPECT_EQ(readme.year, 1997);
        EXPECT_EQ(readme.month, 10);
        EXPECT_EQ(readme.day, 31);
        EXPECT_EQ(readme.hour, 12);
        EXPECT_EQ(readme.minute, 34);
        EXPECT_EQ(readme.second, 56);
        EXPECT_TRUE(walk.entries.at("EMPTYDIR").directory);
        auto empty = iso9660::read_dir(fs, walk.entries.at("EMPTYDIR"));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
}

TEST_F(ToolTrees, VersionSuffixesAsTheToolsWriteThem) {
    // The judge's raw names: ";1" with genisoimage unless -N, and "NOEXT." for a name without
    // extension; the reader drops both.
    auto raw_names = [](const fs::path& iso) {
        return testing::run("isoinfo -f -i " + testing::shell_quote(iso.string())).output;
    };
    EXPECT_NE(raw_names(images_[0].iso).find("/README.TXT;1\n"), std::string::npos);
    EXPECT_NE(raw_names(images_[0].iso).find("/NOEXT.;1\n"), std::string::npos);
    EXPECT_EQ(raw_names(images_[1].iso).find(";1"), std::string::npos);
    EXPECT_NE(raw_names(images_[2].iso).find("/README.TXT;1\n"), std::string::npos);
    for (const auto& image : images_) {
        auto d = open_disc(image.iso);
        auto fs = open_fs(d);
        auto root = iso9660::read_dir(fs, fs.root);
        ASSERT_TRUE(root);
        std::vector<std::string> names;
        for (const auto& e : *root) names.push_back(e.name);
        for (const char* want : {"README.TXT", "NOEXT", "START0", "MANY"})
            EXPECT_NE(std::find(names.begin(), names.end(), image.on_disc(want)), names.end()) << want;
    }
}

TEST_F(ToolTrees, ShortNamesOfPlainGenisoimage) {
    // Without -l the tool makes 8.3 names of its own choosing: isoinfo judges the listing and
    // extracts the files of the top folder.
    const fs::path iso = *dir_ / "plain.iso";
    ASSERT_EQ(testing::run("genisoimage -quiet -D -o " + testing::shell_quote(iso.string()) + " " +
                           testing::shell_quote((*dir_ / "src").string()) + " 2>" + testing::null_device())
                  .status,
              0);
    auto d = open_disc(iso);
    auto fs = open_fs(d);
    auto walk = disctest::walk_tree(fs);
    EXPECT_TRUE(walk.errors.empty());
    expect_walk_matches_isoinfo(walk, iso);
    EXPECT_TRUE(walk.entries.contains("LOWER_CA.TEX"));
    auto root = iso9660::read_dir(fs, fs.root);
    ASSERT_TRUE(root);
    int extracted = 0;
    for (const auto& e : *root) {
        if (e.directory) continue;
        auto judged = testing::run("isoinfo -i " + testing::shell_quote(iso.string()) + " -x " +
                                   testing::shell_quote("/" + e.name + (e.name.find('.') == std::string::npos ? ".;1" : ";1")),
                                   testing::Output::Binary);
        ASSERT_EQ(judged.status, 0);
        auto ours = iso9660::read_file(fs, e);
        ASSERT_TRUE(ours);
        EXPECT_EQ(std::string(ours->begin(), ours->end()), judged.output) << e.name;
        ++extracted;
    }
    EXPECT_EQ(extracted, 5);
}

// The user data of an ISO file as raw MODE1/2352 sectors in a CUE image with audio tracks,
// pregaps (PREGAP and INDEX 00) and several FILE lines; then as an MDS/MDF pair.
struct MixedDisc {
    uint32_t data_sectors = 0;
    std::vector<uint8_t> audio_one;  // tracks 2 and 3
    std::vector<uint8_t> audio_two;  // track 4
};

MixedDisc write_mixed_cue(const fs::path& dir, const std::vector<uint8_t>& iso) {
    MixedDisc m;
    m.data_sectors = static_cast<uint32_t>(iso.size() / kUser);
    m.audio_one = disctest::audio_sectors(650, 77);
    m.audio_two = disctest::audio_sectors(100, 78);
    testing::write_file(dir / "data track.bin", disctest::iso_to_raw(iso));
    testing::write_file(dir / "audio one.bin", m.audio_one);
    testing::write_file(dir / "audio2.bin", m.audio_two);
    testing::write_file(dir / "mixed.cue",
                        std::string("REM made by the disc tests\r\n"
                                    "FILE \"data track.bin\" BINARY\r\n"
                                    "  TRACK 01 MODE1/2352\r\n"
                                    "    INDEX 01 00:00:00\r\n"
                                    "FILE \"audio one.bin\" BINARY\r\n"
                                    "  TRACK 02 AUDIO\r\n"
                                    "    PREGAP 00:02:00\r\n"
                                    "    INDEX 01 00:00:00\r\n"
                                    "  TRACK 03 AUDIO\r\n"
                                    "    INDEX 00 00:04:00\r\n"
                                    "    INDEX 01 00:06:00\r\n"
                                    "FILE audio2.bin WAVE\r\n"
                                    "  TRACK 04 AUDIO\r\n"
                                    "    FLAGS DCP\r\n"
                                    "    PREGAP 00:01:00\r\n"
                                    "    INDEX 01 00:00:00\r\n"));
    return m;
}

std::vector<uint8_t> raw_read(const DiscImage& d, uint32_t lba, uint32_t count) {
    std::vector<uint8_t> buf(count * kRaw);
    auto r = disc::read_raw_sectors(d, lba, count, buf);
    EXPECT_TRUE(r) << error_text(r);
    return buf;
}

std::vector<uint8_t> part(const std::vector<uint8_t>& v, size_t sector, size_t count) {
    return {v.begin() + static_cast<ptrdiff_t>(sector * kRaw), v.begin() + static_cast<ptrdiff_t>((sector + count) * kRaw)};
}

TEST_F(ToolTrees, TreeThroughRawCueSheetWithAudioAndPregaps) {
    const auto& image = images_[2];
    auto iso_bytes = testing::read_file(image.iso);
    testing::TempDir dir;
    auto m = write_mixed_cue(dir.path(), iso_bytes);
    const uint32_t n1 = m.data_sectors;

    auto reference_disc = open_disc(image.iso);
    auto reference = disctest::walk_tree(open_fs(reference_disc));

    auto d = open_disc(dir / "mixed.cue");
    EXPECT_EQ(d.path, dir / "mixed.cue");
    ASSERT_EQ(d.files.size(), 3u);
    const std::vector<disc::Track> tracks = {
        {0, 0, n1, 0, 2352},
        {0, n1 + 150, 300, 1, 2352},
        {300 * kRaw, n1 + 450, 350, 1, 2352},
        {0, n1 + 800 + 75, 100, 2, 2352},
    };
    EXPECT_EQ(d.tracks, tracks);
    const std::vector<disc::TocEntry> toc = {
        {0, n1 + 150, 1, false},
        {n1 + 150, 450, 2, true},
        {n1 + 600, 275, 3, true},
        {n1 + 875, 100, 4, true},
    };
    EXPECT_EQ(d.toc, toc);
    EXPECT_EQ(d.total_sectors, n1 + 975);

    auto fs = open_fs(d);
    auto walk = disctest::walk_tree(fs);
    EXPECT_TRUE(walk.errors.empty());
    EXPECT_EQ(walk.entries, reference.entries);
    expect_files_read_back(fs, walk, files_, image.on_disc);

    // Audio: raw reads give the track files' bytes; the pregaps read as zeros.
    EXPECT_EQ(raw_read(d, n1 + 150, 650), m.audio_one);
    EXPECT_EQ(raw_read(d, n1 + 875, 100), m.audio_two);
    EXPECT_EQ(raw_read(d, n1, 150), std::vector<uint8_t>(150 * kRaw, 0));
    EXPECT_EQ(raw_read(d, n1 + 800, 75), std::vector<uint8_t>(75 * kRaw, 0));
    auto across = raw_read(d, n1 - 1, 152);  // last data sector, the gap, the first audio sector
    EXPECT_EQ(part(across, 0, 1), disctest::iso_to_raw(std::span(iso_bytes).subspan((n1 - 1) * kUser), n1 - 1));
    EXPECT_EQ(part(across, 151, 1), part(m.audio_one, 0, 1));
    std::array<uint8_t, kUser> buf;
    EXPECT_EQ(error_text(disc::read_sector(d, n1 + 160, buf)), fmt::format("sector {} has no data sync pattern", n1 + 160));
    EXPECT_EQ(error_text(disc::read_sector(d, n1 + 100, buf)), fmt::format("sector {} has no data sync pattern", n1 + 100));

    // The game's file reads and CD music at once.
    std::atomic<int> wrong{0};
    std::thread music([&] {
        for (uint32_t lba = n1 + 150; lba + 25 <= n1 + 800; lba += 25)
            if (raw_read(d, lba, 25) != part(m.audio_one, lba - n1 - 150, 25)) ++wrong;
    });
    for (const auto& f : files_) {
        auto e = iso9660::find_path(fs, f.rel);
        if (!e || !e->has_value()) {
            ++wrong;
            continue;
        }
        auto data = iso9660::read_file(fs, **e);
        if (!data || *data != f.data) ++wrong;
    }
    music.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ToolTrees, TreeThroughMdsAndMdf) {
    const auto& image = images_[0];
    auto iso_bytes = testing::read_file(image.iso);
    const uint32_t n1 = static_cast<uint32_t>(iso_bytes.size() / kUser);
    auto mdf = disctest::iso_to_raw(iso_bytes);
    auto audio = disctest::audio_sectors(500, 91);
    mdf.insert(mdf.end(), audio.begin(), audio.end());
    testing::TempDir dir;
    testing::write_file(dir / "Disc.mdf", mdf);
    testing::write_file(dir / "Disc.mds", disctest::make_mds({{{0xAA, 0xA0, 0, 0, 0},
                                                               {0xAA, 0xA1, 0, 0, 0},
                                                               {0xAA, 0xA2, 0, 0, 0},
                                                               {0xA9, 3, 2352, n1 + 150 + 200, (n1 + 200) * kRaw},
                                                               {0xAA, 1, 2352, 0, 0},
                                                               {0xA9, 2, 2352, n1 + 150, n1 * kRaw}}}));
    auto reference_disc = open_disc(image.iso);
    auto reference = disctest::walk_tree(open_fs(reference_disc));
    for (const char* name : {"Disc.MDS", "Disc.mdf", "Disc.Mds"}) {
        SCOPED_TRACE(name);
        auto d = open_disc(dir / name);
        EXPECT_EQ(d.path, dir / "Disc.mdf");
        ASSERT_EQ(d.toc.size(), 3u);
        EXPECT_EQ(d.toc[0], (disc::TocEntry{0, n1 + 150, 1, false}));
        EXPECT_EQ(d.toc[1], (disc::TocEntry{n1 + 150, 200, 2, true}));
        EXPECT_EQ(d.toc[2], (disc::TocEntry{n1 + 350, 300, 3, true}));
        EXPECT_EQ(d.total_sectors, n1 + 650);
        auto fs = open_fs(d);
        auto walk = disctest::walk_tree(fs);
        EXPECT_EQ(walk.entries, reference.entries);
        expect_files_read_back(fs, walk, files_, image.on_disc);
        EXPECT_EQ(raw_read(d, n1 + 150, 500), audio);
        EXPECT_EQ(raw_read(d, n1, 150), std::vector<uint8_t>(150 * kRaw, 0));
    }
}

TEST_F(ToolTrees, TreeThroughCueSheetWith2048ByteTrack) {
    const auto& image = images_[1];
    testing::TempDir dir;
    fs::copy_file(image.iso, dir / "game.iso");
    auto audio = disctest::audio_sectors(30, 5);
    testing::write_file(dir / "track02.bin", audio);
    testing::write_file(dir / "g.CUE", std::string("FILE game.iso BINARY\nTRACK 1 MODE1/2048\nINDEX 1 0:0:0\n"
                                                   "FILE track02.bin BINARY\nTRACK 2 AUDIO\nINDEX 0 0:0:0\nINDEX 1 0:0:10\n"));
    auto d = open_disc(dir / "g.CUE");
    const uint32_t n1 = static_cast<uint32_t>(fs::file_size(image.iso) / kUser);
    EXPECT_EQ(d.toc[1], (disc::TocEntry{n1 + 10, 20, 2, true}));
    auto fs = open_fs(d);
    auto walk = disctest::walk_tree(fs);
    expect_walk_matches_isoinfo(walk, image.iso);
    expect_files_read_back(fs, walk, files_, image.on_disc);
    // Raw reads of the 2048-byte track come with headers made on the fly.
    auto iso_bytes = testing::read_file(image.iso);
    EXPECT_EQ(raw_read(d, 16, 2), disctest::iso_to_raw(std::span(iso_bytes).subspan(16 * kUser, 2 * kUser), 16));
    EXPECT_EQ(raw_read(d, n1, 30), audio);
}

// What the tools' file systems need, as isoinfo lists their extents: the highest end of a file
// or directory. An image that keeps that much is whole, however much of the volume's trailing
// padding it lacks; one sector less and it looks cut short. Through a CUE sheet whose data file
// was cut (with its audio tracks after it, which keep the disc long), the data file is named.
TEST_F(ToolTrees, AnImageThatLacksASectorItsFilesNeedLooksCutShort) {
    for (const auto& image : images_) {
        SCOPED_TRACE(image.iso.filename().string());
        uint64_t judged = 0;
        for (const auto& [path, e] : isoinfo_listing(image.iso))
            judged = std::max<uint64_t>(judged, e.extent + (e.size + kUser - 1) / kUser);
        ASSERT_GT(judged, 17u);
        auto whole = open_disc(image.iso);
        auto whole_fs = open_fs(whole);
        EXPECT_EQ(error_text(iso9660::sectors_needed(whole_fs)), "");
        EXPECT_EQ(iso9660::sectors_needed(whole_fs).value_or(0), judged);
        EXPECT_FALSE(iso9660::check_whole(whole_fs));
        const uint64_t volume = whole_fs.volume_sectors;
        // genisoimage pads the volume after the last file (xorriso pads only the image file).
        EXPECT_EQ(volume > judged, image.iso.filename() != "x.iso") << volume << " " << judged;

        testing::TempDir dir;
        const auto cut = [&](const std::string& name, uint64_t sectors) {
            fs::copy_file(image.iso, dir / name);
            fs::resize_file(dir / name, sectors * kUser);
            return dir / name;
        };
        auto padless = open_disc(cut("padless.iso", judged));
        EXPECT_FALSE(iso9660::check_whole(open_fs(padless)));
        const auto expected = [&](const fs::path& file) {
            return fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has {} "
                               "and needs sector {}; make the image again from the CD",
                               file.string(), judged - 1, volume, judged - 1);
        };
        auto short_one = open_disc(cut("short.iso", judged - 1));
        auto error = iso9660::check_whole(open_fs(short_one));
        ASSERT_TRUE(error);
        EXPECT_EQ(disc::fmt_error(*error), expected(dir / "short.iso"));

        auto iso_bytes = testing::read_file(image.iso);
        iso_bytes.resize((judged - 1) * kUser);
        write_mixed_cue(dir.path(), iso_bytes);
        auto mixed = open_disc(dir / "mixed.cue");
        ASSERT_GT(mixed.total_sectors, judged);
        auto mixed_fs = open_fs(mixed);
        auto mixed_error = iso9660::check_whole(mixed_fs);
        ASSERT_TRUE(mixed_error);
        EXPECT_EQ(disc::fmt_error(*mixed_error), expected(dir / "data track.bin"));
        // A read of the lost sectors says the same of the sector it needs first.
        EXPECT_EQ(disc::fmt_error(*iso9660::cut_short(mixed_fs, judged - 1, 1)),
                  fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has {} "
                              "and needs sector {}; make the image again from the CD",
                              (dir / "data track.bin").string(), judged - 1, volume, judged - 1));

        // The same data file followed by a data track in a file of its own, whose sectors lie
        // right after it on the disc: the data file is still the one named.
        testing::write_file(dir / "B.bin", disctest::iso_to_raw(testing::pattern_bytes(300 * kUser, 5)));
        testing::write_file(dir / "two data tracks.cue", disctest::two_data_files_sheet("data track.bin"));
        auto two = open_disc(dir / "two data tracks.cue");
        ASSERT_GT(two.total_sectors, judged);
        auto two_error = iso9660::check_whole(open_fs(two));
        ASSERT_TRUE(two_error);
        EXPECT_EQ(disc::fmt_error(*two_error), expected(dir / "data track.bin"));
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-made images, for what the tools never write.

void write_iso(const fs::path& p, const IsoBuilder& b) { testing::write_file(p, b.bytes); }

// Root at sector 18 with README.TXT;1 (sector 30), a directory recorded as FOLDER. (sector 19)
// holding START0 (sector 20) with TOMBRIX.EXE (sector 31).
IsoBuilder small_tree(uint32_t base = 0, uint32_t sectors = 40) {
    IsoBuilder b(sectors);
    auto readme = testing::pattern_bytes(3000, 1);
    auto exe = testing::pattern_bytes(100, 2);
    b.put_file(30, readme);
    b.put_file(32, exe);
    const uint32_t root_size = b.put_records(18, {dir_record(disctest::self_name(), base + 18, 2048, true),
                                                  dir_record(disctest::parent_name(), base + 18, 2048, true),
                                                  dir_record("FOLDER.", base + 19, 2048, true),
                                                  dir_record("README.TXT;1", base + 30, 3000, false),
                                                  dir_record("START0", base + 20, 2048, true)});
    b.put_records(19, {dir_record(disctest::self_name(), base + 19, 2048, true),
                       dir_record(disctest::parent_name(), base + 18, 2048, true)});
    b.put_records(20, {dir_record(disctest::self_name(), base + 20, 2048, true),
                       dir_record(disctest::parent_name(), base + 18, 2048, true),
                       dir_record("TOMBRIX.EXE;1", base + 32, 100, false)});
    b.put_pvd(16, dir_record(disctest::self_name(), base + 18, root_size, true));
    return b;
}

TEST(IsoOpen, NamesWithVersionsAndFinalDots) {
    testing::TempDir dir;
    write_iso(dir / "t.iso", small_tree());
    auto d = open_disc(dir / "t.iso");
    auto fs = open_fs(d);
    EXPECT_EQ(fs.volume_name, "TESTDISC");
    EXPECT_TRUE(fs.root.directory);
    EXPECT_EQ(fs.root.name, ".");
    auto root = iso9660::read_dir(fs, fs.root);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 3u);
    EXPECT_EQ((*root)[0].name, "FOLDER");
    EXPECT_EQ((*root)[1].name, "README.TXT");
    EXPECT_EQ((*root)[2].name, "START0");
    auto readme = iso9660::find_path(fs, "README.TXT");
    ASSERT_TRUE(readme && readme->has_value());
    EXPECT_EQ((*readme)->size, 3000u);
    EXPECT_EQ(iso9660::read_file(fs, **readme).value(), testing::pattern_bytes(3000, 1));
    EXPECT_EQ(error_text(iso9660::read_dir(fs, **readme)), "README.TXT is not a directory");
    auto folder = iso9660::find_path(fs, "folder");
    ASSERT_TRUE(folder && folder->has_value());
    EXPECT_TRUE((*folder)->directory);
    EXPECT_TRUE(iso9660::read_dir(fs, **folder).value().empty());
}

TEST(IsoOpen, FindPathForms) {
    testing::TempDir dir;
    write_iso(dir / "t.iso", small_tree());
    auto d = open_disc(dir / "t.iso");
    auto fs = open_fs(d);
    auto exe = iso9660::find_path(fs, "\\START0\\TOMBRIX.EXE");
    ASSERT_TRUE(exe && exe->has_value());
    EXPECT_EQ((*exe)->extent, 32u);
    for (const char* p : {"start0/tombrix.exe", "/START0//./TOMBRIX.EXE", "START0\\/tombRIX.exe", "./start0/./TOMBRIX.EXE/"}) {
        auto r = iso9660::find_path(fs, p);
        ASSERT_TRUE(r) << p;
        ASSERT_TRUE(r->has_value()) << p;
        EXPECT_EQ(**r, **exe) << p;
    }
    for (const char* p : {"", "/", ".", "\\", "//./"}) {
        auto r = iso9660::find_path(fs, p);
        ASSERT_TRUE(r && r->has_value()) << p;
        EXPECT_EQ(**r, fs.root) << p;
    }
    for (const char* p : {"START0/TOMBRIX.EXE/X", "START0/../START0", "..", "TOMBRIX.EXE",
                          "START0/TOMBRIX.EXE;1", "START0/TOMBRIX", "START0/TOMBRIX.EXE.", "NOWHERE/TOMBRIX.EXE"}) {
        auto r = iso9660::find_path(fs, p);
        ASSERT_TRUE(r) << p << ": " << error_text(r);
        EXPECT_FALSE(r->has_value()) << p;
    }
    // A trailing "." component is skipped, so it finds the file itself.
    auto dotted = iso9660::find_path(fs, "README.TXT/.");
    ASSERT_TRUE(dotted && dotted->has_value());
    EXPECT_EQ((*dotted)->name, "README.TXT");
}

TEST(IsoOpen, DataTrackAfterAnAudioTrack) {
    testing::TempDir dir;
    auto audio = disctest::audio_sectors(100, 4);
    testing::write_file(dir / "audio.bin", audio);
    write_iso(dir / "data.iso", small_tree(100));
    testing::write_file(dir / "d.cue", std::string("FILE audio.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n"
                                                   "FILE data.iso BINARY\nTRACK 2 MODE1/2048\nINDEX 1 0:0:0\n"));
    auto d = open_disc(dir / "d.cue");
    auto fs = iso9660::open(d);
    ASSERT_TRUE(fs) << error_text(fs);
    EXPECT_EQ(fs->track_start, 100u);
    auto exe = iso9660::find_path(*fs, "START0/TOMBRIX.EXE");
    ASSERT_TRUE(exe && exe->has_value());
    EXPECT_EQ((*exe)->extent, 132u);
    EXPECT_EQ(iso9660::read_file(*fs, **exe).value(), testing::pattern_bytes(100, 2));
}

TEST(IsoOpen, Refusals) {
    testing::TempDir dir;
    auto write_and_open = [&](const std::string& name, const IsoBuilder& b) {
        write_iso(dir / name, b);
        auto d = open_disc(dir / name);
        return error_text(iso9660::open(d));
    };
    {
        auto b = small_tree();
        b.sector(16)[0] = 2;  // a supplementary descriptor
        EXPECT_EQ(write_and_open("svd.iso", b), "no ISO 9660 primary volume descriptor at sector 16");
    }
    {
        auto b = small_tree();
        b.sector(16)[5] = '2';
        EXPECT_EQ(write_and_open("cd002.iso", b), "no ISO 9660 primary volume descriptor at sector 16");
    }
    {
        auto b = small_tree();
        b.sector(16)[6] = 9;  // the version is not looked at
        EXPECT_EQ(write_and_open("version.iso", b), "");
    }
    {
        auto b = small_tree();
        b.sector(16)[156] = 33;
        EXPECT_EQ(write_and_open("root33.iso", b), "bad root record");
    }
    {
        auto b = small_tree();
        b.sector(16)[156 + 32] = 2;  // a root name that runs past the 34 bytes
        EXPECT_EQ(write_and_open("rootname.iso", b), "bad root record");
    }
    EXPECT_EQ(write_and_open("short.iso", IsoBuilder(16)),
              fmt::format("the disc image {} looks cut short: it holds 16 sectors, but its file system starts at "
                          "sector 16; make the image again from the CD",
                          (dir / "short.iso").string()));

    testing::write_file(dir / "audio.bin", disctest::audio_sectors(40, 3));
    testing::write_file(dir / "a.cue", std::string("FILE audio.bin BINARY\nTRACK 1 AUDIO\nINDEX 1 0:0:0\n"
                                                   "TRACK 2 AUDIO\nINDEX 1 0:0:20\n"));
    auto audio_only = open_disc(dir / "a.cue");
    EXPECT_EQ(error_text(iso9660::open(audio_only)), "disc has no data track");
    // A data track whose sector 16 is not a data sector.
    auto raw = disctest::iso_to_raw(IsoBuilder(20).bytes);
    std::fill_n(raw.begin() + 16 * kRaw, kRaw, uint8_t{0x55});
    testing::write_file(dir / "raw.bin", raw);
    testing::write_file(dir / "m.cue", std::string("FILE raw.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n"));
    auto noise = open_disc(dir / "m.cue");
    EXPECT_EQ(error_text(iso9660::open(noise)), "sector 16 has no data sync pattern");
}

TEST(IsoOpen, VolumeNameIsTrimmedAndDecodedLossily) {
    testing::TempDir dir;
    auto b = small_tree();
    auto s = b.sector(16);
    const std::string volume = "\t  BRAK\xFFMOOR \xC3\xA9   ";
    std::fill(s.begin() + 40, s.begin() + 72, ' ');
    std::copy(volume.begin(), volume.end(), s.begin() + 40);
    write_iso(dir / "v.iso", b);
    auto d = open_disc(dir / "v.iso");
    EXPECT_EQ(open_fs(d).volume_name, "BRAK\xEF\xBF\xBDMOOR \xC3\xA9");
}

TEST(IsoDir, RecordsAfterSectorPaddingAreListed) {
    // A directory of three sectors of 42-byte records: 47 after "." and ".." in the first
    // sector, then 6 bytes of padding; 48 in the second, 45 in the third.
    testing::TempDir dir;
    IsoBuilder b(60);
    std::vector<std::vector<uint8_t>> records = {dir_record(disctest::self_name(), 18, 3 * 2048, true),
                                                 dir_record(disctest::parent_name(), 18, 3 * 2048, true)};
    for (int i = 0; i < 140; ++i) records.push_back(dir_record(fmt::format("F{:03}.X;1", i), 50, 1, false));
    const uint32_t size = b.put_records(18, records);
    ASSERT_EQ(size, 3u * 2048);
    ASSERT_EQ(b.sector(18)[2047], 0);  // the first sector ends in padding
    ASSERT_NE(b.sector(19)[0], 0);
    b.put_pvd(16, records[0]);
    write_iso(dir / "p.iso", b);
    auto d = open_disc(dir / "p.iso");
    auto fs = open_fs(d);
    auto list = iso9660::read_dir(fs, fs.root);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 140u);
    for (int i = 0; i < 140; ++i) EXPECT_EQ((*list)[static_cast<size_t>(i)].name, fmt::format("F{:03}.X", i));
}

TEST(IsoDir, BadRecordsArePassedOver) {
    testing::TempDir dir;
    IsoBuilder b(40);
    std::vector<uint8_t> data;
    auto append = [&](const std::vector<uint8_t>& r) { data.insert(data.end(), r.begin(), r.end()); };
    append(dir_record(disctest::self_name(), 18, 0, true));
    append(dir_record(disctest::parent_name(), 18, 0, true));
    append(dir_record("ONE.TXT;1", 30, 1, false));
    auto long_name = dir_record("X", 30, 1, false);
    long_name[32] = 250;  // the name would run past the directory's data
    append(long_name);
    append(dir_record("TWO.TXT;1", 30, 1, false));
    auto too_long = dir_record("LAST", 30, 1, false);
    too_long[0] = 200;  // longer than what is left
    append(too_long);
    ASSERT_LT(data.size(), 2048u);
    std::copy(data.begin(), data.end(), b.sector(18).begin());
    b.put_pvd(16, dir_record(disctest::self_name(), 18, static_cast<uint32_t>(data.size()), true));
    write_iso(dir / "b.iso", b);
    auto d = open_disc(dir / "b.iso");
    auto fs = open_fs(d);
    auto list = iso9660::read_dir(fs, fs.root);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "ONE.TXT");
    EXPECT_EQ((*list)[1].name, "TWO.TXT");
}

TEST(IsoDir, RecordsThatAreNotRecordsAreSkippedByTheirLength) {
    auto nameless = dir_record("", 31, 1, false);  // 34 bytes, name length 0
    auto spilling = dir_record("X", 31, 1, false);  // 34 bytes, name length 12: the next record's bytes
    spilling[32] = 12;
    struct Case {
        const char* what;
        std::vector<uint8_t> bad;
    } cases[] = {{"name length 0", nameless}, {"name past its record", spilling}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        IsoBuilder b(40);
        const uint32_t size = b.put_records(18, {dir_record(disctest::self_name(), 18, 2048, true),
                                                 dir_record(disctest::parent_name(), 18, 2048, true),
                                                 dir_record("ONE.TXT;1", 30, 1, false), c.bad,
                                                 dir_record("TWO.TXT;1", 30, 1, false),
                                                 dir_record("THREE.TXT;1", 30, 1, false)});
        b.put_pvd(16, dir_record(disctest::self_name(), 18, size, true));
        write_iso(dir / "r.iso", b);
        auto d = open_disc(dir / "r.iso");
        auto fs = open_fs(d);
        auto list = iso9660::read_dir(fs, fs.root);
        ASSERT_TRUE(list) << error_text(list);
        std::vector<std::string> names;
        for (const auto& e : *list) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"ONE.TXT", "TWO.TXT", "THREE.TXT"}));
    }
}

// A length below a record's least size (34) ends the records of its sector, as a length of 0
// does: the bytes it would step into are not read as records, even when they look like one. The
// next sector's records are listed.
TEST(IsoDir, AShortLengthEndsTheRecordsOfItsSector) {
    for (const uint8_t length : {uint8_t{1}, uint8_t{10}, uint8_t{33}}) {
        SCOPED_TRACE(length);
        // The short length's own bytes, then a well-formed record right where a step by that
        // length lands.
        std::vector<uint8_t> short_then_ghost(length, 0);
        short_then_ghost[0] = length;
        const auto ghost = dir_record("GHOST.TXT;1", 30, 1, false);
        short_then_ghost.insert(short_then_ghost.end(), ghost.begin(), ghost.end());
        testing::TempDir dir;
        IsoBuilder b(40);
        std::vector<std::vector<uint8_t>> records = {dir_record(disctest::self_name(), 18, 2 * 2048, true),
                                                     dir_record(disctest::parent_name(), 18, 2 * 2048, true),
                                                     dir_record("ONE.TXT;1", 30, 1, false), short_then_ghost,
                                                     dir_record("HIDDEN.TXT;1", 30, 1, false)};
        // Filler records up to the end of the first sector; the next one opens the second.
        while (b.put_records(18, records) < 2048u * 2) records.push_back(dir_record("PAD", 30, 1, false));
        records.back() = dir_record("TWO.TXT;1", 30, 1, false);
        ASSERT_EQ(b.put_records(18, records), 2048u * 2);
        b.put_pvd(16, records[0]);
        write_iso(dir / "s.iso", b);
        auto d = open_disc(dir / "s.iso");
        auto fs = open_fs(d);
        auto list = iso9660::read_dir(fs, fs.root);
        ASSERT_TRUE(list) << error_text(list);
        std::vector<std::string> names;
        for (const auto& e : *list) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"ONE.TXT", "TWO.TXT"}));
    }
}

// A record whose length runs past the end of its sector (records never cross a sector boundary)
// ends that sector's records, as a short length does: it is not listed, nothing is read from
// where it would end, and the next sector's records are all listed.
TEST(IsoDir, ARecordRunningPastItsSectorEndsTheRecordsOfItsSector) {
    // A root of six sectors of 128-byte records (a system use area after the name): "." and
    // ".." and FILE1 to FILE14 fill the first sector, FILE15 to FILE94 the other five.
    const auto record = [](std::string_view name) {
        auto r = dir_record(name, 50, 1, false);
        r.resize(128, 0);
        r[0] = 128;
        return r;
    };
    auto self = dir_record(disctest::self_name(), 18, 6 * 2048, true);
    auto parent = dir_record(disctest::parent_name(), 18, 6 * 2048, true);
    self.resize(128, 0);
    self[0] = 128;
    parent.resize(128, 0);
    parent[0] = 128;
    std::vector<std::vector<uint8_t>> records = {self, parent};
    for (int i = 1; i <= 94; ++i) records.push_back(record(fmt::format("FILE{}", i)));
    testing::TempDir dir;
    IsoBuilder b(60);
    ASSERT_EQ(b.put_records(18, records), 6u * 2048);
    ASSERT_EQ(b.sector(18)[2047 - 127], 128);  // FILE14 is the first sector's last record
    b.sector(18)[2048 - 128] = 250;               // and now runs 122 bytes into the second
    b.put_pvd(16, dir_record(disctest::self_name(), 18, 6 * 2048, true));
    write_iso(dir / "long.iso", b);
    auto d = open_disc(dir / "long.iso");
    auto fs = open_fs(d);
    auto list = iso9660::read_dir(fs, fs.root);
    ASSERT_TRUE(list) << error_text(list);
    std::vector<std::string> names, expected;
    for (const auto& e : *list) names.push_back(e.name);
    for (int i = 1; i <= 94; ++i)
        if (i != 14) expected.push_back(fmt::format("FILE{}", i));
    EXPECT_EQ(names, expected);
    for (const char* name : {"FILE15", "FILE30", "FILE31", "FILE94"}) {
        auto found = iso9660::find_path(fs, name);
        ASSERT_TRUE(found) << name;
        EXPECT_TRUE(found->has_value()) << name;
    }
}

TEST(IsoDir, LoopsExtentsPastTheEndAndHugeSizes) {
    // LOOP holds SELF (its own extent) and UP (the root's); PAST and FAR lie beyond the disc's
    // 40 sectors; HUGE claims 4 GiB.
    testing::TempDir dir;
    IsoBuilder b(40);
    auto file = testing::pattern_bytes(10, 3);
    b.put_file(30, file);
    const uint32_t root_size = b.put_records(18, {dir_record(disctest::self_name(), 18, 2048, true),
                                                  dir_record(disctest::parent_name(), 18, 2048, true),
                                                  dir_record("LOOP", 19, 2048, true),
                                                  dir_record("FILE.TXT;1", 30, 10, false),
                                                  dir_record("PAST.BIN;1", 39, 5000, false),
                                                  dir_record("FAR.BIN;1", 0xFFFFFFF0u, 10, false),
                                                  dir_record("HUGE", 20, 0xFFFFFFFFu, true),
                                                  dir_record("BIGFILE;1", 20, 0xFFFFFFFFu, false),
                                                  dir_record("EDGE.BIN;1", 38, 4096, false)});
    b.put_records(19, {dir_record(disctest::self_name(), 19, 2048, true),
                       dir_record(disctest::parent_name(), 18, 2048, true),
                       dir_record("SELF", 19, 2048, true), dir_record("UP", 18, root_size, true)});
    b.put_pvd(16, dir_record(disctest::self_name(), 18, root_size, true));
    write_iso(dir / "l.iso", b);
    auto d = open_disc(dir / "l.iso");
    auto fs = open_fs(d);

    auto walk = disctest::walk_tree(fs, 6);
    EXPECT_GT(walk.too_deep, 0);  // the walker's own limit ends the loop
    EXPECT_TRUE(walk.entries.contains("LOOP/SELF/SELF/UP/LOOP"));
    ASSERT_FALSE(walk.errors.empty());
    EXPECT_EQ(walk.errors.back(), "HUGE: read past end of disc (lba 40, count 1)");
    for (const auto& e : walk.errors) EXPECT_TRUE(e.ends_with("HUGE: read past end of disc (lba 40, count 1)")) << e;

    auto through = iso9660::find_path(fs, "LOOP/SELF/SELF/UP/LOOP/UP/FILE.TXT");
    ASSERT_TRUE(through && through->has_value());
    EXPECT_EQ(iso9660::read_file(fs, **through).value(), file);

    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {"PAST.BIN", "read past end of disc (lba 40, count 1)"},
        {"FAR.BIN", "read past end of disc (lba 4294967280, count 1)"},
        {"BIGFILE", "read past end of disc (lba 40, count 1)"},
        {"EDGE.BIN", ""},
    };
    for (const auto& c : cases) {
        auto e = iso9660::find_path(fs, c.path);
        ASSERT_TRUE(e && e->has_value()) << c.path;
        EXPECT_EQ(error_text(iso9660::read_file(fs, **e)), c.error) << c.path;
        if ((*e)->size <= 5000) {
            std::vector<uint8_t> buffer((*e)->size);
            EXPECT_EQ(error_text(iso9660::read_file(fs, **e, buffer)), c.error) << c.path;
        }
    }
    // Into the caller's buffer: the file's bytes at its start, the rest left alone; a buffer
    // shorter than the file is refused before anything is read.
    std::vector<uint8_t> buffer(16, 0x5A);
    ASSERT_EQ(error_text(iso9660::read_file(fs, **through, buffer)), "");
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), file);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 10, buffer.end()), std::vector<uint8_t>(6, 0x5A));
    std::vector<uint8_t> short_buffer(9, 0x5A);
    EXPECT_EQ(error_text(iso9660::read_file(fs, **through, short_buffer)), "a buffer of 9 bytes cannot hold FILE.TXT (10 bytes)");
    EXPECT_EQ(short_buffer, std::vector<uint8_t>(9, 0x5A));
    // A look-up through a directory that cannot be read is an error, not "not found".
    EXPECT_EQ(error_text(iso9660::find_path(fs, "HUGE/X")), "read past end of disc (lba 40, count 1)");
}

TEST(IsoRead, AnImageShorterThanItsVolumeLooksCutShort) {
    // small_tree with a volume of 40 sectors in images that keep only its first sectors: a read
    // that needs a sector the image has lost names the image, its size and that sector.
    testing::TempDir dir;
    const auto image = [&](uint32_t volume, uint32_t kept) {
        auto b = small_tree();
        for (int i = 0; i < 4; ++i) b.sector(16)[80 + i] = static_cast<uint8_t>(volume >> (8 * i));
        b.bytes.resize(size_t{kept} * kUser);
        const fs::path path = dir / fmt::format("cut{}of{}.iso", kept, volume);
        write_iso(path, b);
        return path;
    };
    const auto cut = [&](uint32_t kept, uint32_t needed) {
        return fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has 40 and "
                           "needs sector {}; make the image again from the CD",
                           (dir / fmt::format("cut{}of40.iso", kept)).string(), kept, needed);
    };
    struct Case {
        uint32_t kept;
        std::string readme;  // README.TXT, sectors 30 and 31
        std::string exe;     // START0 (sector 20), then TOMBRIX.EXE (sector 32)
    } cases[] = {
        {40, "", ""},
        {33, "", ""},
        {32, "", cut(32, 32)},
        {31, cut(31, 31), cut(31, 32)},
        {30, cut(30, 30), cut(30, 32)},
        {20, cut(20, 30), cut(20, 20)},
    };
    for (const auto& c : cases) {
        auto d = open_disc(image(40, c.kept));
        auto f = open_fs(d);
        EXPECT_EQ(f.volume_sectors, 40u);
        auto readme = iso9660::find_path(f, "README.TXT");
        ASSERT_TRUE(readme && readme->has_value()) << c.kept;
        EXPECT_EQ(error_text(iso9660::read_file(f, **readme)), c.readme) << c.kept;
        std::vector<uint8_t> buffer(3000);
        EXPECT_EQ(error_text(iso9660::read_file(f, **readme, buffer)), c.readme) << c.kept;
        auto exe = iso9660::find_path(f, "START0/TOMBRIX.EXE");
        if (c.kept <= 20) {
            EXPECT_EQ(error_text(exe), c.exe) << c.kept;  // START0 cannot be listed
            continue;
        }
        ASSERT_TRUE(exe && exe->has_value()) << c.kept;
        EXPECT_EQ(error_text(iso9660::read_file(f, **exe)), c.exe) << c.kept;
    }
    // A record beyond the volume as well as the image is no sign of a cut: the disc's own error.
    auto d = open_disc(image(31, 31));
    auto f = open_fs(d);
    auto exe = iso9660::find_path(f, "START0/TOMBRIX.EXE");
    ASSERT_TRUE(exe && exe->has_value());
    EXPECT_EQ(error_text(iso9660::read_file(f, **exe)), "read past end of disc (lba 32, count 1)");
}

// The sectors a hand-made file system needs: small_tree's highest is TOMBRIX.EXE (sector 32),
// whatever its volume (40 sectors) says. An image that lacks a directory counts that directory
// by its extent alone. Loops, shared sectors and directories past the end end the walk.
TEST(IsoWhole, TheHighestSectorAFileOrDirectoryNeedsDecides) {
    testing::TempDir dir;
    const auto image = [&](uint32_t kept) {
        auto b = small_tree();
        for (int i = 0; i < 4; ++i) b.sector(16)[80 + i] = static_cast<uint8_t>(40 >> (8 * i));
        b.bytes.resize(size_t{kept} * kUser);
        const fs::path path = dir / fmt::format("kept{}.iso", kept);
        write_iso(path, b);
        return path;
    };
    const auto cut = [&](uint32_t kept, uint32_t needed) {
        return fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has 40 and "
                           "needs sector {}; make the image again from the CD",
                           (dir / fmt::format("kept{}.iso", kept)).string(), kept, needed);
    };
    struct Case {
        uint32_t kept;
        uint64_t needed;
        std::string error;
    } cases[] = {
        {40, 33, ""},
        {33, 33, ""},
        {32, 33, cut(32, 32)},
        {30, 33, cut(30, 32)},
        {20, 32, cut(20, 31)},  // START0 (sector 20) is lost: README.TXT (30, 31) is what is known
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        auto d = open_disc(image(c.kept));
        auto f = open_fs(d);
        EXPECT_EQ(iso9660::sectors_needed(f).value_or(0), c.needed);
        auto error = iso9660::check_whole(f);
        EXPECT_EQ(error ? disc::fmt_error(*error) : std::string(), c.error);
    }

    // LOOP holds itself and the root; SHARED lies on the root's own sector and the next; DEEP
    // holds itself and LAST.BIN. Then DEEP holds a directory that holds HUGE, which claims 4 GiB
    // from sector 20: it is counted, not read.
    IsoBuilder b(40);
    const uint32_t root_size = b.put_records(18, {dir_record(disctest::self_name(), 18, 2048, true),
                                                  dir_record(disctest::parent_name(), 18, 2048, true),
                                                  dir_record("LOOP", 19, 2048, true),
                                                  dir_record("SHARED", 18, 4096, true),
                                                  dir_record("DEEP", 21, 2048, true),
                                                  dir_record("FILE.TXT;1", 30, 10, false)});
    b.put_records(19, {dir_record(disctest::self_name(), 19, 2048, true),
                       dir_record(disctest::parent_name(), 18, 2048, true), dir_record("SELF", 19, 2048, true),
                       dir_record("UP", 18, root_size, true)});
    b.put_records(21, {dir_record("DOWN", 21, 2048, true), dir_record("LAST.BIN;1", 35, 2049, false)});
    b.put_pvd(16, dir_record(disctest::self_name(), 18, root_size, true));
    write_iso(dir / "loops.iso", b);
    {
        auto d = open_disc(dir / "loops.iso");
        auto f = open_fs(d);
        EXPECT_EQ(iso9660::sectors_needed(f).value_or(0), 37u);  // LAST.BIN: 35 and 36
        EXPECT_FALSE(iso9660::check_whole(f));
    }
    b.put_records(22, {dir_record("HUGE", 20, 0xFFFFFFFFu, true)});
    b.put_records(21, {dir_record("DOWN", 22, 2048, true)});
    write_iso(dir / "huge.iso", b);
    auto d = open_disc(dir / "huge.iso");
    auto f = open_fs(d);
    const uint64_t huge_end = 20 + (uint64_t{0xFFFFFFFFu} + kUser - 1) / kUser;
    EXPECT_EQ(iso9660::sectors_needed(f).value_or(0), huge_end);
    auto error = iso9660::check_whole(f);
    ASSERT_TRUE(error);
    EXPECT_EQ(disc::fmt_error(*error),
              fmt::format("the disc image {} looks cut short: it holds 40 sectors, but its file system has {} and "
                          "needs sector {}; make the image again from the CD",
                          (dir / "huge.iso").string(), huge_end, huge_end - 1));
}

// A CUE sheet whose data file was cut short, followed by a data track in a file of its own: the
// file system is read only from the file that holds its track, so the data file is named as cut
// short (the sectors it holds, the first it lacks) and the next file's sectors, which lie right
// after it on the disc, are never read in their place. Whole, the same sheet reads as it should.
TEST(IsoWhole, ADataTrackInAFileOfItsOwnDoesNotStandForTheSectorsTheFileBeforeItLacks) {
    testing::TempDir dir;
    auto b = small_tree();
    for (int i = 0; i < 4; ++i) b.sector(16)[80 + i] = static_cast<uint8_t>(40 >> (8 * i));
    // The next track: 300 mode 1 sectors with headers of their own and data that is no file's.
    std::vector<uint8_t> next_track;
    for (uint32_t s = 0; s < 300; ++s) {
        auto sector = disctest::raw_mode1_sector(s, testing::pattern_bytes(kUser, 900 + s));
        next_track.insert(next_track.end(), sector.begin(), sector.end());
    }
    testing::write_file(dir / "B.bin", next_track);
    testing::write_file(dir / "disc.cue", disctest::two_data_files_sheet("A.bin"));
    const auto cut = [&](uint32_t kept, uint64_t needed) {
        return fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has 40 and "
                           "needs sector {}; make the image again from the CD",
                           (dir / "A.bin").string(), kept, needed);
    };
    struct Case {
        uint32_t kept;       // sectors of the file system in A.bin
        std::string whole;   // what check_whole says
        std::string readme;  // README.TXT, sectors 30 and 31
        std::string exe;     // TOMBRIX.EXE, sector 32
    } cases[] = {
        {40, "", "", ""},
        {33, "", "", ""},
        {32, cut(32, 32), "", cut(32, 32)},
        {25, cut(25, 32), cut(25, 30), cut(25, 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        auto a = disctest::iso_to_raw(std::span(b.bytes).first(size_t{c.kept} * kUser));
        testing::write_file(dir / "A.bin", a);
        auto d = open_disc(dir / "disc.cue");
        ASSERT_EQ(d.tracks.size(), 2u);
        EXPECT_EQ(d.tracks[1], (disc::Track{0, c.kept, 300, 1, 2352}));
        EXPECT_EQ(d.toc[1], (disc::TocEntry{c.kept + 150, 150, 2, false}));
        auto f = open_fs(d);
        auto whole = iso9660::check_whole(f);
        EXPECT_EQ(whole ? disc::fmt_error(*whole) : std::string(), c.whole);
        // A file read whole: its bytes, or the error `expected` says.
        const auto read_as = [&](const char* name, const std::string& expected, size_t size, uint32_t seed) {
            SCOPED_TRACE(name);
            auto e = iso9660::find_path(f, name);
            ASSERT_TRUE(e && e->has_value());
            auto bytes = iso9660::read_file(f, **e);
            EXPECT_EQ(error_text(bytes), expected);
            if (bytes) {
                EXPECT_EQ(*bytes, testing::pattern_bytes(size, seed));
            }
        };
        read_as("README.TXT", c.readme, 3000, 1);
        read_as("START0/TOMBRIX.EXE", c.exe, 100, 2);
        auto exe = iso9660::find_path(f, "START0/TOMBRIX.EXE");
        ASSERT_TRUE(exe && exe->has_value());
        std::vector<uint8_t> buffer(100, 0x5A);
        EXPECT_EQ(error_text(iso9660::read_file(f, **exe, buffer)), c.exe);
        // The next track's own sectors still read as they are, from its file.
        std::array<uint8_t, kUser> sector;
        ASSERT_TRUE(disc::read_sector(d, c.kept + 7, sector));
        EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.end()), testing::pattern_bytes(kUser, 907));
    }
}

TEST(IsoRecord, Parsing) {
    auto rec = dir_record("README.TXT;1", 0x01020304, 0x0A0B0C0D, false, 97);
    auto e = iso9660::parse_dir_record(rec);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "README.TXT");
    EXPECT_EQ(e->extent, 0x01020304u);
    EXPECT_EQ(e->size, 0x0A0B0C0Du);
    EXPECT_EQ(e->year, 1997);
    EXPECT_EQ(e->month, 10);
    EXPECT_EQ(e->day, 31);
    EXPECT_EQ(e->hour, 12);
    EXPECT_EQ(e->minute, 34);
    EXPECT_EQ(e->second, 56);
    EXPECT_FALSE(e->directory);
    auto year_2155 = dir_record("A", 1, 1, true, 255);
    EXPECT_EQ(iso9660::parse_dir_record(year_2155)->year, 2155);
    EXPECT_TRUE(iso9660::parse_dir_record(year_2155)->directory);

    struct Case {
        std::string name_bytes;
        const char* name;
    } names[] = {
        {std::string(1, '\0'), "."},
        {std::string(1, '\1'), ".."},
        {"FOLDER.", "FOLDER"},
        {"A.B.;1", "A.B"},
        {"X;1;2", "X"},
        {"NAME..;1", "NAME."},
        {"CAF\xC9.TXT;1", "CAF\xC3\x89.TXT"},  // ISO 8859-1
        {"\xFF", "\xC3\xBF"},
        {";1", ""},
        {".", ""},
    };
    for (const auto& c : names) {
        auto r = iso9660::parse_dir_record(dir_record(c.name_bytes, 0, 0, false));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, c.name) << c.name_bytes;
    }

    // Not a record: too short a length, a length or a name beyond the bytes given.
    auto good = dir_record("ABC;1", 5, 6, false);
    EXPECT_FALSE(iso9660::parse_dir_record({}));
    EXPECT_FALSE(iso9660::parse_dir_record(std::span(good).first(1)));
    EXPECT_FALSE(iso9660::parse_dir_record(std::span(good).first(good.size() - 1)));
    auto shortened = good;
    shortened[0] = 33;
    EXPECT_FALSE(iso9660::parse_dir_record(shortened));
    auto long_name = good;
    long_name[32] = 200;
    EXPECT_FALSE(iso9660::parse_dir_record(long_name));
    // A name must lie inside its own record, even when more bytes follow it; and there must be one.
    auto spill = good;
    spill[0] = 34;
    spill.resize(200, 'Z');
    EXPECT_FALSE(iso9660::parse_dir_record(spill));
    auto nameless = dir_record("", 5, 6, false);
    ASSERT_EQ(nameless[0], 34);
    nameless.resize(100, 'Z');
    EXPECT_FALSE(iso9660::parse_dir_record(nameless));
    EXPECT_TRUE(iso9660::parse_dir_record(dir_record("A", 5, 6, false)));
}

}  // namespace
}  // namespace qv
