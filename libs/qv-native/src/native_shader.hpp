// The C++ side of native.hlsl: its constant buffers, structured-buffer elements and vertex
// records, one type per GPU layout with its offsets checked (these are the types the renderer
// fills and uploads), and reference functions of its arithmetic (the placement of a vertex, the
// depth path, fades and dither, fog, reflection texgen, animation frames, dissolve blend) that
// tests use to predict pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::shader {

inline constexpr uint32_t V_MIRROR = 1, V_FADES = 2, V_BACKING = 4, V_DYN_FADES = 8;
inline constexpr uint32_t F_TEXTURED = 1, F_KEYED = 2, F_REFLECT = 4, F_SKY = 8, F_REPLACE = 16, F_ANIM = 32,
                          F_ANIM_ENV = 64, F_STAND = 128, F_NOFOG = 256;
inline constexpr uint32_t STATIC_BIT = 0x80000000u;
inline constexpr float GAME_EYE = 128.0f;
inline constexpr float kDepthScale = 1.0f / 256.0f;

using float4 = std::array<float, 4>;
using uint4 = std::array<uint32_t, 4>;

struct ViewCb {
    float4 rot0, rot1, rot2;
    float4 offset;  // xyz frame origin - eye, w depth scale
    float4 proj;
    float4 clip;  // near, far, fog on, fog w per unit
    float4 fog_color;
    std::array<float4, 16> fog_table;
    uint4 misc;  // clock, environment phase, view flags, static fade count
};
static_assert(sizeof(ViewCb) == 384);
static_assert(offsetof(ViewCb, offset) == 48 && offsetof(ViewCb, proj) == 64 && offsetof(ViewCb, clip) == 80);
static_assert(offsetof(ViewCb, fog_color) == 96 && offsetof(ViewCb, fog_table) == 112 && offsetof(ViewCb, misc) == 368);

struct ScreenCb {
    float4 rect, st, color;
    uint4 smode;
};
static_assert(sizeof(ScreenCb) == 64 && offsetof(ScreenCb, st) == 16 && offsetof(ScreenCb, smode) == 48);

struct DrawCb {
    float4 draw;
};
static_assert(sizeof(DrawCb) == 16);

struct TestCb {
    uint4 test;
};
static_assert(sizeof(TestCb) == 16);

// One transform slot (80 bytes): the rows of the model-to-frame matrix (xyz the basis row, w
// the translation). extra: x, y the reflection scroll (f32 bits), z the animation phase (i32),
// w fade in bits 0-7 and tested object + 1 in bits 8-31. dissolve: x, y the earlier and later
// phase (i32), z t (f32 bits), w the dissolve bits.
struct Xform {
    float4 r0{}, r1{}, r2{};
    uint4 extra{};
    uint4 dissolve{};
    bool operator==(const Xform&) const = default;
};
static_assert(sizeof(Xform) == 80 && offsetof(Xform, r1) == 16 && offsetof(Xform, r2) == 32 &&
              offsetof(Xform, extra) == 48 && offsetof(Xform, dissolve) == 64);

// One material (48 bytes).
struct Mat {
    uint32_t flags = 0;
    uint32_t slice = 0;
    float pull = 0;
    uint32_t anim_first = 0;
    uint32_t anim_count = 0;
    float stand = 0;
    std::array<uint32_t, 2> pad{};
    float4 env{};
    bool operator==(const Mat&) const = default;
};
static_assert(sizeof(Mat) == 48 && offsetof(Mat, slice) == 4 && offsetof(Mat, pull) == 8 &&
              offsetof(Mat, anim_first) == 12 && offsetof(Mat, anim_count) == 16 && offsetof(Mat, stand) == 20 &&
              offsetof(Mat, pad) == 24 && offsetof(Mat, env) == 32);

// World vertex stream 0 (32 bytes).
struct VsIn {
    std::array<float, 3> position{};
    std::array<float, 2> uv{};
    std::array<uint8_t, 4> colour{};
    uint32_t slot = 0;
    uint32_t material = 0;
    bool operator==(const VsIn&) const = default;
};
static_assert(sizeof(VsIn) == 32 && offsetof(VsIn, uv) == 12 && offsetof(VsIn, colour) == 20 &&
              offsetof(VsIn, slot) == 24 && offsetof(VsIn, material) == 28);

// The backing test's base vertex (16 bytes): chunk-relative position and the static's index.
struct BaseIn {
    std::array<float, 3> position{};
    uint32_t static_index = 0;
    bool operator==(const BaseIn&) const = default;
};
static_assert(sizeof(BaseIn) == 16 && offsetof(BaseIn, static_index) == 12);

// Elements of the structured buffers that are plain words: a static's record (t3: its chunk's
// transform slot, phase, scroll x and y as f32 bits) and a normal (t5).
using StaticRecord = std::array<uint32_t, 4>;
using Normal = std::array<float, 3>;
static_assert(sizeof(StaticRecord) == 16 && sizeof(Normal) == 12);

// A model-space position placed by the transform x: in frame space (the matrix, then its
// translation), and relative to a view's eye (that, then the view's offset.xyz), every sum
// rounded in this order, as every entry point places its vertices.
std::array<float, 3> to_frame(const Xform& x, std::array<float, 3> p);
std::array<float, 3> place(const Xform& x, std::array<float, 3> p, const float4& offset);

// The frame of an animation of `count` frames (count < 65536) for v, 2^shift a full cycle.
uint32_t anim_frame(uint32_t count, uint32_t v, uint32_t shift);

// 4 x 4 ordered dither: whether a pixel of fade f (0..255) is drawn.
bool fade_draws(uint32_t fade, uint32_t px, uint32_t py);

// The Glide fog table (64 entries, 0..1) read at w.
float fog_from_w(const std::array<float, 64>& table, float w);
float fog_w(uint32_t i);

// The game's reflection texgen in texels: view position e, view normal n.
std::array<float, 2> reflect_texel(std::array<float, 3> e, std::array<float, 3> n, std::array<float, 2> scroll,
                                   bool mirror);

// The depth path of a world vertex at view depth z: the tested depth zt (a standing card's
// ground crossing, else z), the pull; returns the clip z (depth after the divide = clip z / z).
float clip_z(float z, float zt, float pull, float depth_scale = kDepthScale);

// A standing card's tested depth: g the ground height relative to the eye, fy the vertex's
// frame-space height relative to the eye.
float stand_depth(float z, float g, float fy);

// The dissolve blend of the earlier sample a and the later t with weights (t, from, to).
float4 dissolve(const float4& a, const float4& t, const float4& weights);

}  // namespace qv::shader
