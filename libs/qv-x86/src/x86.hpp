// x86 instructions in 32-bit mode: a table-driven decoder, an encoder for the instructions the
// runtime assembles (and for decoded instructions moved to a new address), and a formatter
// that writes Intel syntax the way `objdump -d -M intel` does.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::x86 {

// Every mnemonic the decoder knows. The lowercase of each name is objdump's spelling (the
// only exceptions are Fneni, Fndisi, Fnsetpm, Feni, Fdisi, Fsetpm and Frstpm, whose objdump
// texts carry a remark such as "fneni(8087 only)"). Mnemonics that differ by operand size in
// objdump's text are distinct (Pushf/Pushfw, Ret/Retw, Cwde/Cbw); the string instructions are
// one mnemonic each (Movs, Ins, ...) with the element size in Instruction::memory_size.
#define QV_X86_MNEMONICS(X) \
    X(Invalid) \
    X(Aaa) X(Aad) X(Aadd) X(Aam) X(Aand) X(Aas) X(Adc) X(Adcx) X(Add) X(Addpd) X(Addps) X(Addsd) \
    X(Addss) X(Addsubpd) X(Addsubps) X(Adox) X(Aesdec) X(Aesdeclast) X(Aesenc) X(Aesenclast) \
    X(Aesimc) X(Aeskeygenassist) X(And) X(Andnpd) X(Andnps) X(Andpd) X(Andps) X(Aor) X(Arpl) X(Axor) \
    X(Blendpd) X(Blendps) X(Blendvpd) X(Blendvps) X(Bndcl) X(Bndcn) X(Bndcu) X(Bndldx) X(Bndmk) \
    X(Bndmov) X(Bndstx) X(Bound) X(Bsf) X(Bsr) X(Bswap) X(Bt) X(Btc) X(Btr) X(Bts) X(Call) X(Callw) \
    X(Cbw) X(Cdq) X(Clac) X(Clc) X(Cld) X(Cldemote) X(Clflush) X(Clflushopt) X(Clgi) X(Cli) \
    X(Clrssbsy) X(Clts) X(Clwb) X(Clzero) X(Cmc) X(Cmova) X(Cmovae) X(Cmovb) X(Cmovbe) X(Cmove) \
    X(Cmovg) X(Cmovge) X(Cmovl) X(Cmovle) X(Cmovne) X(Cmovno) X(Cmovnp) X(Cmovns) X(Cmovo) X(Cmovp) \
    X(Cmovs) X(Cmp) X(Cmpeqpd) X(Cmpeqps) X(Cmpeqsd) X(Cmpeqss) X(Cmplepd) X(Cmpleps) X(Cmplesd) \
    X(Cmpless) X(Cmpltpd) X(Cmpltps) X(Cmpltsd) X(Cmpltss) X(Cmpneqpd) X(Cmpneqps) X(Cmpneqsd) \
    X(Cmpneqss) X(Cmpnlepd) X(Cmpnleps) X(Cmpnlesd) X(Cmpnless) X(Cmpnltpd) X(Cmpnltps) X(Cmpnltsd) \
    X(Cmpnltss) X(Cmpordpd) X(Cmpordps) X(Cmpordsd) X(Cmpordss) X(Cmppd) X(Cmpps) X(Cmps) X(Cmpsd) \
    X(Cmpss) X(Cmpunordpd) X(Cmpunordps) X(Cmpunordsd) X(Cmpunordss) X(Cmpxchg) X(Cmpxchg8b) \
    X(Comisd) X(Comiss) X(Cpuid) X(Crc32) X(Cvtdq2pd) X(Cvtdq2ps) X(Cvtpd2dq) X(Cvtpd2pi) \
    X(Cvtpd2ps) X(Cvtpi2pd) X(Cvtpi2ps) X(Cvtps2dq) X(Cvtps2pd) X(Cvtps2pi) X(Cvtsd2si) X(Cvtsd2ss) \
    X(Cvtsi2sd) X(Cvtsi2ss) X(Cvtss2sd) X(Cvtss2si) X(Cvttpd2dq) X(Cvttpd2pi) X(Cvttps2dq) \
    X(Cvttps2pi) X(Cvttsd2si) X(Cvttss2si) X(Cwd) X(Cwde) X(Daa) X(Das) X(Dec) X(Div) X(Divpd) \
    X(Divps) X(Divsd) X(Divss) X(Dppd) X(Dpps) X(Emms) X(Encls) X(Enclu) X(Enclv) X(Endbr32) \
    X(Endbr64) X(Enqcmd) X(Enqcmds) X(Enter) X(Enterw) X(Extractps) X(Extrq) X(F2xm1) X(Fabs) \
    X(Fadd) X(Faddp) X(Fbld) X(Fbstp) X(Fchs) X(Fclex) X(Fcmovb) X(Fcmovbe) X(Fcmove) X(Fcmovnb) \
    X(Fcmovnbe) X(Fcmovne) X(Fcmovnu) X(Fcmovu) X(Fcom) X(Fcomi) X(Fcomip) X(Fcomp) X(Fcompp) \
    X(Fcos) X(Fdecstp) X(Fdisi) X(Fdiv) X(Fdivp) X(Fdivr) X(Fdivrp) X(Femms) X(Feni) X(Ffree) \
    X(Ffreep) X(Fiadd) X(Ficom) X(Ficomp) X(Fidiv) X(Fidivr) X(Fild) X(Fimul) X(Fincstp) X(Finit) \
    X(Fist) X(Fistp) X(Fisttp) X(Fisub) X(Fisubr) X(Fld) X(Fld1) X(Fldcw) X(Fldenv) X(Fldenvw) \
    X(Fldl2e) X(Fldl2t) X(Fldlg2) X(Fldln2) X(Fldpi) X(Fldz) X(Fmul) X(Fmulp) X(Fnclex) X(Fndisi) \
    X(Fneni) X(Fninit) X(Fnop) X(Fnsave) X(Fnsavew) X(Fnsetpm) X(Fnstcw) X(Fnstenv) X(Fnstenvw) \
    X(Fnstsw) X(Fpatan) X(Fprem) X(Fprem1) X(Fptan) X(Frndint) X(Frstor) X(Frstorw) X(Frstpm) \
    X(Fsave) X(Fsavew) X(Fscale) X(Fsetpm) X(Fsin) X(Fsincos) X(Fsqrt) X(Fst) X(Fstcw) X(Fstenv) \
    X(Fstenvw) X(Fstp) X(Fstsw) X(Fsub) X(Fsubp) X(Fsubr) X(Fsubrp) X(Ftst) X(Fucom) X(Fucomi) \
    X(Fucomip) X(Fucomp) X(Fucompp) X(Fwait) X(Fxam) X(Fxch) X(Fxrstor) X(Fxsave) X(Fxtract) \
    X(Fyl2x) X(Fyl2xp1) X(Getsec) X(Gf2p8affineinvqb) X(Gf2p8affineqb) X(Gf2p8mulb) X(Haddpd) \
    X(Haddps) X(Hlt) X(Hsubpd) X(Hsubps) X(Idiv) X(Imul) X(In) X(Inc) X(Incsspd) X(Ins) X(Insertps) \
    X(Insertq) X(Int) X(Int1) X(Int3) X(Into) X(Invd) X(Invept) X(Invlpg) X(Invlpga) X(Invlpgb) \
    X(Invpcid) X(Invvpid) X(Iret) X(Iretw) X(Ja) X(Jae) X(Jb) X(Jbe) X(Jcxz) X(Je) X(Jecxz) X(Jg) \
    X(Jge) X(Jl) X(Jle) X(Jmp) X(Jmpw) X(Jne) X(Jno) X(Jnp) X(Jns) X(Jo) X(Jp) X(Js) X(Lahf) X(Lar) \
    X(Lddqu) X(Ldmxcsr) X(Lds) X(Lea) X(Leave) X(Leavew) X(Les) X(Lfence) X(Lfs) X(Lgdtd) X(Lgdtw) \
    X(Lgs) X(Lidtd) X(Lidtw) X(Lldt) X(Lmsw) X(Lods) X(Loop) X(Loope) X(Loopne) X(Lsl) X(Lss) X(Ltr) \
    X(Lzcnt) X(Maskmovdqu) X(Maskmovq) X(Maxpd) X(Maxps) X(Maxsd) X(Maxss) X(Mcommit) X(Mfence) \
    X(Minpd) X(Minps) X(Minsd) X(Minss) X(Monitor) X(Monitorx) X(Mov) X(Movapd) X(Movaps) X(Movbe) \
    X(Movd) X(Movddup) X(Movdir64b) X(Movdiri) X(Movdq2q) X(Movdqa) X(Movdqu) X(Movhlps) X(Movhpd) \
    X(Movhps) X(Movlhps) X(Movlpd) X(Movlps) X(Movmskpd) X(Movmskps) X(Movntdq) X(Movntdqa) \
    X(Movnti) X(Movntpd) X(Movntps) X(Movntq) X(Movntsd) X(Movntss) X(Movq) X(Movq2dq) X(Movs) \
    X(Movsd) X(Movshdup) X(Movsldup) X(Movss) X(Movsx) X(Movupd) X(Movups) X(Movzx) X(Mpsadbw) \
    X(Mul) X(Mulpd) X(Mulps) X(Mulsd) X(Mulss) X(Mwait) X(Mwaitx) X(Neg) X(Nop) X(Not) X(Or) X(Orpd) \
    X(Orps) X(Out) X(Outs) X(Pabsb) X(Pabsd) X(Pabsw) X(Packssdw) X(Packsswb) X(Packusdw) \
    X(Packuswb) X(Paddb) X(Paddd) X(Paddq) X(Paddsb) X(Paddsw) X(Paddusb) X(Paddusw) X(Paddw) \
    X(Palignr) X(Pand) X(Pandn) X(Pause) X(Pavgb) X(Pavgusb) X(Pavgw) X(Pblendvb) X(Pblendw) \
    X(Pclmulhqhqdq) X(Pclmulhqlqdq) X(Pclmullqhqdq) X(Pclmullqlqdq) X(Pclmulqdq) X(Pcmpeqb) \
    X(Pcmpeqd) X(Pcmpeqq) X(Pcmpeqw) X(Pcmpestri) X(Pcmpestrm) X(Pcmpgtb) X(Pcmpgtd) X(Pcmpgtq) \
    X(Pcmpgtw) X(Pcmpistri) X(Pcmpistrm) X(Pconfig) X(Pextrb) X(Pextrd) X(Pextrw) X(Pf2id) X(Pf2iw) \
    X(Pfacc) X(Pfadd) X(Pfcmpeq) X(Pfcmpge) X(Pfcmpgt) X(Pfmax) X(Pfmin) X(Pfmul) X(Pfnacc) \
    X(Pfpnacc) X(Pfrcp) X(Pfrcpit1) X(Pfrcpit2) X(Pfrsqit1) X(Pfrsqrt) X(Pfsub) X(Pfsubr) X(Phaddd) \
    X(Phaddsw) X(Phaddw) X(Phminposuw) X(Phsubd) X(Phsubsw) X(Phsubw) X(Pi2fd) X(Pi2fw) X(Pinsrb) \
    X(Pinsrd) X(Pinsrw) X(Pmaddubsw) X(Pmaddwd) X(Pmaxsb) X(Pmaxsd) X(Pmaxsw) X(Pmaxub) X(Pmaxud) \
    X(Pmaxuw) X(Pminsb) X(Pminsd) X(Pminsw) X(Pminub) X(Pminud) X(Pminuw) X(Pmovmskb) X(Pmovsxbd) \
    X(Pmovsxbq) X(Pmovsxbw) X(Pmovsxdq) X(Pmovsxwd) X(Pmovsxwq) X(Pmovzxbd) X(Pmovzxbq) X(Pmovzxbw) \
    X(Pmovzxdq) X(Pmovzxwd) X(Pmovzxwq) X(Pmuldq) X(Pmulhrsw) X(Pmulhrw) X(Pmulhuw) X(Pmulhw) \
    X(Pmulld) X(Pmullw) X(Pmuludq) X(Pop) X(Popa) X(Popaw) X(Popcnt) X(Popf) X(Popfw) X(Popw) X(Por) \
    X(Prefetch) X(Prefetchnta) X(Prefetcht0) X(Prefetcht1) X(Prefetcht2) X(Prefetchw) X(Prefetchwt1) \
    X(Psadbw) X(Pshufb) X(Pshufd) X(Pshufhw) X(Pshuflw) X(Pshufw) X(Psignb) X(Psignd) X(Psignw) \
    X(Pslld) X(Pslldq) X(Psllq) X(Psllw) X(Psrad) X(Psraw) X(Psrld) X(Psrldq) X(Psrlq) X(Psrlw) \
    X(Psubb) X(Psubd) X(Psubq) X(Psubsb) X(Psubsw) X(Psubusb) X(Psubusw) X(Psubw) X(Pswapd) X(Ptest) \
    X(Ptwrite) X(Punpckhbw) X(Punpckhdq) X(Punpckhqdq) X(Punpckhwd) X(Punpcklbw) X(Punpckldq) \
    X(Punpcklqdq) X(Punpcklwd) X(Push) X(Pusha) X(Pushaw) X(Pushf) X(Pushfw) X(Pushw) X(Pvalidate) \
    X(Pxor) X(Rcl) X(Rcpps) X(Rcpss) X(Rcr) X(Rdmsr) X(Rdpid) X(Rdpkru) X(Rdpmc) X(Rdpru) X(Rdrand) \
    X(Rdseed) X(Rdsspd) X(Rdtsc) X(Rdtscp) X(Ret) X(Retf) X(Retfw) X(Retw) X(Rol) X(Ror) X(Roundpd) \
    X(Roundps) X(Roundsd) X(Roundss) X(Rsm) X(Rsqrtps) X(Rsqrtss) X(Rstorssp) X(Sahf) X(Sar) \
    X(Saveprevssp) X(Sbb) X(Scas) X(Serialize) X(Seta) X(Setae) X(Setb) X(Setbe) X(Sete) X(Setg) \
    X(Setge) X(Setl) X(Setle) X(Setne) X(Setno) X(Setnp) X(Setns) X(Seto) X(Setp) X(Sets) \
    X(Setssbsy) X(Sfence) X(Sgdtd) X(Sgdtw) X(Sha1msg1) X(Sha1msg2) X(Sha1nexte) X(Sha1rnds4) \
    X(Sha256msg1) X(Sha256msg2) X(Sha256rnds2) X(Shl) X(Shld) X(Shr) X(Shrd) X(Shufpd) X(Shufps) \
    X(Sidtd) X(Sidtw) X(Skinit) X(Sldt) X(Smsw) X(Sqrtpd) X(Sqrtps) X(Sqrtsd) X(Sqrtss) X(Stac) \
    X(Stc) X(Std) X(Stgi) X(Sti) X(Stmxcsr) X(Stos) X(Str) X(Sub) X(Subpd) X(Subps) X(Subsd) \
    X(Subss) X(Syscall) X(Sysenter) X(Sysexit) X(Sysret) X(Tdcall) X(Test) X(Tlbsync) X(Tpause) \
    X(Tzcnt) X(Ucomisd) X(Ucomiss) X(Ud0) X(Ud1) X(Ud2) X(Umonitor) X(Umwait) X(Unpckhpd) \
    X(Unpckhps) X(Unpcklpd) X(Unpcklps) X(Verr) X(Verw) X(Vmcall) X(Vmclear) X(Vmfunc) X(Vmgexit) \
    X(Vmlaunch) X(Vmload) X(Vmmcall) X(Vmptrld) X(Vmptrst) X(Vmread) X(Vmresume) X(Vmrun) X(Vmsave) \
    X(Vmwrite) X(Vmxoff) X(Vmxon) X(Wbinvd) X(Wbnoinvd) X(Wrmsr) X(Wrmsrns) X(Wrpkru) X(Wrssd) \
    X(Wrussd) X(Xabort) X(Xadd) X(Xbegin) X(Xbeginw) X(Xchg) X(Xend) X(Xgetbv) X(Xlat) X(Xor) \
    X(Xorpd) X(Xorps) X(Xresldtrk) X(Xrstor) X(Xrstors) X(Xsave) X(Xsavec) X(Xsaveopt) X(Xsaves) \
    X(Xsetbv) X(Xsusldtrk) X(Xtest)

