// The transforms check: at the game's per-part model drawing (link 0x78E58) it rebuilds the
// part's model-to-view transform twice from the game's raw data: as a bit-exact copy of the
// game's 2.14 fixed-point arithmetic (the replica, compared with the game's stored matrix, view
// vertices and screen words) and in double precision (the float view, measured against the
// game's integer results). Statistics per label and frame, the report file's rows and the sine
// table check are in transforms_report.hpp.
//
// Every value taken from game data (angles, model numbers, part indices, table indices) is
// checked against its table and read through guarded reads: garbage counts as a skipped call
// with a note, never a fault.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guestview.hpp"
#include "sink.hpp"
#include "transforms.hpp"
#include "transforms_report.hpp"

namespace qv::transforms {

// Twelve words: a 3x3 rotation row by row in 2.14 fixed point, then a translation. Applied to a
// row vector: p' = p·R / 16384 + t.
using FixedMatrix = std::array<int32_t, 12>;
// The game's (sine, cosine) pairs scaled by 32768, 2048 of them.
using SineTable = std::vector<std::pair<int16_t, int16_t>>;

// Link addresses the check reads.
inline constexpr uint32_t kHookLink = 0x78E58;
inline constexpr uint32_t kMirrorFlagLink = 0xAA5B0;
inline constexpr uint32_t kSineTableLink = 0xC48E0;
inline constexpr uint32_t kCameraPointerLink = 0x81E0C;
inline constexpr uint32_t kModelLink = 0x7BAB4;
inline constexpr uint32_t kObjectLink = 0x7BB8C;
inline constexpr uint32_t kModelTableLink = 0x147390;
inline constexpr uint32_t kClockLink = 0x1473A0;
inline constexpr uint32_t kAnimOffsetLink = 0x7BB88;
inline constexpr uint32_t kPartRecordLink = 0x7BAC0;
inline constexpr uint32_t kPartArrayLink = 0x7BB9C;
inline constexpr uint32_t kVertexListLink = 0x7BACC;
inline constexpr uint32_t kViewVerticesLink = 0x68FC8;
inline constexpr uint32_t kScreenWordsLink = 0x6ED94;
inline constexpr uint32_t kCentreXMainLink = 0x7AB1A;
inline constexpr uint32_t kCentreXMirrorLink = 0x7AC1E;
inline constexpr uint32_t kCentreYLink = 0x81E3C;
inline constexpr uint32_t kWidthLink = 0x81E50;
inline constexpr uint32_t kHeightLink = 0x81E24;
inline constexpr uint32_t kXTablePointerLink = 0xAA6C4;
inline constexpr uint32_t kYTableLink = 0xAC6CC;
inline constexpr uint32_t kXOffsetLink = 0xAA6B8;
inline constexpr uint32_t kYOffsetLink = 0xAA6BC;
inline constexpr uint32_t kFarLink = 0xCF470;
inline constexpr uint32_t kObjectListLink = 0x12F860;
inline constexpr uint32_t kViewSlotsLink = 0x1296BC;

inline constexpr uint32_t kUnprojected = 0x10001000;
inline constexpr uint32_t kPartRecordSize = 500;
inline constexpr uint32_t kMaxPartIndex = 64;      // part records of one model the check accepts
inline constexpr uint32_t kMaxModelNumber = 65536;  // model numbers the check looks up
inline constexpr size_t kMaxDescribed = 400;
inline constexpr size_t kMaxNotes = 20;

// The game's rotation of three angles through its sine table; none when an angle lies outside
// the table.
std::optional<FixedMatrix> fixed_rotation(const SineTable& table, uint32_t a0, uint32_t a1, uint32_t a2);
// B then A, with the game's wrapping 32-bit products and arithmetic shifts.
FixedMatrix fixed_compose(const FixedMatrix& a, const FixedMatrix& b);
// True when one of the composition's twelve sums of three products, taken exactly, does not
// fit in 32 bits.
bool fixed_product_overflows(const FixedMatrix& a, const FixedMatrix& b);

// The model-to-world rotation of three angles in double precision (column-vector convention:
// the transpose of the rotation of view_from_angles).
Affine float_rotation(double a0, double a1, double a2);
// Object rotation and absolute position, composed after the part transform.
Affine model_affine(const std::array<double, 3>& position, const std::array<double, 3>& angles, const Affine& part);

// "world", "car", "wheel object", "shadow", "smoke", "marks" or "other scene".
std::string kind_of_scene(std::string_view scene);

// The replica's view vertex: rounded (ties to even, saturated, NaN 0) and unrounded.
struct ReplicaVertex {
    std::array<int32_t, 3> rounded{};
    std::array<double, 3> single{};
};
ReplicaVertex replica_view_vertex(const FixedMatrix& c, int16_t x, int16_t y, int16_t z, bool mirror);
// The replica's screen word of a view vertex (0x10001000 when not projected).
uint32_t replica_screen_word(int32_t x, int32_t y, int32_t z, int32_t centre_x16, int32_t centre_y, bool mirror);

// QV_TRANSFORMS_CHECK's value "FIRST[,LAST[,CSV]]".
struct CheckSwitch {
    uint64_t first = 0, last = 0;
    std::string csv;
};
// Unset: none (the check is off). A bad FIRST: the error text.
std::optional<std::expected<CheckSwitch, std::string>> parse_switch(const std::optional<std::string>& value);
// A switch value split at commas, each field trimmed of white space.
std::vector<std::string_view> switch_fields(std::string_view value);
// An unsigned 64-bit decimal number with an optional leading plus sign.
std::optional<uint64_t> parse_u64(std::string_view field);

// The check's state (one per installation).
struct TransformsCheck {
    std::set<std::pair<uint32_t, uint32_t>> described;
    std::array<uint64_t, 2> camera_frame{};
    uint64_t first = 0, last = 0;
    uint64_t current = 0;
    std::map<std::string, TransformStats> frame;
    std::map<std::string, TransformStats> totals;
    std::optional<ReportFile> report;
    uint8_t finished = 0;
    uint8_t sine_done = 0;
    SineTable sine;               // read once
    uint64_t skipped = 0;         // calls skipped on unreadable or out-of-range game data
    std::vector<std::string> notes;  // the first of their reasons
};

// A fresh state for the switch; the report file is created and its header written (a failed
// header write is ignored). Error: the system's text when the file cannot be created.
std::expected<TransformsCheck, std::string> start(const CheckSwitch& config);

// One call of the hook in game frame `frame`.
void check_call(TransformsCheck& state, guestview::ReadableRanges& ranges, sink::Sink& log, uint64_t frame);

// The frame's report (statistics lines, totals) and a flush of the report file.
void report_frame(TransformsCheck& state, sink::Sink& log);
// The final report after the frame report; flushes the report file.
void final_report(TransformsCheck& state, sink::Sink& log);

}  // namespace qv::transforms
