/*
 * Reads the LE module inside a DOS/4GW MZ executable and builds the images that are loaded from
 * it. find_header locates the LE header. parse then reads the page map and the object table,
 * copies each object's pages from the file and decodes the fixup records into page-independent
 * offsets. declared_size works out from the headers alone how many bytes the file claims to need,
 * without a full parse. After a parse, object_bases places the objects at a load address, keeping
 * their distances, and apply_fixups writes the target addresses into zero-padded copies of the
 * object data. parse, object_bases and apply_fixups must run in that order.
 */
#include "le.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace qv::le {
namespace {

using Unexpected = std::unexpected<Error>;

// Formats the message with fmt and wraps it as an Error in std::unexpected.
template <typename... Args>
Unexpected fail(fmt::format_string<Args...> f, Args&&... args) {
    return Unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// Bounds-checked little-endian reads at 64-bit file offsets.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> d) : d_(d) {}

    uint64_t size() const { return d_.size(); }

    // Fails with the offset of the first byte of [off, off + n) that lies past the end.
    std::expected<const uint8_t*, Error> bytes(uint64_t off, uint64_t n) const {
        // The test is written as n > size - off, so off + n cannot overflow. The offset reported
        // is max(off, size). For example, in a 100-byte file, off 98 with n 4 reports 0x64, and
        // off 120 reports 0x78.
        if (off > size() || n > size() - off)
            return fail("truncated LE file at 0x{:x}", std::max(off, size()));
        return d_.data() + off;
    }
    std::expected<uint8_t, Error> u8(uint64_t off) const {
        auto p = bytes(off, 1);
        if (!p) return Unexpected(p.error());
        return (*p)[0];
    }
    std::expected<uint16_t, Error> u16(uint64_t off) const {
        auto p = bytes(off, 2);
        if (!p) return Unexpected(p.error());
        return static_cast<uint16_t>((*p)[0] | (*p)[1] << 8);
    }
    std::expected<uint32_t, Error> u32(uint64_t off) const {
        auto p = bytes(off, 4);
        if (!p) return Unexpected(p.error());
        return load32(*p);
    }
    // Reads four bytes without a bounds check, so the caller must know all four are there.
    static uint32_t load32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

private:
    std::span<const uint8_t> d_;
};

// Reads a value or returns the read's error from the enclosing function.
#define QV_TRY(var, expr)                                          \
    auto var##_r = (expr);                                         \
    if (!var##_r) return Unexpected(std::move(var##_r.error()));   \
    auto var = *var##_r

// First tries the offset stored at 0x3C, which needs only "LE" at the target. Otherwise it scans
// the file for "LE" followed by two zero bytes, with a CPU word from 1 to 4 at +8 and an OS word
// of at most 4 at +10.
std::expected<uint64_t, Error> find_header(std::span<const uint8_t> d) {
    if (d.size() < 2 || d[0] != 'M' || d[1] != 'Z') return fail("not an MZ executable");
    const uint64_t size = d.size();
    if (size >= 0x40) {
        uint64_t off = Reader::load32(d.data() + 0x3C);
        // off comes from a 32-bit field and is held in 64 bits, so off + 2 cannot wrap.
        if (off + 2 <= size && d[off] == 'L' && d[off + 1] == 'E') return off;
    }
    for (uint64_t p = 0; p + 4 <= size; ++p) {
        if (d[p] != 'L' || d[p + 1] != 'E' || d[p + 2] != 0 || d[p + 3] != 0) continue;
        if (p + 12 > size) continue;
        uint16_t cpu = static_cast<uint16_t>(d[p + 8] | d[p + 9] << 8);
        uint16_t os = static_cast<uint16_t>(d[p + 10] | d[p + 11] << 8);
        if (cpu >= 1 && cpu <= 4 && os <= 4) return p;
    }
    return fail("no LE header found");
}

// Maps the low four bits of a fixup's source byte. The values 1 and 4, and anything above 8, give
// none, and the caller rejects them.
std::optional<FixupKind> kind_of(uint8_t source_type) {
    switch (source_type) {
    case 0: return FixupKind::Byte;
    case 2: return FixupKind::Selector16;
    case 3: return FixupKind::Far16_16;
    case 5: return FixupKind::Offset16;
    case 6: return FixupKind::Far16_32;
    case 7: return FixupKind::Offset32;
    case 8: return FixupKind::Relative32;
    default: return std::nullopt;
    }
}

// index is the page's position within its object, which turns page-relative fixup offsets into
// object offsets.
struct PageOwner {
    uint32_t object = 0;  // 0: no object
    uint32_t index = 0;   // page index within the object
};

// With a unit of 0, the value is left as it is. Otherwise it rounds up; for example, 5000 with
// 4096 gives 8192.
uint64_t round_up(uint64_t v, uint64_t unit) { return unit == 0 ? v : (v + unit - 1) / unit * unit; }

// max(data length, virtual size) raised to a multiple of the page size.
uint64_t image_size(const LeObject& o, uint32_t page_size) {
    // Because of the max, an object's data always fits inside its image.
    return round_up(std::max<uint64_t>(o.data.size(), o.virtual_size), page_size);
}

}  // namespace

std::string fmt_error(const Error& e) { return e.message; }

// The page map, object table, fixup page table and fixup record offsets are relative to the LE
// header. The data-pages offset is used as an offset from the start of the file.
std::expected<LeModule, Error> parse(std::span<const uint8_t> file) {
    QV_TRY(h, find_header(file));
    Reader r(file);

    QV_TRY(page_count, r.u32(h + 0x14));
    QV_TRY(page_size, r.u32(h + 0x28));
    QV_TRY(last_page_bytes, r.u32(h + 0x2C));
    QV_TRY(object_table, r.u32(h + 0x40));
    QV_TRY(object_count, r.u32(h + 0x44));
    QV_TRY(page_map, r.u32(h + 0x48));
    QV_TRY(fixup_pages, r.u32(h + 0x68));
    QV_TRY(fixup_records, r.u32(h + 0x6C));
    QV_TRY(import_count, r.u32(h + 0x74));
    QV_TRY(data_pages, r.u32(h + 0x80));

    // A page size of 0 would divide nothing, and anything over 64 KiB is refused.
    if (page_size == 0 || page_size > 65536) return fail("implausible page size {}", page_size);

    // Physical page number of each logical page. Every entry comes from the file, so the
    // list never outgrows it.
    std::vector<uint32_t> physical;
    // Each page-map entry is a 3-byte physical page number, high byte first, followed by a type
    // byte that must be 0. The first entry past the end of the file stops the loop, so physical
    // never holds more entries than the file has room for.
    for (uint64_t p = 1; p <= page_count; ++p) {
        auto e = r.bytes(h + page_map + 4 * (p - 1), 4);
        if (!e) return Unexpected(e.error());
        const uint8_t* b = *e;
        if (b[3] != 0) return fail("page {} has unsupported type {} (iterated/compressed)", p, b[3]);
        physical.push_back(static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2]);
    }

