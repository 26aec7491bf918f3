// The native dynamics in the running game: the hook that skips the game's own drawing of its
// scene instances while the native renderer draws the scene, the dynamics check's hook
// (QV_DYN_CHECK), the writer of game memory the reflection accumulators use, the pass's
// switches, and the two services the native renderer's runtime calls: the model set of a built
// scene and the dynamic pass of one view.
//
// Everything here runs on the "guest" thread. The check's state is process-wide behind its own
// mutex (taken alone).
#pragma once

#include <cstdint>
#include <span>

#include "guest/hooks.hpp"
#include "pass.hpp"
#include "scene.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::dynamics {

inline constexpr uint32_t kLinkSceneInstances = 0x81FBC;
inline constexpr uint32_t kLinkAfterTransform = 0x78E62;

// Game memory as the pass writes it: only bytes that all lie in committed, writable pages.
class MachineWriter final : public GuestWriter {
public:
    bool write(uint32_t address, std::span<const std::byte> bytes) override;
};

// The pass's switches from the environment and the options (read once per run of a view).
PassOptions pass_options();

// At game start, after the native renderer's set-up: the hook "scene instances (native
// renderer)" (a failure costs only this feature: WARN "native dynamics: the game's scene
// instances cannot be skipped ({})"), the native renderer's services, and with QV_DYN_CHECK the
// hook "dynamics check: after transform". Never fails.
void install(runtime::Machine& machine);

// The hook handlers.
void on_scene_instances(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) noexcept;
void on_after_transform(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) noexcept;

// The services: the scene's model set into the Machine's native state (none with
// QV_NATIVE_DYNAMICS "0"), and one view's dynamic pass (five empty lists without a model set).
void build_models(runtime::Machine& machine, const scene::ExtractedScene& extracted, bool menu);
DynamicsFrame run_dynamics(runtime::Machine& machine, const DynamicsView& view);

}  // namespace qv::dynamics
