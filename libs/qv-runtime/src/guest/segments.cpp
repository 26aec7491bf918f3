/*
 * Turns game segment loads into virtual ones. The selector and its descriptor's base go into
 * runtime::virtual_segments, while the real segment registers are set to the host's flat data
 * selector or left alone. trap::load_segment takes the selector from a mov, pop or far-pointer
 * instruction, hands it to dpmi::load_segment, logs it, then moves EIP past the instruction.
 * Tracing of loads draws on a budget read once from QV_SEG_TRACE, and is only spent from glide
 * frame 200 on.
 */
#include "guest/segments.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "guest/env.hpp"
#include "glide/glide.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"
#include "thread.hpp"
#include "guest/trap.hpp"

namespace qv::dpmi {

std::expected<Descriptor, std::string> load_segment(const DescriptorMap& map, uint8_t segment,
                                                    uint16_t selector) {
    auto& vs = runtime::virtual_segments;
    // Selectors 0..3 have index 0 with any RPL and are null. The segment gets base 0 and selector
    // 0 and an empty descriptor, without a lookup.
    if (selector <= 3) {
        vs.base[segment] = 0;
        vs.selector[segment] = 0;
        return Descriptor{};
    }
    auto found = find_descriptor(map, selector);
    // An unknown selector leaves the virtual segment unchanged. For example, 0x2007 into DS gives
    // "load of unknown selector 0x2007 into ds".
    if (!found)
        return std::unexpected(fmt::format("load of unknown selector {:#06x} into {}", selector,
                                           segments::segment_name(segment)));
    vs.selector[segment] = selector;
    vs.base[segment] = found->base;
    return *found;
}

}  // namespace qv::dpmi

