/*
 * Tests that the make:: constructors, encode and encode_block produce bytes that both the
 * library's own decoder and objdump read as the intended instruction. Each test lays its encoded
 * pieces one after another in a Listing at the addresses they would occupy. It checks each piece
 * with the decoder as it goes, then disassembles the whole buffer once with objdump and compares
 * by address. The cases cover constructor output, forms the constructors must refuse, relative
 * branches moved far from their targets, replaced memory operands, byte-exact round trips, block
 * layout with internal labels, and a sweep over a 32-bit libc's .text moved by 0x10000000.
 */
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "x86.hpp"
#include "x86_test_support.hpp"

namespace qv::x86 {
namespace {

using test::hex;
using test::must_decode;

using R = Register;
using make::absolute;
using make::mem;

// Code placed one piece after another, each with the text objdump must show for it.
struct Listing {
    // Address of the first byte of code; here() and every expected address count from it.
    uint32_t base;
    std::vector<uint8_t> code;
    // One entry per add call, at the address where that piece starts; objdump lines at addresses
    // not listed here are never compared.
    std::vector<std::pair<uint32_t, std::string>> expected;  // address, text

    // Next free address: with base 0x00400000 and 5 bytes added this is 0x00400005, so a piece
    // encoded at here() before add holds branch displacements that are right for the place it
    // lands.
    uint32_t here() const { return base + static_cast<uint32_t>(code.size()); }
    // The address is taken before the bytes are appended, so each entry points at the first byte
    // of its own piece.
    void add(std::span<const uint8_t> bytes, std::string text) {
        expected.emplace_back(here(), std::move(text));
        code.insert(code.end(), bytes.begin(), bytes.end());
    }
    // objdump reads every piece as the text given.
    void check() const {
        // FAIL is fatal and returns from check, so a missing objdump fails the test instead of
        // comparing against an empty listing.
        if (const auto missing = testing::missing_tool("objdump")) FAIL() << *missing;
        auto listing = test::objdump_raw(code, base);
        // Looking up by address also detects lost sync: if objdump split the bytes at other
        // boundaries, an expected start address is absent from this map.
        std::map<uint32_t, std::string> seen;
        for (const auto& l : listing) seen[l.address] = l.text;
        for (const auto& [address, text] : expected) {
            auto it = seen.find(address);
            ASSERT_NE(it, seen.end()) << fmt::format("objdump has no instruction at {:#x} (expected {})", address, text);
            // Only the expected text goes through test::normalize; objdump's text is compared as
            // objdump_raw returns it.
            EXPECT_EQ(it->second, test::normalize(text)) << fmt::format("at {:#x}", address);
        }
    }
};

// Each case builds its instruction at the address it will occupy in the listing, so branch targets
// such as 0x402000 and 0x3ff000 are encoded relative to the real place of the piece.
TEST(X86Make, ConstructorsAssembleWhatTheySay) {
    Listing out{0x00400000, {}, {}};
    // Reads out.here() on every call, so each case sees the address just after all pieces added so
    // far.
    auto at = [&] { return out.here(); };
    // Each constructor gets the address it will have in the listing.
    std::vector<std::pair<std::function<make::Result(uint32_t)>, const char*>> cases = {
        {[](uint32_t ip) { return make::jmp(0x00402000, ip); }, "jmp    0x402000"},
        {[](uint32_t ip) { return make::call(0x003ff000, ip); }, "call   0x3ff000"},
        {[](uint32_t ip) { return make::jcc(Mnemonic::Jne, 0x00400000, ip); }, "jne    0x400000"},
        {[](uint32_t ip) { return make::jmp(R::EAX, ip); }, "jmp    eax"},
        {[](uint32_t ip) { return make::call(R::EDI, ip); }, "call   edi"},
        {[](uint32_t ip) { return make::call(mem(R::EBX, R::None, 1, 4), ip); }, "call   DWORD PTR [ebx+0x4]"},
        {[](uint32_t ip) { return make::jmp(absolute(0x12345678), ip); }, "jmp    DWORD PTR ds:0x12345678"},
        {[](uint32_t ip) { return make::push(0x12345678u, ip); }, "push   0x12345678"},
        {[](uint32_t ip) { return make::push(R::ECX, ip); }, "push   ecx"},
        {[](uint32_t ip) { return make::push(R::ES, ip); }, "push   es"},
        {[](uint32_t ip) { return make::push(R::FS, ip); }, "push   fs"},
        {[](uint32_t ip) { return make::push(mem(R::ESP, R::None, 1, 8), ip); }, "push   DWORD PTR [esp+0x8]"},
        {[](uint32_t ip) { return make::pop(R::EDX, ip); }, "pop    edx"},
        {[](uint32_t ip) { return make::pop(R::GS, ip); }, "pop    gs"},
        {[](uint32_t ip) { return make::pop(mem(R::EAX), ip); }, "pop    DWORD PTR [eax]"},
        {[](uint32_t ip) { return make::pushfd(ip); }, "pushf"},
        {[](uint32_t ip) { return make::popfd(ip); }, "popf"},
        {[](uint32_t ip) { return make::pushad(ip); }, "pusha"},
        {[](uint32_t ip) { return make::popad(ip); }, "popa"},
        {[](uint32_t ip) { return make::mov(R::EAX, R::EBX, ip); }, "mov    eax,ebx"},
        {[](uint32_t ip) { return make::mov(R::AX, R::CX, ip); }, "mov    ax,cx"},
        {[](uint32_t ip) { return make::mov(R::AL, R::AH, ip); }, "mov    al,ah"},
        {[](uint32_t ip) { return make::mov(R::DS, R::AX, ip); }, "mov    ds,ax"},
        {[](uint32_t ip) { return make::mov(R::ES, R::ECX, ip); }, "mov    es,ecx"},
        {[](uint32_t ip) { return make::mov(R::ECX, R::FS, ip); }, "mov    ecx,fs"},
        {[](uint32_t ip) { return make::mov(R::EAX, absolute(0x46C), ip); }, "mov    eax,DWORD PTR ds:0x46c"},
        {[](uint32_t ip) { return make::mov(absolute(0x10000000), R::ECX, ip); }, "mov    DWORD PTR ds:0x10000000,ecx"},
        {[](uint32_t ip) { return make::mov(R::ECX, mem(R::None, R::ECX, 4, 0x12340000), ip); },
         "mov    ecx,DWORD PTR [ecx*4+0x12340000]"},
        {[](uint32_t ip) { return make::mov(R::DL, mem(R::EBP, R::None, 1, -8), ip); }, "mov    dl,BYTE PTR [ebp-0x8]"},
        {[](uint32_t ip) { return make::mov(mem(R::ESI), R::SI, ip); }, "mov    WORD PTR [esi],si"},
        {[](uint32_t ip) { return make::mov(R::ES, mem(R::EAX), ip); }, "mov    es,WORD PTR [eax]"},
        {[](uint32_t ip) { return make::mov(mem(R::EAX), R::GS, ip); }, "mov    WORD PTR [eax],gs"},
        {[](uint32_t ip) { return make::mov(R::EAX, 0x2Bu, ip); }, "mov    eax,0x2b"},
        {[](uint32_t ip) { return make::mov(R::BX, 0x1234u, ip); }, "mov    bx,0x1234"},
        {[](uint32_t ip) { return make::mov(R::CH, 0x7fu, ip); }, "mov    ch,0x7f"},
        {[](uint32_t ip) { return make::mov(mem(R::EAX), 0x12u, 1, ip); }, "mov    BYTE PTR [eax],0x12"},
        {[](uint32_t ip) { return make::mov(mem(R::EBP, R::None, 1, -8), 0xFFFFu, 2, ip); },
         "mov    WORD PTR [ebp-0x8],0xffff"},
        {[](uint32_t ip) { return make::mov(absolute(0x2000), 0xdeadbeefu, 4, ip); },
         "mov    DWORD PTR ds:0x2000,0xdeadbeef"},
        {[](uint32_t ip) { return make::lea(R::ECX, mem(R::EBX, R::ESI, 2, 0x10), ip); }, "lea    ecx,[ebx+esi*2+0x10]"},
        {[](uint32_t ip) { return make::lea(R::EAX, mem(R::EBP), ip); }, "lea    eax,[ebp+0x0]"},
        {[](uint32_t ip) { return make::lea(R::EAX, mem(R::BX, R::SI), ip); }, "lea    eax,[bx+si]"},
        {[](uint32_t ip) { return make::lea(R::ESI, mem(R::ESP, R::None, 1, 0x200), ip); }, "lea    esi,[esp+0x200]"},
        {[](uint32_t ip) { return make::movzx(R::ECX, R::AX, ip); }, "movzx  ecx,ax"},
        {[](uint32_t ip) { return make::movzx(R::EDX, mem(R::EAX), 2, ip); }, "movzx  edx,WORD PTR [eax]"},
        {[](uint32_t ip) { return make::movzx(R::DX, R::BL, ip); }, "movzx  dx,bl"},
        {[](uint32_t ip) { return make::alu(make::Alu::Add, R::ECX, absolute(0x5000), ip); },
         "add    ecx,DWORD PTR ds:0x5000"},
        {[](uint32_t ip) { return make::alu(make::Alu::Sub, R::ESP, 8u, ip); }, "sub    esp,0x8"},
        {[](uint32_t ip) { return make::alu(make::Alu::Cmp, R::EAX, 0x1000u, ip); }, "cmp    eax,0x1000"},
        {[](uint32_t ip) { return make::alu(make::Alu::And, mem(R::EAX), 0xFFu, 4, ip); }, "and    DWORD PTR [eax],0xff"},
        {[](uint32_t ip) { return make::alu(make::Alu::Or, mem(R::EAX), 0x80u, 1, ip); }, "or     BYTE PTR [eax],0x80"},
        {[](uint32_t ip) { return make::alu(make::Alu::Xor, R::EAX, R::EAX, ip); }, "xor    eax,eax"},
        {[](uint32_t ip) { return make::alu(make::Alu::Adc, mem(R::EDI), R::EDX, ip); }, "adc    DWORD PTR [edi],edx"},
        {[](uint32_t ip) { return make::alu(make::Alu::Sbb, R::AX, 0xFFFFu, ip); }, "sbb    ax,0xffff"},
        {[](uint32_t ip) { return make::shift(make::Shift::Shr, R::ECX, 3, ip); }, "shr    ecx,0x3"},
        {[](uint32_t ip) { return make::shift(make::Shift::Shl, R::EAX, 1, ip); }, "shl    eax,1"},
        {[](uint32_t ip) { return make::shift(make::Shift::Sar, R::BL, 2, ip); }, "sar    bl,0x2"},
        {[](uint32_t ip) { return make::ret(ip); }, "ret"},
        {[](uint32_t ip) { return make::ret_imm(8, ip); }, "ret    0x8"},
        {[](uint32_t ip) { return make::int3(ip); }, "int3"},
        {[](uint32_t ip) { return make::nop(ip); }, "nop"},
        {[](uint32_t ip) { return make::raw(hex("0f a2"), ip); }, "cpuid"},
    };
    // build and add both use at() before the bytes are appended, so the instruction's ip and its
    // listing address are the same value.
    for (const auto& [build, text] : cases) {
        auto r = build(at());
        // Fatal on the first refusal, since every later address depends on the code laid down so
        // far.
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(test::text_of(*r), test::normalize(text));
        // The constructor stores the ip it was given; the block tests depend on this to resolve
        // labels.
        EXPECT_EQ(r->ip, at());
        out.add(r->code(), text);
    }
    // Only after all cases: one objdump run over the whole buffer.
    out.check();
}

// Each call gives an operand combination the constructors are expected to refuse. These include
// mixed 32/16-bit registers, an 8-bit push, pop or mov into CS, a 16-bit immediate into AL, ESP as
// index, scale 3, CX in 16-bit addressing, and mixed-width base and index. Further cases are a
// non-jump mnemonic for jcc, jmp through AX, a narrowing movzx and a store size of 3. These calls
// omit the ip argument.
TEST(X86Make, RefusesImpossibleForms) {
    EXPECT_FALSE(make::mov(R::EAX, R::BX));
    EXPECT_FALSE(make::push(R::AL));
    EXPECT_FALSE(make::pop(R::CS));
    EXPECT_FALSE(make::mov(R::CS, R::AX));
    EXPECT_FALSE(make::mov(R::AL, 0x1234u));
    EXPECT_FALSE(make::lea(R::EAX, mem(R::EAX, R::ESP)));
    EXPECT_FALSE(make::lea(R::EAX, mem(R::EAX, R::ECX, 3)));
    EXPECT_FALSE(make::lea(R::EAX, mem(R::BX, R::CX)));
    EXPECT_FALSE(make::lea(R::EAX, mem(R::EAX, R::CX)));
    EXPECT_FALSE(make::jcc(Mnemonic::Mov, 0));
    EXPECT_FALSE(make::jmp(R::AX));
    EXPECT_FALSE(make::movzx(R::AX, R::EAX));
    EXPECT_FALSE(make::mov(mem(R::EAX), 1u, 3));
    // raw must hold exactly one whole instruction: two NOPs are refused here, and a lone 0F escape
    // byte is refused on the next line.
    EXPECT_FALSE(make::raw(hex("90 90")));
    EXPECT_FALSE(make::raw(hex("0f")));
    // Besides failing, the ESP-index case has to say why in its error text.
    auto e = make::lea(R::EAX, mem(R::EAX, R::ESP));
    EXPECT_NE(e.error().find("esp cannot be an index"), std::string::npos) << e.error();
}

// Each decoded relative branch is re-encoded at out.here(), near 0x50000000 and far from its
// original ip 0x1000. It must keep its absolute target and take length_far bytes. For example, "eb
// 10" at 0x1000 targets 0x1012, cannot reach with rel8 from 0x50000000, and becomes a 5-byte E9
// rel32. "74 10" becomes the 6-byte 0F 84 form.
TEST(X86Encode, RelativeBranchesKeepTheirTarget) {
    Listing out{0x50000000, {}, {}};
    struct Case {
        const char* bytes;
        uint32_t ip;         // where it was decoded
        const char* mnemonic;
        // Expected sizes also show how prefixes are treated: "3e 74 05" keeps its 3E prefix (7 = 1
        // + 6), "f2 e8" keeps F2 (6), and "66 e9" loses the 66 (5).
        size_t length_far;   // length when moved out of reach of rel8
    };
    const Case cases[] = {
        {"e8 00 01 00 00", 0x1000, "call", 5},
        {"e9 fb ff ff ff", 0x1000, "jmp", 5},
        {"eb 10", 0x1000, "jmp", 5},
        {"74 10", 0x1000, "je", 6},
        {"0f 8f 00 01 00 00", 0x1000, "jg", 6},
        {"66 e9 fd ff", 0x1000, "jmp", 5},
        {"3e 74 05", 0x1000, "ds je", 7},
        {"f2 e8 00 00 00 00", 0x1000, "bnd call", 6},
        {"c7 f8 10 00 00 00", 0x1000, "xbegin", 6},
    };
    for (const Case& c : cases) {
        Instruction d = must_decode(c.bytes, c.ip);
        // Every case is a relative branch, so branch_target is present and gives the absolute
        // address that must survive the move.
        const uint32_t target = *d.branch_target();
        auto e = encode(d, out.here());
        ASSERT_TRUE(e) << c.bytes << ": " << e.error();
        EXPECT_EQ(e->size(), c.length_far) << c.bytes;
        // Decoding at the new address recomputes the target from the new displacement, which is
        // what the next check compares.
        auto back = decode(*e, out.here());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->branch_target(), target) << c.bytes;
        // Objdump shows the same absolute target, since the piece lies at the address it was
        // encoded for.
        out.add(*e, fmt::format("{} {:#x}", c.mnemonic, target));
    }
    out.check();

