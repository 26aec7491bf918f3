/*
 * Plans frames and records native calls for the test backend. Each native call takes the record's
 * mutex, answers with the record's preset error when one is set, and otherwise appends what it was
 * given. native_prepare remembers the scene's static count, and native_frame hands that count to
 * plan_frame, so each recorded frame is planned against the last scene that was prepared.
 */
#include "recording_native.hpp"

#include <fmt/format.h>

namespace qv::native {

FramePlan plan_frame(const FrameData& f, size_t statics) {
    FramePlan p;
    // Each check appends its message and the counting loop still runs, so a broken frame gets both
    // its errors and its counts. An empty fade or backing list is allowed; only a non-empty list
    // of the wrong length is an error.
    if (f.views.size() != 1) p.errors.push_back(fmt::format("{} views", f.views.size()));
    if (!f.static_fades.empty() && f.static_fades.size() != statics) {
        p.errors.push_back(fmt::format("{} fades for {} statics", f.static_fades.size(), statics));
    }
    if (!f.static_backing.empty() && f.static_backing.size() != statics) {
        p.errors.push_back(fmt::format("{} backing bytes for {} statics", f.static_backing.size(), statics));
    }
    // The slot is the stamp's low two bits: stamp 7 gives 7 & 3 = 3 and is named, while stamp 0 is
    // exempt.
    if (f.stamp != 0 && (f.stamp & 3) == 3) p.errors.push_back("a stamp of slot 3");
    for (const auto& v : f.views) {
        if (!(v.projection.far > v.projection.near)) p.errors.push_back("far not beyond near");
    }
    for (size_t s = 0; s < statics; ++s) {
        // A fade list shorter than the scene hides the missing statics (fade 0), while an empty
        // list shows them all at 255.
        const uint8_t fade = s < f.static_fades.size() ? f.static_fades[s] : f.static_fades.empty() ? 255 : 0;
        const uint8_t backing = s < f.static_backing.size() ? f.static_backing[s] : 0;
        if (fade == 0) ++p.hidden;
        if (fade > 0 && fade < 255) ++p.fading;
        // Backing 3 falls into pass 2 along with backing 2; the GPU test bits below are counted
        // even for hidden statics.
        if (fade > 0) ++p.pass[std::min<uint8_t>(backing & 3, 2)];
        p.test1 += (backing & kBackingTest1) != 0;
        p.test2 += (backing & kBackingTest2) != 0;
    }
    return p;
}

std::expected<void, std::string> RecordingNativeBackend::native_prepare(const NativeScene& scene) {
    std::lock_guard lock(native_->mutex);
    // A failed prepare records nothing and leaves statics_ at the previous scene's count.
    if (native_->prepare_error) return std::unexpected(*native_->prepare_error);
    native_->scenes.push_back({scene.textures.size(), scene.materials.size(), scene.meshes.size(),
                               scene.statics.size()});
    statics_ = scene.statics.size();
    return {};
}

std::expected<void, std::string> RecordingNativeBackend::native_frame(const FrameData& frame) {
    std::lock_guard lock(native_->mutex);
    if (native_->frame_error) return std::unexpected(*native_->frame_error);
    native_->frames.push_back(frame);
    native_->plans.push_back(plan_frame(frame, statics_));
    return {};
}

std::expected<glide::NativeDrawCounts, std::string> RecordingNativeBackend::native_draw(const FrameData&,
                                                                                        uint32_t view) {
    std::lock_guard lock(native_->mutex);
    if (native_->draw_error) return std::unexpected(*native_->draw_error);
    native_->drawn.push_back(view);
    return native_->counts;
}

std::vector<BackingResult> RecordingNativeBackend::native_backing_counts(bool wait) {
    std::lock_guard lock(native_->mutex);
    // The counter advances and the wait flag is kept even without a script, so the script's call
    // number counts every collection.
    const uint64_t call = native_->backing_calls++;
    native_->backing_waits.push_back(wait);
    if (!native_->script) return {};
    return native_->script(call, native_->frames);
}

}  // namespace qv::native
