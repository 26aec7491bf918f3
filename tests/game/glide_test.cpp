// The synthetic game's Glide area end to end: its 130 imports bound, every call answered with
// the stack as the game expects (the game checks ESP and each call's effect itself and exits
// with the first failed check), and its frames arriving at the backend as the expected clears,
// batches, pictures and frame ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backend/recording_backend.hpp"
#include "harness.hpp"

namespace qv::game {
namespace {

using glide::BackendEvent;
using Kind = BackendEvent::Kind;

constexpr uint32_t kFrames = 240;           // GLIDE_FRAMES of the game

bool ends_a_line(const std::string& log, std::string_view line) {
    return log.find(fmt::format("{}\n", line)) != std::string::npos;
}

struct Recorded {
    GameRun run;
    std::vector<BackendEvent> events;
    uint64_t triangles = 0;
    uint64_t frames = 0;
};

Recorded run_recorded(std::optional<std::string> open_error = std::nullopt) {
    auto record = std::make_shared<glide::BackendRecord>();
    record->open_error = std::move(open_error);
    record->keep_frames = 4;
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.backend = std::make_shared<glide::RecordingBackend>(record);
    Recorded r;
    r.run = run_in_process(config);
    std::lock_guard lock(record->mutex);
    r.events = record->events;
    r.triangles = record->triangles;
    r.frames = record->frames;
    return r;
}

TEST(GlideGame, FramesArriveAsClearsBatchesPicturesAndFrameEnds) {
    const auto r = run_recorded();
    ASSERT_EQ(r.run.status, std::optional<uint32_t>(kStatusOk)) << r.run.error << r.run.log;
    // The rumble area's frames draw nothing.
    EXPECT_EQ(r.frames, kFrames + 1 + kFrameLoopFrames + kPictureFrames + kRumbleFrames + kNativeFrames);
    EXPECT_EQ(r.triangles, 11u * (kFrames + 1) + kFrameLoopTriangles + kNativeTriangles);
    const auto& e = r.events;
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].kind, Kind::OpenWindow);
    EXPECT_EQ(e[0].a, 640u);
    EXPECT_EQ(e[0].b, 480u);

