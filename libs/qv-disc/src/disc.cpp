#include "disc.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "cue.hpp"
#include "mds.hpp"

namespace qv::disc {
namespace {

namespace fs = std::filesystem;

constexpr std::array<uint8_t, 12> kSyncPattern = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// An extent that reaches into gaps is read in pieces of this size (it fails at the first gap
// sector), so that its memory grows only with what is read.
constexpr uint32_t kExtentPiece = 1u << 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

std::FILE* open_read_only(const fs::path& path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

int seek_to(std::FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
#if defined(_WIN32)
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#elif defined(__GLIBC__)
    return fseeko64(f, static_cast<off64_t>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

// Descriptors and sheets are a few kilobytes; nothing near this size is one.
constexpr size_t kMaxDescriptorBytes = size_t{4} << 20;

// A whole descriptor or sheet, refused with a message once it holds more than limit bytes
// (`kind` names what the file should be, for the message).
std::expected<std::vector<uint8_t>, DiscError> read_whole_file(const fs::path& path, size_t limit,
                                                               std::string_view kind) {
    std::FILE* f = open_read_only(path);
    if (!f) return std::unexpected(DiscError::io(errno_text(errno)));
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 65536> chunk;
    for (;;) {
        size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
        if (bytes.size() > limit) {
            std::fclose(f);
            return std::unexpected(DiscError::message(
                fmt::format("{}: more than {} bytes, too large for {}", path_text(path), limit, kind)));
        }
        if (got < chunk.size()) {
            int err = errno;
            bool failed = std::ferror(f) != 0;
            std::fclose(f);
            if (failed) return std::unexpected(DiscError::io(errno_text(err)));
            return bytes;
        }
    }
}

std::expected<uint64_t, DiscError> file_size_of(const fs::path& path) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(DiscError::io(ec.message()));
    return static_cast<uint64_t>(size);
}

DiscError past_end(uint64_t lba, uint64_t count) {
    return DiscError::message(fmt::format("read past end of disc (lba {}, count {})", lba, count));
}

uint8_t bcd(uint64_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// A raw sector around 2048 user bytes: sync pattern, the address (LBA + 150) as BCD minutes,
// seconds and frames, mode 1, the user data and a zero EDC/ECC area.
void build_raw_sector(uint32_t lba, std::span<uint8_t> raw) {
    std::copy(kSyncPattern.begin(), kSyncPattern.end(), raw.begin());
    uint64_t address = uint64_t{lba} + 150;
    raw[12] = bcd(address / 4500);
    raw[13] = bcd((address / 75) % 60);
    raw[14] = bcd(address % 75);
    raw[15] = 1;
    std::fill(raw.begin() + 16 + kUserSectorBytes, raw.begin() + kRawSectorBytes, uint8_t{0});
}

using NativeString = fs::path::string_type;

NativeString native_ascii(std::string_view s) { return NativeString(s.begin(), s.end()); }

// The extension's ASCII letters lowercased; characters outside ASCII leave it unrecognised.
std::string lowercase_extension(const NativeString& ext) {
    std::string out;
    for (auto ch : ext) {
        auto c = static_cast<uint32_t>(ch);
        if (c == 0 || c > 0x7F) return "?";
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return out;
}

// The file of the image named by `path` whose extension is `ext` in any letter case, with the
// same stem, in the same folder: the path itself when it is that file, else the name with the
// extension in lower case, else the first such name the folder lists (in name order). When the
// folder has none, the lower-case name, whose opening then reports the missing file.
fs::path image_file_beside(const fs::path& path, const NativeString& stem_with_dot, std::string_view ext) {
    std::error_code ec;
    const NativeString given = path.filename().native();
    if (lowercase_extension(given.substr(stem_with_dot.size())) == ext && fs::is_regular_file(path, ec)) return path;
    fs::path lower = path;
    lower.replace_filename(stem_with_dot + native_ascii(ext));
    if (fs::is_regular_file(lower, ec)) return lower;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::optional<NativeString> best;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        NativeString name = it->path().filename().native();
        if (name.size() != stem_with_dot.size() + ext.size() || !name.starts_with(stem_with_dot) ||
            lowercase_extension(name.substr(stem_with_dot.size())) != ext || !it->is_regular_file(ec))
            continue;
        if (!best || name < *best) best = std::move(name);
    }
    if (!best) return lower;
    fs::path found = path;
    found.replace_filename(*best);
    return found;
}

// The I/O error of the data file of a descriptor or sheet, naming that file (the player sees only
// the path of the descriptor or sheet otherwise): a missing file says why it is needed and what
// to do (`missing_text`).
DiscError data_file_error(const fs::path& file, const std::string& system_text, std::string_view missing_text) {
    std::error_code ec;
    const bool missing = fs::status(file, ec).type() == fs::file_type::not_found;
    if (missing) return DiscError::io(fmt::format("the data file {} is missing: {}", path_text(file), missing_text));
    return DiscError::io(fmt::format("cannot read the data file {}: {}", path_text(file), system_text));
}

// The I/O error of a data file that a CUE sheet names: a missing one says where it should be and
// who says so.
DiscError cue_data_file_error(const fs::path& file, const fs::path& sheet, const std::string& system_text) {
    return data_file_error(
        file, system_text,
        fmt::format("the CUE sheet {} names it; put the file there, or correct the CUE sheet", path_text(sheet)));
}

std::expected<DiscImage, DiscError> open_mds(const fs::path& path, const NativeString& name_with_dot) {
    const fs::path descriptor_path = image_file_beside(path, name_with_dot, "mds");
    const fs::path data_path = image_file_beside(path, name_with_dot, "mdf");

    auto bytes = read_whole_file(descriptor_path, kMaxDescriptorBytes, "an MDS descriptor");
    if (!bytes) return std::unexpected(bytes.error());
    auto descriptor = mds::parse(*bytes);
    if (!descriptor) return std::unexpected(descriptor.error());
    // A descriptor copied without its data file (the descriptor is the small one) names the file.
    const auto data_error = [&](const std::string& system_text) {
        return std::unexpected(data_file_error(
            data_path, system_text,
            fmt::format("the MDS descriptor {} holds only the disc's layout, and its sectors are in that file beside "
                        "it; put the file there",
                        path_text(descriptor_path))));
    };
    auto file = ImageFile::open(data_path);
    if (!file) return data_error(file.error().text);
    auto size = file_size_of(data_path);
    if (!size) return data_error(size.error().text);
    if (descriptor->sector_size != kRawSectorBytes)
        return std::unexpected(
            DiscError::message(fmt::format("unsupported MDF sector size {}", descriptor->sector_size)));
    auto layout = mds::layout_tracks(descriptor->entries, *size, data_path);
    if (!layout) return std::unexpected(layout.error());

    DiscImage image;
    image.path = data_path;
    image.files.push_back(std::move(*file));
    image.tracks = std::move(layout->tracks);
    image.toc = std::move(layout->toc);
    image.total_sectors = layout->total_sectors;
    return image;
}

std::expected<DiscImage, DiscError> open_cue(const fs::path& path) {
    auto bytes = read_whole_file(path, kMaxDescriptorBytes, "a CUE sheet");
    if (!bytes) return std::unexpected(bytes.error());
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) return std::unexpected(DiscError::io("the file is not valid UTF-8 text"));
    const auto size_of = [&](const fs::path& file) -> std::expected<uint64_t, DiscError> {
        std::error_code ec;
        const uintmax_t size = fs::file_size(file, ec);
        if (ec) return std::unexpected(cue_data_file_error(file, path, ec.message()));
        return static_cast<uint64_t>(size);
    };
    auto sheet = cue::parse(text, path.parent_path(), size_of);
    if (!sheet) return std::unexpected(sheet.error());

    DiscImage image;
    image.path = path;
    for (const auto& file_path : sheet->files) {
        auto file = ImageFile::open(file_path);
        // Those already opened close with `image`.
        if (!file) return std::unexpected(cue_data_file_error(file_path, path, file.error().text));
        image.files.push_back(std::move(*file));
    }
    // A data track of raw sectors must hold one at its INDEX 01: a file of 2048-byte sectors
    // (an ISO file) under MODE1/2352 holds none, and every read of it would fail.
    for (size_t i = 0; i < sheet->tracks.size(); ++i) {
        const Track& t = sheet->tracks[i];
        const TocEntry& entry = sheet->toc[i];
        if (t.sector_size != kRawSectorBytes || entry.audio || !t.contains(entry.start)) continue;
        const uint64_t position = t.file_offset / kRawSectorBytes + (entry.start - t.start);  // in its file
        std::array<uint8_t, 16> head;
        const ImageFile& file = *image.files[t.file_index];
        if (auto r = file.read_at(position * kRawSectorBytes, head); !r)
            return std::unexpected(cue_data_file_error(file.path(), path, r.error().error.text));
        if (std::equal(kSyncPattern.begin(), kSyncPattern.end(), head.begin())) continue;
        const cue::TrackLine& line = sheet->track_lines[i];
        return std::unexpected(DiscError::message(fmt::format(
            "the CUE sheet {} does not fit its data file: line {} (\"{}\") says the track holds raw 2352-byte "
            "sectors, but {} has no data sync pattern at its INDEX 01 ({}); a file of 2048-byte "
            "sectors, as an ISO file is, takes MODE1/2048",
            path_text(path), line.number, line.text, path_text(file.path()),
            cue::time_text(static_cast<uint32_t>(position)))));
    }
    image.tracks = std::move(sheet->tracks);
    image.toc = std::move(sheet->toc);
    image.total_sectors = sheet->total_sectors;
    return image;
}

std::expected<DiscImage, DiscError> open_iso(const fs::path& path) {
    auto file = ImageFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto size = file_size_of(path);
    if (!size) return std::unexpected(size.error());
    // Sectors beyond the last LBA a u32 can name could never be read.
    uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(*size / kUserSectorBytes, UINT32_MAX));

    DiscImage image;
    image.path = path;
    image.files.push_back(std::move(*file));
    image.tracks.push_back(Track{0, 0, sectors, 0, kUserSectorBytes});
    image.toc.push_back(TocEntry{0, sectors, 1, false});
    image.total_sectors = sectors;
    return image;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string fmt_error(const DiscError& e) {
    if (e.is_io()) return fmt::format("I/O error: {}", e.text);
    return e.text;
}

namespace {

// An image file on disk, read through the C library's stream without its buffer.
class DiskFile final : public ImageFile {
public:
    DiskFile(std::FILE* file, fs::path path) : ImageFile(std::move(path)), file_(file) {}
    ~DiskFile() override { std::fclose(file_); }

    std::expected<void, ShortRead> read_at(uint64_t offset, std::span<uint8_t> out) const override {
        std::lock_guard lock(mutex_);
        if (seek_to(file_, offset) != 0) return std::unexpected(ShortRead{DiscError::io(errno_text(errno)), 0});
        const size_t got = std::fread(out.data(), 1, out.size(), file_);
        if (got == out.size()) return {};
        const int err = errno;
        const bool failed = std::ferror(file_) != 0;
        std::clearerr(file_);
        return std::unexpected(
            ShortRead{DiscError::io(failed ? errno_text(err) : std::string("unexpected end of file")), got});
    }

private:
    mutable std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace

std::expected<std::unique_ptr<ImageFile>, DiscError> ImageFile::open(const fs::path& path) {
    std::FILE* f = open_read_only(path);
    if (!f) return std::unexpected(DiscError::io(errno_text(errno)));
    // Reads are whole sectors at explicit positions: the stream's own buffer would only copy.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return std::make_unique<DiskFile>(f, path);
}

const Track* DiscImage::track_at(uint32_t lba) const {
    for (const auto& t : tracks)
        if (t.contains(lba)) return &t;
    return nullptr;
}

std::expected<DiscImage, DiscError> open_image(const fs::path& path) {
    const NativeString name = path.filename().native();
    const auto dot = name.rfind(static_cast<fs::path::value_type>('.'));
    const std::string ext = dot == NativeString::npos ? std::string("?") : lowercase_extension(name.substr(dot + 1));
    if (ext == "mds" || ext == "mdf") return open_mds(path, name.substr(0, dot + 1));
    if (ext == "cue") return open_cue(path);
    if (ext == "iso") return open_iso(path);
    return std::unexpected(DiscError::message(
        fmt::format("unsupported disc image type: {} (use .mds, .cue or .iso)", path_text(path))));
}

namespace {

// count whole sectors of one track from an LBA inside it into the buffer, as
// `read_track_sectors` reads them; a read that fails says how many bytes it delivered.
std::expected<void, ShortRead> read_run(const ImageFiles& files, const Track& track, uint32_t lba, uint32_t count,
                                        std::span<uint8_t> buffer) {
    const auto refuse = [](std::string text) {
        return std::unexpected(ShortRead{DiscError::message(std::move(text)), 0});
    };
    if (track.file_index >= files.size() || !files[track.file_index])
        return refuse(fmt::format("track has no image file {}", track.file_index));
    if (lba < track.start || uint64_t{lba} - track.start + count > track.sector_count)
        return refuse(fmt::format("sectors {} to {} are outside their track", lba, uint64_t{lba} + count));
    const uint64_t bytes = uint64_t{count} * track.sector_size;
    if (buffer.size() < bytes) return refuse("buffer too small for track read");
    const uint64_t offset = track.file_offset + uint64_t{lba - track.start} * track.sector_size;
    return files[track.file_index]->read_at(offset, buffer.first(static_cast<size_t>(bytes)));
}

// The fault of a raw sector that is not a mode 1 data sector; nothing for one that is.
std::optional<DiscError> not_mode1(uint64_t lba, const uint8_t* raw) {
    if (!std::equal(kSyncPattern.begin(), kSyncPattern.end(), raw))
        return DiscError::message(fmt::format("sector {} has no data sync pattern", lba));
    if (raw[15] != 1) return DiscError::message(fmt::format("sector {} is mode {}, expected mode 1", lba, raw[15]));
    return std::nullopt;
}

}  // namespace

std::expected<void, DiscError> read_track_sectors(const ImageFiles& files, const Track& track, uint32_t lba,
                                                  uint32_t count, std::span<uint8_t> buffer) {
    if (auto r = read_run(files, track, lba, count, buffer); !r) return std::unexpected(std::move(r.error().error));
    return {};
}

std::expected<void, DiscError> read_sector(const DiscImage& disc, uint32_t lba,
                                           std::span<uint8_t, kUserSectorBytes> buffer) {
    const Track* track = disc.track_at(lba);
    if (track && track->sector_size == kUserSectorBytes) {
        std::array<uint8_t, kUserSectorBytes> user;
        if (auto r = read_track_sectors(disc.files, *track, lba, 1, user); !r) return r;
        std::copy(user.begin(), user.end(), buffer.begin());
        return {};
    }

    std::array<uint8_t, kRawSectorBytes> raw;
    if (auto r = read_raw_sectors(disc, lba, 1, raw); !r) return r;
    if (auto fault = not_mode1(lba, raw.data())) return std::unexpected(std::move(*fault));
    std::copy(raw.begin() + 16, raw.begin() + 16 + kUserSectorBytes, buffer.begin());
    return {};
}

std::expected<void, DiscError> read_raw_sectors(const DiscImage& disc, uint32_t lba, uint32_t count,
                                                std::span<uint8_t> buffer) {
    if (buffer.size() < uint64_t{count} * kRawSectorBytes)
        return std::unexpected(DiscError::message("buffer too small for raw read"));
    if (uint64_t{lba} + count > disc.total_sectors) return std::unexpected(past_end(lba, count));

    uint32_t p = lba;
    uint32_t left = count;
    size_t at = 0;
    while (left > 0) {
        const Track* track = disc.track_at(p);
        uint32_t n = 1;
        if (track && track->sector_size == kRawSectorBytes) {
            n = std::min(left, track->sector_count - (p - track->start));
            auto r = read_track_sectors(disc.files, *track, p, n, buffer.subspan(at, size_t{n} * kRawSectorBytes));
            if (!r) return r;
        } else if (track && track->sector_size == kUserSectorBytes) {
            // The run's user data is read in one call to the end of its place in the buffer;
            // then, first to last, each sector is built around its own data, which it moves
            // down to its place (no sector reaches the data of the ones after it).
            n = std::min(left, track->sector_count - (p - track->start));
            auto run = buffer.subspan(at, size_t{n} * kRawSectorBytes);
            auto user = run.last(size_t{n} * kUserSectorBytes);
            if (auto r = read_track_sectors(disc.files, *track, p, n, user); !r) return r;
            for (uint32_t k = 0; k < n; ++k) {
                auto raw = run.subspan(size_t{k} * kRawSectorBytes, kRawSectorBytes);
                std::memmove(raw.data() + 16, user.data() + size_t{k} * kUserSectorBytes, kUserSectorBytes);
                build_raw_sector(p + k, raw);
            }
        } else {
            std::fill_n(buffer.begin() + static_cast<ptrdiff_t>(at), kRawSectorBytes, uint8_t{0});
        }
        p += n;
        left -= n;
        at += size_t{n} * kRawSectorBytes;
    }
    return {};
}

std::expected<void, ExtentError> read_extent_into(const DiscImage& disc, uint32_t lba, uint64_t offset,
                                                  std::span<uint8_t> out) {
    if (out.empty()) return {};
    uint64_t p = uint64_t{lba} + offset / kUserSectorBytes;  // the sector being read
    auto skip = static_cast<uint32_t>(offset % kUserSectorBytes);
    const uint64_t sectors = (skip + uint64_t{out.size()} + kUserSectorBytes - 1) / kUserSectorBytes;
    size_t at = 0;  // the bytes delivered
    const auto fail = [&](DiscError error) { return std::unexpected(ExtentError{std::move(error), at, p}); };
    // One sector's user data (from `skip` on, as much as the buffer still wants) into the buffer.
    const auto deliver = [&](const uint8_t* user) {
        const size_t part = std::min<size_t>(kUserSectorBytes - skip, out.size() - at);
        std::memcpy(out.data() + at, user + skip, part);
        at += part;
        skip = 0;
        ++p;
    };

    // Runs of sectors of one track are read in one call each into a buffer of at most one run,
    // made when the first is met and small enough to stay in the processor's cache, and their
    // user data copied from there (measured: large reads take about half the time they take
    // when the system copies each run into the caller's buffer, which the cache does not hold).
    // A run that fails part-way gives the sectors it read whole; the caller's buffer never sees
    // the bytes of the sector at fault.
    std::unique_ptr<uint8_t[]> run;
    while (at < out.size()) {
        if (p >= disc.total_sectors) return fail(past_end(p, 1));
        const Track* track = disc.track_at(static_cast<uint32_t>(p));
        if (!track || (track->sector_size != kUserSectorBytes && track->sector_size != kRawSectorBytes)) {
            // A gap: its sector's own read names the fault.
            std::array<uint8_t, kUserSectorBytes> sector;
            if (auto r = read_sector(disc, static_cast<uint32_t>(p), sector); !r) return fail(std::move(r.error()));
            deliver(sector.data());
            continue;
        }
        const bool raw_track = track->sector_size == kRawSectorBytes;
        const auto n = static_cast<uint32_t>(
            std::min<uint64_t>({(skip + uint64_t{out.size() - at} + kUserSectorBytes - 1) / kUserSectorBytes,
                                track->sector_count - (p - track->start),
                                raw_track ? kExtentRunRawSectors : kExtentRunUserSectors}));
        if (!run) {
            try {
                run = std::make_unique_for_overwrite<uint8_t[]>(
                    std::min<uint64_t>(sectors, std::max(kExtentRunRawSectors, kExtentRunUserSectors)) * kRawSectorBytes);
            } catch (const std::bad_alloc&) {
                return fail(DiscError::message("no memory for reading sectors"));
            }
        }
        auto read = read_run(disc.files, *track, static_cast<uint32_t>(p), n,
                             std::span(run.get(), size_t{n} * track->sector_size));
        const auto whole = read ? n : static_cast<uint32_t>(read.error().bytes / track->sector_size);
        for (uint32_t k = 0; k < whole; ++k) {
            const uint8_t* sector = run.get() + size_t{k} * track->sector_size;
            // From a raw track, every sector must be mode 1; its user data are bytes 16 to 2063.
            if (raw_track) {
                if (auto fault = not_mode1(p, sector)) return fail(std::move(*fault));
                sector += 16;
            }
            deliver(sector);
        }
        if (!read) return fail(std::move(read.error().error));
    }
    return {};
}

std::expected<std::vector<uint8_t>, DiscError> read_extent(const DiscImage& disc, uint32_t lba, uint32_t length) {
    std::vector<uint8_t> out;
    if (length == 0) return out;
    const uint32_t sectors = length / kUserSectorBytes + (length % kUserSectorBytes != 0 ? 1 : 0);
    // An extent that cannot lie on the disc is refused before anything is allocated or read,
    // naming its first missing sector as read_extent_into would.
    if (uint64_t{lba} + sectors > disc.total_sectors)
        return std::unexpected(past_end(std::max<uint64_t>(lba, disc.total_sectors), 1));
    const auto no_memory = [&] {
        return std::unexpected(DiscError::message(
            fmt::format("extent of {} bytes at sector {} does not fit in memory", length, lba)));
    };
    try {
        // An extent the image's files hold whole is made at once; one reaching into gaps (which
        // fails at the first gap sector) grows with what is read.
        uint64_t held = 0;
        for (const auto& t : disc.tracks) {
            const uint64_t from = std::max<uint64_t>(lba, t.start);
            const uint64_t to = std::min<uint64_t>(uint64_t{lba} + sectors, uint64_t{t.start} + t.sector_count);
            if (from < to) held += to - from;
        }
        const uint32_t piece = held >= sectors ? length : kExtentPiece;
        for (uint32_t at = 0; at < length;) {
            const uint32_t n = std::min(piece, length - at);
            out.resize(size_t{at} + n);
            if (auto r = read_extent_into(disc, lba, at, std::span(out).subspan(at)); !r)
                return std::unexpected(std::move(r.error().error));
            at += n;
        }
    } catch (const std::bad_alloc&) {
        return no_memory();
    } catch (const std::length_error&) {
        return no_memory();
    }
    return out;
}

std::string path_text(const fs::path& p) {
#if defined(_WIN32)
    try {
        auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (...) {
        std::string out;
        for (auto ch : p.native()) out += ch < 0x80 ? static_cast<char>(ch) : '?';
        return out;
    }
#else
    return p.native();
#endif
}

fs::path path_from_utf8(std::string_view text) {
#if defined(_WIN32)
    std::string valid = utf8_lossy(text);
    return fs::path(std::u8string(valid.begin(), valid.end()));
#else
    return fs::path(std::string(text));
#endif
}

char32_t next_code_point(std::string_view text, size_t& pos, bool& valid) {
    const auto b0 = static_cast<uint8_t>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        valid = true;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++pos;
        valid = false;
        return 0xFFFD;
    }
    size_t i = pos + 1;
    for (int k = 0; k < need; ++k, ++i) {
        const uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (i >= text.size() || static_cast<uint8_t>(text[i]) < l || static_cast<uint8_t>(text[i]) > h) {
            pos = i;
            valid = false;
            return 0xFFFD;
        }
        cp = cp << 6 | (static_cast<uint8_t>(text[i]) & 0x3F);
    }
    pos = i;
    valid = true;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    size_t pos = 0;
    bool valid = true;
    while (pos < text.size()) {
        next_code_point(text, pos, valid);
        if (!valid) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t from = pos;
        bool valid = true;
        char32_t c = next_code_point(bytes, pos, valid);
        if (valid)
            out.append(bytes.substr(from, pos - from));
        else
            append_utf8(out, c);
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
    size_t begin = text.size(), end = 0, pos = 0;
    bool valid = true;
    while (pos < text.size()) {
        size_t from = pos;
        if (!is_white_space(next_code_point(text, pos, valid))) {
            begin = std::min(begin, from);
            end = pos;
        }
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace qv::disc
