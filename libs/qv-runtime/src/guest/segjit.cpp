/*
 * Rewrites short runs of guest x86 code that use segment registers into stubs in the machine's
 * arena. In a stub, a segment-relative access becomes a flat access through the virtual segment
 * base, and a load of ES, DS, FS or GS updates the virtual segment cells. init must run first: it
 * collects the bytes that may never be patched and enables translation. translate decodes a run at
 * one address, builds the stub from placeholder-labelled instructions, encodes it at the arena
 * cursor and patches the site with a jump. It then records in machine.segjit where the run's later
 * instructions, its emulated slow loads and its rewritten accesses now live.
 */
#include "guest/segjit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "guest/env.hpp"
#include "guest/hooks.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/segments.hpp"
#include "thread.hpp"

namespace qv::segjit {
namespace {

using runtime::Machine;
using x86::Instruction;
using x86::Mnemonic;
using x86::OperandKind;
using x86::Register;
namespace make = x86::make;

// QV_NO_SEGJIT present (any value) switches translation off; read once.
bool switched_off() {
    // Latched in a function-local static on the first call, so later changes to the environment
    // have no effect.
    static const bool off = env::read("QV_NO_SEGJIT").has_value();
    return off;
}

// Truncates the host pointer to 32 bits; stubs embed these values as absolute 32-bit addresses of
// runtime cells.
uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t virtual_base_cell(uint8_t segment) { return address_of(&runtime::virtual_segments.base[segment]); }
uint32_t virtual_selector_cell(uint8_t segment) {
    return address_of(&runtime::virtual_segments.selector[segment]);
}
// Start of the selector base table; translate_load indexes it by selector >> 3 with a 4-byte
// scale.
uint32_t selector_table() { return address_of(runtime::selector_base_table.data()); }

// One unsigned compare covers both bounds: with host_base 0x1000 and size 0x200, host 0x0FFF wraps
// to 0xFFFFFFFF and fails, while host 0x11FF gives 0x1FF and passes.
bool in_executable_object(const Machine& machine, uint32_t host) {
    for (const auto& row : machine.image.link_map)
        if (row.executable && host - row.host_base < row.size) return true;
    return false;
}

// The up to 16 bytes of the instruction at `at`: a segment site's saved bytes, else memory.
size_t fetch(const Machine& machine, uint32_t at, std::array<uint8_t, 16>& out) {
    // A recorded segment site yields its saved bytes, all 16, instead of what memory now holds
    // there.
    if (auto site = machine.segment_sites.find(at); site != machine.segment_sites.end()) {
        out = site->second;
        return out.size();
    }
    // Otherwise reads guest memory, clamped to 16 bytes and to the end of the readable region
    // (region->second); an unreadable address yields 0 bytes.
    auto region = mem::readable_region(at);
    if (!region) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(region->second - at, out.size()));
    std::memcpy(out.data(), mem::guest_ptr<const uint8_t>(at), n);
    return n;
}

// SP too, for 16-bit addressing forms.
bool is_stack_register(Register r) { return r == Register::ESP || r == Register::SP; }

bool has_segment_register_operand(const Instruction& insn) {
    for (unsigned i = 0; i < insn.operand_count; ++i)
        if (insn.operands[i].kind == OperandKind::Register && x86::is_segment_register(insn.operands[i].reg))
            return true;
    return false;
}

// Instructions that may not be copied into a stub unchanged.
bool copy_forbidden(const Instruction& insn) {
    switch (insn.mnemonic) {
    case Mnemonic::Hlt: case Mnemonic::In: case Mnemonic::Ins: case Mnemonic::Int: case Mnemonic::Int1:
    case Mnemonic::Into: case Mnemonic::Int3: case Mnemonic::Iret: case Mnemonic::Iretw: case Mnemonic::Lds:
    case Mnemonic::Les: case Mnemonic::Lfs: case Mnemonic::Lgs: case Mnemonic::Lss: case Mnemonic::Out:
    case Mnemonic::Outs: case Mnemonic::Cli: case Mnemonic::Sti: return true;
    default: break;
    }
    // Copying an instruction that names a segment register would act on the real register, not on
    // the virtual segment cells the stubs keep.
    if (has_segment_register_operand(insn)) return true;
    // FS and GS overrides keep the host's meaning natively (its thread data): such an access
    // copied as it stands would read the wrong memory.
    return insn.segment_prefix == Register::FS || insn.segment_prefix == Register::GS;
}

// These write a segment register as a side effect of the load, so translate refuses them rather
// than rewriting their memory operand.
bool loads_far_pointer(const Instruction& insn) {
    switch (insn.mnemonic) {
    case Mnemonic::Lds: case Mnemonic::Les: case Mnemonic::Lfs: case Mnemonic::Lgs: case Mnemonic::Lss: return true;
    default: return false;
    }
}

// translate rewrites an access only when this is exactly 1, because a single register replaces one
// memory operand.
int memory_operand_count(const Instruction& insn) {
    int n = 0;
    for (unsigned i = 0; i < insn.operand_count; ++i)
        if (insn.operands[i].kind == OperandKind::Memory) ++n;
    return n;
}

// A refusal with its reason (for the DEBUG line).
struct Refused {
    std::string why;
};

// The instruction list of one stub, with the placeholder addresses of made-up instructions.
class StubBuilder {
public:
    // Each call yields a fresh placeholder, 16 apart (0xFFF00000, then 0xFFF00010, and so on);
    // these serve as the ip of made-up instructions and as the targets the jumps name.
    uint32_t label() { return 0xFFF00000u + 16u * count_++; }
    void add(make::Result r) {
        // A failure to assemble ends the process instead of refusing the translation.
        if (!r) runtime::stop_process(fmt::format("segment translation: cannot assemble: {}", r.error()));
        list.push_back(*r);
    }
    void add(Instruction insn) { list.push_back(insn); }
    size_t size() const { return list.size(); }

