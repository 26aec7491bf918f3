/*
 * Handles faults and breakpoints raised by guest code and carries out the instructions that cannot
 * run natively. exception_handler calls handle, which passes host faults on and sorts guest ones:
 * single steps go to step_trace, breakpoints to on_breakpoint (redirects, slow segment loads,
 * planted segment sites), and access, illegal and privileged faults are decoded and given to
 * emulate. Port I/O, interrupts and segment loads are emulated against the Machine and the virtual
 * segments. Segment-based and low-memory accesses go to a segjit stub or are rewritten into the
 * arena's scratch area, from which the guest jumps back. Failures end the run through fatal, and
 * host crashes get a bounded report.
 */
#include "guest/trap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"
#include "hardware/ports.hpp"
#include "process.hpp"
#include "guest/report.hpp"
#include "guest/segjit.hpp"
#include "guest/segments.hpp"
#include "dos/services.hpp"
#include "sound/rumble_telemetry.hpp"
#include "thread.hpp"
#include "x86_scan.hpp"

namespace qv::trap {
namespace {

using platform::FaultAction;
using platform::FaultKind;
using platform::Registers;
using runtime::Machine;
using x86::Mnemonic;
using x86::OperandKind;
using x86::Register;

// Process-wide counters: exceptions logged while tracing, host faults reported.
std::atomic<uint32_t> g_traced_exceptions{0};
// Counts host crash reports. crash_report writes a report only while fewer than four came before.
std::atomic<uint32_t> g_host_reports{0};

// How long the crash path waits for the log: the fault may have hit the thread that holds it.
constexpr std::chrono::milliseconds kCrashFlushLimit{1000};

// Callers use a result right after a failed check (for example *host after !host). That holds only
// because this never returns.
[[noreturn]] void fatal(Machine& machine, const Registers& registers, std::string_view message) {
    runtime::fatal_guest_error(machine, registers, message);
}

// Up to 16 bytes from `address`, as far as they are readable.
size_t fetch(uint32_t address, std::array<uint8_t, 16>& out) {
    auto region = mem::readable_region(address);
    if (!region) return 0;
    // region->second is taken as the end of the readable range. A region ending at 0x1008 gives 8
    // bytes from 0x1000, and a full 16 bytes needs that much room. The result is 0 when the
    // address itself is unreadable.
    const uint64_t available = region->second - address;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(available, out.size()));
    std::memcpy(out.data(), mem::guest_ptr<const uint8_t>(address), n);
    return n;
}

std::optional<x86::Instruction> decode_at(uint32_t address, std::span<const uint8_t> bytes) {
    return x86::decode(bytes, address);
}

uint32_t size_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu; }

// Relies on AX..DI and EAX..EDI being contiguous in the register enum. Byte registers and every
// other register count as 1.
unsigned register_width(Register r) {
    if (r >= Register::AX && r <= Register::DI) return 2;
    if (r >= Register::EAX && r <= Register::EDI) return 4;
    return 1;
}

// Maps an encoding number 0..7 (EAX ECX EDX EBX ESP EBP ESI EDI) to its field. The register
// helpers get the number as an offset from AL, AH, AX or EAX, so each of those enum runs must keep
// this order. The return type follows R, so a const record gives a const pointer.
template <typename R>
auto slot(R& r, int number) -> decltype(&r.eax) {
    switch (number) {
    case 0: return &r.eax;
    case 1: return &r.ecx;
    case 2: return &r.edx;
    case 3: return &r.ebx;
    case 4: return &r.esp;
    case 5: return &r.ebp;
    case 6: return &r.esi;
    case 7: return &r.edi;
    default: return nullptr;
    }
}

// Registers that are not segment registers, Register::None included, give base 0.
uint32_t segment_base(Register segment) {
    if (auto index = segments::segment_index(segment)) return runtime::virtual_segments.base[*index];
    return 0;
}

// ---- The emulated instructions (a fault without a breakpoint) ----

void emulate_in(Machine& machine, Registers& r, const x86::Instruction& insn) {
    const x86::Operand& dst = insn.operands[0];
    const x86::Operand& src = insn.operands[1];
    // The port is the immediate's low byte, or DX otherwise. The access width follows the
    // destination register: AL, AX or EAX.
    const uint16_t port = src.kind == OperandKind::Immediate ? static_cast<uint16_t>(src.value & 0xFF)
                                                              : static_cast<uint16_t>(r.edx);
    const unsigned size = register_width(dst.reg);
    ++machine.trap_counters.port_reads;
    const uint32_t value = ports::read(machine, port, static_cast<uint8_t>(size));
    if (auto written = write_register(r, dst.reg, value); !written) fatal(machine, r, written.error());
}

void emulate_out(Machine& machine, Registers& r, const x86::Instruction& insn) {
    const x86::Operand& dst = insn.operands[0];
    const x86::Operand& src = insn.operands[1];
    const uint16_t port = dst.kind == OperandKind::Immediate ? static_cast<uint16_t>(dst.value & 0xFF)
                                                              : static_cast<uint16_t>(r.edx);
    // size stays 0 for AH..BH and for any non-register source. Such an instruction then ends the
    // run as a bad operand.
    unsigned size = 0;
    if (src.kind == OperandKind::Register) {
        switch (src.reg) {
        case Register::AL: case Register::CL: case Register::DL: case Register::BL: size = 1; break;
        default:
            if (src.reg >= Register::AX && src.reg <= Register::DI) size = 2;
            if (src.reg >= Register::EAX && src.reg <= Register::EDI) size = 4;
        }
    }
    auto value = size ? read_register(r, src.reg) : std::nullopt;
    if (!value) fatal(machine, r, "bad out operand");
    ++machine.trap_counters.port_writes;
    ports::write(machine, port, static_cast<uint8_t>(size), *value & size_mask(size));
}

