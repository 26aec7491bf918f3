#include "controllers.hpp"

#ifndef _WIN32
namespace qv::input {

namespace {
// No controllers outside Windows: nothing answers, and the program counts as in front.
class NoControllers final : public ControllerPort {
public:
    std::optional<PadState> read(uint32_t) override { return std::nullopt; }
    uint32_t vibrate(uint32_t, uint16_t, uint16_t) override { return kErrorDeviceNotConnected; }
    bool in_foreground() override { return true; }
};
}  // namespace

ControllerPort& system_controllers() {
    static NoControllers port;
    return port;
}

}  // namespace qv::input
#endif
