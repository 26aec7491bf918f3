/*
 * Tests the LE reader against modules produced by the LE writer, whose `layout` gives the offsets
 * of the header, object table, page map and fixup tables so that single fields can be corrupted in
 * place. Most tests build a module, patch a few bytes, and compare `parse_error`'s message with
 * the exact text the reader produces. Later tests take a parsed module through `image_span`,
 * `object_bases`, `object_images` and `apply_fixups` and check the patched bytes against values
 * worked out by hand. Each corruption starts from a fresh copy of the written bytes, so the cases
 * within a test do not affect one another.
 */
#include "le.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lewriter.hpp"
#include "testing.hpp"

namespace qv {
namespace {

namespace lw = lewriter;

// Reads a little-endian 32-bit value; like `set32` and `set16` below, it does no bounds check, so
// callers pass offsets inside the buffer.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Writes `v` little-endian, low byte first, over four existing bytes; for example 0x12345678 at 0
// gives 78 56 34 12.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
void set16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Writes the module and records a test failure with the writer's message if that fails, then
// returns an empty `Written`. The caller keeps running on empty bytes, which the reader then
// refuses.
lw::Written build(const lw::Module& m, const lw::WriteOptions& o = {}) {
    auto w = lw::write(m, o);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : lw::Written{};
}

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

// Code object of two pages at 0x10000, data object of three pages (one partly stored) at
// 0x20000 with a larger virtual size.
lw::Module sample() {
    // With 0x1000-byte pages the 0x1800 code bytes fill two pages. The 0x2100 data bytes fill two
    // pages and put 0x100 bytes on a third, so the file holds five pages, and the last page's
    // stored length is 0x100.
    lw::Module m;
    m.page_size = 0x1000;
    lw::Object code;
    code.base_address = 0x10000;
    code.flags = lw::kCodeFlags;
    code.virtual_size = 0x1800;
    code.data = testing::pattern_bytes(0x1800, 1);
    lw::Object data;
    data.base_address = 0x20000;
    data.flags = lw::kDataFlags;
    data.virtual_size = 0x5000;
    data.data = testing::pattern_bytes(0x2100, 2);
    m.objects = {code, data};
    // The third fixup at 0x0FFE is four bytes long and ends at 0x1001, so the writer emits a
    // record for it on each of the two pages, and the reader yields five fixups from these four.
    m.fixups = {
        fixup(lw::FixupKind::Offset32, 1, {0x10}, 2, 0x40),
        fixup(lw::FixupKind::Relative32, 1, {0x20}, 2, 0x1234),
        fixup(lw::FixupKind::Offset32, 2, {0x0FFE}, 1, 0x100),  // crosses into page 2
        fixup(lw::FixupKind::Offset32, 2, {0x2004}, 2, 0x4FF0),
    };
    m.entry_object = 1;
    m.entry_offset = 0x20;
    m.stack_object = 2;
    m.stack_offset = 0x5000;
    m.auto_data_object = 2;
    return m;
}

// Returns "(parsed)" when parsing succeeds, so an `EXPECT_EQ` against an error message fails and
// shows that the file was accepted.
std::string parse_error(const std::vector<uint8_t>& bytes) {
    auto r = le::parse(bytes);
    if (r) return "(parsed)";
    return le::fmt_error(r.error());
}

// ---------------------------------------------------------------------------------------
// Locating the header

TEST(LeParse, NotMz) {
    // Each file fails the MZ test: it is too short, it has the two letters reversed, or it is
    // lowercase.
    const std::vector<std::vector<uint8_t>> files = {{}, {'M'}, {'Z', 'M', 0, 0}, {'Z', 'M'}, {'m', 'z', 'L', 'E'}};
    for (const auto& f : files) EXPECT_EQ(parse_error(f), "not an MZ executable") << f.size();
}

TEST(LeParse, ReadsTheWrittenModule) {
    auto w = build(sample());
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    EXPECT_EQ(m->page_size, 0x1000u);
    ASSERT_EQ(m->objects.size(), 2u);
    EXPECT_EQ(m->objects[0].number, 1u);
    EXPECT_EQ(m->objects[0].base_address, 0x10000u);
    EXPECT_EQ(m->objects[0].virtual_size, 0x1800u);
    EXPECT_EQ(m->objects[0].flags, lw::kCodeFlags);
    // The reader stores whole pages, so the code object's data is its 0x1800 bytes padded with
    // zeros to two pages (0x2000), and the data object's 0x2100 bytes are padded to 0x3000.
    auto code = testing::pattern_bytes(0x1800, 1);
    code.resize(0x2000, 0);
    EXPECT_EQ(m->objects[0].data, code);
    EXPECT_EQ(m->objects[1].number, 2u);
    EXPECT_EQ(m->objects[1].base_address, 0x20000u);
    EXPECT_EQ(m->objects[1].virtual_size, 0x5000u);
    EXPECT_EQ(m->objects[1].flags, lw::kDataFlags);
    auto data = testing::pattern_bytes(0x2100, 2);
    data.resize(0x3000, 0);
    EXPECT_EQ(m->objects[1].data, data);
    EXPECT_EQ(m->entry_object, 1u);
    EXPECT_EQ(m->entry_offset, 0x20u);
    EXPECT_EQ(m->stack_object, 2u);
    EXPECT_EQ(m->stack_offset, 0x5000u);
    EXPECT_EQ(m->auto_data_object, 2u);

    struct F {
        int64_t src;
        uint32_t so, to, off;
        le::FixupKind kind;
    };
    // The straddling fixup appears twice. Both entries carry the same object-relative offset
    // 0x0FFE, although the second comes from page 2's record.
    const F want[] = {
        {0x10, 1, 2, 0x40, le::FixupKind::Offset32},
        {0x20, 1, 2, 0x1234, le::FixupKind::Relative32},
        {0x0FFE, 2, 1, 0x100, le::FixupKind::Offset32},  // page 1 of object 2
        {0x0FFE, 2, 1, 0x100, le::FixupKind::Offset32},  // its second record, on page 2
        {0x2004, 2, 2, 0x4FF0, le::FixupKind::Offset32},
    };
    ASSERT_EQ(m->fixups.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& f = m->fixups[i];
        EXPECT_EQ(f.source_offset, want[i].src) << i;
        EXPECT_EQ(f.source_object, want[i].so) << i;
        EXPECT_EQ(f.target_object, want[i].to) << i;
        EXPECT_EQ(f.target_offset, want[i].off) << i;
        EXPECT_EQ(f.kind, want[i].kind) << i;
        EXPECT_FALSE(f.alias) << i;
    }
}

TEST(LeParse, BadNewHeaderOffsetFallsBackToTheScan) {
    auto w = build(sample());
    auto good = le::parse(w.bytes);
    ASSERT_TRUE(good.has_value());
    // None of these values at the MZ new-header offset (0x3C) leads to the LE header, including
    // offsets past the end and near 2^32. In each case the reader has to find the header by
    // scanning and must still produce the same fixups and data.
    for (uint32_t off : {0u, 2u, 0x40u, static_cast<uint32_t>(w.bytes.size()) - 1, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
        auto b = w.bytes;
        set32(b, 0x3C, off);
        auto m = le::parse(b);
        ASSERT_TRUE(m.has_value()) << std::hex << off << " " << le::fmt_error(m.error());
        EXPECT_EQ(m->fixups.size(), good->fixups.size());
        EXPECT_EQ(m->objects[1].data, good->objects[1].data);
    }
}

TEST(LeParse, ShortFilesAreScanned) {
    // "MZ", then a header at 4 with CPU 2 and OS 1: found by the scan, then cut short.
    std::vector<uint8_t> f(0x30, 0);
    f[0] = 'M';
    f[1] = 'Z';
    f[4] = 'L';
    f[5] = 'E';
    // CPU type 2 and OS type 1 make the signature at 4 a plausible header. Reading then runs into
    // the end of the 0x30-byte file. With CPU 0 the scan rejects it and finds nothing.
    f[4 + 8] = 2;
    f[4 + 10] = 1;
    EXPECT_EQ(parse_error(f), "truncated LE file at 0x30");
    f[4 + 8] = 0;
    EXPECT_EQ(parse_error(f), "no LE header found");
    // A signature whose type fields run past the end is no candidate.
    std::vector<uint8_t> g = {'M', 'Z', 'L', 'E', 0, 0, 0, 0, 0, 0, 2, 0, 1};
    EXPECT_EQ(parse_error(g), "no LE header found");
    // The 13-byte file ends inside the OS field at 12 and 13, so it is not a candidate. One more
    // byte completes the field, and reading then fails at 0x16, which is header (2) + 0x14.
    g.push_back(0);
    EXPECT_EQ(parse_error(g), "truncated LE file at 0x16");
}

TEST(LeParse, ScanPassesOverImplausibleTypes) {
    auto m = sample();
    struct Decoy {
        uint16_t cpu, os;
    };
    // Each pair, placed at +8 and +10 after a decoy signature at 0x50 in the stub, must be skipped
    // by the scan. The scan then goes on to the real header and reads its two objects and five
    // fixups.
    const Decoy decoys[] = {{0, 1}, {5, 1}, {2, 5}, {0xFFFF, 0}};
    for (const auto& d : decoys) {
        lw::WriteOptions o;
        o.stub.assign(0x80, 0);
        o.stub[0] = 'M';
        o.stub[1] = 'Z';
        // Decoy "LE" 0 0 in the stub, before the real header.
        o.stub[0x50] = 'L';
        o.stub[0x51] = 'E';
        set16(o.stub, 0x58, d.cpu);
        set16(o.stub, 0x5A, d.os);
        auto w = build(m, o);
        set32(w.bytes, 0x3C, 0);  // send the reader to the scan
        auto r = le::parse(w.bytes);
        ASSERT_TRUE(r.has_value()) << d.cpu << "/" << d.os << " " << le::fmt_error(r.error());
        EXPECT_EQ(r->objects.size(), 2u);
        EXPECT_EQ(r->fixups.size(), 5u);
    }
    // A plausible decoy is taken.
    lw::WriteOptions o;
    o.stub.assign(0x80, 0);
    o.stub[0] = 'M';
    o.stub[1] = 'Z';
    o.stub[0x50] = 'L';
    o.stub[0x51] = 'E';
    // CPU 4 and OS 4 pass the scan's test, so the decoy is taken as the header. Its page-size
    // field lies in the zeroed stub, which produces the page-size error instead of a parse of the
    // real module.
    set16(o.stub, 0x58, 4);
    set16(o.stub, 0x5A, 4);
    auto w = build(m, o);
    set32(w.bytes, 0x3C, 0);
    EXPECT_EQ(parse_error(w.bytes), "implausible page size 0");
}

TEST(LeParse, NewHeaderOffsetSkipsTheTypeTest) {
    auto w = build(sample());
    // CPU 0 and OS 9 would fail the scan, but a header reached through the offset at 0x3C is read
    // without checking its types.
    set16(w.bytes, w.layout.header + 8, 0);   // CPU type 0
    set16(w.bytes, w.layout.header + 10, 9);  // OS type 9
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    EXPECT_EQ(m->objects.size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Header values, pages and objects

TEST(LeParse, PageSize) {
    auto w = build(sample());
    // Page sizes 0 and 65537 or more are refused with the value as read. The test below shows that
    // 65536 is accepted.
    for (uint32_t ps : {0u, 65537u, 0xFFFFFFFFu}) {
        auto b = w.bytes;
        set32(b, w.layout.header + 0x28, ps);
        EXPECT_EQ(parse_error(b), fmt::format("implausible page size {}", ps));
    }
    auto m = sample();
    m.page_size = 65536;
    auto big = build(m);
    // With 64 KiB pages every object fits in one page. The data object's 0x2100 bytes are padded
    // to 65536, and the fixup at 0x0FFE no longer crosses a page, so four fixups remain.
    auto r = le::parse(big.bytes);
    ASSERT_TRUE(r.has_value()) << le::fmt_error(r.error());
    EXPECT_EQ(r->page_size, 65536u);
    EXPECT_EQ(r->objects[1].data.size(), 65536u);
    EXPECT_EQ(r->fixups.size(), 4u);  // nothing straddles a 64 KiB page here
}

TEST(LeParse, UnsupportedPageType) {
    auto w = build(sample());  // five pages
    auto b = w.bytes;
    // The fourth byte of a page-map entry holds the page type. Page 3 gets type 1 first, then page
    // 1 gets type 2, and the error names page 1, which shows the pages are checked in order.
    b[w.layout.page_map + 4 * 2 + 3] = 1;
    EXPECT_EQ(parse_error(b), "page 3 has unsupported type 1 (iterated/compressed)");
    b[w.layout.page_map + 4 * 0 + 3] = 2;  // the first bad page is named
    EXPECT_EQ(parse_error(b), "page 1 has unsupported type 2 (iterated/compressed)");
}

TEST(LeParse, LastPageReadsOnlyItsStoredBytes) {
    auto w = build(sample());
    // The header field at +0x2C holds the last page's stored length, 0x100 here, the part of the
    // data object's third page that holds data.
    ASSERT_EQ(get32(w.bytes, w.layout.header + 0x2C), 0x100u);
    auto b = w.bytes;
    b.insert(b.end(), 0x2000, 0xAA);  // bytes after the last page are not read
    auto m = le::parse(b);
    ASSERT_TRUE(m.has_value());
    const auto& d = m->objects[1].data;
    ASSERT_EQ(d.size(), 0x3000u);
    EXPECT_TRUE(std::all_of(d.begin() + 0x2100, d.end(), [](uint8_t x) { return x == 0; }));
    // A last-page length larger than the page is cut to the page.
    set32(b, w.layout.header + 0x2C, 0x1800);
    m = le::parse(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->objects[1].data.size(), 0x3000u);
    EXPECT_EQ(m->objects[1].data[0x2100], 0xAA);
    EXPECT_EQ(m->objects[1].data[0x2FFF], 0xAA);
}

TEST(LeParse, ObjectWithoutPages) {
    lw::Module m;
    m.page_size = 0x1000;
    lw::Object bss;
    bss.base_address = 0x40000;
    bss.virtual_size = 0x2345;
    m.objects = {bss};
    auto w = build(m);
    auto r = le::parse(w.bytes);
    ASSERT_TRUE(r.has_value()) << le::fmt_error(r.error());
    ASSERT_EQ(r->objects.size(), 1u);
    EXPECT_TRUE(r->objects[0].data.empty());
    auto images = le::object_images(*r);
    ASSERT_EQ(images.size(), 1u);
    // An object with no pages still gets an image: its virtual size 0x2345 is rounded up to three
    // 0x1000 pages, 0x3000 zero bytes, and that is also the span.
    EXPECT_EQ(images[0], std::vector<uint8_t>(0x3000, 0));
    EXPECT_EQ(le::image_span(*r), 0x3000u);
}

TEST(LeParse, PageIndicesOutOfRange) {
    auto w = build(sample());  // object 1: pages 1-2, object 2: pages 3-5
    // Object-table entries are 24 bytes; +12 holds the 1-based first page and +16 the page count.
    // The sample's map has five entries.
    const uint32_t ot = w.layout.object_table;
    struct Case {
        size_t at;
        uint32_t value;
        std::string message;
    } cases[] = {
        {ot + 24 + 12, 9, "object 2 references page 9"},
        {ot + 12, 0, "object 1 references page 0"},
        {ot + 24 + 16, 4, "object 2 references page 6"},  // page count runs past the map
        {ot + 16, 0xFFFFFFFF, "object 1 references page 6"},
        {ot + 12, 0xFFFFFFFF, "object 1 references page 4294967295"},
    };
    // When the count runs past the map, the error names the first page beyond it, 6, not the last
    // page named. For example, object 2 from page 3 with 4 pages would reach page 6. A bad first
    // page is named as it stands, even 0 or 4294967295.
    for (const auto& c : cases) {
        auto b = w.bytes;
        set32(b, c.at, c.value);
        EXPECT_EQ(parse_error(b), c.message);
    }
}

TEST(LeParse, PagesOutsideTheFile) {
    auto w = build(sample());
    const uint32_t pm = w.layout.page_map;
    const uint32_t h = w.layout.header;
    // Sets the 24-bit physical page number of a page-map entry, high byte first, in its first
    // three bytes, leaving the type byte alone.
    auto physical = [&](std::vector<uint8_t>& b, uint32_t page, uint32_t k) {
        b[pm + 4 * (page - 1)] = static_cast<uint8_t>(k >> 16);
        b[pm + 4 * (page - 1) + 1] = static_cast<uint8_t>(k >> 8);
        b[pm + 4 * (page - 1) + 2] = static_cast<uint8_t>(k);
    };
    auto b = w.bytes;
    // Physical page 0xFFFF lies far past the file's end.
    physical(b, 2, 0x00FFFF);
    EXPECT_EQ(parse_error(b), "page 2 lies outside the file");
    b = w.bytes;
    // Physical page number 0 is refused as lying outside the file.
    physical(b, 4, 0);
    EXPECT_EQ(parse_error(b), "page 4 lies outside the file");
    b = w.bytes;
    // Header +0x80 is the start of the page data. Moving it near 2^32 makes page 1's end overflow
    // 32 bits, which must be refused rather than wrapped.
    set32(b, h + 0x80, 0xFFFFFF00);  // page 1's end passes 4 GiB
    EXPECT_EQ(parse_error(b), "page 1 lies outside the file");
    b = w.bytes;
    b.pop_back();  // the last page's stored bytes are cut
    EXPECT_EQ(parse_error(b), "page 5 lies outside the file");
    b = w.bytes;
    // A stored length of 0xFFFFFFFF is cut to the 0x1000-byte page, but the file holds only 0x100
    // bytes of page 5, so the page is refused.
    set32(b, h + 0x2C, 0xFFFFFFFF);
    EXPECT_EQ(parse_error(b), "page 5 lies outside the file");
    // Physical pages may be shared; the data is read again.
    b = w.bytes;
    // Map entry 2 now names physical page 1, so object 1's second page is a second copy of its
    // first.
    physical(b, 2, 1);
    auto m = le::parse(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::equal(m->objects[0].data.begin(), m->objects[0].data.begin() + 0x1000,
                           m->objects[0].data.begin() + 0x1000));
}

TEST(LeParse, PageClaimedTwiceBelongsToTheLaterObject) {
    auto w = build(sample());
    auto b = w.bytes;
    // Object 1's count grows to 3, so page 3 is also in object 2's range. Object 1's data still
    // grows to three pages (0x3000).
    set32(b, w.layout.object_table + 16, 3);  // object 1 takes pages 1-3, object 2 keeps 3-5
    auto m = le::parse(b);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    // The fixup records of page 3 are attributed to the later claimant, so the straddling record
    // keeps offset 0x0FFE in object 2. Read as object 1's third page, it would have offset 0x2FFE.
    EXPECT_EQ(m->objects[0].data.size(), 0x3000u);
    ASSERT_EQ(m->fixups.size(), 5u);
    EXPECT_EQ(m->fixups[0].source_object, 1u);
    // Page 3's record belongs to object 2 at index 0, not to object 1 at index 2.
    EXPECT_EQ(m->fixups[2].source_object, 2u);
    EXPECT_EQ(m->fixups[2].source_offset, 0x0FFE);
}

TEST(LeParse, ImportedModules) {
    auto w = build(sample());
    auto b = w.bytes;
    // Header +0x74 holds the count of imported modules; any nonzero count is refused.
    set32(b, w.layout.header + 0x74, 1);
    EXPECT_EQ(parse_error(b), "imported modules are not supported (DOS/4GW programs have none)");
    set32(b, w.layout.object_table + 12, 0);  // object errors come first
    EXPECT_EQ(parse_error(b), "object 1 references page 0");
}

// ---------------------------------------------------------------------------------------
// Fixup records

// A module of one data object (one page) with the given fixups, its first record at
// layout.fixup_records.
lw::Module one_page(std::vector<lw::Fixup> fixups, uint32_t objects = 2) {
    // Object 1 is a data object of one full 0x1000-byte page of 0x11 bytes. Each further object is
    // a code object with 0x10 stored bytes and a one-page virtual size, with base addresses at
    // 0x10000, 0x20000, and so on. So each object has exactly one page, and object 1's fixup
    // records come first.
    lw::Module m;
    m.page_size = 0x1000;
    for (uint32_t i = 0; i < objects; ++i) {
        lw::Object o;
        o.base_address = 0x10000 * (i + 1);
        o.flags = i == 0 ? lw::kDataFlags : lw::kCodeFlags;
        o.virtual_size = 0x1000;
        o.data.assign(i == 0 ? 0x1000 : 0x10, static_cast<uint8_t>(0x11 * (i + 1)));
        m.objects.push_back(std::move(o));
    }
    m.fixups = std::move(fixups);
    return m;
}

TEST(LeFixups, SourceListRecord) {
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {0x10, 0x20, -1}, 2, 0x8)}));
    // The source-type byte is 0x27, the kind 7 in the low four bits combined with the writer's
    // source-list form. The byte after the flags holds the count of offsets, 3.
    EXPECT_EQ(w.bytes[w.layout.fixup_records], 0x27);
    EXPECT_EQ(w.bytes[w.layout.fixup_records + 2], 3);
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->fixups.size(), 3u);
    const int64_t offs[] = {0x10, 0x20, -1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m->fixups[i].kind, le::FixupKind::Offset32);
        EXPECT_EQ(m->fixups[i].source_offset, offs[i]);
        EXPECT_EQ(m->fixups[i].target_object, 2u);
        EXPECT_EQ(m->fixups[i].target_offset, 8u);
    }
    // A list of no offsets yields nothing (the page's records end after its six bytes).
    auto b = w.bytes;
    // With a count of 0 the record shrinks to six bytes. The end of page 1 and of page 2 in the
    // fixup page table are moved to 6, so no bytes are left over and page 2 has no records.
    b[w.layout.fixup_records + 2] = 0;
    set32(b, w.layout.fixup_pages + 4, 6);
    set32(b, w.layout.fixup_pages + 8, 6);
    m = le::parse(b);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    EXPECT_TRUE(m->fixups.empty());
}