// INS and OUTS, one element or (with REP) ECX elements; EDI/ESI are flat addresses. Every
// element must lie in memory that allows the access, or nothing moves and the run ends.
void emulate_string_io(Machine& machine, Registers& r, const x86::Instruction& insn, bool input) {
    // The element size comes from the memory operand: the destination for INS, the source for
    // OUTS. The port always comes from DX here.
    const unsigned size = insn.operands[input ? 0 : 1].size;
    const uint16_t port = static_cast<uint16_t>(r.edx);
    const uint32_t count = insn.rep ? r.ecx : 1;
    const bool down = (r.eflags & platform::eflags_direction) != 0;
    // Unsigned wraparound: with DF set and size 4, step is 0xFFFFFFFC, so adding it moves the
    // pointer down by 4.
    const uint32_t step = down ? 0u - size : size;
    if (count != 0) {
        const uint32_t start = input ? r.edi : r.esi;
        const uint64_t bytes = uint64_t{count} * size;
        // The lowest byte touched. Going down, the last element starts count-1 elements below
        // start: for start 0x1000, size 2 and count 3 that is 0x1000+2-6 = 0xFFC, so the range
        // covers 0xFFC..0x1001.
        const int64_t lo = down ? int64_t{start} + size - static_cast<int64_t>(bytes) : int64_t{start};
        // The whole range is checked before the first element moves, so a failing range transfers
        // nothing. A range below 0 or past 4 GiB fails before the access query is made.
        if (bytes >= 0x100000000ull || lo < 0 || lo + static_cast<int64_t>(bytes) > 0x100000000ll ||
            !platform::range_is_accessible(static_cast<uint32_t>(lo), static_cast<uint32_t>(bytes), input))
            fatal(machine, r, fmt::format("access violation at {:#010x} ({} of {:#x} bytes)", start,
                                          input ? "write" : "read", bytes));
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (input) {
            ++machine.trap_counters.port_reads;
            const uint32_t value = ports::read(machine, port, static_cast<uint8_t>(size));
            std::memcpy(mem::guest_ptr<uint8_t>(r.edi), &value, size);
            r.edi += step;
        } else {
            ++machine.trap_counters.port_writes;
            uint32_t value = 0;
            std::memcpy(&value, mem::guest_ptr<const uint8_t>(r.esi), size);
            ports::write(machine, port, static_cast<uint8_t>(size), value);
            r.esi += step;
        }
    }
    // After REP every element is done, so ECX ends at 0.
    if (insn.rep) r.ecx = 0;
}

// A fault with a data address: beyond the first 64 KiB it is fatal; below, the access is
// carried out from the scratch area.
FaultAction memory_fault(Machine& machine, Registers& r, const x86::Instruction& insn, uint32_t address,
                         bool write) {
    // A stack-guard hit is reported as a stack overflow before the address rule below would call
    // it an access violation.
    if (machine.in_stack_guard(address))
        fatal(machine, r, fmt::format("guest stack overflow (access at {:#010x}, esp {:#010x})", address, r.esp));
    // Only faults in the first 64 KiB (conventional memory) are carried out. Any higher faulting
    // address ends the run.
    if (address >= 0x10000)
        fatal(machine, r, fmt::format("access violation at {:#010x} ({})", address, write ? "write" : "read"));
    // A stub's access whose operand already holds the linear address gets no segment base.
    const bool linear = machine.segjit.linear_accesses.contains(insn.ip);
    // When the effective segment has a non-zero virtual base, a segjit stub is preferred. When
    // translation yields nothing, the access falls through to a one-time rewrite.
    if (!linear) {
        const int index = insn.memory_operand();
        const Register base = index >= 0 ? insn.operands[index].mem.base : Register::None;
        if (segment_base(effective_segment(insn, base)) != 0) {
            if (auto stub = segjit::translate(machine, insn.ip)) {
                r.eip = *stub;
                return FaultAction::resume;
            }
        }
    }
    // linear tells the rewrite that the operand already holds a linear address, so the segment
    // base is not added again.
    if (auto done = rewrite_low_access(machine, r, insn, insn.ip, insn.next_ip(), linear); !done)
        fatal(machine, r, done.error());
    return FaultAction::resume;
}

// A game access through FS or GS that faulted: carried out with the game's virtual base of the
// segment (translated for good, else once from the scratch area).
FaultAction host_segment_access(Machine& machine, Registers& r, const x86::Instruction& insn) {
    // Translation comes first, so later runs of this instruction go straight to the stub.
    // Otherwise only this execution is rewritten into scratch.
    if (auto stub = segjit::translate(machine, insn.ip)) {
        r.eip = *stub;
        return FaultAction::resume;
    }
    if (auto done = rewrite_low_access(machine, r, insn, insn.ip, insn.next_ip()); !done) fatal(machine, r, done.error());
    return FaultAction::resume;
}

// MOV and POP count only when their first operand is a segment register, so MOV r/m,Sreg is not a
// load. The far-pointer loads name their segment by mnemonic. segment is written only when the
// result is true.
bool loads_segment(const x86::Instruction& insn, uint8_t& segment) {
    switch (insn.mnemonic) {
    case Mnemonic::Mov:
    case Mnemonic::Pop:
        if (insn.operand_count >= 1 && insn.operands[0].kind == OperandKind::Register) {
            if (auto index = segments::segment_index(insn.operands[0].reg)) {
                segment = *index;
                return true;
            }
        }
        return false;
    case Mnemonic::Lds: segment = runtime::kDs; return true;
    case Mnemonic::Les: segment = runtime::kEs; return true;
    case Mnemonic::Lfs: segment = runtime::kFs; return true;
    case Mnemonic::Lgs: segment = runtime::kGs; return true;
    case Mnemonic::Lss: segment = runtime::kSs; return true;
    default: return false;
    }
}

// ---- Segment sites (a breakpoint the runtime planted over one instruction) ----

std::expected<uint32_t, std::string> element_address(const Machine& machine, uint32_t linear, uint32_t size,
                                                     bool write);

// The host address of `size` bytes at a linear address the emulation reads or writes for the
// game; memory that does not allow the access ends the run.
uint32_t guest_address(Machine& machine, const Registers& r, uint32_t linear, uint32_t size, bool write) {
    // A failed address never comes back from here: the failure ends the run inside fatal.
    auto host = element_address(machine, linear, size, write);
    if (!host) fatal(machine, r, host.error());
    return *host;
}

void store_u16(uint32_t address, uint16_t v) { std::memcpy(mem::guest_ptr<uint8_t>(address), &v, 2); }
void store_u32(uint32_t address, uint32_t v) { std::memcpy(mem::guest_ptr<uint8_t>(address), &v, 4); }
uint16_t load_u16(uint32_t address) {
    uint16_t v;
    std::memcpy(&v, mem::guest_ptr<const uint8_t>(address), 2);
    return v;
}