enum class Mnemonic : uint16_t {
#define QV_X86_ENUM(n) n,
    QV_X86_MNEMONICS(QV_X86_ENUM)
#undef QV_X86_ENUM
};

// objdump's spelling ("movs", "fnstsw").
std::string_view mnemonic_name(Mnemonic m);
// The same with a capital first letter ("Movs", "Fnstsw").
std::string_view mnemonic_title(Mnemonic m);

enum class Register : uint8_t {
    None,
    AL, CL, DL, BL, AH, CH, DH, BH,
    AX, CX, DX, BX, SP, BP, SI, DI,
    EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI,
    ES, CS, SS, DS, FS, GS,
    ST0, ST1, ST2, ST3, ST4, ST5, ST6, ST7,
    MM0, MM1, MM2, MM3, MM4, MM5, MM6, MM7,
    XMM0, XMM1, XMM2, XMM3, XMM4, XMM5, XMM6, XMM7,
    CR0, CR1, CR2, CR3, CR4, CR5, CR6, CR7,
    DR0, DR1, DR2, DR3, DR4, DR5, DR6, DR7,
    TR0, TR1, TR2, TR3, TR4, TR5, TR6, TR7,
    BND0, BND1, BND2, BND3,
};

// Lowercase name as objdump writes it ("eax", "st(1)", "xmm0").
std::string_view register_name(Register r);
// Width in bytes (AL 1, AX 2, EAX 4, segment registers 2, ST 10, MM 8, XMM 16, CR/DR/TR 4, BND 8).
unsigned register_size(Register r);
// True for the 8-, 16- and 32-bit general registers.
bool is_gpr(Register r);
bool is_segment_register(Register r);
// Number 0..7 of the 32-bit register a general register belongs to (AL, AH, AX, EAX -> 0;
// CH -> 1), or -1.
int gpr_number(Register r);
// The 32-bit register a general register belongs to (AH -> EAX, DI -> EDI); others unchanged.
Register full_register(Register r);
// The general register of the given number (0..7) and width (1, 2 or 4); None otherwise.
Register gpr(unsigned number, unsigned width);
// Segment register of a segment index 0..5 (ES, CS, SS, DS, FS, GS).
Register segment_register(unsigned index);

