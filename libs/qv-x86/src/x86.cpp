/*
 * Decodes one x86 instruction, with 32-bit defaults that 66 and 67 prefixes halve, from a byte
 * span into an Instruction record, and renders it as Intel-syntax text. decode calls decode_one,
 * which scans legacy prefixes, picks an opcode map and table slot, reads ModRM, SIB and
 * displacement, then walks the first matching table entry's operand specs through one Reader
 * cursor. The same pass derives branch targets, stack-pointer change, implicit-register bits and,
 * for each prefix byte, the word to print for it. format reads only the finished Instruction, so
 * prefix_text, operand text kinds and segments must all be set by decoding first.
 */
#include "x86.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "x86_tables.hpp"

namespace qv::x86 {
namespace {

using namespace detail;

// ---- names ----

constexpr std::string_view kTitles[] = {
#define QV_X86_TITLE(n) #n,
    QV_X86_MNEMONICS(QV_X86_TITLE)
#undef QV_X86_TITLE
};
// A Mnemonic's integer value indexes kTitles and kLower directly, so both arrays follow the order
// of the mnemonic list.
constexpr size_t kMnemonicCount = std::size(kTitles);

// Lower-case copies of every title, built at compile time; text holds up to 24 characters per name
// and size holds the name length, which mnemonic_name combines into a string_view.
struct LowerNames {
    std::array<std::array<char, 24>, kMnemonicCount> text{};
    std::array<uint8_t, kMnemonicCount> size{};
};

// Lower-cases ASCII capitals only, by adding 32: "Cmpeqps" becomes "cmpeqps" with size 7; digits
// and other characters copy unchanged.
constexpr LowerNames make_lower_names() {
    LowerNames l{};
    for (size_t i = 0; i < kMnemonicCount; ++i) {
        std::string_view t = kTitles[i];
        for (size_t k = 0; k < t.size() && k < 24; ++k) {
            char c = t[k];
            l.text[i][k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        l.size[i] = static_cast<uint8_t>(t.size());
    }
    return l;
}
constexpr LowerNames kLower = make_lower_names();

// Indexed by the Register enum's integer value; entry 0 is empty, and format_memory treats an
// empty name as no segment. The static_assert below ties the length to BND3 being the last
// register.
constexpr std::string_view kRegisterNames[] = {
    "",
    "al", "cl", "dl", "bl", "ah", "ch", "dh", "bh",
    "ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
    "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
    "es", "cs", "ss", "ds", "fs", "gs",
    "st(0)", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)",
    "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7",
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
    "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7",
    "dr0", "dr1", "dr2", "dr3", "dr4", "dr5", "dr6", "dr7",
    "tr0", "tr1", "tr2", "tr3", "tr4", "tr5", "tr6", "tr7",
    "bnd0", "bnd1", "bnd2", "bnd3",
};
static_assert(std::size(kRegisterNames) == static_cast<size_t>(Register::BND3) + 1);

// Relies on each register family being a contiguous run in the enum in encoding order:
// reg_at(Register::EAX, 3) gives the fourth name of that run, ebx.
Register reg_at(Register first, unsigned n) {
    return static_cast<Register>(static_cast<unsigned>(first) + n);
}

// ---- operand sizes ----

struct SizeInfo {
    uint8_t reg = 0;       // general-register width of the register form
    uint16_t mem = 0;      // memory size
    bool keyword = true;   // memory form writes a size keyword
    bool osize_reg = false;  // register form depends on the operand size
    bool osize_mem = false;  // memory form depends on the operand size
};

// Maps a table size code to widths for operand size os (2 or 4). Sz::v with os 2 gives a 2-byte
// register and 2-byte memory, both marked as depending on the operand size; Sz::p with os 4 gives
// a 6-byte far pointer and Sz::a with os 4 gives 8. A reg width of 0 means there is no
// general-register form.
SizeInfo size_info(Sz s, unsigned os) {
    switch (s) {
    // Fields left out of each brace list keep their defaults: keyword true and both osize flags
    // false.
    case Sz::none: return {0, 0, false};
    case Sz::b: return {1, 1};
    case Sz::w: return {2, 2};
    case Sz::d: return {4, 4};
    case Sz::q: return {0, 8};
    case Sz::t: return {0, 10};
    case Sz::x: return {0, 16};
    case Sz::o: return {0, 16};
    case Sz::x_np: return {0, 16, false};
    case Sz::v: return {static_cast<uint8_t>(os), static_cast<uint16_t>(os), true, true, true};
    case Sz::p: return {0, static_cast<uint16_t>(os + 2), true, false, true};
    case Sz::a: return {0, static_cast<uint16_t>(os * 2), true, false, true};
    case Sz::rv_mw: return {static_cast<uint8_t>(os), 2, true, true, false};
    case Sz::rd_mw: return {4, 2};
    case Sz::rd_mb: return {4, 1};
    case Sz::rd_addr: return {4, 0, false};
    case Sz::desc: return {0, 6, false};
    // FPU environment and save areas shrink under a 16-bit operand size: env is 14 bytes with os 2
    // and 28 with os 4, save 94 or 108.
    case Sz::env: return {0, static_cast<uint16_t>(os == 2 ? 14 : 28), false, false, true};
    case Sz::save: return {0, static_cast<uint16_t>(os == 2 ? 94 : 108), false, false, true};
    case Sz::fx: return {0, 512, false};
    case Sz::xs: return {0, 0, false};
    case Sz::bnd: return {0, 8, false};
    case Sz::asz: return {0, 0, false};
    }
    return {};
}

// Sz::o is checked before the byte count because it has the same 16 bytes as xmmword but prints
// OWORD. Sizes with no keyword, such as 0 or 512, print plain.
OperandText keyword_for(uint16_t size, Sz s) {
    if (s == Sz::o) return OperandText::Oword;
    switch (size) {
    case 1: return OperandText::Byte;
    case 2: return OperandText::Word;
    case 4: return OperandText::Dword;
    case 6: return OperandText::Fword;
    case 8: return OperandText::Qword;
    case 10: return OperandText::Tbyte;
    case 16: return OperandText::Xmmword;
    default: return OperandText::Plain;
    }
}

// seg_of_prefix and seg_text map the same six bytes; seg_text returns Gs for anything else, so it
// should only see bytes this accepts.
bool is_seg_prefix(uint8_t b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
}

Register seg_of_prefix(uint8_t b) {
    switch (b) {
    case 0x26: return Register::ES;
    case 0x2E: return Register::CS;
    case 0x36: return Register::SS;
    case 0x3E: return Register::DS;
    case 0x64: return Register::FS;
    case 0x65: return Register::GS;
    default: return Register::None;
    }
}

PrefixText seg_text(uint8_t b) {
    switch (b) {
    case 0x26: return PrefixText::Es;
    case 0x2E: return PrefixText::Cs;
    case 0x36: return PrefixText::Ss;
    case 0x3E: return PrefixText::Ds;
    case 0x64: return PrefixText::Fs;
    default: return PrefixText::Gs;
    }
}

// N6 accepts either no prefix or 66, so one entry can serve both operand sizes; every other value
// needs an exact match.
bool sel_matches(Sel want, Sel have) {
    switch (want) {
    case Sel::Any: return true;
    case Sel::NP: return have == Sel::NP;
    case Sel::P66: return have == Sel::P66;
    case Sel::F3: return have == Sel::F3;
    case Sel::F2: return have == Sel::F2;
    case Sel::N6: return have == Sel::NP || have == Sel::P66;
    }
    return false;
}

// Little-endian cursor bounded by limit, the 15-byte cap. Once a read would pass limit, ok turns
// false and stays false, and each later read returns 0 without moving pos, so a caller can read
// several fields and check ok once.
struct Reader {
    const uint8_t* data;
    size_t limit;
    size_t pos;
    bool ok = true;

    uint32_t read(size_t n) {
        if (!ok || pos + n > limit) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        // Bytes 34 12 with n 2 give 0x1234.
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
        pos += n;
        return v;
    }
};

// 0xFF with 1 byte gives -1 and 0x8000 with 2 bytes gives -32768; any other width takes the low 32
// bits as signed.
int32_t sign_extend(uint32_t v, unsigned bytes) {
    if (bytes == 1) return static_cast<int8_t>(v);
    if (bytes == 2) return static_cast<int16_t>(v);
    return static_cast<int32_t>(v);
}

// Widths of 4 or more return all ones directly, because shifting 1u by 32 would be undefined;
// width 2 gives 0xFFFF.
uint32_t width_mask(unsigned bytes) { return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1; }

// Parses SIB and displacement after a memory-form ModRM.
void parse_memory(Reader& r, uint8_t modrm, unsigned as, MemoryOperand& m, Field& disp) {
    unsigned mod = modrm >> 6, rm = modrm & 7;
    unsigned dsize = 0;
    if (as == 4) {
        // rm 4 means a SIB byte follows. For sib 0x88: scale 1<<2 = 4, index (0x88>>3)&7 = 1
        // (ecx), base 0 (eax), giving [eax+ecx*4]. An index field of 4 means no index, and base 5
        // with mod 0 means no base plus a 32-bit displacement.
        if (rm == 4) {
            uint32_t sib = r.read(1);
            m.sib = true;
            m.scale = static_cast<uint8_t>(1u << (sib >> 6));
            unsigned idx = (sib >> 3) & 7, base = sib & 7;
            if (idx != 4) m.index = gpr(idx, 4);
            if (base == 5 && mod == 0) dsize = 4;
            else m.base = gpr(base, 4);
        } else if (rm == 5 && mod == 0) {
            // rm 5 with mod 0 is a bare 32-bit address with no base register.
            dsize = 4;
        } else {
            m.base = gpr(rm, 4);
        }
        // mod 1 and 2 set dsize after the base choice, so a SIB base of 5 with mod 1 keeps ebp as
        // base and reads an 8-bit displacement.
        if (mod == 1) dsize = 1;
        else if (mod == 2) dsize = 4;
    } else {
        // In 16-bit forms rm indexes fixed pairs: rm 0 is bx+si and rm 6 is bp alone. mod 0 with
        // rm 6 instead means a bare 16-bit address.
        static constexpr Register kBase[8] = {Register::BX, Register::BX, Register::BP, Register::BP,
                                              Register::SI, Register::DI, Register::BP, Register::BX};
        static constexpr Register kIndex[8] = {Register::SI, Register::DI, Register::SI, Register::DI,
                                               Register::None, Register::None, Register::None, Register::None};
        if (mod == 0 && rm == 6) {
            dsize = 2;
        } else {
            m.base = kBase[rm];
            m.index = kIndex[rm];
        }
        if (mod == 1) dsize = 1;
        else if (mod == 2) dsize = 2;
    }
    if (dsize) {
        // The Field records where the displacement sits in the instruction bytes; it is set from
        // the cursor before the read moves it.
        disp.offset = static_cast<uint8_t>(r.pos);
        disp.size = static_cast<uint8_t>(dsize);
        const uint32_t raw = r.read(dsize);
        // A 16-bit absolute address is an offset 0..0xFFFF; a displacement added to registers
        // is signed.
        const bool absolute = m.base == Register::None && m.index == Register::None && !m.sib;
        // A 16-bit absolute 0x8000 stays 32768, while bp plus displacement bytes 0x8000 becomes
        // -32768.
        m.displacement = absolute ? static_cast<int32_t>(raw) : sign_extend(raw, dsize);
        m.displacement_size = static_cast<uint8_t>(dsize);
    }
}

// Rows are ps, pd, ss and sd, in the order decode_one picks them; columns are the comparison
// immediate 0..7.
const Mnemonic kCmpPseudo[4][8] = {
    {Mnemonic::Cmpeqps, Mnemonic::Cmpltps, Mnemonic::Cmpleps, Mnemonic::Cmpunordps, Mnemonic::Cmpneqps,
     Mnemonic::Cmpnltps, Mnemonic::Cmpnleps, Mnemonic::Cmpordps},
    {Mnemonic::Cmpeqpd, Mnemonic::Cmpltpd, Mnemonic::Cmplepd, Mnemonic::Cmpunordpd, Mnemonic::Cmpneqpd,
     Mnemonic::Cmpnltpd, Mnemonic::Cmpnlepd, Mnemonic::Cmpordpd},
    {Mnemonic::Cmpeqss, Mnemonic::Cmpltss, Mnemonic::Cmpless, Mnemonic::Cmpunordss, Mnemonic::Cmpneqss,
     Mnemonic::Cmpnltss, Mnemonic::Cmpnless, Mnemonic::Cmpordss},
    {Mnemonic::Cmpeqsd, Mnemonic::Cmpltsd, Mnemonic::Cmplesd, Mnemonic::Cmpunordsd, Mnemonic::Cmpneqsd,
     Mnemonic::Cmpnltsd, Mnemonic::Cmpnlesd, Mnemonic::Cmpordsd},
};

// Returns the waiting spelling of a no-wait x87 control mnemonic; any other mnemonic gives
// Invalid, which makes merge_fwait decline.
Mnemonic fwait_form(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fnstenv: return Mnemonic::Fstenv;
    case Mnemonic::Fnstenvw: return Mnemonic::Fstenvw;
    case Mnemonic::Fnsavew: return Mnemonic::Fsavew;
    case Mnemonic::Fnstcw: return Mnemonic::Fstcw;
    case Mnemonic::Fnclex: return Mnemonic::Fclex;
    case Mnemonic::Fninit: return Mnemonic::Finit;
    case Mnemonic::Fneni: return Mnemonic::Feni;
    case Mnemonic::Fndisi: return Mnemonic::Fdisi;
    case Mnemonic::Fnsetpm: return Mnemonic::Fsetpm;
    case Mnemonic::Fnsave: return Mnemonic::Fsave;
    case Mnemonic::Fnstsw: return Mnemonic::Fstsw;
    default: return Mnemonic::Invalid;
    }
}

// Declared ahead so merge_fwait can decode the instruction that follows FWAIT.
bool decode_one(std::span<const uint8_t> code, uint32_t ip, Instruction& insn);

// FWAIT followed by a no-wait x87 control instruction reads as one instruction (FSTCW ...).
std::optional<Instruction> merge_fwait(const Instruction& wait, std::span<const uint8_t> code) {
    // Merges only a one-byte FWAIT that is followed by at least one byte, and only when that byte
    // starts one of the four x87 escape opcodes listed.
    if (wait.length != 1 || code.size() < 2) return std::nullopt;
    uint8_t next = code[1];
    if (next != 0xD9 && next != 0xDB && next != 0xDD && next != 0xDF) return std::nullopt;
    std::optional<Instruction> inner(std::in_place);
    // The inner span is capped at 14 bytes so the merged instruction, one byte longer, stays
    // within 15. The inner ip is one past FWAIT, so values derived from ip match the real
    // position.
    if (!decode_one(code.subspan(1, std::min<size_t>(code.size() - 1, 14)), wait.ip + 1, *inner)) return std::nullopt;
    Mnemonic m = fwait_form(inner->mnemonic);
    if (m == Mnemonic::Invalid) return std::nullopt;
    // The inner instruction has no prefixes, since its first byte is an escape opcode.
    // opcode_offset stays 0, so format prints no prefix for the leading byte. Each recorded Field
    // moves one byte right; modrm_offset 0 means absent, because the inner opcode always occupies
    // byte 0.
    Instruction out = *inner;
    out.ip = wait.ip;
    out.mnemonic = m;
    out.length = static_cast<uint8_t>(inner->length + 1);
    out.bytes[0] = 0x9B;
    for (size_t i = 0; i < inner->length; ++i) out.bytes[i + 1] = inner->bytes[i];
    if (out.modrm_offset) ++out.modrm_offset;
    if (out.displacement.size) ++out.displacement.offset;
    if (out.immediate.size) ++out.immediate.offset;
    if (out.immediate2.size) ++out.immediate2.offset;
    if (out.relative.size) ++out.relative.offset;
    return out;
}

// Decodes into `insn`, which must be freshly constructed; false when the bytes are no instruction.
bool decode_one(std::span<const uint8_t> code, uint32_t ip, Instruction& insn) {
    // slots maps each opcode byte per map to a run of candidate entries in T.entries.
    const Tables& T = tables();
    // An x86 instruction is at most 15 bytes, so every read here, including the Reader's, stops
    // there even when code holds more.
    const size_t limit = std::min<size_t>(code.size(), 15);
    const uint8_t* c = code.data();
    insn.ip = ip;

    // Legacy prefixes.
    size_t pos = 0;
    // Each position keeps the last occurrence of its prefix; rep_pos keeps the last of F2 or F3
    // combined, while f2_pos and f3_pos keep the last of each. If prefixes alone reach limit,
    // decoding fails.
    int seg_pos = -1, p66_pos = -1, p67_pos = -1, rep_pos = -1, f2_pos = -1, f3_pos = -1;
    bool has_lock = false;
    for (;; ++pos) {
        if (pos >= limit) return false;
        uint8_t b = c[pos];
        if (is_seg_prefix(b)) seg_pos = static_cast<int>(pos);
        else if (b == 0x66) p66_pos = static_cast<int>(pos);
        else if (b == 0x67) p67_pos = static_cast<int>(pos);
        else if (b == 0xF0) has_lock = true;
        else if (b == 0xF2 || b == 0xF3) {
            rep_pos = static_cast<int>(pos);
            (b == 0xF2 ? f2_pos : f3_pos) = static_cast<int>(pos);
        }
        else break;
    }
    const size_t nprefix = pos;
    // opcode_offset is also the prefix count that format walks.
    insn.opcode_offset = static_cast<uint8_t>(pos);

    // Opcode.
    Map map = Map1;
    uint8_t opcode = c[pos++];
    // 0F 38 and 0F 3A add a third opcode byte; for 0F 0F the real opcode comes after the operands
    // and is read later; any other second byte is a two-byte opcode.
    if (opcode == 0x0F) {
        if (pos >= limit) return false;
        uint8_t b2 = c[pos++];
        if (b2 == 0x38 || b2 == 0x3A) {
            if (pos >= limit) return false;
            map = b2 == 0x38 ? Map0F38 : Map0F3A;
            opcode = c[pos++];
        } else if (b2 == 0x0F) {
            map = Map3DNow;
        } else {
            map = Map0F;
            opcode = b2;
        }
    } else if ((opcode == 0xC4 || opcode == 0xC5 || opcode == 0x62) && pos < limit && (c[pos] >> 6) == 3) {
        // C4, C5 and 62 followed by a byte with both top bits set are rejected; with any other
        // next byte they stay ordinary one-byte opcodes with a memory ModRM.
        return false;  // VEX / EVEX
    }

    // The last F2/F3 outranks 66 as selector, so 66 F3 0F xx looks up F3 entries and the 66 can
    // only size operands.
    Sel selector = Sel::NP;
    if (rep_pos >= 0) selector = c[rep_pos] == 0xF3 ? Sel::F3 : Sel::F2;
    else if (p66_pos >= 0) selector = Sel::P66;

    // The 0F 0F map has no slot until its trailing opcode byte is read, so it is taken to always
    // have a ModRM.
    const Slot* slot = map == Map3DNow ? nullptr : &T.slots[map][opcode];
    if (slot && slot->count == 0) return false;
    const bool has_modrm = slot ? slot->modrm : true;
    // Address size is 2 with a 67 prefix and 4 otherwise; operand size is chosen per entry below.
    const unsigned as = p67_pos >= 0 ? 2 : 4;

    Reader r{c, limit, pos};
    uint8_t modrm = 0;
    bool mem_form = false;
    MemoryOperand mem;
    if (has_modrm) {
        insn.modrm_offset = static_cast<uint8_t>(r.pos);
        modrm = static_cast<uint8_t>(r.read(1));
        if (!r.ok) return false;
        // anymod slots force mod to 3, so the low bits always name a register and no memory bytes
        // are read, whatever mod the bytes carry.
        if (slot && slot->anymod) modrm |= 0xC0;
        mem_form = (modrm >> 6) != 3;
        if (mem_form) {
            parse_memory(r, modrm, as, mem, insn.displacement);
            if (!r.ok) return false;
        }
    }
    // The trailing opcode byte sits after ModRM and displacement. It is recorded as the immediate
    // Field and then used for the slot lookup; a 66 prefix is not accepted here.
    if (map == Map3DNow) {
        if (p66_pos >= 0) return false;
        insn.immediate = {static_cast<uint8_t>(r.pos), 1};
        opcode = static_cast<uint8_t>(r.read(1));
        if (!r.ok) return false;
        slot = &T.slots[Map3DNow][opcode];
        if (slot->count == 0) return false;
    }

    // The entry.
    const unsigned mod = modrm >> 6, regf = (modrm >> 3) & 7, rmf = modrm & 7;
    const Entry* e = nullptr;
    unsigned os = 4;
    // Entries are tried in table order and the first fit wins, so specific entries must precede
    // general ones. reg is tested as a bit of reg_mask (reg 3 needs bit 3); x.mod 1 demands memory
    // form and 2 register form; a non-negative rm must match exactly.
    for (unsigned i = 0; i < slot->count; ++i) {
        const Entry& x = T.entries[slot->first + i];
        if (!sel_matches(x.sel, selector)) continue;
        if (has_modrm) {
            if (!((x.reg_mask >> regf) & 1)) continue;
            if (x.mod == 1 && mod == 3) continue;
            if (x.mod == 2 && mod != 3) continue;
            if (x.rm >= 0 && static_cast<unsigned>(x.rm) != rmf) continue;
        }
        // A 66 prefix makes the operand size 2 unless the entry takes 66 as its selector, in which
        // case os stays 4. Entries with osize or asize set match only that exact size.
        unsigned eos = (x.sel == Sel::P66 || p66_pos < 0) ? 4 : 2;
        if (x.osize && x.osize != eos) continue;
        if (x.asize && x.asize != as) continue;
        e = &x;
        os = eos;
        break;
    }
    if (!e) return false;
    // LOCK MOV CRn names CR8..CR15 (only CR8 exists, on some processors): not decoded here.
    if (has_lock && map == Map0F && (opcode == 0x20 || opcode == 0x22)) return false;
    // Bound-register memory operands need 32-bit addressing.
    if (mem_form && as == 2 && (e->ops[0].kind == OpKind::B || e->ops[1].kind == OpKind::B)) return false;

    insn.mnemonic = e->mnemonic;
    insn.flow = static_cast<FlowControl>(e->flags & FlowMask);
    insn.operand_size = static_cast<uint8_t>(os);
    insn.address_size = static_cast<uint8_t>(as);
    insn.lock = has_lock;
    insn.operand_size_prefix = p66_pos >= 0;
    insn.address_size_prefix = p67_pos >= 0;
    if (seg_pos >= 0) insn.segment_prefix = seg_of_prefix(c[seg_pos]);

    // These flags record whether the operand size, address size or segment override shaped some
    // operand; the prefix pass at the end hides a 66, 67 or segment byte only when its flag is
    // set.
    bool osize_used = e->osize != 0;
    bool asize_used = e->asize != 0;
    bool seg_used = false;
    int32_t rel = 0;
    int branch_op = -1;
    // seg_default is used only for the X and Xlat string forms below.
    const Register seg_default = insn.segment_prefix != Register::None ? insn.segment_prefix : Register::DS;

    // Any memory operand counts as using the segment and the address size, but uses the operand
    // size only when its width depends on it.
    auto memory_operand = [&](Operand& o, const SizeInfo& si, Sz s) {
        o.kind = OperandKind::Memory;
        o.mem = mem;
        o.size = si.mem;
        o.text = si.keyword ? keyword_for(si.mem, s) : OperandText::Plain;
        if (si.osize_mem) osize_used = true;
        seg_used = true;
        asize_used = true;
    };

    unsigned nops = 0;
    unsigned nimm = 0;
    // Each spec reads its own bytes from r in order, so immediates are taken in the order the
    // entry lists them; a None kind ends the list.
    for (const OpSpec& spec : e->ops) {
        if (spec.kind == OpKind::None) break;
        Operand& o = insn.operands[nops++];
        const SizeInfo si = size_info(spec.size, os);
        switch (spec.kind) {
        case OpKind::None: break;
        case OpKind::E:
        case OpKind::M:
            if (mem_form) {
                memory_operand(o, si, spec.size);
            } else {
                // M operands, and sizes with no general-register width such as Sz::q, have no
                // register form, so these bytes are no instruction.
                if (spec.kind == OpKind::M || si.reg == 0) return false;
                o.kind = OperandKind::Register;
                o.reg = gpr(rmf, si.reg);
                o.size = si.reg;
                if (si.osize_reg) osize_used = true;
            }
            break;
        case OpKind::G:
            o.kind = OperandKind::Register;
            // Sz::asz sizes the register by the address size instead, giving a 16-bit register
            // under a 67 prefix.
            o.reg = gpr(regf, spec.size == Sz::asz ? as : si.reg);
            o.size = static_cast<uint16_t>(register_size(o.reg));
            if (si.osize_reg) osize_used = true;
            break;
        case OpKind::S:
            // Only six segment registers exist, so reg values 6 and 7 fail.
            if (regf > 5) return false;
            if (opcode == 0x8E && regf == 1 && map == Map1) return false;  // MOV CS is undefined
            o.kind = OperandKind::Register;
            o.reg = segment_register(regf);
            o.size = 2;
            break;
        case OpKind::C:
        case OpKind::D:
        case OpKind::T:
            o.kind = OperandKind::Register;
            // Control, debug and test registers each form a run in the enum; reg selects the
            // number within it.
            o.reg = reg_at(spec.kind == OpKind::C ? Register::CR0 : spec.kind == OpKind::D ? Register::DR0 : Register::TR0,
                           regf);
            o.size = 4;
            break;
        case OpKind::P:
            o.kind = OperandKind::Register;
            o.reg = reg_at(Register::MM0, regf);
            o.size = 8;
            break;
        case OpKind::Q:
            if (mem_form) {
                memory_operand(o, si, spec.size);
            } else {
                o.kind = OperandKind::Register;
                o.reg = reg_at(Register::MM0, rmf);
                o.size = 8;
            }
            break;
        case OpKind::V:
            o.kind = OperandKind::Register;
            o.reg = reg_at(Register::XMM0, regf);
            o.size = 16;
            break;
        case OpKind::W:
            if (mem_form) {
                memory_operand(o, si, spec.size);
            } else {
                o.kind = OperandKind::Register;
                o.reg = reg_at(Register::XMM0, rmf);
                o.size = 16;
            }
            break;
        case OpKind::B:
            // Only four bound registers exist, so reg 4..7 fails; BM applies the same limit to rm
            // in register form.
            if (regf > 3) return false;
            o.kind = OperandKind::Register;
            o.reg = reg_at(Register::BND0, regf);
            o.size = 8;
            break;
        case OpKind::BM:
            if (mem_form) {
                memory_operand(o, si, spec.size);
            } else {
                if (rmf > 3) return false;
                o.kind = OperandKind::Register;
                o.reg = reg_at(Register::BND0, rmf);
                o.size = 8;
            }
            break;
        case OpKind::STi:
            o.kind = OperandKind::Register;
            o.reg = reg_at(Register::ST0, rmf);
            o.size = 10;
            break;
        case OpKind::I:
        case OpKind::I2:
        case OpKind::Is: {
            unsigned n = spec.kind == OpKind::Is ? 1 : spec.size == Sz::v ? os : si.mem;
            Field& f = nimm == 0 ? insn.immediate : insn.immediate2;
            f = {static_cast<uint8_t>(r.pos), static_cast<uint8_t>(n)};
            ++nimm;
            uint32_t v = r.read(n);
            o.kind = OperandKind::Immediate;
            if (spec.kind == OpKind::Is) {
                o.size = static_cast<uint16_t>(os);
                // The byte is sign-extended and masked to the operand size: 0xFF gives 0xFFFF with
                // os 2 and 0xFFFFFFFF with os 4.
                o.value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))) & width_mask(os);
                osize_used = true;
            } else {
                o.size = static_cast<uint16_t>(n);
                o.value = v;
                if (spec.size == Sz::v) osize_used = true;
            }
            break;
        }
        case OpKind::J: {
            // One byte for Sz::b, else the operand size; the absolute target is computed after the
            // loop, once the length is known.
            unsigned n = spec.size == Sz::b ? 1 : os;
            insn.relative = {static_cast<uint8_t>(r.pos), static_cast<uint8_t>(n)};
            rel = sign_extend(r.read(n), n);
            o.kind = OperandKind::Branch;
            o.size = static_cast<uint16_t>(os);
            branch_op = static_cast<int>(nops - 1);
            if (spec.size == Sz::v) osize_used = true;
            break;
        }
        case OpKind::A: {
            // The offset (os bytes) comes before the 2-byte selector; they are recorded as
            // immediate and immediate2, and the size counts both, 6 with os 4.
            insn.immediate = {static_cast<uint8_t>(r.pos), static_cast<uint8_t>(os)};
            o.value = r.read(os);
            insn.immediate2 = {static_cast<uint8_t>(r.pos), 2};
            o.selector = static_cast<uint16_t>(r.read(2));
            o.kind = OperandKind::FarPointer;
            o.size = static_cast<uint16_t>(os + 2);
            osize_used = true;
            break;
        }
        case OpKind::O: {
            // No ModRM: an address-size offset follows the opcode and is kept unsigned, 2 bytes
            // under a 67 prefix.
            insn.displacement = {static_cast<uint8_t>(r.pos), static_cast<uint8_t>(as)};
            o.kind = OperandKind::Memory;
            o.mem.displacement = static_cast<int32_t>(r.read(as));
            o.mem.displacement_size = static_cast<uint8_t>(as);
            o.size = si.mem;
            o.text = OperandText::Plain;
            if (si.osize_mem) osize_used = true;
            seg_used = true;
            break;
        }
        case OpKind::Z:
            o.kind = OperandKind::Register;
            // The register number is the opcode's low three bits; opcode 0x53 gives number 3.
            o.reg = gpr(opcode & 7, si.reg);
            o.size = si.reg;
            if (si.osize_reg) osize_used = true;
            break;
        case OpKind::Fixed:
            o.kind = OperandKind::Register;
            o.reg = spec.reg;
            o.size = static_cast<uint16_t>(register_size(spec.reg));
            if (spec.reg == Register::ST0) o.text = OperandText::StackTop;
            break;
        case OpKind::FixedV:
            o.kind = OperandKind::Register;
            // Keeps the number of the table's register but re-sizes it to the operand size: number
            // 0 gives ax with os 2 and eax with os 4.
            o.reg = gpr(static_cast<unsigned>(gpr_number(spec.reg)), os);
            o.size = static_cast<uint16_t>(os);
            osize_used = true;
            break;
        case OpKind::One:
            o.kind = OperandKind::Immediate;
            o.size = 1;
            o.value = 1;
            o.text = OperandText::LiteralOne;
            break;
        case OpKind::X:
        case OpKind::Y:
        case OpKind::Xlat:
            o.kind = OperandKind::Memory;
            o.mem.string = true;
            // Fixed bases sized by the address size: X uses number 6 (si/esi), Y number 7 (di/edi)
            // with ES fixed, Xlat number 3 (bx/ebx). Only the non-Y forms take the override, so
            // only they mark the segment prefix as used.
            o.mem.base = spec.kind == OpKind::X ? gpr(6, as) : spec.kind == OpKind::Y ? gpr(7, as) : gpr(3, as);
            o.size = si.mem;
            o.text = keyword_for(si.mem, spec.size);
            if (si.osize_mem) osize_used = true;
            asize_used = true;
            if (spec.kind == OpKind::Y) {
                o.mem.segment = Register::ES;
            } else {
                o.mem.segment = seg_default;
                seg_used = true;
            }
            break;
        }
    }
    // Any failed read above, such as an immediate running past the 15-byte cap, leaves ok false
    // and rejects the whole instruction.
    if (!r.ok) return false;
    insn.operand_count = static_cast<uint8_t>(nops);
    // The cursor started at offset 0 of c, so its position is the full length, prefixes included.
    insn.length = static_cast<uint8_t>(r.pos);
    std::copy(c, c + insn.length, insn.bytes.begin());

    // Effective segments of explicit memory operands.
    for (unsigned i = 0; i < nops; ++i) {
        Operand& o = insn.operands[i];
        // Resolved after the loop because effective_segment reads segment_prefix and address_size,
        // set above; string operands already carry their segment.
        if (o.kind == OperandKind::Memory && !o.mem.string) o.mem.segment = effective_segment(insn, o.mem);
    }
    if (branch_op >= 0) {
        // Relative to the next instruction: a 2-byte instruction at 0x1000 with rel -2 targets
        // 0x1000. With os 2 the target wraps to 16 bits.
        uint32_t target = ip + insn.length + static_cast<uint32_t>(rel);
        if (os == 2) target &= 0xFFFF;
        insn.operands[branch_op].value = target;
    }

    // Predicates folded into the name.
    if ((e->flags & CmpPseudo) && nops == 3) {
        uint32_t imm = insn.operands[2].value;
        if (imm < 8) {
            int row = e->mnemonic == Mnemonic::Cmpps ? 0 : e->mnemonic == Mnemonic::Cmppd ? 1
                    : e->mnemonic == Mnemonic::Cmpss ? 2 : 3;
            insn.mnemonic = kCmpPseudo[row][imm];
            insn.operand_count = 2;
        }
    }
    // The listed immediates rename the instruction and drop the immediate; 0x02 and 0x10 give one
    // name, as do 0x03 and 0x11. While the name stays Pclmulqdq the count stays 3.
    if ((e->flags & ClmulPseudo) && nops == 3) {
        switch (insn.operands[2].value) {
        case 0x00: insn.mnemonic = Mnemonic::Pclmullqlqdq; break;
        case 0x01: insn.mnemonic = Mnemonic::Pclmulhqlqdq; break;
        case 0x02:
        case 0x10: insn.mnemonic = Mnemonic::Pclmullqhqdq; break;
        case 0x03:
        case 0x11: insn.mnemonic = Mnemonic::Pclmulhqhqdq; break;
        default: break;
        }
        if (insn.mnemonic != Mnemonic::Pclmulqdq) insn.operand_count = 2;
    }

    // Stack pointer.
    const Stack st = static_cast<Stack>((e->flags & StackMask) >> StackShift);
    const int32_t o32 = static_cast<int32_t>(os);
    switch (st) {
    case Stack::None: break;
    case Stack::Push:
    case Stack::Call: insn.stack_increment = -o32; break;
    case Stack::Pop:
    case Stack::Leave: insn.stack_increment = o32; break;
    case Stack::CallFar: insn.stack_increment = -2 * o32; break;
    case Stack::Ret:
        insn.stack_increment = o32 + (nops ? static_cast<int32_t>(insn.operands[0].value) : 0);
        break;
    case Stack::RetFar:
        insn.stack_increment = 2 * o32 + (nops ? static_cast<int32_t>(insn.operands[0].value) : 0);
        break;
    case Stack::Iret: insn.stack_increment = 3 * o32; break;
    case Stack::Pusha: insn.stack_increment = -8 * o32; break;
    case Stack::Popa: insn.stack_increment = 8 * o32; break;
    // Operand 0 is the frame size and operand 1 the nesting level taken mod 32: enter 0x10,1 with
    // os 4 gives -(4 + 4 + 16) = -24.
    case Stack::Enter: {
        int32_t level = static_cast<int32_t>(insn.operands[1].value & 31);
        insn.stack_increment = -(o32 + level * o32 + static_cast<int32_t>(insn.operands[0].value));
        break;
    }
    }

    // Implicit registers.
    uint32_t impl = (e->flags & ImplMask) >> ImplShift;
    if (st != Stack::None) impl |= 1u << 4;
    const bool any_rep = rep_pos >= 0;
    if ((e->flags & StringOp) && !any_rep) impl &= ~(1u << 1);
    insn.implicit_registers = static_cast<uint8_t>(impl);

    for (unsigned i = 0; i < insn.operand_count; ++i) {
        if (insn.operands[i].kind == OperandKind::Memory) {
            // Only the first memory operand's size is recorded.
            insn.memory_size = insn.operands[i].size;
            break;
        }
    }

    // Which prefix bytes the instruction consumed, and how the others read.
    int mandatory_pos = -1;
    if (e->sel == Sel::P66) mandatory_pos = p66_pos;
    else if (e->sel == Sel::F2 || e->sel == Sel::F3) mandatory_pos = rep_pos;
    // For NoOsize or NoAsize entries a 66 or 67 prints as data16 or addr16 even when an operand
    // depended on the size.
    if (e->flags & NoOsize) osize_used = false;
    if (e->flags & NoAsize) asize_used = false;
    // NOTRACK: a 3E among the prefixes of an indirect branch; objdump shows the last segment
    // prefix as "notrack" and applies no segment in the text.
    const bool notrack = (e->flags & NoTrack) && std::find(c, c + nprefix, 0x3E) != c + nprefix;
    insn.notrack = notrack;
    // xacquire and xrelease apply only when the first operand is memory.
    bool mem_dest = insn.operand_count > 0 && insn.operands[0].kind == OperandKind::Memory;
    for (size_t i = 0; i < nprefix; ++i) {
        const uint8_t b = c[i];
        const int ip_ = static_cast<int>(i);
        PrefixText t = PrefixText::Hidden;
        if (b == 0xF0) {
            t = PrefixText::Lock;
        } else if (b == 0xF2 || b == 0xF3) {
            // hle needs a lockable instruction with a memory destination, plus either LOCK or an
            // HleAlways entry.
            const bool hle = (has_lock || (e->flags & HleAlways)) && (e->flags & Lockable) && mem_dest;
            // objdump names only the last F2 and the last F3 by their role.
            if (ip_ == mandatory_pos) {
                t = PrefixText::Hidden;
            } else if (b == 0xF2) {
                // Earlier duplicate F2 bytes print repnz; the last prints xacquire, bnd or repnz
                // by the entry flags. F3 likewise prints repz for duplicates and xrelease, rep or
                // repz for the last.
                t = ip_ != f2_pos ? PrefixText::Repnz
                    : hle         ? PrefixText::Xacquire
                    : (e->flags & Bnd) ? PrefixText::Bnd
                                       : PrefixText::Repnz;
                insn.repne = true;
            } else {
                // HleMov entries get xrelease from F3 only when that F3 is also the last of all
                // F2/F3 bytes.
                t = ip_ != f3_pos ? PrefixText::Repz
                    : (hle || ((e->flags & HleMov) && mem_dest && ip_ == rep_pos)) ? PrefixText::Xrelease
                    : (e->flags & RepString) ? PrefixText::Rep
                                             : PrefixText::Repz;
                insn.rep = true;
            }
        } else if (b == 0x66) {
            // objdump shows 66 on a hint NOP that also carries F2/F3, though it sizes the operand.
            const bool nop_quirk = e->mnemonic == Mnemonic::Nop && map == Map0F && rep_pos >= 0 &&
                                   (opcode == 0x1A || opcode == 0x1B || opcode == 0x1C ||
                                    (opcode == 0x1E && c[rep_pos] == 0xF3));
            // A 66 is hidden only if it is the last 66 and it either selected the entry or sized
            // an operand; earlier duplicates print data16.
            bool consumed = ip_ == p66_pos && (ip_ == mandatory_pos || osize_used) && !nop_quirk;
            t = consumed ? PrefixText::Hidden : PrefixText::Data16;
        } else if (b == 0x67) {
            // Only the last 67, and only when an operand used the address size, is hidden; others
            // print addr16.
            t = (ip_ == p67_pos && asize_used) ? PrefixText::Hidden : PrefixText::Addr16;
        } else {
            // The last segment byte prints notrack on a NoTrack branch and is hidden when an
            // operand used it; earlier ones, and any unused one, print their name as a bare prefix
            // word.
            if (ip_ == seg_pos && notrack) t = PrefixText::Notrack;
            else if (ip_ == seg_pos && seg_used) t = PrefixText::Hidden;
            else t = seg_text(b);
        }
        insn.prefix_text[i] = t;
    }
    return true;
}

