#include "texcheck.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "testing.hpp"
#include "texdump.hpp"
#include "testworld.hpp"
#include "textures.hpp"

namespace qv::texcheck {
namespace {

using testworld::Texture;
using testworld::WorldBuilder;
using textures::kRecordSize;
using textures::kRecordTable;

constexpr uint32_t kPolygonCaller = 0xCC000;
constexpr uint32_t kChromaCaller = 0xCC400;

// A game world with textures, the Glide state's texture memory beside it, and checks on both.
struct Checked {
    WorldBuilder b;
    sink::MemorySink log;
    std::vector<uint8_t> tmu = std::vector<uint8_t>(texel::kImageSize);
    texel::Palette palette{};
    texel::NccTable ncc{};
    testing::TempDir dir;
    std::unique_ptr<TextureChecks> checks;

    GlideTextures glide() { return {tmu, &palette, &ncc}; }
    uint32_t info(uint32_t id) { return b.host(kRecordTable + kRecordSize * id + 0x18); }
    void start() {
        checks = std::make_unique<TextureChecks>(b.memory(), log, dir.path());
        checks->install();
    }
    // An RGB565 8 x 8 texture whose texels are a pattern of the seed.
    uint32_t texture(uint32_t id, uint32_t seed, uint32_t lod = 5) {
        Texture t{10, lod, lod, 3};
        t.texels = testing::pattern_bytes(textures::level_bytes(lod, 3, 10), seed);
        return b.add_texture(id, t);
    }
    // grTexDownloadMipMap of record id's texels to the TMU address, then the check.
    void download(uint32_t id, uint32_t start) {
        const auto r = textures::read_record(b.memory(), id);
        const uint32_t bytes = textures::level_bytes(r.info.large_lod, r.info.aspect, r.info.format);
        b.memory().read(r.info.data, std::as_writable_bytes(std::span(tmu.data() + start, bytes)));
        checks->check_download(glide(), start, info(id));
    }
    void set_global(uint32_t link, uint32_t value) { b.memory().put_link_u32(link, value); }
    TextureCheckState state() const { return checks->snapshot(); }
};

TEST(TextureChecks, InactiveUntilInstalled) {
    Checked c;
    c.texture(1, 1);
    TextureChecks checks(c.b.memory(), c.log, c.dir.path());
    checks.check_bind(c.glide(), 0, 0, 3, c.info(1));
    checks.check_download(c.glide(), 0, c.info(1));
    checks.check_chroma_value(kChromaCaller, 0);
    checks.dump_and_check(c.glide(), 1);
    const auto s = checks.snapshot();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.binds + s.downloads + s.chroma_differ + s.race_frames, 0u);
    EXPECT_TRUE(c.log.lines.empty());
    EXPECT_TRUE(std::filesystem::is_empty(c.dir.path()));
}

TEST(TextureChecks, BindKinds) {
    Checked c;
    c.texture(1, 1);
    c.start();
    ASSERT_EQ(c.log.starting_with("textures: dump to ").size(), 1u);
    c.checks->check_bind(c.glide(), 0, 0, 3, c.b.host(textures::kSkyInfo));  // the sky
    c.checks->check_bind(c.glide(), kBackgroundBindSite, 0, 3, c.info(1));   // the background site
    c.checks->check_bind(c.glide(), 0, 0, 3, c.info(1) + 4);                // 4 bytes past a record's info
    c.checks->check_bind(c.glide(), 0, 0, 3, c.b.host(kRecordTable + kRecordSize * textures::kRecordCount + 0x18));
    auto s = c.state();
    EXPECT_EQ(s.binds, 4u);
    EXPECT_EQ(s.background_binds, 2u);
    EXPECT_EQ(s.other_binds, 2u);
    EXPECT_TRUE(s.distinct_records.empty());
    EXPECT_EQ(s.slot_match + s.slot_differ + s.texels_as_in_ram + s.texels_differ, 0u);

    // The record downloaded, then bound at another address: its texels there are zero.
    c.download(1, 0x1000);
    c.checks->check_bind(c.glide(), 0, 0x1000, 3, c.info(1));
    c.checks->check_bind(c.glide(), 0, 0x8000, 3, c.info(1));
    s = c.state();
    EXPECT_EQ(s.distinct_records, (std::set<uint32_t>{1}));
    EXPECT_EQ(s.download_bytes_match, 1u);
    EXPECT_EQ(s.texels_as_in_ram, 1u);
    EXPECT_EQ(s.texels_differ, 1u);
    EXPECT_EQ(s.ram_hashes.size(), 1u);
    const auto warn = c.log.starting_with("textures: bind of record 1 at TMU 0x8000");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0],
              fmt::format("textures: bind of record 1 at TMU 0x8000 (TexInfo {{ small_lod: 5, large_lod: 5, aspect: 3, format: 10, "
                          "data: {} }}): 64 of 64 texels differ from RAM (caller 0x0)",
                          textures::read_record(c.b.memory(), 1).info.data));
}

