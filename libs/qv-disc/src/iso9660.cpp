#include "iso9660.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace qv::iso9660 {
namespace {

using disc::DiscError;

constexpr size_t kRecordMinBytes = 34;
constexpr std::string_view kMakeItAgain = "make the image again from the CD";
constexpr uint32_t kSectorBytes = disc::kUserSectorBytes;
// Directories below this depth are not walked when the sectors a file system needs are counted
// (a plain ISO 9660 disc has at most 8 levels).
constexpr int kMaxWalkDepth = 64;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

uint64_t sectors_of(uint64_t bytes) { return (bytes + kSectorBytes - 1) / kSectorBytes; }

// The records of directory data, in order, without "." and "..": from each sector's start until
// a length of 0 (the rest of the sector is padding), a length below a record's least size
// (stepping by it would land inside the record and read its bytes as further records) or one
// that runs past the sector's end (records never cross a sector boundary; stepping by it would
// land inside the next sector's records). Bytes at a record's place that do not parse are
// passed over by their length.
template <typename F>
void for_each_record(std::span<const uint8_t> bytes, F&& f) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        const uint8_t length = bytes[pos];
        const size_t sector_end = (pos / kSectorBytes + 1) * kSectorBytes;
        if (length < kRecordMinBytes || pos + length > sector_end) {
            pos = sector_end;
            continue;
        }
        if (auto e = parse_dir_record(bytes.subspan(pos)); e && e->name != "." && e->name != "..") f(*e);
        pos += length;
    }
}

// The run of sectors the file system can be read from: the data track that holds its start and
// the data tracks that follow it without a gap in the same image file, right after it there (an
// audio track or a gap after it holds no data sector, and a track in a file of its own holds
// sectors of its own: a file cut short is not made whole by the one after it), and the image
// file that holds its last sector, which is the file that was cut when the run is short.
struct DataRun {
    uint64_t end = 0;
    std::filesystem::path file;
};

bool is_audio(const disc::DiscImage& disc, const disc::Track& track) {
    return std::any_of(disc.toc.begin(), disc.toc.end(),
                       [&](const disc::TocEntry& e) { return e.audio && track.contains(e.start); });
}

DataRun data_run(const disc::DiscImage& disc, uint32_t track_start) {
    DataRun run{disc.total_sectors, disc.path};
    const disc::Track* track = disc.track_at(track_start);
    if (!track) return run;
    for (;;) {
        run.end = uint64_t{track->start} + track->sector_count;
        if (track->file_index < disc.files.size() && disc.files[track->file_index])
            run.file = disc.files[track->file_index]->path();
        if (run.end > UINT32_MAX) break;
        const disc::Track* next = disc.track_at(static_cast<uint32_t>(run.end));
        if (!next || next->start != run.end || is_audio(disc, *next) || next->file_index != track->file_index ||
            next->sector_size != track->sector_size ||
            next->file_offset != track->file_offset + uint64_t{track->sector_count} * track->sector_size)
            break;
        track = next;
    }
    return run;
}

DiscError cut_short_error(const DataRun& run, uint64_t volume_end, uint64_t needed) {
    return DiscError::message(
        fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has {} and needs "
                    "sector {}; {}",
                    disc::path_text(run.file), run.end, volume_end, needed, kMakeItAgain));
}

