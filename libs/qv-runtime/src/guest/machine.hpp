// The Machine: the one record of the running game, built by runtime::run and reached from
// every thread through one global pointer (runtime::machine). No lock guards it: "guest" and
// "pit" exclude each other by suspension.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/bios.hpp"
#include "guest/builds.hpp"
#include "dos/bios.hpp"
#include "dos/cdaudio.hpp"
#include "dos/dos.hpp"
#include "dos/dosmem.hpp"
#include "dos/dpmi.hpp"
#include "hardware/events.hpp"
#include "guest/guest.hpp"
#include "guest/hooks.hpp"
#include "guest/mem.hpp"
#include "hardware/ports.hpp"
#include "guest/segjit.hpp"
#include "dos/vfs.hpp"
#include "sound/rumble_telemetry.hpp"
#include "sound/sos_digi.hpp"
#include "thread.hpp"

namespace qv::glide {
class RenderBackend;
struct GlideState;
}  // namespace qv::glide
namespace qv::interp {
struct InterpState;
}
namespace qv::ui2d {
struct UiPictures;
}
namespace qv::frame {
struct NativeMachine;
}

namespace qv::runtime {

// Segment index order used everywhere: ES, CS, SS, DS, FS, GS.
enum SegmentIndex : uint8_t { kEs = 0, kCs = 1, kSs = 2, kDs = 3, kFs = 4, kGs = 5 };

// The game's segment registers as it set them (selector zero-extended, base linear). Process
// wide at a fixed place so that generated code can address it.
struct VirtualSegments {
    std::array<uint32_t, 6> selector{0x2B, 0x23, 0x2B, 0x2B, 0x53, 0x2B};
    std::array<uint32_t, 6> base{};
};
extern VirtualSegments virtual_segments;
// Descriptor base by selector >> 3; 0xFFFFFFFF where there is none.
extern std::array<uint32_t, 8192> selector_base_table;

// The 1 MiB read-write-execute block for generated code. The first 256 bytes are a scratch
// area; code is appended at the cursor in 16-byte steps.
struct RuntimeArena {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t cursor = 256;
    std::vector<uint32_t> return_stubs;  // by pop count; 0 = not made yet
    uint32_t float_cell = 0;                   // f32 loaded by the float return stubs; 0 = none yet
    std::vector<uint32_t> float_return_stubs;  // by pop count; 0 = not made yet

