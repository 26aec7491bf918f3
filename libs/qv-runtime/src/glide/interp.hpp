// In-between frames: after the game has drawn and swapped a step, the camera and the moving
// objects are interpolated between the last two steps, written into the game's own records,
// the game's view routines are run again (drawing through Glide as always), the HUD captured
// from the game's frame is laid over the result, and the frame is presented. Afterwards every
// page of guest memory the re-run wrote is put back from kept copies, and so is the host Glide
// state it changed (render state, palette and NCC tables, texture memory), so that the game's
// next step starts from exactly the memory and textures it left.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "guest/hooks.hpp"
#include "guest/report.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::interp {

using Clock = std::chrono::steady_clock;

// Link addresses of the game's records and routines.
inline constexpr uint32_t kCurrentViewLink = 0x81E0C;   // dword: the view structure drawn with
inline constexpr uint32_t kCameraLinks[3] = {0x1296BC, 0x1296C0, 0x1296C4};
inline constexpr uint32_t kCameraViewOffset = 0xA64;     // a camera record's view structure
inline constexpr uint32_t kObjectTableLink = 0x12F860;
inline constexpr uint32_t kObjectEntrySize = 28;
inline constexpr uint32_t kObjectEntryMax = 1024;
inline constexpr uint32_t kViewSetupLink = 0x53300;
inline constexpr uint32_t kWorldDrawLink = 0x349B8;
inline constexpr uint32_t kWidescreenWordLink = 0x7AB1C;

// The game's view structure: 28 i32 (angles, position, basis, carried values, transposed basis).
inline constexpr size_t kViewWords = 28;
using ViewStruct = std::array<int32_t, kViewWords>;

struct ObjectPose {
    uint32_t address = 0;
    std::array<int32_t, 3> position{};
    std::array<int32_t, 3> angles{};
    int32_t smoke = -1;  // the smoke object's +32, -1 for other objects
    bool operator==(const ObjectPose&) const = default;
};

struct StepState {
    ViewStruct main{};
    Clock::time_point start{};
    uint64_t ticks = 0;  // the game's timer ticks at the frame start
    std::vector<ObjectPose> objects;
    uint32_t mirror_flag = 2;  // 0 no mirror view, 1 mirror view, 2 no step
    ViewStruct mirror{};
    bool is_step() const { return mirror_flag != 2; }
};

// A pose: three angles in 11-bit units, then x, y, z.
using Pose = std::array<double, 6>;
struct ViewPoses {
    uint32_t mirror_flag = 0;
    Pose mirror{};
    Pose main{};
    float t = 0;
};

// A guest region the in-between frames keep: its host base and size, the identity of the block
// behind it (a block freed and made again at the same place and size is another block, whose
// copy is taken anew), and how its changes are found: through the system's write watch, or by
// comparing (memory without a write watch, such as the DOS memory the launcher reserved: its
// copy is taken whole at every step, and a restore puts back the pages that differ).
struct WatchRegion {
    uint32_t base = 0;
    uint32_t size = 0;
    uint64_t identity = 0;
    bool compared = false;
    bool operator==(const WatchRegion&) const = default;
};

// Kept copies of guest regions, by host base; pages written since the last reset are refreshed
// from (or restored to) guest memory.
struct WatchedRegion {
    uint32_t size = 0;
    uint64_t identity = 0;
    bool compared = false;
    std::vector<uint8_t> copy;
};
struct WatchedRegions {
    std::map<uint32_t, WatchedRegion> regions;
};

struct InterpState {
    StepState previous;
    StepState current;
    std::optional<Clock::time_point> frame_start;
    uint64_t frame_start_ticks = 0;
    std::optional<Clock::time_point> next_present;
    WatchedRegions watched;
    double draw_cost = 0;
    std::array<uint32_t, 4> mirror_setup{};  // EAX, EDX, EBX, ECX
    runtime::InterpolationTotals totals;
    struct Pending {
        ViewStruct main{};
        std::vector<ObjectPose> objects;
    };
    std::optional<Pending> pending;
    uint32_t main_setup_argument = 0;
    uint32_t captured_view = 0;
    uint32_t mirror_view = 0;
    int32_t widescreen_applied = 0;
    uint8_t main_redraw = 0;
    uint8_t second_view_setup = 0;
    uint16_t last_control_word = 0xFFFF;
};

// The Machine's record (made on first use).
InterpState& state(runtime::Machine& machine);

// The interpolation switch and the frame-rate limit (frames per second, 0 = none).
void set_enabled(uint8_t on);
bool enabled();
void set_fps_cap(uint32_t fps);
uint32_t fps_cap();
// Raised while an in-between frame is drawn.
bool drawing_between();

