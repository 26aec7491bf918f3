// Water surfaces: the statics of the "lag" name family, and the flat statics that stand in the
// water (reflection cards reaching deep under it, flat objects whose lowest point is under it).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "objects.hpp"
#include "scene.hpp"

namespace qv::water {

enum class Shown : uint8_t { ReflectionCard = 0, StandingObject = 1 };

struct ShownOnWater {
    double height = 0;
    uint32_t static_index = 0;
    Shown kind = Shown::ReflectionCard;
};

struct WaterAnalysis {
    std::vector<uint32_t> water_statics;
    std::vector<ShownOnWater> shown;
};

// cos(10 degrees): faces whose normals are nearer than this to parallel are one plane direction.
inline constexpr double kFlatCosine = 0.984807753012208;

std::optional<std::array<double, 3>> face_normal(const objects::ObjectFace& face);
// The largest height over the points inside any triangle; none when no point is inside one.
std::optional<double> interpolate_heights(const std::vector<std::array<double, 3>>& points,
                                          const std::vector<objects::ObjectFace>& triangles);
WaterAnalysis analyse(const scene::NativeScene& scene, const std::vector<std::string>& names);

}  // namespace qv::water
