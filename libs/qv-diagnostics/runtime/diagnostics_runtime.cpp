#include "diagnostics_runtime.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"
#include "loadtrace.hpp"
#include "process.hpp"
#include "runtime_view.hpp"
#include "sampling.hpp"
#include "symbols.hpp"
#include "thread.hpp"

namespace qv::diagnostics_runtime {
namespace {

// The world export's state. Everything here is touched on the "guest" thread only (the
// frame-start hook and the verification hook), and by the installer before it starts.
struct WorldDump {
    std::optional<worldexport::DumpSwitch> config;
    uint64_t race_frames = 0;
    uint64_t countdown = 0;
    std::optional<verify::VerifyState> verification;
    bool exported = false;
    std::optional<world::GameWorld> world;  // the last export's world, for the verification
    uint32_t generation = 0;
    bool verify_failed = false;  // a part could not be recorded (reported once)
    bool end_said = false;       // the end-of-run line of an export that never ran
};

void dump_frame_step(runtime::Machine& machine);

// One WARN line from a hook that must not throw (lost when even it cannot be formatted).
void warn_line(std::string_view area, std::string_view what) noexcept {
    try {
        if (log::enabled(log::Warn)) log::warn("{}{}", area, what);
    } catch (...) {
    }
}
WorldDump g_dump;

void write_verification(const verify::VerifyState& state) {
    const auto text = verify::report(state);
    // A failure is said as one of world.txt is, and the verification goes on (a later write may pass).
    if (auto r = worldexport::write_file(std::filesystem::path(g_dump.config->folder) / "verify.txt", text); !r) {
        if (log::enabled(log::Warn)) log::warn("world dump: {}", r.error());
        return;
    }
    if (log::enabled(log::Info)) log::info("world dump: verification of {} parts written", state.parts);
}

// The sampler's state, shared by the sampling thread and the report: absent until it starts.
std::shared_ptr<sampler::Samples> g_samples;

// What a sample reads of the "guest" thread while it is suspended.
std::optional<uint32_t> guest_eip(const platform::ThreadHandle& guest) noexcept {
    const auto regs = guest.try_get_registers();
    return regs ? std::optional<uint32_t>(regs->eip) : std::nullopt;
}
bool drawing_between() noexcept { return interp::drawing_between(); }

template <size_t N>
void load_trace_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    if (log::enabled(log::Info)) {
        const runtime_view::MachineView view(machine);
        loadtrace::CallRegisters call{regs.eax, regs.edx, regs.ebx, 0};
        if (mem::is_readable(regs.site_esp(), 4)) call.return_address = *mem::guest_ptr<uint32_t>(regs.site_esp());
        log::info("{}", loadtrace::line(view, loadtrace::kRoutines[N], call, glide::frame_counter().value_or(0)));
    }
    action = hooks::HookAction::Continue(context);
}

template <size_t... N>
constexpr std::array<hooks::HookHandler, sizeof...(N)> trace_handlers(std::index_sequence<N...>) {
    return {&load_trace_hook<N>...};
}

}  // namespace

std::expected<void, std::string> install_verify_hook(runtime::Machine& machine) {
    g_dump = WorldDump{};
    g_dump.config = worldexport::parse_switch(env::read("QV_DUMP_WORLD"));
    if (!g_dump.config) return {};
    if (auto r = hooks::install_hook(machine, "world dump (verification)", verify::kHookLink, &verify_hook); !r) return r;
    machine.add_frame_start_service(runtime::FrameStartService::world_dump, &dump_frame);
    // However the run ends: a line when it ends before the export.
    machine.exit_writers.push_back([](runtime::Machine& m) {
        if (g_dump.end_said || !g_dump.config) return;
        g_dump.end_said = true;
        try {
            const auto line = worldexport::unexported_line(g_dump.exported, m.glide ? m.glide->frame_counter : 0,
                                                           g_dump.config->trigger);
            if (line && log::enabled(log::Info)) log::info("{}", *line);
        } catch (...) {
            // Out of memory as the process ends: the line is lost.
        }
    });
    return {};
}

void dump_frame(runtime::Machine& machine) {
    // Inside the frame-start hook: an error (out of memory) is one WARN line, never an
    // exception into the game's frame.
    try {
        dump_frame_step(machine);
    } catch (const std::exception& e) {
        warn_line("world dump: ", e.what());
    } catch (...) {
        warn_line("world dump: ", "unknown error");
    }
}

