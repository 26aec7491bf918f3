// Makes DOS/4GW-style LE executables: an MZ stub whose new-header offset (0x3C) points at an
// LE module with physical pages and internal-reference fixups. A Module is the program as
// objects, fixups and start-up values; write() lays it out as a file. from_elf() turns a
// 32-bit i386 ELF executable linked with `ld --emit-relocs` into a Module.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv::lewriter {

// Standard LE object-table flag bits.
inline constexpr uint32_t kReadable = 0x0001;
inline constexpr uint32_t kWritable = 0x0002;
inline constexpr uint32_t kExecutable = 0x0004;
inline constexpr uint32_t kResource = 0x0008;
inline constexpr uint32_t kDiscardable = 0x0010;
inline constexpr uint32_t kShared = 0x0020;
inline constexpr uint32_t kPreload = 0x0040;
inline constexpr uint32_t kInvalid = 0x0080;
inline constexpr uint32_t kZeroFilled = 0x0100;
inline constexpr uint32_t kResident = 0x0200;
inline constexpr uint32_t kAlias16_16 = 0x1000;
inline constexpr uint32_t kBig = 0x2000;  // 32-bit segment
inline constexpr uint32_t kConforming = 0x4000;
inline constexpr uint32_t kIopl = 0x8000;
// What DOS/4GW programs carry on their code and data objects.
inline constexpr uint32_t kCodeFlags = kReadable | kExecutable | kBig;
inline constexpr uint32_t kDataFlags = kReadable | kWritable | kBig;

// Fixup source types; the value is what the record's source-type byte carries in bits 0-3.
enum class FixupKind : uint8_t {
    Byte = 0,
    Selector16 = 2,
    Far16_16 = 3,
    Offset16 = 5,
    Far16_32 = 6,
    Offset32 = 7,
    Relative32 = 8,
};

// Bytes a fixup of that kind writes.
uint32_t fixup_width(FixupKind k);

// How a record field is encoded: Auto picks the narrow form when the value fits.
enum class Width : uint8_t { Auto, Narrow, Wide };

struct Object {
    uint32_t base_address = 0;  // link base
    uint32_t flags = kDataFlags;
    uint32_t virtual_size = 0;  // written as given
    std::vector<uint8_t> data;  // initialised bytes; the object's pages are cut from them
};

struct Fixup {
    FixupKind kind = FixupKind::Offset32;
    uint32_t source_object = 1;         // 1-based
    std::vector<int64_t> source_offsets;  // into the source object; may be negative
    uint32_t target_object = 1;         // 1-based; written as given, even when no such object exists
    uint32_t target_offset = 0;         // not written for Selector16
    bool alias = false;                 // source-type bit 4
    // Write source-list records (source-type bit 5) even for a single offset. Several
    // offsets are always written as lists, one record per page they touch.
    bool source_list = false;
    Width object_number = Width::Auto;  // 8 (Narrow) or 16 (Wide) bits
    Width offset = Width::Auto;         // 16 (Narrow) or 32 (Wide) bits
};

struct Module {
    std::vector<Object> objects;  // object n at index n - 1
    std::vector<Fixup> fixups;
    uint32_t page_size = 4096;  // 1 to 65536
    uint32_t entry_object = 0;
    uint32_t entry_offset = 0;
    uint32_t stack_object = 0;
    uint32_t stack_offset = 0;
    uint32_t auto_data_object = 0;
    std::string name;  // module name in the resident-name table (up to 255 bytes); may be empty
};

struct WriteOptions {
    // A fixup that crosses a page boundary also gets a record on each later page it
    // touches, with a negative source offset (the LE convention). Off: only the page where
    // the fixup begins carries it.
    bool straddle_records = true;
    // Replaces the default MZ stub (a program that prints a message and exits). Bytes
    // 0x3C..0x3F are overwritten with the LE header's offset; at least 0x40 bytes.
    std::vector<uint8_t> stub;
};

// File layout of a written module, for tools and tests that inspect or damage the bytes.
struct Layout {
    uint32_t header = 0;          // LE header offset
    uint32_t object_table = 0;    // file offsets
    uint32_t page_map = 0;
    uint32_t fixup_pages = 0;
    uint32_t fixup_records = 0;
    uint32_t data_pages = 0;
    uint32_t page_count = 0;
    std::vector<uint32_t> first_page;  // per object, 1-based
};

struct Written {
    std::vector<uint8_t> bytes;
    Layout layout;
};

// The file's bytes, or why the module cannot be encoded.
std::expected<Written, std::string> write(const Module& m, const WriteOptions& options = {});

struct ElfOptions {
    std::string entry_symbol;      // empty: the ELF entry point
    uint32_t stack_size = 0x10000;  // 0: no stack
    uint32_t page_size = 4096;
};

// An ELF32 i386 executable linked with --emit-relocs, as an LE module: every loadable
// segment becomes an object (its base lowered to a page boundary when needed), R_386_32
// relocations become Offset32 fixups and PC-relative relocations that cross objects become
// Relative32 fixups. The stack is put above the data of the highest writable object (or in
// an object of its own when there is none); that object is also the automatic-data object.
std::expected<Module, std::string> from_elf(std::span<const uint8_t> elf, const ElfOptions& options = {});

}  // namespace qv::lewriter
