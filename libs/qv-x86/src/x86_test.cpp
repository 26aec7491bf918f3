/*
 * Checks the 32-bit x86 decoder in two ways: against objdump's Intel-syntax listings of system
 * libraries and assembled coverage files, and against hand-written byte strings whose decoded
 * fields are known. For the listings, test::section gives the file offset of .text and
 * parse_listing gives each instruction's address, length and text. compare_listing decodes at most
 * 15 bytes at each listed address and sorts the outcome into a Tally: refusals (VEX-like or not),
 * length mismatches, FWAIT pairs that objdump joins, and per-class text matches. check_binary and
 * the assembled test then hold those counts to their limits.
 */
#include "x86.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "x86_test_support.hpp"

namespace qv::x86 {
namespace {

using test::have_objdump;
using test::hex;
using test::must_decode;

// ---- objdump as the judge over whole binaries ----

enum Class { Integer = 0, X87 = 1, Simd = 2 };
// Indexed by Class, so the order must follow the enum.
constexpr const char* kClassNames[] = {"integer", "x87", "MMX/SSE"};

// x87 is tested first, then any MMX or XMM register operand makes the instruction SIMD; an SSE
// instruction with no register operand, such as one taking memory only, falls through to Integer.
Class classify(const Instruction& d) {
    uint8_t op = d.bytes[d.opcode_offset];
    // A lone FWAIT of length 1 counts as integer; a 9B spanning more bytes, as in the waiting
    // control forms such as "9b d9 7d fc", counts as x87.
    if ((op >= 0xD8 && op <= 0xDF) || (op == 0x9B && d.length > 1)) return X87;
    for (unsigned i = 0; i < d.operand_count; ++i) {
        Register r = d.operands[i].reg;
        if (d.operands[i].kind == OperandKind::Register &&
            ((r >= Register::MM0 && r <= Register::MM7) || (r >= Register::XMM0 && r <= Register::XMM7)))
            return Simd;
    }
    return Integer;
}

// VEX (C4/C5), EVEX (62) and XOP (8F) encodings, which the decoder refuses by design.
bool vex_like(std::span<const uint8_t> b) {
    // Skips the legacy prefixes (operand size, address size, LOCK, F2, F3 and the six segment
    // overrides) to reach the opcode byte.
    size_t i = 0;
    while (i < b.size() && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0xF0 || b[i] == 0xF2 || b[i] == 0xF3 ||
                            b[i] == 0x26 || b[i] == 0x2E || b[i] == 0x36 || b[i] == 0x3E || b[i] == 0x64 || b[i] == 0x65))
        ++i;
    // The check needs the byte after the opcode; with fewer bytes the input cannot be VEX-like.
    if (i + 1 >= b.size()) return false;
    // In 32-bit code C4, C5 and 62 are LES, LDS and BOUND when the next byte is a memory ModRM, so
    // only mod = 3 marks VEX or EVEX: "c5 f8" gives f8 >> 6 = 3 (VEX), "c5 00" gives 0 (LDS).
    if (b[i] == 0xC4 || b[i] == 0xC5 || b[i] == 0x62) return (b[i + 1] >> 6) == 3;
    // 8F with ModRM.reg 0 is POP r/m; any other reg value marks XOP. For "8f e8": (0xE8 >> 3) & 7
    // = 5, so XOP.
    if (b[i] == 0x8F) return ((b[i + 1] >> 3) & 7) != 0;
    return false;
}

// listed counts every entry objdump printed, even those a stride skips; checked counts only the
// decode attempts. by_class and ok_by_class are indexed by Class and only count instructions whose
// length agreed.
struct Tally {
    size_t listed = 0;
    size_t checked = 0;
    size_t refused_vex = 0;
    size_t fwait_joined = 0;
    size_t length_mismatch = 0;
    size_t refused_other = 0;
    size_t by_class[3] = {};
    size_t ok_by_class[3] = {};
    std::vector<std::string> failures;

    // Keeps only the first 20 messages so the report stays short; the counters still count every
    // failure.
    void fail(std::string s) {
        if (failures.size() < 20) failures.push_back(std::move(s));
    }
    std::string summary() const {
        std::string s = fmt::format("{} of {} listed instructions checked; lengths: {} differ, {} VEX/EVEX refused, "
                                    "{} others refused, {} FWAIT joined by objdump; text:",
                                    checked, listed, length_mismatch, refused_vex, refused_other, fwait_joined);
        // An empty class reports 100%; 3 matches out of 4 print as 75.000%.
        for (int c = 0; c < 3; ++c)
            s += fmt::format(" {} {}/{} ({:.3f}%)", kClassNames[c], ok_by_class[c], by_class[c],
                             by_class[c] ? 100.0 * static_cast<double>(ok_by_class[c]) / static_cast<double>(by_class[c]) : 100.0);
        for (const auto& f : failures) s += "\n  " + f;
        return s;
    }
};

// Each byte is followed by a space, so the string ends with one.
std::string hex_of(std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x} ", x);
    return s;
}

