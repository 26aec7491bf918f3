/*
 * Turns scene textures into RGBA8 words and plans where each one goes in texture arrays.
 * decode_texel reads one texel of any of the eleven formats, decode_level runs it over a level and
 * bakes in the chroma key, and convert_texture builds a chain of exactly the requested mip count
 * from given levels, a nearest-neighbour resize and box downsampling. plan_textures makes four
 * passes that share one State, whose map gives each (texture, key, size, mip count) a single slot
 * and whose byte total is checked against the budget at the end. build_array later converts the
 * slices of one planned array.
 */
#include "texture_arrays.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>

namespace qv::texture_arrays {
namespace {

// Red goes in the low byte, alpha in the high byte.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
// A palette entry 0xRRGGBB as an RGBA8 word's colour.
uint32_t entry(const scene::TextureEntry& t, uint32_t i) {
    // Without a palette every entry reads as black; the index is masked to 0 to 255.
    const uint32_t e = t.palette ? (*t.palette)[i & 255] : 0;
    // Alpha is left 0 here for the caller to set.
    return rgba(e >> 16 & 255, e >> 8 & 255, e & 255, 0);
}
// Widens 5 bits to 8 by repeating the top bits in the low ones: 31 gives 248 | 7 = 255 and 16
// gives 128 | 4 = 132.
uint32_t wide5(uint32_t v) { return v << 3 | v >> 2; }
// The 6-bit version: 63 gives 252 | 3 = 255.
uint32_t wide6(uint32_t v) { return v << 2 | v >> 4; }

uint32_t levels_in_chain(const scene::TextureEntry& t) {
    switch (t.mips) {
        case scene::MipKind::Single: return 1;
        // Halving down to 1 × 1: 256 × 64 has bit_width(256) = 9 levels.
        case scene::MipKind::FullChain: return std::bit_width(std::max(t.width, t.height));
        case scene::MipKind::Levels: break;
    }
    const auto n = static_cast<uint32_t>(t.levels.size());
    if (n == 0) return 1;
    uint32_t k = 0;
    // k counts the levels whose larger side is at least 4; the chain may go two levels past them,
    // the same stop convert_texture applies to given levels. 4 × 4 gives k = 1, a cap of 3; 2 × 2
    // gives k = 0, a cap of 2 whatever the count of given levels.
    for (uint32_t w = t.width, h = t.height; w >= 4 || h >= 4; w = std::max(1u, w / 2), h = std::max(1u, h / 2)) ++k;
    return std::min(n + 1, k + 2);
}

std::optional<uint32_t> key_of(const scene::SceneMaterial& m) {
    // Only the 24 colour bits of the key are kept.
    if (const auto* c = std::get_if<scene::ChromaKey>(&m.kind)) return c->key & 0xFFFFFF;
    return std::nullopt;
}

// Whether `adding` more slices fit the array (slices and bytes).
bool room(const ArrayPlan& arr, size_t adding) {
    // Counted in 64 bits, so slices × slice bytes cannot overflow for arrays near their limits.
    const uint64_t slices = arr.slices.size() + uint64_t{adding};
    return slices <= kMaxSlices && slices * slice_bytes(arr.width, arr.height, arr.mips) <= kArrayBytes;
}

// The planning state that all passes share: arrays in creation order, the map from texture, key,
// size and mip count to a slot, the running byte total, and one flag per texture set once a
// material refers to it.
struct State {
    const scene::NativeScene& scene;
    std::vector<ArrayPlan> arrays;
    std::map<TextureKey, ArraySlot> map;
    uint64_t bytes = 0;
    std::vector<uint8_t> referenced;