// ---- formatting ----

constexpr std::string_view kPrefixWords[] = {
    "", "lock", "rep", "repz", "repnz", "bnd", "xacquire", "xrelease", "notrack", "data16", "addr16",
    "es", "cs", "ss", "ds", "fs", "gs",
};

// Indexed by OperandText; index 0 prints nothing, and format_memory prints no keyword for values
// at or past the end.
constexpr std::string_view kKeywords[] = {
    "", "BYTE PTR ", "WORD PTR ", "DWORD PTR ", "FWORD PTR ", "QWORD PTR ", "TBYTE PTR ",
    "XMMWORD PTR ", "OWORD PTR ",
};

// Lower-case hex with 0x and no padding: 255 gives 0xff.
void append_hex(std::string& out, uint32_t v) { fmt::format_to(std::back_inserter(out), "0x{:x}", v); }

// Writes keyword, segment, then [base+index*scale±disp]. String forms take the operand's segment;
// others show an explicit prefix unless it was printed as notrack.
void format_memory(std::string& out, const Instruction& insn, const Operand& o) {
    const MemoryOperand& m = o.mem;
    size_t k = static_cast<size_t>(o.text);
    if (k < std::size(kKeywords)) out += kKeywords[k];
    std::string_view seg;
    if (m.string) seg = register_name(m.segment);
    else if (insn.segment_prefix != Register::None && !insn.notrack) seg = register_name(insn.segment_prefix);
    const bool abs = !m.sib && m.base == Register::None && m.index == Register::None;
    // A register-free address always shows a segment (ds when none is set) and the offset masked
    // to the address size, e.g. ds:0x1234.
    if (abs) {
        out += seg.empty() ? std::string_view("ds") : seg;
        out += ':';
        append_hex(out, static_cast<uint32_t>(m.displacement) & width_mask(insn.address_size));
        return;
    }
    if (!seg.empty()) {
        out += seg;
        out += ':';
    }
    out += '[';
    bool any = false;
    if (m.base != Register::None) {
        out += register_name(m.base);
        any = true;
    }
    if (m.sib) {
        // [esp] with scale 1 and no index prints only esp. An ebp base with no index prints
        // ebp+eiz*1, and neither base nor index prints eiz*scale.
        const bool need_index = m.base == Register::None && m.index == Register::None;
        if (m.scale != 1 || need_index || m.index != Register::None ||
            (m.base != Register::None && m.base != Register::ESP)) {
            if (any) out += '+';
            out += m.index != Register::None ? register_name(m.index) : std::string_view("eiz");
            fmt::format_to(std::back_inserter(out), "*{}", m.scale);
            any = true;
        }
    } else if (m.index != Register::None) {
        if (any) out += '+';
        out += register_name(m.index);
        any = true;
    }
    // Printed when a displacement was encoded, even if zero (+0x0), or when nonzero; negatives
    // print minus and magnitude, so -4 gives -0x4.
    if (m.displacement_size || m.displacement) {
        if (m.displacement >= 0) {
            out += '+';
            append_hex(out, static_cast<uint32_t>(m.displacement));
        } else {
            out += '-';
            append_hex(out, 0u - static_cast<uint32_t>(m.displacement));
        }
    }
    out += ']';
}

}  // namespace

