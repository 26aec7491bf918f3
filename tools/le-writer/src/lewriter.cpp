/*
 * Turns a Module into the bytes of an LE executable, and turns a statically linked i386 ELF
 * executable into a Module that write can take. write first numbers the pages of every object and
 * builds fixup records for each page. It then appends an MZ stub, the LE header, the loader
 * tables, the fixup page table and records, and the object data pages, and fills in the header
 * fields once all their offsets are known. from_elf checks the ELF headers and makes one
 * page-aligned object from each loadable segment. It then turns the relocations of loaded sections
 * into 32-bit fixups and sets the entry point, the stack and the automatic data object.
 */
#include "lewriter.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace qv::lewriter {
namespace {

using Fail = std::unexpected<std::string>;

// Formats the message and wraps it in std::unexpected, so any function returning std::expected
// with a string error can simply `return fail(...)`.
template <typename... Args>
Fail fail(fmt::format_string<Args...> f, Args&&... args) {
    return Fail(fmt::format(f, std::forward<Args>(args)...));
}

// Rounds v up to a multiple of unit, which must not be zero; round_up(5000, 4096) is 8192 and
// round_up(0, 4096) is 0, so an empty object gets no pages.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// C++ division truncates toward zero, so this lowers the quotient when there is a remainder and
// the signs differ: for floor_div(-3, 4), q starts at 0, the remainder is -3, and the result is
// -1.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Appends values little-endian and keeps only the low bits; put32(0x12345678) appends 78 56 34 12.
void put8(std::vector<uint8_t>& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
void put16(std::vector<uint8_t>& out, uint32_t v) {
    put8(out, v);
    put8(out, v >> 8);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Overwrites bytes that already exist, so the caller must have sized the vector first; used to
// fill header fields after the layout is known.
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
void set16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A DOS program that says what it needs and exits with code 1.
std::vector<uint8_t> default_stub() {
    // The trailing '$' ends the string for the print call in the code below.
    static constexpr std::string_view message = "This program needs DOS/4GW.\r\n$";
    static constexpr std::array<uint8_t, 14> code = {0x0E, 0x1F,              // push cs; pop ds
                                                     0xBA, 0x0E, 0x00,        // mov dx, message
                                                     0xB4, 0x09, 0xCD, 0x21,  // mov ah, 9; int 21h
                                                     0xB8, 0x01, 0x4C, 0xCD, 0x21};  // mov ax, 4C01h; int 21h
    // The header's 0x40 bytes, the code and the message, sized once and filled in place.
    std::vector<uint8_t> s(0x40 + code.size() + message.size(), 0);
    // The message sits right after the code bytes, so changing the code's length moves the
    // message, and the operand of the mov dx must then be changed to match its new offset.
    std::copy(code.begin(), code.end(), s.begin() + 0x40);
    std::copy(message.begin(), message.end(), s.begin() + 0x40 + code.size());
    // Worked size: 0x40 header bytes, 14 code bytes and a 30-byte message make 108 bytes, so the
    // last-page field gets 108 and the page count is 1.
    const uint32_t image = static_cast<uint32_t>(s.size());
    s[0] = 'M';
    s[1] = 'Z';
    set16(s, 0x02, image % 512);           // bytes on the last 512-byte page
    set16(s, 0x04, (image + 511) / 512);   // 512-byte pages
    set16(s, 0x08, 4);                     // header paragraphs
    set16(s, 0x0A, 0x1000);                // minimum extra paragraphs (stack room)
    set16(s, 0x0C, 0xFFFF);
    set16(s, 0x10, 0xFFFE);                // sp
    set16(s, 0x18, 0x40);                  // relocation table offset
    return s;
}

// Record source offsets are written in 16 bits and may be negative, so they must lie in the signed
// 16-bit range.
bool fits_i16(int64_t v) { return v >= -32768 && v <= 32767; }

}  // namespace

// The number of bytes each kind of fixup patches, used to find which pages a source offset
// touches; a value outside the listed kinds counts as 4.
uint32_t fixup_width(FixupKind k) {
    switch (k) {
    case FixupKind::Byte: return 1;
    case FixupKind::Selector16: return 2;
    case FixupKind::Far16_16: return 4;
    case FixupKind::Offset16: return 2;
    case FixupKind::Far16_32: return 6;
    case FixupKind::Offset32: return 4;
    case FixupKind::Relative32: return 4;
    }
    return 4;
}

// Builds the fixup records first, because both their total size and each page's share must be
// known before the tables are laid out. After that, the stub, the header, the tables and the data
// are appended in file order, and the header fields are patched at the end. On success, it returns
// the bytes together with the file offsets gathered in lay.
std::expected<Written, std::string> write(const Module& m, const WriteOptions& options) {
    const uint32_t ps = m.page_size;
    // A page size of zero would divide by zero in round_up and floor_div.
    if (ps == 0 || ps > 65536) return fail("page size {} is not 1 to 65536", ps);

    // Pages of each object, numbered through the module.
    Layout lay;
    std::vector<uint32_t> pages_of;
    uint64_t page_count = 0;
    // Pages are numbered from 1 across the whole module. For example, with ps 4096 and objects of
    // 5000 and 100 data bytes, the first pages are 1 and 3, the counts are 2 and 1, and page_count
    // is 3. An object with no data has 0 pages, but its first_page is still the next number.
    for (const auto& o : m.objects) {
        const uint64_t n = round_up(o.data.size(), ps) / ps;
        lay.first_page.push_back(static_cast<uint32_t>(page_count + 1));
        pages_of.push_back(static_cast<uint32_t>(n));
        page_count += n;
        // The page map stores each page number in three bytes, so the count must fit 24 bits.
        if (page_count > 0xFFFFFF) return fail("more than {} pages", 0xFFFFFF);
    }
    lay.page_count = static_cast<uint32_t>(page_count);

    // Fixup records, one list per module page.
    std::vector<std::vector<uint8_t>> records(page_count);
    for (size_t i = 0; i < m.fixups.size(); ++i) {
        const Fixup& f = m.fixups[i];
        // Object numbers are 1-based, so 0 and anything above the object count are rejected.
        if (f.source_object < 1 || f.source_object > m.objects.size())
            return fail("fixup {}: source object {} does not exist", i, f.source_object);
        if (f.source_offsets.empty()) return fail("fixup {} has no source offset", i);
        // The target object number takes 16 bits when Wide is asked for, or with Auto when it
        // exceeds 0xFF. Any other setting keeps it in 8 bits, so a larger number fails.
        const bool object16 =
            f.object_number == Width::Wide || (f.object_number == Width::Auto && f.target_object > 0xFF);
        if ((!object16 && f.target_object > 0xFF) || f.target_object > 0xFFFF)
            return fail("fixup {}: target object {} does not fit its field", i, f.target_object);
        // A Selector16 record carries no target offset; every other kind carries one, in 16 or 32
        // bits, chosen the same way as the object number.
        const bool has_offset = f.kind != FixupKind::Selector16;
        const bool offset32 = f.offset == Width::Wide || (f.offset == Width::Auto && f.target_offset > 0xFFFF);
        if (has_offset && !offset32 && f.target_offset > 0xFFFF)
            return fail("fixup {}: target offset {:#x} does not fit 16 bits", i, f.target_offset);

        // Offsets relative to each page they touch, by page index within the object.
        const uint32_t obj_pages = pages_of[f.source_object - 1];
        // An offset is accepted if any byte of its w-byte field lies in the object's pages, that
        // is, if s > -w and s < pages*ps. For example, with w = 4, s = -3 is kept because its last
        // byte lands on page 0.
        const int64_t w = fixup_width(f.kind);
        // A std::map keeps the pages in ascending order, so each page's records are appended in
        // page order.
        std::map<uint32_t, std::vector<int64_t>> by_page;
        for (int64_t s : f.source_offsets) {
            if (s <= -w || s >= int64_t{obj_pages} * ps)
                return fail("fixup {}: offset {} lies outside the pages of object {}", i, s, f.source_object);
            // A negative s starts on page 0. With straddle_records, the field also gets a record
            // on the page of its last byte, clamped to the object's last page. For example, with
            // ps 4096, w 4 and s 4094, page 0 gets rel 4094 and page 1 gets rel -2.
            int64_t first = std::max<int64_t>(floor_div(s, ps), 0);
            int64_t last = options.straddle_records ? floor_div(s + w - 1, ps) : first;
            last = std::min<int64_t>(last, int64_t{obj_pages} - 1);
            for (int64_t q = first; q <= last; ++q) {
                const int64_t rel = s - q * ps;
                // With large pages, an offset in the upper half fails here: with ps 65536 and s
                // 40000, rel is 40000, which is above 32767.
                if (!fits_i16(rel))
                    return fail("fixup {}: offset {} does not fit a record on page {} of object {}", i, s,
                                q + 1, f.source_object);
                by_page[static_cast<uint32_t>(q)].push_back(rel);
            }
        }

        // The list form is used when asked for or when there are several offsets. The type byte
        // ORs the kind with 0x10 for alias and 0x20 for list. The flags byte has 0x10 for a 32-bit
        // target offset and 0x40 for a 16-bit object number.
        const bool list = f.source_list || f.source_offsets.size() > 1;
        uint8_t type = static_cast<uint8_t>(f.kind) | (f.alias ? 0x10 : 0) | (list ? 0x20 : 0);
        uint8_t flags = (offset32 ? 0x10 : 0) | (object16 ? 0x40 : 0);
        // head and tail are the parts shared by both record forms; the source offset or offsets go
        // between them or after them.
        auto head = [&](std::vector<uint8_t>& out) {
            put8(out, type);
            put8(out, flags);
        };
        auto tail = [&](std::vector<uint8_t>& out) {
            if (object16) put16(out, f.target_object);
            else put8(out, f.target_object);
            if (has_offset) {
                if (offset32) put32(out, f.target_offset);
                else put16(out, f.target_offset);
            }
        };
        // Each page's records go to that page's list, found from the object's first module page
        // plus the page index q.
        for (const auto& [q, rels] : by_page) {
            auto& out = records[lay.first_page[f.source_object - 1] - 1 + q];
            // The single form writes one whole record per offset. Casting rel to uint16_t keeps
            // the two's-complement bits, so -2 is written as 0xFFFE.
            if (!list) {
                for (int64_t rel : rels) {
                    head(out);
                    put16(out, static_cast<uint16_t>(rel));
                    tail(out);
                }
                continue;
            }
            // The count is one byte, so a page with 600 offsets gets three records of 255, 255 and
            // 90 offsets, each repeating the head and tail before its offsets.
            for (size_t at = 0; at < rels.size(); at += 255) {
                const size_t n = std::min<size_t>(255, rels.size() - at);
                head(out);
                put8(out, static_cast<uint32_t>(n));
                tail(out);
                for (size_t k = 0; k < n; ++k) put16(out, static_cast<uint16_t>(rels[at + k]));
            }
        }
    }

    // A given stub is used as it stands. It needs at least 0x40 bytes because bytes 0x3C to 0x3F
    // receive the offset of the LE header.
    std::vector<uint8_t> out = options.stub.empty() ? default_stub() : options.stub;
    if (out.size() < 0x40) return fail("the MZ stub has {} bytes, fewer than 0x40", out.size());
    // Padding the stub to 16 bytes makes the LE header start on a 16-byte boundary.
    out.resize(round_up(out.size(), 16), 0);
    const uint32_t h = static_cast<uint32_t>(out.size());
    lay.header = h;
    set32(out, 0x3C, h);

    // The header is zero-filled here, and only its fixed fields are set now. The fields that
    // depend on the layout are written at the end.
    constexpr uint32_t header_size = 0xC4;
    out.resize(h + header_size, 0);
    out[h] = 'L';
    out[h + 1] = 'E';
    set16(out, h + 0x08, 2);  // 80386
    set16(out, h + 0x0A, 1);
    // The loader section runs from here through the entry table, and its length goes into the
    // header at 0x38.
    const size_t loader_start = out.size();

    lay.object_table = static_cast<uint32_t>(out.size());
    // Each object table entry is six 32-bit words: virtual size, base address, flags, first page,
    // page count and a zero word.
    for (size_t n = 0; n < m.objects.size(); ++n) {
        const Object& o = m.objects[n];
        put32(out, o.virtual_size);
        put32(out, o.base_address);
        put32(out, o.flags);
        put32(out, lay.first_page[n]);
        put32(out, pages_of[n]);
        put32(out, 0);
    }
    lay.page_map = static_cast<uint32_t>(out.size());
    // Each page map entry has four bytes: the page number big-endian in the first three, then a
    // zero. Page 258, for example, is written as 00 01 02 00.
    for (uint32_t k = 1; k <= page_count; ++k) {
        put8(out, k >> 16);
        put8(out, k >> 8);
        put8(out, k);
        put8(out, 0);
    }
    const uint32_t resident_names = static_cast<uint32_t>(out.size());
    // A name is written as a length byte, at most 255 name bytes (longer names are cut), and a
    // 16-bit zero. The zero byte after it ends the table, even when no name is given.
    if (!m.name.empty()) {
        const size_t n = std::min<size_t>(m.name.size(), 255);
        put8(out, static_cast<uint32_t>(n));
        out.insert(out.end(), m.name.begin(), m.name.begin() + static_cast<ptrdiff_t>(n));
        put16(out, 0);
    }
    put8(out, 0);
    // The entry table is a single zero byte, so it holds no entries.
    const uint32_t entry_table = static_cast<uint32_t>(out.size());
    put8(out, 0);
    const size_t loader_end = out.size();

    // The fixup page table holds page_count + 1 running offsets into the record area, starting at
    // 0, so page k's records span entries k to k+1. For example, records of 7, 0 and 12 bytes give
    // 0, 7, 7, 19.
    lay.fixup_pages = static_cast<uint32_t>(out.size());
    uint64_t at = 0;
    put32(out, 0);
    for (const auto& r : records) {
        at += r.size();
        if (at > std::numeric_limits<uint32_t>::max()) return fail("fixup records exceed 4 GiB");
        put32(out, static_cast<uint32_t>(at));
    }
    lay.fixup_records = static_cast<uint32_t>(out.size());
    // Records are concatenated in the same page order the running offsets assumed.
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    // Nothing is written at this point, so the tables this offset is stored for are empty and
    // begin where the fixup records end.
    const uint32_t imports = static_cast<uint32_t>(out.size());
    const size_t fixup_end = out.size();

    // Data starts on a 16-byte boundary, and each object's data is padded to whole pages measured
    // from data_pages, so module page k lies at data_pages + (k-1)*ps. An object with no data is
    // skipped, which matches its having zero pages.
    out.resize(round_up(out.size(), 16), 0);
    lay.data_pages = static_cast<uint32_t>(out.size());
    uint32_t last_page_bytes = 0;
    for (const auto& o : m.objects) {
        if (o.data.empty()) continue;
        out.insert(out.end(), o.data.begin(), o.data.end());
        // This is the number of bytes used in the object's last page. For 5000 bytes with ps 4096,
        // it is 5000 - (8192 - 4096) = 904; an exact multiple gives a full 4096. The value that
        // remains comes from the last object with data, which holds the module's last page.
        last_page_bytes = static_cast<uint32_t>(o.data.size() - (round_up(o.data.size(), ps) - ps));
        out.resize(round_up(out.size() - lay.data_pages, ps) + lay.data_pages, 0);
    }
    // The module's last page is stored only as far as it holds data.
    if (page_count > 0) out.resize(out.size() - (ps - last_page_bytes));
    // The header stores file offsets in 32 bits.
    if (out.size() > std::numeric_limits<uint32_t>::max()) return fail("the file would exceed 4 GiB");

    // Most table offsets are stored relative to the LE header at h, but the data pages offset is
    // stored from the start of the file. The 0x30 field covers both the fixup page table and the
    // records.
    set32(out, h + 0x14, lay.page_count);
    set32(out, h + 0x18, m.entry_object);
    set32(out, h + 0x1C, m.entry_offset);
    set32(out, h + 0x20, m.stack_object);
    set32(out, h + 0x24, m.stack_offset);
    set32(out, h + 0x28, ps);
    set32(out, h + 0x2C, last_page_bytes);
    set32(out, h + 0x30, static_cast<uint32_t>(fixup_end - lay.fixup_pages));
    set32(out, h + 0x38, static_cast<uint32_t>(loader_end - loader_start));
    set32(out, h + 0x40, lay.object_table - h);
    set32(out, h + 0x44, static_cast<uint32_t>(m.objects.size()));
    set32(out, h + 0x48, lay.page_map - h);
    set32(out, h + 0x50, resident_names - h);  // resource table: empty
    set32(out, h + 0x58, resident_names - h);
    set32(out, h + 0x5C, entry_table - h);
    set32(out, h + 0x68, lay.fixup_pages - h);
    set32(out, h + 0x6C, lay.fixup_records - h);
    set32(out, h + 0x70, imports - h);
    set32(out, h + 0x78, imports - h);
    set32(out, h + 0x80, lay.data_pages);
    set32(out, h + 0x94, m.auto_data_object);
    return Written{std::move(out), std::move(lay)};
}

// ---------------------------------------------------------------------------------------
// ELF32 i386

namespace {

// Standard ELF segment, section, symbol and relocation constants for the values the converter
// checks.
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_TLS = 7;
constexpr uint32_t PF_X = 1, PF_W = 2;
constexpr uint32_t SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_REL = 9;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xFF00, SHN_ABS = 0xFFF1;

constexpr uint32_t R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2, R_386_PLT32 = 4, R_386_16 = 20,
                   R_386_PC16 = 21, R_386_8 = 22, R_386_PC8 = 23;

// Gives relocation types readable names for error messages. Table gaps, and types beyond the table
// other than 42 and 43, fall back to text such as "relocation type 99".
std::string reloc_name(uint32_t t) {
    static constexpr const char* names[] = {
        "R_386_NONE",     "R_386_32",       "R_386_PC32",      "R_386_GOT32",     "R_386_PLT32",
        "R_386_COPY",     "R_386_GLOB_DAT", "R_386_JMP_SLOT",  "R_386_RELATIVE",  "R_386_GOTOFF",
        "R_386_GOTPC",    "R_386_32PLT",    nullptr,           nullptr,           "R_386_TLS_TPOFF",
        "R_386_TLS_IE",   "R_386_TLS_GOTIE", "R_386_TLS_LE",   "R_386_TLS_GD",    "R_386_TLS_LDM",
        "R_386_16",       "R_386_PC16",     "R_386_8",         "R_386_PC8"};
    if (t < std::size(names) && names[t]) return names[t];
    if (t == 42) return "R_386_IRELATIVE";
    if (t == 43) return "R_386_GOT32X";
    return fmt::format("relocation type {}", t);
}

// Little-endian reads over a borrowed span, which must outlive the reader. The readers do no
// bounds checks, so callers check with has first. has compares n with size - off, so it never
// forms off + n and cannot overflow.
class Elf {
public:
    explicit Elf(std::span<const uint8_t> d) : d_(d) {}
    bool has(uint64_t off, uint64_t n) const { return off <= d_.size() && n <= d_.size() - off; }
    uint8_t u8(uint64_t off) const { return d_[off]; }
    uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(d_[off] | d_[off + 1] << 8); }
    uint32_t u32(uint64_t off) const {
        return static_cast<uint32_t>(d_[off]) | static_cast<uint32_t>(d_[off + 1]) << 8 |
               static_cast<uint32_t>(d_[off + 2]) << 16 | static_cast<uint32_t>(d_[off + 3]) << 24;
    }
    std::span<const uint8_t> bytes() const { return d_; }

private:
    std::span<const uint8_t> d_;
};

// The ELF32 section header fields the converter uses, read from their fixed offsets.
struct Section {
    uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, entsize = 0;
};

// The ELF32 symbol fields used: the name offset, the value, the info byte (type in the low 4 bits,
// binding in the high 4) and the section index.
struct Symbol {
    uint32_t name = 0, value = 0;
    uint8_t info = 0;
    uint16_t shndx = 0;
};

// Holds the Module while it is built; object indices returned here are 0-based.
struct Image {
    Module m;
    // Object that holds addr; with `end_ok`, failing that, one that ends just below it.
    std::optional<uint32_t> object_at(uint32_t addr, bool end_ok = false) const {
        // The first pass looks for an address in [base, base + max(virtual size, data size)). The
        // second pass, run only with end_ok, accepts an address exactly at an end. For example,
        // with base 0x1000 and size 0x200, 0x1200 fails the first pass and matches the second.
        for (int pass = 0; pass < (end_ok ? 2 : 1); ++pass) {
            for (uint32_t i = 0; i < m.objects.size(); ++i) {
                const uint64_t base = m.objects[i].base_address;
                const uint64_t end =
                    base + std::max<uint64_t>(m.objects[i].virtual_size, m.objects[i].data.size());
                if (addr >= base && (pass == 0 ? addr < end : addr == end)) return i;
            }
        }
        return std::nullopt;
    }
};

}  // namespace

// Checks the ELF header and the table bounds, then builds objects from the segments. It then reads
// the sections, converts relocations to fixups, picks the entry point, and places the stack and
// the automatic data object.
std::expected<Module, std::string> from_elf(std::span<const uint8_t> bytes, const ElfOptions& options) {
    const uint32_t ps = options.page_size;
    if (ps == 0 || ps > 65536) return fail("page size {} is not 1 to 65536", ps);
    Elf e(bytes);
    // 52 bytes is the size of the ELF32 file header, so all of its fields read below lie inside
    // the file.
    if (!e.has(0, 52) || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
        return fail("not an ELF file");
    if (bytes[4] != 1 || bytes[5] != 1) return fail("not a 32-bit little-endian ELF file");
    if (e.u16(18) != 3) return fail("not an i386 ELF file (machine {})", e.u16(18));
    if (e.u16(16) != 2) return fail("not an ELF executable (type {}); link it with ld", e.u16(16));
    const uint32_t entry = e.u32(24), phoff = e.u32(28), shoff = e.u32(32);
    const uint16_t phentsize = e.u16(42), phnum = e.u16(44), shentsize = e.u16(46), shnum = e.u16(48),
                   shstrndx = e.u16(50);
    // The minimum entry sizes cover every field read from each entry. The table extents are
    // multiplied in 64 bits so a huge count cannot wrap.
    if (phnum > 0 && (phentsize < 32 || !e.has(phoff, uint64_t{phentsize} * phnum)))
        return fail("the program header table lies outside the file");
    if (shnum > 0 && (shentsize < 40 || !e.has(shoff, uint64_t{shentsize} * shnum)))
        return fail("the section header table lies outside the file");

    // Objects from the loadable segments, checked before any data is copied.
    struct Segment {
        uint32_t offset, vaddr, filesz, memsz, flags;
    };
    std::vector<Segment> segments;
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint64_t p = phoff + uint64_t{i} * phentsize;
        const uint32_t type = e.u32(p);
        // Reads the file offset, virtual address, file size, memory size and flags, skipping the
        // word at p + 12.
        const Segment seg{e.u32(p + 4), e.u32(p + 8), e.u32(p + 16), e.u32(p + 20), e.u32(p + 24)};
        if (type == PT_DYNAMIC || type == PT_INTERP) return fail("dynamically linked executables are not supported");
        if (type == PT_TLS) return fail("thread-local storage is not supported");
        if (type != PT_LOAD || seg.memsz == 0) continue;
        if (seg.filesz > seg.memsz) return fail("segment at {:#x} has more file bytes than memory", seg.vaddr);
        if (!e.has(seg.offset, seg.filesz)) return fail("segment at {:#x} lies outside the file", seg.vaddr);
        // Object addresses are 32-bit, so a segment may end at 4 GiB but not beyond.
        if (uint64_t{seg.vaddr} + seg.memsz > 0x100000000ull) return fail("segment at {:#x} passes 4 GiB", seg.vaddr);
        segments.push_back(seg);
    }
    if (segments.empty()) return fail("the executable has no loadable segments");
    // Objects are made in address order. The page-sharing check compares neighbours, and the stack
    // placement treats the last object as the highest.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.vaddr < b.vaddr; });
    // Each object starts on a page boundary: a segment that does not is lowered to one.
    auto lowered = [&](const Segment& s) { return s.vaddr - s.vaddr % ps; };
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const Segment& a = segments[i];
        if (uint64_t{lowered(a)} + round_up(uint64_t{a.vaddr % ps} + a.memsz, ps) > lowered(segments[i + 1]))
            return fail("segments at {:#x} and {:#x} share a {}-byte page; align the segments to the page size",
                        a.vaddr, segments[i + 1].vaddr, ps);
    }
    Image img;
    img.m.page_size = ps;
    for (const Segment& seg : segments) {
        // The object starts at the lowered address, and its data begins with pad zero bytes, so
        // offsets within the object equal vaddr minus base. Memory beyond filesz is covered only
        // by virtual_size. Every object is readable and kBig, and the segment flags add writable
        // and executable.
        const uint32_t pad = seg.vaddr % ps;
        Object o;
        o.base_address = seg.vaddr - pad;
        o.virtual_size = pad + seg.memsz;
        o.flags = kReadable | kBig | ((seg.flags & PF_W) ? kWritable : 0) | ((seg.flags & PF_X) ? kExecutable : 0);
        o.data.assign(pad, 0);
        o.data.insert(o.data.end(), bytes.begin() + seg.offset, bytes.begin() + seg.offset + seg.filesz);
        img.m.objects.push_back(std::move(o));
    }

