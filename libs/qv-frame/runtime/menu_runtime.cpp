/*
 * Connects the game's menu code to the native renderer. Hooks at the menu frame's start, its
 * objects, its world set-up and its objects' view build or reuse a menu scene and draw the native
 * view over the Glide frame. At frame start a recording opens by turning on Glide capture, and
 * draw_view records each view drawn during it. At the buffer swap, native_drew_menu_frame decides
 * whether the menus present the frame, and present_menu_frames drives a RuntimePresenter that
 * replays the captured calls between recorded views, drawing each from an interpolated camera. All
 * state lives in the NativeMachine from frame::native_state, and every hook body runs through
 * guarded.
 */
#include "menu_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "clock.hpp"
#include "extract.hpp"
#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "menu_probe.hpp"
#include "menu_scene.hpp"
#include "native_runtime.hpp"
#include "runtime_view.hpp"

namespace qv::menus {
namespace {

using runtime_view::MachineView;

// What the probes last logged (process-wide, behind their own lock).
ProbeMemory g_probes;

// Elapsed time from start on the runtime's Clock, in seconds; build_menu_scene multiplies it by
// 1000 for its millisecond figures.
double seconds_since(Time start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// True only when the last built scene is a menu scene and its build completed; a race scene
// (menu_scene false) never counts.
bool menu_ready(const frame::NativeMachine& n) { return n.state.menu_scene && n.state.scene_ready; }

// The Glide frame counter, or 0 before any Glide state exists; it numbers the frames for the
// probes, the logs and the present logic.
uint64_t game_frame(const runtime::Machine& machine) { return machine.glide ? machine.glide->frame_counter : 0; }

// The step count and the fps cap replace PresentOptions' defaults only when non-zero, so a zero
// from the environment keeps the default.
PresentOptions present_options() {
    PresentOptions o;
    if (const uint32_t steps = env::interp_steps(); steps != 0) o.steps = steps;
    if (const uint32_t cap = interp::fps_cap(); cap != 0) o.fps_cap = cap;
    o.probe = env::menu_probe();
    return o;
}

// Pending batched triangles go first, then the frame-buffer writes only when some were made, so
// the backend sees the game's drawing before a clear, replay or native view.
void flush(glide::GlideState& g) {
    glide::flush_batch(g);
    if (g.lfb.written) glide::flush_lfb(g);
}

// The runtime's clock, the Glide replay with the native views and the backend's presents.
class RuntimePresenter final : public MenuPresenter {
public:
    // Holds the machine by reference; the presenter is made for a single present_menu_frames call
    // and lives on its stack.
    explicit RuntimePresenter(runtime::Machine& machine) : machine_(machine) {}
    Time now() override { return Clock::now(); }
    // The platform's high-resolution sleep (the standard library's wakes at the system tick on
    // Windows).
    void sleep_until(Time t) override {
        // The remaining time is taken against one reading of the clock; a deadline already passed
        // returns at once instead of sleeping a zero or negative span.
        const auto now = Clock::now();
        if (t <= now) return;
        // One sleeper per thread, made on its first use and kept for the thread's life.
        static thread_local platform::Sleeper sleeper;
        sleeper.sleep_for(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count()));
    }
    void draw(std::span<const MenuView> previous, std::span<const MenuView> current, size_t count,
              float t) override {
        if (!machine_.glide) return;
        auto& g = *machine_.glide;
        auto& n = frame::native_state(machine_);
        // Each flush empties the batch before the colour clear and again before the depth clear,
        // so no earlier triangle is drawn after either clear.
        flush(g);
        g.backend->clear(glide::current_call(g, 0), 0, 255, 0);
        flush(g);
        g.backend->clear_depth();
        uint32_t from = 0;
        // For recorded view k, the captured calls from the last position up to the view's capture
        // position are replayed, then the native view is drawn over them. std::max keeps the range
        // non-negative: with from 40 and a capture of 30, to stays 40 and the replay is empty.
        for (size_t k = 0; k < count; ++k) {
            const uint32_t to = std::max(from, current[k].capture);
            glide::replay_capture(g, from, to - from);
            from = to;
            // draw_view consumes camera_override, between_flag and between_t itself; they are
            // reset after it anyway, because it returns early without touching them when the scene
            // is not drawable.
            n.camera_override = interpolate_camera(previous[k].camera, current[k].camera, t);
            n.between_flag = 1;
            n.between_t = t;
            n.state.menu_drawn = true;
            n.menu_between = 1;
            std::optional<visibility::ViewRequest> request;
            // Views recorded with a request get an empty one here, so they again take the sky and
            // background and draw every static; views recorded without one are drawn without.
            if (current[k].with_request) request.emplace();
            frame::draw_view(machine_, request);
            n.state.menu_drawn = false;
            n.menu_between = 0;
            n.camera_override.reset();
            n.between_flag = 0;
            n.between_t.reset();
        }
        // After the last recorded view, the rest of the captured frame is replayed from the last
        // position to its end.
        const auto total = static_cast<uint32_t>(g.last_frame.size());
        if (total > from) glide::replay_capture(g, from, total - from);
        flush(g);
    }
    bool wait_ready(double seconds) override {
        // Without Glide state there is no backend to wait on, so the frame counts as not ready.
        if (!machine_.glide) return false;
        // A negative wait is clamped to zero before the conversion to nanoseconds for the backend.
        const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::max(seconds, 0.0)));
        return machine_.glide->backend->wait_ready(timeout);
    }
    void end_frame() override {
        if (machine_.glide) machine_.glide->backend->end_frame(0);
    }

private:
    runtime::Machine& machine_;
};

