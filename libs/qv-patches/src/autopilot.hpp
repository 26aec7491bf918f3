// The autopilot: the game's computer driver drives the player's car while the car's control
// pointer is cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linkmem.hpp"

namespace qv::autopilot {

inline constexpr uint32_t kPlayerCar = 0x1436D4;  // u32; above 7: no car
inline constexpr uint32_t kCars = 0x1296C8;       // 0xCC8 bytes each
inline constexpr uint32_t kCarStride = 0xCC8;
inline constexpr uint32_t kControlPointer = 0xB4;
inline constexpr uint32_t kPlayerControls = 0x139BD0;

struct AutopilotState {
    bool active = false;     // the autopilot holds a car
    uint32_t slot = 0;       // link address of the control pointer it cleared
    uint32_t saved = 0;      // the pointer it cleared
    bool announced = false;  // "on" was logged
};

// QV_AUTOPILOT, following the program's switches: set to anything but exactly "0" turns the
// autopilot on at the first game frame; "0" and unset leave it as the application set it.
bool env_turns_on(std::optional<std::string_view> value);

// One game frame: hands the player's car over or gives it back. Returns the INFO text.
std::optional<std::string> apply(linkmem::LinkMemory& image, AutopilotState& state, bool on);

void set_enabled(bool on);
bool is_enabled();
// Inverts the flag; returns the new value.
bool toggle();

}  // namespace qv::autopilot