TEST(LeFixups, RecordFieldWidths) {
    struct Case {
        lw::Width obj, off;
        uint32_t target_offset;
        uint8_t flags;
    } cases[] = {
        {lw::Width::Narrow, lw::Width::Narrow, 0x1234, 0x00},
        {lw::Width::Wide, lw::Width::Narrow, 0x1234, 0x40},
        {lw::Width::Narrow, lw::Width::Wide, 0x1234, 0x10},
        {lw::Width::Wide, lw::Width::Wide, 0x12345678, 0x50},
        {lw::Width::Auto, lw::Width::Auto, 0x12345, 0x10},
    };
    // For each width choice the source-type byte is 0x16, alias bit 4 plus kind 6. Flag 0x40 marks
    // a 16-bit object number and 0x10 a 32-bit target offset; Auto picks the wide offset only
    // because 0x12345 does not fit in 16 bits.
    for (const auto& c : cases) {
        auto f = fixup(lw::FixupKind::Far16_32, 1, {0x30}, 2, c.target_offset);
        f.object_number = c.obj;
        f.offset = c.off;
        f.alias = true;
        auto w = build(one_page({f}));
        EXPECT_EQ(w.bytes[w.layout.fixup_records], 0x16);
        EXPECT_EQ(w.bytes[w.layout.fixup_records + 1], c.flags);
        auto m = le::parse(w.bytes);
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->fixups.size(), 1u);
        EXPECT_EQ(m->fixups[0].kind, le::FixupKind::Far16_32);
        EXPECT_EQ(m->fixups[0].target_object, 2u);
        EXPECT_EQ(m->fixups[0].target_offset, c.target_offset);
        EXPECT_EQ(m->fixups[0].source_offset, 0x30);
        EXPECT_TRUE(m->fixups[0].alias);
    }
}

