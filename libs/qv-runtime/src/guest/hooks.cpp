/*
 * Installs hooks in loaded game code and runs their handlers when the game reaches them. Each
 * hooked address (a site) gets a stub in the runtime arena that pushes the id of the first record
 * in the site's handler chain and jumps to the hook entry. The site's first 5 bytes become a jump
 * to that stub, and the rest of its replaced bytes are filled. The hook entry calls
 * qv_hooks_enter_hook, and dispatch walks the chain in order, returning the address the game goes
 * on at. Records live in machine.hooks and are addressed by id; sites in machine.hook_sites keep
 * the original bytes and an optional trampoline.
 */
#include "guest/hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "guest/guest.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/report.hpp"
#include "x86.hpp"

namespace qv::hooks {

namespace {

// Counts hooks after which the x87 control word differed. Only the first 8 are logged, and
// control_word_warnings reports at most 8.
std::atomic<uint32_t> g_control_word_changes{0};

// Writes E9 rel32, which is measured from the end of the 5-byte jump: at 0x1000 to 0x2000 gives
// 0x2000 - 0x1005 = 0xFFB. Unsigned wraparound yields the negative displacement of a backward
// jump.
void write_jump(uint32_t at, uint32_t target) {
    uint8_t* p = mem::guest_ptr<uint8_t>(at);
    p[0] = 0xE9;
    const uint32_t rel = target - (at + 5);
    std::memcpy(p + 1, &rel, 4);
}

// Rounds up to a multiple of 16: 12 gives 16, 16 stays 16, 0 stays 0.
uint32_t round16(uint32_t n) { return (n + 15) & ~uint32_t{15}; }

}  // namespace

// Lowercase two-digit bytes separated by spaces: {0x55, 0x8B} gives "55 8b". An empty span gives
// "".
std::string hex_bytes(std::span<const uint8_t> bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// Fixed-width hex of all nine registers, used for the trace line of each dispatched hook.
std::string register_text(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx, uint32_t esi,
                          uint32_t edi, uint32_t ebp, uint32_t esp, uint32_t eflags) {
    return fmt::format(
        "eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} esp={:08x} "
        "eflags={:08x}",
        eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags);
}

namespace {

// Linear search by exact host address. A site whose chain is empty is still found, so it keeps its
// stub when it takes hooks again.
HookSite* find_site(runtime::Machine& machine, uint32_t host) {
    for (auto& site : machine.hook_sites)
        if (site.host == host) return &site;
    return nullptr;
}

// The patched site whose replaced bytes cover addr, if any.
const HookSite* site_covering(const runtime::Machine& machine, uint32_t addr) {
    // The unsigned subtraction wraps for addr below site.host, so one comparison tests host <=
    // addr < host + size. For host 0x1000 and 6 bytes, 0x1005 matches but 0xFFF gives 0xFFFFFFFF.
    // Sites with an empty chain have their bytes restored and are skipped.
    for (const auto& site : machine.hook_sites)
        if (site.first != kNoHook && addr - site.host < site.original.size()) return &site;
    return nullptr;
}

// The game's bytes from host on as they were before our patches: fills out as far as the bytes
// are readable and returns how many are.
uint32_t read_game_bytes(const runtime::Machine& machine, uint32_t host, std::span<uint8_t> out) {
    // Counts byte by byte and stops at the first unreadable one. Bytes under an active patch come
    // from the site's saved original, so comparisons and trampolines see game code, not our jump
    // and filler.
    uint32_t n = 0;
    for (; n < out.size(); ++n) {
        if (const HookSite* site = site_covering(machine, host + n)) {
            out[n] = site->original[host + n - site->host];
        } else if (!mem::read_bytes(host + n, out.subspan(n, 1))) {
            break;
        }
    }
    return n;
}

// The imm32 of the stub's push starts at stub + 1. Rewriting it points the stub at a new chain
// head without touching the site.
void write_stub_index(uint32_t stub, HookId first) { std::memcpy(mem::guest_ptr<uint8_t>(stub + 1), &first, 4); }

// The jump to the stub, and breakpoints over the rest of the replaced bytes.
void patch_in(const HookSite& site) {
    // original.size() is at least 5, because add_site_hook rejects shorter expected bytes.
    write_jump(site.host, site.stub);
    std::memset(mem::guest_ptr<uint8_t>(site.host + 5), kFiller, site.original.size() - 5);
}

// Puts the record into its site's chain: after every handler with a key not above its own.
void link_handler(runtime::Machine& machine, HookSite& site, HookId id) {
    // The insertion is stable: with orders 0 and 5 linked, a new 5 goes after the existing 5. The
    // stub index is rewritten in case the head changed. The site is patched only when its chain
    // was empty, so an active patch is not rewritten.
    const bool was_empty = site.first == kNoHook;
    const int order = machine.hooks[id].order;
    HookId* slot = &site.first;
    while (*slot != kNoHook && machine.hooks[*slot].order <= order) slot = &machine.hooks[*slot].next;
    machine.hooks[id].next = *slot;
    *slot = id;
    write_stub_index(site.stub, site.first);
    if (was_empty) patch_in(site);
}

// Return and ReturnFloat map to cached stubs that pop action.pop bytes. Any other kind jumps to
// action.address. A float return stores action.address's bits in the single cell that all float
// stubs load from, so the cell holds the most recent value.
uint32_t continuation(runtime::Machine& machine, const HookAction& action) {
    if (action.kind == HookAction::Kind::Return) return ret_stub(machine.arena, action.pop);
    if (action.kind == HookAction::Kind::ReturnFloat) {
        const uint32_t stub = float_ret_stub(machine.arena, action.pop);
        std::memcpy(mem::guest_ptr<uint8_t>(machine.arena.float_cell), &action.address, 4);
        return stub;
    }
    return action.address;
}

}  // namespace

// Fewer than 5 expected bytes stop the process instead of returning an error. The expected bytes
// are compared with the game's original bytes, so a site that is already hooked still matches. A
// site keeps the original length it was created with, even if later calls pass a different length.
std::expected<HookId, std::string> add_site_hook(runtime::Machine& machine, std::string_view name,
                                                 uint32_t link, std::span<const uint8_t> expected,
                                                 HookHandler handler, uint32_t context, int order) {
    if (expected.size() < 5) {
        runtime::stop_process(fmt::format("hook {}: need at least 5 expected bytes to patch", name));
    }
    auto host = mem::try_link_to_host(machine.image.link_map, link);
    if (!host) return std::unexpected(host.error());
    HookSite* site = find_site(machine, *host);
    std::vector<uint8_t> found(expected.size());
    if (read_game_bytes(machine, *host, found) != found.size() || !std::ranges::equal(found, expected)) {
        return std::unexpected(fmt::format("hook {} at {:#x}: original bytes differ (expected {}, found {})",
                                           name, link, hex_bytes(expected), hex_bytes(found)));
    }
    // A new patch (or a site taking hooks again) must leave the other sites' patches whole.
    if (site == nullptr || site->first == kNoHook) {
        // A site taking hooks again patches its saved length, not the length of this call's bytes.
        const uint32_t length = site == nullptr ? static_cast<uint32_t>(expected.size())
                                                : static_cast<uint32_t>(site->original.size());
        for (const auto& other : machine.hook_sites) {
            if (&other == site || other.first == kNoHook) continue;
            // Half-open interval overlap: [host, host + length) against [other.host, other.host +
            // size).
            if (other.host < *host + length && *host < other.host + other.original.size()) {
                return std::unexpected(fmt::format(
                    "hook {} at {:#x}: overlaps the patch of hook {} at {:#x}", name, link,
                    machine.hooks[other.first].name,
                    mem::host_to_link(machine.image.link_map, other.host).value_or(other.host)));
            }
        }
    }
    if (site == nullptr) {
        auto& arena = machine.arena;
        // The stub is 10 bytes: push imm32 (5) and jmp rel32 (5). The cursor then advances by the
        // fixed stub slot.
        if (uint64_t{arena.cursor} + 10 > arena.size) runtime::stop_process("arena exhausted");
        const uint32_t stub = arena.base + arena.cursor;
        arena.cursor += kStubSlot;
        uint8_t* s = mem::guest_ptr<uint8_t>(stub);
        s[0] = 0x68;
        write_stub_index(stub, kNoHook);
        write_jump(stub + 5, guest::hook_entry_address());
        site = &machine.hook_sites.emplace_back(
            HookSite{*host, stub, 0, kNoHook, std::vector<uint8_t>(expected.begin(), expected.end())});
    }
    // The id is the record's index in machine.hooks. remove_hook only marks records removed, so an
    // id keeps indexing its record.
    const auto id = static_cast<HookId>(machine.hooks.size());
    machine.hooks.push_back(HookRecord{std::string(name), 0, handler, *host, context, order, kNoHook, false});
    link_handler(machine, *site, id);
    log::trace("hook {} installed at {:#x} (link {:#x})", name, *host, link);
    return id;
}

std::expected<void, std::string> patch_site(runtime::Machine& machine, std::string_view name,
                                            uint32_t link, std::span<const uint8_t> expected,
                                            HookHandler handler, uint32_t context) {
    // Same as add_site_hook with its default order, dropping the id.
    auto id = add_site_hook(machine, name, link, expected, handler, context);
    if (!id) return std::unexpected(std::move(id.error()));
    return {};
}

// Installs an observer: displaced instructions are copied to a trampoline that jumps back behind
// them, and the trampoline becomes the handler's context. If the site already has a trampoline, it
// is reused with the site's saved bytes.
std::expected<HookId, std::string> add_hook(runtime::Machine& machine, std::string_view name, uint32_t link,
                                            HookHandler handler, int order) {
    auto host = mem::try_link_to_host(machine.image.link_map, link);
    if (!host) return std::unexpected(host.error());
    const HookSite* site = find_site(machine, *host);
    if (site != nullptr && site->trampoline != 0) {
        const std::vector<uint8_t> original = site->original;
        return add_site_hook(machine, name, link, original, handler, site->trampoline, order);
    }
    // The displaced instructions cover at least 5 bytes, and all the bytes an existing patch
    // replaced (the trampoline jumps back behind them).
    std::array<uint8_t, 32> code{};
    const uint32_t available = read_game_bytes(machine, *host, code);
    // When the site was already patched by a site hook, the trampoline must cover every replaced
    // byte, or it would jump back into filler.
    const uint32_t need = site != nullptr ? std::max<uint32_t>(5, static_cast<uint32_t>(site->original.size())) : 5;
    uint32_t n = 0;
    // Whole instructions are taken until at least `need` bytes are covered. For example, 1 + 2 + 3
    // bytes give n = 6, and the trampoline resumes at host + 6. Each must fall through, because a
    // relative branch copied elsewhere would reach a different target; a decode failure is
    // reported the same way.
    while (n < need) {
        auto insn = x86::decode(std::span(code).subspan(n, available - n), *host + n);
        if (!insn || insn->flow != x86::FlowControl::Next) {
            return std::unexpected(fmt::format("observer {} at {:#x}: prologue has a branch", name, link));
        }
        n += insn->length;
    }
    auto& arena = machine.arena;
    // The copied instructions plus the 5-byte jump back, rounded to 16 when the cursor advances.
    if (uint64_t{arena.cursor} + n + 5 > arena.size) runtime::stop_process("arena exhausted");
    const uint32_t trampoline = arena.base + arena.cursor;
    std::memcpy(mem::guest_ptr<uint8_t>(trampoline), code.data(), n);
    write_jump(trampoline + n, *host + n);
    const uint32_t cursor_before = arena.cursor;
    arena.cursor += round16(n + 5);
    auto result = add_site_hook(machine, name, link, std::span(code).first(n), handler, trampoline, order);
    if (!result) {
        arena.cursor = cursor_before;  // the trampoline is not used: give its room back
        return result;
    }
    // Looked up again because the site may only now have been created by add_site_hook.
    find_site(machine, *host)->trampoline = trampoline;
    return result;
}

std::expected<void, std::string> install_hook(runtime::Machine& machine, std::string_view name,
                                              uint32_t link, HookHandler handler) {
    auto id = add_hook(machine, name, link, handler);
    if (!id) return std::unexpected(std::move(id.error()));
    return {};
}

// Unlinks the record from its site's chain. When the chain empties, the original bytes are written
// back, while the stub and any trampoline stay for later hooks. The id stays valid but cannot be
// removed twice.
std::expected<void, std::string> remove_hook(runtime::Machine& machine, HookId id) {
    if (id >= machine.hooks.size()) return std::unexpected(fmt::format("no hook with id {}", id));
    HookRecord& record = machine.hooks[id];
    if (record.removed) return std::unexpected(fmt::format("hook {} (id {}) is already removed", record.name, id));
    HookSite* site = find_site(machine, record.site);
    if (site == nullptr) return std::unexpected(fmt::format("hook {} (id {}) has no site", record.name, id));
    HookId* slot = &site->first;
    while (*slot != id && *slot != kNoHook) slot = &machine.hooks[*slot].next;
    if (*slot == kNoHook) return std::unexpected(fmt::format("hook {} (id {}) is not on its site", record.name, id));
    // The record keeps its next: a dispatch running its handler right now goes on from there.
    *slot = record.next;
    record.removed = true;
    if (site->first == kNoHook) {
        std::memcpy(mem::guest_ptr<uint8_t>(site->host), site->original.data(), site->original.size());
    }
    // Keeps the stub's pushed index equal to the new head, kNoHook when empty.
    write_stub_index(site->stub, site->first);
    log::trace("hook {} removed at {:#x}", record.name, record.site);
    return {};
}

// Reads the current bytes directly, so bytes already covered by a hook's jump do not match. The
// replacement is written at its own length.
std::expected<void, std::string> patch_bytes(runtime::Machine& machine, std::string_view name,
                                             uint32_t link, std::span<const uint8_t> expected,
                                             std::span<const uint8_t> replacement) {
    auto host = mem::try_link_to_host(machine.image.link_map, link);
    if (!host) return std::unexpected(host.error());
    std::vector<uint8_t> found(expected.size());
    if (!mem::read_bytes(*host, found) || !std::ranges::equal(found, expected)) {
        return std::unexpected(
            fmt::format("{} at {:#x}: original bytes differ ({})", name, link, hex_bytes(found)));
    }
    std::memcpy(mem::guest_ptr<uint8_t>(*host), replacement.data(), replacement.size());
    return {};
}

// One stub per pop count, cached in return_stubs, where 0 means not built yet. pop 0 gives C3
// (ret). pop 8 gives C2 08 00 (ret imm16, little-endian).
uint32_t ret_stub(runtime::RuntimeArena& arena, uint16_t pop) {
    if (pop < arena.return_stubs.size() && arena.return_stubs[pop] != 0) return arena.return_stubs[pop];
    const uint32_t need = pop == 0 ? 1 : 3;
    if (uint64_t{arena.cursor} + need > arena.size) runtime::stop_process("arena exhausted");
    const uint32_t at = arena.base + arena.cursor;
    uint8_t* p = mem::guest_ptr<uint8_t>(at);
    if (pop == 0) {
        p[0] = 0xC3;
    } else {
        p[0] = 0xC2;
        p[1] = static_cast<uint8_t>(pop);
        p[2] = static_cast<uint8_t>(pop >> 8);
    }
    arena.cursor += kStubSlot;
    if (arena.return_stubs.size() <= pop) arena.return_stubs.resize(size_t{pop} + 1, 0);
    arena.return_stubs[pop] = at;
    return at;
}

// The cell is allocated and zeroed once. Each stub loads it onto the x87 stack and then returns:
// pop 4 gives D9 05 <cell> C2 04 00.
uint32_t float_ret_stub(runtime::RuntimeArena& arena, uint16_t pop) {
    if (pop < arena.float_return_stubs.size() && arena.float_return_stubs[pop] != 0) {
        return arena.float_return_stubs[pop];
    }
    if (arena.float_cell == 0) {
        if (uint64_t{arena.cursor} + 4 > arena.size) runtime::stop_process("arena exhausted");
        arena.float_cell = arena.base + arena.cursor;
        std::memset(mem::guest_ptr<uint8_t>(arena.float_cell), 0, 4);
        arena.cursor += kStubSlot;
    }
    const uint32_t need = pop == 0 ? 7 : 9;
    if (uint64_t{arena.cursor} + need > arena.size) runtime::stop_process("arena exhausted");
    const uint32_t at = arena.base + arena.cursor;
    uint8_t* p = mem::guest_ptr<uint8_t>(at);
    p[0] = 0xD9;  // fld dword [cell]
    p[1] = 0x05;
    std::memcpy(p + 2, &arena.float_cell, 4);
    if (pop == 0) {
        p[6] = 0xC3;
    } else {
        p[6] = 0xC2;
        p[7] = static_cast<uint8_t>(pop);
        p[8] = static_cast<uint8_t>(pop >> 8);
    }
    arena.cursor += kStubSlot;
    if (arena.float_return_stubs.size() <= pop) arena.float_return_stubs.resize(size_t{pop} + 1, 0);
    arena.float_return_stubs[pop] = at;
    return at;
}

// An empty blob returns the current address without advancing, so the next allocation starts at
// the same address.
uint32_t copy_to_arena(runtime::RuntimeArena& arena, std::span<const uint8_t> blob) {
    if (uint64_t{arena.cursor} + blob.size() > arena.size) runtime::stop_process("arena exhausted");
    const uint32_t at = arena.base + arena.cursor;
    if (!blob.empty()) std::memcpy(mem::guest_ptr<uint8_t>(at), blob.data(), blob.size());
    arena.cursor += round16(static_cast<uint32_t>(blob.size()));
    return at;
}

// Starts at the id the stub pushed and counts a hit per handler run. The handler and context are
// copied out before the call. Any exception stops the process. The chain continues only when a
// handler answers Continue to its own context, for example an observer continuing to its
// trampoline; any other answer ends the walk, and its continuation is returned.
uint32_t dispatch(HookRegs& regs) noexcept {
    runtime::Machine& machine = runtime::machine();
    HookId id = regs.index;
    for (;;) {
        // By index, never by reference across the call: a handler may install hooks (the table
        // grows) or enter the dispatcher again through a game routine it calls.
        if (id >= machine.hooks.size()) runtime::stop_process(fmt::format("hook index {} out of range", id));
        HookRecord& record = machine.hooks[id];
        record.hits += 1;
        if (log::enabled(log::Trace)) {
            log::write(log::Trace, fmt::format("hook {}: {}", record.name,
                                               register_text(regs.eax, regs.ebx, regs.ecx, regs.edx, regs.esi,
                                                             regs.edi, regs.ebp, regs.site_esp(), regs.eflags)));
        }
        const HookHandler handler = record.handler;
        const uint32_t context = record.context;
        HookAction action;
        try {
            handler(action, machine, regs, context);
        } catch (const std::exception& e) {
            runtime::stop_process(fmt::format("hook {}: {}", machine.hooks[id].name, e.what()));
        } catch (...) {
            runtime::stop_process(fmt::format("hook {}: exception", machine.hooks[id].name));
        }
        // next is read after the handler, so links changed by it count, and records removed
        // meanwhile are skipped.
        HookId next = machine.hooks[id].next;
        while (next != kNoHook && machine.hooks[next].removed) next = machine.hooks[next].next;
        if (next == kNoHook || action.kind != HookAction::Kind::Continue || action.address != context) {
            return continuation(machine, action);
        }
        id = next;
    }
}

// The control word is read before and after the hooks and restored if it changed, so the game
// resumes with its own. fetch_add returns the previous count, so only counts 0 to 7 log a warning.
uint32_t enter_hook(HookRegs& regs) noexcept {
    const uint16_t saved = guest::read_control_word();
    const uint32_t continuation = dispatch(regs);
    const uint16_t now = guest::read_control_word();
    if (now != saved) {
        const uint32_t before = g_control_word_changes.fetch_add(1);
        if (before < 8 && log::enabled(log::Warn)) {
            log::write(log::Warn,
                       fmt::format("x87 control word changed by host code during a hook: {:#06x} -> "
                                   "{:#06x} (restored)",
                                   saved, now));
        }
        guest::write_control_word(saved);
    }
    return continuation;
}

uint32_t control_word_warnings() { return std::min<uint32_t>(g_control_word_changes.load(), 8); }

}  // namespace qv::hooks

// The C symbol the hook entry calls with a pointer to the register frame it pushed. The returned
// address is stored where the stub's index was and becomes the return target.
extern "C" uint32_t qv_hooks_enter_hook(qv::hooks::HookRegs* regs) noexcept {
    return qv::hooks::enter_hook(*regs);
}
