// The controllers as the input thread and the rumble output reach them: XInput slots 0 to 3
// and whether the program's window is in front. Windows: XInputGetState, XInputSetState,
// GetForegroundWindow; elsewhere no controller answers.
#pragma once

#include <cstdint>
#include <optional>

#include "input.hpp"

namespace qv::input {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;

class ControllerPort {
public:
    virtual ~ControllerPort() = default;
    // The state of the controller in the slot, or none when it does not answer.
    virtual std::optional<PadState> read(uint32_t slot) = 0;
    // Sets the two motor speeds; the system's return code (0 success).
    virtual uint32_t vibrate(uint32_t slot, uint16_t low, uint16_t high) = 0;
    // Whether the foreground window belongs to this process.
    virtual bool in_foreground() = 0;
};

// The system's controllers.
ControllerPort& system_controllers();

}  // namespace qv::input
