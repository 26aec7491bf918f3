#include "texture_arrays.hpp"

#include <gtest/gtest.h>

namespace qv::texture_arrays {
namespace {

scene::TextureEntry tex(uint32_t format, uint32_t w, uint32_t h, std::vector<uint8_t> texels = {}) {
    scene::TextureEntry t;
    t.format = format;
    t.width = w;
    t.height = h;
    t.texels = std::move(texels);
    if (t.texels.empty()) t.texels.resize(size_t{w} * h * 2);
    return t;
}

TEST(TextureArrays, DecodesEveryFormat) {
    struct Case { uint32_t format; std::vector<uint8_t> bytes; uint32_t want; };
    const std::vector<Case> cases = {
        {2, {0x00, 0xF8}, 0xFF0000FF},       // RGB565 red
        {2, {0xE0, 0x07}, 0xFF00FF00},       // RGB565 green
        {3, {0xFF, 0x7F}, 0x00FFFFFF},       // ARGB1555 without its alpha bit
        {3, {0x00, 0x80}, 0xFF000000},       // opaque black
        {4, {0x21, 0xF3}, 0xFF112233},       // ARGB4444: v x 17
        {5, {0x40}, 0xFF000048},             // RGB332 red 2 is 72, not 73
        {6, {0x80}, 0x80FFFFFF},             // A8
        {7, {0x80}, 0xFF808080},             // I8
        {8, {0x3C}, 0x33CCCCCC},             // AI44
        {9, {0x10, 0x20}, 0x20101010},       // AI88
        {10, {1, 2, 3, 4}, 0x04030201},      // RGBA8
        {2, {0x00}, 0xFF000000},             // a byte past the end reads as 0
    };
    for (const auto& c : cases) {
        const auto t = tex(c.format, 1, 1, c.bytes);
        EXPECT_EQ(decode_texel(t, c.bytes, 0), c.want) << "format " << c.format;
    }
    auto p = tex(1, 1, 1, {5, 0x40});  // AP88: palette entry, alpha from the high byte
    p.palette = std::array<uint32_t, 256>{};
    (*p.palette)[5] = 0x112233;
    EXPECT_EQ(decode_texel(p, p.texels, 0), 0x40332211u);
}

TEST(TextureArrays, ChromaKeyTakesTheUnkeyedNeighboursMeanAcrossTheEdges) {
    // 3 x 3 AP88: index 5 (and 6, of the same colour) is keyed; the others are opaque whatever
    // their alpha byte said.
    auto t = tex(1, 3, 3);
    t.palette = std::array<uint32_t, 256>{};
    (*t.palette)[5] = (*t.palette)[6] = 0xFF00FF;
    (*t.palette)[1] = 0x0A0000;
    (*t.palette)[2] = 0x140000;
    const uint8_t idx[9] = {5, 1, 1, 1, 6, 1, 1, 1, 2};
    for (int i = 0; i < 9; ++i) {
        t.texels[2 * i] = idx[i];
        t.texels[2 * i + 1] = 0x10;
    }
    const auto words = decode_level(t, t.texels, 3, 3, 0xFF00FF);
    // Top-left: neighbours (wrapping) are 1, 1, 1, 1, 1, 1, 2 and the keyed centre: (6 x 10 + 20) / 7.
    EXPECT_EQ(words[0], 0x0000000Bu);
    EXPECT_EQ(words[4], 0x0000000Bu);  // the centre: same neighbours
    EXPECT_EQ(words[1], 0xFF00000Au);
    EXPECT_EQ(words[8], 0xFF000014u);
    // A keyed texel without unkeyed neighbours is transparent black.
    auto all = tex(7, 2, 2, {9, 9, 9, 9});
    EXPECT_EQ(decode_level(all, all.texels, 2, 2, 0x090909), (std::vector<uint32_t>(4, 0)));
}

TEST(TextureArrays, MipCounts) {
    auto t = tex(0, 1, 1);
    t.mips = scene::MipKind::FullChain;
    EXPECT_EQ(mip_count(t), 1u);
    t.width = 256, t.height = 64;
    EXPECT_EQ(mip_count(t), 9u);
    t.mips = scene::MipKind::Levels;
    t.width = t.height = 4;
    t.levels = {{0, 0, 0, 0}, {0}, {0}};
    EXPECT_EQ(mip_count(t), 3u);
    t.width = t.height = 2;
    t.levels.resize(5);
    EXPECT_EQ(mip_count(t), 2u);
    t.width = 4096;  // larger than an array side: no slot, one level
    EXPECT_EQ(mip_count(t), 1u);
    EXPECT_FALSE(placeable(t));
}

TEST(TextureArrays, DownsampleWeighsByAlpha) {
    const MipLevel l{2, 2, {0xFF0000FF, 0x00FFFFFF, 0x0000FF00, 0x00FF0000}};
    EXPECT_EQ(downsample(l).words, std::vector<uint32_t>{0x400000FFu});
    const MipLevel clear{2, 2, {0x00000004, 0x00000004, 0x00000004, 0x00000000}};
    EXPECT_EQ(downsample(clear).words, std::vector<uint32_t>{0x00000003u});
    const MipLevel wide{3, 1, {1 | 0xFF000000, 2 | 0xFF000000, 3 | 0xFF000000}};
    EXPECT_EQ(downsample(wide).words, std::vector<uint32_t>{0xFF000001u});
}

TEST(TextureArrays, GivenLevelsAreUsedWhenTheyReachTheMipCount) {
    auto t = tex(7, 4, 4, std::vector<uint8_t>(16, 200));
    t.mips = scene::MipKind::Levels;
    t.levels = {{10, 10, 10, 10}, {20}};
    const auto chain = convert_texture(t, std::nullopt, 4, 4, 3);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[1].words, std::vector<uint32_t>(4, 0xFF0A0A0A));
    EXPECT_EQ(chain[2].words, std::vector<uint32_t>{0xFF141414u});
    // At another size the given levels are dropped and the chain is rebuilt from level 0.
    const auto big = convert_texture(t, std::nullopt, 8, 8, 3);
    ASSERT_EQ(big.size(), 3u);
    EXPECT_EQ(big[2].words, std::vector<uint32_t>(4, 0xFFC8C8C8));
}

scene::NativeScene textures_only(size_t n, uint32_t w, uint32_t h) {
    scene::NativeScene s;
    for (size_t i = 0; i < n; ++i) s.textures.push_back(tex(7, w, h, std::vector<uint8_t>(size_t{w} * h, uint8_t(i))));
    return s;
}

TEST(TextureArrays, TwoThousandAndFortyNineTexturesFillTwoArrays) {
    auto s = textures_only(2049, 2, 2);
    for (uint32_t i = 0; i < 2049; ++i) {
        scene::SceneMaterial m;
        m.textured = 1;
        m.texture = i;
        s.materials.push_back(m);
    }
    const auto plan = plan_textures(s);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->arrays.size(), 2u);
    EXPECT_EQ(plan->arrays[0].slices.size(), 2048u);
    EXPECT_EQ(plan->arrays[1].slices.size(), 1u);
    EXPECT_EQ(plan->materials[2048].slot, (ArraySlot{1, 0}));
    EXPECT_EQ(plan->lookup.at(2047), (ArraySlot{0, 2047}));
    EXPECT_EQ(plan->bytes, 2049u * 16);
}

