// The polygon check (QV_POLY_CHECK): observers on the game's polygon set-up routines predict,
// from the polygon record and the game's transformed vertices, what the set-up will hand to
// Glide (screen position, 1/w, s/w and t/w, flat colour, the render state), and every triangle
// the game then draws is compared with that prediction. The game's sky quad and ground quad are
// predicted and compared the same way. Counters per draw-routine kind go to a periodic summary
// in the log, with the first mismatch of each kind and, for one chosen frame, a detailed sample.
//
// Portable: the game is read through guestview::ReadableRanges (every pointer and index taken
// from game data is range- and readability-checked; garbage is counted, never followed), and
// the Glide state comes in as a plain `GlideView`. The hooks that call these observers live in
// the runtime glue.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/render_state.hpp"
#include "guestview.hpp"
#include "sink.hpp"

namespace qv::polycheck {

// Link addresses of what the observers read.
namespace link {
inline constexpr uint32_t kScreenWords = 0x6ED94;
inline constexpr uint32_t kViewVertices = 0x68FC8;
inline constexpr uint32_t kModelVertexPointer = 0x7BACC;
inline constexpr uint32_t kTexCoordPointer = 0x7BAD4;
inline constexpr uint32_t kMaterialBase = 0x14739C;
inline constexpr uint32_t kColumnTablePointer = 0xAA6C4;
inline constexpr uint32_t kColumnBase = 0xAA6B8;
inline constexpr uint32_t kRowTable = 0xAC6CC;
inline constexpr uint32_t kRowBase = 0xAA6BC;
inline constexpr uint32_t kOowConstant = 0x122314;
inline constexpr uint32_t kTextureRecords = 0x1479D4;
inline constexpr uint32_t kTints = 0x173FA4;
inline constexpr uint32_t kFogSwitch = 0x12373C;
inline constexpr uint32_t kAnimationWord = 0x7BB94;
inline constexpr uint32_t kEnvAnimationWord = 0x7BB98;
inline constexpr uint32_t kEnvLibrary = 0xAA6A8;
inline constexpr uint32_t kObjectWord = 0x7BB8C;
inline constexpr uint32_t kNormalListPointer = 0x7BAD0;
inline constexpr uint32_t kCameraPointer = 0x7BAC0;
inline constexpr uint32_t kCameraScale = 0xBB7E4;
inline constexpr uint32_t kReflection = 0xBB6A0;
inline constexpr uint32_t kCameraMatrix = 0x7A9C4;
inline constexpr uint32_t kBackfaceSwitch = 0xAA6B4;
inline constexpr uint32_t kMirrorWord = 0xAA5B0;
inline constexpr uint32_t kDrawKind = 0xAA5C8;
inline constexpr uint32_t kFirstVertex = 0x1738A8;
inline constexpr uint32_t kSecondVertexPointer = 0x173E48;
inline constexpr uint32_t kTmuStarts = 0x171814;
inline constexpr uint32_t kClipBound32 = 0xCA821;
inline constexpr uint32_t kClipBound16 = 0xCA82A;
// Sky and ground.
inline constexpr uint32_t kSkySwitch = 0x123740;
inline constexpr uint32_t kViewCameraPointer = 0x81E0C;
inline constexpr uint32_t kPitch = 0x798AC;
inline constexpr uint32_t kHorizon = 0x81E3C;
inline constexpr uint32_t kScreenRows = 0x81E24;
inline constexpr uint32_t kSkyRightDisplacement = 0xCB973;
inline constexpr uint32_t kGroundColour = 0x81E1C;
inline constexpr uint32_t kQuadVertices = 0x173E4C;
inline constexpr uint32_t kSkyTexInfo = 0x173FD4;
inline constexpr uint32_t kSkyTmuStart = 0x173F80;
}  // namespace link

// Hook sites: the seven textured set-up routines with their kinds, the flat set-up, the eight
// clipped set-ups, the triangle, the sky and the two quads.
struct SetupSite {
    uint32_t link;
    uint8_t kind;
};
inline constexpr std::array<SetupSite, 7> kSetupSites{{{0xCA670, 0}, {0xD5F30, 1}, {0xCE9F0, 3}, {0xD25C0, 4},
                                                       {0xD567C, 5}, {0xCE190, 6}, {0xD2E20, 7}}};
inline constexpr uint32_t kFlatSetupSite = 0xD02D2;
inline constexpr std::array<uint32_t, 8> kClippedSites{0xCA4A0, 0xD5D60, 0xD01CA, 0xCE820,
                                                       0xD23F0, 0xD54BC, 0xCDFC0, 0xD2C50};
inline constexpr uint32_t kTriangleSite = 0xCC6DF;
inline constexpr uint32_t kSkySite = 0x7B218;
inline constexpr uint32_t kSkyDrawnSite = 0xCB9B3;
inline constexpr uint32_t kGroundDrawnSite = 0xCBA4D;

inline constexpr size_t kHistogramKeys = 64;
inline constexpr uint32_t kSamplesPerKind = 3;
inline constexpr size_t kGlideVertexBytes = 60;

// The switch values: an optional "+" then decimal digits making a u64; anything else is absent.
std::optional<uint64_t> parse_switch(std::optional<std::string_view> text);

// Shortest exact decimal without exponent ("1", "0.5", "NaN", "inf").
std::string plain(double v);
std::string plain(float v);

// The predicted Glide state.
struct PState {
    std::array<uint32_t, 5> color_combine{};
    std::array<uint32_t, 5> alpha_combine{};
    std::array<uint32_t, 4> blend{};
    uint8_t chromakey = 0;
    std::optional<uint32_t> chromakey_value;
    std::optional<std::pair<uint32_t, uint32_t>> clamp;
    std::optional<uint32_t> constant;
    std::optional<uint32_t> tex_entry;
    uint32_t fog = 0;
};
std::string describe(const PState& s);

// What predict_state needs of the texture record and the game's switches.
struct StateInputs {
    uint8_t kind = 0;
    uint32_t texture_record = 0;   // X
    uint32_t chroma_key = 0;       // the word at X+0x14
    uint32_t record_34h = 0;       // the word at X+0x34
    uint32_t tint = 0;             // T
    uint32_t tint_colour = 0;      // the tint table's entry (T >> 17) & 3
    bool fog_on = false;
};
PState predict_state(const StateInputs& in);

// A bounded histogram: at most 64 distinct keys; a new key past them is not counted.
struct Histogram {
    std::map<uint32_t, uint64_t> counts;
    void add(uint32_t key);
    std::string text() const;  // "0x3:2 0x4:7"
};

inline constexpr std::array<std::string_view, 11> kStateNames{
    "color_combine", "alpha_combine", "blend", "chromakey", "chromakey_value", "clamp",
    "constant", "texture", "palette", "filter", "fog"};

struct ModeStats {
    uint64_t polygons = 0, clipped_2d = 0, tinted = 0;
    uint64_t triangles = 0, unpredicted = 0, fan_checked = 0, out_of_order = 0;
    uint64_t found_by_position = 0, differing = 0, new_vertices = 0;
    uint64_t st_mismatches = 0, oow_mismatches = 0, colour_mismatches = 0;
    double max_st_error = 0;
    std::array<uint64_t, 11> state{};
    uint64_t reflection_checked = 0, reflection_bad = 0, offsets_bad = 0;
    std::array<uint64_t, 4> winding{};  // < -20, -20..-1, 0, > 0
    uint64_t closed = 0, not_closed = 0;
    uint64_t normal_zero = 0, normal_along = 0, normal_opposite = 0, normal_other = 0;
    uint64_t h_equal = 0, h_within1 = 0, h_other = 0;
    std::array<uint64_t, 5> h_candidates{};
    uint64_t backface_on = 0;
    uint64_t view_positive = 0, view_negative = 0, view_zero = 0;
    Histogram vertex_counts, material_types, record0, record2, formats, texture34;
    std::optional<std::string> h_example, first_mismatch;
};

struct PredictedVertex {
    float x = 0, y = 0, oow = 0, sow = 0, tow = 0;
    int16_t u = 0, v = 0;
};

struct PolyPrediction {
    bool flat = false;
    uint8_t kind = 0;
    bool clipped = false;
    bool sampled = false;
    uint32_t record = 0, material = 0, material_type = 0, texture = 0;
    PState state;
    std::array<float, 3> colour{};
    std::vector<PredictedVertex> vertices;
};

struct SkyPrediction {
    std::array<PredictedVertex, 4> vertices{};
};
struct GroundPrediction {
    float y = 0;
    uint32_t colour = 0;
};

// The host addresses of the link addresses above, resolved once.
struct Locations {
    std::unordered_map<uint32_t, uint32_t> host;
    uint32_t at(uint32_t link_address) const { return host.at(link_address); }
};
// Fails with "link address {:#x} is outside the image" for the first unmapped one.
std::expected<Locations, std::string> resolve(const guestview::GuestView& view);

struct PolyCheck {
    std::optional<uint64_t> sample;
    uint64_t last_frame = 0;
    bool seen_any = false;
    uint64_t frames_seen = 0;
    uint64_t period = 1;
    std::unordered_map<uint32_t, double> part_cache;  // vertex array -> 2 x largest |P|
    std::optional<PolyPrediction> pending;
    uint32_t triangle_counter = 0;
    std::optional<SkyPrediction> sky;
    std::optional<GroundPrediction> ground;
    uint64_t sky_quads = 0, sky_mismatches = 0, ground_quads = 0, ground_mismatches = 0;
    std::optional<std::string> first_sky_mismatch;
    uint64_t near_clipped = 0;
    uint64_t bad_game_data = 0;  // indices or pointers of game data that point at nothing usable
    std::array<uint32_t, 8> sampled{};
    std::array<ModeStats, 8> modes{};
    Locations where;
};

// A fresh state (switch values given) over resolved locations.
PolyCheck make_check(uint64_t period, std::optional<uint64_t> sample, Locations where);

// The Glide state at one moment, as the triangle and quad observers compare it.
struct GlideView {
    glide::RenderState state{};
    std::span<const uint32_t> palette;  // 256 words, or empty
};

// Everything an observer works with.
struct Context {
    PolyCheck& check;
    guestview::ReadableRanges& ranges;
    sink::Sink& log;
    uint64_t frame = 0;
};

void check_summary(Context& c);
void sample_observer(Context& c, uint8_t kind, uint32_t record);
void clipped_observer(Context& c);
void triangle_observer(Context& c, const GlideView& glide);
void sky_observer(Context& c);
void sky_drawn_observer(Context& c, const GlideView& glide);
void ground_observer(Context& c, const GlideView& glide);

// The game's 2D clip test over packed screen words (column in the high half, row in the low).
bool clipped_2d(std::span<const uint32_t> packed, int16_t row_bound, int32_t packed_bound);
// The set-up winding of three packed screen words, in 64 bits.
int64_t setup_winding(uint32_t p0, uint32_t p1, uint32_t p2);
// float-to-int as the game's x87 store does it: nearest, ties to even; NaN and out of range
// give the integer indefinite (INT32_MIN).
int32_t round_to_i32(double v);
// Truncating, saturating conversion with NaN giving 0.
int32_t truncate_to_i32(float v);
// The tolerance of the triangle comparison.
bool nearly_equal(float a, float b);

}  // namespace qv::polycheck