// Some legacy x87 mnemonics carry a note on the processors that have them; the rest come from the
// lower-case table, and values outside it print (bad).
std::string_view mnemonic_name(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fneni: return "fneni(8087 only)";
    case Mnemonic::Fndisi: return "fndisi(8087 only)";
    case Mnemonic::Fnsetpm: return "fnsetpm(287 only)";
    case Mnemonic::Feni: return "feni(8087 only)";
    case Mnemonic::Fdisi: return "fdisi(8087 only)";
    case Mnemonic::Fsetpm: return "fsetpm(287 only)";
    case Mnemonic::Frstpm: return "frstpm(287 only)";
    default: break;
    }
    size_t i = static_cast<size_t>(m);
    if (i >= kMnemonicCount) return "(bad)";
    return {kLower.text[i].data(), kLower.size[i]};
}

// Mixed-case spelling taken from the mnemonic list itself, with (bad) for values outside it.
std::string_view mnemonic_title(Mnemonic m) {
    size_t i = static_cast<size_t>(m);
    if (i >= kMnemonicCount) return "(bad)";
    return kTitles[i];
}

// Out-of-range values yield an empty view, the same as entry 0.
std::string_view register_name(Register r) {
    size_t i = static_cast<size_t>(r);
    return i < std::size(kRegisterNames) ? kRegisterNames[i] : std::string_view();
}

