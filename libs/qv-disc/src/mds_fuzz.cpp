// Fuzz target: an MDS descriptor of any bytes, laid out against a data file size taken from
// the input's last eight bytes.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "driver.hpp"
#include "mds.hpp"

namespace {

// An abort is what the fuzzer records as a failure.
void check(bool ok) {
    if (!ok) std::abort();
}

// Grows the buffer with zeros as needed, then writes `width` bytes little-endian.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
    if (b.size() < at + static_cast<size_t>(width)) b.resize(at + static_cast<size_t>(width), 0);
    for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A descriptor with one session of lead-in entries, a data track and two audio tracks,
// followed by the data file size.
void seeds(std::vector<std::vector<uint8_t>>& out) {
    // Field order matches the table: mode, point, sector size, start, file offset.
    struct Block {
        uint8_t mode, point;
        uint16_t size;
        uint32_t start;
        uint64_t offset;
    } blocks[] = {{0xAA, 0xA0, 0, 0, 0},          {0xAA, 0xA1, 0, 0, 0},
                  {0xAA, 0xA2, 0, 0, 0},          {0xAA, 1, 2352, 0, 0},
                  {0xA9, 3, 2352, 1500, 1000 * 2352}, {0xA9, 2, 2352, 1150, 1000 * 2352 - 300 * 2352}};
    // A header of 0x58 bytes followed by the single 24-byte session.
    std::vector<uint8_t> d(0x58 + 24, 0);
    std::memcpy(d.data(), "MEDIA DESCRIPTOR", 16);
    put(d, 0x14, 1, 2);
    put(d, 0x50, 0x58, 4);
    put(d, 0x58 + 10, std::size(blocks), 1);
    // The buffer is 0x70 bytes at this point, so the blocks start right after the session.
    put(d, 0x58 + 20, d.size(), 4);
    for (const auto& b : blocks) {
        const size_t at = d.size();
        // Writing the block's last byte first grows the buffer to the whole 80-byte block.
        put(d, at + 79, 0, 1);
        put(d, at, b.mode, 1);
        put(d, at + 4, b.point, 1);
        put(d, at + 16, b.size, 2);
        put(d, at + 36, b.start, 4);
        put(d, at + 40, b.offset, 8);
    }
    // parse reads nothing after the blocks, so these eight bytes only set the file size: 1200
    // sectors and 17 stray bytes.
    put(d, d.size(), 1200ull * 2352 + 17, 8);
    out.push_back(d);
}

qv::fuzz::Seeds registered(seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    auto descriptor = qv::mds::parse(input);
    if (!descriptor) return 0;
    // Each track at most once, numbered 1 to 99.
    check(descriptor->entries.size() <= 99);
    for (size_t i = 0; i < descriptor->entries.size(); ++i) {
        check(descriptor->entries[i].track_number >= 1 && descriptor->entries[i].track_number <= 99);
        // Strictly increasing: parse sorted the entries and refused repeats.
        check(i == 0 || descriptor->entries[i - 1].track_number < descriptor->entries[i].track_number);
    }
    uint64_t file_size = 0;
    // Reads the input's final eight bytes little-endian, the same way the seed wrote them.
    if (size >= 8)
        for (int i = 0; i < 8; ++i) file_size |= uint64_t{data[size - 8 + static_cast<size_t>(i)]} << (8 * i);
    auto layout = qv::mds::layout_tracks(descriptor->entries, file_size, "fuzz.mdf");
    if (!layout) return 0;
    // Each entry yields exactly one track and one TOC entry.
    check(layout->tracks.size() == descriptor->entries.size() && layout->toc.size() == layout->tracks.size());
    for (size_t i = 0; i < layout->tracks.size(); ++i) {
        const auto& t = layout->tracks[i];
        check(uint64_t{t.start} + t.sector_count <= layout->total_sectors);
        // No track reads past the data file.
        check(t.file_offset + uint64_t{t.sector_count} * 2352 <= file_size);
        check(uint64_t{layout->toc[i].start} + layout->toc[i].length <= layout->total_sectors);
    }
    return 0;
}
