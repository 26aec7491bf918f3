/*
 * Runs the game patches inside the emulated game. MachineImage maps the game's link addresses onto
 * guest memory for the patch modules, while hooks and per-frame passes apply widescreen, forced
 * detail, draw distance, unlocks, race conditions and the autopilot. The installers at the end
 * reset and fill the shared PatchState, install hooks on the game's routines and queue passes on
 * the machine. The hooks then read and update that state as the game reaches the hooked sites.
 * widescreen::install must run before the other installers, since it resets the state they fill.
 */
#include "patches_runtime.hpp"

#include <chrono>
#include <cstring>
#include <set>

#include "autopilot.hpp"
#include "conditions.hpp"
#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "glide/pacing.hpp"
#include "backend/render_backend.hpp"
#include "guest/env.hpp"
#include "guest/guest.hpp"
#include "guest/hooks.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"
#include "lod.hpp"
#include "unlock.hpp"
#include "view.hpp"
#include "widescreen.hpp"

namespace qv::patches_runtime {

// A link span is accepted only if its first and last bytes both map and lie exactly length - 1
// apart on the host; read and write then copy it with one memcpy from the host start. For example,
// link L with length 4 needs link L + 3 to map to start + 3. A zero length needs only the start to
// map.
std::optional<uint32_t> MachineImage::range(uint32_t link, size_t length) const {
    auto start = mem::try_link_to_host(machine_->image.link_map, link);
    if (!start) return std::nullopt;
    if (length == 0) return *start;
    auto last = mem::try_link_to_host(machine_->image.link_map, link + static_cast<uint32_t>(length - 1));
    if (!last || *last - *start != length - 1) return std::nullopt;
    return *start;
}

// A single-address lookup with no length check.
std::optional<uint32_t> MachineImage::host(uint32_t link) const {
    auto h = mem::try_link_to_host(machine_->image.link_map, link);
    return h ? std::optional<uint32_t>(*h) : std::nullopt;
}

// A zero-size read succeeds once the link maps, and copies nothing; write behaves the same way.
bool MachineImage::read(uint32_t link, std::span<uint8_t> out) const {
    auto h = range(link, out.size());
    if (!h) return false;
    if (!out.empty()) std::memcpy(out.data(), mem::guest_ptr<const void>(*h), out.size());
    return true;
}

bool MachineImage::write(uint32_t link, std::span<const uint8_t> bytes) {
    auto h = range(link, bytes.size());
    if (!h) return false;
    if (!bytes.empty()) std::memcpy(mem::guest_ptr<void>(*h), bytes.data(), bytes.size());
    return true;
}

namespace {

// What the patches keep for the run; touched on the "guest" thread (and by the installer
// before the game's first instruction).
struct PatchState {
    // Set only once the widescreen set_view hook is installed; set_view_hook skips all widening
    // while it is false.
    bool widescreen = false;
    // The last extension logged, so the INFO line appears once per change and not on every view.
    int32_t last_reported = 0;
    lod::DistanceLevels levels;
    // Set by install_draw_distance after view::apply succeeds; set_view_hook writes the frustum
    // only while it is true.
    bool draw_distance = false;
    // The percentage applied to the far plane; at 100 the hook writes no log line.
    uint32_t percent = 100;
    // Starts at view::apply's value and is replaced on every far-plane hook call; set_view_hook
    // passes it to write_frustum.
    int32_t far_value = 0;
    unlock::UnlockState unlock;
    autopilot::AutopilotState autopilot;
    // Ensures QV_AUTOPILOT is read once per run, at the first autopilot pass.
    bool autopilot_env_read = false;
    // Zero until MachineGame::scratch allocates the block; it is kept here because each
    // MachineGame lives only for one call.
    uint32_t scratch = 0;  // live switching's scratch block
    std::set<uint32_t> callers_seen;  // of set_view, traced once each
};
// The single state of the run, replaced with a fresh PatchState by widescreen::install.
PatchState g_state;

// Writes each line as its own log entry, all at the same level.
void log_lines(uint8_t level, const std::vector<std::string>& lines) {
    for (const auto& line : lines) log::write(level, line);
}

// ---- widescreen ----------------------------------------------------------------------------

// Whether the set_view call is made on behalf of the routine that sets up the secondary views:
// its return address is among the 24 words at the top of the site's stack.
bool secondary_view(const MachineImage& image, uint32_t esp) {
    // Returns false when any of the 24 stack words is unreadable, instead of scanning part of
    // them.
    if (!mem::is_readable(esp, 24 * 4)) return false;
    const uint32_t secondary_host = image.host(widescreen::kSecondaryCaller).value_or(0);
    for (uint32_t i = 0; i < 24; ++i)
        if (mem::load<uint32_t>(esp + 4 * i) == secondary_host) return true;
    return false;
}

// The DEBUG trace of each caller, once per run.
void trace_caller(runtime::Machine& machine, const hooks::HookRegs& regs) {
    // Level 3 is the DEBUG level here, so nothing is done unless debug logging is on.
    if (!log::enabled(3)) return;
    const uint32_t esp = regs.site_esp();
    if (!mem::is_readable(esp, 4)) return;
    // The return address at the top of the stack, as a link address, or 0 when it is outside the
    // image. Every such outside caller therefore shares the entry 0 in callers_seen.
    const uint32_t caller = mem::host_to_link(machine.image.link_map, mem::load<uint32_t>(esp)).value_or(0);
    if (!g_state.callers_seen.insert(caller).second) return;
    std::string code;
    for (uint32_t i = 0; i < 48 && mem::is_readable(esp + 4 * i, 4); ++i) {
        const uint32_t word = mem::load<uint32_t>(esp + 4 * i);
        for (const auto& entry : machine.image.link_map) {
            // The subtraction is unsigned, so a word below the entry's host base wraps to a large
            // value and fails the size test; one comparison checks both bounds.
            if (!entry.executable || word - entry.host_base >= entry.size) continue;
            // Converts the word to its link address. For example, with host base 0x500000 and link
            // base 0x400000, the word 0x500010 prints as 0x400010.
            code += fmt::format("{}{:#x}", code.empty() ? "" : " ", entry.link_base + (word - entry.host_base));
            break;
        }
    }
    log::debug("set_view({}, {}, {}) called from {:#x}; code addresses on the stack: {}", static_cast<int32_t>(regs.eax),
               static_cast<int32_t>(regs.edx), static_cast<int32_t>(regs.ebx), caller, code);
}

// Runs at each set_view call. It picks the extension for this view, rewrites the image's constants
// only when that extension differs from the one already applied, and widens eax. It then applies
// draw distance and detail, and finally flushes pending drawing and clears depth before the view
// draws.
void set_view_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) {
    // The in-between frames' marks and set-up registers come first.
    interp::mark_view_setup(machine, regs);
    action = hooks::HookAction::Continue(context);
    MachineImage image(machine);
    int32_t applied = 0;
    if (g_state.widescreen) {
        trace_caller(machine, regs);
        const uint32_t esp = regs.site_esp();
        // The extension already written into the image, or 0 when it cannot be read.
        applied = widescreen::applied_extension(image).value_or(0);
        // The in-between frames' re-run of the second view's set-up is a secondary view too.
        const bool rerun_second = machine.interp && machine.interp->second_view_setup;
        if (rerun_second || secondary_view(image, esp)) {
            // The secondary views keep the 4:3 constants.
            if (applied != 0) widescreen::apply_offset(image, 0);
            applied = 0;
        } else {
            // The menus' 3D scenes keep 4:3 unless the widescreen menus are on.
            const bool menu_at_4_3 = pacing::menu_frames() && !view::wide_menus();
            // At the menus without wide menus the extension is 0; otherwise glide's extension goes
            // through wanted_extension.
            const int32_t x = menu_at_4_3 ? 0 : widescreen::wanted_extension(glide::widescreen_extension());
            const uint32_t return_address = mem::is_readable(esp, 4) ? mem::load<uint32_t>(esp) : 0;
            // An empty optional never equals the return address, so race_margin is set only from
            // the main view's own call, and not while in-between frames are being drawn.
            if (return_address == image.host(widescreen::kMainViewReturn) && !interp::drawing_between())
                machine.race_margin = x;
            if (x != applied) {
                // Logs the width once per change. For example, x = 107 reports 854 x 400.
                if (x != g_state.last_reported) {
                    log::info("widescreen: 3D view {} x 400 game pixels (extension {} on each side)", 640 + 2 * x, x);
                    g_state.last_reported = x;
                }
                widescreen::apply_offset(image, x);
                applied = x;
            }
        }
        machine.view_margin = applied;
        // Only an eax of exactly 320 is widened; for example, an applied 107 makes it 427.
        if (regs.eax == 320) regs.eax = 320 + static_cast<uint32_t>(applied);
    }
    // Runs with widescreen off as well, in which case `applied` stays 0.
    if (g_state.draw_distance) view::write_frustum(image, g_state.far_value, applied);
    // The distance levels are rewritten on every view; a line is logged only when rewrite returns
    // one.
    if (auto line = lod::rewrite(image, g_state.levels, lod::highest_detail())) log::info("{}", *line);
    // Every 3D view starts from what was drawn before it and a cleared depth buffer.
    if (machine.glide) {
        auto& glide_state = *machine.glide;
        // The pending batch goes out first, then the linear frame buffer writes (only if any were
        // made), then the depth clear (only when a backend exists).
        glide::flush_batch(glide_state);
        if (glide_state.lfb.written) glide::flush_lfb(glide_state);
        if (glide_state.backend) glide_state.backend->clear_depth();
    }
}

// The game's view set-up without the widescreen view (its constants are not the supported
// build's): the routine runs as the game has it, and the in-between frames still take their
// marks and the set-up registers from it.
void view_setup_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) {
    // The registers are left as they are, so the game's own set-up runs unchanged.
    interp::mark_view_setup(machine, regs);
    action = hooks::HookAction::Continue(context);
}

