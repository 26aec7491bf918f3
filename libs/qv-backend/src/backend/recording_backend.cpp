/*
 * Records each backend call as one BackendEvent in the shared record, under its mutex, so a test
 * reads the calls in order. Every entry point builds an event and hands it to push, which updates
 * the counters before deciding whether to keep it. open_window and present_while_paused also
 * answer from fields the test set in the record.
 */
#include "backend/recording_backend.hpp"

namespace qv::glide {

namespace {

// Copies values because the call's references last only during the call; a null state leaves the
// default RenderState.
BackendEvent with_call(BackendEvent::Kind kind, const DrawCall& call) {
    BackendEvent e;
    e.kind = kind;
    if (call.state) e.state = *call.state;
    e.palette_hash = call.palette_hash;
    e.screen_width = call.screen_width;
    e.screen_height = call.screen_height;
    e.tag = call.tag;
    return e;
}

}  // namespace

void RecordingBackend::push(BackendEvent event) {
    std::lock_guard lock(record_->mutex);
    // Each 3 vertices add one triangle, so 9 vertices add 3; this counts even when the event is
    // dropped.
    if (event.kind == BackendEvent::Kind::Triangles) record_->triangles += event.vertices.size() / 3;
    // keep is decided before the frame count grows, so the EndFrame closing the last kept frame is
    // stored too: with keep_frames 1, the first EndFrame sees frames 0 and is kept.
    const bool keep = record_->frames < record_->keep_frames;
    if (event.kind == BackendEvent::Kind::EndFrame) record_->frames += 1;
    if (keep) record_->events.push_back(std::move(event));
}

std::expected<void, std::string> RecordingBackend::open_window(uint32_t width, uint32_t height) {
    BackendEvent e;
    e.kind = BackendEvent::Kind::OpenWindow;
    e.a = width;
    e.b = height;
    std::optional<std::string> error;
    {
        // The error is read under the lock, which is released before push takes the same mutex
        // again.
        std::lock_guard lock(record_->mutex);
        error = record_->open_error;
    }
    push(std::move(e));
    if (error) return std::unexpected(*error);
    return {};
}

void RecordingBackend::close_window() {
    BackendEvent e;
    e.kind = BackendEvent::Kind::CloseWindow;
    push(std::move(e));
}

void RecordingBackend::draw_triangles(const DrawCall& call, std::span<const GlideVertex> vertices) {
    auto e = with_call(BackendEvent::Kind::Triangles, call);
    e.vertices.assign(vertices.begin(), vertices.end());
    push(std::move(e));
}

void RecordingBackend::clear(const DrawCall& call, uint32_t color, uint32_t alpha, uint32_t depth) {
    auto e = with_call(BackendEvent::Kind::Clear, call);
    e.a = color;
    e.b = alpha;
    e.c = depth;
    push(std::move(e));
}

void RecordingBackend::draw_picture(const LfbRect& rect, std::span<const uint16_t> pixels,
                                    std::span<const uint8_t> mask, std::span<const LfbPart> parts,
                                    const PictureDesc& desc, std::span<const PictureItem> items) {
    BackendEvent e;
    e.kind = BackendEvent::Kind::Picture;
    e.rect = rect;
    e.pixels.assign(pixels.begin(), pixels.end());
    e.mask.assign(mask.begin(), mask.end());
    e.parts.assign(parts.begin(), parts.end());
    e.desc = desc;
    e.items = items.size();
    e.item_list.assign(items.begin(), items.end());
    push(std::move(e));
}

void RecordingBackend::end_frame(uint32_t swap_interval) {
    BackendEvent e;
    e.kind = BackendEvent::Kind::EndFrame;
    e.a = swap_interval;
    push(std::move(e));
}

bool RecordingBackend::present_while_paused() {
    std::lock_guard lock(record_->mutex);
    // The callback runs with the mutex held, so calling back into this backend from it would lock
    // the mutex a second time.
    if (record_->on_pause_call) record_->on_pause_call();
    record_->pause_calls += 1;
    if (record_->paused_presents == 0) return false;
    record_->paused_presents -= 1;
    return true;
}

void RecordingBackend::clear_depth() {
    BackendEvent e;
    e.kind = BackendEvent::Kind::ClearDepth;
    push(std::move(e));
}

void RecordingBackend::invalidate_textures(uint32_t start, uint32_t end) {
    BackendEvent e;
    e.kind = BackendEvent::Kind::InvalidateTextures;
    e.a = start;
    e.b = end;
    push(std::move(e));
}

}  // namespace qv::glide
