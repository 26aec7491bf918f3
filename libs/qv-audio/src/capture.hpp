// The WAV capture of the mixer's output (QV_AUDIO_CAPTURE): the first 60 seconds of what the
// mixer produced, from its first block on (silent blocks of a paused mixer too), as 16-bit
// stereo PCM at 44100 Hz. The 44-byte header is rewritten after every block, so the file is a
// complete WAV file at any moment, also when the process ends abruptly.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace qv::audio {

// 60 seconds at 44100 Hz. The block that crosses the limit is written whole.
inline constexpr uint32_t kCaptureFrames = 2'646'000;

// The canonical 44-byte header for `frames` stereo 16-bit frames at 44100 Hz.
std::array<uint8_t, 44> wav_header(uint32_t frames);
// One sample as written: x x 32767 in f32, clamped to -32768..32767, truncated toward zero;
// a value that is not a number is written as 0.
int16_t to_pcm16(float x);

// Takes the WARN line for the runtime log when the capture file cannot be created.
using CaptureWarn = std::function<void(std::string_view line)>;

class Capture {
public:
    // Without a path nothing is ever captured. The file is created (an existing one emptied)
    // at the first block; when that fails there is no capture, and `warn` (when given) gets,
    // once, "QV_AUDIO_CAPTURE={path}: cannot create the file ({system's text}); no audio capture
    // is written".
    explicit Capture(std::optional<std::filesystem::path> path, uint32_t frame_limit = kCaptureFrames,
                     CaptureWarn warn = {});

    // Appends one block of interleaved stereo samples (under the capture lock). Write and seek
    // errors are ignored and the frame count advances regardless.
    void append(std::span<const float> block);
    uint32_t frames_written();
    bool is_open();

private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    uint32_t frame_limit_;
    CaptureWarn warn_;
    bool opened_ = false;  // the one attempt to open was made
    std::ofstream file_;
    uint32_t frames_ = 0;
};

}  // namespace qv::audio
