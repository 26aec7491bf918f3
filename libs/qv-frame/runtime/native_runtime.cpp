/*
 * Runs the native renderer inside the game. install_native_renderer hooks the sky routine and
 * registers the menu, in-between and frame-start services. Each frame, update_race_scene notices a
 * new race, extracts its scene and hands it to build_scene, which uploads it to the backend and
 * resets the per-scene state: collision solids, statics' metadata, visibility map, cell index and
 * moving-object models. The visibility-lists hook is where race views start: it reads, widens or
 * empties the game's cell lists and calls draw_view. draw_view draws one view from the game's
 * camera and projection, with chase camera, sky, visibility fades and dynamics. When that view is
 * drawn, the hook makes the game's routine return.
 */
#include "native_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "extract.hpp"
#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/runtime.hpp"
#include "poses.hpp"
#include "patches_runtime.hpp"
#include "projection.hpp"
#include "toolmode.hpp"
#include "hardware/events.hpp"
#include "menu_runtime.hpp"
#include "glide/pacing.hpp"
#include "runtime_view.hpp"
#include "sky.hpp"

namespace qv {
namespace {

// Stores dwords at link addresses; false (and nothing more stored) at one the image does not hold.
bool store_link_words(runtime::Machine& machine, std::initializer_list<std::pair<uint32_t, uint32_t>> words) {
    // Words are stored in list order, so those before an unmapped link are already written when
    // false comes back.
    for (const auto& [link, value] : words) {
        const auto host = mem::try_link_to_host(machine.image.link_map, link);
        if (!host) return false;
        mem::store<uint32_t>(*host, value);
    }
    return true;
}

}  // namespace
}  // namespace qv

