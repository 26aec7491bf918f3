/*
 * Tests for the DAT reader in two parts. A test-side LZW encoder keeps the decoder's dictionary
 * count, code width and "has a previous code" flag in the same order the decoder must, so its
 * streams can round-trip through `dat::lzw_decode`; hand-packed streams then pin down exact
 * results and error messages. Archives are built by `make_archive` from `TestEntry` rows, with
 * optional record overrides, and test `open`, `find`, `extract`, `entry_names`, `parse_entries`
 * and `decode_name`. The last test checks `decode_name` against Python's own replacing UTF-8
 * decoder. If the decoder's widening or clearing rule changes, `lzw_encode` must change with it or
 * the round-trip tests fail.
 */
#include "dat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "testing.hpp"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------------
// A test-side LZW encoder, written from the description of the code: codes are packed least
// significant bit first; width 9 growing to 12; 256 clears, 257 ends; the decoder adds one entry
// per code after the first since a clear, and widens when its next code reaches 2^width.

class BitWriter {
public:
    // Appends the low `width` bits of `code` one at a time, least significant first, starting a
    // fresh zero byte whenever the bit count reaches a multiple of 8. Example: `put(256, 9)` on an
    // empty writer gives bytes {0x00, 0x01}, because bit 8 of the code lands in bit 0 of the
    // second byte.
    void put(uint32_t code, uint32_t width) {
        for (uint32_t i = 0; i < width; ++i, ++bits_) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((code >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << (bits_ % 8));
        }
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    // The total number of bits written so far, across all calls; it decides both when a byte is
    // added and which bit of the last byte is set.
    uint64_t bits_ = 0;
};

struct EncodeOptions {
    bool end_code = true;         // append the end code after the last string
    bool clear_when_full = true;  // send a clear code when the dictionary is full
};

// The counters let a test prove that the dictionary really filled up, instead of trusting that a
// long input did so.
struct Encoded {
    Bytes stream;
    int clears = 0;      // clear codes sent
    int wide_codes = 0;  // codes sent with 12 bits
};

// Greedy longest-match encoder. `cur` holds the code of the longest known string, and `dict` maps
// (code, next byte) to a code. The key fits in 32 bits because codes stay below 4096. A code is
// emitted only when the match cannot be extended.
Encoded lzw_encode(std::span<const uint8_t> data, EncodeOptions opt = {}) {
    Encoded e;
    BitWriter out;
    std::unordered_map<uint32_t, uint32_t> dict;  // prefix code << 8 | byte -> code
    // The decoder's view, mirrored: its next code, its width, whether it has a previous code.
    uint32_t next = 258, width = 9;
    bool has_prev = false;
    // Writes at the current width and only then advances `next`, and possibly the width, the same
    // way the decoder does after reading a code. The first code after a start or a clear adds no
    // entry. Example: the first code leaves `next` at 258, and the 255th leaves it at 512, so the
    // 256th code is written with 10 bits.
    auto send = [&](uint32_t code) {
        out.put(code, width);
        if (width == 12) ++e.wide_codes;
        // Once `next` reaches 4096 nothing more is counted and the width stays at 12, which
        // mirrors a full dictionary that no longer adds entries.
        if (has_prev && next < 4096) {
            ++next;
            if (width < 12 && next == (1u << width)) ++width;
        }
        has_prev = true;
    };
    // The clear code goes out at the width in use before the reset, because that is the width the
    // decoder reads it with.
    auto clear = [&] {
        out.put(256, width);
        ++e.clears;
        width = 9;
        next = 258;
        has_prev = false;
        dict.clear();
    };
    // An empty input sends no data codes, so the stream is at most the end code.
    if (!data.empty()) {
        uint32_t cur = data[0];
        for (size_t i = 1; i < data.size(); ++i) {
            // The candidate string is the current match extended by one byte. Finding it in `dict`
            // means the decoder will already know that string too.
            uint32_t key = cur << 8 | data[i];
            if (auto it = dict.find(key); it != dict.end()) {
                cur = it->second;
                continue;
            }
            // The match cannot grow, so its code is emitted. `next` now names the entry the
            // decoder will create when it reads the following code.
            send(cur);
            // The decoder defines this string when it reads the next code, under `next`.
            if (next < 4096) {
                dict[key] = next;
            } else if (opt.clear_when_full) {
                // With a full table and clears on, the clear is sent right away and the dictionary
                // is emptied. The byte that broke the match then starts over as a literal, under
                // 9-bit codes.
                clear();
            }
            cur = data[i];
        }
        // The pending match is flushed. No dictionary entry follows it, since no further code will
        // be read after it.
        send(cur);
    }
    // The end code uses the width as it stands after the last `send`, which may just have grown.
    if (opt.end_code) out.put(257, width);
    e.stream = out.bytes();
    return e;
}

// A stream of given codes, each with its width.
Bytes pack(std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
    // Widths are given explicitly, so a test can write codes at widths the decoder will not
    // expect.
    BitWriter w;
    for (auto [code, width] : codes) w.put(code, width);
    return w.bytes();
}

Bytes run_of(size_t n, uint8_t b) { return Bytes(n, b); }

// Pseudo-random words from a fixed seed, so every run builds the same bytes. The small vocabulary
// repeats often, which gives long dictionary strings.
Bytes text_like(size_t n) {
    static constexpr std::string_view words[] = {"the ",   "car ", "road ", "brake ", "moor ",
                                                 "track ", "lap ", "\r\n",  "1997 ",  "race "};
    Bytes out;
    uint32_t s = 12345;
    while (out.size() < n) {
        // A linear congruential step; the higher bits (`s >> 16`) pick the word.
        s = s * 1103515245u + 12345u;
        auto w = words[(s >> 16) % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    // Cuts the last word if it runs past `n`, so the exact length is `n`.
    out.resize(n);
    return out;
}

Bytes all_bytes_cycling(size_t n) {
    Bytes out(n);
    // Stepping by 7, which is odd, visits all 256 byte values once per 256 bytes. The `i / 256`
    // term moves each round by one: byte 0 is 0, and byte 256 is (1792 + 1) mod 256 = 1. Repeats
    // therefore differ, and every single-byte literal shows up.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return out;
}

TEST(DatLzw, RoundTripsEncodedData) {
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"one byte", {0x41}},
        {"two equal bytes", {0, 0}},
        {"byte 255", {0xFF, 0xFF, 0xFF}},
        {"short text", bytes_of("TOBEORNOTTOBEORTOBEORNOT")},
        {"run of 1000", run_of(1000, 'A')},
        {"run of 100000", run_of(100000, 0)},
        {"random 10", testing::pattern_bytes(10, 1)},
        {"random 5000", testing::pattern_bytes(5000, 2)},
        {"random 60000", testing::pattern_bytes(60000, 3)},
        {"text 200000", text_like(200000)},
        {"every byte value", all_bytes_cycling(70000)},
    };
    // Each case runs with the encoder both clearing and not clearing a full dictionary. Each also
    // runs with and without the end code, since the decoder must stop at `unpacked_size` alone.
    for (bool clear_when_full : {true, false}) {
        for (const auto& c : cases) {
            auto enc = lzw_encode(c.data, {.end_code = true, .clear_when_full = clear_when_full});
            auto dec = dat::lzw_decode(enc.stream, static_cast<uint32_t>(c.data.size()));
            ASSERT_TRUE(dec.has_value()) << c.what << ": " << dec.error();
            EXPECT_EQ(*dec, c.data) << c.what << " clear_when_full " << clear_when_full;
            // Without the end code the stream decodes the same.
            auto bare = lzw_encode(c.data, {.end_code = false, .clear_when_full = clear_when_full});
            auto dec2 = dat::lzw_decode(bare.stream, static_cast<uint32_t>(c.data.size()));
            ASSERT_TRUE(dec2.has_value()) << c.what << ": " << dec2.error();
            EXPECT_EQ(*dec2, c.data) << c.what;
        }
    }
}

// The thresholds only confirm that 60000 pseudo-random bytes fill the 4096-entry table several
// times. They are not exact counts.
TEST(DatLzw, LongInputsFillTheDictionary) {
    // The encoder is checked to have reached the full dictionary, so both the clear path and
    // the "full, nothing added" path of the decoder are exercised.
    auto data = testing::pattern_bytes(60000, 9);
    auto with_clears = lzw_encode(data, {.clear_when_full = true});
    EXPECT_GE(with_clears.clears, 5);
    EXPECT_GT(with_clears.wide_codes, 1000);
    auto without = lzw_encode(data, {.clear_when_full = false});
    EXPECT_EQ(without.clears, 0);
    EXPECT_GT(without.wide_codes, 30000);
    for (const auto* enc : {&with_clears, &without}) {
        auto dec = dat::lzw_decode(enc->stream, static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(dec.has_value()) << dec.error();
        EXPECT_EQ(*dec, data);
    }
}

// Asking for fewer bytes than the stream holds must return exactly that prefix, even when the cut
// falls inside one code's string and most of the stream is left unread.
TEST(DatLzw, CutsToTheUnpackedSize) {
    auto data = text_like(30000);
    auto enc = lzw_encode(data);
    for (size_t n : {1u, 2u, 3u, 17u, 1000u, 4099u, 29999u}) {
        auto dec = dat::lzw_decode(enc.stream, static_cast<uint32_t>(n));
        ASSERT_TRUE(dec.has_value()) << n << ": " << dec.error();
        EXPECT_EQ(*dec, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(n)));
    }
}

// With an unpacked size of 0, success is expected whatever the input, even bytes that would decode
// to an undefined code.
TEST(DatLzw, EmptyOutputReadsNothing) {
    EXPECT_EQ(dat::lzw_decode({}, 0).value(), Bytes{});
    const uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(dat::lzw_decode(garbage, 0).value(), Bytes{});
    auto enc = lzw_encode({});
    EXPECT_EQ(dat::lzw_decode(enc.stream, 0).value(), Bytes{});
}

// Traces for the trickier rows follow. In "code being defined", 258 is read before it exists, so
// it stands for the previous string "A" plus its own first byte, giving "AA". In "nested repeat",
// 258 is "AA" and 259 is "AA" plus "A", so the output is 1 + 2 + 3 = 6 bytes. In "too few bits for
// a code", the single byte holds 8 bits, fewer than one 9-bit code.
TEST(DatLzw, HandMadeStreams) {
    struct Case {
        const char* what;
        Bytes stream;
        uint32_t size;
        std::string expected;  // the decoded text, or "error: " and the message
    } cases[] = {
        {"clear then literal", pack({{256, 9}, {'A', 9}, {'B', 9}}), 2, "AB"},
        {"two clears", pack({{256, 9}, {256, 9}, {'Q', 9}}), 1, "Q"},
        {"code being defined", pack({{'A', 9}, {258, 9}}), 3, "AAA"},
        {"defined code cut in its middle", pack({{'A', 9}, {258, 9}}), 2, "AA"},
        {"earlier entry", pack({{'A', 9}, {'B', 9}, {258, 9}}), 4, "ABAB"},
        {"nested repeat", pack({{'A', 9}, {258, 9}, {259, 9}}), 6, "AAAAAA"},
        {"trailing bytes not read", pack({{'Z', 9}, {0x1FF, 9}, {0x1FF, 9}}), 1, "Z"},
        {"starts with 300", pack({{300, 9}}), 5, "error: compressed data starts with code 300"},
        {"starts with 258", pack({{258, 9}}), 5, "error: compressed data starts with code 258"},
        {"entry after clear is gone", pack({{'A', 9}, {'B', 9}, {256, 9}, {258, 9}}), 4,
         "error: compressed data starts with code 258"},
        {"starts with end", pack({{257, 9}}), 5, "error: compressed data holds 0 of 5 bytes"},
        {"end too early", pack({{'A', 9}, {'B', 9}, {257, 9}}), 3,
         "error: compressed data holds 2 of 3 bytes"},
        {"undefined code", pack({{'A', 9}, {259, 9}}), 4,
         "error: compressed data has an undefined code 259"},
        {"undefined later", pack({{'A', 9}, {'B', 9}, {'C', 9}, {261, 9}}), 9,
         "error: compressed data has an undefined code 261"},
        {"no bytes at all", {}, 1, "error: compressed data ends after 0 of 1 bytes"},
        {"too few bits for a code", {0x41}, 1, "error: compressed data ends after 0 of 1 bytes"},
        {"runs out after two bytes", pack({{'A', 9}, {'B', 9}}), 3,
         "error: compressed data ends after 2 of 3 bytes"},
    };
    for (const auto& c : cases) {
        auto r = dat::lzw_decode(c.stream, c.size);
        // Maps both outcomes onto one string, so a single column of the table can hold either the
        // decoded text or the error.
        std::string got = r ? std::string(r->begin(), r->end()) : "error: " + r.error();
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(DatLzw, WidthGrowsAfterEntry511) {
    // The first code and 254 more create entries 258..511; n is then 512 and the next code
    // is read with 10 bits. Code 511 is the string of the 254th code plus the first byte of
    // the 255th.
    BitWriter w;
    Bytes expected;
    for (uint32_t i = 0; i < 255; ++i) {
        w.put(i, 9);
        expected.push_back(static_cast<uint8_t>(i));
    }
    // The first code added nothing, and codes 2 to 255 created entries 258 to 511. `next` is
    // therefore 512, equal to 2^9, and from here on codes are 10 bits wide.
    w.put(511, 10);
    expected.push_back(253);
    expected.push_back(254);
    w.put('Y', 10);  // one more 10-bit literal
    expected.push_back('Y');
    auto r = dat::lzw_decode(w.bytes(), static_cast<uint32_t>(expected.size()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, expected);

    // The same codes written with 9 bits: the tenth bit read is the low bit of 'Y', so the
    // decoder sees code 1023.
    BitWriter w9;
    for (uint32_t i = 0; i < 255; ++i) w9.put(i, 9);
    w9.put(511, 9);
    w9.put('Y', 9);
    auto r9 = dat::lzw_decode(w9.bytes(), static_cast<uint32_t>(expected.size()));
    ASSERT_FALSE(r9.has_value());
    EXPECT_EQ(r9.error(), "compressed data has an undefined code 1023");
}

// The stream is cut in half and has bits flipped. The only firm checks are the message shapes; the
// flip loop just has to return.
TEST(DatLzw, DamagedEncodedStreams) {
    auto data = text_like(20000);
    auto enc = lzw_encode(data);
    // Cut short: reports how far it got, which is less than the size.
    Bytes cut(enc.stream.begin(),
              enc.stream.begin() + static_cast<ptrdiff_t>(enc.stream.size() / 2));
    auto r = dat::lzw_decode(cut, static_cast<uint32_t>(data.size()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("compressed data ends after ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" of 20000 bytes")) << r.error();
    // Asking for more than the stream holds reaches its end code.
    auto more = dat::lzw_decode(enc.stream, static_cast<uint32_t>(data.size() + 1));
    ASSERT_FALSE(more.has_value());
    // The end code is reached after all 20000 bytes, so the error reports what the stream actually
    // held rather than a truncation.
    EXPECT_EQ(more.error(), "compressed data holds 20000 of 20001 bytes");
    // Flipped bits anywhere never crash; most give an error or other bytes.
    for (size_t i = 0; i < enc.stream.size(); i += 37) {
        Bytes bad = enc.stream;
        bad[i] ^= 0x5A;
        (void)dat::lzw_decode(bad, static_cast<uint32_t>(data.size()));
    }
}

// The limit is `kMaxUnpackedSize`, 256 << 20. One byte over it is refused by the size check alone.
// Exactly the limit passes that check and then fails on the data: `three_codes` decodes to "A"
// plus "AA", 3 bytes, before its end code.
TEST(DatLzw, UnpackedSizesBeyondTheLimitAreRefused) {
    // Refused before anything is decoded or allocated; below the limit a short stream fails on
    // its own data, having produced only what it holds.
    const Bytes three_codes = pack({{'A', 9}, {258, 9}, {257, 9}});
    struct Case {
        Bytes stream;
        uint32_t unpacked;
        std::string error;
    } cases[] = {
        {pack({{'A', 9}}), 0xFFFFFFFFu, "unpacked size 4294967295 is more than the 268435456 bytes an entry may have"},
        {three_codes, (256u << 20) + 1, "unpacked size 268435457 is more than the 268435456 bytes an entry may have"},
        {three_codes, 256u << 20, "compressed data holds 3 of 268435456 bytes"},
        {pack({{'A', 9}}), 0xFFFFFFu, "compressed data ends after 1 of 16777215 bytes"},
    };
    for (const auto& c : cases) {
        auto r = dat::lzw_decode(c.stream, c.unpacked);
        ASSERT_FALSE(r.has_value()) << c.unpacked;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(DatLzw, HighlyCompressedStreamsAreNotRefused) {
    // One byte repeated: each code's string is one byte longer than the last.
    const std::vector<uint8_t> data(1000000, 'Q');
    auto enc = lzw_encode(data);
    ASSERT_LT(enc.stream.size(), 2100u);
    auto r = dat::lzw_decode(enc.stream, static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, data);
}

// ---------------------------------------------------------------------------------------------
// Archives.

struct TestEntry {
    std::string name;  // raw name bytes, up to 16
    Bytes stored;
    uint32_t unpacked = 0;
    uint32_t flags = 0;
    // When set, replaces the offset/size written in the record.
    std::optional<std::pair<uint32_t, uint32_t>> record_override;
};

void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds one 32-byte directory record. The name is cut or zero-padded to 16 bytes and every byte,
// padding included, is combined with `kNameScramble`. Then come four little-endian u32 fields:
// offset, stored size, unpacked size, flags.
Bytes record(std::string_view name, uint32_t offset, uint32_t stored, uint32_t unpacked,
             uint32_t flags) {
    Bytes r;
    for (size_t i = 0; i < 16; ++i)
        r.push_back(static_cast<uint8_t>((i < name.size() ? static_cast<uint8_t>(name[i]) : 0) ^
                                         dat::kNameScramble));
    put_u32(r, offset);
    put_u32(r, stored);
    put_u32(r, unpacked);
    put_u32(r, flags);
    return r;
}

// data area, directory (plus `spare` bytes), trailer
Bytes make_archive(const std::vector<TestEntry>& entries, size_t spare = 0) {
    // A non-empty header makes the first entry's offset 4, not 0, so a reader that ignores offsets
    // would fail.
    Bytes data{'H', 'D', 'R', '!'};  // something before the first entry
    Bytes dir;
    for (const auto& e : entries) {
        uint32_t offset = static_cast<uint32_t>(data.size());
        data.insert(data.end(), e.stored.begin(), e.stored.end());
        auto [o, s] =
            e.record_override.value_or(std::pair{offset, static_cast<uint32_t>(e.stored.size())});
        auto rec = record(e.name, o, s, e.unpacked, e.flags);
        dir.insert(dir.end(), rec.begin(), rec.end());
    }
    for (size_t i = 0; i < spare; ++i) dir.push_back(static_cast<uint8_t>(0xEE));
    Bytes out = data;
    out.insert(out.end(), dir.begin(), dir.end());
    put_u32(out, static_cast<uint32_t>(dir.size()));
    return out;
}

std::vector<std::string> names_of(const dat::DatArchive& a) {
    std::vector<std::string> n;
    for (const auto& e : a.entries) n.push_back(e.name);
    return n;
}

TEST(DatArchive, OpensAndExtracts) {
    auto plain = bytes_of("plain contents");
    auto big = text_like(50000);
    auto packed = lzw_encode(big).stream;
    auto file = make_archive({
        {"README.TXT", plain, 999, 0},  // unpacked size is not used for stored entries
        {"TRACK1.TRK", packed, static_cast<uint32_t>(big.size()), dat::kFlagLzw},
        {"FLAGS1.BIN", plain, 3, 0x1},               // bit 0 alone is not compression
        {"0123456789ABCDEF", plain, 0, 0xFFFFFFFD},  // 16 characters, no terminator
    });
    // Each row tests one rule of extraction. 0xFFFFFFFD has every flag bit set except bit 1, so
    // that entry must still be treated as stored. The 16-character name fills the field with no
    // terminator.
    auto a = dat::open(file);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(names_of(*a), (std::vector<std::string>{"README.TXT", "TRACK1.TRK", "FLAGS1.BIN",
                                                      "0123456789ABCDEF"}));
    // The archive must view the caller's buffer rather than copy it, which is why the caller has
    // to keep the buffer alive.
    EXPECT_EQ(a->bytes.data(), file.data());
    EXPECT_EQ(a->entries[0].offset, 4u);
    EXPECT_EQ(a->entries[1].unpacked_size, big.size());
    EXPECT_EQ(dat::extract(*a, a->entries[0]).value(), plain);
    EXPECT_EQ(dat::extract(*a, a->entries[1]).value(), big);
    EXPECT_EQ(dat::extract(*a, a->entries[2]).value(), plain);
    EXPECT_EQ(dat::extract(*a, a->entries[3]).value(), plain);

    auto names = dat::entry_names(file);
    ASSERT_TRUE(names.has_value()) << names.error();
    EXPECT_EQ(*names, names_of(*a));
}

// The trailer is the last 4 bytes. In "directory of all the rest", the 32-byte record plus a
// trailer of 32 leaves an empty data area, and the entry at offset 0 with size 0 fits it. In "huge
// directory size", the last four bytes are 0xFF.
TEST(DatArchive, SizeEdgeCases) {
    struct Case {
        const char* what;
        Bytes file;
        std::string open;  // "" for success, else the message
        size_t entries;
    } cases[] = {
        {"4 bytes holding 0", {0, 0, 0, 0}, "", 0},
        {"3 bytes", {0, 0, 0}, "archive too short", 0},
        {"empty", {}, "archive too short", 0},
        {"directory larger than the file",
         {1, 0, 0, 0},
         "archive directory size 1 exceeds the file (4 bytes)",
         0},
        {"directory of all the rest",
         [] {
             Bytes b = record("A", 0, 0, 0, 0);
             put_u32(b, 32);
             return b;
         }(),
         "", 1},
        {"huge directory size",
         {9, 9, 0xFF, 0xFF, 0xFF, 0xFF},
         "archive directory size 4294967295 exceeds the file (6 bytes)",
         0},
    };
    for (const auto& c : cases) {
        auto a = dat::open(c.file);
        if (c.open.empty()) {
            ASSERT_TRUE(a.has_value()) << c.what << ": " << a.error();
            EXPECT_EQ(a->entries.size(), c.entries) << c.what;
        } else {
            ASSERT_FALSE(a.has_value()) << c.what;
            EXPECT_EQ(a.error(), c.open) << c.what;
        }
    }
}

TEST(DatArchive, SpareDirectoryBytesAreIgnored) {
    auto file = make_archive({{"A.BIN", bytes_of("a")}, {"B.BIN", bytes_of("b")}}, 6);
    // 70 is 2 × 32 record bytes plus 6 spare bytes, and it is stored in the trailer's low byte.
    ASSERT_EQ(file[file.size() - 4], 70);
    auto a = dat::open(file);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(names_of(*a), (std::vector<std::string>{"A.BIN", "B.BIN"}));
    EXPECT_EQ(dat::extract(*a, a->entries[1]).value(), bytes_of("b"));
    EXPECT_EQ(dat::entry_names(file).value(), names_of(*a));
}

TEST(DatArchive, EmptyNameEndsTheList) {
    auto file =
        make_archive({{"FIRST", bytes_of("1")}, {"", bytes_of("2")}, {"THIRD", bytes_of("3")}});
    auto a = dat::open(file);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(names_of(*a), std::vector<std::string>{"FIRST"});
    EXPECT_EQ(dat::entry_names(file).value(), std::vector<std::string>{"FIRST"});
    // Records after the end are not checked against the data area either.
    auto file2 = make_archive({{"FIRST", bytes_of("1")},
                               {"", {}, 0, 0, std::pair{0xFFFFFF00u, 0x1000u}},
                               {"BAD", {}, 0, 0, std::pair{0xFFFFFF00u, 0x1000u}}});
    // The records after the empty name point far outside the file. `open` still succeeds, because
    // listing, and so checking, stops at the empty name.
    EXPECT_TRUE(dat::open(file2).has_value());
}

// The data area is "HDR!" followed by "ok", 6 bytes. An entry may end exactly at byte 6. In "sum
// wraps in 32 bits", 0xFFFFFFFF + 2 wraps to 1 in u32 arithmetic, so the range check must not be
// done in 32 bits.
TEST(DatArchive, EntriesOutsideTheDataFailTheWholeArchive) {
    struct Case {
        const char* what;
        std::pair<uint32_t, uint32_t> offset_size;
        bool ok;
    } cases[] = {
        {"ends exactly at the data's end", {4, 2}, true},  // data area: "HDR!" + "ok"
        {"one byte beyond", {4, 3}, false},
        {"starts beyond", {7, 0}, false},
        {"empty at the end", {6, 0}, true},
        {"sum wraps in 32 bits", {0xFFFFFFFFu, 2}, false},
        {"huge size", {0, 0xFFFFFFFFu}, false},
    };
    for (const auto& c : cases) {
        auto file = make_archive({{"OK.BIN", bytes_of("ok")},
                                  {"CAR.PCX", {}, 0, 0, c.offset_size},
                                  {"LATER.BAD", {}, 0, 0, std::pair{0u, 0x10000u}}});
        auto a = dat::open(file);
        // When CAR.PCX is in range, the error names LATER.BAD, which spans 0 to 0x10000. This
        // shows that `open` reports the first bad entry in directory order.
        if (c.ok) {
            // The third entry is out of range in every case.
            ASSERT_FALSE(a.has_value()) << c.what;
            EXPECT_EQ(a.error(), "archive entry LATER.BAD lies outside the data") << c.what;
        } else {
            ASSERT_FALSE(a.has_value()) << c.what;
            EXPECT_EQ(a.error(), "archive entry CAR.PCX lies outside the data") << c.what;
        }
        // Names alone need no data area.
        EXPECT_EQ(dat::entry_names(file).value(),
                  (std::vector<std::string>{"OK.BIN", "CAR.PCX", "LATER.BAD"}));
    }
    auto good =
        make_archive({{"OK.BIN", bytes_of("ok")}, {"CAR.PCX", {}, 0, 0, std::pair{4u, 2u}}});
    auto a = dat::open(good);
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(dat::extract(*a, a->entries[1]).value(), bytes_of("ok"));
}

// `extract` checks the range itself, so an entry that `open` never saw, like this one with a huge
// stored size, is still refused.
TEST(DatArchive, ExtractRefusesAnEntryOutsideTheBytes) {
    auto file = make_archive({{"A.BIN", bytes_of("abc")}});
    auto a = dat::open(file).value();
    dat::DatEntry made_up{"MADE.UP", 2, 0xFFFFFFFFu, 0, 0};
    auto r = dat::extract(a, made_up);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "archive entry MADE.UP lies outside the data");
}

TEST(DatArchive, CorruptLzwEntryReportsTheStreamError) {
    auto file = make_archive({{"X.LZ", pack({{300, 9}}), 10, dat::kFlagLzw}});
    auto a = dat::open(file).value();
    auto r = dat::extract(a, a.entries[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "compressed data starts with code 300");
    // A hostile unpacked size is refused before the stream is read.
    auto file2 = make_archive({{"X.LZ", pack({{'A', 9}}), 0xFFFFFFFFu, dat::kFlagLzw}});
    auto a2 = dat::open(file2).value();
    EXPECT_EQ(dat::extract(a2, a2.entries[0]).error(),
              "unpacked size 4294967295 is more than the 268435456 bytes an entry may have");
}

// The rows show that only A to Z and a to z are treated as equal. UTF-8 bytes and punctuation must
// match exactly, and the first of two matching entries wins.
TEST(DatArchive, FindFoldsAsciiLettersOnly) {
    auto file = make_archive({{"CAR.PCX", bytes_of("1")},
                              {"car.pcx", bytes_of("2")},
                              {"\xC3\x89T\xC3\x89.TXT", bytes_of("3")},  // "ÉTÉ.TXT"
                              {"[A]", bytes_of("4")}});
    auto a = dat::open(file).value();
    struct Case {
        const char* query;
        const char* found;  // contents of the entry found, or nullptr
    } cases[] = {
        {"car.pcx", "1"},  // the first of two that match
        {"CAR.PCX", "1"},
        {"Car.Pcx", "1"},
        {"car.pc", nullptr},
        {"car.pcx ", nullptr},
        {"\xC3\x89T\xC3\x89.txt", "3"},
        {"\xC3\xA9t\xC3\xA9.txt", nullptr},  // "été.txt": É and é differ
        {"[a]", "4"},
        {"[A]", "4"},
        {"{a}", nullptr},  // { is [ + 32: only letters fold
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const dat::DatEntry* e = dat::find(a, c.query);
        if (!c.found) {
            EXPECT_EQ(e, nullptr) << c.query;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.query;
        EXPECT_EQ(dat::extract(a, *e).value(), bytes_of(c.found)) << c.query;
    }
}

// With 67 bytes, the trailer still claims 64 directory bytes, but only 63 precede it, so the tail
// is rejected instead of being read short.
TEST(DatArchive, EntryNamesFromTheTail) {
    auto file = make_archive({{"ONE", bytes_of("1111")}, {"TWO", bytes_of("2222")}});
    // The directory and trailer alone: 2 * 32 + 4 bytes.
    std::span<const uint8_t> tail(file.data() + file.size() - 68, 68);
    EXPECT_EQ(dat::entry_names(tail).value(), (std::vector<std::string>{"ONE", "TWO"}));
    std::span<const uint8_t> short_tail(file.data() + file.size() - 67, 67);
    EXPECT_EQ(dat::entry_names(short_tail).error(),
              "archive directory size 64 exceeds the 63 bytes read");
    const uint8_t three[] = {0, 0, 0};
    EXPECT_EQ(dat::entry_names(three).error(), "archive too short");
    const uint8_t zero[] = {0, 0, 0, 0};
    EXPECT_EQ(dat::entry_names(zero).value(), std::vector<std::string>{});
}

TEST(DatArchive, ParseEntriesReadsRecordFields) {
    Bytes dir = record("E.BIN", 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF02);
    auto extra = record("F", 1, 2, 3, 4);
    dir.insert(dir.end(), extra.begin(), extra.end());
    // A stray byte after the whole records is ignored rather than read as a record.
    dir.push_back(0x12);  // a partial record
    auto e = dat::parse_entries(dir);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].name, "E.BIN");
    EXPECT_EQ(e[0].offset, 0x11223344u);
    EXPECT_EQ(e[0].stored_size, 0x55667788u);
    EXPECT_EQ(e[0].unpacked_size, 0x99AABBCCu);
    EXPECT_EQ(e[0].flags, 0xDDEEFF02u);
    EXPECT_EQ(e[1].name, "F");
    EXPECT_TRUE(dat::parse_entries({}).empty());
}

// Bytes not given stay 0 before scrambling, so they decode as the name's terminator. Callers pass
// at most 16 bytes.
std::array<uint8_t, 16> scramble(std::initializer_list<uint8_t> plain) {
    std::array<uint8_t, 16> out{};
    size_t i = 0;
    for (uint8_t b : plain) out[i++] = b;
    for (auto& b : out) b ^= dat::kNameScramble;
    return out;
}

// Invalid input is replaced per maximal subpart, as the Python comparison below expects. Examples:
// the surrogate ED A0 80 and F4 90 80 80 give one U+FFFD per byte, because the second byte is
// already outside the lead byte's allowed range. The cut E2 82 gives only one U+FFFD.
TEST(DatArchive, DecodeName) {
    struct Case {
        const char* what;
        std::array<uint8_t, 16> stored;
        std::string expected;
    } cases[] = {
        {"plain", scramble({'C', 'A', 'R', '.', 'P', 'C', 'X'}), "CAR.PCX"},
        {"ends at the first 0", scramble({'A', 0, 'B'}), "A"},
        {"empty", scramble({}), ""},
        {"sixteen bytes",
         scramble({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}),
         "0123456789abcdef"},
        {"valid two-byte", scramble({0xC3, 0xA9}), "\xC3\xA9"},
        {"valid four-byte", scramble({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80"},
        {"lone continuation", scramble({'A', 0x80, 'B'}),
         "A\xEF\xBF\xBD"
         "B"},
        {"byte FF", scramble({0xFF}), "\xEF\xBF\xBD"},
        {"cut three-byte at the end", scramble({0xE2, 0x82}), "\xEF\xBF\xBD"},
        {"cut three-byte before a letter", scramble({0xE2, 0x82, 'A'}),
         "\xEF\xBF\xBD"
         "A"},
        {"surrogate", scramble({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", scramble({0xC0, 0xAF}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", scramble({0xF4, 0x90, 0x80, 0x80}),
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"four-byte cut by the 16-byte end",
         scramble(
             {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 0xF0, 0x9F, 0x98}),
         "abcdefghijklm\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(dat::decode_name(c.stored), c.expected) << c.what;
}

TEST(DatArchive, DecodeNameAgreesWithPython) {
    // A missing interpreter makes the test fail rather than be skipped.
    if (const auto missing = testing::missing_tool("python3")) FAIL() << *missing;
    // Random names weighted towards UTF-8 lead and continuation bytes; Python decodes the
    // bytes before the first 0 with its own replacing decoder.
    std::string hex_lines;
    std::vector<std::string> ours;
    auto raw = testing::pattern_bytes(300 * 16, 77);
    for (size_t n = 0; n < 300; ++n) {
        std::array<uint8_t, 16> stored;
        bool ended = false;
        for (size_t i = 0; i < 16; ++i) {
            uint8_t r = raw[n * 16 + i];
            // r below 64 gives a continuation byte (0x80 to 0xBF), 64 to 127 gives a lead byte
            // (0xC0 to 0xFF), 128 to 133 gives 0, which ends the name, and the rest are used as
            // they are.
            uint8_t b = r < 64    ? static_cast<uint8_t>(0x80 | (r & 0x3F))
                        : r < 128 ? static_cast<uint8_t>(0xC0 | (r & 0x3F))
                        : r < 134 ? 0
                                  : r;
            stored[i] = b ^ dat::kNameScramble;
            ended = ended || b == 0;
            // Only bytes before the first 0 are written for Python, matching the point where
            // `decode_name` stops reading.
            if (!ended) hex_lines += fmt::format("{:02x}", b);
        }
        hex_lines += "\n";
        ours.push_back(dat::decode_name(stored));
    }
    testing::TempDir dir;
    testing::write_file(dir / "names.txt", hex_lines);
    testing::write_file(
        dir / "decode.py",
        std::string("import sys\n"
                    "for line in open(sys.argv[1]):\n"
                    "    b = bytes.fromhex(line.strip())\n"
                    "    print(b.decode('utf-8', 'replace').encode('utf-8').hex())\n"));
    auto r = testing::run("python3 " + testing::shell_quote((dir / "decode.py").string()) + " " +
                          testing::shell_quote((dir / "names.txt").string()));
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> theirs;
    size_t start = 0;
    // Splits Python's output into one hex line per name, in the same order as `ours`.
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        theirs.push_back(r.output.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        std::string hex;
        for (char ch : ours[i]) hex += fmt::format("{:02x}", static_cast<uint8_t>(ch));
        EXPECT_EQ(hex, theirs[i]) << "name " << i;
    }
}

}  // namespace
}  // namespace qv