    // Sections and their names.
    std::vector<Section> sections(shnum);
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t s = shoff + uint64_t{i} * shentsize;
        Section& x = sections[i];
        x.name = e.u32(s);
        x.type = e.u32(s + 4);
        x.flags = e.u32(s + 8);
        x.addr = e.u32(s + 12);
        x.offset = e.u32(s + 16);
        x.size = e.u32(s + 20);
        x.link = e.u32(s + 24);
        x.info = e.u32(s + 28);
        x.entsize = e.u32(s + 36);
    }
    // Returns "?" for a missing or non-string-table section or an offset past its end. Otherwise,
    // it reads up to a NUL byte or the section's end, whichever comes first.
    auto string_at = [&](uint32_t strtab, uint32_t off) -> std::string {
        if (strtab >= sections.size() || sections[strtab].type != SHT_STRTAB) return "?";
        const Section& t = sections[strtab];
        if (off >= t.size || !e.has(t.offset, t.size)) return "?";
        std::string s;
        for (uint64_t k = uint64_t{t.offset} + off; k < uint64_t{t.offset} + t.size && bytes[k]; ++k)
            s.push_back(static_cast<char>(bytes[k]));
        return s;
    };
    auto section_name = [&](uint32_t i) { return i < sections.size() ? string_at(shstrndx, sections[i].name) : "?"; };
    // ELF32 symbols are 16 bytes each. An index whose entry would pass the section's size, or the
    // file's end, gives no symbol.
    auto symbol_at = [&](const Section& symtab, uint32_t index) -> std::optional<Symbol> {
        const uint64_t at = symtab.offset + uint64_t{index} * 16;
        if (uint64_t{index} * 16 + 16 > symtab.size || !e.has(at, 16)) return std::nullopt;
        return Symbol{e.u32(at), e.u32(at + 4), e.u8(at + 12), e.u16(at + 14)};
    };

    // Fixups from the relocations of loaded sections.
    bool any_relocations = false;
    // Relocations for sections that are not loaded are skipped. any_relocations records whether
    // any loaded section had relocations at all, since without them the image cannot be fixed up.
    for (const Section& rs : sections) {
        if (rs.type != SHT_REL && rs.type != SHT_RELA) continue;
        if (rs.info >= sections.size()) return fail("relocation section {} names no section", section_name(static_cast<uint32_t>(&rs - sections.data())));
        const Section& target_sec = sections[rs.info];
        if (!(target_sec.flags & SHF_ALLOC)) continue;
        any_relocations = true;
        const std::string where = section_name(rs.info);
        // Both forms are read only for offset and info; the target comes from the linked value
        // already stored at P, not from a RELA addend.
        const uint32_t entsize = rs.type == SHT_REL ? 8 : 12;
        if (!e.has(rs.offset, rs.size)) return fail("relocations of {} lie outside the file", where);
        if (rs.link >= sections.size() || sections[rs.link].type != SHT_SYMTAB)
            return fail("relocations of {} have no symbol table", where);
        const Section& symtab = sections[rs.link];
        // A trailing partial entry is ignored.
        for (uint64_t at = rs.offset; at + entsize <= uint64_t{rs.offset} + rs.size; at += entsize) {
            const uint32_t P = e.u32(at), info = e.u32(at + 4);
            // The low 8 bits give the type and the upper 24 bits the symbol index.
            const uint32_t type = info & 0xFF, sym_index = info >> 8;
            if (type == R_386_NONE) continue;
            const bool pcrel = type == R_386_PC32 || type == R_386_PLT32 || type == R_386_PC16 || type == R_386_PC8;
            const bool absolute = type == R_386_32 || type == R_386_16 || type == R_386_8;
            if (!pcrel && !absolute)
                return fail("{} at {:#x} in {} cannot be expressed as an LE fixup (build without -fpic/-fpie)",
                            reloc_name(type), P, where);
            const uint32_t width = (type == R_386_16 || type == R_386_PC16) ? 2
                                   : (type == R_386_8 || type == R_386_PC8) ? 1 : 4;
            // P is a virtual address. All width bytes must lie in the object's file data, not in
            // its memory-only tail, because the value is read from there.
            const auto src = img.object_at(P);
            if (!src || uint64_t{P} - img.m.objects[*src].base_address + width > img.m.objects[*src].data.size())
                return fail("{} at {:#x} in {} lies outside the loaded data", reloc_name(type), P, where);
            const Object& so = img.m.objects[*src];
            const uint32_t s_off = P - so.base_address;

            // The object the symbol belongs to; none for absolute and undefined symbols.
            std::optional<uint32_t> tgt;
            std::string sym_name = "the null symbol";
            // Index 0 is the null symbol and leaves tgt empty. Section symbols (type 3) with no
            // name are named after their section for messages.
            if (sym_index != 0) {
                auto sym = symbol_at(symtab, sym_index);
                if (!sym) return fail("{} at {:#x} in {} names symbol {}, which does not exist", reloc_name(type), P, where, sym_index);
                sym_name = string_at(symtab.link, sym->name);
                if (sym_name.empty() && (sym->info & 0xF) == 3 && sym->shndx < sections.size())
                    sym_name = section_name(sym->shndx);
                // Undefined and absolute symbols have no object. For others, the target object
                // comes from the symbol's section address, and end_ok lets a section placed
                // exactly at a segment's end still resolve.
                if (sym->shndx != SHN_UNDEF && sym->shndx != SHN_ABS) {
                    if (sym->shndx >= SHN_LORESERVE || sym->shndx >= sections.size())
                        return fail("{} at {:#x} in {} against {} in special section {:#x} is not supported",
                                    reloc_name(type), P, where, sym_name, sym->shndx);
                    const Section& ts = sections[sym->shndx];
                    if (!(ts.flags & SHF_ALLOC))
                        return fail("{} at {:#x} in {} refers to {} in {}, which is not loaded", reloc_name(type), P,
                                    where, sym_name, section_name(sym->shndx));
                    tgt = img.object_at(ts.addr, true);
                    if (!tgt)
                        return fail("{} at {:#x} in {} refers to {} in {}, which lies in no loadable segment",
                                    reloc_name(type), P, where, sym_name, section_name(sym->shndx));
                }
            }
            // An absolute reference with no target object does not change when objects move. A
            // pc-relative one within a single object keeps its distance. Only 4-byte fields in the
            // remaining cases become fixups.
            if (absolute && !tgt) continue;  // an absolute value stays where it is
            if (pcrel && !tgt)
                return fail("{} at {:#x} in {} against the absolute {} cannot be expressed as an LE fixup",
                            reloc_name(type), P, where, sym_name);
            if (pcrel && *tgt == *src) continue;  // same object: the distance does not change
            if (width != 4)
                return fail("{} at {:#x} in {} against {} cannot be expressed as an LE fixup", reloc_name(type), P,
                            where, sym_name);
            // The linked value, read little-endian from the copied data.
            const uint32_t value = static_cast<uint32_t>(so.data[s_off]) | static_cast<uint32_t>(so.data[s_off + 1]) << 8 |
                                   static_cast<uint32_t>(so.data[s_off + 2]) << 16 |
                                   static_cast<uint32_t>(so.data[s_off + 3]) << 24;
            const uint32_t tbase = img.m.objects[*tgt].base_address;
            Fixup f;
            f.source_object = *src + 1;
            f.source_offsets = {s_off};
            f.target_object = *tgt + 1;
            // Offset32 stores the value's distance from the target object's base: value 0x403010
            // with base 0x403000 gives 0x10. Relative32 adds P + 4 to get the absolute
            // destination: P 0x1000 with displacement 0x1FFC reaches 0x3000, which is offset 0 in
            // an object based at 0x3000.
            if (absolute) {
                f.kind = FixupKind::Offset32;
                f.target_offset = value - tbase;
            } else {
                f.kind = FixupKind::Relative32;
                f.target_offset = value + P + 4 - tbase;  // the address the displacement reaches
            }
            img.m.fixups.push_back(std::move(f));
        }
    }
    if (!any_relocations)
        return fail("the executable has no relocations for its loaded sections; link it with ld --emit-relocs");
    // Each fixup here has exactly one offset. Sorting by object then offset, stably, keeps
    // relocations at equal offsets in input order.
    std::stable_sort(img.m.fixups.begin(), img.m.fixups.end(), [](const Fixup& a, const Fixup& b) {
        return a.source_object != b.source_object ? a.source_object < b.source_object
                                                  : a.source_offsets[0] < b.source_offsets[0];
    });

    // Entry point.
    uint32_t entry_addr = entry;
    // All symbol tables are searched, skipping index 0 and undefined symbols. A global match
    // (binding 1) replaces any earlier one, so the last global wins; if there is no global, the
    // first match is kept.
    if (!options.entry_symbol.empty()) {
        std::optional<uint32_t> found;
        for (const Section& st : sections) {
            if (st.type != SHT_SYMTAB || !e.has(st.offset, st.size)) continue;
            for (uint32_t k = 1; uint64_t{k} * 16 + 16 <= st.size; ++k) {
                auto sym = symbol_at(st, k);
                if (!sym || sym->shndx == SHN_UNDEF) continue;
                if (string_at(st.link, sym->name) != options.entry_symbol) continue;
                if (!found || (sym->info >> 4) == 1) found = sym->value;  // a global one wins
            }
        }
        if (!found) return fail("entry symbol {} not found", options.entry_symbol);
        entry_addr = *found;
    }
    // The entry must lie inside an object, not at its end, and is stored as a 1-based object
    // number and an offset.
    auto eo = img.object_at(entry_addr);
    if (!eo) return fail("entry point {:#x} lies in no object", entry_addr);
    img.m.entry_object = *eo + 1;
    img.m.entry_offset = entry_addr - img.m.objects[*eo].base_address;

    // Stack and automatic data.
    std::optional<size_t> data_obj;
    // The last writable object, which is the highest one since objects are sorted, becomes the
    // automatic data object.
    for (size_t i = 0; i < img.m.objects.size(); ++i)
        if (img.m.objects[i].flags & kWritable) data_obj = i;
    // The stack is placed first above the data object's size rounded to 16. For a size of 0x1234
    // and a stack of 0x4000, top is 0x1240 + 0x4000 = 0x5240. This is allowed only below 4 GiB
    // and, unless the object is last, only if its pages up to round_up(top, ps) stay below the
    // next object.
    if (options.stack_size > 0) {
        std::optional<size_t> holder;
        if (data_obj) {
            const Object& d = img.m.objects[*data_obj];
            const uint64_t top = round_up(std::max<uint64_t>(d.virtual_size, d.data.size()), 16) + options.stack_size;
            const bool last = *data_obj + 1 == img.m.objects.size();
            if (uint64_t{d.base_address} + top <= 0xFFFFFFFFull &&
                (last || uint64_t{d.base_address} + round_up(top, ps) <= img.m.objects[*data_obj + 1].base_address)) {
                img.m.objects[*data_obj].virtual_size = static_cast<uint32_t>(top);
                holder = data_obj;
            }
        }
        // Otherwise, a new data-flagged object with no file data, and so no pages, is added at the
        // first page boundary above the highest object. It also becomes the automatic data object
        // when no writable object exists.
        if (!holder) {
            const Object& hi = img.m.objects.back();
            const uint64_t base =
                round_up(uint64_t{hi.base_address} + std::max<uint64_t>(hi.virtual_size, hi.data.size()), ps);
            if (base + options.stack_size > 0x100000000ull) return fail("no room for a stack of {:#x} bytes", options.stack_size);
            Object s;
            s.base_address = static_cast<uint32_t>(base);
            s.flags = kDataFlags;
            s.virtual_size = options.stack_size;
            img.m.objects.push_back(std::move(s));
            holder = img.m.objects.size() - 1;
            if (!data_obj) data_obj = holder;
        }
        // The stack offset is the holder's virtual size, the top of its memory.
        img.m.stack_object = static_cast<uint32_t>(*holder + 1);
        img.m.stack_offset = img.m.objects[*holder].virtual_size;
    }
    // 0 means no automatic data object: no writable segment and no stack was requested.
    img.m.auto_data_object = data_obj ? static_cast<uint32_t>(*data_obj + 1) : 0;
    return std::move(img.m);
}

}  // namespace qv::lewriter