// Decodes at every address objdump lists (every `stride`-th one) and compares.
void compare_listing(std::span<const uint8_t> file, const test::Section& sec, const std::vector<test::Listed>& listing,
                     size_t stride, Tally& t) {
    t.listed += listing.size();
    // The stride steps through listing entries, not through bytes: stride 3 checks entries 0, 3, 6
    // and so on.
    for (size_t k = 0; k < listing.size(); k += stride) {
        const test::Listed& l = listing[k];
        // The lower bound is tested first, so the unsigned subtraction in the second test cannot
        // wrap.
        if (l.address < sec.address || l.address - sec.address >= sec.size) continue;
        // Maps a virtual address to a file offset: address 0x1234 in a section at address 0x1000
        // and offset 0x800 lies at file offset 0xA34.
        const size_t off = l.address - sec.address + sec.offset;
        if (off >= file.size()) continue;
        // 15 bytes is the longest x86 instruction; near the end of the file the window shrinks to
        // what remains.
        auto code = file.subspan(off, std::min<size_t>(15, file.size() - off));
        ++t.checked;
        auto d = decode(code, l.address);
        // Refused VEX, EVEX and XOP encodings are counted but not reported; any other refusal is a
        // failure.
        if (!d) {
            if (vex_like(code)) {
                ++t.refused_vex;
            } else {
                ++t.refused_other;
                t.fail(fmt::format("refused at {:#x}: {}| objdump: {}", l.address, hex_of(code), l.text));
            }
            continue;
        }
        if (d->length != l.length) {
            // objdump joins FWAIT with the x87 instruction after it; the decoder keeps them apart.
            if (d->mnemonic == Mnemonic::Fwait && l.length > 1) {
                // Decodes the bytes after the one-byte FWAIT at the next address. The pair counts
                // as joined only when that instruction plus the FWAIT byte fills objdump's length
                // and its text equals objdump's text.
                auto next = decode(code.subspan(1), l.address + 1);
                if (next && next->length + 1u == l.length && test::text_of(*next) == l.text) {
                    ++t.fwait_joined;
                    continue;
                }
            }
            ++t.length_mismatch;
            t.fail(fmt::format("length at {:#x}: {} vs objdump {} ({} | {})", l.address, d->length, l.length,
                               test::text_of(*d), l.text));
            continue;
        }
        // The class is counted only after the lengths agree, so by_class totals exclude refused
        // and mismatched entries.
        Class c = classify(*d);
        ++t.by_class[c];
        std::string mine = test::text_of(*d);
        if (mine == l.text) ++t.ok_by_class[c];
        else t.fail(fmt::format("text at {:#x}: \"{}\" vs objdump \"{}\"", l.address, mine, l.text));
    }
}

// Every listed instruction is checked; QV_X86_STRIDE=n checks every n-th one only.
size_t default_stride() {
    // strtoul returns 0 for text that is not a number, so "abc", like "0", falls back to a stride
    // of 1.
    const char* s = std::getenv("QV_X86_STRIDE");
    size_t n = s ? std::strtoul(s, nullptr, 10) : 1;
    return n ? n : 1;
}

// Fails the test on any length mismatch, on any non-VEX refusal or on any text mismatch in any
// class; VEX refusals and FWAIT joins are only reported.
void check_binary(const std::filesystem::path& path, size_t stride) {
    auto sec = test::section(path, ".text");
    ASSERT_TRUE(sec) << "no .text in " << path;
    // --insn-width=16 lets objdump print up to 16 bytes on one line, so an instruction of up to 15
    // bytes is not wrapped onto continuation lines.
    auto out = test::objdump_cached("-d -M intel --insn-width=16 -j .text", path);
    auto listing = test::parse_listing(out);
    // Fewer than 10000 entries means the listing was not parsed or the wrong section was read.
    ASSERT_GT(listing.size(), 10000u) << path;
    auto file = qv::testing::read_file(path);
    Tally t;
    compare_listing(file, *sec, listing, stride, t);
    // The summary is both printed and recorded as a test property, so the counts show up even when
    // the test passes.
    std::printf("%s: %s\n", path.string().c_str(), t.summary().c_str());
    ::testing::Test::RecordProperty("summary", t.summary());
    EXPECT_EQ(t.length_mismatch, 0u) << t.summary();
    EXPECT_EQ(t.refused_other, 0u) << t.summary();
    EXPECT_EQ(t.ok_by_class[Integer], t.by_class[Integer]) << t.summary();
    // x87 and SSE text: reported, and held to the same standard while it holds.
    EXPECT_EQ(t.ok_by_class[X87], t.by_class[X87]) << t.summary();
    EXPECT_EQ(t.ok_by_class[Simd], t.by_class[Simd]) << t.summary();
}