// CR0 through TR7 is one 4-byte run covering the control, debug and test registers; anything
// outside the ranges gives 0.
unsigned register_size(Register r) {
    if (r >= Register::AL && r <= Register::BH) return 1;
    if (r >= Register::AX && r <= Register::DI) return 2;
    if (r >= Register::EAX && r <= Register::EDI) return 4;
    if (r >= Register::ES && r <= Register::GS) return 2;
    if (r >= Register::ST0 && r <= Register::ST7) return 10;
    if (r >= Register::MM0 && r <= Register::MM7) return 8;
    if (r >= Register::XMM0 && r <= Register::XMM7) return 16;
    if (r >= Register::CR0 && r <= Register::TR7) return 4;
    if (r >= Register::BND0 && r <= Register::BND3) return 8;
    return 0;
}

bool is_gpr(Register r) { return r >= Register::AL && r <= Register::EDI; }
bool is_segment_register(Register r) { return r >= Register::ES && r <= Register::GS; }

int gpr_number(Register r) {
    if (r >= Register::AL && r <= Register::BL) return static_cast<int>(r) - static_cast<int>(Register::AL);
    if (r >= Register::AH && r <= Register::BH) return static_cast<int>(r) - static_cast<int>(Register::AH);
    if (r >= Register::AX && r <= Register::DI) return static_cast<int>(r) - static_cast<int>(Register::AX);
    if (r >= Register::EAX && r <= Register::EDI) return static_cast<int>(r) - static_cast<int>(Register::EAX);
    return -1;
}