enum class OperandKind : uint8_t {
    None,
    Register,
    Memory,
    Immediate,
    Branch,      // relative branch; Operand::value holds the target
    FarPointer,  // direct far pointer; Operand::selector and Operand::value (offset)
};

struct MemoryOperand {
    // The segment the access uses: the override in force, else the default (DS; SS with
    // EBP/ESP/BP as base; ES for string destinations). The encoder ignores it and writes
    // Instruction::segment_prefix instead.
    Register segment = Register::None;
    Register base = Register::None;
    Register index = Register::None;
    uint8_t scale = 1;  // 1, 2, 4 or 8
    int32_t displacement = 0;      // sign-extended from its field (a 16-bit absolute address: 0..0xFFFF)
    uint8_t displacement_size = 0; // bytes of the displacement field: 0, 1, 2 or 4
    bool sib = false;              // encoded with a SIB byte
    bool string = false;           // implicit operand of a string instruction or XLAT
};

// Formatting hint of an operand (size keyword of a memory operand, the literal 1 of a shift).
enum class OperandText : uint8_t {
    Plain,
    Byte, Word, Dword, Fword, Qword, Tbyte, Xmmword, Oword,  // "BYTE PTR" ... memory keywords
    LiteralOne,                                               // shift count written as "1"
    StackTop,                                                 // ST0 written as "st"
};

