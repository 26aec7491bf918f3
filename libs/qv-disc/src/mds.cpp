/*
 * Reads an MDS descriptor's session and track blocks into track entries, then turns those entries
 * and the data file's size into track extents, a table of contents and a disc length. parse walks
 * each session the header counts; each session gives a block count and the offset of its first
 * 80-byte track block. Every value past the fixed header is read through Reader, so a descriptor
 * that ends early yields "truncated MDS" instead of a read past the span. layout_tracks expects
 * parse's output, sorted by track number: a track's sector count is the distance to the next
 * entry's file offset, and the last track's runs to the end of the file.
 */
#include "mds.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace qv::mds {
namespace {

using disc::DiscError;

constexpr std::string_view kSignature = "MEDIA DESCRIPTOR";
// 0x58 bytes: enough for the header fields at 0x14 and 0x50 to be read without a bounds check.
constexpr size_t kMinDescriptorBytes = 88;
// Sessions lie 24 bytes apart; each holds its block count at +10 and its first block's offset at
// +20.
constexpr uint64_t kSessionBytes = 24;
constexpr uint64_t kBlockBytes = 80;
constexpr uint32_t kSectorBytes = disc::kRawSectorBytes;
// Valid points are 1 to 99, so `seen` has 100 slots and is indexed by the point itself.
constexpr unsigned kMaxTracks = 99;
// The last address a CD can have is 99:59:74, 150 sectors after LBA 0 began: no track of a
// disc starts or ends past this many sectors.
constexpr uint32_t kLongestDiscSectors = 100 * 60 * 75 - 150;

// Little-endian reads at 64-bit offsets, nothing when the descriptor ends before the value does.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // Testing offset against the size first keeps `size - offset` from underflowing, and nothing
    // adds offset to width, so huge offsets cannot wrap. With 100 bytes, offset 96 and width 4
    // passes; width 8 fails.
    bool has(uint64_t offset, uint64_t width) const {
        return offset <= bytes_.size() && width <= bytes_.size() - offset;
    }
    // Assembles `width` bytes, least significant first; widths up to 8 fit the result.
    std::optional<uint64_t> le(uint64_t offset, unsigned width) const {
        if (!has(offset, width)) return std::nullopt;
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v |= uint64_t{bytes_[static_cast<size_t>(offset) + i]} << (8 * i);
        return v;
    }

private:
    std::span<const uint8_t> bytes_;
};

DiscError truncated() { return DiscError::message("truncated MDS"); }

}  // namespace

std::expected<Descriptor, DiscError> parse(std::span<const uint8_t> descriptor) {
    // The size test runs first, so memcmp never reads past a short span.
    if (descriptor.size() < kMinDescriptorBytes ||
        std::memcmp(descriptor.data(), kSignature.data(), kSignature.size()) != 0)
        return std::unexpected(DiscError::message("not an MDS descriptor"));
    const Reader r(descriptor);
    // Both header values lie inside the 88 checked bytes, so they are dereferenced without a test.
    const uint64_t sessions = *r.le(0x14, 2);
    const uint64_t first_session = *r.le(0x50, 4);

    Descriptor out;
    // The first nonzero sector size becomes the common one. Size-0 blocks before it are accepted;
    // any later size that differs, 0 included, is refused.
    bool have_size = false;
    // Also catches several sessions that point at one shared block table, since their tracks
    // repeat.
    std::array<bool, kMaxTracks + 1> seen{};  // a disc has each of its tracks once
    for (uint64_t s = 0; s < sessions; ++s) {
        // 64-bit arithmetic: a 32-bit first offset plus 24 times up to 65535 sessions cannot wrap.
        const uint64_t session = first_session + kSessionBytes * s;
        auto block_count = r.le(session + 10, 1);
        if (!block_count) return std::unexpected(truncated());
        auto first_block = r.le(session + 20, 4);
        if (!first_block) return std::unexpected(truncated());
        for (uint64_t k = 0; k < *block_count; ++k) {
            const uint64_t block = *first_block + kBlockBytes * k;
            auto mode = r.le(block + 0, 1);
            auto point = r.le(block + 4, 1);
            if (!mode || !point) return std::unexpected(truncated());
            // Only mode and point are read for these, so a lead-in block may be cut short after
            // its point.
            if (*point >= 0xA0) continue;  // lead-in entries
            if (*point == 0 || *point > kMaxTracks)
                return std::unexpected(
                    DiscError::message(fmt::format("MDS track number {} is outside 1 to {}", *point, kMaxTracks)));
            if (seen[*point]) return std::unexpected(DiscError::message(fmt::format("MDS names track {} twice", *point)));
            seen[*point] = true;
            auto sector_size = r.le(block + 16, 2);
            if (!sector_size) return std::unexpected(truncated());
            auto start = r.le(block + 36, 4);
            if (!start) return std::unexpected(truncated());
            auto offset = r.le(block + 40, 8);
            if (!offset) return std::unexpected(truncated());
            if (have_size) {
                if (*sector_size != out.sector_size)
                    return std::unexpected(DiscError::message("mixed sector sizes in one MDF are not supported"));
            } else if (*sector_size != 0) {
                out.sector_size = static_cast<uint16_t>(*sector_size);
                have_size = true;
            }
            // The point is at most 99 here, so it fits in 8 bits.
            out.entries.push_back(TrackEntry{*offset, static_cast<uint32_t>(*start), static_cast<uint8_t>(*point),
                                             static_cast<uint8_t>(*mode)});
        }
    }
    if (out.entries.empty()) return std::unexpected(DiscError::message("MDS has no tracks"));
    // Blocks arrive in session and block order; sorting gives layout_tracks track-number order.
    // Numbers are unique, so the order is fully determined.
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const TrackEntry& a, const TrackEntry& b) { return a.track_number < b.track_number; });
    return out;
}

