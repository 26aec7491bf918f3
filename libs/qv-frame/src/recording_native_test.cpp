/*
 * Checks plan_frame's counts and error messages on small frames. It also checks that
 * RecordingNativeBackend records prepares, frames, draws and backing calls, answers collections
 * through the script, returns a preset error, and passes Glide calls through.
 */
#include "recording_native.hpp"

#include <gtest/gtest.h>

namespace qv::native {
namespace {

// Stamp 4 has low bits 0 and far 1000 lies beyond the view's near, so this frame breaks no
// invariant unless a test changes it.
FrameData frame(std::vector<uint8_t> fades, std::vector<uint8_t> backing, uint64_t stamp = 4) {
    FrameData f;
    f.stamp = stamp;
    f.views.emplace_back();
    f.views[0].projection.far = 1000;
    f.static_fades = std::move(fades);
    f.static_backing = std::move(backing);
    return f;
}

TEST(RecordingNative, PlansWhatTheRendererWouldDraw) {
    // Static 0 goes to pass 0, static 2 (fade 128, backing 5 & 3 = 1) to pass 1, and static 3
    // (backing 2) to pass 2. Statics 1 and 4 have fade 0, so they are hidden and in no pass.
    const auto p = plan_frame(frame({255, 0, 128, 255, 0}, {0, 14, 5, 2, 0}), 5);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(p.pass, (std::array<uint32_t, 3>{1, 1, 1}));
    EXPECT_EQ(p.test1, 2u);
    EXPECT_EQ(p.test2, 1u);
    EXPECT_EQ(p.hidden, 2u);
    EXPECT_EQ(p.fading, 1u);
    // Empty fades draw every static in pass 0.
    EXPECT_EQ(plan_frame(frame({}, {}), 3).pass, (std::array<uint32_t, 3>{3, 0, 0}));
}

TEST(RecordingNative, BrokenInvariantsAreNamed) {
    // Stamp 7 is slot 3, and one fade for two statics is a length error. The added default view
    // makes two views, and its far is not beyond its near. The two backing bytes match the
    // statics.
    auto f = frame({255}, {0, 0}, 7);
    f.views.emplace_back();
    const auto p = plan_frame(f, 2);
    EXPECT_EQ(p.errors, (std::vector<std::string>{"2 views", "1 fades for 2 statics", "a stamp of slot 3",
                                                  "far not beyond near"}));
}

TEST(RecordingNative, KeepsFramesAnswersWithTheScriptAndFailsOnRequest) {
    auto glide = std::make_shared<glide::BackendRecord>();
    auto rec = std::make_shared<NativeRecord>();
    rec->script = [](uint64_t call, const std::vector<FrameData>& frames) {
        std::vector<BackingResult> out;
        // Only the second collection (call 1) answers, with the stamp of the last recorded frame;
        // call 0 gives nothing.
        if (call == 1) out.push_back({frames.back().stamp, {}, {}, 0});
        return out;
    };
    RecordingNativeBackend b(glide, rec);
    NativeScene scene;
    scene.statics.resize(2);
    ASSERT_TRUE(b.native_prepare(scene));
    EXPECT_TRUE(b.native_backing_counts(true).empty());
    ASSERT_TRUE(b.native_frame(frame({255, 255}, {0, 0}, 8)));
    ASSERT_TRUE(b.native_draw(frame({}, {}), 0));
    const auto results = b.native_backing_counts(false);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stamp, 8u);
    // native_draw does not add to frames, so only the native_frame call is counted.
    EXPECT_EQ(rec->frames.size(), 1u);
    EXPECT_EQ(rec->drawn, std::vector<uint32_t>{0});
    EXPECT_EQ(rec->backing_waits, (std::vector<bool>{true, false}));
    rec->draw_error = "device lost";
    EXPECT_EQ(b.native_draw(frame({}, {}), 0).error(), "device lost");
    b.end_frame(1);
    EXPECT_EQ(glide->frames, 1u);  // the Glide calls go to the recording backend
}

}  // namespace
}  // namespace qv::native
