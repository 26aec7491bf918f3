// Triangle batches: the game's triangles and lines become GlideVertex triples in one batch per
// render state, handed to RenderBackend::draw_triangles when the state is about to change,
// when the linear frame buffer or a picture must go in between, or at the frame end. On the
// way each triangle gets its sub-pixel position and plane depth, culling, the off-screen
// report and the widescreen corrections; while a frame is captured, flushed batches are kept.
#pragma once

#include <cstdint>

#include "glide/glide.hpp"

namespace qv::glide {

// Link addresses of call sites whose triangles are corrected.
namespace site {
inline constexpr uint32_t kFullScreenQuadA = 0x54CC7;
inline constexpr uint32_t kFullScreenQuadB = 0x54CDE;
inline constexpr uint32_t kHudA = 0xC0CBF;
inline constexpr uint32_t kHudB = 0xC0CD3;
inline constexpr uint32_t kHudLine = 0xC0EA0;
inline constexpr uint32_t kDepthTag = 0xCC6F3;
inline constexpr uint32_t kDebugBgColor = 0xCBA25;
inline constexpr uint32_t kBackground[6] = {0xCB99F, 0xCB9B3, 0xCBA39, 0xCBA4D, 0xCBB77, 0xCBB8B};
bool is_background(uint32_t caller);
}  // namespace site

// The game vertex as a batch vertex (tmu oow from texture unit 0 with hint bit 1).
GlideVertex convert_vertex(const GameVertex& v, uint32_t hint_mask);

void draw_triangle(GlideState& state, const GameVertex& a, const GameVertex& b, const GameVertex& c);
void draw_line(GlideState& state, const GameVertex& a, const GameVertex& b);
// Hands the batch to the backend (and to the capture list while capturing); nothing when empty.
void flush_batch(GlideState& state);
// Flushes the batch, then hands the written part of the shadow frame buffer over as a picture.
void flush_lfb(GlideState& state);
// Draws the last frame's records again from `start`, at most `count` of them.
void replay_capture(GlideState& state, uint32_t start, uint32_t count);
// The DrawCall of the current state.
DrawCall current_call(const GlideState& state, uint16_t tag);

}  // namespace qv::glide