    // Near the target a short branch stays short.
    Instruction jmp_short = must_decode("eb 10", 0x1000);
    // Target 0x1012 seen from 0x1040: next ip 0x1042, displacement 0x1012 - 0x1042 = -0x30, which
    // fits rel8 as 0xd0.
    auto near = encode(jmp_short, 0x1040);
    ASSERT_TRUE(near);
    EXPECT_EQ(*near, hex("eb d0"));
    // Unchanged place, unchanged bytes.
    EXPECT_EQ(*encode(must_decode("e8 00 01 00 00", 0x1000), 0x1000), hex("e8 00 01 00 00"));
    // LOOP and JECXZ have no long form.
    auto loop = encode(must_decode("e2 fe", 0x1000), 0x50000000);
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().find("cannot reach"), std::string::npos) << loop.error();
    // At 0x1010 the displacement is 0x1000 - 0x1012 = -0x12, within rel8, so it succeeds.
    EXPECT_TRUE(encode(must_decode("e2 fe", 0x1000), 0x1010));
}

// Each decoded instruction gets its memory operand swapped for `replacement`, and its segment
// prefix dropped when drop_segment is set. The encoder must pick a form that fits the new operand.
// The moffs forms A0/A1/A3 become ModRM forms, and 0x67 16-bit addressing is kept when an absolute
// address fits in 16 bits (0x8000) and dropped when it does not (0x7ffe046c, 0xfffff000).
TEST(X86Encode, MemoryOperandReplaced) {
    Listing out{0x60000000, {}, {}};
    struct Case {
        const char* bytes;
        MemoryOperand replacement;
        bool drop_segment;
        const char* text;
    };
    const Case cases[] = {
        {"64 8b 03", mem(R::ECX), true, "mov    eax,DWORD PTR [ecx]"},
        {"64 a1 30 00 00 00", mem(R::ECX), true, "mov    eax,DWORD PTR [ecx]"},
        {"64 a3 30 00 00 00", mem(R::EDX), true, "mov    DWORD PTR [edx],eax"},
        {"65 a0 30 00 00 00", mem(R::EDX), true, "mov    al,BYTE PTR [edx]"},
        {"67 8b 07", absolute(0x12345678), false, "mov    eax,DWORD PTR ds:0x12345678"},
        {"67 a1 6c 04", absolute(0x7ffe046c), false, "mov    eax,ds:0x7ffe046c"},
        {"67 a1 6c 04", absolute(0x8000), false, "addr16 mov eax,ds:0x8000"},
        {"67 8b 06 00 80", absolute(0xfffff000), false, "mov    eax,DWORD PTR ds:0xfffff000"},
        {"26 c7 07 01 00 00 00", mem(R::ESI), true, "mov    DWORD PTR [esi],0x1"},
        {"66 26 89 47 02", mem(R::ECX), true, "mov    WORD PTR [ecx],ax"},
        {"65 0f b6 40 04", mem(R::EDX), true, "movzx  eax,BYTE PTR [edx]"},
        {"64 ff 35 00 00 00 00", mem(R::ECX), true, "push   DWORD PTR [ecx]"},
        {"64 83 3d 10 00 00 00 05", mem(R::EBX), true, "cmp    DWORD PTR [ebx],0x5"},
        {"64 d9 05 00 10 00 00", mem(R::ECX), true, "fld    DWORD PTR [ecx]"},
        {"64 0f 10 40 10", mem(R::EDI), true, "movups xmm0,XMMWORD PTR [edi]"},
        {"26 8b 04 8d 00 01 00 00", mem(R::EBP), true, "mov    eax,DWORD PTR [ebp+0x0]"},
        {"64 8b 00", mem(R::EAX, R::None, 1, 0x4000), false, "mov    eax,DWORD PTR fs:[eax+0x4000]"},
        {"8b 00", mem(R::EAX, R::EBX, 8, -0x10), false, "mov    eax,DWORD PTR [eax+ebx*8-0x10]"},
        {"8b 00", mem(R::BP, R::DI, 1, 0x10), false, "mov    eax,DWORD PTR [bp+di+0x10]"},
    };
    for (const Case& c : cases) {
        // No case here is a relative branch, so ip 0 is enough.
        Instruction d = must_decode(c.bytes, 0);
        int m = d.memory_operand();
        // Every case has a memory operand; a negative index means none.
        ASSERT_GE(m, 0) << c.bytes;
        d.operands[m].mem = c.replacement;
        // Clearing the prefix removes the original segment override (FS, GS, ES) together with the
        // original address.
        if (c.drop_segment) d.segment_prefix = R::None;
        auto e = encode(d, out.here());
        ASSERT_TRUE(e) << c.bytes << ": " << e.error();
        auto back = decode(*e, out.here());
        ASSERT_TRUE(back);
        EXPECT_EQ(test::text_of(*back), test::normalize(c.text)) << c.bytes;
        out.add(*e, c.text);
    }
    out.check();

    // Two failing replacements: ESP as index has no encoding, and AX is not one of the 16-bit
    // bases (BX, BP, SI, DI).
    Instruction d = must_decode("8b 00", 0);
    d.operands[1].mem = mem(R::EAX, R::ESP);
    EXPECT_FALSE(encode(d, 0));
    d.operands[1].mem = mem(R::AX);
    EXPECT_FALSE(encode(d, 0));
}

