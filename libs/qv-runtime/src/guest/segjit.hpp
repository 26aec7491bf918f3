// Segment translation: a short run of game instructions that use a segment with a virtual base
// (ES, FS or GS overrides, DS with a base, loads of segment registers) is rewritten once into a
// stub in the runtime arena that adds the virtual base with ordinary instructions, and a jump
// to the stub is patched over the run, so that the site stops faulting.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "x86.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::segjit {

// Host addresses of game code bytes that the game's own code writes: never patched.
using ProtectedBytes = std::unordered_set<uint32_t>;
// Every address at which translation was tried, and every byte of each translated run.
using AttemptedSites = std::unordered_set<uint32_t>;
// Address of a later instruction of a translated run -> its first instruction in the stub.
using RedirectMap = std::unordered_map<uint32_t, uint32_t>;

// One run patched while the journal is on: the site, its bytes after patching, their count.
struct JournalEntry {
    uint32_t site = 0;
    std::vector<uint8_t> bytes;
    uint32_t length = 0;
};
// Absent unless the in-between-frames code switches it on with an empty list.
using TranslationJournal = std::optional<std::vector<JournalEntry>>;

// A translated segment load whose selector the stub cannot settle by itself (a null selector
// or one without a descriptor): the stub stops at a breakpoint and the load is carried out as
// an emulated one, with its errors.
struct SlowLoad {
    uint32_t ip = 0;                   // the game instruction's address
    std::array<uint8_t, 16> bytes{};   // its bytes
    uint8_t segment = 0;               // 0..5, ES CS SS DS FS GS
    uint32_t resume = 0;               // where the stub goes on after the load
};

struct State {
    bool enabled = false;
    ProtectedBytes protected_bytes;
    AttemptedSites attempted;
    RedirectMap redirects;
    TranslationJournal journal;
    // Breakpoint address in a stub -> the load it stands for.
    std::unordered_map<uint32_t, SlowLoad> slow_loads;
    // Stub instructions whose memory operand already holds a linear address (no segment base
    // is added when one of them touches low memory).
    std::unordered_set<uint32_t> linear_accesses;
};

// Fills the protected bytes (absolute memory operands of the code that point into code, the
// extra (host address, length) ranges, the hook sites) and sets the enabled flag: on unless
// QV_NO_SEGJIT is present.
void init(runtime::Machine& machine, const std::vector<std::pair<uint32_t, uint32_t>>& extra_ranges);

// Translates the run at host address `at`: the stub's address, or nothing when refused (a
// site is tried once).
std::optional<uint32_t> translate(runtime::Machine& machine, uint32_t at);

// The first of ECX, EDX, EBX, ESI, EDI, EAX, EBP that the instruction does not use, or nothing.
std::optional<x86::Register> free_register(const x86::Instruction& insn);

// The size limit of one stub.
inline constexpr uint32_t kMaxStub = 512;

}  // namespace qv::segjit