TEST(LeFixups, IgnoredBits) {
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {0x30}, 2, 0x10)}));
    auto b = w.bytes;
    b[w.layout.fixup_records] |= 0xC0;      // source-type bits 6-7
    b[w.layout.fixup_records + 1] |= 0xA8;  // flag bits 3, 5, 7
    // Setting the other bits of both bytes must change neither the kind nor the target offset
    // read.
    auto m = le::parse(b);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    ASSERT_EQ(m->fixups.size(), 1u);
    EXPECT_EQ(m->fixups[0].kind, le::FixupKind::Offset32);
    EXPECT_EQ(m->fixups[0].target_offset, 0x10u);
}

TEST(LeFixups, RecordErrors) {
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {0x30}, 2, 0x10)}));
    // The record is source type, flags, a two-byte source offset, then a one-byte object number at
    // +4 and a two-byte target offset.
    const uint32_t r = w.layout.fixup_records;
    struct Case {
        uint32_t at;
        uint8_t value;
        std::string message;
    } cases[] = {
        {r, 0x04, "unsupported fixup source type 0x4 on page 1"},
        {r, 0x1D, "unsupported fixup source type 0xd on page 1"},
        {r, 0x01, "unsupported fixup source type 0x1 on page 1"},
        {r, 0x09, "unsupported fixup source type 0x9 on page 1"},
        {r, 0x3F, "unsupported fixup source type 0xf on page 1"},
        {r + 1, 0x01, "fixup target type 1 (imports/entries) is not supported"},
        {r + 1, 0x03, "fixup target type 3 (imports/entries) is not supported"},
        {r + 1, 0x06, "fixup target type 2 (imports/entries) is not supported"},
        {r + 1, 0x04, "additive fixups are not supported"},
        {r + 4, 0x00, "fixup targets object 0"},
        {r + 4, 0x03, "fixup targets object 3"},
    };
    // The kind is taken from the low four bits, so 0x1D reports 0xd and 0x3F reports 0xf. Flags
    // 0x06 carries both a target type and the additive bit, and the target type is reported first.
    // The module has two objects, so 0 and 3 are out of range.
    for (const auto& c : cases) {
        auto b = w.bytes;
        b[c.at] = c.value;
        EXPECT_EQ(parse_error(b), c.message);
    }
    // 16-bit object numbers.
    auto f = fixup(lw::FixupKind::Offset32, 1, {0x30}, 0x102, 0x10);
    // Target object 258 makes the writer use a 16-bit object number, and the reader checks it
    // against the object count as well.
    auto w16 = build(one_page({f}));
    EXPECT_EQ(parse_error(w16.bytes), "fixup targets object 258");
}