// None of these is a relative branch, so decoding at 0x1000 and encoding at 0x7000000 must return
// exactly the original bytes, prefixes and redundant forms included.
TEST(X86Encode, UnchangedInstructionsKeepTheirBytes) {
    const char* cases[] = {"8b 44 8b 10", "64 a1 30 00 00 00", "f3 a5", "66 0f 6f 04 24", "c7 45 fc 00 00 00 00",
                           "0f 0f 44 24 08 9e", "9b d9 7d fc", "dd 05 00 10 00 00", "f0 0f b1 0a", "67 8b 00",
                           "67 a1 34 12", "2e ff 24 85 00 10 00 00", "c8 10 00 00", "cd 21", "0f 20 c0"};
    for (const char* c : cases) {
        Instruction d = must_decode(c, 0x1000);
        auto e = encode(d, 0x7000000);
        ASSERT_TRUE(e) << c << ": " << e.error();
        EXPECT_EQ(*e, hex(c)) << c;
    }
}

TEST(X86Encode, BlockRelocatesAndLabels) {
    // A translated run as segment translation builds it: a 3-byte load through ES followed by
    // a CALL, with made-up addresses for the new instructions.
    const uint32_t site = 0x30001000;
    // Decoded at site 0x30001000, 3 bytes long, so the call that follows sits at site + 3.
    Instruction load = must_decode("26 8b 03", site);       // mov eax, es:[ebx]
    // At 0x30001003, 5 bytes long: next ip 0x30001008 plus rel32 0x3ff8 gives 0x30005000.
    Instruction call = must_decode("e8 f8 3f 00 00", site + 3);  // call 0x30005000
    ASSERT_EQ(*call.branch_target(), 0x30005000u);
    uint32_t k = 0;
    // Yields 0xFFF00000, 0xFFF00010, 0xFFF00020, ...: distinct ips for made instructions that no
    // branch in this block refers to.
    auto ph = [&] { return 0xFFF00000u + 16 * k++; };
    std::vector<Instruction> list;
    // The sequence saves ECX and flags, computes ECX = EBX + [0x405000], and reloads the original
    // load through [ECX]. It then restores ECX and flags, so the ADD's flag changes are undone by
    // POPF.
    list.push_back(*make::push(R::ECX, ph()));
    list.push_back(*make::pushfd(ph()));
    list.push_back(*make::lea(R::ECX, mem(R::EBX), ph()));
    list.push_back(*make::alu(make::Alu::Add, R::ECX, absolute(0x00405000), ph()));
    list.push_back(*make::popfd(ph()));
    // Same edit as in MemoryOperandReplaced: the ES-prefixed [EBX] operand becomes a plain [ECX].
    Instruction direct = load;
    direct.operands[1].mem = mem(R::ECX);
    direct.segment_prefix = R::None;
    list.push_back(direct);
    list.push_back(*make::pop(R::ECX, ph()));
    // Kept at its decoded ip; encode_block must re-encode its displacement so it still reaches
    // 0x30005000 from the stub.
    list.push_back(call);
    // Returns to site + 8, the instruction after the original 3-byte load and 5-byte call.
    list.push_back(*make::jmp(site + 8, ph()));
    const uint32_t stub = 0x40000100;
    auto block = encode_block(list, stub);
    ASSERT_TRUE(block) << block.error();
    // encode_block gives one offset per input instruction, each relative to stub, starting at 0.
    ASSERT_EQ(block->offsets.size(), list.size());
    EXPECT_EQ(block->offsets[0], 0u);
    Listing out{stub, {}, {}};
    const char* texts[] = {"push ecx", "pushf", "lea ecx,[ebx]", "add ecx,DWORD PTR ds:0x405000", "popf",
                           "mov eax,DWORD PTR [ecx]", "pop ecx", "call 0x30005000", "jmp 0x30001008"};
    for (size_t i = 0; i < list.size(); ++i) {
        // A piece ends where the next starts; the last one ends at the end of the code.
        uint32_t end = i + 1 < list.size() ? block->offsets[i + 1] : static_cast<uint32_t>(block->code.size());
        out.add(std::span(block->code).subspan(block->offsets[i], end - block->offsets[i]), texts[i]);
        // Decoded at its absolute address stub + offset, so the CALL and JMP decode to their
        // absolute targets and match the texts.
        auto d = decode(std::span(block->code).subspan(block->offsets[i]), stub + block->offsets[i]);
        ASSERT_TRUE(d);
        EXPECT_EQ(test::text_of(*d), test::normalize(texts[i]));
    }
    out.check();
}

