// Where the world export puts a part of a world object: the rotation built from the game's
// 11-bit angles through its own sine table, the placement of one part slot the way the engine
// places it (the part's own placement, static, animated or from the object's block, then the
// object's), the class of an object by its source and name, and the text forms the reports print.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "guestview.hpp"
#include "world.hpp"

namespace qv::placement {

using Matrix = std::array<std::array<double, 3>, 3>;

// Row-vector placement: w = v·M + T.
struct PartPlacement {
    Matrix m{};
    std::array<double, 3> t{};

    std::array<double, 3> apply(double x, double y, double z) const {
        std::array<double, 3> w;
        for (int j = 0; j < 3; ++j) w[j] = x * m[0][j] + y * m[1][j] + z * m[2][j] + t[j];
        return w;
    }
};

// The rotation of three game angles (low 11 bits used) through the game's table of (sine,
// cosine) pairs scaled by 32768; a table shorter than 2048 entries reads as zeros.
Matrix rotation_from_angles(const world::GameWorld& world, uint32_t a0, uint32_t a1, uint32_t a2);

// Part slot `slot` (0..12) of an object placed in world coordinates; none when the model is
// unknown, the slot is out of range or a word of the placement is unreadable.
std::optional<PartPlacement> place_part(const world::GameWorld& world, guestview::ReadableRanges& ranges,
                                        const world::WorldObject& object, uint32_t slot);

// "world", "car", "wheel", "shadow", "smoke", "marks" or "scene other".
std::string name_class(const world::WorldObject& object);

// '0', '1', '2' per level whose slot is set, '-' otherwise.
std::string level_marks(const world::WorldModel& model, uint32_t slot);

// "Cell { row: 12, col: 40, list: 0, index: 3 }" or "Scene { entry: 7 }".
std::string source_text(const world::ObjectSource& source);

// The model of an object when its index is in range and the model is present.
const world::WorldModel* known_model(const world::GameWorld& world, const world::WorldObject& object);

}  // namespace qv::placement
