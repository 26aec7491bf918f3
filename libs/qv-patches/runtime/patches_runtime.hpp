// The game patches and options on the running game: the game's image as linkmem::LinkMemory,
// the installers the game installer calls in its order, and the hooks they install.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "guest/machine.hpp"
#include "linkmem.hpp"

namespace qv::patches_runtime {

// The loaded game's image at its link addresses.
class MachineImage final : public linkmem::LinkMemory {
public:
    explicit MachineImage(runtime::Machine& machine) : machine_(&machine) {}
    std::optional<uint32_t> host(uint32_t link) const override;
    bool read(uint32_t link, std::span<uint8_t> out) const override;
    bool write(uint32_t link, std::span<const uint8_t> bytes) override;

private:
    std::optional<uint32_t> range(uint32_t link, size_t length) const;
    runtime::Machine* machine_;
};

}  // namespace qv::patches_runtime

namespace qv::widescreen {
// Checks the 84 constants and installs the hook "widescreen set_view"; a hook error is
// returned. A mismatch: one WARN line, the view stays the game's, and only the in-between
// frames' hook "view set-up (interpolation)" goes on the game's view set-up routine.
std::expected<void, std::string> install(runtime::Machine& machine);
// The host ranges segment translation must leave alone: the widescreen points and both
// detail-level sites.
std::vector<std::pair<uint32_t, uint32_t>> protected_ranges(runtime::Machine& machine);
}  // namespace qv::widescreen

namespace qv::lod {
// The hook "game detail level (forced high), race condition" and the distance-level sites.
std::expected<void, std::string> install(runtime::Machine& machine);
}  // namespace qv::lod

namespace qv::view {
// The draw distance for a percentage (QV_DRAW_DISTANCE, else `run_percent`).
std::expected<void, std::string> install_draw_distance(runtime::Machine& machine, uint32_t run_percent);
}  // namespace qv::view

namespace qv::unlock {
// Moves the game's save source to a shadow record and installs "progress save", "championship
// won" and "progress loaded"; holds the values after every buffer swap.
std::expected<void, std::string> install(runtime::Machine& machine, bool unlock);
}  // namespace qv::unlock

namespace qv::autopilot {
// The game patches' per-frame steps, in this order: the autopilot (QV_AUTOPILOT read at the
// first game frame), the race conditions (live switching).
void install(runtime::Machine& machine);
}  // namespace qv::autopilot
