/*
 * Writes the mixer's output as a 16-bit stereo WAV file. On the first block, append opens the file
 * once and writes 44 zero bytes. For each block it then converts the samples with to_pcm16,
 * appends them as little-endian bytes, and rewrites the header from wav_header with the running
 * frame count. The writing and all three members' reads of the state happen under the capture's
 * own mutex.
 */
#include "capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "disc.hpp"
#include "envtext.hpp"

namespace qv::audio {

namespace {

// Low byte first, the byte order that RIFF fields use.
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Every header field except the two sizes is fixed: PCM format 1, 2 channels, 44100 Hz, 176400 =
// 44100·4 bytes per second, block align 4, 16 bits. Example: 441 frames give a data size of 1764
// and a RIFF size of 1800, which counts everything after its own 8 bytes.
std::array<uint8_t, 44> wav_header(uint32_t frames) {
    std::array<uint8_t, 44> h{};
    const uint32_t data = 4 * frames;  // the frame count stays below 2^30: no overflow
    std::copy_n("RIFF", 4, h.begin());
    put_u32(&h[4], 36 + data);
    std::copy_n("WAVEfmt ", 8, h.begin() + 8);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], 2);
    put_u32(&h[24], 44100);
    put_u32(&h[28], 176400);
    put_u16(&h[32], 4);
    put_u16(&h[34], 16);
    std::copy_n("data", 4, h.begin() + 36);
    put_u32(&h[40], data);
    return h;
}

int16_t to_pcm16(float x) {
    // NaN is caught before the clamp, because clamp would return NaN unchanged and converting NaN
    // to an integer is undefined. Example: 0.5 scales to 16383.5 and truncates to 16383, while
    // -2.0 clamps to -32768.
    if (std::isnan(x)) return 0;
    const float scaled = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<int16_t>(scaled);
}

Capture::Capture(std::optional<std::filesystem::path> path, uint32_t frame_limit, CaptureWarn warn)
    : path_(std::move(path)), frame_limit_(frame_limit), warn_(std::move(warn)) {}

void Capture::append(std::span<const float> block) {
    if (!path_) return;
    const std::lock_guard lock(mutex_);
    if (!opened_) {
        // The flag is set before the attempt, so a failed open is tried and warned about only
        // once. Later blocks find the file closed and return.
        opened_ = true;
        // Cleared so that an open that sets no errno reports "no reason" instead of an old code.
        errno = 0;
        file_.open(*path_, std::ios::binary | std::ios::trunc | std::ios::out);
        if (!file_.is_open()) {
            const int error = errno;
            if (warn_)
                warn_(envtext::adjusted_line(
                    "QV_AUDIO_CAPTURE", disc::path_text(*path_),
                    fmt::format("cannot create the file ({})",
                                error != 0 ? std::generic_category().message(error) : "the system gives no reason"),
                    "no audio capture is written"));
            return;
        }
        // Reserves the header's 44 bytes so the samples start at offset 44. The real header
        // replaces them after each block.
        const std::array<uint8_t, 44> zeros{};
        file_.write(reinterpret_cast<const char*>(zeros.data()), zeros.size());
    }
    // The limit is checked before writing, so the crossing block goes in whole. For example, with
    // a limit of 1000 and blocks of 441, writing stops at 1323 frames.
    if (!file_.is_open() || frames_ >= frame_limit_) return;
    std::vector<uint8_t> bytes(block.size() * 2);
    for (size_t i = 0; i < block.size(); ++i) {
        const auto v = static_cast<uint16_t>(to_pcm16(block[i]));
        bytes[2 * i] = static_cast<uint8_t>(v);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    frames_ += static_cast<uint32_t>(block.size() / 2);
    const auto header = wav_header(frames_);
    // The error state is cleared before seeking, so an earlier failed write cannot block the
    // header rewrite. It is cleared again afterwards, so the next append starts from a good state.
    file_.clear();
    file_.seekp(0);
    file_.write(reinterpret_cast<const char*>(header.data()), header.size());
    file_.seekp(0, std::ios::end);
    file_.flush();
    file_.clear();
}

uint32_t Capture::frames_written() {
    const std::lock_guard lock(mutex_);
    return frames_;
}

bool Capture::is_open() {
    const std::lock_guard lock(mutex_);
    return file_.is_open();
}

}  // namespace qv::audio