struct Operand {
    OperandKind kind = OperandKind::None;
    // Register, immediate or branch-target width, or memory size, in bytes (0 for memory
    // without a fixed size, such as the address of LEA or an XSAVE area).
    uint16_t size = 0;
    Register reg = Register::None;
    MemoryOperand mem;
    // Immediate (sign-extended to `size` where the encoding says so, masked to `size`),
    // branch target, or far-pointer offset.
    uint32_t value = 0;
    uint16_t selector = 0;  // far pointer
    OperandText text = OperandText::Plain;
};

enum class FlowControl : uint8_t {
    Next,
    UnconditionalBranch,  // JMP rel, JMP far
    ConditionalBranch,    // Jcc, LOOP*, JCXZ/JECXZ
    IndirectBranch,       // JMP r/m
    Call,                 // CALL rel, CALL far
    IndirectCall,         // CALL r/m
    Return,               // RET, RETF, IRET, SYSRET
    Interrupt,            // INT n, INT3, INT1, INTO, SYSCALL, SYSENTER, SYSEXIT
    Exception,            // UD0, UD1, UD2
    Xbegin,               // XBEGIN, XABORT, XEND
};

// Position of a field inside Instruction::bytes (size 0: absent).
struct Field {
    uint8_t offset = 0;
    uint8_t size = 0;
};

