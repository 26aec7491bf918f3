// The "input" thread: every 2 ms it reads one controller (the first XInput slot that answers,
// searched at most once a second) or the --pad script, maps it with the player's PadMapping and
// the keyboard's driving keys to the game's joystick, sends the camera, mirror and autopilot
// taps and (optionally) menu keys from the pad's buttons, and drives the rumble output.
//
// Locks: the InputShared lock and the mapping lock are each held only while copying or storing,
// never both at once and never across a callback.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "controllers.hpp"
#include "input.hpp"
#include "pad_script.hpp"
#include "rumble.hpp"

namespace qv::input {

// The keys the application saw held, shared with its key filter.
struct InputShared {
    std::mutex mutex;
    KeyFlags keys{};
};
// 0xE0 changes nothing; other codes set (make) or clear (break, bit 7) their low-seven-bit flag.
void key_event(InputShared& shared, uint8_t code);
KeyFlags key_state(InputShared& shared);

// The player's mapping, changed by the settings menu while the thread runs.
struct SharedPadMapping {
    std::mutex mutex;
    PadMapping mapping;
};

struct InputThreadConfig {
    std::optional<std::vector<PadEvent>> pad_script;  // sorted; --pad only
    std::shared_ptr<SharedPadMapping> mapping = std::make_shared<SharedPadMapping>();
    bool controller_mode = false;
    DrivingKeys driving_keys{};
    bool menu_buttons = false;
    bool rumble_controller_mode = false;
};

struct InputCallbacks {
    std::function<void(const JoystickReport& report, bool present)> joystick;
    std::function<void(uint8_t code)> key;      // the application's key filter
    std::function<void(std::string_view text)> log;  // written as "input: {}"
};

// The synthetic codes of the taps.
inline constexpr uint8_t kCameraTap = 0x7E;
inline constexpr uint8_t kMirrorTap = 0x7D;
inline constexpr uint8_t kAutopilotTap = 0x7C;

struct MenuButton {
    uint16_t mask;
    uint8_t code;
    bool extended;
};
inline constexpr std::array<MenuButton, 10> kMenuButtons{{
    {kDpadUp, 0x48, true},        {kDpadDown, 0x50, true},       {kDpadLeft, 0x4B, true},
    {kDpadRight, 0x4D, true},     {kButtonA, 0x1C, false},       {kButtonB, 0x01, false},
    {kStart, 0x01, false},        {kBack, 0x58, false},          {kLeftShoulder, 0x49, true},
    {kRightShoulder, 0x51, true},
}};

// The first slot 0..3 whose controller answers.
std::optional<uint32_t> first_connected_pad(ControllerPort& port);

// The thread's body as cycles (tests drive it with their own clock and controllers).
class PollLoop {
public:
    PollLoop(InputThreadConfig config, InputCallbacks callbacks, std::shared_ptr<InputShared> shared,
             ControllerPort& port, uint64_t start_ns);
    // One cycle at `now_ns` (steps 1 to 9; the wait is the caller's).
    void cycle(uint64_t now_ns);

private:
    std::optional<PadState> read_pad(uint64_t now_ns);
    void send_key(uint8_t code) const;

    InputThreadConfig config_;
    InputCallbacks callbacks_;
    std::shared_ptr<InputShared> shared_;
    ControllerPort& port_;
    uint64_t start_ns_;
    std::optional<uint32_t> slot_;
    std::optional<uint64_t> last_search_ns_;
    std::optional<std::pair<JoystickReport, bool>> last_sent_;
    std::array<bool, 3> tap_pressed_{};
    std::array<bool, 128> menu_held_{};
    rumble::Output rumble_;
};

// Starts the detached thread "input" and returns the shared key table. `thread_setup` runs first
// on the new thread; `wait` sleeps between cycles (2 ms; the application hands a
// high-resolution timer).
std::shared_ptr<InputShared> spawn(InputThreadConfig config, InputCallbacks callbacks,
                                   std::function<void()> thread_setup = {},
                                   std::function<void(uint64_t ns)> wait = {});

}  // namespace qv::input
