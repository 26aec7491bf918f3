#include "picture_cache.hpp"

#include <gtest/gtest.h>

namespace qv::d3d {
namespace {

TEST(PictureCache, AHitRecordsItsFrameAndAMissGivesNone) {
    PictureCache<int> cache;
    EXPECT_EQ(cache.find({1, 2}, 0), nullptr);
    cache.insert({1, 2}, 7, 0);
    ASSERT_NE(cache.find({1, 2}, 5), nullptr);
    EXPECT_EQ(*cache.find({1, 2}, 5), 7);
    EXPECT_EQ(cache.find({2, 1}, 5), nullptr);  // the two halves of the key are not interchangeable
}

// Fills the cache with n textures, keys (0, i), made at frame `frame`.
void fill(PictureCache<int>& cache, uint32_t n, uint64_t frame) {
    for (uint32_t i = 0; i < n; ++i) cache.insert({0, i}, int(i), frame);
}

TEST(PictureCache, TexturesUsedRecentlyAreNeverDropped) {
    PictureCache<int> cache;
    fill(cache, 1024, 0);
    // The 1025th new picture at frame 299: every texture was used within the last 300 frames.
    cache.insert({1, 0}, -1, 299);
    EXPECT_EQ(cache.size(), 1025u);
    // Up to 1023 textures nothing is dropped however old they are.
    PictureCache<int> small;
    fill(small, 1023, 0);
    small.insert({1, 0}, -1, 100000);
    EXPECT_EQ(small.size(), 1024u);
}

TEST(PictureCache, IdleTexturesGoWhenTheCacheIsFull) {
    PictureCache<int> cache;
    fill(cache, 1024, 0);
    cache.find({0, 5}, 250);  // used 50 frames before the miss: kept
    cache.find({0, 6}, 1);    // used 299 frames before: kept
    cache.insert({1, 0}, -1, 300);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.contains({0, 5}));
    EXPECT_TRUE(cache.contains({0, 6}));
    EXPECT_TRUE(cache.contains({1, 0}));
    EXPECT_FALSE(cache.contains({0, 0}));  // unused for exactly 300 frames
}

TEST(PictureCache, PaddedPictureHasATransparentRing) {
    const uint32_t texels[] = {1, 2, 3, 4, 5, 6};
    const std::vector<uint32_t> want = {0, 0, 0, 0, 0,  //
                                        0, 1, 2, 3, 0,  //
                                        0, 4, 5, 6, 0,  //
                                        0, 0, 0, 0, 0};
    EXPECT_EQ(padded_picture(texels, 3, 2), want);
    // Too few texels: the rest stays transparent, nothing is read beyond them.
    const std::vector<uint32_t> part = {0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(padded_picture(std::span(texels, 4), 3, 2), part);
    EXPECT_EQ(padded_picture({}, 0, 0), std::vector<uint32_t>(4, 0));
}

TEST(PictureCache, TheViewportPutsTheRingOneTexelOutside) {
    // A 640x480 game on a 1280x960 target: two target pixels per game pixel.
    const Placement p = place_anchor(0, 1280, 960, 640, 480, 0.0f);
    // A 20x10 picture drawn over game pixels 100..140 x 50..60.
    const PictureViewport v = picture_viewport(p, 100, 50, 140, 60, 20, 10);
    EXPECT_FLOAT_EQ(v.across, 4.0f);
    EXPECT_FLOAT_EQ(v.down, 2.0f);
    EXPECT_FLOAT_EQ(v.x, 196.0f);
    EXPECT_FLOAT_EQ(v.y, 98.0f);
    EXPECT_FLOAT_EQ(v.width, 88.0f);
    EXPECT_FLOAT_EQ(v.height, 24.0f);
}

TEST(PictureSlots, APictureIsUploadedOnlyWhenItsKeysChange) {
    PictureSlots<int> slots;
    struct Step {
        uint32_t index, width, height;
        uint64_t frame;
        bool make, upload;
    };
    const Step steps[] = {
        {2, 640, 480, 7, true, true},     // slots 0..2 made, slot 2 gets a texture
        {2, 640, 480, 7, false, false},   // the same picture drawn again (an in-between frame)
        {2, 640, 480, 8, false, true},    // the next frame's picture 2
        {0, 640, 480, 8, true, true},     // another slot
        {2, 800, 600, 8, true, true},     // the game's resolution changed: texture and keys anew
        {2, 800, 600, 1ull << 32 | 8, false, true},  // the frame's high half is a key too
    };
    for (const Step& s : steps) {
        const auto u = slots.use(s.index, s.width, s.height, slot_keys(s.frame));
        ASSERT_NE(u.slot, nullptr);
        EXPECT_EQ(u.make_texture, s.make) << s.index << " " << s.frame;
        EXPECT_EQ(u.upload, s.upload) << s.index << " " << s.frame;
    }
    EXPECT_EQ(slots.size(), 3u);
    // A slot whose texture could not be made is made again at its next use.
    slots.drop(0);
    EXPECT_TRUE(slots.use(0, 640, 480, slot_keys(8)).make_texture);
    // A slot number beyond the limit gets no slot (and allocates nothing).
    EXPECT_EQ(slots.use(UINT32_MAX, 640, 480, slot_keys(8)).slot, nullptr);
    EXPECT_EQ(slots.size(), 3u);
}

}  // namespace
}  // namespace qv::d3d