    ArraySlot add_to_array(uint32_t a, uint32_t texture, std::optional<uint32_t> key) {
        auto& arr = arrays[a];
        // Bytes are counted at the array's size and mip count, which may differ from the texture's
        // own.
        bytes += slice_bytes(arr.width, arr.height, arr.mips);
        const ArraySlot slot{static_cast<uint16_t>(a), static_cast<uint32_t>(arr.slices.size())};
        arr.slices.push_back({texture, key});
        // The slice index is the count taken before the push; a later slot with the same key
        // replaces the earlier one in the map.
        map[TextureKey{texture, key, arr.width, arr.height, arr.mips}] = slot;
        return slot;
    }
    // First fit: the earliest array of exactly this size and mip count that still has room.
    std::optional<uint32_t> first_array(uint32_t w, uint32_t h, uint32_t m, size_t adding) const {
        for (uint32_t a = 0; a < arrays.size(); ++a) {
            const auto& arr = arrays[a];
            if (arr.width == w && arr.height == h && arr.mips == m && room(arr, adding)) return a;
        }
        return std::nullopt;
    }
    uint32_t new_array(uint32_t w, uint32_t h, uint32_t m) {
        arrays.push_back({w, h, m, {}});
        return static_cast<uint32_t>(arrays.size() - 1);
    }
    std::optional<ArraySlot> place_texture(uint32_t texture, std::optional<uint32_t> key) {
        // Textures out of range, of zero size or larger than 2048 get no slot; a repeated request
        // returns the slot placed before.
        if (texture >= scene.textures.size() || !placeable(scene.textures[texture])) return std::nullopt;
        const auto& t = scene.textures[texture];
        const uint32_t m = mip_count(t);
        if (const auto it = map.find({texture, key, t.width, t.height, m}); it != map.end()) return it->second;
        const auto a = first_array(t.width, t.height, m, 1);
        return add_to_array(a ? *a : new_array(t.width, t.height, m), texture, key);
    }
};

}  // namespace

bool placeable(const scene::TextureEntry& t) {
    return t.width != 0 && t.height != 0 && t.width <= kMaxSide && t.height <= kMaxSide;
}

uint32_t mip_count(const scene::TextureEntry& t) { return placeable(t) ? levels_in_chain(t) : 1; }

// Zero mips count as one level; each level halves, clamped at 1. For 4 × 4 with 3 mips: 64 + 16 +
// 4 = 84 bytes.
uint64_t slice_bytes(uint32_t w, uint32_t h, uint32_t mips) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < std::max(1u, mips); ++i) {
        total += uint64_t{w} * h * 4;
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
    }
    return total;
}

uint32_t decode_texel(const scene::TextureEntry& t, std::span<const uint8_t> bytes, uint64_t i) {
    const auto byte = [&](uint64_t k) -> uint32_t { return k < bytes.size() ? bytes[k] : 0; };
    const auto word = [&] { return byte(2 * i) | byte(2 * i + 1) << 8; };
    switch (t.format) {
        // Format 0: a palette index per byte, always opaque.
        case 0: return entry(t, byte(i)) | 0xFF000000u;
        // Format 1: palette index in the low byte, alpha in the high byte.
        case 1: { const uint32_t v = word(); return entry(t, v & 255) | (v >> 8) << 24; }
        case 2: { const uint32_t v = word(); return rgba(wide5(v >> 11), wide6(v >> 5 & 63), wide5(v & 31), 255); }
        // Format 3: five bits a channel; the top bit alone decides between alpha 0 and 255.
        case 3: {
            const uint32_t v = word();
            return rgba(wide5(v >> 10 & 31), wide5(v >> 5 & 31), wide5(v & 31), v & 0x8000 ? 255 : 0);
        }
        // Format 4: four bits a channel, times 17 so 15 maps to 255.
        case 4: { const uint32_t v = word(); return rgba((v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17, (v >> 12) * 17); }
        // Format 5: 3-3-2 bits; red and green are scaled by 255 / 7 and truncated (2 gives 72),
        // blue times 85.
        case 5: { const uint32_t v = byte(i); return rgba((v >> 5) * 255 / 7, (v >> 2 & 7) * 255 / 7, (v & 3) * 85, 255); }
        case 6: return rgba(255, 255, 255, byte(i));
        case 7: { const uint32_t v = byte(i); return rgba(v, v, v, 255); }
        case 8: { const uint32_t v = byte(i); return rgba((v & 15) * 17, (v & 15) * 17, (v & 15) * 17, (v >> 4) * 17); }
        case 9: { const uint32_t v = word(); return rgba(v & 255, v & 255, v & 255, v >> 8); }
        // Format 10 takes four bytes a texel, so its byte index is 4 × i.
        case 10: return byte(4 * i) | byte(4 * i + 1) << 8 | byte(4 * i + 2) << 16 | byte(4 * i + 3) << 24;
        // An unknown format decodes to transparent black.
        default: return 0;
    }
}

std::vector<uint32_t> decode_level(const scene::TextureEntry& t, std::span<const uint8_t> bytes, uint32_t w,
                                   uint32_t h, std::optional<uint32_t> key) {
    const uint64_t n = uint64_t{w} * h;
    std::vector<uint32_t> words(n);
    // The whole level is decoded first, so each keyed texel's neighbours are read as finished
    // words.
    for (uint64_t i = 0; i < n; ++i) words[i] = decode_texel(t, bytes, i);
    if (!key) return words;
    // The key is put into the word layout with alpha 0; the comparison looks only at the colour
    // bits.
    const uint32_t k = rgba(*key >> 16 & 255, *key >> 8 & 255, *key & 255, 0);
    const auto keyed = [&](uint32_t v) { return (v & 0xFFFFFF) == k; };
    std::vector<uint32_t> out(n);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint64_t i = uint64_t{y} * w + x;
            if (!keyed(words[i])) {
                // Unkeyed texels are made opaque whatever alpha the format gave them.
                out[i] = words[i] | 0xFF000000u;
                continue;
            }
            uint32_t sum[3] = {}, count = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    // Adding the side length before the modulo makes the neighbours wrap: x = 0,
                    // dx = -1 reads column w - 1.
                    const uint32_t nx = (x + w + dx) % w, ny = (y + h + dy) % h;
                    const uint32_t v = words[uint64_t{ny} * w + nx];
                    if (keyed(v)) continue;
                    for (int c = 0; c < 3; ++c) sum[c] += v >> (8 * c) & 255;
                    ++count;
                }
            }
            // A keyed texel takes alpha 0 and the mean of its unkeyed neighbours, so filtering
            // mixes in the surrounding colour rather than the key's; with none it is 0.
            out[i] = count ? rgba(sum[0] / count, sum[1] / count, sum[2] / count, 0) : 0;
        }
    }
    return out;
}

