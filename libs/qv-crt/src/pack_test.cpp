#include "pack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "crtpack.hpp"
#include "disc.hpp"
#include "testing.hpp"

namespace qv::pack {
namespace {

namespace cp = qv::crtpack;

std::vector<std::uint8_t> test_bytes() { return cp::write(cp::test_pack()).bytes; }

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An index made of raw bytes after a correct header.
std::vector<std::uint8_t> with_index(std::vector<std::uint8_t> index) {
    std::vector<std::uint8_t> b(24 + index.size(), 0);
    std::memcpy(b.data(), "QVCRTPAK", 8);
    put32(b, 8, 1);
    put32(b, 12, 24);
    put32(b, 16, static_cast<std::uint32_t>(index.size()));
    std::copy(index.begin(), index.end(), b.begin() + 24);
    return b;
}

TEST(PackOpen, MalformedPacks) {
    auto good = test_bytes();
    auto layout = cp::write(cp::test_pack()).layout;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    std::vector<Case> cases;
    {
        auto b = good;
        b[0] = 'X';
        cases.push_back({"wrong magic", b, "crt pack: not a pack file"});
    }
    {
        auto b = good;
        put32(b, 8, 2);
        cases.push_back({"version 2", b, "crt pack: version 2, this program reads 1: generate the pack again"});
    }
    // Cut short: the file's name, what it holds and what the cut part needs.
    const auto cut = [](std::uint64_t held, std::string_view what, std::uint64_t needed) {
        return fmt::format("crt-shaders.pak is cut short: it holds {} bytes, but {} needs {}", held, what, needed);
    };
    const std::uint64_t index_end = std::uint64_t(layout.index_offset) + layout.index_size;
    ASSERT_EQ(index_end, good.size());  // the index comes last
    cases.push_back({"10-byte file", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), cut(10, "its header", 24)});
    cases.push_back({"23-byte file", std::vector<std::uint8_t>(good.begin(), good.begin() + 23), cut(23, "its header", 24)});
    cases.push_back({"cut after its header", std::vector<std::uint8_t>(good.begin(), good.begin() + 24),
                     cut(24, "its index", index_end)});
    cases.push_back({"truncated index", std::vector<std::uint8_t>(good.begin(), good.end() - 3),
                     cut(good.size() - 3, "its index", index_end)});
    cases.push_back({"a short text", {'[', 'c', 'r', 't', ']', '\n'}, "crt pack: not a pack file"});
    cases.push_back({"a short text beginning as a pack does not", {'Q', 'V', 'C', 'R', 'X'}, "crt pack: not a pack file"});
    {
        auto b = good;
        put32(b, 16, layout.index_size - 3);  // the index itself ends inside the default entry
        cases.push_back({"index shorter than its fields", b, "crt pack: truncated record"});
    }
    // source "", 0 categories, 0xFFFFFF entries, then nothing.
    cases.push_back({"entry count larger than the index",
                     with_index({0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x00}), "crt pack: truncated record"});
    cases.push_back({"category count larger than the index",
                     with_index({0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 'a'}), "crt pack: truncated record"});
    cases.push_back({"favourite count larger than the index",
                     with_index({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}), "crt pack: truncated record"});
    cases.push_back({"text longer than the index", with_index({0xFF, 0xFF, 'a', 'b'}), "crt pack: truncated record"});
    {
        auto b = good;
        put32(b, 16, 0xFFFFFFFFu);
        cases.push_back({"index size 0xFFFFFFFF", b, cut(b.size(), "its index", layout.index_offset + 0xFFFFFFFFull)});
    }
    {
        auto b = good;
        put32(b, 12, 0xFFFFFFF0u);
        cases.push_back({"index offset past the end", b, cut(b.size(), "its index", 0xFFFFFFF0ull + layout.index_size)});
    }
    cases.push_back({"empty file", {}, cut(0, "its header", 24)});
    for (const auto& c : cases) {
        auto pack = open_bytes(c.bytes);
        ASSERT_FALSE(pack) << c.what;
        EXPECT_EQ(pack.error(), c.error) << c.what;
    }
}

TEST(PackOpen, TestPackIndex) {
    auto pack = open_bytes(test_bytes(), "mem.pak");
    ASSERT_TRUE(pack) << pack.error();
    const CrtPack& p = **pack;
    EXPECT_EQ(p.source, "qv test shaders");
    EXPECT_EQ(p.categories, (std::vector<std::string>{"test", "test/more", "other"}));
    ASSERT_EQ(p.entries.size(), 6u);
    EXPECT_EQ(p.favorites, (std::vector<std::uint32_t>{1, 999}));
    EXPECT_EQ(p.default_entry, 0u);
    EXPECT_EQ(entry_name(p, 1), "test/two-pass");
    EXPECT_EQ(entry_name(p, 3), "test/more/empty");
    EXPECT_EQ(entry_name(p, 5), "/lost");  // category out of range
    EXPECT_EQ(entry_category(p, 5), "");
    EXPECT_EQ(entry_name(p, 6), "");
    EXPECT_EQ(entry_category(p, 4), "other");
}

TEST(PackOpen, DefaultEntry) {
    auto model = cp::test_pack();
    model.default_entry = 0xFFFFFFFFu;
    auto none = open_bytes(cp::write(model).bytes);
    ASSERT_TRUE(none);
    EXPECT_FALSE((*none)->default_entry);
    model.default_entry = 77;  // kept although no such entry exists
    auto bad = open_bytes(cp::write(model).bytes);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)->default_entry, 77u);
}

