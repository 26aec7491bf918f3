// The Glide render state as one plain 264-byte record (grGlideGetState and grGlideSetState copy
// exactly these bytes), the vertex of a triangle batch, the record handed to the backend with
// every batch and clear, and the fixed tables of the Glide utility combine calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "texel.hpp"

namespace qv::glide {

struct CombineFields {
    uint32_t function = 0;
    uint32_t factor = 0;
    uint32_t local = 0;
    uint32_t other = 0;
    uint32_t invert = 0;
    bool operator==(const CombineFields&) const = default;
};

struct TexCombineFields {
    uint32_t rgb_function = 0;
    uint32_t rgb_factor = 0;
    uint32_t alpha_function = 0;
    uint32_t alpha_factor = 0;
    uint32_t rgb_invert = 0;
    uint32_t alpha_invert = 0;
    bool operator==(const TexCombineFields&) const = default;
};

struct BlendFields {
    uint32_t rgb_source = 4;
    uint32_t rgb_destination = 0;
    uint32_t alpha_source = 4;
    uint32_t alpha_destination = 0;
    bool operator==(const BlendFields&) const = default;
};

struct ClipWindow {
    uint32_t x0 = 0;
    uint32_t y0 = 0;
    uint32_t x1 = 640;
    uint32_t y1 = 480;
    bool operator==(const ClipWindow&) const = default;
};

struct TextureSource {
    uint32_t valid = 0;
    uint32_t start = 0;
    uint32_t even_odd = 0;
    uint32_t small_lod = 0;
    uint32_t large_lod = 0;
    uint32_t aspect = 0;
    uint32_t format = 0;
    uint32_t data = 0;  // always written 0
    bool operator==(const TextureSource&) const = default;
};

// Values are stored as the game passes them (Glide enumeration numbers); the backend gives
// them their meaning.
struct RenderState {
    CombineFields color_combine{3, 8, 0, 0, 0};
    CombineFields alpha_combine{3, 8, 1, 2, 0};
    TexCombineFields tex_combine{1, 0, 1, 0, 0, 0};
    BlendFields blend{};
    uint32_t constant_color = 0xFFFFFFFFu;  // 0xAARRGGBB
    uint32_t chroma_value = 0;
    uint32_t fog_color = 0;
    ClipWindow clip{};
    TextureSource texture{};
    uint32_t alpha_test_function = 7;
    uint32_t cull_mode = 0;
    uint32_t depth_mode = 0;
    uint32_t depth_function = 1;
    uint32_t fog_mode = 0;
    uint32_t origin = 0;
    uint32_t render_buffer = 1;
    uint32_t filter_min = 0;
    uint32_t filter_mag = 0;
    uint32_t clamp_s = 0;
    uint32_t clamp_t = 0;
    uint32_t mipmap_mode = 0;
    float gamma = 1.0f;
    int16_t depth_bias = 0;
    uint8_t alpha_reference = 0;
    uint8_t rgb_write_mask = 1;
    uint8_t alpha_write_mask = 0;
    uint8_t depth_write_mask = 0;
    uint8_t chroma_mode = 0;
    uint8_t spare = 0;
    std::array<uint8_t, 64> fog_table{};

    bool operator==(const RenderState&) const = default;
};
static_assert(sizeof(RenderState) == 264);
static_assert(offsetof(RenderState, texture) == 108);
static_assert(offsetof(RenderState, gamma) == 188);
static_assert(offsetof(RenderState, depth_bias) == 192);
static_assert(offsetof(RenderState, spare) == 199);
static_assert(offsetof(RenderState, fog_table) == 200);

// The vertex of a batch and of the backend's vertex buffer. ooz -2.0 marks triangles without
// depth (the 2D layer), -1.0 reversed triangles.
struct GlideVertex {
    float x = 0, y = 0;  // game screen pixels
    float ooz = 0;       // the game's depth 0..65535, or a marker
    float oow = 0;       // 1/w
    float r = 0, g = 0, b = 0, a = 0;  // 0..255
    float sow = 0, tow = 0;            // s/w, t/w of texture unit 0
    float tmu_oow = 0;                 // 1/w of texture unit 0
    bool operator==(const GlideVertex&) const = default;
};
static_assert(sizeof(GlideVertex) == 44);

inline constexpr float kOozNoDepth = -2.0f;
inline constexpr float kOozReversed = -1.0f;

// The game's vertex: the 72-byte Glide 2 vertex record (only texture unit 0 is read).
struct GameVertex {
    float x, y, z, r, g, b, ooz, a, oow;
    struct {
        float sow, tow, oow;
    } tmu[3];
};
static_assert(sizeof(GameVertex) == 72);

// What the backend needs besides the vertices; the references are valid during the call only.
struct DrawCall {
    uint64_t palette_hash = 0;
    uint32_t screen_width = 640;
    uint32_t screen_height = 480;
    const RenderState* state = nullptr;
    const texel::Tmu* tmu = nullptr;
    const texel::Palette* palette = nullptr;
    const std::array<texel::NccTable, 2>* ncc = nullptr;
    uint16_t tag = 0;
};

// guColorCombineFunction code -> colour combine (invert 0).
CombineFields combine_fields(uint32_t code);
// guAlphaSource -> alpha combine.
CombineFields alpha_source_fields(uint32_t source);
// guTexCombineFunction / grTexCombineFunction (its function argument) -> texture combine.
TexCombineFields tex_combine_function_fields(uint32_t function);
// grConstantColorValue4: each value clamped to 0..255, truncated, packed a << 24 | r << 16 | g << 8 | b.
uint32_t pack_color4(float a, float r, float g, float b);

}  // namespace qv::glide
