#include "game_installer.hpp"

#include "checks_runtime.hpp"
#include "diagnostics_runtime.hpp"
#include "dynamics_runtime.hpp"
#include "glide/depth.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "glide/pacing.hpp"
#include "glide/subpixel.hpp"
#include "glide/ui2d.hpp"
#include "guest/env.hpp"
#include "guest/installer.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "native_runtime.hpp"
#include "patches_runtime.hpp"
#include "polycheck_runtime.hpp"
#include "runtime_view.hpp"
#include "sound/joystick.hpp"
#include "sound/sos_digi.hpp"

namespace qv::runtime {

std::expected<void, std::string> install_game_patches(Machine& machine) {
    // 1. The start-up code that set up the DOS/4GW environment.
    if (auto r = install_cstart(machine); !r) return r;
    // 2. The Glide imports.
    if (auto r = glide::bind(machine, glide::kStubLink, glide::kNameTableLink, glide::kImportCount,
                             glide::kLoaderLink);
        !r) {
        return r;
    }
    // 3. The HMI timer service.
    if (auto r = install_hmi_timer(machine); !r) return r;
    // 4. The installers of the other subsystems that work on the game's code, in the order of
    // the subsystems: the HMI SOS digital audio, the view set-up hook, the depth tags and
    // sub-pixel vertices of the game's model drawing, the transforms check
    // (QV_TRANSFORMS_CHECK), the detail level, the load trace (QV_TRACE_LOADS), the camera
    // pointer, the native renderer's "visibility lists" hook, the 2D pictures, the world
    // export's verification hook and per-frame step (QV_DUMP_WORLD), the polygon check
    // (QV_POLY_CHECK).
    if (auto r = sos_digi::install(machine); !r) return r;
    if (auto r = widescreen::install(machine); !r) return r;
    if (auto r = depth::install(machine); !r) return r;
    if (auto r = subpixel::install(machine); !r) return r;
    if (auto r = transforms::install_check(machine); !r) return r;
    if (auto r = lod::install(machine); !r) return r;
    diagnostics_runtime::install_load_trace(machine);
    locate_camera_pointer(machine);
    if (auto r = visibility::install_hook(machine); !r) return r;
    if (auto r = ui2d::install(machine); !r) return r;
    if (auto r = diagnostics_runtime::install_verify_hook(machine); !r) return r;
    if (auto r = polycheck_runtime::install_poly_check(machine); !r) return r;
    // 5. The draw distance (QV_DRAW_DISTANCE, else the run's percentage).
    if (auto r = view::install_draw_distance(machine, machine.options.draw_distance_percent); !r) return r;
    // 6. Unlocked content; the autopilot's and race conditions' per-frame steps.
    if (auto r = unlock::install(machine, machine.options.unlock_all); !r) return r;
    autopilot::install(machine);
    // 7. The in-between frames' switch and frame-rate limit from the run's options.
    interp::set_enabled(machine.options.interpolate ? 1 : 0);
    interp::set_fps_cap(machine.options.fps_cap);
    // 8. The frame hooks: HUD, frame end, frame start.
    if (auto r = pacing::install_frame_hooks(machine); !r) return r;
    // 9. The native renderer's set-up (it cannot fail): first the texture dump and checks
    // (QV_DUMP_TEXTURES), its own hooks, then the services above it in their order: the native
    // dynamics (with the dynamics check, QV_DYN_CHECK), the extraction check (QV_EXTRACT_CHECK)
    // and the near-geometry check (QV_NEAR_CHECK). Then the sampler (QV_SAMPLE), which hooks
    // nothing, and QV_TICKS.
    frame::install_native_renderer(
        machine, {&dynamics::install, &polycheck_runtime::install_extract_check, &nearcheck::install_check});
    diagnostics_runtime::install_sampler(machine);
    pacing::read_ticks_env();
    // 10-11. The frame wait: patch "frame pacing", its byte located, the menu and race frame
    // timers.
    if (auto r = pacing::install_frame_timers(machine); !r) return r;
    // 12. In deterministic mode, the game's wait for its timer.
    if (auto r = install_tick_wait(machine); !r) return r;
    // 13. The game's joystick routines (unless QV_NO_JOYSTICK).
    if (auto r = joystick::install(machine); !r) return r;
    // 14. The observer of the game's input mapper (QV_OBSERVE_INPUT).
    if (auto r = joystick::install_observer(machine); !r) return r;

    // 15. The observers of QV_OBSERVE (after the joystick and input hooks, before the HMI
    // observers); their failures do not end the installation.
    if (auto observe = env::read("QV_OBSERVE")) install_observers(machine, *observe);

    // 16. The observers of the HMI library (QV_OBSERVE_HMI).
    install_hmi_observers(machine);

    // 17-20. The segment sites and the code that segment translation must leave alone (the
    // widescreen constants and the detail-level sites, rewritten while the game runs).
    if (auto r = install_segment_sites(machine, widescreen::protected_ranges(machine)); !r) return r;
    // With the segment sites: the game's other FS/GS accesses and loads and its INT 29h-2Eh,
    // which must not run natively in the host process.
    return install_host_hazard_sites(machine);
}

}  // namespace qv::runtime

namespace qv::installer {

// Still to be filled in from the game: each release's SHA-256 and the expected bytes at every
// hook and segment site (empty here, so the rows match nothing), and the byte that scrambles the
// names in its DAT archives, `dat::kNameScramble` (libs/qv-disc/src/dat.hpp), a placeholder.
std::vector<runtime::SupportedBuild> release_builds() {
    return {
        {"Brakmoor CD release (START0\\TOMBRIX.EXE)", "", &runtime::install_game_patches, {}, {}},
        {"Brakmoor DOS release installed without the CD (TOMBRIX.EXE)", "", &runtime::install_game_patches, {}, {}},
    };
}

size_t register_release_builds() {
    size_t added = 0;
    for (auto& row : release_builds()) {
        if (row.sha256.empty()) continue;
        if (runtime::add_supported_build(std::move(row))) ++added;
    }
    return added;
}

}  // namespace qv::installer
