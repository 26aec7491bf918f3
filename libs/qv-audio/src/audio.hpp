// The mixer: every sound the program makes goes through it. Music comes from at most one
// stream source (CD audio), sound effects are voices (one per sample the game starts); one
// call of `mix` makes one block of interleaved stereo f32 samples at 44100 Hz.
//
// Effects are mixed directly at 44100 Hz (each voice stepping through its samples at
// rate / 44100 per output frame) or, in the hold mode that sounds like the game's own 11025 Hz
// driver, summed at 11025 Hz with each sum held for four output frames. Music is never held.
// Every output sample passes a soft clip that leaves values up to 0.75 alone and bends larger
// ones towards 1.0; values that are not finite come out as 0 (NaN) or +-1 (infinities).
//
// Lock order: the mixer lock (`Mixer::mutex`) first; the capture lock is taken only after the
// mixer lock is released. `StreamSource::fill` runs under the mixer lock and takes neither.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture.hpp"

namespace qv::audio {

inline constexpr uint32_t kOutputRate = 44100;
inline constexpr uint32_t kHoldRate = 11025;
inline constexpr uint32_t kHoldFrames = kOutputRate / kHoldRate;  // 4

// The immutable samples of one sound (stereo interleaved left, right), shared by the voices
// that play it and the cache that keeps it.
using SampleBuffer = std::shared_ptr<const std::vector<float>>;

// One playing sound effect.
struct Voice {
    double position = 0.0;  // read position in frames of the buffer
    SampleBuffer buffer;
    uint32_t id = 0;        // given by add_voice; never 0
    uint32_t channels = 1;  // 1 mono, 2 stereo
    uint32_t rate = kOutputRate;  // buffer frames consumed per second of output
    float gain_left = 1.0f;
    float gain_right = 1.0f;
    bool looping = false;   // restarts at its end until stopped
};

// The one music source. `fill` gets a buffer of an even number of values and writes
// interleaved stereo frames from its start; it returns the frames written (at most
// buffer.size() / 2). Fewer means it has ended: the mixer uses them and then drops it. Runs on
// the audio thread under the mixer lock; it must not call back into the mixer.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual uint32_t fill(std::span<float> buffer) = 0;
};

struct MixerState {
    std::vector<Voice> voices;  // in the order they were added
    std::vector<float> scratch;  // handed to the stream source; grows, never shrinks
    float master_gain = 1.0f;
    float music_gain = 1.0f;
    float effects_gain = 1.0f;
    std::unique_ptr<StreamSource> stream;
    uint32_t next_voice_id = 1;
    std::array<float, 2> held{};  // the current 11025 Hz sum (hold mode)
    uint32_t hold_counter = 0;    // output frames left for it
    bool paused = false;
    bool hold_mode = true;
    uint64_t frames_mixed = 0;  // stereo frames of every block mixed so far (paused ones too)
};

// The shared mixer block.
struct Mixer {
    explicit Mixer(std::optional<std::filesystem::path> capture_path = std::nullopt, CaptureWarn warn = {})
        : capture(std::move(capture_path), kCaptureFrames, std::move(warn)) {}
    std::mutex mutex;
    MixerState state;  // guarded by mutex
    Capture capture;   // its own lock, taken after mutex is released
};

// The handle to sound output; every copy refers to the same mixer. Null when there is none:
// every operation then does nothing and answers "nothing there".
using AudioHandle = std::shared_ptr<Mixer>;

// A mixer with the start values; with a path, its output from the first block on is captured
// to that WAV file (see capture.hpp; `warn` takes the line when the file cannot be created).
AudioHandle new_mixer(std::optional<std::filesystem::path> capture_path = std::nullopt, CaptureWarn warn = {});

// Each of these takes the mixer lock for its own short update. Gains that are not finite are
// stored as 0.
void set_gains(const AudioHandle& handle, float master, float music, float effects);
void set_hold_mode(const AudioHandle& handle, bool on);
void set_paused(const AudioHandle& handle, bool paused);
bool is_paused(const AudioHandle& handle);
// Adds the voice (its id field is ignored) and returns its id. A voice without a buffer, with
// a channel count other than 1 or 2 or with a rate of 0 is refused: the answer is 0, which is
// never a voice's id. Gains that are not finite are stored as 0.
uint32_t add_voice(const AudioHandle& handle, Voice voice);
// Removes every voice with the id.
void stop_voice(const AudioHandle& handle, uint32_t id);
bool is_voice_playing(const AudioHandle& handle, uint32_t id);
size_t voice_count(const AudioHandle& handle);
// Gains and rate of the first voice with the id (a rate of 0 is taken as 1).
void set_voice_params(const AudioHandle& handle, uint32_t id, float gain_left, float gain_right, uint32_t rate);
// Destroys the installed source (on this thread) and installs the given one (none clears it).
void set_stream_source(const AudioHandle& handle, std::unique_ptr<StreamSource> source);
bool has_stream_source(const AudioHandle& handle);
uint64_t frames_mixed(const AudioHandle& handle);

// One block: fills `out` (interleaved stereo; an odd last value is set to 0) with the next
// out.size() / 2 frames of music and effects, soft-clipped, then hands it to the capture.
void mix(const AudioHandle& handle, std::span<float> out);

// Only the music step of `mix`: zeroes `out`, lets the stream source fill it, scales it by the
// music and master gains and drops the source when it returned short. Returns the frames the
// source delivered (0 while paused or without a source). Voices, the hold state and the capture
// are left alone.
uint32_t pull_stream(const AudioHandle& handle, std::span<float> out);

// The soft clip of one output sample.
float soft_clip(float x);

}  // namespace qv::audio