// Stable storage for indexes 0..5, so run_segment_site can hold a pointer that is null when an
// operand is not a segment register.
constexpr uint8_t kSegmentIndexes[6] = {0, 1, 2, 3, 4, 5};

// The segment index of a segment-register operand, or -1.
int segment_of(const x86::Operand& op) {
    if (op.kind != OperandKind::Register) return -1;
    auto index = segments::segment_index(op.reg);
    return index ? *index : -1;
}

FaultAction run_segment_site(Machine& machine, Registers& r, uint32_t site, const std::array<uint8_t, 16>& saved) {
    auto& trace = machine.step_trace;
    // Arms the step trace at the first segment site reached on or after kStepTraceStartFrame.
    // Setting TF makes the next instruction raise a single step, which handle sends to step_trace.
    if (trace.state == runtime::StepTrace::Idle && trace.remaining != 0) {
        auto frame = segments::glide_frame(machine);
        if (frame && *frame >= runtime::kStepTraceStartFrame) {
            trace.state = runtime::StepTrace::Tracing;
            log::info("step trace started at frame {}", *frame);
            r.eflags |= platform::eflags_trap;
        }
    }
    // A translated stub replaces the whole site. The emulation below runs only for sites that
    // segjit cannot take.
    if (auto stub = segjit::translate(machine, site)) {
        r.eip = *stub;
        return FaultAction::resume;
    }
    // The bytes in memory hold the planted breakpoint, so the instruction is decoded from the
    // bytes saved for the site.
    auto decoded = decode_at(site, saved);
    if (!decoded) fatal(machine, r, "undecodable segment site");
    const x86::Instruction& insn = *decoded;
    ++machine.trap_counters.segment_site_executions;
    const x86::Operand& op0 = insn.operands[0];
    const x86::Operand& op1 = insn.operands[1];
    const int s0 = segment_of(op0);
    const int s1 = segment_of(op1);
    const uint8_t* sreg0 = s0 >= 0 ? &kSegmentIndexes[s0] : nullptr;
    const uint8_t* sreg1 = s1 >= 0 ? &kSegmentIndexes[s1] : nullptr;
    auto& vs = runtime::virtual_segments;

    // Segment pushes store the virtual selector, not the real register. A 16-bit push
    // (stack_increment -2) stores 2 bytes; otherwise 4 bytes are stored with the selector
    // zero-extended.
    if (insn.mnemonic == Mnemonic::Push && sreg0) {
        const uint32_t selector = vs.selector[*sreg0];
        if (insn.stack_increment == -2) {
            // The target is checked at ESP-2 before ESP moves.
            const uint32_t to = guest_address(machine, r, r.esp - 2, 2, true);
            r.esp -= 2;
            store_u16(to, static_cast<uint16_t>(selector));
        } else {
            const uint32_t to = guest_address(machine, r, r.esp - 4, 4, true);
            r.esp -= 4;
            store_u32(to, selector & 0xFFFF);
        }
    } else if (insn.mnemonic == Mnemonic::Pop && sreg0) {
        // POP reads 2 bytes at ESP, then ESP moves by the instruction's own stack increment (2 or
        // 4). The selector goes through the descriptor map like any other load.
        const uint16_t selector = load_u16(guest_address(machine, r, r.esp, 2, false));
        r.esp += static_cast<uint32_t>(insn.stack_increment);
        if (auto loaded = dpmi::load_segment(machine.descriptors, *sreg0, selector); !loaded)
            fatal(machine, r, fmt::format("{} (pop at {})", loaded.error(), machine.describe_address(site)));
        // After the virtual register changes, the record's real register is set as
        // settle_real_register decides.
        segments::settle_real_register(r, *sreg0);
    } else if (insn.mnemonic == Mnemonic::Mov && sreg0) {
        uint16_t selector = 0;
        // The selector is the low 16 bits of a general register, or 2 bytes read from the
        // operand's linear address.
        if (op1.kind == OperandKind::Register) {
            auto value = read_register(r, op1.reg);
            if (!value) fatal(machine, r, "bad selector source");
            selector = static_cast<uint16_t>(*value);
        } else {
            auto address = operand_address(r, insn, 1);
            if (!address) fatal(machine, r, "bad selector address");
            selector = load_u16(guest_address(machine, r, *address, 2, false));
        }
        if (auto loaded = dpmi::load_segment(machine.descriptors, *sreg0, selector); !loaded)
            fatal(machine, r, fmt::format("{} (mov at {})", loaded.error(), machine.describe_address(site)));
        segments::settle_real_register(r, *sreg0);
        if (seg_trace())
            log::info("SEG load {} <- {:#06x} base {:#x} at {}", segments::segment_name(*sreg0), selector,
                      vs.base[*sreg0], machine.describe_address(site));
    } else if (insn.mnemonic == Mnemonic::Mov && sreg1) {
        // MOV from a segment register gives the virtual selector. A register destination gets it
        // zero-extended through write_register; a memory destination gets 2 bytes.
        const uint32_t selector = vs.selector[*sreg1] & 0xFFFF;
        if (op0.kind == OperandKind::Register) {
            if (auto written = write_register(r, op0.reg, selector); !written) fatal(machine, r, written.error());
        } else {
            auto address = operand_address(r, insn, 0);
            if (!address) fatal(machine, r, "bad selector store address");
            store_u16(guest_address(machine, r, *address, 2, true), static_cast<uint16_t>(selector));
        }
    } else if (uint8_t far_segment = 0; insn.mnemonic != Mnemonic::Mov && insn.mnemonic != Mnemonic::Pop &&
                                         loads_segment(insn, far_segment)) {
        // LDS, LES, LFS, LGS, LSS: never carried out natively (an LFS would replace the host's FS).
        if (auto loaded = load_segment(machine, r, insn, far_segment, site + insn.length); !loaded)
            fatal(machine, r, loaded.error());
        // load_segment has already moved EIP to site + length, so the shared EIP update at the end
        // is skipped.
        return FaultAction::resume;
    } else if (insn.mnemonic == Mnemonic::Int) {
        // INT 29h-2Eh, which do not fault as the other vectors do in a Windows process.
        r.eip = site + insn.length;
        const uint8_t vector = static_cast<uint8_t>(insn.operands[0].value);
        if (auto served = services::dispatch_interrupt(machine, r, vector); !served) fatal(machine, r, served.error());
        return FaultAction::resume;  // the service may have moved EIP
    } else {
        // Any other instruction at a site is an ordinary memory access. Its virtual bases are
        // logged when tracing is on, then it is rewritten into scratch with the site as its
        // address.
        if (seg_trace())
            log::info("SEG site {} fs={:#x} gs={:#x} es={:#x}", machine.describe_address(site),
                      vs.base[runtime::kFs], vs.base[runtime::kGs], vs.base[runtime::kEs]);
        if (auto done = rewrite_low_access(machine, r, insn, site, site + insn.length); !done)
            fatal(machine, r, done.error());
        return FaultAction::resume;
    }
    // Reached by PUSH, POP and MOV of segment registers, which all continue at the next
    // instruction.
    r.eip = site + insn.length;
    return FaultAction::resume;
}

