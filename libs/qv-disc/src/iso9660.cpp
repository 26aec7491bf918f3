#include "iso9660.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qv::iso9660 {
namespace {

using disc::DiscError;

constexpr size_t kRecordMinBytes = 34;
constexpr std::string_view kMakeItAgain = "make the image again from the CD";
constexpr uint32_t kSectorBytes = disc::kUserSectorBytes;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

uint64_t sectors_of(uint64_t bytes) { return (bytes + kSectorBytes - 1) / kSectorBytes; }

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
                        disc::path_text(disc.path), disc.total_sectors, pvd_lba, kMakeItAgain)));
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
    const uint64_t total = fs.disc->total_sectors;
    if (count == 0 || first + count <= total) return std::nullopt;
    const uint64_t needed = std::max(first, total);
    const uint64_t volume_end = uint64_t{fs.track_start} + fs.volume_sectors;
    if (needed >= volume_end) return std::nullopt;
    return DiscError::message(
        fmt::format("the disc image {} looks cut short: it holds {} sectors, but its file system has {} and needs "
                    "sector {}; {}",
                    disc::path_text(fs.disc->path), total, volume_end, needed, kMakeItAgain));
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
    size_t pos = 0;
    while (pos < bytes.size()) {
        const uint8_t length = bytes[pos];
        // A length of 0 ends the sector's records (the rest is padding); so does one below a
        // record's least size: stepping by it would land inside the record and read its bytes
        // as further records.
        if (length < kRecordMinBytes) {
            pos = (pos / kSectorBytes + 1) * kSectorBytes;
            continue;
        }
        if (auto e = parse_dir_record(bytes.subspan(pos)); e && e->name != "." && e->name != "..")
            entries.push_back(std::move(*e));
        pos += length;
    }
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