// How objdump shows a prefix byte (internal to the formatter).
enum class PrefixText : uint8_t {
    Hidden, Lock, Rep, Repz, Repnz, Bnd, Xacquire, Xrelease, Notrack, Data16, Addr16,
    Es, Cs, Ss, Ds, Fs, Gs,
};

struct Instruction {
    uint32_t ip = 0;
    uint8_t length = 0;
    Mnemonic mnemonic = Mnemonic::Invalid;
    FlowControl flow = FlowControl::Next;
    uint8_t operand_count = 0;
    std::array<Operand, 4> operands{};

    // Prefixes.
    Register segment_prefix = Register::None;  // the segment override in force (the last one)
    bool lock = false;
    bool rep = false;    // F3 present and not taken as a mandatory prefix
    bool repne = false;  // F2 present and not taken as a mandatory prefix
    bool operand_size_prefix = false;  // 66 present (also when it is a mandatory prefix)
    bool address_size_prefix = false;  // 67 present
    bool notrack = false;              // 3E on an indirect branch
    uint8_t operand_size = 4;          // 2 or 4
    uint8_t address_size = 4;          // 2 (16-bit addressing) or 4

    uint16_t memory_size = 0;     // size of the first memory operand in bytes (0: none or not fixed)
    int32_t stack_increment = 0;  // change of ESP by the instruction's pushes and pops
                                  // (LEAVE: after ESP := EBP; ENTER: the whole frame)
    uint8_t implicit_registers = 0;  // bit n: general register n (EAX=0 .. EDI=7) used implicitly

