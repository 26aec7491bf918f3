// The race scene's life cycle, the part that does not touch the running game: which race the
// game is in (its identity words), the decision to drop and build the native scene at most once
// per race, the game's track line, the "auto" model record, and the build's log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guestview.hpp"
#include "sink.hpp"

namespace qv::frame {

inline constexpr uint32_t kLinkTrackHeader = 0x139700;
inline constexpr uint32_t kLinkObjectTypes = 0x12F860;
inline constexpr uint32_t kLinkRaceCells = 0x123720;   // the game's cell-list table pointer
inline constexpr uint32_t kLinkRaceModels = 0x147390;  // the game's model table pointer

// The two words that change with the race: a change of either means a new race.
struct RaceIdentity {
    uint32_t cells = 0;
    uint32_t models = 0;
    bool operator==(const RaceIdentity&) const = default;
};
// Read from the image; an error names the link address the view does not map.
std::expected<RaceIdentity, std::string> read_race_identity(const guestview::GuestView& view);

// The native path's life-cycle flags the race frames look at.
struct RaceSceneState {
    bool scene_ready = false;
    bool race = false;
    bool menu_scene = false;
    bool menu_drawn = false;
    bool unavailable = false;
    bool rebuild = false;
    bool tried = false;
    RaceIdentity identity;
};

struct RaceUpdate {
    bool drop_models = false;  // the model set is to be dropped
    bool build = false;        // extract and build the race scene now
};

// One race frame: a menu scene is dropped; a new identity or a forced rebuild drops the scene
// (INFO "native renderer: new race, scene dropped" when one was ready) and reopens the attempt;
// a build is asked at most once per race, only when the native path is on and the Glide state
// exists. `native_on` is the switch as the environment and the setting give it.
RaceUpdate update_race_scene(RaceSceneState& state, const RaceIdentity& identity, bool native_on, bool glide_ready,
                             sink::Sink& log);

// The closed track line: Bézier points (x, z) along the game's ring of track sections; none when
// the header, the count (3..4096), the array or the ring order is not usable.
std::optional<std::vector<std::pair<float, float>>> read_track_sections(const guestview::GuestView& view);

// True when the points are not empty and at least 98 % of them lie in the bounds widened by
// 16384 units on every side (bounds inclusive).
bool track_fits_map(const std::vector<std::pair<float, float>>& points, double min_x, double max_x, double min_z,
                    double max_z);

// The record of the first object type named "auto..." whose record is readable for 64 bytes in
// one region; 0 when none (at most 1024 entries, up to the end marker). An entry the image does
// not hold ends the walk, with a WARN line when a log is given.
uint32_t find_auto_record(const guestview::GuestView& view, sink::Sink* log = nullptr);

struct BuiltScene {
    bool menu = false;
    double extract_ms = 0, upload_ms = 0;
    size_t textures = 0, materials = 0, meshes = 0, statics = 0, grounded = 0;
    std::optional<uint32_t> sky_texture;  // when the scene has a sky texture
};
std::string scene_built_line(const BuiltScene& scene);
// WARN lines of a build that the Glide path takes over.
std::string metas_mismatch_line(size_t metas, size_t statics, bool menu);
std::string upload_failed_line(const std::string& error, bool menu);

}  // namespace qv::frame