// A branch whose target equals the ip of an entry in the list is resolved to that entry's place in
// the block. Entries: 0 jne, 1..50 filler, 51 the labelled nop, 52 jmp, 53 jecxz, 54 loop.
TEST(X86Encode, BlockBranchesToItsOwnInstructions) {
    // jne over 200 bytes of filler to a labelled instruction: the short form grows; jecxz far
    // away becomes a short jump over a near jump.
    std::vector<Instruction> list;
    uint32_t label = 0xFFF10000;
    // raw builds the branch, then its target operand is overwritten with the label's ip.
    list.push_back(*make::raw(hex("75 00"), 0xFFF00000));  // jne, retargeted below
    list.back().operands[0].value = label;
    // Each mov eax,imm32 is 5 bytes (B8 + imm32), so the filler is 250 bytes, beyond the rel8
    // reach of -128..127.
    for (int i = 0; i < 50; ++i) list.push_back(*make::mov(R::EAX, 0x12345678u, 0xFFF00010u + 16u * i));
    list.push_back(*make::nop(label));
    list.push_back(*make::raw(hex("eb 00"), 0xFFF20000));  // jmp back to the label
    list.back().operands[0].value = label;
    list.push_back(*make::raw(hex("e3 00"), 0xFFF30000));  // jecxz far away
    list.back().operands[0].value = 0x12345678;
    list.push_back(*make::raw(hex("e2 00"), 0xFFF40000));  // loop to the label: within reach
    list.back().operands[0].value = label;
    const uint32_t ip = 0x20000000;
    auto block = encode_block(list, ip);
    ASSERT_TRUE(block) << block.error();
    // The nop's place in the block, which every branch to `label` must reach.
    const uint32_t label_at = ip + block->offsets[51];
    Listing out{ip, {}, {}};
    out.add(std::span(block->code).subspan(0, block->offsets[1]), fmt::format("jne {:#x}", label_at));
    // 6 bytes is the rel32 form; the 2-byte rel8 form could not span the filler.
    EXPECT_EQ(block->offsets[1], 6u);  // widened to 0F 85 rel32
    auto tail = std::span(block->code).subspan(block->offsets[52]);
    // The filler and the nop go into the buffer with no expected entry, only so that later pieces
    // keep their addresses.
    out.code.insert(out.code.end(), block->code.begin() + block->offsets[1], block->code.begin() + block->offsets[52]);
    out.add(tail.subspan(0, block->offsets[53] - block->offsets[52]), fmt::format("jmp {:#x}", label_at));
    const uint32_t jecxz_at = ip + block->offsets[53];
    // A far JECXZ becomes three pieces, 9 bytes in all, at X = jecxz_at. First comes jecxz to X+4
    // (2 bytes), then jmp short to X+9 (2 bytes), then jmp rel32 to 0x12345678 (5 bytes at X+4).
    // With ECX zero, control reaches the far jump; otherwise it skips to X+9, the next entry.
    out.add(tail.subspan(block->offsets[53] - block->offsets[52], 2), fmt::format("jecxz {:#x}", jecxz_at + 4));
    out.add(tail.subspan(block->offsets[53] - block->offsets[52] + 2, 2), fmt::format("jmp {:#x}", jecxz_at + 9));
    out.add(tail.subspan(block->offsets[53] - block->offsets[52] + 4, 5), "jmp 0x12345678");
    EXPECT_EQ(block->offsets[54] - block->offsets[53], 9u);
    // Only the few bytes of jmp and the jecxz sequence lie between loop and label, so LOOP stays
    // in rel8 reach.
    out.add(tail.subspan(block->offsets[54] - block->offsets[52]), fmt::format("loop {:#x}", label_at));
    out.check();

    // An empty list is not an error; it yields no code.
    auto empty = encode_block({}, ip);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->code.empty());
}

