/*
 * Reads a race's identity words and its track from guest memory, and decides when a native scene
 * of the race must be dropped or built. update_race_scene is the per-frame step on RaceSceneState.
 * Leaving a menu scene, a changed identity or a rebuild request drops the models and re-arms a
 * single build attempt. That attempt asks for a build only while the renderer is available and
 * both the native and Glide sides are ready. read_track_sections samples the closed chain of track
 * sections as cubic Bézier curves, and track_fits_map tests those points against map bounds.
 * find_auto_record scans the object type table for the "auto" entry, and the remaining functions
 * format log lines.
 */
#include "race_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "debugfmt.hpp"

namespace qv::frame {
namespace {

// Bytes per track section, bytes per object type entry, and the most entries scanned.
constexpr uint32_t kSectionSize = 56;
constexpr uint32_t kTypeEntrySize = 28;
constexpr uint32_t kTypeEntries = 1024;

// The copy needs no alignment; callers keep offset + sizeof(T) within bytes.
template <typename T>
T word_at(const std::vector<std::byte>& bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

double length(std::pair<double, double> a, std::pair<double, double> b) {
    return std::hypot(b.first - a.first, b.second - a.second);
}

const char* kind(bool menu) { return menu ? "menu" : "race"; }

}  // namespace

std::expected<RaceIdentity, std::string> read_race_identity(const guestview::GuestView& view) {
    RaceIdentity id;
    // Both words must be mapped, and the first unmapped one names its link address in the error.
    for (const auto& [link, word] : {std::pair{kLinkRaceCells, &id.cells}, std::pair{kLinkRaceModels, &id.models}}) {
        const auto v = guestview::link_u32(view, link);
        if (!v) return std::unexpected(fmt::format("the race identity word at link address {:#x} is not mapped", link));
        *word = *v;
    }
    return id;
}

RaceUpdate update_race_scene(RaceSceneState& s, const RaceIdentity& identity, bool native_on, bool glide_ready,
                             sink::Sink& log) {
    RaceUpdate out;
    s.race = true;
    s.menu_drawn = false;
    // Clearing the identity also makes the check below treat the race as new, unless the incoming
    // identity equals the default; no log follows, because scene_ready was just cleared.
    if (s.menu_scene) {
        s.menu_scene = false;
        s.scene_ready = false;
        out.drop_models = true;
        s.identity = {};
    }
    if (s.rebuild || identity != s.identity) {
        s.rebuild = false;
        s.tried = false;
        s.identity = identity;
        // The message appears only when a built scene is actually dropped.
        if (s.scene_ready && log.enabled(sink::Info)) log.write(sink::Info, "native renderer: new race, scene dropped");
        s.scene_ready = false;
        out.drop_models = true;
    }
    // tried allows one attempt per identity: an attempt refused by the checks below still counts,
    // so nothing is retried until the identity changes or a rebuild is requested.
    if (s.tried) return out;
    s.tried = true;
    if (s.unavailable || !native_on || !glide_ready) return out;
    out.build = true;
    return out;
}

std::optional<std::vector<std::pair<float, float>>> read_track_sections(const guestview::GuestView& view) {
    const auto header = guestview::link_u32(view, kLinkTrackHeader);
    if (!header) return std::nullopt;
    guestview::ReadableRanges ranges(view);
    std::vector<std::byte> head(36);
    // The 36-byte header holds the section array's address at offset 0 and the section count at
    // offset 28.
    if (!ranges.read(*header, head)) return std::nullopt;
    const uint32_t count = word_at<uint32_t>(head, 28);
    // Fewer than 3 or more than 4096 sections is taken as unreadable.
    if (count < 3 || count > 4096) return std::nullopt;
    std::vector<std::byte> array(size_t{count} * kSectionSize);
    if (!ranges.read(word_at<uint32_t>(head, 0), array)) return std::nullopt;
    auto point = [&](uint32_t i, size_t x) {
        const size_t base = size_t{i} * kSectionSize;
        return std::pair<double, double>{word_at<int32_t>(array, base + x), word_at<int32_t>(array, base + x + 4)};
    };
    std::vector<std::pair<float, float>> out;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = i + 1 == count ? 0 : i + 1;
        // Each section's word at offset 16 must name the next index, with the last wrapping to 0;
        // any break in this closed chain rejects the whole track.
        if (word_at<uint32_t>(array, size_t{i} * kSectionSize + 16) != next) return std::nullopt;
        // The curve runs from this section's point at offset 4, through controls at offset 32 of
        // this section and offset 20 of the next, to the next section's point at offset 4.
        const auto p0 = point(i, 4), p1 = point(i, 32), p2 = point(next, 20), p3 = point(next, 4);
        const double polygon = length(p0, p1) + length(p1, p2) + length(p2, p3);
        // One sample per started 1000 units of the control polygon, clamped to 1..256; a polygon
        // of 2500 gives t = 0, 1/3 and 2/3, since t = 1 is the next section's t = 0.
        const uint32_t n = static_cast<uint32_t>(std::clamp(std::ceil(polygon / 1000.0), 1.0, 256.0));
        for (uint32_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) / n, u = 1 - t;
            // These are the cubic Bernstein weights, which sum to 1.
            const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            out.emplace_back(static_cast<float>(a * p0.first + b * p1.first + c * p2.first + d * p3.first),
                             static_cast<float>(a * p0.second + b * p1.second + c * p2.second + d * p3.second));
        }
    }
    return out;
}