// Each library test tries its candidate paths in order and fails, rather than skipping, when no
// 32-bit copy or no objdump is present.
TEST(X86Objdump, LibcTextDecodesAsObjdumpSeesIt) {
    auto libc = test::first_existing({"/usr/lib32/libc.so.6", "/lib/i386-linux-gnu/libc.so.6"});
    ASSERT_TRUE(libc) << "no 32-bit libc: run scripts/setup (g++-multilib)";
    ASSERT_TRUE(have_objdump()) << "objdump is not installed: run scripts/setup";
    check_binary(*libc, default_stride());
}

TEST(X86Objdump, LibstdcxxTextDecodesAsObjdumpSeesIt) {
    auto lib = test::first_existing({"/usr/lib32/libstdc++.so.6", "/usr/lib/i386-linux-gnu/libstdc++.so.6"});
    ASSERT_TRUE(lib) << "no 32-bit libstdc++: run scripts/setup (g++-multilib)";
    ASSERT_TRUE(have_objdump()) << "objdump is not installed: run scripts/setup";
    check_binary(*lib, default_stride());
}

TEST(X86Objdump, LibmTextDecodesAsObjdumpSeesIt) {
    // libm holds FMA code (VEX, refused) and FWAIT before x87 instructions.
    auto lib = test::first_existing({"/usr/lib32/libm.so.6", "/lib/i386-linux-gnu/libm.so.6"});
    ASSERT_TRUE(lib) << "no 32-bit libm: run scripts/setup (g++-multilib)";
    ASSERT_TRUE(have_objdump()) << "objdump is not installed: run scripts/setup";
    check_binary(*lib, default_stride());
}

// Assembled coverage files: every x87 form, MMX, SSE to SSE4.2 and later additions, segment
// prefixes, 16-bit addressing, operand-size prefixes, string, system and branch instructions.
class X86Assembled : public ::testing::TestWithParam<const char*> {};

