// Named code hooks: verified patches of the game's code that jump through a stub in the
// runtime arena into the hook dispatcher, trampolines that run the displaced instructions,
// return stubs, and verified byte patches.
//
// Several handlers may sit on one site. The site is patched once (one stub, and at most one
// trampoline, made when the first trampoline hook arrives); each handler has its own record
// (name, hits, context) in the machine's hook table. The handlers of a site run by ascending
// order key, handlers with equal keys in the order they were installed (the default key is 0,
// so by default: installation order). A handler that answers Continue with the context it was
// given passes the call on to the next handler, with the registers as it left them; any other
// answer ends the chain and is where the game goes. The last handler's answer is always taken.
// A handler can be removed on its own (remove_hook); its record stays in the table with its
// hits, and a site whose last handler is removed gets the game's bytes back.
// Dispatch is re-entrant: a handler may call game routines (guest::call_regs) whose hooks then
// run nested, and may install or remove hooks while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::runtime {
struct Machine;
struct RuntimeArena;
}  // namespace qv::runtime

namespace qv::hooks {

// The frame the hook entry builds on the game's stack, lowest address first.
struct HookRegs {
    uint32_t edi;
    uint32_t esi;
    uint32_t ebp;
    uint32_t esp;  // the game's ESP at the site minus 8; changing it has no effect
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint32_t eflags;
    uint32_t index;  // the hook's index; replaced by the continuation on the way out

    // The game's ESP at the site.
    uint32_t site_esp() const { return esp + 8; }
};
static_assert(sizeof(HookRegs) == 40);

// Where the game goes on after a handler.
struct HookAction {
    enum class Kind : uint8_t { Continue = 0, Return = 1, ReturnFloat = 2 };
    Kind kind = Kind::Continue;
    uint32_t address = 0;  // Continue: the host address to go on at; ReturnFloat: the f32 bits
    uint16_t pop = 0;      // Return, ReturnFloat: argument bytes to pop

    static HookAction Continue(uint32_t address) { return {Kind::Continue, address, 0}; }
    static HookAction Return(uint16_t pop) { return {Kind::Return, 0, pop}; }
    // Returns like Return and also loads the value onto the x87 stack (ST0), where a 32-bit
    // function returning a float leaves its result. EAX is whatever the handler left there.
    static HookAction ReturnFloat(uint16_t pop, uint32_t f32_bits) { return {Kind::ReturnFloat, f32_bits, pop}; }
};

// A handler always fills the action. It runs on the game's stack and must not throw.
using HookHandler = void (*)(HookAction& action, runtime::Machine& machine, HookRegs& regs,
                             uint32_t context);

// The order key of observers that must see every call, also of routines that another handler
// on the same site replaces (answering Return): they run before the handlers with the default 0.
inline constexpr int kObserveFirst = -1;

// A hook's identity: its index in the machine's hook table.
using HookId = uint32_t;
inline constexpr HookId kNoHook = 0xFFFFFFFF;

struct HookRecord {
    std::string name;
    uint64_t hits = 0;
    HookHandler handler = nullptr;
    uint32_t site = 0;     // host address of the patched bytes
    uint32_t context = 0;  // handed to the handler (the trampoline for install_hook)
    int order = 0;         // the site's handlers run by ascending key, then installation
    HookId next = kNoHook; // the next handler on the same site
    bool removed = false;  // taken off its site; the record stays for its hits
};

// One patched place in the game's code, shared by the handlers on it.
struct HookSite {
    uint32_t host = 0;
    uint32_t stub = 0;        // pushes the first handler's id and enters the dispatcher
    uint32_t trampoline = 0;  // 0 until a trampoline hook is installed here
    HookId first = kNoHook;   // kNoHook: no handler; the game's bytes are back
    std::vector<uint8_t> original;  // the game's bytes the patch replaced
};

// Generated code sizes.
inline constexpr uint32_t kStubSlot = 16;
inline constexpr uint8_t kFiller = 0xCC;

std::expected<void, std::string> patch_site(runtime::Machine& machine, std::string_view name,
                                            uint32_t link, std::span<const uint8_t> expected,
                                            HookHandler handler, uint32_t context);
std::expected<void, std::string> install_hook(runtime::Machine& machine, std::string_view name,
                                              uint32_t link, HookHandler handler);
// The same, returning the new handler's id and taking an order key (see above). Installing on a
// site that already carries our hooks adds a handler: the expected bytes are compared with the
// game's bytes as they were before the patch, and the patch itself is left as it is.
std::expected<HookId, std::string> add_site_hook(runtime::Machine& machine, std::string_view name,
                                                 uint32_t link, std::span<const uint8_t> expected,
                                                 HookHandler handler, uint32_t context, int order = 0);
std::expected<HookId, std::string> add_hook(runtime::Machine& machine, std::string_view name, uint32_t link,
                                            HookHandler handler, int order = 0);
// Takes one handler off its site; the others stay. The last one gives the site its bytes back.
std::expected<void, std::string> remove_hook(runtime::Machine& machine, HookId id);

std::expected<void, std::string> patch_bytes(runtime::Machine& machine, std::string_view name,
                                             uint32_t link, std::span<const uint8_t> expected,
                                             std::span<const uint8_t> replacement);


// Called by the hook entry on the game's stack; returns the continuation.
extern "C" uint32_t qv_hooks_enter_hook(HookRegs* regs) noexcept;
uint32_t enter_hook(HookRegs& regs) noexcept;
uint32_t dispatch(HookRegs& regs) noexcept;

uint32_t ret_stub(runtime::RuntimeArena& arena, uint16_t pop);
// A return stub that first loads the f32 in the arena's float cell onto the x87 stack:
// "fld dword [cell]" then "ret" / "ret n". Made once per pop count, like ret_stub.
uint32_t float_ret_stub(runtime::RuntimeArena& arena, uint16_t pop);
uint32_t copy_to_arena(runtime::RuntimeArena& arena, std::span<const uint8_t> blob);

// "55 8b ec".
std::string hex_bytes(std::span<const uint8_t> bytes);

// The register text of log lines:
// "eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} esp={:08x} eflags={:08x}".
std::string register_text(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx, uint32_t esi,
                          uint32_t edi, uint32_t ebp, uint32_t esp, uint32_t eflags);

// Host code restoring the x87 control word after a handler: warnings written so far.
uint32_t control_word_warnings();

}  // namespace qv::hooks