// The in-between frames' widening before they re-run the game's drawing.
void apply_widescreen(runtime::Machine& machine, int32_t x) {
    // Reached through interp::set_widescreen_apply, which widescreen::install registers only after
    // the set_view hook is in place.
    MachineImage image(machine);
    widescreen::apply_offset(image, x);
}

// ---- detail level --------------------------------------------------------------------------

// ---- race conditions -----------------------------------------------------------------------

// Live switching's view of the running game.
class MachineGame final : public conditions::Game {
public:
    // A short-lived adapter built for each pass or hook call. It holds a reference to the machine,
    // so it must not outlive it, and any state that must last the run, such as the scratch block,
    // lives in g_state.
    explicit MachineGame(runtime::Machine& machine) : machine_(machine), image_(machine) {}
    linkmem::LinkMemory& image() override { return image_; }
    bool read_host(uint32_t host, std::span<uint8_t> out) override {
        // Takes host addresses, unlike image(), which works with link addresses. A read is refused
        // unless the whole span is readable.
        if (!mem::is_readable(host, static_cast<uint32_t>(out.size()))) return false;
        std::memcpy(out.data(), mem::guest_ptr<const void>(host), out.size());
        return true;
    }
    bool write_host(uint32_t host, std::span<const uint8_t> bytes) override {
        // The game's pointers may name read-only memory: a write there would fault.
        if (!mem::is_writable(host, static_cast<uint32_t>(bytes.size()))) return false;
        std::memcpy(mem::guest_ptr<void>(host), bytes.data(), bytes.size());
        return true;
    }
    uint32_t call(uint32_t routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) override {
        // The routine is given as a link address and is translated before the call; the routine's
        // result is returned.
        return guest::call_regs(mem::link_to_host(machine_.image.link_map, routine), eax, edx, ebx, ecx);
    }
    std::optional<std::vector<std::string>> archive_names(const std::string& path) override {
        return vfs::archive_entry_names(machine_.vfs, path);
    }
    uint32_t scratch() override {
        // The first call allocates kScratchBytes and records the block in the machine's
        // owned_blocks. If the arena is exhausted, the process stops.
        if (!g_state.scratch) {
            auto block = mem::alloc_guest_block(conditions::kScratchBytes);
            if (!block) runtime::stop_process("arena exhausted");
            machine_.owned_blocks.push_back(*block);
            g_state.scratch = *block;
        }
        return g_state.scratch;
    }
    std::span<uint8_t> texture_memory() override {
        // Returns an empty span when the machine has no glide state.
        if (!machine_.glide) return {};
        return machine_.glide->tmu.image;
    }
    // 0 until a frame counter is available.
    uint64_t frame_number() override { return glide::frame_counter().value_or(0); }
    // Read afresh from the environment on every call.
    std::optional<std::string> schedule_text() override { return env::read("QV_CONDITION_SWITCH"); }
    // The same flag that draw_distance_hook sets from the race set-up.
    void request_rebuild() override { machine_.race_scene_rebuild = true; }
    double now_ms() override {
        // Steady-clock milliseconds; only differences between calls carry meaning.
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void log(uint8_t level, const std::string& line) override { log::write(level, line); }

private:
    runtime::Machine& machine_;
    MachineImage image_;
};

// Queued after autopilot_pass by autopilot::install, so it runs second in each frame's steps.
void conditions_pass(runtime::Machine& machine) {
    MachineGame game(machine);
    conditions::update(game);
}

void detail_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) {
    {
        // Asset choice gets edx first. The block ends the MachineGame before the detail level is
        // rewritten.
        MachineGame game(machine);
        conditions::choose_assets(game, regs.edx);
    }
    MachineImage image(machine);
    // The race detail is read before it is overwritten, defaulting to kHighDetail when unreadable.
    // forced_text can then report the menu's value against the prior race value, and every call
    // forces the race detail to kHighDetail.
    const uint32_t race = image.u32(lod::kRaceDetail).value_or(lod::kHighDetail);
    if (auto line = lod::forced_text(image.u32(lod::kMenuDetail).value_or(0), race)) log::info("{}", *line);
    image.put_u32(lod::kRaceDetail, lod::kHighDetail);
    action = hooks::HookAction::Continue(context);
}

