// Internal opcode tables of the x86 decoder: operand descriptions, per-opcode entry lists and
// the flags that the decoder, formatter and encoder read from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "x86.hpp"

namespace qv::x86::detail {

// Where an operand comes from.
enum class OpKind : uint8_t {
    None,
    E,       // ModRM r/m: general register or memory
    M,       // ModRM r/m: memory only
    G,       // ModRM reg: general register
    S,       // ModRM reg: segment register
    C,       // ModRM reg: control register
    D,       // ModRM reg: debug register
    T,       // ModRM reg: test register
    P,       // ModRM reg: MMX register
    Q,       // ModRM r/m: MMX register or memory
    V,       // ModRM reg: XMM register
    W,       // ModRM r/m: XMM register or memory
    B,       // ModRM reg: bound register
    BM,      // ModRM r/m: bound register or memory
    STi,     // ModRM r/m: x87 stack register
    I,       // immediate of the given size
    I2,      // second immediate (ENTER, EXTRQ, INSERTQ)
    Is,      // 8-bit immediate sign-extended to the operand size
    J,       // relative branch target
    A,       // direct far pointer
    O,       // absolute memory offset (moffs)
    Z,       // general register in the opcode's low three bits
    Fixed,   // the register in OpSpec::reg
    FixedV,  // the general register in OpSpec::reg, 16 or 32 bits by operand size
    One,     // the constant 1 of the shift group
    X,       // string source DS:[ESI]
    Y,       // string destination ES:[EDI]
    Xlat,    // DS:[EBX] of XLAT
};

// Operand sizes. Register width and memory size come from one code; some codes give the
// register and the memory forms different widths.
enum class Sz : uint8_t {
    none,   // memory of no stated size (LEA, INVPCID)
    b,
    w,
    d,
    q,
    t,      // 10 bytes
    x,      // 16 bytes, XMMWORD
    o,      // 16 bytes, OWORD
    x_np,   // 16 bytes, no size keyword (LDDQU)
    v,      // 2 or 4 by operand size
    p,      // far pointer: 4 or 6 by operand size
    a,      // BOUND pair: 4 or 8 by operand size
    rv_mw,  // register of operand size, memory word
    rd_mw,  // 32-bit register, memory word
    rd_mb,  // 32-bit register, memory byte
    rd_addr,// 32-bit register, or an address of no stated size (BNDCL)
    desc,   // descriptor-table register image, 6 bytes, no keyword
    env,    // x87 environment: 14 or 28 bytes, no keyword
    save,   // x87 state: 94 or 108 bytes, no keyword
    fx,     // FXSAVE area, 512 bytes, no keyword
    xs,     // XSAVE area, variable size, no keyword
    bnd,    // bound-register memory, no keyword
    asz,    // general register of the address size (MOVDIR64B, ENQCMD)
};

struct OpSpec {
    OpKind kind = OpKind::None;
    Sz size = Sz::none;
    Register reg = Register::None;
};

// Definition flags.
enum : uint32_t {
    // bits 0-3: FlowControl
    FlowMask = 0xF,
    // bits 4-7: stack-pointer change
    StackShift = 4,
    StackMask = 0xF0,
    // bits 8-15: general registers used implicitly (EAX = bit 8 ... EDI = bit 15)
    ImplShift = 8,
    ImplMask = 0xFF00,
    RepString = 1u << 16,    // F3 reads "rep" (MOVS, STOS, LODS, INS, OUTS)
    Bnd = 1u << 17,          // F2 reads "bnd" (branches)
    NoTrack = 1u << 18,      // 3E reads "notrack" (indirect branches)
    Lockable = 1u << 19,     // F2/F3 with LOCK read "xacquire"/"xrelease"
    HleMov = 1u << 20,       // F3 reads "xrelease" on a store
    NoOsize = 1u << 21,      // 66 changes nothing the text shows
    CmpPseudo = 1u << 22,    // CMPPS family: predicate folded into the name
    ClmulPseudo = 1u << 23,  // PCLMULQDQ: selector folded into the name
    NoAsize = 1u << 24,      // 67 changes nothing the text shows (LOOP family)
    HleAlways = 1u << 25,    // F2/F3 read "xacquire"/"xrelease" on memory even without LOCK (XCHG)
    StringOp = 1u << 26,     // implicit string operands (rep count in ECX)
};

enum class Stack : uint8_t {
    None,
    Push,      // -osize
    Pop,       // +osize
    Call,      // -osize
    CallFar,   // -2*osize
    Ret,       // +osize + imm16
    RetFar,    // +2*osize + imm16
    Iret,      // +3*osize
    Pusha,     // -8*osize
    Popa,      // +8*osize
    Enter,     // -(osize + level*osize + size)
    Leave,     // +osize (after ESP := EBP)
};

constexpr uint32_t flow(FlowControl f) { return static_cast<uint32_t>(f); }
constexpr uint32_t stack(Stack s) { return static_cast<uint32_t>(s) << StackShift; }

// Mandatory-prefix selector of an entry.
enum class Sel : uint8_t {
    Any,   // no mandatory prefix; 66 is operand size, F2/F3 are repeat prefixes
    NP,    // none of 66, F2, F3
    P66,   // 66 (consumed)
    F3,    // F3 (consumed)
    F2,    // F2 (consumed)
    N6,    // neither F2 nor F3; 66 is operand size
};

// One definition as written in the table source.
struct Def {
    const char* pattern;
    Mnemonic mnemonic;
    std::array<OpSpec, 4> ops;
    uint32_t flags = 0;
};

// Opcode maps.
enum Map : uint8_t { Map1 = 0, Map0F = 1, Map0F38 = 2, Map0F3A = 3, Map3DNow = 4, MapCount = 5 };

// A parsed definition, ready for matching.
struct Entry {
    Mnemonic mnemonic;
    Sel sel;
    uint8_t reg_mask;   // allowed ModRM.reg values
    uint8_t mod;        // 0 any, 1 memory only, 2 register only
    int8_t rm;          // -1 any
    uint8_t osize;      // 0 any, 2 or 4
    uint8_t asize;      // 0 any, 2 or 4
    uint8_t score;
    std::array<OpSpec, 4> ops;
    uint32_t flags;
};

struct Slot {
    uint16_t first = 0;
    uint8_t count = 0;
    bool modrm = false;
    bool anymod = false;  // ModRM.mod ignored (register form always)
};

struct Tables {
    std::array<std::array<Slot, 256>, MapCount> slots;
    std::span<const Entry> entries;
};

// The tables, built on first use (thread-safe).
const Tables& tables();

}  // namespace qv::x86::detail