TEST(PackOpen, InvalidUtf8IsReplaced) {
    auto model = cp::test_pack();
    model.source = std::string("a\xFF") + "b\xE2\x82";
    model.entries[0].name = "scan\xC0line";
    auto pack = open_bytes(cp::write(model).bytes);
    ASSERT_TRUE(pack);
    EXPECT_EQ((*pack)->source, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ((*pack)->entries[0].name, "scan\xEF\xBF\xBDline");
}

TEST(PackOpen, FromFileAndBlobRanges) {
    testing::TempDir dir;
    testing::write_file(dir / "crt-shaders.pak", test_bytes());
    auto pack = open(dir / "crt-shaders.pak");
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ((*pack)->entries.size(), 6u);
    auto size = (*pack)->file_size;
    auto last = read_blob(**pack, static_cast<std::uint32_t>(size - 4), 4);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (std::vector<std::uint8_t>{0, 0, 0, 0}));  // the default entry, 0
    auto past = read_blob(**pack, static_cast<std::uint32_t>(size - 3), 4);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), fmt::format("crt-shaders.pak is cut short: it holds {} bytes, but a read of 4 bytes at {} "
                                        "needs {}",
                                        size, size - 3, size + 1));
    EXPECT_FALSE(read_blob(**pack, 0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_FALSE(open(dir / "missing.pak"));
}

// A pack file cut short names itself, what it holds and what the missing part needs: cut after
// its header when it is opened, and a file cut after it was opened when a preset is read.
TEST(PackOpen, AFileCutShortSaysSo) {
    testing::TempDir dir;
    const auto w = cp::write(cp::test_pack());
    const auto index_end = std::uint64_t(w.layout.index_offset) + w.layout.index_size;
    testing::write_file(dir / "other.pak", std::vector<std::uint8_t>(w.bytes.begin(), w.bytes.begin() + 24));
    auto cut = open(dir / "other.pak");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), fmt::format("other.pak is cut short: it holds 24 bytes, but its index needs {}", index_end));

    testing::write_file(dir / "crt-shaders.pak", w.bytes);
    auto pack = open(dir / "crt-shaders.pak");
    ASSERT_TRUE(pack) << pack.error();
    const PackEntry two = (*pack)->entries[1];
    std::filesystem::resize_file(dir / "crt-shaders.pak", two.offset + 3);
    auto preset = load_preset(**pack, 1, false);
    ASSERT_FALSE(preset);
    EXPECT_EQ(preset.error(), fmt::format("crt-shaders.pak is cut short: it holds {} bytes, but preset test/two-pass "
                                          "needs {}",
                                          two.offset + 3, std::uint64_t(two.offset) + two.size));
    // What it still holds reads as before.
    EXPECT_TRUE(load_preset(**pack, 0, false)) << load_preset(**pack, 0, false).error();
}

