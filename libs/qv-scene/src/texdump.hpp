// The texture dump (QV_DUMP_TEXTURES): one PNG per decodable texture record and per distinct
// palette, the sky as texture memory holds it, index.tsv of the records and materials.tsv of
// every library's material entries, and the dump's summary lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sink.hpp"
#include "guestview.hpp"

namespace qv::texdump {

// A library name as one folder name: letters, digits, '_' and '-' kept, anything else '_'.
std::string safe_folder_name(std::string_view name);
// A library name inside one line of index.tsv or the log: control characters (C0, DEL, C1)
// become '?'.
std::string printable_name(std::string_view name);

// The signature of the texture set: rgba_fnv of the libraries' slots, blocks and name bytes and
// of every used record's words from +0x08 to +0x34.
uint64_t signature(const guestview::GuestView& v);

struct DumpInputs {
    uint32_t number = 1;        // the dump's number, in the folder name
    uint64_t race_frames = 0;
    uint64_t glide_frame = 0;
    // The Glide state's texture memory when Glide is bound (for the sky).
    std::optional<std::span<const uint8_t>> texture_memory;
};

// Writes the dump numbered N into root/"race{N}_{last library's name}"; returns that folder.
// Errors: "textures: dump to {} failed: {}" (also logged at WARN).
std::expected<std::filesystem::path, std::string> write_dump(const guestview::GuestView& v, const std::filesystem::path& root,
                                                             const DumpInputs& in, sink::Sink& log);

}  // namespace qv::texdump
