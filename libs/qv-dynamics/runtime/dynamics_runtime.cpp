/*
 * Connects the native dynamics to the running game. install stores the build_models and
 * run_dynamics services in the Machine's native state and hooks the game's scene-instance routine;
 * when the environment sets a dynamics check, it also hooks a point after the transform. For each
 * scene build_models must run before run_dynamics, because without a model set the pass returns an
 * empty frame. run_dynamics reads the pass's switches from the environment on every call and gives
 * the pass a MachineWriter, plus the process-wide check states only when their checks are
 * configured.
 */
#include "dynamics_runtime.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "lod.hpp"
#include "native_runtime.hpp"
#include "runtime_view.hpp"

namespace qv::dynamics {
namespace {

// The checks' states, process-wide (each behind its own mutex).
DynCheck g_check;
// Shared across calls of run_dynamics; the after-transform hook feeds g_check, and install resets
// it.
InterpCheck g_interp;

// The check's frame becomes the range's start and its object the end; a missing object gives the
// largest uint64, so the range never ends.
std::optional<FrameRange> range_of(const std::optional<env::DynCheck>& c) {
    if (!c) return std::nullopt;
    return FrameRange{c->frame, c->object.value_or(std::numeric_limits<uint64_t>::max())};
}

// Frame 0 while the machine has no glide state.
uint64_t game_frame(const runtime::Machine& machine) { return machine.glide ? machine.glide->frame_counter : 0; }

}  // namespace

// Every page in the span is checked before any byte is copied, so a refused write leaves memory
// unchanged.
bool MachineWriter::write(uint32_t address, std::span<const std::byte> bytes) {
    if (bytes.empty()) return true;
    // The end is computed in 64 bits: 32 bytes at 0xFFFFFFF0 give 0x100000010, which is refused
    // instead of wrapping to low addresses.
    const uint64_t end = uint64_t{address} + bytes.size();
    if (end > 0x100000000ull) return false;
    for (uint64_t at = address; at < end;) {
        const auto region = platform::query(static_cast<uint32_t>(at));
        // A region ending at or before at would stop the walk from advancing, so it also refuses
        // the write.
        if (!region || !region->writable() || region->end() <= at) return false;
        at = region->end();
    }
    // A single copy over the whole span, made once every region across it has proved writable.
    std::memcpy(mem::guest_ptr<void>(address), bytes.data(), bytes.size());
    return true;
}

// Reads the environment afresh on each call; an open end of the smoke log range becomes the
// largest uint64.
PassOptions pass_options() {
    PassOptions o;
    o.check = range_of(env::dyn_check());
    o.interp_check = range_of(env::dyn_interp_check());
    o.info = env::dyn_info();
    const auto smoke = env::smoke();
    o.smoke_order = smoke.ordering;
    o.smoke_dissolve = smoke.dissolving;
    o.smoke_hide = smoke.hidden;
    o.hide_slots = env::dyn_hide();
    o.object_extents = env::dyn_test().on;
    o.vis_fades = env::native_dyn_vis();
    o.vis_log = env::native_vis_log();
    o.vis_probe = env::dyn_vis_probe();
    o.probe = env::dyn_probe();
    o.probe_box = env::dyn_probe_box();
    if (const auto log = env::smoke_log()) {
        o.smoke_log = std::pair{log->first, log->end.value_or(std::numeric_limits<uint64_t>::max())};
    }
    o.highest_detail = lod::highest_detail();
    o.widescreen_extension = glide::widescreen_extension();
    return o;
}

// The services are set before the hooks, and a failed hook only logs, so install returns normally
// in every case.
void install(runtime::Machine& machine) {
    auto& n = frame::native_state(machine);
    n.build_models = &build_models;
    n.run_dynamics = &run_dynamics;
    if (auto r = hooks::install_hook(machine, "scene instances (native renderer)", kLinkSceneInstances,
                                     &on_scene_instances);
        !r && log::enabled(log::Warn)) {
        log::write(log::Warn, fmt::format("native dynamics: the game's scene instances cannot be skipped ({})", r.error()));
    }
    // With no check configured, neither g_check nor the second hook is touched.
    const auto check = range_of(env::dyn_check());
    if (!check) return;
    // Reset before the hook is installed, so no check state from an earlier install carries over.
    g_check.reset();
    if (auto r = hooks::install_hook(machine, "dynamics check: after transform", kLinkAfterTransform, &on_after_transform);
        !r) {
        if (log::enabled(log::Warn)) log::write(log::Warn, fmt::format("dynamics check: {}", r.error()));
    } else if (log::enabled(log::Info)) {
        log::write(log::Info, fmt::format("dynamics check (QV_DYN_CHECK): game frames {}..{}", check->first, check->last));
    }
}

// Return(0) makes the game's routine return 0 instead of running. The choice depends on the
// drawable scene, whether a model set was built and whether a check is configured.
void on_scene_instances(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                        uint32_t context) noexcept {
    const bool has_models = machine.native && machine.native->models.has_value();
    if (skip_scene_instances(frame::scene_drawable(machine), has_models, env::dyn_check().has_value())) {
        action = hooks::HookAction::Return(0);
    } else {
        action = hooks::HookAction::Continue(context);
    }
}

void on_after_transform(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                        uint32_t context) noexcept {
    // Set first, so the game continues even when the check throws.
    action = hooks::HookAction::Continue(context);
    try {
        // The environment is read on every call; with no check configured the hook only continues.
        const auto range = range_of(env::dyn_check());
        if (!range) return;
        const runtime_view::MachineView view(machine);
        runtime_view::RuntimeLog log;
        const ModelSet* set = machine.native && machine.native->models ? &*machine.native->models : nullptr;
        // set is null when no model set has been built.
        check_after_transform(g_check, set, view, CheckCall{*range, game_frame(machine), interp::drawing_between()}, log);
    } catch (const std::exception& e) {
        if (log::enabled(log::Error)) log::write(log::Error, fmt::format("dynamics check: {}", e.what()));
    }
}

// The previous model set is cleared first, so a disabled feature or a build that throws leaves no
// set behind.
void build_models(runtime::Machine& machine, const scene::ExtractedScene& extracted, bool menu) {
    auto& n = frame::native_state(machine);
    n.models.reset();
    if (!env::native_dynamics()) return;
    const runtime_view::MachineView view(machine);
    runtime_view::RuntimeLog log;
    n.models = build_model_set(view, extracted, BuildOptions{!menu, env::dyn_info()}, log);
}

// Returns an empty frame when build_models has produced no set.
DynamicsFrame run_dynamics(runtime::Machine& machine, const DynamicsView& view) {
    auto& n = frame::native_state(machine);
    if (!n.models) return {};
    const runtime_view::MachineView memory(machine);
    runtime_view::RuntimeLog log;
    MachineWriter writer;
    const PassOptions options = pass_options();
    // Each check state reaches the pass only when pass_options has configured that check.
    PassGame game{memory, &writer, game_frame(machine), machine.glide != nullptr, log,
                  options.check ? &g_check : nullptr, options.interp_check ? &g_interp : nullptr};
    return run_view(n.models, game, options, view);
}

}  // namespace qv::dynamics
