/*
 * Tests the LE writer by building small Modules, writing them, and reading fields back from the
 * bytes at the offsets recorded in Layout. Encoding tests compare each page's fixup records byte
 * for byte. Several tests also run the result through le::parse and apply_fixups, so the writer
 * and the reader are checked against each other. The default-stub test disassembles the stub with
 * objdump and fails, rather than skips, when the tool is absent.
 */
#include "lewriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "le.hpp"
#include "test_bytes.hpp"
#include "testing.hpp"

namespace qv {
namespace {

namespace lw = lewriter;

using lwtest::get16;
using lwtest::get32;

// Builds a fixup whose remaining fields keep their defaults: no alias, no forced source list, Auto
// widths for object number and target offset.
lw::Fixup fixup(lw::FixupKind kind, uint32_t src_obj, std::vector<int64_t> offsets, uint32_t tgt_obj,
                uint32_t tgt_off) {
    lw::Fixup f;
    f.kind = kind;
    f.source_object = src_obj;
    f.source_offsets = std::move(offsets);
    f.target_object = tgt_obj;
    f.target_offset = tgt_off;
    return f;
}

// Fills the data with a pattern seeded by the base, so each object's bytes differ and misplaced
// pages are caught.
lw::Object object(uint32_t base, uint32_t flags, size_t bytes, uint32_t vsize = 0) {
    lw::Object o;
    o.base_address = base;
    o.flags = flags;
    o.data = testing::pattern_bytes(bytes, base);
    // A vsize of 0 means "same as the data", so an object with no data must be given an explicit
    // virtual size.
    o.virtual_size = vsize ? vsize : static_cast<uint32_t>(bytes);
    return o;
}

// On failure it records the writer's message as a test failure and returns an empty Written, so
// the calling test keeps running.
lw::Written build(const lw::Module& m, const lw::WriteOptions& o = {}) {
    auto w = lw::write(m, o);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : lw::Written{};
}

// The records written for page p (1-based).
std::vector<uint8_t> records_of(const lw::Written& w, uint32_t p) {
    // The fixup page table has one entry per page plus a final end entry, so entries p-1 and p
    // bound page p's records. Both are offsets from the start of the record table.
    const uint32_t a = get32(w.bytes, w.layout.fixup_pages + 4 * (p - 1));
    const uint32_t b = get32(w.bytes, w.layout.fixup_pages + 4 * p);
    return {w.bytes.begin() + w.layout.fixup_records + a, w.bytes.begin() + w.layout.fixup_records + b};
}

TEST(LeWriter, FileLayout) {
    lw::Module m;
    m.page_size = 0x100;
    // With 0x100-byte pages the objects need 2, 0 and 2 pages: 0x180 bytes round up to 2 and 0x110
    // bytes round up to 2. The empty second object has only its virtual size.
    m.objects = {object(0x10000, lw::kCodeFlags, 0x180), object(0x20000, lw::kDataFlags, 0, 0x400),
                 object(0x30000, lw::kDataFlags, 0x110, 0x1000)};
    m.entry_object = 1;
    m.entry_offset = 0x44;
    m.stack_object = 3;
    m.stack_offset = 0xFF0;
    m.auto_data_object = 3;
    m.name = "GAME";
    auto w = build(m);
    const auto& b = w.bytes;
    const uint32_t h = w.layout.header;
    EXPECT_EQ(b[0], 'M');
    EXPECT_EQ(b[1], 'Z');
    EXPECT_EQ(get32(b, 0x3C), h);
    EXPECT_EQ(b[h], 'L');
    EXPECT_EQ(b[h + 1], 'E');
    EXPECT_EQ(get16(b, h + 8), 2u);   // 80386
    EXPECT_EQ(get16(b, h + 10), 1u);
    EXPECT_EQ(get32(b, h + 0x14), 4u);  // 2 + 0 + 2 pages
    EXPECT_EQ(get32(b, h + 0x18), 1u);
    EXPECT_EQ(get32(b, h + 0x1C), 0x44u);
    EXPECT_EQ(get32(b, h + 0x20), 3u);
    EXPECT_EQ(get32(b, h + 0x24), 0xFF0u);
    EXPECT_EQ(get32(b, h + 0x28), 0x100u);
    // The last page holds 0x110 - 0x100 = 0x10 bytes.
    EXPECT_EQ(get32(b, h + 0x2C), 0x10u);
    EXPECT_EQ(get32(b, h + 0x40) + h, w.layout.object_table);
    EXPECT_EQ(get32(b, h + 0x44), 3u);
    EXPECT_EQ(get32(b, h + 0x48) + h, w.layout.page_map);
    EXPECT_EQ(get32(b, h + 0x68) + h, w.layout.fixup_pages);
    EXPECT_EQ(get32(b, h + 0x6C) + h, w.layout.fixup_records);
    EXPECT_EQ(get32(b, h + 0x74), 0u);
    // Unlike the header-relative table offsets above, the data-pages offset is taken from the
    // start of the file.
    EXPECT_EQ(get32(b, h + 0x80), w.layout.data_pages);
    EXPECT_EQ(get32(b, h + 0x94), 3u);
    // Object table: virtual size, base, flags, first page, page count.
    const uint32_t want[3][5] = {{0x180, 0x10000, lw::kCodeFlags, 1, 2},
                                 {0x400, 0x20000, lw::kDataFlags, 3, 0},
                                 {0x1000, 0x30000, lw::kDataFlags, 3, 2}};
    // The empty object still gets first page 3, the page where the next object begins.
    for (uint32_t n = 0; n < 3; ++n)
        for (uint32_t k = 0; k < 5; ++k)
            EXPECT_EQ(get32(b, w.layout.object_table + 24 * n + 4 * k), want[n][k]) << n << " " << k;
    // Page map: physical page numbers, most significant byte first, type 0.
    for (uint32_t p = 1; p <= 4; ++p) {
        const uint32_t e = w.layout.page_map + 4 * (p - 1);
        EXPECT_EQ((b[e] << 16) | (b[e + 1] << 8) | b[e + 2], static_cast<int>(p));
        EXPECT_EQ(b[e + 3], 0);
    }
    // Resident names: the module name.
    const uint32_t names = h + get32(b, h + 0x58);
    EXPECT_EQ(b[names], 4);
    EXPECT_EQ(std::string(b.begin() + names + 1, b.begin() + names + 5), "GAME");
    // Data pages: whole pages but for the last, which holds only its bytes.
    EXPECT_EQ(b.size(), w.layout.data_pages + 0x300u + 0x10u);
    const auto& d0 = m.objects[0].data;
    EXPECT_TRUE(std::equal(d0.begin(), d0.end(), b.begin() + w.layout.data_pages));
    // The second page of object 1 holds only 0x80 data bytes and is padded with zeros to the full
    // page.
    EXPECT_EQ(b[w.layout.data_pages + 0x180], 0);
    const auto& d2 = m.objects[2].data;
    EXPECT_TRUE(std::equal(d2.begin(), d2.end(), b.begin() + w.layout.data_pages + 0x200));
}

TEST(LeWriter, DefaultStubIsADosProgram) {
    auto w = build(lw::Module{});
    const auto& b = w.bytes;
    EXPECT_EQ(get16(b, 0x08), 4u);     // header paragraphs
    EXPECT_EQ(get16(b, 0x18), 0x40u);  // relocation table offset
    // Image size comes from the 512-byte page count at 0x04, less the unused part of the last page
    // when the last-page byte count at 0x02 is nonzero.
    const uint32_t image = get16(b, 0x04) * 512 - (get16(b, 0x02) ? 512 - get16(b, 0x02) : 0);
    ASSERT_LE(image, w.layout.header);
    std::string text(b.begin() + 0x40, b.begin() + image);
    EXPECT_NE(text.find("This program needs DOS/4GW.\r\n$"), std::string::npos);
    // The stub's first 14 bytes are its code, so dx = 0xe points at the '$'-terminated message
    // that follows. Function 0x4C then exits with code 1.
    if (const auto missing = testing::missing_tool("objdump")) FAIL() << *missing;
    testing::TempDir dir;
    testing::write_file(dir / "stub.bin", std::span(b).subspan(0x40, 14));
    auto r = testing::run("objdump -D -b binary -m i8086 -M intel " + testing::shell_quote((dir / "stub.bin").string()));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("mov    dx,0xe"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("mov    ax,0x4c01"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("int    0x21"), std::string::npos) << r.output;
}

TEST(LeWriter, CustomStub) {
    lw::WriteOptions o;
    o.stub = testing::pattern_bytes(0x53, 9);
    o.stub[0] = 'M';
    o.stub[1] = 'Z';
    auto w = build(lw::Module{}, o);
    // A 0x53-byte stub puts the LE header at 0x60, rounded up past the stub's end.
    EXPECT_EQ(w.layout.header, 0x60u);
    // Every stub byte is kept except 0x3C..0x3F, which now hold the header offset.
    EXPECT_TRUE(std::equal(o.stub.begin(), o.stub.begin() + 0x3C, w.bytes.begin()));
    EXPECT_TRUE(std::equal(o.stub.begin() + 0x40, o.stub.end(), w.bytes.begin() + 0x40));
    EXPECT_EQ(get32(w.bytes, 0x3C), 0x60u);
    o.stub.resize(0x3F);
    auto bad = lw::write(lw::Module{}, o);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "the MZ stub has 63 bytes, fewer than 0x40");
}

TEST(LeWriter, RecordEncodings) {
    auto with = [](lw::Fixup f, lw::Width obj = lw::Width::Auto, lw::Width off = lw::Width::Auto) {
        f.object_number = obj;
        f.offset = off;
        return f;
    };
    auto listed = [](lw::Fixup f) {
        f.source_list = true;
        return f;
    };
    auto aliased = [](lw::Fixup f) {
        f.alias = true;
        return f;
    };
    // A single-offset record is laid out as type, flags, source offset (16 bits), object number,
    // then target offset. A list record instead carries a count after the flags and puts its
    // offsets last. Flag 0x10 widens the target offset to 32 bits and 0x40 the object number to 16
    // bits. A 0x14567 target therefore sets 0x10 under Auto, and -3 is written as 0xFFFD.
    struct Case {
        lw::Fixup f;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {fixup(lw::FixupKind::Offset32, 1, {0x123}, 2, 0x4567), {0x07, 0x00, 0x23, 0x01, 0x02, 0x67, 0x45}},
        {fixup(lw::FixupKind::Offset32, 1, {-3}, 2, 0x14567), {0x07, 0x10, 0xFD, 0xFF, 0x02, 0x67, 0x45, 0x01, 0x00}},
        {with(fixup(lw::FixupKind::Offset32, 1, {0x10}, 2, 0x20), lw::Width::Wide, lw::Width::Wide),
         {0x07, 0x50, 0x10, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00}},
        {fixup(lw::FixupKind::Selector16, 1, {0x10}, 2, 0x20), {0x02, 0x00, 0x10, 0x00, 0x02}},
        {fixup(lw::FixupKind::Byte, 1, {0x10}, 2, 0x20), {0x00, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00}},
        {fixup(lw::FixupKind::Far16_16, 1, {0x10}, 2, 0x20), {0x03, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00}},
        {fixup(lw::FixupKind::Offset16, 1, {0x10}, 2, 0x20), {0x05, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00}},
        {aliased(fixup(lw::FixupKind::Far16_32, 1, {0x10}, 2, 0x20)), {0x16, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00}},
        {fixup(lw::FixupKind::Relative32, 1, {0x10}, 2, 0x20), {0x08, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00}},
        {listed(fixup(lw::FixupKind::Offset32, 1, {0x10}, 2, 0x20)), {0x27, 0x00, 0x01, 0x02, 0x20, 0x00, 0x10, 0x00}},
        {fixup(lw::FixupKind::Offset32, 1, {0x10, -2, 0x7FF}, 2, 0x20),
         {0x27, 0x00, 0x03, 0x02, 0x20, 0x00, 0x10, 0x00, 0xFE, 0xFF, 0xFF, 0x07}},
    };
    for (const auto& c : cases) {
        lw::Module m;
        m.page_size = 0x1000;
        // Object 2's single page comes second and must receive none of object 1's records.
        m.objects = {object(0x10000, lw::kDataFlags, 0x1000), object(0x20000, lw::kCodeFlags, 0x10)};
        m.fixups = {c.f};
        auto w = build(m);
        EXPECT_EQ(records_of(w, 1), c.bytes) << static_cast<int>(c.f.kind) << " " << c.f.source_offsets[0];
        EXPECT_TRUE(records_of(w, 2).empty());
    }
}

TEST(LeWriter, StraddlingFixupsGetARecordOnEveryPage) {
    lw::Module m;
    m.page_size = 4;
    m.objects = {object(0x10000, lw::kDataFlags, 12), object(0x20000, lw::kCodeFlags, 4)};
    // With 4-byte pages, the 6-byte Far16_32 at 3 covers bytes 3..8 across pages 1 to 3. The list
    // offsets 8 and 10 both fall on page 3, at 0 and 2. The Offset16 at -1 still touches byte 0,
    // so it belongs to page 1.
    m.fixups = {fixup(lw::FixupKind::Far16_32, 1, {3}, 2, 0x40),       // bytes 3..8: pages 1, 2, 3
                fixup(lw::FixupKind::Offset32, 1, {8, 10}, 2, 0x50),   // list: pages 3 and 3/beyond
                fixup(lw::FixupKind::Offset16, 1, {-1}, 2, 0x60)};     // bytes -1..0: page 1
    auto w = build(m);
    // Records on a page follow the order of m.fixups.
    EXPECT_EQ(records_of(w, 1), (std::vector<uint8_t>{0x06, 0x00, 0x03, 0x00, 0x02, 0x40, 0x00,  //
                                                      0x05, 0x00, 0xFF, 0xFF, 0x02, 0x60, 0x00}));
    EXPECT_EQ(records_of(w, 2), (std::vector<uint8_t>{0x06, 0x00, 0xFF, 0xFF, 0x02, 0x40, 0x00}));
    // The straddle record on page 3 carries 3 - 8 = -5 (0xFFFB). On page 2 it is 3 - 4 = -1.
    EXPECT_EQ(records_of(w, 3), (std::vector<uint8_t>{0x06, 0x00, 0xFB, 0xFF, 0x02, 0x40, 0x00,  //
                                                      0x27, 0x00, 0x02, 0x02, 0x50, 0x00, 0x00, 0x00, 0x02, 0x00}));
    auto parsed = le::parse(w.bytes);
    ASSERT_TRUE(parsed.has_value()) << le::fmt_error(parsed.error());
    std::vector<int64_t> sources;
    for (const auto& f : parsed->fixups) sources.push_back(f.source_offset);
    // The parser maps each page-relative offset back to the object, so all three straddle records
    // read as offset 3.
    EXPECT_EQ(sources, (std::vector<int64_t>{3, -1, 3, 3, 8, 10}));

    lw::WriteOptions single;
    single.straddle_records = false;
    auto w1 = build(m, single);
    EXPECT_EQ(records_of(w1, 2), std::vector<uint8_t>{});
    // Type, flags, count, object, 16-bit target and two 16-bit offsets make 10 bytes.
    EXPECT_EQ(records_of(w1, 3).size(), 10u);  // the list alone
}

TEST(LeWriter, LongSourceListsAreSplit) {
    lw::Module m;
    m.page_size = 0x1000;
    m.objects = {object(0x10000, lw::kDataFlags, 0x1000)};
    std::vector<int64_t> offs;
    for (int i = 0; i < 300; ++i) offs.push_back(4 * i);
    m.fixups = {fixup(lw::FixupKind::Offset32, 1, offs, 1, 0)};
    auto w = build(m);
    auto r = records_of(w, 1);
    // The count is one byte, so 300 offsets split into lists of 255 and 45. Each record has 6
    // fixed bytes plus 2 per offset.
    ASSERT_EQ(r.size(), (6u + 2 * 255) + (6u + 2 * 45));
    EXPECT_EQ(r[0], 0x27);
    EXPECT_EQ(r[2], 255);
    // Skips the first record to reach the second record's count byte.
    EXPECT_EQ(r[6 + 2 * 255 + 2], 45);
    auto parsed = le::parse(w.bytes);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->fixups.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(parsed->fixups[i].source_offset, 4 * i);
}

TEST(LeWriter, ManyObjectsUseWideObjectNumbers) {
    lw::Module m;
    m.page_size = 0x10;
    m.objects = {object(0x10000, lw::kDataFlags, 0x10)};
    for (uint32_t i = 1; i < 300; ++i) m.objects.push_back(object(0x10000 + 0x10 * i, lw::kDataFlags, 0, 0x10));
    // 300 (0x12C) needs the wide object number and sets flag 0x40. 255 still fits the narrow
    // field.
    m.fixups = {fixup(lw::FixupKind::Offset32, 1, {0}, 300, 4), fixup(lw::FixupKind::Offset32, 1, {4}, 255, 8)};
    auto w = build(m);
    EXPECT_EQ(records_of(w, 1), (std::vector<uint8_t>{0x07, 0x40, 0x00, 0x00, 0x2C, 0x01, 0x04, 0x00,  //
                                                      0x07, 0x00, 0x04, 0x00, 0xFF, 0x08, 0x00}));
    auto parsed = le::parse(w.bytes);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->objects.size(), 300u);
    EXPECT_EQ(le::image_span(*parsed), 300u * 0x10);
    const auto bases = le::object_bases(*parsed, 0x100000);
    auto images = le::apply_fixups(*parsed, bases);
    ASSERT_TRUE(images.has_value());
    // Objects are laid out contiguously from 0x100000 in 0x10 steps, so object 300 starts at 299 *
    // 0x10.
    EXPECT_EQ(get32((*images)[0], 0), 0x100000u + 299 * 0x10 + 4);
    EXPECT_EQ(get32((*images)[0], 4), 0x100000u + 254 * 0x10 + 8);
}

TEST(LeWriter, ModelsItCannotEncode) {
    auto base = [] {
        lw::Module m;
        m.page_size = 0x1000;
        m.objects = {object(0x10000, lw::kDataFlags, 0x1000)};
        return m;
    };
    // Forcing Narrow makes the 8-bit field reject 256, and the 16-bit target offset reject
    // 0x10000.
    auto narrow_obj = fixup(lw::FixupKind::Offset32, 1, {0}, 256, 0);
    narrow_obj.object_number = lw::Width::Narrow;
    auto narrow_off = fixup(lw::FixupKind::Offset32, 1, {0}, 1, 0x10000);
    narrow_off.offset = lw::Width::Narrow;
    struct Case {
        std::string what;
        std::vector<lw::Fixup> fixups;
        uint32_t page_size;
        std::string message;
    } cases[] = {
        {"page size 0", {}, 0, "page size 0 is not 1 to 65536"},
        {"page size 65537", {}, 65537, "page size 65537 is not 1 to 65536"},
        {"no source object", {fixup(lw::FixupKind::Offset32, 2, {0}, 1, 0)}, 0x1000,
         "fixup 0: source object 2 does not exist"},
        {"no offsets", {fixup(lw::FixupKind::Offset32, 1, {}, 1, 0)}, 0x1000, "fixup 0 has no source offset"},
        {"past the pages", {fixup(lw::FixupKind::Offset32, 1, {0x1000}, 1, 0)}, 0x1000,
         "fixup 0: offset 4096 lies outside the pages of object 1"},
        {"before the object", {fixup(lw::FixupKind::Offset32, 1, {-4}, 1, 0)}, 0x1000,
         "fixup 0: offset -4 lies outside the pages of object 1"},
        {"object number", {narrow_obj}, 0x1000, "fixup 0: target object 256 does not fit its field"},
        {"object number 16 bits", {fixup(lw::FixupKind::Offset32, 1, {0}, 0x10000, 0)}, 0x1000,
         "fixup 0: target object 65536 does not fit its field"},
        {"target offset", {narrow_off}, 0x1000, "fixup 0: target offset 0x10000 does not fit 16 bits"},
        {"offset beyond 16 bits", {fixup(lw::FixupKind::Offset32, 1, {0x9000}, 1, 0)}, 65536,
         "fixup 0: offset 36864 does not fit a record on page 1 of object 1"},
    };
    for (const auto& c : cases) {
        auto m = base();
        m.page_size = c.page_size;
        // Enlarges the data to fill one 65536-byte page, so offset 0x9000 lies inside the page. It
        // still exceeds the signed 16-bit source-offset field.
        if (c.page_size == 65536) m.objects[0].data.resize(65536);
        m.fixups = c.fixups;
        auto w = lw::write(m);
        ASSERT_FALSE(w.has_value()) << c.what;
        EXPECT_EQ(w.error(), c.message) << c.what;
    }
}

// A module with no objects must still parse, and it reports the default 4096-byte page size.
TEST(LeWriter, EmptyModule) {
    auto w = build(lw::Module{});
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    EXPECT_TRUE(m->objects.empty());
    EXPECT_TRUE(m->fixups.empty());
    EXPECT_EQ(m->page_size, 4096u);
    // With no pages, the last-page byte count is 0.
    EXPECT_EQ(get32(w.bytes, w.layout.header + 0x2C), 0u);
}

}  // namespace
}  // namespace qv
