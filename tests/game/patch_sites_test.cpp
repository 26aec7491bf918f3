// The game patches on the synthetic game's image (the linked ELF, whose pointers are link
// addresses): each patch finds the game's bytes, applies and reverts byte for byte twice in a
// row, and with one byte of its sites changed reports its WARN text and changes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "autopilot.hpp"
#include "guest/builds.hpp"
#include "harness.hpp"
#include "sha256.hpp"
#include "linkmem.hpp"
#include "lod.hpp"
#include "testing.hpp"
#include "unlock.hpp"
#include "view.hpp"
#include "widescreen.hpp"

namespace qv::game {
namespace {

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kEnd = 0x180000;  // the end of the game's fixed variables

// The loadable segments of the ELF at their addresses, the rest zero (the variables).
linkmem::BufferImage synthetic_image() {
    const auto elf = testing::read_file(elf_path());
    linkmem::BufferImage image(kBase, kEnd - kBase, kBase);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &elf.at(at + 3) - 3, 4);
        return v;
    };
    const uint32_t phoff = u32(28);
    const uint16_t phnum = static_cast<uint16_t>(elf.at(44) | elf.at(45) << 8);
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t ph = phoff + 32 * i;
        if (u32(ph) != 1) continue;  // PT_LOAD
        const uint32_t offset = u32(ph + 4), vaddr = u32(ph + 8), filesz = u32(ph + 16);
        EXPECT_TRUE(image.write(vaddr, std::span(elf.data() + offset, filesz))) << vaddr;
    }
    return image;
}

// One patch: its check (nothing when the game's bytes are there, else the WARN text), and one
// application and reversal.
struct Patch {
    const char* name;
    std::function<std::optional<std::string>(linkmem::LinkMemory&)> check;
    std::function<void(linkmem::LinkMemory&)> apply_and_revert;
    uint32_t changed_byte;  // a byte of its sites
    const char* warn;
};

std::vector<Patch> patches() {
    return {
        {"widescreen", [](linkmem::LinkMemory& m) { return widescreen::check(m); },
         [](linkmem::LinkMemory& m) {
             widescreen::apply_offset(m, 100);
             EXPECT_EQ(widescreen::applied_extension(m), 100);
             EXPECT_EQ(m.u32(0x7AB1A), 0x1A30000u);
             widescreen::apply_offset(m, 0);
         },
         0xD5C57, "widescreen: unexpected constant 0x13e at 0xd5c57; staying at 4:3"},
        {"draw distance", [](linkmem::LinkMemory& m) { return view::check_shift_counts(m); },
         [](linkmem::LinkMemory& m) {
             const uint32_t lists[3] = {0x200000, 0x300000, 0x400000};
             auto applied = view::apply(m, lists);
             ASSERT_TRUE(applied) << applied.error();
             EXPECT_EQ(applied->far_value, -40000);
             EXPECT_EQ(m.u32(0x82150), 0x400000u);
             view::revert(m, applied->saved);
         },
         0x7A39E, "draw distance: unexpected frustum code at 0x7a39e; left as is"},
        {"detail levels",
         [](linkmem::LinkMemory& m) {
             lod::DistanceLevels levels;
             return lod::check(m, levels);
         },
         [](linkmem::LinkMemory& m) {
             lod::DistanceLevels levels;
             ASSERT_FALSE(lod::check(m, levels));
             EXPECT_TRUE(lod::rewrite(m, levels, true));
             EXPECT_EQ(m.u8(0x82ADA), 0x8B);
             EXPECT_TRUE(lod::rewrite(m, levels, false));
         },
         0x82ADA + 5, "detail levels: unexpected code at 0x82ada; the game's levels stay"},
        {"unlock", [](linkmem::LinkMemory& m) { return unlock::check(m); },
         [](linkmem::LinkMemory& m) {
             unlock::redirect_save(m, 0x500000);
             unlock::UnlockState state;
             state.installed = true;
             m.put_u32(unlock::kHeld[0].link, 1);
             unlock::apply(m, state, true);
             EXPECT_EQ(m.u32(unlock::kHeld[0].link), 4u);
             unlock::apply(m, state, false);
             m.put_u32(unlock::kHeld[0].link, 0);
             unlock::restore_save(m);
         },
         0x3B978, "unlock: save routine not as expected; option unavailable"},
        {"autopilot", [](linkmem::LinkMemory&) { return std::optional<std::string>(); },
         [](linkmem::LinkMemory& m) {
             const uint32_t slot = autopilot::kCars + autopilot::kControlPointer;
             m.put_u32(slot, *m.host(autopilot::kPlayerControls));
             autopilot::AutopilotState state;
             EXPECT_EQ(autopilot::apply(m, state, true), "autopilot: on (car 0)");
             EXPECT_EQ(m.u32(slot), 0u);
             EXPECT_EQ(autopilot::apply(m, state, false), "autopilot: off");
             m.put_u32(slot, 0);
         },
         0, nullptr},
    };
}