    // Public, so an index taken from size() just before an add names that instruction in the
    // encoded block's offsets.
    std::vector<Instruction> list;

private:
    uint32_t count_ = 0;
};

// Where a translated load's breakpoint and its continuation ended up (indexes into the list).
struct PendingSlowLoad {
    // Index of the INT3; its final address becomes the key in machine.segjit.slow_loads.
    size_t breakpoint;
    // Index of the NOP at the done label; its final address becomes load.resume.
    size_t resume;
    SlowLoad load;
};

// MOV of ES, DS, FS or GS from a 16/32-bit register or from memory (no ES/FS/GS override, no
// ESP base): the stub looks the selector's base up in the selector table and keeps the virtual
// register; the real register gets the host's flat selector (FS and the host's thread-data
// register stay). A null selector or one without a descriptor leaves the stub at a breakpoint
// where the load is emulated, so it fails exactly as an emulated load does.
std::optional<Refused> translate_load(StubBuilder& b, const Instruction& insn, uint8_t segment,
                                      const std::array<uint8_t, 16>& bytes, std::vector<PendingSlowLoad>& slow) {
    const x86::Operand& src = insn.operands[1];
    Register src16 = Register::None;
    x86::MemoryOperand mem;
    if (src.kind == OperandKind::Register) {
        const unsigned width = x86::register_size(src.reg);
        // A selector is 16 bits, so only 16- or 32-bit general registers are accepted, and a
        // 32-bit source is narrowed below.
        if (!x86::is_gpr(src.reg) || (width != 2 && width != 4)) return Refused{"selector source size"};
        // The 16-bit form of the same register, e.g. ECX becomes CX, so movzx reads only the
        // selector.
        src16 = x86::gpr(static_cast<unsigned>(x86::gpr_number(src.reg)), 2);
    } else if (src.kind == OperandKind::Memory) {
        // A DS, CS or SS override, or none, passes; ES, FS and GS are refused.
        if (insn.segment_prefix == Register::ES || insn.segment_prefix == Register::FS ||
            insn.segment_prefix == Register::GS)
            return Refused{"selector read through a segment override"};
        // The stub pushes twice before reading the operand, moving ESP by 8, so an ESP-relative
        // address would point elsewhere.
        if (is_stack_register(src.mem.base) || is_stack_register(src.mem.index))
            return Refused{"selector read relative to ESP"};
        mem = src.mem;
    } else {
        return Refused{"selector source kind"};
    }
    // A register the instruction does not use, so the operand's address never depends on it; the
    // stub saves and restores it.
    auto free = free_register(insn);
    if (!free) return Refused{"no free register"};
    const Register r = *free;
    // Called twice, because r holds the looked-up base in between and the selector must be read
    // again to store it.
    auto load_selector = [&] {
        if (src16 != Register::None) b.add(make::movzx(r, src16, b.label()));
        else b.add(make::movzx(r, mem, 2, b.label()));
    };
    const uint32_t slow_label = b.label();
    const uint32_t done_label = b.label();
    // Flags are saved because the CMPs and SHR below change them.
    b.add(make::push(r, b.label()));
    b.add(make::pushfd(b.label()));
    load_selector();
    // Selectors 0 to 3 are null (index 0, any RPL) and take the slow path.
    b.add(make::alu(make::Alu::Cmp, r, 3, b.label()));
    b.add(make::jcc(Mnemonic::Jbe, slow_label, b.label()));
    // Drops the RPL and table bits: selector 0x2B gives index 5, read at selector_table() + 5 * 4.
    b.add(make::shift(make::Shift::Shr, r, 3, b.label()));
    b.add(make::mov(r, make::mem(Register::None, r, 4, static_cast<int32_t>(selector_table())), b.label()));
    // An all-ones entry marks a selector without a descriptor, which also takes the slow path.
    b.add(make::alu(make::Alu::Cmp, r, 0xFFFFFFFFu, b.label()));
    b.add(make::jcc(Mnemonic::Je, slow_label, b.label()));
    b.add(make::mov(make::absolute(virtual_base_cell(segment)), r, b.label()));
    load_selector();
    b.add(make::mov(make::absolute(virtual_selector_cell(segment)), r, b.label()));
    const auto tls = platform::host_tls_register();
    // host_tls also matches FS, but the test below already skips FS, so it matters only for GS.
    const bool host_tls = (segment == runtime::kFs && tls == platform::SegmentRegister::fs) ||
                          (segment == runtime::kGs && tls == platform::SegmentRegister::gs);
    if (segment != runtime::kFs && !host_tls) {
        // The flat selector goes through r because MOV into a segment register takes no immediate.
        b.add(make::mov(r, uint32_t{segments::host_flat_data()}, b.label()));
        b.add(make::mov(x86::segment_register(segment), r, b.label()));
    }
    b.add(make::popfd(b.label()));
    b.add(make::pop(r, b.label()));
    b.add(make::jmp(done_label, b.label()));
    // The slow way: registers as the game left them, then the emulated load.
    auto popfd = make::popfd(slow_label);
    // The slow block opens with the POPFD at slow_label, so both jumps to it undo the two pushes
    // before the breakpoint.
    b.add(popfd);
    b.add(make::pop(r, b.label()));
    // Indexes, not addresses, are recorded because addresses exist only after encoding.
    const size_t breakpoint = b.size();
    b.add(make::int3(b.label()));
    const size_t resume = b.size();
    b.add(make::nop(done_label));
    // The emulated load gets the original ip and bytes; its resume, 0 here, is filled in by
    // translate after encoding.
    slow.push_back({breakpoint, resume, SlowLoad{insn.ip, bytes, segment, 0}});
    return std::nullopt;
}

}  // namespace