TEST(TextureArrays, AnimationFramesShareOneArrayAndOddSizesAreResized) {
    auto s = textures_only(4, 64, 64);
    s.textures[1] = tex(7, 32, 32, std::vector<uint8_t>(32 * 32, 77));
    s.textures[3] = tex(7, 0, 0, {});  // a zero-size later frame
    for (auto& t : s.textures) t.mips = scene::MipKind::FullChain;
    s.frame_entries = {0, 1, 0, 3, 99};
    scene::SceneMaterial m;
    m.textured = 1;
    m.texture = 2;
    m.animation = 0;
    m.first_frame = 0;
    m.frame_count = 5;
    s.materials.push_back(m);
    const auto plan = plan_textures(s);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->animated, 1u);
    ASSERT_EQ(plan->arrays.size(), 1u);
    EXPECT_EQ(plan->arrays[0].slices.size(), 4u);  // frames 0, 1, 3 and the unreferenced texture 2
    EXPECT_EQ(plan->frame_slices, (std::vector<uint32_t>{0, 1, 0, 2}));
    EXPECT_EQ(plan->materials[0].anim, (std::pair<uint32_t, uint32_t>{0, 4}));
    const auto slices = build_array(s, plan->arrays[0]);
    ASSERT_EQ(slices[1].size(), 7u);
    EXPECT_EQ(slices[1][0].width, 64u);
    EXPECT_EQ(slices[1][0].words[64 * 63 + 63], 0xFF4D4D4Du);  // enlarged by nearest neighbour
    EXPECT_EQ(slices[1][6].words, std::vector<uint32_t>{0xFF4D4D4Du});
    EXPECT_EQ(slices[2][0].words, std::vector<uint32_t>(64 * 64, 0));  // the zero-size frame
    EXPECT_EQ(plan->lookup.at(1), (ArraySlot{0, 1}));  // its only slot, at the array's size
}

