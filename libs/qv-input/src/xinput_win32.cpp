// XInput 1.4 controllers and the foreground test of the rumble output.
#include <windows.h>

#include <xinput.h>

#include "controllers.hpp"

namespace qv::input {

namespace {

// Each call goes straight to XInput, with the slot as the XInput user index.
class XInputControllers final : public ControllerPort {
public:
    std::optional<PadState> read(uint32_t slot) override {
        XINPUT_STATE state{};
        // Any result other than ERROR_SUCCESS, such as an empty slot, reads as no pad.
        if (XInputGetState(slot, &state) != ERROR_SUCCESS) return std::nullopt;
        const XINPUT_GAMEPAD& g = state.Gamepad;
        return PadState{g.wButtons, g.sThumbLX, g.sThumbLY, g.sThumbRX, g.sThumbRY, g.bLeftTrigger, g.bRightTrigger};
    }
    uint32_t vibrate(uint32_t slot, uint16_t low, uint16_t high) override {
        XINPUT_VIBRATION v{low, high};
        // The XInput result is returned unchanged, for the caller to log.
        return XInputSetState(slot, &v);
    }
    bool in_foreground() override {
        const HWND window = GetForegroundWindow();
        // Having no foreground window counts as being in the background.
        if (window == nullptr) return false;
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        return process == GetCurrentProcessId();
    }
};

}  // namespace

ControllerPort& system_controllers() {
    // One port for the whole process, built on the first call.
    static XInputControllers port;
    return port;
}

}  // namespace qv::input