namespace qv::frame {
namespace {

namespace vis = native::visibility;
using runtime_view::MachineView;

// The application's switch: written by its threads, read by "guest".
std::atomic<uint8_t> g_switch{0};

// Only differences of these readings are used, as durations in seconds.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Empty when the guest word cannot be read.
std::optional<uint32_t> link_word(const MachineView& view, uint32_t link) { return guestview::link_u32(view, link); }

void warn(std::string_view text) {
    if (log::enabled(log::Warn)) log::write(log::Warn, text);
}
void info(std::string_view text) {
    if (log::enabled(log::Info)) log::write(log::Info, text);
}

// Registered as a menu-frame pass: no race is running and no menu view has been drawn yet this
// frame. Does nothing before the native state exists.
void menu_frame(runtime::Machine& machine) {
    if (!machine.native) return;
    machine.native->state.race = false;
    machine.native->state.menu_drawn = false;
}

// The polyline is closed: the last point joins the first through the modulo. A unit square
// (0,0),(1,0),(1,1),(0,1) gives 4, not 3; one point gives 0, and an empty list never evaluates the
// modulo.
double polyline_length(const std::vector<std::pair<float, float>>& points) {
    double total = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const auto& a = points[i];
        const auto& b = points[(i + 1) % points.size()];
        total += std::hypot(double{b.first} - a.first, double{b.second} - a.second);
    }
    return total;
}

// The race's visibility map with its road line (the track line, kept when at least 98 % of its
// points lie within the map's bounds widened by 16384 units), then the race's visibility edits;
// the line "visibility editor: map of the race built in ..." tells what the map holds.
void build_vis_map(runtime::Machine& machine, NativeMachine& n, const MachineView& view,
                   const scene::NativeScene& scene, sink::Sink& log) {
    // The map is built from the scene, the statics' metadata and the cell lists, named after the
    // current track or "track" when no name is found.
    const double start = now_seconds();
    patches_runtime::MachineImage image(machine);
    auto map = visedit::build_map(scene, n.metas, n.cell_lists.lists,
                                  toolmode::current_track_name(image).value_or("track"));
    // Cleared first, so a track whose sections cannot be read or do not fit the map leaves no
    // road. n.road takes the raw points only when road::from_points yields a road.
    n.road.clear();
    if (auto points = read_track_sections(view)) {
        std::vector<std::array<float, 2>> line;
        line.reserve(points->size());
        for (const auto& [x, z] : *points) line.push_back({x, z});
        if (visedit::road_fits(map, line)) {
            map.road = road::from_points(line);
            if (map.road) n.road = std::move(*points);
        }
    }
    // Triangles are counted per static instance, so a mesh placed twice counts twice; statics
    // whose mesh index is out of range are skipped.
    uint64_t triangles = 0;
    for (const auto& s : scene.statics) {
        if (s.mesh < scene.meshes.size()) triangles += scene.meshes[s.mesh].indices.size() / 3;
    }
    if (log.enabled(sink::Info)) {
        log.write(sink::Info,
                  fmt::format("visibility editor: map of the race built in {:.1f} ms ({} triangles, {} textures; "
                              "road line {} points, {:.0f} units)",
                              (now_seconds() - start) * 1000.0, triangles, scene.textures.size(), n.road.size(),
                              n.road.empty() ? 0.0 : polyline_length(n.road)));
    }
    // The finished map is handed over as a shared const object, and the edits are loaded against
    // it.
    visedit::load_edits(std::make_shared<const visedit::VisMap>(std::move(map)), log);
}

// "native vis edit cell: ..." of slot 0's new camera cell: the cells of its edited list and of
// the road extension (the current edits' along and width) that hold statics.
std::string edit_cell_line(const native::visibility::StaticCellIndex& index, uint64_t frame, visedit::Cell cell,
                           const std::optional<std::vector<uint32_t>>& list) {
    // Without an edited list the list part is empty. The road part is filled only when a current
    // map exists and yields a road extension for the cell.
    const std::string list_cells =
        list ? vis::cells_with_statics_text(vis::CellsWithStatics(&index, std::span<const uint32_t>(*list))) : "";
    std::string road_cells;
    if (const auto map = visedit::current_map()) {
        const auto edits = visedit::current_edits();
        if (const auto road =
                visedit::road_extension(*map, cell.first, cell.second, edits.road_along, edits.road_width)) {
            road_cells = vis::cells_with_statics_text(
                vis::CellsWithStatics(&index, std::span<const std::pair<uint16_t, uint16_t>>(*road)));
        }
    }
    return vis_edit_cell_line(frame, cell.first, cell.second, list_cells, road_cells);
}

// The forward direction in x and z of a game camera's orientation.
std::array<double, 2> forward_xz(const std::array<float, 9>& rotation) { return {rotation[6], rotation[8]}; }

// "visedit: frame ..." of one race view: the eye, the camera cell, the player's car (position from
// the followed instance, the car record or the camera; heading from the instance or the camera),
// the statics drawn and the edits' highlight.
std::string visedit_line(NativeMachine& n, const MachineView& view, const native::View& v,
                         const native::GameCamera& camera, const GameProjection& projection, uint64_t frame,
                         bool in_between, bool interpolation, float t, const std::vector<uint8_t>& fades) {
    // The car's position comes from the tracked instance pose (which also gives the heading), else
    // from the player car record (position only), else from the camera.
    const auto cell = visedit::camera_cell(v.eye[0], v.eye[2]);
    std::array<double, 3> car = camera.pos;
    auto car_forward = forward_xz(v.rotation);
    const char* position_from = "camera";
    const char* heading_from = "camera";
    if (const auto pose = n.models ? dynamics::tracked_pose(*n.models, interpolation, in_between, t) : std::nullopt) {
        car = pose->position;
        car_forward = forward_xz(view_from_game_camera({pose->angles, pose->position}, projection, 0).rotation);
        position_from = heading_from = "instance";
    } else if (const auto record = dynamics::player_car_position(view)) {
        car = *record;
        position_from = "record";
    }
    // Drawn statics are those with a non-zero fade.
    const size_t drawn = static_cast<size_t>(std::count_if(fades.begin(), fades.end(), [](uint8_t f) { return f > 0; }));
    const auto [highlight, blink] = visedit::highlight();
    const std::string highlighted = highlight ? fmt::format("({}, {})", highlight->first, highlight->second) : "none";
    return fmt::format("visedit: frame {}{} uptime {:.3f} camera {::.0f} forward {::.3f} cell ({}, {}) car {::.0f} "
                       "forward {::.3f} (position {}, heading {}) drawn {} blink {} highlight {}",
                       frame, in_between ? " extra" : "", std::chrono::duration<double>(events::elapsed()).count(),
                       v.eye, forward_xz(v.rotation), cell.first, cell.second, car, car_forward, position_from,
                       heading_from, drawn, blink, highlighted);
}

}  // namespace

// Made on first use and kept in the Machine's shared pointer; every hook reaches the same state
// through here.
NativeMachine& native_state(runtime::Machine& machine) {
    if (!machine.native) machine.native = std::make_shared<NativeMachine>();
    return *machine.native;
}

// Relaxed order suffices: only the flag's own value passes between threads.
void set_native_renderer(bool on) { g_switch.store(on ? 1 : 0, std::memory_order_relaxed); }

bool native_renderer_on() {
    // A value forced by the environment wins over the application's switch.
    if (const auto forced = env::native()) return *forced;
    return g_switch.load(std::memory_order_relaxed) != 0;
}

