// Decoding speed over a large real i386 binary: the .text of the 32-bit libc (or the file named
// by QV_X86_BENCH_FILE), swept from start to end, beside `objdump -d` (Intel syntax) of the same
// section, whose instructions per second count the instructions of our sweep.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "x86.hpp"

namespace {

// Holds the section's bytes, the file it came from (which objdump is given) and its load address,
// which becomes each decoded instruction's ip. code stays empty when no candidate file yields a
// .text section.
struct Text {
    std::string path;
    std::vector<uint8_t> code;
    uint32_t address = 0;
};

// Copies the bytes in host order, so the result is little-endian only on a little-endian host. An
// offset out of range gives 0 instead of a read past the end, and a truncated header then falls
// through to the checks below.
template <typename T>
T read_le(const std::vector<uint8_t>& f, size_t at) {
    T v{};
    if (at + sizeof(T) <= f.size()) std::memcpy(&v, f.data() + at, sizeof(T));
    return v;
}

// The .text section of a 32-bit ELF file.
Text load_text() {
    Text t;
    // The environment variable is tried first, then the two usual places of a 32-bit libc; the
    // first file with a usable .text wins.
    const char* env = std::getenv("QV_X86_BENCH_FILE");
    std::vector<std::string> candidates;
    if (env) candidates.emplace_back(env);
    candidates.emplace_back("/usr/lib32/libc.so.6");
    candidates.emplace_back("/lib/i386-linux-gnu/libc.so.6");
    for (const auto& path : candidates) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only a 32-bit ELF (class byte 1) of at least its 52-byte header size is read; 64-bit
        // files are skipped.
        if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0 || f[4] != 1) continue;
        // These are ELF32 header fields: the section table offset at 32, the entry size at 46, the
        // entry count at 48 and the index of the section-name table at 50.
        const uint32_t shoff = read_le<uint32_t>(f, 32);
        const uint16_t shentsize = read_le<uint16_t>(f, 46), shnum = read_le<uint16_t>(f, 48),
                       shstrndx = read_le<uint16_t>(f, 50);
        // The name table's file offset is field 16 of its own section header.
        const uint32_t strtab = read_le<uint32_t>(f, shoff + size_t{shstrndx} * shentsize + 16);
        for (uint16_t i = 0; i < shnum; ++i) {
            const size_t sh = shoff + size_t{i} * shentsize;
            const uint32_t name = read_le<uint32_t>(f, sh);
            // The +6 covers the five letters of .text and its terminator, so strcmp stays inside
            // the file.
            if (strtab + name + 6 > f.size() || std::strcmp(reinterpret_cast<const char*>(f.data() + strtab + name), ".text") != 0)
                continue;
            // In a section header the address sits at 12, the file offset at 16 and the size at
            // 20.
            const uint32_t addr = read_le<uint32_t>(f, sh + 12), off = read_le<uint32_t>(f, sh + 16),
                           size = read_le<uint32_t>(f, sh + 20);
            // A section that would run past the file's end is skipped rather than copied.
            if (size_t{off} + size > f.size()) continue;
            t.path = path;
            t.code.assign(f.begin() + off, f.begin() + off + size);
            t.address = addr;
            return t;
        }
    }
    return t;
}

const Text& text() {
    // Loaded once, by the first benchmark that asks, and shared by all four benchmarks.
    static const Text t = load_text();
    return t;
}

void BM_DecodeText(benchmark::State& state) {
    const Text& t = text();
    if (t.code.empty()) {
        state.SkipWithError("no 32-bit libc found (set QV_X86_BENCH_FILE)");
        return;
    }
    size_t instructions = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < t.code.size()) {
            auto d = qv::x86::decode(std::span(t.code).subspan(pos), t.address + static_cast<uint32_t>(pos));
            benchmark::DoNotOptimize(d);
            // A byte that cannot be decoded is stepped over on its own, so the sweep always moves
            // forward and ends; it still counts as one instruction.
            pos += d ? d->length : 1;
            ++instructions;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    // Each iteration covers the whole section.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.code.size()));
}
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond);

// The peer: objdump's disassembly of the same section, its output thrown away.
void BM_Objdump(benchmark::State& state) {
    const Text& t = text();
    if (t.code.empty()) {
        state.SkipWithError("no 32-bit libc found (set QV_X86_BENCH_FILE)");
        return;
    }
    size_t instructions = 0;
    // The instructions are counted once by our own sweep, outside the timed loop, so that
    // objdump's items per second are in the same units.
    for (size_t pos = 0; pos < t.code.size(); ++instructions) {
        auto d = qv::x86::decode(std::span(t.code).subspan(pos), t.address + static_cast<uint32_t>(pos));
        pos += d ? d->length : 1;
    }
    const std::string command = "objdump -d -M intel --no-show-raw-insn -j .text '" + t.path + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) return state.SkipWithError("objdump failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * instructions));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.code.size()));
}
// Wall-clock time is used because the work happens in a child process. Three iterations are
// enough, since each one is a whole disassembly.
BENCHMARK(BM_Objdump)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeAndFormatText(benchmark::State& state) {
    const Text& t = text();
    if (t.code.empty()) {
        state.SkipWithError("no 32-bit libc found (set QV_X86_BENCH_FILE)");
        return;
    }
    size_t instructions = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < t.code.size()) {
            auto d = qv::x86::decode(std::span(t.code).subspan(pos), t.address + static_cast<uint32_t>(pos));
            if (d) {
                auto s = qv::x86::format(*d);
                benchmark::DoNotOptimize(s);
            }
            pos += d ? d->length : 1;
            ++instructions;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
}
BENCHMARK(BM_DecodeAndFormatText)->Unit(benchmark::kMillisecond);

void BM_ReencodeText(benchmark::State& state) {
    const Text& t = text();
    if (t.code.empty()) {
        state.SkipWithError("no 32-bit libc found (set QV_X86_BENCH_FILE)");
        return;
    }
    // Decoded once before timing, with undecodable bytes left out, so that only encode is
    // measured.
    std::vector<qv::x86::Instruction> all;
    for (size_t pos = 0; pos < t.code.size();) {
        auto d = qv::x86::decode(std::span(t.code).subspan(pos), t.address + static_cast<uint32_t>(pos));
        if (d) all.push_back(*d);
        pos += d ? d->length : 1;
    }
    for (auto _ : state) {
        for (const auto& d : all) {
            // Each instruction is encoded for an address 0x1000 past where it was decoded, not for
            // its own address.
            auto e = qv::x86::encode(d, d.ip + 0x1000);
            benchmark::DoNotOptimize(e);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ReencodeText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