    bool contains(uint32_t host) const { return host - base < size; }
};
inline constexpr uint32_t kArenaSize = 0x100000;
inline constexpr uint32_t kArenaScratch = 256;

// Host address of a segment site -> the 16 bytes that stood there before the breakpoint.
using SegmentSiteMap = std::unordered_map<uint32_t, std::array<uint8_t, 16>>;

// The single-step tracer of QV_STEP_TRACE.
struct StepTrace {
    enum State : uint8_t { Idle = 0, Tracing = 1, Off = 2 };
    uint8_t state = Off;
    uint64_t remaining = 0;
    std::set<uint32_t> executed;  // link addresses
};
// Idle with the count for a decimal number; Off otherwise (nothing: unset).
StepTrace step_trace_from(std::optional<std::string_view> value);

// Counters of the trap handler (written by the faulting thread, read by the report).
struct TrapCounters {
    uint64_t traps = 0;
    std::unordered_map<uint32_t, uint64_t> site_hits;
    uint64_t low_memory_accesses = 0;
    uint64_t segment_site_executions = 0;
    uint64_t port_reads = 0;
    uint64_t port_writes = 0;
};

// Counters of the software-interrupt dispatcher.
struct InterruptCounters {
    std::array<uint64_t, 256> by_vector{};
    std::array<uint64_t, 256> int21_by_ah{};
    std::array<uint64_t, 256> int31_by_ah{};
};

// The virtual interrupt flag: one shared byte, 1 = interrupts enabled.
using InterruptFlag = std::shared_ptr<std::atomic<uint8_t>>;

// The guest stack: [base, top).
struct GuestStack {
    uint32_t base = 0;
    uint32_t top = 0;
    bool contains(uint32_t host) const { return host - base < top - base; }
};

// Delivery of virtual timer and keyboard interrupts (the "pit" thread). Its cells are shared
// with the thread, which keeps them alive while it runs.
struct InterruptContext {
    uint32_t code_start = 0;
    uint32_t code_end = 0;
    double tick_rate = 1193182.0 / 11931.0;
    uint32_t stack_base = 0;
    uint32_t stack_top = 0;
    uint32_t stack_block = 0;  // the block holding the stack, its guard page and slack below it
    InterruptFlag interrupt_flag;
    std::shared_ptr<std::atomic<uint64_t>> delivered = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> deferred = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<uint32_t>> keyboard_handler =
        std::make_shared<std::atomic<uint32_t>>(0);
    // Timer events, scan codes and ticks owed (the process-wide block once the run made it).
    std::shared_ptr<events::EventQueues> queues = std::make_shared<events::EventQueues>();
    // Set by the pit thread when its body has returned.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(true);
};

// The per-frame services that the frame start runs after the in-between frames' checks, in this
// order whatever the order of their installers: the texture dump and checks, the world export's
// per-frame step, the extraction check, the native race scene.
enum class FrameStartService : uint8_t { texture_checks, world_dump, extract_check, race_scene };
struct FrameStartPass {
    FrameStartService service = FrameStartService::texture_checks;
    std::function<void(Machine&)> run;
    void operator()(Machine& machine) const { run(machine); }
};

// A protected-mode interrupt vector.
struct FarVector {
    uint16_t selector = dpmi::flat_code();
    uint32_t offset = 0;
};

// DOS and the game's copy as far as this build serves them.
struct DosInfo {
    uint16_t psp_segment = 0;
    uint16_t psp_selector = 0;
    uint32_t psp_address = 0;
    uint32_t environment = 0;  // host address of the environment block
    std::string program_path;  // "C:\QV\TOMBRIX.EXE"
    uint32_t bios_data = 0;    // host address of linear 0 (vector table and BIOS data area)
};

// Option values copied from RunOptions.
struct GameOptions {
    uint32_t draw_distance_percent = 100;
    uint32_t fps_cap = 0;
    bool unlock_all = false;
    bool interpolate = false;
};

struct Machine {
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    mem::ImageLayout image;
    GuestStack stack;
    RuntimeArena arena;
    std::vector<hooks::HookRecord> hooks;
    std::vector<hooks::HookSite> hook_sites;
    SegmentSiteMap segment_sites;
    // Segment translation: its switch, protected bytes, tried sites, redirects and journal.
    segjit::State segjit;
    StepTrace step_trace;
    InterruptFlag interrupt_flag = std::make_shared<std::atomic<uint8_t>>(1);
    std::unique_ptr<InterruptContext> interrupts;
    ports::PortState ports;

    std::array<FarVector, 256> pm_vectors{};
    std::array<uint32_t, 256> rm_vectors{};
    std::array<FarVector, 32> exception_handlers{};
    dpmi::DescriptorMap descriptors;
    dpmi::DpmiState dpmi;

    DosInfo dos;
    dosmem::ConvMemory conv;
    cdaudio::CdAudio cd_audio;
    // The HMI SOS digital audio (its slots, sample cache and the mixer its voices go to).
    sos_digi::SosDigi sos;
    // What the rumble keeps between the game's frames.
    rumble::TelemetryState rumble;
    // The guest file system, moved in from the mount.
    vfs::Vfs vfs;
    // DOS handles, searches and the disk transfer address; the BIOS key buffer.
    dos::DosState dos_state;
    bios::KeyBuffer bios_keys;
    GameOptions options;
    uint8_t video_mode = 3;