// ---- draw distance -------------------------------------------------------------------------

void draw_distance_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) {
    const int32_t eax = static_cast<int32_t>(regs.eax);
    // The far value from eax is scaled by the run's percentage.
    const int32_t c = view::scale_far(eax, g_state.percent);
    if (g_state.percent != 100)
        log::info("draw distance: far plane {} -> {} ({}%)", -int64_t{eax}, -int64_t{c}, g_state.percent);
    regs.eax = static_cast<uint32_t>(c);
    // Kept for set_view_hook, which passes it to write_frustum on every view.
    g_state.far_value = c - 4096;
    // The far plane set from the race set-up: the native race scene is built again.
    const uint32_t esp = regs.site_esp();
    // The rebuild is requested only when the return address maps to view::kSceneRebuildCaller.
    if (mem::is_readable(esp, 4) &&
        mem::host_to_link(machine.image.link_map, mem::load<uint32_t>(esp)) == view::kSceneRebuildCaller)
        machine.race_scene_rebuild = true;
    action = hooks::HookAction::Continue(context);
}

// ---- unlock --------------------------------------------------------------------------------

void unlock_pass(runtime::Machine& machine) {
    // Runs after each buffer swap and logs unlock's lines at level 3.
    MachineImage image(machine);
    log_lines(3, unlock::apply(image, g_state.unlock, unlock::enabled()));
}

