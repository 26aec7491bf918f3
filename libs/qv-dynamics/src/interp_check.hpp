// The interpolation check (QV_DYN_INTERP_CHECK): in in-between views of the main view, how the
// parts of cars are placed by the interpolation in use and by a plain per-angle interpolation,
// each against a reference that interpolates steering, camber and spin (yaw, pitch, roll), over
// the parts' own vertices; a summary is logged once the range of steps has passed. The state
// is process-wide behind its own mutex (taken alone).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "check.hpp"
#include "guestview.hpp"
#include "model_set.hpp"
#include "sink.hpp"

namespace qv::dynamics {

struct PlacementStats {
    uint64_t parts = 0, vertices = 0;
    double max = 0, sum_squares = 0, axle_max = 0;
};

struct InterpCheckState {
    std::unordered_map<uint32_t, std::vector<std::array<double, 3>>> vertices;  // by guest part address
    // [0] steps on one branch, [1] steps across the two branches; each drawn, then earlier.
    std::array<std::array<PlacementStats, 2>, 2> groups{};
    uint64_t parts_at_one = 0;
    double max_at_one = 0;
    std::string worst;
    double worst_drawn = 0;
    bool reported = false;
};

struct InterpCheck {
    std::mutex mutex;
    InterpCheckState state;
};

// One interpolated car candidate of the main view: previous and current snapshots, the drawn
// (interpolated) one, t, and the current step.
void interp_check_car(InterpCheck& check, const FrameRange& range, const guestview::GuestView& view,
                      const ModelInfo& model, uint32_t model_number, const InstanceSnapshot& previous,
                      const InstanceSnapshot& current, const InstanceSnapshot& drawn, double t, uint64_t step,
                      const RollRates& roll_rates, sink::Sink& log);

}  // namespace qv::dynamics
