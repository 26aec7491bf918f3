/*
 * Finds instructions in given code ranges that touch FS or GS, through a segment prefix or by
 * loading or reading them, or that execute INT with a vector from 0x29 through 0x2E. Code is found
 * by recursive traversal from the start addresses. Scanner keeps one state byte per range byte and
 * two queues: `work_` for addresses reached from the starts and `weak_` for addresses taken from
 * 32-bit immediates. run drains `work_` first, then walks weak addresses round by round. walk
 * decodes along the fall-through, marks bytes and queues targets, while read_jump_table marks
 * table entries as data. Sites are returned in address order, each flagged with whether it was
 * reached through a weak path.
 */
#include "x86_scan.hpp"

#include <algorithm>
#include <optional>

namespace qv::x86 {
namespace {

// Only FS and GS count as host segments; ES, DS, SS and CS prefixes never cause a hazard.
bool host_segment(Register r) { return r == Register::FS || r == Register::GS; }

// These mnemonics take a memory operand but are treated as not accessing it, so an FS/GS prefix on
// them is not a SegmentAccess hazard.
bool touches_no_memory(Mnemonic m) {
    switch (m) {
    case Mnemonic::Lea:
    case Mnemonic::Nop:
    case Mnemonic::Prefetch:
    case Mnemonic::Prefetchnta:
    case Mnemonic::Prefetcht0:
    case Mnemonic::Prefetcht1:
    case Mnemonic::Prefetcht2:
    case Mnemonic::Prefetchw:
    case Mnemonic::Prefetchwt1: return true;
    default: return false;
    }
}

// What each byte of a range has been found to be.
enum ByteState : uint8_t { kUnknown = 0, kStart = 1, kBody = 2, kData = 3 };

// Upper bound on entries read from one jump table.
constexpr uint32_t kMaxJumpTableEntries = 4096;

class Scanner {
public:
    // One state vector per range, sized to its bytes and all kUnknown.
    explicit Scanner(std::span<const CodeRange> ranges) : ranges_(ranges) {
        for (const auto& r : ranges_) state_.emplace_back(r.bytes.size(), kUnknown);
    }

    // Addresses outside every range are dropped here, so both queues only hold addresses that
    // locate finds.
    void push(uint32_t address, bool weak) {
        if (locate(address)) (weak ? weak_ : work_).push_back(address);
    }

    // Each round empties `weak_` before walking it, so addresses found in that round land in a
    // fresh `weak_` for the next round. The loop ends when a round adds none, which follows
    // because walk stops at any byte already marked.
    HazardScan run() {
        // Known code first, then code pointers (as long as they find more), so that jump tables
        // are known as data before a pointer to one could be decoded.
        for (;;) {
            while (!work_.empty()) {
                // Taken from the back, so the walk goes depth first.
                const uint32_t a = work_.back();
                work_.pop_back();
                walk(a, false);
            }
            if (weak_.empty()) break;
            std::vector<uint32_t> pointers;
            pointers.swap(weak_);
            // What they reach is queued as code pointers too, for the next round.
            for (uint32_t a : pointers) walk(a, true);
        }
        // Sites are found in traversal order; sorting gives the caller address order.
        std::sort(result_.sites.begin(), result_.sites.end(),
                  [](const HazardSite& a, const HazardSite& b) { return a.address < b.address; });
        return std::move(result_);
    }

private:
    struct Place {
        size_t range;
        size_t offset;
    };

    // With start 0x400000 and 16 bytes, 0x40000f gives offset 15 and 0x400010 gives none. When
    // ranges overlap, the first match wins.
    std::optional<Place> locate(uint32_t address) const {
        for (size_t i = 0; i < ranges_.size(); ++i) {
            const uint64_t offset = uint64_t{address} - ranges_[i].start;
            if (address >= ranges_[i].start && offset < ranges_[i].bytes.size()) return Place{i, static_cast<size_t>(offset)};
        }
        return std::nullopt;
    }

    // Decodes from `address` along the fall-through, queueing branch targets.
    void walk(uint32_t address, bool weak) {
        for (;;) {
            auto place = locate(address);
            if (!place) return;
            auto& state = state_[place->range];
            // Stops on a byte already seen as a start, a body byte or table data.
            if (state[place->offset] != kUnknown) return;  // done before, or inside something else
            const auto bytes = ranges_[place->range].bytes.subspan(place->offset);
            // The window ends at the range's end, so no instruction reaches past its range.
            auto insn = decode(bytes.first(std::min<size_t>(bytes.size(), 15)), address);
            if (!insn) return;
            // Every byte of the instruction must still be unknown; an overlap abandons this path
            // and leaves these bytes unmarked.
            for (size_t i = 1; i < insn->length; ++i) {
                if (state[place->offset + i] != kUnknown) return;  // overlaps an instruction or data
            }
            state[place->offset] = kStart;
            for (size_t i = 1; i < insn->length; ++i) state[place->offset + i] = kBody;
            ++result_.instructions;
            if (const HostHazard h = host_hazard(*insn); h != HostHazard::None)
                result_.sites.push_back(HazardSite{address, insn->length, h, weak});
            // Immediates are queued as weak addresses even during strong walks.
            note_code_pointers(*insn);
            switch (insn->flow) {
            case FlowControl::Next:
            case FlowControl::Xbegin:
                break;
            case FlowControl::Interrupt:
                // INT3 and INT1 stand for padding or a debugger's trap: nothing follows them.
                if (insn->mnemonic == Mnemonic::Int3 || insn->mnemonic == Mnemonic::Int1) return;
                break;
            case FlowControl::ConditionalBranch:
            case FlowControl::Call:
                // Calls and conditional branches queue their target and continue along the
                // fall-through.
                if (auto target = insn->branch_target()) push(*target, weak);
                break;
            case FlowControl::UnconditionalBranch:
                if (auto target = insn->branch_target()) push(*target, weak);
                return;
            case FlowControl::IndirectBranch:
                // No fall-through after an indirect jump; only table entries, if any, are
                // followed.
                read_jump_table(*insn, weak);
                return;
            // An indirect call's target is unknown, but execution continues after it.
            case FlowControl::IndirectCall:
                break;
            case FlowControl::Return:
            case FlowControl::Exception:
                return;
            }
            address = insn->next_ip();
        }
    }