bool equal_ascii_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::expected<IsoFs, DiscError> open(const disc::DiscImage& disc) {
    const disc::TocEntry* data = nullptr;
    for (const auto& e : disc.toc) {
        if (!e.audio) {
            data = &e;
            break;
        }
    }
    if (!data) return std::unexpected(DiscError::message("disc has no data track"));
    const uint64_t pvd_lba = uint64_t{data->start} + 16;
    if (pvd_lba > UINT32_MAX)
        return std::unexpected(DiscError::message(fmt::format("read past end of disc (lba {}, count 1)", pvd_lba)));
    if (pvd_lba >= disc.total_sectors)
        return std::unexpected(DiscError::message(
            fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system starts at "
                        "sector {}; {}",
                        disc::path_text(data_run(disc, data->start).file), disc.total_sectors, pvd_lba,
                        kMakeItAgain)));
    std::array<uint8_t, kSectorBytes> pvd;
    if (auto r = disc::read_sector(disc, static_cast<uint32_t>(pvd_lba), pvd); !r) return std::unexpected(r.error());
    if (pvd[0] != 1 || std::memcmp(pvd.data() + 1, "CD001", 5) != 0)
        return std::unexpected(DiscError::message("no ISO 9660 primary volume descriptor at sector 16"));

    IsoFs fs;
    fs.volume_name =
        disc::trim_white_space(disc::utf8_lossy(std::string_view(reinterpret_cast<const char*>(pvd.data() + 40), 32)));
    auto root = parse_dir_record(std::span<const uint8_t>(pvd).subspan(156, kRecordMinBytes));
    if (!root) return std::unexpected(DiscError::message("bad root record"));
    fs.root = std::move(*root);
    fs.disc = &disc;
    fs.track_start = data->start;
    fs.volume_sectors = le32(pvd, 80);
    return fs;
}

std::optional<DiscError> cut_short(const IsoFs& fs, uint64_t first, uint64_t count) {
    const DataRun run = data_run(*fs.disc, fs.track_start);
    if (count == 0 || first + count <= run.end) return std::nullopt;
    const uint64_t needed = std::max(first, run.end);
    const uint64_t volume_end = uint64_t{fs.track_start} + fs.volume_sectors;
    if (needed >= volume_end) return std::nullopt;
    return cut_short_error(run, volume_end, needed);
}

std::expected<uint64_t, DiscError> sectors_needed(const IsoFs& fs) {
    const DataRun run = data_run(*fs.disc, fs.track_start);
    const auto end_of = [](uint32_t extent, uint32_t size) { return uint64_t{extent} + sectors_of(size); };
    struct Dir {
        uint32_t extent;
        uint32_t size;
        int depth;
    };
    // Each directory is queued once by its extent and each directory sector read once, so that
    // loops and directories that share sectors cost nothing more; what is held grows only with
    // the sectors read.
    std::vector<Dir> queue{{fs.root.extent, fs.root.size, 0}};
    std::unordered_set<uint32_t> queued{fs.root.extent};
    std::unordered_set<uint64_t> read;
    uint64_t needed = end_of(fs.root.extent, fs.root.size);
    std::array<uint8_t, kSectorBytes> sector;
    for (size_t i = 0; i < queue.size(); ++i) {
        const Dir dir = queue[i];
        // A directory the image does not hold counts by its extent alone: what it lists is
        // unknown, and the image is already short of it.
        if (dir.depth > kMaxWalkDepth || end_of(dir.extent, dir.size) > run.end) continue;
        for (uint64_t s = 0; s < sectors_of(dir.size); ++s) {
            const uint64_t lba = dir.extent + s;
            if (!read.insert(lba).second) continue;
            if (auto r = disc::read_sector(*fs.disc, static_cast<uint32_t>(lba), sector); !r)
                return std::unexpected(r.error());
            const uint64_t bytes = std::min<uint64_t>(kSectorBytes, dir.size - s * kSectorBytes);
            for_each_record(std::span<const uint8_t>(sector).first(static_cast<size_t>(bytes)), [&](const DirEntry& e) {
                needed = std::max(needed, end_of(e.extent, e.size));
                if (e.directory && queued.insert(e.extent).second) queue.push_back({e.extent, e.size, dir.depth + 1});
            });
        }
    }
    return needed;
}

std::optional<DiscError> check_whole(const IsoFs& fs) {
    auto needed = sectors_needed(fs);
    if (!needed) return needed.error();
    const DataRun run = data_run(*fs.disc, fs.track_start);
    if (*needed <= run.end) return std::nullopt;
    // The volume holds at least what its files need, whatever its descriptor says.
    const uint64_t volume_end = std::max(uint64_t{fs.track_start} + fs.volume_sectors, *needed);
    return cut_short_error(run, volume_end, *needed - 1);
}

