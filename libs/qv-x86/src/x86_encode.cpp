// The encoder: decoded instructions re-encoded at a new address (with edited memory operands),
// blocks of instructions, and constructors of the instructions the runtime assembles.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "x86.hpp"

namespace qv::x86 {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes v little-endian, low byte first: 0x12345678 becomes 78 56 34 12, the byte order of every
// disp32, imm32 and rel32 field written here.
void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Keeps only the low 16 bits of v and drops the rest, so callers range-check or truncate the value
// before passing it.
void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The signed 8-bit range decides between disp8 and disp32, rel8 and rel32, and the 83 and 81
// immediate forms.
bool fits8(int64_t v) { return v >= -128 && v <= 127; }

// Builds readable operand text for error messages only. Base and index are joined with '+', and
// the displacement is shown as a hex magnitude with its sign, so base EBX, index ESI, scale 4 and
// displacement -8 read as [ebx+esi*4-0x8], with register names as register_name gives them.
std::string mem_text(const MemoryOperand& m) {
    std::string s = "[";
    if (m.base != Register::None) s += register_name(m.base);
    if (m.index != Register::None) {
        if (s.size() > 1) s += '+';
        s += fmt::format("{}*{}", register_name(m.index), m.scale);
    }
    // A displacement is printed when it is nonzero, or when no register was printed, so an empty
    // operand still reads [0x0].
    if (m.displacement || s.size() == 1) {
        if (s.size() > 1) s += m.displacement < 0 ? '-' : '+';
        // The value is negated only when a register precedes it. Negating in uint32_t avoids
        // signed overflow for INT32_MIN. A bare negative absolute address prints as its unsigned
        // bits, for example [0xfffffff0].
        uint32_t mag = m.displacement < 0 && s.size() > 1 ? 0u - static_cast<uint32_t>(m.displacement)
                                                          : static_cast<uint32_t>(m.displacement);
        s += fmt::format("{:#x}", mag);
    }
    return s + "]";
}

// Address size a memory operand needs: 2 or 4, or 0 when its registers cannot form an address.
// An absolute address keeps 16-bit addressing (`fallback` 2) only while it fits 16 bits.
unsigned address_size_of(const MemoryOperand& m, unsigned fallback) {
    // w holds the width of the first register seen. Base and index must both be 16-bit or both be
    // 32-bit general registers.
    unsigned w = 0;
    for (Register r : {m.base, m.index}) {
        if (r == Register::None) continue;
        // Segment and other non-general registers get width 0 and are rejected by the next test.
        unsigned rw = is_gpr(r) ? register_size(r) : 0;
        if (rw != 2 && rw != 4) return 0;
        // Mixing widths, as in [bx+esi], has no addressing form.
        if (w && w != rw) return 0;
        w = rw;
    }
    if (w) return w;
    // With no registers, the operand is an absolute address. It stays 16-bit only when the
    // fallback is 2 and the address lies in 0..0xFFFF. With fallback 2 and displacement 0x12345,
    // the result is 4, so the operand moves to 32-bit addressing.
    return fallback == 2 && m.displacement >= 0 && m.displacement <= 0xFFFF ? 2 : 4;
}

// ModRM (with the given reg field), SIB and displacement of a memory operand.
std::expected<void, std::string> encode_memory(Bytes& out, unsigned regf, const MemoryOperand& m, unsigned as) {
    // Returns an error and writes nothing for forms that cannot be encoded. The reg field regf
    // must already be 0..7, because it is shifted into bits 3..5 unmasked.
    const int32_t disp = m.displacement;
    if (as == 4) {
        // In a SIB byte, index number 4 means "no index", so ESP can never act as an index.
        if (m.index == Register::ESP) return std::unexpected(fmt::format("esp cannot be an index register in {}", mem_text(m)));
        if (m.index != Register::None && m.scale != 1 && m.scale != 2 && m.scale != 4 && m.scale != 8)
            return std::unexpected(fmt::format("scale {} is not 1, 2, 4 or 8 in {}", m.scale, mem_text(m)));
        // Maps scale to the SIB ss bits: 8 gives 3, 4 gives 2, 2 gives 1, and anything else gives
        // 0. ss is written only when an index exists.
        const unsigned ss = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
        // mod 00 with rm 101 is the disp32-only form in 32-bit addressing, so a pure absolute
        // address always takes four displacement bytes.
        if (m.base == Register::None && m.index == Register::None) {
            out.push_back(static_cast<uint8_t>((regf << 3) | 5));
            put32(out, static_cast<uint32_t>(disp));
            return {};
        }
        // A SIB base of 101 with mod 00 means "no base, disp32", so an index without a base always
        // carries a 4-byte displacement, even when it is zero.
        if (m.base == Register::None) {  // [index*scale + disp32]
            out.push_back(static_cast<uint8_t>((regf << 3) | 4));
            out.push_back(static_cast<uint8_t>((ss << 6) | (static_cast<unsigned>(gpr_number(m.index)) << 3) | 5));
            put32(out, static_cast<uint32_t>(disp));
            return {};
        }
        // The base number goes straight into the rm or SIB base bits. gpr_number is taken to give
        // 0..7 here.
        const unsigned base = static_cast<unsigned>(gpr_number(m.base));
        // Base 5 (EBP) with mod 00 would mean "disp32, no base", so [ebp] takes mod 1 with a zero
        // byte. Other bases with a zero displacement use mod 0. [eax+0x7f] takes mod 1, and
        // [eax+0x80] takes mod 2 with disp32.
        const unsigned mod = (disp == 0 && base != 5) ? 0 : fits8(disp) ? 1 : 2;
        // rm 100 announces a SIB byte, so an ESP base needs a SIB with index 4 (none) even when
        // there is no index.
        if (m.index != Register::None || base == 4) {
            const unsigned idx = m.index != Register::None ? static_cast<unsigned>(gpr_number(m.index)) : 4;
            out.push_back(static_cast<uint8_t>((mod << 6) | (regf << 3) | 4));
            out.push_back(static_cast<uint8_t>(((m.index != Register::None ? ss : 0) << 6) | (idx << 3) | base));
        } else {
            out.push_back(static_cast<uint8_t>((mod << 6) | (regf << 3) | base));
        }
        if (mod == 1) out.push_back(static_cast<uint8_t>(disp));
        if (mod == 2) put32(out, static_cast<uint32_t>(disp));
        return {};
    }
    // 16-bit addressing.
    if (disp < -32768 || disp > 65535)
        return std::unexpected(fmt::format("displacement {:#x} does not fit 16-bit addressing", disp));
    if (m.index != Register::None && m.scale != 1)
        return std::unexpected(fmt::format("16-bit addressing has no scale: {}", mem_text(m)));
    Register b = m.base, i = m.index;
    // SI and DI can only sit in the second slot of the 16-bit forms. Swapping lets [si+bx] match
    // bx+si, and lets a lone [si] become None plus SI, which is rm 4.
    if (b == Register::SI || b == Register::DI) std::swap(b, i);
    int rm = -1;
    if (b == Register::BX && i == Register::SI) rm = 0;
    else if (b == Register::BX && i == Register::DI) rm = 1;
    else if (b == Register::BP && i == Register::SI) rm = 2;
    else if (b == Register::BP && i == Register::DI) rm = 3;
    else if (b == Register::None && i == Register::SI) rm = 4;
    else if (b == Register::None && i == Register::DI) rm = 5;
    else if (b == Register::BP && i == Register::None) rm = 6;
    else if (b == Register::BX && i == Register::None) rm = 7;
    else if (b == Register::None && i == Register::None) {
        out.push_back(static_cast<uint8_t>((regf << 3) | 6));
        put16(out, static_cast<uint32_t>(disp));
        return {};
    }
    // Register combinations outside the eight 16-bit forms, such as [ax] or [bx+bp], end here.
    if (rm < 0) return std::unexpected(fmt::format("no 16-bit addressing form for {}", mem_text(m)));
    // The displacement is reinterpreted as signed 16-bit, so 0xFFF0 becomes -16, fits 8 bits, and
    // is written as mod 1 with byte F0.
    const int16_t d16 = static_cast<int16_t>(disp);
    // rm 6 with mod 00 is the absolute form, so [bp] needs mod 1 with a zero displacement byte.
    const unsigned mod = (d16 == 0 && rm != 6) ? 0 : fits8(d16) ? 1 : 2;
    out.push_back(static_cast<uint8_t>((mod << 6) | (regf << 3) | static_cast<unsigned>(rm)));
    if (mod == 1) out.push_back(static_cast<uint8_t>(d16));
    if (mod == 2) put16(out, static_cast<uint32_t>(static_cast<uint16_t>(d16)));
    return {};
}

// Returns 0 for Register::None and for any non-segment register. Callers read 0 as "no override".
uint8_t segment_prefix_byte(Register seg) {
    switch (seg) {
    case Register::ES: return 0x26;
    case Register::CS: return 0x2E;
    case Register::SS: return 0x36;
    case Register::DS: return 0x3E;
    case Register::FS: return 0x64;
    case Register::GS: return 0x65;
    default: return 0;
    }
}

// Matches exactly the six bytes that segment_prefix_byte produces, so old overrides can be dropped
// before the current one is written again.
bool is_seg_byte(uint8_t b) { return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65; }

// Scale is compared only when there is an index. Without one, the encoder writes ss 0 whatever
// scale held, so the decoded scale need not match.
bool same_memory(const MemoryOperand& a, const MemoryOperand& b) {
    return a.base == b.base && a.index == b.index && a.displacement == b.displacement &&
           (a.index == Register::None || a.scale == b.scale);
}

// Decodes `code` at `ip` and checks that it is one instruction of the expected shape.
std::expected<void, std::string> check(const Bytes& code, uint32_t ip, const Instruction* like) {
    // The bytes must decode as a single instruction that uses all of them. Trailing or missing
    // bytes fail.
    auto d = decode(code, ip);
    if (!d || d->length != code.size())
        return std::unexpected(fmt::format("encoding does not decode back as one instruction ({} bytes)", code.size()));
    if (!like) return {};
    // Any relative branch is accepted in place of another relative branch, so a short form
    // rewritten as a near one passes the mnemonic test as long as the operands agree.
    if (d->mnemonic != like->mnemonic && !(like->is_relative_branch() && d->is_relative_branch()))
        return std::unexpected(fmt::format("encoding decodes as {} instead of {}", mnemonic_name(d->mnemonic),
                                           mnemonic_name(like->mnemonic)));
    if (d->operand_count != like->operand_count)
        return std::unexpected(fmt::format("encoding of {} decodes with other operands", mnemonic_name(like->mnemonic)));
    for (unsigned i = 0; i < like->operand_count; ++i) {
        const Operand& a = like->operands[i];
        const Operand& b = d->operands[i];
        bool ok = a.kind == b.kind;
        if (ok && a.kind == OperandKind::Register) ok = a.reg == b.reg;
        if (ok && a.kind == OperandKind::Memory) ok = same_memory(a.mem, b.mem);
        if (ok && (a.kind == OperandKind::Immediate || a.kind == OperandKind::FarPointer)) ok = a.value == b.value;
        // For branches, the operand value is the target address, so this confirms the new
        // displacement reaches the intended target from ip.
        if (ok && a.kind == OperandKind::Branch) ok = a.value == b.value;
        if (!ok)
            return std::unexpected(fmt::format("encoding of {} decodes with a different operand {}",
                                               mnemonic_name(like->mnemonic), i));
    }
    // The override is compared only when there is a memory operand. Without one, a difference in
    // recorded prefixes is not treated as an error.
    if (d->segment_prefix != like->segment_prefix && like->memory_operand() >= 0)
        return std::unexpected("encoding decodes with another segment override");
    return {};
}

// Covers opcodes E0 to E3: LOOPNE, LOOPE, LOOP and JCXZ/JECXZ. None of them has a rel32 form.
bool is_loop_family(uint8_t opc) { return opc >= 0xE0 && opc <= 0xE3; }

// Size of the rel8 form of a branch that has one (JMP short, Jcc short, LOOP family), else 0.
size_t short_branch_size(const Instruction& insn) {
    // The size counts every prefix except 0x66, as encode_branch does, plus opcode and rel8. For
    // 2E 74 xx (a prefixed short JE), the result is 3. encode_block compares encodings against
    // this size to detect growth.
    if (!insn.is_relative_branch()) return 0;
    const uint8_t op0 = insn.bytes[insn.opcode_offset];
    if (op0 != 0xEB && !(op0 >= 0x70 && op0 <= 0x7F) && !is_loop_family(op0)) return 0;
    size_t n = 2;
    for (size_t i = 0; i < insn.opcode_offset; ++i)
        if (insn.bytes[i] != 0x66) ++n;
    return n;
}

// Relative branches. `force_long`: write the rel32 form (or the long LOOP/JCXZ sequence) even
// when the short one reaches.
std::expected<Bytes, std::string> encode_branch(const Instruction& insn, uint32_t ip, uint32_t target,
                                                bool force_long, bool allow_expand) {
    // Rebuilds a relative branch at ip so that it reaches target. The rel32 forms are measured
    // from the end of the written bytes, which is why prefixes are collected before base is
    // computed.
    const uint8_t* b = insn.bytes.data();
    Bytes pre;
    for (size_t i = 0; i < insn.opcode_offset; ++i)
        if (b[i] != 0x66) pre.push_back(b[i]);  // every form below is the 32-bit one
    const uint8_t op0 = b[insn.opcode_offset];
    // The second opcode byte is read only when the decoded length covers it, and is 0 otherwise.
    const uint8_t op1 = insn.opcode_offset + 1u < insn.length ? b[insn.opcode_offset + 1] : 0;
    // base is the address of the opcode byte once the surviving prefixes are placed at ip.
    const uint32_t base = ip + static_cast<uint32_t>(pre.size());
    Bytes out = pre;
    // Wraps target - end to int32 and widens it, so fits8 tests the signed distance even across
    // the 4 GiB wrap.
    auto rel_from = [&](uint32_t end) { return static_cast<int64_t>(static_cast<int32_t>(target - end)); };

    if (op0 == 0xEB || (op0 >= 0x70 && op0 <= 0x7F)) {
        // For a JE at 0x1000 with no prefixes and target 0x1010, rel8 is 0x1010 - 0x1002 = 0x0E,
        // giving 74 0E. With target 0x1100, 0xFE does not fit, so the long form 0F 84 is written
        // with rel32 0x1100 - 0x1006 = 0xFA.
        int64_t rel8 = rel_from(base + 2);
        if (!force_long && fits8(rel8)) {
            out.push_back(op0);
            out.push_back(static_cast<uint8_t>(rel8));
            return out;
        }
        // JMP short (EB) becomes JMP near (E9). A 7x Jcc becomes 0F 8x with the same condition
        // nibble.
        if (op0 == 0xEB) {
            out.push_back(0xE9);
            put32(out, static_cast<uint32_t>(target - (base + 5)));
        } else {
            out.push_back(0x0F);
            out.push_back(static_cast<uint8_t>(0x80 | (op0 & 0x0F)));
            put32(out, static_cast<uint32_t>(target - (base + 6)));
        }
        return out;
    }
    // CALL and JMP near are always written as rel32. Since 0x66 was dropped, a rel16 form becomes
    // rel32.
    if (op0 == 0xE8 || op0 == 0xE9) {
        out.push_back(op0);
        put32(out, static_cast<uint32_t>(target - (base + 5)));
        return out;
    }
    if (op0 == 0x0F && op1 >= 0x80 && op1 <= 0x8F) {
        out.push_back(0x0F);
        out.push_back(op1);
        put32(out, static_cast<uint32_t>(target - (base + 6)));
        return out;
    }
    if (op0 == 0xC7 && op1 == 0xF8) {  // XBEGIN
        out.push_back(0xC7);
        out.push_back(0xF8);
        put32(out, static_cast<uint32_t>(target - (base + 6)));
        return out;
    }
    // A LOOP-family instruction stays 2 bytes while its target is within rel8 reach.
    if (is_loop_family(op0)) {
        int64_t rel8 = rel_from(base + 2);
        if (!force_long && fits8(rel8)) {
            out.push_back(op0);
            out.push_back(static_cast<uint8_t>(rel8));
            return out;
        }
        // Without expansion, an out-of-reach LOOP/JCXZ is an error, because these opcodes take
        // only rel8.
        if (!allow_expand)
            return std::unexpected(fmt::format("{} at {:#x} cannot reach {:#x}", mnemonic_name(insn.mnemonic), ip, target));
        // loop take; jmp short skip; take: jmp near target; skip:
        out.push_back(op0);
        // The taken path (rel8 2) skips the 2-byte short JMP and lands on the near JMP to the
        // target. The fall-through path runs EB 05, which skips that 5-byte near JMP. The sequence
        // is 9 bytes, so rel32 is measured from base + 9.
        out.push_back(2);
        out.push_back(0xEB);
        out.push_back(5);
        out.push_back(0xE9);
        put32(out, static_cast<uint32_t>(target - (base + 9)));
        return out;
    }
    return std::unexpected(fmt::format("cannot re-encode the relative branch {}", mnemonic_name(insn.mnemonic)));
}

// Re-encodes a non-branch instruction from its decoded bytes. Prefixes, opcode and immediates are
// copied, while the memory operand's ModRM, SIB and displacement, or its moffs, are rebuilt from
// insn.operands, so edited operands take effect.
std::expected<Bytes, std::string> encode_plain(const Instruction& insn) {
    const uint8_t* b = insn.bytes.data();
    // Picks the first memory operand that is not a string operand. String operands are implicit
    // [esi]/[edi] with no addressing bytes to rewrite.
    const int mi = [&] {
        for (unsigned i = 0; i < insn.operand_count; ++i)
            if (insn.operands[i].kind == OperandKind::Memory && !insn.operands[i].mem.string) return static_cast<int>(i);
        return -1;
    }();
    const bool has_modrm = insn.modrm_offset != 0;
    // mod 3 means the ModRM names a register, so there are no memory bytes to rebuild.
    const bool modrm_memory = has_modrm && (b[insn.modrm_offset] >> 6) != 3 && mi >= 0;
    // An instruction with no ModRM but a memory operand and a displacement field is a moffs form
    // (A0..A3), which holds just an address.
    const bool moffs = !has_modrm && mi >= 0 && insn.displacement.size != 0;
    const MemoryOperand* m = mi >= 0 ? &insn.operands[mi].mem : nullptr;

    unsigned as = 0;
    if (modrm_memory || moffs) {
        as = address_size_of(*m, insn.address_size);
        if (as == 0) return std::unexpected(fmt::format("no address can be formed from {}", mem_text(*m)));
    }
    // A moffs form cannot hold registers. If the edited operand gained a base or index, the
    // instruction is rewritten in its ModRM equivalent.
    const bool to_modrm = moffs && (m->base != Register::None || m->index != Register::None);

    // First byte after the opcode and the memory bytes (immediates).
    size_t tail = insn.length;
    // tail is the offset of the first immediate or relative field, or the length if there is none.
    // Everything from tail on is copied unchanged.
    for (const Field* f : {&insn.immediate, &insn.immediate2, &insn.relative})
        if (f->size) tail = std::min<size_t>(tail, f->offset);
    // opcode_end marks where the opcode bytes stop: at the ModRM, at the moffs displacement, or at
    // the immediates.
    size_t opcode_end = has_modrm ? insn.modrm_offset : moffs ? insn.displacement.offset : tail;

    Bytes out;
    for (size_t i = 0; i < insn.opcode_offset; ++i) {
        // Old segment overrides are dropped and re-emitted once from insn.segment_prefix.
        if (is_seg_byte(b[i])) continue;
        // 0x67 is dropped only when the memory bytes are rebuilt, since the new address size
        // decides whether it is needed. Otherwise it is kept.
        if (b[i] == 0x67 && (modrm_memory || moffs)) continue;
        out.push_back(b[i]);
    }
    if (uint8_t s = segment_prefix_byte(insn.segment_prefix)) out.push_back(s);
    // 32-bit addressing is written without a prefix, so 0x67 here selects 16-bit addressing.
    if ((modrm_memory || moffs) && as == 2) out.push_back(0x67);

    if (to_modrm) {
        // A0..A3 (moffs) become 8A, 8B, 88, 89 with ModRM.
        static constexpr uint8_t kModrmForm[4] = {0x8A, 0x8B, 0x88, 0x89};
        const uint8_t opc = b[insn.opcode_offset];
        if (opc < 0xA0 || opc > 0xA3) return std::unexpected("unexpected moffs opcode");
        out.push_back(kModrmForm[opc - 0xA0]);
        if (auto r = encode_memory(out, 0, *m, as); !r) return std::unexpected(r.error());
    } else {
        out.insert(out.end(), b + insn.opcode_offset, b + opcode_end);
        if (modrm_memory) {
            if (auto r = encode_memory(out, (b[insn.modrm_offset] >> 3) & 7, *m, as); !r) return std::unexpected(r.error());
        } else if (has_modrm) {
            // Register form: ModRM (and nothing else) up to the immediates.
            out.push_back(b[insn.modrm_offset]);
        } else if (moffs) {
            // The moffs address width follows the address size: 2 bytes under 67, otherwise 4.
            if (as == 2) put16(out, static_cast<uint32_t>(m->displacement));
            else put32(out, static_cast<uint32_t>(m->displacement));
        }
    }
    // Immediates follow the rebuilt memory bytes unchanged, since ModRM, SIB and displacement
    // always come before them.
    out.insert(out.end(), b + tail, b + insn.length);
    // x86 rejects instructions longer than 15 bytes, and a larger displacement or added prefixes
    // can push the length past that.
    if (out.size() > 15) return std::unexpected(fmt::format("{} would be {} bytes long", mnemonic_name(insn.mnemonic), out.size()));
    return out;
}

std::expected<Bytes, std::string> encode_at(const Instruction& insn, uint32_t ip, std::optional<uint32_t> target,
                                            bool force_long, bool allow_expand) {
    // A zero length or one over 15 means insn did not come from a successful decode.
    if (insn.length == 0 || insn.length > 15) return std::unexpected("not a decoded instruction");
    if (insn.is_relative_branch()) {
        // Without a target argument, the branch keeps its decoded target.
        auto out = encode_branch(insn, ip, target.value_or(*insn.branch_target()), force_long, allow_expand);
        if (!out) return out;
        // The expected instruction gets the new target, so check compares against where the branch
        // should now go.
        Instruction like = insn;
        for (unsigned i = 0; i < like.operand_count; ++i)
            if (like.operands[i].kind == OperandKind::Branch) like.operands[i].value = target.value_or(like.operands[i].value);
        // An expanded LOOP is three instructions and would fail the single-instruction check, so
        // it is recognised by being longer than the short form and left unchecked.
        const bool expanded = is_loop_family(insn.bytes[insn.opcode_offset]) && out->size() > short_branch_size(insn);
        if (!expanded) {
            if (auto c = check(*out, ip, &like); !c) return std::unexpected(c.error());
        }
        return out;
    }
    auto out = encode_plain(insn);
    if (!out) return out;
    // Every plain encoding is decoded back and compared with insn, so a rebuilt operand that
    // decodes differently is reported as an error.
    if (auto c = check(*out, ip, &insn); !c) return std::unexpected(c.error());
    return out;
}

}  // namespace