    LeModule m;
    m.page_size = page_size;
    // Objects and their pages are checked first and their data copied once all pass, so
    // that hostile page counts are refused before anything is allocated for them.
    struct Entry {
        uint32_t first_page = 0, count = 0;
    };
    std::vector<Entry> entries;
    uint64_t page_data = 0, page_references = 0;
    // Each object-table entry is 24 bytes: virtual size, base address, flags, first page (counting
    // from 1) and page count.
    for (uint64_t n = 1; n <= object_count; ++n) {
        const uint64_t at = h + object_table + 24 * (n - 1);
        QV_TRY(virtual_size, r.u32(at));
        QV_TRY(base, r.u32(at + 4));
        QV_TRY(flags, r.u32(at + 8));
        QV_TRY(first_page, r.u32(at + 12));
        QV_TRY(count, r.u32(at + 16));
        for (uint64_t j = 0; j < count; ++j) {
            // Done in 64 bits, so a first page near 2^32 plus j cannot wrap back into range.
            const uint64_t g = first_page + j;
            if (g == 0 || g - 1 >= page_count) return fail("object {} references page {}", n, g);
            const uint64_t k = physical[g - 1];
            // The physical page numbered page_count is the last page and holds last_page_bytes.
            // With a page size of 4096 and data pages at 0x2000, page 3 starts at 0x2000 + 2 ×
            // 4096 = 0x4000.
            const uint64_t len = k == page_count ? last_page_bytes : page_size;
            const uint64_t start = k == 0 ? 0 : data_pages + (k - 1) * page_size;
            const uint64_t end = start + len;
            // Physical page 0 has no data. A page must also end within 32 bits and within the
            // file.
            if (k == 0 || end > std::numeric_limits<uint32_t>::max() || end > r.size())
                return fail("page {} lies outside the file", g);
        }
        // The loop above stops at the first page past the page map, so the work done before
        // these limits is bounded by them plus one page map.
        page_data += count * uint64_t{page_size};
        if (page_data > kMaxPageData) return fail("objects hold more than 256 MiB of page data");
        page_references += count;
        if (page_references > kMaxPageReferences)
            return fail("objects name more than {} pages", kMaxPageReferences);
        LeObject o;
        o.number = static_cast<uint32_t>(n);
        o.virtual_size = virtual_size;
        o.base_address = base;
        o.flags = flags;
        m.objects.push_back(std::move(o));
        entries.push_back({first_page, count});
    }
    // Indexed by logical page minus 1, and filled in below from the object entries.
    std::vector<PageOwner> owner(physical.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        LeObject& o = m.objects[i];
        o.data.reserve(static_cast<size_t>(entries[i].count * uint64_t{page_size}));
        for (uint64_t j = 0; j < entries[i].count; ++j) {
            const uint64_t g = entries[i].first_page + j;
            // When two objects name the same page, the fixups for that page go to the later
            // object.
            owner[g - 1] = {o.number, static_cast<uint32_t>(j)};  // a later object's claim wins
            const uint64_t k = physical[g - 1];
            const uint64_t start = data_pages + (k - 1) * page_size;
            // Only the first page_size bytes survive the cut to whole pages.
            const uint64_t take = std::min<uint64_t>(k == page_count ? last_page_bytes : page_size, page_size);
            o.data.insert(o.data.end(), file.begin() + static_cast<ptrdiff_t>(start),
                          file.begin() + static_cast<ptrdiff_t>(start + take));
            // Pads each page with zeros to a whole page, so page j of an object always starts at j
            // × page_size. For example, a 100-byte last page with a page size of 4096 gets 3996
            // zero bytes.
            o.data.resize(static_cast<size_t>((j + 1) * page_size), 0);
        }
    }