    // Texture downloads of all 16 formats: whole mipmaps (88 or 176 bytes with the
    // alignment, 85 or 170 written), level by level, or the largest level in two row ranges.
    size_t i = 1;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (; i < e.size() && e[i].kind == Kind::InvalidateTextures; ++i) ranges.emplace_back(e[i].a, e[i].b);
    ASSERT_EQ(ranges.size(), 36u);
    EXPECT_EQ(ranges[0], std::make_pair(0x0000u, 0x0055u));                 // RGB332 mipmap
    EXPECT_EQ(ranges[1], std::make_pair(0x1000u, 0x1040u));                 // YIQ422, 8 x 8
    EXPECT_EQ(ranges[4], std::make_pair(0x1054u, 0x1055u));                 // its 1 x 1 level
    EXPECT_EQ(ranges[5], std::make_pair(0x2000u, 0x2020u));                 // A8, rows 0..3
    EXPECT_EQ(ranges[6], std::make_pair(0x2020u, 0x2040u));                 // rows 4..7
    const auto rgb565 = std::make_pair(0xA000u, 0xA080u);                    // format 10, level 8 x 8
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), rgb565), ranges.end());
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), std::make_pair(0xF000u, 0xF0AAu)), ranges.end());

    // The frame that uses every drawing import: one batch of 11 triangles.
    ASSERT_LT(i + 2, e.size());
    EXPECT_EQ(e[i].kind, Kind::Clear);
    EXPECT_EQ(e[i + 1].kind, Kind::Triangles);
    EXPECT_EQ(e[i + 1].vertices.size(), 33u);
    EXPECT_EQ(e[i + 2].kind, Kind::EndFrame);
    i += 3;

    // Three frames of the loop.
    for (uint32_t frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        const Kind kinds[] = {Kind::Clear, Kind::Triangles, Kind::Triangles, Kind::Triangles,
                              Kind::Picture, Kind::Triangles, Kind::EndFrame};
        ASSERT_LE(i + std::size(kinds), e.size());
        for (size_t k = 0; k < std::size(kinds); ++k) EXPECT_EQ(e[i + k].kind, kinds[k]) << k;
        EXPECT_EQ(e[i].a, 0x00102030u + frame);
        EXPECT_EQ(e[i].b, 0xFFu);
        EXPECT_EQ(e[i].c, 0xFFFFu);
        // A redundant state call does not split the first batch.
        const auto& first = e[i + 1];
        EXPECT_EQ(first.vertices.size(), 9u);
        EXPECT_EQ(first.state.color_combine, (glide::CombineFields{1, 0, 1, 0, 0}));
        EXPECT_EQ(first.state.constant_color, 0xFFFFFFFFu);
        EXPECT_EQ(first.state.texture.valid, 1u);
        EXPECT_EQ(first.state.texture.start, frame * 0x1000u);
        EXPECT_EQ(first.state.texture.format, frame);
        EXPECT_EQ(first.state.tex_combine, (glide::TexCombineFields{3, 8, 3, 8, 0, 0}));
        for (const auto& v : first.vertices) EXPECT_EQ(v.ooz, glide::kOozNoDepth);
        EXPECT_EQ(e[i + 2].vertices.size(), 15u);  // a line and a fan of 5
        EXPECT_EQ(e[i + 2].state.constant_color, 0xFF000000u | frame);
        EXPECT_EQ(e[i + 3].vertices.size(), 6u);   // an indexed polygon, after the fog table
        EXPECT_EQ(e[i + 3].state.fog_color, 0x00808080u);
        EXPECT_EQ(e[i + 3].state.fog_table[63], 255);
        const auto& picture = e[i + 4];
        EXPECT_EQ(picture.rect, (glide::LfbRect{20, 10, 24, 3}));
        EXPECT_EQ(std::count(picture.mask.begin(), picture.mask.end(), 1), 32);
        EXPECT_EQ(picture.pixels.at(0), 0xF800 | frame);
        EXPECT_EQ(picture.desc.kind, 0u);
        EXPECT_EQ(e[i + 5].vertices.size(), 3u);
        EXPECT_EQ(e[i + 6].a, 1u);
        i += std::size(kinds);
    }
}

TEST(GlideGame, AFailedDisplayMakesGrSstWinOpenAnswerZero) {
    const auto r = run_recorded("the display is gone");
    EXPECT_EQ(r.run.status, std::optional<uint32_t>(CHECK_GLIDE_WINOPEN)) << r.run.error;
    EXPECT_TRUE(ends_a_line(r.run.log, "ERROR cannot open the display: the display is gone")) << r.run.log;
}

TEST(GlideGame, RunsOnTheNullBackendAndReportsItsStatistics) {
    GameRunConfig config;
    config.log_level = 2;
    const auto run = run_in_process(config);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    const auto& log = run.log;
    EXPECT_TRUE(ends_a_line(log, "INFO  Glide: bound 130 imports to the native implementation"));
    EXPECT_TRUE(ends_a_line(log, "INFO  Glide: frame 1 (11 triangles so far)"));
    EXPECT_TRUE(ends_a_line(log, "INFO  Glide: frame 3 (33 triangles so far)"));
    EXPECT_FALSE(ends_a_line(log, "INFO  Glide: frame 4 (44 triangles so far)"));
    EXPECT_TRUE(ends_a_line(log, fmt::format("INFO    glide: {} frames, {} triangles, 0 off screen (broken geometry), 0 "
                                          "back faces culled",
                                          kFrames + 1 + kFrameLoopFrames + kPictureFrames + kRumbleFrames + kNativeFrames,
                                          11 * (kFrames + 1) + kFrameLoopTriangles + kNativeTriangles)))
        << log;
    // The import timing: at most 10 rows, the most called import among them.
    const auto rows = lines_starting(log, "    _GR");
    EXPECT_LE(rows.size(), 10u);
    EXPECT_FALSE(rows.empty());
    // Imports the runtime does not serve are answered with a warning each time.
    EXPECT_TRUE(ends_a_line(log, "WARN  glide GUENDIANSWAPWORDS not implemented"));
    // The "glide import" hooks are left out of the hook lines.
    EXPECT_FALSE(ends_a_line(log, "INFO    hook glide import"));
}

}  // namespace
}  // namespace qv::game