// A translated segment load whose selector the stub could not settle: carried out as an
// emulated load (with its errors), then the stub goes on.
FaultAction run_slow_load(Machine& machine, Registers& r, const segjit::SlowLoad& slow) {
    // The stub saved the instruction's bytes, its segment and its resume address. EIP ends at
    // slow.resume through load_segment.
    auto decoded = decode_at(slow.ip, slow.bytes);
    if (!decoded) fatal(machine, r, "undecodable segment site");
    if (auto loaded = load_segment(machine, r, *decoded, slow.segment, slow.resume); !loaded)
        fatal(machine, r, loaded.error());
    return FaultAction::resume;
}

FaultAction on_breakpoint(Machine& machine, Registers& r) {
    const uint32_t site = r.eip;
    // The order matters: a redirect wins over a slow load, and both win over a planted segment
    // site. A breakpoint that none of them owns ends the run.
    if (auto redirect = machine.segjit.redirects.find(site); redirect != machine.segjit.redirects.end()) {
        r.eip = redirect->second;
        return FaultAction::resume;
    }
    if (auto slow = machine.segjit.slow_loads.find(site); slow != machine.segjit.slow_loads.end())
        return run_slow_load(machine, r, slow->second);
    auto found = machine.segment_sites.find(site);
    if (found == machine.segment_sites.end()) fatal(machine, r, "guest reached a poisoned (hooked) byte or int3");
    const std::array<uint8_t, 16> saved = found->second;
    return run_segment_site(machine, r, site, saved);
}

// ---- Crash report helpers ----

// Caches the last region found, so that a walk over the stack queries each region once.
class ReadableWords {
public:
    bool readable(uint32_t address, uint32_t length) {
        // A hit needs the whole range inside the cached region. Otherwise the region at address is
        // queried, and unreadable or guard regions fail without touching the cache. end_ is 64-bit
        // so that a region ending at 4 GiB fits.
        if (!(have_ && address >= start_ && uint64_t{address} + length <= end_)) {
            auto region = platform::query(address);
            if (!region || !region->readable() || region->guard) return false;
            have_ = true;
            start_ = region->base;
            end_ = region->end();
        }
        // Even right after a query, a range running past the region's end counts as unreadable, so
        // a word spanning two regions is refused.
        return uint64_t{address} + length <= end_;
    }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, mem::guest_ptr<const uint8_t>(address), 4);
        return v;
    }

private:
    bool have_ = false;
    uint32_t start_ = 0;
    uint64_t end_ = 0;
};

}  // namespace

// ---- Registers and operands ----

std::optional<uint32_t> read_register(const Registers& r, Register reg) {
    // Byte registers read the low byte (AL..BL) or bits 8..15 (AH..BH) of the 32-bit slot: with
    // EAX 0x12345678, AL is 0x78 and AH is 0x56. Segment registers and other registers give
    // nothing.
    if (reg >= Register::AL && reg <= Register::BL)
        return *slot(r, static_cast<int>(reg) - static_cast<int>(Register::AL)) & 0xFF;
    if (reg >= Register::AH && reg <= Register::BH)
        return (*slot(r, static_cast<int>(reg) - static_cast<int>(Register::AH)) >> 8) & 0xFF;
    if (reg >= Register::AX && reg <= Register::DI)
        return *slot(r, static_cast<int>(reg) - static_cast<int>(Register::AX)) & 0xFFFF;
    if (reg >= Register::EAX && reg <= Register::EDI)
        return *slot(r, static_cast<int>(reg) - static_cast<int>(Register::EAX));
    return std::nullopt;
}

// Narrow writes keep the rest of the slot: writing 0xBEEF to AX with EAX 0x12345678 gives
// 0x1234BEEF. AH..BH and non-general registers are refused with an error.
std::expected<void, std::string> write_register(Registers& r, Register reg, uint32_t value) {
    if (reg >= Register::AL && reg <= Register::BL) {
        uint32_t& v = *slot(r, static_cast<int>(reg) - static_cast<int>(Register::AL));
        v = (v & 0xFFFFFF00u) | (value & 0xFF);
        return {};
    }
    if (reg >= Register::AX && reg <= Register::DI) {
        uint32_t& v = *slot(r, static_cast<int>(reg) - static_cast<int>(Register::AX));
        v = (v & 0xFFFF0000u) | (value & 0xFFFF);
        return {};
    }
    if (reg >= Register::EAX && reg <= Register::EDI) {
        *slot(r, static_cast<int>(reg) - static_cast<int>(Register::EAX)) = value;
        return {};
    }
    return std::unexpected(fmt::format("unsupported destination register {}", x86::register_name(reg)));
}

// A segment prefix wins. Otherwise only the base register decides: BP, EBP or ESP select SS, and
// everything else selects DS.
Register effective_segment(const x86::Instruction& insn, Register base) {
    if (insn.segment_prefix != Register::None) return insn.segment_prefix;
    if (base == Register::BP || base == Register::EBP || base == Register::ESP) return Register::SS;
    return Register::DS;
}

