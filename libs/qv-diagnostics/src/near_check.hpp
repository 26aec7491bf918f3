// The near-geometry check: for each model part the game draws in the main view, its polygons
// are rebuilt in double precision from the game's data, clipped at the native near plane and
// projected, and compared with what the game decided (kept in its draw list, clipped, rejected
// in a clipper, or culled); the game's decision is also predicted from its own integer results.
// Counts and screen areas go to one summary row per frame, chosen frames get a dump of their
// polygons (near_dump.hpp).
//
// Every index from game data (the part slot, the side table index, the clipper's vertex count,
// polygon vertex offsets) is checked before use; garbage is counted and noted, never a fault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guestview.hpp"
#include "sink.hpp"

namespace qv::nearcheck {

inline constexpr uint32_t kListBuiltLink = 0x7BA2D;
inline constexpr std::array<uint32_t, 3> kNearClipperLinks{0xCED48, 0xCFAF0, 0xD4DE8};
inline constexpr std::array<uint32_t, 3> kFarClipperLinks{0xCF0D4, 0xCFCBC, 0xD50F0};
inline constexpr uint32_t kMainListLink = 0x67088;
inline constexpr uint32_t kCurrentPolygonLink = 0x7050C;
inline constexpr uint32_t kMirrorFlagLink = 0xAA5B0;
inline constexpr uint32_t kCameraPointerLink = 0x81E0C;
inline constexpr uint32_t kViewSlot0Link = 0x1296BC;
inline constexpr uint32_t kObjectLink = 0x7BB8C;
inline constexpr uint32_t kModelLink = 0x7BAB4;
inline constexpr uint32_t kPartIndexLink = 0x7BABC;
inline constexpr uint32_t kPartTableLink = 0x81D44;
inline constexpr uint32_t kPartRecordLink = 0x7BAC0;
inline constexpr uint32_t kShapeLink = 0x7BAC4;
inline constexpr uint32_t kVertexListLink = 0x7BACC;
inline constexpr uint32_t kViewVerticesLink = 0x68FC8;
inline constexpr uint32_t kScreenWordsLink = 0x6ED94;
inline constexpr std::array<uint32_t, 3> kCullPointLinks{0x7ADA3, 0x7AE57, 0x7B117};  // Plain, Near, Far
inline constexpr uint32_t kSideTableLink = 0xAA3A4;
inline constexpr uint32_t kFarLink = 0xCF470;
inline constexpr uint32_t kCentreXLink = 0x7AB1A;
inline constexpr uint32_t kCentreYLink = 0x81E3C;
inline constexpr uint32_t kWidthLink = 0x81E50;
inline constexpr uint32_t kHeightLink = 0x81E24;
inline constexpr uint32_t kUnprojected = 0x10001000;
inline constexpr uint32_t kMaxSlot = 44;            // the part offsets inside the model's 200 readable bytes
inline constexpr uint32_t kMaxClippedVertices = 64;  // a clipper's output polygon
inline constexpr size_t kMaxMessages = 8;
inline constexpr size_t kMaxNotes = 20;

// QV_NEAR_CHECK: "FIRST,LAST,FOLDER[,DUMP...]".
struct NearCheckConfig {
    uint64_t first = 0, last = 0;
    std::string folder;
    std::vector<uint64_t> dumps;
};
// None (the check is off) when the value is unset or FIRST, LAST or FOLDER is missing or bad.
std::optional<NearCheckConfig> parse_switch(const std::optional<std::string>& value);

enum class ClipDecision : uint8_t { Kept = 0, Clipped, ClipRejected, Back, Side, Behind };
enum class ClipPath : uint8_t { Plain = 0, Near, Far };
std::string_view decision_name(ClipDecision d);
std::string_view path_name(ClipPath p);

// Screen polygons.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
using Polygon = std::vector<Point>;
// Keeps the side where a·x + b·y + c >= 0; an edge across the line adds its crossing point.
Polygon clip_half_plane(const Polygon& poly, double a, double b, double c);
// Clipped to [0, w] x [0, h] (x >= 0, x <= w, y >= 0, y <= h); empty below 3 points at any stage.
Polygon clip_to_screen(const Polygon& poly, double w, double h);
// Shoelace; 0 for fewer than 3 points.
double signed_area(const Polygon& poly);
// 0 when either area is 0; else the smallest of the two areas and their intersection's.
double overlap_area(const Polygon& native, const Polygon& game);
// The float view polygon clipped to z <= 0 and projected.
Polygon project_near(const std::vector<std::array<double, 3>>& view, double cx, double cy);

// Bytes as UTF-8 text, each byte that does not begin a valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct Observation {
    uint32_t buffer = 0;
    uint8_t far_clipper = 0;  // 0 near clipper, 1 far clipper
};

struct NearCounters {
    std::array<uint64_t, 3> parts{};
    std::array<uint64_t, 6> decisions{};
    double native_area = 0, game_area = 0, overlap = 0;
    std::array<double, 6> native_only{}, game_only{};
    uint64_t overflow_x = 0, wrap_y = 0;
    uint64_t overflow_polys = 0;
    double overflow_game_only = 0;
    double cull_z_sum = 0, cull_z_min = 0, cull_z_max = 0;
    uint64_t cull_count = 0;
    double cull_xy_max = 0;
    uint64_t behind_eye = 0;
    double behind_eye_area = 0;
    uint64_t mispredicted = 0;
};

struct NearCheck {
    NearCheckConfig config;
    std::unordered_map<uint32_t, Observation> observations;
    uint64_t pending = 0;
    NearCounters counters;
    std::vector<std::string> messages;
    std::string dump;
    bool header_written = false;
    uint64_t skipped = 0;            // parts or polygons skipped on garbage game data
    std::vector<std::string> notes;  // the first of their reasons
};

// One clipper observation (the current polygon record and the clipper's output buffer).
void observe_clipper(NearCheck& state, guestview::ReadableRanges& ranges, uint64_t frame, uint8_t far_clipper, uint32_t buffer);
// The game has built a draw list whose address is `list` (the hooked routine's ESI).
void check_list(NearCheck& state, guestview::ReadableRanges& ranges, sink::Sink& log, uint64_t frame, uint32_t list);

}  // namespace qv::nearcheck
