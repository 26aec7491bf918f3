/*
 * Tests the unlock option on the synthetic image through a fixture. The fixture marks the state
 * installed, fills the four reward records, and gives helpers to set, read and save the six
 * progress values. The cases cover holding and restoring byte for byte, the save overlay,
 * championship wins, profile loads with the option on and off, the save routine redirect, and
 * doing nothing before installation.
 */
#include "unlock.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testimage.hpp"

namespace qv::unlock {
namespace {

struct Fixture {
    linkmem::BufferImage image = testimage::game_image();
    UnlockState state;
    Fixture() {
        state.installed = true;
        // Rewards by selector: record j earns (j + 1, 10 + j).
        for (uint32_t j = 0; j < 4; ++j) {
            // Offsets +0 and +8 are the two fields on_championship_won reads from each reward
            // record.
            image.put_u32(kRewardTable + kRewardBytes * j, j + 1);
            image.put_u32(kRewardTable + kRewardBytes * j + 8, 10 + j);
        }
    }
    void progress(std::array<uint32_t, 6> values) {
        for (size_t i = 0; i < 6; ++i) image.put_u32(kHeld[i].link, values[i]);
    }
    std::array<uint32_t, 6> live() const {
        std::array<uint32_t, 6> out{};
        for (size_t i = 0; i < 6; ++i) out[i] = *image.u32(kHeld[i].link);
        return out;
    }
    std::vector<uint8_t> save() {
        // Filling with 0xEE makes any byte the save does not copy show up in comparisons.
        std::vector<uint8_t> shadow(kRecordBytes, 0xEE);
        on_progress_save(*image.bytes(kRecord, kRecordBytes), shadow, state);
        return shadow;
    }
    // Reads the four bytes at value i's offset inside a saved record.
    static uint32_t at(const std::vector<uint8_t>& record, size_t i) {
        uint32_t v;
        std::memcpy(&v, &record[kHeld[i].offset], 4);
        return v;
    }
};

constexpr std::array<uint32_t, 6> kHeldValues = {4, 3, 1, 1, 1, 1};

TEST(Unlock, HoldsAndPutsBackByteExactTwice) {
    Fixture f;
    // Against the targets 4, 3, 1, 1, 1, 1, four of these values differ, which gives the four
    // lines below.
    f.progress({1, 3, 0, 1, 0, 0});
    const auto game = f.image.contents();
    for (int round = 0; round < 2; ++round) {
        auto lines = apply(f.image, f.state, true);
        EXPECT_EQ(f.live(), kHeldValues);
        // Index 1 and 3 already held their values: neither recorded nor logged.
        EXPECT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "unlock: [0x13b060] = 1 (the game's value) -> 4");
        EXPECT_FALSE(f.state.own[1]);
        // A second on, with every value already held, changes nothing and logs nothing.
        EXPECT_TRUE(apply(f.image, f.state, true).empty());
        apply(f.image, f.state, false);
        // The full-buffer comparison shows the off path wrote back only the remembered values.
        EXPECT_EQ(f.image.contents(), game) << "round " << round;
        EXPECT_FALSE(f.state.applied);
    }
}

TEST(Unlock, SaveLaysTheOwnValuesOverTheRecord) {
    Fixture f;
    f.progress({2, 1, 0, 0, 1, 0});
    // A marker outside the six values checks that the rest of the record reaches the shadow
    // unchanged.
    f.image.put_u32(kRecord + 0x100, 0xCAFE);
    auto plain = f.save();  // never on: an exact copy
    EXPECT_EQ(plain, *f.image.bytes(kRecord, kRecordBytes));
    apply(f.image, f.state, true);
    auto shadow = f.save();
    // The live record holds the targets, but the shadow shows the player's values. Index 4 already
    // held 1, so nothing was remembered for it and the record's 1 passes through.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Fixture::at(shadow, i), (std::array<uint32_t, 6>{2, 1, 0, 0, 1, 0}[i]));
    std::vector<uint8_t> copy(kRecordBytes);
    EXPECT_EQ(on_progress_save(*f.image.bytes(kRecord, kRecordBytes), copy, f.state),
              "progress saved with the player's own values [Some(2), Some(1), Some(0), Some(0), None, Some(0)]");
    EXPECT_EQ(f.live(), kHeldValues);
    uint32_t other;
    std::memcpy(&other, &shadow[0x100], 4);
    EXPECT_EQ(other, 0xCAFEu);
}

TEST(Unlock, ChampionshipWonRaisesTheOwnValues) {
    Fixture f;
    f.progress({0, 0, 0, 0, 0, 0});
    apply(f.image, f.state, true);
    // Selector 1 picks reward record 1, whose fields are 2 and 11 by the fixture.
    f.image.put_u32(kSelector, 1);
    // Offset 2 × 392 is championship 2, which sets own[2 + 2] = own[4].
    on_championship_won(f.image, f.state, 2 * kChampionshipStride);
    EXPECT_EQ(f.state.own[4], 1u);
    EXPECT_EQ(f.state.own[0], 2u);   // record 1's +0
    EXPECT_EQ(f.state.own[1], 11u);  // record 1's +8
    EXPECT_EQ(f.live(), kHeldValues);
    f.image.put_u32(kSelector, 0);
    // 9999 / 392 = 25, held to 3, so own[5]. Selector 0 earns 1 and 10, below the remembered 2 and
    // 11.
    on_championship_won(f.image, f.state, 9999);  // beyond the last: championship 3
    EXPECT_EQ(f.state.own[5], 1u);
    EXPECT_EQ(f.state.own[0], 2u);  // the larger stays
    // Championships 0 and 1 complete own[2..5], which raises own[0] to 4.
    for (uint32_t k : {0u, 1u}) on_championship_won(f.image, f.state, k * kChampionshipStride);
    EXPECT_EQ(f.state.own[0], 4u);  // all four won
    auto shadow = f.save();
    EXPECT_EQ(Fixture::at(shadow, 0), 4u);
    // own[1] keeps selector 1's 11, since the later wins earned only 10.
    EXPECT_EQ(Fixture::at(shadow, 1), 11u);
}

TEST(Unlock, LoadingAnotherProfileCarriesNothingOver) {
    Fixture f;
    // Profile A: its own values differ from the held ones everywhere.
    f.progress({1, 0, 0, 0, 0, 0});
    apply(f.image, f.state, true);
    // Profile A's value 1 is remembered before the load.
    ASSERT_EQ(f.state.own[0], 1u);
    // Profile B is loaded: it already won everything (equal to the held values) but index 1.
    f.progress({4, 2, 1, 1, 1, 1});
    // The load forgets A's values and remembers B's only where they differ from the targets: just
    // index 1 (2 against 3), so there is one line.
    auto lines = on_progress_loaded(f.image, f.state, true);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(f.live(), kHeldValues);
    auto shadow = f.save();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Fixture::at(shadow, i), (std::array<uint32_t, 6>{4, 2, 1, 1, 1, 1}[i])) << i;
    // Turning the option off gives B its own values, none of A's.
    apply(f.image, f.state, false);
    // Only index 1 was written back; the other five were never changed from B's own values.
    EXPECT_EQ(f.live(), (std::array<uint32_t, 6>{4, 2, 1, 1, 1, 1}));
}

