// The native renderer in the running game: its switch, its installation (the sky hook and the
// per-frame services), its state in the Machine, the race scene's build, the drawing of one game
// view, and the "visibility lists" hook that applies the visibility mode to the game's cell list
// and hands each view to the native renderer.
//
// Everything here runs on the "guest" thread, except set_native_renderer (the application's
// threads). The game's memory is read through the scene code's guarded view; a link address
// that a computation gives and the image does not hold is treated as "not available".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cell_lists.hpp"
#include "chase.hpp"
#include "frame_data.hpp"
#include "guest/hooks.hpp"
#include "menu_scene.hpp"
#include "model_set.hpp"
#include "native_visibility.hpp"
#include "pass.hpp"
#include "race_scene.hpp"
#include "scene.hpp"
#include "view_draw.hpp"
#include "view_stats.hpp"
#include "vismap.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::frame {

inline constexpr uint32_t kLinkSkyRoutine = 0x7B218;

// The native renderer's state in the Machine.
struct NativeMachine {
    RaceSceneState state;  // scene_ready, race, menu_scene, menu_drawn, unavailable, rebuild, tried, identity
    uint8_t menu_between = 0;
    // The menus' scene identity, recording, last two menu frames and presents.
    menus::MenuFrames menus;
    std::array<uint8_t, 3> slot_edits{};
    bool first_view_logged = false;
    uint64_t view_counter = 0;
    std::array<SlotCounter, 3> slot_counters{};
    // Left by the in-between driver and the menus' replay for the next view.
    std::optional<native::GameCamera> camera_override;
    uint32_t between_flag = 0;
    std::optional<float> between_t;
    // The scene's per-race state.
    uint32_t auto_record = 0;
    std::optional<native::visibility::StaticCellIndex> index;
    std::vector<scene::StaticMeta> metas;
    uint32_t sky_flag = 0, sky_texture = 0;
    std::vector<std::pair<float, float>> road;  // the track line when it fits the scene
    camera::CameraCollision collision;          // the chase camera's (a menu scene: no grid)
    std::array<visedit::SlotList, 3> slot_lists;  // the edited list of each view slot
    RaceVis vis;
    std::array<native::visibility::TimeFades, 3> time_fades{};
    ViewStats stats;
    DrawFailures failures;
    bool viewport_warned = false;  // a viewport beyond Direct3D's bounds was logged (once a run)
    // The game's per-cell lists (kept for the run) and the extended list's block of guest memory.
    visibility::CellLists cell_lists;
    uint32_t buffer = 0;
    // The scene's moving objects: none without QV_NATIVE_DYNAMICS, before a scene is built, or
    // once it is dropped. The services that build it and run its pass per view are the native
    // dynamics' (set by their installer; without them the views have no moving objects).
    std::optional<dynamics::ModelSet> models;
    void (*build_models)(runtime::Machine&, const scene::ExtractedScene&, bool menu) = nullptr;
    dynamics::DynamicsFrame (*run_dynamics)(runtime::Machine&, const dynamics::DynamicsView&) = nullptr;
};

// The Machine's native state, made on first use.
NativeMachine& native_state(runtime::Machine& machine);

// The application's switch (graphics.renderer); QV_NATIVE, when it says on or off, overrides it.
void set_native_renderer(bool on);
bool native_renderer_on();

// At game start: the texture dump and checks, the sky hook (a failure leaves the native renderer
// unavailable for the run, with WARN "native renderer unavailable: {}"), the menu frame's
// services and the menus' hooks, then the set-up steps of the services that live above this
// library (the native dynamics, the extraction check, the near-geometry check), in order, and
// last the race frame's scene pass. Never fails.
void install_native_renderer(runtime::Machine& machine,
                             std::initializer_list<void (*)(runtime::Machine&)> services = {});
void skip_game_sky(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) noexcept;

// A native scene is ready, the game is in its mode and the Glide state exists.
bool scene_drawable(const runtime::Machine& machine);

// Every race frame: a new race (identity words) or a forced rebuild drops the scene; at most one
// build per race.
void update_race_scene(runtime::Machine& machine);
// Uploads the extracted scene and builds the per-race state; true when the scene is ready.
bool build_scene(runtime::Machine& machine, scene::ExtractedScene extracted, double extract_ms, bool menu);

// One game view: builds its FrameData and hands it to the backend; true when the view was drawn
// (the game must not draw its world for it). A view whose frame or draw fails is not drawn
// natively; after kFailuresInRow such views the race goes back to the Glide path.
bool draw_view(runtime::Machine& machine, const std::optional<visibility::ViewRequest>& request);

}  // namespace qv::frame

namespace qv::visibility {

inline constexpr uint32_t kLinkVisibilityHook = 0x7A531;
inline constexpr uint32_t kLinkDrawnEdi = 0x7A53D;
inline constexpr uint32_t kLinkDrawnFlag = 0x79868;

// The hook "visibility lists": applies the visibility mode to the game's list and hands the view
// to the native renderer.
std::expected<void, std::string> install_hook(runtime::Machine& machine);
void on_visibility_lists(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                         uint32_t context) noexcept;

}  // namespace qv::visibility