std::optional<uint32_t> operand_address(const Registers& r, const x86::Instruction& insn, unsigned index) {
    // An index past the operand count gives nothing, while a non-memory operand gives 0.
    if (index >= insn.operand_count) return std::nullopt;
    const x86::Operand& op = insn.operands[index];
    if (op.kind != OperandKind::Memory) return 0u;
    const x86::MemoryOperand& m = op.mem;
    // String operands address through their base register alone. DI/EDI is always in ES, with no
    // override; SI/ESI is in DS or in the prefix's segment.
    if (m.string) {
        const bool destination = m.base == Register::DI || m.base == Register::EDI;
        const bool source = m.base == Register::SI || m.base == Register::ESI;
        if (!destination && !source) {
            // XLAT: [EBX + AL] in DS (or the override).
            auto ebx = read_register(r, m.base);
            if (!ebx) return std::nullopt;
            // XLAT adds AL to EBX. With 16-bit addressing the sum wraps to 16 bits before the
            // segment base is added.
            uint32_t offset = *ebx + (r.eax & 0xFF);
            if (insn.addr16()) offset &= 0xFFFF;
            return offset + segment_base(effective_segment(insn, Register::None));
        }
        auto value = read_register(r, m.base);
        if (!value) return std::nullopt;
        const Register segment = destination ? Register::ES : effective_segment(insn, Register::None);
        return *value + segment_base(segment);
    }
    // Displacement, base and scaled index add with 32-bit wraparound. 16-bit addressing then cuts
    // the sum, so BX 0xFFF0 plus displacement 0x20 gives 0x10, not 0x10010.
    uint32_t offset = static_cast<uint32_t>(m.displacement);
    if (m.base != Register::None) {
        auto base = read_register(r, m.base);
        if (!base) return std::nullopt;
        offset += *base;
    }
    if (m.index != Register::None) {
        auto idx = read_register(r, m.index);
        if (!idx) return std::nullopt;
        offset += *idx * m.scale;
    }
    if (insn.addr16()) offset &= 0xFFFF;
    // LEA and the listed BND forms get the bare offset. Every other instruction gets the virtual
    // base of its effective segment added.
    switch (insn.mnemonic) {
    case Mnemonic::Lea:
    case Mnemonic::Bndcl:
    case Mnemonic::Bndcn:
    case Mnemonic::Bndcu:
    case Mnemonic::Bndldx:
    case Mnemonic::Bndmk:
    case Mnemonic::Bndmov:
    case Mnemonic::Bndstx: return offset;
    default: return offset + segment_base(effective_segment(insn, m.base));
    }
}

std::string instruction_text(const x86::Instruction& insn) { return x86::format(insn); }

// ---- Low-memory accesses ----

namespace {

// The host address of `size` bytes at a linear address: conventional memory below 0x10000
// (all bytes in one block), the address itself above (when it allows the access).
std::expected<uint32_t, std::string> element_address(const Machine& machine, uint32_t linear, uint32_t size,
                                                     bool write) {
    // Below 0x10000, both the first and the last byte must map, and their host addresses must lie
    // exactly size-1 apart. An element whose bytes map to different blocks is refused.
    if (linear < 0x10000) {
        auto host = dosmem::translate(machine.conv, linear);
        if (!host) return std::unexpected(fmt::format("access to unmapped conventional memory {:#x}", linear));
        auto last = dosmem::translate(machine.conv, linear + size - 1);
        if (!last || *last - *host != size - 1)
            return std::unexpected(fmt::format("access to unmapped conventional memory {:#x}", linear + size - 1));
        return *host;
    }
    // Above 0x10000, the linear address is used as the host address itself, provided the range
    // stays below 4 GiB and allows the access.
    if (uint64_t{linear} + size > 0x100000000ull || !platform::range_is_accessible(linear, size, write))
        return std::unexpected(fmt::format("access violation at {:#010x} ({})", linear, write ? "write" : "read"));
    return linear;
}

// True when the `count` elements of `size` bytes from linear address `start` (downwards with
// DF) stay on one side of 0x10000 and, below it, in one block of conventional memory.
bool string_range_fits(const Machine& machine, uint32_t start, uint64_t count, uint32_t size, bool down) {
    // Zero elements touch nothing and always fit.
    if (count == 0) return true;
    const uint64_t bytes = count * size;
    const int64_t lo = down ? int64_t{start} + size - static_cast<int64_t>(bytes) : int64_t{start};
    const int64_t hi = lo + static_cast<int64_t>(bytes) - 1;
    // The same lowest-byte rule as for INS and OUTS applies. A range below 0 or past 4 GiB never
    // fits.
    if (lo < 0 || hi > 0xFFFFFFFFll) return false;
    // A range wholly above 0x10000 needs no translation. A range of 32 bytes going up from 0xFFF0
    // ends at 0x1000F and straddles the line, so it does not fit.
    if (lo >= 0x10000) return true;
    if (hi >= 0x10000) return false;
    auto first = dosmem::translate(machine.conv, static_cast<uint32_t>(lo));
    auto last = dosmem::translate(machine.conv, static_cast<uint32_t>(hi));
    // Below the line, fitting means the first and last bytes map exactly hi-lo apart, in one
    // contiguous block.
    return first && last && *last - *first == static_cast<uint32_t>(hi - lo);
}

// MOVS, LODS and STOS element by element, each element's address resolved on its own.
std::expected<void, std::string> emulate_string_elements(Machine& machine, Registers& r,
                                                         const x86::Instruction& insn, uint32_t source_base,
                                                         uint32_t destination_base, uint32_t next) {
    const uint32_t size = insn.memory_size;
    // REP and REPNE both take the count from ECX. With ECX 0 nothing moves, but EIP still
    // advances.
    const uint32_t count = insn.rep || insn.repne ? r.ecx : 1;
    const uint32_t step = (r.eflags & platform::eflags_direction) ? 0u - size : size;
    // Each element's address is resolved on its own, so a transfer may cross conventional blocks
    // or the 0x10000 line. MOVS reads then writes, LODS only reads, and STOS writes the low bytes
    // of EAX.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (insn.mnemonic != Mnemonic::Stos) {
            auto from = element_address(machine, source_base + r.esi, size, false);
            if (!from) return std::unexpected(from.error());
            std::memcpy(&value, mem::guest_ptr<const uint8_t>(*from), size);
            r.esi += step;
        } else {
            value = r.eax;
        }
        if (insn.mnemonic == Mnemonic::Lods) {
            // LODS merges into EAX: a 1-byte load keeps the upper 24 bits, while a 4-byte load
            // replaces the whole register.
            r.eax = size == 4 ? value : (r.eax & ~size_mask(size)) | (value & size_mask(size));
        } else {
            auto to = element_address(machine, destination_base + r.edi, size, true);
            if (!to) return std::unexpected(to.error());
            std::memcpy(mem::guest_ptr<uint8_t>(*to), &value, size);
            r.edi += step;
        }
    }
    if (insn.rep || insn.repne) r.ecx = 0;
    ++machine.trap_counters.low_memory_accesses;
    // Nothing runs in scratch here; the guest continues directly at next.
    r.eip = next;
    return {};
}

}  // namespace