void progress_save_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) {
    MachineImage image(machine);
    // Runs only when the game's record maps and a shadow block exists (nonzero). Both record spans
    // are passed to unlock::on_progress_save.
    if (auto record = image.host(unlock::kRecord); record && g_state.unlock.shadow) {
        const auto* from = mem::guest_ptr<const uint8_t>(*record);
        auto* to = mem::guest_ptr<uint8_t>(g_state.unlock.shadow);
        log::debug("{}", unlock::on_progress_save({from, unlock::kRecordBytes}, {to, unlock::kRecordBytes},
                                                  g_state.unlock));
    }
    action = hooks::HookAction::Continue(context);
}

void championship_won_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                           uint32_t context) {
    MachineImage image(machine);
    // eax is passed on as the hook received it.
    unlock::on_championship_won(image, g_state.unlock, regs.eax);
    action = hooks::HookAction::Continue(context);
}

void progress_loaded_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) {
    MachineImage image(machine);
    log_lines(3, unlock::on_progress_loaded(image, g_state.unlock, unlock::enabled()));
    action = hooks::HookAction::Continue(context);
}

// ---- autopilot -----------------------------------------------------------------------------

void autopilot_pass(runtime::Machine& machine) {
    // Reads QV_AUTOPILOT once, at the first pass. The variable can only switch the autopilot on;
    // it never turns it off.
    if (!g_state.autopilot_env_read) {
        g_state.autopilot_env_read = true;
        const auto value = env::read("QV_AUTOPILOT");
        if (autopilot::env_turns_on(value ? std::optional<std::string_view>(*value) : std::nullopt))
            autopilot::set_enabled(true);
    }
    MachineImage image(machine);
    // Applies the autopilot on every frame with the current enabled state.
    if (auto line = autopilot::apply(image, g_state.autopilot, autopilot::is_enabled())) log::info("{}", *line);
}

}  // namespace
}  // namespace qv::patches_runtime

