/*
 * Checks the shadow frame buffer over heap images: region writes with their clipping and
 * conversion, locking and reading, flushing with its bounds, parts and anchors, hiding of pixels
 * that native pictures mark, item numbering and release, clear, the resolution table and the text
 * form of parts. A table pins exact splits, and a seeded random check tests the split invariants
 * over many write patterns.
 */
#include "glide/lfb.hpp"

#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::lfb {
namespace {

// Writes a block of one value through grLfbWriteRegion (16-bit source).
void write_block(Lfb& lfb, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint16_t value) {
    // Format 0 takes the 16-bit path; the source stride is w * 2 bytes, one packed row per block
    // row.
    const uint32_t w = x1 - x0, h = y1 - y0;
    std::vector<uint16_t> data(size_t(w) * h, value);
    write_region(lfb, x0, y0, 0, w, h, w * 2, reinterpret_cast<const uint8_t*>(data.data()));
}

// Scans the whole 1024 x 1024 image, not just a screen, to confirm that a flush reset what it
// took.
bool all_untouched(const Lfb& lfb) {
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x)
            if (lfb.at(x, y) != kUntouched) return false;
    return true;
}

// Block with exclusive ends, given as columns then rows.
struct Block {
    uint32_t x0, x1, y0, y1;
};

// One table row: the blocks to write, whether to split, and the expected rectangle {x, y, width,
// height} and parts {x0, x1, y0, y1, anchor}.
struct SplitCase {
    const char* name;
    std::vector<Block> blocks;
    bool split;
    LfbRect rect;
    std::vector<LfbPart> parts;
};

