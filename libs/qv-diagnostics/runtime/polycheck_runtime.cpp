/*
 * Puts the polygon check of QV_POLY_CHECK and the extract check of QV_EXTRACT_CHECK on the running
 * game as observers that always let the game continue at the hooked site. Each check lives in a
 * global under its own mutex, and its installer fills that global before adding hooks. Each hook
 * takes the mutex, builds a view of the machine with readable ranges and a log, and hands a
 * context to the check's observer. The extract check also compares a whole frame at each frame
 * start, through a scene that RunningGame builds from guest memory. An empty check means the check
 * is off, and exceptions thrown inside the hooks and the frame step are caught and dropped there.
 */
#include "polycheck_runtime.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "extractcheck.hpp"
#include "glide/glide.hpp"
#include "guest/env.hpp"
#include "guest/hooks.hpp"
#include "guest/log.hpp"
#include "polycheck.hpp"
#include "runtime_view.hpp"
#include "textures.hpp"

namespace qv::polycheck_runtime {
namespace {

// The polygon check's state. It stays absent unless the switch is set and resolve succeeds, so
// every observer then returns at once.
struct PolyGlobal {
    std::mutex mutex;
    std::optional<polycheck::PolyCheck> check;
};
PolyGlobal g_poly;

// Same shape for the extract check, with its own mutex, so neither check waits on the other.
struct ExtractGlobal {
    std::mutex mutex;
    std::optional<extractcheck::ExtractCheck> check;
};
ExtractGlobal g_extract;

// Without glide every call counts as game frame 0.
uint64_t frame_of(const runtime::Machine& machine) { return machine.glide ? machine.glide->frame_counter : 0; }

// Without glide the view is empty, so the observers that take it still run but see no render state
// or palette.
polycheck::GlideView glide_view(const runtime::Machine& machine) {
    if (!machine.glide) return {};
    return {machine.glide->state, machine.glide->tables.palette};
}

// Runs one polygon-check observer under the check's mutex; nothing when the check is off. No
// exception leaves a hook.
template <typename F>
void with_poly(runtime::Machine& machine, F&& f) noexcept {
    // The lock is held across the observer's whole call, so it never sees the check while an
    // installer replaces it. A throw, such as running out of memory, is swallowed here and never
    // reaches the game through the hook.
    try {
        std::lock_guard lock(g_poly.mutex);
        if (!g_poly.check) return;
        const runtime_view::MachineView view(machine);
        guestview::ReadableRanges ranges(view);
        runtime_view::RuntimeLog log;
        polycheck::Context c{*g_poly.check, ranges, log, frame_of(machine)};
        f(c);
    } catch (...) {
    }
}

// Kind names the set-up site. Kind 2, the flat set-up, has its record address in esi; every other
// kind takes it from eax.
template <uint8_t Kind>
void setup_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    // The action is set first, so the game continues at context whatever the observer does.
    action = hooks::HookAction::Continue(context);
    const uint32_t record = Kind == 2 ? regs.esi : regs.eax;
    with_poly(machine, [&](polycheck::Context& c) { polycheck::sample_observer(c, Kind, record); });
}

void clipped_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_poly(machine, [](polycheck::Context& c) { polycheck::clipped_observer(c); });
}

void triangle_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_poly(machine, [&](polycheck::Context& c) { polycheck::triangle_observer(c, glide_view(machine)); });
}

void sky_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_poly(machine, [](polycheck::Context& c) { polycheck::sky_observer(c); });
}

void sky_drawn_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_poly(machine, [&](polycheck::Context& c) { polycheck::sky_drawn_observer(c, glide_view(machine)); });
}

void ground_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_poly(machine, [&](polycheck::Context& c) { polycheck::ground_observer(c, glide_view(machine)); });
}

// The extract check's counterpart of with_poly, with the same lock, view, ranges, log and
// swallowed exceptions.
template <typename F>
void with_extract(runtime::Machine& machine, F&& f) noexcept {
    try {
        std::lock_guard lock(g_extract.mutex);
        if (!g_extract.check) return;
        const runtime_view::MachineView view(machine);
        guestview::ReadableRanges ranges(view);
        runtime_view::RuntimeLog log;
        extractcheck::Context c{*g_extract.check, ranges, log, frame_of(machine)};
        f(c);
    } catch (...) {
    }
}