// Takes the first of ECX, EDX, EBX, ESI, EDI, EAX and EBP whose bit (its register number) is clear
// in the used-register mask; ESP is never offered. An instruction using EAX and ECX gets EDX, and
// one using all seven gets nothing.
std::optional<Register> free_register(const Instruction& insn) {
    const uint8_t used = x86::used_registers(insn);
    static constexpr Register order[] = {Register::ECX, Register::EDX, Register::EBX, Register::ESI,
                                         Register::EDI, Register::EAX, Register::EBP};
    for (Register r : order)
        if ((used & (1u << x86::gpr_number(r))) == 0) return r;
    return std::nullopt;
}

void init(Machine& machine, const std::vector<std::pair<uint32_t, uint32_t>>& extra_ranges) {
    auto& state = machine.segjit;
    // Bytes marked here are never patched: targets of absolute first memory operands inside
    // executable objects, the caller's extra ranges, and five bytes at each hook site.
    for (const auto& row : machine.image.link_map) {
        if (!row.executable) continue;
        const uint8_t* code = mem::guest_ptr<const uint8_t>(row.host_base);
        uint32_t offset = 0;
        // A linear sweep; an undecodable byte is stepped over one at a time so decoding can
        // resynchronise.
        while (offset < row.size) {
            const size_t n = std::min<size_t>(16, row.size - offset);
            auto insn = x86::decode(std::span(code + offset, n), row.host_base + offset);
            if (!insn) {
                ++offset;
                continue;
            }
            offset += insn->length;
            // Only a first memory operand with a plain absolute address counts; register-based
            // addresses cannot be resolved here.
            if (insn->operand_count == 0 || insn->operands[0].kind != OperandKind::Memory) continue;
            const x86::MemoryOperand& m = insn->operands[0].mem;
            if (m.string || m.base != Register::None || m.index != Register::None) continue;
            const uint32_t target = static_cast<uint32_t>(m.displacement);
            if (!in_executable_object(machine, target)) continue;
            // An operand of size 0 still marks one byte.
            const uint32_t size = std::max<uint32_t>(insn->operands[0].size, 1);
            for (uint32_t i = 0; i < size; ++i) state.protected_bytes.insert(target + i);
        }
    }
    for (const auto& [start, length] : extra_ranges)
        for (uint32_t i = 0; i < length; ++i) state.protected_bytes.insert(start + i);
    for (const auto& hook : machine.hooks)
        for (uint32_t i = 0; i < 5; ++i) state.protected_bytes.insert(hook.site + i);
    // Set after the sets are filled, so protected bytes are gathered even when translation is
    // switched off.
    state.enabled = !switched_off();
    log::info("segment translation: {} protected code bytes", state.protected_bytes.size());
}