MipLevel downsample(const MipLevel& l) {
    MipLevel out{std::max(1u, l.width / 2), std::max(1u, l.height / 2), {}};
    out.words.resize(uint64_t{out.width} * out.height);
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            // At an odd or 1-wide edge the last texel is read twice, so every output texel
            // averages four reads.
            const uint32_t xs[2] = {std::min(2 * x, l.width - 1), std::min(2 * x + 1, l.width - 1)};
            const uint32_t ys[2] = {std::min(2 * y, l.height - 1), std::min(2 * y + 1, l.height - 1)};
            uint64_t plain[3] = {}, weighted[3] = {}, s = 0;
            for (uint32_t yy : ys) {
                for (uint32_t xx : xs) {
                    const uint32_t v = l.words[uint64_t{yy} * l.width + xx];
                    const uint32_t a = v >> 24;
                    s += a;
                    for (int c = 0; c < 3; ++c) {
                        plain[c] += v >> (8 * c) & 255;
                        weighted[c] += uint64_t{v >> (8 * c) & 255} * a;
                    }
                }
            }
            // Colour is weighted by alpha so transparent texels add no tint, and alpha is the
            // rounded mean: one opaque red texel among three clear ones gives red 255 with alpha
            // (255 + 2) / 4 = 64. A block with no alpha averages colours plainly, at alpha 0.
            out.words[uint64_t{y} * out.width + x] =
                s > 0 ? rgba(uint32_t(weighted[0] / s), uint32_t(weighted[1] / s), uint32_t(weighted[2] / s), uint32_t((s + 2) / 4))
                      : rgba(uint32_t(plain[0] / 4), uint32_t(plain[1] / 4), uint32_t(plain[2] / 4), 0);
        }
    }
    return out;
}

std::vector<uint32_t> resize_nearest(const MipLevel& l, uint32_t w, uint32_t h) {
    std::vector<uint32_t> out(uint64_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        // The source row is y × source height / h, truncated: enlarging 32 to 64, row 63 reads row
        // 31.
        const uint64_t sy = uint64_t{y} * l.height / h;
        for (uint32_t x = 0; x < w; ++x) out[uint64_t{y} * w + x] = l.words[sy * l.width + uint64_t{x} * l.width / w];
    }
    return out;
}