// A download followed by the bind of the same record at the same address leaves the slot test
// to the next bind, which runs it against the slot table of that moment.
TEST(TextureChecks, SlotTestPutOff) {
    Checked c;
    c.texture(1, 1);
    c.texture(2, 2);
    c.b.memory().put(c.b.host(kRecordTable + kRecordSize * 1 + 4), int32_t{7});  // record 1 in slot 7
    c.start();
    c.download(1, 0x2000);
    c.checks->check_bind(c.glide(), 0, 0x2000, 3, c.info(1));
    auto s = c.state();
    EXPECT_EQ(s.pending_slot_checks.size(), 1u);
    EXPECT_EQ(s.slot_match + s.slot_differ, 0u);
    // The game's cache now holds record 1 at 0x2000 in slot 7; record 2 (slot -1) has no slot.
    c.set_global(textures::kSlotTable + 8 * 7, 0x2000);
    c.set_global(textures::kSlotTable + 8 * 7 + 4, 1);
    c.checks->check_bind(c.glide(), 0, 0x4000, 3, c.info(2));
    s = c.state();
    EXPECT_TRUE(s.pending_slot_checks.empty());
    EXPECT_EQ(s.slot_match, 1u);
    EXPECT_EQ(s.slot_differ, 1u);
    EXPECT_FALSE(s.last_download);
}

TEST(TextureChecks, DownloadBounds) {
    // An 8 x 8 RGB565 level is 128 bytes: at kImageSize - 128 it ends exactly at the end of
    // texture memory and is compared; one byte further it is counted as differing unseen.
    Checked c;
    c.texture(1, 1);
    c.start();
    c.download(1, texel::kImageSize - 128);
    c.checks->check_download(c.glide(), texel::kImageSize - 127, c.info(1));
    c.checks->check_download(c.glide(), 0xFFFFFFC0u, c.info(1));  // start + size past 2^32
    auto s = c.state();
    EXPECT_EQ(s.downloads, 3u);
    EXPECT_EQ(s.download_bytes_match, 1u);
    EXPECT_EQ(s.download_bytes_differ, 2u);
    // Texels in RAM that differ from texture memory; RAM that is unreadable.
    c.tmu[0x100] ^= 1;
    c.checks->check_download(c.glide(), 0x100 - 128 + 1, c.info(1));
    c.b.memory().put(c.b.host(kRecordTable + kRecordSize * 1 + 0x28), 0x0FFF0000u);
    c.checks->check_download(c.glide(), 0, c.info(1));
    s = c.state();
    EXPECT_EQ(s.download_bytes_differ, 4u);
    EXPECT_EQ(s.last_download, (std::pair<uint32_t, uint32_t>{1, 0}));

    // A texture info that is no record.
    const uint32_t other = c.b.alloc(20);
    const uint32_t words[5] = {0x13, 3, 3, 0x1A, 0x1234};
    c.b.memory().write(other, std::as_bytes(std::span(words)));
    c.checks->check_download(c.glide(), 0x40, other);
    c.checks->check_download(c.glide(), 0x80, c.b.host(0x100000));
    EXPECT_EQ(c.state().downloads_not_records, 2u);
    const auto info = c.log.starting_with("textures: download of a non-record texture");
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], fmt::format("textures: download of a non-record texture: info {:#x} (link None) TexInfo {{ small_lod: 3, "
                                   "large_lod: 3, aspect: 3, format: 10, data: 4660 }} to TMU 0x40",
                                   other));
    EXPECT_EQ(info[1], fmt::format("textures: download of a non-record texture: info {:#x} (link Some(100000)) TexInfo {{ "
                                   "small_lod: 0, large_lod: 0, aspect: 0, format: 0, data: 0 }} to TMU 0x80",
                                   c.b.host(0x100000)));
}

TEST(TextureChecks, ChromaValues) {
    Checked c;
    Texture t{10, 5, 5, 3};
    t.chroma = 0x00FF00FF;
    c.b.add_texture(4, t);
    c.start();
    c.set_global(textures::kPolygonRecord, 4);
    c.checks->check_chroma_value(0xCC387, 0x00FF00FF);  // outside the game's chroma sites
    c.checks->check_chroma_value(0xCC5E8, 0x00FF00FF);
    EXPECT_EQ(c.state().chroma_match + c.state().chroma_differ, 0u);
    c.checks->check_chroma_value(kPolygonChromaFirst, 0x00FF00FF);
    c.checks->check_chroma_value(kPolygonChromaLast, 0x000000FF);
    c.set_global(textures::kPolygonRecord, textures::kRecordCount);
    c.checks->check_chroma_value(kChromaCaller, 0);
    EXPECT_EQ(c.state().chroma_match, 1u);
    EXPECT_EQ(c.state().chroma_differ, 2u);
}

