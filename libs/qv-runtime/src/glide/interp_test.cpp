#include "glide/interp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "dos/dosmem.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/test_program.hpp"
#include "memory.hpp"

namespace qv::interp {
namespace {

// A view at the given angles and position with the basis of a turn of `degrees` about y.
ViewStruct view(int32_t a0, int32_t a1, int32_t a2, int32_t x, int32_t y, int32_t z, double degrees) {
    ViewStruct v{};
    v[0] = a0;
    v[1] = a1;
    v[2] = a2;
    v[3] = x;
    v[4] = y;
    v[5] = z;
    const double r = degrees * std::numbers::pi / 180.0;
    const int32_t c = static_cast<int32_t>(std::lround(std::cos(r) * 16384)), s = static_cast<int32_t>(std::lround(std::sin(r) * 16384));
    const int32_t basis[9] = {c, 0, -s, 0, 16384, 0, s, 0, c};
    for (int i = 0; i < 9; ++i) v[6 + i] = basis[i];
    v[15] = 11;
    v[16] = 12;
    v[17] = 13;
    for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 3; ++k) v[18 + 3 * k + row] = basis[3 * row + k];
    v[27] = 14;
    return v;
}

TEST(Interp, RoundingIsHalfAwayFromZeroAndSaturates) {
    const std::pair<double, int32_t> cases[] = {
        {2.5, 3}, {-2.5, -3}, {2.49, 2}, {-0.5, -1}, {0.0, 0}, {1e20, std::numeric_limits<int32_t>::max()},
        {-1e20, std::numeric_limits<int32_t>::min()}, {std::nan(""), 0},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(round_saturate(value), want) << value;
}

TEST(Interp, AnglesTakeTheShortestArcAndHalfATurnGoesForwards) {
    struct Case {
        int32_t p, c, d;
    };
    const Case cases[] = {{2040, 8, 16}, {8, 2040, -16}, {0, 1024, 1024}, {1024, 0, 1024}, {0, 1025, -1023},
                          {100, 100, 0}, {0, 2047, -1}};
    for (const auto& c : cases) EXPECT_EQ(angle_difference(c.p, c.c), c.d) << c.p << " -> " << c.c;
}

TEST(Interp, CameraLerpTable) {
    struct Case {
        const char* name;
        ViewStruct p, c;
        float t;
        ViewStruct want;
    };
    auto with = [](ViewStruct v, std::initializer_list<std::pair<int, int32_t>> changes) {
        for (const auto& [i, x] : changes) v[i] = x;
        return v;
    };
    const ViewStruct a = view(2040, 0, 5, 0, 100, -7, 0);
    const ViewStruct b = view(8, 1024, 5, 10, 100, -17, 0);
    const Case cases[] = {
        // Through 2047 and 0; 0 -> 1024 forwards; positions rounded half away from zero.
        {"quarter", a, b, 0.25f, with(b, {{0, 2044}, {1, 256}, {3, 3}, {5, -10}})},
        {"half", a, b, 0.5f, with(b, {{0, 0}, {1, 512}, {3, 5}, {5, -12}})},
        {"whole", a, b, 1.0f, b},
        {"none", a, b, 0.0f, with(a, {{15, 11}, {16, 12}, {17, 13}, {27, 14}})},
    };
    for (const auto& c : cases) EXPECT_EQ(lerp_camera(c.p, c.t, c.c), c.want) << c.name;

    // The basis between two turns is the turn between them, orthonormal, with its transposed
    // copy; the carried values are the current view's.
    ViewStruct p = view(0, 0, 0, 0, 0, 0, 0), c = view(0, 0, 0, 0, 0, 0, 20);
    c[15] = 99;
    c[27] = 98;
    const auto mid = lerp_camera(p, 0.5f, c);
    const auto ten = view(0, 0, 0, 0, 0, 0, 10);
    for (int i = 6; i < 15; ++i) EXPECT_NEAR(mid[i], ten[i], 1) << i;
    for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(mid[18 + 3 * k + row], mid[6 + 3 * row + k]);
    EXPECT_EQ(mid[15], 99);
    EXPECT_EQ(mid[27], 98);
}

TEST(Interp, CameraCuts) {
    const ViewStruct base = view(0, 0, 0, 0, 0, 0, 0);
    struct Case {
        const char* name;
        ViewStruct other;
        bool cut;
    };
    const Case cases[] = {
        {"same", base, false},
        {"3000 units", view(0, 0, 0, 3000, 0, 0, 0), false},
        {"3001 units", view(0, 0, 0, 3001, 0, 0, 0), true},
        {"diagonal 2000,2000,1500", view(0, 0, 0, 2000, 2000, 1500, 0), true},
        {"turn 25 degrees", view(0, 0, 0, 0, 0, 0, 25), false},
        {"turn 26 degrees", view(0, 0, 0, 0, 0, 0, 26), true},
    };
    for (const auto& c : cases) EXPECT_EQ(camera_cut(base, c.other), c.cut) << c.name;
}

TEST(Interp, ObjectLerpTable) {
    auto pose = [](uint32_t address, int32_t x, int32_t a0, int32_t smoke) {
        ObjectPose o;
        o.address = address;
        o.position = {x, 5, -5};
        o.angles = {a0, 0, 7};
        o.smoke = smoke;
        return o;
    };
    const std::vector<ObjectPose> previous = {
        pose(0x100000, 0, 2040, -1),      // moves 4000: interpolated
        pose(0x200000, 0, 0, -1),         // moves 4001: left out
        pose(0x300000, 0, 0, 100),        // smoke grows 100 -> 300
        pose(0x400000, 0, 0, 300),        // smoke falls
        pose(0x500000, 0, 0, 100),        // smoke grows by 0x10000
        pose(0x600000, 0, 0, -1),         // gone in the current step
    };
    const std::vector<ObjectPose> current = {
        pose(0x100000, 4000, 8, -1), pose(0x200000, -4001, 8, -1), pose(0x300000, 10, 0, 300),
        pose(0x400000, 10, 0, 200),  pose(0x500000, 10, 0, 100 + 0x10000), pose(0x700000, 10, 0, -1),  // new
    };
    const auto got = lerp_objects(previous, 0.5f, current);
    const std::vector<ObjectPose> want = {
        pose(0x100000, 2000, 0, -1), pose(0x300000, 5, 0, 200), pose(0x400000, 5, 0, 200),
        pose(0x500000, 5, 0, 100 + 0x10000),
    };
    EXPECT_EQ(got, want);
}

TEST(Interp, ViewPosesUseTheShortestArcInDoublePrecision) {
    StepState p, c;
    p.main = view(2040, 0, 0, 0, 0, 0, 0);
    c.main = view(8, 0, 0, 100, 0, 0, 0);
    p.mirror_flag = 0;
    c.mirror_flag = 1;
    c.mirror = view(3, 0, 0, 1, 2, 3, 0);
    const auto poses = lerp_view_poses(p, 0.25f, c);
    EXPECT_DOUBLE_EQ(poses.main[0], 2044.0);
    EXPECT_DOUBLE_EQ(poses.main[3], 25.0);
    EXPECT_EQ(poses.mirror_flag, 1u);  // only the current step has one: its values
    EXPECT_DOUBLE_EQ(poses.mirror[0], 3.0);
    EXPECT_DOUBLE_EQ(poses.mirror[5], 3.0);
    EXPECT_EQ(poses.t, 0.25f);
    c.mirror_flag = 0;
    EXPECT_EQ(lerp_view_poses(p, 0.25f, c).mirror_flag, 0u);
}

uint8_t* bytes(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

uint32_t watched_block(uint32_t size, bool write_watch = true) {
    platform::MemoryRequest request;
    request.size = size;
    request.write_watch = write_watch;
    auto base = platform::allocate(request);
    EXPECT_TRUE(base) << base.error();
    return base.value_or(0);
}

WatchRegion region(uint32_t base, uint32_t size, uint64_t identity = 0, bool compared = false) {
    return WatchRegion{base, size, identity, compared};
}

// The step writes, the copies take it; the in-between drawing writes, restoring puts the step's
// bytes back, page by written page.
TEST(Interp, WatchedRegionsRestoreTheWrittenPages) {
    const uint32_t a = watched_block(0x4000), b = watched_block(0x2000);
    std::memset(bytes(a), 1, 0x4000);
    WatchedRegions set;
    const WatchRegion list[] = {region(a, 0x4000), region(b, 0x2000)};
    watch_add(set, list);
    bytes(a)[0x1005] = 7;  // the game's step
    watch_refresh(set);
    bytes(a)[0x1006] = 9;  // in-between drawing
    bytes(a)[0x3000] = 9;
    bytes(b)[0x10] = 9;
    EXPECT_EQ(watch_restore(set), 3u);
    EXPECT_EQ(bytes(a)[0x1005], 7);
    EXPECT_EQ(bytes(a)[0x1006], 1);
    EXPECT_EQ(bytes(a)[0x3000], 1);
    EXPECT_EQ(bytes(b)[0x10], 0);
    ASSERT_TRUE(platform::release(a));
    ASSERT_TRUE(platform::release(b));
}

// Memory without a write watch (the DOS memory the launcher reserves) is copied whole at every
// step and put back where it differs.
TEST(Interp, RegionsWithoutAWriteWatchAreCompared) {
    const uint32_t a = watched_block(0x3000, false);
    WatchedRegions set;
    const WatchRegion list[] = {region(a, 0x3000, 0, true)};
    watch_add(set, list);
    bytes(a)[0x10] = 4;  // the game's step
    watch_refresh(set);
    bytes(a)[0x11] = 5;  // in-between drawing
    bytes(a)[0x2FFF] = 6;
    EXPECT_EQ(watch_restore(set), 2u);
    EXPECT_EQ(bytes(a)[0x10], 4);
    EXPECT_EQ(bytes(a)[0x11], 0);
    EXPECT_EQ(bytes(a)[0x2FFF], 0);
    EXPECT_EQ(watch_restore(set), 0u);
    ASSERT_TRUE(platform::release(a));
}

// The next step writing a page back to the bytes the in-between drawing had given it is a
// change the copies take (a compare-based watch must start again from the restored bytes).
TEST(Interp, AStepThatRepeatsTheInBetweenBytesIsStillKept) {
    const uint32_t a = watched_block(0x1000);
    WatchedRegions set;
    const WatchRegion list[] = {region(a, 0x1000)};
    watch_add(set, list);
    bytes(a)[8] = 5;  // in-between drawing
    EXPECT_EQ(watch_restore(set), 1u);
    EXPECT_EQ(bytes(a)[8], 0);
    bytes(a)[8] = 5;  // the game's next step, the same byte
    watch_refresh(set);
    bytes(a)[8] = 6;  // the next in-between drawing
    EXPECT_EQ(watch_restore(set), 1u);
    EXPECT_EQ(bytes(a)[8], 5);
    ASSERT_TRUE(platform::release(a));
}

// A region freed between two steps is dropped without reading it; one freed between the
// snapshot and the compare is dropped as well.
TEST(Interp, FreedRegionsAreDroppedNotRead) {
    const uint32_t a = watched_block(0x2000), b = watched_block(0x2000);
    WatchedRegions set;
    const WatchRegion both[] = {region(a, 0x2000), region(b, 0x2000)};
    watch_add(set, both);
    ASSERT_TRUE(platform::release(b));
    watch_add(set, std::span(both).first(1));
    EXPECT_EQ(set.regions.size(), 1u);
    EXPECT_TRUE(set.regions.contains(a));

    const WatchRegion resized[] = {region(a, 0x1000)};  // freed and made again smaller
    watch_add(set, resized);
    ASSERT_EQ(set.regions.size(), 1u);
    EXPECT_EQ(set.regions.at(a).size, 0x1000u);

    ASSERT_TRUE(platform::release(a));
    EXPECT_EQ(watch_restore(set), 0u);  // freed after the snapshot: nothing written to it
    EXPECT_TRUE(set.regions.empty());
}

// A block freed and made again at the same place and size (another identity) is copied anew: its
// pages the new block has not written since hold its own bytes, not the old block's.
TEST(Interp, ABlockMadeAgainAtTheSamePlaceIsCopiedAnew) {
    const uint32_t a = watched_block(0x2000);
    WatchedRegions set;
    std::memset(bytes(a), 0x5A, 0x2000);  // the old block's bytes
    const WatchRegion old_block[] = {region(a, 0x2000, 1)};
    watch_add(set, old_block);
    // The new block, fresh and unwritten as its watch sees it.
    std::memset(bytes(a), 0, 0x2000);
    ASSERT_TRUE(platform::reset_written_pages(a, 0x2000));
    const WatchRegion new_block[] = {region(a, 0x2000, 2)};
    watch_add(set, new_block);
    watch_refresh(set);
    bytes(a)[0x1800] = 3;  // in-between drawing
    EXPECT_EQ(watch_restore(set), 1u);
    EXPECT_EQ(bytes(a)[0x1800], 0);
    EXPECT_EQ(bytes(a)[0x1801], 0);
    ASSERT_TRUE(platform::release(a));
}

// Every guest region the game can write is watched (the image, its DPMI blocks, the guest blocks
// the system allocated for it, DOS memory of its own blocks and in the launcher's reservation);
// the stacks and the runtime arena are not.
TEST(Interp, TheWatchListHoldsEveryRegionTheGameCanWrite) {
    runtime::testing::LoadedMachine loaded{runtime::testing::Program{}};
    ASSERT_TRUE(loaded.machine);
    auto& m = *loaded.machine;
    const auto rw = platform::Protection::read_write;
    const auto serial = [](uint32_t start) { return mem::block_info(start).value_or(mem::BlockInfo{}).serial; };

    const auto dpmi = mem::alloc_block(std::nullopt, 0x3000, rw);
    ASSERT_TRUE(dpmi);
    m.dpmi.blocks[1] = dpmi::MemoryBlock{*dpmi, 0x3000};
    m.owned_blocks.push_back(*dpmi);
    const auto lists = mem::alloc_guest_block(0x8100);  // as the draw distance's object lists
    ASSERT_TRUE(lists);
    m.owned_blocks.push_back(*lists);
    const auto stack = mem::alloc_block(std::nullopt, 0x10000, rw);  // a stack of the host's
    ASSERT_TRUE(stack);
    m.owned_blocks.push_back(*stack);
    const auto bios = dosmem::map_virtual(m.conv, 0, 0x60);
    ASSERT_TRUE(bios);
    m.owned_blocks.push_back(*bios);
    // Real DOS memory in the launcher's reservation: two blocks sharing a page.
    platform::MemoryRequest reservation;
    reservation.address = 0xC0000;
    reservation.size = 0x40000;
    reservation.commit = false;
    ASSERT_TRUE(platform::allocate(reservation));
    dosmem::init_free_list(m.conv);
    ASSERT_TRUE(dosmem::alloc_paragraphs(m.conv, 0x10));
    ASSERT_TRUE(dosmem::alloc_paragraphs(m.conv, 0x200));

    const std::vector<WatchRegion> expected = {
        region(m.image.base, m.image.span, serial(m.image.base)),
        region(*dpmi, 0x3000, serial(*dpmi)),
        region(*lists, 0x8100, serial(*lists)),
        region(*bios, 0x600, serial(*bios)),
        region(0xC0000, 0x3000, 0, true),
    };
    EXPECT_EQ(watch_list(m), expected);
    EXPECT_NE(serial(m.image.base), 0u);
    EXPECT_NE(serial(*dpmi), serial(*lists));

    // A block freed and made again at the same place is another block.
    const uint32_t at = *dpmi;
    const uint64_t before = serial(at);
    mem::free_guest_block(at);
    std::erase(m.owned_blocks, at);
    EXPECT_FALSE(mem::block_info(at).has_value());
    ASSERT_EQ(mem::alloc_block(at, 0x3000, rw), std::optional<uint32_t>(at));
    m.owned_blocks.push_back(at);
    EXPECT_NE(serial(at), before);
    EXPECT_EQ(watch_list(m)[1], region(at, 0x3000, serial(at)));
    ASSERT_TRUE(platform::release(0xC0000));
}

TEST(Interp, SwitchAndFrameRateLimitAreStored) {
    set_enabled(1);
    EXPECT_TRUE(enabled());
    set_enabled(0);
    EXPECT_FALSE(enabled());
    set_fps_cap(144);
    EXPECT_EQ(fps_cap(), 144u);
    set_fps_cap(0);
}

TEST(Interp, PresentSlotsAdvanceByOnePeriodOrRestartFromNow) {
    using std::chrono::milliseconds;
    const Clock::time_point zero{};
    const auto period = milliseconds(10);
    struct Case {
        int slot, now, want;
    };
    const Case cases[] = {{0, 5, 10}, {0, 20, 10}, {0, 21, 31}, {100, 90, 110}};
    for (const auto& c : cases) {
        EXPECT_EQ(next_present_slot(zero + milliseconds(c.slot), period, zero + milliseconds(c.now)),
                  zero + milliseconds(c.want))
            << c.slot << " " << c.now;
    }
}

TEST(Interp, PacedFractionLeadsByTheDrawingCostAndStopsAtTheStep) {
    EXPECT_FLOAT_EQ(paced_fraction(0.010, 0.002, 0.03), 0.4f);
    EXPECT_FLOAT_EQ(paced_fraction(0.029, 0.002, 0.03), 1.0f);
    EXPECT_FLOAT_EQ(paced_fraction(0.001, 0.001, 0.001), 0.2f);  // the span is at least 10 ms
    EXPECT_FLOAT_EQ(paced_fraction(0.010, 0.0, 0.2), 0.2f);      // and at most 50 ms
}

TEST(Interp, StepGapUsesGameTimeInDeterministicMode) {
    StepState p, c;
    p.ticks = 100;
    c.ticks = 111;  // 0.11 s of game time
    c.start = p.start + std::chrono::milliseconds(500);
    EXPECT_NEAR(step_gap_seconds(p, c, true), 0.10999, 1e-4);
    EXPECT_NEAR(step_gap_seconds(p, c, false), 0.5, 1e-9);
}

}  // namespace
}  // namespace qv::interp
