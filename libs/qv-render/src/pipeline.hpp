// The 3dfx pixel pipeline as the Direct3D 11 executor sets it up, decided in portable code: a
// batch and its render state become the `State` constants of the shader program, a blend state,
// one to three passes (depth-stencil state, rasterizer variant, stencil reference, decal pull),
// a sampler, a texture key and a scissor rectangle. The executor only looks the states up by
// these keys and binds them. The Direct3D enumerations are mirrored with their own numbers so
// that the executor casts them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/render_state.hpp"

namespace qv::d3d {

// D3D11_BLEND values.
enum class Blend : uint8_t {
    Zero = 1, One = 2, SrcColor = 3, InvSrcColor = 4, SrcAlpha = 5, InvSrcAlpha = 6, DestAlpha = 7,
    InvDestAlpha = 8, DestColor = 9, InvDestColor = 10, SrcAlphaSat = 11,
};
// D3D11_COMPARISON_FUNC values.
enum class Compare : uint8_t { Never = 1, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };
// D3D11_STENCIL_OP values used here.
enum class StencilOp : uint8_t { Keep = 1, Replace = 3 };
// D3D11_FILTER values of the four filter combinations.
inline constexpr std::array<uint32_t, 4> kFilterOfCombination = {0x00, 0x10, 0x04, 0x14};

// The `State` constant buffer of voodoo.hlsl (register b0), byte for byte.
struct StateConstants {
    std::array<uint32_t, 4> cc{};     // colour combine: function, factor, local, other
    std::array<uint32_t, 4> ac{};     // alpha combine
    std::array<uint32_t, 4> tc{};     // texture combine: rgb function, rgb factor, alpha function, alpha factor
    std::array<uint32_t, 4> flags{};  // invert bits, textured, alpha-test function, alpha reference
    std::array<float, 4> constant_color{};
    std::array<float, 4> fog_color{};  // a: fog mode 0 off, 1 iterated alpha, 2 table
    std::array<float, 4> chroma{};     // rgb 0..255, w on
    std::array<float, 4> tex_range{};  // s range, t range, w-depth scale, depth offset
    std::array<float, 4> screen{};     // 2 / (gw + 2e), -2 / gh, w-buffer, extension
    std::array<float, 64> fog_table{};
    std::array<float, 4> grow{};       // grow pixels, target width, height, decal pull
    bool operator==(const StateConstants&) const = default;
};
static_assert(sizeof(StateConstants) == 416);
static_assert(offsetof(StateConstants, fog_table) == 144);
static_assert(offsetof(StateConstants, grow) == 400);

// The class of a batch, told by its first vertex's ooz.
enum class BatchClass : uint8_t { Layer2D, Back, Front };
BatchClass classify(const glide::GlideVertex& first);

struct BlendKey {
    uint32_t rgb_source = 4, rgb_destination = 0, alpha_source = 4, alpha_destination = 0;
    uint8_t rgb_mask = 1, alpha_mask = 0;
    bool operator==(const BlendKey&) const = default;
};
struct BlendDesc {
    bool enable = false;
    Blend source = Blend::One, destination = Blend::Zero, alpha_source = Blend::One, alpha_destination = Blend::Zero;
    uint8_t write_mask = 0;  // D3D11_COLOR_WRITE_ENABLE bits: 1 red, 2 green, 4 blue, 8 alpha
    bool operator==(const BlendDesc&) const = default;
};
BlendDesc blend_desc(const BlendKey& key);

// The Glide depth-stencil states, and the backend's own (mode kOwnDepth, function = pass mode 1..9).
inline constexpr uint32_t kOwnDepth = 65535;
struct DepthKey {
    uint32_t mode = 0, function = 1, mask = 0;
    bool operator==(const DepthKey&) const = default;
};
struct DepthDesc {
    bool depth_enable = false;
    bool depth_write = false;
    Compare depth_function = Compare::Always;
    bool stencil_enable = false;
    Compare stencil_function = Compare::Always;
    StencilOp stencil_pass = StencilOp::Keep;
    uint8_t stencil_read_mask = 0xFF;
    bool operator==(const DepthDesc&) const = default;
};
DepthDesc depth_desc(const DepthKey& key);

enum class Raster : uint8_t { Plain, SmallBias, LargeBias, MediumBias };
struct RasterDesc {
    int32_t depth_bias = 0;
    float slope_scaled_bias = 0.0f;
    bool operator==(const RasterDesc&) const = default;
};
// slope: 1.25 x max(scene width / (gw + 2e), scene height / gh), used by the large and medium variants.
RasterDesc raster_desc(Raster raster, float slope);
// The rasterizer cache's key: depth bias XOR the bits of the slope-scaled bias.
uint32_t raster_key(const RasterDesc& desc);

struct Pass {
    DepthKey depth{};
    Raster raster = Raster::Plain;
    uint32_t stencil_ref = 0;
    float pull = 0.0f;
    bool operator==(const Pass&) const = default;
};

struct SamplerKey {
    uint32_t combination = 0;  // 0 point, 1 min linear, 2 mag linear, 3 linear
    uint32_t clamp_s = 0, clamp_t = 0;  // 1 clamp, else wrap
    bool mipmapped = false;
    bool operator==(const SamplerKey&) const = default;
};
// filter: the backend's option (0 nearest, 1 bilinear, 2 as the game asks).
SamplerKey sampler_key(const glide::RenderState& state, uint8_t filter, bool mipmapped);

struct TextureKey {
    uint32_t start = 0, even_odd = 0, small_lod = 0, large_lod = 0, aspect = 0, format = 0, data = 0;
    uint64_t palette_hash = 0;  // 0 unless the format is P8 (5) or AP88 (14)
    bool mipmapped = false;
    bool operator==(const TextureKey&) const = default;
};
struct TextureKeyHash {
    size_t operator()(const TextureKey& k) const;
};
TextureKey texture_key(const glide::RenderState& state, uint64_t palette_hash);
// The LODs decoded for a key: large LOD to min(small LOD, 8) when mipmapped, else the large one.
std::vector<uint32_t> texture_levels(const TextureKey& key);
// s and t ranges (256 on the longer side) of a first level of width x height.
std::array<float, 2> texture_ranges(uint32_t width, uint32_t height);

// D3D11_RECT.
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};
// The Glide clip window on a target of width x height, the widescreen bands included when the
// clip window spans the game's whole width.
Rect scissor_rect(const glide::ClipWindow& clip, uint32_t width, uint32_t height, uint32_t game_width,
                  uint32_t game_height, float extension);
