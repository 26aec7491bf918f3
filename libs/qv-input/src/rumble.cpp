/*
 * Turns driving telemetry into two motor levels, holds the latest levels as a request, sends motor
 * speeds to a controller, and stops the motors at exit. envelope_step decays three envelopes,
 * raises them on impacts, landings and bumps, and adds road, slide and engine terms. set_request
 * stores the levels with a timestamp in a mutex-guarded cell. apply reads that request through
 * motor_speeds, sends only when the slot or speeds change, and logs each changed decision.
 * stop_at_exit sets the exit flag under the motors' lock and, once any nonzero speed was sent,
 * sends zeros to all four slots.
 */
#include "rumble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "controllers.hpp"
#include "input.hpp"

namespace qv::input::rumble {

namespace {

// max() that keeps the envelope when the candidate is not a number.
float raise(float envelope, float candidate) { return candidate > envelope ? candidate : envelope; }

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// The most recent levels; empty when nothing has been requested or after a clear.
struct RequestCell {
    std::timed_mutex mutex;
    std::optional<Request> request;
};
// Allocated with new and never freed, so static destruction cannot remove it before a late
// stop_at_exit uses it.
RequestCell& request_cell() {
    static RequestCell* cell = new RequestCell;
    return *cell;
}

// Once set, motor_speeds returns zeros. vibrated records whether any nonzero speed was sent, so
// the exit can skip its zeros when none was.
std::atomic<bool> exit_flag{false};
std::atomic<bool> vibrated{false};

// The motors' lock: a poll holds it from its test of the exit flag to its send, and the exit
// holds it while it sets the flag and sends the zeros, so that no poll's speeds reach a
// controller after the exit's zeros.
std::timed_mutex& motor_mutex() {
    static auto* m = new std::timed_mutex;
    return *m;
}
// Whether this thread holds the motors' lock (a crash inside a send reaches the exit on the
// same thread).
thread_local bool t_motors_held = false;

// How long the exit waits for a lock held by another thread: a thread that crashed while
// holding one (the host crash report stops the motors too) must not keep the process alive.
constexpr std::chrono::seconds kExitLockWait{5};

// opened means the path has been decided; the file may still be closed when no path was given.
struct OutputLog {
    std::timed_mutex mutex;
    bool opened = false;
    std::ofstream file;
    uint64_t start_ns = 0;
};
OutputLog& output_log() {
    static OutputLog* log = new OutputLog;
    return *log;
}

// Reopening truncates the file and restarts the log's millisecond clock.
void open_locked(OutputLog& log, const std::filesystem::path& path) {
    log.opened = true;
    log.file.close();
    log.file.open(path, std::ios::binary | std::ios::trunc | std::ios::out);
    log.start_ns = monotonic_ns();
}

// With level 0.5 and factor 1.6, x = 0.8 and the speed is 52428. With level 0.8, 1.28 clamps to 1
// and gives 65535.
uint16_t speed_of(float level, float factor) {
    float x = level * factor;
    x = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
    return static_cast<uint16_t>(std::clamp(std::round(x * 65535.0f), 0.0f, 65535.0f));
}

}  // namespace

// Case and surrounding whitespace are ignored, so " high " gives High.
std::optional<Strength> parse_strength(std::string_view text) {
    std::string word = input::ascii_upper(input::trim_white_space(text));
    if (word == "OFF") return Strength::Off;
    if (word == "LOW") return Strength::Low;
    if (word == "MEDIUM") return Strength::Medium;
    if (word == "HIGH") return Strength::High;
    return std::nullopt;
}

std::string_view strength_text(Strength s) {
    switch (s) {
    case Strength::Off: return "off";
    case Strength::Low: return "low";
    case Strength::Medium: return "medium";
    case Strength::High: return "high";
    }
    // Reached only for a value outside the four enumerators.
    return "medium";
}

std::string_view event_text(Event e) {
    switch (e) {
    case Event::Impact: return "impact";
    case Event::Landing: return "landing";
    case Event::Bump: return "bump";
    case Event::None: break;
    }
    return "";
}

// The envelopes decay with time constants of 0.1 s (a), 0.05 s (b) and 0.14 s (c). The step time
// is clamped to 0..0.25 s, with NaN counting as 0, so a step of 0.1 s scales a by about 0.37.
Levels envelope_step(Envelopes& env, const Telemetry& t) {
    Levels out;
    out.impact = t.impact;
    const float dt = std::isnan(t.step_time) ? 0.0f : std::clamp(t.step_time, 0.0f, 0.25f);
    env.a *= std::exp(-dt / 0.1f);
    env.b *= std::exp(-dt / 0.05f);
    env.c *= std::exp(-dt / 0.14f);

    const float h = t.accel_h;
    // w = min((h - threshold) / 14, 1). With h = 9 and a threshold of 2, w = 0.5, which raises a
    // to 0.625 and b to 0.5.
    auto impact_event = [&](float threshold) {
        const float w = std::min((h - threshold) / 14.0f, 1.0f);
        env.a = raise(env.a, 0.25f + 0.75f * w);
        env.b = raise(env.b, 0.2f + 0.6f * w);
        out.event = Event::Impact;
        out.strength = w;
        out.value = h;
    };
    bool skip_events = false;
    // While impact is set the threshold is 2, and the first impact step below it still gives a 0.2
    // kick and an event of strength 0; otherwise the threshold is 4. A teleport skips all events,
    // but the decay above still happens.
    if (t.impact) {
        const bool before = env.impact_before;
        env.impact_before = true;
        if (t.teleport) {
            skip_events = true;
        } else if (h > 2.0f) {
            impact_event(2.0f);
        } else if (!before) {
            env.a = raise(env.a, 0.2f);
            env.b = raise(env.b, 0.2f);
            out.event = Event::Impact;
            out.strength = 0.0f;
            out.value = h;
        }
    } else {
        env.impact_before = false;
        if (t.teleport) {
            skip_events = true;
        } else if (h > 4.0f) {
            impact_event(4.0f);
        }
    }

    if (!skip_events) {
        // A landing or bump raises c but does not replace an impact reported on the same step.
        const bool impact_raised = out.event == Event::Impact;
        if (t.was_airborne && t.wheels_down > 0 && t.fall > 0.12f) {
            // A fall of 0.42 gives w = 0.5 and raises c to 0.625.
            const float w = std::min((t.fall - 0.12f) / 0.6f, 1.0f);
            env.c = raise(env.c, 0.25f + 0.75f * w);
            if (!impact_raised) {
                out.event = Event::Landing;
                out.strength = w;
                out.value = t.fall;
            }
        } else if (t.wheels_down > 0 && t.accel_v > 3.0f) {
            const float w = std::min((t.accel_v - 3.0f) / 12.0f, 1.0f);
            env.c = raise(env.c, 0.12f + 0.6f * w);
            if (!impact_raised) {
                out.event = Event::Bump;
                out.strength = w;
                out.value = t.accel_v;
            }
        }
    }

    // With 4 wheels down, speed_fraction 0.65, roughness 1 and suspension 10: road = 0.25 × 4 × 1
    // × 0.1 × 1 = 0.1.
    float road = 0.0f, slide = 0.0f;
    if (t.wheels_down > 0) {
        if (t.roughness > 0.0f) {
            road = 0.25f * static_cast<float>(t.wheels_down) *
                   std::sqrt(std::clamp((t.speed_fraction - 0.05f) / 0.6f, 0.0f, 1.0f)) *
                   std::min(0.06f + 0.04f * t.roughness, 0.32f) *
                   (0.75f + 0.25f * std::min(t.suspension / 10.0f, 1.0f));
        }
        // sliding is capped at 4, so slide adds at most 0.1.
        slide = 0.025f * std::min<float>(t.sliding, 4.0f);
    }
    // Only rpm above 93% counts: an rpm_fraction of 0.965 adds 0.03, and a full one adds 0.06.
    const float engine = 0.06f * std::clamp((t.rpm_fraction - 0.93f) / (1.0f - 0.93f), 0.0f, 1.0f);
    // The low motor follows a and c; the high motor follows b, 35% of c, and most of the road
    // term.
    out.low = clamp01(std::max(env.a, env.c) + road);
    out.high = clamp01(std::max(env.b, 0.35f * env.c) + 0.6f * road + slide + engine);
    // Levels that are not numbers (from a bad telemetry value) are no vibration.
    if (std::isnan(out.low)) out.low = 0.0f;
    if (std::isnan(out.high)) out.high = 0.0f;
    return out;
}

uint64_t monotonic_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The request carries the caller's time; motor_speeds treats it as stale 200 ms later.
void set_request(float low, float high, uint64_t now_ns) {
    auto& cell = request_cell();
    const std::lock_guard lock(cell.mutex);
    cell.request = Request{low, high, now_ns};
}

void clear_request() {
    auto& cell = request_cell();
    const std::lock_guard lock(cell.mutex);
    cell.request.reset();
}

// Returns a copy taken under the lock, so the caller never holds the cell's mutex.
std::optional<Request> current_request() {
    auto& cell = request_cell();
    const std::lock_guard lock(cell.mutex);
    return cell.request;
}

// The order of the checks decides which reason is reported. A request only goes stale when now is
// after its stamp, so a request stamped later than now still counts. Focus is asked at most every
// 100 ms, or again when the clock goes backwards. Low halves the levels and High multiplies them
// by 1.6.
Speeds motor_speeds(Output& out, uint64_t now_ns, Strength strength, ControllerPort& port) {
    if (exit_flag) return {0, 0, "exit"};
    if (!out.controller_mode) return {0, 0, "keyboard mode"};
    if (strength == Strength::Off) return {0, 0, "off"};
    const auto request = current_request();
    if (!request || (now_ns > request->at_ns && now_ns - request->at_ns > 200'000'000)) return {0, 0, "no race step"};
    if (!out.last_focus_check_ns || now_ns - *out.last_focus_check_ns > 100'000'000 || now_ns < *out.last_focus_check_ns) {
        out.last_focus_check_ns = now_ns;
        out.focused = port.in_foreground();
    }
    if (!out.focused) return {0, 0, "focus lost"};
    const float factor = strength == Strength::Low ? 0.5f : strength == Strength::High ? 1.6f : 1.0f;
    return {speed_of(request->low, factor), speed_of(request->high, factor), "race"};
}

void apply(Output& out, uint64_t now_ns, bool connected, uint32_t slot, Strength strength, ControllerPort& port) {
    // The lock covers both computing and sending, so the exit cannot set its flag between them.
    const std::lock_guard motors(motor_mutex());
    t_motors_held = true;
    // The destructor clears the flag on every way out, including the early return.
    struct Release {
        ~Release() { t_motors_held = false; }
    } release;
    const Speeds s = motor_speeds(out, now_ns, strength, port);
    // The slot counts only while connected, so a reconnection to the same slot differs from the
    // last recorded key.
    const std::optional<uint32_t> key = connected ? std::optional<uint32_t>(slot) : std::nullopt;
    const bool recorded = out.last_reason.has_value();
    // Nothing is sent or logged when slot, speeds and reason all repeat.
    if (recorded && out.last_slot == key && out.last_low == s.low && out.last_high == s.high &&
        *out.last_reason == s.reason) {
        return;
    }
    uint32_t result = 0;
    // A change of reason alone is logged without a send; result stays 0 whenever nothing is sent.
    if (connected && (!recorded || out.last_slot != key || out.last_low != s.low || out.last_high != s.high)) {
        if (s.low != 0 || s.high != 0) vibrated = true;
        result = port.vibrate(slot, s.low, s.high);
    }
    out.last_slot = key;
    out.last_low = s.low;
    out.last_high = s.high;
    out.last_reason = std::string(s.reason);
    write_output_log(fmt::format("slot={} low={} high={} level={} why={} result={}",
                                 key ? fmt::format("{}", *key) : std::string("-"), s.low, s.high,
                                 strength_text(strength), s.reason, result));
}

void stop_at_exit(ControllerPort& port) {
    // A poll that already passed its test of the exit flag sends first; the zeros come last.
    std::unique_lock motors(motor_mutex(), std::defer_lock);
    // A thread already holding the motors' lock would deadlock on this non-recursive mutex. The
    // wait is bounded and its result ignored, so the exit goes on even on timeout.
    if (!t_motors_held) (void)motors.try_lock_for(kExitLockWait);
    exit_flag = true;
    {
        auto& cell = request_cell();
        std::unique_lock lock(cell.mutex, std::defer_lock);
        // The request is cleared only if its lock comes within the wait.
        if (lock.try_lock_for(kExitLockWait)) cell.request.reset();
    }
    if (!vibrated) {
        write_output_log("exit: no controller vibrated");
        return;
    }
    std::array<uint32_t, 4> results{};
    // Zeros go to every slot, whichever one was driven.
    for (uint32_t slot = 0; slot < 4; ++slot) results[slot] = port.vibrate(slot, 0, 0);
    write_output_log(fmt::format("exit: every controller low=0 high=0, results [{}, {}, {}, {}]", results[0],
                                 results[1], results[2], results[3]));
}

void open_output_log(const std::filesystem::path& path) {
    auto& log = output_log();
    const std::lock_guard lock(log.mutex);
    open_locked(log, path);
}

void write_output_log(std::string_view text) {
    auto& log = output_log();
    // Bounded: the exit writes its line here too.
    std::unique_lock lock(log.mutex, std::defer_lock);
    // A line is dropped if the lock cannot be taken within the wait.
    if (!lock.try_lock_for(kExitLockWait)) return;
    // The first write decides: with QV_RUMBLE_OUT unset or empty, the log is marked opened with no
    // file, so later writes return at once.
    if (!log.opened) {
        const char* path = std::getenv("QV_RUMBLE_OUT");
        if (path == nullptr || *path == '\0') {
            log.opened = true;
            return;
        }
        open_locked(log, path);
    }
    if (!log.file.is_open()) return;
    // Each line starts with the milliseconds since the log was opened.
    log.file << (monotonic_ns() - log.start_ns) / 1'000'000 << ' ' << text << '\n';
    log.file.flush();
}

// Clears the exit state and the request so that the next test starts from a neutral module.
void reset_for_tests() {
    exit_flag = false;
    vibrated = false;
    clear_request();
}

}  // namespace qv::input::rumble