namespace qv::segments {

std::string_view segment_name(uint8_t segment) {
    static constexpr std::string_view names[] = {"es", "cs", "ss", "ds", "fs", "gs"};
    // Indexes 0..5 follow the ES, CS, SS, DS, FS, GS numbering, and any other value gives "?".
    return segment < 6 ? names[segment] : "?";
}

std::optional<uint8_t> segment_index(x86::Register reg) {
    switch (reg) {
    case x86::Register::ES: return runtime::kEs;
    case x86::Register::CS: return runtime::kCs;
    case x86::Register::SS: return runtime::kSs;
    case x86::Register::DS: return runtime::kDs;
    case x86::Register::FS: return runtime::kFs;
    case x86::Register::GS: return runtime::kGs;
    default: return std::nullopt;
    }
}

uint16_t host_flat_data() {
    // Read once, on first use, from the host's DS, and reused for every later call.
    static const uint16_t selector = platform::host_segments().ds;
    return selector;
}

void settle_real_register(platform::Registers& registers, uint8_t segment) {
    const auto tls = platform::host_tls_register();
    const uint16_t flat = host_flat_data();
    // ES, SS and DS get the host flat selector. GS gets it only when GS is not the host's TLS
    // register. CS and FS keep their host values, so the game's selector lives only in
    // virtual_segments.
    switch (segment) {
    case runtime::kEs: registers.es = flat; break;
    case runtime::kSs: registers.ss = flat; break;
    case runtime::kDs: registers.ds = flat; break;
    case runtime::kGs:
        if (tls != platform::SegmentRegister::gs) registers.gs = flat;
        break;
    default: break;  // CS and FS stay
    }
}

std::optional<uint64_t> glide_frame(const runtime::Machine& machine) {
    if (!machine.glide) return std::nullopt;
    return machine.glide->frame_counter;
}

bool take_seg_trace_budget(std::optional<uint64_t> frame, std::atomic<int64_t>& budget) {
    // Nothing is traced without a glide frame counter, or before frame 200.
    if (!frame || *frame < 200) return false;
    int64_t current = budget.load(std::memory_order_relaxed);
    // Decrements atomically while positive, and a failed compare_exchange reloads current. A
    // budget of 3 yields exactly three true results across threads, and 0 or a negative budget
    // yields none.
    while (current > 0) {
        if (budget.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

}  // namespace qv::segments

namespace qv::trap {
namespace {

std::atomic<int64_t>& seg_trace_budget() {
    // Parsed once. An absent variable gives 0. One leading sign is accepted, but a second '+' (as
    // in "++5") or an unparsable number gives 0. A negative value leaves the budget non-positive,
    // so nothing is traced.
    static std::atomic<int64_t> budget = [] {
        auto raw = env::read("QV_SEG_TRACE");
        if (!raw) return int64_t{0};
        std::string_view text = env::trim(*raw);
        bool negative = false;
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
            negative = text[0] == '-';
            text.remove_prefix(1);
        }
        auto n = env::parse_decimal(text, 63);
        if (!n || text.starts_with('+')) return int64_t{0};
        return negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
    }();
    return budget;
}

std::optional<uint16_t> read_u16(uint32_t address) {
    uint8_t bytes[2];
    if (!mem::read_bytes(address, bytes)) return std::nullopt;
    // Little-endian: bytes 0x0F, 0x10 give 0x100F.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

std::optional<uint32_t> read_u32(uint32_t address) {
    uint8_t bytes[4];
    if (!mem::read_bytes(address, bytes)) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

}  // namespace

bool seg_trace() {
    runtime::Machine* m = runtime::machine_or_null();
    // Without a published machine there is no frame counter, and nothing is traced.
    if (!m) return false;
    return segments::take_seg_trace_budget(segments::glide_frame(*m), seg_trace_budget());
}

bool note_fs_load(uint16_t selector, std::string_view where) {
    static std::atomic<bool> done{false};
    // exchange lets only the first caller across all threads log, and later loads return false.
    if (done.exchange(true)) return false;
    log::info("guest loaded FS with {:#06x} at {}; FS stays on the Win32 TEB (base tracked virtually)",
              selector, where);
    return true;
}

std::expected<void, std::string> load_segment(runtime::Machine& machine, platform::Registers& registers,
                                              const x86::Instruction& insn, uint8_t segment,
                                              uint32_t next) {
    using x86::Mnemonic;
    using x86::OperandKind;
    uint16_t selector = 0;
    switch (insn.mnemonic) {
    case Mnemonic::Mov: {
        const x86::Operand& src = insn.operands[1];
        if (src.kind == OperandKind::Register) {
            // Only the low 16 bits of the register form the selector, so EAX 0xFFFF100F loads
            // 0x100F.
            auto value = read_register(registers, src.reg);
            if (!value) return std::unexpected(std::string("bad selector source"));
            selector = static_cast<uint16_t>(*value);
        } else if (src.kind == OperandKind::Memory) {
            auto address = operand_address(registers, insn, 1);
            if (!address) return std::unexpected(std::string("bad selector address"));
            auto value = read_u16(*address);
            if (!value) return std::unexpected(std::string("bad selector address"));
            selector = *value;
        } else {
            // Indexed by OperandKind, to name the unsupported source in the error.
            static constexpr std::string_view kinds[] = {"none", "register", "memory",
                                                         "immediate", "branch", "far pointer"};
            return std::unexpected(fmt::format("selector load from {}", kinds[static_cast<int>(src.kind)]));
        }
        break;
    }
    case Mnemonic::Pop: {
        // Reads 16 bits at ESP, then adds the instruction's own stack increment.
        auto value = read_u16(registers.esp);
        if (!value) return std::unexpected(fmt::format("access violation at {:#010x} (read)", registers.esp));
        selector = *value;
        registers.esp += static_cast<uint32_t>(insn.stack_increment);
        break;
    }
    case Mnemonic::Lds:
    case Mnemonic::Les:
    case Mnemonic::Lfs:
    case Mnemonic::Lgs:
    case Mnemonic::Lss: {
        auto address = operand_address(registers, insn, 1);
        if (!address) return std::unexpected(std::string("bad far pointer address"));
        // The far pointer holds a 32-bit offset at the address and the 16-bit selector at +4. The
        // offset is written to the destination register before the selector is loaded.
        auto offset = read_u32(*address);
        auto value = read_u16(*address + 4);
        if (!offset || !value) return std::unexpected(std::string("bad far pointer address"));
        if (auto written = write_register(registers, insn.operands[0].reg, *offset); !written)
            return std::unexpected(written.error());
        selector = *value;
        break;
    }
    default:
        return std::unexpected(fmt::format("not a segment load: {}", instruction_text(insn)));
    }

    auto loaded = dpmi::load_segment(machine.descriptors, segment, selector);
    // The instruction text is appended to the error, which gives messages such as "... into ds
    // (mov    ds,eax)".
    if (!loaded) return std::unexpected(fmt::format("{} ({})", loaded.error(), instruction_text(insn)));
    const uint32_t base = runtime::virtual_segments.base[segment];
    if (seg_trace())
        log::info("SEG load {} <- {:#06x} base {:#x} at {}", segments::segment_name(segment), selector, base,
                  machine.describe_address(registers.eip));
    // Debug logging covers only loads that leave a nonzero virtual base.
    if (base != 0 && log::enabled(log::Debug))
        log::debug("{} <- {:#06x} (virtual base {:#x}) at {}", segments::segment_name(segment), selector, base,
                   machine.describe_address(registers.eip));
    // Reached only after the virtual load succeeded. On any error the function returned earlier,
    // leaving the real segment register and EIP as they were.
    segments::settle_real_register(registers, segment);
    if (segment == runtime::kFs) note_fs_load(selector, machine.describe_address(registers.eip));
    // The caller resumes at next, the instruction after the emulated load.
    registers.eip = next;
    return {};
}

}  // namespace qv::trap
