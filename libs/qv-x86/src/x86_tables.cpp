// The opcode tables of the x86 decoder (32-bit mode): one line per encoding form.
//
// Pattern words, in order:
//   NP | 66 | F2 | F3 | N6   mandatory-prefix selector (N6: no F2/F3, 66 is operand size)
//   0F [38|3A|0F]            opcode map escape (0F 0F: 3DNow!, the suffix given by sfx=)
//   XX or XX+r               opcode byte; +r: eight opcodes with a register in the low bits
//   /r or /0../7             ModRM present; /n also fixes ModRM.reg
//   mem | reg                ModRM.mod must be memory (!= 3) or register (== 3)
//   rm=n                     ModRM.rm fixed (register forms)
//   mrm=XX                   the whole ModRM byte fixed
//   anymod                   ModRM.mod ignored: always the register form (MOV CRn/DRn/TRn)
//   o16 | o32 | a16 | a32    operand or address size fixed
//   sfx=XX                   3DNow! suffix byte
#include "x86_tables.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::x86::detail {
namespace {

using enum Mnemonic;

// Packs one operand description from its kind, size tag and fixed register, in that order. The
// size defaults to Sz::none and the register to Register::None, so most operands below name only a
// kind and a size.
constexpr OpSpec op(OpKind k, Sz s = Sz::none, Register r = Register::None) { return {k, s, r}; }

// General operands.
constexpr OpSpec Eb = op(OpKind::E, Sz::b), Ew = op(OpKind::E, Sz::w), Ed = op(OpKind::E, Sz::d),
                 Ev = op(OpKind::E, Sz::v), Evw = op(OpKind::E, Sz::rv_mw),
                 Edw = op(OpKind::E, Sz::rd_mw), Edb = op(OpKind::E, Sz::rd_mb),
                 Eda = op(OpKind::E, Sz::rd_addr);
// Memory-only operands. Every entry that uses one of them in the table also carries "mem" in its
// pattern, so the register form of that ModRM byte is either left undefined or given to another
// entry with "reg". M0 has no size and serves LEA, INVPCID and the direct-store forms, where no
// sized load happens. For example, the scan test's `lea ecx,fs:[ebx+4]` matches "8D /r mem" with
// M0.
constexpr OpSpec M0 = op(OpKind::M, Sz::none), Mb = op(OpKind::M, Sz::b), Mw = op(OpKind::M, Sz::w),
                 Md = op(OpKind::M, Sz::d), Mq = op(OpKind::M, Sz::q), Mt = op(OpKind::M, Sz::t),
                 Mx = op(OpKind::M, Sz::x), Mo = op(OpKind::M, Sz::o), Mxn = op(OpKind::M, Sz::x_np),
                 Mv = op(OpKind::M, Sz::v), Mp = op(OpKind::M, Sz::p), Ma = op(OpKind::M, Sz::a),
                 Mdesc = op(OpKind::M, Sz::desc), Menv = op(OpKind::M, Sz::env),
                 Msave = op(OpKind::M, Sz::save), Mfx = op(OpKind::M, Sz::fx), Mxs = op(OpKind::M, Sz::xs),
                 Mbnd = op(OpKind::M, Sz::bnd);
// Register operands taken from ModRM.reg, paired with an E or M operand that takes ModRM.rm. Ga is
// sized by address size rather than operand size, as the MOVDIR64B and ENQCMD entries use it.
constexpr OpSpec Gb = op(OpKind::G, Sz::b), Gw = op(OpKind::G, Sz::w), Gd = op(OpKind::G, Sz::d),
                 Gv = op(OpKind::G, Sz::v), Ga = op(OpKind::G, Sz::asz);
constexpr OpSpec Sw = op(OpKind::S, Sz::w), Cd = op(OpKind::C, Sz::d), Dd = op(OpKind::D, Sz::d),
                 Td = op(OpKind::T, Sz::d);
// MMX operands: P from ModRM.reg, Q from ModRM.rm (register or memory). Qd is the narrower source
// of the no-prefix PUNPCKL forms.
constexpr OpSpec Pq = op(OpKind::P, Sz::q), Qq = op(OpKind::Q, Sz::q), Qd = op(OpKind::Q, Sz::d);
// XMM operands in the same split: V from ModRM.reg, W from ModRM.rm. The W sizes (x, q, d, w) set
// how much memory a memory form reads, so MOVSS (Wd) and MOVSD (Wq) differ only here.
constexpr OpSpec Vx = op(OpKind::V, Sz::x), Wx = op(OpKind::W, Sz::x), Wq = op(OpKind::W, Sz::q),
                 Wd = op(OpKind::W, Sz::d), Ww = op(OpKind::W, Sz::w);
// Used only by the entries under 0F 1A and 0F 1B. BMn takes either a register or memory through
// ModRM.rm, while Bn takes ModRM.reg.
constexpr OpSpec Bn = op(OpKind::B), BMn = op(OpKind::BM, Sz::bnd);
// The x87 stack register chosen by ModRM.rm; it appears only in "reg" entries of D8..DF, since the
// "mem" entries of the same opcodes take sized memory instead.
constexpr OpSpec STi = op(OpKind::STi);
// Immediates. Iz is sized by operand size (Sz::v), so B8+r reads four bytes, or two under a 66
// prefix. Ibs is the one-byte immediate of 6A, 6B and 83, which the architecture widens with its
// sign to operand size. Ib2 is a second byte immediate that follows another immediate, as in ENTER
// (Iw then Ib2) and EXTRQ/INSERTQ.
constexpr OpSpec Ib = op(OpKind::I, Sz::b), Iw = op(OpKind::I, Sz::w), Iz = op(OpKind::I, Sz::v),
                 Ibs = op(OpKind::Is, Sz::v), Ib2 = op(OpKind::I2, Sz::b);
// Relative branch targets. Rel32 carries Sz::v, so "E8 o16" and "E9 o16" take a 16-bit
// displacement under a 66 prefix. These are the direct targets that find_host_hazards follows.
constexpr OpSpec Rel8 = op(OpKind::J, Sz::b), Rel32 = op(OpKind::J, Sz::v);
// Ap is the far pointer immediate of 9A and EA. Ob/Ov are the moffs forms of A0..A3: an absolute
// address with no ModRM byte, so a segment override still applies. The test's `mov eax,fs:0x10`
// (64 A1 10 00 00 00) reaches memory through Ov.
constexpr OpSpec Ap = op(OpKind::A, Sz::p), Ob = op(OpKind::O, Sz::b), Ov = op(OpKind::O, Sz::v);
// A register encoded in the low three bits of the opcode byte; the "+r" patterns use these, and
// each of their eight expanded entries shares the same OpSpec.
constexpr OpSpec Zb = op(OpKind::Z, Sz::b), Zv = op(OpKind::Z, Sz::v);
// String operands. X is the source, which a segment override can redirect (the test's `fs movsb`
// reads through FS). Y is the destination, whose segment the architecture keeps as ES. XL is the
// table byte of XLAT, which also takes its segment from an override.
constexpr OpSpec Xb = op(OpKind::X, Sz::b), Xv = op(OpKind::X, Sz::v), Yb = op(OpKind::Y, Sz::b),
                 Yv = op(OpKind::Y, Sz::v), XL = op(OpKind::Xlat, Sz::b);
// The implicit count 1 of the D0/D1 shift and rotate forms, which have no immediate byte.
constexpr OpSpec One = op(OpKind::One, Sz::b);

// A register operand named by the entry itself rather than by ModRM or the opcode bits.
constexpr OpSpec fix(Register r, Sz s) { return op(OpKind::Fixed, s, r); }
// Fixed registers of one size each. FS_ and GS_ are the operands of 0F A0/A1 and 0F A8/A9 (PUSH
// and POP FS/GS). The other segment constants serve the one-byte PUSH/POP of ES, CS, SS and DS.
constexpr OpSpec AL = fix(Register::AL, Sz::b), CL = fix(Register::CL, Sz::b),
                 AX = fix(Register::AX, Sz::w), DX = fix(Register::DX, Sz::w),
                 ES_ = fix(Register::ES, Sz::w), CS_ = fix(Register::CS, Sz::w),
                 SS_ = fix(Register::SS, Sz::w), DS_ = fix(Register::DS, Sz::w),
                 FS_ = fix(Register::FS, Sz::w), GS_ = fix(Register::GS, Sz::w),
                 ST0 = fix(Register::ST0, Sz::t), XMM0 = fix(Register::XMM0, Sz::x);
// The accumulator sized by operand size: EAX normally, AX under a 66 prefix. This is unlike AL and
// AX above, which have one fixed width.
constexpr OpSpec eAX = op(OpKind::FixedV, Sz::v, Register::EAX);

// Flags.
constexpr uint32_t LK = Lockable;
// Implicit register uses, at bits 8..15 of the flags word. Each bit marks a register the
// instruction reads or writes without naming it in an operand, e.g. CPUID sets rA|rB|rC|rD, and
// the string group sets rSI and/or rDI.
constexpr uint32_t rA = 1u << 8, rC = 1u << 9, rD = 1u << 10, rB = 1u << 11, rSP = 1u << 12,
                   rBP = 1u << 13, rSI = 1u << 14, rDI = 1u << 15;
// Flag sets shared by groups of entries. Each combines a flow kind, a stack effect where there is
// one, and prefix-related bits.
constexpr uint32_t JMP = flow(FlowControl::UnconditionalBranch) | Bnd;
constexpr uint32_t JCC = flow(FlowControl::ConditionalBranch) | Bnd;
// The literal 1u << 9 is the same bit as rC: LOOP, LOOPE, LOOPNE, JECXZ and JCXZ all count or test
// ECX/CX. NoAsize is added only to the three LOOP entries, because E3 has separate a32 and a16
// definitions.
constexpr uint32_t LOOP = flow(FlowControl::ConditionalBranch) | NoOsize | (1u << 9);
// Indirect jumps end decoding along a path (per the scanner), except that a [table + index*4] form
// is read as a jump table.
constexpr uint32_t JMPI = flow(FlowControl::IndirectBranch) | Bnd | NoTrack;
constexpr uint32_t CALL = flow(FlowControl::Call) | stack(Stack::Call) | Bnd;
// Near indirect call; the far form "FF /3 mem" uses its own flags with Stack::CallFar and without
// Bnd or NoTrack.
constexpr uint32_t CALLI = flow(FlowControl::IndirectCall) | stack(Stack::Call) | Bnd | NoTrack;
constexpr uint32_t RET = flow(FlowControl::Return) | stack(Stack::Ret) | Bnd;
// INT3, INT n, INTO, INT1, SYSCALL, SYSENTER and SYSEXIT carry this. INT n keeps its vector in the
// Ib operand, which is how the 29h..2Eh range can be told apart from other vectors such as 21h.
constexpr uint32_t INTR = flow(FlowControl::Interrupt);
// Only UD0, UD1 and UD2 carry this; they always raise the invalid-opcode fault.
constexpr uint32_t EXC = flow(FlowControl::Exception);
constexpr uint32_t XB = flow(FlowControl::Xbegin);
constexpr uint32_t PUSH = stack(Stack::Push), POP = stack(Stack::Pop);
// Every string instruction marks ECX as implicit, since a REP prefix uses it as the count;
// RepString further marks the ones that take plain REP, and CMPS/SCAS lack it.
constexpr uint32_t STR = StringOp | rC;

// One Def per encoding form; build expands and sorts them into per-opcode slots. Within one map
// and opcode, the entry with the higher score is tried first, and equal scores keep this table's
// order. Example: for byte 90, "F3 90" (Pause) scores 4, "90 o32" (Nop) scores 2 and "90+r" (Xchg)
// scores 0. So plain 90 is Nop, F3 90 is Pause, and 66 90 fails the o32 test and falls to Xchg
// ax,ax. Every form of one opcode must agree on whether a ModRM byte follows.
constexpr Def kDefs[] = {
    // ---- one-byte map: arithmetic ----
    {"00 /r", Add, {Eb, Gb}, LK}, {"01 /r", Add, {Ev, Gv}, LK}, {"02 /r", Add, {Gb, Eb}},
    {"03 /r", Add, {Gv, Ev}}, {"04", Add, {AL, Ib}}, {"05", Add, {eAX, Iz}},
    {"06", Push, {ES_}, PUSH | NoOsize}, {"06 o16", Pushw, {ES_}, PUSH},
    {"07", Pop, {ES_}, POP | NoOsize}, {"07 o16", Popw, {ES_}, POP},
    {"08 /r", Or, {Eb, Gb}, LK}, {"09 /r", Or, {Ev, Gv}, LK}, {"0A /r", Or, {Gb, Eb}},
    {"0B /r", Or, {Gv, Ev}}, {"0C", Or, {AL, Ib}}, {"0D", Or, {eAX, Iz}},
    {"0E", Push, {CS_}, PUSH | NoOsize}, {"0E o16", Pushw, {CS_}, PUSH},
    {"10 /r", Adc, {Eb, Gb}, LK}, {"11 /r", Adc, {Ev, Gv}, LK}, {"12 /r", Adc, {Gb, Eb}},
    {"13 /r", Adc, {Gv, Ev}}, {"14", Adc, {AL, Ib}}, {"15", Adc, {eAX, Iz}},
    {"16", Push, {SS_}, PUSH | NoOsize}, {"16 o16", Pushw, {SS_}, PUSH},
    {"17", Pop, {SS_}, POP | NoOsize}, {"17 o16", Popw, {SS_}, POP},
    {"18 /r", Sbb, {Eb, Gb}, LK}, {"19 /r", Sbb, {Ev, Gv}, LK}, {"1A /r", Sbb, {Gb, Eb}},
    {"1B /r", Sbb, {Gv, Ev}}, {"1C", Sbb, {AL, Ib}}, {"1D", Sbb, {eAX, Iz}},
    {"1E", Push, {DS_}, PUSH | NoOsize}, {"1E o16", Pushw, {DS_}, PUSH},
    {"1F", Pop, {DS_}, POP | NoOsize}, {"1F o16", Popw, {DS_}, POP},
    {"20 /r", And, {Eb, Gb}, LK}, {"21 /r", And, {Ev, Gv}, LK}, {"22 /r", And, {Gb, Eb}},
    {"23 /r", And, {Gv, Ev}}, {"24", And, {AL, Ib}}, {"25", And, {eAX, Iz}},
    {"27", Daa, {}, rA},
    {"28 /r", Sub, {Eb, Gb}, LK}, {"29 /r", Sub, {Ev, Gv}, LK}, {"2A /r", Sub, {Gb, Eb}},
    {"2B /r", Sub, {Gv, Ev}}, {"2C", Sub, {AL, Ib}}, {"2D", Sub, {eAX, Iz}},
    {"2F", Das, {}, rA},
    {"30 /r", Xor, {Eb, Gb}, LK}, {"31 /r", Xor, {Ev, Gv}, LK}, {"32 /r", Xor, {Gb, Eb}},
    {"33 /r", Xor, {Gv, Ev}}, {"34", Xor, {AL, Ib}}, {"35", Xor, {eAX, Iz}},
    {"37", Aaa, {}, rA},
    {"38 /r", Cmp, {Eb, Gb}}, {"39 /r", Cmp, {Ev, Gv}}, {"3A /r", Cmp, {Gb, Eb}},
    {"3B /r", Cmp, {Gv, Ev}}, {"3C", Cmp, {AL, Ib}}, {"3D", Cmp, {eAX, Iz}},
    {"3F", Aas, {}, rA},
    {"40+r", Inc, {Zv}}, {"48+r", Dec, {Zv}},
    {"50+r", Push, {Zv}, PUSH}, {"58+r", Pop, {Zv}, POP},
    {"60 o32", Pusha, {}, stack(Stack::Pusha) | rA | rC | rD | rB | rBP | rSI | rDI},
    {"60 o16", Pushaw, {}, stack(Stack::Pusha) | rA | rC | rD | rB | rBP | rSI | rDI},
    {"61 o32", Popa, {}, stack(Stack::Popa) | rA | rC | rD | rB | rBP | rSI | rDI},
    {"61 o16", Popaw, {}, stack(Stack::Popa) | rA | rC | rD | rB | rBP | rSI | rDI},
    {"62 /r mem", Bound, {Gv, Ma}},
    {"63 /r", Arpl, {Ew, Gw}},
    {"68", Push, {Iz}, PUSH | NoOsize}, {"68 o16", Pushw, {Iz}, PUSH},
    {"69 /r", Imul, {Gv, Ev, Iz}},
    {"6A", Push, {Ibs}, PUSH | NoOsize}, {"6A o16", Pushw, {Ibs}, PUSH},
    {"6B /r", Imul, {Gv, Ev, Ibs}},
    {"6C", Ins, {Yb, DX}, STR | RepString | rDI | rD}, {"6D", Ins, {Yv, DX}, STR | RepString | rDI | rD},
    {"6E", Outs, {DX, Xb}, STR | RepString | rSI | rD}, {"6F", Outs, {DX, Xv}, STR | RepString | rSI | rD},
    {"70", Jo, {Rel8}, JCC | NoOsize}, {"71", Jno, {Rel8}, JCC | NoOsize}, {"72", Jb, {Rel8}, JCC | NoOsize},
    {"73", Jae, {Rel8}, JCC | NoOsize}, {"74", Je, {Rel8}, JCC | NoOsize}, {"75", Jne, {Rel8}, JCC | NoOsize},
    {"76", Jbe, {Rel8}, JCC | NoOsize}, {"77", Ja, {Rel8}, JCC | NoOsize}, {"78", Js, {Rel8}, JCC | NoOsize},
    {"79", Jns, {Rel8}, JCC | NoOsize}, {"7A", Jp, {Rel8}, JCC | NoOsize}, {"7B", Jnp, {Rel8}, JCC | NoOsize},
    {"7C", Jl, {Rel8}, JCC | NoOsize}, {"7D", Jge, {Rel8}, JCC | NoOsize}, {"7E", Jle, {Rel8}, JCC | NoOsize},
    {"7F", Jg, {Rel8}, JCC | NoOsize},
    {"80 /0", Add, {Eb, Ib}, LK}, {"80 /1", Or, {Eb, Ib}, LK}, {"80 /2", Adc, {Eb, Ib}, LK},
    {"80 /3", Sbb, {Eb, Ib}, LK}, {"80 /4", And, {Eb, Ib}, LK}, {"80 /5", Sub, {Eb, Ib}, LK},
    {"80 /6", Xor, {Eb, Ib}, LK}, {"80 /7", Cmp, {Eb, Ib}},
    {"81 /0", Add, {Ev, Iz}, LK}, {"81 /1", Or, {Ev, Iz}, LK}, {"81 /2", Adc, {Ev, Iz}, LK},
    {"81 /3", Sbb, {Ev, Iz}, LK}, {"81 /4", And, {Ev, Iz}, LK}, {"81 /5", Sub, {Ev, Iz}, LK},
    {"81 /6", Xor, {Ev, Iz}, LK}, {"81 /7", Cmp, {Ev, Iz}},
    {"82 /0", Add, {Eb, Ib}, LK}, {"82 /1", Or, {Eb, Ib}, LK}, {"82 /2", Adc, {Eb, Ib}, LK},
    {"82 /3", Sbb, {Eb, Ib}, LK}, {"82 /4", And, {Eb, Ib}, LK}, {"82 /5", Sub, {Eb, Ib}, LK},
    {"82 /6", Xor, {Eb, Ib}, LK}, {"82 /7", Cmp, {Eb, Ib}},
    {"83 /0", Add, {Ev, Ibs}, LK}, {"83 /1", Or, {Ev, Ibs}, LK}, {"83 /2", Adc, {Ev, Ibs}, LK},
    {"83 /3", Sbb, {Ev, Ibs}, LK}, {"83 /4", And, {Ev, Ibs}, LK}, {"83 /5", Sub, {Ev, Ibs}, LK},
    {"83 /6", Xor, {Ev, Ibs}, LK}, {"83 /7", Cmp, {Ev, Ibs}},
    {"84 /r", Test, {Eb, Gb}}, {"85 /r", Test, {Ev, Gv}},
    {"86 /r", Xchg, {Eb, Gb}, LK | HleAlways}, {"87 /r", Xchg, {Ev, Gv}, LK | HleAlways},
    {"88 /r", Mov, {Eb, Gb}, HleMov}, {"89 /r", Mov, {Ev, Gv}, HleMov},
    {"8A /r", Mov, {Gb, Eb}}, {"8B /r", Mov, {Gv, Ev}},
    {"8C /r", Mov, {Evw, Sw}},
    {"8D /r mem", Lea, {Gv, M0}},
    {"8E /r", Mov, {Sw, Evw}},
    {"8F /0", Pop, {Ev}, POP},
    {"90 o32", Nop, {}}, {"F3 90", Pause, {}},
    {"90+r", Xchg, {Zv, eAX}},
    {"98 o32", Cwde, {}, rA}, {"98 o16", Cbw, {}, rA},
    {"99 o32", Cdq, {}, rA | rD}, {"99 o16", Cwd, {}, rA | rD},
    {"9A", Call, {Ap}, flow(FlowControl::Call) | stack(Stack::CallFar)},
    {"9B", Fwait, {}},
    {"9C o32", Pushf, {}, PUSH}, {"9C o16", Pushfw, {}, PUSH},
    {"9D o32", Popf, {}, POP}, {"9D o16", Popfw, {}, POP},
    {"9E", Sahf, {}, rA}, {"9F", Lahf, {}, rA},
    {"A0", Mov, {AL, Ob}}, {"A1", Mov, {eAX, Ov}}, {"A2", Mov, {Ob, AL}}, {"A3", Mov, {Ov, eAX}},
    {"A4", Movs, {Yb, Xb}, STR | RepString | rSI | rDI}, {"A5", Movs, {Yv, Xv}, STR | RepString | rSI | rDI},
    {"A6", Cmps, {Xb, Yb}, STR | rSI | rDI}, {"A7", Cmps, {Xv, Yv}, STR | rSI | rDI},
    {"A8", Test, {AL, Ib}}, {"A9", Test, {eAX, Iz}},
    {"AA", Stos, {Yb, AL}, STR | RepString | rDI}, {"AB", Stos, {Yv, eAX}, STR | RepString | rDI},
    {"AC", Lods, {AL, Xb}, STR | RepString | rSI}, {"AD", Lods, {eAX, Xv}, STR | RepString | rSI},
    {"AE", Scas, {AL, Yb}, STR | rDI}, {"AF", Scas, {eAX, Yv}, STR | rDI},
    {"B0+r", Mov, {Zb, Ib}}, {"B8+r", Mov, {Zv, Iz}},
    {"C0 /0", Rol, {Eb, Ib}}, {"C0 /1", Ror, {Eb, Ib}}, {"C0 /2", Rcl, {Eb, Ib}}, {"C0 /3", Rcr, {Eb, Ib}},
    {"C0 /4", Shl, {Eb, Ib}}, {"C0 /5", Shr, {Eb, Ib}}, {"C0 /6", Shl, {Eb, Ib}}, {"C0 /7", Sar, {Eb, Ib}},
    {"C1 /0", Rol, {Ev, Ib}}, {"C1 /1", Ror, {Ev, Ib}}, {"C1 /2", Rcl, {Ev, Ib}}, {"C1 /3", Rcr, {Ev, Ib}},
    {"C1 /4", Shl, {Ev, Ib}}, {"C1 /5", Shr, {Ev, Ib}}, {"C1 /6", Shl, {Ev, Ib}}, {"C1 /7", Sar, {Ev, Ib}},
    {"C2 o32", Ret, {Iw}, RET}, {"C2 o16", Retw, {Iw}, RET},
    {"C3 o32", Ret, {}, RET}, {"C3 o16", Retw, {}, RET},
    {"C4 /r mem", Les, {Gv, Mp}}, {"C5 /r mem", Lds, {Gv, Mp}},
    {"C6 /0", Mov, {Eb, Ib}, HleMov}, {"C6 mrm=F8", Xabort, {Ib}, XB | rA},
    {"C7 /0", Mov, {Ev, Iz}, HleMov}, {"C7 mrm=F8 o32", Xbegin, {Rel32}, XB | rA}, {"C7 mrm=F8 o16", Xbeginw, {Rel32}, XB | rA},
    {"C8 o32", Enter, {Iw, Ib2}, stack(Stack::Enter) | rBP},
    {"C8 o16", Enterw, {Iw, Ib2}, stack(Stack::Enter) | rBP},
    {"C9 o32", Leave, {}, stack(Stack::Leave) | rBP}, {"C9 o16", Leavew, {}, stack(Stack::Leave) | rBP},
    {"CA o32", Retf, {Iw}, flow(FlowControl::Return) | stack(Stack::RetFar)},
    {"CA o16", Retfw, {Iw}, flow(FlowControl::Return) | stack(Stack::RetFar)},
    {"CB o32", Retf, {}, flow(FlowControl::Return) | stack(Stack::RetFar)},
    {"CB o16", Retfw, {}, flow(FlowControl::Return) | stack(Stack::RetFar)},
    {"CC", Int3, {}, INTR}, {"CD", Int, {Ib}, INTR}, {"CE", Into, {}, INTR},
    {"CF o32", Iret, {}, flow(FlowControl::Return) | stack(Stack::Iret)},
    {"CF o16", Iretw, {}, flow(FlowControl::Return) | stack(Stack::Iret)},
    {"D0 /0", Rol, {Eb, One}}, {"D0 /1", Ror, {Eb, One}}, {"D0 /2", Rcl, {Eb, One}}, {"D0 /3", Rcr, {Eb, One}},
    {"D0 /4", Shl, {Eb, One}}, {"D0 /5", Shr, {Eb, One}}, {"D0 /6", Shl, {Eb, One}}, {"D0 /7", Sar, {Eb, One}},
    {"D1 /0", Rol, {Ev, One}}, {"D1 /1", Ror, {Ev, One}}, {"D1 /2", Rcl, {Ev, One}}, {"D1 /3", Rcr, {Ev, One}},
    {"D1 /4", Shl, {Ev, One}}, {"D1 /5", Shr, {Ev, One}}, {"D1 /6", Shl, {Ev, One}}, {"D1 /7", Sar, {Ev, One}},
    {"D2 /0", Rol, {Eb, CL}}, {"D2 /1", Ror, {Eb, CL}}, {"D2 /2", Rcl, {Eb, CL}}, {"D2 /3", Rcr, {Eb, CL}},
    {"D2 /4", Shl, {Eb, CL}}, {"D2 /5", Shr, {Eb, CL}}, {"D2 /6", Shl, {Eb, CL}}, {"D2 /7", Sar, {Eb, CL}},
    {"D3 /0", Rol, {Ev, CL}}, {"D3 /1", Ror, {Ev, CL}}, {"D3 /2", Rcl, {Ev, CL}}, {"D3 /3", Rcr, {Ev, CL}},
    {"D3 /4", Shl, {Ev, CL}}, {"D3 /5", Shr, {Ev, CL}}, {"D3 /6", Shl, {Ev, CL}}, {"D3 /7", Sar, {Ev, CL}},
    {"D4", Aam, {Ib}, rA}, {"D5", Aad, {Ib}, rA},
    {"D7", Xlat, {XL}, rA | rB},
    {"E0", Loopne, {Rel8}, LOOP | NoAsize}, {"E1", Loope, {Rel8}, LOOP | NoAsize},
    {"E2", Loop, {Rel8}, LOOP | NoAsize},
    {"E3 a32", Jecxz, {Rel8}, LOOP}, {"E3 a16", Jcxz, {Rel8}, LOOP},
    {"E4", In, {AL, Ib}}, {"E5", In, {eAX, Ib}}, {"E6", Out, {Ib, AL}}, {"E7", Out, {Ib, eAX}},
    {"E8 o32", Call, {Rel32}, CALL}, {"E8 o16", Callw, {Rel32}, CALL},
    {"E9 o32", Jmp, {Rel32}, JMP}, {"E9 o16", Jmpw, {Rel32}, JMP},
    {"EA", Jmp, {Ap}, flow(FlowControl::UnconditionalBranch)},
    {"EB", Jmp, {Rel8}, JMP | NoOsize},
    {"EC", In, {AL, DX}}, {"ED", In, {eAX, DX}}, {"EE", Out, {DX, AL}}, {"EF", Out, {DX, eAX}},
    {"F1", Int1, {}, INTR},
    {"F4", Hlt, {}}, {"F5", Cmc, {}},
    {"F6 /0", Test, {Eb, Ib}}, {"F6 /1", Test, {Eb, Ib}}, {"F6 /2", Not, {Eb}, LK}, {"F6 /3", Neg, {Eb}, LK},
    {"F6 /4", Mul, {Eb}, rA}, {"F6 /5", Imul, {Eb}, rA}, {"F6 /6", Div, {Eb}, rA}, {"F6 /7", Idiv, {Eb}, rA},
    {"F7 /0", Test, {Ev, Iz}}, {"F7 /1", Test, {Ev, Iz}}, {"F7 /2", Not, {Ev}, LK}, {"F7 /3", Neg, {Ev}, LK},
    {"F7 /4", Mul, {Ev}, rA | rD}, {"F7 /5", Imul, {Ev}, rA | rD}, {"F7 /6", Div, {Ev}, rA | rD},
    {"F7 /7", Idiv, {Ev}, rA | rD},
    {"F8", Clc, {}}, {"F9", Stc, {}}, {"FA", Cli, {}}, {"FB", Sti, {}}, {"FC", Cld, {}}, {"FD", Std, {}},
    {"FE /0", Inc, {Eb}, LK}, {"FE /1", Dec, {Eb}, LK},
    {"FF /0", Inc, {Ev}, LK}, {"FF /1", Dec, {Ev}, LK},
    {"FF /2", Call, {Ev}, CALLI}, {"FF /3 mem", Call, {Mp}, flow(FlowControl::IndirectCall) | stack(Stack::CallFar)},
    {"FF /4", Jmp, {Ev}, JMPI}, {"FF /5 mem", Jmp, {Mp}, flow(FlowControl::IndirectBranch)},
    {"FF /6", Push, {Ev}, PUSH},

    // ---- x87 ----
    {"D8 /0 mem", Fadd, {Md}}, {"D8 /1 mem", Fmul, {Md}}, {"D8 /2 mem", Fcom, {Md}}, {"D8 /3 mem", Fcomp, {Md}},
    {"D8 /4 mem", Fsub, {Md}}, {"D8 /5 mem", Fsubr, {Md}}, {"D8 /6 mem", Fdiv, {Md}}, {"D8 /7 mem", Fdivr, {Md}},
    {"D8 /0 reg", Fadd, {ST0, STi}}, {"D8 /1 reg", Fmul, {ST0, STi}}, {"D8 /2 reg", Fcom, {STi}},
    {"D8 /3 reg", Fcomp, {STi}}, {"D8 /4 reg", Fsub, {ST0, STi}}, {"D8 /5 reg", Fsubr, {ST0, STi}},
    {"D8 /6 reg", Fdiv, {ST0, STi}}, {"D8 /7 reg", Fdivr, {ST0, STi}},
    {"D9 /0 mem", Fld, {Md}}, {"D9 /2 mem", Fst, {Md}}, {"D9 /3 mem", Fstp, {Md}}, {"D9 /4 mem o32", Fldenv, {Menv}}, {"D9 /4 mem o16", Fldenvw, {Menv}},
    {"D9 /5 mem", Fldcw, {Mw}}, {"D9 /6 mem o32", Fnstenv, {Menv}}, {"D9 /6 mem o16", Fnstenvw, {Menv}}, {"D9 /7 mem", Fnstcw, {Mw}},
    {"D9 /0 reg", Fld, {STi}}, {"D9 /1 reg", Fxch, {STi}}, {"D9 mrm=D0", Fnop, {}},
    {"D9 mrm=E0", Fchs, {}}, {"D9 mrm=E1", Fabs, {}}, {"D9 mrm=E4", Ftst, {}}, {"D9 mrm=E5", Fxam, {}},
    {"D9 mrm=E8", Fld1, {}}, {"D9 mrm=E9", Fldl2t, {}}, {"D9 mrm=EA", Fldl2e, {}}, {"D9 mrm=EB", Fldpi, {}},
    {"D9 mrm=EC", Fldlg2, {}}, {"D9 mrm=ED", Fldln2, {}}, {"D9 mrm=EE", Fldz, {}},
    {"D9 mrm=F0", F2xm1, {}}, {"D9 mrm=F1", Fyl2x, {}}, {"D9 mrm=F2", Fptan, {}}, {"D9 mrm=F3", Fpatan, {}},
    {"D9 mrm=F4", Fxtract, {}}, {"D9 mrm=F5", Fprem1, {}}, {"D9 mrm=F6", Fdecstp, {}}, {"D9 mrm=F7", Fincstp, {}},
    {"D9 mrm=F8", Fprem, {}}, {"D9 mrm=F9", Fyl2xp1, {}}, {"D9 mrm=FA", Fsqrt, {}}, {"D9 mrm=FB", Fsincos, {}},
    {"D9 mrm=FC", Frndint, {}}, {"D9 mrm=FD", Fscale, {}}, {"D9 mrm=FE", Fsin, {}}, {"D9 mrm=FF", Fcos, {}},
    {"DA /0 mem", Fiadd, {Md}}, {"DA /1 mem", Fimul, {Md}}, {"DA /2 mem", Ficom, {Md}}, {"DA /3 mem", Ficomp, {Md}},
    {"DA /4 mem", Fisub, {Md}}, {"DA /5 mem", Fisubr, {Md}}, {"DA /6 mem", Fidiv, {Md}}, {"DA /7 mem", Fidivr, {Md}},
    {"DA /0 reg", Fcmovb, {ST0, STi}}, {"DA /1 reg", Fcmove, {ST0, STi}}, {"DA /2 reg", Fcmovbe, {ST0, STi}},
    {"DA /3 reg", Fcmovu, {ST0, STi}}, {"DA mrm=E9", Fucompp, {}},
    {"DB /0 mem", Fild, {Md}}, {"DB /1 mem", Fisttp, {Md}}, {"DB /2 mem", Fist, {Md}}, {"DB /3 mem", Fistp, {Md}},
    {"DB /5 mem", Fld, {Mt}}, {"DB /7 mem", Fstp, {Mt}},
    {"DB /0 reg", Fcmovnb, {ST0, STi}}, {"DB /1 reg", Fcmovne, {ST0, STi}}, {"DB /2 reg", Fcmovnbe, {ST0, STi}},
    {"DB /3 reg", Fcmovnu, {ST0, STi}}, {"DB mrm=E0", Fneni, {}}, {"DB mrm=E1", Fndisi, {}},
    {"DB mrm=E2", Fnclex, {}}, {"DB mrm=E3", Fninit, {}}, {"DB mrm=E4", Fnsetpm, {}},
    {"DB mrm=E5", Frstpm, {}},
    {"DB /5 reg", Fucomi, {ST0, STi}}, {"DB /6 reg", Fcomi, {ST0, STi}},
    {"DC /0 mem", Fadd, {Mq}}, {"DC /1 mem", Fmul, {Mq}}, {"DC /2 mem", Fcom, {Mq}}, {"DC /3 mem", Fcomp, {Mq}},
    {"DC /4 mem", Fsub, {Mq}}, {"DC /5 mem", Fsubr, {Mq}}, {"DC /6 mem", Fdiv, {Mq}}, {"DC /7 mem", Fdivr, {Mq}},
    {"DC /0 reg", Fadd, {STi, ST0}}, {"DC /1 reg", Fmul, {STi, ST0}}, {"DC /4 reg", Fsubr, {STi, ST0}},
    {"DC /5 reg", Fsub, {STi, ST0}}, {"DC /6 reg", Fdivr, {STi, ST0}}, {"DC /7 reg", Fdiv, {STi, ST0}},
    {"DD /0 mem", Fld, {Mq}}, {"DD /1 mem", Fisttp, {Mq}}, {"DD /2 mem", Fst, {Mq}}, {"DD /3 mem", Fstp, {Mq}},
    {"DD /4 mem o32", Frstor, {Msave}}, {"DD /4 mem o16", Frstorw, {Msave}},
    {"DD /6 mem o32", Fnsave, {Msave}}, {"DD /6 mem o16", Fnsavew, {Msave}}, {"DD /7 mem", Fnstsw, {Mw}},
    {"DD /0 reg", Ffree, {STi}}, {"DD /2 reg", Fst, {STi}}, {"DD /3 reg", Fstp, {STi}},
    {"DD /4 reg", Fucom, {STi}}, {"DD /5 reg", Fucomp, {STi}},
    {"DE /0 mem", Fiadd, {Mw}}, {"DE /1 mem", Fimul, {Mw}}, {"DE /2 mem", Ficom, {Mw}}, {"DE /3 mem", Ficomp, {Mw}},
    {"DE /4 mem", Fisub, {Mw}}, {"DE /5 mem", Fisubr, {Mw}}, {"DE /6 mem", Fidiv, {Mw}}, {"DE /7 mem", Fidivr, {Mw}},
    {"DE /0 reg", Faddp, {STi, ST0}}, {"DE /1 reg", Fmulp, {STi, ST0}}, {"DE mrm=D9", Fcompp, {}},
    {"DE /4 reg", Fsubrp, {STi, ST0}}, {"DE /5 reg", Fsubp, {STi, ST0}}, {"DE /6 reg", Fdivrp, {STi, ST0}},
    {"DE /7 reg", Fdivp, {STi, ST0}},
    {"DF /0 mem", Fild, {Mw}}, {"DF /1 mem", Fisttp, {Mw}}, {"DF /2 mem", Fist, {Mw}}, {"DF /3 mem", Fistp, {Mw}},
    {"DF /4 mem", Fbld, {Mt}}, {"DF /5 mem", Fild, {Mq}}, {"DF /6 mem", Fbstp, {Mt}}, {"DF /7 mem", Fistp, {Mq}},
    {"DF /0 reg", Ffreep, {STi}}, {"DF mrm=E0", Fnstsw, {AX}, rA},
    {"DF /5 reg", Fucomip, {ST0, STi}}, {"DF /6 reg", Fcomip, {ST0, STi}},

    // ---- 0F map: system and general ----
    {"0F 00 /0", Sldt, {Evw}}, {"0F 00 /1", Str, {Evw}}, {"0F 00 /2", Lldt, {Ew}}, {"0F 00 /3", Ltr, {Ew}},
    {"0F 00 /4", Verr, {Ew}}, {"0F 00 /5", Verw, {Ew}},
    {"0F 01 /0 mem o32", Sgdtd, {Mdesc}}, {"0F 01 /0 mem o16", Sgdtw, {Mdesc}},
    {"0F 01 /1 mem o32", Sidtd, {Mdesc}}, {"0F 01 /1 mem o16", Sidtw, {Mdesc}},
    {"0F 01 /2 mem o32", Lgdtd, {Mdesc}}, {"0F 01 /2 mem o16", Lgdtw, {Mdesc}},
    {"0F 01 /3 mem o32", Lidtd, {Mdesc}}, {"0F 01 /3 mem o16", Lidtw, {Mdesc}},
    {"0F 01 /4", Smsw, {Evw}}, {"0F 01 /6", Lmsw, {Ew}}, {"0F 01 /7 mem", Invlpg, {Mb}},
    {"0F 01 mrm=C1", Vmcall, {}}, {"0F 01 mrm=C2", Vmlaunch, {}}, {"0F 01 mrm=C3", Vmresume, {}},
    {"0F 01 mrm=C4", Vmxoff, {}}, {"0F 01 mrm=C8", Monitor, {}, rA | rC | rD}, {"0F 01 mrm=C9", Mwait, {}, rA | rC},
    {"0F 01 mrm=CA", Clac, {}}, {"0F 01 mrm=CB", Stac, {}}, {"NP 0F 01 mrm=CF", Encls, {}, rA | rB | rC | rD},
    {"0F 01 mrm=D0", Xgetbv, {}, rA | rC | rD}, {"0F 01 mrm=D1", Xsetbv, {}, rA | rC | rD},
    {"0F 01 mrm=D4", Vmfunc, {}, rA | rC}, {"0F 01 mrm=D5", Xend, {}, XB},
    {"0F 01 mrm=D6", Xtest, {}}, {"0F 01 mrm=D7", Enclu, {}, rA | rB | rC | rD},
    {"NP 0F 01 mrm=EE", Rdpkru, {}, rA | rC | rD}, {"NP 0F 01 mrm=EF", Wrpkru, {}, rA | rC | rD},
    {"0F 01 mrm=F9", Rdtscp, {}, rA | rC | rD},
    {"0F 01 mrm=C0", Enclv, {}, rA | rB | rC | rD}, {"0F 01 mrm=C5", Pconfig, {}, rA | rB | rC | rD},
    {"NP 0F 01 mrm=C6", Wrmsrns, {}, rA | rC | rD},
    {"0F 01 mrm=D8", Vmrun, {}, rA}, {"NP 0F 01 mrm=D9", Vmmcall, {}}, {"0F 01 mrm=DA", Vmload, {}, rA},
    {"0F 01 mrm=DB", Vmsave, {}, rA}, {"0F 01 mrm=DC", Stgi, {}}, {"0F 01 mrm=DD", Clgi, {}},
    {"0F 01 mrm=DE", Skinit, {}, rA}, {"0F 01 mrm=DF", Invlpga, {}, rA | rC},
    {"NP 0F 01 mrm=E8", Serialize, {}}, {"NP 0F 01 mrm=FA", Monitorx, {}, rA | rC | rD},
    {"NP 0F 01 mrm=FB", Mwaitx, {}, rA | rB | rC}, {"0F 01 mrm=FC", Clzero, {}, rA},
    {"NP 0F 01 mrm=FD", Rdpru, {}, rA | rC | rD}, {"NP 0F 01 mrm=FE", Invlpgb, {}, rA | rC | rD},
    {"NP 0F 01 mrm=FF", Tlbsync, {}},
    {"F3 0F 01 /5 mem", Rstorssp, {Mq}}, {"F3 0F 01 mrm=EA", Saveprevssp, {}}, {"F3 0F 01 mrm=E8", Setssbsy, {}},
    {"F3 0F 01 mrm=D9", Vmgexit, {}}, {"F2 0F 01 mrm=D9", Vmgexit, {}}, {"F3 0F 01 mrm=FA", Mcommit, {}},
    {"F2 0F 01 mrm=FF", Pvalidate, {}, rA | rC | rD}, {"F2 0F 01 mrm=E8", Xsusldtrk, {}},
    {"F2 0F 01 mrm=E9", Xresldtrk, {}}, {"66 0F 01 mrm=CC", Tdcall, {}, rA | rC | rD},
    {"0F 02 /r", Lar, {Gv, Evw}}, {"0F 03 /r", Lsl, {Gv, Evw}},
    {"0F 05", Syscall, {}, INTR}, {"0F 06", Clts, {}}, {"0F 07", Sysret, {}, flow(FlowControl::Return)},
    {"0F 08", Invd, {}}, {"NP 0F 09", Wbinvd, {}}, {"F3 0F 09", Wbnoinvd, {}}, {"0F 0B", Ud2, {}, EXC},
    {"0F 0D /1 mem", Prefetchw, {Mb}}, {"0F 0D /2 mem", Prefetchwt1, {Mb}}, {"0F 0D /r mem", Prefetch, {Mb}},
    {"0F 0E", Femms, {}},
    {"0F 18 /0 mem", Prefetchnta, {Mb}}, {"0F 18 /1 mem", Prefetcht0, {Mb}},
    {"0F 18 /2 mem", Prefetcht1, {Mb}}, {"0F 18 /3 mem", Prefetcht2, {Mb}},
    {"0F 18 /r", Nop, {Ev}}, {"0F 19 /r", Nop, {Ev}},
    {"NP 0F 1A /r mem", Bndldx, {Bn, Mbnd}}, {"F3 0F 1A /r", Bndcl, {Bn, Eda}}, {"F2 0F 1A /r", Bndcu, {Bn, Eda}},
    {"66 0F 1A /r", Bndmov, {Bn, BMn}},
    {"NP 0F 1B /r mem", Bndstx, {Mbnd, Bn}}, {"F3 0F 1B /r mem", Bndmk, {Bn, Mbnd}}, {"F2 0F 1B /r", Bndcn, {Bn, Eda}},
    {"66 0F 1B /r", Bndmov, {BMn, Bn}},
    {"0F 1A /r", Nop, {Ev}}, {"0F 1B /r", Nop, {Ev}},
    {"NP 0F 1C /0 mem", Cldemote, {Mb}}, {"0F 1C /r", Nop, {Ev}}, {"0F 1D /r", Nop, {Ev}},
    {"F3 0F 1E mrm=FB", Endbr32, {}}, {"F3 0F 1E mrm=FA", Endbr64, {}}, {"F3 0F 1E /1 reg", Rdsspd, {Ed}},
    {"0F 1E /r", Nop, {Ev}}, {"0F 1F /r", Nop, {Ev}},
    {"0F 20 /r anymod", Mov, {Ed, Cd}}, {"0F 21 /r anymod", Mov, {Ed, Dd}},
    {"0F 22 /r anymod", Mov, {Cd, Ed}}, {"0F 23 /r anymod", Mov, {Dd, Ed}},
    {"0F 24 /r anymod", Mov, {Ed, Td}}, {"0F 26 /r anymod", Mov, {Td, Ed}},
    {"0F 30", Wrmsr, {}, rA | rC | rD}, {"0F 31", Rdtsc, {}, rA | rD}, {"0F 32", Rdmsr, {}, rA | rC | rD},
    {"0F 33", Rdpmc, {}, rA | rC | rD}, {"0F 34", Sysenter, {}, INTR}, {"0F 35", Sysexit, {}, INTR},
    {"0F 37", Getsec, {}, rA | rB | rC | rD},
    {"0F 40 /r", Cmovo, {Gv, Ev}}, {"0F 41 /r", Cmovno, {Gv, Ev}}, {"0F 42 /r", Cmovb, {Gv, Ev}},
    {"0F 43 /r", Cmovae, {Gv, Ev}}, {"0F 44 /r", Cmove, {Gv, Ev}}, {"0F 45 /r", Cmovne, {Gv, Ev}},
    {"0F 46 /r", Cmovbe, {Gv, Ev}}, {"0F 47 /r", Cmova, {Gv, Ev}}, {"0F 48 /r", Cmovs, {Gv, Ev}},
    {"0F 49 /r", Cmovns, {Gv, Ev}}, {"0F 4A /r", Cmovp, {Gv, Ev}}, {"0F 4B /r", Cmovnp, {Gv, Ev}},
    {"0F 4C /r", Cmovl, {Gv, Ev}}, {"0F 4D /r", Cmovge, {Gv, Ev}}, {"0F 4E /r", Cmovle, {Gv, Ev}},
    {"0F 4F /r", Cmovg, {Gv, Ev}},
    {"0F 80", Jo, {Rel32}, JCC}, {"0F 81", Jno, {Rel32}, JCC},
    {"0F 82", Jb, {Rel32}, JCC}, {"0F 83", Jae, {Rel32}, JCC},
    {"0F 84", Je, {Rel32}, JCC}, {"0F 85", Jne, {Rel32}, JCC},
    {"0F 86", Jbe, {Rel32}, JCC}, {"0F 87", Ja, {Rel32}, JCC},
    {"0F 88", Js, {Rel32}, JCC}, {"0F 89", Jns, {Rel32}, JCC},
    {"0F 8A", Jp, {Rel32}, JCC}, {"0F 8B", Jnp, {Rel32}, JCC},
    {"0F 8C", Jl, {Rel32}, JCC}, {"0F 8D", Jge, {Rel32}, JCC},
    {"0F 8E", Jle, {Rel32}, JCC}, {"0F 8F", Jg, {Rel32}, JCC},
    {"0F 90 /r", Seto, {Eb}}, {"0F 91 /r", Setno, {Eb}}, {"0F 92 /r", Setb, {Eb}}, {"0F 93 /r", Setae, {Eb}},
    {"0F 94 /r", Sete, {Eb}}, {"0F 95 /r", Setne, {Eb}}, {"0F 96 /r", Setbe, {Eb}}, {"0F 97 /r", Seta, {Eb}},
    {"0F 98 /r", Sets, {Eb}}, {"0F 99 /r", Setns, {Eb}}, {"0F 9A /r", Setp, {Eb}}, {"0F 9B /r", Setnp, {Eb}},
    {"0F 9C /r", Setl, {Eb}}, {"0F 9D /r", Setge, {Eb}}, {"0F 9E /r", Setle, {Eb}}, {"0F 9F /r", Setg, {Eb}},
    {"0F A0", Push, {FS_}, PUSH | NoOsize}, {"0F A0 o16", Pushw, {FS_}, PUSH},
    {"0F A1", Pop, {FS_}, POP | NoOsize}, {"0F A1 o16", Popw, {FS_}, POP},
    {"0F A2", Cpuid, {}, rA | rB | rC | rD},
    {"0F A3 /r", Bt, {Ev, Gv}}, {"0F A4 /r", Shld, {Ev, Gv, Ib}}, {"0F A5 /r", Shld, {Ev, Gv, CL}},
    {"0F A8", Push, {GS_}, PUSH | NoOsize}, {"0F A8 o16", Pushw, {GS_}, PUSH},
    {"0F A9", Pop, {GS_}, POP | NoOsize}, {"0F A9 o16", Popw, {GS_}, POP},
    {"0F AA", Rsm, {}},
    {"0F AB /r", Bts, {Ev, Gv}, LK}, {"0F AC /r", Shrd, {Ev, Gv, Ib}}, {"0F AD /r", Shrd, {Ev, Gv, CL}},
    {"0F AE /0 mem", Fxsave, {Mfx}}, {"0F AE /1 mem", Fxrstor, {Mfx}},
    {"0F AE /2 mem", Ldmxcsr, {Md}}, {"0F AE /3 mem", Stmxcsr, {Md}},
    {"NP 0F AE /4 mem", Xsave, {Mxs}, rA | rD}, {"NP 0F AE /5 mem", Xrstor, {Mxs}, rA | rD},
    {"NP 0F AE /6 mem", Xsaveopt, {Mxs}, rA | rD}, {"NP 0F AE /7 mem", Clflush, {Mb}},
    {"66 0F AE /6 mem", Clwb, {Mb}}, {"F3 0F AE /4", Ptwrite, {Ed}}, {"F3 0F AE /6 mem", Clrssbsy, {Mq}},
    {"F3 0F AE /5 reg", Incsspd, {Ed}},
    {"F3 0F AE /6 reg", Umonitor, {Ed}}, {"66 0F AE /6 reg", Tpause, {Ed}, rA | rD}, {"F2 0F AE /6 reg", Umwait, {Ed}, rA | rD}, {"66 0F AE /7 mem", Clflushopt, {Mb}},
    {"NP 0F AE /5 reg", Lfence, {}}, {"NP 0F AE mrm=F0", Mfence, {}}, {"0F AE mrm=F8", Sfence, {}},
    {"0F AF /r", Imul, {Gv, Ev}},
    {"0F B0 /r", Cmpxchg, {Eb, Gb}, LK | rA}, {"0F B1 /r", Cmpxchg, {Ev, Gv}, LK | rA},
    {"0F B2 /r mem", Lss, {Gv, Mp}}, {"0F B3 /r", Btr, {Ev, Gv}, LK},
    {"0F B4 /r mem", Lfs, {Gv, Mp}}, {"0F B5 /r mem", Lgs, {Gv, Mp}},
    {"0F B6 /r", Movzx, {Gv, Eb}}, {"0F B7 /r", Movzx, {Gv, Ew}},
    {"F3 0F B8 /r", Popcnt, {Gv, Ev}},
    {"0F B9 /r", Ud1, {Gv, Ev}, EXC},
    {"0F BA /4", Bt, {Ev, Ib}}, {"0F BA /5", Bts, {Ev, Ib}, LK}, {"0F BA /6", Btr, {Ev, Ib}, LK},
    {"0F BA /7", Btc, {Ev, Ib}, LK},
    {"0F BB /r", Btc, {Ev, Gv}, LK},
    {"F3 0F BC /r", Tzcnt, {Gv, Ev}}, {"N6 0F BC /r", Bsf, {Gv, Ev}},
    {"F3 0F BD /r", Lzcnt, {Gv, Ev}}, {"N6 0F BD /r", Bsr, {Gv, Ev}},
    {"0F BE /r", Movsx, {Gv, Eb}}, {"0F BF /r", Movsx, {Gv, Ew}},
    {"0F C0 /r", Xadd, {Eb, Gb}, LK}, {"0F C1 /r", Xadd, {Ev, Gv}, LK},
    {"NP 0F C3 /r mem", Movnti, {Md, Gd}},
    {"0F C7 /1 mem", Cmpxchg8b, {Mq}, LK | rA | rB | rC | rD},
    {"0F C7 /3 mem", Xrstors, {Mxs}, rA | rD}, {"0F C7 /4 mem", Xsavec, {Mxs}, rA | rD},
    {"0F C7 /5 mem", Xsaves, {Mxs}, rA | rD},
    {"NP 0F C7 /6 mem", Vmptrld, {Mq}}, {"66 0F C7 /6 mem", Vmclear, {Mq}}, {"F3 0F C7 /6 mem", Vmxon, {Mq}},
    {"0F C7 /7 mem", Vmptrst, {Mq}},
    {"N6 0F C7 /6 reg", Rdrand, {Ev}}, {"N6 0F C7 /7 reg", Rdseed, {Ev}}, {"F3 0F C7 /7 reg", Rdpid, {Ed}},
    {"0F C8+r", Bswap, {Zv}},
    {"0F FF /r", Ud0, {Gv, Ev}, EXC},

    // ---- 0F map: MMX, SSE, SSE2, SSE3 ----
    {"NP 0F 10 /r", Movups, {Vx, Wx}}, {"66 0F 10 /r", Movupd, {Vx, Wx}},
    {"F3 0F 10 /r", Movss, {Vx, Wd}}, {"F2 0F 10 /r", Movsd, {Vx, Wq}},
    {"NP 0F 11 /r", Movups, {Wx, Vx}}, {"66 0F 11 /r", Movupd, {Wx, Vx}},
    {"F3 0F 11 /r", Movss, {Wd, Vx}}, {"F2 0F 11 /r", Movsd, {Wq, Vx}},
    {"NP 0F 12 /r mem", Movlps, {Vx, Mq}}, {"NP 0F 12 /r reg", Movhlps, {Vx, Wx}},
    {"66 0F 12 /r mem", Movlpd, {Vx, Mq}}, {"F2 0F 12 /r", Movddup, {Vx, Wq}},
    {"F3 0F 12 /r", Movsldup, {Vx, Wx}},
    {"NP 0F 13 /r mem", Movlps, {Mq, Vx}}, {"66 0F 13 /r mem", Movlpd, {Mq, Vx}},
    {"NP 0F 14 /r", Unpcklps, {Vx, Wx}}, {"66 0F 14 /r", Unpcklpd, {Vx, Wx}},
    {"NP 0F 15 /r", Unpckhps, {Vx, Wx}}, {"66 0F 15 /r", Unpckhpd, {Vx, Wx}},
    {"NP 0F 16 /r mem", Movhps, {Vx, Mq}}, {"NP 0F 16 /r reg", Movlhps, {Vx, Wx}},
    {"66 0F 16 /r mem", Movhpd, {Vx, Mq}}, {"F3 0F 16 /r", Movshdup, {Vx, Wx}},
    {"NP 0F 17 /r mem", Movhps, {Mq, Vx}}, {"66 0F 17 /r mem", Movhpd, {Mq, Vx}},
    {"NP 0F 28 /r", Movaps, {Vx, Wx}}, {"66 0F 28 /r", Movapd, {Vx, Wx}},
    {"NP 0F 29 /r", Movaps, {Wx, Vx}}, {"66 0F 29 /r", Movapd, {Wx, Vx}},
    {"NP 0F 2A /r", Cvtpi2ps, {Vx, Qq}}, {"66 0F 2A /r", Cvtpi2pd, {Vx, Qq}},
    {"F3 0F 2A /r", Cvtsi2ss, {Vx, Ed}}, {"F2 0F 2A /r", Cvtsi2sd, {Vx, Ed}},
    {"NP 0F 2B /r mem", Movntps, {Mx, Vx}}, {"66 0F 2B /r mem", Movntpd, {Mx, Vx}},
    {"F3 0F 2B /r mem", Movntss, {Md, Vx}}, {"F2 0F 2B /r mem", Movntsd, {Mq, Vx}},
    {"NP 0F 2C /r", Cvttps2pi, {Pq, Wq}}, {"66 0F 2C /r", Cvttpd2pi, {Pq, Wx}},
    {"F3 0F 2C /r", Cvttss2si, {Gd, Wd}}, {"F2 0F 2C /r", Cvttsd2si, {Gd, Wq}},
    {"NP 0F 2D /r", Cvtps2pi, {Pq, Wq}}, {"66 0F 2D /r", Cvtpd2pi, {Pq, Wx}},
    {"F3 0F 2D /r", Cvtss2si, {Gd, Wd}}, {"F2 0F 2D /r", Cvtsd2si, {Gd, Wq}},
    {"NP 0F 2E /r", Ucomiss, {Vx, Wd}}, {"66 0F 2E /r", Ucomisd, {Vx, Wq}},
    {"NP 0F 2F /r", Comiss, {Vx, Wd}}, {"66 0F 2F /r", Comisd, {Vx, Wq}},
    {"NP 0F 50 /r reg", Movmskps, {Gd, Wx}}, {"66 0F 50 /r reg", Movmskpd, {Gd, Wx}},
    {"NP 0F 51 /r", Sqrtps, {Vx, Wx}}, {"66 0F 51 /r", Sqrtpd, {Vx, Wx}},
    {"F3 0F 51 /r", Sqrtss, {Vx, Wd}}, {"F2 0F 51 /r", Sqrtsd, {Vx, Wq}},
    {"NP 0F 52 /r", Rsqrtps, {Vx, Wx}}, {"F3 0F 52 /r", Rsqrtss, {Vx, Wd}},
    {"NP 0F 53 /r", Rcpps, {Vx, Wx}}, {"F3 0F 53 /r", Rcpss, {Vx, Wd}},
    {"NP 0F 54 /r", Andps, {Vx, Wx}}, {"66 0F 54 /r", Andpd, {Vx, Wx}},
    {"NP 0F 55 /r", Andnps, {Vx, Wx}}, {"66 0F 55 /r", Andnpd, {Vx, Wx}},
    {"NP 0F 56 /r", Orps, {Vx, Wx}}, {"66 0F 56 /r", Orpd, {Vx, Wx}},
    {"NP 0F 57 /r", Xorps, {Vx, Wx}}, {"66 0F 57 /r", Xorpd, {Vx, Wx}},
    {"NP 0F 58 /r", Addps, {Vx, Wx}}, {"66 0F 58 /r", Addpd, {Vx, Wx}},
    {"F3 0F 58 /r", Addss, {Vx, Wd}}, {"F2 0F 58 /r", Addsd, {Vx, Wq}},
    {"NP 0F 59 /r", Mulps, {Vx, Wx}}, {"66 0F 59 /r", Mulpd, {Vx, Wx}},
    {"F3 0F 59 /r", Mulss, {Vx, Wd}}, {"F2 0F 59 /r", Mulsd, {Vx, Wq}},
    {"NP 0F 5A /r", Cvtps2pd, {Vx, Wq}}, {"66 0F 5A /r", Cvtpd2ps, {Vx, Wx}},
    {"F3 0F 5A /r", Cvtss2sd, {Vx, Wd}}, {"F2 0F 5A /r", Cvtsd2ss, {Vx, Wq}},
    {"NP 0F 5B /r", Cvtdq2ps, {Vx, Wx}}, {"66 0F 5B /r", Cvtps2dq, {Vx, Wx}},
    {"F3 0F 5B /r", Cvttps2dq, {Vx, Wx}},
    {"NP 0F 5C /r", Subps, {Vx, Wx}}, {"66 0F 5C /r", Subpd, {Vx, Wx}},
    {"F3 0F 5C /r", Subss, {Vx, Wd}}, {"F2 0F 5C /r", Subsd, {Vx, Wq}},
    {"NP 0F 5D /r", Minps, {Vx, Wx}}, {"66 0F 5D /r", Minpd, {Vx, Wx}},
    {"F3 0F 5D /r", Minss, {Vx, Wd}}, {"F2 0F 5D /r", Minsd, {Vx, Wq}},
    {"NP 0F 5E /r", Divps, {Vx, Wx}}, {"66 0F 5E /r", Divpd, {Vx, Wx}},
    {"F3 0F 5E /r", Divss, {Vx, Wd}}, {"F2 0F 5E /r", Divsd, {Vx, Wq}},
    {"NP 0F 5F /r", Maxps, {Vx, Wx}}, {"66 0F 5F /r", Maxpd, {Vx, Wx}},
    {"F3 0F 5F /r", Maxss, {Vx, Wd}}, {"F2 0F 5F /r", Maxsd, {Vx, Wq}},
    {"NP 0F 60 /r", Punpcklbw, {Pq, Qd}}, {"66 0F 60 /r", Punpcklbw, {Vx, Wx}},
    {"NP 0F 61 /r", Punpcklwd, {Pq, Qd}}, {"66 0F 61 /r", Punpcklwd, {Vx, Wx}},
    {"NP 0F 62 /r", Punpckldq, {Pq, Qd}}, {"66 0F 62 /r", Punpckldq, {Vx, Wx}},
    {"NP 0F 63 /r", Packsswb, {Pq, Qq}}, {"66 0F 63 /r", Packsswb, {Vx, Wx}},
    {"NP 0F 64 /r", Pcmpgtb, {Pq, Qq}}, {"66 0F 64 /r", Pcmpgtb, {Vx, Wx}},
    {"NP 0F 65 /r", Pcmpgtw, {Pq, Qq}}, {"66 0F 65 /r", Pcmpgtw, {Vx, Wx}},
    {"NP 0F 66 /r", Pcmpgtd, {Pq, Qq}}, {"66 0F 66 /r", Pcmpgtd, {Vx, Wx}},
    {"NP 0F 67 /r", Packuswb, {Pq, Qq}}, {"66 0F 67 /r", Packuswb, {Vx, Wx}},
    {"NP 0F 68 /r", Punpckhbw, {Pq, Qq}}, {"66 0F 68 /r", Punpckhbw, {Vx, Wx}},
    {"NP 0F 69 /r", Punpckhwd, {Pq, Qq}}, {"66 0F 69 /r", Punpckhwd, {Vx, Wx}},
    {"NP 0F 6A /r", Punpckhdq, {Pq, Qq}}, {"66 0F 6A /r", Punpckhdq, {Vx, Wx}},
    {"NP 0F 6B /r", Packssdw, {Pq, Qq}}, {"66 0F 6B /r", Packssdw, {Vx, Wx}},
    {"66 0F 6C /r", Punpcklqdq, {Vx, Wx}}, {"66 0F 6D /r", Punpckhqdq, {Vx, Wx}},
    {"NP 0F 6E /r", Movd, {Pq, Ed}}, {"66 0F 6E /r", Movd, {Vx, Ed}},
    {"NP 0F 6F /r", Movq, {Pq, Qq}}, {"66 0F 6F /r", Movdqa, {Vx, Wx}}, {"F3 0F 6F /r", Movdqu, {Vx, Wx}},
    {"NP 0F 70 /r", Pshufw, {Pq, Qq, Ib}}, {"66 0F 70 /r", Pshufd, {Vx, Wx, Ib}},
    {"F3 0F 70 /r", Pshufhw, {Vx, Wx, Ib}}, {"F2 0F 70 /r", Pshuflw, {Vx, Wx, Ib}},
    {"NP 0F 71 /2 reg", Psrlw, {Qq, Ib}}, {"NP 0F 71 /4 reg", Psraw, {Qq, Ib}}, {"NP 0F 71 /6 reg", Psllw, {Qq, Ib}},
    {"66 0F 71 /2 reg", Psrlw, {Wx, Ib}}, {"66 0F 71 /4 reg", Psraw, {Wx, Ib}}, {"66 0F 71 /6 reg", Psllw, {Wx, Ib}},
    {"NP 0F 72 /2 reg", Psrld, {Qq, Ib}}, {"NP 0F 72 /4 reg", Psrad, {Qq, Ib}}, {"NP 0F 72 /6 reg", Pslld, {Qq, Ib}},
    {"66 0F 72 /2 reg", Psrld, {Wx, Ib}}, {"66 0F 72 /4 reg", Psrad, {Wx, Ib}}, {"66 0F 72 /6 reg", Pslld, {Wx, Ib}},
    {"NP 0F 73 /2 reg", Psrlq, {Qq, Ib}}, {"NP 0F 73 /6 reg", Psllq, {Qq, Ib}},
    {"66 0F 73 /2 reg", Psrlq, {Wx, Ib}}, {"66 0F 73 /3 reg", Psrldq, {Wx, Ib}},
    {"66 0F 73 /6 reg", Psllq, {Wx, Ib}}, {"66 0F 73 /7 reg", Pslldq, {Wx, Ib}},
    {"NP 0F 74 /r", Pcmpeqb, {Pq, Qq}}, {"66 0F 74 /r", Pcmpeqb, {Vx, Wx}},
    {"NP 0F 75 /r", Pcmpeqw, {Pq, Qq}}, {"66 0F 75 /r", Pcmpeqw, {Vx, Wx}},
    {"NP 0F 76 /r", Pcmpeqd, {Pq, Qq}}, {"66 0F 76 /r", Pcmpeqd, {Vx, Wx}},
    {"NP 0F 77", Emms, {}},
    {"NP 0F 78 /r", Vmread, {Ed, Gd}}, {"66 0F 78 /r reg", Extrq, {Wx, Ib, Ib2}},
    {"F2 0F 78 /r reg", Insertq, {Vx, Wx, Ib, Ib2}},
    {"NP 0F 79 /r", Vmwrite, {Gd, Ed}}, {"66 0F 79 /r reg", Extrq, {Vx, Wx}}, {"F2 0F 79 /r reg", Insertq, {Vx, Wx}},
    {"66 0F 7C /r", Haddpd, {Vx, Wx}}, {"F2 0F 7C /r", Haddps, {Vx, Wx}},
    {"66 0F 7D /r", Hsubpd, {Vx, Wx}}, {"F2 0F 7D /r", Hsubps, {Vx, Wx}},
    {"NP 0F 7E /r", Movd, {Ed, Pq}}, {"66 0F 7E /r", Movd, {Ed, Vx}}, {"F3 0F 7E /r", Movq, {Vx, Wq}},
    {"NP 0F 7F /r", Movq, {Qq, Pq}}, {"66 0F 7F /r", Movdqa, {Wx, Vx}}, {"F3 0F 7F /r", Movdqu, {Wx, Vx}},
    {"NP 0F C2 /r", Cmpps, {Vx, Wx, Ib}, CmpPseudo}, {"66 0F C2 /r", Cmppd, {Vx, Wx, Ib}, CmpPseudo},
    {"F3 0F C2 /r", Cmpss, {Vx, Wd, Ib}, CmpPseudo}, {"F2 0F C2 /r", Cmpsd, {Vx, Wq, Ib}, CmpPseudo},
    {"NP 0F C4 /r", Pinsrw, {Pq, Edw, Ib}}, {"66 0F C4 /r", Pinsrw, {Vx, Edw, Ib}},
    {"NP 0F C5 /r reg", Pextrw, {Gd, Qq, Ib}}, {"66 0F C5 /r reg", Pextrw, {Gd, Wx, Ib}},
    {"NP 0F C6 /r", Shufps, {Vx, Wx, Ib}}, {"66 0F C6 /r", Shufpd, {Vx, Wx, Ib}},
    {"66 0F D0 /r", Addsubpd, {Vx, Wx}}, {"F2 0F D0 /r", Addsubps, {Vx, Wx}},
    {"NP 0F D1 /r", Psrlw, {Pq, Qq}}, {"66 0F D1 /r", Psrlw, {Vx, Wx}},
    {"NP 0F D2 /r", Psrld, {Pq, Qq}}, {"66 0F D2 /r", Psrld, {Vx, Wx}},
    {"NP 0F D3 /r", Psrlq, {Pq, Qq}}, {"66 0F D3 /r", Psrlq, {Vx, Wx}},
    {"NP 0F D4 /r", Paddq, {Pq, Qq}}, {"66 0F D4 /r", Paddq, {Vx, Wx}},
    {"NP 0F D5 /r", Pmullw, {Pq, Qq}}, {"66 0F D5 /r", Pmullw, {Vx, Wx}},
    {"66 0F D6 /r", Movq, {Wq, Vx}}, {"F3 0F D6 /r reg", Movq2dq, {Vx, Qq}}, {"F2 0F D6 /r reg", Movdq2q, {Pq, Wx}},
    {"0F D7 /r reg", Pmovmskb, {Gd, Qq}}, {"66 0F D7 /r reg", Pmovmskb, {Gd, Wx}},
    {"NP 0F D8 /r", Psubusb, {Pq, Qq}}, {"66 0F D8 /r", Psubusb, {Vx, Wx}},
    {"NP 0F D9 /r", Psubusw, {Pq, Qq}}, {"66 0F D9 /r", Psubusw, {Vx, Wx}},
    {"NP 0F DA /r", Pminub, {Pq, Qq}}, {"66 0F DA /r", Pminub, {Vx, Wx}},
    {"NP 0F DB /r", Pand, {Pq, Qq}}, {"66 0F DB /r", Pand, {Vx, Wx}},
    {"NP 0F DC /r", Paddusb, {Pq, Qq}}, {"66 0F DC /r", Paddusb, {Vx, Wx}},
    {"NP 0F DD /r", Paddusw, {Pq, Qq}}, {"66 0F DD /r", Paddusw, {Vx, Wx}},
    {"NP 0F DE /r", Pmaxub, {Pq, Qq}}, {"66 0F DE /r", Pmaxub, {Vx, Wx}},
    {"NP 0F DF /r", Pandn, {Pq, Qq}}, {"66 0F DF /r", Pandn, {Vx, Wx}},
    {"NP 0F E0 /r", Pavgb, {Pq, Qq}}, {"66 0F E0 /r", Pavgb, {Vx, Wx}},
    {"NP 0F E1 /r", Psraw, {Pq, Qq}}, {"66 0F E1 /r", Psraw, {Vx, Wx}},
    {"NP 0F E2 /r", Psrad, {Pq, Qq}}, {"66 0F E2 /r", Psrad, {Vx, Wx}},
    {"NP 0F E3 /r", Pavgw, {Pq, Qq}}, {"66 0F E3 /r", Pavgw, {Vx, Wx}},
    {"NP 0F E4 /r", Pmulhuw, {Pq, Qq}}, {"66 0F E4 /r", Pmulhuw, {Vx, Wx}},
    {"NP 0F E5 /r", Pmulhw, {Pq, Qq}}, {"66 0F E5 /r", Pmulhw, {Vx, Wx}},
    {"66 0F E6 /r", Cvttpd2dq, {Vx, Wx}}, {"F3 0F E6 /r", Cvtdq2pd, {Vx, Wq}}, {"F2 0F E6 /r", Cvtpd2dq, {Vx, Wx}},
    {"NP 0F E7 /r mem", Movntq, {Mq, Pq}}, {"66 0F E7 /r mem", Movntdq, {Mx, Vx}},
    {"NP 0F E8 /r", Psubsb, {Pq, Qq}}, {"66 0F E8 /r", Psubsb, {Vx, Wx}},
    {"NP 0F E9 /r", Psubsw, {Pq, Qq}}, {"66 0F E9 /r", Psubsw, {Vx, Wx}},
    {"NP 0F EA /r", Pminsw, {Pq, Qq}}, {"66 0F EA /r", Pminsw, {Vx, Wx}},
    {"NP 0F EB /r", Por, {Pq, Qq}}, {"66 0F EB /r", Por, {Vx, Wx}},
    {"NP 0F EC /r", Paddsb, {Pq, Qq}}, {"66 0F EC /r", Paddsb, {Vx, Wx}},
    {"NP 0F ED /r", Paddsw, {Pq, Qq}}, {"66 0F ED /r", Paddsw, {Vx, Wx}},
    {"NP 0F EE /r", Pmaxsw, {Pq, Qq}}, {"66 0F EE /r", Pmaxsw, {Vx, Wx}},
    {"NP 0F EF /r", Pxor, {Pq, Qq}}, {"66 0F EF /r", Pxor, {Vx, Wx}},
    {"F2 0F F0 /r mem", Lddqu, {Vx, Mxn}},
    {"NP 0F F1 /r", Psllw, {Pq, Qq}}, {"66 0F F1 /r", Psllw, {Vx, Wx}},
    {"NP 0F F2 /r", Pslld, {Pq, Qq}}, {"66 0F F2 /r", Pslld, {Vx, Wx}},
    {"NP 0F F3 /r", Psllq, {Pq, Qq}}, {"66 0F F3 /r", Psllq, {Vx, Wx}},
    {"NP 0F F4 /r", Pmuludq, {Pq, Qq}}, {"66 0F F4 /r", Pmuludq, {Vx, Wx}},
    {"NP 0F F5 /r", Pmaddwd, {Pq, Qq}}, {"66 0F F5 /r", Pmaddwd, {Vx, Wx}},
    {"NP 0F F6 /r", Psadbw, {Pq, Qq}}, {"66 0F F6 /r", Psadbw, {Vx, Wx}},
    {"NP 0F F7 /r reg", Maskmovq, {Pq, Qq}, rDI}, {"66 0F F7 /r reg", Maskmovdqu, {Vx, Wx}, rDI},
    {"NP 0F F8 /r", Psubb, {Pq, Qq}}, {"66 0F F8 /r", Psubb, {Vx, Wx}},
    {"NP 0F F9 /r", Psubw, {Pq, Qq}}, {"66 0F F9 /r", Psubw, {Vx, Wx}},
    {"NP 0F FA /r", Psubd, {Pq, Qq}}, {"66 0F FA /r", Psubd, {Vx, Wx}},
    {"NP 0F FB /r", Psubq, {Pq, Qq}}, {"66 0F FB /r", Psubq, {Vx, Wx}},
    {"NP 0F FC /r", Paddb, {Pq, Qq}}, {"66 0F FC /r", Paddb, {Vx, Wx}},
    {"NP 0F FD /r", Paddw, {Pq, Qq}}, {"66 0F FD /r", Paddw, {Vx, Wx}},
    {"NP 0F FE /r", Paddd, {Pq, Qq}}, {"66 0F FE /r", Paddd, {Vx, Wx}},

    // ---- 3DNow! (0F 0F /r suffix) ----
    {"0F 0F /r sfx=0C", Pi2fw, {Pq, Qq}}, {"0F 0F /r sfx=0D", Pi2fd, {Pq, Qq}},
    {"0F 0F /r sfx=1C", Pf2iw, {Pq, Qq}}, {"0F 0F /r sfx=1D", Pf2id, {Pq, Qq}},
    {"0F 0F /r sfx=8A", Pfnacc, {Pq, Qq}}, {"0F 0F /r sfx=8E", Pfpnacc, {Pq, Qq}},
    {"0F 0F /r sfx=90", Pfcmpge, {Pq, Qq}}, {"0F 0F /r sfx=94", Pfmin, {Pq, Qq}},
    {"0F 0F /r sfx=96", Pfrcp, {Pq, Qq}}, {"0F 0F /r sfx=97", Pfrsqrt, {Pq, Qq}},
    {"0F 0F /r sfx=9A", Pfsub, {Pq, Qq}}, {"0F 0F /r sfx=9E", Pfadd, {Pq, Qq}},
    {"0F 0F /r sfx=A0", Pfcmpgt, {Pq, Qq}}, {"0F 0F /r sfx=A4", Pfmax, {Pq, Qq}},
    {"0F 0F /r sfx=A6", Pfrcpit1, {Pq, Qq}}, {"0F 0F /r sfx=A7", Pfrsqit1, {Pq, Qq}},
    {"0F 0F /r sfx=AA", Pfsubr, {Pq, Qq}}, {"0F 0F /r sfx=AE", Pfacc, {Pq, Qq}},
    {"0F 0F /r sfx=B0", Pfcmpeq, {Pq, Qq}}, {"0F 0F /r sfx=B4", Pfmul, {Pq, Qq}},
    {"0F 0F /r sfx=B6", Pfrcpit2, {Pq, Qq}}, {"0F 0F /r sfx=B7", Pmulhrw, {Pq, Qq}},
    {"0F 0F /r sfx=BB", Pswapd, {Pq, Qq}}, {"0F 0F /r sfx=BF", Pavgusb, {Pq, Qq}},

    // ---- 0F 38 map ----
    {"NP 0F 38 00 /r", Pshufb, {Pq, Qq}}, {"66 0F 38 00 /r", Pshufb, {Vx, Wx}},
    {"NP 0F 38 01 /r", Phaddw, {Pq, Qq}}, {"66 0F 38 01 /r", Phaddw, {Vx, Wx}},
    {"NP 0F 38 02 /r", Phaddd, {Pq, Qq}}, {"66 0F 38 02 /r", Phaddd, {Vx, Wx}},
    {"NP 0F 38 03 /r", Phaddsw, {Pq, Qq}}, {"66 0F 38 03 /r", Phaddsw, {Vx, Wx}},
    {"NP 0F 38 04 /r", Pmaddubsw, {Pq, Qq}}, {"66 0F 38 04 /r", Pmaddubsw, {Vx, Wx}},
    {"NP 0F 38 05 /r", Phsubw, {Pq, Qq}}, {"66 0F 38 05 /r", Phsubw, {Vx, Wx}},
    {"NP 0F 38 06 /r", Phsubd, {Pq, Qq}}, {"66 0F 38 06 /r", Phsubd, {Vx, Wx}},
    {"NP 0F 38 07 /r", Phsubsw, {Pq, Qq}}, {"66 0F 38 07 /r", Phsubsw, {Vx, Wx}},
    {"NP 0F 38 08 /r", Psignb, {Pq, Qq}}, {"66 0F 38 08 /r", Psignb, {Vx, Wx}},
    {"NP 0F 38 09 /r", Psignw, {Pq, Qq}}, {"66 0F 38 09 /r", Psignw, {Vx, Wx}},
    {"NP 0F 38 0A /r", Psignd, {Pq, Qq}}, {"66 0F 38 0A /r", Psignd, {Vx, Wx}},
    {"NP 0F 38 0B /r", Pmulhrsw, {Pq, Qq}}, {"66 0F 38 0B /r", Pmulhrsw, {Vx, Wx}},
    {"66 0F 38 10 /r", Pblendvb, {Vx, Wx, XMM0}}, {"66 0F 38 14 /r", Blendvps, {Vx, Wx, XMM0}},
    {"66 0F 38 15 /r", Blendvpd, {Vx, Wx, XMM0}}, {"66 0F 38 17 /r", Ptest, {Vx, Wx}},
    {"NP 0F 38 1C /r", Pabsb, {Pq, Qq}}, {"66 0F 38 1C /r", Pabsb, {Vx, Wx}},
    {"NP 0F 38 1D /r", Pabsw, {Pq, Qq}}, {"66 0F 38 1D /r", Pabsw, {Vx, Wx}},
    {"NP 0F 38 1E /r", Pabsd, {Pq, Qq}}, {"66 0F 38 1E /r", Pabsd, {Vx, Wx}},
    {"66 0F 38 20 /r", Pmovsxbw, {Vx, Wq}}, {"66 0F 38 21 /r", Pmovsxbd, {Vx, Wd}},
    {"66 0F 38 22 /r", Pmovsxbq, {Vx, Ww}}, {"66 0F 38 23 /r", Pmovsxwd, {Vx, Wq}},
    {"66 0F 38 24 /r", Pmovsxwq, {Vx, Wd}}, {"66 0F 38 25 /r", Pmovsxdq, {Vx, Wq}},
    {"66 0F 38 28 /r", Pmuldq, {Vx, Wx}}, {"66 0F 38 29 /r", Pcmpeqq, {Vx, Wx}},
    {"66 0F 38 2A /r mem", Movntdqa, {Vx, Mx}}, {"66 0F 38 2B /r", Packusdw, {Vx, Wx}},
    {"66 0F 38 30 /r", Pmovzxbw, {Vx, Wq}}, {"66 0F 38 31 /r", Pmovzxbd, {Vx, Wd}},
    {"66 0F 38 32 /r", Pmovzxbq, {Vx, Ww}}, {"66 0F 38 33 /r", Pmovzxwd, {Vx, Wq}},
    {"66 0F 38 34 /r", Pmovzxwq, {Vx, Wd}}, {"66 0F 38 35 /r", Pmovzxdq, {Vx, Wq}},
    {"66 0F 38 37 /r", Pcmpgtq, {Vx, Wx}},
    {"66 0F 38 38 /r", Pminsb, {Vx, Wx}}, {"66 0F 38 39 /r", Pminsd, {Vx, Wx}},
    {"66 0F 38 3A /r", Pminuw, {Vx, Wx}}, {"66 0F 38 3B /r", Pminud, {Vx, Wx}},
    {"66 0F 38 3C /r", Pmaxsb, {Vx, Wx}}, {"66 0F 38 3D /r", Pmaxsd, {Vx, Wx}},
    {"66 0F 38 3E /r", Pmaxuw, {Vx, Wx}}, {"66 0F 38 3F /r", Pmaxud, {Vx, Wx}},
    {"66 0F 38 40 /r", Pmulld, {Vx, Wx}}, {"66 0F 38 41 /r", Phminposuw, {Vx, Wx}},
    {"66 0F 38 80 /r mem", Invept, {Gd, Mo}}, {"66 0F 38 81 /r mem", Invvpid, {Gd, Mo}},
    {"66 0F 38 82 /r mem", Invpcid, {Gd, M0}},
    {"NP 0F 38 C8 /r", Sha1nexte, {Vx, Wx}}, {"NP 0F 38 C9 /r", Sha1msg1, {Vx, Wx}},
    {"NP 0F 38 CA /r", Sha1msg2, {Vx, Wx}}, {"NP 0F 38 CB /r", Sha256rnds2, {Vx, Wx, XMM0}},
    {"NP 0F 38 CC /r", Sha256msg1, {Vx, Wx}}, {"NP 0F 38 CD /r", Sha256msg2, {Vx, Wx}},
    {"66 0F 38 DB /r", Aesimc, {Vx, Wx}}, {"66 0F 38 DC /r", Aesenc, {Vx, Wx}},
    {"66 0F 38 DD /r", Aesenclast, {Vx, Wx}}, {"66 0F 38 DE /r", Aesdec, {Vx, Wx}},
    {"66 0F 38 DF /r", Aesdeclast, {Vx, Wx}},
    {"N6 0F 38 F0 /r mem", Movbe, {Gv, Mv}}, {"N6 0F 38 F1 /r mem", Movbe, {Mv, Gv}},
    {"F2 0F 38 F0 /r", Crc32, {Gd, Eb}}, {"F2 0F 38 F1 /r", Crc32, {Gd, Ev}},
    {"NP 0F 38 F6 /r mem", Wrssd, {M0, Gd}},
    {"66 0F 38 F6 /r", Adcx, {Gd, Ed}}, {"F3 0F 38 F6 /r", Adox, {Gd, Ed}},
    {"66 0F 38 F5 /r mem", Wrussd, {M0, Gd}},
    {"66 0F 38 F8 /r mem", Movdir64b, {Ga, M0}}, {"F2 0F 38 F8 /r mem", Enqcmd, {Ga, M0}},
    {"F3 0F 38 F8 /r mem", Enqcmds, {Ga, M0}},
    {"NP 0F 38 F9 /r mem", Movdiri, {Md, Gd}},
    {"NP 0F 38 FC /r mem", Aadd, {Md, Gd}}, {"66 0F 38 FC /r mem", Aand, {Md, Gd}},
    {"F2 0F 38 FC /r mem", Aor, {Md, Gd}}, {"F3 0F 38 FC /r mem", Axor, {Md, Gd}},
    {"66 0F 38 CF /r", Gf2p8mulb, {Vx, Wx}},

    // ---- 0F 3A map ----
    {"66 0F 3A 08 /r", Roundps, {Vx, Wx, Ib}}, {"66 0F 3A 09 /r", Roundpd, {Vx, Wx, Ib}},
    {"66 0F 3A 0A /r", Roundss, {Vx, Wd, Ib}}, {"66 0F 3A 0B /r", Roundsd, {Vx, Wq, Ib}},
    {"66 0F 3A 0C /r", Blendps, {Vx, Wx, Ib}}, {"66 0F 3A 0D /r", Blendpd, {Vx, Wx, Ib}},
    {"66 0F 3A 0E /r", Pblendw, {Vx, Wx, Ib}},
    {"NP 0F 3A 0F /r", Palignr, {Pq, Qq, Ib}}, {"66 0F 3A 0F /r", Palignr, {Vx, Wx, Ib}},
    {"66 0F 3A 14 /r", Pextrb, {Edb, Vx, Ib}}, {"66 0F 3A 15 /r", Pextrw, {Edw, Vx, Ib}},
    {"66 0F 3A 16 /r", Pextrd, {Ed, Vx, Ib}}, {"66 0F 3A 17 /r", Extractps, {Ed, Vx, Ib}},
    {"66 0F 3A 20 /r", Pinsrb, {Vx, Edb, Ib}}, {"66 0F 3A 21 /r", Insertps, {Vx, Wd, Ib}},
    {"66 0F 3A 22 /r", Pinsrd, {Vx, Ed, Ib}},
    {"66 0F 3A 40 /r", Dpps, {Vx, Wx, Ib}}, {"66 0F 3A 41 /r", Dppd, {Vx, Wx, Ib}},
    {"66 0F 3A 42 /r", Mpsadbw, {Vx, Wx, Ib}}, {"66 0F 3A 44 /r", Pclmulqdq, {Vx, Wx, Ib}, ClmulPseudo},
    {"66 0F 3A 60 /r", Pcmpestrm, {Vx, Wx, Ib}, rA | rD}, {"66 0F 3A 61 /r", Pcmpestri, {Vx, Wx, Ib}, rA | rC | rD},
    {"66 0F 3A 62 /r", Pcmpistrm, {Vx, Wx, Ib}}, {"66 0F 3A 63 /r", Pcmpistri, {Vx, Wx, Ib}, rC},
    {"NP 0F 3A CC /r", Sha1rnds4, {Vx, Wx, Ib}},
    {"66 0F 3A DF /r", Aeskeygenassist, {Vx, Wx, Ib}},
    {"66 0F 3A CE /r", Gf2p8affineqb, {Vx, Wx, Ib}}, {"66 0F 3A CF /r", Gf2p8affineinvqb, {Vx, Wx, Ib}},
};

// Malformed patterns are caught only when tables() first builds the tables at run time, not at
// compile time. The first decode then prints the pattern and aborts the process.
[[noreturn]] void table_error(const char* pattern, const char* what) {
    std::fprintf(stderr, "x86 table: %s in \"%s\"\n", what, pattern);
    std::abort();
}

// Reads exactly two uppercase hex digits; any other length or a lowercase or non-hex character
// gives -1. Example: "C3" gives 12*16 + 3 = 195.
int hex_byte(const char* s, size_t n) {
    // Callers pass the word's length, so a three-character opcode word gives -1, which push_byte
    // turns into "bad opcode". For "40+r", parse passes only the first two characters.
    if (n != 2) return -1;
    int v = 0;
    for (size_t i = 0; i < 2; ++i) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// One Def's reading before the "+r" expansion; build copies entry, modrm and anymod into each of
// the opcode_count items it makes.
struct Parsed {
    Entry entry;
    Map map;
    // The slot's opcode byte. For 3DNow! this is the suffix byte, not the second 0F.
    uint8_t first_opcode;
    uint8_t opcode_count;  // 1, or 8 for "+r"
    // Set by "/r", "/n" and "mrm="; it becomes the slot-wide rule for whether a ModRM byte is
    // read.
    bool modrm;
    // Like modrm, stored per slot, so every entry of that opcode must agree on it.
    bool anymod;
};

// Splits the pattern at spaces and reads each word in turn. The word kinds are described at the
// top of the file.
Parsed parse(const Def& d) {
    Parsed p{};
    Entry& e = p.entry;
    e.mnemonic = d.mnemonic;
    // Start from the least specific entry: any prefix selector, all eight ModRM.reg values, either
    // mod class, any rm, and no fixed operand or address size. The words below then narrow it, and
    // each narrowing adds to the score.
    e.sel = Sel::Any;
    // A bitmask of accepted ModRM.reg values, one bit per value; 0xFF takes all eight.
    e.reg_mask = 0xFF;
    // 0 accepts both forms, 1 needs memory (mod != 3), 2 needs register (mod == 3), as set by
    // "mem", "reg", "rm=" and "mrm=".
    e.mod = 0;
    e.rm = -1;
    e.ops = d.ops;
    e.flags = d.flags;
    p.map = Map1;
    // At most four bytes: two map escapes, the opcode, and for 3DNow! the appended suffix. A fifth
    // byte aborts through push_byte.
    int bytes[4] = {};
    size_t nbytes = 0;
    bool plus_r = false;
    int suffix = -1;
    int fixed_modrm = -1;
    const char* s = d.pattern;
    bool first = true;
    // Aborts both on an unreadable word (hex_byte gave -1) and on a fifth byte, so any unknown
    // word in a pattern ends the build.
    auto push_byte = [&](int b) {
        if (b < 0 || nbytes == std::size(bytes)) table_error(d.pattern, "bad opcode");
        bytes[nbytes++] = b;
    };
    while (*s) {
        while (*s == ' ') ++s;
        if (!*s) break;
        const char* w = s;
        while (*s && *s != ' ') ++s;
        size_t n = static_cast<size_t>(s - w);
        std::string_view word(w, n);
        // The selectors are recognised only as the first word, so "66" after the first word is an
        // opcode byte. For example, in "NP 0F 66 /r" the 66 is PCMPGTD's opcode.
        if (first && word == "NP") e.sel = Sel::NP;
        else if (first && word == "66") e.sel = Sel::P66;
        else if (first && word == "F2") e.sel = Sel::F2;
        else if (first && word == "F3") e.sel = Sel::F3;
        else if (first && word == "N6") e.sel = Sel::N6;
        else if (word == "/r") p.modrm = true;
        else if (n == 2 && word[0] == '/' && word[1] >= '0' && word[1] <= '7') {
            // "/n" both demands a ModRM byte and narrows ModRM.reg to the single value n. For
            // example, "/5" gives the mask 1 << 5 = 0x20.
            p.modrm = true;
            e.reg_mask = static_cast<uint8_t>(1u << (word[1] - '0'));
        } else if (word == "mem") e.mod = 1;
        else if (word == "reg") e.mod = 2;
        else if (word == "anymod") p.anymod = true;
        else if (word.starts_with("rm=")) { e.rm = static_cast<int8_t>(word[3] - '0'); e.mod = 2; }
        else if (word.starts_with("mrm=")) { fixed_modrm = hex_byte(w + 4, n - 4); p.modrm = true; }
        else if (word.starts_with("sfx=")) suffix = hex_byte(w + 4, n - 4);
        else if (word == "o16") e.osize = 2;
        else if (word == "o32") e.osize = 4;
        else if (word == "a16") e.asize = 2;
        else if (word == "a32") e.asize = 4;
        else if (n == 4 && word.ends_with("+r")) { push_byte(hex_byte(w, 2)); plus_r = true; }
        else push_byte(hex_byte(w, n));
        // Cleared after every word, including opcode bytes, so only the leading word can select a
        // prefix.
        first = false;
    }
    // A fixed ModRM byte is split into its fields. Example: "mrm=F8" gives mod F8 >> 6 = 3
    // (register), reg (F8 >> 3) & 7 = 7, and rm F8 & 7 = 0. This makes XABORT (C6, reg 7, rm 0)
    // distinct from MOV "C6 /0", whose mask admits only reg 0.
    if (fixed_modrm >= 0) {
        // An entry records mod only as a memory or register class with one rm. A fixed memory-form
        // byte would bring a SIB byte or displacement this layout cannot express, so only mod 3 is
        // accepted.
        if ((fixed_modrm >> 6) != 3) table_error(d.pattern, "fixed ModRM must be a register form");
        e.mod = 2;
        e.reg_mask = static_cast<uint8_t>(1u << ((fixed_modrm >> 3) & 7));
        e.rm = static_cast<int8_t>(fixed_modrm & 7);
    }
    // at becomes the index of the opcode byte in bytes: 0 for the one-byte map, 1 after 0F, and 2
    // after 0F 38, 0F 3A or 0F 0F.
    size_t at = 0;
    // A lone byte 0F, with nothing after it, would stay in Map1 and be taken as its opcode.
    if (nbytes >= 2 && bytes[0] == 0x0F) {
        at = 1;
        p.map = Map0F;
        // The nbytes >= 3 check means a two-word "0F 38" would be opcode 38 of the 0F map rather
        // than an empty 0F 38 entry.
        if (nbytes >= 3 && bytes[1] == 0x38) { p.map = Map0F38; at = 2; }
        else if (nbytes >= 3 && bytes[1] == 0x3A) { p.map = Map0F3A; at = 2; }
        else if (bytes[1] == 0x0F) {
            // A 3DNow! instruction is told apart only by its trailing suffix byte, so an "0F 0F"
            // entry without "sfx=" cannot be placed and aborts.
            if (suffix < 0) table_error(d.pattern, "3DNow! entry without suffix");
            p.map = Map3DNow;
            // The suffix becomes the opcode byte of Map3DNow. For example, "0F 0F /r sfx=0C" gives
            // bytes 0F 0F 0C, at = 2 and first_opcode 0x0C.
            push_byte(suffix);
            at = 2;
        }
    }
    // Exactly one opcode byte must follow the escapes. For example, "0F 38 00" passes with nbytes
    // 3 and at 2, while "0F 38" alone would have failed if it had not been read as Map0F.
    if (nbytes != at + 1) table_error(d.pattern, "opcode length");
    // With plus_r, this is the first of eight consecutive opcodes that build expands.
    p.first_opcode = static_cast<uint8_t>(bytes[at]);
    p.opcode_count = plus_r ? 8 : 1;
    // Score: the more specific entry is tried first.
    int score = 0;
    // Each weight exceeds the sum of all lower ones (32 > 16+8+4+2), so a fixed rm beats any mix
    // of the others. Example for 0F 1E: "F3 0F 1E mrm=FB" scores 32+16+8+4 = 60, "F3 0F 1E /1 reg"
    // scores 16+8+4 = 28, and "0F 1E /r" scores 0, so ENDBR32 is tried before RDSSPD, and NOP
    // comes last.
    if (e.rm >= 0) score += 32;
    if (e.reg_mask != 0xFF) score += 16;
    if (e.mod) score += 8;
    if (e.sel != Sel::Any) score += 4;
    if (e.osize || e.asize) score += 2;
    e.score = static_cast<uint8_t>(score);
    return p;
}

// Number of entries: a "+r" definition stands for eight opcodes.
constexpr size_t count_entries() {
    // Runs at compile time to size the static arrays. It must agree with parse, which sets
    // opcode_count to 8 only for a four-character word ending in "+r". The two counts must match
    // because build writes one item per expanded opcode into an array of this size.
    size_t n = 0;
    for (const Def& d : kDefs) {
        bool plus_r = false;
        for (const char* p = d.pattern; *p; ++p)
            if (p[0] == '+' && p[1] == 'r') plus_r = true;
        n += plus_r ? 8 : 1;
    }
    return n;
}
// Each "+r" pattern adds seven entries beyond its Def; kDefs holds eight such patterns (40, 48,
// 50, 58, 90, B0, B8 and 0F C8).
constexpr size_t kEntryCount = count_entries();

// The tables live in static storage and are built without the heap, so the first decode may
// happen anywhere (also in a fault handler).
struct Item {
    // Sort keys: map and opcode group items into slots, and entry.score orders them within a slot.
    Map map;
    uint8_t opcode;
    // Expansion index of the item, used as the last sort key because std::sort does not keep equal
    // elements in their input order.
    uint16_t order;
    bool modrm;
    bool anymod;
    Entry entry;
};

// t.entries is a span into entries, so a Built must stay where it is once built; tables() keeps
// its only instance in a function-local static.
struct Built {
    Tables t;
    std::array<Entry, kEntryCount> entries;
};

void build(Built& b) {
    // Static, so the array of kEntryCount items does not sit on the stack of whichever thread
    // triggers the first decode. It is filled only once, because tables() calls build once.
    static std::array<Item, kEntryCount> items;
    size_t n = 0;
    for (const Def& d : kDefs) {
        // A bad Def aborts here, before any slot is written, so no partly filled table is ever
        // returned.
        Parsed p = parse(d);
        for (unsigned k = 0; k < p.opcode_count; ++k) {
            // Expands "+r": for example, "B8+r" gives opcodes B8..BF, each with a copy of the same
            // entry, and order keeps counting across all items.
            items[n] = {p.map, static_cast<uint8_t>(p.first_opcode + k), static_cast<uint16_t>(n), p.modrm, p.anymod,
                        p.entry};
            ++n;
        }
    }
    // Orders items by map and then opcode, so each slot's entries are contiguous. Within a slot, a
    // higher score comes first and then kDefs order, which is the try order described at kDefs.
    std::sort(items.begin(), items.begin() + static_cast<ptrdiff_t>(n), [](const Item& a, const Item& c) {
        if (a.map != c.map) return a.map < c.map;
        if (a.opcode != c.opcode) return a.opcode < c.opcode;
        if (a.entry.score != c.entry.score) return a.entry.score > c.entry.score;
        return a.order < c.order;
    });
    // Walks the sorted items once, giving each slot its first index and count in entries. The
    // slots are expected to start with count 0, which marks a slot not yet reached.
    for (size_t i = 0; i < n; ++i) {
        Slot& s = b.t.slots[items[i].map][items[i].opcode];
        // The first item of a slot sets the slot-wide ModRM rules that every later item of the
        // same opcode must match.
        if (s.count == 0) {
            s.first = static_cast<uint16_t>(i);
            s.modrm = items[i].modrm;
            s.anymod = items[i].anymod;
        } else if (s.modrm != items[i].modrm || s.anymod != items[i].anymod) {
            std::fprintf(stderr, "x86 table: map %d opcode %02x mixes ModRM forms\n", items[i].map, items[i].opcode);
            std::abort();
        }
        ++s.count;
        // Entries are stored in sorted order, so a slot's run runs from entries[first] to
        // entries[first + count - 1].
        b.entries[i] = items[i].entry;
    }
    // n equals kEntryCount here, because count_entries and the expansion above count the same "+r"
    // patterns.
    b.t.entries = std::span<const Entry>(b.entries.data(), n);
}

}  // namespace

// Builds the tables on the first call and returns the same object after that. The function-local
// statics are initialised once even if several threads make the first call together.
const Tables& tables() {
    static Built built;
    // The comma expression runs build(built) during the initialisation of ready, so building
    // happens exactly once, after built exists and before any caller gets the reference.
    static const bool ready = (build(built), true);
    (void)ready;
    return built.t;
}

}  // namespace qv::x86::detail
