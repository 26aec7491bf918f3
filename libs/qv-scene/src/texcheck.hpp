// The texture checks of the texture dump (QV_DUMP_TEXTURES): what the game binds, downloads and
// keys through Glide compared with its texture records in RAM, counted in one shared state; the
// per-race-frame step that dumps each new texture set and logs the counters every 250 race
// frames. Portable: the game's memory comes through a GuestView, the Glide state's texture
// memory and tables as plain values.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "guestview.hpp"
#include "sink.hpp"
#include "texel.hpp"

namespace qv::texcheck {

// Link addresses of the game routines whose Glide calls the checks tell apart (return addresses).
inline constexpr uint32_t kBackgroundBindSite = 0xCB745;
inline constexpr uint32_t kPolygonTexturingFirst = 0xCBD40;
inline constexpr uint32_t kPolygonTexturingLast = 0xCC388;
inline constexpr uint32_t kPolygonChromaFirst = 0xCC388;
inline constexpr uint32_t kPolygonChromaLast = 0xCC5E7;
inline constexpr uint64_t kSummaryEvery = 250;
inline constexpr uint32_t kMaxMismatchMessages = 10;
inline constexpr uint32_t kMaxTrackedFrames = 128;

// What the checks read of the Glide state: its texture memory, current palette and NCC table.
struct GlideTextures {
    std::span<const uint8_t> memory;
    const texel::Palette* palette = nullptr;
    const texel::NccTable* ncc = nullptr;
};

struct AnimatedList {
    uint32_t count = 0;
    std::bitset<kMaxTrackedFrames> seen;
};

// The counters and tables the checks and the dump share. Counters only ever grow.
struct TextureCheckState {
    bool active = false;
    std::optional<uint64_t> signature;
    std::set<uint32_t> distinct_records;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> ram_hashes;  // (id, data, palette)
    std::map<std::pair<uint32_t, uint32_t>, AnimatedList> animated_lists;     // (block, entry offset)
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> binds_by_mode_type;
    uint64_t race_frames = 0;
    uint64_t binds = 0, background_binds = 0, other_binds = 0;
    uint64_t texels_as_in_ram = 0, texels_differ = 0;
    uint64_t polygon_id_match = 0, polygon_id_differ = 0;
    uint64_t frame_list_match = 0, frame_list_differ = 0;
    uint64_t slot_match = 0, slot_differ = 0;
    std::array<uint64_t, 8> path_ok_by_mode{}, path_differ_by_mode{};
    uint64_t downloads = 0, download_bytes_match = 0, download_bytes_differ = 0, downloads_not_records = 0;
    uint64_t multi_lod_binds = 0;
    uint64_t chroma_match = 0, chroma_differ = 0;
    uint64_t block_entry_match = 0, block_entry_differ = 0;
    std::optional<std::pair<uint32_t, uint32_t>> last_download;  // (record, TMU address)
    std::vector<std::pair<uint32_t, uint32_t>> pending_slot_checks;
    std::vector<std::pair<uint32_t, uint32_t>> known_blocks;  // (data block, entry count)
    uint32_t dump_count = 0;
    uint32_t mismatch_messages = 0;
};

// The two check summary lines of the state.
std::array<std::string, 2> summary_lines(const TextureCheckState& s);

// One process's checks: the state behind its lock, the game's memory and the log.
//
// Lock order of the whole program at this lock: it is taken by the "guest" thread alone, inside
// the Glide dispatcher and the frame-start step, with no other lock held; while it is held only
// the log's own lock is taken (to write a line). The dump itself runs outside it.
class TextureChecks {
public:
    TextureChecks(const guestview::GuestView& view, sink::Sink& log, std::filesystem::path folder);

    // Resets the state (it is active from now on) and logs where the dumps go.
    void install();
    // After grTexSource: caller (link address of the return address, 0 outside the image), TMU
    // start address, even/odd mask, guest address of the texture info.
    void check_bind(const GlideTextures& glide, uint32_t caller, uint32_t start, uint32_t even_odd, uint32_t info);
    // After grChromakeyValue.
    void check_chroma_value(uint32_t caller, uint32_t value);
    // After grTexDownloadMipMap.
    void check_download(const GlideTextures& glide, uint32_t start, uint32_t info);
    // Every race frame: dumps a new texture set and logs the summary every 250 race frames.
    // `glide` is absent when Glide is not bound.
    void dump_and_check(std::optional<GlideTextures> glide, uint64_t glide_frame);

    TextureCheckState snapshot() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    void slot_test(uint32_t record, uint32_t tmu);
    void polygon_tests(uint32_t id);
    void texel_test(const GlideTextures& glide, uint32_t caller, uint32_t start, uint32_t even_odd, uint32_t id);
    bool take_message();

    const guestview::GuestView* view_;
    sink::Sink* log_;
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    TextureCheckState state_;
};

// The frame-list selection: the record the current material's frame list selects for a
// polygon mode, or none when a part of it is unreadable. `phase2` is the environment phase.
std::optional<uint32_t> select_frame(const guestview::GuestView& v, uint8_t mode, uint32_t base, uint32_t material,
                                     uint32_t phase, uint32_t env, uint32_t phase2);

}  // namespace qv::texcheck
