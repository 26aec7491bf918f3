#include "checks_runtime.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "clock.hpp"
#include "glide/glide.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "near_check.hpp"
#include "near_dump.hpp"
#include "runtime_view.hpp"
#include "transforms_check.hpp"

// Lock order: each check's mutex is taken alone (by its hooks on the "guest" thread, by its
// installation and by the exit writer); no other lock is taken while one is held, except the
// log's, which comes after it.

namespace qv::checks_runtime {
namespace {

// The exit writers run on whichever thread ends the process, also on the "guest" thread from a
// fatal error inside a check's own hook, which then holds the check's mutex: they wait for the
// mutex a little, never for ever.
template <typename Mutex>
std::unique_lock<Mutex> lock_at_exit(Mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    for (int attempt = 0; !lock.owns_lock() && attempt < 250; ++attempt) {
        platform::sleep_for_ns(2'000'000);
        (void)lock.try_lock();
    }
    return lock;
}

}  // namespace
}  // namespace qv::checks_runtime

namespace qv::transforms {
namespace {

struct Global {
    std::mutex mutex;
    std::optional<TransformsCheck> state;
};
// Never destroyed: the hooks may run while the process ends.
Global& global() {
    static Global* g = new Global;
    return *g;
}

// Rows still buffered when the run ends, however it ends, are written.
void flush_at_exit(runtime::Machine&) {
    auto& g = global();
    const auto lock = checks_runtime::lock_at_exit(g.mutex);
    if (lock.owns_lock() && g.state && g.state->report) g.state->report->flush();
}

}  // namespace

std::expected<void, std::string> install_check(runtime::Machine& machine) {
    const auto config = parse_switch(env::read("QV_TRANSFORMS_CHECK"));
    if (!config) return {};
    if (!*config) return std::unexpected(config->error());
    auto state = start(**config);
    if (!state) return std::unexpected(state.error());
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        g.state = std::move(*state);  // a replaced report file is flushed and closed
    }
    if (auto r = hooks::install_hook(machine, "transforms check", kHookLink, &check_frame); !r) return r;
    machine.exit_writers.push_back(&flush_at_exit);
    log::info("transforms check: frames {}..={}", (*config)->first, (*config)->last);
    return {};
}

void check_frame(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    try {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        if (g.state && !g.state->finished) {
            const runtime_view::MachineView view(machine);
            guestview::ReadableRanges ranges(view);
            runtime_view::RuntimeLog log;
            check_call(*g.state, ranges, log, glide::frame_counter().value_or(0));
        }
    } catch (...) {
        // Out of memory while formatting: this call compares nothing.
    }
    action = hooks::HookAction::Continue(context);
}

}  // namespace qv::transforms

namespace qv::nearcheck {
namespace {

struct Global {
    std::mutex mutex;
    std::optional<NearCheck> state;
};
Global& global() {
    static Global* g = new Global;
    return *g;
}

// The pending frame's row when the run ends, however it ends, before the window's end.
void write_at_exit(runtime::Machine&) {
    auto& g = global();
    const auto lock = checks_runtime::lock_at_exit(g.mutex);
    if (!lock.owns_lock() || !g.state) return;
    try {
        runtime_view::RuntimeLog log;
        write_summary(*g.state, log);
    } catch (...) {
        // Out of memory: the row is lost.
    }
    g.state->pending = 0;
}

void observe(runtime::Machine& machine, uint8_t far_clipper, uint32_t buffer) noexcept {
    try {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        if (!g.state) return;
        const runtime_view::MachineView view(machine);
        guestview::ReadableRanges ranges(view);
        observe_clipper(*g.state, ranges, glide::frame_counter().value_or(0), far_clipper, buffer);
    } catch (...) {
    }
}

}  // namespace

void install_check(runtime::Machine& machine) {
    const auto config = parse_switch(env::read("QV_NEAR_CHECK"));
    if (!config) return;
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        g.state.emplace();
        g.state->config = *config;
    }
    if (!config->folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(config->folder, ec);
    }
    uint32_t failed = 0;
    const auto add = [&](std::string_view name, uint32_t link, hooks::HookHandler handler) {
        if (auto r = hooks::install_hook(machine, name, link, handler); !r) {
            ++failed;
            log::warn("near check: {}", r.error());
        }
    };
    add("near check: list built", kListBuiltLink, &check_list_hook);
    for (uint32_t link : kNearClipperLinks) add("near check: near clipper", link, &observe_near_clipper);
    for (uint32_t link : kFarClipperLinks) add("near check: far clipper", link, &observe_far_clipper);
    machine.exit_writers.push_back(&write_at_exit);
    log::info("near check (QV_NEAR_CHECK): game frames {}..{}, dumps [{}], {} observers failed", config->first,
              config->last, fmt::join(config->dumps, ", "), failed);
}

void check_list_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    try {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        if (g.state) {
            const runtime_view::MachineView view(machine);
            guestview::ReadableRanges ranges(view);
            runtime_view::RuntimeLog log;
            check_list(*g.state, ranges, log, glide::frame_counter().value_or(0), regs.esi);
        }
    } catch (...) {
    }
    action = hooks::HookAction::Continue(context);
}

void observe_near_clipper(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    observe(machine, 0, regs.ebp);
    action = hooks::HookAction::Continue(context);
}

void observe_far_clipper(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    observe(machine, 1, regs.ebp);
    action = hooks::HookAction::Continue(context);
}

}  // namespace qv::nearcheck