// Every instruction of libc, moved by 256 MiB and re-encoded, decodes to the same operation;
// objdump reads the new bytes as the decoder does.
TEST(X86Encode, LibcInstructionsSurviveReencoding) {
    // Takes the first of the listed paths that exists.
    auto libc = test::first_existing({"/usr/lib32/libc.so.6", "/lib/i386-linux-gnu/libc.so.6"});
    ASSERT_TRUE(libc) << "no 32-bit libc: run scripts/setup (g++-multilib)";
    if (const auto missing = testing::missing_tool("objdump")) FAIL() << *missing;
    auto sec = test::section(*libc, ".text");
    ASSERT_TRUE(sec);
    auto file = qv::testing::read_file(*libc);
    // A 32-bit build checks every seventh decoded instruction, any other build checks all of them.
    const size_t stride = sizeof(void*) == 4 ? 7 : 1;
    // 0x10000000 bytes is 256 MiB; every instruction is re-encoded this far from where it was
    // decoded.
    const uint32_t shift = 0x10000000;
    std::vector<uint8_t> moved;
    std::vector<std::pair<uint32_t, std::string>> expected;
    size_t count = 0, unreachable = 0, n = 0;
    for (uint32_t pos = 0; pos < sec->size;) {
        // At most 15 bytes, the longest x86 instruction, or fewer at the end of the section.
        auto code = std::span(file).subspan(sec->offset + pos, std::min<size_t>(15, sec->size - pos));
        auto d = decode(code, sec->address + pos);
        // Undecodable bytes are skipped one at a time until decoding finds an instruction again.
        if (!d) {
            ++pos;
            continue;
        }
        pos += d->length;
        // n counts every decoded instruction; with stride 7 only n = 0, 7, 14, ... are checked.
        if (n++ % stride) continue;
        if (d->mnemonic == Mnemonic::Fwait) continue;  // objdump would join it with what follows
        ++count;
        const uint32_t at = d->ip + shift;
        auto e = encode(*d, at);
        // Opcodes E0 through E3 are LOOPNE, LOOPE, LOOP and JECXZ; any other failure is reported
        // here.
        if (!e) {
            // JECXZ/LOOP 256 MiB away from their target.
            EXPECT_TRUE(d->bytes[d->opcode_offset] >= 0xE0 && d->bytes[d->opcode_offset] <= 0xE3)
                << test::text_of(*d) << ": " << e.error();
            ++unreachable;
            continue;
        }
        auto back = decode(*e, at);
        ASSERT_TRUE(back) << test::text_of(*d);
        // Only a relative branch may come back with another mnemonic.
        ASSERT_EQ(back->mnemonic == d->mnemonic || d->is_relative_branch(), true) << test::text_of(*d);
        ASSERT_EQ(back->operand_count, d->operand_count) << test::text_of(*d);
        for (unsigned i = 0; i < d->operand_count; ++i) {
            const Operand& a = d->operands[i];
            const Operand& b = back->operands[i];
            ASSERT_EQ(a.kind, b.kind) << test::text_of(*d);
            ASSERT_EQ(a.reg, b.reg) << test::text_of(*d);
            // For a relative branch the operand value is the absolute target, so equality here
            // shows the target survived the move.
            ASSERT_EQ(a.value, b.value) << test::text_of(*d);
            ASSERT_EQ(a.mem.base, b.mem.base) << test::text_of(*d);
            ASSERT_EQ(a.mem.index, b.mem.index) << test::text_of(*d);
            ASSERT_EQ(a.mem.displacement, b.mem.displacement) << test::text_of(*d);
            ASSERT_EQ(a.mem.segment, b.mem.segment) << test::text_of(*d);
        }
        ASSERT_EQ(back->stack_increment, d->stack_increment) << test::text_of(*d);
        // Laid out for objdump at the same addresses relative to a base.
        expected.emplace_back(static_cast<uint32_t>(moved.size()), test::text_of(*back));
        // An empty text is skipped at 398; the branch's bytes still go into `moved`, so later
        // offsets stay in line.
        if (back->is_relative_branch()) {
            // objdump sees the piece at another address: note the branch by its displacement.
            expected.back().second.clear();
        }
        moved.insert(moved.end(), e->begin(), e->end());
    }
    // Lower bound on instructions checked, and upper bound on unreachable LOOP/JECXZ instructions.
    EXPECT_GT(count, 50000u);
    EXPECT_LT(unreachable, 100u);
    auto listing = test::objdump_raw(moved, 0);
    std::map<uint32_t, std::string> seen;
    for (const auto& l : listing) seen[l.address] = l.text;
    size_t compared = 0, differ = 0;
    for (const auto& [address, text] : expected) {
        if (text.empty()) continue;
        auto it = seen.find(address);
        // A missing offset means objdump found other instruction boundaries, and every later
        // comparison would be off.
        ASSERT_NE(it, seen.end()) << fmt::format("objdump lost sync at {:#x}", address);
        ++compared;
        if (it->second != text) {
            if (++differ < 10) ADD_FAILURE() << fmt::format("{:#x}: objdump \"{}\" vs \"{}\"", address, it->second, text);
        }
    }
    EXPECT_EQ(differ, 0u) << compared << " compared";
}

}  // namespace
}  // namespace qv::x86