std::expected<Layout, DiscError> layout_tracks(std::span<const TrackEntry> entries, uint64_t data_file_size,
                                               const std::filesystem::path& data_file) {
    // Also guards `back()` after the loop.
    if (entries.empty()) return std::unexpected(DiscError::message("MDS has no tracks"));
    Layout out;
    for (size_t i = 0; i < entries.size(); ++i) {
        const TrackEntry& e = entries[i];
        const bool last = i + 1 == entries.size();
        const uint64_t next_offset = last ? data_file_size : entries[i + 1].file_offset;
        // Offsets between sectors, out of order or past the longest disc are the descriptor's
        // fault. An offset in order past the end of the file finds the file shorter than the
        // descriptor says: the first track that begins past its end is named (the track before
        // it, which the file ends inside, is measured by the offsets and passes).
        if (e.file_offset % kSectorBytes != 0 || (!last && e.file_offset > next_offset) ||
            e.file_offset / kSectorBytes > kLongestDiscSectors)
            return std::unexpected(DiscError::message(fmt::format(
                "track {}: start offset {} outside the MDF or out of order", e.track_number, e.file_offset)));
        // Runs after the ordering test, so an offset out of order is blamed on the descriptor even
        // when the file is also short.
        if (e.file_offset > data_file_size)
            return std::unexpected(DiscError::message(
                fmt::format("track {}: {} holds {} sectors, but the track begins at its sector {}; the file looks cut "
                            "short",
                            e.track_number, disc::path_text(data_file), data_file_size / kSectorBytes,
                            e.file_offset / kSectorBytes)));
        // With start capped, `end` below stays far from overflow.
        if (e.start > kLongestDiscSectors)
            return std::unexpected(DiscError::message(fmt::format(
                "track {} starts at sector {}, past the end of the longest disc ({} sectors)", e.track_number, e.start,
                kLongestDiscSectors)));
        // next_offset is never below file_offset here. Division drops a partial last sector: a
        // 1000*2352+700-byte file with the last track at 750*2352 gives 250 sectors. Equal offsets
        // give an empty track.
        const uint64_t count = (next_offset - e.file_offset) / kSectorBytes;
        const uint64_t end = uint64_t{e.start} + count;
        // A gap before the next start is allowed; only running past it is refused.
        if (!last && end > entries[i + 1].start)
            return std::unexpected(DiscError::message(
                fmt::format("track {} overlaps track {}", e.track_number, entries[i + 1].track_number)));
        // Keeps `end`, the count and total_sectors within 32 bits. Start 449849 with one sector
        // ends at 449850 and passes; with two sectors it fails.
        if (end > kLongestDiscSectors)
            return std::unexpected(
                DiscError::message(fmt::format("track {} runs past the last sector a disc can have", e.track_number)));
        // The fourth field is 0 for every track, since all of them lie in the one data file.
        out.tracks.push_back(disc::Track{e.file_offset, e.start, static_cast<uint32_t>(count), 0, kSectorBytes});
    }
    // Tracks are in order and never overlap, so the last track's end is the disc's end.
    out.total_sectors = out.tracks.back().start + out.tracks.back().sector_count;
    // A second pass, so every layout error is reported before any mode error.
    for (size_t i = 0; i < entries.size(); ++i) {
        const TrackEntry& e = entries[i];
        if (e.mode != kModeAudio && e.mode != kModeData)
            return std::unexpected(DiscError::message(
                fmt::format("track {} has unsupported mode 0x{:02x}", e.track_number, e.mode)));
        // A TOC length reaches the next track's start, gap included. Track 1 at 0 with 600 sectors
        // and track 2 at 750 give a length of 750. No overlap means the subtraction never goes
        // negative.
        const uint32_t next_start = i + 1 < entries.size() ? entries[i + 1].start : out.total_sectors;
        out.toc.push_back(disc::TocEntry{e.start, next_start - e.start, e.track_number, e.mode == kModeAudio});
    }
    return out;
}

}  // namespace qv::mds