bool scene_drawable(const runtime::Machine& machine) {
    if (!machine.native || !machine.glide) return false;
    const auto& s = machine.native->state;
    // A menu scene is drawable only after this frame's menu hook marked it drawn; a race scene
    // only while a race runs.
    return s.scene_ready && (s.menu_scene ? s.menu_drawn : s.race);
}

void install_native_renderer(runtime::Machine& machine, std::initializer_list<void (*)(runtime::Machine&)> services) {
    auto& n = native_state(machine);
    // The texture dump and checks of the extraction (QV_DUMP_TEXTURES).
    runtime_view::install_texture_checks(machine);
    // A failed sky hook marks the renderer unavailable but does not stop the rest of the
    // installation.
    if (auto r = hooks::install_hook(machine, "sky (native renderer)", kLinkSkyRoutine, &skip_game_sky); !r) {
        warn(fmt::format("native renderer unavailable: {}", r.error()));
        n.state.unavailable = true;
    }
    machine.menu_frame_passes.emplace_back(&menu_frame);
    // The in-between frames' views: their t and the interpolated pose (sub-unit positions, which
    // the game's integer view structure cannot hold) for the next view; all cleared when the view
    // is done, also when it did not reach the native renderer.
    machine.native_between = [](runtime::Machine& m, bool on, float t, const std::array<double, 6>* pose) {
        // Off clears both t and the camera override. On without a pose sets t but drops any
        // earlier override.
        auto& n = native_state(m);
        n.between_flag = on ? 1 : 0;
        n.between_t = on ? std::optional<float>(t) : std::nullopt;
        if (on && pose) {
            n.camera_override = native::GameCamera{{(*pose)[0], (*pose)[1], (*pose)[2]}, {(*pose)[3], (*pose)[4], (*pose)[5]}};
        } else {
            n.camera_override.reset();
        }
    };
    // The menus' hooks go in before the caller's services, and the race scene's frame-start
    // service goes in last.
    menus::install(machine);
    for (const auto install : services) install(machine);
    // The race scene's pass comes after the frame-start steps of those services (its kind's place).
    // It runs inside the frame-start hook: nothing may unwind into the game's frame.
    machine.add_frame_start_service(runtime::FrameStartService::race_scene, [](runtime::Machine& m) {
        try {
            update_race_scene(m);
        } catch (const std::exception& e) {
            if (log::enabled(log::Error)) log::write(log::Error, fmt::format("native renderer: race scene: {}", e.what()));
        }
    });
}

void skip_game_sky(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    // When the native scene will draw this view, Glide is told the sky is drawn and the game's sky
    // routine returns 0 without running; otherwise the game draws its own sky.
    if (scene_drawable(machine)) {
        machine.glide->sky_drawn = 1;
        action = hooks::HookAction::Return(0);
        return;
    }
    action = hooks::HookAction::Continue(context);
}

void update_race_scene(runtime::Machine& machine) {
    auto& n = native_state(machine);
    const MachineView view(machine);
    runtime_view::RuntimeLog log;
    const auto identity = read_race_identity(view);
    if (!identity) {
        // The words lie in the game's image; without them no race is ever told apart.
        if (!n.state.unavailable) warn(fmt::format("native renderer unavailable: {}", identity.error()));
        n.state.unavailable = true;
        return;
    }
    // The pure decision over the race state tells whether to drop the models and whether to build;
    // without a build nothing more happens this frame.
    const auto update = frame::update_race_scene(n.state, *identity, native_renderer_on(), machine.glide != nullptr, log);
    if (update.drop_models) n.models.reset();
    if (!update.build) return;
    const double start = now_seconds();
    extract::BuildOptions options;
    options.texture_memory = std::span<const uint8_t>(machine.glide->tmu.image);
    auto extracted = extract::build_scene(view, extract::ExtractMode::Race, options, log);
    // A sky value of 2 marks a world that could not be read; the race stays on the Glide path and
    // no scene state changes.
    if (extracted.sky == 2) {
        info("native renderer: no scene for this race (the world could not be read); the Glide path draws it");
        return;
    }
    // The extraction's lookup state is dropped; the materials' routine kinds stay for the
    // moving objects' ground map.
    auto routines = std::move(extracted.state.material_routines);
    extracted.state = {};
    extracted.state.material_routines = std::move(routines);
    build_scene(machine, std::move(extracted), (now_seconds() - start) * 1000.0, false);
}

