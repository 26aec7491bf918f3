// Builders shared by the disc-image tests: raw sectors, MDS descriptors, small hand-made
// ISO 9660 images, and a walker over a file system tree. Written from the formats, apart from
// the code they test.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "disc.hpp"
#include "iso9660.hpp"

namespace qv::disctest {

constexpr size_t kUser = 2048;
constexpr size_t kRaw = 2352;

inline uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

// A mode 1 raw sector: sync pattern, BCD address of lba + 150, mode 1, the user data, a zero
// EDC/ECC area.
inline std::vector<uint8_t> raw_mode1_sector(uint32_t lba, std::span<const uint8_t> user) {
    std::vector<uint8_t> s(kRaw, 0);
    s[0] = 0x00;
    for (int i = 1; i <= 10; ++i) s[i] = 0xFF;
    s[11] = 0x00;
    unsigned address = lba + 150;
    s[12] = to_bcd(address / (60 * 75));
    s[13] = to_bcd(address / 75 % 60);
    s[14] = to_bcd(address % 75);
    s[15] = 1;
    std::copy(user.begin(), user.begin() + kUser, s.begin() + 16);
    return s;
}

// A whole ISO file (2048-byte sectors) as raw sectors numbered from first_lba.
inline std::vector<uint8_t> iso_to_raw(std::span<const uint8_t> iso, uint32_t first_lba = 0) {
    std::vector<uint8_t> raw;
    raw.reserve(iso.size() / kUser * kRaw);
    for (size_t i = 0; i + kUser <= iso.size(); i += kUser) {
        auto s = raw_mode1_sector(first_lba + static_cast<uint32_t>(i / kUser), iso.subspan(i, kUser));
        raw.insert(raw.end(), s.begin(), s.end());
    }
    return raw;
}

// A CUE sheet of two data files: `first` holding track 1 from its start, then B.bin holding
// track 2 after a two-second pregap of its own (INDEX 00 at its start, INDEX 01 at 00:02:00).
inline std::string two_data_files_sheet(std::string_view first) {
    return "FILE \"" + std::string(first) +
           "\" BINARY\n"
           "  TRACK 01 MODE1/2352\n"
           "    INDEX 01 00:00:00\n"
           "FILE \"B.bin\" BINARY\n"
           "  TRACK 02 MODE1/2352\n"
           "    INDEX 00 00:00:00\n"
           "    INDEX 01 00:02:00\n";
}

// count raw sectors of noise standing for audio; no sector starts with the sync pattern.
inline std::vector<uint8_t> audio_sectors(size_t count, uint32_t seed) {
    std::vector<uint8_t> v(count * kRaw);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (size_t i = 0; i < count; ++i) v[i * kRaw] = 0x55;
    return v;
}

inline void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
    if (b.size() < at + static_cast<size_t>(width)) b.resize(at + static_cast<size_t>(width), 0);
    for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// One 80-byte track block of an MDS descriptor.
struct MdsBlock {
    uint8_t mode = 0xAA;
    uint8_t point = 1;
    uint16_t sector_size = 2352;
    uint32_t start = 0;
    uint64_t offset = 0;
};

// A descriptor: header, session blocks (24 bytes each) at 0x58, then each session's track
// blocks (80 bytes each).
inline std::vector<uint8_t> make_mds(const std::vector<std::vector<MdsBlock>>& sessions) {
    std::vector<uint8_t> d(0x58, 0);
    const std::string_view sig = "MEDIA DESCRIPTOR";
    std::copy(sig.begin(), sig.end(), d.begin());
    put_le(d, 0x10, 0x0501, 2);  // version, not read
    put_le(d, 0x14, sessions.size(), 2);
    put_le(d, 0x50, 0x58, 4);
    size_t blocks_at = 0x58 + 24 * sessions.size();
    d.resize(blocks_at, 0);
    for (size_t s = 0; s < sessions.size(); ++s) {
        const size_t at = 0x58 + 24 * s;
        put_le(d, at + 0, 0, 4);
        put_le(d, at + 8, s + 1, 2);  // session number, not read
        put_le(d, at + 10, sessions[s].size(), 1);
        put_le(d, at + 20, blocks_at, 4);
        for (const auto& b : sessions[s]) {
            put_le(d, blocks_at + 0, b.mode, 1);
            put_le(d, blocks_at + 4, b.point, 1);
            put_le(d, blocks_at + 16, b.sector_size, 2);
            put_le(d, blocks_at + 36, b.start, 4);
            put_le(d, blocks_at + 40, b.offset, 8);
            put_le(d, blocks_at + 79, 0, 1);
            blocks_at += 80;
        }
    }
    return d;
}

// One ECMA-119 directory record: both-endian extent and size, a recording date, flags, the
// name bytes and the pad byte after an even-length name.
inline std::vector<uint8_t> dir_record(std::string_view name, uint32_t extent, uint32_t size, bool directory,
                                       uint8_t years_since_1900 = 97) {
    const size_t n = name.size();
    std::vector<uint8_t> r(33 + n + (n % 2 == 0 ? 1 : 0), 0);
    r[0] = static_cast<uint8_t>(r.size());
    for (int i = 0; i < 4; ++i) {
        r[2 + i] = static_cast<uint8_t>(extent >> (8 * i));
        r[9 - i] = static_cast<uint8_t>(extent >> (8 * i));
        r[10 + i] = static_cast<uint8_t>(size >> (8 * i));
        r[17 - i] = static_cast<uint8_t>(size >> (8 * i));
    }
    r[18] = years_since_1900;
    r[19] = 10;  // month
    r[20] = 31;  // day
    r[21] = 12;  // hour
    r[22] = 34;  // minute
    r[23] = 56;  // second
    r[25] = directory ? 0x02 : 0x00;
    r[28] = 1;  // volume sequence number
    r[31] = 1;
    r[32] = static_cast<uint8_t>(n);
    std::copy(name.begin(), name.end(), r.begin() + 33);
    return r;
}

inline std::string self_name() { return std::string(1, '\0'); }
inline std::string parent_name() { return std::string(1, '\1'); }

// A small ISO 9660 image made by hand, for the cases no tool makes.
struct IsoBuilder {
    std::vector<uint8_t> bytes;