TEST(LeFixups, FixupsOnPagesOfNoObject) {
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {0x30}, 2, 0x10)}));
    auto b = w.bytes;
    set32(b, w.layout.object_table + 16, 0);  // object 1 gives up its page
    // Page 1 still has fixup records after object 1 claims no pages, so the records cannot be
    // assigned to an object and the module is refused.
    EXPECT_EQ(parse_error(b), "fixups for page 1 which belongs to no object");
}

TEST(LeFixups, RecordIsReadWholePastItsPageEnd) {
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {0x30}, 2, 0x10),
                             fixup(lw::FixupKind::Offset32, 1, {0x40}, 2, 0x20)}));
    // Records of 7 bytes at 0 and 7; the page's end moves into the second one.
    ASSERT_EQ(get32(w.bytes, w.layout.fixup_pages + 4), 14u);
    auto b = w.bytes;
    // Page 1's records now end at 8, inside the second seven-byte record at 7. A record that
    // starts before the end is read whole, so both fixups remain. An end of 7 keeps only the
    // first.
    set32(b, w.layout.fixup_pages + 4, 8);
    set32(b, w.layout.fixup_pages + 8, 8);  // object 2's page: no records
    auto m = le::parse(b);
    ASSERT_TRUE(m.has_value()) << le::fmt_error(m.error());
    ASSERT_EQ(m->fixups.size(), 2u);
    EXPECT_EQ(m->fixups[1].target_offset, 0x20u);
    set32(b, w.layout.fixup_pages + 4, 7);
    set32(b, w.layout.fixup_pages + 8, 7);
    m = le::parse(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->fixups.size(), 1u);
    // An end below the start: no records.
    set32(b, w.layout.fixup_pages, 20);
    // Page 1 now starts at 20 and ends at 7. An end below the start is read as no records at all,
    // not as an error.
    m = le::parse(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->fixups.empty());
}