// Runs a hook's body; nothing may unwind into the game's code.
template <typename Body>
void guarded(const char* what, Body&& body) noexcept {
    // A std::exception is logged with the hook's name and swallowed, and the hook's action stays
    // as set before the body ran.
    try {
        body();
    } catch (const std::exception& e) {
        if (log::enabled(log::Error)) log::write(log::Error, fmt::format("native menus: {}: {}", what, e.what()));
    }
}

void probe(runtime::Machine& machine, const hooks::HookRegs& regs, uint32_t site, bool frame) {
    // The probes run only with the menu-probe switch. The calls probe runs at every site; the
    // frame probe, which also takes the view margin, runs only for the objects (site 0) and world
    // (site 1) hooks.
    if (!env::menu_probe()) return;
    const MachineView view(machine);
    runtime_view::RuntimeLog log;
    const ProbeRegisters r{regs.eax, regs.site_esp()};
    probe_calls(g_probes, view, r, site, game_frame(machine), log);
    if (frame) probe_frame(g_probes, view, r, game_frame(machine), machine.view_margin, log);
}

}  // namespace

void install(runtime::Machine& machine) {
    struct Site {
        const char* name;
        uint32_t link;
        hooks::HookHandler handler;
    };
    // The sites are installed in this order, and the loop stops at the first that fails. Sites
    // before it stay hooked; those after it are never installed.
    std::vector<Site> sites{{"menu objects (native renderer)", kLinkMenuObjects, &on_menu_objects},
                            {"menu objects view (native renderer)", kLinkMenuObjectsView, &on_menu_objects_view},
                            {"menu world (native renderer)", kLinkMenuWorld, &on_menu_world},
                            {"menu frame start (native renderer)", kLinkMenuFrameStart, &on_menu_frame_start}};
    if (env::menu_probe()) {
        sites.push_back({"view camera (probe)", kLinkViewCameraProbe, &on_view_camera_probe});
        sites.push_back({"draw world (probe)", kLinkDrawWorldProbe, &on_draw_world_probe});
    }
    for (const auto& s : sites) {
        if (auto r = hooks::install_hook(machine, s.name, s.link, s.handler); !r) {
            if (log::enabled(log::Warn)) {
                log::write(log::Warn, fmt::format("native renderer: the menus' 3D scenes stay on the Glide path ({})",
                                                  r.error()));
            }
            break;
        }
    }
    // The swap services are set even when a hook failed: with nothing recorded, the swap callback
    // reports that the menus did not draw the frame. An exception leaves due false.
    machine.native_menu_swap = [](runtime::Machine& m) {
        bool due = false;
        guarded("buffer swap", [&] { due = native_drew_menu_frame(m); });
        return due;
    };
    machine.native_menu_present = [](runtime::Machine& m) {
        guarded("present", [&] { present_menu_frames(m); });
    };
}

void on_menu_frame_start(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                         uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    guarded("menu frame start", [&] {
        auto& n = frame::native_state(machine);
        auto& m = n.menus;
        // The start time is taken once and kept while set.
        if (!m.frame_start) m.frame_start = Clock::now();
        // Recording opens only with interpolation on, the native renderer on, a menu scene ready,
        // no recording already open and Glide state present. The flush first keeps earlier calls
        // out of the capture.
        if (interp::enabled() && frame::native_renderer_on() && menu_ready(n) && !m.recording && machine.glide) {
            flush(*machine.glide);
            machine.glide->capture = 1;
            m.recording = true;
        }
    });
}