namespace {

void dump_frame_step(runtime::Machine& machine) {
    if (!g_dump.config) return;
    const auto& config = *g_dump.config;
    // 2. The verification's countdown.
    if (g_dump.verification) {
        const auto step = worldexport::count_down(g_dump.countdown);
        if (step != worldexport::VerifyStep::None) write_verification(*g_dump.verification);
        if (step == worldexport::VerifyStep::Final) g_dump.verification.reset();
    }
    // 3-6. The trigger.
    ++g_dump.race_frames;
    const uint64_t game_frame = machine.glide ? machine.glide->frame_counter : 0;
    const auto camera = mem::try_link_to_host(machine.image.link_map, world::kCameraPointer);
    if (!camera || !mem::is_readable(*camera, 4)) return;
    if (!worldexport::export_due(g_dump.exported, *mem::guest_ptr<uint32_t>(*camera), game_frame, config.trigger)) return;
    // 7-9. One attempt per run.
    g_dump.exported = true;
    const runtime_view::MachineView view(machine);
    runtime_view::RuntimeLog log;
    auto world = worldexport::run(view, {g_dump.race_frames, game_frame, config.folder}, log);
    if (!world) {
        if (log::enabled(log::Warn)) log::warn("world dump: {}", world.error());
        return;
    }
    g_dump.verification = verify::start(world->objects);
    g_dump.countdown = config.frames;
    g_dump.world = std::move(*world);
    ++g_dump.generation;
}

}  // namespace

void verify_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    if (!g_dump.verification) return;
    try {
        const runtime_view::MachineView view(machine);
        guestview::ReadableRanges ranges(view);
        verify::on_part(*g_dump.verification, g_dump.world ? &*g_dump.world : nullptr, ranges);
    } catch (const std::exception& e) {
        // Out of memory: this part is not recorded; said once.
        if (!g_dump.verify_failed) warn_line("world dump: verification: ", e.what());
        g_dump.verify_failed = true;
    } catch (...) {
        if (!g_dump.verify_failed) warn_line("world dump: verification: ", "unknown error");
        g_dump.verify_failed = true;
    }
}

const verify::VerifyState* verification() { return g_dump.verification ? &*g_dump.verification : nullptr; }
const world::GameWorld* exported_world() { return g_dump.world ? &*g_dump.world : nullptr; }

void install_load_trace(runtime::Machine& machine) {
    if (!loadtrace::enabled(env::read("QV_TRACE_LOADS"))) return;
    static constexpr auto handlers = trace_handlers(std::make_index_sequence<loadtrace::kRoutines.size()>{});
    for (size_t i = 0; i < loadtrace::kRoutines.size(); ++i) {
        const auto& routine = loadtrace::kRoutines[i];
        (void)hooks::install_hook(machine, fmt::format("load trace {}", routine.name), routine.link, handlers[i]);
    }
}

void install_sampler(runtime::Machine& machine) {
    g_samples.reset();
    if (!env::read("QV_SAMPLE")) return;
    machine.guest_started.push_back([](runtime::Machine&, const platform::ThreadHandle& guest) {
        auto samples = std::make_shared<sampler::Samples>();
        samples->state.emplace();
        g_samples = samples;
        auto thread = platform::start_thread("sampler", 64 * 1024, [samples, guest] {
            sampler::sample_loop(*samples, guest, {&guest_eip, &drawing_between});
        });
        if (!thread) runtime::stop_process("failed to spawn thread");
        thread->detach();
    });
    machine.exit_reports.push_back(&sampler_report);
}

sampler::Locator locator(const runtime::Machine& machine) {
    sampler::Locator l;
    l.image_base = machine.image.base;
    l.image_size = machine.image.span;
    l.arena_base = machine.arena.base;
    l.arena_size = machine.arena.size;
    for (const auto& e : machine.image.link_map) l.links.push_back({e.link_base, e.host_base, e.size});
    l.module_address_text = &platform::module_address_text;
#if defined(_WIN32)
    l.symbol = &symbols::name_of;
#endif
    return l;
}

void sampler_report(runtime::Machine& machine) {
    const auto samples = g_samples;
    if (!samples) return;
    const uint64_t top = sampler::top_count(env::read("QV_SAMPLE_TOP"));
    std::vector<std::string> lines;
    {
        std::lock_guard lock(samples->mutex);
        if (!samples->state) return;
        lines = sampler::report_lines(*samples->state, top, locator(machine));
    }
    for (const auto& line : lines) log::info("{}", line);
}

}  // namespace qv::diagnostics_runtime
