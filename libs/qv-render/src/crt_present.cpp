/*
 * Bridges present and a CrtStageDriver: crt_input_size turns the size the stage asks for into a
 * scene size, and present_crt asks the stage to draw, logs every queued message at level 2 and
 * moves the shared status text into the settings overlay, guarded by the overlay's mutex.
 */
#include "crt_present.hpp"

#include <mutex>

#include "overlay.hpp"

namespace qv::d3d {

stage::OutputRect picture_rect(const ViewRect& view) {
    return {int32_t(view.x), int32_t(view.y), view.width, view.height};
}

std::optional<Size> crt_input_size(CrtStageDriver* stage, const ViewRect& view) {
    if (!stage) return std::nullopt;
    const auto wanted = stage->sync_config(view.width, view.height);
    if (!wanted) return std::nullopt;
    return Size{wanted->first, wanted->second};
}

bool present_crt(CrtStageDriver* stage, bool ready, const CrtFrame& frame, config::CrtShared* shared,
                 overlay::SettingsOverlay* settings, const LogSink& log) {
    if (!stage) return false;
    // render is skipped when not ready, yet the messages below are still taken, so the stage's
    // queue is emptied on every call.
    const bool drawn = ready && stage->render(frame);
    const std::vector<std::string> messages = stage->take_messages();
    if (!messages.empty() && log) {
        const stage::OutputRect output = stage->output();
        const uint64_t bytes = stage->texture_bytes();
        for (const std::string& m : messages)
            log(2, stage::log_line(m, output, frame.picture.width, frame.picture.height, bytes));
    }
    // The CrtShared lock is taken and released inside take_status, before the overlay's.
    std::optional<std::string> status = shared ? config::take_status(*shared) : std::nullopt;
    if (status && settings) {
        std::lock_guard lock(settings->mutex);
        settings->menu.status = std::move(*status);
    }
    return drawn;
}

}  // namespace qv::d3d
