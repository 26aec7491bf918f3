// A test world for the chase camera: a corridor along z with two side walls, a floor, a roof and
// a back wall, each a static of its own, all facing into the corridor.
#pragma once

#include <array>
#include <vector>

#include "collision.hpp"
#include "frame_data.hpp"
#include "scene.hpp"

namespace qv::camera::fixture {

// A level view from eye along +z with a 640x480 viewport and a 90-degree field.
inline native::View view_at(std::array<double, 3> eye) {
    native::View v;
    v.eye = eye;
    v.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    v.viewport = {0, 0, 640, 480};
    v.projection.center = {320, 240};
    v.projection.scale = {320, 320};
    return v;
}

using P = std::array<float, 3>;

// Adds a static of one quad (a, b, c, d in order; the front side is where (b - a) x (c - a)
// points) with an opaque world material.
inline uint32_t add_quad(scene::ExtractedScene& s, P a, P b, P c, P d, float radius = 1000.0f) {
    if (s.scene.materials.empty()) s.scene.materials.push_back({});
    scene::SceneMesh mesh;
    for (const auto& p : {a, b, c, d}) mesh.vertices.push_back({.position = p});
    mesh.indices = {0, 1, 2, 0, 2, 3};
    mesh.ranges.push_back({0, 6, 0});
    s.scene.meshes.push_back(mesh);
    s.scene.statics.push_back({.mesh = static_cast<uint32_t>(s.scene.meshes.size() - 1)});
    s.static_metas.push_back({.radius = radius});
    return static_cast<uint32_t>(s.scene.statics.size() - 1);
}

// Side walls at x = +-300, floor at y = 0, roof at y = 600, from z = -2000 to 2000, and a back
// wall across the corridor at z = back facing +z.
inline scene::ExtractedScene corridor(float back = -820.0f) {
    scene::ExtractedScene s;
    add_quad(s, {-300, 0, -2000}, {-300, 600, -2000}, {-300, 600, 2000}, {-300, 0, 2000});  // left, faces +x
    add_quad(s, {300, 0, -2000}, {300, 0, 2000}, {300, 600, 2000}, {300, 600, -2000});      // right, faces -x
    add_quad(s, {-300, 0, -2000}, {-300, 0, 2000}, {300, 0, 2000}, {300, 0, -2000});        // floor, faces +y
    add_quad(s, {-300, 600, -2000}, {300, 600, -2000}, {300, 600, 2000}, {-300, 600, 2000});  // roof, faces -y
    add_quad(s, {-300, 0, back}, {300, 0, back}, {300, 600, back}, {-300, 600, back});      // back, faces +z
    return s;
}

// The car model's box and a car mesh giving it.
inline constexpr uint32_t kCarModel = 0x4000;
inline CarBox car_box() { return {{-80, 0, -190}, {80, 96, 190}}; }

}  // namespace qv::camera::fixture
