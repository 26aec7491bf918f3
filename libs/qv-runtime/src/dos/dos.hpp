// DOS as the game sees it: the file-handle table, the searches of find-first, the disk
// transfer address, the INT 21h services and the multiplex interrupt (INT 2Fh) with its MSCDEX
// and Windows presence checks. Files are reached through the guest file system (vfs.hpp).
//
// The game runs flat: the linear addresses it passes are host addresses, except below 10000h
// (and in the conventional-memory window when it is real), where they name DOS memory. Every
// buffer and string the game hands over is checked to lie in memory the game may use (its
// image, stacks, guest blocks and DOS memory: committed, accessible and write-watched, writable
// where the service writes); one that does not ends the run with the fatal report.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "disc.hpp"
#include "file.hpp"
#include "iso9660.hpp"
#include "registers.hpp"
#include "dos/vfs.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::dos {

// DOS error codes.
enum Error : uint16_t {
    kInvalidFunction = 1,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kInsufficientMemory = 8,
    kInvalidDrive = 15,
    kNoMoreFiles = 18,
    kGeneralFailure = 31,
    kFileExists = 80,
};

// The device handles 0 to 4: CON (standard input, output, error), AUX, PRN.
struct DeviceFile {
    uint8_t index = 0;
};
// A file of the host; it keeps its position in the system's handle.
struct HostFile {
    platform::File file;
    bool writable = false;
};
// A file of the CD image's file system, with the position kept here.
struct DiscFile {
    iso9660::DirEntry entry;
    uint64_t position = 0;
};

struct OpenFile {
    std::variant<DeviceFile, HostFile, DiscFile> kind;
    // The DOS path text it was opened with; "CON", "AUX" or "PRN" for the devices.
    std::string path;
};

// A find-first search: its matches in listing order and the index of the next to report.
struct FindSearch {
    std::vector<vfs::DirListEntry> matches;
    uint32_t next = 0;
};

// The handles never exceed this many slots through insert_handle (handles 0 to 254).
inline constexpr size_t kMaxHandles = 255;

struct DosState {
    // Handles 0 to 4 are the devices CON, CON, CON, AUX and PRN.
    DosState();
    std::vector<std::optional<OpenFile>> handles;
    // DTA address -> the search started with it.
    std::map<uint32_t, FindSearch> searches;
    uint32_t dta = 0;
    uint8_t ctrl_break = 0;
};

// Puts the file into the lowest empty slot, or a new slot while fewer than 255 exist; returns
// the handle, or error 4 (the file is then dropped, closing its host handle).
std::expected<uint16_t, uint16_t> insert_handle(DosState& state, OpenFile file);
// The open file of a handle, or nothing for a handle beyond the table or an empty slot.
OpenFile* handle_file(DosState& state, uint32_t handle);
// Opens an existing host file for reading and writing (never created or truncated); error 5.
std::expected<platform::File, uint16_t> open_host_file(const std::filesystem::path& path);

// Find-first name matching: base and extension (split at the first ".") compared over at most
// 8 and 3 characters; "?" matches any character, also past the end of the name; "*" matches
// the rest.
bool name_matches(std::string_view pattern, std::string_view name);

// What a read of a disc file gave: the bytes copied and whether the disc failed.
struct DiscRead {
    uint32_t bytes = 0;
    bool failed = false;
    bool operator==(const DiscRead&) const = default;
};
// Bytes of a disc file from a position into a buffer: as many as the file has from there, up
// to the buffer's length (none without a disc, at or past the end, or for a position beyond
// 32 bits). On a read error, which is logged, it is failed, and its bytes are those before the
// first sector that cannot be read: the buffer holds them and nothing after them is written.
// With the disc's file system, a read past the end of an image that was cut short is logged as
// such (iso9660::cut_short).
DiscRead read_disc_file(const disc::DiscImage* disc, uint32_t extent, uint32_t size, uint64_t position,
                        std::span<uint8_t> out, const iso9660::IsoFs* fs = nullptr);

// Where the game wants a range of memory: reading it (`write` false) or writing it.
// The host address of [linear, linear + length) of the game's memory, or the error text.
std::expected<uint32_t, std::string> guest_range(const runtime::Machine& machine, uint32_t linear, uint32_t length,
                                                 bool write);
// The number of bytes from `linear` on, at most `max`, that lie in the game's memory in one
// contiguous host range.
uint32_t guest_room(const runtime::Machine& machine, uint32_t linear, uint32_t max, bool write);
// The DOS buffer of read and write: DS's virtual base plus the offset, through guest_range.
std::expected<uint32_t, std::string> map_buffer(const runtime::Machine& machine, uint32_t offset, uint32_t length,
                                                bool write);

// The services.
std::expected<void, std::string> int21(runtime::Machine& machine, platform::Registers& registers);
std::expected<void, std::string> find_next(runtime::Machine& machine, platform::Registers& registers);
void int2f(runtime::Machine& machine, platform::Registers& registers);

}  // namespace qv::dos
