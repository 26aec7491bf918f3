/*
 * Keeps the native chase camera out of static geometry. build_solids makes a triangle grid, boxes
 * per car model and the car instance addresses. For each view, process_view reads the game's
 * camera record for the slot, finds the followed car and hands both to pull_in. pull_in sweeps
 * from a point above the car toward the eye and moves the eye in front of the first hit, but not
 * into the car's box. It smooths that pull and the near plane across game frames with history kept
 * per slot in CameraSlot, and blends between them for views in between. The switches come from
 * environment variables read once plus an atomic setting; statistics and an optional periodic
 * probe go to the log.
 */
#include "chase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "camera_log.hpp"
#include "envtext.hpp"
#include "near_plane.hpp"
#include "transforms.hpp"

namespace qv::camera {
namespace {

// The runtime collision setting; it is used only when QV_CAMERA_COLLISION is unset or not on/off.
std::atomic<bool> g_collision{true};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Euclidean length, used for distances, normals and the jump limits.
double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Distance along the ray to where it leaves the box (slab method); 0 on a miss.
double box_exit(const CarBox& box, const Vec3& origin, const Vec3& dir) {
    // The ray starts at t = 0, so an origin inside the box gives an entry of 0 and the result is
    // the exit distance.
    double entry = 0.0, exit = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to this axis meets the box only if its origin already lies between the
        // two planes; otherwise it is a miss.
        if (std::abs(dir[a]) < 1e-12) {
            if (origin[a] < box.min[a] || origin[a] > box.max[a]) return 0.0;
            continue;
        }
        double t0 = (box.min[a] - origin[a]) / dir[a], t1 = (box.max[a] - origin[a]) / dir[a];
        if (t0 > t1) std::swap(t0, t1);
        entry = std::max(entry, t0);
        exit = std::min(exit, t1);
    }
    // A miss (entry past exit) or an exit that never became finite gives 0, so the caller's
    // minimum distance falls back to the 60-unit margin.
    return entry > exit || !std::isfinite(exit) ? 0.0 : exit;
}

Vec3 rotate(const transforms::Affine& m, const Vec3& v) {
    // Applies only the 3x3 part of the affine transform, so directions and offsets are turned but
    // not moved.
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Angles run 0 to 2048 per turn; negative remainders are moved up, so -10 becomes 2038.
double reduce_angle(double a) {
    a = std::fmod(a, 2048.0);
    return a < 0 ? a + 2048.0 : a;
}

template <typename T>
std::optional<T> read_value(const guestview::GuestView& view, uint64_t address) {
    // Reads that would run past the 32-bit guest address space give none, not a wrapped address.
    if (address + sizeof(T) > 0x100000000ull) return std::nullopt;
    std::byte b[sizeof(T)];
    if (!view.read(static_cast<uint32_t>(address), b)) return std::nullopt;
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

// Walks the guest's regions from address onward. Each region must contain the current address, and
// the span must end inside 32 bits.
bool readable(const guestview::GuestView& view, uint32_t address, uint64_t size) {
    uint64_t at = address;
    const uint64_t end = at + size;
    while (at < end) {
        const auto r = view.region(static_cast<uint32_t>(at));
        if (!r || r->end <= at) return false;
        at = r->end;
    }
    return end <= 0x100000000ull;
}

std::optional<uint64_t> probe_period() {
    // The probe period in views: an optional '+' and a positive decimal with nothing after it.
    // Anything else, including 0, turns the probe off.
    const char* v = std::getenv("QV_CAMERA_PROBE");
    if (!v) return std::nullopt;
    auto s = trim(v);
    if (s.starts_with('+')) s.remove_prefix(1);
    uint64_t n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || n == 0) return std::nullopt;
    return n;
}

std::string list3(const Vec3& v) {
    const auto one = [](double d) {
        std::string s = fmt::format("{}", d);
        // Numbers printed without a point, exponent or 'n' (as in nan and inf) get ".0", so 3
        // prints as "3.0".
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return s;
    };
    return fmt::format("[{}, {}, {}]", one(v[0]), one(v[1]), one(v[2]));
}

}  // namespace

CameraCollision build_solids(const scene::ExtractedScene& scene, const guestview::GuestView& guest,
                             const char* solid_value, sink::Sink& log) {
    // Times the whole build for the INFO line.
    const auto start = std::chrono::steady_clock::now();
    const auto choice = solid_choice(solid_value);
    CameraCollision col;
    col.grid = build_grid(scene.scene, scene.static_metas, choice.radius, choice.keyed);
    col.car_boxes = car_boxes(scene.scene, scene.part_meshes);
    col.car_instances = read_objects(guest);
    uint64_t up = 0, down = 0;
    for (const auto& t : col.grid->triangles) {
        const Vec3 a{t.c[0][0], t.c[0][1], t.c[0][2]};
        const Vec3 e1{t.c[1][0] - a[0], t.c[1][1] - a[1], t.c[1][2] - a[2]};
        const Vec3 e2{t.c[2][0] - a[0], t.c[2][1] - a[1], t.c[2][2] - a[2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        // Counts near-horizontal triangles: a normal whose Y part exceeds 0.9 of its length, split
        // by the sign of Y into up-facing and down-facing.
        if (std::abs(n[1]) > 0.9 * length(n)) ++(n[1] > 0 ? up : down);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    log.write(sink::Info,
              fmt::format("native camera: {} solid triangles of {} statics in a {} x {} grid ({} entries; horizontal "
                          "ones facing up {}, down {}), {} car instances, car boxes {}; built in {:.1f} ms",
                          col.grid->triangles.size(), scene.scene.statics.size(), col.grid->columns, col.grid->rows,
                          col.grid->cell_entries.size(), up, down, col.car_instances.size(),
                          car_box_list(col.car_boxes), ms));
    return col;
}

int env_switch(const char* value) {
    // Unset or unrecognised text gives 2, meaning "no override"; on and off give their values from
    // on_off.
    const auto on = value ? envtext::on_off(value) : std::nullopt;
    return on ? int(*on) : 2;
}

const Switches& switches() {
    // Read once per process. Collision keeps the three states; mirror and near count as on unless
    // set to off, since 2 != 0.
    static const Switches s{env_switch(std::getenv("QV_CAMERA_COLLISION")),
                            env_switch(std::getenv("QV_CAMERA_MIRROR")) != 0,
                            env_switch(std::getenv("QV_CAMERA_NEAR")) != 0};
    return s;
}

void set_collision(bool on) { g_collision.store(on, std::memory_order_relaxed); }
bool collision_setting() { return g_collision.load(std::memory_order_relaxed); }

Interpolated interpolate_target(const CameraSlot& slot, double t) {
    Interpolated out;
    // Blends the previous and current values by t only when the slot holds history from a
    // consecutive frame; otherwise the current value is used.
    out.pull = slot.has_prev_pull ? slot.prev_pull + (slot.pull - slot.prev_pull) * t : slot.pull;
    out.near = slot.has_prev_near ? slot.prev_near + (slot.near - slot.prev_near) * t : slot.near;
    out.target = slot.target;
    const auto& a = slot.prev_target;
    const auto& b = slot.target;
    // The car's pose is blended only when both poses are valid, of the same model, and no more
    // than kTargetJump apart; otherwise the current pose stands.
    if (a.valid && b.valid && a.model == b.model) {
        const Vec3 d{b.position[0] - a.position[0], b.position[1] - a.position[1], b.position[2] - a.position[2]};
        if (length(d) <= kTargetJump) {
            for (int i = 0; i < 3; ++i) {
                out.target.position[i] = a.position[i] + d[i] * t;
                // Angles take the short way round: from 2000 to 40 the raw step of -1960 reduces
                // to 88, so t = 0.5 gives 2044.
                double da = reduce_angle(b.angles[i] - a.angles[i]);
                if (da > 1024.0) da -= 2048.0;
                out.target.angles[i] = reduce_angle(a.angles[i] + da * t);
            }
            out.target.valid = 1;
        }
    }
    return out;
}

PullResult pull_in(CameraGrid& grid, const std::map<uint32_t, CarBox>& boxes, CameraSlot& slot, native::View& view,
                   const CameraTarget& target, int32_t mode, bool collide, double widescreen, const CameraStep& step,
                   bool near_on) {
    PullResult r;
    r.mode = mode;
    const CarBox* box = nullptr;
    if (target.valid) {
        if (auto it = boxes.find(target.model); it != boxes.end()) box = &it->second;
    }
    const Vec3 eye = view.eye;
    Vec3 T{}, u{};
    bool along = false;
    if (collide && target.valid) {
        // The sweep starts kFollowHeight above the car's origin rather than at the origin itself.
        T = {target.position[0], target.position[1] + kFollowHeight, target.position[2]};
        const Vec3 d{eye[0] - T[0], eye[1] - T[1], eye[2] - T[2]};
        const double D = length(d);
        r.distance = D;
        // Within 1 unit of that point there is no direction to pull along, so the eye is left
        // where it is.
        if (D > 1.0) {
            along = true;
            u = {d[0] / D, d[1] / D, d[2] / D};
            // The sweep goes 64 units past the eye, so a wall just behind the eye still counts as
            // a hit.
            const auto hit = sweep(grid, T, {T[0] + u[0] * (D + 64), T[1] + u[1] * (D + 64), T[2] + u[2] * (D + 64)},
                                   r.counters);
            double exit = 0.0;
            if (box) {
                const auto R = transforms::view_from_angles({0, 0, 0}, target.angles);
                // The offset and the direction are turned into the car's frame by its angles, so
                // the exit is measured against the car's own box.
                exit = box_exit(*box, rotate(R, {0, kFollowHeight, 0}), rotate(R, u));
            }
            // The eye may not come closer than 60 units past the box exit, nor be pushed beyond
            // where the game put it.
            r.min_distance = std::min(exit + 60.0, D);
            if (hit.hit) {
                r.hit = 1;
                r.hit_distance = hit.distance;
                r.hit_static = static_cast<int32_t>(hit.static_index);
                // Aims for 64 units in front of the hit; the hard pull allows only 24. With D 500,
                // hit 300 and minimum 100, the target pull is 264 and the hard pull 224.
                r.target_pull = D - std::min(D, std::max(r.min_distance, hit.distance - 64.0));
                r.hard_pull = D - std::min(D, std::max(r.min_distance, hit.distance - 16.0 - 8.0));
            }
        }
    }
    // A slot's history holds when this game frame follows its last one in the same mode and the
    // game's camera did not jump.
    const bool same = !step.in_between && slot.frame != 0 && slot.frame == step.frame;
    // Consecutive means the next game frame, in the same mode, with the game's camera moved no
    // more than kJumpLimit; only then is the old pull eased toward the new one.
    bool consecutive = false;
    if (!step.in_between && slot.frame != 0 && step.frame == slot.frame + 1 && mode == slot.mode) {
        const Vec3 moved{step.camera[0] - slot.camera[0], step.camera[1] - slot.camera[1],
                         step.camera[2] - slot.camera[2]};
        consecutive = length(moved) <= kJumpLimit;
    }
    Interpolated between;
    if (step.in_between) between = interpolate_target(slot, step.alpha);
    double p;
    if (step.in_between) {
        p = between.pull;
    } else if (same) {
        p = slot.pull;
    } else if (consecutive) {
        const double prev = slot.pull;
        // Pulling in eases with a time constant of 0.05 s and letting out with 0.4 s. At 1/60 s a
        // pull-in step covers 1 - e^(-1/3), about 28 % of the gap.
        const double k = r.target_pull > prev ? -0.05 : -0.4;
        p = prev + (r.target_pull - prev) * (1.0 - std::exp(step.frame_seconds / k));
        // Snaps within half a unit so the pull settles exactly on its target.
        if (std::abs(p - r.target_pull) < 0.5) p = r.target_pull;
    } else {
        p = r.target_pull;
    }
    // However far the smoothing lags, the eye is never left closer to the wall than the hard pull
    // allows.
    p = std::max(p, r.hard_pull);
    if (along) {
        // The drawn distance stays between the minimum and the game's distance, so the eye only
        // ever moves toward the car.
        r.drawn = std::min(r.distance, std::max(r.min_distance, r.distance - p));
        r.pull = r.distance - r.drawn;
        view.eye = {T[0] + u[0] * r.drawn, T[1] + u[1] * r.drawn, T[2] + u[2] * r.drawn};
    }
    // The near plane is worked out from the eye after it was moved.
    const double n = near_plane(grid, view, widescreen, target.valid ? &target : nullptr, box, r, near_on);
    double near;
    if (step.in_between) {
        // A slot without history (just reset, or no game frame yet) has no near value to blend.
        near = slot.frame == 0 ? n : std::min(between.near, n);
    } else if (same) {
        near = std::min(slot.near, n);
    } else if (consecutive) {
        const double prev = slot.near;
        // A smaller near plane is taken at once so geometry is not clipped; a larger one eases out
        // with a time constant of 0.4 s.
        if (prev > n) {
            near = n;
        } else {
            near = prev + (n - prev) * (1.0 - std::exp(step.frame_seconds / -0.4));
            if (std::abs(near - n) < 0.5) near = n;
        }
    } else {
        near = n;
    }
    r.near = near;
    view.projection.near = static_cast<float>(near);
    // History changes only on a new game frame. In-between views and a repeated frame leave the
    // slot as it is, so they blend against a stable pair.
    if (!step.in_between && !same) {
        if (consecutive) {
            slot.has_prev_pull = slot.has_prev_near = 1;
            slot.prev_pull = slot.pull;
            slot.prev_near = slot.near;
            slot.prev_target = slot.target;
        } else {
            // Without a consecutive frame, the history is dropped so the next in-between view does
            // not blend across a jump.
            slot.has_prev_pull = slot.has_prev_near = 0;
            slot.prev_target = {};
        }
        slot.target = target;
        slot.frame = step.frame;
        slot.camera = step.camera;
        slot.pull = p;
        slot.near = near;
        slot.mode = mode;
    }
    return r;
}

CameraTarget followed_car(const guestview::GuestView& view, std::span<const uint32_t> instances, uint32_t car_pointer) {
    CameraTarget t;
    const auto link = view.host_to_link(car_pointer);
    // The car pointer must fall on an exact entry of the game's car array, and its index must be
    // inside the instances read at build time.
    if (!link || *link < kLinkCarArray) return t;
    const uint32_t offset = *link - kLinkCarArray;
    if (offset % kCarEntrySize != 0 || offset / kCarEntrySize >= instances.size()) return t;
    const uint32_t inst = instances[offset / kCarEntrySize];
    std::array<std::byte, 32> b;
    if (uint64_t{inst} + 32 > 0x100000000ull || !view.read(inst, b)) return t;
    // The instance's eight words: the model in word 0, the position in words 2 to 4, the angles in
    // words 5 to 7.
    int32_t w[8];
    std::memcpy(w, b.data(), sizeof w);
    t.valid = 1;
    std::memcpy(&t.model, b.data(), 4);
    for (int i = 0; i < 3; ++i) {
        t.position[i] = w[2 + i];
        t.angles[i] = w[5 + i];
    }
    return t;
}

void write_probe(CameraCollision& col, const guestview::GuestView& guest, const native::GameCamera& camera, uint64_t frame,
           sink::Sink& log) {
    const auto link = guest.link_to_host(kLinkCameraSlot0);
    if (!link) return;
    const auto record = read_value<uint32_t>(guest, *link);
    // Runs only when the slot 0 record is at 0x10000 or above and 2816 bytes of it can be read.
    if (!record || *record < 0x10000 || !readable(guest, *record, 2816)) return;
    const auto mode = read_value<int32_t>(guest, uint64_t{*record} + kRecordMode).value_or(0);
    const auto car = read_value<uint32_t>(guest, uint64_t{*record} + kRecordCar).value_or(0);
    const bool info = log.enabled(sink::Info);
    const auto vt = transforms::view_from_angles(camera.pos, camera.angles);
    if (info) {
        log.write(sink::Info, fmt::format("camprobe {}: obj {:#x} mode {} car record {:#x} cam {}", frame, *record,
                                          mode, car, native::describe(camera)));
    }
    // Logs each car instance's model and position, and where that position falls in the game
    // camera's view space.
    const auto instances = read_objects(guest);
    for (size_t i = 0; i < instances.size(); ++i) {
        std::array<std::byte, 32> b;
        if (uint64_t{instances[i]} + 32 > 0x100000000ull || !guest.read(instances[i], b)) continue;
        uint32_t model;
        int32_t p[3];
        std::memcpy(&model, b.data(), 4);
        std::memcpy(p, b.data() + 8, 12);
        const Vec3 pos{double(p[0]), double(p[1]), double(p[2])};
        const auto v = transforms::affine_apply(vt, pos);
        if (info) {
            log.write(sink::Info, fmt::format("camprobe {}: car {} inst {:#x} model {} pos {} view {:.0f} {:.0f} {:.0f}",
                                              frame, i, instances[i], model, list3(pos), v[0], v[1], v[2]));
        }
    }
    if (!col.grid) return;
    const auto target = followed_car(guest, col.car_instances, car);
    if (!target.valid) return;
    const Vec3 T{target.position[0], target.position[1] + kFollowHeight, target.position[2]};
    QueryCounters counters;
    // Probes 2000 units down and 5000 up from the followed point, to show whether floors and
    // ceilings under and over the car are in the grid.
    const auto down = sweep(*col.grid, T, {T[0], T[1] - 2000.0, T[2]}, counters);
    const auto up = sweep(*col.grid, T, {T[0], T[1] + 5000.0, T[2]}, counters);
    const auto text = [](const SweepHit& h) {
        if (!h.hit) return std::string("None");
        std::string d = fmt::format("{}", h.distance);
        if (d.find_first_of(".eEn") == std::string::npos) d += ".0";
        return fmt::format("Some(({}, {}))", d, h.static_index);
    };
    if (info) {
        log.write(sink::Info, fmt::format("camprobe {}: followed car at {}: down {}, up {} ({} candidates)", frame,
                                          list3(target.position), text(down), text(up), counters.visited));
    }
}

namespace {

void statistics(CameraStats& s, const PullResult& r, double elapsed, std::chrono::steady_clock::time_point now,
                sink::Sink& log) {
    ++s.views;
    s.seconds += elapsed;
    s.visited += r.counters.visited;
    // Pulls of half a unit or less do not count as pulled; a near plane below 127.5 counts as
    // moved.
    if (r.pull > 0.5) {
        ++s.pulled;
        s.pull_sum += r.pull;
    }
    if (r.near < 127.5) ++s.near_moved;
    if (r.hit) {
        // A hit closer than the game's eye means the game's eye was behind a wall; a hit closer
        // than the drawn eye means the drawn one still is.
        if (r.distance > r.hit_distance) ++s.game_behind;
        if (r.drawn > r.hit_distance) ++s.drawn_behind;
    }
    if (!s.period_start) s.period_start = now;
    const auto period = now - *s.period_start;
    // The whole seconds are truncated, so a report comes once at least 5 seconds have passed; then
    // the counters restart from now.
    if (std::chrono::duration_cast<std::chrono::seconds>(period).count() > 4 && s.views > 0) {
        log.write(sink::Info,
                  fmt::format("native camera: {} views in {:.1f} s; pulled in {} (mean {:.0f} units), near plane "
                              "moved in {}; eye behind a wall: game {}, drawn {}; {:.1f} us and {} candidate "
                              "triangles per view",
                              s.views, std::chrono::duration<double>(period).count(), s.pulled,
                              s.pulled ? s.pull_sum / double(s.pulled) : 0.0, s.near_moved, s.game_behind,
                              s.drawn_behind, s.seconds * 1e6 / double(s.views), double(s.visited) / double(s.views)));
        s = CameraStats{};
        s.period_start = now;
    }
}

}  // namespace

void process_view(CameraCollision& col, const guestview::GuestView& guest, native::View& view,
                  const native::GameCamera& camera, const ViewContext& ctx, sink::Sink& log, CameraLog* camera_log,
                  const Switches& sw) {
    static const std::optional<uint64_t> period = probe_period();
    // Probes only on real frames of slot 0 whose number is a multiple of the period.
    if (period && !ctx.in_between && ctx.slot == 0 && ctx.frame % *period == 0) write_probe(col, guest, camera, ctx.frame, log);
    if (ctx.slot > 2 || ctx.menu_scene || !col.grid) return;
    // A collision switch of 1 forces collision on and 0 forces it off; 2 follows the runtime
    // setting.
    const bool on = sw.collision == 1 || (sw.collision == 2 && collision_setting());
    if (!on) return;
    const auto clock_start = std::chrono::steady_clock::now();
    // The statistics period can run on the caller's clock, while elapsed always uses the steady
    // clock.
    const auto start = ctx.now.value_or(clock_start);
    const auto link = guest.link_to_host(ctx.slot == 1 ? kLinkCameraSlot1 : kLinkCameraSlot0);
    if (!link) return;
    const auto record = read_value<uint32_t>(guest, *link);
    // Records below 0x10000, or ones not readable for kRecordSize bytes, give no pull for this
    // view.
    if (!record || *record < 0x10000 || !readable(guest, *record, kRecordSize)) return;
    const int32_t mode = read_value<int32_t>(guest, uint64_t{*record} + kRecordMode).value_or(0);
    const uint32_t car = read_value<uint32_t>(guest, uint64_t{*record} + kRecordCar).value_or(0);
    const bool mirror = ctx.slot == 2 || view.mirror;
    // Only the game's camera modes 3, 4 and 6 are pulled in, and never a mirror view.
    const bool collide = (mode == 3 || mode == 4 || mode == 6) && !mirror;
    CameraSlot& slot = col.slots[ctx.slot];
    const native::View game = view;
    CameraStep step;
    CameraTarget target;
    if (ctx.in_between) {
        step.in_between = 1;
        // An in-between view without a requested fraction blends fully to the latest frame.
        step.alpha = ctx.request_flag ? ctx.request_t : 1.0;
        target = interpolate_target(slot, step.alpha).target;
    } else {
        step.frame = ctx.frame;
        step.camera = camera.pos;
        step.frame_seconds = ctx.frame_seconds;
        target = followed_car(guest, col.car_instances, car);
    }
    CameraLog& out = camera_log ? *camera_log : process_log();
    // Nothing to do: the slot's history is cleared so a later pull starts fresh, and a log row
    // still records the game's view unchanged.
    if (!collide && !(mirror && sw.mirror)) {
        slot = CameraSlot{};
        PullResult empty;
        empty.mode = view.mirror ? -1 : mode;
        const CameraTarget none;
        write_log_row(out, col, {&game, &view, 0.0, &empty, &step, &none, ctx.frame, ctx.widescreen});
        return;
    }
    // Mirror views pass mode -1, so their history never counts as consecutive with a chase mode;
    // with collide false they only get the near-plane work.
    const auto r = pull_in(*col.grid, col.car_boxes, slot, view, target, mirror ? -1 : mode, collide, ctx.widescreen,
                           step, sw.near);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
    write_log_row(out, col, {&game, &view, elapsed, &r, &step, &target, ctx.frame, ctx.widescreen});
    statistics(col.stats, r, elapsed, start, log);
}

}  // namespace qv::camera
