// Fuzz target: random bytes are decoded, formatted, re-encoded at another address and, with a
// replaced memory operand, re-encoded again; encoded bytes must decode back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver.hpp"
#include "x86.hpp"

namespace {

using namespace qv::x86;

// abort makes the fuzzer record a crash, so every violated property is reported with its input.
void must(bool ok) {
    if (!ok) std::abort();
}

// `input` starts at the decode offset, so the instruction's bytes must match its beginning.
void exercise(const Instruction& d, std::span<const uint8_t> input, uint32_t ip, uint32_t seed) {
    // 15 is the longest x86 instruction, and decoding may not read past the input.
    must(d.length >= 1 && d.length <= 15 && d.length <= input.size());
    must(std::memcmp(d.bytes.data(), input.data(), d.length) == 0);
    must(d.operand_count <= 4);
    // Only format's result is checked (non-empty); used_registers and mnemonic_title are called
    // just so they run on every decoded instruction.
    std::string text = format(d);
    must(!text.empty());
    (void)used_registers(d);
    (void)mnemonic_title(d.mnemonic);

    // Mixing the seed into ip varies the re-encode distance between inputs. encode may refuse, for
    // instance an out-of-reach short branch; only its successful output is checked.
    const uint32_t at = ip ^ (seed * 0x9E3779B9u);
    if (auto e = encode(d, at)) {
        must(!e->empty() && e->size() <= 15);
        auto back = decode(*e, at);
        must(back.has_value() && back->length == e->size());
    }
    // Replace the memory operand with a register-based one, as segment translation does.
    if (int m = d.memory_operand(); m >= 0 && !d.operands[m].mem.string) {
        // String operands are left out of the replacement.
        Instruction edited = d;
        static constexpr Register kRegs[] = {Register::ECX, Register::EDX, Register::EBX, Register::ESI,
                                             Register::EDI, Register::EAX, Register::EBP, Register::ESP,
                                             Register::BX, Register::SI, Register::None};
        MemoryOperand& mem = edited.operands[m].mem;
        // Seed bits choose base, index, scale (1, 2, 4 or 8 from bits 8 and 9) and displacement.
        // Combinations such as ESP as index or mixed 32/16-bit registers come up, so encode may
        // refuse; only what it accepts has to decode.
        mem.base = kRegs[seed % std::size(kRegs)];
        mem.index = kRegs[(seed >> 4) % std::size(kRegs)];
        mem.scale = static_cast<uint8_t>(1u << ((seed >> 8) & 3));
        mem.displacement = static_cast<int32_t>(seed * 2654435761u);
        // Bit 16 selects between no segment prefix and GS.
        edited.segment_prefix = (seed & 0x10000) ? Register::None : Register::GS;
        if (auto e = encode(edited, at)) must(decode(*e, at).has_value());
    }
    // Two copies of the instruction through encode_block: two offsets, the second inside the code.
    Instruction list[2] = {d, d};
    if (auto b = encode_block(list, at)) must(b->offsets.size() == 2 && b->offsets[1] <= b->code.size());
}

void seeds(std::vector<std::vector<uint8_t>>& out) {
    const char* hex[] = {
        "8b 44 8b 10", "f3 a5", "ec", "e9 2f 02 00 00", "64 a1 30 00 00 00", "67 8b 40 fe", "8d 74 26 00",
        "66 2e 0f 1f 84 00 00 00 00 00", "9b d9 7d fc", "0f c2 c1 01", "d8 c1", "ea 78 56 34 12 34 12",
        "c8 10 00 01", "0f 0f 44 24 08 9e", "e2 fe", "66 e9 fd ff", "c5 f8 77", "62 00", "f0 0f c7 0e",
        "66 0f 3a 44 c1 11", "f2 0f 38 f1 c3", "26 26 26 26 26 c7 80 00 00 00 00 00 00 00 00",
    };
    for (const char* h : hex) {
        std::vector<uint8_t> b;
        for (const char* p = h; *p;) {
            if (*p == ' ') {
                ++p;
                continue;
            }
            // Each token is taken as exactly two hex digits; spaces between tokens are skipped.
            b.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
            p += 2;
        }
        out.push_back(b);
    }
}

// Hands the seed builder to qv::fuzz::Seeds during static initialisation.
qv::fuzz::Seeds kSeeds(seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    uint32_t seed = 0;
    // Seed from up to the first four bytes, e.g. bytes 01 02 give 1 * 131 + 2 = 133.
    for (size_t i = 0; i < size && i < 4; ++i) seed = seed * 131 + data[i];
    // Decode at every offset of the input, as a disassembler sweeping code would.
    for (size_t off = 0; off < size; ++off) {
        auto rest = input.subspan(off);
        // Each offset gets a different ip, e.g. offset 1 gives 0x1000 + 0x01010101 = 0x01011101.
        uint32_t ip = 0x1000 + static_cast<uint32_t>(off) * 0x01010101u;
        // Adding the offset gives each decode position its own replacement choices and encode
        // address.
        if (auto d = decode(rest, ip)) exercise(*d, rest, ip, seed + static_cast<uint32_t>(off));
    }
    return 0;
}