// Widens a general register to its 32-bit form, so cx and ch both give ecx; other registers return
// unchanged.
Register full_register(Register r) {
    int n = gpr_number(r);
    return n < 0 ? r : reg_at(Register::EAX, static_cast<unsigned>(n));
}

// Width 1, 2 or 4 picks the run and number 0..7 the member; width 1 with 4..7 gives ah..bh. Any
// other input gives None.
Register gpr(unsigned number, unsigned width) {
    if (number > 7) return Register::None;
    switch (width) {
    case 1: return reg_at(Register::AL, number);
    case 2: return reg_at(Register::AX, number);
    case 4: return reg_at(Register::EAX, number);
    default: return Register::None;
    }
}

// Index 0..5 gives ES, CS, SS, DS, FS, GS in reg-field order; 6 and above give None.
Register segment_register(unsigned index) { return index < 6 ? reg_at(Register::ES, index) : Register::None; }

bool Instruction::is_relative_branch() const {
    for (unsigned i = 0; i < operand_count; ++i)
        if (operands[i].kind == OperandKind::Branch) return true;
    return false;
}

// The branch operand's value was already made absolute by decode_one, so this is the target.
std::optional<uint32_t> Instruction::branch_target() const {
    for (unsigned i = 0; i < operand_count; ++i)
        if (operands[i].kind == OperandKind::Branch) return operands[i].value;
    return std::nullopt;
}