TEST(LeFixups, TargetOffsetAbsentForSelectors) {
    auto w = build(one_page({fixup(lw::FixupKind::Selector16, 1, {0x30}, 2, 0x1234),
                             fixup(lw::FixupKind::Byte, 1, {0x40}, 2, 0x1234)}));
    // A Selector16 record has no target offset, so it is five bytes and its `target_offset` reads
    // as 0. The Byte record after it keeps a 16-bit offset and is seven bytes.
    ASSERT_EQ(get32(w.bytes, w.layout.fixup_pages + 4), 5u + 7u);
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->fixups.size(), 2u);
    EXPECT_EQ(m->fixups[0].kind, le::FixupKind::Selector16);
    EXPECT_EQ(m->fixups[0].target_offset, 0u);
    EXPECT_EQ(m->fixups[1].kind, le::FixupKind::Byte);
    EXPECT_EQ(m->fixups[1].target_offset, 0x1234u);
}

// ---------------------------------------------------------------------------------------
// Truncation

TEST(LeParse, TruncatedTables) {
    // Each case either cuts the file or points one header offset elsewhere. When the failing field
    // starts past the end, the message names its start (size + 100, or a far table). When it runs
    // across the end, the message names the end of the file.
    auto w = build(sample());
    const uint32_t h = w.layout.header;
    const uint32_t size = static_cast<uint32_t>(w.bytes.size());
    struct Case {
        std::string what;
        uint32_t cut;              // file length, or 0 to keep it
        uint32_t field, value;     // header field to point elsewhere (0: none)
        uint32_t at;               // the offset the message names
    } cases[] = {
        {"inside the header", h + 0x20, 0, 0, h + 0x28},
        {"across a header field", h + 0x2A, 0, 0, h + 0x2A},
        {"before the data offset", h + 0x81, 0, 0, h + 0x81},
        {"page map after the header", w.layout.page_map, 0, 0, w.layout.page_map},
        {"inside the page map", w.layout.page_map + 6, 0, 0, w.layout.page_map + 6},
        {"object table moved to the end", 0, 0x40, size - h - 10, size},
        {"object table moved past the end", 0, 0x40, size - h + 100, size + 100},
        {"fixup page table at the end", 0, 0x68, size - h - 6, size},
        {"fixup page table far away", 0, 0x68, 0x7FFFFFF0, h + 0x7FFFFFF0},
        {"fixup records far away", 0, 0x6C, 0x7FFFFF00, h + 0x7FFFFF00},
    };
    for (const auto& c : cases) {
        auto b = w.bytes;
        if (c.cut) b.resize(c.cut);
        if (c.field) set32(b, h + c.field, c.value);
        EXPECT_EQ(parse_error(b), fmt::format("truncated LE file at 0x{:x}", c.at)) << c.what;
    }
    // A record that runs past the end of the file.
    auto b = w.bytes;
    // The records now begin three bytes before the end: an Offset32 record whose offset field runs
    // past the file. The second setup leaves two bytes, a source-list record whose count byte is
    // missing.
    set32(b, h + 0x6C, size - h - 3);
    b[size - 3] = 0x07;
    b[size - 2] = 0x00;
    EXPECT_EQ(parse_error(b), fmt::format("truncated LE file at 0x{:x}", size));
    set32(b, h + 0x6C, size - h - 2);
    b[size - 2] = 0x27;
    b[size - 1] = 0x00;
    EXPECT_EQ(parse_error(b), fmt::format("truncated LE file at 0x{:x}", size));
    // The last header fields are read after the fixups.
    lw::Module empty;
    auto e = build(empty);
    b = e.bytes;
    // An empty module is cut at header + 0x90, yet the error names header + 0x94. The failing read
    // is therefore a field at +0x94, which is reached only after the fixups are read.
    b.resize(e.layout.header + 0x90);
    EXPECT_EQ(parse_error(b), fmt::format("truncated LE file at 0x{:x}", e.layout.header + 0x94));
}

TEST(LeParse, EveryTruncationFails) {
    auto m = sample();
    m.page_size = 0x40;
    m.objects[0].data.resize(0x90);
    m.objects[0].virtual_size = 0x90;
    m.objects[1].data.resize(0xA0);
    m.fixups = {fixup(lw::FixupKind::Offset32, 1, {0x10, 0x3E}, 2, 0x40),
                fixup(lw::FixupKind::Relative32, 1, {0x7F}, 2, 0x1234),
                fixup(lw::FixupKind::Far16_32, 2, {0x3C}, 1, 0x100)};
    auto w = build(m);
    // Every proper prefix of the written file, from empty to one byte short, must fail to parse.
    // No cut may happen to form a smaller valid module.
    for (size_t n = 0; n < w.bytes.size(); ++n) {
        std::vector<uint8_t> b(w.bytes.begin(), w.bytes.begin() + static_cast<ptrdiff_t>(n));
        auto r = le::parse(b);
        ASSERT_FALSE(r.has_value()) << n;
    }
}