    explicit IsoBuilder(uint32_t sectors) : bytes(sectors * kUser, 0) {}
    std::span<uint8_t> sector(uint32_t s) { return std::span(bytes).subspan(s * kUser, kUser); }

    // The primary volume descriptor at sector lba (and a terminator after it).
    void put_pvd(uint32_t lba, const std::vector<uint8_t>& root_record, std::string_view volume = "TESTDISC",
                 uint8_t type = 1) {
        auto s = sector(lba);
        s[0] = type;
        std::copy_n("CD001", 5, s.begin() + 1);
        s[6] = 1;
        std::fill(s.begin() + 40, s.begin() + 72, ' ');
        std::copy(volume.begin(), volume.end(), s.begin() + 40);
        std::copy(root_record.begin(), root_record.begin() + 34, s.begin() + 156);
        auto t = sector(lba + 1);
        t[0] = 255;
        std::copy_n("CD001", 5, t.begin() + 1);
        t[6] = 1;
    }

    // Records one after another from sector lba; a record that would cross into the next
    // sector starts that sector. Returns the directory's size in bytes (whole sectors).
    uint32_t put_records(uint32_t lba, const std::vector<std::vector<uint8_t>>& records) {
        size_t pos = lba * kUser;
        for (const auto& r : records) {
            if (pos % kUser + r.size() > kUser) pos = (pos / kUser + 1) * kUser;
            std::copy(r.begin(), r.end(), bytes.begin() + static_cast<ptrdiff_t>(pos));
            pos += r.size();
        }
        return static_cast<uint32_t>((pos - lba * kUser + kUser - 1) / kUser * kUser);
    }

    void put_file(uint32_t lba, std::span<const uint8_t> data) {
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(lba * kUser));
    }
};

// An image file held in memory that counts its reads and has one byte that cannot be read, as
// a medium with a bad spot: a read over that byte delivers the bytes before it and is an I/O
// error; a read past the end of the bytes is one too, as for a file that ends early.
class MemoryImageFile final : public disc::ImageFile {
public:
    explicit MemoryImageFile(std::vector<uint8_t> bytes, uint64_t bad_byte = std::numeric_limits<uint64_t>::max())
        : ImageFile("memory.img"), bytes_(std::move(bytes)), bad_byte_(bad_byte) {}

    std::expected<void, disc::ShortRead> read_at(uint64_t offset, std::span<uint8_t> out) const override {
        ++reads;
        const bool bad = offset <= bad_byte_ && bad_byte_ - offset < out.size();
        const uint64_t end = bad ? bad_byte_ : bytes_.size();
        const size_t got = offset >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(out.size(), end - offset));
        std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), got, out.begin());
        if (got == out.size()) return {};
        return std::unexpected(
            disc::ShortRead{disc::DiscError::io(bad ? "Input/output error" : "unexpected end of file"), got});
    }

    mutable std::atomic<int> reads{0};

private:
    std::vector<uint8_t> bytes_;
    uint64_t bad_byte_;
};

// A disc of one data track (2048-byte or raw sectors) from LBA 0 over an image file in memory
// with a bad byte; `file` is set to that file.
inline disc::DiscImage memory_disc(std::vector<uint8_t> bytes, uint32_t sector_size, uint64_t bad_byte,
                                   const MemoryImageFile** file = nullptr) {
    disc::DiscImage d;
    d.path = "memory.img";
    const auto sectors = static_cast<uint32_t>(bytes.size() / sector_size);
    auto image = std::make_unique<MemoryImageFile>(std::move(bytes), bad_byte);
    if (file) *file = image.get();
    d.files.push_back(std::move(image));
    d.tracks.push_back(disc::Track{0, 0, sectors, 0, sector_size});
    d.toc.push_back(disc::TocEntry{0, sectors, 1, false});
    d.total_sectors = sectors;
    return d;
}

// Every entry under dir, by its path ("DIR/SUB/FILE"), down to max_depth directory levels;
// deeper directories are counted in too_deep instead of being listed.
struct Walk {
    std::map<std::string, iso9660::DirEntry> entries;
    int too_deep = 0;
    std::vector<std::string> errors;
};

inline void walk(const iso9660::IsoFs& fs, const iso9660::DirEntry& dir, const std::string& prefix, int max_depth,
                 Walk& out) {
    if (max_depth <= 0) {
        ++out.too_deep;
        return;
    }
    auto list = iso9660::read_dir(fs, dir);
    if (!list) {
        out.errors.push_back(prefix + ": " + disc::fmt_error(list.error()));
        return;
    }
    for (const auto& e : *list) {
        std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
        out.entries[path] = e;
        if (e.directory) walk(fs, e, path, max_depth - 1, out);
    }
}

inline Walk walk_tree(const iso9660::IsoFs& fs, int max_depth = 32) {
    Walk w;
    walk(fs, fs.root, "", max_depth, w);
    return w;
}

// Message text of a failed result, or "" when it succeeded.
template <typename T>
std::string error_text(const std::expected<T, disc::DiscError>& r) {
    return r ? std::string() : disc::fmt_error(r.error());
}
inline std::string error_text(const std::expected<void, disc::ExtentError>& r) {
    return r ? std::string() : disc::fmt_error(r.error().error);
}

}  // namespace qv::disctest
