#include "mds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "disc_test.hpp"

namespace qv {
namespace {

using disctest::error_text;
using disctest::make_mds;
using disctest::MdsBlock;
using disctest::kRaw;

TEST(MdsParse, HeaderChecks) {
    auto good = make_mds({{MdsBlock{}}});
    std::vector<uint8_t> short_one(good.begin(), good.begin() + 87);
    std::vector<uint8_t> unsigned_one = good;
    unsigned_one[0] = 'm';
    EXPECT_EQ(error_text(mds::parse(short_one)), "not an MDS descriptor");
    EXPECT_EQ(error_text(mds::parse(unsigned_one)), "not an MDS descriptor");
    EXPECT_EQ(error_text(mds::parse({})), "not an MDS descriptor");
    EXPECT_EQ(error_text(mds::parse(good)), "");
}

TEST(MdsParse, Truncations) {
    // One session at 0x58 whose blocks start at 0x70: cut the descriptor at every byte that a
    // value needs and at the first byte it does not.
    auto full = make_mds({{MdsBlock{0xAA, 1, 2352, 0, 0}}});
    ASSERT_EQ(full.size(), 0x70u + 80);
    struct Case {
        size_t size;
        const char* error;
    } cases[] = {
        {0x58 + 10, "truncated MDS"},  // block count missing
        {0x58 + 23, "truncated MDS"},  // first-block offset cut
        {0x70 + 4, "truncated MDS"},   // point missing
        {0x70 + 17, "truncated MDS"},  // sector size cut
        {0x70 + 39, "truncated MDS"},  // start cut
        {0x70 + 47, "truncated MDS"},  // offset cut
        {0x70 + 48, ""},               // nothing after the offset is read
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d(full.begin(), full.begin() + static_cast<ptrdiff_t>(c.size));
        EXPECT_EQ(error_text(mds::parse(d)), c.error) << c.size;
    }
    // A session block count of 0 still needs the whole 24-byte session block.
    auto empty_session = make_mds({{}});
    disctest::put_le(empty_session, 0x50, empty_session.size() - 20, 4);
    EXPECT_EQ(error_text(mds::parse(empty_session)), "truncated MDS");
    // A lead-in block needs only its bytes +0 and +4.
    auto lead_in = make_mds({{MdsBlock{0xAA, 0xA0, 2352, 0, 0}}});
    lead_in.resize(0x70 + 5);
    EXPECT_EQ(error_text(mds::parse(lead_in)), "MDS has no tracks");
    // Offsets near the top of 32 bits do not wrap.
    auto far = make_mds({{MdsBlock{}}});
    disctest::put_le(far, 0x50, 0xFFFFFFF0u, 4);
    EXPECT_EQ(error_text(mds::parse(far)), "truncated MDS");
    auto far_block = make_mds({{MdsBlock{}}});
    disctest::put_le(far_block, 0x58 + 20, 0xFFFFFFFFu, 4);
    EXPECT_EQ(error_text(mds::parse(far_block)), "truncated MDS");
}

TEST(MdsParse, LeadInEntriesArePassedOverAndTracksSorted) {
    auto d = make_mds({{{0xAA, 0xA0, 0, 0, 0},
                        {0xAA, 0xA1, 0, 0, 0},
                        {0xAA, 0xA2, 0, 0, 0},
                        {0xA9, 2, 2352, 500, 300 * kRaw},
                        {0xAA, 1, 2352, 0, 0}}});
    auto r = mds::parse(d);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->sector_size, 2352);
    ASSERT_EQ(r->entries.size(), 2u);
    EXPECT_EQ(r->entries[0].track_number, 1);
    EXPECT_EQ(r->entries[0].mode, 0xAA);
    EXPECT_EQ(r->entries[1].track_number, 2);
    EXPECT_EQ(r->entries[1].mode, 0xA9);
    EXPECT_EQ(r->entries[1].start, 500u);
    EXPECT_EQ(r->entries[1].file_offset, 300 * kRaw);

    EXPECT_EQ(error_text(mds::parse(make_mds({{{0xAA, 0xA0, 0, 0, 0}, {0xAA, 0xA1, 0, 0, 0}, {0xAA, 0xA2, 0, 0, 0}}}))),
              "MDS has no tracks");
    EXPECT_EQ(error_text(mds::parse(make_mds({}))), "MDS has no tracks");
    EXPECT_EQ(error_text(mds::parse(make_mds({{}, {}}))), "MDS has no tracks");
}

TEST(MdsParse, EntriesFromSeveralSessions) {
    auto d = make_mds({{{0xAA, 3, 2352, 900, 2 * kRaw}}, {{0xA9, 1, 2352, 0, 0}, {0xA9, 2, 2352, 400, kRaw}}});
    auto r = mds::parse(d);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->entries.size(), 3u);
    EXPECT_EQ(r->entries[0].track_number, 1);
    EXPECT_EQ(r->entries[1].track_number, 2);
    EXPECT_EQ(r->entries[2].track_number, 3);
}

