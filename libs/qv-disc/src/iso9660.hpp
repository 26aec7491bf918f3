// The ISO 9660 file system of a CD image's first data track, read-only: the primary volume
// descriptor and directory records with 8-bit names; no Joliet, Rock Ridge or extended
// attributes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc.hpp"

namespace qv::iso9660 {

// One directory record.
struct DirEntry {
    std::string name;     // version (";1") and one final "." removed; "." and ".." for the special records
    uint32_t extent = 0;  // LBA of the first sector, on the whole disc
    uint32_t size = 0;    // bytes
    uint16_t year = 1900;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    bool directory = false;
    bool operator==(const DirEntry&) const = default;
};

// An opened file system; the disc it was opened on must outlive it.
struct IsoFs {
    std::string volume_name;
    DirEntry root;
    const disc::DiscImage* disc = nullptr;
    uint32_t track_start = 0;  // start LBA of the data track holding the volume descriptor
    uint32_t volume_sectors = 0;  // the volume's size in sectors, as its descriptor gives it
};

std::expected<IsoFs, disc::DiscError> open(const disc::DiscImage& disc);
std::expected<IsoFs, disc::DiscError> open(const disc::DiscImage&& disc) = delete;

// Components are separated by "/" or "\"; empty and "." components are skipped; names compare
// ASCII case-insensitively. Nothing found is not an error.
std::expected<std::optional<DirEntry>, disc::DiscError> find_path(const IsoFs& fs, std::string_view path);

// The entries of a directory in record order, without "." and "..".
std::expected<std::vector<DirEntry>, disc::DiscError> read_dir(const IsoFs& fs, const DirEntry& dir);

// A file's size bytes from its extent.
std::expected<std::vector<uint8_t>, disc::DiscError> read_file(const IsoFs& fs, const DirEntry& entry);
// A file's size bytes from its extent straight into the first size bytes of the caller's
// buffer (the rest of it is left alone); a buffer shorter than the file is an error.
std::expected<void, disc::DiscError> read_file(const IsoFs& fs, const DirEntry& entry, std::span<uint8_t> out);

// When sectors [first, first + count) of the disc lie past the end of the image's data (the data
// track that holds the file system and the data tracks that follow it in its image file without a
// gap; never the sectors of another file) but inside the file system's volume, the image was cut
// short: the error that says so, naming the image file that holds the data (the data file of a
// CUE sheet), the sectors it holds and the first missing sector the read needs. Nothing otherwise (the range lies on the image, or beyond what
// the file system claims, where the disc's own error is the right one).
std::optional<disc::DiscError> cut_short(const IsoFs& fs, uint64_t first, uint64_t count);

// One past the highest sector that the root or any file or directory of the file system needs
// (its extent and size), found by walking every directory the image holds from the root: each
// directory listed once, each of its sectors read once, to a depth of 64. A directory sector that
// cannot be read is its read error.
std::expected<uint64_t, disc::DiscError> sectors_needed(const IsoFs& fs);

// Whether the image holds every sector its file system needs (`sectors_needed`): nothing when it
// does, even when it lacks trailing sectors of the volume that nothing uses; else the cut-short
// error of `cut_short`, naming the highest sector needed, or the error of a directory that
// cannot be read.
std::optional<disc::DiscError> check_whole(const IsoFs& fs);

// A record from the bytes between its first byte and the end of the data that holds it;
// nothing when they do not hold a record.
std::optional<DirEntry> parse_dir_record(std::span<const uint8_t> bytes);

}  // namespace qv::iso9660
