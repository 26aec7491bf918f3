// The game's DAT archives: a data area, a directory of 32-byte records at the end and a
// trailing u32 with the directory's size. Entries are stored as they are or compressed with a
// variable-width LZW code (9 to 12 bits, clear code 256, end code 257); names are scrambled
// with one fixed byte.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::dat {

// The byte every stored name byte is combined with (exclusive or), one constant for every
// archive. A placeholder until the game's own value is filled in: it is listed with the release
// rows' digests and site bytes in `installer::release_builds`
// (libs/qv-installer/src/game_installer.cpp), what is still to be taken from the game.
inline constexpr uint8_t kNameScramble = 0xA7;

inline constexpr size_t kRecordSize = 32;
inline constexpr size_t kNameSize = 16;
// Bit 1 of a record's flags: the stored bytes are LZW-compressed.
inline constexpr uint32_t kFlagLzw = 0x2;
// The largest unpacked size `lzw_decode` accepts (256 MiB).
inline constexpr uint32_t kMaxUnpackedSize = 256u << 20;

struct DatEntry {
    std::string name;
    uint32_t offset = 0;  // of the stored bytes, from the start of the file
    uint32_t stored_size = 0;
    uint32_t unpacked_size = 0;
    uint32_t flags = 0;
};

// The entries in directory order and a view of the archive's bytes, which the caller keeps
// alive for as long as the archive is used.
struct DatArchive {
    std::vector<DatEntry> entries;
    std::span<const uint8_t> bytes;
};

// Reads the directory of a whole archive and checks that every entry lies in the data area.
std::expected<DatArchive, std::string> open(std::span<const uint8_t> bytes);

// The first entry whose name equals `name` under ASCII case folding, or nullptr.
const DatEntry* find(const DatArchive& archive, std::string_view name);

// The contents of one entry: decompressed when it carries the LZW flag, else the stored bytes.
std::expected<std::vector<uint8_t>, std::string> extract(const DatArchive& archive,
                                                         const DatEntry& entry);

// The entry names, in directory order, from the last bytes of an archive (at least its
// directory and trailer); the data area is neither needed nor checked.
std::expected<std::vector<std::string>, std::string> entry_names(std::span<const uint8_t> tail);

// The records of a directory's bytes (whole records only), up to the first whose name decodes
// to nothing.
std::vector<DatEntry> parse_entries(std::span<const uint8_t> directory);

// A stored 16-byte name as text: unscrambled, ended at the first 0 byte, read as UTF-8 with
// each invalid sequence replaced by U+FFFD.
std::string decode_name(std::span<const uint8_t, kNameSize> scrambled);

// Decodes an LZW stream to exactly `unpacked_size` bytes.
std::expected<std::vector<uint8_t>, std::string> lzw_decode(std::span<const uint8_t> input,
                                                            uint32_t unpacked_size);

}  // namespace qv::dat