std::vector<MipLevel> convert_texture(const scene::TextureEntry& t, std::optional<uint32_t> key, uint32_t w,
                                      uint32_t h, uint32_t mips) {
    const uint32_t m = std::max(1u, mips);
    std::vector<MipLevel> chain;
    // Unconvertible textures become all-zero levels at the array's size.
    if (!placeable(t)) {  // nothing to convert: a transparent slice
        MipLevel l{w, h, std::vector<uint32_t>(uint64_t{w} * h)};
        for (uint32_t i = 0; i < m; ++i) {
            chain.push_back(l);
            l = MipLevel{std::max(1u, l.width / 2), std::max(1u, l.height / 2), {}};
            l.words.resize(uint64_t{l.width} * l.height);
        }
        return chain;
    }
    chain.push_back({t.width, t.height, decode_level(t, t.texels, t.width, t.height, key)});
    const bool own = t.width == w && t.height == h;
    // Full chains are not read; downsampling below makes them, up to m levels.
    if (t.mips == scene::MipKind::FullChain) {
        // Generated chains are only needed up to m levels: made below from level 0.
    } else if (t.mips == scene::MipKind::Levels && own) {
        for (const auto& bytes : t.levels) {
            if (chain.size() >= m) break;
            const auto& prev = chain.back();
            const bool last = prev.width < 4 && prev.height < 4;
            const uint32_t lw = std::max(1u, prev.width / 2), lh = std::max(1u, prev.height / 2);
            chain.push_back({lw, lh, decode_level(t, bytes, lw, lh, key)});
            if (last) break;
        }
        // Too few given levels: all but level 0 are dropped and the whole chain is generated
        // instead.
        if (chain.size() < m) chain.resize(1);
    }
    // At another size, level 0 is resized and every lower level is downsampled from that resize.
    if (!own) chain[0] = MipLevel{w, h, resize_nearest(chain[0], w, h)};
    while (chain.size() < m) chain.push_back(downsample(chain.back()));
    // Cuts off given levels beyond m.
    chain.resize(m);
    return chain;
}