TEST(MdsParse, SectorSizes) {
    struct Case {
        std::vector<uint16_t> sizes;
        uint16_t common;
        const char* error;
    } cases[] = {
        {{2352, 2352}, 2352, ""},
        {{0, 0, 2352, 2352}, 2352, ""},  // size-0 blocks before the first sized one are accepted
        {{2352, 2048}, 0, "mixed sector sizes in one MDF are not supported"},
        {{2352, 0}, 0, "mixed sector sizes in one MDF are not supported"},
        {{0, 0}, 0, ""},
        {{2048}, 2048, ""},
    };
    for (const auto& c : cases) {
        std::vector<MdsBlock> blocks;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            blocks.push_back({0xAA, static_cast<uint8_t>(i + 1), c.sizes[i], static_cast<uint32_t>(i), i * kRaw});
        auto r = mds::parse(make_mds({blocks}));
        EXPECT_EQ(error_text(r), c.error);
        if (r) {
            EXPECT_EQ(r->sector_size, c.common);
        }
    }
}

TEST(MdsParse, TrackNumbersAreUniqueAndAtMost99) {
    // Every session pointing at the same block table would repeat its tracks once per session.
    auto shared = make_mds({{{0xAA, 1, 2352, 0, 0}, {0xA9, 2, 2352, 100, 50 * kRaw}}, {{}}, {{}}});
    disctest::put_le(shared, 0x58 + 24 + 10, 2, 1);
    disctest::put_le(shared, 0x58 + 48 + 10, 2, 1);
    disctest::put_le(shared, 0x58 + 24 + 20, 0x58 + 3 * 24, 4);
    disctest::put_le(shared, 0x58 + 48 + 20, 0x58 + 3 * 24, 4);
    std::vector<MdsBlock> all99;
    for (unsigned n = 1; n <= 99; ++n) all99.push_back({0xA9, static_cast<uint8_t>(n), 2352, n * 10, n * 10 * kRaw});
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
        const char* error;
    } cases[] = {
        {"shared block table", shared, "MDS names track 1 twice"},
        {"one track in two sessions", make_mds({{{0xAA, 1, 2352, 0, 0}}, {{0xA9, 1, 2352, 10, 0}}}), "MDS names track 1 twice"},
        {"twice in one session", make_mds({{{0xAA, 5, 2352, 0, 0}, {0xAA, 5, 2352, 0, 0}}}), "MDS names track 5 twice"},
        {"point 0", make_mds({{{0xAA, 0, 2352, 0, 0}}}), "MDS track number 0 is outside 1 to 99"},
        {"point 100", make_mds({{{0xAA, 100, 2352, 0, 0}}}), "MDS track number 100 is outside 1 to 99"},
        {"point 0x9f", make_mds({{{0xAA, 0x9F, 2352, 0, 0}}}), "MDS track number 159 is outside 1 to 99"},
        {"99 tracks", make_mds({all99}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(mds::parse(c.descriptor)), c.error) << c.what;
}

mds::TrackEntry entry(uint8_t number, uint8_t mode, uint32_t start, uint64_t offset) {
    return {offset, start, number, mode};
}

// The data file the layouts below are made for, as their messages name it.
const std::filesystem::path kMdf = "folder/game.mdf";

// The message of a data file that ends before `track` begins.
std::string cut(int track, uint64_t held, uint64_t begins) {
    return fmt::format("track {}: {} holds {} sectors, but the track begins at its sector {}; the file looks cut short",
                       track, disc::path_text(kMdf), held, begins);
}

TEST(MdsLayout, DataThenAudioTracks) {
    const uint64_t size = 1000 * kRaw + 700;  // a partial last sector is lost
    std::vector<mds::TrackEntry> e = {entry(1, 0xAA, 0, 0), entry(2, 0xA9, 750, 600 * kRaw),
                                      entry(3, 0xA9, 900, 750 * kRaw)};
    auto r = mds::layout_tracks(e, size, kMdf);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->tracks.size(), 3u);
    const uint32_t counts[] = {600, 150, 250};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->tracks[i].file_offset, e[i].file_offset);
        EXPECT_EQ(r->tracks[i].start, e[i].start);
        EXPECT_EQ(r->tracks[i].sector_count, counts[i]);
        EXPECT_EQ(r->tracks[i].file_index, 0u);
        EXPECT_EQ(r->tracks[i].sector_size, 2352u);
    }
    EXPECT_EQ(r->total_sectors, 1150u);
    ASSERT_EQ(r->toc.size(), 3u);
    EXPECT_FALSE(r->toc[0].audio);
    EXPECT_TRUE(r->toc[1].audio);
    EXPECT_TRUE(r->toc[2].audio);
    EXPECT_EQ(r->toc[0].length, 750u);  // reaches the next start, across the gap
    EXPECT_EQ(r->toc[1].length, 150u);
    EXPECT_EQ(r->toc[2].length, 250u);
    EXPECT_EQ(r->toc[2].track_number, 3);
}