TEST(LfbFlush, PartsTable) {
    // In the 40-column case, the gap 110..150 is within 63, so there is one part whose centre (249
    // + 10) / 2 = 129 is left. The text-line cases pin the 3-row gap: rows 108..111 merge, while
    // 108..112 do not.
    const SplitCase cases[] = {
        {"two blocks far apart: left and right", {{10, 110, 20, 30}, {530, 630, 20, 30}}, true,
         {10, 20, 620, 10}, {{10, 110, 20, 30, -1}, {530, 630, 20, 30, 1}}},
        {"40 empty columns between: one part", {{10, 110, 20, 30}, {150, 250, 20, 30}}, true,
         {10, 20, 240, 10}, {{10, 250, 20, 30, -1}}},
        {"63 empty columns between: one part", {{10, 20, 0, 1}, {83, 90, 0, 1}}, true,
         {10, 0, 80, 1}, {{10, 90, 0, 1, -1}}},
        {"64 empty columns between: two parts", {{10, 20, 0, 1}, {84, 90, 0, 1}}, true,
         {10, 0, 80, 1}, {{10, 20, 0, 1, -1}, {84, 90, 0, 1, -1}}},
        {"text lines 3 empty rows apart: one run", {{200, 300, 100, 108}, {200, 300, 111, 119}}, true,
         {200, 100, 100, 19}, {{200, 300, 100, 119, 0}}},
        {"text lines 4 empty rows apart: two runs", {{200, 300, 100, 108}, {200, 300, 112, 120}}, true,
         {200, 100, 100, 20}, {{200, 300, 100, 108, 0}, {200, 300, 112, 120, 0}}},
        {"whole screen width", {{0, 640, 400, 480}}, true, {0, 400, 640, 80}, {{0, 640, 400, 480, 2}}},
        {"centre rule edges", {{0, 321, 0, 1}, {500, 963, 10, 11}}, true, {0, 0, 963, 11},
         {{0, 321, 0, 1, 0}, {500, 963, 10, 11, 1}}},
        {"no split: the whole rectangle, centred", {{10, 110, 20, 30}, {530, 630, 40, 50}}, false,
         {10, 20, 620, 30}, {{10, 630, 20, 50, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lfb lfb = make_heap_lfb();
        for (const auto& b : c.blocks) write_block(lfb, b.x0, b.x1, b.y0, b.y1, 0x1234);
        EXPECT_EQ(lfb.written, 1);
        // The screen is 1024 wide when the expected rectangle reaches past 640, as in the
        // centre-rule case ending at 963, so the scan, clamped to the screen width, still finds
        // it.
        const uint32_t width = c.rect.x + c.rect.width > 640 ? 1024 : 640;
        const auto pic = take_picture(lfb, width, 480, c.split);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->rect, c.rect);
        EXPECT_EQ(pic->parts, c.parts) << describe(pic->parts);
        // The flush must leave the whole image untouched again.
        EXPECT_TRUE(all_untouched(lfb));
    }
}

// A written kUntouched is kept as kUntouchedStored and still shows up in the rect, pixels and
// mask.
TEST(LfbWrite, UntouchedValueIsStoredAsItsNeighbour) {
    Lfb lfb = make_heap_lfb();
    write_block(lfb, 5, 6, 7, 8, kUntouched);
    EXPECT_EQ(lfb.at(5, 7), kUntouchedStored);
    const auto pic = take_picture(lfb, 640, 480, false);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->rect, (LfbRect{5, 7, 1, 1}));
    EXPECT_EQ(pic->pixels, std::vector<uint16_t>{kUntouchedStored});
    EXPECT_EQ(pic->mask, std::vector<uint8_t>{1});
}

TEST(LfbWrite, ThirtyTwoBitSourcesBecomeRgb565AndEdgesAreDropped) {
    Lfb lfb = make_heap_lfb();
    // 0xFFRRGGBB: red 0xF8, green 0xFC, blue 0xF8 -> 0xFFFF; 0x00081000 -> 0x0880? (r 8, g 16)
    const uint32_t src[4] = {0xFFF8FCF8, 0x00081000, 0x12345678, 0xFFFFFFFF};
    // Four 32-bit pixels from column 1022 of the last row: only two fit, so only the first two
    // source pixels are used.
    write_region(lfb, 1022, 1023, 3, 4, 1, 16, reinterpret_cast<const uint8_t*>(src));
    EXPECT_EQ(lfb.at(1022, 1023), 0xFFFF);
    EXPECT_EQ(lfb.at(1023, 1023), 0x0880);
    // Beyond the image nothing is written, also for a start past its end.
    write_region(lfb, 1024, 0, 0, 1, 1, 2, reinterpret_cast<const uint8_t*>(src));
    // Start coordinates past the image return before any source byte is read.
    write_region(lfb, 0xFFFFFFFF, 0xFFFFFFFF, 0, 2, 2, 4, reinterpret_cast<const uint8_t*>(src));
    EXPECT_EQ(lfb.at(0, 0), kUntouched);
    EXPECT_EQ(lfb.at(1023, 0), kUntouched);
    // An empty region still raises the written flag.
    lfb.written = 0;
    write_region(lfb, 0, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(lfb.written, 1);
}

TEST(LfbWrite, ScanStaysInsideTheScreen) {
    Lfb lfb = make_heap_lfb();
    write_block(lfb, 700, 710, 10, 12, 1);  // right of a 640-wide screen
    // On a 640-wide screen the block lies outside the scan, so nothing is found.
    EXPECT_FALSE(take_picture(lfb, 640, 480, false));
    EXPECT_EQ(lfb.at(700, 10), 1);  // not handed over, so not reset
    const auto pic = take_picture(lfb, 2000, 2000, false);  // screen bigger than the image
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->rect, (LfbRect{700, 10, 10, 2}));
}

TEST(LfbLock, LockUnlockAndInfo) {
    Lfb lfb = make_heap_lfb();
    // The size field 99 must survive the lock.
    LfbInfo info{99, 0, 0, 0, 0};
    // A write lock with 0xFF for write mode and origin: the Lfb keeps 0xFF, while the record shows
    // 0.
    EXPECT_EQ(lock(lfb, 1, 0xFF, 0xFF, info), 1u);
    EXPECT_TRUE(lfb.locked);
    EXPECT_EQ(lfb.write_mode, 0xFFu);
    EXPECT_EQ(info.size, 99u);
    EXPECT_EQ(info.pointer, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lfb.pixels)));
    EXPECT_EQ(info.stride, 2048u);
    EXPECT_EQ(info.write_mode, 0u);
    EXPECT_EQ(info.origin, 0u);
    lock(lfb, 0, 4, 1, info);  // a read lock changes only the record
    EXPECT_EQ(lfb.write_mode, 0xFFu);
    EXPECT_EQ(info.write_mode, 4u);
    EXPECT_EQ(info.origin, 1u);
    // A read unlock clears locked but leaves written at 0.
    EXPECT_EQ(unlock(lfb, 0), 1u);
    EXPECT_FALSE(lfb.locked);
    EXPECT_EQ(lfb.written, 0);
    unlock(lfb, 1);
    EXPECT_EQ(lfb.written, 1);
}