std::expected<TexturePlan, std::string> plan_textures(const scene::NativeScene& scene, uint64_t budget) {
    State st{scene, {}, {}, 0, std::vector<uint8_t>(scene.textures.size())};
    TexturePlan plan;
    plan.materials.resize(scene.materials.size());
    const auto tex_count = static_cast<uint32_t>(scene.textures.size());
    const auto entries = static_cast<uint64_t>(scene.frame_entries.size());

    // 1: animated materials, all frames of one material in one array.
    for (size_t mi = 0; mi < scene.materials.size(); ++mi) {
        const auto& mat = scene.materials[mi];
        // Untextured materials and animation 2 are left to the second pass.
        if (!mat.textured || mat.animation == 2) continue;
        const uint64_t first = std::min<uint64_t>(mat.first_frame, entries);
        // The range is clamped to the frame entries and its count to 65535.
        const uint64_t end = std::min<uint64_t>(first + std::min<uint32_t>(mat.frame_count, 65535), entries);
        std::vector<uint32_t> frames;
        for (uint64_t e = first; e < end; ++e) {
            // Entries naming no texture are dropped; repeats stay, so the sequence keeps its
            // order.
            if (scene.frame_entries[e] < tex_count) frames.push_back(scene.frame_entries[e]);
        }
        // The first frame sets the array's size and mip count, and an unplaceable first frame
        // means no animation.
        if (frames.empty() || !placeable(scene.textures[frames[0]])) continue;
        const auto key = key_of(mat);
        const auto& t0 = scene.textures[frames[0]];
        const uint32_t w0 = t0.width, h0 = t0.height, m0 = mip_count(t0);
        std::vector<uint32_t> distinct = frames;
        std::ranges::sort(distinct);
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::map<uint32_t, ArraySlot> found;
        std::vector<uint16_t> in_arrays;
        for (uint32_t d : distinct) {
            // Frames already placed at this shape with this key, and the arrays holding them.
            if (const auto it = st.map.find({d, key, w0, h0, m0}); it != st.map.end()) {
                found[d] = it->second;
                if (std::ranges::find(in_arrays, it->second.array) == in_arrays.end()) in_arrays.push_back(it->second.array);
            }
        }
        // All frames share one array: frames that cannot fit even an empty one get no animation.
        if (!room(ArrayPlan{w0, h0, m0, {}}, distinct.size())) continue;
        const size_t unfound = distinct.size() - found.size();
        std::optional<uint32_t> chosen;
        bool reuse = true;
        if (in_arrays.empty()) {
            chosen = st.first_array(w0, h0, m0, unfound);
        } else if (in_arrays.size() == 1 && room(st.arrays[in_arrays[0]], unfound)) {
            chosen = in_arrays[0];
        } else {
            // Placed frames are spread over several arrays, or theirs is full: every distinct
            // frame is placed anew in one array, beside the copies that already exist.
            reuse = false;
            chosen = st.first_array(w0, h0, m0, distinct.size());
        }
        const uint32_t a = chosen ? *chosen : st.new_array(w0, h0, m0);
        std::map<uint32_t, ArraySlot> slots;
        for (uint32_t d : distinct) {
            const auto it = found.find(d);
            slots[d] = reuse && it != found.end() ? it->second : st.add_to_array(a, d, key);
        }
        auto& out = plan.materials[mi];
        out.slot = ArraySlot{static_cast<uint16_t>(a), slots[frames[0]].slice};
        // The range covers every frame in order, repeats included: entries 0, 1, 0, 3 give slices
        // 0, 1, 0, 2.
        out.anim = std::pair{static_cast<uint32_t>(plan.frame_slices.size()), static_cast<uint32_t>(frames.size())};
        for (uint32_t f : frames) {
            plan.frame_slices.push_back(slots[f].slice);
            st.referenced[f] = 1;
        }
        ++plan.animated;
    }
    // 2: the other textured materials.
    for (size_t mi = 0; mi < scene.materials.size(); ++mi) {
        const auto& mat = scene.materials[mi];
        // Materials that the first pass animated already have a slot.
        if (!mat.textured || plan.materials[mi].slot) continue;
        plan.materials[mi].slot = st.place_texture(mat.texture, key_of(mat));
        if (mat.texture < tex_count) st.referenced[mat.texture] = 1;
    }
    // 3: textures no material uses (the sky's, for one), without a key.
    for (uint32_t t = 0; t < tex_count; ++t) {
        // Textures no material refers to are placed plain, so the lookup can still give them a
        // slot.
        if (!st.referenced[t]) st.place_texture(t, std::nullopt);
    }
    // 4: the lookup prefers a texture's plain own-size slot, else its first slot in key order.
    for (const auto& [k, slot] : st.map) {
        const auto& t = scene.textures[k.texture];
        // The map runs in key order, with no key before any key; the plain own-size slot always
        // overwrites, and any other slot counts only when the texture has none yet.
        if (!k.key && k.width == t.width && k.height == t.height && k.mips == mip_count(t)) {
            plan.lookup[k.texture] = slot;
        } else {
            plan.lookup.try_emplace(k.texture, slot);
        }
    }
    // The whole plan is made before the check, so the message gives the full need: 17 textures of
    // 16 MiB need 272 MiB, above 256.
    if (st.bytes > budget) {
        return std::unexpected(fmt::format("the scene's textures need {:.1f} MB of RGBA8 texture arrays, more than {:.1f} MB",
                                           double(st.bytes) / 1048576.0, double(budget) / 1048576.0));
    }
    plan.arrays = std::move(st.arrays);
    plan.bytes = st.bytes;
    return plan;
}

std::vector<std::vector<MipLevel>> build_array(const scene::NativeScene& scene, const ArrayPlan& array) {
    std::vector<std::vector<MipLevel>> slices;
    slices.reserve(array.slices.size());
    static const scene::TextureEntry kEmpty{.width = 0, .height = 0};
    for (const auto& s : array.slices) {
        // A slice index out of range reads the zero-size entry, which convert_texture turns into a
        // transparent slice.
        const auto& t = s.texture < scene.textures.size() ? scene.textures[s.texture] : kEmpty;
        slices.push_back(convert_texture(t, s.key, array.width, array.height, array.mips));
    }
    return slices;
}

}  // namespace qv::texture_arrays