TEST(PackFind, FindPackFile) {
    testing::TempDir dir;
    auto beside = find_pack_file(dir.path());
    EXPECT_EQ(beside, dir / "crt-shaders.pak");  // found nowhere: the executable's folder
    testing::write_file(dir / "crt-shaders.pak", std::string("x"));
    EXPECT_EQ(find_pack_file(dir.path()), dir / "crt-shaders.pak");
    EXPECT_EQ(find_pack_file(std::nullopt), std::filesystem::path("crt-shaders.pak"));
}

TEST(PackFind, StartUpLines) {
    testing::TempDir dir;
    auto missing = open_at_startup(dir.path());
    EXPECT_FALSE(missing.pack);
    EXPECT_TRUE(missing.log_line.starts_with("crt: no shader library (" + disc::path_text(dir / "crt-shaders.pak") + ": "))
        << missing.log_line;
    testing::write_file(dir / "crt-shaders.pak", test_bytes());
    auto found = open_at_startup(dir.path());
    ASSERT_TRUE(found.pack);
    EXPECT_EQ(found.log_line, "crt: " + disc::path_text(dir / "crt-shaders.pak") + " (qv test shaders): 6 presets");
    testing::write_file(dir / "crt-shaders.pak", std::string("QVCRTPAK\x02"));
    EXPECT_EQ(open_at_startup(dir.path()).log_line,
              "crt: no shader library (" + disc::path_text(dir / "crt-shaders.pak") +
                  ": crt-shaders.pak is cut short: it holds 9 bytes, but its header needs 24)");
    // The CRT page says a pack that is there is damaged, and why; one that is not there is missing.
    EXPECT_EQ(open_at_startup(dir.path()).fault, "crt-shaders.pak is cut short: it holds 9 bytes, but its header needs 24");
    EXPECT_EQ(missing.fault, "");
    EXPECT_EQ(found.fault, "");
}

TEST(PackFind, FindEntry) {
    auto model = cp::test_pack();
    model.entries.push_back({"test/scanline", 2, model.entries[0].preset});  // other/test/scanline
    model.entries.push_back({"scanline", 2, model.entries[0].preset});       // other/scanline
    model.entries.push_back({"other/scanline", 99, model.entries[0].preset});  // "/other/scanline"
    auto pack = open_bytes(cp::write(model).bytes);
    ASSERT_TRUE(pack);
    const CrtPack& p = **pack;
    struct Case {
        std::string text;
        std::optional<std::uint32_t> found;
    } cases[] = {
        {"  test/two-pass \t", 1},
        {"two-pass", 1},
        {"scanline", 0},              // the first entry of that name
        {"test/scanline", 0},         // a full name wins over an entry named "test/scanline"
        {"other/scanline", 7},        // the full name of entry 7 wins over entry 8's own name
        {"/lost", 5},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"nothing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_entry(p, c.text), c.found) << c.text;
}

TEST(PackRecords, Readers) {
    std::vector<std::uint8_t> b{3, 0, 'k', 'e', 'y', 1, 0, 'v', 2, 0, 'a', 'b', 7};
    Reader r{b};
    auto opts = read_options(r, 1);
    ASSERT_TRUE(opts);
    EXPECT_EQ(*opts, (Options{{"key", "v"}}));
    auto bind = read_bindings(r, 1);
    ASSERT_TRUE(bind);
    EXPECT_EQ(*bind, (Bindings{{"ab", 7}}));
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(read_u8(r).error(), "crt pack: truncated record");
    Reader r2{b};
    EXPECT_EQ(read_options(r2, 5).error(), "crt pack: truncated record");
}

TEST(PackPreset, LoadTwoPass) {
    auto pack = open_bytes(test_bytes());
    ASSERT_TRUE(pack);
    auto preset = load_preset(**pack, 1, true);
    ASSERT_TRUE(preset) << preset.error();
    EXPECT_EQ(preset->name, "two-pass");
    EXPECT_EQ(preset->category, "test");
    ASSERT_EQ(preset->passes.size(), 2u);
    const auto& p0 = preset->passes[0];
    EXPECT_EQ(p0.name, "glow");
    EXPECT_EQ(p0.options, (Options{{"alias", "Half"}, {"scale", "0.5"}, {"float_framebuffer", "true"}}));
    EXPECT_EQ(std::string(p0.pixel_code.begin(), p0.pixel_code.end()), "placeholder ps_5_0 ps_glow");
    EXPECT_EQ(std::string(p0.vertex_code.begin(), p0.vertex_code.end()), "placeholder vs_5_0 vs_main");
    const auto& p1 = preset->passes[1];
    ASSERT_EQ(p1.params.size(), 8u);
    EXPECT_EQ(p1.params[5].name, "FrameCount");
    EXPECT_EQ(p1.params[5].buffer, -1);  // stored as 0xFF
    EXPECT_EQ(p1.params[4].offset, 112u);
    EXPECT_EQ(p1.params[4].size, 16u);
    EXPECT_EQ(p1.bindings.size(), 4u);
    ASSERT_EQ(preset->textures.size(), 1u);
    EXPECT_EQ(preset->textures[0].name, "Mask");
    EXPECT_EQ(preset->textures[0].data, cp::mask_png());
    ASSERT_EQ(preset->values.size(), 2u);
    EXPECT_EQ(preset->values[1].name, "Unknown");

    auto bare = load_preset(**pack, 1, false);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->passes[0].pixel_code.empty());
    EXPECT_TRUE(bare->textures[0].data.empty());

    auto empty = load_preset(**pack, 3, true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->passes.empty());
    EXPECT_EQ(load_preset(**pack, 6, false).error(), "crt pack: no such preset");
}

