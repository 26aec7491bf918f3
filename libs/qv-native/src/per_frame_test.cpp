/*
 * Checks the CPU-side frame planning against small hand-built frames: plan_frame's transform
 * slots, instance stream, fade words and FrameState, plus dissolve_fields, commit_frame,
 * grown_buffer and byte_width. Scene supplies two chunks, so slots 0 and 1 are the chunks' and the
 * moving-object instances start at slot 2, followed by any extra slots. It also supplies five
 * statics split {0, 1} and {2, 3, 4} and four mesh spheres of radii 1 to 4. with_eye makes a frame
 * whose single view sets the origin. Each test plans one frame and reads back only the fields it
 * is about.
 */
#include "per_frame.hpp"

#include <gtest/gtest.h>

#include "backing.hpp"

#include <bit>
#include <fmt/format.h>
#include <optional>

namespace qv::renderer {
namespace {

using native::FrameData;

// Chunk 0 lies at x = 1000 and chunk 1 at the origin. Each mesh sphere's radius is distinct, so a
// test can tell which mesh's sphere an instance was given.
struct Scene {
    std::vector<std::array<double, 3>> origins{{1000.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    std::vector<std::vector<uint32_t>> statics{{0, 1}, {2, 3, 4}};
    std::vector<Sphere> meshes{{{0, 0, 0}, 1}, {{0, 1, 0}, 2}, {{0, 0, 0}, 3}, {{1, 0, 0}, 4}};
    // The SceneFacts spans point into this Scene's vectors, so the Scene must outlive every
    // plan_frame call made with them. The static count of 5 matches the five indices spread over
    // the two chunks.
    SceneFacts facts() const { return {origins, statics, meshes, 5}; }
};

// Only the first view's eye is read as the frame origin, so one view is enough for every test that
// needs an origin.
FrameData with_eye(std::array<double, 3> eye) {
    FrameData f;
    f.views.emplace_back().eye = eye;
    return f;
}

// The eye and the instance are 0.25 apart at a magnitude of 1e6, where adjacent f32 values are
// 0.0625 apart. Only a difference taken in double and rounded afterwards comes out as exactly
// 0.25.
TEST(PerFrame, DifferencesAreTakenInDoublePrecision) {
    Scene scene;
    auto f = with_eye({1'000'000.0, 5.0, 0.0});
    f.dynamic_instances.emplace_back().position = {1'000'000.25, 5.0, -2.0};
    const auto plan = plan_frame(scene.facts(), f, {});
    ASSERT_EQ(plan.xforms.size(), 3u);
    EXPECT_EQ(plan.xforms[2].r0[3], 0.25f);  // exact, not f32(1e6 + 0.25) - f32(1e6)
    EXPECT_EQ(plan.xforms[2].r2[3], -2.0f);
    // Chunk xforms carry an identity rotation row with the translation in column 3. For chunk 0
    // that translation is 1000 - 1e6 = -999000, which f32 holds exactly.
    EXPECT_EQ(plan.xforms[0].r0, (std::array<float, 4>{1, 0, 0, static_cast<float>(1000.0 - 1'000'000.0)}));
    EXPECT_EQ(plan.xforms[0].r1[3], -5.0f);
    EXPECT_EQ(plan.state.origin, (std::array<double, 3>{1'000'000.0, 5.0, 0.0}));
}

// With no view the origin is zero, so positions pass through unchanged. 1000000.25 needs 22
// significant bits, so it fits f32 exactly and the comparison is exact.
TEST(PerFrame, WithoutAViewTheOriginIsZero) {
    Scene scene;
    FrameData f;
    f.dynamic_instances.emplace_back().position = {1'000'000.25, 0, 0};
    const auto plan = plan_frame(scene.facts(), f, {});
    EXPECT_EQ(plan.state.origin, (std::array<double, 3>{}));
    EXPECT_EQ(plan.xforms[2].r0[3], 1'000'000.25f);
    EXPECT_EQ(plan.xforms[0].r0[3], 1000.0f);
}

// The five fades fill two words, low byte first. Word 0 takes statics 0 to 3, giving 200 = 0xC8;
// word 1 takes static 4, giving 17 = 0x11. Chunk 0 is visible through static 0's 200 and chunk 1
// through static 4's 17.
TEST(PerFrame, FivesFadesPackIntoTwoWordsAndMarkChunks) {
    Scene scene;
    auto f = with_eye({});
    f.static_fades = {200, 0, 0, 0, 17};
    const auto plan = plan_frame(scene.facts(), f, {});
    EXPECT_EQ(plan.packed_fades, (std::vector<uint32_t>{0x000000C8, 0x00000011}));
    EXPECT_EQ(plan.state.chunk_visible, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(plan.state.static_fade_count, 5u);
    f.static_fades = {0, 0, 0, 0, 0};  // chunk 1 still holds static 4... faded too
    EXPECT_EQ(plan_frame(scene.facts(), f, {}).state.chunk_visible, (std::vector<uint8_t>{0, 0}));
    f.static_fades = {0, 0, 0};  // statics 3 and 4 lie at or beyond the fade count
    EXPECT_EQ(plan_frame(scene.facts(), f, {}).state.chunk_visible, (std::vector<uint8_t>{0, 1}));
    // With no fades at all, no words are packed and chunk_visible is left empty rather than filled
    // per chunk.
    f.static_fades.clear();
    const auto none = plan_frame(scene.facts(), f, {});
    EXPECT_TRUE(none.packed_fades.empty());
    EXPECT_TRUE(none.state.chunk_visible.empty());
}

// The meshes are 3, 1, 3, 1, 7. Mesh 1's instances 1 and 3 take stream positions 1 and 2, and mesh
// 3's instances 0 and 2 take positions 3 and 4. Mesh 7 has no sphere among the four, so it gets no
// run, and its instance gets a zero sphere.
TEST(PerFrame, InstancesAreGroupedByMeshWithAStableSort) {
    Scene scene;
    auto f = with_eye({});
    for (uint32_t mesh : {3u, 1u, 3u, 1u, 7u}) f.dynamic_instances.emplace_back().mesh = mesh;
    const auto plan = plan_frame(scene.facts(), f, {});
    // C is the chunk count; instance i's own transform slot is C + i whatever its place in the
    // stream.
    const uint32_t C = 2;
    EXPECT_EQ(plan.state.mesh_runs, (std::vector<MeshRun>{{1, 1, {1, 3}}, {3, 3, {0, 2}}}));
    EXPECT_EQ(plan.instance_slots, (std::vector<uint32_t>{0, C + 1, C + 3, C + 0, C + 2}));
    ASSERT_EQ(plan.xforms.size(), C + 5);  // instance 4 keeps slot C + 4
    EXPECT_EQ(plan.state.instance_spheres[4].radius, 0.0f);
    // Instance 0 draws mesh 3, whose sphere has radius 4.
    EXPECT_EQ(plan.state.instance_spheres[0].radius, 4.0f);
}

// Entry 0 of the stream is always written, so even a frame with no moving objects uploads a
// one-word stream.
TEST(PerFrame, AFrameWithoutMovingObjectsWritesAOneWordStream) {
    Scene scene;
    EXPECT_EQ(plan_frame(scene.facts(), with_eye({}), {}).instance_slots, std::vector<uint32_t>{0});
}

// Instance 0 shows how the extra word is built. Its scroll bits go in words 0 and 1, and phase -1
// gives 0xFFFFFFFF in word 2. Word 3 is fade | (object + 1) << 8, so fade 40 and object 5 give
// 0x28 | 6 << 8 = 0x628. Instance 1 names object 0xFFFFFFFF and is untested, leaving 0 above the
// byte. Instances 1 and 2 lie past the single fade entry, so their fade byte is 255.
TEST(PerFrame, ExtraWordCarriesFadeAndTestedObject) {
    Scene scene;
    auto f = with_eye({});
    f.dynamic_instances.resize(3);
    f.dynamic_instances[0].scroll = {1.5f, -2.0f};
    f.dynamic_instances[0].phase = -1;
    f.instance_fades = {40};
    f.instance_tests = {{0.0, 5}, {0.0, 0xFFFFFFFF}};
    const auto plan = plan_frame(scene.facts(), f, {});
    EXPECT_EQ(plan.xforms[2].extra,
              (std::array<uint32_t, 4>{std::bit_cast<uint32_t>(1.5f), std::bit_cast<uint32_t>(-2.0f), 0xFFFFFFFF, 0x628}));
    EXPECT_EQ(plan.xforms[3].extra[3], 255u);  // no fade byte: 255; object 0xFFFFFFFF: untested
    EXPECT_EQ(plan.xforms[4].extra[3], 255u);
    EXPECT_TRUE(plan.state.dynamic_fades_given);
}

// A t above 1 is stored as 1.0f's bits, and a negative or NaN t zeroes the whole record. The
// dissolve bits combine kDissolveOn 1, kDissolveFrom 2 and kDissolveTo 4, so 3 is On|From, 7 is
// all three and 5 is On|To.
TEST(PerFrame, DissolveTable) {
    const uint32_t one = std::bit_cast<uint32_t>(1.0f), half = std::bit_cast<uint32_t>(0.5f);
    struct Case {
        native::InstanceDissolve d;
        std::array<uint32_t, 4> want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{1, 10, 0, 20, 2.5f}, {10, 10, one, 3}},
        {{1, 10, 0, 20, -0.5f}, {}},
        {{1, 10, 0, 20, nan}, {}},
        {{1, 10, 3, 20, 0.5f}, {10, 20, half, 7}},
        {{1, 10, 2, 20, 0.5f}, {10, 10, half, 7}},
        {{0, 10, 1, 20, 0.5f}, {20, 20, half, 5}},
        {{0, 10, 2, 20, 0.5f}, {}},
    };
    // Each case is checked on its own and again through plan_frame, where instance 0 has xform
    // slot 2. Instance 1 lies past the single dissolve entry, so its fields are all zero.
    for (const auto& c : cases) {
        FrameData f;
        f.dynamic_instances.resize(2);
        f.dynamic_dissolve = {c.d};
        EXPECT_EQ(dissolve_fields(f, 0), c.want);
        EXPECT_EQ(dissolve_fields(f, 1), (std::array<uint32_t, 4>{}));
        Scene scene;
        EXPECT_EQ(plan_frame(scene.facts(), f, {}).xforms[2].dissolve, c.want);
    }
}

// An order byte above 64 becomes 64; values up to 64 are kept as they are.
TEST(PerFrame, OrderBytesAreClampedAt64) {
    Scene scene;
    auto f = with_eye({});
    f.instance_order = {0, 63, 64, 200};
    EXPECT_EQ(plan_frame(scene.facts(), f, {}).state.order, (std::vector<uint8_t>{0, 63, 64, 64}));
}

// Chunk 0's words 0 and 1 put it in passes 0 and 1. Chunk 1's words 2 and 0x101 put it in passes 2
// and 1, so only the low byte of 0x101 counts here. The backing words themselves are handed
// through unchanged.
TEST(PerFrame, PassChunksFollowTheBackingWordsAndFades) {
    Scene scene;
    auto f = with_eye({});
    f.static_backing = {0, 0, 0, 0, 0};
    f.static_fades = {255, 255, 255, 0, 255};
    const std::vector<uint32_t> words{0, 1, 2, 2, 0x101};
    const auto plan = plan_frame(scene.facts(), f, words);
    EXPECT_TRUE(plan.state.backing_given);
    EXPECT_EQ(plan.state.pass_chunks[0], (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(plan.state.pass_chunks[1], (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(plan.state.pass_chunks[2], (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(plan.backing_words, words);
    // Without static_backing, the pass lists stay empty.
    f.static_backing.clear();
    EXPECT_TRUE(plan_frame(scene.facts(), f, {}).state.pass_chunks[0].empty());
}

// The eye is at x = 10, so the extra at x = 12 gets translation 2. With no moving instances, the
// extra slots follow directly after the two chunk slots. The NaN vertex is left out of the bounds.
// Both finite vertices lie 3 from (1, 2, 2), which becomes (3, 2, 2) once moved by the extra's
// offset of +2 in x. An extra with no vertices gets a zero-radius sphere at its origin-relative
// position.
TEST(PerFrame, ExtraSlotsArePlacedAndBounded) {
    Scene scene;
    auto f = with_eye({10, 0, 0});
    auto& e = f.extra_instances.emplace_back();
    e.position = {12, 0, 0};
    e.mesh.vertices.resize(3);
    e.mesh.vertices[0].position = {0, 0, 0};
    e.mesh.vertices[1].position = {2, 4, 4};
    e.mesh.vertices[2].position = {std::numeric_limits<float>::quiet_NaN(), 100, 100};
    f.extra_instances.emplace_back().position = {0, 0, 0};
    const auto plan = plan_frame(scene.facts(), f, {});
    ASSERT_EQ(plan.xforms.size(), 4u);
    EXPECT_EQ(plan.xforms[2].r0[3], 2.0f);
    EXPECT_EQ(plan.xforms[2].extra, (std::array<uint32_t, 4>{0, 0, 0xFFFFFFFF, 255}));
    EXPECT_EQ(plan.state.extra_spheres[0], (Sphere{{3, 2, 2}, 3}));
    EXPECT_EQ(plan.state.extra_spheres[1], (Sphere{{-10, 0, 0}, 0}));
}

// A failed write leaves the earlier frame's origin and lists in place but clears ready, so no view
// is drawn from half-written buffers.
TEST(PerFrame, AFailedFrameIsNotReady) {
    Scene scene;
    FrameState current;
    auto plan = plan_frame(scene.facts(), with_eye({}), {});
    commit_frame(current, plan, true);
    EXPECT_TRUE(current.ready);
    auto second = plan_frame(scene.facts(), with_eye({1, 2, 3}), {});
    commit_frame(current, second, false);
    EXPECT_FALSE(current.ready);
    EXPECT_EQ(current.origin, (std::array<double, 3>{}));  // the earlier frame's contents stay
}

// Capacities are powers of two of at least 64 elements; a byte width beyond 32 bits fails.
TEST(PerFrame, GrownBuffersAndTheirByteWidths) {
    // Zero elements still get the 64-element minimum.
    EXPECT_EQ(grown_buffer(0, 4), (BufferSize{64, 256}));
    EXPECT_EQ(grown_buffer(64, 4), (BufferSize{64, 256}));
    // 65 elements round up to 128; 128 elements of 12 bytes are 1536 bytes.
    EXPECT_EQ(grown_buffer(65, 12), (BufferSize{128, 1536}));
    EXPECT_EQ(grown_buffer(1000, 80), (BufferSize{1024, 81920}));
    // 2^25 elements of 80 bytes are 2684354560 bytes, which still fits 32 bits.
    EXPECT_EQ(grown_buffer(1u << 25, 80), (BufferSize{1u << 25, 80u << 25}));
    // 2^25 + 1 elements round up to 2^26, and 2^26 x 80 no longer fits. The error names the
    // requested count, not the rounded capacity.
    EXPECT_EQ(grown_buffer((1u << 25) + 1, 80).error(), "33554433 elements of 80 bytes are more than one buffer holds");
    EXPECT_FALSE(grown_buffer((1ull << 31) + 1, 4));  // 2^32 x 4: the capacity alone wrapped to 0
    // 0xFFFFFFFF elements would round up to 2^32, a capacity that 32 bits cannot hold.
    EXPECT_FALSE(grown_buffer(0xFFFFFFFFu, 1));
    EXPECT_FALSE(grown_buffer(~uint64_t{0}, 1));
}

// Byte widths and pitches: the exact product while it fits 32 bits, else an error, also where
// the product taken in 32 bits would wrap to a small width (0x0CCCCCCD x 20 is 4 in 32 bits).
TEST(PerFrame, ByteWidthsFailWhereThe32BitProductWraps) {
    // The cases cover the exact fit 0x33333333 x 5 = 0xFFFFFFFF and products that wrap in 32 or
    // even 64 bits. The last case shows that a zero element size gives width 0 without an error.
    const struct {
        uint64_t n, element;
        std::optional<uint32_t> want;
    } cases[] = {
        {0, 20, 0u},
        {256, 20, 5120u},
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
        {0x33333333u, 5, 0xFFFFFFFFu},
        {0x0CCCCCCDu, 20, std::nullopt},
        {0x40000001u, 4, std::nullopt},  // a row pitch of 4 in 32 bits
        {1ull << 32, 1, std::nullopt},
        {~uint64_t{0}, ~uint64_t{0}, std::nullopt},  // wraps even in 64 bits
        {7, 0, 0u},
    };
    for (const auto& c : cases) {
        const auto got = byte_width(c.n, c.element);
        if (c.want) {
            EXPECT_EQ(got, *c.want) << c.n << " x " << c.element;
        } else {
            ASSERT_FALSE(got) << c.n << " x " << c.element;
            EXPECT_EQ(got.error(), fmt::format("{} elements of {} bytes are more than one buffer holds", c.n, c.element));
        }
    }
}

// An instance test naming an object past the backing test's counters leaves the instance
// untested: its tested-object field (bits 8-31) would wrap onto another object's.
TEST(PerFrame, AnObjectBeyondTheCountersIsUntested) {
    Scene scene;
    auto f = with_eye({});
    f.dynamic_instances.resize(3);
    f.instance_fades = {40, 41, 42};
    f.instance_tests = {{0.0, (1u << 24) + 4}, {0.0, backing::kMaxEntries}, {0.0, backing::kMaxEntries - 1}};
    const auto plan = plan_frame(scene.facts(), f, {});
    // Object (1 << 24) + 4 and object kMaxEntries leave only the fade byte. Object kMaxEntries - 1
    // is stored as kMaxEntries, being object + 1.
    EXPECT_EQ(plan.xforms[2].extra[3], 40u);
    EXPECT_EQ(plan.xforms[3].extra[3], 41u);
    EXPECT_EQ(plan.xforms[4].extra[3], 42u + (backing::kMaxEntries << 8));
}

}  // namespace
}  // namespace qv::renderer