std::expected<void, std::string> rewrite_low_access(Machine& machine, Registers& r, const x86::Instruction& insn,
                                                    uint32_t address, uint32_t next, bool linear) {
    auto& arena = machine.arena;
    // The snippet is written at the arena's base, so each rewrite overwrites the previous one. An
    // arena smaller than kArenaScratch cannot hold it.
    if (arena.size < runtime::kArenaScratch) return std::unexpected(std::string("no scratch area for a low-memory access"));
    const uint32_t scratch = arena.base;
    std::vector<uint8_t> code;
    // Emits LEA reg,[reg+disp32]: 0x8D, the ModRM byte, then 4 little-endian bytes. LEA leaves the
    // flags alone, so the undo after CMPS or SCAS keeps their result.
    auto lea = [&code](uint8_t modrm, uint32_t adjustment) {
        code.push_back(0x8D);
        code.push_back(modrm);
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(adjustment >> (8 * i)));
    };
    const bool string = insn.mnemonic == Mnemonic::Cmps || insn.mnemonic == Mnemonic::Lods ||
                        insn.mnemonic == Mnemonic::Movs || insn.mnemonic == Mnemonic::Scas ||
                        insn.mnemonic == Mnemonic::Stos;
    if (string && insn.memory_operand() >= 0 && insn.operands[insn.memory_operand()].mem.string) {
        // Adjust ESI and EDI by their segments (or into conventional memory) around the
        // instruction itself.
        auto adjustment = [&](uint32_t reg, Register segment) -> std::expected<uint32_t, std::string> {
            // On this line linear is still the function's flag; the local declared on the next
            // line shadows it for the rest of the lambda. The adjustment is the amount that, added
            // to the register, gives the host address: host - reg below 0x10000, else the segment
            // base itself. With ESI 0x100, base 0 and 0x100 mapped to H, it is H - 0x100.
            const uint32_t base = linear ? 0 : segment_base(segment);
            const uint32_t linear = base + reg;
            if (linear < 0x10000) {
                auto host = dosmem::translate(machine.conv, linear);
                if (!host) return std::unexpected(fmt::format("access to unmapped conventional memory {:#x}", linear));
                return *host - reg;
            }
            return base;
        };
        // Every element must resolve the same way as the first: one block of conventional
        // memory, and no crossing of 0x10000. Moves, loads and stores that do not fit are carried
        // out element by element; compares and scans that do not fit, and string instructions
        // with 16-bit addressing (whose SI and DI cannot carry a host adjustment), end the run.
        const bool uses_source = insn.mnemonic != Mnemonic::Scas && insn.mnemonic != Mnemonic::Stos;
        const bool uses_destination = insn.mnemonic != Mnemonic::Lods;
        // The bases are 0 when the registers already hold linear addresses. The destination
        // segment is always ES.
        const uint32_t source_base = linear ? 0 : segment_base(effective_segment(insn, Register::None));
        const uint32_t destination_base = linear ? 0 : segment_base(Register::ES);
        const uint64_t count = insn.rep || insn.repne ? r.ecx : 1;
        const bool down = (r.eflags & platform::eflags_direction) != 0;
        // A zero memory size is treated as one byte.
        const uint32_t size = std::max<uint32_t>(insn.memory_size, 1);
        const bool fits =
            !insn.addr16() &&
            (!uses_source || string_range_fits(machine, source_base + r.esi, count, size, down)) &&
            (!uses_destination || string_range_fits(machine, destination_base + r.edi, count, size, down));
        if (!fits) {
            // The message names the source address when the instruction reads one, and the
            // destination otherwise.
            if (insn.mnemonic == Mnemonic::Cmps || insn.mnemonic == Mnemonic::Scas || insn.addr16())
                return std::unexpected(fmt::format("string access at {:#x} crosses a block of conventional memory: {}",
                                                   uses_source ? source_base + r.esi : destination_base + r.edi,
                                                   instruction_text(insn)));
            return emulate_string_elements(machine, r, insn, source_base, destination_base, next);
        }
        uint32_t source = 0, destination = 0;
        // A register gets an adjustment only when the instruction uses it: SCAS and STOS have no
        // source, and LODS has no destination.
        if (insn.mnemonic != Mnemonic::Scas && insn.mnemonic != Mnemonic::Stos) {
            auto a = adjustment(r.esi, effective_segment(insn, Register::None));
            if (!a) return std::unexpected(a.error());
            source = *a;
        }
        if (insn.mnemonic != Mnemonic::Lods) {
            auto a = adjustment(r.edi, Register::ES);
            if (!a) return std::unexpected(a.error());
            destination = *a;
        }
        // A zero adjustment (base 0 and an address above 0x10000) needs no LEA, so none is
        // emitted.
        if (source) lea(0xB6, source);
        if (destination) lea(0xBF, destination);
        // The original bytes are copied without the segment override prefixes before the opcode.
        // The adjusted ESI and EDI already include the segment, and a kept FS or GS prefix would
        // add the host's real segment on top.
        for (unsigned i = 0; i < insn.length; ++i) {
            const uint8_t b = insn.bytes[i];
            const bool override_prefix = i < insn.opcode_offset &&
                                         (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65);
            if (!override_prefix) code.push_back(b);
        }
        // The undo uses the negated adjustment (0u - 0x3000 is 0xFFFFD000), so ESI and EDI end as
        // the guest expects, advanced by the instruction.
        if (source) lea(0xB6, 0u - source);
        if (destination) lea(0xBF, 0u - destination);
    } else {
        const int index = insn.memory_operand();
        // Non-string instructions need a memory operand to relocate.
        if (insn.operand_count == 0 || index < 0)
            return std::unexpected(
                fmt::format("low-memory fault in instruction without memory operand: {}", instruction_text(insn)));
        if ((insn.mnemonic == Mnemonic::Call || insn.mnemonic == Mnemonic::Jmp) && insn.is_indirect())
            return std::unexpected(fmt::format("indirect branch through conventional memory: {}", instruction_text(insn)));
        // operand_address added the virtual segment base. When the operand already held a linear
        // address, that base is taken off again.
        auto resolved = operand_address(r, insn, static_cast<unsigned>(index));
        if (!resolved) return std::unexpected(std::string("cannot compute address"));
        uint32_t at = *resolved;
        if (linear) at -= segment_base(effective_segment(insn, insn.operands[index].mem.base));
        uint32_t host = at;
        // Conventional addresses become host addresses; higher addresses are used as they are.
        if (at < 0x10000) {
            auto mapped = dosmem::translate(machine.conv, at);
            if (!mapped) return std::unexpected(fmt::format("access to unmapped conventional memory {:#x}", at));
            host = *mapped;
        }
        // The copy gets an absolute operand and no segment prefix. It is encoded for the scratch
        // address, since any relative fields depend on where it runs.
        x86::Instruction moved = insn;
        moved.operands[index].mem = x86::make::absolute(host);
        moved.segment_prefix = Register::None;
        auto encoded = x86::encode(moved, scratch);
        if (!encoded) return std::unexpected(fmt::format("re-encode failed: {}", encoded.error()));
        code = std::move(*encoded);
        if (log::enabled(log::Trace))
            log::trace("low access {:#x} -> {:#x} by {} at {}", at, host, instruction_text(insn),
                       machine.describe_address(address));
    }
    // The jump back to the next instruction.
    const uint32_t jump_end = scratch + static_cast<uint32_t>(code.size()) + 5;
    const uint32_t rel = next - jump_end;
    code.push_back(0xE9);
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    // The size check comes before the copy, so a snippet that is too long leaves scratch
    // untouched.
    if (code.size() > runtime::kArenaScratch) return std::unexpected(std::string("re-encode failed: code too long"));
    std::memcpy(mem::guest_ptr<uint8_t>(scratch), code.data(), code.size());
    ++machine.trap_counters.low_memory_accesses;
    // Resuming the fault now runs the snippet, which jumps back to next.
    r.eip = scratch;
    return {};
}