TEST(LfbRead, ReadRegionGivesZeros) {
    // Three rows 10 bytes apart, pre-filled with 0xAA; width 4 zeros only bytes 0..7 of each row.
    std::vector<uint8_t> buf(3 * 10, 0xAA);
    EXPECT_EQ(read_region(4, 3, 10, buf.data()), 1u);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 8; ++c) EXPECT_EQ(buf[r * 10 + c], 0);
        EXPECT_EQ(buf[r * 10 + 8], 0xAA);
    }
    std::vector<uint8_t> untouched(4, 0xAA);
    // A zero width writes nothing.
    read_region(0, 3, 2, untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(4, 0xAA));
}

// PictureItem with only its rectangle set and every other field default.
PictureItem item(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    PictureItem i;
    i.x0 = x0;
    i.y0 = y0;
    i.x1 = x1;
    i.y1 = y1;
    return i;
}

// Every written pixel is marked with the value the game wrote, so the flush hides them all and
// empties pixels and mask.
TEST(LfbPictures, NativePictureCoveringEveryWrittenPixelLeavesNoPixels) {
    Lfb lfb = make_heap_lfb();
    const uint32_t n = push_picture(lfb, item(530, 20, 630, 30));
    EXPECT_EQ(n, 1u);
    write_block(lfb, 530, 630, 20, 30, 0x4321);
    for (int y = 20; y < 30; ++y)
        for (int x = 530; x < 630; ++x) mark_picture_pixel(lfb, 640, 480, 1, x, y, 0x4321);
    const auto pic = take_picture(lfb, 640, 480, true);
    ASSERT_TRUE(pic);
    EXPECT_TRUE(pic->pixels.empty());
    EXPECT_TRUE(pic->mask.empty());
    ASSERT_EQ(pic->parts.size(), 1u);
    ASSERT_EQ(pic->items.size(), 1u);
    EXPECT_EQ(pic->items[0].anchor, 1);  // the right-hand part's anchor
    EXPECT_TRUE(lfb.items.empty());
    EXPECT_FALSE(lfb.marked);
    // (560, 25) lies in the marked rectangle, so zero_marked cleared it.
    EXPECT_EQ(lfb.coverage_mark[25 * 640 + 560], 0);
}

TEST(LfbPictures, MarksOnlyHideMatchingValues) {
    Lfb lfb = make_heap_lfb();
    push_picture(lfb, item(0, 0, 4, 1));
    write_block(lfb, 0, 4, 0, 1, 7);
    mark_picture_pixel(lfb, 640, 480, 1, 0, 0, 7);  // matches: left to the picture
    mark_picture_pixel(lfb, 640, 480, 1, 1, 0, 8);  // another value: the game's pixel stays
    mark_picture_pixel(lfb, 640, 480, 0, 2, 0, 7);  // mark 0: stays
    mark_picture_pixel(lfb, 640, 480, 1, -1, 0, 7);  // outside: ignored
    mark_picture_pixel(lfb, 640, 480, 1, 640, 0, 7);
    // The mark-0 pixel at (2, 0) still grows the rectangle; the two marks outside the screen do
    // not.
    EXPECT_EQ(lfb.marked, (MarkRect{0, 0, 3, 1}));
    const auto pic = take_picture(lfb, 640, 480, false);
    ASSERT_TRUE(pic);
    // Only pixel 0 is hidden: pixel 1's mark expects 8, and pixel 2's mark is 0.
    EXPECT_EQ(pic->mask, (std::vector<uint8_t>{0, 1, 1, 1}));
    // Without split the only part is centre-anchored, and the item overlaps it.
    EXPECT_EQ(pic->items[0].anchor, 0);
}

TEST(LfbPictures, ItemAnchorsByLargestOverlapOrCentreRule) {
    Lfb lfb = make_heap_lfb();
    push_picture(lfb, item(100, 0, 600, 10));  // overlaps both parts, the right one more
    push_picture(lfb, item(0, 200, 10, 210));  // overlaps none: centre rule (split) -> left
    push_picture(lfb, item(5, 0, 15, 10));     // equal overlap with nothing else
    write_block(lfb, 10, 110, 0, 10, 1);
    write_block(lfb, 400, 600, 0, 10, 1);
    auto pic = take_picture(lfb, 640, 480, true);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->parts.size(), 2u);
    EXPECT_EQ(pic->items[0].anchor, 1);  // the part 400..600: centre (599 + 400) / 2 = 499
    EXPECT_EQ(pic->items[1].anchor, -1);
    // Item 2 overlaps no part, and its own centre (9 + 0) / 2 = 4 is left; item 3 overlaps only
    // the left part, by 5 x 10 pixels.
    EXPECT_EQ(pic->items[2].anchor, -1);
}