bool build_scene(runtime::Machine& machine, scene::ExtractedScene e, double extract_ms, bool menu) {
    auto& n = native_state(machine);
    const MachineView view(machine);
    runtime_view::RuntimeLog log;
    // Each static needs its metadata record; a count mismatch refuses the scene before anything is
    // uploaded.
    if (e.static_metas.size() != e.scene.statics.size()) {
        warn(metas_mismatch_line(e.static_metas.size(), e.scene.statics.size(), menu));
        return false;
    }
    // Race builds reload the game's cell lists before the Glide check; menus have none.
    if (!menu) visibility::load_cell_lists(n.cell_lists, view, log);
    if (!machine.glide) return false;
    const double upload_start = now_seconds();
    native::NativeScene upload{std::move(e.scene)};
    // A failed upload returns before any scene state below changes, so a scene already built stays
    // as it was.
    if (auto r = machine.glide->backend->native_prepare(upload); !r) {
        warn(upload_failed_line(r.error(), menu));
        return false;
    }
    // The backend keeps its own copy; the scene serves the per-race state below.
    e.scene = std::move(static_cast<scene::NativeScene&>(upload));
    BuiltScene built;
    built.menu = menu;
    built.extract_ms = extract_ms;
    built.upload_ms = (now_seconds() - upload_start) * 1000.0;
    built.textures = e.scene.textures.size();
    built.materials = e.scene.materials.size();
    built.meshes = e.scene.meshes.size();
    built.statics = e.scene.statics.size();
    for (const auto& m : e.static_metas) built.grounded += m.grounded != 0;
    if (e.sky == 1) built.sky_texture = e.sky_texture;
    if (log.enabled(sink::Info)) log.write(sink::Info, scene_built_line(built));

    // Menus get empty collision; races build solids from the scene, with the QV_CAMERA_SOLID
    // setting passed through.
    n.collision = menu ? camera::CameraCollision{} : camera::build_solids(e, view, std::getenv("QV_CAMERA_SOLID"), log);
    n.metas = std::move(e.static_metas);
    if (!menu) build_vis_map(machine, n, view, e.scene, log);
    // The cell index is built from the metadata just moved in, so it must follow that assignment.
    n.index = vis::index_statics_by_cell(n.metas);
    n.models.reset();
    // The models' builder is an optional service; without it the scene has no moving objects.
    if (n.build_models) n.build_models(machine, e, menu);
    n.sky_flag = e.sky;
    n.sky_texture = e.sky_texture;
    // Visibility, fades, per-slot edits and lists, statistics and failure counts all belong to the
    // old scene and start empty.
    n.vis = {};
    n.time_fades = {};
    n.slot_edits = {};
    n.slot_lists = {};
    n.auto_record = find_auto_record(view, &log);
    // Ready is set last, once every piece the views read is in place.
    n.state.scene_ready = true;
    n.state.menu_scene = menu;
    n.stats = {};
    n.first_view_logged = false;
    n.failures = {};
    return true;
}