    if (import_count != 0) return fail("imported modules are not supported (DOS/4GW programs have none)");

    // Counts the decoded fixups against kMaxFixups across all pages.
    uint64_t made = 0;
    for (uint64_t p = 1; p <= page_count; ++p) {
        // The fixup page table has page_count + 1 entries. The records of page p run from entry p
        // - 1 to entry p, both relative to the fixup record table.
        QV_TRY(start, r.u32(h + fixup_pages + 4 * (p - 1)));
        QV_TRY(end, r.u32(h + fixup_pages + 4 * p));
        if (start == end) continue;
        const PageOwner own = owner[p - 1];
        if (own.object == 0) return fail("fixups for page {} which belongs to no object", p);
        // Source offsets are signed and relative to the page. Adding page_base makes them relative
        // to the object; for example, index 2 with a page size of 4096 and an offset of -3 gives
        // 8189.
        const int64_t page_base = static_cast<int64_t>(page_size) * own.index;
        uint64_t pos = h + fixup_records + start;
        const uint64_t limit = h + fixup_records + end;
        while (pos < limit) {
            // In the source byte, the low four bits give the kind, 0x10 marks an alias and 0x20 a
            // list of sources. In the target flags, the low two bits must be 0, bit 2 marks an
            // additive fixup, 0x40 means a 16-bit object number and 0x10 a 32-bit target offset.
            QV_TRY(source_type, r.u8(pos));
            auto kind = kind_of(source_type & 0x0F);
            if (!kind) return fail("unsupported fixup source type 0x{:x} on page {}", source_type & 0x0F, p);
            QV_TRY(target_flags, r.u8(pos + 1));
            if ((target_flags & 3) != 0)
                return fail("fixup target type {} (imports/entries) is not supported", target_flags & 3);
            if ((target_flags & 4) != 0) return fail("additive fixups are not supported");
            const bool list = (source_type & 0x20) != 0;
            pos += 2;
            int16_t single = 0;
            uint32_t list_count = 0;
            // A list has a count byte here, and its offsets follow the target. A single fixup has
            // its signed 16-bit offset here.
            if (list) {
                QV_TRY(c, r.u8(pos));
                list_count = c;
                pos += 1;
            } else {
                QV_TRY(s, r.u16(pos));
                single = static_cast<int16_t>(s);
                pos += 2;
            }
            uint32_t target_object = 0;
            if (target_flags & 0x40) {
                QV_TRY(t, r.u16(pos));
                target_object = t;
                pos += 2;
            } else {
                QV_TRY(t, r.u8(pos));
                target_object = t;
                pos += 1;
            }
            // Target numbers are checked against the object count from the header. Numbering
            // starts at 1.
            if (target_object < 1 || target_object > object_count)
                return fail("fixup targets object {}", target_object);
            uint32_t target_offset = 0;
            // A selector fixup carries no target offset.
            if (*kind != FixupKind::Selector16) {
                if (target_flags & 0x10) {
                    QV_TRY(t, r.u32(pos));
                    target_offset = t;
                    pos += 4;
                } else {
                    QV_TRY(t, r.u16(pos));
                    target_offset = t;
                    pos += 2;
                }
            }
            LeFixup f;
            f.source_object = own.object;
            f.target_object = target_object;
            f.target_offset = target_offset;
            f.kind = *kind;
            f.alias = (source_type & 0x10) != 0;
            if (list) {
                // All the list's offsets are bounds-checked as one block before any is used. Each
                // offset adds its own copy of f.
                auto offsets = r.bytes(pos, 2 * uint64_t{list_count});
                if (!offsets) return Unexpected(offsets.error());
                // An empty list still counts as one fixup against the limit, so a stream of empty
                // lists cannot bypass the limit.
                made += std::max<uint32_t>(list_count, 1);
                if (made > kMaxFixups) return fail("more than {} fixups", kMaxFixups);
                for (uint32_t i = 0; i < list_count; ++i) {
                    auto s = static_cast<int16_t>((*offsets)[2 * i] | (*offsets)[2 * i + 1] << 8);
                    f.source_offset = s + page_base;
                    m.fixups.push_back(f);
                }
                pos += 2 * uint64_t{list_count};
            } else {
                if (++made > kMaxFixups) return fail("more than {} fixups", kMaxFixups);
                f.source_offset = single + page_base;
                m.fixups.push_back(f);
            }
        }
    }

