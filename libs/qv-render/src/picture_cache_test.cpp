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

}  // namespace
}  // namespace qv::d3d