bool draw_view(runtime::Machine& machine, const std::optional<visibility::ViewRequest>& request) {
    if (!scene_drawable(machine)) return false;
    auto& n = *machine.native;
    const double start = now_seconds();
    const MachineView view(machine);
    runtime_view::RuntimeLog log;

    const auto camera_pointer = link_word(view, kLinkCurrentCamera);
    auto projection = read_game_projection(view);
    const auto far_word = link_word(view, kLinkFarDistance);
    // Without the camera pointer, projection or far word the view is refused, and the game draws
    // its own.
    if (!camera_pointer || !projection || !far_word) return false;
    std::array<uint32_t, 3> records{};
    for (uint32_t s = 0; s < 3; ++s) records[s] = link_word(view, kLinkCameraRecords + 4 * s).value_or(0);
    // The slot is the index of the camera record matching the current camera pointer. When none
    // matches it falls back to 2 for a mirror view, else 0.
    const uint32_t slot = slot_of_camera(records, *camera_pointer).value_or(projection->mirror ? 2 : 0);

    native::GameCamera camera;
    // An override camera from an in-between frame is used once and then cleared.
    if (n.camera_override) {
        camera = *n.camera_override;
        n.camera_override.reset();
    } else {
        std::array<int32_t, 6> words;
        // Camera pointers below 0x10000 are refused. The record's six words are three angles
        // followed by three positions.
        if (*camera_pointer < 0x10000 || !view.read(*camera_pointer, std::as_writable_bytes(std::span(words)))) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            camera.angles[i] = words[i];
            camera.pos[i] = words[3 + i];
        }
    }
    // The in-between request is taken with the camera (the mirror's view of the same in-between
    // frame finds it cleared and counts as in-between by the frame's flag, with t 1.0).
    const std::optional<float> between_t = n.between_flag != 0 ? n.between_t : std::nullopt;
    const uint32_t between_flag = n.between_flag;
    // Cleared right after being taken, so a second view in the same frame, such as the mirror,
    // sees no request.
    n.between_flag = 0;
    n.between_t.reset();
    // In-between applies to interpolated game frames as well as to the menus' extra frames.
    const bool in_between = interp::drawing_between() || n.menu_between;
    const bool race = !n.state.menu_scene;
    const float extension = glide::widescreen_extension();
    const uint64_t frame = machine.glide->frame_counter;

    const int32_t far_distance = static_cast<int32_t>(*far_word);
    const auto vc = view_from_game_camera(camera, *projection, far_distance);
    native::View v;
    v.eye = vc.eye;
    v.projection = vc.projection;
    v.rotation = vc.rotation;
    v.viewport = viewport(*projection, n.state.menu_scene, extension);
    // The warning is written once per scene; every refused view returns false, so the game draws
    // it.
    if (!viewport_in_bounds(v.viewport, extension)) {
        // Garbage scale data: Direct3D would refuse the view; the game draws it.
        if (!n.viewport_warned) warn(viewport_refused_line(slot, v.viewport));
        n.viewport_warned = true;
        return false;
    }
    v.mirror = projection->mirror;
    // Fog applies only to race views with the game's fog word set; the colour keeps its low 24
    // bits.
    if (race && link_word(view, kLinkFogSwitch).value_or(0) != 0) {
        native::Fog fog;
        fog.table = machine.glide->state.fog_table;
        fog.colour = machine.glide->state.fog_color & 0xFFFFFF;
        v.fog = fog;
    }
    // The chase camera: may pull the eye in and move the near plane.
    {
        camera::ViewContext ctx;
        ctx.slot = slot;
        ctx.menu_scene = n.state.menu_scene;
        ctx.in_between = in_between;
        ctx.request_flag = between_flag != 0;
        ctx.request_t = between_t.value_or(0.0f);
        ctx.frame = frame;
        ctx.frame_seconds = pacing::ticks_per_step() * 0.01;
        ctx.widescreen = extension;
        camera::process_view(n.collision, view, v, camera, ctx, log, nullptr);
    }
    // Sky and clear colour are computed only for views with a request whose sky words can be read.
    if (request) {
        if (const auto words = read_sky_words(view)) {
            auto bg = background(camera, *projection, n.sky_flag, n.sky_texture, *words);
            v.sky = bg.sky;
            v.clear = bg.clear;
            if (bg.sky && slot == 0 && env::native_sky_log() && log.enabled(sink::Info)) {
                std::optional<double> game;
                if (const auto entry = read_angle_entry(view, camera.angles[0])) {
                    game = game_horizon(camera, *projection, *entry);
                }
                log.write(sink::Info, sky_line(frame, in_between, between_t.value_or(1.0f), camera, *bg.sky, game));
            }
        }
    }

    const size_t statics = n.metas.size();
    std::vector<uint8_t> fades, backing;
    uint64_t stamp = 0;
    double visibility_time = 0, clock = 0;
    vis::VisStats vis_stats;
    // Without an index or without a request all statics get fade 0, except with no index and a
    // request, where fades stay empty. With both, a race computes real fades; a menu leaves them
    // empty.
    if (!n.index) {
        if (!request) fades.assign(statics, 0);
    } else if (!request) {
        fades.assign(statics, 0);
    } else if (race) {
        const double vis_start = now_seconds();
        const bool lists_path = env::native_vis() || visibility::mode() == visibility::VisibilityMode::Original;
        // The backend's results from earlier views carry their stamp; its low two bits are the
        // slot.
        auto results = machine.glide->backend->native_backing_counts(runtime::is_deterministic());
        // The moving objects' counts go to their visibility state (slot 3 is nobody's).
        for (const auto& r : results) {
            // Counts for moving objects go to the models only when there are models, a real slot
            // and objects to apply.
            if (n.models && (r.stamp & 3) != 3 && !r.objects.empty()) {
                dynvis::apply_backing_result(n.models->objects, static_cast<uint32_t>(r.stamp & 3), r.stamp, r.objects);
            }
        }
        take_backing_results(n.vis, std::move(results), lists_path);
        if (env::native_vis_cellcheck() && !in_between) {
            vis::cell_check_log(n.cell_lists.lists, request->own_list, camera_cell(camera.pos[2]),
                                camera_cell(camera.pos[0]), frame, slot, log);
        }
        RaceVisInput in;
        in.index = &*n.index;
        in.metas = &n.metas;
        in.lists = &n.cell_lists.lists;
        in.request = &*request;
        in.view = &v;
        in.slot = slot;
        in.extension = extension;
        in.lists_path = lists_path;
        in.original = visibility::mode() == visibility::VisibilityMode::Original;
        in.in_between = in_between;
        in.t = between_t;
        // The slot's own clock moves on with this view and is kept as the dynamics' time.
        in.clock = advance_slot_clock(n.slot_counters[slot], in_between, between_t);
        clock = in.clock;
        in.grounded = env::native_grounded();
        in.nolist_last = env::native_vis_nolist();
        in.vis_scale = env::native_vis_scale();
        in.camera = camera.pos;
        // The visibility edits in force for this slot (never on the lists path).
        const bool edits = !lists_path && visedit::active();
        // When edits turn on for a slot its time fades restart; when they turn off its backing
        // restarts, so neither carries state across the switch.
        if (edits != (n.slot_edits[slot] != 0)) {
            n.slot_edits[slot] = edits ? 1 : 0;
            if (edits) {
                n.time_fades[slot] = {};
            } else {
                n.vis.backing[slot] = {};
            }
        }
        std::optional<std::vector<uint32_t>> no_list;
        if (edits) {
            if (const auto cell = env::visedit_test_highlight()) {
                const visedit::Cell wanted{cell->first, cell->second};
                // The test highlight is set only when it differs, so the blink is not restarted on
                // every view.
                if (visedit::highlight() != std::pair{std::optional(wanted), true}) visedit::set_highlight(wanted, true);
            }
            if (const auto t = env::visedit_test_edit()) {
                visedit::TestEdit edit;
                edit.frame = t->first;
                edit.camera = {t->values[0], t->values[1]};
                edit.target = {t->values[2], t->values[3]};
                edit.add = t->on;
                visedit::run_test_edit(edit, slot, in_between, frame, log);
            }
            const auto cell = visedit::camera_cell(v.eye[0], v.eye[2]);
            auto& slot_list = n.slot_lists[slot];
            in.edits = true;
            in.edited = &visedit::view_list(slot_list, cell);
            in.time_fades = &n.time_fades[slot];
            in.edit_counts = env::native_vis_log() && !in_between && log.enabled(sink::Info);
            if (slot == 0 && slot_list.new_cell && env::native_vis_log() && log.enabled(sink::Info)) {
                log.write(sink::Info, edit_cell_line(*n.index, frame, cell, slot_list.list));
            }
        }
        // The counter rises once per race view computed here, so each view's stamp is distinct;
        // the slot goes into the stamp.
        n.view_counter += 1;
        stamp = view_stamp(n.view_counter, slot);
        auto result = race_visibility(n.vis, in);
        fades = std::move(result.fades);
        backing = std::move(result.backing);
        vis_stats = std::move(result.stats);
        visibility_time = now_seconds() - vis_start;
        if (env::native_vis_log() && !in_between && log.enabled(sink::Info)) {
            if (result.edit) {
                const auto cell = visedit::camera_cell(v.eye[0], v.eye[2]);
                log.write(sink::Info, vis_edit_line(frame, slot, cell.first, cell.second, *result.edit,
                                                    request->own_list.has_value()));
            } else {
                log.write(sink::Info, vis_line(frame, slot, vis_stats, result.tested, result.own_list_used,
                                               request->own_list.has_value()));
            }
        }
    }
    // A menu scene's view with a request draws every static (the menus' fades are theirs).

    FirstView first{slot, &camera, &v, far_distance, request ? &*request : nullptr, &fades};
    log_first_view(n.first_view_logged, first, log);
    if (!in_between && log.enabled(sink::Info)) {
        if (const auto period = env::native_camlog(); period && camera_log_due(static_cast<uint32_t>(*period), slot,
                                                                                in_between, frame)) {
            log.write(sink::Info, camera_line(frame, v));
        }
        if (const auto probe = env::native_probe(); probe && *probe == frame && slot == 0) {
            for (const auto& line : probe_lines(frame, v, n.metas, fades)) log.write(sink::Info, line);
        }
    }

    // The moving objects of the view.
    dynamics::DynamicsFrame moving;
    if (n.run_dynamics && n.models) {
        dynamics::DynamicsView dv;
        // Interpolation holds only when this view carried an in-between request with its t;
        // in-between views freeze the dynamics.
        dv.interpolation = between_flag != 0 && between_t ? 1 : 0;
        dv.t = between_t.value_or(0.0f);
        dv.angles = camera.angles;
        dv.eye = v.eye;
        // Static fades are passed only when real visibility ran: a race view with an index and a
        // request.
        dv.static_fades = race && n.index && request ? &fades : nullptr;
        dv.time = clock;
        dv.stamp = stamp;
        dv.view = v;
        dv.slot = slot;
        dv.mirror = projection->mirror ? 1 : 0;
        dv.frozen = in_between ? 1 : 0;
        moving = n.run_dynamics(machine, dv);
    }

    // The highlighted cell of the visibility edits blinks in the main view.
    if (race && slot == 0 && n.slot_edits[slot] && !fades.empty()) {
        const auto [cell, blink] = visedit::highlight();
        if (cell && blink) {
            if (const auto map = visedit::current_map()) {
                visedit::blink_highlight(fades, *map, *cell,
                                         std::chrono::duration<double>(events::elapsed()).count());
            }
        }
    }

    // The per-view edit line, with the fades final.
    if (race && request && log.enabled(sink::Info)) {
        // Level 1 logs the game's own views only; level 2 and above also log the in-between ones.
        if (const uint8_t level = env::visedit_log(); level >= 2 || (level == 1 && !in_between)) {
            log.write(sink::Info, visedit_line(n, view, v, camera, *projection, frame, in_between,
                                               between_flag != 0 && between_t, between_t.value_or(0.0f), fades));
        }
    }

    native::FrameData data;
    data.stamp = stamp;
    data.views.push_back(std::move(v));
    data.static_fades = std::move(fades);
    data.static_backing = std::move(backing);
    data.dynamic_instances = std::move(moving.instances);
    data.instance_fades = std::move(moving.fades);
    data.instance_tests = std::move(moving.tests);
    data.instance_order = std::move(moving.order);
    data.dynamic_dissolve = std::move(moving.dissolves);
    data.anim_clock = link_word(view, kLinkAnimClock).value_or(0) & 0x3FFF;
    if (n.auto_record) {
        guestview::ReadableRanges ranges(view);
        // The phase word is read only when the game's 64-byte record is readable in full;
        // otherwise it is 0.
        if (ranges.covers(n.auto_record, 64)) {
            data.env_phase = ranges.read_u32(n.auto_record + 0x3C).value_or(0);
        }
    }

    const double submit_start = now_seconds();
    if (!machine.glide) return false;
    auto& glide_state = *machine.glide;
    // Pending Glide drawing is sent first, so the native frame lands after the game's drawing so
    // far.
    glide::flush_batch(glide_state);
    if (glide_state.lfb.written) glide::flush_lfb(glide_state);
    auto& backend = *glide_state.backend;
    // Starts as an error; native_draw runs only when native_frame accepted the data.
    std::expected<glide::NativeDrawCounts, std::string> drawn = std::unexpected(std::string());
    if (auto r = backend.native_frame(data); !r) {
        drawn = std::unexpected(r.error());
    } else {
        drawn = backend.native_draw(data, 0);
    }
    const double end = now_seconds();
    const auto dynamics_stats = [&n] {
        return n.models ? dynamics::format_view_stats(*n.models) : std::optional<std::string>();
    };
    ViewFigures figures;
    figures.start = start;
    figures.submit_start = submit_start;
    figures.end = end;
    if (!drawn) {
        figures.ok = false;
        add_view(n.stats, figures);
        // Only the first five errors are written out. After kFailuresInRow failures in a row,
        // scene_ready is cleared and the game draws every view itself.
        if (n.stats.errors <= 5) warn(view_failed_line(slot, drawn.error()));
        log_statistics(n.stats, start, submit_start, dynamics_stats, log);
        if (n.failures.failed()) {
            warn(scene_given_up_line(kFailuresInRow));
            n.state.scene_ready = false;
        }
        return false;
    }
    // A drawn view resets the count of failures in a row.
    n.failures.drawn();
    figures.draws = drawn->draws;
    figures.triangles = drawn->triangles;
    figures.visibility = visibility_time;
    figures.fades = &data.static_fades;
    figures.backing = &data.static_backing;
    figures.beyond_base = vis_stats.extra;
    figures.floating = vis_stats.floating.size();
    add_view(n.stats, figures);
    log_statistics(n.stats, start, submit_start, dynamics_stats, log);
    // A menu frame being recorded keeps the view for its extra frames.
    if (!in_between && n.state.menu_scene && n.menus.recording && machine.glide) {
        n.menus.recorded.push_back(
            {camera, static_cast<uint32_t>(machine.glide->capture_list.size()), request.has_value()});
    }
    return true;
}

}  // namespace qv::frame