void on_menu_objects(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                     uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    guarded("menu objects", [&] {
        probe(machine, regs, 0, true);
        // Variant 0 builds the objects' scene.
        build_menu_scene(machine, 0);
    });
}

void on_menu_world(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    guarded("menu world", [&] {
        const MachineView view(machine);
        // The caller's return address on top of the game's stack tells where the world routine was
        // reached from. From this site there is no menu scene, so menu_drawn is cleared and no
        // build is attempted or remembered.
        if (return_address(view, regs.site_esp()) == kLinkWorldWithoutScene) {
            frame::native_state(machine).state.menu_drawn = false;
            return;
        }
        probe(machine, regs, 1, true);
        build_menu_scene(machine, 1);
    });
}

void on_menu_objects_view(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                          uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    guarded("menu objects view", [&] {
        const auto& n = frame::native_state(machine);
        // Draws without a request only when this frame's build or reuse marked the menu scene
        // drawn.
        if (menu_ready(n) && n.state.menu_drawn && machine.glide) frame::draw_view(machine, std::nullopt);
    });
}

void on_view_camera_probe(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                          uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    // Site 2: the calls probe only.
    guarded("probe", [&] { probe(machine, regs, 2, false); });
}

void on_draw_world_probe(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                         uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    // Site 3: the calls probe only.
    guarded("probe", [&] { probe(machine, regs, 3, false); });
}

void build_menu_scene(runtime::Machine& machine, uint32_t variant) {
    auto& n = frame::native_state(machine);
    // During a race the menu hooks leave the scene state untouched.
    if (n.state.race) return;
    // Cleared first, so every early return below leaves this frame to the Glide path.
    n.state.menu_drawn = false;
    if (!frame::native_renderer_on() || !machine.glide || n.state.unavailable) return;
    const MachineView view(machine);
    runtime_view::RuntimeLog log;
    // The identity is computed from the variant and the texture memory. decide_scene maps it to
    // Reuse (marks this frame drawn), Skip (nothing this frame) or a new build.
    const uint64_t identity = menu_identity(view, variant, std::span<const uint8_t>(machine.glide->tmu.image));
    switch (decide_scene(n.menus, identity, menu_ready(n))) {
        case SceneDecision::Reuse: n.state.menu_drawn = true; return;
        case SceneDecision::Skip: return;
        case SceneDecision::Build: break;
    }
    // The previous scene, its models and its identity are dropped before extracting, so a failed
    // build leaves nothing drawable.
    n.state.scene_ready = false;
    n.state.menu_scene = false;
    n.models.reset();
    n.state.identity = {};
    n.state.tried = false;

    const auto start = Clock::now();
    extract::BuildOptions options;
    options.texture_memory = std::span<const uint8_t>(machine.glide->tmu.image);
    auto extracted = extract::build_scene(view, static_cast<extract::ExtractMode>(variant), options, log);
    bool ok = false;
    // A sky value of 2 marks an extraction that could not read the menu's models; that build
    // counts as failed.
    if (extracted.sky == 2) {
        if (log.enabled(sink::Info)) {
            log.write(sink::Info, "native renderer: no scene for this menu (its models cannot be read); the Glide path "
                                  "draws it");
        }
    } else {
        // Menu statics are all marked ungrounded. The extraction's lookup state is dropped except
        // the material routine kinds, as for a race.
        for (auto& meta : extracted.static_metas) meta.grounded = 0;
        auto routines = std::move(extracted.state.material_routines);
        extracted.state = {};
        extracted.state.material_routines = std::move(routines);
        ok = frame::build_scene(machine, std::move(extracted), seconds_since(start) * 1000.0, true);
    }
    // The outcome is stored against the identity, so a failed menu is not tried again while its
    // identity stays the same.
    scene_built(n.menus, ok);
    n.state.menu_drawn = ok;
    if (log.enabled(sink::Debug)) {
        log.write(sink::Debug, fmt::format("native menus: scene for game frame {} ready after {:.1f} ms",
                                           game_frame(machine), seconds_since(start) * 1000.0));
    }
}

bool native_drew_menu_frame(runtime::Machine& machine) {
    auto& n = frame::native_state(machine);
    runtime_view::RuntimeLog log;
    return menus::native_drew_menu_frame(n.menus, interp::enabled(), menu_ready(n), game_frame(machine),
                                         present_options(), Clock::now(), log);
}

void present_menu_frames(runtime::Machine& machine) {
    auto& n = frame::native_state(machine);
    runtime_view::RuntimeLog log;
    RuntimePresenter presenter(machine);
    menus::present_menu_frames(n.menus, game_frame(machine), presenter, present_options(), log);
}

}  // namespace qv::menus
