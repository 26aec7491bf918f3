// The synthetic test scene: a world built in memory from fixed rules (terrain tiles, boxes,
// trees, glass panels, lights, mirror balls, animated signs, road markings and fence posts around
// an elliptic camera path, 140 moving objects) far from the coordinate origin, with the meshes
// and 22 textures it is made of. It exercises every feature the native renderer draws and is the
// same scene on every run and every build.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "frame_data.hpp"

namespace qv::test_scene {

inline constexpr double kOriginX = 3000000.0, kOriginZ = -2000000.0;

// Features left out of the scene and its animation (true: left out).
struct TestFeatures {
    bool fade = false, anim = false, reflect = false, sky = false, multiply = false;
    bool operator==(const TestFeatures&) const = default;
};

// A moving object: position relative to the scene origin (y the terrain height below it), phase
// offset and spin rate (radians, radians per second), sizes, mesh and kind (0 spinning object,
// 1 floating mirror ball).
struct TestObject {
    double x = 0, y = 0, z = 0, phase = 0, spin = 0;
    float sx = 0, sy = 0, sz = 0;
    uint32_t mesh = 0;
    uint8_t kind = 0;
};

struct TestScene {
    native::NativeScene scene;
    std::vector<TestObject> objects;
    std::vector<uint8_t> fade_kinds;  // 0 always, 1 blinking, 2 distance fade, 3 always
    std::vector<std::array<double, 3>> positions;  // each static's absolute origin
    std::array<uint32_t, 3> ball_meshes{};
    TestFeatures features;
};

// sin and cos of the scene's generators and animation: the same bits on every platform (the C
// library's functions differ between the 32-bit and the 64-bit builds), within an ulp or two.
double stable_sin(double x);
double stable_cos(double x);
inline float stable_sin(float x) { return float(stable_sin(double(x))); }
inline float stable_cos(float x) { return float(stable_cos(double(x))); }

// The terrain height at (x, z) relative to the scene origin.
double terrain_height(double x, double z);
// Distance of (x, z) from the camera path, an ellipse of radii 20000 and 16000.
double path_distance(double x, double z);

// One comma-separated item of the lowercased list, trimmed of white space, equals the name.
bool feature_listed(std::string_view list, std::string_view name);
// The features of QV_NATIVE_TEST_OFF's value (absent: nothing left out).
TestFeatures parse_features(const char* value);
TestScene features_from_env();
TestScene build(const TestFeatures& features);

// The mesh generators (one group each, over all indices); colours as 0xBBGGRR or RGBA8 words
// with red in the low byte.
scene::SceneMesh cube_mesh(uint32_t material, uint32_t colour);
scene::SceneMesh card_mesh(uint32_t material, float height, uint32_t colour);
scene::SceneMesh sphere_mesh(uint32_t material, uint32_t segments, bool inward);
// The I8 cloud bytes of texel indices first to end - 1 (256 texels a row).
std::vector<uint8_t> cloud_texels(uint32_t first, uint32_t end);
// RGB565 texels (little-endian) with each channel scaled and clamped.
std::vector<uint8_t> tint_texels(std::span<const uint8_t> texels, float fr, float fg, float fb);
// The scene's 22 textures in order.
std::vector<scene::TextureEntry> textures();

}  // namespace qv::test_scene
