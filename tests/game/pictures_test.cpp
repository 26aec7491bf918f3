// The synthetic game's 2D pictures end to end: a background, sprites and mirror frames blitted
// through the game's six sites reach the backend as picture items that draw their sources
// (checked against pixels computed here from the game's pictures and palettes), placed and
// clipped as the blits were, and the frame-buffer pixels they cover are left to them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backend/recording_backend.hpp"
#include "glide/ui2d.hpp"
#include "harness.hpp"

extern "C" {
#include "src/pictures.h"
}

namespace qv::game {
namespace {

using glide::BackendEvent;
using Kind = BackendEvent::Kind;

// RGB565 to RGBA8 by widening each channel with its top bits; red in the low byte.
uint32_t rgba(uint16_t c) {
    const uint32_t r5 = c >> 11, g6 = (c >> 5) & 0x3F, b5 = c & 0x1F;
    const uint32_t r = r5 * 8 + r5 / 4, g = g6 * 4 + g6 / 16, b = b5 * 8 + b5 / 4;
    return 0xFF000000u | b << 16 | g << 8 | r;
}

struct Expected {
    const char* name;
    float x, y, width, height;
    int32_t x0, y0, x1, y1;
    uint32_t source_width, source_rows;
    std::vector<uint32_t> pixels;
};

std::vector<uint32_t> picture(uint32_t width, uint32_t rows, uint32_t palette, bool opaque_zero,
                              uint8_t (*pixel)(uint32_t, uint32_t)) {
    std::vector<uint32_t> out;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t i = pixel(x, y);
            out.push_back(i == 0 && !opaque_zero ? 0 : rgba(palette_colour(palette, i)));
        }
    }
    return out;
}

TEST(Pictures, EverySourceFormatReachesTheBackendAsItsOwnPicture) {
    auto record = std::make_shared<glide::BackendRecord>();
    GameRunConfig config;
    config.log_level = 3;
    config.reserve_dos_memory = true;
    config.backend = std::make_shared<glide::RecordingBackend>(record);
    const auto run = run_in_process(config);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    std::lock_guard lock(record->mutex);
    const BackendEvent* frame = nullptr;
    for (const auto& e : record->events) {
        if (e.kind == Kind::Picture && !e.item_list.empty()) frame = &e;
    }
    ASSERT_NE(frame, nullptr) << run.log;
    // The native pictures cover every pixel the game wrote: no frame-buffer pixels are left.
    EXPECT_TRUE(frame->pixels.empty());
    EXPECT_TRUE(frame->mask.empty());

    const auto sprite = picture(SPRITE_W, SPRITE_ROWS, SPRITE_PALETTE, false, sprite_pixel);
    const Expected want[] = {
        {"background", 0, 0, 640, BACKGROUND_ROWS, 0, 0, 640, BACKGROUND_ROWS, 640, BACKGROUND_ROWS,
         picture(640, BACKGROUND_ROWS, 2, true, background_pixel)},
        {"sprite", SPRITE_X + 4, SPRITE_Y + 2, SPRITE_W, SPRITE_STRETCHED, SPRITE_X + 4, SPRITE_Y + 2,
         SPRITE_X + 4 + SPRITE_W, SPRITE_Y + 2 + SPRITE_STRETCHED, SPRITE_W, SPRITE_ROWS, sprite},
        {"sprite partly outside the clip window", SPRITE2_X + 4, SPRITE2_Y + 2, SPRITE_W, SPRITE_STRETCHED,
         SPRITE2_X + 4, SPRITE2_Y + 2, CLIP_X1, SPRITE2_Y + 2 + SPRITE_STRETCHED, SPRITE_W, SPRITE_ROWS, sprite},
        {"mirror frame (run-length data with skips)", MIRROR_X, MIRROR_Y, MIRROR_W, MIRROR_STRETCHED, MIRROR_X,
         MIRROR_Y, MIRROR_X + MIRROR_W, MIRROR_Y + MIRROR_STRETCHED, MIRROR_W, MIRROR_ROWS,
         picture(MIRROR_W, MIRROR_ROWS, 3, false, mirror_pixel)},
        {"mirror frame whose rows leave the screen", MIRROR2_X, MIRROR2_Y, MIRROR_W, MIRROR_STRETCHED, MIRROR2_X,
         MIRROR2_Y, MIRROR2_X + MIRROR_W, 480, MIRROR_W, MIRROR_ROWS,
         picture(MIRROR_W, MIRROR_ROWS, 3, false, mirror_pixel)},
    };
    // The sprite wholly outside the clip window makes no item.
    ASSERT_EQ(frame->item_list.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& w = want[i];
        const auto& item = frame->item_list[i];
        EXPECT_EQ(item.x, w.x) << w.name;
        EXPECT_EQ(item.y, w.y) << w.name;
        EXPECT_EQ(item.width, w.width) << w.name;
        EXPECT_EQ(item.height, w.height) << w.name;
        EXPECT_EQ((std::array{item.x0, item.y0, item.x1, item.y1}), (std::array{w.x0, w.y0, w.x1, w.y1})) << w.name;
        ASSERT_TRUE(item.picture) << w.name;
        EXPECT_EQ(item.picture->width, w.source_width) << w.name;
        EXPECT_EQ(item.picture->rows, w.source_rows) << w.name;
        EXPECT_EQ(item.picture->pixels, w.pixels) << w.name;
    }
    // Each source was checked against the game's stretched copy.
    for (const char* kind : {"sprite 16x10 (stretched to 12 rows)", "background 640x4 (stretched to 4 rows)",
                             "mirror frame 20x6 (stretched to 9 rows)"}) {
        EXPECT_NE(run.log.find(fmt::format("DEBUG 2D pictures: {} matches its source\n", kind)), std::string::npos)
            << kind << "\n" << run.log;
    }
    EXPECT_EQ(run.log.find("WARN  2D pictures"), std::string::npos) << run.log;
}