TEST(PackPreset, AdjustableParamsAndPassValues) {
    auto pack = open_bytes(test_bytes());
    ASSERT_TRUE(pack);
    auto preset = load_preset(**pack, 1, false);
    ASSERT_TRUE(preset);
    auto rows = adjustable_params(*preset);
    // Glow from pass 0 (range 0..2, value from the preset), MaskStrength; Glow of pass 1 skipped;
    // FrameCount, sizes and MVP never; Unknown has no effect.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Glow");
    EXPECT_EQ(rows[0].maximum, 2.0f);
    EXPECT_EQ(rows[0].value, 0.25f);
    EXPECT_EQ(rows[0].description, "Glow");
    EXPECT_EQ(rows[1].name, "MaskStrength");
    EXPECT_EQ(rows[1].value, 0.5f);
    auto values = pass_values(preset->passes[1].params, preset->values);
    ASSERT_EQ(values.size(), 2u);  // MaskStrength, Glow (no FrameCount, no vectors)
    EXPECT_EQ(values[0].name, "MaskStrength");
    EXPECT_EQ(values[1].value, 0.25f);

    CrtPreset nan;
    nan.passes.resize(1);
    CrtParam p{"N", "", -1, 0, 4, std::nanf(""), 1.0f, 0.5f, 0.1f};
    CrtParam flat{"F", "", -1, 4, 4, 1.0f, 1.0f, 1.0f, 0.0f};
    nan.passes[0].params = {p, flat};
    auto nan_rows = adjustable_params(nan);
    ASSERT_EQ(nan_rows.size(), 1u);
    EXPECT_EQ(nan_rows[0].name, "N");
}

TEST(PackPreset, RefusedRecords) {
    struct Case {
        const char* what;
        void (*damage)(cp::Pack&);
        std::string error;
    } cases[] = {
        {"buffer 2", [](cp::Pack& p) { p.shaders[0].params[2].buffer = 2; },
         "crt pack: scanline: parameter ScanlineDark: buffer 2 is neither the uniform block (0) nor the push block (-1)"},
        {"block overflow", [](cp::Pack& p) { p.shaders[0].params[1].offset = 65530; },
         "crt pack: scanline: parameter OutputSize: bytes 65530 to 65546 lie outside the 65536-byte block"},
        {"binding slot 16", [](cp::Pack& p) { p.shaders[0].bindings[0].second = 16; },
         "crt pack: scanline: texture Source: binding slot 16 is not below 16"},
    };
    for (const auto& c : cases) {
        auto model = cp::test_pack();
        c.damage(model);
        auto pack = open_bytes(cp::write(model).bytes);
        ASSERT_TRUE(pack) << c.what;
        auto preset = load_preset(**pack, 0, false);
        ASSERT_FALSE(preset) << c.what;
        EXPECT_EQ(preset.error(), c.error) << c.what;
    }
}