namespace qv::widescreen {

// Resets the patch state, live switching's record and the in-between frames' widening callback. On
// a constant mismatch it installs only the interpolation hook; otherwise it installs
// set_view_hook. Only after that hook succeeds does it turn widescreen on and register
// apply_widescreen.
std::expected<void, std::string> install(runtime::Machine& machine) {
    // The first of the game patches' installers: a run starts with their state and live
    // switching's record empty (nothing of an earlier run in this process, whose memory is gone).
    patches_runtime::g_state = patches_runtime::PatchState{};
    conditions::reset();
    interp::set_widescreen_apply(nullptr);
    patches_runtime::MachineImage image(machine);
    if (auto warn = check(image)) {
        // The view stays the game's; the in-between frames get a hook of their own there.
        log::warn("{}", *warn);
        // The hook's result is returned, so a failure here still reaches the caller despite the
        // warning.
        return hooks::install_hook(machine, "view set-up (interpolation)", kSetView, &patches_runtime::view_setup_hook);
    }
    if (auto r = hooks::install_hook(machine, "widescreen set_view", kSetView, &patches_runtime::set_view_hook); !r)
        return r;
    // Set only after the hook is in, so a failed install leaves widescreen off.
    patches_runtime::g_state.widescreen = true;
    interp::set_widescreen_apply(&patches_runtime::apply_widescreen);
    return {};
}

// Pairs of host start and length. A detail-level site is added only when its link address maps.
std::vector<std::pair<uint32_t, uint32_t>> protected_ranges(runtime::Machine& machine) {
    patches_runtime::MachineImage image(machine);
    auto ranges = patch_ranges(image);
    for (const auto& site : lod::kSites)
        if (auto host = image.host(site.link)) ranges.emplace_back(*host, lod::kSiteLength);
    return ranges;
}

}  // namespace qv::widescreen

namespace qv::lod {

// A failed detail hook is only a warning, and the menu's level then applies. A failed
// distance-level check warns and still returns success. The levels are rewritten once here and
// again on every set_view call.
std::expected<void, std::string> install(runtime::Machine& machine) {
    if (auto r = hooks::install_hook(machine, "game detail level (forced high), race condition", kDetailHook,
                                     &patches_runtime::detail_hook);
        !r) {
        log::warn("game detail level: cannot force it ({}); the menu's value applies", r.error());
    }
    patches_runtime::MachineImage image(machine);
    auto& levels = patches_runtime::g_state.levels;
    if (auto warn = check(image, levels)) {
        log::warn("{}", *warn);
        return {};
    }
    if (auto line = rewrite(image, levels, highest_detail())) log::info("{}", *line);
    return {};
}

}  // namespace qv::lod

