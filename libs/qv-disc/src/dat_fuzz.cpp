// Fuzz target: the input as a whole archive (open, find, extract), as an archive's tail
// (entry_names), and as a raw LZW stream whose unpacked size comes from its first four bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "dat.hpp"
#include "driver.hpp"

namespace {

uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Codes packed least significant bit first.
std::vector<uint8_t> pack(std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    for (auto [code, width] : codes)
        for (uint32_t i = 0; i < width; ++i, ++bits) {
            if (bits % 8 == 0) out.push_back(0);
            if ((code >> i) & 1) out.back() |= static_cast<uint8_t>(1u << (bits % 8));
        }
    return out;
}

// Codes packed with the width the decoder reads them at: 9 bits, growing as its dictionary
// does (one entry per code after the first since a clear).
std::vector<uint8_t> pack_tracked(const std::vector<uint32_t>& codes) {
    std::vector<uint8_t> out;
    uint32_t bits = 0, width = 9, next = 258;
    bool has_prev = false;
    for (uint32_t code : codes) {
        for (uint32_t i = 0; i < width; ++i, ++bits) {
            if (bits % 8 == 0) out.push_back(0);
            if ((code >> i) & 1) out.back() |= static_cast<uint8_t>(1u << (bits % 8));
        }
        if (code == 256) {
            width = 9, next = 258, has_prev = false;
        } else if (has_prev && next < 4096) {
            if (++next == (1u << width) && width < 12) ++width;
        } else {
            has_prev = true;
        }
    }
    return out;
}

void add_record(std::vector<uint8_t>& dir, const char* name, uint32_t offset, uint32_t stored,
                uint32_t unpacked, uint32_t flags) {
    for (size_t i = 0; i < 16; ++i) {
        uint8_t c = 0;
        if (name[0] != 0) c = static_cast<uint8_t>(*name++);
        dir.push_back(c ^ qv::dat::kNameScramble);
    }
    put_u32(dir, offset);
    put_u32(dir, stored);
    put_u32(dir, unpacked);
    put_u32(dir, flags);
}

void make_seeds(std::vector<std::vector<uint8_t>>& out) {
    auto lzw = pack({{'A', 9}, {258, 9}, {'B', 9}, {259, 9}, {256, 9}, {'C', 9}, {257, 9}});
    std::vector<uint8_t> archive = {'s', 't', 'o', 'r', 'e', 'd'};
    uint32_t lzw_at = static_cast<uint32_t>(archive.size());
    archive.insert(archive.end(), lzw.begin(), lzw.end());
    std::vector<uint8_t> dir;
    add_record(dir, "PLAIN.TXT", 0, 6, 6, 0);
    add_record(dir, "PACKED.BIN", lzw_at, static_cast<uint32_t>(lzw.size()), 8, qv::dat::kFlagLzw);
    archive.insert(archive.end(), dir.begin(), dir.end());
    put_u32(archive, static_cast<uint32_t>(dir.size()));
    out.push_back(archive);

    std::vector<uint8_t> stream;
    put_u32(stream, 8);
    stream.insert(stream.end(), lzw.begin(), lzw.end());
    out.push_back(stream);
    out.push_back({0, 0, 0, 0});

    // Literals until the dictionary is full, 12-bit codes, a clear, and a repeat.
    std::vector<uint32_t> codes;
    uint32_t produced = 0;
    for (uint32_t i = 0; i < 3840; ++i, ++produced) codes.push_back((i * 7) & 0xFF);
    codes.insert(codes.end(), {4095, 300, 256, 'Z', 258, 257});
    produced += 2 + 2 + 1 + 2;
    std::vector<uint8_t> full;
    put_u32(full, produced);
    auto packed = pack_tracked(codes);
    full.insert(full.end(), packed.begin(), packed.end());
    out.push_back(full);
}

qv::fuzz::Seeds seeds(make_seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    (void)qv::dat::entry_names(bytes);
    if (auto archive = qv::dat::open(bytes)) {
        for (const auto& e : archive->entries) {
            const qv::dat::DatEntry* found = qv::dat::find(*archive, e.name);
            if (!found) __builtin_trap();  // every listed name must be found
            (void)qv::dat::extract(*archive, e);
        }
    }
    if (size >= 4) (void)qv::dat::lzw_decode(bytes.subspan(4), read_u32(data));
    return 0;
}