int Instruction::memory_operand() const {
    for (unsigned i = 0; i < operand_count; ++i)
        if (operands[i].kind == OperandKind::Memory) return static_cast<int>(i);
    return -1;
}

// A prefixed FWAIT is never merged, since merging needs a one-byte FWAIT at the span's start; if
// merging declines, the plain FWAIT is returned.
std::optional<Instruction> decode(std::span<const uint8_t> code, uint32_t ip) {
    std::optional<Instruction> insn(std::in_place);
    if (!decode_one(code, ip, *insn)) return std::nullopt;
    if (insn->mnemonic == Mnemonic::Fwait && insn->opcode_offset == 0) {
        if (auto merged = merge_fwait(*insn, code.subspan(0, std::min<size_t>(code.size(), 15)))) return merged;
    }
    return insn;
}

// String destinations based on (e)di always use ES, ignoring an override; otherwise an override
// wins, bp, ebp or esp bases default to SS, and all else to DS.
Register effective_segment(const Instruction& insn, const MemoryOperand& mem) {
    if (mem.string && mem.base == gpr(7, insn.address_size)) return Register::ES;
    if (insn.segment_prefix != Register::None) return insn.segment_prefix;
    if (mem.base == Register::EBP || mem.base == Register::ESP || mem.base == Register::BP) return Register::SS;
    return Register::DS;
}

