/*
 * Builds the debug text of a game camera and a projection as named records, fields in a fixed
 * order, through debugfmt.
 */
#include "frame_data.hpp"

#include "debugfmt.hpp"

namespace qv::native {

std::string describe(const GameCamera& camera) {
    // The field order here is the order in which the fields appear in the text.
    const std::pair<std::string_view, std::string> fields[] = {{"angles", debugfmt::form(camera.angles)},
                                                               {"pos", debugfmt::form(camera.pos)}};
    return debugfmt::record("GameCamera", fields);
}

std::string describe(const Projection& p) {
    const std::pair<std::string_view, std::string> fields[] = {{"center", debugfmt::form(p.center)},
                                                               {"scale", debugfmt::form(p.scale)},
                                                               {"near", debugfmt::form(p.near)},
                                                               {"far", debugfmt::form(p.far)}};
    return debugfmt::record("Projection", fields);
}

}  // namespace qv::native
