#include "dat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qv::dat {
namespace {

uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Appends bytes as UTF-8 text, each invalid sequence (its longest valid beginning, or one
// byte) replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::span<const uint8_t> in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0;
    while (i < in.size()) {
        uint8_t b = in[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= in.size()) break;
            uint8_t c = in[i + j];
            if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) break;
        }
        if (j > need) {
            out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
            i += need + 1;
        } else {
            out += kReplacement;
            i += j;
        }
    }
}

bool equal_ascii_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

std::string decode_name(std::span<const uint8_t, kNameSize> scrambled) {
    std::array<uint8_t, kNameSize> plain{};
    size_t len = 0;
    while (len < kNameSize) {
        uint8_t b = scrambled[len] ^ kNameScramble;
        if (b == 0) break;
        plain[len++] = b;
    }
    std::string text;
    append_utf8_lossy(text, std::span(plain).first(len));
    return text;
}

std::vector<DatEntry> parse_entries(std::span<const uint8_t> directory) {
    std::vector<DatEntry> entries;
    size_t count = directory.size() / kRecordSize;
    for (size_t i = 0; i < count; ++i) {
        auto rec = directory.subspan(i * kRecordSize, kRecordSize);
        DatEntry e;
        e.name = decode_name(rec.first<kNameSize>());
        if (e.name.empty()) break;
        e.offset = read_u32(rec, 16);
        e.stored_size = read_u32(rec, 20);
        e.unpacked_size = read_u32(rec, 24);
        e.flags = read_u32(rec, 28);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::expected<DatArchive, std::string> open(std::span<const uint8_t> bytes) {
    const uint64_t size = bytes.size();
    if (size < 4) return std::unexpected("archive too short");
    const uint32_t dir_size = read_u32(bytes, bytes.size() - 4);
    if (dir_size > size - 4)
        return std::unexpected(
            fmt::format("archive directory size {} exceeds the file ({} bytes)", dir_size, size));
    const uint64_t data_size = size - dir_size - 4;
    DatArchive archive;
    archive.entries = parse_entries(bytes.subspan(static_cast<size_t>(data_size), dir_size));
    for (const auto& e : archive.entries) {
        if (uint64_t{e.offset} + e.stored_size > data_size)
            return std::unexpected(fmt::format("archive entry {} lies outside the data", e.name));
    }
    archive.bytes = bytes;
    return archive;
}

const DatEntry* find(const DatArchive& archive, std::string_view name) {
    for (const auto& e : archive.entries)
        if (equal_ascii_fold(e.name, name)) return &e;
    return nullptr;
}

std::expected<std::vector<uint8_t>, std::string> extract(const DatArchive& archive,
                                                         const DatEntry& entry) {
    // Entries from `open` always lie inside the bytes; one made up by a caller may not.
    if (uint64_t{entry.offset} + entry.stored_size > archive.bytes.size())
        return std::unexpected(fmt::format("archive entry {} lies outside the data", entry.name));
    auto stored = archive.bytes.subspan(entry.offset, entry.stored_size);
    if (entry.flags & kFlagLzw) return lzw_decode(stored, entry.unpacked_size);
    return std::vector<uint8_t>(stored.begin(), stored.end());
}

std::expected<std::vector<std::string>, std::string> entry_names(std::span<const uint8_t> tail) {
    if (tail.size() < 4) return std::unexpected("archive too short");
    const uint32_t dir_size = read_u32(tail, tail.size() - 4);
    const uint64_t readable = tail.size() - 4;
    if (dir_size > readable)
        return std::unexpected(
            fmt::format("archive directory size {} exceeds the {} bytes read", dir_size, readable));
    auto entries = parse_entries(tail.subspan(static_cast<size_t>(readable - dir_size), dir_size));
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

std::expected<std::vector<uint8_t>, std::string> lzw_decode(std::span<const uint8_t> input,
                                                            uint32_t unpacked_size) {
    constexpr uint32_t kClear = 256, kEnd = 257, kFirstFree = 258, kDictSize = 4096;
    std::vector<uint8_t> out;
    if (unpacked_size == 0) return out;
    // No entry of the game's is near this size. Below it, what is produced is bounded by the
    // input too: no code stands for more than the longest string of a full dictionary (3839
    // bytes), so the output never exceeds about 3400 times the input, however large the
    // declared size.
    if (unpacked_size > kMaxUnpackedSize)
        return std::unexpected(fmt::format("unpacked size {} is more than the {} bytes an entry may have",
                                           unpacked_size, kMaxUnpackedSize));
    // The declared size is not trusted for the reservation: a few bytes of stream cannot make
    // gigabytes. Reserve what a well-compressed stream of this length usually gives; the
    // vector grows past that only as bytes are really produced (never beyond unpacked_size).
    out.reserve(
        static_cast<size_t>(std::min<uint64_t>(unpacked_size, uint64_t{input.size()} * 4 + 64)));

    struct Entry {
        uint16_t prefix;
        uint8_t suffix;
    };
    std::vector<Entry> dict(kDictSize);
    std::array<uint8_t, kDictSize + 1> chain;  // a string's bytes, last byte first

    const uint64_t total_bits = uint64_t{input.size()} * 8;
    uint64_t bit = 0;
    uint32_t width = 9;
    uint32_t next = kFirstFree;
    bool have_prev = false;
    uint32_t prev = 0;

    auto produced = [&] { return static_cast<uint32_t>(out.size()); };
    // Outputs reversed[len-1] .. reversed[0], cut at the unpacked size.
    auto emit = [&](const uint8_t* reversed, size_t len) {
        size_t n = std::min(len, unpacked_size - out.size());
        for (size_t k = 0; k < n; ++k) out.push_back(reversed[len - 1 - k]);
    };
    // Collects the bytes of `code` into chain (reversed) and returns their count.
    auto collect = [&](uint32_t code) {
        size_t len = 0;
        while (code >= kFirstFree) {
            chain[len++] = dict[code].suffix;
            code = dict[code].prefix;
        }
        chain[len++] = static_cast<uint8_t>(code);
        return len;
    };

    while (out.size() < unpacked_size) {
        if (total_bits - bit < width)
            return std::unexpected(fmt::format("compressed data ends after {} of {} bytes",
                                               produced(), unpacked_size));
        uint32_t code = 0;
        {
            size_t at = static_cast<size_t>(bit >> 3);
            uint32_t v = input[at];
            if (at + 1 < input.size()) v |= static_cast<uint32_t>(input[at + 1]) << 8;
            if (at + 2 < input.size()) v |= static_cast<uint32_t>(input[at + 2]) << 16;
            code = (v >> (bit & 7)) & ((1u << width) - 1);
            bit += width;
        }
        if (code == kClear) {
            width = 9;
            next = kFirstFree;
            have_prev = false;
            continue;
        }
        if (code == kEnd)
            return std::unexpected(
                fmt::format("compressed data holds {} of {} bytes", produced(), unpacked_size));
        if (!have_prev) {
            if (code >= 256)
                return std::unexpected(fmt::format("compressed data starts with code {}", code));
            uint8_t byte = static_cast<uint8_t>(code);
            emit(&byte, 1);
            prev = code;
            have_prev = true;
            continue;
        }
        if (code > next)
            return std::unexpected(fmt::format("compressed data has an undefined code {}", code));
        size_t len;
        if (code == next) {
            // The string of prev followed by its own first byte: shift prev's bytes up by one
            // and put that byte in front (chain holds the last byte first).
            size_t plen = collect(prev);
            std::copy_backward(chain.begin(), chain.begin() + static_cast<ptrdiff_t>(plen),
                               chain.begin() + static_cast<ptrdiff_t>(plen) + 1);
            chain[0] = chain[plen];
            len = plen + 1;
        } else {
            len = collect(code);
        }
        const uint8_t first = chain[len - 1];
        emit(chain.data(), len);
        if (next < kDictSize) {
            dict[next] = {static_cast<uint16_t>(prev), first};
            ++next;
            if (width < 12 && next == (1u << width)) ++width;
        }
        prev = code;
    }
    return out;
}

}  // namespace qv::dat