    Field displacement;  // the displacement field (ModRM or moffs)
    Field immediate;     // the first immediate field (also the 3DNow! suffix)
    Field immediate2;    // the second immediate field (ENTER, EXTRQ, INSERTQ; far pointer selector)
    Field relative;      // the rel8/rel16/rel32 field of a relative branch
    uint8_t opcode_offset = 0;  // first opcode byte (= number of prefix bytes)
    uint8_t modrm_offset = 0;   // offset of ModRM, 0 when there is none
    std::array<uint8_t, 15> bytes{};
    std::array<PrefixText, 14> prefix_text{};

    uint32_t next_ip() const { return ip + length; }
    bool addr16() const { return address_size == 2; }
    // A relative branch (JMP/CALL/Jcc/LOOP/JCXZ/XBEGIN rel): the target is the branch operand.
    bool is_relative_branch() const;
    std::optional<uint32_t> branch_target() const;
    bool is_call() const { return flow == FlowControl::Call || flow == FlowControl::IndirectCall; }
    bool is_return() const { return flow == FlowControl::Return; }
    bool is_indirect() const {
        return flow == FlowControl::IndirectBranch || flow == FlowControl::IndirectCall;
    }
    // Index of the first memory operand (explicit or string), or -1.
    int memory_operand() const;
    std::span<const uint8_t> code() const { return {bytes.data(), length}; }
};