// A written module's headers give it exactly its length, so that every cut of it, down to the
// MZ signature alone, is shorter than they say; a file that is no MZ program with an LE module
// has no such length.
TEST(LeDeclaredSize, AWholeModuleIsItsLengthAndEveryCutIsShorter) {
    auto m = sample();
    m.page_size = 0x40;
    m.objects[0].data.resize(0x90);
    m.objects[0].virtual_size = 0x90;
    m.objects[1].data.resize(0xA0);
    m.fixups = {fixup(lw::FixupKind::Offset32, 1, {0x10, 0x3E}, 2, 0x40),
                fixup(lw::FixupKind::Far16_32, 2, {0x3C}, 1, 0x100)};
    auto w = build(m);
    // Every prefix from the bare "MZ" on must still declare a length greater than its own, which
    // is what marks it as cut short.
    ASSERT_EQ(le::declared_size(w.bytes), std::optional<uint64_t>(w.bytes.size()));
    for (size_t n = 2; n < w.bytes.size(); ++n) {
        const std::span<const uint8_t> cut(w.bytes.data(), n);
        const auto declared = le::declared_size(cut);
        ASSERT_TRUE(declared && *declared > n) << n;
    }
    // Fixup records that the fixup page table says run on past the end of the file.
    std::vector<uint8_t> records = w.bytes;
    // The fixup page table's final entry (index = page count) gives the end of all records.
    // Setting it to twice the file size makes the declared length the records' start, header + the
    // offset at +0x6C, plus that end.
    const uint32_t h = get32(records, 0x3C), pages = get32(records, h + 0x14);
    const uint32_t table = h + get32(records, h + 0x68), to = static_cast<uint32_t>(records.size()) * 2;
    set32(records, table + 4 * pages, to);
    EXPECT_EQ(le::declared_size(records), std::optional<uint64_t>(uint64_t{h} + get32(records, h + 0x6C) + to));
    for (const std::vector<uint8_t>& f : std::vector<std::vector<uint8_t>>{{}, {'M'}, {'Z', 'M', 0, 0}, {'L', 'E'}})
        EXPECT_EQ(le::declared_size(f), std::nullopt) << f.size();
    // A whole DOS program of 64 bytes (one page, 64 bytes in it) without an LE module.
    std::vector<uint8_t> dos(0x40, 0);
    dos[0] = 'M';
    dos[1] = 'Z';
    // MZ bytes in last page 0x40, one 512-byte page: a complete 64-byte DOS program, which the
    // reader must not treat as a cut LE module.
    set16(dos, 2, 0x40);
    set16(dos, 4, 1);
    EXPECT_EQ(le::declared_size(dos), std::nullopt);
}

TEST(LeParse, HugeCountsInTinyFilesFailFast) {
    // A module without objects, with 48 zero bytes appended as the page map or object table.
    auto w = build(lw::Module{});
    const uint32_t h = w.layout.header;
    auto b = w.bytes;
    b.resize(b.size() + 48, 0);
    const uint32_t size = static_cast<uint32_t>(b.size());
    auto pages = b;
    // A page count of 0xFFFFFFFF with its map at the last 48 bytes must fail on the map's length
    // against the file size, at the file's end, before any per-page work. The object count below
    // is treated the same way.
    set32(pages, h + 0x14, 0xFFFFFFFF);
    set32(pages, h + 0x48, size - 48 - h);
    EXPECT_EQ(parse_error(pages), fmt::format("truncated LE file at 0x{:x}", size));
    auto objects = b;
    set32(objects, h + 0x44, 0xFFFFFFFF);
    set32(objects, h + 0x40, size - 48 - h);
    EXPECT_EQ(parse_error(objects), fmt::format("truncated LE file at 0x{:x}", size));
    auto s = build(sample());
    b = s.bytes;
    // A huge page count for object 1 is named by its first page past the map, 6. It is not
    // accepted and truncated.
    set32(b, s.layout.object_table + 16, 0xFFFFFFFF);
    EXPECT_EQ(parse_error(b), "object 1 references page 6");
}

TEST(LeParse, PageDataIsBounded) {
    // 4200 page-map entries all naming one 64 KiB physical page, claimed by one object:
    // 275 MB of page data from a file of 82 KB.
    lw::Module m;
    m.page_size = 65536;
    lw::Object o;
    o.base_address = 0x10000;
    o.data.assign(65536, 1);
    m.objects = {o};
    auto w = build(m);
    auto b = w.bytes;
    // 4200 × 65536 = 275,251,200 bytes, more than the 268,435,456 of 256 MiB. Every map entry
    // names physical page 1, so the file stays small.
    const uint32_t pages = 4200;
    const uint32_t pm = static_cast<uint32_t>(b.size());
    for (uint32_t p = 0; p < pages; ++p) b.insert(b.end(), {0, 0, 1, 0});
    set32(b, w.layout.header + 0x48, pm - w.layout.header);
    set32(b, w.layout.header + 0x14, pages);
    set32(b, w.layout.header + 0x2C, 65536);
    set32(b, w.layout.object_table + 16, pages);
    std::vector<uint8_t> zeros(4 * (pages + 1), 0);  // an empty fixup page table
    b.insert(b.end(), zeros.begin(), zeros.end());
    set32(b, w.layout.header + 0x68, pm + 4 * pages - w.layout.header);
    // The 4201 zero entries make a fixup page table in which every page starts and ends at 0. The
    // limit is then the only reason to refuse.
    EXPECT_EQ(parse_error(b), "objects hold more than 256 MiB of page data");
    // Two objects of 2100 pages each pass the limit together.
    auto two = b;
    std::vector<uint8_t> table(48, 0);
    set32(table, 12, 1);
    // Object 1 takes pages 1 to 2100 and object 2 pages 2101 to 4199. Each is about 137 MB alone,
    // but together they make 4199 × 65536 = 275,185,664 bytes, which is over the limit.
    set32(table, 16, 2100);
    set32(table, 24 + 12, 2101);
    set32(table, 24 + 16, 2099);
    const uint32_t ot = static_cast<uint32_t>(two.size());
    two.insert(two.end(), table.begin(), table.end());
    set32(two, w.layout.header + 0x40, ot - w.layout.header);
    set32(two, w.layout.header + 0x44, 2);
    EXPECT_EQ(parse_error(two), "objects hold more than 256 MiB of page data");
    // Fewer pages are read.
    set32(b, w.layout.object_table + 16, 100);
    // 100 pages make 6,553,600 bytes, well under the limit.
    auto r = le::parse(b);
    ASSERT_TRUE(r.has_value()) << le::fmt_error(r.error());
    EXPECT_EQ(r->objects[0].data.size(), 100u * 65536u);
}

