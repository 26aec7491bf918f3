// Sound output as CD audio and the game's frame end see it: the shared mixer block behind an
// `AudioHandle`, its one stream-source slot (CD music) and its paused flag. The device output
// and the "audio" thread that pull the mixer are not here; `pull_stream` is the mixer's step
// for the stream source, which that thread runs once per output period.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace qv::audio {

// The mixer's one music source. `fill` gets a zeroed buffer of interleaved stereo f32 values
// and returns the stereo frames it wrote; fewer than buffer.size() / 2 means it has ended, and
// the mixer then drops it. Runs on the mixer's thread under the mixer's lock.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual uint32_t fill(std::span<float> buffer) = 0;
};

// The shared mixer state.
struct Mixer {
    std::mutex mutex;
    std::unique_ptr<StreamSource> stream;  // guarded by mutex
    std::atomic<bool> paused{false};
    float music_gain = 1.0f;
};

// The handle to sound output; null when there is none.
using AudioHandle = std::shared_ptr<Mixer>;

AudioHandle new_mixer();

// Under the mixer's lock: drops the installed source (if any) and installs `source` (or none).
void set_stream_source(const AudioHandle& handle, std::unique_ptr<StreamSource> source);
// Under the mixer's lock: whether a source is installed (false once an ended one was dropped).
bool has_stream_source(const AudioHandle& handle);
// Nothing is mixed while paused.
void set_paused(const AudioHandle& handle, bool paused);

// One period of the stream source into `out` (interleaved stereo): zeroes it, lets the source
// fill it, scales by the music gain, and drops the source when it returned short. Returns the
// frames the source delivered (0 when paused or when there is no source).
uint32_t pull_stream(const AudioHandle& handle, std::span<float> out);

}  // namespace qv::audio