// Unlike the library tests, every entry is checked (stride 1) and any refusal, VEX included, any
// FWAIT join and any length or text mismatch fails, so the coverage files may hold only encodings
// the decoder is meant to accept.
TEST_P(X86Assembled, EveryInstructionMatchesObjdump) {
    ASSERT_TRUE(have_objdump()) << "objdump is not installed: run scripts/setup";
    // missing_tool yields a message only when the assembler is absent.
    if (const auto missing = qv::testing::missing_tool("as")) FAIL() << *missing;
    // The .s sources are found under the directory named by QV_TEST_SOURCE_DIR, which must be set.
    const char* root = std::getenv("QV_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    // For the parameter "x87" this names libs/qv-x86/testdata/x87.s under that root.
    auto source = std::filesystem::path(root) / "libs/qv-x86/testdata" / (std::string(GetParam()) + ".s");
    qv::testing::TempDir dir;
    auto object = dir / "code.o";
    // --32 assembles 32-bit code; 2>&1 folds the assembler's errors into the output shown when the
    // exit status is not 0.
    auto as = qv::testing::run(fmt::format("as --32 -o {} {} 2>&1", qv::testing::shell_quote(object.string()),
                                           qv::testing::shell_quote(source.string())));
    ASSERT_EQ(as.status, 0) << as.output;
    auto sec = test::section(object, ".text");
    ASSERT_TRUE(sec);
    auto listing = test::parse_listing(
        qv::testing::run("objdump -d -M intel --insn-width=16 -j .text " + qv::testing::shell_quote(object.string())).output);
    ASSERT_GT(listing.size(), 100u);
    auto file = qv::testing::read_file(object);
    Tally t;
    compare_listing(file, *sec, listing, 1, t);
    // Every listed address must lie inside the section and the file, since entries outside them
    // are skipped uncounted.
    EXPECT_EQ(t.checked, listing.size());
    EXPECT_EQ(t.length_mismatch + t.refused_vex + t.refused_other + t.fwait_joined, 0u) << t.summary();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(t.ok_by_class[c], t.by_class[c]) << t.summary();
}

// Each value names one coverage file in testdata.
INSTANTIATE_TEST_SUITE_P(Files, X86Assembled, ::testing::Values("x87", "simd", "integer"));

// ---- the decoded record ----

TEST(X86Decode, TextAsObjdumpWritesIt) {
    // All cases decode at address 0x1000, so relative targets in the expected text follow from it:
    // "e9 2f 02 00 00" is 5 bytes, and 0x1005 + 0x22F = 0x1234; "3e 74 00" is 3 bytes, giving
    // 0x1003.
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {"8b 44 8b 10", "mov    eax,DWORD PTR [ebx+ecx*4+0x10]"},
        {"f3 a5", "rep movs DWORD PTR es:[edi],DWORD PTR ds:[esi]"},
        {"ec", "in     al,dx"},
        {"e9 2f 02 00 00", "jmp    0x1234"},
        {"64 a1 30 00 00 00", "mov    eax,fs:0x30"},
        {"67 8b 40 fe", "mov    eax,DWORD PTR [bx+si-0x2]"},
        {"8d 74 26 00", "lea    esi,[esi+eiz*1+0x0]"},
        {"66 2e 0f 1f 84 00 00 00 00 00", "nop    WORD PTR cs:[eax+eax*1+0x0]"},
        {"3e 74 00", "ds je  0x1003"},
        {"9b d9 7d fc", "fstcw  WORD PTR [ebp-0x4]"},
        {"0f c2 c1 01", "cmpltps xmm0,xmm1"},
        {"d8 c1", "fadd   st,st(1)"},
        {"ea 78 56 34 12 34 12", "jmp    0x1234:0x12345678"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(must_decode(c.bytes, 0x1000)), c.text) << c.bytes;
}

TEST(X86Decode, OperandsOfEmulatedInstructions) {
    // IN with an 8-bit port keeps the port as a 1-byte immediate and the accumulator AL as
    // destination.
    Instruction in60 = must_decode("e4 60");
    EXPECT_EQ(in60.mnemonic, Mnemonic::In);
    EXPECT_EQ(mnemonic_title(in60.mnemonic), "In");
    ASSERT_EQ(in60.operand_count, 2);
    EXPECT_EQ(in60.operands[0].reg, Register::AL);
    EXPECT_EQ(in60.operands[1].kind, OperandKind::Immediate);
    EXPECT_EQ(in60.operands[1].value, 0x60u);
    EXPECT_EQ(in60.operands[1].size, 1);

    // The operand-size prefix narrows the accumulator to AX while the port register stays DX.
    Instruction in_dx = must_decode("66 ed");
    EXPECT_EQ(in_dx.operands[0].reg, Register::AX);
    EXPECT_EQ(in_dx.operands[1].reg, Register::DX);

    Instruction out = must_decode("ef");
    EXPECT_EQ(out.mnemonic, Mnemonic::Out);
    EXPECT_EQ(out.operands[0].reg, Register::DX);
    EXPECT_EQ(out.operands[1].reg, Register::EAX);

    Instruction int21 = must_decode("cd 21");
    EXPECT_EQ(int21.mnemonic, Mnemonic::Int);
    EXPECT_EQ(int21.flow, FlowControl::Interrupt);
    EXPECT_EQ(int21.operands[0].value, 0x21u);
    // next_ip adds the length to the address: 0x1000 + 2 = 0x1002.
    EXPECT_EQ(int21.next_ip(), 0x1002u);

    EXPECT_EQ(mnemonic_title(must_decode("fa").mnemonic), "Cli");
    EXPECT_EQ(mnemonic_title(must_decode("fb").mnemonic), "Sti");
    EXPECT_EQ(mnemonic_title(must_decode("f4").mnemonic), "Hlt");
    EXPECT_EQ(mnemonic_name(must_decode("0f 01 d0").mnemonic), "xgetbv");

    // INS/OUTS: element size from the memory operand, REP from the prefix.
    Instruction insb = must_decode("f3 6c");
    EXPECT_EQ(insb.mnemonic, Mnemonic::Ins);
    EXPECT_TRUE(insb.rep);
    EXPECT_EQ(insb.memory_size, 1);
    EXPECT_TRUE(insb.operands[0].mem.string);
    EXPECT_EQ(insb.operands[0].mem.base, Register::EDI);
    EXPECT_EQ(insb.operands[0].mem.segment, Register::ES);
    // With 66 the string element shrinks from a doubleword to a word.
    EXPECT_EQ(must_decode("66 6d").memory_size, 2);
    Instruction outsd = must_decode("6f");
    EXPECT_FALSE(outsd.rep);
    EXPECT_EQ(outsd.memory_size, 4);
    EXPECT_EQ(outsd.operands[1].mem.base, Register::ESI);
    EXPECT_EQ(outsd.operands[1].mem.segment, Register::DS);
    // A segment override moves the OUTS source to ES; the ES destination of INS is fixed.
    EXPECT_EQ(must_decode("26 6e").operands[1].mem.segment, Register::ES);
    // 67 switches the string pointer from EDI to DI.
    EXPECT_EQ(must_decode("67 6c").operands[0].mem.base, Register::DI);

    // Segment-register loads and stores.
    Instruction mov_ds = must_decode("8e d8");
    EXPECT_EQ(mov_ds.operands[0].reg, Register::DS);
    EXPECT_EQ(mov_ds.operands[1].reg, Register::EAX);
    // The source register follows the operand size: EAX by default, AX with 66.
    EXPECT_EQ(must_decode("66 8e d8").operands[1].reg, Register::AX);
    Instruction mov_es_mem = must_decode("8e 03");
    EXPECT_EQ(mov_es_mem.operands[0].reg, Register::ES);
    // A segment-register load from memory reads a word even at 32-bit operand size.
    EXPECT_EQ(mov_es_mem.memory_size, 2);
    EXPECT_EQ(must_decode("8c e0").operands[1].reg, Register::FS);
    Instruction lds = must_decode("c5 30");
    EXPECT_EQ(lds.mnemonic, Mnemonic::Lds);
    // LDS reads a far pointer: a 4-byte offset plus a 2-byte selector, and 2 + 2 = 4 with 66.
    EXPECT_EQ(lds.memory_size, 6);
    EXPECT_EQ(must_decode("66 c5 30").memory_size, 4);
    EXPECT_EQ(must_decode("0f b2 26").mnemonic, Mnemonic::Lss);
    EXPECT_EQ(must_decode("0f b4 06").mnemonic, Mnemonic::Lfs);
    EXPECT_EQ(must_decode("0f b5 06").mnemonic, Mnemonic::Lgs);
    EXPECT_EQ(must_decode("c4 06").mnemonic, Mnemonic::Les);
}

TEST(X86Decode, MemoryOperands) {
    struct Case {
        const char* bytes;
        Register base, index;
        uint8_t scale;
        int32_t disp;
        uint8_t disp_size;
        Register segment;
        uint8_t address_size;
    };
    using R = Register;
    // "8b 45 fc" and "8b 04 24" show that an EBP or ESP base defaults to SS. "8b 04 85" has SIB
    // base 5 with mod 0, so there is no base and a 4-byte displacement. In 16-bit addressing, "06
    // 00 80" is an absolute 0x8000, while "83 00 80" sign-extends to -0x8000 beside BP+DI.
    const Case cases[] = {
        {"8b 44 8b 10", R::EBX, R::ECX, 4, 0x10, 1, R::DS, 4},
        {"8b 45 fc", R::EBP, R::None, 1, -4, 1, R::SS, 4},
        {"8b 04 24", R::ESP, R::None, 1, 0, 0, R::SS, 4},
        {"64 8b 03", R::EBX, R::None, 1, 0, 0, R::FS, 4},
        {"8b 05 78 56 34 12", R::None, R::None, 1, 0x12345678, 4, R::DS, 4},
        {"8b 04 85 00 10 00 00", R::None, R::EAX, 4, 0x1000, 4, R::DS, 4},
        {"36 8b 00", R::EAX, R::None, 1, 0, 0, R::SS, 4},
        {"67 8b 00", R::BX, R::SI, 1, 0, 0, R::DS, 2},
        {"67 8b 46 fe", R::BP, R::None, 1, -2, 1, R::SS, 2},
        {"67 8b 06 34 12", R::None, R::None, 1, 0x1234, 2, R::DS, 2},
        {"67 8b 06 00 80", R::None, R::None, 1, 0x8000, 2, R::DS, 2},
        {"67 8b 83 00 80", R::BP, R::DI, 1, -0x8000, 2, R::SS, 2},
        {"a1 00 10 00 30", R::None, R::None, 1, 0x30001000, 4, R::DS, 4},
    };
    for (const Case& c : cases) {
        Instruction d = must_decode(c.bytes);
        int m = d.memory_operand();
        ASSERT_GE(m, 0) << c.bytes;
        const MemoryOperand& mem = d.operands[m].mem;
        EXPECT_EQ(mem.base, c.base) << c.bytes;
        EXPECT_EQ(mem.index, c.index) << c.bytes;
        // Scale is compared only when there is an index, since it means nothing without one.
        if (c.index != R::None) {
            EXPECT_EQ(mem.scale, c.scale) << c.bytes;
        }
        EXPECT_EQ(mem.displacement, c.disp) << c.bytes;
        EXPECT_EQ(mem.displacement_size, c.disp_size) << c.bytes;
        EXPECT_EQ(mem.segment, c.segment) << c.bytes;
        EXPECT_EQ(effective_segment(d, mem), c.segment) << c.bytes;
        EXPECT_EQ(d.address_size, c.address_size) << c.bytes;
        EXPECT_EQ(d.addr16(), c.address_size == 2) << c.bytes;
        // Every case above is a 32-bit MOV, so the memory size is always 4.
        EXPECT_EQ(d.memory_size, 4) << c.bytes;
    }
    EXPECT_EQ(must_decode("8d 04 40").memory_size, 0);  // LEA computes an address only
    // These are FXSAVE (512 bytes), FNSAVE (108, or 94 with 66), FLD of a 10-byte real, MOVUPS
    // (16) and MOVSD (8).
    EXPECT_EQ(must_decode("0f ae 00").memory_size, 512);
    EXPECT_EQ(must_decode("dd 30").memory_size, 108);
    EXPECT_EQ(must_decode("66 dd 30").memory_size, 94);
    EXPECT_EQ(must_decode("db 28").memory_size, 10);
    EXPECT_EQ(must_decode("0f 10 00").memory_size, 16);
    EXPECT_EQ(must_decode("f2 0f 10 00").memory_size, 8);
}

TEST(X86Decode, FieldOffsetsForRelocation) {
    struct Case {
        const char* bytes;
        Field disp, imm, imm2, rel;
    };
    // Offsets count from the first byte: in "c7 83 ..." the opcode and ModRM take bytes 0 and 1,
    // so the disp32 starts at 2 and the imm32 at 6; in "83 44 24 08 01" the SIB byte pushes the
    // disp8 to 3 and the imm8 to 4.
    const Case cases[] = {
        {"a1 00 10 00 30", {1, 4}, {}, {}, {}},
        {"c7 83 00 10 00 30 78 56 34 12", {2, 4}, {6, 4}, {}, {}},
        {"80 b8 00 10 00 30 10", {2, 4}, {6, 1}, {}, {}},
        {"68 00 10 00 30", {}, {1, 4}, {}, {}},
        {"66 c7 05 00 10 00 30 34 12", {3, 4}, {7, 2}, {}, {}},
        {"64 8b 0d 00 10 00 30", {3, 4}, {}, {}, {}},
        {"83 44 24 08 01", {3, 1}, {4, 1}, {}, {}},
        {"e8 00 00 00 00", {}, {}, {}, {1, 4}},
        {"0f 85 00 00 00 00", {}, {}, {}, {2, 4}},
        {"eb 00", {}, {}, {}, {1, 1}},
        {"c8 10 00 01", {}, {1, 2}, {3, 1}, {}},
        {"ea 78 56 34 12 34 12", {}, {1, 4}, {5, 2}, {}},
        {"0f 0f c1 9e", {}, {3, 1}, {}, {}},
        {"66 0f 3a 0f 44 24 10 08", {6, 1}, {7, 1}, {}, {}},
    };
    // Fields match when the sizes match; the offset is compared only when the field exists, so an
    // absent field's offset may be anything.
    auto same = [](Field a, Field b) { return a.size == b.size && (a.size == 0 || a.offset == b.offset); };
    for (const Case& c : cases) {
        Instruction d = must_decode(c.bytes);
        EXPECT_TRUE(same(d.displacement, c.disp)) << c.bytes << " displacement at " << int(d.displacement.offset);
        EXPECT_TRUE(same(d.immediate, c.imm)) << c.bytes << " immediate at " << int(d.immediate.offset);
        EXPECT_TRUE(same(d.immediate2, c.imm2)) << c.bytes;
        EXPECT_TRUE(same(d.relative, c.rel)) << c.bytes;
    }
    // The 4-byte displacement field holds the link address the instruction names.
    Instruction d = must_decode("c7 83 00 10 00 30 78 56 34 12");
    uint32_t v = 0;
    // Rebuilds the little-endian displacement from the bytes at the reported offset.
    for (int i = 0; i < 4; ++i) v |= uint32_t{d.bytes[d.displacement.offset + i]} << (8 * i);
    EXPECT_EQ(v, 0x30001000u);
    EXPECT_EQ(d.operands[1].value, 0x12345678u);
}

TEST(X86Decode, BranchesAndFlowControl) {
    struct Case {
        const char* bytes;
        uint32_t ip;
        FlowControl flow;
        std::optional<uint32_t> target;
    };
    using F = FlowControl;
    // Targets are next_ip plus the displacement: "74 02" gives 0x1002 + 2 = 0x1004, "67 e3 00" is
    // 3 bytes long and gives 0x1003, and XBEGIN "c7 f8 ..." is 6 bytes long and gives 0x1006. For
    // "66 e9 fd ff": 0x12349 - 3 = 0x12346, and cut to 16 bits that is 0x2346.
    const Case cases[] = {
        {"55", 0x1000, F::Next, {}},
        {"8b ec", 0x1000, F::Next, {}},
        {"83 ec 08", 0x1000, F::Next, {}},
        {"e8 00 00 00 00", 0x1000, F::Call, 0x1005},
        {"e9 fb ff ff ff", 0x1000, F::UnconditionalBranch, 0x1000},
        {"eb fe", 0x1000, F::UnconditionalBranch, 0x1000},
        {"74 02", 0x1000, F::ConditionalBranch, 0x1004},
        {"0f 84 10 00 00 00", 0x1000, F::ConditionalBranch, 0x1016},
        {"e2 fe", 0x1000, F::ConditionalBranch, 0x1000},
        {"e3 00", 0x1000, F::ConditionalBranch, 0x1002},
        {"67 e3 00", 0x1000, F::ConditionalBranch, 0x1003},
        {"66 e9 fd ff", 0x12345, F::UnconditionalBranch, 0x2346},  // IP wraps to 16 bits
        {"ff d0", 0x1000, F::IndirectCall, {}},
        {"ff 20", 0x1000, F::IndirectBranch, {}},
        {"ff 2d 00 10 00 00", 0x1000, F::IndirectBranch, {}},
        {"9a 00 00 00 00 08 00", 0x1000, F::Call, {}},
        {"c3", 0x1000, F::Return, {}},
        {"cf", 0x1000, F::Return, {}},
        {"cc", 0x1000, F::Interrupt, {}},
        {"ce", 0x1000, F::Interrupt, {}},
        {"f1", 0x1000, F::Interrupt, {}},
        {"0f 0b", 0x1000, F::Exception, {}},
        {"c7 f8 00 00 00 00", 0x1000, F::Xbegin, 0x1006},
    };
    for (const Case& c : cases) {
        Instruction d = must_decode(c.bytes, c.ip);
        EXPECT_EQ(d.flow, c.flow) << c.bytes;
        EXPECT_EQ(d.branch_target(), c.target) << c.bytes;
        // A relative branch is exactly a case with a target; the direct far call 9A has none.
        EXPECT_EQ(d.is_relative_branch(), c.target.has_value()) << c.bytes;
    }
    EXPECT_TRUE(must_decode("ff 15 00 10 00 00").is_indirect());
    EXPECT_TRUE(must_decode("ff d0").is_call());
    EXPECT_TRUE(must_decode("c2 04 00").is_return());
}

TEST(X86Decode, StackPointerIncrements) {
    struct Case {
        const char* bytes;
        int32_t inc;
    };
    // Values follow the Stack rules: ENTER 16,0 gives -(4 + 0 + 16) = -20, and ENTER 16,2 gives
    // -(4 + 2*4 + 16) = -28. RETF 4 gives 2*4 + 4 = 12, IRET gives 3*4 = 12 (6 with 66), PUSHA
    // gives -8*4 = -32 and an indirect far call (ff 18) gives -8.
    const Case cases[] = {
        {"50", -4},  {"66 50", -2}, {"58", 4},   {"66 58", 2},  {"6a 01", -4}, {"66 6a 01", -2},
        {"68 00 00 00 00", -4},     {"ff 30", -4}, {"66 ff 30", -2}, {"8f 00", 4}, {"06", -4},
        {"66 06", -2},              {"07", 4},   {"66 07", 2},  {"0f a0", -4}, {"66 0f a0", -2}, {"0f a9", 4},
        {"9c", -4},  {"9d", 4},     {"66 9c", -2}, {"60", -32}, {"61", 32},    {"66 60", -16}, {"c9", 4},
        {"c8 10 00 00", -20},       {"c8 10 00 02", -28},      {"e8 00 00 00 00", -4}, {"ff d0", -4},
        {"9a 00 00 00 00 08 00", -8}, {"ff 18", -8}, {"c3", 4},  {"c2 04 00", 8}, {"cb", 8},      {"ca 04 00", 12},
        {"cf", 12},  {"66 cf", 6},  {"89 e5", 0}, {"83 ec 10", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(must_decode(c.bytes).stack_increment, c.inc) << c.bytes;
}

TEST(X86Decode, Prefixes) {
    Instruction rep = must_decode("f3 a5");
    EXPECT_TRUE(rep.rep);
    EXPECT_FALSE(rep.repne);
    EXPECT_EQ(rep.operand_size, 4);
    EXPECT_TRUE(must_decode("f2 ae").repne);
    Instruction movss = must_decode("f3 0f 10 c1");
    // F3 before 0F 10 selects MOVSS and is consumed, so rep stays false.
    EXPECT_FALSE(movss.rep);  // a mandatory prefix is no repeat prefix
    EXPECT_EQ(movss.mnemonic, Mnemonic::Movss);
    EXPECT_TRUE(must_decode("f0 01 08").lock);
    Instruction osize = must_decode("66 01 c8");
    EXPECT_TRUE(osize.operand_size_prefix);
    EXPECT_EQ(osize.operand_size, 2);
    EXPECT_EQ(osize.operands[0].reg, Register::AX);
    Instruction addpd = must_decode("66 0f 58 c1");
    EXPECT_TRUE(addpd.operand_size_prefix);
    // For ADDPD, 66 is a mandatory prefix: the prefix flag is set but the operand size stays 4.
    EXPECT_EQ(addpd.operand_size, 4);
    // With two segment overrides the last one counts.
    EXPECT_EQ(must_decode("2e 3e 8b 00").segment_prefix, Register::DS);  // the last override counts
    EXPECT_EQ(must_decode("3e 2e 8b 00").segment_prefix, Register::CS);
    Instruction notrack = must_decode("3e ff e0");
    EXPECT_TRUE(notrack.notrack);
    EXPECT_EQ(format(notrack), "notrack jmp eax");
    EXPECT_EQ(must_decode("8b 00").segment_prefix, Register::None);
    Instruction a16 = must_decode("67 a1 34 12");
    EXPECT_TRUE(a16.address_size_prefix);
    EXPECT_EQ(a16.operands[1].mem.displacement, 0x1234);
}

TEST(X86Decode, RefusesWhatIsNoKnownInstruction) {
    // The last case has six prefixes plus ten instruction bytes, 16 in all, one over the limit.
    const char* cases[] = {
        "",                              // nothing
        "0f",                            // cut short
        "e8 00 00",                      // cut short
        "66 66",                         // prefixes only
        "c5 f8 77",                      // VEX vzeroupper
        "c4 e2 79 18 00",                // VEX vbroadcastss
        "62 f1 7c 48 58 c1",             // EVEX vaddps
        "8f e8 78 c2 c0 01",             // XOP
        "d6",                            // undefined
        "0f 04",                         // undefined
        "ff ff",                         // FF /7
        "fe d0",                         // FE /2
        "8c f0",                         // segment register 6
        "8e c8",                         // MOV CS
        "8d c0",                         // LEA of a register
        "0f 0f c1 00",                   // unknown 3DNow! suffix
        "26 26 26 26 26 26 c7 80 00 00 00 00 00 00 00 00",  // 16 bytes
    };
    for (const char* c : cases) EXPECT_FALSE(decode(hex(c), 0)) << c;
    // The same opcodes with a memory ModRM are the legacy instructions.
    EXPECT_EQ(must_decode("c5 00").mnemonic, Mnemonic::Lds);
    EXPECT_EQ(must_decode("c4 00").mnemonic, Mnemonic::Les);
    EXPECT_EQ(must_decode("62 00").mnemonic, Mnemonic::Bound);
    // 15 bytes is the limit.
    EXPECT_EQ(must_decode("26 26 26 26 26 c7 80 00 00 00 00 00 00 00 00").length, 15);
}

TEST(X86Decode, LengthNeverExceedsTheInput) {
    auto bytes = hex("c7 80 00 00 00 00 11 22 33 44");
    // Every strict prefix of a 10-byte instruction must be refused, not decoded as something
    // shorter.
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode(std::span(bytes.data(), n), 0)) << n;
    EXPECT_EQ(decode(bytes, 0)->length, 10);
}

TEST(X86Decode, FwaitAndWaitingControlInstructions) {
    // 9B before an x87 control store joins into one waiting instruction such as FSTCW, but before
    // an ordinary x87 instruction (dd d8) it stays a separate 1-byte FWAIT.
    EXPECT_EQ(must_decode("9b d9 7d fc").mnemonic, Mnemonic::Fstcw);
    EXPECT_EQ(must_decode("9b df e0").mnemonic, Mnemonic::Fstsw);
    EXPECT_EQ(must_decode("9b db e3").mnemonic, Mnemonic::Finit);
    auto wait_then_fstp = hex("9b dd d8");
    auto d = decode(wait_then_fstp, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mnemonic, Mnemonic::Fwait);
    EXPECT_EQ(d->length, 1);
}

TEST(X86Decode, NamesRegistersAndUsedRegisters) {
    EXPECT_EQ(mnemonic_name(Mnemonic::Cvttsd2si), "cvttsd2si");
    EXPECT_EQ(mnemonic_title(Mnemonic::Cvttsd2si), "Cvttsd2si");
    EXPECT_EQ(mnemonic_name(Mnemonic::Int3), "int3");
    EXPECT_EQ(register_name(Register::ST3), "st(3)");
    EXPECT_EQ(register_size(Register::AH), 1u);
    EXPECT_EQ(full_register(Register::AH), Register::EAX);
    EXPECT_EQ(full_register(Register::DI), Register::EDI);
    EXPECT_EQ(gpr_number(Register::CH), 1);
    EXPECT_EQ(gpr(3, 2), Register::BX);
    EXPECT_EQ(segment_register(4), Register::FS);

    // Builds a mask with bit n set for each register number n given.
    auto bits = [](std::initializer_list<int> n) {
        uint8_t m = 0;
        for (int i : n) m |= static_cast<uint8_t>(1u << i);
        return m;
    };
    // EAX=0 ECX=1 EDX=2 EBX=3 ESP=4 EBP=5 ESI=6 EDI=7
    EXPECT_EQ(used_registers(must_decode("f3 a5")), bits({1, 6, 7}));
    EXPECT_EQ(used_registers(must_decode("a5")), bits({6, 7}));
    EXPECT_EQ(used_registers(must_decode("f7 e3")), bits({0, 2, 3}));
    EXPECT_EQ(used_registers(must_decode("8b 44 8b 10")), bits({0, 1, 3}));
    EXPECT_EQ(used_registers(must_decode("50")), bits({0, 4}));
    EXPECT_EQ(used_registers(must_decode("c9")), bits({4, 5}));
    EXPECT_EQ(used_registers(must_decode("0f a2")), bits({0, 1, 2, 3}));
    EXPECT_EQ(used_registers(must_decode("66 8b 0c 24")), bits({1, 4}));
    EXPECT_EQ(used_registers(must_decode("88 e0")), bits({0}));
}

}  // namespace
}  // namespace qv::x86