bool track_fits_map(const std::vector<std::pair<float, float>>& points, double min_x, double max_x, double min_z,
                    double max_z) {
    if (points.empty()) return false;
    // Points may lie up to 16384 units outside each bound.
    constexpr double margin = 16384;
    size_t inside = 0;
    for (const auto& [x, z] : points) {
        inside += x >= min_x - margin && x <= max_x + margin && z >= min_z - margin && z <= max_z + margin;
    }
    // At least 98% of the points must be inside, in integer arithmetic: 100 points need 98.
    return uint64_t{inside} * 100 >= uint64_t{points.size()} * 98;
}

uint32_t find_auto_record(const guestview::GuestView& view, sink::Sink* log) {
    for (uint32_t i = 0; i < kTypeEntries; ++i) {
        std::byte entry[kTypeEntrySize];
        const uint32_t link = kLinkObjectTypes + i * kTypeEntrySize;
        // An unreadable entry before the end marker means the table ran out of the image; a
        // warning is logged and 0 returned.
        if (!guestview::read_link(view, link, entry)) {
            if (log && log->enabled(sink::Warn)) {
                log->write(sink::Warn, fmt::format("native renderer: the object types run out of the game's image at "
                                                   "entry {} (link address {:#x}) without an end; no \"auto\" record",
                                                   i, link));
            }
            return 0;
        }
        int32_t end;
        uint32_t record;
        std::memcpy(&end, entry + 24, 4);
        std::memcpy(&record, entry + 12, 4);
        // An end field of −1 at offset 24 closes the table without a match.
        if (end == -1) return 0;
        // The entry's name is its first four bytes.
        if (std::memcmp(entry, "auto", 4) != 0) continue;
        const auto region = view.region(record);
        // The record address at offset 12 must have 64 bytes in its region; otherwise the scan
        // goes on.
        if (region && region->end >= uint64_t{record} + 64) return record;
    }
    return 0;
}

std::string scene_built_line(const BuiltScene& s) {
    return fmt::format("native renderer: {}scene built in {:.1f} ms, uploaded in {:.1f} ms: {} textures, {} materials, "
                       "{} meshes, {} statics ({} grounded); sky texture {}",
                       s.menu ? "menu " : "", s.extract_ms, s.upload_ms, s.textures, s.materials, s.meshes, s.statics,
                       s.grounded, debugfmt::form(s.sky_texture));
}

std::string metas_mismatch_line(size_t metas, size_t statics, bool menu) {
    return fmt::format("native renderer: {} static metas for {} statics; the Glide path draws this {}", metas, statics,
                       kind(menu));
}

std::string upload_failed_line(const std::string& error, bool menu) {
    return fmt::format("native renderer: scene upload failed ({}); the Glide path draws this {}", error, kind(menu));
}

}  // namespace qv::frame