TEST(PatchSites, EveryPatchAppliesAndRevertsByteForByteTwice) {
    auto image = synthetic_image();
    const auto game = image.contents();
    for (const auto& patch : patches()) {
        ASSERT_FALSE(patch.check(image)) << patch.name << ": " << *patch.check(image);
        for (int round = 0; round < 2; ++round) {
            patch.apply_and_revert(image);
            EXPECT_TRUE(image.contents() == game) << patch.name << ", round " << round;
        }
    }
}

TEST(PatchSites, OneChangedByteIsReportedAndNothingChanges) {
    for (const auto& patch : patches()) {
        if (!patch.warn) continue;
        auto image = synthetic_image();
        image.put_u8(patch.changed_byte, static_cast<uint8_t>(*image.u8(patch.changed_byte) - 1));
        const auto before = image.contents();
        EXPECT_EQ(patch.check(image), patch.warn) << patch.name;
        EXPECT_TRUE(image.contents() == before) << patch.name;
    }
    // The detail levels stay unavailable: nothing is rewritten afterwards.
    auto image = synthetic_image();
    image.put_u8(0x829B8 + 12, 0x90);
    lod::DistanceLevels levels;
    EXPECT_TRUE(lod::check(image, levels));
    EXPECT_FALSE(lod::rewrite(image, levels, true));
    // A moved object-list operand is an error that stops the installation before any change.
    image = synthetic_image();
    image.put_u32(0x8248E, 0x1234);
    const auto moved = image.contents();
    const uint32_t lists[3] = {0x200000, 0x300000, 0x400000};
    auto applied = view::apply(image, lists);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "object list reference at 0x8248e does not hold 0x5af90");
    EXPECT_TRUE(image.contents() == moved);
}

// The running game with one byte of a patch's sites changed in TOMBRIX.EXE: the installer logs
// the patch's WARN line and leaves the option off, and the game runs to its end.
TEST(PatchSites, ARunWithOneChangedByteWarnsAndLeavesTheOptionOff) {
    struct Case {
        uint32_t link;
        const char* warn;
        const char* absent;  // a line only the applied option writes
    };
    const Case cases[] = {
        {0xD5C57, "WARN  widescreen: unexpected constant 0x13e at 0xd5c57; staying at 4:3\n", "INFO  widescreen: "},
        {0x7A39E, "WARN  draw distance: unexpected frustum code at 0x7a39e; left as is\n", "TRACE hook draw distance "},
        {0x829B8 + 12, "WARN  detail levels: unexpected code at 0x829b8; the game's levels stay\n",
         "INFO  detail levels: "},
    };
    const auto image = synthetic_image();
    for (const auto& c : cases) {
        testing::TempDir folder;
        std::filesystem::copy(folder_path(), folder.path(), std::filesystem::copy_options::recursive);
        auto exe = testing::read_file(folder / "TOMBRIX.EXE");
        // Object 1 is the first of the LE data pages, from its link base 0x10000.
        auto u32 = [&](size_t at) {
            return uint32_t{exe.at(at)} | exe.at(at + 1) << 8 | exe.at(at + 2) << 16 | uint32_t{exe.at(at + 3)} << 24;
        };
        const size_t offset = u32(u32(0x3C) + 0x80) + (c.link - kBase);
        ASSERT_EQ(exe.at(offset), *image.u8(c.link)) << std::hex << c.link;
        --exe.at(offset);
        testing::write_file(folder / "TOMBRIX.EXE", exe);
        const auto digest = sha256::to_hex(sha256::digest(exe));
        if (!runtime::supported_build(digest)) {
            ASSERT_TRUE(runtime::add_supported_build(synthetic_row(digest)));
        }
        GameRunConfig config;
        config.game = folder.path();
        config.log_level = 4;
        const auto run = run_in_process(config);
        EXPECT_EQ(run.status, kStatusOk) << run.error;
        EXPECT_NE(run.log.find(c.warn), std::string::npos) << c.warn << run.log;
        EXPECT_EQ(run.log.find(c.absent), std::string::npos) << c.absent;
    }
}

}  // namespace
}  // namespace qv::game