TEST(MdsLayout, Refusals) {
    struct Case {
        std::vector<mds::TrackEntry> entries;
        uint64_t size;
        std::string error;
    } cases[] = {
        {{entry(1, 0xAA, 0, 10 * kRaw + 1)}, 20 * kRaw, "track 1: start offset 23521 outside the MDF or out of order"},
        // The file ends inside track 1: track 2 begins past its end.
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 30 * kRaw)}, 20 * kRaw, cut(2, 20, 30)},
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 30 * kRaw)}, 29 * kRaw + 2351, cut(2, 29, 30)},
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 30 * kRaw), entry(3, 0xA9, 200, 40 * kRaw)}, 0, cut(2, 0, 30)},
        // The file ends inside track 2: track 3 is named.
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 30 * kRaw), entry(3, 0xA9, 200, 40 * kRaw)}, 35 * kRaw,
         cut(3, 35, 40)},
        // An offset out of order is the descriptor's fault, though the file is short as well.
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 30 * kRaw + 1)},
         20 * kRaw,
         "track 2: start offset 70561 outside the MDF or out of order"},
        {{entry(1, 0xAA, 0, 10 * kRaw), entry(2, 0xA9, 100, 5 * kRaw)},
         20 * kRaw,
         "track 1: start offset 23520 outside the MDF or out of order"},
        {{entry(1, 0xAA, 0, 21 * kRaw)}, 20 * kRaw, cut(1, 20, 21)},
        // No disc has a sector past 449850: an offset beyond it is no cut.
        {{entry(1, 0xAA, 0, 449850 * kRaw)}, 20 * kRaw, cut(1, 20, 449850)},
        {{entry(1, 0xAA, 0, 449851 * kRaw)}, 20 * kRaw, "track 1: start offset 1058049552 outside the MDF or out of order"},
        // A last track that begins at the end of the file, or in its partial last sector, is empty.
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 20 * kRaw)}, 20 * kRaw, ""},
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 100, 20 * kRaw)}, 20 * kRaw + 100, ""},
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 9, 10 * kRaw)}, 20 * kRaw, "track 1 overlaps track 2"},
        {{entry(1, 0xAA, 0xFFFFFFF0u, 0), entry(2, 0xA9, 5, 100 * kRaw)},
         200 * kRaw,
         "track 1 starts at sector 4294967280, past the end of the longest disc (449850 sectors)"},
        {{entry(1, 0xAA, 449000, 0), entry(2, 0xA9, 5, 100 * kRaw)}, 200 * kRaw, "track 1 overlaps track 2"},
        {{entry(1, 0xAB, 0, 0)}, 20 * kRaw, "track 1 has unsupported mode 0xab"},
        {{entry(1, 0xAA, 0, 0), entry(7, 0x00, 20, 10 * kRaw)}, 20 * kRaw, "track 7 has unsupported mode 0x00"},
        // The mode is looked at only after every track is laid out.
        {{entry(1, 0xAB, 0, 0), entry(2, 0xA9, 5, 10 * kRaw)}, 20 * kRaw, "track 1 overlaps track 2"},
        // The disc's length is a u32.
        // No CD reaches past 99:59:74, the last address a disc can have: 449850 sectors.
        {{entry(1, 0xAA, 0xFFFFFF00u, 0)}, 0, "track 1 starts at sector 4294967040, past the end of the longest disc (449850 sectors)"},
        {{entry(1, 0xAA, 0xFFFFFF00u, 0)}, 0xFF * kRaw, "track 1 starts at sector 4294967040, past the end of the longest disc (449850 sectors)"},
        {{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 449851, 10 * kRaw)}, 20 * kRaw,
         "track 2 starts at sector 449851, past the end of the longest disc (449850 sectors)"},
        {{entry(1, 0xAA, 449849, 0)}, kRaw, ""},
        {{entry(1, 0xAA, 449849, 0)}, 2 * kRaw, "track 1 runs past the last sector a disc can have"},
        {{entry(1, 0xAA, 449850, 0)}, 0, ""},
        {{entry(1, 0xAA, 0, 0)}, UINT64_MAX, "track 1 runs past the last sector a disc can have"},
        {{}, 0, "MDS has no tracks"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(mds::layout_tracks(c.entries, c.size, kMdf)), c.error) << c.error;
}

TEST(MdsLayout, ZeroLengthTracksAndEmptyFile) {
    auto r = mds::layout_tracks(std::vector{entry(1, 0xAA, 0, 0)}, 100, kMdf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total_sectors, 0u);
    EXPECT_EQ(r->toc[0].length, 0u);
    auto two = mds::layout_tracks(std::vector{entry(1, 0xAA, 0, 0), entry(2, 0xA9, 0, 0)}, 5 * kRaw, kMdf);
    ASSERT_TRUE(two) << error_text(two);
    EXPECT_EQ(two->tracks[0].sector_count, 0u);
    EXPECT_EQ(two->tracks[1].sector_count, 5u);
}

}  // namespace
}  // namespace qv
