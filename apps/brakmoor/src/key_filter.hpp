// The key filter: every keyboard byte for the game passes through it, from the game window, from
// the controllers' taps (thread "input") and from the key script. It serves the program's own
// keys first (the CRT compare key, the settings overlay, the autopilot, mirror and camera keys)
// and hands everything else to the game's keyboard queue and the input thread's key table.
//
// Key bytes are PC scan codes (set 1): bit 7 marks a release, an extended key comes as 0xE0 and
// its code. Tab, C and the program's own codes 0x7C (autopilot), 0x7D (mirror), 0x7E (next
// camera) and their releases are the program's only when no 0xE0 came just before them (E0 2E
// is Volume Down, not C).
//
// Locks (see apply.hpp for the whole order): the CRT block's lock and the overlay's lock are
// taken one at a time; the settings lock only inside the overlay's; the settings file is written
// after the overlay's lock is released; the input thread's key table and the game's queue are
// leaves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apply.hpp"
#include "input_thread.hpp"
#include "overlay.hpp"

namespace qv::key_filter {

// The program's own key codes, which no keyboard sends.
inline constexpr uint8_t kAutopilotKey = 0x7C;
inline constexpr uint8_t kMirrorKey = 0x7D;
inline constexpr uint8_t kCameraKey = 0x7E;
inline constexpr uint8_t kTab = 0x0F;
inline constexpr uint8_t kC = 0x2E;
inline constexpr uint8_t kM = 0x32;
// How long a tap holds its key.
inline constexpr std::chrono::milliseconds kTapTime{80};

using KeySink = std::function<void(uint8_t)>;

// A cell set once during start-up and read by the key threads.
template <typename T>
class Cell {
public:
    void set(std::shared_ptr<T> value) {
        const std::lock_guard lock(mutex_);
        if (!value_) value_ = std::move(value);
    }
    std::shared_ptr<T> get() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;  // a leaf
    std::shared_ptr<T> value_;
};

// Where keys go and what the filter asks: the game's keyboard queue, the game's race camera,
// the autopilot and the log. The program routes them to the runtime and the game patches.
class Sinks {
public:
    virtual ~Sinks() = default;
    virtual void push_to_game(uint8_t byte) = 0;
    // The game's key for the next race camera while a race camera is shown.
    virtual std::optional<uint8_t> race_camera_key() = 0;
    // Switches the autopilot over; its new state.
    virtual bool toggle_autopilot() = 0;
    virtual void log_info(std::string_view text) = 0;
};

// The CRT stage's compare key.
class CrtHold {
public:
    virtual ~CrtHold() = default;
    struct Key {
        uint8_t scan_code = 0;  // 0: none
        bool crt_active = false;
    };
    // Read under the CRT block's lock.
    virtual Key hold_key() = 0;
    // The picture shows without the CRT while held.
    virtual void set_held(bool held) = 0;
};

// Releases of tapped keys after a delay.
class TapTimer {
public:
    virtual ~TapTimer() = default;
    virtual void release_after(uint8_t byte, std::chrono::milliseconds delay) = 0;
};

// Bytes waiting for their time, in deadline order (equal deadlines in the order added).
class TapQueue {
public:
    using Clock = std::chrono::steady_clock;
    void add(Clock::time_point deadline, uint8_t byte);
    // Removes and returns the bytes due at `now`.
    std::vector<uint8_t> take_due(Clock::time_point now);
    std::optional<Clock::time_point> next_deadline() const;

private:
    std::vector<std::pair<Clock::time_point, uint8_t>> entries_;
};

// The one timer thread that sends the releases of every tap. Destroying it stops the thread;
// releases not yet due are dropped.
class TapReleaser final : public TapTimer {
public:
    // Starts the thread; the system's error text when it cannot.
    static std::expected<std::shared_ptr<TapReleaser>, std::string> start(KeySink send);
    ~TapReleaser() override;
    void release_after(uint8_t byte, std::chrono::milliseconds delay) override;

private:
    explicit TapReleaser(KeySink send) : send_(std::move(send)) {}
    void run();

    KeySink send_;
    std::mutex mutex_;  // a leaf: bytes are sent with it released
    std::condition_variable wake_;
    TapQueue queue_;
    bool stop_ = false;
    std::thread thread_;
};

// The state the three key filters (window, input, key script) share.
struct Shared {
    std::atomic<bool> prefix{false};  // the previous byte was 0xE0, from whichever thread
    std::shared_ptr<CrtHold> crt;     // optional
    std::shared_ptr<overlay::SettingsOverlay> overlay;
    Cell<menu::MenuContext> menu_context;
    Cell<input::InputShared> input;
    std::shared_ptr<Sinks> sinks;
    std::shared_ptr<TapTimer> taps;
    // Keys the game was given as held, by code, pressed without (0) and with (1) the 0xE0
    // prefix (a tap's key without it): an extended key is released with its prefix when the
    // overlay opens.
    std::array<std::array<std::atomic<bool>, 128>, 2> held{};
};

// One byte through the filter.
void filter_key(Shared& shared, uint8_t byte);

// The release of a tap (mirror or camera key), due kTapTime after its press: straight to the
// game's queue, not through the filter (an overlay opened meanwhile would keep it), and only
// while the game still holds the key (opening the overlay releases it at once).
void release_tap(Shared& shared, uint8_t release);

// Starts the one thread that sends the taps' releases (release_tap) and puts it into the block.
// The system's error text when it cannot.
std::expected<void, std::string> start_taps(const std::shared_ptr<Shared>& shared);

// A key filter instance for a thread; every instance made from the same block shares its state.
KeySink make_filter(std::shared_ptr<Shared> shared);

}  // namespace qv::key_filter