// The polygon tests: frame lists of 1, 2, 128 and 129 frames, the phase rule, the block test,
// the verdict by mode and the warning limit.
TEST(TextureChecks, PolygonPaths) {
    Checked c;
    for (uint32_t id = 1; id <= 130; ++id) c.texture(id, id);
    const uint32_t block = c.b.add_library(2, "track");
    std::vector<uint32_t> frames128;
    for (uint32_t k = 0; k < 128; ++k) frames128.push_back(1 + k);
    auto frames129 = frames128;
    frames129.push_back(129);
    const uint32_t one = c.b.add_material(block, 0x10, {1});
    const uint32_t two = c.b.add_material(block, 0x20, {5, 6});
    const uint32_t m128 = c.b.add_material(block, 0x30, frames128);
    const uint32_t m129 = c.b.add_material(block, 0x40, frames129);
    c.start();
    c.set_global(textures::kCurrentBlock, block);
    auto bind = [&](uint32_t material, uint32_t phase, uint32_t game, uint8_t mode = 0) {
        c.set_global(textures::kCurrentMaterial, block + material);
        c.set_global(textures::kMaterialPhase, phase);
        c.set_global(textures::kPolygonRecord, game);
        c.b.memory().put(c.b.host(textures::kPolygonMode), mode);
        c.checks->check_bind(c.glide(), kPolygonCaller, 0, 3, c.info(game));
    };
    bind(one, 0, 1);
    bind(two, 0x2000, 6);         // (0x2000 x 2) >> 14 = frame 1
    bind(two, 0x00030000, 5, 2);  // bit 17 set: p = 0 -> frame 0
    bind(m128, 0x3F80, 1 + 127);  // frame 127
    bind(m128, 0x00018000, 1, 3); // p = 0x18000: (0x18000 x 128) >> 14 = 768, outside the list's 128 frames
    bind(m129, 0, 1);
    auto s = c.state();
    EXPECT_EQ(s.frame_list_match, 5u);
    EXPECT_EQ(s.frame_list_differ, 1u);
    EXPECT_EQ(s.path_ok_by_mode[0], 4u);
    EXPECT_EQ(s.path_ok_by_mode[2], 1u);
    EXPECT_EQ(s.path_differ_by_mode[3], 1u);
    EXPECT_EQ(s.polygon_id_match, 6u);
    EXPECT_EQ(s.block_entry_match, 6u);
    EXPECT_EQ(s.binds_by_mode_type.at({0, 0x30}), 1u);
    EXPECT_EQ(s.binds_by_mode_type.at({3, 0x30}), 1u);
    // Tracked: the 2-frame list (frames 1 and 0) and the 128-frame list; not the 1- and 129-frame lists.
    ASSERT_EQ(s.animated_lists.size(), 2u);
    EXPECT_EQ(s.animated_lists.at({block, two}).count, 2u);
    EXPECT_EQ(s.animated_lists.at({block, two}).seen.to_ulong(), 3u);
    EXPECT_EQ(s.animated_lists.at({block, m128}).count, 128u);
    EXPECT_TRUE(s.animated_lists.at({block, m128}).seen[127]);
    EXPECT_EQ(s.animated_lists.at({block, m128}).seen.count(), 1u);  // frame 192 is not marked
    EXPECT_EQ(c.log.starting_with("textures: material path: mode 3").size(), 1u);
    const auto lines = summary_lines(s);
    EXPECT_NE(lines[0].find("material path by mode (ok/differ) 0:4/0 2:1/0 3:0/1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(fmt::format("binds by polygon mode / material type [0/0x10:1 0/0x20:1 0/0x30:1 0/0x40:1 2/0x20:1 "
                                        "3/0x30:1]; animated materials bound: {:#x}+0x20 2/2 frames (0,1); 1 128-entry lists, "
                                        "entries used 127",
                                        block)),
              std::string::npos)
        << lines[1];

    // A material outside every library block, and a block the known list lacks: the libraries are read again.
    c.set_global(textures::kCurrentBlock, block + 0x40000);
    bind(0, 0, 1);
    EXPECT_EQ(c.state().block_entry_differ, 1u);
}