// Decodes one instruction from the start of `code`, with `ip` as its address. Nothing when the
// bytes are no instruction this decoder knows: undefined opcodes, VEX/EVEX/XOP encodings,
// instructions longer than 15 bytes or than `code`. FWAIT followed by FNSTCW, FNSTSW, FNSTENV,
// FNSAVE, FNCLEX or FNINIT reads as the waiting form (FSTCW ...), one instruction; before any
// other instruction FWAIT is an instruction of its own. Decoding neither allocates nor locks
// (the tables are built in static storage on first use), so fault handlers may call it.
std::optional<Instruction> decode(std::span<const uint8_t> code, uint32_t ip);

// Intel syntax as `objdump -d -M intel` writes it ("mov    eax,DWORD PTR [ebx+ecx*4+0x10]").
std::string format(const Instruction& insn);

// The segment a memory operand uses: the override in force, else SS with BP/EBP/ESP as base,
// else DS (string destinations: always ES).
Register effective_segment(const Instruction& insn, const MemoryOperand& mem);

// Bit n set when the instruction uses general register n (EAX=0 .. EDI=7), widened to its
// 32-bit register: register operands, base and index registers, and implicit uses.
uint8_t used_registers(const Instruction& insn);

// ---- Encoder ----

// Encodes a decoded (possibly edited) instruction for address `ip`:
// - relative branches keep their target; a short JMP/Jcc whose target is out of reach becomes
//   the rel32 form; a 16-bit (66) relative branch becomes the 32-bit form; LOOP/JCXZ/JECXZ out
//   of reach are an error;
// - ModRM, SIB and displacement are rebuilt from the memory operand (a moffs form becomes the
//   ModRM form when the operand needs registers); the address size follows the memory operand's
//   registers, and an absolute address keeps 16-bit addressing only when the instruction had it
//   and the address fits 16 bits;
// - the segment-override prefix is written from segment_prefix;
// - everything else (prefixes, opcode, ModRM.reg, immediates) is copied.
// The result is checked by decoding it again.
std::expected<std::vector<uint8_t>, std::string> encode(const Instruction& insn, uint32_t ip);

struct Block {
    std::vector<uint8_t> code;
    std::vector<uint32_t> offsets;  // offset of each instruction in `code`
};

// Encodes a list of instructions one after another from `ip`. A relative branch whose target is
// the `ip` of an instruction of the list goes to that instruction's new place (so made-up
// addresses can label instructions); other targets stay where they are. LOOP/JCXZ/JECXZ whose
// target is out of reach become a short jump over a near jump.
std::expected<Block, std::string> encode_block(std::span<const Instruction> list, uint32_t ip);