// grBufferClear's rectangle: the bands are included unless the clip window is narrower.
Rect clear_rect(const glide::ClipWindow& clip, uint32_t width, uint32_t height, uint32_t game_width,
                uint32_t game_height, float extension);

// What the backend knows of the frame when it plans a batch.
struct FrameSetup {
    uint32_t game_width = 640, game_height = 480;
    float extension = 0.0f;
    uint32_t scene_width = 640, scene_height = 480;
    bool depth_buffer = true;       // the backend's own depth handling may apply
    bool precise_geometry = false;  // grow opaque polygons
    uint8_t texture_filter = 2;
};

// Per-kind triangle counters: [kind][blended][back].
using KindCounters = std::array<std::array<std::array<uint64_t, 2>, 2>, 6>;

struct BatchPlan {
    BatchClass batch_class = BatchClass::Front;
    bool own_depth = false;
    bool textured = false;  // flags.y
    std::optional<TextureKey> texture;  // the key to look up when the source is valid and used
    StateConstants constants{};
    BlendKey blend{};
    std::array<Pass, 3> passes{};
    uint32_t pass_count = 1;
    SamplerKey sampler{};
    Rect scissor{};
    // Counter to add the batch's triangles to (kind, blended, back), with the own depth handling.
    std::optional<std::array<uint8_t, 3>> counter;
    std::span<const Pass> pass_list() const { return {passes.data(), pass_count}; }
};

// Plans one batch; the texture ranges are filled by the executor (set_texture_ranges) once it
// has the texture, or the batch drawn untextured (set_untextured).
BatchPlan plan_batch(const glide::DrawCall& call, std::span<const glide::GlideVertex> vertices,
                     const FrameSetup& frame);
void set_texture_ranges(BatchPlan& plan, std::array<float, 2> ranges);
void set_untextured(BatchPlan& plan);

// The dynamic vertex buffer as a ring of kRingVertices vertices. A batch longer than the ring is
// drawn in pieces of whole triangles; each piece is written with no-overwrite after the last,
// or at 0 after a discard when it does not fit.
inline constexpr uint32_t kRingVertices = 65536;
struct RingPiece {
    uint32_t first = 0;     // index of the piece's first vertex in the batch
    uint32_t count = 0;     // vertices, a multiple of 3
    uint32_t position = 0;  // where it is written in the ring
    bool discard = false;   // map with WRITE_DISCARD (else WRITE_NO_OVERWRITE)
    bool operator==(const RingPiece&) const = default;
};
class VertexRing {
public:
    std::vector<RingPiece> place(uint32_t count);
    uint32_t position() const { return position_; }

private:
    uint32_t position_ = 0;
};

}  // namespace qv::d3d