    // 32-bit immediates that point into a code range: code pointers, tried last.
    void note_code_pointers(const Instruction& insn) {
        for (unsigned i = 0; i < insn.operand_count; ++i) {
            const Operand& op = insn.operands[i];
            // Only 4-byte immediates are treated as possible code addresses.
            if (op.kind == OperandKind::Immediate && op.size == 4) push(op.value, true);
        }
    }

    // JMP [table + index*4]: the table's entries, as long as they point into code.
    void read_jump_table(const Instruction& insn, bool weak) {
        // Only JMP [disp + index*4] with no base and 32-bit addressing is read as a table.
        if (insn.mnemonic != Mnemonic::Jmp || insn.operand_count == 0) return;
        const Operand& op = insn.operands[0];
        if (op.kind != OperandKind::Memory || op.mem.base != Register::None || op.mem.index == Register::None ||
            op.mem.scale != 4 || insn.addr16())
            return;
        const uint32_t table = static_cast<uint32_t>(op.mem.displacement);
        auto place = locate(table);
        if (!place) return;
        const auto bytes = ranges_[place->range].bytes;
        auto& state = state_[place->range];
        uint32_t entries = 0;
        // Reading stops at the end of the range, after 4096 entries, at any byte already
        // classified, or at an entry that points outside every range.
        for (size_t at = place->offset; at + 4 <= bytes.size() && entries < kMaxJumpTableEntries; at += 4) {
            if (state[at] != kUnknown || state[at + 1] != kUnknown || state[at + 2] != kUnknown ||
                state[at + 3] != kUnknown)
                break;
            // Entries are read little-endian.
            const uint32_t entry = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                                   static_cast<uint32_t>(bytes[at + 2]) << 16 |
                                   static_cast<uint32_t>(bytes[at + 3]) << 24;
            if (!locate(entry)) break;
            // Marked as data before the entry is queued, so no later walk decodes the table bytes
            // as code.
            std::fill_n(state.begin() + static_cast<std::ptrdiff_t>(at), 4, kData);
            push(entry, weak);
            ++entries;
        }
        // Only tables with at least one entry are counted.
        if (entries > 0) ++result_.jump_tables;
    }

    std::span<const CodeRange> ranges_;
    std::vector<std::vector<uint8_t>> state_;
    std::vector<uint32_t> work_;
    std::vector<uint32_t> weak_;
    HazardScan result_;
};

}  // namespace

// Values outside the enum get "?".
std::string_view host_hazard_name(HostHazard hazard) {
    switch (hazard) {
    case HostHazard::None: return "none";
    case HostHazard::SegmentAccess: return "segment access";
    case HostHazard::SegmentLoad: return "segment load";
    case HostHazard::SegmentRead: return "segment read";
    case HostHazard::SystemInterrupt: return "system interrupt";
    }
    return "?";
}

HostHazard host_hazard(const Instruction& insn) {
    switch (insn.mnemonic) {
    case Mnemonic::Int: {
        // Low byte of the immediate, or 0 when there is no operand; e.g. int 0x2e gives
        // SystemInterrupt, while int 0x80 falls through to the prefix check below.
        const uint32_t vector = insn.operand_count > 0 ? insn.operands[0].value & 0xFF : 0;
        if (vector >= 0x29 && vector <= 0x2E) return HostHazard::SystemInterrupt;
        break;
    }
    case Mnemonic::Lfs:
    case Mnemonic::Lgs: return HostHazard::SegmentLoad;
    case Mnemonic::Pop:
    case Mnemonic::Push:
        // POP into FS/GS loads the segment, PUSH reads it.
        if (insn.operand_count > 0 && insn.operands[0].kind == OperandKind::Register &&
            host_segment(insn.operands[0].reg))
            return insn.mnemonic == Mnemonic::Pop ? HostHazard::SegmentLoad : HostHazard::SegmentRead;
        break;
    case Mnemonic::Mov:
        if (insn.operand_count >= 2) {
            // The destination is checked first: a move into FS/GS is a load, a move out of one is
            // a read.
            if (insn.operands[0].kind == OperandKind::Register && host_segment(insn.operands[0].reg))
                return HostHazard::SegmentLoad;
            if (insn.operands[1].kind == OperandKind::Register && host_segment(insn.operands[1].reg))
                return HostHazard::SegmentRead;
        }
        break;
    default: break;
    }
    // Any other memory access with an FS or GS prefix, e.g. "64 a1 30 00 00 00", is a
    // SegmentAccess.
    if (host_segment(insn.segment_prefix) && insn.memory_operand() >= 0 && !touches_no_memory(insn.mnemonic))
        return HostHazard::SegmentAccess;
    return HostHazard::None;
}

HazardScan find_host_hazards(std::span<const CodeRange> ranges, std::span<const uint32_t> starts) {
    Scanner scanner(ranges);
    // Starts are queued as strong; a start outside every range is dropped by push.
    for (uint32_t a : starts) scanner.push(a, false);
    return scanner.run();
}

}  // namespace qv::x86
