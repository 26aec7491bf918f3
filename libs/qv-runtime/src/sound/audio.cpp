/*
 * Implements the mixer handle's operations, each treating a null handle as no sound output. The
 * stream slot is swapped and pulled under the mixer's mutex, while paused is an atomic that
 * pull_stream checks before taking the lock.
 */
#include "sound/audio.hpp"

#include <algorithm>

namespace qv::audio {

AudioHandle new_mixer() { return std::make_shared<Mixer>(); }

void set_stream_source(const AudioHandle& handle, std::unique_ptr<StreamSource> source) {
    if (!handle) return;
    std::unique_ptr<StreamSource> old;
    {
        const std::lock_guard lock(handle->mutex);
        old = std::move(handle->stream);
        handle->stream = std::move(source);
        // The old source is destroyed under the lock, as the mixer would.
        old.reset();
    }
}

bool has_stream_source(const AudioHandle& handle) {
    if (!handle) return false;
    const std::lock_guard lock(handle->mutex);
    return handle->stream != nullptr;
}

void set_paused(const AudioHandle& handle, bool paused) {
    if (handle) handle->paused.store(paused);
}

uint32_t pull_stream(const AudioHandle& handle, std::span<float> out) {
    // Zeroed first, so a null handle, a pause or an empty slot all return silence, and the source
    // gets the zeroed buffer it expects.
    std::ranges::fill(out, 0.0f);
    if (!handle || handle->paused.load()) return 0;
    const std::lock_guard lock(handle->mutex);
    if (!handle->stream) return 0;
    // Clamped to the buffer's frame count; with 512 floats (256 frames) and a source returning
    // 100, samples 0-199 are scaled by music_gain, the rest are zeroed, and the short return drops
    // the source.
    const uint32_t frames = std::min<uint32_t>(handle->stream->fill(out), static_cast<uint32_t>(out.size() / 2));
    for (size_t i = 0; i < out.size(); ++i) out[i] = i < size_t{frames} * 2 ? out[i] * handle->music_gain : 0.0f;
    if (frames < out.size() / 2) handle->stream.reset();
    return frames;
}

}  // namespace qv::audio