TEST(TextureChecks, WarningLimitAndSeveralLevels) {
    Checked c;
    Texture multi{10, 8, 0, 3};  // several levels: never decoded, its RAM side hashes to 0
    c.b.add_texture(3, multi);
    c.start();
    for (int i = 0; i < 11; ++i) c.checks->check_bind(c.glide(), 0, 0, 3, c.info(3));
    const auto s = c.state();
    EXPECT_EQ(s.multi_lod_binds, 11u);
    EXPECT_EQ(s.texels_differ, 11u);
    EXPECT_EQ(s.mismatch_messages, 10u);
    const auto warns = c.log.starting_with("textures: bind of record 3");
    ASSERT_EQ(warns.size(), 10u);  // the eleventh is counted, not logged
    EXPECT_NE(warns[0].find("): 0 of 65536 texels differ from RAM"), std::string::npos) << warns[0];
    // install resets the state and its warning count
    c.checks->install();
    EXPECT_EQ(c.state().mismatch_messages, 0u);
    EXPECT_EQ(c.state().binds, 0u);
}

TEST(TextureChecks, DumpsAndSummaries) {
    Checked c;
    c.texture(1, 1);
    c.start();
    for (int frame = 0; frame < 500; ++frame) c.checks->dump_and_check(c.glide(), 1000 + frame);
    EXPECT_EQ(c.state().dump_count, 1u);
    EXPECT_TRUE(std::filesystem::exists(c.dir.path() / "race1_race" / "tex_0001.png"));
    const auto summaries = c.log.starting_with("textures: check after ");
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_TRUE(summaries[0].starts_with("textures: check after 250 race frames: 0 binds (0 distinct records, 0 background, 0 other)"));
    EXPECT_TRUE(summaries[1].starts_with("textures: check after 500 race frames"));
    EXPECT_EQ(c.log.starting_with("textures: check: chroma value = record +14h 0 / 0; ").size(), 2u);
    EXPECT_EQ(c.log.starting_with("textures: by material type and format [0x0 RGB565: 1]; P8 palettes with 5/6-bit channels "
                                  "shifted (entries 1-255): 0; type-40h P8 textures 0, palette entry 0 = chroma colour: 0")
                  .size(),
              1u);
    // A new texture set (a library appears) is dumped under the next number.
    c.b.add_library(0, "night");
    c.checks->dump_and_check(std::nullopt, 0);
    EXPECT_EQ(c.state().dump_count, 2u);
    EXPECT_TRUE(std::filesystem::exists(c.dir.path() / "race2_night" / "index.tsv"));
}

// Library names with control characters keep index.tsv's lines and the summary line whole.
TEST(TextureDump, LibraryNamesWithControlCharacters) {
    Checked c;
    c.b.add_library(0, "tr\nack\t1", "b\x7f\xc2\x85");
    c.texture(1, 1);
    c.start();
    c.checks->dump_and_check(std::nullopt, 0);
    const auto bytes = testing::read_file(c.dir.path() / "race1_tr_ack_1" / "index.tsv");
    const std::string index(bytes.begin(), bytes.end());
    EXPECT_NE(index.find("\n# library 0: 'tr?ack?1' / 'b?\?', data block 0x"), std::string::npos) << index;
    const auto dumped = c.log.starting_with("textures: dumped ");
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_NE(dumped[0].find("; libraries [0 'tr?ack?1']; "), std::string::npos) << dumped[0];
    EXPECT_EQ(texdump::printable_name("a\x01\xc2\x9f\xc3\xa9"), "a??\xc3\xa9");
}

TEST(TextureDump, PaletteCounts) {
    // Two P8 type-40h textures: one palette with only the top bits of 5/6-bit channels and its
    // entry 0 equal to the chroma colour, one with low bits set.
    Checked c;
    const uint32_t block = c.b.add_library(0, "menu");
    std::vector<uint32_t> palette(256, 0x00F8FCF8);
    palette[0] = 0x00123456;
    Texture shifted{5, 8, 8, 3};
    shifted.palette = palette;
    shifted.chroma = 0x00123456;
    palette[9] = 0x00010000;
    Texture plain{5, 8, 8, 3};
    plain.palette = palette;
    plain.chroma = 0x00123456;
    c.b.add_texture(1, shifted);
    c.b.add_texture(2, plain);
    c.b.add_material(block, 0x40, {1, 2});
    c.start();
    c.checks->dump_and_check(std::nullopt, 0);
    EXPECT_EQ(c.log.starting_with("textures: by material type and format [0x40 P8: 2]; P8 palettes with 5/6-bit channels shifted "
                                  "(entries 1-255): 1; type-40h P8 textures 2, palette entry 0 = chroma colour: 2")
                  .size(),
              1u);
}

}  // namespace
}  // namespace qv::texcheck