TEST(LeParse, PageReferencesAreBounded) {
    // One-byte pages: 100000 page-map entries naming one stored byte, claimed whole by each of
    // 2600 objects: 260 million page references from a file of 460 KB, within the page data
    // limit (248 MiB) but each page a step of its own.
    lw::Module m;
    m.page_size = 1;
    lw::Object o;
    o.base_address = 0x10000;
    o.data.assign(1, 0x90);
    m.objects = {o};
    auto w = build(m);
    auto b = w.bytes;
    const uint32_t h = w.layout.header;
    // 2600 objects × 100000 pages = 260,000,000 page references, far over the 1,048,576 limit,
    // while each page adds only one byte of data.
    const uint32_t pages = 100000, objects = 2600;
    const uint32_t pm = static_cast<uint32_t>(b.size());
    for (uint32_t p = 0; p < pages; ++p) b.insert(b.end(), {0, 0, 1, 0});
    set32(b, h + 0x48, pm - h);
    set32(b, h + 0x14, pages);
    set32(b, h + 0x2C, 1);
    const uint32_t fp = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 4 * (pages + 1), 0);  // an empty fixup page table
    set32(b, h + 0x68, fp - h);
    const uint32_t ot = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 24 * objects, 0);
    // Each new 24-byte object entry gets base 0x10000, first page 1 and count 100000. Its other
    // fields stay zero.
    for (uint32_t n = 0; n < objects; ++n) {
        set32(b, ot + 24 * n + 4, 0x10000);
        set32(b, ot + 24 * n + 12, 1);
        set32(b, ot + 24 * n + 16, pages);
    }
    set32(b, h + 0x40, ot - h);
    set32(b, h + 0x44, objects);
    EXPECT_EQ(parse_error(b), fmt::format("objects name more than {} pages", le::kMaxPageReferences));
    // Ten objects of all pages are read, each page its one stored byte.
    set32(b, h + 0x44, 10);
    // Ten objects name 1,000,000 pages, under the limit, and each object's data is one 0x90 byte
    // per page.
    auto r = le::parse(b);
    ASSERT_TRUE(r.has_value()) << le::fmt_error(r.error());
    ASSERT_EQ(r->objects.size(), 10u);
    EXPECT_EQ(r->objects[9].data, std::vector<uint8_t>(pages, 0x90));
}

TEST(LeParse, FixupCountIsBounded) {
    // Every other page's records are the same record of 255 offsets.
    lw::Module m;
    m.page_size = 16;
    lw::Object o;
    o.base_address = 0x10000;
    o.data.assign(16 * 400, 0);
    m.objects = {o};
    // One Byte record of 255 source offsets, all zero. Its length 6 + 2 × 255 = 516 is checked
    // below.
    std::vector<int64_t> offs(255, 0);
    m.fixups = {fixup(lw::FixupKind::Byte, 1, offs, 1, 0)};
    auto w = build(m);
    auto b = w.bytes;
    const uint32_t len = get32(b, w.layout.fixup_pages + 4);
    ASSERT_EQ(len, 6u + 2 * 255);
    // Entry p is the end of page p and the start of page p + 1. Odd pages run from 0 to 516 and
    // read the same record, and even pages run from 516 down to 0 and read none. That gives 200
    // pages × 255 = 51,000 fixups.
    for (uint32_t p = 0; p <= 400; ++p) set32(b, w.layout.fixup_pages + 4 * p, p % 2 ? len : 0);
    // 200 pages x 255 = 51000 fixups: fine.
    auto r = le::parse(b);
    ASSERT_TRUE(r.has_value()) << le::fmt_error(r.error());
    EXPECT_EQ(r->fixups.size(), 200u * 255u);
    // 10000 pages of records the same way go past the limit.
    lw::Module big = m;
    // 20,000 pages give 10,000 record pages × 255 = 2,550,000 fixups, over the 1,048,576 limit.
    big.objects[0].data.assign(16 * 20000, 0);
    auto wb = build(big);
    b = wb.bytes;
    for (uint32_t p = 0; p <= 20000; ++p) set32(b, wb.layout.fixup_pages + 4 * p, p % 2 ? len : 0);
    EXPECT_EQ(parse_error(b), fmt::format("more than {} fixups", le::kMaxFixups));
}

// ---------------------------------------------------------------------------------------
// Images and fixups

TEST(LeImages, SpanAndBases) {
    auto w = build(sample());
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    // 0x10000..0x12000 and 0x20000..0x25000.
    EXPECT_EQ(le::image_span(*m), 0x15000u);
    // Each base is the load address plus the object's distance from the lowest base: 0x30000000 +
    // (0x20000 − 0x10000) = 0x30010000.
    EXPECT_EQ(le::object_bases(*m, 0x30000000), (std::vector<uint32_t>{0x30000000, 0x30010000}));
    // 0xFFFF8000 + 0x10000 = 0x1_0000_8000, which wraps in 32 bits to 0x8000.
    EXPECT_EQ(le::object_bases(*m, 0xFFFF8000), (std::vector<uint32_t>{0xFFFF8000, 0x00008000}));
    auto images = le::object_images(*m);
    ASSERT_EQ(images.size(), 2u);
    // The images are max(data, virtual size) rounded to pages: code 0x2000, and data 0x5000, its
    // virtual size, larger than its 0x3000 of pages.
    EXPECT_EQ(images[0].size(), 0x2000u);
    EXPECT_EQ(images[1].size(), 0x5000u);
    EXPECT_TRUE(std::equal(m->objects[1].data.begin(), m->objects[1].data.end(), images[1].begin()));

    le::LeModule none;
    EXPECT_EQ(le::image_span(none), 0u);
    EXPECT_TRUE(le::object_bases(none, 0x1000).empty());
    // Objects listed out of address order; the lowest base counts.
    le::LeModule rev;
    rev.page_size = 0x1000;
    rev.objects.resize(2);
    rev.objects[0].base_address = 0x50000;
    rev.objects[0].virtual_size = 0x10;
    rev.objects[1].base_address = 0x40000;
    rev.objects[1].virtual_size = 0x1001;
    // Object 2 at 0x40000 with size 0x1001 rounds to 0x2000; object 1 at 0x50000 ends at 0x51000,
    // so the span is 0x51000 − 0x40000 = 0x11000. Bases are computed from the lowest base, not
    // list order: 0x100 + 0x10000 = 0x10100 for object 1.
    EXPECT_EQ(le::image_span(rev), 0x11000u);
    EXPECT_EQ(le::object_bases(rev, 0x100), (std::vector<uint32_t>{0x10100, 0x100}));
    // A span past 32 bits answers the largest value.
    rev.objects[0].base_address = 0xFFFFF000;
    rev.objects[0].virtual_size = 0xFFFFFFFF;
    // 0xFFFFF000 plus 0xFFFFFFFF rounded to 0x100000000 ends past 2^32, so the span saturates.
    EXPECT_EQ(le::image_span(rev), 0xFFFFFFFFu);
}

