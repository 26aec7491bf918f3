/*
 * Orders a view's draw items and picks each item's pipeline passes. layer_priority puts an item in
 * a coarse layer, layer_order breaks ties inside a layer by batch, depth or tie, and sort_items
 * runs it as a stable sort. passes_for then gives up to three depth-stencil passes per item, and
 * blend_factor and rasterizer_for map stored codes to Direct3D 11 state values.
 */
#include "draw_order.hpp"

#include <algorithm>
#include <bit>

namespace qv::renderer {
namespace {

// The total order of float patterns: larger key, larger float.
int32_t float_key(float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    // Flipping the low 31 bits of a negative pattern reverses the order among negatives and keeps
    // them all below non-negatives, so -0.0 (key -1) sorts just below +0.0 (key 0).
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

uint32_t layer_priority(const DrawItem& item, const BatchKey& key, bool backing_given) {
    switch (key.layer_class) {
    case kSky: return 0;
    case kWorld:
        // Backing passes 1-3 take 10, 12 and 14; an unsplit world item takes 16 with backing,
        // after all three, and 10 without.
        if (item.sub_key > 0) return 8 + 2u * item.sub_key;
        return backing_given ? 16 : 10;
    case kDecal: return 30;
    case kLate: return 32;
    // Flagged items of other classes come at 20, before decals; unflagged ones come last at 40.
    default: return item.flagged ? 20 : 40;
    }
}

bool layer_order(const DrawItem& a, const DrawItem& b, std::span<const BatchKey> keys, bool backing_given) {
    invariant(a.batch < keys.size() && b.batch < keys.size(), "draw item batch beyond the batch list");
    const BatchKey& ka = keys[a.batch];
    const uint32_t pa = layer_priority(a, ka, backing_given);
    const uint32_t pb = layer_priority(b, keys[b.batch], backing_given);
    if (pa != pb) return pa < pb;
    if (ka.layer_class == kWorld) {
        if (a.batch != b.batch) return a.batch < b.batch;
        return a.tie < b.tie;
    }
    // Only priority 40 sorts by depth, largest key (farthest) first; equal depths fall back to the
    // tie.
    if (pa == 40) {
        const int32_t da = float_key(a.depth), db = float_key(b.depth);
        if (da != db) return da > db;
    }
    return a.tie < b.tie;
}

void sort_items(std::span<DrawItem> items, std::span<const BatchKey> keys, bool backing_given) {
    const auto before = [&](const DrawItem& a, const DrawItem& b) { return layer_order(a, b, keys, backing_given); };
    if (items.size() < 21) {
        for (size_t i = 1; i < items.size(); ++i) {
            DrawItem x = items[i];
            size_t j = i;
            // The strict comparison stops at an equal predecessor, so the insertion sort is stable
            // like the stable_sort branch.
            for (; j > 0 && before(x, items[j - 1]); --j) items[j] = items[j - 1];
            items[j] = x;
        }
        return;
    }
    std::ranges::stable_sort(items, before);
}

Passes passes_for(const DrawItem& item, const BatchKey& key) {
    Passes p;
    const auto add = [&](DepthState s, uint32_t ref, uint32_t variant) {
        p.pass[p.count++] = {s, static_cast<uint8_t>(ref), static_cast<uint8_t>(variant)};
    };
    const uint32_t ob = item.order;
    const bool moving = item.flagged != 0;
    switch (key.layer_class) {
    case kSky: add(kNoDepth, 0, 0); break;
    case kWorld:
        if (moving)
            add(kDepthWriteMark, 0x80 + item.part_flag * 64u + ob % 64, 0);
        else
            add(kDepthWriteMark, key.flagged ? 64 : 0, item.sub_key > 0 ? item.sub_key + 4u : 0);
        break;
    case kDecal:
        add(kStencilEq80, 0, 0);
        // Order bytes of 64 or more get no second decal pass.
        if (!moving || ob == 0)
            add(kStencilEq80, 0x80, 1);
        else if (ob < 64)
            add(kStencilLeBfNoDepth, 0x80 + ob, 1);
        break;
    case kLate: add(kStencilEqC0NoDepth, 0x40, 1); break;
    default:
        if (!moving) {
            add(kDepthTest, 0, 0);
        } else {
            add(kStencilEqC0, 0xC0, 2);
            add(kStencilNeC0, 0xC0, 3);
            add(kDepthWriteMark, 0x80 + ob % 64, kDrawOverlayDepth);
        }
    }
    return p;
}

uint32_t blend_factor(uint8_t code) {
    // ZERO, ONE, SRC_ALPHA, INV_SRC_ALPHA, SRC_COLOR, INV_SRC_COLOR, DEST_COLOR, INV_DEST_COLOR,
    // DEST_ALPHA, INV_DEST_ALPHA.
    static constexpr std::array<uint32_t, 10> factors{1, 2, 5, 6, 3, 4, 9, 10, 7, 8};
    // Codes above 9 clamp to the last entry, so 200 gives 8.
    return factors[std::min<uint8_t>(code, 9)];
}

RasterKey rasterizer_for(uint8_t cull_mode, bool mirrored) {
    if (cull_mode == 0) return {Cull::None, false};
    // Mode 1 makes front faces counter-clockwise unless mirrored; any other non-zero mode flips
    // that, so mode 2 mirrored equals mode 1 unmirrored.
    const bool ccw = (cull_mode == 1) != mirrored;
    return {Cull::Back, ccw};
}

}  // namespace qv::renderer
