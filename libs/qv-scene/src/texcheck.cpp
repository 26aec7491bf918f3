/*
 * Compares what the game passes to Glide (texture binds, downloads and chroma-key values) with the
 * texture records in guest RAM, counting agreements and differences in one TextureCheckState
 * behind mutex_. check_bind sorts each bind into background, non-record or record; for records it
 * runs the slot test, the polygon tests (only for callers in the polygon texturing range) and the
 * texel test. check_download compares downloaded bytes with RAM and remembers the download so the
 * next bind can put off its slot test. dump_and_check counts race frames, writes a dump whenever
 * the texture-set signature changes, and logs summary_lines every kSummaryEvery frames. Nothing is
 * counted until install() sets active, and the private tests expect the lock to be held already.
 */
#include "texcheck.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "texdump.hpp"
#include "textures.hpp"

namespace qv::texcheck {
namespace {

using textures::Global;

// A u32 at a guest address when its four bytes are readable.
std::optional<uint32_t> guarded_u32(const guestview::GuestView& v, uint32_t address) {
    uint32_t w;
    // w is returned only when both the readability test and the read succeed, so an uninitialised
    // value never leaves this function.
    if (!textures::readable(v, address, 4) || !v.read(address, std::as_writable_bytes(std::span(&w, 1)))) return std::nullopt;
    return w;
}

// An unreadable link gives 0, so callers cannot tell a stored zero from a failed read.
uint32_t global_u32(const guestview::GuestView& v, uint32_t link) { return guestview::link_u32(v, link).value_or(0); }

uint32_t host_of(const guestview::GuestView& v, uint32_t link) { return v.link_to_host(link).value_or(0); }

// The animation phase of a non-environment polygon: its low 16 bits when bit 17 or 18 is set.
uint32_t frame_phase(uint32_t phase) { return (phase & 0x60000u) ? (phase & 0xFFFFu) : phase; }

// (p x count) >> shift with 32-bit signed wrap-around and an arithmetic shift.
int32_t scaled(uint32_t p, uint32_t count, int shift) {
    // Traced: p = 0x2000, count 2, shift 14 gives 0x4000 >> 14 = 1; p = 0x18000, count 128, shift
    // 14 gives 768.
    return static_cast<int32_t>(p * count) >> shift;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string s;
    // The separator goes before every item except the first, and an empty vector gives an empty
    // string.
    for (size_t i = 0; i < items.size(); ++i) s += (i ? std::string(sep) : "") + items[i];
    return s;
}

}  // namespace

// The material needs 8 readable bytes even in mode 5. Mode 5 with any of env's low 28 bits set
// takes the list offset from env+4, relative to env; every other case takes it from material+4,
// relative to base. A list holds its count at +0 and its 4-byte entries from +8.
std::optional<uint32_t> select_frame(const guestview::GuestView& v, uint8_t mode, uint32_t base, uint32_t material,
                                     uint32_t phase, uint32_t env, uint32_t phase2) {
    if (!textures::readable(v, material, 8)) return std::nullopt;
    uint32_t list = 0;
    if (mode == 5 && (env & 0x0FFFFFFFu) != 0) {
        const auto offset = guarded_u32(v, env + 4);
        if (!offset) return std::nullopt;
        list = env + *offset;
    } else {
        const auto offset = guarded_u32(v, material + 4);
        if (!offset) return std::nullopt;
        list = base + *offset;
    }
    if (!textures::readable(v, list, 8)) return std::nullopt;
    const auto count = guarded_u32(v, list);
    if (!count) return std::nullopt;
    // Shift 12 gives a byte offset, not an index, and &~3 rounds it down to an entry. For example,
    // count 2 and phase 0x2000 give 0x4000 >> 12 = 4, which reads the word at list+12, entry 1.
    // The offset is not compared with count.
    const int32_t offset = mode == 5 ? scaled(phase2, *count, 14) : scaled(frame_phase(phase), *count, 12);
    return guarded_u32(v, list + 8u + static_cast<uint32_t>(offset & ~3));
}

std::array<std::string, 2> summary_lines(const TextureCheckState& s) {
    std::vector<std::string> modes;
    for (uint32_t m = 0; m < 8; ++m) {
        // A mode with neither an ok nor a differ count is left out; the others print as
        // "m:ok/differ".
        if (s.path_ok_by_mode[m] || s.path_differ_by_mode[m]) {
            modes.push_back(fmt::format("{}:{}/{}", m, s.path_ok_by_mode[m], s.path_differ_by_mode[m]));
        }
    }
    std::vector<std::string> mode_types;
    for (const auto& [key, n] : s.binds_by_mode_type) mode_types.push_back(fmt::format("{}/{:#x}:{}", key.first, key.second, n));
    std::vector<std::string> animated;
    uint64_t full_lists = 0;
    std::bitset<kMaxTrackedFrames> full_seen;
    for (const auto& [key, list] : s.animated_lists) {
        std::vector<std::string> frames;
        for (uint32_t f = 0; f < kMaxTrackedFrames; ++f) {
            if (list.seen[f]) frames.push_back(fmt::format("{}", f));
        }
        // Lists shorter than kMaxTrackedFrames are listed one by one. Lists of exactly 128
        // entries, the largest polygon_tests tracks, are merged into one union of used entries.
        if (list.count < kMaxTrackedFrames) {
            animated.push_back(fmt::format("{:#x}+{:#x} {}/{} frames ({})", key.first, key.second, list.seen.count(), list.count,
                                           join(frames, ",")));
        } else {
            ++full_lists;
            full_seen |= list.seen;
        }
    }
    // Sorted as strings, so the order is lexicographic, not numeric.
    std::sort(animated.begin(), animated.end());
    std::vector<std::string> used;
    for (uint32_t f = 0; f < kMaxTrackedFrames; ++f) {
        if (full_seen[f]) used.push_back(fmt::format("{}", f));
    }
    // This aggregate entry is always appended, even when there are no 128-entry lists.
    animated.push_back(fmt::format("{} 128-entry lists, entries used {}", full_lists, join(used, ",")));
    return {
        fmt::format("textures: check after {} race frames: {} binds ({} distinct records, {} background, {} other): texels as "
                    "in RAM {} / differ {}; polygon id [aa5c0] = bound record {} / {}; material frame list -> [aa5c0] {} / {}; "
                    "manager slot -> TMU address {} / {}; {} downloads ({} not records): TMU bytes = RAM {} / differ {}; {} "
                    "multi-LOD binds; material path by mode (ok/differ) {}",
                    s.race_frames, s.binds, s.distinct_records.size(), s.background_binds, s.other_binds, s.texels_as_in_ram,
                    s.texels_differ, s.polygon_id_match, s.polygon_id_differ, s.frame_list_match, s.frame_list_differ,
                    s.slot_match, s.slot_differ, s.downloads, s.downloads_not_records, s.download_bytes_match,
                    s.download_bytes_differ, s.multi_lod_binds, join(modes, " ")),
        fmt::format("textures: check: chroma value = record +14h {} / {}; [14739c] a library block and [7bb80] one of its "
                    "entries {} / {}; binds by polygon mode / material type [{}]; animated materials bound: {}",
                    s.chroma_match, s.chroma_differ, s.block_entry_match, s.block_entry_differ, join(mode_types, " "),
                    join(animated, "; ")),
    };
}

// Only pointers are kept, so view and log must outlive this object.
TextureChecks::TextureChecks(const guestview::GuestView& view, sink::Sink& log, std::filesystem::path folder)
    : view_(&view), log_(&log), folder_(std::move(folder)) {}

// Replaces every counter, cache and the warning count, so calling it again starts the checks over.
// The log line is written after the lock is released.
void TextureChecks::install() {
    {
        std::lock_guard lock(mutex_);
        state_ = TextureCheckState{};
        state_.active = true;
    }
    if (log_->enabled(sink::Info)) {
        log_->write(sink::Info, fmt::format("textures: dump to {} at the first frame of each race; checking every texture bind "
                                            "and download",
                                            folder_.string()));
    }
}

// Returns a copy taken under the lock, so callers can read it without racing the checks.
TextureCheckState TextureChecks::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Caps warnings at kMaxMismatchMessages per install; mismatches after the cap are still counted.
bool TextureChecks::take_message() {
    if (state_.mismatch_messages >= kMaxMismatchMessages) return false;
    ++state_.mismatch_messages;
    return true;
}

// Only slots 0 to 1023 are looked up. Each 8-byte slot table entry holds (TMU address, record),
// and it matches only when both equal the arguments. A negative slot counts as a difference.
void TextureChecks::slot_test(uint32_t record, uint32_t tmu) {
    const int32_t slot = textures::read_record(*view_, record).cache_slot;
    std::array<uint32_t, 2> entry{};
    const bool read = slot >= 0 && slot <= 1023 &&
                      guestview::read_link(*view_, textures::kSlotTable + 8u * static_cast<uint32_t>(slot),
                                           std::as_writable_bytes(std::span(entry)));
    if (read && entry[0] == tmu && entry[1] == record) ++state_.slot_match;
    else ++state_.slot_differ;
}

void TextureChecks::polygon_tests(uint32_t id) {
    const auto& v = *view_;
    const uint32_t game = global_u32(v, textures::kPolygonRecord);
    uint8_t mode = 0;
    // The result of the read is ignored, so mode stays 0 when kPolygonMode is unreadable; the
    // other globals read as 0 the same way.
    guestview::read_link(v, textures::kPolygonMode, std::as_writable_bytes(std::span(&mode, 1)));
    const uint32_t base = global_u32(v, textures::kCurrentBlock);
    const uint32_t material = global_u32(v, textures::kCurrentMaterial);
    const uint32_t phase = global_u32(v, textures::kMaterialPhase);
    const uint32_t phase2 = global_u32(v, textures::kEnvPhase);
    const uint32_t env = global_u32(v, textures::kEnvLibrary);

    // Compares the game's current polygon record with the record that was actually bound.
    if (game == id) ++state_.polygon_id_match;
    else ++state_.polygon_id_differ;

    const auto selected = select_frame(v, mode, base, material, phase, env, phase2);

    // Block test: the current data block is a known library's and the material one of its entries.
    auto known = [&] {
        return std::any_of(state_.known_blocks.begin(), state_.known_blocks.end(), [&](const auto& b) { return b.first == base; });
    };
    // The libraries are re-read only when base is not a known block; dump_and_check clears
    // known_blocks on a new texture set.
    if (!known()) state_.known_blocks = textures::library_blocks(v, textures::read_libraries(v));
    // Entries are 32 bytes long, and material >= base guards against unsigned wrap. For example,
    // material = base+0x40 is entry 2 and must be below the block's entry count.
    const uint32_t offset = material - base;
    const bool in_block = !state_.known_blocks.empty() && offset % 32 == 0 &&
                          std::any_of(state_.known_blocks.begin(), state_.known_blocks.end(), [&](const auto& b) {
                              return b.first == base && material >= base && offset / 32 < b.second;
                          });
    if (in_block) {
        ++state_.block_entry_match;
        // The material type is its first word, or 0 when that word is unreadable.
        ++state_.binds_by_mode_type[{mode, guarded_u32(v, material).value_or(0)}];
    } else {
        ++state_.block_entry_differ;
    }

    // Animated materials of the modes that draw by the material's own phase.
    if (mode != 5 && textures::readable(v, material, 8)) {
        const auto list_offset = guarded_u32(v, material + 4);
        const uint32_t list = base + list_offset.value_or(0);
        const auto count = list_offset && textures::readable(v, list, 8) ? guarded_u32(v, list) : std::nullopt;
        if (count && *count >= 2 && *count <= kMaxTrackedFrames) {
            // Shift 14 gives a frame index, unlike the byte offset in select_frame: phase 0x3F80
            // with count 128 gives 0x1FC000 >> 14 = 127. Lists of 2 to 128 frames are tracked.
            const int32_t f = scaled(frame_phase(phase), *count, 14);
            auto [it, fresh] = state_.animated_lists.try_emplace({base, offset});
            // A list keeps the count seen on its first bind.
            if (fresh) it->second.count = *count;
            // Indices outside 0..127, such as 768, mark nothing.
            if (f >= 0 && f < static_cast<int32_t>(kMaxTrackedFrames)) it->second.seen.set(static_cast<size_t>(f));
        }
    }

    // Masked to 3 bits to index the 8-entry per-mode arrays.
    const uint32_t m = mode & 7u;
    // The match is against the game's polygon record, not the bound id.
    if (selected && *selected == game) {
        ++state_.frame_list_match;
        ++state_.path_ok_by_mode[m];
        return;
    }
    ++state_.frame_list_differ;
    ++state_.path_differ_by_mode[m];
    // take_message runs first, so a warning slot is used even when Warn is disabled.
    if (take_message() && log_->enabled(sink::Warn)) {
        log_->write(sink::Warn, fmt::format("textures: material path: mode {} base {:#x} material {:#x} phase {:#x} env {:#x} "
                                            "phase2 {:#x} -> {}, game {}, bound {}",
                                            mode, base, material, phase, env, phase2,
                                            selected ? fmt::format("Some({})", *selected) : std::string("None"), game, id));
    }
}

void TextureChecks::texel_test(const GlideTextures& glide, uint32_t caller, uint32_t start, uint32_t even_odd, uint32_t id) {
    const auto& v = *view_;
    const auto record = textures::read_record(v, id);
    const auto key = std::tuple{id, record.info.data, record.palette};
    // The RAM hash is cached per (id, data, palette), so a record is decoded again only when its
    // data address or palette changes. A record that cannot be decoded hashes to 0.
    auto it = state_.ram_hashes.find(key);
    if (it == state_.ram_hashes.end()) {
        const auto decoded = textures::decode_record(v, record);
        it = state_.ram_hashes.emplace(key, decoded ? textures::rgba_fnv(textures::to_rgba(*decoded)) : 0).first;
    }
    // Shared empty tables are used when the Glide state has no current palette or NCC table.
    static const texel::Palette kNoPalette{};
    static const texel::NccTable kNoNcc{};
    const auto mip = texel::decode_mip(glide.memory, start, record.info, even_odd, record.info.large_lod,
                                       glide.palette ? *glide.palette : kNoPalette, glide.ncc ? *glide.ncc : kNoNcc);
    if (textures::rgba_fnv(mip.pixels) == it->second) {
        ++state_.texels_as_in_ram;
        return;
    }
    ++state_.texels_differ;
    // Differing texels are counted only while warning slots remain. RAM is decoded again and
    // compared up to the shorter image; an undecodable record reports 0 differing.
    if (!take_message()) return;
    uint64_t differing = 0;
    if (const auto decoded = textures::decode_record(v, record)) {
        const auto ram = textures::to_rgba(*decoded);
        const size_t n = std::min(ram.size(), mip.pixels.size());
        for (size_t i = 0; i < n; ++i) differing += ram[i] != mip.pixels[i];
    }
    if (log_->enabled(sink::Warn)) {
        log_->write(sink::Warn, fmt::format("textures: bind of record {} at TMU {:#x} ({}): {} of {} texels differ from RAM "
                                            "(caller {:#x})",
                                            id, start, texel::describe(record.info), differing, mip.pixels.size(), caller));
    }
}

void TextureChecks::check_bind(const GlideTextures& glide, uint32_t caller, uint32_t start, uint32_t even_odd, uint32_t info) {
    const auto& v = *view_;
    std::lock_guard lock(mutex_);
    if (!state_.active) return;
    ++state_.binds;
    // A bind of the sky info or one from the background site is counted and goes no further.
    if (info == host_of(v, textures::kSkyInfo) || caller == kBackgroundBindSite) {
        ++state_.background_binds;
        return;
    }
    const auto id = textures::record_of_info(host_of(v, textures::kRecordTable), info);
    if (!id) {
        ++state_.other_binds;
        return;
    }
    state_.distinct_records.insert(*id);
    const auto record = textures::read_record(v, *id);
    if (record.info.small_lod != record.info.large_lod) ++state_.multi_lod_binds;
    // Slot tests put off by the previous bind run now, against the slot table as it is at this
    // moment.
    auto pending = std::exchange(state_.pending_slot_checks, {});
    for (const auto& [r, a] : pending) slot_test(r, a);
    // A bind of the same record at the same address as the last download leaves its slot test to
    // the next bind.
    if (state_.last_download == std::pair{*id, start}) state_.pending_slot_checks.emplace_back(*id, start);
    else slot_test(*id, start);
    // Cleared so that only the first bind after a download can put its test off.
    state_.last_download.reset();
    if (caller >= kPolygonTexturingFirst && caller <= kPolygonTexturingLast) polygon_tests(*id);
    texel_test(glide, caller, start, even_odd, *id);
}

void TextureChecks::check_chroma_value(uint32_t caller, uint32_t value) {
    // The range is inclusive: 0xCC387 and 0xCC5E8 are ignored. kPolygonChromaFirst equals
    // kPolygonTexturingLast, so caller 0xCC388 falls in both ranges.
    if (caller < kPolygonChromaFirst || caller > kPolygonChromaLast) return;
    std::lock_guard lock(mutex_);
    if (!state_.active) return;
    const uint32_t r = global_u32(*view_, textures::kPolygonRecord);
    // The record id must be below kRecordCount before the record is read.
    if (r < textures::kRecordCount && textures::read_record(*view_, r).chroma == value) ++state_.chroma_match;
    else ++state_.chroma_differ;
}

void TextureChecks::check_download(const GlideTextures& glide, uint32_t start, uint32_t info) {
    const auto& v = *view_;
    std::lock_guard lock(mutex_);
    if (!state_.active) return;
    ++state_.downloads;
    if (const auto id = textures::record_of_info(host_of(v, textures::kRecordTable), info)) {
        state_.last_download = {*id, start};
        const auto r = textures::read_record(v, *id);
        // Only the largest level is compared; an 8 x 8 RGB565 level is 128 bytes.
        const uint32_t bytes = textures::level_bytes(r.info.large_lod, r.info.aspect, r.info.format);
        std::vector<uint8_t> ram(bytes);
        // The sum is taken in 64 bits so that a start such as 0xFFFFFFC0 cannot wrap. A level
        // ending exactly at the end of texture memory is still compared, while unreadable RAM or a
        // level past the end counts as a difference.
        if (uint64_t{start} + bytes > glide.memory.size() || !textures::readable(v, r.info.data, bytes) ||
            !v.read(r.info.data, std::as_writable_bytes(std::span(ram)))) {
            ++state_.download_bytes_differ;
        } else if (std::equal(ram.begin(), ram.end(), glide.memory.begin() + start)) {
            ++state_.download_bytes_match;
        } else {
            ++state_.download_bytes_differ;
        }
        return;
    }
    // Counted whether or not the line is logged; its five info words are masked before they are
    // described.
    ++state_.downloads_not_records;
    if (log_->enabled(sink::Info)) {
        std::array<uint32_t, 5> w{};
        v.read(info, std::as_writable_bytes(std::span(w)));
        const auto link = v.host_to_link(info);
        log_->write(sink::Info, fmt::format("textures: download of a non-record texture: info {:#x} (link {}) {} to TMU {:#x}", info,
                                            link ? fmt::format("Some({:x})", *link) : std::string("None"),
                                            texel::describe(texel::TexInfo{w[0], w[1], w[2], w[3], w[4]}.masked()), start));
    }
}

void TextureChecks::dump_and_check(std::optional<GlideTextures> glide, uint64_t glide_frame) {
    // The signature is computed before the lock is taken. Because state_.signature starts empty,
    // the first active frame always dumps.
    const uint64_t signature = texdump::signature(*view_);
    texdump::DumpInputs in;
    bool dump = false;
    uint64_t frames = 0;
    {
        std::lock_guard lock(mutex_);
        if (!state_.active) return;
        frames = ++state_.race_frames;
        if (state_.signature != signature) {
            state_.signature = signature;
            ++state_.dump_count;
            // Cleared so that polygon_tests reads the library blocks of the new set again.
            state_.known_blocks.clear();
            dump = true;
            in.number = state_.dump_count;
            in.race_frames = state_.race_frames;
        }
    }
    if (dump) {
        // glide_frame is recorded only when Glide is bound, and 0 otherwise.
        in.glide_frame = glide ? glide_frame : 0;
        if (glide) in.texture_memory = glide->memory;
        (void)texdump::write_dump(*view_, folder_, in, *log_);  // a failure is logged by the dump
    }
    // frames was captured under the first lock, so the summary appears on frames 250, 500 and so
    // on. active is checked again under the second lock.
    if (frames % kSummaryEvery != 0) return;
    std::lock_guard lock(mutex_);
    if (!state_.active || !log_->enabled(sink::Info)) return;
    for (const auto& line : summary_lines(state_)) log_->write(sink::Info, line);
}

}  // namespace qv::texcheck