TEST(PackPreset, TruncatedRecordAndCodeRanges) {
    auto w = cp::write(cp::test_pack());
    auto pack = open_bytes(w.bytes);
    ASSERT_TRUE(pack);
    // Entry 1's record cut short by its index entry.
    auto b = w.bytes;
    auto model = cp::test_pack();
    // The size field of entry 0 in the index: after source, categories and entry 0's name.
    std::size_t at = w.layout.index_offset + 2 + model.source.size() + 4;
    for (const auto& c : model.categories) at += 2 + c.size();
    at += 4 + 2 + model.entries[0].name.size() + 2 + 4;
    put32(b, at, 3);
    auto cut = open_bytes(b);
    ASSERT_TRUE(cut);
    EXPECT_EQ(load_preset(**cut, 0, false).error(), "crt pack: truncated record");

    // Code past the end: loads without code, fails with it.
    model.shaders[0].vertex_code.clear();
    auto w2 = cp::write(model);
    auto code_at = w2.layout.shader_offsets[0] + 2 + model.shaders[0].name.size() + 2;
    put32(w2.bytes, code_at, 0x7FFFFFFFu);
    put32(w2.bytes, code_at + 4, 16);
    auto far = open_bytes(w2.bytes);
    ASSERT_TRUE(far);
    EXPECT_TRUE(load_preset(**far, 0, false));
    EXPECT_EQ(load_preset(**far, 0, true).error(),
              fmt::format("crt-shaders.pak is cut short: it holds {} bytes, but the vertex code of test/scanline's pass "
                          "1 needs {}",
                          w2.bytes.size(), 0x7FFFFFFFull + 16));
}

// Every range a preset reads that lies past the end of the file: the file cut short, named with
// what it holds and what the range needs.
TEST(PackPreset, RangesPastTheEndAreCutShort) {
    auto model = cp::test_pack();
    model.entries[0].preset.textures = {{"Mask", cp::mask_png(), {}}};
    const auto w = cp::write(model);
    const std::uint64_t held = w.bytes.size();
    // Entry 0's fields: its offset in the index (after the source, the categories and its name);
    // in its record (one pass without options, then one texture named Mask) its texture's range;
    // its shader record's code ranges (after the name and the empty format).
    std::size_t entry_at = w.layout.index_offset + 2 + model.source.size() + 4;
    for (const auto& c : model.categories) entry_at += 2 + c.size();
    entry_at += 4 + 2 + model.entries[0].name.size() + 2;
    const std::size_t texture_at = w.layout.entry_offsets[0] + 1 + 10 + 1 + 2 + 4;
    const std::size_t code_at = w.layout.shader_offsets[0] + 2 + model.shaders[0].name.size() + 2;
    struct Case {
        const char* what;
        std::size_t at;  // the u32 offset field set to `offset`, followed by its size field
        std::uint32_t offset;
        std::string range;
    } cases[] = {
        {"preset record", entry_at, static_cast<std::uint32_t>(held - 2), "preset test/scanline"},
        {"shader record", w.layout.entry_offsets[0] + 1, 0xFFFFFF00u, "the shader record of test/scanline's pass 1"},
        {"vertex code", code_at, static_cast<std::uint32_t>(held), "the vertex code of test/scanline's pass 1"},
        {"pixel code", code_at + 8, 0x80000000u, "the pixel code of test/scanline's pass 1"},
        {"texture", texture_at, static_cast<std::uint32_t>(held - 1), "texture Mask of test/scanline"},
    };
    for (const auto& c : cases) {
        auto b = w.bytes;
        put32(b, c.at, c.offset);
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= std::uint32_t(b[c.at + 4 + i]) << (8 * i);
        ASSERT_GT(size, 1u) << c.what;
        auto pack = open_bytes(b);
        ASSERT_TRUE(pack) << c.what;
        auto preset = load_preset(**pack, 0, true);
        ASSERT_FALSE(preset) << c.what;
        EXPECT_EQ(preset.error(), fmt::format("crt-shaders.pak is cut short: it holds {} bytes, but {} needs {}", held,
                                              c.range, std::uint64_t(c.offset) + size))
            << c.what;
    }
}