// Constructors: each assembles one instruction at `ip` and returns it decoded.
namespace make {

// A memory operand [base + index*scale + displacement]; absolute when neither register is set.
MemoryOperand mem(Register base, Register index = Register::None, uint8_t scale = 1,
                  int32_t displacement = 0);
MemoryOperand absolute(uint32_t address);

enum class Alu : uint8_t { Add, Or, Adc, Sbb, And, Sub, Xor, Cmp };
enum class Shift : uint8_t { Rol, Ror, Rcl, Rcr, Shl, Shr, Sal, Sar };

using Result = std::expected<Instruction, std::string>;

Result jmp(uint32_t target, uint32_t ip = 0);   // E9 rel32
Result call(uint32_t target, uint32_t ip = 0);  // E8 rel32
Result jcc(Mnemonic condition, uint32_t target, uint32_t ip = 0);  // 0F 8x rel32 (Jo .. Jg)
Result jmp(Register target, uint32_t ip = 0);
Result call(Register target, uint32_t ip = 0);
Result jmp(const MemoryOperand& target, uint32_t ip = 0);   // DWORD PTR
Result call(const MemoryOperand& target, uint32_t ip = 0);  // DWORD PTR
Result push(uint32_t imm, uint32_t ip = 0);   // 68 imm32
Result push(Register r, uint32_t ip = 0);     // 32-bit general or segment register
Result push(const MemoryOperand& m, uint32_t ip = 0);  // DWORD PTR
Result pop(Register r, uint32_t ip = 0);      // 32-bit general or segment register (not CS)
Result pop(const MemoryOperand& m, uint32_t ip = 0);   // DWORD PTR
Result pushfd(uint32_t ip = 0);
Result popfd(uint32_t ip = 0);
Result pushad(uint32_t ip = 0);
Result popad(uint32_t ip = 0);
// MOV between general registers of one width, or between a segment register and a 16/32-bit
// general register.
Result mov(Register dst, Register src, uint32_t ip = 0);
// MOV of a general register (8, 16, 32 bits) or segment register from / to memory.
Result mov(Register dst, const MemoryOperand& src, uint32_t ip = 0);
Result mov(const MemoryOperand& dst, Register src, uint32_t ip = 0);
Result mov(Register dst, uint32_t imm, uint32_t ip = 0);
// MOV of an immediate to memory of `size` bytes (1, 2 or 4).
Result mov(const MemoryOperand& dst, uint32_t imm, unsigned size, uint32_t ip = 0);
Result lea(Register dst, const MemoryOperand& src, uint32_t ip = 0);
// MOVZX of a 16/32-bit register from an 8/16-bit register, or from memory of `size` bytes.
Result movzx(Register dst, Register src, uint32_t ip = 0);
Result movzx(Register dst, const MemoryOperand& src, unsigned size, uint32_t ip = 0);
Result alu(Alu op, Register dst, Register src, uint32_t ip = 0);
Result alu(Alu op, Register dst, const MemoryOperand& src, uint32_t ip = 0);
Result alu(Alu op, const MemoryOperand& dst, Register src, uint32_t ip = 0);
Result alu(Alu op, Register dst, uint32_t imm, uint32_t ip = 0);
Result alu(Alu op, const MemoryOperand& dst, uint32_t imm, unsigned size, uint32_t ip = 0);
Result shift(Shift op, Register dst, uint8_t count, uint32_t ip = 0);
Result ret(uint32_t ip = 0);
Result ret_imm(uint16_t pop_bytes, uint32_t ip = 0);  // C2 iw
Result int3(uint32_t ip = 0);
Result nop(uint32_t ip = 0);
// Any bytes, decoded at `ip` (an error when they are not exactly one instruction).
Result raw(std::span<const uint8_t> bytes, uint32_t ip = 0);

}  // namespace make

}  // namespace qv::x86