// The source row the game's stretch shows in target row n (the 16.16 row step with its carries).
uint32_t stretched_row(uint32_t rows, uint32_t stretched, uint32_t n) {
    const uint64_t step = ((uint64_t{rows - 1} << 16) / stretched) << 16;
    return static_cast<uint32_t>((uint64_t{n + 1} * step) >> 32);
}

// QV_UI_SCALING=original: no picture items; the game's own frame-buffer pixels show the
// pictures, run-length skips included.
TEST(Pictures, OriginalScalingLeavesThePicturesToTheFrameBuffer) {
    ::setenv("QV_UI_SCALING", "ORIGINAL", 1);
    auto record = std::make_shared<glide::BackendRecord>();
    GameRunConfig config;
    config.log_level = 2;
    config.reserve_dos_memory = true;
    config.backend = std::make_shared<glide::RecordingBackend>(record);
    const auto run = run_in_process(config);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    EXPECT_NE(run.log.find("INFO  2D pictures: drawn as the 3dfx build drew them (QV_UI_SCALING=original)\n"),
              std::string::npos);

    std::lock_guard lock(record->mutex);
    const BackendEvent* frame = nullptr;
    for (const auto& e : record->events) {
        EXPECT_TRUE(e.item_list.empty());
        if (e.kind == Kind::Picture && e.rect.y == 0 && e.rect.height >= 480 - 1) frame = &e;
    }
    ASSERT_NE(frame, nullptr);
    const auto& r = frame->rect;
    auto at = [&](uint32_t x, uint32_t y) { return size_t(y - r.y) * r.width + (x - r.x); };
    // The sprite inside the clip window.
    for (uint32_t y = 0; y < SPRITE_STRETCHED; ++y) {
        for (uint32_t x = 0; x < SPRITE_W; ++x) {
            const uint8_t i = sprite_pixel(x, stretched_row(SPRITE_ROWS, SPRITE_STRETCHED, y));
            const size_t n = at(SPRITE_X + 4 + x, SPRITE_Y + 2 + y);
            ASSERT_EQ(frame->mask[n], i != 0 ? 1 : 0) << x << "," << y;
            if (i != 0) {
                EXPECT_EQ(frame->pixels[n], palette_colour(SPRITE_PALETTE, i)) << x << "," << y;
            }
        }
    }
    // The mirror frame: written where the picture is not 0, skipped elsewhere.
    for (uint32_t y = 0; y < MIRROR_STRETCHED; ++y) {
        for (uint32_t x = 0; x < MIRROR_W; ++x) {
            const uint8_t i = mirror_pixel(x, stretched_row(MIRROR_ROWS, MIRROR_STRETCHED, y));
            const size_t n = at(MIRROR_X + x, MIRROR_Y + y);
            ASSERT_EQ(frame->mask[n], i != 0 ? 1 : 0) << x << "," << y;
            if (i != 0) {
                EXPECT_EQ(frame->pixels[n], palette_colour(3, i)) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace qv::game
