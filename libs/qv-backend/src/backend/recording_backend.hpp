// A backend that draws nothing and records every call it receives, in order, for tests: the
// batches with their render state and vertices, clears, pictures, frame ends and texture
// invalidations. The record is shared, so a test keeps reading it after the backend itself was
// handed to a run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/render_backend.hpp"

namespace qv::glide {

struct BackendEvent {
    enum class Kind : uint8_t {
        OpenWindow,
        CloseWindow,
        Triangles,
        Clear,
        Picture,
        EndFrame,
        ClearDepth,
        InvalidateTextures,
    };
    Kind kind = Kind::OpenWindow;
    // OpenWindow: width, height. Clear: colour, alpha, depth. EndFrame: swap interval.
    // InvalidateTextures: start, end.
    uint32_t a = 0, b = 0, c = 0;
    // Triangles and Clear: the DrawCall's values.
    RenderState state{};
    uint64_t palette_hash = 0;
    uint32_t screen_width = 0, screen_height = 0;
    uint16_t tag = 0;
    std::vector<GlideVertex> vertices;
    // Picture.
    LfbRect rect{};
    std::vector<uint16_t> pixels;
    std::vector<uint8_t> mask;
    std::vector<LfbPart> parts;
    PictureDesc desc{};
    size_t items = 0;
    std::vector<PictureItem> item_list;  // the native pictures themselves
};

struct BackendRecord {
    std::mutex mutex;
    std::vector<BackendEvent> events;
    uint64_t triangles = 0;  // summed over every Triangles event
    uint64_t frames = 0;     // EndFrame events
    // Answer of open_window: an error text makes it fail.
    std::optional<std::string> open_error;
    // present_while_paused answers true this many times (the settings overlay holding the game).
    uint32_t paused_presents = 0;
    uint64_t pause_calls = 0;
    // Called at every present_while_paused, before it answers (what the game's state is then).
    std::function<void()> on_pause_call;
    // Keep only the events of the first `keep_frames` frames (counters keep counting).
    uint64_t keep_frames = UINT64_MAX;
};

class RecordingBackend final : public RenderBackend {
public:
    explicit RecordingBackend(std::shared_ptr<BackendRecord> record) : record_(std::move(record)) {}

    std::expected<void, std::string> open_window(uint32_t width, uint32_t height) override;
    void close_window() override;
    void draw_triangles(const DrawCall& call, std::span<const GlideVertex> vertices) override;
    void clear(const DrawCall& call, uint32_t color, uint32_t alpha, uint32_t depth) override;
    void draw_picture(const LfbRect& rect, std::span<const uint16_t> pixels, std::span<const uint8_t> mask,
                      std::span<const LfbPart> parts, const PictureDesc& desc,
                      std::span<const PictureItem> items) override;
    void end_frame(uint32_t swap_interval) override;
    void clear_depth() override;
    void invalidate_textures(uint32_t start, uint32_t end) override;
    bool present_while_paused() override;
    bool wait_ready(std::chrono::nanoseconds) override { return true; }
    std::expected<void, std::string> native_prepare(const native::NativeScene&) override {
        return std::unexpected(std::string("this backend has no native renderer"));
    }
    std::expected<void, std::string> native_frame(const native::FrameData&) override { return {}; }
    std::expected<NativeDrawCounts, std::string> native_draw(const native::FrameData&, uint32_t) override {
        return NativeDrawCounts{};
    }
    std::vector<native::BackingResult> native_backing_counts(bool) override { return {}; }

private:
    void push(BackendEvent event);
    std::shared_ptr<BackendRecord> record_;
};

}  // namespace qv::glide
