/*
 * Tests the rumble module through its public calls: the strength words, single steps of the
 * envelope model, the speeds chosen for a request, and the output path with its log and its stop
 * at exit. The output tests share process-wide state (the request, the exit flag, the log file),
 * so each one calls reset_for_tests first, and the tests that end in an exit reset again. FakePort
 * records every send and counts foreground checks. The last test uses a port that holds a poll
 * inside its foreground check, which tests the ordering between a poll and the exit.
 */
#include "rumble.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>
#include <vector>

#include "controllers.hpp"
#include "testing.hpp"

namespace qv::input::rumble {
namespace {

// Case and surrounding white space are ignored. Digits, partial words, trailing punctuation, inner
// spaces and other words all give none.
TEST(RumbleStrength, ParseTable) {
    const std::vector<std::pair<std::string, std::optional<Strength>>> cases = {
        {"off", Strength::Off},
        {"low", Strength::Low},
        {"medium", Strength::Medium},
        {"high", Strength::High},
        {"HIGH", Strength::High},
        {"Medium", Strength::Medium},
        {"  low\t", Strength::Low},
        {"\xC2\xA0off\xE3\x80\x80", Strength::Off},  // Unicode white space around
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2", std::nullopt},
        {"med", std::nullopt},
        {"high!", std::nullopt},
        {"lo w", std::nullopt},
        {"none", std::nullopt},
        {"on", std::nullopt},
    };
    // Each failure also prints its input text, so the failing case is named.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_strength(text), want) << text;
}

// Each setting word parses back to its own strength, and the stored values at the two ends stay 0
// and 3.
TEST(RumbleStrength, WordsReadBack) {
    for (auto s : {Strength::Off, Strength::Low, Strength::Medium, Strength::High})
        EXPECT_EQ(parse_strength(strength_text(s)), s);
    EXPECT_EQ(static_cast<int>(Strength::Off), 0);
    EXPECT_EQ(static_cast<int>(Strength::High), 3);
}

// A car with all four wheels down. The step time sets how far the envelopes decay in one step.
Telemetry on_the_ground(float step = 0.02f) {
    Telemetry t;
    t.step_time = step;
    t.wheels_down = 4;
    return t;
}

// The model's cases: impacts, landings, bumps, the engine.
TEST(RumbleModel, CaseTable) {
    struct Case {
        const char* name;
        Telemetry t;
        Envelopes before;
        float a, b, c;
        float low, high;
        Event event;
    };
    // Each case starts from a grounded car with a zero step time, so no envelope decays within a
    // case and the case shows only what it raises.
    auto with = [](auto change) {
        Telemetry t = on_the_ground(0.0f);
        change(t);
        return t;
    };
    // Worked readings from this table. A repeated contact (impact_before set) raises nothing. A
    // teleport zeroes even a 50 g hit together with a landing. A 0.72 landing fills C to 1, and
    // the high motor gets 0.35 of C; likewise a 15 g vertical gives C 0.72 and high 0.35 × 0.72,
    // while 3 g is below a bump. The engine adds 0.03 at rpm 0.965 and 0.06 at rpm 1.2. Two
    // sliding wheels add 0.05, but only on the ground. NaN inputs raise nothing.
    const Case cases[] = {
        {"wall at 9 g", with([](Telemetry& t) { t.impact = t.wall = true; t.accel_h = 9.0f; }), {}, 0.625f, 0.5f, 0.0f,
         0.625f, 0.5f, Event::Impact},
        {"contact at 1 g, first step", with([](Telemetry& t) { t.impact = true; t.accel_h = 1.0f; }), {}, 0.2f, 0.2f,
         0.0f, 0.2f, 0.2f, Event::Impact},
        {"contact at 1 g, second step", with([](Telemetry& t) { t.impact = true; t.accel_h = 1.0f; }),
         {0, 0, 0, true}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, Event::None},
        {"no contact at 5 g", with([](Telemetry& t) { t.accel_h = 5.0f; }), {}, 0.25f + 0.75f / 14, 0.2f + 0.6f / 14,
         0.0f, 0.25f + 0.75f / 14, 0.2f + 0.6f / 14, Event::Impact},
        {"teleport", with([](Telemetry& t) { t.impact = true; t.teleport = true; t.accel_h = 50.0f; t.was_airborne = true; t.fall = 1.0f; }),
         {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, Event::None},
        {"landing 0.72", with([](Telemetry& t) { t.was_airborne = true; t.fall = 0.72f; }), {}, 0.0f, 0.0f, 1.0f, 1.0f,
         0.35f, Event::Landing},
        {"vertical 3.0", with([](Telemetry& t) { t.accel_v = 3.0f; }), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, Event::None},
        {"vertical 15", with([](Telemetry& t) { t.accel_v = 15.0f; }), {}, 0.0f, 0.0f, 0.72f, 0.72f, 0.35f * 0.72f,
         Event::Bump},
        {"rpm 0.965", with([](Telemetry& t) { t.rpm_fraction = 0.965f; }), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.03f,
         Event::None},
        {"rpm 1.2", with([](Telemetry& t) { t.rpm_fraction = 1.2f; }), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.06f, Event::None},
        {"sliding", with([](Telemetry& t) { t.sliding = 2; }), {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, Event::None},
        {"airborne: no slide", with([](Telemetry& t) { t.sliding = 2; t.wheels_down = 0; }), {}, 0.0f, 0.0f, 0.0f,
         0.0f, 0.0f, Event::None},
        {"not a number", with([](Telemetry& t) { t.accel_h = NAN; t.fall = NAN; t.was_airborne = true; t.rpm_fraction = NAN; }),
         {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, Event::None},
    };
    // Each case copies its own starting envelopes, so no state carries from one case into the
    // next.
    for (const auto& c : cases) {
        Envelopes env = c.before;
        const Levels l = envelope_step(env, c.t);
        EXPECT_NEAR(env.a, c.a, 1e-5) << c.name;
        EXPECT_NEAR(env.b, c.b, 1e-5) << c.name;
        EXPECT_NEAR(env.c, c.c, 1e-5) << c.name;
        EXPECT_NEAR(l.low, c.low, 1e-5) << c.name;
        EXPECT_NEAR(l.high, c.high, 1e-5) << c.name;
        EXPECT_EQ(l.event, c.event) << c.name;
    }
    // Envelopes decay with the step time: A by e^(-dt/0.1).
    Envelopes env{1.0f, 1.0f, 1.0f, false};
    // B falls to e^-2 over the same 0.1 s, so its time constant is half of A's. C's decay is not
    // checked here.
    envelope_step(env, on_the_ground(0.1f));
    EXPECT_NEAR(env.a, std::exp(-1.0f), 1e-6);
    EXPECT_NEAR(env.b, std::exp(-2.0f), 1e-6);
}

// A port that records what it is told.
class FakePort final : public ControllerPort {
public:
    // There is never a pad. vibrate records each send and answers 0, which the log shows as
    // result=0.
    std::optional<PadState> read(uint32_t) override { return std::nullopt; }
    uint32_t vibrate(uint32_t slot, uint16_t low, uint16_t high) override {
        sent.push_back({slot, low, high});
        return 0;
    }
    // Counts the foreground checks so the test can see the 100 ms limit.
    bool in_foreground() override {
        ++focus_checks;
        return focused;
    }
    struct Sent {
        uint32_t slot;
        uint16_t low, high;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> sent;
    bool focused = true;
    int focus_checks = 0;
};

TEST(RumbleOutput, SpeedsByStrengthFocusAndAge) {
    reset_for_tests();
    FakePort port;
    Output out;
    out.controller_mode = true;
    const uint64_t t0 = 10'000'000'000;
    set_request(0.7f, 0.2f, t0);
    struct Case {
        Strength strength;
        uint16_t low, high;
    };
    // The expected speeds equal the request × 65535, scaled by 0.5, 1 and 1.6 for Low, Medium and
    // High, rounded and capped. For Medium, 0.7 × 65535 = 45874.5 → 45875. For High, 0.7 × 1.6 is
    // over 1, which gives 65535, and 0.32 × 65535 → 20971. For Low, 0.1 × 65535 = 6553.5 → 6554.
    for (const auto& c : {Case{Strength::High, 65535, 20971}, Case{Strength::Low, 22937, 6554},
                          Case{Strength::Medium, 45875, 13107}}) {
        const Speeds s = motor_speeds(out, t0 + 1000, c.strength, port);
        EXPECT_EQ(s.low, c.low);
        EXPECT_EQ(s.high, c.high);
        EXPECT_EQ(s.reason, "race");
    }
    // All three calls come at the same moment, so only the first one asks the port.
    EXPECT_EQ(port.focus_checks, 1);  // at most every 100 ms
    // A request 201 ms old no longer drives the motors, while one 1 µs old did.
    EXPECT_EQ(motor_speeds(out, t0 + 201'000'000, Strength::High, port).reason, "no race step");
    // Off gives its own reason even at the request's own time.
    EXPECT_EQ(motor_speeds(out, t0, Strength::Off, port).reason, "off");
    port.focused = false;
    // The reason shows that a new foreground check was made once the port reported the background.
    EXPECT_EQ(motor_speeds(out, t0 + 150'000'000, Strength::High, port).reason, "focus lost");
    out.controller_mode = false;
    // Keyboard mode gives its own reason even while the port still reports the background.
    EXPECT_EQ(motor_speeds(out, t0, Strength::High, port).reason, "keyboard mode");
    // Leaves no request behind for later tests.
    clear_request();
}

TEST(RumbleOutput, SendsOnlyChangesLogsThemAndStopsAtExit) {
    reset_for_tests();
    testing::TempDir dir;
    open_output_log(dir / "rumble.txt");
    FakePort port;
    Output out;
    out.controller_mode = true;
    const uint64_t t0 = 5'000'000'000;
    set_request(0.5f, 0.25f, t0);
    // At Medium, 0.5 and 0.25 give 32767.5 → 32768 and 16383.75 → 16384.
    apply(out, t0, true, 2, Strength::Medium, port);
    apply(out, t0 + 2'000'000, true, 2, Strength::Medium, port);  // unchanged: nothing
    set_request(0.0f, 0.0f, t0 + 4'000'000);
    apply(out, t0 + 4'000'000, true, 2, Strength::Medium, port);
    apply(out, t0 + 6'000'000, true, 2, Strength::Off, port);  // same speeds, new reason: a line, no send
    // A controller has vibrated, so the exit sends zeros to slots 0 to 3 and logs their four
    // results.
    stop_at_exit(port);
    // After the exit the reason is "exit". The speeds are already zero, so this poll writes a log
    // line and sends nothing.
    apply(out, t0 + 8'000'000, true, 2, Strength::Medium, port);
    using S = FakePort::Sent;
    EXPECT_EQ(port.sent, (std::vector<S>{{2, 32768, 16384}, {2, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
    std::ifstream in(dir / "rumble.txt");
    std::vector<std::string> lines;
    // Drops the first word of each line, so the check does not depend on it.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "slot=2 low=32768 high=16384 level=medium why=race result=0",
                         "slot=2 low=0 high=0 level=medium why=race result=0",
                         "slot=2 low=0 high=0 level=off why=off result=0",
                         "exit: every controller low=0 high=0, results [0, 0, 0, 0]",
                         "slot=2 low=0 high=0 level=medium why=exit result=0",
                     }));
    // Resets again so the exit flag set here does not reach later tests.
    reset_for_tests();
}

TEST(RumbleOutput, AnExitWithoutVibrationLeavesTheControllersAlone) {
    reset_for_tests();
    testing::TempDir dir;
    open_output_log(dir / "rumble.txt");
    FakePort port;
    // Nothing has vibrated since the reset, so the exit sends nothing and writes its single line.
    stop_at_exit(port);
    EXPECT_TRUE(port.sent.empty());
    std::ifstream in(dir / "rumble.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.substr(line.find(' ') + 1), "exit: no controller vibrated");
    reset_for_tests();
}

// A poll that tested the exit flag before the exit set it sends its speeds before the exit's
// zeros, never after: the controllers are left still.
TEST(RumbleOutput, APollUnderWayWhenTheExitComesSendsBeforeTheZeros) {
    reset_for_tests();
    // The poll stops in its foreground check (after its test of the exit flag, before its send)
    // until the test lets it go on.
    class GatedPort final : public ControllerPort {
    public:
        std::optional<PadState> read(uint32_t) override { return std::nullopt; }
        // Locked because both the poll thread and the exit thread send here. last keeps each
        // slot's final speeds.
        uint32_t vibrate(uint32_t slot, uint16_t low, uint16_t high) override {
            const std::lock_guard lock(mutex);
            last[slot] = {low, high};
            return 0;
        }
        // With the gate open it reports focus at once. With the gate set, it signals in_check and
        // waits; the wait releases the mutex, so the exit's sends can still take it.
        bool in_foreground() override {
            std::unique_lock lock(mutex);
            if (!gate) return true;
            in_check = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go_on; });
            return true;
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool gate = false;
        bool in_check = false;
        bool go_on = false;
        std::array<std::pair<uint16_t, uint16_t>, 4> last{};
    } port;
    // A controller vibrated earlier, so the exit sends its zeros.
    {
        // This Output sends to slot 1 with a fresh request, so the exit has a vibration to stop.
        Output before;
        before.controller_mode = true;
        set_request(0.5f, 0.5f);
        apply(before, monotonic_ns(), true, 1, Strength::Medium, port);
    }
    // A new Output has no earlier focus check, so the poll must ask the port, and it stops at the
    // gate.
    Output out;
    out.controller_mode = true;
    set_request(1.0f, 1.0f);
    port.gate = true;
    std::thread poll([&] { apply(out, monotonic_ns(), true, 1, Strength::Medium, port); });
    {
        std::unique_lock lock(port.mutex);
        // Waits until the poll is held inside its check, which comes after its test of the exit
        // flag.
        port.changed.wait(lock, [&] { return port.in_check; });
    }
    // Set by the exit thread. The loop below gives the exit 200 ms to finish on its own.
    std::atomic<bool> exited{false};
    std::thread exit([&] {
        stop_at_exit(port);
        exited = true;
    });
    // The exit may finish now only if it does not wait for the poll under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!exited && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    {
        const std::lock_guard lock(port.mutex);
        // Releases the poll. Its full-speed send to slot 1 must come before the exit's zeros.
        port.go_on = true;
    }
    port.changed.notify_all();
    poll.join();
    exit.join();
    // Every slot ends at zero only if the exit waited for the poll already under way. A send after
    // the zeros would leave slot 1 at full speed.
    for (const auto& [low, high] : port.last) {
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 0);
    }
    reset_for_tests();
}

}  // namespace
}  // namespace qv::input::rumble