    // These header fields are stored as read, with no check against the object count.
    QV_TRY(entry_object, r.u32(h + 0x18));
    QV_TRY(entry_offset, r.u32(h + 0x1C));
    QV_TRY(stack_object, r.u32(h + 0x20));
    QV_TRY(stack_offset, r.u32(h + 0x24));
    QV_TRY(auto_data, r.u32(h + 0x94));
    m.entry_object = entry_object;
    m.entry_offset = entry_offset;
    m.stack_object = stack_object;
    m.stack_offset = stack_offset;
    m.auto_data_object = auto_data;
    return m;
}

// Reads only the headers and returns the smallest file size they imply. It returns none for a
// non-MZ file, or for a file in which no module is found and whose claimed size fits. Once an LE
// header is found, it always returns a size, which can be compared with the real size to detect
// truncation.
std::optional<uint64_t> declared_size(std::span<const uint8_t> file) {
    constexpr uint64_t kMzHeaderBytes = 0x40;
    constexpr uint64_t kLeHeaderBytes = 0x98;  // through the automatic data object, the last field read
    const uint64_t size = file.size();
    const auto u16 = [&](uint64_t at) { return uint64_t{file[at]} | uint64_t{file[at + 1]} << 8; };
    const auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
    // Saturates at UINT64_MAX instead of wrapping, since the fields added come straight from the
    // file.
    const auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    if (size < 2 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
    // Below 6 bytes the MZ size fields cannot be read, so the answer is the 64-byte MZ header.
    if (size < 6) return kMzHeaderBytes;
    // The MZ program: its pages of 512 bytes, the last one holding the bytes it says.
    const uint64_t pages = u16(4), last = u16(2);
    // With 3 pages and 100 bytes in the last page, the program is 3 × 512 - 412 = 1124 bytes. A
    // last-page count of 0 or of 512 and above means the last page is full.
    const uint64_t program = pages == 0 ? 0 : pages * 512 - (last == 0 || last >= 512 ? 0 : 512 - last);
    uint64_t needed = std::max(kMzHeaderBytes, program);
    // A whole DOS program too small to hold an LE module's header offset is no DOS/4GW program.
    if (size < kMzHeaderBytes) return program == 0 || program > size ? std::optional(needed) : std::nullopt;
    const auto header = find_header(file);
    if (!header) {
        // A new-format header (its relocation table after the 64 bytes) whose new header lies
        // past the end: the module was there.
        const uint64_t new_header = u32(0x3C);
        // A relocation-table offset of at least 64 marks the new format. A new-header offset at or
        // past the end of the file means the module was cut off, so the LE header's 0x98 bytes are
        // needed past that offset.
        if (u16(0x18) >= kMzHeaderBytes && new_header >= kMzHeaderBytes && new_header + 2 > size)
            return std::max(needed, new_header + kLeHeaderBytes);
        return needed > size ? std::optional(needed) : std::nullopt;
    }
    const uint64_t h = *header;
    // The header fields read below must all lie inside the file, which this check ensures before
    // reading them.
    needed = std::max(needed, h + kLeHeaderBytes);
    if (needed > size) return needed;
    const uint64_t module_pages = u32(h + 0x14), page_size = u32(h + 0x28), last_page = u32(h + 0x2C),
                   objects = u32(h + 0x44), object_table = u32(h + 0x40), page_map = u32(h + 0x48),
                   fixup_pages = u32(h + 0x68), fixup_records = u32(h + 0x6C), data_pages = u32(h + 0x80);
    // The object table needs 24 bytes per object, and the page map needs 4 bytes per page.
    needed = std::max(needed, add(h + object_table, objects * 24));
    needed = std::max(needed, add(h + page_map, module_pages * 4));
    if (module_pages > 0) {
        // The data pages need (pages - 1) whole pages plus the last page's bytes.
        needed = std::max(needed, add(data_pages, add((module_pages - 1) * page_size, last_page)));
        const uint64_t table = h + fixup_pages, table_end = add(table, (module_pages + 1) * 4);
        needed = std::max(needed, table_end);
        // The records of page p lie between entries p - 1 and p of the fixup page table.
        if (table_end <= size)
            for (uint64_t p = 1; p <= module_pages; ++p) {
                const uint64_t from = u32(table + 4 * (p - 1)), to = u32(table + 4 * p);
                // Entries that are empty or run backwards add nothing.
                if (from < to) needed = std::max(needed, h + fixup_records + to);
            }
    }
    return needed;
}

// Measures from the lowest base address to the end of the farthest object image, capped at 32
// bits. For example, an object at 0x10000 with a 0x3000 image and one at 0x20000 with a 0x1000
// image give 0x11000.
uint32_t image_span(const LeModule& m) {
    if (m.objects.empty()) return 0;
    uint32_t low = m.objects.front().base_address;
    for (const auto& o : m.objects) low = std::min(low, o.base_address);
    uint64_t span = 0;
    for (const auto& o : m.objects)
        span = std::max(span, uint64_t{o.base_address} - low + image_size(o, m.page_size));
    return static_cast<uint32_t>(std::min<uint64_t>(span, std::numeric_limits<uint32_t>::max()));
}

#undef QV_TRY

// Moves the lowest object to load_base and keeps every other object's distance from it. The sums
// are 32-bit and can wrap.
std::vector<uint32_t> object_bases(const LeModule& m, uint32_t load_base) {
    std::vector<uint32_t> bases;
    if (m.objects.empty()) return bases;
    uint32_t low = m.objects.front().base_address;
    for (const auto& o : m.objects) low = std::min(low, o.base_address);
    for (const auto& o : m.objects) bases.push_back(load_base + (o.base_address - low));
    return bases;
}

// Each image is image_size bytes of zeros, with the object's data copied to its start.
std::vector<std::vector<uint8_t>> object_images(const LeModule& m) {
    std::vector<std::vector<uint8_t>> images;
    images.reserve(m.objects.size());
    for (const auto& o : m.objects) {
        std::vector<uint8_t> img(static_cast<size_t>(image_size(o, m.page_size)), 0);
        std::copy(o.data.begin(), o.data.end(), img.begin());
        images.push_back(std::move(img));
    }
    return images;
}

std::expected<std::vector<std::vector<uint8_t>>, Error> apply_fixups(const LeModule& m,
                                                                      std::span<const uint32_t> bases) {
    // Every size and every fixup is checked before any image is built, so an error leaves nothing
    // partly patched.
    if (bases.size() != m.objects.size()) return fail("one base address per object is required");
    uint64_t total = 0;
    for (const auto& o : m.objects) total += image_size(o, m.page_size);
    if (total > kMaxImageBytes) return fail("object images of {} bytes exceed the 256 MiB limit", total);
    for (const auto& f : m.fixups) {
        if (f.target_object < 1 || f.target_object > m.objects.size())
            return fail("fixup targets object {}", f.target_object);
        if (f.source_object < 1 || f.source_object > m.objects.size())
            return fail("fixup source object {} does not exist", f.source_object);
    }

    auto images = object_images(m);
    for (const auto& f : m.fixups) {
        const LeObject& target = m.objects[f.target_object - 1];
        const uint32_t o = f.target_offset;
        // The target's load address plus the target offset.
        const uint32_t t = bases[f.target_object - 1] + o;
        // The selector written depends only on whether the target object has the executable flag.
        const uint8_t sel = (target.flags & kExecutableObject) ? 0x23 : 0x2B;
        const int64_t s = f.source_offset;
        uint8_t bytes[6];
        size_t n = 0;
        auto put16 = [&](uint32_t v) {
            bytes[n++] = static_cast<uint8_t>(v);
            bytes[n++] = static_cast<uint8_t>(v >> 8);
        };
        auto put32 = [&](uint32_t v) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        };
        switch (f.kind) {
        // A byte fixup writes the low byte of the target offset, not of the address.
        case FixupKind::Byte: bytes[n++] = static_cast<uint8_t>(o); break;
        case FixupKind::Selector16: put16(sel); break;
        // A 16:16 far pointer is the 16-bit offset followed by the selector. The 16:32 form below
        // uses the full 32-bit address.
        case FixupKind::Far16_16: put16(o & 0xFFFF); put16(sel); break;
        case FixupKind::Offset16: put16(o & 0xFFFF); break;
        case FixupKind::Far16_32: put32(t); put16(sel); break;
        case FixupKind::Offset32: put32(t); break;
        case FixupKind::Relative32:
            // Relative to the byte after the 4-byte field. For example, a source object at 0x1000,
            // a field at 0x10 and a target at 0x2000 give 0x2000 - 0x1014 = 0xFEC.
            put32(t - (bases[f.source_object - 1] + static_cast<uint32_t>(s) + 4u));
            break;
        }
        auto& img = images[f.source_object - 1];
        for (size_t k = 0; k < n; ++k) {
            // Bytes before the image's start or past its end are skipped, so a field cut by either
            // edge is written only in part.
            const int64_t at = s + static_cast<int64_t>(k);
            if (at >= 0 && static_cast<uint64_t>(at) < img.size()) img[static_cast<size_t>(at)] = bytes[k];
        }
    }
    return images;
}

}  // namespace qv::le