// Bit n means general register number n, at any width, is involved: implicit bits plus register
// operands and memory base and index. [ebp+ecx*4] sets bits 5 and 1.
uint8_t used_registers(const Instruction& insn) {
    uint32_t mask = insn.implicit_registers;
    auto add = [&](Register r) {
        int n = gpr_number(r);
        if (n >= 0) mask |= 1u << n;
    };
    for (unsigned i = 0; i < insn.operand_count; ++i) {
        const Operand& o = insn.operands[i];
        if (o.kind == OperandKind::Register) add(o.reg);
        if (o.kind == OperandKind::Memory) {
            add(o.mem.base);
            add(o.mem.index);
        }
    }
    return static_cast<uint8_t>(mask);
}

// Each visible prefix word is followed by a space, then the name; with operands the text is padded
// to six characters plus a space, so "mov" gets four spaces, and operands are comma-separated
// without spaces.
std::string format(const Instruction& insn) {
    std::string out;
    for (size_t i = 0; i < insn.opcode_offset && i < insn.prefix_text.size(); ++i) {
        PrefixText t = insn.prefix_text[i];
        if (t == PrefixText::Hidden) continue;
        out += kPrefixWords[static_cast<size_t>(t)];
        out += ' ';
    }
    out += mnemonic_name(insn.mnemonic);
    if (insn.operand_count == 0) return out;
    if (out.size() < 6) out.resize(6, ' ');
    out += ' ';
    for (unsigned i = 0; i < insn.operand_count; ++i) {
        if (i) out += ',';
        const Operand& o = insn.operands[i];
        switch (o.kind) {
        case OperandKind::None: break;
        case OperandKind::Register:
            out += o.text == OperandText::StackTop ? std::string_view("st") : register_name(o.reg);
            break;
        case OperandKind::Memory: format_memory(out, insn, o); break;
        case OperandKind::Immediate:
            if (o.text == OperandText::LiteralOne) out += '1';
            else append_hex(out, o.value);
            break;
        case OperandKind::Branch: append_hex(out, o.value); break;
        case OperandKind::FarPointer:
            // Far pointers print selector:offset, e.g. 0x8:0x1000.
            append_hex(out, o.selector);
            out += ':';
            append_hex(out, o.value);
            break;
        }
    }
    return out;
}

}  // namespace qv::x86