TEST(TextureArrays, LookupPrefersThePlainSlotAndTheBudgetHolds) {
    auto s = textures_only(1, 4, 4);
    scene::SceneMaterial keyed;
    keyed.textured = 1;
    keyed.kind = scene::ChromaKey{0x123456};
    scene::SceneMaterial bad = keyed;
    bad.texture = 5;  // out of range: no slot
    s.materials = {keyed, bad};
    auto plan = plan_textures(s);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->lookup.at(0), (ArraySlot{0, 0}));  // only the keyed slot exists
    EXPECT_FALSE(plan->materials[1].slot);
    s.materials.push_back(scene::SceneMaterial{.textured = 1});
    plan = plan_textures(s);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->lookup.at(0), (ArraySlot{0, 1}));  // the plain one wins whatever the order
    const auto over = plan_textures(s, 64);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("more than"), std::string::npos);
}

// n textures of 2048 x 2048 with one level (16 MiB of RGBA8 each); planning reads no texel.
scene::NativeScene large_textures(uint32_t n) {
    scene::NativeScene s;
    for (uint32_t i = 0; i < n; ++i) s.textures.push_back(tex(7, 2048, 2048, {uint8_t(i)}));
    return s;
}

// Direct3D 11 allows one resource 128 MiB on every GPU: an array holds at most that, and the next
// texture of its size starts another.
TEST(TextureArrays, AnArrayHoldsAtMost128MiB) {
    auto s = large_textures(9);
    for (uint32_t i = 0; i < 9; ++i) s.materials.push_back(scene::SceneMaterial{.textured = 1, .texture = i});
    const auto plan = plan_textures(s);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->arrays.size(), 2u);
    EXPECT_EQ(plan->arrays[0].slices.size(), 8u);
    EXPECT_EQ(plan->arrays[1].slices.size(), 1u);
    EXPECT_EQ(plan->materials[8].slot, (ArraySlot{1, 0}));
    EXPECT_EQ(plan->bytes, 9ull << 24);

    // An animation whose nine distinct frames cannot share one array gets none: the material
    // takes its own texture.
    auto a = large_textures(9);
    a.frame_entries = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    a.materials.push_back(
        scene::SceneMaterial{.textured = 1, .texture = 4, .first_frame = 0, .frame_count = 9, .animation = 0});
    const auto anim = plan_textures(a);
    ASSERT_TRUE(anim) << anim.error();
    EXPECT_EQ(anim->animated, 0u);
    EXPECT_FALSE(anim->materials[0].anim);
    EXPECT_EQ(anim->materials[0].slot, (ArraySlot{0, 0}));
    EXPECT_EQ(anim->arrays[0].slices[0].texture, 4u);
    for (const auto& arr : anim->arrays) EXPECT_LE(arr.slices.size(), 8u);

    // Eight frames fit: one array, all of them.
    a.materials[0].frame_count = 8;
    const auto eight = plan_textures(a);
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->animated, 1u);
    EXPECT_EQ(eight->arrays[0].slices.size(), 8u);
}

// The scene's budget fits a 32-bit process; the message gives sizes with fixed decimals.
TEST(TextureArrays, TheScenesBudgetIs256MiB) {
    EXPECT_TRUE(plan_textures(large_textures(16)));
    const auto over = plan_textures(large_textures(17));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the scene's textures need 272.0 MB of RGBA8 texture arrays, more than 256.0 MB");
    EXPECT_EQ(plan_textures(large_textures(2), 1536 * 1024).error(),
              "the scene's textures need 32.0 MB of RGBA8 texture arrays, more than 1.5 MB");
}

}  // namespace
}  // namespace qv::texture_arrays
