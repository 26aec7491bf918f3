// MDS descriptors: the .mds file beside one .mdf data file of 2352-byte sectors. Only what a
// single-file data or mixed-mode CD needs is read: mode 1 data and audio tracks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "disc.hpp"

namespace qv::mds {

inline constexpr uint8_t kModeAudio = 0xA9;
inline constexpr uint8_t kModeData = 0xAA;

// One track block of the descriptor.
struct TrackEntry {
    uint64_t file_offset = 0;  // offset of the track's first sector in the data file
    uint32_t start = 0;        // start LBA
    uint8_t track_number = 0;  // the block's point, 1..99
    uint8_t mode = 0;          // 0xA9 audio, 0xAA mode 1 data
};

struct Descriptor {
    std::vector<TrackEntry> entries;  // sorted by track number
    uint16_t sector_size = 0;         // the sector size common to every track
};

struct Layout {
    std::vector<disc::Track> tracks;
    std::vector<disc::TocEntry> toc;
    uint32_t total_sectors = 0;
};

// The track entries of a whole descriptor, lead-in entries passed over.
std::expected<Descriptor, disc::DiscError> parse(std::span<const uint8_t> descriptor);

// Tracks, table of contents and disc length from the entries (in track-number order) and the
// data file's size in bytes. A track that begins past the end of the data file (its offsets in
// order otherwise) means the file was cut short: the message says so, naming `data_file`, the
// sectors it holds and the sector the track begins at.
std::expected<Layout, disc::DiscError> layout_tracks(std::span<const TrackEntry> entries, uint64_t data_file_size,
                                                     const std::filesystem::path& data_file);

}  // namespace qv::mds
