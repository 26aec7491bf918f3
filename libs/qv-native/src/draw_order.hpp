// The order in which a view's draw items are drawn and the pipeline states of each: the layer
// priorities and the sort key, the pass table (depth-stencil state, stencil reference and DrawCb
// variant of each pass), and the parameters of the cached blend, rasterizer and sampler states.
//
// Stencil scheme (cleared with the depth at the start of every view): bit 7 a moving object's
// opaque surface or an overlay's opaque texel; bit 6 the surface is marked (a flagged static or
// a reflective moving-object part); bits 0-5 the low bits of the moving-object group's order byte.
#pragma once

#include <cstdint>
#include <span>

#include "batch_key.hpp"
#include "renderer.hpp"

namespace qv::renderer {

struct DrawItem {
    uint32_t batch = 0;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    uint32_t first_instance = 0;
    uint32_t instance_count = 0;
    float depth = 0.0f;
    uint32_t tie = 0;
    uint8_t sub_key = 0;  // 0 normal, 1-3 the backing test's opaque passes 0-2
    uint8_t order = 0;
    uint8_t extra_buffers = 0;
    uint8_t flagged = 0;  // 1 for moving-object and extra-slot items
    uint8_t part_flag = 0;
    bool operator==(const DrawItem&) const = default;
};

uint32_t layer_priority(const DrawItem& item, const BatchKey& key, bool backing_given);

// The comparison of the stable sort of a draw list: a goes before b.
bool layer_order(const DrawItem& a, const DrawItem& b, std::span<const BatchKey> keys, bool backing_given);

// Stable sort by layer_order (insertion sort below 21 items).
void sort_items(std::span<DrawItem> items, std::span<const BatchKey> keys, bool backing_given);

struct DrawPass {
    DepthState state = kDepthTest;
    uint8_t reference = 0;
    uint8_t variant = 0;  // DrawCb variant; kDrawOverlayDepth also switches to no_colour_blend
    bool operator==(const DrawPass&) const = default;
};

struct Passes {
    std::array<DrawPass, 3> pass{};
    uint32_t count = 0;
    std::span<const DrawPass> list() const { return {pass.data(), count}; }
};

Passes passes_for(const DrawItem& item, const BatchKey& key);

// Direct3D 11 blend factor of a blend code (D3D11_BLEND numbers).
uint32_t blend_factor(uint8_t code);

enum class Cull : uint8_t { None = 1, Front = 2, Back = 3 };  // D3D11_CULL_MODE numbers
struct RasterKey {
    Cull cull = Cull::None;
    bool front_counter_clockwise = false;
    bool operator==(const RasterKey&) const = default;
};
RasterKey rasterizer_for(uint8_t cull_mode, bool mirrored);

}  // namespace qv::renderer
