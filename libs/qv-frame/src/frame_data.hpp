// What the native renderer draws for one game view: FrameData and its View, with the game
// camera and projection they are built from. The backend borrows a FrameData read-only for the
// two calls native_frame and native_draw and copies what it keeps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scene.hpp"

namespace qv::native {

// The renderer's upload unit as the backend takes it: the extracted scene's five lists.
struct NativeScene : scene::NativeScene {};

// The game camera a view is drawn from: pitch, yaw, roll in game units (2048 per turn) and the
// position in world units.
struct GameCamera {
    std::array<double, 3> angles{};
    std::array<double, 3> pos{};
    bool operator==(const GameCamera&) const = default;
};

// screen x = center x + scale x * view x / view z, the same for y.
struct Projection {
    std::array<float, 2> center{};
    std::array<float, 2> scale{};
    float near = 128.0f;
    float far = 0.0f;
    bool operator==(const Projection&) const = default;
};

struct Fog {
    std::array<uint8_t, 64> table{};
    uint32_t colour = 0;  // 0x00RRGGBB
    float w_scale = 1.0f;
    bool operator==(const Fog&) const = default;
};

struct Sky {
    bool ground = false;
    uint32_t ground_colour = 0;  // 0x00RRGGBB
    uint32_t texture = 0;
    std::array<float, 4> window{};  // s0, s1, t0, t1 in texels
    float horizon = 0.0f;           // the row where the sky quad ends, game pixels
    bool operator==(const Sky&) const = default;
};

struct View {
    std::optional<Sky> sky;
    std::array<double, 3> eye{};
    Projection projection;
    std::array<float, 9> rotation{};  // world to view; rows x (right), y (down), z (forward)
    std::array<float, 4> viewport{};  // x0, y0, x1, y1 in game pixels
    std::optional<Fog> fog;
    uint8_t mirror = 0;
    std::optional<uint32_t> clear;  // RGBA8, red in the low byte
};

// One moving-object instance: position (world), basis (model to world), a word the renderer
// does not read, reflection scroll in texels, mesh index, animation phase (negative: the clock).
struct DynInstance {
    std::array<double, 3> position{};
    std::array<std::array<float, 3>, 3> basis{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    uint32_t unused = 0;
    std::array<float, 2> scroll{};
    uint32_t mesh = 0;
    int32_t phase = -1;
};

struct InstanceTest {
    double top = 0.0;               // world height of the top of the tested object's base
    uint32_t object = 0xFFFFFFFFu;  // the tested moving object's index; 0xFFFFFFFF none
};

struct InstanceDissolve {
    uint8_t on = 0;
    uint32_t phase0 = 0;
    uint32_t flags = 0;
    uint32_t phase1 = 0;
    float t = -1.0f;
};

// Extra geometry of the synthetic test frame: a position and a mesh of its own.
struct ExtraInstance {
    std::array<double, 3> position{};
    scene::SceneMesh mesh;
};

struct FrameData {
    uint64_t stamp = 0;  // view counter * 4 + slot for a race view with a visibility pass, else 0
    std::vector<View> views;
    std::vector<uint8_t> static_fades;  // empty: every static drawn
    std::vector<DynInstance> dynamic_instances;
    std::vector<ExtraInstance> extra_instances;
    std::vector<uint8_t> static_backing;
    std::vector<uint8_t> instance_fades;
    std::vector<InstanceTest> instance_tests;
    std::vector<uint8_t> instance_order;
    std::vector<InstanceDissolve> dynamic_dissolve;
    uint32_t anim_clock = 0;
    uint32_t env_phase = 0;
};

// Backing byte bits: the pass in bits 0-1, the first and second GPU test.
inline constexpr uint8_t kBackingTest1 = 4;
inline constexpr uint8_t kBackingTest2 = 8;

// "GameCamera { angles: [0.0, 512.0, 0.0], pos: [1.0, 2.0, 3.0] }".
std::string describe(const GameCamera& camera);
// "Projection { center: [319.0, 240.0], scale: [256.0, 256.0], near: 128.0, far: 28320.0 }".
std::string describe(const Projection& projection);

}  // namespace qv::native