void after_transform_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                          uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_extract(machine, [](extractcheck::Context& c) { extractcheck::check_after_transform(c); });
}

void after_part_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_extract(machine, [](extractcheck::Context& c) { extractcheck::check_after_part(c); });
}

// Same register rule as setup_hook: kind 2 (flat) reads esi, the other kinds read eax.
template <uint8_t Kind>
void extract_setup_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    const uint32_t record = Kind == 2 ? regs.esi : regs.eax;
    with_extract(machine, [&](extractcheck::Context& c) { extractcheck::check_observer(c, Kind, record); });
}

void other_polygons_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                         uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_extract(machine, [](extractcheck::Context& c) { extractcheck::check_other_polygons(c); });
}

void extract_triangle_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                           uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    with_extract(machine, [&](extractcheck::Context& c) {
        // Without glide a default RenderState is passed, so the triangle is still checked.
        extractcheck::check_triangle(c, machine.glide ? machine.glide->state : glide::RenderState{});
    });
}

// The kinds of the seven textured set-up sites, in their order.
constexpr std::array<hooks::HookHandler, 7> kPolySetup{&setup_hook<0>, &setup_hook<1>, &setup_hook<3>, &setup_hook<4>,
                                                       &setup_hook<5>, &setup_hook<6>, &setup_hook<7>};
constexpr std::array<hooks::HookHandler, 7> kExtractSetup{&extract_setup_hook<0>, &extract_setup_hook<1>,
                                                          &extract_setup_hook<3>, &extract_setup_hook<4>,
                                                          &extract_setup_hook<5>, &extract_setup_hook<6>,
                                                          &extract_setup_hook<7>};
// Pins one index-to-kind pairing in each array: polygon index 2 must be kind 3, and extract index
// 6 must be kind 7. Kind 2 is left out of both arrays and is installed on its own at the flat
// site.
static_assert(polycheck::kSetupSites[2].kind == 3 && extractcheck::kSetupSites[6].kind == 7);

// The extract check's source for one frame, built afresh for each call of extract_check_frame over
// a single MachineView.
class RunningGame final : public extractcheck::FrameSource {
public:
    explicit RunningGame(runtime::Machine& machine) : machine_(machine), view_(machine) {}
    // Two world ids read at fixed links, each 0 when unreadable, and the block of the last texture
    // library read, 0 when there is none.
    std::array<uint32_t, 3> world_ids() override {
        const auto libraries = textures::read_libraries(view_);
        return {guestview::link_u32(view_, extractcheck::link::kWorldId1).value_or(0),
                guestview::link_u32(view_, extractcheck::link::kWorldId2).value_or(0),
                libraries.empty() ? 0u : libraries.back().block};
    }
    // Builds the race scene from guest memory, passing the TMU image as texture memory when glide
    // exists and nothing otherwise.
    scene::ExtractedScene extract() override {
        extract::BuildOptions options;
        options.texture_memory = texture_memory();
        runtime_view::RuntimeLog log;
        return extract::build_scene(view_, extract::ExtractMode::Race, options, log);
    }
    // A span over the TMU image itself, not a copy, so it is only good while that buffer is
    // unchanged.
    std::optional<std::span<const uint8_t>> texture_memory() override {
        if (!machine_.glide) return std::nullopt;
        return std::span<const uint8_t>(machine_.glide->tmu.image);
    }
    // Nothing when the link cannot be read.
    std::optional<uint32_t> sky_start() override {
        return guestview::link_u32(view_, extractcheck::link::kSkyTmuStart);
    }

private:
    runtime::Machine& machine_;
    runtime_view::MachineView view_;
};

}  // namespace

