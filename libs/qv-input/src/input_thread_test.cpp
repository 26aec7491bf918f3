#include "input_thread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::input {
namespace {

// Controllers that answer from a table, and count the reads.
class FakePort final : public ControllerPort {
public:
    std::array<std::optional<PadState>, 4> pads{};
    int reads = 0;
    std::optional<PadState> read(uint32_t slot) override {
        ++reads;
        return slot < 4 ? pads[slot] : std::nullopt;
    }
    uint32_t vibrate(uint32_t, uint16_t, uint16_t) override { return 0; }
    bool in_foreground() override { return true; }
};

struct Recorder {
    std::vector<std::pair<JoystickReport, bool>> reports;
    std::vector<std::pair<double, uint8_t>> keys;  // (time, code)
    std::vector<std::string> lines;
    double now = 0.0;
    InputCallbacks callbacks() {
        return {[this](const JoystickReport& r, bool p) { reports.emplace_back(r, p); },
                [this](uint8_t code) { keys.emplace_back(now, code); },
                [this](std::string_view text) { lines.emplace_back(text); }};
    }
};

// The pad script drives the thread on a clock of its own: joystick reports only on change,
// one tap per press, menu keys with their extended prefixes, Esc held while B or START is.
TEST(InputThread, PadScriptDrivesReportsTapsAndMenuKeys) {
    auto script = parse_pad_script("0:A, 0.5:LX=-1, 0.5:RT=1, 1:Y+, 2:Y-, 2.5:UP, 3:B+, 3.1:START+, 3.2:B-, 3.3:START-");
    ASSERT_TRUE(script.has_value()) << script.error();
    InputThreadConfig config;
    config.pad_script = *script;
    config.controller_mode = true;
    config.rumble_controller_mode = true;
    config.menu_buttons = true;
    Recorder rec;
    FakePort port;
    auto shared = std::make_shared<InputShared>();
    const uint64_t start = 7'000'000'000;
    PollLoop loop(config, rec.callbacks(), shared, port, start);
    for (uint64_t t = 0; t <= 4'000'000'000; t += 2'000'000) {
        rec.now = static_cast<double>(t) / 1e9;
        loop.cycle(start + t);
    }
    EXPECT_EQ(port.reads, 0);  // a script never asks XInput
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0], (std::pair{JoystickReport{}, true}));
    EXPECT_EQ(rec.reports[1], (std::pair{JoystickReport{{-1023, 1023, 0, 0}, 0}, true}));
    const std::vector<std::pair<double, uint8_t>> want = {
        {0.0, 0x1C},   {0.12, 0x9C},                       // A: Enter down, up after the tap
        {1.0, 0x7E},                                       // Y: one camera tap while held
        {2.5, 0xE0},   {2.5, 0x48}, {2.62, 0xE0}, {2.62, 0xC8},  // UP: the extended arrow
        {3.0, 0x01},   {3.3, 0x81},                        // B then START: one Esc down, one up
    };
    ASSERT_EQ(rec.keys.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(rec.keys[i].first, want[i].first, 0.0021) << i;
        EXPECT_EQ(rec.keys[i].second, want[i].second) << i;
    }
    EXPECT_EQ(key_state(*shared)[0x1C], 0);
    EXPECT_TRUE(rec.lines.empty());
}

// The keyboard's driving keys in controller mode, without a controller.
TEST(InputThread, KeyboardAloneInControllerMode) {
    for (bool controller_mode : {false, true}) {
        InputThreadConfig config;
        config.controller_mode = controller_mode;
        config.driving_keys = {0x48, 0x50, 0x4B, 0x4D, 0x1E, 0x2C};
        Recorder rec;
        FakePort port;
        auto shared = std::make_shared<InputShared>();
        PollLoop loop(config, rec.callbacks(), shared, port, 0);
        loop.cycle(0);
        key_event(*shared, 0xE0);
        key_event(*shared, 0x4B);  // left held
        key_event(*shared, 0x48);  // accelerate held
        loop.cycle(2'000'000);
        loop.cycle(4'000'000);
        if (controller_mode) {
            ASSERT_EQ(rec.reports.size(), 2u);
            EXPECT_EQ(rec.reports[1], (std::pair{JoystickReport{{-1023, 1023, 0, 0}, 0}, true}));
        } else {
            ASSERT_EQ(rec.reports.size(), 1u);  // one all-zero report, absent
            EXPECT_EQ(rec.reports[0], (std::pair{JoystickReport{}, false}));
        }
    }
}

// The controller slot: found in slot 2 (logged as 3), lost, searched again at most once a second.
TEST(InputThread, ControllerSlotComesAndGoes) {
    InputThreadConfig config;
    Recorder rec;
    FakePort port;
    auto shared = std::make_shared<InputShared>();
    PollLoop loop(config, rec.callbacks(), shared, port, 0);
    port.pads[2] = PadState{};
    port.pads[2]->lx = 32767;
    loop.cycle(0);
    ASSERT_EQ(rec.lines, (std::vector<std::string>{"controller 3 connected"}));
    EXPECT_EQ(rec.reports.back().second, true);
    EXPECT_EQ(rec.reports.back().first.axes[0], 1023);
    port.pads[2].reset();
    loop.cycle(2'000'000);
    EXPECT_EQ(rec.lines.back(), "controller 3 disconnected");
    EXPECT_EQ(rec.reports.back(), (std::pair{JoystickReport{}, false}));
    port.pads[0] = PadState{};
    loop.cycle(500'000'000);  // the last search was at 0 s: none yet
    EXPECT_EQ(rec.lines.size(), 2u);
    loop.cycle(1'000'000'000);
    EXPECT_EQ(rec.lines.back(), "controller 1 connected");
}

}  // namespace
}  // namespace qv::input