// Re-encodes one instruction at ip, keeping its branch target. Since expansion is off, a LOOP
// whose target is out of rel8 reach fails.
std::expected<std::vector<uint8_t>, std::string> encode(const Instruction& insn, uint32_t ip) {
    return encode_at(insn, ip, std::nullopt, false, false);
}

// Places list contiguously from ip and returns the bytes and each instruction's offset. Branches
// whose target is an instruction of list are retargeted to that instruction's new address.
std::expected<Block, std::string> encode_block(std::span<const Instruction> list, uint32_t ip) {
    const size_t n = list.size();
    // Branch targets that are the labelling address of an instruction of the list.
    std::vector<std::optional<size_t>> local(n);
    for (size_t i = 0; i < n; ++i) {
        if (!list[i].is_relative_branch()) continue;
        const uint32_t t = *list[i].branch_target();
        // When several instructions share an ip, the first match wins.
        for (size_t k = 0; k < n; ++k)
            if (list[k].ip == t) {
                local[i] = k;
                break;
            }
    }
    // Layout passes: a branch written in its long form stays long, so lengths only grow and the
    // layout settles after at most n + 1 passes.
    std::vector<bool> force_long(n, false);
    std::vector<uint32_t> offsets;
    bool laid_out = false;
    // The bound allows the n + 1 growth passes plus the pass that confirms the layout is stable.
    for (size_t pass = 0; pass <= n + 2; ++pass) {
        Block next;
        next.offsets.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // Offsets are relative to ip. An instruction's address in this pass depends on the
            // sizes chosen for the ones before it.
            next.offsets[i] = static_cast<uint32_t>(next.code.size());
            const uint32_t at = ip + next.offsets[i];
            std::optional<uint32_t> target;
            // The first pass has no layout yet, so an internal target is placed at the branch
            // itself. The distance of -2 chooses the short form. Later passes use the previous
            // pass's offsets.
            if (local[i]) target = laid_out ? ip + offsets[*local[i]] : at;
            auto enc = encode_at(list[i], at, target, force_long[i], true);
            if (!enc) return std::unexpected(fmt::format("instruction {} of the block: {}", i, enc.error()));
            // Once a branch outgrows its short size, it stays long in every later pass. Lengths
            // therefore never shrink, which keeps the layout from oscillating.
            if (const size_t s = short_branch_size(list[i]); s && enc->size() > s) force_long[i] = true;
            next.code.insert(next.code.end(), enc->begin(), enc->end());
        }
        // Matching offsets mean every internal target computed from the previous layout is correct
        // for this one.
        if (laid_out && next.offsets == offsets) {
            // Every instruction decodes back at its place.
            for (size_t i = 0; i < n; ++i) {
                // Each slot must decode as whole instructions that end exactly at the next offset.
                // An expanded LOOP decodes as three instructions in one slot.
                const uint32_t end = i + 1 < n ? next.offsets[i + 1] : static_cast<uint32_t>(next.code.size());
                size_t pos = next.offsets[i];
                while (pos < end) {
                    auto d = decode(std::span(next.code.data() + pos, end - pos), ip + static_cast<uint32_t>(pos));
                    if (!d) return std::unexpected(fmt::format("instruction {} of the block does not decode back", i));
                    pos += d->length;
                }
            }
            return next;
        }
        offsets = std::move(next.offsets);
        laid_out = true;
    }
    return std::unexpected("block layout does not settle");
}

