// Shared views of a static: the family of its model's name, and its faces in world space.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scene.hpp"

namespace qv::objects {

struct ObjectFace {
    uint32_t material = 0;
    std::array<std::array<double, 3>, 3> corners{};
};

// "a", one of c d m r x, digits, "s": ("terrain", true). Otherwise: drop a leading "a", then
// everything before the first ASCII letter, then trailing digits; with no letter the whole name.
std::pair<std::string, bool> name_family(std::string_view name);

// The static's triangles, draw range by draw range, each corner placed as transform_point does.
std::vector<ObjectFace> transform_faces(const scene::NativeScene& scene, const scene::SceneStatic& s);

}  // namespace qv::objects