// Returns an error only when resolve fails. A hook that cannot be installed is logged at WARN, and
// the check runs with the rest.
std::expected<void, std::string> install_poly_check(runtime::Machine& machine) {
    const auto period = polycheck::parse_switch(env::read("QV_POLY_CHECK"));
    if (!period) return {};
    // QV_POLY_SAMPLE goes to make_check as parsed, whether it is set or not.
    const auto sample = polycheck::parse_switch(env::read("QV_POLY_SAMPLE"));
    const runtime_view::MachineView view(machine);
    auto where = polycheck::resolve(view);
    if (!where) return std::unexpected(where.error());
    {
        // Stored before any hook exists, so the first observer call already finds the check.
        std::lock_guard lock(g_poly.mutex);
        g_poly.check = polycheck::make_check(*period, sample, std::move(*where));
    }
    uint32_t installed = 0;
    auto install = [&](uint32_t link_address, std::string_view name, hooks::HookHandler handler) {
        if (auto r = hooks::install_hook(machine, name, link_address, handler); r) {
            ++installed;
        } else if (log::enabled(log::Warn)) {
            log::warn("polygon check: {}", r.error());
        }
    };
    // kSetupSites[i] pairs with kPolySetup[i] by index, and the flat kind 2 follows on its own.
    for (size_t i = 0; i < polycheck::kSetupSites.size(); ++i)
        install(polycheck::kSetupSites[i].link, "polygon check: set-up", kPolySetup[i]);
    install(polycheck::kFlatSetupSite, "polygon check: flat set-up", &setup_hook<2>);
    for (uint32_t site : polycheck::kClippedSites) install(site, "polygon check: clipped set-up", &clipped_hook);
    install(polycheck::kTriangleSite, "polygon check: triangle", &triangle_hook);
    install(polycheck::kSkySite, "polygon check: sky", &sky_hook);
    install(polycheck::kSkyDrawnSite, "polygon check: sky drawn", &sky_drawn_hook);
    install(polycheck::kGroundDrawnSite, "polygon check: ground drawn", &ground_hook);
    // installed counts only the hooks that succeeded; a period of 0 is printed as 1.
    log::info("polygon check (QV_POLY_CHECK): {} observers, summary every {} frames", installed,
              std::max<uint64_t>(*period, 1));
    return {};
}

// Never fails: an unset switch does nothing, and each failed hook is counted and logged while the
// others stay.
void install_extract_check(runtime::Machine& machine) {
    const auto sw = extractcheck::parse_switch(env::read("QV_EXTRACT_CHECK"));
    if (!sw) return;
    {
        std::lock_guard lock(g_extract.mutex);
        // Filled before the hooks and the frame-start service are added, so both find it.
        g_extract.check = extractcheck::make_check(*sw);
    }
    uint32_t failed = 0;
    auto install = [&](uint32_t link_address, std::string_view name, hooks::HookHandler handler) {
        if (auto r = hooks::install_hook(machine, name, link_address, handler); !r) {
            ++failed;
            if (log::enabled(log::Warn)) log::warn("extract check: {}", r.error());
        }
    };
    install(extractcheck::kAfterTransformSite, "extract check: after transform", &after_transform_hook);
    install(extractcheck::kAfterPartSite, "extract check: after part", &after_part_hook);
    for (size_t i = 0; i < extractcheck::kSetupSites.size(); ++i)
        install(extractcheck::kSetupSites[i].link, "extract check: set-up", kExtractSetup[i]);
    install(extractcheck::kFlatSetupSite, "extract check: flat set-up", &extract_setup_hook<2>);
    for (uint32_t site : extractcheck::kOtherPolygonSites)
        install(site, "extract check: other polygons", &other_polygons_hook);
    install(extractcheck::kTriangleSite, "extract check: triangle", &extract_triangle_hook);
    log::info("extract check (QV_EXTRACT_CHECK): game frames {}..{}, {} observers failed", sw->first, sw->last, failed);
    // Registered even when every observer failed, so the per-frame comparison still runs.
    machine.add_frame_start_service(runtime::FrameStartService::extract_check, &extract_check_frame);
}

// Holds the extract mutex for the whole frame step, scene build included, so no extract observer
// touches the check meanwhile. Exceptions are dropped here so none reaches the frame start.
void extract_check_frame(runtime::Machine& machine) {
    try {
        std::lock_guard lock(g_extract.mutex);
        if (!g_extract.check) return;
        RunningGame game(machine);
        runtime_view::RuntimeLog log;
        extractcheck::check_frame(*g_extract.check, game, log, frame_of(machine));
    } catch (...) {
    }
}

}  // namespace qv::polycheck_runtime