    // The drawing backend handed in by RunOptions, until glide::bind moves it into the Glide
    // state; the Glide state, absent until the imports are bound.
    std::shared_ptr<glide::RenderBackend> backend;
    std::unique_ptr<glide::GlideState> glide;
    // The per-frame services of the subsystems above the guest machine; the frame-start hook runs
    // the first list (in the order the installer added them) before the in-between frames' checks
    // (the autopilot, race conditions, held progress values) and the second (in the order of
    // FrameStartService, see add_frame_start_service) after them, then rumble.
    std::vector<std::function<void(Machine&)>> frame_start_before;
    std::vector<FrameStartPass> frame_start_after;
    // The diagnostics that run beside the game (the sampling profiler): started with the "guest"
    // thread's handle right after that thread starts, and reporting after the game's exit
    // through DOS, after the end-of-run report.
    std::vector<std::function<void(Machine&, const platform::ThreadHandle&)>> guest_started;
    std::vector<std::function<void(Machine&)>> exit_reports;
    // What the diagnostics still hold for their files (buffered rows, a frame's pending row):
    // written however the run ends, through DOS, at the run-time limit or with the window
    // closed (exit_process), from whichever thread ends it.
    std::vector<std::function<void(Machine&)>> exit_writers;
    // The services after every buffer swap, once any pause for the settings overlay is over
    // (the held values of unlocked content).
    std::vector<std::function<void(Machine&)>> swap_passes;
    // The per-frame services of the menu frames (the menu frame timer runs them in order).
    std::vector<std::function<void(Machine&)>> menu_frame_passes;
    // The native renderer's state: its life-cycle flags, the race scene's per-race state and the
    // per-slot state of its views (made by its installer; absent without it).
    std::shared_ptr<frame::NativeMachine> native;
    // Set by the native renderer's installer: the in-between frames tell it, around their drawing
    // of each of the game's views (the main view, then the mirror), that the view drawn now is an
    // in-between view, its t and the camera pose to draw it from (three angles in 11-bit units,
    // then x, y, z; none: the game's camera) (on), or that it is done (off).
    std::function<void(Machine&, bool on, float t, const std::array<double, 6>* pose)> native_between;
    // Set by the native renderer's installer: asked at every buffer swap the in-between frames do
    // not pace, true when the menus' native path presents that swap (native_menu_present then
    // runs after the swap in place of the backend's frame end).
    std::function<bool(Machine&)> native_menu_swap;
    std::function<void(Machine&)> native_menu_present;
    // The widened view's extension per side in game pixels: the current 3D view's and the race
    // view's (kept by the widescreen view hook; 0 without it).
    int32_t view_margin = 0;
    int32_t race_margin = 0;
    // Set when the native race scene must be built again (a live switch of the race condition,
    // the far plane set from the race set-up); read and cleared by the native race scene update.
    bool race_scene_rebuild = false;
    // The in-between frames' record and the 2D pictures' record (made on first use).
    std::unique_ptr<interp::InterpState> interp;
    std::unique_ptr<ui2d::UiPictures> ui2d;

    TrapCounters trap_counters;
    InterruptCounters interrupt_counters;

    // Where the game continues to end its run (guest::leave): the DOS exit sets EIP here.
    uint32_t exit_target = 0;
    // The status the game gave DOS function 4Ch; empty until the game exits through DOS.
    std::optional<uint8_t> exit_status;
    // The build row the executable matched (its expected bytes at every patched site).
    SupportedBuild build;
    // Blocks of guest memory this Machine owns (the image, the stacks, the arena, guest
    // blocks); released when it is destroyed, after every thread that used them has stopped.
    std::vector<uint32_t> owned_blocks;
    // The logs folder (where runtime.log is), for the run's other log files; empty when no log
    // folder could be written (those files are then not written).
    std::filesystem::path logs_folder;

    // "{:#010x} (link {:#07x})" in the image, "{:#010x} (runtime arena)", else "{:#010x}".
    std::string describe_address(uint32_t host) const;
    // Protected-mode vector n := (the flat code selector, offset).
    void set_interrupt_vector(uint8_t vector, uint32_t offset);
    // The first selector from 0x1007 in steps of 8 not in the descriptor map.
    uint16_t alloc_segment_selector(uint16_t segment);
    // True for an address in the guard page or the slack below the guest stack or the
    // interrupt stack (platform::kStackGuardArea bytes below each).
    bool in_stack_guard(uint32_t host) const;
    // Adds a service to frame_start_after at its place: after every pass of its own kind and of the
    // kinds before it.
    void add_frame_start_service(FrameStartService service, std::function<void(Machine&)> run);
    // The game's code range for the trap handler: the image or the runtime arena.
    bool in_guest_code(uint32_t host) const { return image.contains(host) || arena.contains(host); }
};

// The one Machine; stops the process with "machine not initialised" when none is published.
Machine& machine();
// The published Machine or nullptr (for handlers that must not stop the process).
Machine* machine_or_null() noexcept;
// Publishes (or, with nullptr, withdraws) the Machine.
void publish_machine(Machine* m) noexcept;

// An internal invariant failure: the message with the thread and the source place to standard
// error, then the process ends at once.
[[noreturn]] void stop_process(std::string_view message,
                               const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace qv::runtime