// Rounding to the nearest integer with halves away from zero, saturating (NaN gives 0).
int32_t round_saturate(double value);
// (c - p) taken modulo 2048 into -1023 .. 1024.
int32_t angle_difference(int32_t p, int32_t c);

bool camera_cut(const ViewStruct& a, const ViewStruct& b);
ViewStruct lerp_camera(const ViewStruct& p, float t, const ViewStruct& c);
std::vector<ObjectPose> lerp_objects(std::span<const ObjectPose> p, float t, std::span<const ObjectPose> c);
ViewPoses lerp_view_poses(const StepState& p, float t, const StepState& c);

// The game's object table read at a host address (entries of 28 bytes, -1 at +24 ends it).
std::vector<ObjectPose> read_objects(uint32_t table);

// Write watching over guest regions (host base, size).
std::vector<uint32_t> written_pages(uint32_t base, uint32_t size);
// Keeps a copy of every region not yet watched, or watched with another size or identity (the
// block set changed: that copy is taken anew), and drops the regions no longer in the list
// (memory freed since: never read again).
void watch_add(WatchedRegions& set, std::span<const WatchRegion> regions);
void watch_refresh(WatchedRegions& set);
uint64_t watch_restore(WatchedRegions& set);

// Every guest region the game can write, which the in-between frames watch: the game image, the
// game's DPMI blocks, the guest blocks the system allocated for the game (the draw distance's
// object lists, the native renderer's cell-list buffer, the DOS environment, ...), and DOS
// conventional memory (the blocks of DPMI 0100h, the program segment prefix, the BIOS data area).
// Not the stacks: the re-run's own frames lie there.
std::vector<WatchRegion> watch_list(const runtime::Machine& machine);

// Called by the HUD hook, the frame-start hook and the Glide dispatcher's paced swap.
void capture_step(runtime::Machine& machine);
void frame_start_checks(runtime::Machine& machine);
// Whether the swap in progress is paced (switch on, 3D view drawn, a pending step).
bool swap_is_paced(runtime::Machine& machine);
void run_frame(runtime::Machine& machine);
void draw_between(runtime::Machine& machine, const ViewStruct& main, uint32_t mirror_flag, const ViewStruct& mirror,
                  std::span<const ObjectPose> objects, const ViewPoses& poses);

// The time between two steps: the game's time (its timer ticks) in deterministic mode, so that
// whether a step gets in-between frames does not depend on the host's speed; else the wall clock.
double step_gap_seconds(const StepState& previous, const StepState& current, bool deterministic);

// The frame-rate limiter's next present slot after a frame presented in `slot`: one period on,
// or one period from now when the slot is more than two periods behind.
Clock::time_point next_present_slot(Clock::time_point slot, Clock::duration period, Clock::time_point now);
// The fraction of the step an in-between frame drawn now shows, with the drawing's estimated cost:
// (now + estimate - current start) / span, span clamped to 0.01 .. 0.05 s, at most 1.
float paced_fraction(double since_current_start, double estimate, double step_span);

// Stamps the frame start (the frame-start hook).
void stamp_frame_start(runtime::Machine& machine);

// The call site of the main view's set-up (its EBX is the main view's set-up argument).
inline constexpr uint32_t kMainSetupReturnLink = 0x238DF;
// What the game's view set-up routine (the "widescreen set_view" hook of the game patches) must
// do for the in-between frames, first: marks the view start in a captured frame (a second view
// begins: the batch and the written frame buffer are flushed first) and, for the game's own calls
// only (not those of an in-between frame's re-run), records the set-up registers (EAX, EDX, EBX,
// ECX) and the main set-up argument of calls from the main view's call site.
void mark_view_setup(runtime::Machine& machine, const hooks::HookRegs& regs);

// The game patches' widescreen view, set by its installer while the view can be widened
// (nothing otherwise): writes the patch points for the extension x before in-between frames
// re-run the game's drawing.
using WidescreenApply = void (*)(runtime::Machine& machine, int32_t x);
void set_widescreen_apply(WidescreenApply apply);

// For checks: called with the Machine before a step's in-between frames (after the watched
// regions were refreshed) and after everything they changed was put back.
using StepObserver = void (*)(runtime::Machine& machine, bool after);
void set_step_observer(StepObserver observer);

// The end-of-run report's totals, nothing before the first paced swap.
const runtime::InterpolationTotals* totals(const runtime::Machine& machine);

}  // namespace qv::interp
