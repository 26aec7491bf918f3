// The world export's verification: for every part the engine transforms while it draws (an
// observer at its per-part transform), the export's placement of each vertex is carried into
// view space with the engine's camera and compared with the engine's own 32-bit view-space
// vertex. Totals accumulate per class, per view-distance decade and per object; `verify.txt`
// reports them. Vertices the engine itself misplaced by a multiple of 2^18 (its overflow) are
// told apart from true placement errors.
//
// Everything the engine hands over is guest data: indices are turned into addresses from the
// table's own base and every read is guarded, so garbage gives a note, never a failure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guestview.hpp"
#include "placement.hpp"
#include "world.hpp"

namespace qv::verify {

// Link addresses of the engine's per-part state.
inline constexpr uint32_t kHookLink = 0x78E58;
inline constexpr uint32_t kSkipFlagLink = 0xAA5B0;     // bit 0: the part is not recorded
inline constexpr uint32_t kObjectLink = 0x7BB8C;       // the current object record (bit 30 a flag)
inline constexpr uint32_t kModelDataLink = 0x7BAB4;
inline constexpr uint32_t kPartIndexLink = 0x7BABC;    // index into the part-number table
inline constexpr uint32_t kPartWordLink = 0x7BAC4;
inline constexpr uint32_t kVertexListLink = 0x7BACC;
inline constexpr uint32_t kPartTableLink = 0x81D44;    // u16 part numbers, 4 bytes apart
inline constexpr uint32_t kCameraPointerLink = 0x81E0C;
inline constexpr uint32_t kEyeLink = 0x82454;
inline constexpr uint32_t kViewVerticesLink = 0x68FC8;  // three i32 per transformed vertex
inline constexpr uint32_t kCameraMatrixOffset = 72;

inline constexpr size_t kMaxNotes = 400;
inline constexpr uint32_t kMaxUnknownNotes = 20;

// What the engine works on at the hook.
struct EngineState {
    uint32_t object = 0;
    uint32_t model_data = 0;
    uint32_t part_word = 0;
    uint32_t vertex_list = 0;
    uint32_t part = 0;
    placement::Matrix camera{};
    std::array<double, 3> eye{};
};

struct ClassTotals {
    uint32_t parts = 0;
    uint64_t vertices = 0;
    double max_error = 0, max_relative = 0;
};

struct DecadeTotals {
    uint64_t vertices = 0;
    double max_error = 0;
};

struct VerifyState {
    uint64_t vertices = 0;
    double max_error = 0, max_relative = 0;
    uint64_t misplaced = 0;
    double nearest_misplaced = 1.7976931348623157e308;
    std::map<uint32_t, world::WorldObject> objects;
    uint32_t parts = 0, unknown_parts = 0;
    std::map<std::string, ClassTotals> classes;
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    uint32_t objects_in_cells = 0;
    std::map<uint32_t, DecadeTotals> decades;
    // Per object: field -> (export value, current value).
    std::map<uint32_t, std::map<std::string, std::pair<std::string, std::string>>> differences;
    std::vector<std::string> notes;
};

// A fresh state for the objects an export read.
VerifyState start(const std::vector<world::WorldObject>& objects);

// Reads the engine's state: none (and a note) when an engine value points at nothing readable.
std::optional<EngineState> read_engine(VerifyState& state, guestview::ReadableRanges& ranges);

// One call of the hook: skipped while the engine's skip flag is set; otherwise the engine's
// part is compared (or counted as a part of an unknown instance).
void on_part(VerifyState& state, const world::GameWorld* exported, guestview::ReadableRanges& ranges);

void compare_part(VerifyState& state, const world::GameWorld& exported, guestview::ReadableRanges& ranges,
                  const world::WorldObject& snapshot, const EngineState& engine);

// The text of verify.txt.
std::string report(const VerifyState& state);

}  // namespace qv::verify
