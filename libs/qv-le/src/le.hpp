// Reader of DOS/4GW executables: an MZ stub followed by an LE (linear executable) module.
// It parses the file's bytes into objects, page data and one flat list of fixups, and builds
// per-object memory images with every fixup applied for load addresses the caller chooses.
// Pure: no I/O, no logging.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::le {

// The fixup source types this reader accepts; the value is the low four bits of a record's
// source-type byte.
enum class FixupKind : uint8_t {
    Byte = 0,        // 1 byte: the low byte of the target offset
    Selector16 = 2,  // 2 bytes: the target's flat selector
    Far16_16 = 3,    // 4 bytes: 16-bit offset, selector
    Offset16 = 5,    // 2 bytes: 16-bit offset
    Far16_32 = 6,    // 6 bytes: 32-bit address, selector
    Offset32 = 7,    // 4 bytes: 32-bit address
    Relative32 = 8,  // 4 bytes: displacement from the end of the field
};

// Object-table flag of an executable object.
inline constexpr uint32_t kExecutableObject = 0x4;

struct LeObject {
    std::vector<uint8_t> data;  // the object's pages, page count x page size bytes
    uint32_t number = 0;        // 1-based position in the object table
    uint32_t virtual_size = 0;
    uint32_t base_address = 0;  // link (relocation) base
    uint32_t flags = 0;
};

struct LeFixup {
    int64_t source_offset = 0;  // into the source object; negative before its first byte
    uint32_t source_object = 0;  // 1-based
    uint32_t target_object = 0;  // 1-based
    uint32_t target_offset = 0;  // 0 for Selector16
    FixupKind kind = FixupKind::Offset32;
    bool alias = false;  // bit 4 of the source-type byte; not used when applying
};

struct LeModule {
    std::vector<LeObject> objects;  // object n at index n - 1
    std::vector<LeFixup> fixups;    // by page, record, source offset
    uint32_t page_size = 0;         // 1 to 65536
    uint32_t entry_object = 0;
    uint32_t entry_offset = 0;
    uint32_t stack_object = 0;
    uint32_t stack_offset = 0;
    uint32_t auto_data_object = 0;
};

// A failure of this module: one complete message.
struct Error {
    std::string message;
};

std::string fmt_error(const Error& e);

// Limits that keep hostile files from making the reader allocate or work without end: the page
// data of all objects together, the pages all objects name together (a page named by two
// objects counts twice; it bounds the work on tiny pages, where the data limit is far off),
// the fixups (a source-list record without offsets counts as one), and the object images
// together.
inline constexpr uint64_t kMaxPageData = 256u << 20;
inline constexpr uint64_t kMaxPageReferences = 1u << 20;
inline constexpr uint64_t kMaxFixups = 1u << 20;
inline constexpr uint64_t kMaxImageBytes = 256u << 20;

std::expected<LeModule, Error> parse(std::span<const uint8_t> file);

// The length a file's own headers give it as a DOS/4GW program, an MZ stub and an LE module
// found as `parse` finds it: the MZ header up to its new-header offset, the MZ program's own
// size, the LE header's fields that `parse` reads, the object table, the page map, the fixup page
// table and the fixup records it points at, and the module's pages (saturating at 2^64 - 1). A
// file shorter than that was cut short. None when the file is no such program at all: no MZ
// signature, or a whole MZ program without an LE module.
std::optional<uint64_t> declared_size(std::span<const uint8_t> file);

// Bytes spanned by all objects from the lowest base address to the end of the highest
// object, each object's size raised to a multiple of the page size. A span beyond 32 bits
// answers 0xFFFFFFFF, which no reservation can serve.
uint32_t image_span(const LeModule& m);

// One load address per object: load_base + (its base address - lowest base address),
// wrapping in 32 bits.
std::vector<uint32_t> object_bases(const LeModule& m, uint32_t load_base);

// Each object's data extended with zero bytes to max(data length, virtual size) raised to a
// multiple of the page size. Allocates what the virtual sizes ask; callers bound them first.
std::vector<std::vector<uint8_t>> object_images(const LeModule& m);

// The object images with every fixup applied for the given load address of each object.
std::expected<std::vector<std::vector<uint8_t>>, Error> apply_fixups(const LeModule& m,
                                                                      std::span<const uint32_t> bases);

}  // namespace qv::le
