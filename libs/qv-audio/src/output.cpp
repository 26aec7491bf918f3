/*
 * Runs the audio thread's loop. OutputLoop::step tries the device on its first call; after that it
 * either mixes the blocks a device asks for or, with no device, mixes fixed blocks paced by a
 * Clock and calls the opener again every kReopenIntervalNs. open_device, lose_device and
 * clock_round share the device pointer, the scratch buffer and the fallback clock's start, frame
 * count and last search time. start builds the mixer and runs the loop forever on a detached
 * thread with the standard clock.
 */
#include "output.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qv::audio {

namespace {

// Reads std::chrono::steady_clock, which never goes back, so differences of now_ns stay valid if
// the wall clock is changed.
class SystemClock final : public Clock {
public:
    uint64_t now_ns() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void sleep_ns(uint64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};

// Frames due on the clock after `ns` nanoseconds, without overflow.
uint64_t frames_due(uint64_t ns) {
    // Splits ns into whole seconds and a remainder so that ns times the rate never overflows 64
    // bits; at 44100 frames a second, 2'500'000'000 ns gives 2*44100 +
    // 500'000'000*44100/1'000'000'000 = 88200 + 22050 = 110250.
    return ns / 1'000'000'000 * kOutputRate + ns % 1'000'000'000 * kOutputRate / 1'000'000'000;
}

}  // namespace

Clock& system_clock() {
    // Built on the first call, with its initialization guarded by the language, and shared by
    // every caller.
    static SystemClock clock;
    return clock;
}

OutputLoop::OutputLoop(AudioHandle handle, DeviceOpener opener, Clock& clock,
                       std::function<void(std::string_view)> report, std::function<void(std::string_view)> log)
    : handle_(std::move(handle)),
      opener_(std::move(opener)),
      clock_(clock),
      report_(std::move(report)),
      log_(std::move(log)) {}

void OutputLoop::open_device(bool first) {
    last_search_ = clock_.now_ns();
    // With no opener set, this counts as a failed open and carries that text.
    auto device = opener_ ? opener_() : std::unexpected(std::string("no output device opener"));
    // A success that holds a null pointer also counts as a failure and is reported as "no device".
    if (device && *device) {
        device_ = std::move(*device);
        failed_rounds_ = 0;
        // Two floats per frame for the device's whole buffer, so any block that step asks for (at
        // most buffer_frames) fits.
        scratch_.assign(size_t{device_->buffer_frames()} * 2, 0.0f);
        // A successful first open says nothing; only a reopen after silence is reported and
        // logged.
        if (!first) {
            report_("audio: output device opened; playing");
            if (log_) log_("audio: output device opened; playing");
        }
        return;
    }
    // A failed search after the first one leaves the clock running as it was and says nothing, so
    // repeated searches stay quiet.
    if (first) {
        report_(fmt::format("audio: no output device ({}); continuing silently",
                            device ? std::string("no device") : device.error()));
        clock_start_ = clock_.now_ns();
        clock_frames_ = 0;
    }
}

void OutputLoop::lose_device(const DeviceError& error) {
    const std::string line = fmt::format("audio: output device lost ({}); continuing silently", error.message);
    report_(line);
    if (log_) log_(line);
    device_.reset();
    // The clock restarts at the loss, so no frames are owed for the time the device was playing;
    // setting last_search_ to the same moment puts the first search two seconds later.
    clock_start_ = clock_.now_ns();
    clock_frames_ = 0;
    last_search_ = clock_start_;
}

void OutputLoop::clock_round() {
    const uint64_t now = clock_.now_ns();
    // A reading before clock_start_ gives zero frames instead of an unsigned wrap.
    const uint64_t target = frames_due(now >= clock_start_ ? now - clock_start_ : 0);
    // Caps the debt at one second: after a 10 s stall, target is 441000 frames ahead,
    // clock_frames_ moves to 44100 frames behind it, and the loop below mixes 100 blocks.
    if (target > clock_frames_ + kMaxCatchUpFrames) clock_frames_ = target - kMaxCatchUpFrames;
    // The buffer can be smaller than one block, and it is empty if no device has opened yet.
    if (scratch_.size() < size_t{kFallbackFrames} * 2) scratch_.resize(size_t{kFallbackFrames} * 2);
    const std::span<float> block(scratch_.data(), size_t{kFallbackFrames} * 2);
    // Only whole blocks are mixed; a remainder under kFallbackFrames waits for a later round.
    while (clock_frames_ + kFallbackFrames <= target) {
        mix(handle_, block);
        clock_frames_ += kFallbackFrames;
    }
    // If the reopen succeeds, the round returns at once, so the next step serves the device
    // without a sleep.
    if (clock_.now_ns() - last_search_ >= kReopenIntervalNs) {
        open_device(false);
        if (device_) return;
    }
    clock_.sleep_ns(kFallbackSleepNs);
}

void OutputLoop::step() {
    // The first step only tries the device, so the no-device report comes before any mixing.
    if (!started_) {
        started_ = true;
        open_device(true);
        return;
    }
    if (!device_) {
        clock_round();
        return;
    }
    auto room = device_->wait_for_room();
    if (room && *room > 0) {
        // Capped at buffer_frames because scratch_ holds only that many frames.
        const uint32_t frames = std::min<uint32_t>(*room, device_->buffer_frames());
        const std::span<float> block(scratch_.data(), size_t{frames} * 2);
        mix(handle_, block);
        auto written = device_->write(block);
        if (written) {
            failed_rounds_ = 0;
            return;
        }
        // A failed write is turned into the wait's error so that both go through the same loss
        // counting below.
        room = std::unexpected(written.error());
    }
    // Zero room neither counts as a failure nor clears the count.
    if (room) return;  // no room this round
    // A lost device is dropped at once; other errors must repeat, and the 25th failing round in a
    // row (the counter going from 24 to 25) drops it.
    if (room.error().lost || ++failed_rounds_ >= kFailedRoundsBeforeLoss) lose_device(room.error());
}

#ifndef _WIN32
// On this build every open fails, so the loop stays on the clock and searches every two seconds
// for the life of the process.
std::expected<std::unique_ptr<OutputDevice>, std::string> open_default_device() {
    return std::unexpected(std::string("this build has no audio output"));
}

std::expected<void, std::string> join_multimedia_class() { return {}; }
#endif

AudioHandle start(std::function<void()> thread_setup, std::function<void(std::string_view)> log, CaptureWarn warn) {
    std::optional<std::filesystem::path> capture;
    // An empty QV_AUDIO_CAPTURE is treated as unset.
    if (const char* path = std::getenv("QV_AUDIO_CAPTURE"); path != nullptr && *path != '\0') capture = path;
    AudioHandle handle = new_mixer(std::move(capture), std::move(warn));
    try {
        // handle is captured by value; the lambda is mutable so that log can be moved into the
        // loop.
        std::thread([handle, setup = std::move(thread_setup), log = std::move(log)]() mutable {
            if (setup) setup();
            if (auto joined = join_multimedia_class(); !joined && log)
                log(fmt::format("audio: the thread keeps its normal priority ({})", joined.error()));
            OutputLoop loop(
                std::move(handle), &open_default_device, system_clock(),
                [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); },
                std::move(log));
            // step never ends the loop, so the detached thread runs until the process exits.
            for (;;) loop.step();
        }).detach();
    } catch (...) {
        // If std::thread cannot create the thread it throws, and the process ends after this line
        // on standard error.
        std::fputs("audio thread: cannot be started\n", stderr);
        std::abort();
    }
    return handle;
}

}  // namespace qv::audio
