// The textures of the game's 2D pictures, kept by the picture's key with the frame of their last
// use. A picture drawn again reuses its texture; a new picture, when more than 1023 textures are
// held, first drops every texture not used during the last 300 frames. Also the padded texels a
// picture's texture is made from and where its texture goes on a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "present.hpp"

namespace qv::d3d {

struct PictureKey {
    uint32_t first = 0, second = 0;
    bool operator==(const PictureKey&) const = default;
};

template <class Texture>
class PictureCache {
public:
    static constexpr size_t kEvictAbove = 1023;
    static constexpr uint64_t kIdleFrames = 300;

    // The texture of a picture, its last use recorded as this frame; none on a miss.
    Texture* find(PictureKey key, uint64_t frame) {
        const auto it = map_.find(pack(key));
        if (it == map_.end()) return nullptr;
        it->second.last_use = frame;
        return &it->second.texture;
    }

    // Adds the texture made for a missed picture, after dropping the idle ones when the cache
    // holds more than kEvictAbove textures.
    Texture& insert(PictureKey key, Texture texture, uint64_t frame) {
        if (map_.size() > kEvictAbove)
            std::erase_if(map_, [frame](const auto& e) {
                return frame >= e.second.last_use && frame - e.second.last_use >= kIdleFrames;
            });
        auto& e = map_[pack(key)];
        e = Entry{std::move(texture), frame};
        return e.texture;
    }

    size_t size() const { return map_.size(); }
    bool contains(PictureKey key) const { return map_.contains(pack(key)); }

private:
    struct Entry {
        Texture texture{};
        uint64_t last_use = 0;
    };
    static uint64_t pack(PictureKey k) { return uint64_t(k.first) << 32 | k.second; }
    std::unordered_map<uint64_t, Entry> map_;
};

// A picture's texels placed at (1, 1) in a zero-filled (width + 2) x (height + 2) buffer, so that
// a transparent ring of one texel surrounds it; missing texels stay transparent.
std::vector<uint32_t> padded_picture(std::span<const uint32_t> texels, uint32_t width, uint32_t height);

// The viewport of a picture's padded texture: its inner width x height texels cover the
// picture's rectangle x0..x1, y0..y1 (game pixels) placed on the target, the ring one texel
// outside; across and down are target pixels per texel.
struct PictureViewport {
    float x = 0, y = 0, width = 0, height = 0, across = 0, down = 0;
};
PictureViewport picture_viewport(const Placement& p, float x0, float y0, float x1, float y1, uint32_t width,
                                 uint32_t height);

}  // namespace qv::d3d