TEST(LeImages, EveryKindAsWritten) {
    // With O = 0x123456 and the source at S = 0x10 in object 1, the Byte kind writes 0x56.
    // Offset16 writes 0x3456 and Far16_16 adds the target's selector. Relative32 to object 2
    // writes T − (0x30000000 + 0x10 + 4). To object 1 itself, the base cancels, leaving O − S − 4
    // = 0x123442.
    const uint32_t O = 0x00123456;
    const uint32_t S = 0x10;
    const uint32_t bases[] = {0x30000000, 0x30010000};  // object 1 (data), object 2 (code)
    const uint32_t T = bases[1] + O;
    auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    };
    auto cat = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        lw::FixupKind kind;
        uint32_t target;  // 1: data object, 2: code object
        std::vector<uint8_t> bytes;
    } cases[] = {
        {lw::FixupKind::Byte, 2, {0x56}},
        {lw::FixupKind::Selector16, 2, {0x23, 0x00}},
        {lw::FixupKind::Selector16, 1, {0x2B, 0x00}},
        {lw::FixupKind::Far16_16, 2, {0x56, 0x34, 0x23, 0x00}},
        {lw::FixupKind::Far16_16, 1, {0x56, 0x34, 0x2B, 0x00}},
        {lw::FixupKind::Offset16, 2, {0x56, 0x34}},
        {lw::FixupKind::Far16_32, 2, cat(le32(T), {0x23, 0x00})},
        {lw::FixupKind::Far16_32, 1, cat(le32(bases[0] + O), {0x2B, 0x00})},
        {lw::FixupKind::Offset32, 2, le32(T)},
        {lw::FixupKind::Relative32, 2, le32(T - bases[0] - S - 4)},
        {lw::FixupKind::Relative32, 1, le32(O - S - 4)},
    };
    // Each kind is written alone at S. The expected image is the unpatched image with only the
    // listed bytes replaced, so no other byte of either object may change.
    for (const auto& c : cases) {
        auto w = build(one_page({fixup(c.kind, 1, {S}, c.target, O)}));
        auto m = le::parse(w.bytes);
        ASSERT_TRUE(m.has_value());
        auto images = le::apply_fixups(*m, bases);
        ASSERT_TRUE(images.has_value());
        auto want = le::object_images(*m);
        std::copy(c.bytes.begin(), c.bytes.end(), want[0].begin() + S);
        EXPECT_EQ((*images)[0], want[0]) << static_cast<int>(c.kind) << " to " << c.target;
        EXPECT_EQ((*images)[1], want[1]);
    }
}

TEST(LeImages, FixupsAtTheEdgesOfAnObject) {
    const uint32_t bases[] = {0x30000000, 0x30010000};
    const uint32_t T = bases[1] + 0x100;
    // Offset32 at -2 writes the two high bytes of T at 0 and 1; at 0xFFE the two low bytes
    // at 0xFFE and 0xFFF; the bytes past the image are dropped.
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {-2}, 2, 0x100),
                             fixup(lw::FixupKind::Far16_32, 1, {0xFFE}, 2, 0x100)}));
    // The record at −2 belongs to object 1's only page; the reader keeps the negative offset as
    // read.
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->fixups.size(), 2u);
    EXPECT_EQ(m->fixups[0].source_offset, -2);
    auto images = le::apply_fixups(*m, bases);
    ASSERT_TRUE(images.has_value());
    auto want = le::object_images(*m);
    want[0][0] = static_cast<uint8_t>(T >> 16);
    want[0][1] = static_cast<uint8_t>(T >> 24);
    want[0][0xFFE] = static_cast<uint8_t>(T);
    want[0][0xFFF] = static_cast<uint8_t>(T >> 8);
    EXPECT_EQ((*images)[0], want[0]);
    // The image keeps its 0x1000 bytes: the Far16_32 write at 0xFFE is clipped, not grown to fit.
    ASSERT_EQ((*images)[0].size(), 0x1000u);
}

TEST(LeImages, StraddlingFixupLandsWhole) {
    auto w = build(sample());
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    const uint32_t bases[] = {0x10000000, 0x20000000};
    auto images = le::apply_fixups(*m, bases);
    ASSERT_TRUE(images.has_value());
    const auto& d = (*images)[1];
    // The straddling Offset32 lands as one value, 0x10000000 + 0x100, whether it comes from one
    // record or two. The test below checks that the images are equal.
    EXPECT_EQ(get32(d, 0x0FFE), 0x10000100u);
    EXPECT_EQ(get32(d, 0x2004), 0x20004FF0u);
    EXPECT_EQ(get32((*images)[0], 0x10), 0x20000040u);
    // The field starts at 0x20, so the displacement is measured from 0x10000000 + 0x20 + 4.
    EXPECT_EQ(get32((*images)[0], 0x20), 0x20001234u - (0x10000000u + 0x20 + 4));
    // Without the second record the result is the same.
    lw::WriteOptions single;
    single.straddle_records = false;
    auto w1 = build(sample(), single);
    auto m1 = le::parse(w1.bytes);
    ASSERT_TRUE(m1.has_value());
    // Without straddle records the writer puts the 0x0FFE fixup on page 1 only, so one fewer fixup
    // is read.
    EXPECT_EQ(m1->fixups.size(), m->fixups.size() - 1);
    auto images1 = le::apply_fixups(*m1, bases);
    ASSERT_TRUE(images1.has_value());
    EXPECT_EQ(*images1, *images);
}

TEST(LeImages, OverlappingFixupsLaterWins) {
    auto w = build(one_page({fixup(lw::FixupKind::Offset32, 1, {0x10}, 2, 0x1111),
                             fixup(lw::FixupKind::Offset16, 1, {0x11}, 2, 0xBEEF)}));
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    const uint32_t bases[] = {0, 0x40000000};
    auto images = le::apply_fixups(*m, bases);
    ASSERT_TRUE(images.has_value());
    // The Offset32 writes 11 11 00 40 at 0x10, and the Offset16 then writes EF BE at 0x11. The
    // fixups are applied in list order, giving 11 EF BE 40, or 0x40BEEF11.
    EXPECT_EQ(get32((*images)[0], 0x10), 0x40BEEF11u);
}

TEST(LeImages, OneBasePerObject) {
    auto w = build(one_page({}, 3));
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    const uint32_t two[] = {0x1000, 0x2000};
    // Three objects require exactly three bases; two and four are both refused before any image is
    // built.
    auto r = le::apply_fixups(*m, two);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(le::fmt_error(r.error()), "one base address per object is required");
    const uint32_t four[] = {1, 2, 3, 4};
    EXPECT_FALSE(le::apply_fixups(*m, four).has_value());
    const uint32_t three[] = {0x1000, 0x2000, 0x3000};
    EXPECT_TRUE(le::apply_fixups(*m, three).has_value());
}

TEST(LeImages, HugeImagesAreRefused) {
    auto w = build(one_page({}));
    auto m = le::parse(w.bytes);
    ASSERT_TRUE(m.has_value());
    m->objects[1].virtual_size = 0xFFFFFFFF;
    const uint32_t bases[] = {0, 0x10000};
    auto r = le::apply_fixups(*m, bases);
    ASSERT_FALSE(r.has_value());
    // Object 2's size 0xFFFFFFFF rounds to 0x100000000; adding object 1's 0x1000 gives
    // 4,294,971,392 bytes. This is over the limit, so the module is refused before allocating.
    EXPECT_EQ(le::fmt_error(r.error()), "object images of 4294971392 bytes exceed the 256 MiB limit");
    EXPECT_EQ(le::image_span(*m), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qv
