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

// The slots of the frame-buffer images the Glide layer keeps for in-between frames: slot n holds
// the texture of the kept picture n of a frame, of the game's screen size, and the keys of the
// picture uploaded into it. Drawing the same picture again (same keys) skips its upload.
template <class Texture>
class PictureSlots {
public:
    // More slots than this are not kept: such a picture is uploaded into the shared texture.
    static constexpr uint32_t kMaxSlots = 4096;
    static constexpr PictureKey kNone{UINT32_MAX, UINT32_MAX};

    struct Slot {
        Texture texture{};
        uint32_t width = 0, height = 0;
        PictureKey keys = kNone;
    };
    struct Use {
        Slot* slot = nullptr;       // none: the slot number is beyond kMaxSlots
        bool make_texture = false;  // the slot has no texture of this size (its keys are then none)
        bool upload = false;        // the picture differs from the one in the slot (keys stored)
    };

    Use use(uint32_t index, uint32_t width, uint32_t height, PictureKey keys) {
        if (index >= kMaxSlots) return {};
        if (slots_.size() <= index) slots_.resize(size_t(index) + 1);
        Use u{&slots_[index]};
        Slot& s = *u.slot;
        if (s.width != width || s.height != height) {
            s = Slot{Texture{}, width, height, kNone};
            u.make_texture = true;
        }
        if (s.keys != keys) {
            s.keys = keys;
            u.upload = true;
        }
        return u;
    }
    // Empties a slot whose texture could not be made, so that the next use makes it again.
    void drop(uint32_t index) {
        if (index < slots_.size()) slots_[index] = Slot{};
    }
    size_t size() const { return slots_.size(); }

private:
    std::vector<Slot> slots_;
};
// The keys of a kept picture in its slot: the two halves of its frame number.
inline PictureKey slot_keys(uint64_t frame) { return {uint32_t(frame), uint32_t(frame >> 32)}; }
// The cache key of a converted picture: the two halves of its hash.
inline PictureKey picture_key(uint64_t hash) { return {uint32_t(hash), uint32_t(hash >> 32)}; }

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