TEST(LfbPictures, ItemsWithoutWrittenPixelsAreReleasedUnseen) {
    Lfb lfb = make_heap_lfb();
    // An aliasing shared_ptr shares ownership with `shared`, so use_count shows whether the list
    // still holds the item's copy.
    auto shared = std::make_shared<int>(5);
    PictureItem i = item(0, 0, 1, 1);
    i.picture = std::shared_ptr<const ui2d::ConvertedPicture>(
        shared, reinterpret_cast<const ui2d::ConvertedPicture*>(shared.get()));
    push_picture(lfb, i);
    // Drops the local copy, so only the list's copy adds to the count.
    i = {};
    mark_picture_pixel(lfb, 640, 480, 1, 0, 0, 5);
    EXPECT_EQ(shared.use_count(), 2);
    // No pixel was written, so the flush returns nothing, releases the item (count back to 1) and
    // zeroes the mark.
    EXPECT_FALSE(take_picture(lfb, 640, 480, true));
    EXPECT_TRUE(lfb.items.empty());
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_FALSE(lfb.marked);
    EXPECT_EQ(lfb.coverage_mark[0], 0);
}

TEST(LfbPictures, PushEmptiesAFullList) {
    Lfb lfb = make_heap_lfb();
    // 65534 default items: the next push must empty the list first.
    lfb.items.resize(65534);
    // A mark at (1, 1), index 641 on a 640-wide screen, shows that emptying the list also zeroes
    // the marks.
    mark_picture_pixel(lfb, 640, 480, 3, 1, 1, 5);
    EXPECT_EQ(push_picture(lfb, item(0, 0, 1, 1)), 1u);
    EXPECT_FALSE(lfb.marked);
    EXPECT_EQ(lfb.coverage_mark[641], 0);
    // At 65533 items nothing is emptied, and the new item is number 65534.
    lfb.items.resize(65533);
    EXPECT_EQ(push_picture(lfb, item(0, 0, 1, 1)), 65534u);
}

TEST(LfbClear, ResetsPixelsItemsAndCoverage) {
    Lfb lfb = make_heap_lfb();
    // Writes the entire image, so clear must reset beyond any screen area.
    write_block(lfb, 0, 1024, 0, 1024, 3);
    push_picture(lfb, item(0, 0, 1, 1));
    mark_picture_pixel(lfb, 640, 480, 1, 0, 0, 3);
    clear(lfb);
    EXPECT_TRUE(all_untouched(lfb));
    EXPECT_TRUE(lfb.items.empty());
    EXPECT_TRUE(lfb.coverage_mark.empty());
    EXPECT_FALSE(lfb.marked);
}

TEST(LfbResolution, Sizes) {
    EXPECT_EQ(resolution_size(0), (std::pair<uint32_t, uint32_t>{320, 200}));
    EXPECT_EQ(resolution_size(7), (std::pair<uint32_t, uint32_t>{640, 480}));
    EXPECT_EQ(resolution_size(10), (std::pair<uint32_t, uint32_t>{856, 480}));
    EXPECT_EQ(resolution_size(15), (std::pair<uint32_t, uint32_t>{400, 300}));
    // Numbers past the 16-entry table give nothing.
    EXPECT_FALSE(resolution_size(16));
}

TEST(LfbDescribe, Parts) {
    const LfbPart parts[] = {{10, 250, 0, 8, -1}, {0, 640, 1, 2, 2}};
    EXPECT_EQ(describe(parts), "[LfbPart { x0: 10, x1: 250, y0: 0, y1: 8, anchor: -1 }, "
                               "LfbPart { x0: 0, x1: 640, y0: 1, y1: 2, anchor: 2 }]");
}

