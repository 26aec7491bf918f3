// The scene's textures as RGBA8 texture-array slices: texel decoding of the scene's eleven
// formats with the chroma key baked into alpha, mip chains (given, generated or rebuilt), and the
// placement of every material's texture and animation frames into arrays of one size and mip
// count. Placement only plans: an array's texels are converted by build_array when the GPU side
// creates that array, one array at a time, so the whole scene's RGBA8 copy never exists at once.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scene.hpp"

namespace qv::texture_arrays {

inline constexpr uint32_t kMaxSide = 2048;    // larger textures of the game's data get no slot
inline constexpr uint32_t kMaxSlices = 2048;  // slices of one array
// RGBA8 bytes of one array: Direct3D 11 lets one resource take the larger of 128 MiB and a
// quarter of the GPU's dedicated memory, so 128 MiB is what every GPU allows. A fuller array is
// not filled further; the next texture of its size starts another.
inline constexpr uint64_t kArrayBytes = 128ull << 20;
// RGBA8 bytes of all arrays of a scene. The program is a 32-bit process (2 GiB of address
// space) that also holds the game (its image, stacks and the up to 256 MiB of DPMI memory it is
// offered) and the Direct3D runtime and driver, whose heaps, command buffers and mapped upload
// memory commonly take several hundred MiB of a 32-bit process; drivers of GPUs that share system
// memory may map the resources themselves into it, and each array's RGBA8 copy exists on our heap
// while the array is created. The game's textures are 8- and 16-bit texels of at most 256 x 256
// (the 3dfx limit): its libraries hold a few tens of MiB at most, and their RGBA8 form with mip
// chains (keyed and animation copies included) takes a few times that. 256 MiB keeps that room
// several times over and leaves the rest of the address space to the game and the driver.
inline constexpr uint64_t kByteBudget = 256ull << 20;

// One RGBA8 level (red in the low byte), row by row.
struct MipLevel {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> words;
    bool operator==(const MipLevel&) const = default;
};

// The RGBA8 word of texel i of a level's bytes (bytes past the end read as 0).
uint32_t decode_texel(const scene::TextureEntry& texture, std::span<const uint8_t> bytes, uint64_t i);
// A level's words, the chroma key (0xRRGGBB) baked in: keyed texels get alpha 0 and the mean
// colour of their unkeyed neighbours (wrapping), the others alpha 255.
std::vector<uint32_t> decode_level(const scene::TextureEntry& texture, std::span<const uint8_t> bytes,
                                   uint32_t width, uint32_t height, std::optional<uint32_t> key);
MipLevel downsample(const MipLevel& level);
std::vector<uint32_t> resize_nearest(const MipLevel& level, uint32_t width, uint32_t height);
// The levels a texture brings (1 for a zero size).
uint32_t mip_count(const scene::TextureEntry& texture);
// The texture as exactly max(1, mips) levels of width x height.
std::vector<MipLevel> convert_texture(const scene::TextureEntry& texture, std::optional<uint32_t> key,
                                      uint32_t width, uint32_t height, uint32_t mips);
// RGBA8 bytes of one slice: 4 bytes per texel of every level.
uint64_t slice_bytes(uint32_t width, uint32_t height, uint32_t mips);
// A size the arrays take: both sides 1 to 2048.
bool placeable(const scene::TextureEntry& texture);

struct TextureKey {
    uint32_t texture = 0;
    std::optional<uint32_t> key;
    uint32_t width = 0, height = 0, mips = 0;
    auto operator<=>(const TextureKey&) const = default;
};

struct ArraySlot {
    uint16_t array = 0;
    uint32_t slice = 0;
    bool operator==(const ArraySlot&) const = default;
};

// What one slice is made of: a scene texture converted with a key. A texture that cannot be
// converted (a later animation frame of zero or oversized size) becomes a transparent slice.
struct SliceSource {
    uint32_t texture = 0;
    std::optional<uint32_t> key;
    bool operator==(const SliceSource&) const = default;
};

struct ArrayPlan {
    uint32_t width = 0, height = 0, mips = 0;
    std::vector<SliceSource> slices;
};

struct MaterialTexture {
    std::optional<ArraySlot> slot;
    std::optional<std::pair<uint32_t, uint32_t>> anim;  // first entry in frame_slices, count
};

struct TexturePlan {
    std::vector<MaterialTexture> materials;  // one per material
    std::vector<uint32_t> frame_slices;
    std::vector<ArrayPlan> arrays;            // in creation order
    uint64_t bytes = 0;                       // RGBA8 bytes of all slices
    uint32_t animated = 0;                    // materials with an animation range
    std::map<uint32_t, ArraySlot> lookup;     // scene texture -> its slot (sky and ground quads)
};

// The placement passes: animated materials, other textured materials, unreferenced textures, the
// lookup. An array takes at most kMaxSlices slices and kArrayBytes bytes; an animated material
// whose distinct frames cannot share one array within those gets no animation (its own texture is
// placed as for any textured material). Fails only when the arrays would exceed the byte budget.
std::expected<TexturePlan, std::string> plan_textures(const scene::NativeScene& scene,
                                                      uint64_t budget = kByteBudget);
// One array's slices, each a chain of the array's mip count, converted now.
std::vector<std::vector<MipLevel>> build_array(const scene::NativeScene& scene, const ArrayPlan& array);

}  // namespace qv::texture_arrays