// ---- The handler ----

FaultAction emulate(Machine& machine, Registers& r, const x86::Instruction& insn,
                    std::optional<uint32_t> fault_address, bool write) {
    switch (insn.mnemonic) {
    // CLI, STI and HLT, like IN, OUT, INS and OUTS, break out to the shared EIP advance at the
    // end.
    case Mnemonic::Cli: machine.interrupt_flag->store(0, std::memory_order_relaxed); break;
    case Mnemonic::Sti: machine.interrupt_flag->store(1, std::memory_order_relaxed); break;
    case Mnemonic::Hlt: platform::yield_thread(); break;
    case Mnemonic::In: emulate_in(machine, r, insn); break;
    case Mnemonic::Out: emulate_out(machine, r, insn); break;
    case Mnemonic::Ins: emulate_string_io(machine, r, insn, true); break;
    case Mnemonic::Outs: emulate_string_io(machine, r, insn, false); break;
    case Mnemonic::Int: {
        // EIP moves past the INT before dispatch, so the service starts from the return address
        // and may change it.
        r.eip = insn.next_ip();
        const uint8_t vector = static_cast<uint8_t>(insn.operands[0].value);
        if (auto served = services::dispatch_interrupt(machine, r, vector); !served) fatal(machine, r, served.error());
        return FaultAction::resume;  // the service may have moved EIP
    }
    default: {
        uint8_t segment = 0;
        if (loads_segment(insn, segment)) {
            // A segment load that faulted with an address faulted on its memory operand, so it is
            // handled as a memory access. Without an address the load itself is emulated, through
            // a segjit stub when translation succeeds.
            if (fault_address) return memory_fault(machine, r, insn, *fault_address, write);
            if (auto stub = segjit::translate(machine, insn.ip)) {
                r.eip = *stub;
                return FaultAction::resume;
            }
            if (auto loaded = load_segment(machine, r, insn, segment, insn.next_ip()); !loaded)
                fatal(machine, r, loaded.error());
            return FaultAction::resume;
        }
        // An access through FS or GS that ran natively: on Windows FS is the thread block, whose
        // limit makes such an access fault without an address (or with a meaningless one).
        if (x86::host_hazard(insn) == x86::HostHazard::SegmentAccess) return host_segment_access(machine, r, insn);
        // Without a fault address nothing else here can carry the instruction out, so it ends the
        // run.
        if (!fault_address)
            fatal(machine, r, fmt::format("unhandled privileged instruction ({})", x86::mnemonic_title(insn.mnemonic)));
        return memory_fault(machine, r, insn, *fault_address, write);
    }
    }
    r.eip = insn.next_ip();
    return FaultAction::resume;
}

FaultAction step_trace(Machine& machine, Registers& r) {
    auto& trace = machine.step_trace;
    switch (trace.state) {
    // Off means the runtime does not own single steps, so the fault is passed on. Idle clears a
    // stray TF and resumes.
    case runtime::StepTrace::Off: return FaultAction::pass_on;
    case runtime::StepTrace::Idle: r.eflags &= ~platform::eflags_trap; return FaultAction::resume;
    default: break;
    }
    // Host addresses outside the image have no link address and are not recorded.
    if (auto link = mem::host_to_link(machine.image.link_map, r.eip)) trace.executed.insert(*link);
    // TF stays set while more than one step remained before this one. With remaining 2, this step
    // leaves 1 and re-arms TF; the next step finds 1, goes Idle and clears TF. With remaining 0
    // the trace ends at once.
    const uint64_t before = trace.remaining;
    if (trace.remaining > 0) --trace.remaining;
    if (before > 1) {
        r.eflags |= platform::eflags_trap;
    } else {
        trace.state = runtime::StepTrace::Idle;
        r.eflags &= ~platform::eflags_trap;
        log::info("step trace finished: {} distinct addresses", trace.executed.size());
    }
    return FaultAction::resume;
}

