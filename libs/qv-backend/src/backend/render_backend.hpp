// The one interface through which the runtime draws and presents (the Glide layer, the
// in-between frames and the native renderer all use it), and NullBackend, the backend without
// output that the runtime uses when the application handed none in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/picture.hpp"
#include "backend/render_state.hpp"

namespace qv::native {
// The native renderer's records; the Glide path only passes them through.
struct NativeScene;
struct FrameData;
// The pixel counts of one tested static or moving object in the GPU visibility test. Statics:
// visible and sky of the first test (after backing pass 0) and of the second (after passes 0 and
// 1); tested bit 0 the first test ran, bit 1 the second. Moving objects: the first entries and
// tested 1.
struct BackingCounts {
    uint32_t area = 0;
    std::array<uint32_t, 2> visible{};
    std::array<uint32_t, 2> sky{};
    uint8_t tested = 0;
    bool operator==(const BackingCounts&) const = default;
};
// The GPU visibility-test results of one earlier FrameData, by its stamp (view counter x 4 +
// view slot): the counts of each tested static (its index) and moving object (its test index),
// and the tested view's index in that FrameData.
struct BackingResult {
    uint64_t stamp = 0;
    std::vector<std::pair<uint32_t, BackingCounts>> statics;
    std::vector<std::pair<uint32_t, BackingCounts>> objects;
    uint32_t view = 0;
};
}  // namespace qv::native

namespace qv::glide {

struct NativeDrawCounts {
    uint32_t draws = 0;
    uint32_t triangles = 0;
};

// All operations run on the "guest" thread. Only open_window and the native operations report
// failure; the others must not fail the caller.
class RenderBackend {
public:
    virtual ~RenderBackend() = default;

    // The game's screen size in pixels.
    virtual std::expected<void, std::string> open_window(uint32_t width, uint32_t height) = 0;
    virtual void close_window() = 0;
    // Never called with an empty list; the count is a multiple of 3. The call and what it
    // references are valid during the call only, and batches are drawn in order.
    virtual void draw_triangles(const DrawCall& call, std::span<const GlideVertex> vertices) = 0;
    // colour: Glide colour word; alpha: low byte used.
    virtual void clear(const DrawCall& call, uint32_t color, uint32_t alpha, uint32_t depth) = 0;
    // The written rectangle, its pixels and written mask (width x height each; both empty when
    // native pictures cover every written pixel), its anchored parts and the native pictures.
    virtual void draw_picture(const LfbRect& rect, std::span<const uint16_t> pixels,
                              std::span<const uint8_t> mask, std::span<const LfbPart> parts,
                              const PictureDesc& desc, std::span<const PictureItem> items) = 0;
    // Presents the finished frame; swap_interval is grBufferSwap's argument (0 from extra frames).
    virtual void end_frame(uint32_t swap_interval) = 0;
    virtual void clear_depth() = 0;
    // The byte range [start, end) of texture memory changed.
    virtual void invalidate_textures(uint32_t start, uint32_t end) = 0;
    // True when a frame was presented because the settings overlay holds the game.
    virtual bool present_while_paused() = 0;
    // True when the display can take another frame within the timeout.
    virtual bool wait_ready(std::chrono::nanoseconds timeout) = 0;
    virtual std::expected<void, std::string> native_prepare(const native::NativeScene& scene) = 0;
    virtual std::expected<void, std::string> native_frame(const native::FrameData& frame) = 0;
    virtual std::expected<NativeDrawCounts, std::string> native_draw(const native::FrameData& frame,
                                                                     uint32_t selector) = 0;
    virtual std::vector<native::BackingResult> native_backing_counts(bool wait) = 0;
};

// Draws nothing and never holds the game; every race falls back to the Glide path.
class NullBackend : public RenderBackend {
public:
    std::expected<void, std::string> open_window(uint32_t, uint32_t) override { return {}; }
    void close_window() override {}
    void draw_triangles(const DrawCall&, std::span<const GlideVertex>) override {}
    void clear(const DrawCall&, uint32_t, uint32_t, uint32_t) override {}
    void draw_picture(const LfbRect&, std::span<const uint16_t>, std::span<const uint8_t>,
                      std::span<const LfbPart>, const PictureDesc&, std::span<const PictureItem>) override {}
    void end_frame(uint32_t) override {}
    void clear_depth() override {}
    void invalidate_textures(uint32_t, uint32_t) override {}
    bool present_while_paused() override { return false; }
    bool wait_ready(std::chrono::nanoseconds) override { return true; }
    std::expected<void, std::string> native_prepare(const native::NativeScene&) override;
    std::expected<void, std::string> native_frame(const native::FrameData&) override { return {}; }
    std::expected<NativeDrawCounts, std::string> native_draw(const native::FrameData&, uint32_t) override {
        return NativeDrawCounts{};
    }
    std::vector<native::BackingResult> native_backing_counts(bool) override { return {}; }
};

}  // namespace qv::glide