std::optional<DirEntry> parse_dir_record(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    const size_t length = bytes[0];
    if (length < kRecordMinBytes || length > bytes.size()) return std::nullopt;
    // The name lies inside the record itself: a longer one would take the next record's bytes.
    const size_t name_length = bytes[32];
    if (name_length == 0 || 33 + name_length > length) return std::nullopt;

    DirEntry e;
    e.extent = le32(bytes, 2);
    e.size = le32(bytes, 10);
    e.year = static_cast<uint16_t>(1900 + bytes[18]);
    e.month = bytes[19];
    e.day = bytes[20];
    e.hour = bytes[21];
    e.minute = bytes[22];
    e.second = bytes[23];
    e.directory = (bytes[25] & 0x02) != 0;

    const auto name = bytes.subspan(33, name_length);
    if (name_length == 1 && name[0] == 0x00) {
        e.name = ".";
    } else if (name_length == 1 && name[0] == 0x01) {
        e.name = "..";
    } else {
        for (uint8_t b : name) {  // ISO 8859-1: every byte is the code point of its value
            if (b < 0x80) {
                e.name += static_cast<char>(b);
            } else {
                e.name += static_cast<char>(0xC0 | (b >> 6));
                e.name += static_cast<char>(0x80 | (b & 0x3F));
            }
        }
        if (auto semicolon = e.name.find(';'); semicolon != std::string::npos) e.name.resize(semicolon);
        if (!e.name.empty() && e.name.back() == '.') e.name.pop_back();
    }
    return e;
}

std::expected<std::vector<DirEntry>, DiscError> read_dir(const IsoFs& fs, const DirEntry& dir) {
    if (!dir.directory) return std::unexpected(DiscError::message(fmt::format("{} is not a directory", dir.name)));
    if (auto cut = cut_short(fs, dir.extent, sectors_of(dir.size))) return std::unexpected(*cut);
    auto data = disc::read_extent(*fs.disc, dir.extent, dir.size);
    if (!data) return std::unexpected(data.error());
    const std::span<const uint8_t> bytes(*data);

    std::vector<DirEntry> entries;
    for_each_record(bytes, [&](DirEntry& e) { entries.push_back(std::move(e)); });
    return entries;
}

std::expected<std::optional<DirEntry>, DiscError> find_path(const IsoFs& fs, std::string_view path) {
    DirEntry current = fs.root;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(pos, end - pos);
        pos = end + 1;
        if (component.empty() || component == ".") continue;
        if (!current.directory) return std::optional<DirEntry>();
        auto entries = read_dir(fs, current);
        if (!entries) return std::unexpected(entries.error());
        bool found = false;
        for (auto& e : *entries) {
            if (equal_ascii_fold(e.name, component)) {
                current = std::move(e);
                found = true;
                break;
            }
        }
        if (!found) return std::optional<DirEntry>();
    }
    return std::optional<DirEntry>(std::move(current));
}

std::expected<std::vector<uint8_t>, DiscError> read_file(const IsoFs& fs, const DirEntry& entry) {
    if (auto cut = cut_short(fs, entry.extent, sectors_of(entry.size))) return std::unexpected(*cut);
    return disc::read_extent(*fs.disc, entry.extent, entry.size);
}

std::expected<void, DiscError> read_file(const IsoFs& fs, const DirEntry& entry, std::span<uint8_t> out) {
    if (out.size() < entry.size)
        return std::unexpected(DiscError::message(
            fmt::format("a buffer of {} bytes cannot hold {} ({} bytes)", out.size(), entry.name, entry.size)));
    if (auto cut = cut_short(fs, entry.extent, sectors_of(entry.size))) return std::unexpected(*cut);
    if (auto r = disc::read_extent_into(*fs.disc, entry.extent, 0, out.first(entry.size)); !r)
        return std::unexpected(std::move(r.error().error));
    return {};
}

}  // namespace qv::iso9660