namespace qv::visibility {
namespace {

using runtime_view::MachineView;

// Zero and all-ones pointers are treated as unset.
bool usable(uint32_t pointer) { return pointer != 0 && pointer != 0xFFFFFFFFu; }

// Refreshes the lists from the table at link 0x123720 when it is usable; false otherwise.
bool refresh_from_game(CellLists& lists, const MachineView& view, sink::Sink& log) {
    const auto table = guestview::link_u32(view, kLinkCellTable);
    if (!table || !usable(*table)) return false;
    guestview::ReadableRanges ranges(view);
    // A table new to the lists must have its first 1024 bytes readable; the one already loaded is
    // refreshed without that check.
    if (*table != lists.table && !ranges.covers(*table, 1024)) return false;
    return refresh_cell_lists(lists, view, *table, log);
}

// Extended mode: the game's list widened with the lists of its cells inside the view box,
// written into our block and handed back to the game.
void extend(runtime::Machine& machine, frame::NativeMachine& n, const MachineView& view, uint32_t eax,
            sink::Sink& log) {
    const auto link = [&](uint32_t l) { return guestview::link_u32(view, l); };
    const auto table = link(kLinkCellTable);
    if (!table || *table == 0) return;
    if (!refresh_from_game(n.cell_lists, view, log)) return;
    // The block is allocated on first use and kept for the run; an allocation failure just leaves
    // the game's list.
    if (n.buffer == 0) {
        const auto block = mem::alloc_guest_block(kBufferWords * 4);
        if (!block) return;
        n.buffer = *block;
        machine.owned_blocks.push_back(*block);  // kept for the run, released with the Machine
    }
    const auto start = link(kLinkListStart), end = link(kLinkListEnd), row = link(kLinkBoxRow), col = link(kLinkBoxCol),
               cols = link(kLinkBoxColsMinus1);
    if (!start || !end || !row || !col || !cols) return;
    const auto game_list = read_extension_list(view, *start, *end);
    const auto keys = extend_list(n.cell_lists, game_list, *row >> 16, *col, eax, *cols);
    // With no keys the game keeps its own list.
    if (keys.empty()) return;
    // The widened keys are copied into the block, and the game's start and both end words are
    // pointed at it, so the game walks the block instead.
    std::memcpy(mem::guest_ptr<void>(n.buffer), keys.data(), keys.size() * 4);
    const uint32_t after = n.buffer + static_cast<uint32_t>(keys.size() * 4);
    store_link_words(machine, {{kLinkListStart, n.buffer}, {kLinkListEnd, after}, {kLinkListEnd2, after}});
}

}  // namespace

std::expected<void, std::string> install_hook(runtime::Machine& machine) {
    // The native state is made before the hook exists, so the hook always finds it.
    frame::native_state(machine);
    return hooks::install_hook(machine, "visibility lists", kLinkVisibilityHook, &on_visibility_lists);
}

void on_visibility_lists(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                         uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    try {
        auto& n = frame::native_state(machine);
        const MachineView view(machine);
        runtime_view::RuntimeLog log;
        const auto link = [&](uint32_t l) { return guestview::link_u32(view, l); };
        const auto m = mode();
        const uint32_t end = link(kLinkListEnd).value_or(0);
        const bool native = frame::scene_drawable(machine);
        std::optional<std::vector<uint32_t>> own_list;
        // The game's list is read before extend or the Everything mode rewrites it, so own_list
        // keeps the game's unchanged list.
        if (native) {
            own_list = read_game_list(view, link(kLinkListStart).value_or(0), end);
            refresh_from_game(n.cell_lists, view, log);
        }
        if (m == VisibilityMode::Extended && end != 0) extend(machine, n, view, regs.eax, log);
        // The Everything mode zeroes the list's end word.
        if (m == VisibilityMode::Everything && end != 0) store_link_words(machine, {{kLinkListEnd, 0}});
        if (!native) return;

        ViewRequest request;
        set_box(request, link(kLinkBoxRow).value_or(0), link(kLinkBoxCol).value_or(0), regs.eax,
                link(kLinkBoxColsMinus1).value_or(0));
        // The list is read again after extend, so request.list holds the widened one while
        // own_list holds the game's.
        request.list = read_game_list(view, link(kLinkListStart).value_or(0), link(kLinkListEnd).value_or(0));
        request.own_list = std::move(own_list);
        // When the native view is drawn, edi is loaded from the game's word, the drawn flag is
        // cleared and the routine returns 0 without drawing. Otherwise the game continues into its
        // own drawing.
        if (!frame::draw_view(machine, request)) return;
        regs.edi = link(kLinkDrawnEdi).value_or(regs.edi);
        store_link_words(machine, {{kLinkDrawnFlag, 0}});
        action = hooks::HookAction::Return(0);
    } catch (const std::exception& e) {
        if (log::enabled(log::Error)) log::write(log::Error, fmt::format("visibility lists: {}", e.what()));
        // Any error puts back the plain continue, even after an earlier step had chosen to return.
        action = hooks::HookAction::Continue(context);
    }
}

}  // namespace qv::visibility
