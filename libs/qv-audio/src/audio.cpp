/*
 * Mixes a music stream and a list of sampled voices into interleaved stereo float blocks, one
 * block per call of mix. Each call that reads or changes a mixer takes its mutex, so settings and
 * voices may change from another thread while mix runs; a null handle does nothing or reports 0,
 * false or silence. mix adds the stream scaled by the music and master gains, then the voices.
 * These are either resampled directly at kOutputRate or, in hold mode, summed at kHoldRate, with
 * each sum repeated for kHoldFrames frames. mix then soft-clips the block and hands it to the
 * capture.
 */
#include "audio.hpp"

#include <algorithm>
#include <cmath>

namespace qv::audio {

namespace {

// Keeps NaN and infinities out of gains and samples, where one would spoil every later sum.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// A position as a frame index: clamped to 0 .. 2^32 - 1 and truncated toward zero.
uint32_t frame_index(double position) {
    if (!(position > 0.0)) return 0;  // also NaN
    if (position >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(position);
}

uint32_t frame_count(const Voice& v) {
    // The sample count divided by the channels, with 0 channels treated as 1 and the result capped
    // at 2^32 - 1; 1001 stereo samples give 500 frames, leaving the odd sample unused.
    return static_cast<uint32_t>(std::min<size_t>(v.buffer->size() / std::max<uint32_t>(v.channels, 1), 0xFFFFFFFFu));
}

// The music step under the mixer lock: adds the source's frames times the factor.
uint32_t add_stream(MixerState& s, std::span<float> out) {
    if (!s.stream) return 0;
    // Only whole stereo frames count: 7 floats give 6, which is 3 frames, and the last float stays
    // 0.
    const size_t n = out.size() & ~size_t{1};
    if (s.scratch.size() < n) s.scratch.resize(n, 0.0f);
    std::span<float> scratch(s.scratch.data(), n);
    std::ranges::fill(scratch, 0.0f);
    // Frames beyond what fits in the block are clamped away.
    const uint32_t frames = std::min<uint32_t>(s.stream->fill(scratch), static_cast<uint32_t>(n / 2));
    const float factor = s.music_gain * s.master_gain;
    for (size_t i = 0; i < size_t{frames} * 2; ++i) out[i] += finite_or_zero(scratch[i]) * factor;
    // A short fill is taken as the end of the source, which is dropped, so has_stream_source turns
    // false after its last partial block.
    if (size_t{frames} * 2 < n) s.stream.reset();
    return frames;
}

// Direct mixing: one voice into the block; false when it has finished.
bool mix_direct(Voice& v, std::span<float> out, float factor) {
    const size_t block = out.size() / 2;
    if (block == 0) return true;
    const uint32_t frames = frame_count(v);
    if (frames == 0) return false;
    // Source frames per output frame: a voice at half the output rate steps by 0.5 and plays each
    // frame twice.
    const double step = v.rate / double{kOutputRate};
    const float* samples = v.buffer->data();
    const float gl = v.gain_left * factor;
    const float gr = v.gain_right * factor;
    for (size_t j = 0; j < block; ++j) {
        // Takes the frame at or below the position, with no interpolation.
        uint32_t i = frame_index(v.position);
        if (i >= frames) {
            if (!v.looping) return false;
            // A looping voice wraps by the remainder, so a position of frames + 0.25 resumes at
            // 0.25 and keeps its phase.
            v.position = std::fmod(v.position, static_cast<double>(frames));
            i = frame_index(v.position);
        }
        if (v.channels == 2) {
            out[2 * j] += samples[2 * size_t{i}] * gl;
            out[2 * j + 1] += samples[2 * size_t{i} + 1] * gr;
        } else {
            const float s = samples[i];
            out[2 * j] += v.gain_left * s * factor;
            out[2 * j + 1] += s * v.gain_right * factor;
        }
        v.position += step;
    }
    return true;
}

// The hold mode's next 11025 Hz sum.
void next_held_sample(MixerState& s, float factor) {
    float left = 0.0f, right = 0.0f;
    for (Voice& v : s.voices) {
        const uint32_t frames = frame_count(v);
        uint32_t i = frame_index(v.position);
        if (i >= frames) {
            // A voice with no frames, or one that has ended without looping, adds nothing and is
            // removed below.
            if (frames == 0 || !v.looping) continue;
            v.position = std::fmod(v.position, static_cast<double>(frames));
            i = frame_index(v.position);
        }
        const float* samples = v.buffer->data();
        const float l = v.channels == 2 ? samples[2 * size_t{i}] : samples[i];
        const float r = v.channels == 2 ? samples[2 * size_t{i} + 1] : samples[i];
        left += l * v.gain_left;
        right += r * v.gain_right;
        // The position advances at the hold rate, since this one sum stands for kHoldFrames output
        // frames.
        v.position += v.rate / double{kHoldRate};
    }
    // (A sum that is not a number stays one here; the soft clip makes it 0.)
    s.held = {std::clamp(left * factor, -1.0f, 1.0f), std::clamp(right * factor, -1.0f, 1.0f)};
    // mix counts this down and takes a new sum when it reaches 0.
    s.hold_counter = kHoldFrames;
    // Voices that ran past their end are removed only after they have added their last frame.
    std::erase_if(s.voices, [](const Voice& v) { return !v.looping && frame_index(v.position) >= frame_count(v); });
}

}  // namespace

AudioHandle new_mixer(std::optional<std::filesystem::path> capture_path, CaptureWarn warn) {
    return std::make_shared<Mixer>(std::move(capture_path), std::move(warn));
}

void set_gains(const AudioHandle& handle, float master, float music, float effects) {
    if (!handle) return;
    const std::lock_guard lock(handle->mutex);
    handle->state.master_gain = finite_or_zero(master);
    handle->state.music_gain = finite_or_zero(music);
    handle->state.effects_gain = finite_or_zero(effects);
}

void set_hold_mode(const AudioHandle& handle, bool on) {
    if (!handle) return;
    const std::lock_guard lock(handle->mutex);
    handle->state.hold_mode = on;
}

void set_paused(const AudioHandle& handle, bool paused) {
    if (!handle) return;
    const std::lock_guard lock(handle->mutex);
    handle->state.paused = paused;
}

bool is_paused(const AudioHandle& handle) {
    if (!handle) return false;
    const std::lock_guard lock(handle->mutex);
    return handle->state.paused;
}

uint32_t add_voice(const AudioHandle& handle, Voice voice) {
    // A refused voice gets id 0. After 0xFFFFFFFF, ids start again at 1 and skip 0.
    if (!handle || !voice.buffer || voice.channels < 1 || voice.channels > 2 || voice.rate == 0) return 0;
    voice.gain_left = finite_or_zero(voice.gain_left);
    voice.gain_right = finite_or_zero(voice.gain_right);
    if (!std::isfinite(voice.position) || voice.position < 0.0) voice.position = 0.0;
    const std::lock_guard lock(handle->mutex);
    MixerState& s = handle->state;
    voice.id = s.next_voice_id;
    s.next_voice_id = voice.id == 0xFFFFFFFFu ? 1 : voice.id + 1;
    s.voices.push_back(std::move(voice));
    return s.voices.back().id;
}

void stop_voice(const AudioHandle& handle, uint32_t id) {
    if (!handle) return;
    std::vector<Voice> removed;  // buffers released after the lock
    {
        const std::lock_guard lock(handle->mutex);
        auto& voices = handle->state.voices;
        // Every voice with this id moves to the tail, should more than one share it after the ids
        // wrap; the others keep their order.
        const auto tail = std::stable_partition(voices.begin(), voices.end(), [id](const Voice& v) { return v.id != id; });
        std::move(tail, voices.end(), std::back_inserter(removed));
        voices.erase(tail, voices.end());
    }
}

bool is_voice_playing(const AudioHandle& handle, uint32_t id) {
    if (!handle) return false;
    const std::lock_guard lock(handle->mutex);
    return std::ranges::any_of(handle->state.voices, [id](const Voice& v) { return v.id == id; });
}

size_t voice_count(const AudioHandle& handle) {
    if (!handle) return 0;
    const std::lock_guard lock(handle->mutex);
    return handle->state.voices.size();
}

void set_voice_params(const AudioHandle& handle, uint32_t id, float gain_left, float gain_right, uint32_t rate) {
    if (!handle) return;
    const std::lock_guard lock(handle->mutex);
    for (Voice& v : handle->state.voices) {
        if (v.id != id) continue;
        v.gain_left = finite_or_zero(gain_left);
        v.gain_right = finite_or_zero(gain_right);
        // A rate of 0 becomes 1, so the step stays positive. Only the first voice with the id is
        // changed.
        v.rate = std::max<uint32_t>(rate, 1);
        return;
    }
}

void set_stream_source(const AudioHandle& handle, std::unique_ptr<StreamSource> source) {
    if (!handle) return;
    const std::lock_guard lock(handle->mutex);
    handle->state.stream.reset();  // destroyed before the new one takes its place
    handle->state.stream = std::move(source);
}

bool has_stream_source(const AudioHandle& handle) {
    if (!handle) return false;
    const std::lock_guard lock(handle->mutex);
    return handle->state.stream != nullptr;
}

uint64_t frames_mixed(const AudioHandle& handle) {
    if (!handle) return 0;
    const std::lock_guard lock(handle->mutex);
    return handle->state.frames_mixed;
}

// Leaves magnitudes up to 0.75 unchanged, then bends them with tanh towards 1: 1.0 gives t = 1 and
// tanh 0.762, so 0.75 + 0.19 = 0.94.
float soft_clip(float x) {
    if (std::isnan(x)) return 0.0f;
    const float a = std::fabs(x);
    if (a <= 0.75f) return x;
    const float t = (a - 0.75f) * 4.0f;
    const float bent = static_cast<float>(std::tanh(static_cast<double>(t))) * 0.25f + 0.75f;
    return std::copysign(bent, x);
}

// Fills the zeroed block with the music alone and returns the frames written: 0 when the mixer is
// paused or has no stream.
uint32_t pull_stream(const AudioHandle& handle, std::span<float> out) {
    std::ranges::fill(out, 0.0f);
    if (!handle) return 0;
    const std::lock_guard lock(handle->mutex);
    if (handle->state.paused) return 0;
    return add_stream(handle->state, out);
}

void mix(const AudioHandle& handle, std::span<float> out) {
    std::ranges::fill(out, 0.0f);
    if (!handle) return;
    const std::span<float> block = out.first(out.size() & ~size_t{1});
    {
        const std::lock_guard lock(handle->mutex);
        MixerState& s = handle->state;
        // Counted even while paused, so frames_mixed follows output time, not audible time.
        s.frames_mixed += block.size() / 2;
        if (!s.paused) {
            add_stream(s, block);
            // The voices use the effects gain, while the stream has already used the music gain.
            const float factor = s.master_gain * s.effects_gain;
            if (s.hold_mode) {
                for (size_t j = 0; j < block.size() / 2; ++j) {
                    // Each held sum fills kHoldFrames consecutive frames, which gives a stepped,
                    // low-rate sound.
                    if (s.hold_counter == 0) next_held_sample(s, factor);
                    block[2 * j] += s.held[0];
                    block[2 * j + 1] += s.held[1];
                    --s.hold_counter;
                }
            } else {
                // mix_direct advances each voice; a voice for which it returns false has ended and
                // is dropped in the same pass.
                std::erase_if(s.voices, [&](Voice& v) { return !mix_direct(v, block, factor); });
            }
            // A paused block skips this step and stays all zeros.
            for (float& x : block) x = soft_clip(x);
        }
    }
    // The capture gets the block outside the lock, so the other calls do not wait for it; paused
    // blocks are captured as silence.
    handle->capture.append(block);
}

}  // namespace qv::audio
