// CUE sheets: a text that describes a disc as tracks inside one or more raw track files. The
// parser reads no file; it asks a function for the sizes of the files the sheet names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "disc.hpp"

namespace qv::cue {

// Where the sheet declares a track: its TRACK line's number (the first line is 1) and text
// (white space trimmed at both ends), for messages about the track.
struct TrackLine {
    size_t number = 0;
    std::string text;
    bool operator==(const TrackLine&) const = default;
};

struct Sheet {
    std::vector<std::filesystem::path> files;  // one per FILE line, joined to the base folder
    std::vector<disc::Track> tracks;
    std::vector<disc::TocEntry> toc;
    std::vector<TrackLine> track_lines;  // one per track, in the order of `tracks`
    uint32_t total_sectors = 0;
};

// The size in bytes of a file, or the I/O error that prevented taking it.
using FileSizeFn = std::function<std::expected<uint64_t, disc::DiscError>(const std::filesystem::path&)>;

std::expected<Sheet, disc::DiscError> parse(std::string_view text, const std::filesystem::path& base_folder,
                                            const FileSizeFn& file_size);

// minutes:seconds:frames as sectors (75 a second): minutes x 4500 + seconds x 75 + frames.
std::expected<uint32_t, disc::DiscError> parse_time(std::string_view text);
// A count of sectors as minutes:seconds:frames, two digits each ("01:02:03").
std::string time_text(uint32_t sectors);

}  // namespace qv::cue
