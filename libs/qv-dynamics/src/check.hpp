// The dynamics check (QV_DYN_CHECK): at the game's own placement of each part of each scene
// instance, the part the dynamic pass placed for the same instance and slot is found, the levels
// of detail compared, and the part's vertices transformed natively and compared with the game's
// transformed vertices. Also the reflection-accumulator comparison the pass feeds. The state is
// process-wide behind one mutex (lock order: taken alone; nothing else is locked while held).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guestview.hpp"
#include "model_set.hpp"
#include "sink.hpp"

namespace qv::dynamics {

// Link addresses read at the check's hook.
inline constexpr uint32_t kLinkCurrentInstance = 0x7BB8C;
inline constexpr uint32_t kLinkMirrorView = 0xAA5B0;
inline constexpr uint32_t kLinkPartIndexTable = 0x81D44;
inline constexpr uint32_t kLinkPartEntry = 0x7BABC;
inline constexpr uint32_t kLinkPartData = 0x7BAC4;
inline constexpr uint32_t kLinkPartVertices = 0x7BACC;
inline constexpr uint32_t kLinkTransformed = 0x68FC8;
inline constexpr uint32_t kLinkCamera = 0x81E0C;
inline constexpr uint32_t kLinkThreshold1 = 0x81E60;
inline constexpr uint32_t kLinkThreshold2 = 0x81E64;
// The engine's transformed-vertex array: 12-byte records up to the game's material-type table
// (link 0x798E0), the next table of the image; a vertex number beyond it is never read.
inline constexpr uint32_t kTransformedCapacity = (0x798E0 - kLinkTransformed) / 12;

// Game frames FIRST..LAST of QV_DYN_CHECK and QV_DYN_INTERP_CHECK.
struct FrameRange {
    uint64_t first = 1500;
    uint64_t last = std::numeric_limits<uint64_t>::max();
    bool contains(uint64_t f) const { return f >= first && f <= last; }
};

struct DynCheckState {
    std::array<uint64_t, 4> divergences{};  // <0.01, <1, <10, more
    std::array<uint64_t, 5> kind_parts{};
    std::array<double, 5> kind_max{};
    uint64_t parts = 0, vertices = 0;
    double max = 0, sum_squares = 0;
    uint64_t same_level = 0, other_level = 0, not_placed = 0;
    uint64_t reflect_compared = 0;
    double reflect_max = 0;
    uint64_t offsets_differing = 0;
    std::vector<std::string> reflect_messages;  // at most 10
    uint64_t near_vertices = 0;
    double near_max = 0;
    std::string worst, worst_near;
    std::vector<std::string> samples;  // at most 10
    bool reported = false;
};

struct DynCheck {
    std::mutex mutex;
    std::optional<DynCheckState> state;  // absent until reset
    void reset() {
        std::lock_guard lock(mutex);
        state.emplace();
    }
};

// What the hook reads of the runtime besides game memory.
struct CheckCall {
    FrameRange range;      // QV_DYN_CHECK is set
    uint64_t frame = 0;    // the game frame number
    bool in_between = false;
};

// The work of the hook "dynamics check: after transform".
void check_after_transform(DynCheck& check, const ModelSet* set, const guestview::GuestView& view, const CheckCall& call,
                           sink::Sink& log);
// The report lines at INFO.
void check_report(const DynCheckState& state, uint64_t frame, sink::Sink& log);
// Distance from the point to the slot's centre placed by the transform; 0 without a slot.
double point_distance(const ModelSlot* slot, const transforms::Affine& transform, const std::array<double, 3>& point);

}  // namespace qv::dynamics
