// CD images: an MDS descriptor with its MDF data file, a CUE sheet with its track files, or a
// plain ISO file, opened into one model of the disc (image files, the runs of sectors they
// hold, the table of contents, the disc's length) and read by sector.
//
// Two threads read one disc at once (the game's file reads and CD music): every image file
// has its own lock, held for a positioning and the read after it; nothing else changes after
// opening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::disc {

inline constexpr uint32_t kUserSectorBytes = 2048;  // user data of a mode 1 sector
inline constexpr uint32_t kRawSectorBytes = 2352;   // sync, header, user data, EDC/ECC area

// The error of every disc, CUE, MDS and ISO 9660 operation: an I/O error of the platform
// (with the platform's own text) or a message.
struct DiscError {
    enum class Kind : uint8_t { Io, Message };
    Kind kind = Kind::Message;
    std::string text;

    static DiscError io(std::string platform_text) { return {Kind::Io, std::move(platform_text)}; }
    static DiscError message(std::string message_text) { return {Kind::Message, std::move(message_text)}; }
    bool is_io() const { return kind == Kind::Io; }
};

// "I/O error: {}" with the platform's text for an I/O error, the message itself otherwise.
std::string fmt_error(const DiscError& e);

// One run of consecutive sectors stored in one image file.
struct Track {
    uint64_t file_offset = 0;   // byte offset of the run's first sector in its file
    uint32_t start = 0;         // the run's first LBA
    uint32_t sector_count = 0;
    uint32_t file_index = 0;    // index into DiscImage::files
    uint32_t sector_size = 0;   // 2048 (user data only) or 2352 (raw sectors)

    bool contains(uint32_t lba) const { return lba >= start && lba - start < sector_count; }
    bool operator==(const Track&) const = default;
};

// One entry of the table of contents, as MSCDEX and CD audio report it.
struct TocEntry {
    uint32_t start = 0;   // the track's first LBA as the table of contents gives it
    uint32_t length = 0;  // sectors up to the next entry's start, or to the end of the disc
    uint8_t track_number = 0;
    bool audio = false;
    bool operator==(const TocEntry&) const = default;
};

// A read that stopped before the end of its buffer: the error, and how many bytes at the start
// of the buffer hold what was read (nothing after them is written).
struct ShortRead {
    DiscError error;
    size_t bytes = 0;
};

// One image file, opened read-only. Reads go through `read_at`, which a stand-in for a file
// (an image in memory, a medium that fails part-way) may give instead.
class ImageFile {
public:
    static std::expected<std::unique_ptr<ImageFile>, DiscError> open(const std::filesystem::path& path);
    virtual ~ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Reads exactly out.size() bytes from a byte offset; a file that ends early is an I/O error
    // ("unexpected end of file"), and a read that fails says how many bytes it delivered. Safe
    // for two threads at once (a file on disk holds its lock for a positioning and the read
    // after it).
    virtual std::expected<void, ShortRead> read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
    const std::filesystem::path& path() const { return path_; }

protected:
    explicit ImageFile(std::filesystem::path path) : path_(std::move(path)) {}

private:
    std::filesystem::path path_;
};

using ImageFiles = std::vector<std::unique_ptr<ImageFile>>;

// An opened CD image. An LBA below total_sectors that no track holds is a gap: it exists on
// the disc and reads as zeros.
struct DiscImage {
    std::filesystem::path path;  // the MDF file, the CUE sheet or the ISO file
    ImageFiles files;            // one for MDS and ISO images, one per FILE line of a sheet
    std::vector<Track> tracks;   // in disc order
    std::vector<TocEntry> toc;   // in disc order
    uint32_t total_sectors = 0;  // sectors 0 .. total_sectors - 1 exist

    // The first track, in list order, that holds the LBA; nullptr in a gap.
    const Track* track_at(uint32_t lba) const;
};

// Opens an image by its extension, compared ASCII case-insensitively: "mds" or "mdf" (either
// names the pair: the other file is the one in the same folder with the same stem and that
// extension in any letter case), "cue" or "iso". CUE sheets and MDS descriptors of more than
// 4 MiB are refused, and so is a CUE sheet whose raw data track (MODE1/2352) has no data sync
// pattern at its INDEX 01 (a file of 2048-byte sectors), naming its TRACK line.
std::expected<DiscImage, DiscError> open_image(const std::filesystem::path& path);

// Reads count whole sectors of one track, from an LBA inside it, into the buffer (count x the
// track's sector size bytes).
std::expected<void, DiscError> read_track_sectors(const ImageFiles& files, const Track& track, uint32_t lba,
                                                  uint32_t count, std::span<uint8_t> buffer);

// The 2048 user bytes of one sector: straight from a 2048-byte track, otherwise from a raw
// sector that must carry the data sync pattern and mode 1. The buffer is written only when the
// sector was read whole.
std::expected<void, DiscError> read_sector(const DiscImage& disc, uint32_t lba,
                                           std::span<uint8_t, kUserSectorBytes> buffer);

// count raw 2352-byte sectors from an LBA; sectors of 2048-byte tracks are given a sync
// pattern, a header and a zero EDC/ECC area, gaps read as zeros.
std::expected<void, DiscError> read_raw_sectors(const DiscImage& disc, uint32_t lba, uint32_t count,
                                                std::span<uint8_t> buffer);

// Sectors of one track that an extent read reads in one call: 64 of either size (128 KiB of
// 2048-byte sectors, 147 KiB of raw ones). The image file's lock is held for one such call at
// a time.
inline constexpr uint32_t kExtentRunUserSectors = 64;
inline constexpr uint32_t kExtentRunRawSectors = 64;

// A failed extent read: the error, the sector it is about (the first sector the read could not
// give), and the bytes at the start of the caller's buffer that hold the user data before that
// sector.
struct ExtentError {
    DiscError error;
    size_t bytes = 0;
    uint64_t sector = 0;
};

// out.size() bytes of consecutive sectors' user data, as `read_sector` gives them, from
// `offset` bytes into the sector at an LBA on, into the caller's buffer (runs of sectors of one
// track are read in one call each, through a buffer of the disc's own). The buffer is written
// only with user data of sectors that were read whole: on the first failure (a sector that is
// missing, unreadable, cut short or not mode 1, or past the end of the disc) the read stops and
// its error says how many bytes it delivered; nothing after them is written. Nothing is read for
// an empty buffer.
std::expected<void, ExtentError> read_extent_into(const DiscImage& disc, uint32_t lba, uint64_t offset,
                                                  std::span<uint8_t> out);

// length bytes from consecutive sectors' user data, starting at an LBA, as `read_extent_into`
// reads them, in a new vector.
std::expected<std::vector<uint8_t>, DiscError> read_extent(const DiscImage& disc, uint32_t lba, uint32_t length);

// Text helpers shared by the image readers.

// A path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& p);
// A path from UTF-8 text (invalid sequences become U+FFFD where the platform needs real text).
std::filesystem::path path_from_utf8(std::string_view text);
// Decodes one code point at pos and advances pos; an invalid sequence (its maximal valid
// prefix, at least one byte) is consumed and yields U+FFFD with valid set to false.
char32_t next_code_point(std::string_view text, size_t& pos, bool& valid);
bool is_valid_utf8(std::string_view text);
// Every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// White space trimmed at both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace qv::disc
