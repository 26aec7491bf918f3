// The extraction check (QV_EXTRACT_CHECK): while a race is drawn on the Glide path, the scene
// that extraction builds from the game's memory is compared with what the game itself computes
// and draws: the view-space and screen positions of every world vertex after the game's own
// transform, the winding the game culls by, each polygon's set-up (vertex order, texture
// coordinates, flat colour) and each drawn triangle's texture, mode, chroma key, blend and clamp,
// and the sky picture in texture memory. Counts and first mismatches go to a report in the log
// and, with an output folder, to extract_check.txt; each extracted scene's ground test goes to
// grounded{build}.tsv.
//
// Portable: the game is read through guestview::ReadableRanges (every index and pointer of game
// data is checked; garbage is counted, never followed), the Glide state comes in as a plain
// render state. The hooks and the per-frame call live in the runtime glue.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/render_state.hpp"
#include "extract.hpp"
#include "guestview.hpp"
#include "scene.hpp"
#include "sink.hpp"

namespace qv::extractcheck {

namespace link {
inline constexpr uint32_t kWorldId1 = 0x123720;
inline constexpr uint32_t kWorldId2 = 0x147390;
inline constexpr uint32_t kMirror = 0xAA5B0;
inline constexpr uint32_t kObjectWord = 0x7BB8C;
inline constexpr uint32_t kPartTable = 0x81D44;
inline constexpr uint32_t kPartIndex = 0x7BABC;
inline constexpr uint32_t kCameraPointer = 0x81E0C;
inline constexpr uint32_t kViewVertices = 0x68FC8;
inline constexpr uint32_t kScreenWords = 0x6ED94;
inline constexpr uint32_t kCentreNormal = 0x7AB1A;
inline constexpr uint32_t kCentreMirror = 0x7AC1E;
inline constexpr uint32_t kHorizon = 0x81E3C;
inline constexpr uint32_t kScreenWidth = 0x81E50;
inline constexpr uint32_t kScreenHeight = 0x81E24;
inline constexpr uint32_t kDrawList = 0x67088;
inline constexpr uint32_t kFarDistance = 0xCF474;
inline constexpr uint32_t kTexCoordPointer = 0x7BAD4;
inline constexpr uint32_t kDrawKind = 0xAA5C8;
inline constexpr uint32_t kTextureRecord = 0xAA5C0;
inline constexpr uint32_t kClock = 0x1473A0;
inline constexpr uint32_t kEnvWord = 0x7BB98;
inline constexpr uint32_t kSkyTmuStart = 0x173F80;
}  // namespace link

// Hook sites.
inline constexpr uint32_t kAfterTransformSite = 0x78E62;
inline constexpr uint32_t kAfterPartSite = 0x78E84;
struct SetupSite {
    uint32_t link;
    uint8_t kind;
};
inline constexpr std::array<SetupSite, 7> kSetupSites{{{0xCA670, 0}, {0xD5F30, 1}, {0xCE9F0, 3}, {0xD25C0, 4},
                                                       {0xD567C, 5}, {0xCE190, 6}, {0xD2E20, 7}}};
inline constexpr uint32_t kFlatSetupSite = 0xD02D2;
inline constexpr std::array<uint32_t, 9> kOtherPolygonSites{0xCA4A0, 0xD5D60, 0xD01CA, 0xCE820, 0xD23F0,
                                                            0xD54BC, 0xCDFC0, 0xD2C50, 0x7B218};
inline constexpr uint32_t kTriangleSite = 0xCC6DF;

inline constexpr size_t kMaxTexts = 12;
inline constexpr uint32_t kNotProjected = 0x10001000;
inline constexpr uint32_t kMaxDrawList = 16384;
inline constexpr uint32_t kMaxPartIndex = 0x10000;

struct Switch {
    uint64_t first = 1500;
    uint64_t last = UINT64_MAX;
    std::string folder;  // empty: no files
};
// QV_EXTRACT_CHECK: "FIRST,LAST,FOLDER"; none when unset.
std::optional<Switch> parse_switch(std::optional<std::string_view> text);

// The name with every digit made "#", then "##" made "#" twice.
std::string name_class(std::string_view name);
// A field of a tab-separated row, quoted (quotes doubled) when it holds a tab, quote, comma, CR
// or LF, so that a reader of the file sees one field.
std::string tsv_field(std::string_view text);
// grounded{}.tsv of one scene.
std::string grounded_tsv(const scene::ExtractedScene& scene);

std::string_view kind_name(scene::ExtractKind kind);

// Comparison helpers.
struct VertexDifference {
    std::array<double, 3> d{};
    double largest_d = 0;  // max |d|
    double error = 0;      // max r, r = |d - round(d / 2^18) 2^18|
    bool overflow = false;  // the engine's own 2^18 wrap: max |d| > 1000 and max r < 1000
};
VertexDifference compare_vertex(const std::array<double, 3>& scene_view, const std::array<int32_t, 3>& engine);
// Grid position of a view-space point (z <= 0 only): (gx, gy).
std::optional<std::array<double, 2>> project(const std::array<double, 3>& v, bool mirror, double cx, double cy);
// (x1 - x0)(y2 - y0) - (y1 - y0)(x2 - x0).
double winding(const std::array<double, 2>& p0, const std::array<double, 2>& p1, const std::array<double, 2>& p2);
// A triangle's three grid points all inside [0, width] x [0, height].
bool wholly_on_screen(std::span<const std::array<double, 2>> points, double width, double height);
// For a view-space triangle with n = (v1 - v0) x (v2 - v0): e = n . ((0, 0, 128) - v0), the side
// of the eye, and o = n . (-v0), the side of the view origin.
std::array<double, 2> eye_and_origin(const std::array<double, 3>& v0, const std::array<double, 3>& v1,
                                     const std::array<double, 3>& v2);
// The frame of an animated material: clamp((source x frames) >> shift, 0, frames - 1) in 64-bit
// signed arithmetic; a material without frames has frame 0.
uint32_t animation_frame(int64_t source, uint32_t frames, unsigned shift);
// Glide's blend number of a scene blend factor.
uint32_t glide_factor(scene::BlendFactor f);
// RGB565 as the flat set-up expands it: (r, g, b, 255).
std::array<uint8_t, 4> expand_565(uint16_t c);
// The phase of a scene-table instance from its animation word S.
int32_t instance_phase(int32_t s);

struct ViewStats {
    uint64_t parts = 0, vertices = 0;
    double max_error = 0, sum_squares = 0;
    std::array<uint64_t, 4> class_vertices{};
    std::array<double, 4> class_max{};
    uint64_t overflow_vertices = 0;
    uint64_t on_screen = 0;
    double grid_sum = 0, grid_max = 0;
    std::string worst_view, worst_grid;
};

struct PolygonStats {
    uint64_t set_up = 0;
    std::map<uint32_t, uint64_t> by_mode;
    uint64_t uv_vertices = 0, uv_differ = 0, fan_differ = 0, flat_differ = 0;
    uint64_t drawn = 0, texture = 0, mode = 0, chroma = 0, blend = 0, clamp = 0;
    std::array<uint64_t, 3> animated{};  // phase, clock, env
};

struct CullClass {
    std::array<uint64_t, 3> in_list{};      // clockwise, counter-clockwise, degenerate
    std::array<uint64_t, 3> not_in_list{};
    // wholly on screen: drawn cw, drawn ccw, skipped cw, skipped ccw
    std::array<uint64_t, 4> on_screen{};
    std::array<double, 4> area{};
};

struct CullStats {
    bool any = false;
    std::array<CullClass, 2> classes{};  // near, far
    double largest_drawn_ccw = 0, largest_skipped_cw = 0;
    uint64_t eye_opposite_drawn_ccw = 0, eye_opposite_skipped_cw = 0;
    uint64_t same_side = 0, opposite_side = 0;
    uint64_t left_out = 0, parts_overflow = 0;
};

struct Current {
    uint8_t kind = 255;
    uint32_t material = 0;
    int32_t phase = -1;
};

// Where a game object lies in the scene.
struct StaticRef {
    uint32_t index = 0;  // into the statics
};
struct PolygonRef {
    uint32_t mesh = 0, part = 0, polygon = 0;
};

struct LastPart {
    bool present = false;
    uint32_t mesh = 0, part = 0;
    std::vector<std::optional<std::array<double, 2>>> grid;  // per vertex
    std::vector<int32_t> z;
    std::vector<bool> projected;
    std::vector<std::array<double, 3>> view;  // scene view positions
};

struct ExtractCheck {
    Switch sw;
    bool done = false;
    std::array<uint32_t, 3> ids{};
    uint32_t builds = 0;
    uint64_t race_frames = 0;
    std::optional<scene::ExtractedScene> scene;
    // Lookup maps of the scene.
    std::unordered_map<uint32_t, uint32_t> static_of_object;      // world object record -> static
    std::unordered_map<uint32_t, PolygonRef> polygon_of_record;   // game polygon record -> where
    std::unordered_map<uint64_t, uint32_t> mesh_of_model_part;    // (model << 32 | part) -> mesh
    // Statistics.
    std::set<uint32_t> statics_compared;
    uint64_t other_level_parts = 0, foreign_parts = 0;
    std::map<std::pair<uint8_t, bool>, ViewStats> views;
    std::map<uint8_t, PolygonStats> polygons;
    CullStats culling;
    uint64_t foreign_polygons = 0, records_not_in_mesh = 0;
    uint64_t sky_checks = 0, sky_differs = 0;
    uint64_t bad_game_data = 0;
    std::vector<std::string> texts;
    Current current;
    LastPart last_part;
};

ExtractCheck make_check(Switch sw);
// A new scene: stored, the build number raised, the per-scene comparison state reset and the
// maps built.
void set_scene(ExtractCheck& check, scene::ExtractedScene scene, const std::array<uint32_t, 3>& ids);

struct Context {
    ExtractCheck& check;
    guestview::ReadableRanges& ranges;
    sink::Sink& log;
    uint64_t frame = 0;
};

void check_after_transform(Context& c);
void check_after_part(Context& c);
void check_observer(Context& c, uint8_t kind, uint32_t record);
void check_other_polygons(Context& c);
void check_triangle(Context& c, const glide::RenderState& glide);

// The report's text at a game frame; empty when no scene was extracted.
std::string report(const ExtractCheck& check, uint64_t frame);
// Logs the report line by line at INFO and writes FOLDER/extract_check.txt when a folder is set.
// A file of the check that cannot be written (this one, grounded{}.tsv) is the WARN line
// "extract check: {}" with write_whole's message, and the check goes on.
void write_check_report(ExtractCheck& check, sink::Sink& log, uint64_t frame);
// Writes a whole file through platform::write_whole_file (a new file of its own beside it, flushed
// and renamed over it); the message on failure begins "cannot write PATH: ".
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view text);

// What the per-frame step needs of the running game.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual std::array<uint32_t, 3> world_ids() = 0;
    virtual scene::ExtractedScene extract() = 0;
    // Glide's texture memory when Glide is bound.
    virtual std::optional<std::span<const uint8_t>> texture_memory() = 0;
    virtual std::optional<uint32_t> sky_start() = 0;
};
void check_frame(ExtractCheck& check, FrameSource& source, sink::Sink& log, uint64_t frame);

// FNV-1a 64.
uint64_t fnv1a64(std::span<const uint8_t> bytes);

}  // namespace qv::extractcheck
