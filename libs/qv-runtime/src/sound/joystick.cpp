/*
 * Native answers for the game's three game-port joystick routines, plus an optional logger of its
 * input mapper. The hooks read the shared JoystickState through relaxed atomic loads and build the
 * routine's EAX answer in the answer functions. They then return to the caller without popping
 * anything. install patches the three sites, checking each against its expected bytes from the
 * build row. The observer always continues into the game's mapper and logs its control table on
 * one call in fifty.
 */
#include "sound/joystick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "memory.hpp"

namespace qv::joystick {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Exactly one of the low four bits must be set: 1, 2, 4 or 8 select an axis, 0 and 3 are refused,
// and bits above 3 are ignored.
bool valid_mask(uint32_t mask) { return std::popcount(mask & 0xF) == 1; }

void answer(hooks::HookAction& action, hooks::HookRegs& regs, uint32_t eax) {
    regs.eax = eax;
    action = hooks::HookAction::Return(0);
}

std::string list_text(const std::array<uint32_t, 6>& v) {
    return fmt::format("[{}, {}, {}, {}, {}, {}]", v[0], v[1], v[2], v[3], v[4], v[5]);
}

}  // namespace

JoystickState& state() {
    static JoystickState s;
    return s;
}

std::atomic<uint32_t>& observer_calls() {
    static std::atomic<uint32_t> calls{0};
    return calls;
}

void set_state(JoystickState& s, const input::JoystickReport& report, bool present) {
    // Clamping keeps axis + 1024 within 1..2047 in axis_answer.
    for (size_t i = 0; i < 4; ++i) s.axes[i].store(std::clamp(report.axes[i], -1023, 1023), kRelaxed);
    s.buttons.store(report.buttons & 0xF, kRelaxed);
    s.present.store(present ? 1 : 0, kRelaxed);
}

uint32_t axis_present_answer(uint32_t mask, uint32_t port) { return port == kGamePort && valid_mask(mask) ? 1 : 0; }

uint32_t buttons_answer(const JoystickState& s, uint32_t port) {
    return port == kGamePort && s.present.load(kRelaxed) ? s.buttons.load(kRelaxed) : 0;
}

uint32_t axis_answer(JoystickState& s, uint32_t mask, uint32_t port) {
    s.axis_reads.fetch_add(1, kRelaxed);
    const bool present = s.present.load(kRelaxed) != 0;
    uint32_t low = 2048;
    if (port == kGamePort && valid_mask(mask)) {
        // The mask's bit picks the axis (mask 8 is axis 3); for example, -1023 becomes 1, while an
        // absent stick reads centred at 1024.
        low = present ? static_cast<uint32_t>(s.axes[std::countr_zero(mask & 0xF)].load(kRelaxed) + 1024) : 1024;
    }
    // Released buttons go in bits 16..19: with button 1 pressed, ~1 & 0xF = 0xE, so axis -1023
    // answers 0xE0001.
    const uint32_t released = present ? (~s.buttons.load(kRelaxed) & 0xF) : 0xF;
    return low | released << 16;
}

void axis_present_hook(hooks::HookAction& action, runtime::Machine&, hooks::HookRegs& regs, uint32_t) noexcept {
    answer(action, regs, axis_present_answer(regs.eax, regs.edx));
}

void buttons_hook(hooks::HookAction& action, runtime::Machine&, hooks::HookRegs& regs, uint32_t) noexcept {
    answer(action, regs, buttons_answer(state(), regs.eax));
}

void axis_hook(hooks::HookAction& action, runtime::Machine&, hooks::HookRegs& regs, uint32_t) noexcept {
    answer(action, regs, axis_answer(state(), regs.eax, regs.edx));
}

void input_mapper_observer(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                           uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    // fetch_add returns the earlier count, so calls 0, 50, 100 and so on are the ones logged.
    const uint32_t n = observer_calls().fetch_add(1);
    if (n % 50 != 0) return;
    const uint32_t table = regs.eax;
    // 192 bytes covers the last output word at 168 + 4 * 5, which ends at byte 192.
    if (!platform::range_is_accessible(table, 192)) {
        log::warn("mapper#{} table {:#x} is not readable memory", n, table);
        return;
    }
    std::array<uint32_t, 6> outs{};
    for (uint32_t i = 0; i < 6; ++i) outs[i] = mem::load<uint32_t>(table + 168 + 4 * i);
    if (!log::enabled(log::Info)) return;
    std::array<uint32_t, 6> kinds{};
    for (uint32_t i = 0; i < 6; ++i) kinds[i] = mem::load<uint32_t>(table + 8 + 28 * i);
    const auto& map = machine.image.link_map;
    const uint32_t link = mem::host_to_link(map, table).value_or(0);
    const auto live = mem::try_link_to_host(map, kMapperLiveByteLink);
    const auto copy = mem::try_link_to_host(map, kMapperCopyByteLink);
    if (!live || !copy) {
        // Both bytes must have host addresses in the image; otherwise the process is stopped.
        runtime::stop_process(!live ? live.error() : copy.error());
    }
    // The handler is noexcept, so a throw from formatting or logging is caught here; reaching the
    // noexcept boundary would call std::terminate.
    try {
        log::info("mapper#{} table {:#x} (link {:#x}) kinds {} outs {} live[48]={} copy[48]={}", n, table, link,
                  list_text(kinds), list_text(outs), mem::load<uint8_t>(*live), mem::load<uint8_t>(*copy));
    } catch (...) {
        // No room for the line: the game goes on without it.
    }
}

std::expected<void, std::string> install(runtime::Machine& machine) {
    if (env::read("QV_NO_JOYSTICK")) return {};
    const auto& bytes = machine.build.sites.joystick;
    if (bytes.empty()) return {};  // a build without the game's joystick routines
    // Each row holds one site's expected original bytes, paired by index with the site table
    // below.
    if (bytes.size() != 3) {
        return std::unexpected(fmt::format("the build row has {} joystick sites, not 3", bytes.size()));
    }
    struct Site {
        const char* name;
        uint32_t link;
        hooks::HookHandler handler;
    };
    const Site sites[] = {{"joystick axis present", kAxisPresentLink, &axis_present_hook},
                          {"joystick buttons", kButtonsLink, &buttons_hook},
                          {"joystick axis", kAxisLink, &axis_hook}};
    for (size_t i = 0; i < 3; ++i) {
        // The first failing patch is returned, and sites patched before it are not undone here.
        if (auto r = hooks::patch_site(machine, sites[i].name, sites[i].link, bytes[i], sites[i].handler, 0); !r) return r;
    }
    return {};
}

std::expected<void, std::string> install_observer(runtime::Machine& machine) {
    if (!env::read("QV_OBSERVE_INPUT")) return {};
    return hooks::install_hook(machine, "input mapper", kInputMapperLink, &input_mapper_observer);
}

}  // namespace qv::joystick