// Little-endian record bytes, written field by field.
struct Record {
    std::vector<std::uint8_t> bytes;
    Record& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Record& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Record& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Record& text(std::string_view t) {
        u16(static_cast<std::uint16_t>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
};

// A pack of `blob` zero bytes at offset 24 (a valid, empty shader record as well), then one
// preset "c/big" whose record is `preset`.
std::vector<std::uint8_t> pack_with_blob(std::uint32_t blob, const Record& preset) {
    Record f;
    f.bytes = {'Q', 'V', 'C', 'R', 'T', 'P', 'A', 'K'};
    const auto record_at = 24 + blob, index_at = record_at + static_cast<std::uint32_t>(preset.bytes.size());
    Record index;
    index.text("test").u32(1).text("c").u32(1).text("big").u16(0).u32(record_at);
    index.u32(static_cast<std::uint32_t>(preset.bytes.size())).u32(0).u32(0xFFFFFFFFu);
    f.u32(1).u32(index_at).u32(static_cast<std::uint32_t>(index.bytes.size())).u32(0);
    f.bytes.resize(f.bytes.size() + blob, 0);
    f.bytes.insert(f.bytes.end(), preset.bytes.begin(), preset.bytes.end());
    f.bytes.insert(f.bytes.end(), index.bytes.begin(), index.bytes.end());
    return f.bytes;
}

// One preset naming the same large range again and again: every range lies in the file, but the
// preset may read no more than kPresetBytes in all.
TEST(PackPreset, WhatOnePresetReadsIsBounded) {
    constexpr std::uint32_t kBlob = 1u << 20;
    const auto textures = [](std::uint32_t n) {
        Record r;
        r.u8(0).u8(static_cast<std::uint8_t>(n));
        for (std::uint32_t i = 0; i < n; ++i) r.text("t").u32(24).u32(kBlob).u16(0);
        r.u16(0);
        return r;
    };
    const auto passes = [](std::uint32_t n) {
        Record r;
        r.u8(static_cast<std::uint8_t>(n));
        for (std::uint32_t i = 0; i < n; ++i) r.u32(24).u32(kBlob).u16(0);  // the blob as shader record
        r.u8(0).u16(0);
        return r;
    };
    const std::string too_much = "crt pack: c/big: more than 64 MB of shader records, code and textures";

    // 70 textures of the whole 1 MiB range: refused with their bytes; without them nothing is read.
    auto many = open_bytes(pack_with_blob(kBlob, textures(70)));
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(load_preset(**many, 0, true).error(), too_much);
    auto bare = load_preset(**many, 0, false);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->textures.size(), 70u);
    EXPECT_TRUE(bare->textures[69].data.empty());

    // 40 of them fit: a range named twice is read twice, within the bound.
    auto some = open_bytes(pack_with_blob(kBlob, textures(40)));
    ASSERT_TRUE(some);
    auto loaded = load_preset(**some, 0, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->textures[39].data.size(), kBlob);

    // Shader records count too, also when the code is not wanted.
    auto shaders = open_bytes(pack_with_blob(kBlob, passes(255)));
    ASSERT_TRUE(shaders);
    EXPECT_EQ(load_preset(**shaders, 0, false).error(), too_much);
    auto few = open_bytes(pack_with_blob(kBlob, passes(3)));
    ASSERT_TRUE(few);
    auto three = load_preset(**few, 0, false);
    ASSERT_TRUE(three) << three.error();
    EXPECT_EQ(three->passes.size(), 3u);
}

}  // namespace
}  // namespace qv::pack
