// A backend for tests of the native path without a GPU: the Glide calls go to a RecordingBackend,
// the native calls are recorded. Each uploaded scene and each FrameData is kept with the plan the
// renderer would make of it (statics per backing pass and per GPU test, hidden and fading
// statics, the frame's broken invariants), the GPU backing test answers with the results a
// script gives, and any native call can be made to fail.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/recording_backend.hpp"
#include "frame_data.hpp"

namespace qv::native {

// What the renderer would draw of one frame.
struct FramePlan {
    std::array<uint32_t, 3> pass{};  // drawn statics (fade above 0) by backing pass
    uint32_t test1 = 0, test2 = 0;   // statics counted by the first and the second GPU test
    uint32_t hidden = 0, fading = 0;
    std::vector<std::string> errors;  // broken invariants of the frame
};
// The plan of a frame for a scene of `statics` statics.
FramePlan plan_frame(const FrameData& frame, size_t statics);

struct PreparedScene {
    size_t textures = 0, materials = 0, meshes = 0, statics = 0;
};

struct NativeRecord {
    std::mutex mutex;
    std::vector<PreparedScene> scenes;
    std::vector<FrameData> frames;  // every FrameData handed to native_frame, in order
    std::vector<FramePlan> plans;   // one per frame
    std::vector<uint32_t> drawn;    // the view index of every native_draw that succeeded
    uint64_t backing_calls = 0;
    std::vector<bool> backing_waits;
    // The results the GPU test answers with at the n-th collection (from 0), given the frames so
    // far; called with the record's mutex held.
    std::function<std::vector<BackingResult>(uint64_t call, const std::vector<FrameData>& frames)> script;
    // Errors to answer with (none: success).
    std::optional<std::string> prepare_error, frame_error, draw_error;
    glide::NativeDrawCounts counts{7, 100};
};

class RecordingNativeBackend final : public glide::RenderBackend {
public:
    RecordingNativeBackend(std::shared_ptr<glide::BackendRecord> glide, std::shared_ptr<NativeRecord> native)
        : glide_(std::move(glide)), native_(std::move(native)) {}

    std::expected<void, std::string> open_window(uint32_t w, uint32_t h) override { return glide_.open_window(w, h); }
    void close_window() override { glide_.close_window(); }
    void draw_triangles(const glide::DrawCall& call, std::span<const glide::GlideVertex> v) override {
        glide_.draw_triangles(call, v);
    }
    void clear(const glide::DrawCall& call, uint32_t color, uint32_t alpha, uint32_t depth) override {
        glide_.clear(call, color, alpha, depth);
    }
    void draw_picture(const glide::LfbRect& rect, std::span<const uint16_t> pixels, std::span<const uint8_t> mask,
                      std::span<const glide::LfbPart> parts, const glide::PictureDesc& desc,
                      std::span<const glide::PictureItem> items) override {
        glide_.draw_picture(rect, pixels, mask, parts, desc, items);
    }
    void end_frame(uint32_t swap_interval) override { glide_.end_frame(swap_interval); }
    void clear_depth() override { glide_.clear_depth(); }
    void invalidate_textures(uint32_t start, uint32_t end) override { glide_.invalidate_textures(start, end); }
    bool present_while_paused() override { return glide_.present_while_paused(); }
    bool wait_ready(std::chrono::nanoseconds timeout) override { return glide_.wait_ready(timeout); }

    std::expected<void, std::string> native_prepare(const NativeScene& scene) override;
    std::expected<void, std::string> native_frame(const FrameData& frame) override;
    std::expected<glide::NativeDrawCounts, std::string> native_draw(const FrameData& frame, uint32_t view) override;
    std::vector<BackingResult> native_backing_counts(bool wait) override;

private:
    glide::RecordingBackend glide_;
    std::shared_ptr<NativeRecord> native_;
    size_t statics_ = 0;
};

}  // namespace qv::native