namespace {

FaultAction handle(const platform::Fault& fault, Registers& r) {
    Machine* m = runtime::machine_or_null();
    // With no published Machine there is no guest, so every fault belongs to the host.
    if (!m) return FaultAction::pass_on;
    Machine& machine = *m;

    // While tracing, single steps go to step_trace before the guest-code check. The first 20 other
    // exceptions of the process are logged.
    if (machine.step_trace.state == runtime::StepTrace::Tracing) {
        if (fault.kind == FaultKind::single_step) return step_trace(machine, r);
        if (g_traced_exceptions.fetch_add(1, std::memory_order_relaxed) < 20)
            log::info("while tracing: exception {:#x} at {}", fault.code, machine.describe_address(r.eip));
    }

    // Faults of host code are the host's: its own handlers, then the crash report.
    if (!machine.in_guest_code(r.eip)) return FaultAction::pass_on;

    ++machine.trap_counters.traps;
    // Traps are counted per faulting EIP as well as in total.
    ++machine.trap_counters.site_hits[r.eip];

    switch (fault.kind) {
    case FaultKind::single_step: return step_trace(machine, r);
    case FaultKind::breakpoint: return on_breakpoint(machine, r);
    case FaultKind::access_violation:
    case FaultKind::illegal_instruction:
    case FaultKind::privileged_instruction: {
        // An instruction fetch from memory that may not run (data execution prevention) is no
        // instruction to carry out.
        if (fault.kind == FaultKind::access_violation && fault.execute && fault.has_address)
            fatal(machine, r, fmt::format("access violation at {:#010x} (execute)", fault.address));
        std::array<uint8_t, 16> bytes{};
        // Fetches as many bytes as are readable, up to 16, and decoding sees only those bytes.
        const size_t n = fetch(r.eip, bytes);
        auto insn = decode_at(r.eip, std::span<const uint8_t>(bytes.data(), n));
        if (!insn) fatal(machine, r, "undecodable instruction");
        std::optional<uint32_t> address;
        // Only access violations carry a data address into emulate; illegal and privileged faults
        // never do.
        if (fault.kind == FaultKind::access_violation && fault.has_address) address = fault.address;
        return emulate(machine, r, *insn, address, fault.write);
    }
    // fatal never returns, so neither case falls out of the switch.
    case FaultKind::divide_error: fatal(machine, r, "guest divide error");
    default: fatal(machine, r, fmt::format("unexpected exception {:#010x}", fault.code));
    }
}

}  // namespace

FaultAction exception_handler(const platform::Fault& fault, Registers& r, void*) noexcept {
    // The handler is noexcept: any exception thrown while handling passes the fault on instead of
    // escaping.
    try {
        return handle(fault, r);
    } catch (...) {
        // Out of memory inside the handler: the fault goes on to the crash report.
        return FaultAction::pass_on;
    }
}

// ---- Host crashes ----

std::vector<std::string> crash_report_lines(const platform::Fault& fault, const Registers& r) {
    std::vector<std::string> lines;
    // The order of the report is fixed: header, EIP location, thread, code on the stack, then the
    // frames. crash_report flushes after the second and the fourth of these.
    lines.push_back(fmt::format("UNHANDLED host exception {:#010x} at eip {:#010x} (address {:#x}); {}", fault.code,
                                r.eip, fault.has_address ? fault.address : 0u, services::format_registers(r)));
    lines.push_back(fmt::format("  at {}", platform::module_address_text(r.eip)));
    auto name = platform::current_thread_name();
    lines.push_back(fmt::format("  thread {} (id {})", name ? *name : std::string("?"), platform::current_thread_id()));

    ReadableWords words;
    std::vector<std::string> code;
    // Scans up to 256 words from ESP and stops at address wraparound or at the first unreadable
    // word. Only texts containing '+' are kept, each once, at most 24 of them.
    for (uint32_t i = 0; i < 256 && code.size() < 24; ++i) {
        const uint32_t at = r.esp + 4 * i;
        if (at < r.esp || !words.readable(at, 4)) break;
        std::string text = platform::module_address_text(words.word(at));
        if (text.find('+') == std::string::npos) continue;
        if (std::find(code.begin(), code.end(), text) == code.end()) code.push_back(std::move(text));
    }
    std::string joined;
    for (const auto& c : code) {
        if (!joined.empty()) joined.push_back(' ');
        joined += c;
    }
    lines.push_back(fmt::format("  code on the stack: {}", joined));

    // Walks the EBP chain: each frame holds the previous EBP at [frame] and the return address at
    // [frame+4]. The walk stops after 12 frames, or at a frame that is at or below 0xFFFF,
    // misaligned, or not readable for 8 bytes.
    uint32_t frame = r.ebp;
    for (int i = 0; i < 12; ++i) {
        if (frame <= 0xFFFF || frame % 4 != 0 || !words.readable(frame, 8)) break;
        lines.push_back(fmt::format("  called from {}", platform::module_address_text(words.word(frame + 4))));
        frame = words.word(frame);
    }
    return lines;
}

void crash_report(const platform::Fault& fault, const Registers& r) noexcept {
    // Only the first four host crashes of the process are reported.
    if (g_host_reports.fetch_add(1, std::memory_order_relaxed) >= 4) return;
    bool log_free = true;
    // Once a flush does not finish within kCrashFlushLimit, log_free stays false and no later
    // flush is tried.
    auto flush = [&log_free] {
        if (log_free) log_free = log::flush_for(kCrashFlushLimit);
    };
    try {
        const auto lines = crash_report_lines(fault, r);
        // Flushed after the "at" line and after the code on the stack, as far as the log lets go:
        // once the log's holder did not let go, it is not waited for again.
        for (size_t i = 0; i < lines.size(); ++i) {
            log::write(log::Error, lines[i]);
            if (i == 1 || i == 3) flush();
        }
        // The guest part appears only while a Machine is published. It has EIP's description, up
        // to 12 raw stack words from ESP (fewer at unreadable memory) and the final report.
        if (Machine* m = runtime::machine_or_null()) {
            log::error("  guest eip region: {}", m->describe_address(r.eip));
            ReadableWords words;
            std::string stack;
            for (uint32_t i = 0; i < 12; ++i) {
                const uint32_t at = r.esp + 4 * i;
                if (!words.readable(at, 4)) break;
                if (!stack.empty()) stack.push_back(' ');
                stack += fmt::format("{:08x}", words.word(at));
            }
            log::error("  stack: {}", stack);
            runtime::final_report(*m);
        }
    } catch (...) {
        // Out of memory while reporting: what was written stays.
    }
    // Runs even when building the report threw, so whatever was written gets flushed.
    flush();
    // The process ends next (with the exception code): no controller is left vibrating.
    try {
        rumble::stop_all();
    } catch (...) {
    }
}

std::expected<void, std::string> install() {
    // A failed install returns its error before the crash hook is set.
    if (auto installed = platform::install_fault_handler(&exception_handler, nullptr); !installed)
        return std::unexpected(installed.error());
    platform::set_crash_hook(&crash_report);
    return {};
}

}  // namespace qv::trap
