// A C++ model of what voodoo.hlsl computes for one pixel and one vertex: the texture unit and
// the colour and alpha combine, the chroma key, the alpha test, fog, the output blend, the
// decal pull and the growing of opaque polygons. The tests hold the GPU's pixels against it.
#pragma once

#include <array>
#include <optional>

#include "pipeline.hpp"

namespace qv::d3d::model {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

// The interpolated inputs of one pixel: colour 0..1, the sampled texel, and 1/w of the texture
// unit and of the vertex.
struct PixelIn {
    Rgba iterated{};
    Rgba sample{};
    float tmu_oow = 1.0f;
    float oow = 1.0f;
};

float select_factor(uint32_t factor, float local, float local_a, float other_a, float tex_a, float tex_c);
float apply_function(uint32_t function, float f, float local, float other, float local_a);
// The Glide fog table read at w (the constants' 64 entries).
float fog_from_w(const StateConstants& k, float w);
// ps_main's texture unit: the sampled texel through the texture combine, or (0, 0, 0, 0) when the
// batch is untextured.
Rgba texture_unit(const StateConstants& k, const Rgba& sample);
// ps_main after its texture unit, from that unit's output: the colour and alpha written, or none
// when the pixel is discarded.
std::optional<Rgba> shade(const StateConstants& k, const PixelIn& in, const Rgba& texel);
// ps_main: shade(k, in, texture_unit(k, in.sample)).
std::optional<Rgba> shade(const StateConstants& k, const PixelIn& in);
// The output merger: src blended over dst by the blend state, saturated.
Rgba blend(const BlendDesc& d, const Rgba& src, const Rgba& dst);
// vs_main's depth of a vertex.
float vertex_depth(const StateConstants& k, float ooz, float oow);

// gs_grow on one triangle: positions in clip space (w = 1), colour and (s/w, t/w, 1/w, 1/w).
struct Corner {
    std::array<float, 3> pos{};
    std::array<float, 4> color{};
    std::array<float, 4> tex{};
};
std::array<Corner, 3> grow_triangle(const StateConstants& k, const std::array<Corner, 3>& v);

}  // namespace qv::d3d::model