namespace qv::view {

// Runs in this order: check the shift counts (warn and return success), check the object lists
// (return the error), allocate one block per object list, resolve the percentage, apply, then set
// the state and install the far-plane hook.
std::expected<void, std::string> install_draw_distance(runtime::Machine& machine, uint32_t run_percent) {
    patches_runtime::MachineImage image(machine);
    if (auto warn = check_shift_counts(image)) {
        log::warn("{}", *warn);
        return {};
    }
    if (auto r = check_object_lists(image); !r) return r;
    std::vector<uint32_t> lists;
    for (size_t i = 0; i < object_lists().size(); ++i) {
        // Each list block is recorded in the machine's owned_blocks, and an allocation failure
        // ends the install with an error.
        auto block = mem::alloc_guest_block(kListBytes);
        if (!block) return std::unexpected("cannot allocate object lists");
        machine.owned_blocks.push_back(*block);
        lists.push_back(*block);
    }
    const auto value = env::read("QV_DRAW_DISTANCE");
    auto& state = patches_runtime::g_state;
    const auto env_value = value ? std::optional<std::string_view>(*value) : std::nullopt;
    // The QV_DRAW_DISTANCE value, when set, takes precedence over run_percent.
    state.percent = percent_from(env_value, run_percent);
    if (auto line = percent_line(env_value, run_percent)) log::warn("{}", *line);
    auto applied = view::apply(image, lists);
    if (!applied) return std::unexpected(applied.error());
    // draw_distance is turned on only after view::apply succeeds, and far_value starts from
    // apply's result.
    state.draw_distance = true;
    state.far_value = applied->far_value;
    return hooks::install_hook(machine, "draw distance", kFarPlaneSite, &patches_runtime::draw_distance_hook);
}

}  // namespace qv::view

namespace qv::unlock {

// Enabling comes first, so that a failed check can turn it back off. A successful check then marks
// the state installed, allocates the shadow record, redirects the game's save to it, installs
// three hooks and queues unlock_pass.
std::expected<void, std::string> install(runtime::Machine& machine, bool unlock) {
    set_enabled(unlock);
    patches_runtime::MachineImage image(machine);
    if (auto warn = check(image)) {
        log::warn("{}", *warn);
        set_enabled(false);
        return {};
    }
    auto& state = patches_runtime::g_state.unlock;
    state.installed = true;
    auto shadow = mem::alloc_guest_block(kRecordBytes);
    if (!shadow) return std::unexpected("cannot allocate the progress shadow");
    machine.owned_blocks.push_back(*shadow);
    state.shadow = *shadow;
    // The save is redirected only after the shadow block exists and is recorded in both
    // owned_blocks and the state.
    redirect_save(image, *shadow);
    using namespace patches_runtime;
    if (auto r = hooks::install_hook(machine, "progress save", kSaveHook, &progress_save_hook); !r) return r;
    if (auto r = hooks::install_hook(machine, "championship won", kWonHook, &championship_won_hook); !r) return r;
    if (auto r = hooks::install_hook(machine, "progress loaded", kLoadedHook, &progress_loaded_hook); !r) return r;
    // The values are held after every buffer swap (menus included, where unlocked content is
    // chosen), once the settings overlay's pause is over.
    machine.swap_passes.emplace_back(&unlock_pass);
    // Logged only when enabled, after every hook is in place.
    if (enabled()) log::info("unlock all content: on (saved progress keeps the real values)");
    return {};
}

}  // namespace qv::unlock

namespace qv::autopilot {

// Both passes are appended to frame_start_before, so they run after any steps queued earlier,
// autopilot first.
void install(runtime::Machine& machine) {
    // The frame's steps of the game patches, in their order: the autopilot, the race conditions.
    machine.frame_start_before.emplace_back(&patches_runtime::autopilot_pass);
    machine.frame_start_before.emplace_back(&patches_runtime::conditions_pass);
}

}  // namespace qv::autopilot