TEST(Unlock, LoadingWhileOffForgetsWithoutWriting) {
    Fixture f;
    f.progress({1, 0, 0, 0, 0, 0});
    apply(f.image, f.state, true);
    f.progress({0, 0, 0, 0, 0, 0});  // a record loaded after the option was turned off
    // With the flag off, apply takes its off branch because the state was applied. Nothing is
    // remembered any more, so nothing is written, and applied is cleared.
    on_progress_loaded(f.image, f.state, false);
    EXPECT_EQ(f.live(), (std::array<uint32_t, 6>{0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(f.state.applied);
}

TEST(Unlock, SaveRoutineRedirectAndChangedOperand) {
    Fixture f;
    const auto game = f.image.contents();
    EXPECT_FALSE(check(f.image));
    for (int round = 0; round < 2; ++round) {
        // Two redirect/restore rounds show the operand returns to the record's host address byte
        // for byte.
        redirect_save(f.image, 0x45000000);
        EXPECT_EQ(f.image.u32(kSaveOperand), 0x45000000u);
        restore_save(f.image);
        EXPECT_EQ(f.image.contents(), game);
    }
    // Changing one byte of the operand makes it differ from the record's host address.
    f.image.put_u8(kSaveOperand, 0x01);
    EXPECT_EQ(check(f.image), "unlock: save routine not as expected; option unavailable");
}

TEST(Unlock, NothingBeforeInstallation) {
    Fixture f;
    // Installation is cleared after construction, so apply returns at once.
    f.state.installed = false;
    f.progress({0, 0, 0, 0, 0, 0});
    const auto before = f.image.contents();
    EXPECT_TRUE(apply(f.image, f.state, true).empty());
    EXPECT_EQ(f.image.contents(), before);
}

}  // namespace
}  // namespace qv::unlock