// Returns the stub address, or nothing when translation is off, at was tried before, or the run
// cannot be translated.
std::optional<uint32_t> translate(Machine& machine, uint32_t at) {
    auto& state = machine.segjit;
    if (!state.enabled) return std::nullopt;
    // insert fails on a repeat, so each address is attempted at most once, refused or not.
    if (!state.attempted.insert(at).second) return std::nullopt;
    if (!machine.image.contains(at)) return std::nullopt;

    // The reason is for the reader of this code; the log names the site only.
    auto refuse = [&](std::string_view) -> std::optional<uint32_t> {
        if (log::enabled(log::Debug)) log::debug("segment translation refused at {}", machine.describe_address(at));
        return std::nullopt;
    };

    // 1. The run: instructions from `at` until they span 5 bytes or one leaves the sequence.
    struct RunInsn {
        Instruction insn;
        std::array<uint8_t, 16> bytes;
    };
    std::vector<RunInsn> run;
    uint32_t span = 0;
    // Five bytes make room for the E9 rel32 jump patched in at step 4; a 3-byte access followed by
    // a 2-byte instruction gives span 5 and ends the run.
    for (uint32_t a = at;;) {
        // An address found in redirects already lies inside a patched run.
        if (state.redirects.contains(a)) return refuse("inside a translated run");
        std::array<uint8_t, 16> bytes{};
        const size_t n = fetch(machine, a, bytes);
        auto insn = x86::decode(std::span<const uint8_t>(bytes.data(), n), a);
        if (!insn) return refuse("undecodable");
        if (!machine.image.contains(a + insn->length - 1)) return refuse("outside the image");
        for (uint32_t i = 0; i < insn->length; ++i)
            if (state.protected_bytes.contains(a + i)) return refuse("protected code byte");
        run.push_back({*insn, bytes});
        span += insn->length;
        a += insn->length;
        // A branch or other change of flow ends the run early, and a run under 5 bytes cannot hold
        // the jump.
        if (insn->flow != x86::FlowControl::Next) {
            if (span < 5) return refuse("run shorter than a jump");
            break;
        }
        if (span >= 5) break;
    }
    const uint32_t run_end = at + span;

    // 2. The stub's instructions.
    StubBuilder b;
    // first_of[i] is where run instruction i begins in the stub; later instructions are redirected
    // there.
    std::vector<size_t> first_of(run.size());
    std::vector<PendingSlowLoad> slow;
    std::vector<size_t> linear;
    for (size_t i = 0; i < run.size(); ++i) {
        const Instruction& insn = run[i].insn;
        first_of[i] = b.size();
        const x86::Operand& op0 = insn.operands[0];
        // Segment loads.
        if (insn.mnemonic == Mnemonic::Mov && op0.kind == OperandKind::Register &&
            (op0.reg == Register::ES || op0.reg == Register::DS || op0.reg == Register::FS ||
             op0.reg == Register::GS)) {
            const uint8_t segment = *segments::segment_index(op0.reg);
            if (auto refused = translate_load(b, insn, segment, run[i].bytes, slow)) return refuse(refused->why);
            continue;
        }
        // Memory accesses.
        const int mi = insn.memory_operand();
        // Rewritable only with one non-string memory operand, no ESP/SP base or index, no implicit
        // stack change, and not LEA, which touches no memory.
        const bool access = memory_operand_count(insn) == 1 && mi >= 0 && !insn.operands[mi].mem.string &&
                            !is_stack_register(insn.operands[mi].mem.base) &&
                            !is_stack_register(insn.operands[mi].mem.index) && insn.stack_increment == 0 &&
                            insn.mnemonic != Mnemonic::Lea;
        if (access) {
            const x86::MemoryOperand& m = insn.operands[mi].mem;
            const Register seg = insn.segment_prefix;
            bool translated = false;
            // ES/FS/GS overrides are always rewritten; CS, SS and EBP/BP-based defaults are
            // copied; DS, explicit or default, is rewritten only for the run's first instruction.
            if (seg == Register::ES || seg == Register::FS || seg == Register::GS) {
                translated = true;
            } else if (seg == Register::CS || seg == Register::SS ||
                       (seg == Register::None && (m.base == Register::EBP || m.base == Register::BP))) {
                translated = false;
            } else if (i == 0) {
                if (runtime::virtual_segments.base[runtime::kDs] == 0) return refuse("DS has no base");
                translated = true;
            }
            if (translated) {
                // A jump or call through the operand would leave the stub before the trailing POP
                // restores r.
                if (insn.flow != x86::FlowControl::Next) return refuse("branch through a segment");
                if (loads_far_pointer(insn)) return refuse("far pointer load");
                if (has_segment_register_operand(insn)) return refuse("segment register operand");
                auto free = free_register(insn);
                if (!free) return refuse("no free register");
                const Register r = *free;
                const uint8_t segment = *segments::segment_index(seg == Register::None ? Register::DS : seg);
                b.add(make::push(r, b.label()));
                b.add(make::pushfd(b.label()));
                // r = offset, then r += virtual base: ES base 0x10000 and ES:[EBX+4] with EBX
                // 0x200 give 0x10204. m cannot use r, since r is unused by the instruction.
                b.add(make::lea(r, m, b.label()));
                b.add(make::alu(make::Alu::Add, r, make::absolute(virtual_base_cell(segment)), b.label()));
                // Flags return before the moved instruction, so it sees the game's flags and its
                // own flag results survive the POP.
                b.add(make::popfd(b.label()));
                Instruction moved = insn;
                moved.ip = b.label();
                moved.segment_prefix = Register::None;
                moved.operands[mi].mem = make::mem(r);
                // Index of the rewritten access, turned into an address in step 5.
                linear.push_back(b.size());
                b.add(moved);
                b.add(make::pop(r, b.label()));
                continue;
            }
        }
        // Copied unchanged.
        if (i == 0) return refuse("nothing to translate");
        if (copy_forbidden(insn)) return refuse("instruction cannot be copied");
        b.add(insn);
    }
    // Back to the first byte after the run.
    b.add(make::jmp(run_end, b.label()));

    // 3. Encoded where the stub goes.
    auto& arena = machine.arena;
    // Encoded at the address it will occupy, so the labels and relative branches resolve to final
    // addresses.
    const uint32_t stub_at = arena.base + arena.cursor;
    auto block = x86::encode_block(b.list, stub_at);
    if (!block) return refuse(block.error());
    // Nothing is copied to the arena before this check.
    if (block->code.size() > kMaxStub) return refuse("stub too long");
    const uint32_t stub = hooks::copy_to_arena(arena, block->code);

    // 4. The site jumps to the stub; the rest of the run's bytes are breakpoints.
    uint8_t* site = mem::guest_ptr<uint8_t>(at);
    site[0] = 0xE9;
    // rel32 counts from the end of the 5-byte jump: site 0x401000 and stub 0x500000 give 0x500000
    // - 0x401005 = 0xFEFFB.
    const uint32_t rel = stub - (at + 5);
    std::memcpy(site + 1, &rel, 4);
    // Leftover bytes become INT3, so a jump into the middle of the run traps; redirects say where
    // such an address continues.
    if (span > 5) std::memset(site + 5, 0xCC, span - 5);
    // The journal entry holds the site, the bytes now there and the span.
    if (state.journal) state.journal->push_back({at, std::vector<uint8_t>(site, site + span), span});

    // 5. The maps.
    machine.segment_sites.erase(at);
    for (size_t i = 1; i < run.size(); ++i) {
        machine.segment_sites.erase(run[i].insn.ip);
        // Only later instructions need redirects; the first is reached through the patched jump.
        state.redirects[run[i].insn.ip] = stub + block->offsets[first_of[i]];
    }
    // No later translate may start inside the patched bytes.
    for (uint32_t i = 0; i < span; ++i) state.attempted.insert(at + i);
    for (auto& s : slow) {
        s.load.resume = stub + block->offsets[s.resume];
        // Keyed by the INT3's final address, where the slow path stops.
        state.slow_loads[stub + block->offsets[s.breakpoint]] = s.load;
    }
    for (size_t index : linear) state.linear_accesses.insert(stub + block->offsets[index]);
    if (log::enabled(log::Debug))
        log::debug("segment translation: {} -> stub {:#x}", machine.describe_address(at), stub);
    return stub;
}

}  // namespace qv::segjit
