/*
 * Hands the player's car to the game's computer driver by zeroing that car's control pointer in
 * the link image, and writes the saved pointer back when turned off. apply runs once per frame
 * with a caller-owned AutopilotState. The process-wide flag behind set_enabled, is_enabled and
 * toggle is a relaxed atomic.
 */
#include "autopilot.hpp"

#include <atomic>

#include <fmt/format.h>

namespace qv::autopilot {

namespace {
std::atomic<bool> g_on{false};
}

bool env_turns_on(std::optional<std::string_view> value) { return value && *value != "0"; }

std::optional<std::string> apply(linkmem::LinkMemory& image, AutopilotState& state, bool on) {
    const auto car = image.u32(kPlayerCar);
    if (!car || *car > 7) return std::nullopt;
    const uint32_t slot = kCars + kCarStride * *car + kControlPointer;
    const auto pointer = image.u32(slot);
    const auto controls = image.host(kPlayerControls);
    if (!pointer || !controls) return std::nullopt;
    if (on) {
        // A slot that no longer holds the address of the player's controls is left alone, so later
        // frames do not overwrite the saved pointer.
        if (*pointer != *controls) return std::nullopt;
        state.active = true;
        state.slot = slot;
        state.saved = *pointer;
        image.put_u32(slot, 0);
        if (state.announced) return std::nullopt;
        state.announced = true;
        return fmt::format("autopilot: on (car {})", *car);
    }
    if (!state.active) return std::nullopt;
    state.active = false;
    // Only a slot still zero and still the one cleared is restored; a new race with another car
    // index keeps its own value.
    if (*pointer == 0 && slot == state.slot) image.put_u32(slot, state.saved);
    state.announced = false;
    return "autopilot: off";
}

void set_enabled(bool on) { g_on.store(on, std::memory_order_relaxed); }
bool is_enabled() { return g_on.load(std::memory_order_relaxed); }
bool toggle() {
    bool was = g_on.load(std::memory_order_relaxed);
    // On failure the exchange reloads was and retries, so a concurrent store is never lost between
    // the load and the flip.
    while (!g_on.compare_exchange_weak(was, !was, std::memory_order_relaxed)) {
    }
    return !was;
}

}  // namespace qv::autopilot