namespace make {
namespace {

// Returns the decoded form of the assembled bytes, so callers receive a full Instruction. Bytes
// that decode shorter, or fail to decode, are an error.
Result finish(const Bytes& code, uint32_t ip) {
    auto d = decode(code, ip);
    if (!d || d->length != code.size())
        return std::unexpected(fmt::format("assembled bytes do not decode back ({} bytes)", code.size()));
    return *d;
}

// Gives 1, 2 or 4 for a general register. what prefixes the error text with the name of the
// calling constructor.
std::expected<unsigned, std::string> gpr_width(Register r, const char* what) {
    if (!is_gpr(r)) return std::unexpected(fmt::format("{}: {} is not a general register", what, register_name(r)));
    return register_size(r);
}

// Register number as encoded (AH is 4, unlike its gpr_number 0).
unsigned regno(Register r) {
    const unsigned v = static_cast<unsigned>(r);
    // The number is the register's distance from the first register of its group: AL, AX or EAX.
    // Any other register is measured from EAX.
    if (r >= Register::AL && r <= Register::BH) return v - static_cast<unsigned>(Register::AL);
    if (r >= Register::AX && r <= Register::DI) return v - static_cast<unsigned>(Register::AX);
    return v - static_cast<unsigned>(Register::EAX);
}

// Only 16-bit operands need 0x66. 8-bit and 32-bit operands are written without a prefix.
void osize(Bytes& out, unsigned width) {
    if (width == 2) out.push_back(0x66);
}

std::expected<void, std::string> memory(Bytes& out, unsigned regf, const MemoryOperand& m) {
    // A fallback of 4 means an absolute address is always written as disp32 here, never in 16-bit
    // form.
    unsigned as = address_size_of(m, 4);
    if (as == 0) return std::unexpected(fmt::format("no address can be formed from {}", mem_text(m)));
    // The 67 prefix must precede the opcode: callers put the opcode after this check, so the
    // prefix goes in front of everything written so far.
    if (as == 2) out.insert(out.begin(), 0x67);
    return encode_memory(out, regf, m, as);
}

// Segment registers are numbered from ES: ES 0, CS 1, SS 2, DS 3, FS 4, GS 5. This serves both as
// the row of kPushSeg and kPopSeg and as the ModRM reg field of 8C and 8E.
unsigned seg_index(Register r) { return static_cast<unsigned>(r) - static_cast<unsigned>(Register::ES); }

}  // namespace

// No validation happens here. The register combination and scale are checked when the operand is
// encoded.
MemoryOperand mem(Register base, Register index, uint8_t scale, int32_t displacement) {
    MemoryOperand m;
    m.base = base;
    m.index = index;
    m.scale = scale;
    m.displacement = displacement;
    return m;
}

// The address is kept as int32 bits, so 0xFFFFFFF0 becomes displacement -16. It is still written
// as a full disp32.
MemoryOperand absolute(uint32_t address) { return mem(Register::None, Register::None, 1, static_cast<int32_t>(address)); }

// rel32 counts from the end of the 5-byte instruction: a jump to 0x2000 from 0x1000 stores 0x2000
// - 0x1005 = 0xFFB.
Result jmp(uint32_t target, uint32_t ip) {
    Bytes b{0xE9};
    put32(b, target - (ip + 5));
    return finish(b, ip);
}

Result call(uint32_t target, uint32_t ip) {
    Bytes b{0xE8};
    put32(b, target - (ip + 5));
    return finish(b, ip);
}

// The table lists the conditions in condition-code order, and the index is added to 0x80. Je is at
// index 4, giving 0F 84. rel32 counts from ip + 6.
Result jcc(Mnemonic condition, uint32_t target, uint32_t ip) {
    static constexpr Mnemonic kConditions[16] = {
        Mnemonic::Jo, Mnemonic::Jno, Mnemonic::Jb, Mnemonic::Jae, Mnemonic::Je, Mnemonic::Jne, Mnemonic::Jbe, Mnemonic::Ja,
        Mnemonic::Js, Mnemonic::Jns, Mnemonic::Jp, Mnemonic::Jnp, Mnemonic::Jl, Mnemonic::Jge, Mnemonic::Jle, Mnemonic::Jg};
    auto it = std::find(std::begin(kConditions), std::end(kConditions), condition);
    if (it == std::end(kConditions))
        return std::unexpected(fmt::format("{} is not a conditional jump", mnemonic_name(condition)));
    Bytes b{0x0F, static_cast<uint8_t>(0x80 + (it - std::begin(kConditions)))};
    put32(b, target - (ip + 6));
    return finish(b, ip);
}

// Writes FF with mod 3 and regf as the /digit (4 for JMP, 2 for CALL). Only 32-bit registers are
// accepted, since no 0x66 is written.
static Result indirect(unsigned regf, Register r, uint32_t ip, const char* what) {
    auto w = gpr_width(r, what);
    if (!w) return std::unexpected(w.error());
    if (*w != 4) return std::unexpected(fmt::format("{}: {} is not a 32-bit register", what, register_name(r)));
    return finish(Bytes{0xFF, static_cast<uint8_t>(0xC0 | (regf << 3) | regno(r))}, ip);
}

// Writes FF /regf with the memory operand. The operand size is the default 32 bits.
static Result indirect(unsigned regf, const MemoryOperand& m, uint32_t ip) {
    Bytes b{0xFF};
    if (auto r = memory(b, regf, m); !r) return std::unexpected(r.error());
    return finish(b, ip);
}

Result jmp(Register target, uint32_t ip) { return indirect(4, target, ip, "jmp"); }
Result call(Register target, uint32_t ip) { return indirect(2, target, ip, "call"); }
Result jmp(const MemoryOperand& target, uint32_t ip) { return indirect(4, target, ip); }
Result call(const MemoryOperand& target, uint32_t ip) { return indirect(2, target, ip); }

Result push(uint32_t imm, uint32_t ip) {
    Bytes b{0x68};
    put32(b, imm);
    return finish(b, ip);
}

// Rows follow seg_index order. ES, CS, SS and DS use one-byte opcodes, and a zero second byte
// marks that. FS and GS use 0F A0 and 0F A8. General registers use 50+r, with 66 for 16-bit and no
// 8-bit form.
Result push(Register r, uint32_t ip) {
    static constexpr uint8_t kPushSeg[6][2] = {{0x06, 0}, {0x0E, 0}, {0x16, 0}, {0x1E, 0}, {0x0F, 0xA0}, {0x0F, 0xA8}};
    if (is_segment_register(r)) {
        const auto& p = kPushSeg[seg_index(r)];
        return finish(p[1] ? Bytes{p[0], p[1]} : Bytes{p[0]}, ip);
    }
    auto w = gpr_width(r, "push");
    if (!w) return std::unexpected(w.error());
    if (*w == 1) return std::unexpected(fmt::format("push: {} is an 8-bit register", register_name(r)));
    Bytes b;
    osize(b, *w);
    b.push_back(static_cast<uint8_t>(0x50 + regno(r)));
    return finish(b, ip);
}

// FF /6 is PUSH from memory, with a 32-bit operand.
Result push(const MemoryOperand& m, uint32_t ip) { return indirect(6, m, ip); }

Result pop(Register r, uint32_t ip) {
    // The CS row is zeros and is never read, because CS is refused first.
    static constexpr uint8_t kPopSeg[6][2] = {{0x07, 0}, {0, 0}, {0x17, 0}, {0x1F, 0}, {0x0F, 0xA1}, {0x0F, 0xA9}};
    if (is_segment_register(r)) {
        if (r == Register::CS) return std::unexpected("pop: cs cannot be popped");
        const auto& p = kPopSeg[seg_index(r)];
        return finish(p[1] ? Bytes{p[0], p[1]} : Bytes{p[0]}, ip);
    }
    auto w = gpr_width(r, "pop");
    if (!w) return std::unexpected(w.error());
    if (*w == 1) return std::unexpected(fmt::format("pop: {} is an 8-bit register", register_name(r)));
    Bytes b;
    osize(b, *w);
    // POP uses 58+r, with 66 for 16-bit registers.
    b.push_back(static_cast<uint8_t>(0x58 + regno(r)));
    return finish(b, ip);
}

// 8F /0 is POP into memory.
Result pop(const MemoryOperand& m, uint32_t ip) {
    Bytes b{0x8F};
    if (auto r = memory(b, 0, m); !r) return std::unexpected(r.error());
    return finish(b, ip);
}

// These four take no operands, so each is a fixed one-byte opcode.
Result pushfd(uint32_t ip) { return finish({0x9C}, ip); }
Result popfd(uint32_t ip) { return finish({0x9D}, ip); }
Result pushad(uint32_t ip) { return finish({0x60}, ip); }
Result popad(uint32_t ip) { return finish({0x61}, ip); }

Result mov(Register dst, Register src, uint32_t ip) {
    if (is_segment_register(dst) || is_segment_register(src)) {
        // 8E loads a segment register and 8C stores one. The reg field holds the segment number
        // and rm the general register. 16-bit and 32-bit registers are accepted.
        const bool to_seg = is_segment_register(dst);
        Register seg = to_seg ? dst : src, g = to_seg ? src : dst;
        if (to_seg && seg == Register::CS) return std::unexpected("mov: cs cannot be loaded");
        auto w = gpr_width(g, "mov");
        if (!w) return std::unexpected(w.error());
        if (*w == 1) return std::unexpected(fmt::format("mov: {} is an 8-bit register", register_name(g)));
        Bytes b;
        osize(b, *w);
        b.push_back(to_seg ? 0x8E : 0x8C);
        b.push_back(static_cast<uint8_t>(0xC0 | (seg_index(seg) << 3) | regno(g)));
        return finish(b, ip);
    }
    auto wd = gpr_width(dst, "mov");
    if (!wd) return std::unexpected(wd.error());
    auto ws = gpr_width(src, "mov");
    if (!ws) return std::unexpected(ws.error());
    if (*wd != *ws)
        return std::unexpected(fmt::format("mov: {} and {} differ in width", register_name(dst), register_name(src)));
    Bytes b;
    osize(b, *wd);
    // 88 and 89 take the source in the reg field and the destination in rm, with mod 3 for
    // register to register.
    b.push_back(*wd == 1 ? 0x88 : 0x89);
    b.push_back(static_cast<uint8_t>(0xC0 | (regno(src) << 3) | regno(dst)));
    return finish(b, ip);
}

// load selects 8A/8B (register from memory) and store selects 88/89. Adding 1 picks the 16/32-bit
// form. Segment registers use 8E/8C without a width check or operand prefix.
static Result mov_mem(Register r, const MemoryOperand& m, bool load, uint32_t ip) {
    Bytes b;
    if (is_segment_register(r)) {
        if (load && r == Register::CS) return std::unexpected("mov: cs cannot be loaded");
        b.push_back(load ? 0x8E : 0x8C);
        if (auto e = memory(b, seg_index(r), m); !e) return std::unexpected(e.error());
        return finish(b, ip);
    }
    auto w = gpr_width(r, "mov");
    if (!w) return std::unexpected(w.error());
    osize(b, *w);
    b.push_back(static_cast<uint8_t>((load ? 0x8A : 0x88) + (*w == 1 ? 0 : 1)));
    if (auto e = memory(b, regno(r), m); !e) return std::unexpected(e.error());
    return finish(b, ip);
}

Result mov(Register dst, const MemoryOperand& src, uint32_t ip) { return mov_mem(dst, src, true, ip); }
Result mov(const MemoryOperand& dst, Register src, uint32_t ip) { return mov_mem(src, dst, false, ip); }

Result mov(Register dst, uint32_t imm, uint32_t ip) {
    auto w = gpr_width(dst, "mov");
    if (!w) return std::unexpected(w.error());
    Bytes b;
    osize(b, *w);
    if (*w == 1) {
        // A byte register accepts 0..0xFF or a sign-extended negative 0xFFFFFF80..0xFFFFFFFF:
        // 0xFFFFFFFF is written as FF, and 0x100 is refused.
        if (imm > 0xFF && imm < 0xFFFFFF80u) return std::unexpected(fmt::format("mov: {:#x} does not fit 8 bits", imm));
        b.push_back(static_cast<uint8_t>(0xB0 + regno(dst)));
        b.push_back(static_cast<uint8_t>(imm));
    } else if (*w == 2) {
        // The same rule for 16 bits: 0..0xFFFF, or 0xFFFF8000 and above, truncated to two bytes.
        if (imm > 0xFFFF && imm < 0xFFFF8000u) return std::unexpected(fmt::format("mov: {:#x} does not fit 16 bits", imm));
        b.push_back(static_cast<uint8_t>(0xB8 + regno(dst)));
        put16(b, imm);
    } else {
        b.push_back(static_cast<uint8_t>(0xB8 + regno(dst)));
        put32(b, imm);
    }
    return finish(b, ip);
}

// Writes imm in size bytes, using the same range rules as mov: a value must be unsigned in range
// or a sign-extended negative.
static std::expected<void, std::string> immediate(Bytes& b, uint32_t imm, unsigned size) {
    if (size == 1) {
        if (imm > 0xFF && imm < 0xFFFFFF80u) return std::unexpected(fmt::format("{:#x} does not fit 8 bits", imm));
        b.push_back(static_cast<uint8_t>(imm));
    } else if (size == 2) {
        if (imm > 0xFFFF && imm < 0xFFFF8000u) return std::unexpected(fmt::format("{:#x} does not fit 16 bits", imm));
        put16(b, imm);
    } else {
        put32(b, imm);
    }
    return {};
}

// C6 /0 or C7 /0, followed by the memory bytes and then the immediate. The immediate must come
// after them because memory() inserts any 0x67 at the front of the buffer.
Result mov(const MemoryOperand& dst, uint32_t imm, unsigned size, uint32_t ip) {
    if (size != 1 && size != 2 && size != 4) return std::unexpected(fmt::format("mov: memory size {} is not 1, 2 or 4", size));
    Bytes b;
    osize(b, size);
    b.push_back(size == 1 ? 0xC6 : 0xC7);
    if (auto e = memory(b, 0, dst); !e) return std::unexpected(e.error());
    if (auto e = immediate(b, imm, size); !e) return std::unexpected(e.error());
    return finish(b, ip);
}

// 8D takes the destination in the reg field. Only the address is computed, and there is no
// byte-sized form.
Result lea(Register dst, const MemoryOperand& src, uint32_t ip) {
    auto w = gpr_width(dst, "lea");
    if (!w) return std::unexpected(w.error());
    if (*w == 1) return std::unexpected(fmt::format("lea: {} is an 8-bit register", register_name(dst)));
    Bytes b;
    osize(b, *w);
    b.push_back(0x8D);
    if (auto e = memory(b, regno(dst), src); !e) return std::unexpected(e.error());
    return finish(b, ip);
}

// 0F B6 widens a byte and 0F B7 widens a word. The destination goes in reg and the source in rm.
// Only strictly wider destinations are accepted: 16 from 8, 32 from 8, and 32 from 16.
Result movzx(Register dst, Register src, uint32_t ip) {
    auto wd = gpr_width(dst, "movzx");
    if (!wd) return std::unexpected(wd.error());
    auto ws = gpr_width(src, "movzx");
    if (!ws) return std::unexpected(ws.error());
    if (*wd == 1 || *ws >= *wd)
        return std::unexpected(fmt::format("movzx: cannot widen {} into {}", register_name(src), register_name(dst)));
    Bytes b;
    osize(b, *wd);
    b.push_back(0x0F);
    b.push_back(*ws == 1 ? 0xB6 : 0xB7);
    b.push_back(static_cast<uint8_t>(0xC0 | (regno(dst) << 3) | regno(src)));
    return finish(b, ip);
}

// size is the width of the memory source and must be narrower than the destination.
Result movzx(Register dst, const MemoryOperand& src, unsigned size, uint32_t ip) {
    auto wd = gpr_width(dst, "movzx");
    if (!wd) return std::unexpected(wd.error());
    if (*wd == 1 || (size != 1 && size != 2) || size >= *wd)
        return std::unexpected(fmt::format("movzx: cannot widen {} bytes into {}", size, register_name(dst)));
    Bytes b;
    osize(b, *wd);
    b.push_back(0x0F);
    b.push_back(size == 1 ? 0xB6 : 0xB7);
    if (auto e = memory(b, regno(dst), src); !e) return std::unexpected(e.error());
    return finish(b, ip);
}

// The value of op times 8 selects the opcode row of the operation, and +1 picks the 16/32-bit
// form. In this form the source is in reg and the destination in rm.
Result alu(Alu op, Register dst, Register src, uint32_t ip) {
    auto wd = gpr_width(dst, "alu");
    if (!wd) return std::unexpected(wd.error());
    auto ws = gpr_width(src, "alu");
    if (!ws) return std::unexpected(ws.error());
    if (*wd != *ws)
        return std::unexpected(fmt::format("alu: {} and {} differ in width", register_name(dst), register_name(src)));
    Bytes b;
    osize(b, *wd);
    b.push_back(static_cast<uint8_t>(static_cast<unsigned>(op) * 8 + (*wd == 1 ? 0 : 1)));
    b.push_back(static_cast<uint8_t>(0xC0 | (regno(src) << 3) | regno(dst)));
    return finish(b, ip);
}

static Result alu_mem(Alu op, Register r, const MemoryOperand& m, bool to_reg, uint32_t ip) {
    auto w = gpr_width(r, "alu");
    if (!w) return std::unexpected(w.error());
    Bytes b;
    osize(b, *w);
    // Adding 2 sets the direction bit, which makes the register the destination.
    b.push_back(static_cast<uint8_t>(static_cast<unsigned>(op) * 8 + (to_reg ? 2 : 0) + (*w == 1 ? 0 : 1)));
    if (auto e = memory(b, regno(r), m); !e) return std::unexpected(e.error());
    return finish(b, ip);
}

Result alu(Alu op, Register dst, const MemoryOperand& src, uint32_t ip) { return alu_mem(op, dst, src, true, ip); }
Result alu(Alu op, const MemoryOperand& dst, Register src, uint32_t ip) { return alu_mem(op, src, dst, false, ip); }

static Result alu_imm(Alu op, const MemoryOperand* m, Register r, uint32_t imm, unsigned size, uint32_t ip) {
    if (size != 1 && size != 2 && size != 4) return std::unexpected(fmt::format("alu: size {} is not 1, 2 or 4", size));
    // For 16-bit operations the immediate is sign-extended from 16 bits, so 0xFFFF counts as -1.
    const uint32_t sext = size == 2 ? static_cast<uint32_t>(static_cast<int16_t>(imm)) : imm;
    // 83 takes an 8-bit immediate that the CPU sign-extends. With size 2 and imm 0xFFFF, sext is
    // -1, giving 83 /op FF. With size 4 and imm 0x80, 128 does not fit, so 81 is used with an
    // imm32.
    const bool short_imm = size != 1 && fits8(static_cast<int32_t>(sext)) &&
                           (size == 4 || imm <= 0xFFFF || imm >= 0xFFFF8000u);
    Bytes b;
    osize(b, size);
    b.push_back(size == 1 ? 0x80 : short_imm ? 0x83 : 0x81);
    // op also serves as the /digit of the 80, 81 and 83 group.
    const unsigned regf = static_cast<unsigned>(op);
    if (m) {
        if (auto e = memory(b, regf, *m); !e) return std::unexpected(e.error());
    } else {
        b.push_back(static_cast<uint8_t>(0xC0 | (regf << 3) | regno(r)));
    }
    if (short_imm) b.push_back(static_cast<uint8_t>(sext));
    else if (auto e = immediate(b, imm, size); !e) return std::unexpected(e.error());
    return finish(b, ip);
}

// The operation width is taken from the register.
Result alu(Alu op, Register dst, uint32_t imm, uint32_t ip) {
    auto w = gpr_width(dst, "alu");
    if (!w) return std::unexpected(w.error());
    return alu_imm(op, nullptr, dst, imm, *w, ip);
}

// A memory destination carries no width, so size states it.
Result alu(Alu op, const MemoryOperand& dst, uint32_t imm, unsigned size, uint32_t ip) {
    return alu_imm(op, &dst, Register::None, imm, size, ip);
}

Result shift(Shift op, Register dst, uint8_t count, uint32_t ip) {
    auto w = gpr_width(dst, "shift");
    if (!w) return std::unexpected(w.error());
    // Sal and Sar take fixed digits, 4 and 7. Every other shift uses its enum value as the /digit.
    unsigned regf = op == Shift::Sal ? 4 : static_cast<unsigned>(op);
    if (op == Shift::Sar) regf = 7;
    Bytes b;
    osize(b, *w);
    // A count of 1 uses the D0/D1 form, which has no count byte. Any other count, including 0,
    // uses C0/C1 with an imm8.
    if (count == 1) {
        b.push_back(*w == 1 ? 0xD0 : 0xD1);
        b.push_back(static_cast<uint8_t>(0xC0 | (regf << 3) | regno(dst)));
    } else {
        b.push_back(*w == 1 ? 0xC0 : 0xC1);
        b.push_back(static_cast<uint8_t>(0xC0 | (regf << 3) | regno(dst)));
        b.push_back(count);
    }
    return finish(b, ip);
}

Result ret(uint32_t ip) { return finish({0xC3}, ip); }

Result ret_imm(uint16_t pop_bytes, uint32_t ip) {
    // C2 takes a 16-bit pop count, written little-endian.
    return finish({0xC2, static_cast<uint8_t>(pop_bytes), static_cast<uint8_t>(pop_bytes >> 8)}, ip);
}

Result int3(uint32_t ip) { return finish({0xCC}, ip); }
Result nop(uint32_t ip) { return finish({0x90}, ip); }

// Turns caller-supplied bytes into an Instruction. The bytes must form exactly one instruction,
// and any extra bytes are reported.
Result raw(std::span<const uint8_t> bytes, uint32_t ip) {
    auto d = decode(bytes, ip);
    if (!d) return std::unexpected("bytes do not decode as an instruction");
    if (d->length != bytes.size())
        return std::unexpected(fmt::format("bytes hold more than one instruction ({} of {} bytes used)", d->length, bytes.size()));
    return *d;
}

}  // namespace make

}  // namespace qv::x86