// Random write patterns: the mask holds exactly the written pixels, the parts are disjoint,
// hold every written pixel, start and end on written columns, and are separated by the gaps
// that split runs; the flushed image is untouched again.
TEST(LfbFlush, PartsCoverExactlyTheWrittenPixels) {
    // A fixed seed makes every run check the same 60 patterns.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        Lfb lfb = make_heap_lfb();
        const uint32_t W = 640, H = 480;
        std::set<std::pair<uint32_t, uint32_t>> written;
        const int blocks = 1 + rng() % 12;
        for (int b = 0; b < blocks; ++b) {
            const uint32_t w = 1 + rng() % 80, h = 1 + rng() % 12;
            const uint32_t x = rng() % (W - w + 1), y = rng() % (H - h + 1);
            // One block in three is written pixel by pixel straight into the image, bypassing
            // write_region.
            if (rng() % 3 == 0) {
                // Scattered single pixels through the lock pointer.
                for (uint32_t k = 0; k < w; ++k) {
                    const uint32_t px = x + rng() % w, py = y + rng() % h;
                    const auto value = static_cast<uint16_t>(rng());
                    // A direct write of kUntouched would be invisible to the flush, so it becomes
                    // 1 and the `written` set stays exact.
                    lfb.at(px, py) = value == kUntouched ? 1 : value;
                    written.insert({px, py});
                }
            } else {
                write_block(lfb, x, x + w, y, y + h, static_cast<uint16_t>(rng()));
                for (uint32_t yy = y; yy < y + h; ++yy)
                    for (uint32_t xx = x; xx < x + w; ++xx) written.insert({xx, yy});
            }
        }
        // Snapshot taken before the flush, which resets the rectangle, so the copied pixels can be
        // compared.
        std::vector<uint16_t> before(size_t(kSide) * kSide);
        std::copy_n(lfb.pixels, before.size(), before.begin());
        const auto pic = take_picture(lfb, W, H, true);
        ASSERT_TRUE(pic);
        EXPECT_TRUE(all_untouched(lfb));
        const LfbRect r = pic->rect;
        size_t masked = 0;
        for (uint32_t y = 0; y < r.height; ++y)
            for (uint32_t x = 0; x < r.width; ++x) {
                const size_t i = size_t(y) * r.width + x;
                const bool w = written.count({r.x + x, r.y + y}) != 0;
                ASSERT_EQ(pic->mask[i], w ? 1 : 0);
                ASSERT_EQ(pic->pixels[i], before[size_t(r.y + y) * kSide + r.x + x]);
                masked += w;
            }
        // Every written pixel lies inside the rectangle with mask 1, and no other pixel has mask
        // 1.
        ASSERT_EQ(masked, written.size());
        // Every written pixel in exactly one part.
        for (const auto& [x, y] : written) {
            int in = 0;
            for (const auto& p : pic->parts) in += x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1;
            ASSERT_EQ(in, 1) << x << "," << y;
        }
        // Whether any written pixel lies in the half-open rectangle.
        const auto has = [&](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
            for (const auto& [x, y] : written)
                if (x >= x0 && x < x1 && y >= y0 && y < y1) return true;
            return false;
        };
        for (size_t k = 0; k < pic->parts.size(); ++k) {
            const auto& p = pic->parts[k];
            // Tight in x: its first and last columns hold written pixels of its rows.
            EXPECT_TRUE(has(p.x0, p.x0 + 1, p.y0, p.y1));
            EXPECT_TRUE(has(p.x1 - 1, p.x1, p.y0, p.y1));
            // Tight in y over its row run: the run's first and last rows hold written pixels.
            EXPECT_TRUE(has(r.x, r.x + r.width, p.y0, p.y0 + 1));
            EXPECT_TRUE(has(r.x, r.x + r.width, p.y1 - 1, p.y1));
            EXPECT_EQ(p.anchor, anchor_for(p.x0, p.x1, W));
            // Parts come out one row run after another, left to right within a run. Neighbours in
            // one run share y bounds and are at least 64 columns apart, since a gap of 63 would
            // merge. A new run starts at least 4 rows below the last, since a gap of 3 would
            // merge.
            if (k > 0) {
                const auto& q = pic->parts[k - 1];
                if (q.y0 == p.y0) {
                    EXPECT_EQ(q.y1, p.y1);
                    EXPECT_GE(p.x0 - q.x1, 64u);
                } else {
                    EXPECT_GE(p.y0, q.y1 + 4);
                }
            }
        }
    }
}

}  // namespace
}  // namespace qv::lfb
