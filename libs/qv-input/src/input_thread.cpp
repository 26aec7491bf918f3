/*
 * Runs one cycle of the controller input loop. key_event and key_state keep the shared held-key
 * table under its mutex. PollLoop::cycle gets a pad from the script, the remembered slot or a
 * search limited to once a second. It copies the mapping under its lock, maps pad and keys to a
 * JoystickReport and drives rumble. It reports the joystick only when the report or presence
 * changed, and turns tap bindings and menu buttons into key codes sent through the callbacks.
 * spawn starts a detached thread that builds one PollLoop and calls cycle in an endless loop, 2 ms
 * apart.
 */
#include "input_thread.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qv::input {

void key_event(InputShared& shared, uint8_t code) {
    // 0xE0 is ignored. Bit 7 marks a release, and the low seven bits index the 128 flags, so 0x9E
    // clears the flag that 0x1E set.
    if (code == 0xE0) return;
    const std::lock_guard lock(shared.mutex);
    shared.keys[code & 0x7F] = (code & 0x80) ? 0 : 1;
}

KeyFlags key_state(InputShared& shared) {
    const std::lock_guard lock(shared.mutex);
    return shared.keys;
}

std::optional<uint32_t> first_connected_pad(ControllerPort& port) {
    // Slots 0 to 3 are tried in order, and the first one that returns a state wins.
    for (uint32_t slot = 0; slot < 4; ++slot) {
        if (port.read(slot)) return slot;
    }
    return std::nullopt;
}

PollLoop::PollLoop(InputThreadConfig config, InputCallbacks callbacks, std::shared_ptr<InputShared> shared,
                   ControllerPort& port, uint64_t start_ns)
    : config_(std::move(config)), callbacks_(std::move(callbacks)), shared_(std::move(shared)), port_(port),
      start_ns_(start_ns) {
    rumble_.controller_mode = config_.rumble_controller_mode;
}

void PollLoop::send_key(uint8_t code) const {
    if (callbacks_.key) callbacks_.key(code);
}

std::optional<PadState> PollLoop::read_pad(uint64_t now_ns) {
    if (config_.pad_script) {
        // A clock reading before the start counts as time 0.
        const uint64_t since = now_ns >= start_ns_ ? now_ns - start_ns_ : 0;
        // Whole seconds and the remainder are converted separately, so 2'500'000'000 ns becomes 2
        // + 0.5 = 2.5 s.
        const double t = static_cast<double>(since / 1'000'000'000) + static_cast<double>(since % 1'000'000'000) / 1e9;
        return pad_script_state_at(*config_.pad_script, t);
    }
    // If the remembered slot fails, a disconnect is logged with a 1-based number and the slot is
    // cleared. The same cycle then goes on to the search below.
    if (slot_) {
        if (auto pad = port_.read(*slot_)) return pad;
        if (callbacks_.log) callbacks_.log(fmt::format("controller {} disconnected", *slot_ + 1));
        slot_.reset();
    }
    // Searches are at most one second apart. The time is stored even when the search finds
    // nothing.
    if (last_search_ns_ && now_ns - *last_search_ns_ < 1'000'000'000) return std::nullopt;
    last_search_ns_ = now_ns;
    const auto found = first_connected_pad(port_);
    if (!found) return std::nullopt;
    if (callbacks_.log) callbacks_.log(fmt::format("controller {} connected", *found + 1));
    slot_ = found;
    // The found slot is read again here, because first_connected_pad returns only the slot number.
    return port_.read(*found);
}

void PollLoop::cycle(uint64_t now_ns) {
    const auto read = read_pad(now_ns);
    // With no pad, a neutral PadState is mapped, so the axes center and the buttons release.
    const PadState pad = read.value_or(PadState{});
    const KeyFlags keys = key_state(*shared_);
    PadMapping mapping;
    {
        const std::lock_guard lock(config_.mapping->mutex);
        mapping = config_.mapping->mapping;
    }
    const JoystickReport report = map_to_joystick(
        mapping, pad, config_.controller_mode ? std::optional<DrivingKeys>(config_.driving_keys) : std::nullopt, keys);

    // Under a pad script, rumble gets connected = false, whatever slot_ holds.
    const bool connected = slot_.has_value() && !config_.pad_script;
    rumble::apply(rumble_, now_ns, connected, slot_.value_or(0), mapping.vibration, port_);

    const bool present = read.has_value() || config_.controller_mode;
    // Sends only when the report or presence changed. The first cycle always sends, because
    // last_sent_ starts empty.
    if (!last_sent_ || last_sent_->first != report || last_sent_->second != present) {
        if (callbacks_.joystick) callbacks_.joystick(report, present);
        last_sent_ = {report, present};
    }

    const std::vector<PadBinding>* taps[] = {&mapping.camera, &mapping.mirror, &mapping.autopilot};
    const uint8_t tap_codes[] = {kCameraTap, kMirrorTap, kAutopilotTap};
    // A tap counts as pressed at 0.5 or more, and its key is sent only on the cycle it goes from
    // released to pressed. An empty list never presses.
    for (size_t i = 0; i < 3; ++i) {
        const bool pressed =
            !taps[i]->empty() && eval_bindings(*taps[i], pad, mapping.steer_dead_zone, mapping.trigger_dead_zone) >= 0.5f;
        if (pressed && !tap_pressed_[i]) send_key(tap_codes[i]);
        tap_pressed_[i] = pressed;
    }

    if (!config_.menu_buttons) return;
    for (const MenuButton& row : kMenuButtons) {
        bool down = false;
        // Rows sharing a code count as one key. For example, B and Start both use 0x01, so the key
        // is down while either is held. The second row sees no change and sends nothing more.
        for (const MenuButton& other : kMenuButtons) {
            if (other.code == row.code && (pad.buttons & other.mask)) down = true;
        }
        bool& held = menu_held_[row.code];
        if (down == held) continue;
        held = down;
        // Extended rows send 0xE0 to the filter before the code. Only the code goes to key_event,
        // which would ignore 0xE0 anyway.
        if (row.extended) send_key(0xE0);
        const uint8_t code = down ? row.code : static_cast<uint8_t>(row.code | 0x80);
        send_key(code);
        // Recording the menu key in the shared table lets key_state and the driving-key mapping
        // see it as held.
        key_event(*shared_, code);
    }
}

std::shared_ptr<InputShared> spawn(InputThreadConfig config, InputCallbacks callbacks,
                                   std::function<void()> thread_setup, std::function<void(uint64_t ns)> wait) {
    auto shared = std::make_shared<InputShared>();
    // Thread creation can throw std::system_error. That case prints a message and aborts instead
    // of returning without an input thread.
    try {
        std::thread([config = std::move(config), callbacks = std::move(callbacks), shared,
                     setup = std::move(thread_setup), wait = std::move(wait)]() mutable {
            if (setup) setup();
            // The loop and its start time are created on the new thread, after `setup` has run.
            PollLoop loop(std::move(config), std::move(callbacks), shared, system_controllers(), rumble::monotonic_ns());
            for (;;) {
                loop.cycle(rumble::monotonic_ns());
                if (wait) {
                    // 2'000'000 ns is the same 2 ms pause as the fallback sleep.
                    wait(2'000'000);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }).detach();
    } catch (...) {
        std::fputs("input thread: cannot be started\n", stderr);
        std::abort();
    }
    return shared;
}

}  // namespace qv::input
