// The CRT shader pack, crt-shaders.pak: its header and index (opened once, kept open for the
// run), the low-level record readers, byte ranges of the file, entry names, and the preset
// records inside the entries (passes, parameters, lookup textures, preset values).
//
// Every size, offset and count read from the file is checked against the bytes that can hold it
// before anything is allocated: a crafted pack cannot make the reader allocate more than the
// file holds, nor read outside it. A header, index, preset record, shader record, code or lookup
// texture that lies past the end of the file (as it was opened, or as it is when it was cut
// since) fails with "{file name} is cut short: it holds {} bytes, but {what} needs {}", what
// naming the range ("its index", "preset test/scanline", "the pixel code of test/scanline's pass
// 1", "texture Mask of test/scanline").
//
// Lock: CrtPack::file_mutex serialises a seek-and-read pair; it is a leaf lock (nothing else is
// taken while it is held), taken by the CRT page and the CRT stage.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"

namespace qv::pack {

inline constexpr std::string_view kPackFileName = "crt-shaders.pak";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 24;
// Direct3D 11 has 16 sampler slots (and 128 shader-resource slots): a binding slot is below 16.
inline constexpr std::uint32_t kBindingSlots = 16;
// A constant buffer holds at most 4096 float4 (65536 bytes).
inline constexpr std::uint32_t kBlockBytes = 65536;
// What loading one preset may read in all: its record, its passes' shader records and code and
// its lookup textures' bytes, a range counted again each time the preset names it. Every range
// lies inside the file, but one preset can name the same large range for 255 passes and 255
// textures; this bounds what it holds to a few times what the largest presets need (a few MB of
// shader code and compressed lookup images).
inline constexpr std::uint64_t kPresetBytes = 64ull << 20;

struct PackEntry {
    std::string name;
    std::uint16_t category = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct CrtPack {
    std::filesystem::path path;
    std::string source;
    std::vector<std::string> categories;
    std::vector<PackEntry> entries;
    std::vector<std::uint32_t> favorites;  // community favourites, as stored
    std::optional<std::uint32_t> default_entry;
    std::uint64_t file_size = 0;

    CrtPack() = default;
    CrtPack(const CrtPack&) = delete;
    CrtPack& operator=(const CrtPack&) = delete;
    ~CrtPack();

    mutable std::mutex file_mutex;  // leaf lock: one seek-and-read pair
    std::FILE* file = nullptr;
    std::vector<std::uint8_t> memory;  // the pack's bytes when it was opened from memory
};
using PackHandle = std::shared_ptr<const CrtPack>;

// "crt pack: {}".
std::string pack_error(std::string_view what);

// The executable's folder joined with crt-shaders.pak when that exists, else the bare name when
// it exists in the working folder, else the executable's path again.
std::filesystem::path find_pack_file();
std::filesystem::path find_pack_file(const std::optional<std::filesystem::path>& exe_dir);

std::expected<std::shared_ptr<CrtPack>, std::string> open(const std::filesystem::path& path);
// The same over the file's bytes in memory (tests, the fuzz target, benchmarks).
std::expected<std::shared_ptr<CrtPack>, std::string> open_bytes(std::vector<std::uint8_t> bytes,
                                                                 std::filesystem::path label = {});

// Start-up: find and open the pack; the INFO line to log, "crt: {} ({}): {} presets" or
// "crt: no shader library ({}: {})". Without a pack the program runs without CRT processing.
struct Startup {
    PackHandle pack;
    std::string log_line;
    // Why a pack file that is there did not open (the CRT page says it is damaged); empty when it
    // opened or there is none.
    std::string fault;
};
Startup open_at_startup();
Startup open_at_startup(const std::optional<std::filesystem::path>& exe_dir);

// Reads size bytes at offset, under the pack's lock; a range past the end of the file fails
// before anything is allocated, with "{file name} is cut short: it holds {} bytes, but a read of
// {} bytes at {} needs {}" (the file's size, the range's size, offset and end).
std::expected<std::vector<std::uint8_t>, std::string> read_blob(const CrtPack& pack, std::uint32_t offset,
                                                                std::uint32_t size);

// A read position over one buffer (the index or a record).
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::size_t left() const { return bytes.size() - pos; }
};
using Options = std::vector<std::pair<std::string, std::string>>;
using Bindings = std::vector<std::pair<std::string, std::uint8_t>>;

std::expected<std::uint8_t, std::string> read_u8(Reader& r);
std::expected<std::uint16_t, std::string> read_u16(Reader& r);
std::expected<std::uint32_t, std::string> read_u32(Reader& r);
std::expected<std::string, std::string> read_str(Reader& r);
std::expected<std::vector<std::string>, std::string> read_strings(Reader& r);
std::expected<std::vector<std::uint32_t>, std::string> read_u32_list(Reader& r);
std::expected<Options, std::string> read_options(Reader& r, std::uint16_t count);
std::expected<Bindings, std::string> read_bindings(Reader& r, std::uint8_t count);

// "{category}/{name}"; the category part empty when out of range; empty for a bad index.
std::string entry_name(const CrtPack& pack, std::uint32_t entry);
std::string entry_category(const CrtPack& pack, std::uint32_t entry);
// The entry whose full name, else whose own name, equals the trimmed text.
std::optional<std::uint32_t> find_entry(const CrtPack& pack, std::string_view name);

// ---- presets ---------------------------------------------------------------------------------

using ParamValue = config::ParamOverride;

struct CrtParam {
    std::string name;
    std::string description;
    std::int32_t buffer = 0;  // -1: the push block; 0: the uniform block
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    float minimum = 0, maximum = 0, default_value = 0, step = 0;
};

struct PresetPass {
    std::string name;
    std::string format;
    std::vector<std::uint8_t> vertex_code;
    std::vector<std::uint8_t> pixel_code;
    std::vector<CrtParam> params;
    Bindings bindings;
    Options options;
};

struct CrtTexture {
    std::string name;
    std::vector<std::uint8_t> data;
    Options options;
};

struct CrtPreset {
    std::string name;
    std::string category;
    std::vector<PresetPass> passes;
    std::vector<CrtTexture> textures;
    std::vector<ParamValue> values;
};

// One adjustable parameter as the CRT page shows it.
struct ParamRow {
    std::string name;
    std::string description;
    float minimum = 0, maximum = 0, step = 0;
    float value = 0;
};

// Fails with "crt pack: {category}/{name}: more than 64 MB of shader records, code and textures" when the
// preset would read more than kPresetBytes.
std::expected<CrtPreset, std::string> load_preset(const CrtPack& pack, std::uint32_t entry, bool with_code);
std::vector<ParamRow> adjustable_params(const CrtPreset& preset);
std::vector<ParamValue> pass_values(std::span<const CrtParam> params, std::span<const ParamValue> values);

}  // namespace qv::pack
