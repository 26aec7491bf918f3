// The "audio" thread: drives the mixer for the life of the process. On an output device it
// mixes exactly as many frames as the device has room for each time it signals; without one
// it mixes 441-frame blocks on a clock, so that voices end and music advances as they would
// with a device ("audio: no output device ({}); continuing silently" on standard error).
//
// When the device is lost or the default device changes, the thread goes on with the clock
// from that moment and tries to open the (new) default device every two seconds; the game
// never stops hearing time pass. After a stall of the thread the clock catches up by at most
// one second of sound.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"

namespace qv::audio {

inline constexpr uint32_t kFallbackFrames = 441;                 // one 10 ms block
inline constexpr uint64_t kFallbackSleepNs = 5'000'000;          // between clock checks
inline constexpr uint64_t kMaxCatchUpFrames = kOutputRate;       // one second
inline constexpr uint64_t kReopenIntervalNs = 2'000'000'000;     // device search while silent
inline constexpr uint32_t kFailedRoundsBeforeLoss = 25;          // device calls failing in a row

// What a device call reports when it fails: the system's text, and whether the device is gone
// (unplugged, disabled, no longer the default) rather than failing once.
struct DeviceError {
    std::string message;
    bool lost = false;
};

// An opened output device: 44100 Hz, stereo f32, shared mode.
class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // The device buffer's size in frames.
    virtual uint32_t buffer_frames() const = 0;
    // Waits for the device's signal (at most 200 ms) and answers the frames it has room for.
    virtual std::expected<uint32_t, DeviceError> wait_for_room() = 0;
    // Queues samples.size() / 2 frames (at most the room last answered).
    virtual std::expected<void, DeviceError> write(std::span<const float> samples) = 0;
};

using DeviceOpener = std::function<std::expected<std::unique_ptr<OutputDevice>, std::string>()>;

// The time the fallback runs on.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t now_ns() = 0;
    virtual void sleep_ns(uint64_t ns) = 0;
};
// The monotonic clock of the standard library.
Clock& system_clock();

// The thread's body as steps (the thread repeats `step` forever; tests drive it).
class OutputLoop {
public:
    // `report` receives the thread's lines for standard error (without the line end); `log` the
    // ones the runtime log gets as well: the device lost and opened again.
    OutputLoop(AudioHandle handle, DeviceOpener opener, Clock& clock,
               std::function<void(std::string_view)> report, std::function<void(std::string_view)> log = {});
    // One round: on a device, one wait and one block; otherwise the blocks the clock demands,
    // a device search when one is due, and a 5 ms sleep.
    void step();
    bool on_device() const { return device_ != nullptr; }

private:
    void open_device(bool first);
    void lose_device(const DeviceError& error);
    void clock_round();

    AudioHandle handle_;
    DeviceOpener opener_;
    Clock& clock_;
    std::function<void(std::string_view)> report_;
    std::function<void(std::string_view)> log_;
    std::unique_ptr<OutputDevice> device_;
    std::vector<float> scratch_;
    uint32_t failed_rounds_ = 0;
    bool started_ = false;
    uint64_t clock_start_ = 0;    // the fallback clock's start
    uint64_t clock_frames_ = 0;   // frames mixed on it since then
    uint64_t last_search_ = 0;    // the last attempt to open a device
};

// The default render device of the system (WASAPI on Windows; none elsewhere).
std::expected<std::unique_ptr<OutputDevice>, std::string> open_default_device();

// Puts the calling thread into the system's multimedia class for games, so that busy threads of
// the game do not starve it (Windows: AvSetMmThreadCharacteristicsW "Games"); the system's error
// text when it cannot. Elsewhere there is no such class: nothing is done.
std::expected<void, std::string> join_multimedia_class();

// Creates the mixer (with the capture of QV_AUDIO_CAPTURE when set and not empty) and starts
// the detached thread that runs an `OutputLoop` on the default device and the system clock.
// `thread_setup` runs first on the new thread (the application names it "audio" there); the
// thread then joins the multimedia class. `log` takes the lines for the runtime log: the device
// lost and opened again (which standard error shows too), and a failure to join the class;
// `warn` takes its WARN line: a capture file that cannot be created.
AudioHandle start(std::function<void()> thread_setup = {}, std::function<void(std::string_view)> log = {},
                  CaptureWarn warn = {});

}  // namespace qv::audio
