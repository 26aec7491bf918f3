// Controller vibration: the player's vibration strength, the rumble model that turns the car's
// telemetry into two motor levels, the request the game's thread publishes for the input
// thread, and the motor output with its log (QV_RUMBLE_OUT) and the stop at exit.
//
// Locks, in this order: the motors' lock (held by a poll from its test of the exit flag to its
// send, and by the exit while it sets the flag and sends the zeros), the request lock, the
// output-log lock. The request and output-log locks are held only for their own short update.
// The exit waits for each at most a few seconds (a thread that crashed holding one must not keep
// the process alive).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::input {
class ControllerPort;
}

namespace qv::input::rumble {

// Vibration strength, as stored in the settings (0 off .. 3 high).
enum class Strength : uint8_t { Off = 0, Low = 1, Medium = 2, High = 3 };

// Reads a strength word: the text is trimmed of white space and compared ASCII
// case-insensitively with "off", "low", "medium", "high". Anything else gives none.
std::optional<Strength> parse_strength(std::string_view text);

// The setting word of a strength: "off", "low", "medium" or "high".
std::string_view strength_text(Strength s);

// The player's car in one frame, as the model reads it.
struct Telemetry {
    std::array<uint32_t, 4> road_kinds{};
    float speed = 0.0f;
    int32_t gear = 0;
    float step_time = 0.0f;        // seconds
    float speed_fraction = 0.0f;   // 0..2
    float accel_h = 0.0f;          // horizontal acceleration, g
    float accel_v = 1.0f;          // vertical acceleration, g (1 at rest)
    float fall = 0.0f;             // downward speed one step earlier, g-seconds
    float roughness = 0.0f;        // mean roughness under the wheels on the ground
    float suspension = 0.0f;       // summed suspension travel
    float rpm_fraction = 0.0f;     // 0..1.5
    uint8_t wheels_down = 0;
    uint8_t sliding = 0;
    bool was_airborne = false;
    bool impact = false;
    bool teleport = false;
    bool wall = false;
    bool car = false;
};

struct Envelopes {
    float a = 0.0f;  // impacts, low motor
    float b = 0.0f;  // impacts, high motor
    float c = 0.0f;  // landings and bumps
    bool impact_before = false;
};

enum class Event : uint8_t { Impact = 0, Landing = 1, Bump = 2, None = 255 };

struct Levels {
    float low = 0.0f;   // 0..1, the left (low-frequency) motor
    float high = 0.0f;  // 0..1, the right motor
    Event event = Event::None;
    bool impact = false;
    float strength = 0.0f;  // of the event (0 without one)
    float value = 0.0f;     // the measurement that raised it (0 without one)
};

// One model step: decays and raises the envelopes, adds road, sliding and engine terms.
Levels envelope_step(Envelopes& env, const Telemetry& t);

// The word of an event: "impact", "landing", "bump"; "" for none.
std::string_view event_text(Event e);

// The monotonic clock the request and the output run on, in nanoseconds.
uint64_t monotonic_ns();

// The newest motor levels and when they were published.
struct Request {
    float low = 0.0f;
    float high = 0.0f;
    uint64_t at_ns = 0;
};
void set_request(float low, float high, uint64_t now_ns = monotonic_ns());
void clear_request();
std::optional<Request> current_request();

// The input thread's motor state.
struct Output {
    std::optional<uint64_t> last_focus_check_ns;
    std::optional<uint32_t> last_slot;
    uint16_t last_low = 0;
    uint16_t last_high = 0;
    std::optional<std::string> last_reason;
    bool controller_mode = false;
    bool focused = false;
};

struct Speeds {
    uint16_t low = 0;
    uint16_t high = 0;
    std::string_view reason;  // "race", "no race step", "off", "keyboard mode", "focus lost", "exit"
};

// The motor speeds for now; asks the port for the foreground at most every 100 ms.
Speeds motor_speeds(Output& out, uint64_t now_ns, Strength strength, ControllerPort& port);
// Once per input poll: sends changed speeds to the controller in `slot` (when connected) and
// writes one line to the output log per change.
void apply(Output& out, uint64_t now_ns, bool connected, uint32_t slot, Strength strength, ControllerPort& port);
// At exit: every later poll answers "exit"; stops the four controllers if any vibrated. A poll
// that has already tested the exit flag sends before the exit's zeros, never after them.
void stop_at_exit(ControllerPort& port);

// The output log: QV_RUMBLE_OUT, read on first use, unless a test chose a file first.
void open_output_log(const std::filesystem::path& path);
void write_output_log(std::string_view text);

// Process-wide flags (tests reset them).
void reset_for_tests();

}  // namespace qv::input::rumble
