// A developer's aid for the car models the native renderer draws (QV_DYN_INFO 2 or more): the
// glass of a car (its blended polygons) and whether an opaque surface of the same car lies just
// in front of it, the polygons whose winding disagrees with their record's normal, and the dark
// flat-coloured polygons. It reads the car's parts with the world readers and changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "guestview.hpp"
#include "model_set.hpp"

namespace qv::dynamics {

struct AnalysedPolygon {
    std::array<double, 3> facing{};  // the negated record normal, turned by the part's rotation
    uint32_t slot = 0;
    uint32_t record = 0;
    std::vector<std::array<double, 3>> vertices;  // in the car's model space
    uint8_t mode = 0;                             // 6 blended (glass), 7 translucent, 2 flat
    uint16_t colour = 0;                          // RGB 5-6-5 of the record's +2
};

// One slot's level-0 part placed with the part's pose (identity when the snapshot has fewer
// parts): its polygons appended, and the winding lines.
void analyse_slot(guestview::ReadableRanges& ranges, uint32_t model_address, uint32_t slot, uint32_t part,
                  const InstanceSnapshot& snapshot, std::vector<AnalysedPolygon>& polygons,
                  std::vector<std::string>& winding);
// The whole text of a car model's analysis with the snapshot's part poses.
std::string analyse_model(const guestview::GuestView& view, const ModelInfo& model, uint32_t model_number,
                          const InstanceSnapshot& snapshot);
// The report built from analysed polygons and winding lines.
std::string analysis_report(const std::vector<AnalysedPolygon>& polygons, const std::vector<std::string>& winding);

}  // namespace qv::dynamics
