// The CRT pass chain: one preset applied to the presented picture. Everything here is planning
// (pass options and formats, parameter and semantic-uniform images, pass sizes, the texture
// names each pass can bind, bind and draw order, feedback and history, GPU byte accounting);
// the GPU work itself goes through the small `Gpu` interface, which the Direct3D 11 executor
// implements (chain_win32) and tests replace by a recording fake.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack.hpp"

namespace qv::chain {

// DXGI format numbers.
inline constexpr std::uint32_t kR16G16B16A16Float = 10;
inline constexpr std::uint32_t kR8G8B8A8Unorm = 28;
inline constexpr std::uint32_t kB8G8R8A8Unorm = 87;
inline constexpr std::uint32_t kB8G8R8A8UnormSrgb = 91;
// D3D11 texture address modes.
inline constexpr std::uint32_t kWrap = 1, kMirror = 2, kClamp = 3, kBorder = 4;
inline constexpr std::uint32_t kMaxTargetSize = 16384;

// The DXGI format of a declared format name; none for names outside the table.
std::optional<std::uint32_t> declared_format(std::string_view name);

using TextureId = std::uint32_t;  // the executor's handle of a texture and its views
using PassHandle = std::uint32_t;  // the executor's handle of a pass's shaders, samplers and buffers

struct SamplerChoice {
    std::uint32_t slot = 0;
    bool linear = false;
    std::uint32_t wrap = kBorder;
};

// A pass of the chain as planned: everything but the GPU objects, which `Gpu::create_pass`
// makes and names by `gpu`.
struct ChainPass {
    std::string name;
    std::string declared_format;
    std::vector<pack::CrtParam> params;
    std::vector<std::pair<std::string, std::uint32_t>> bindings;
    std::string alias;
    std::vector<std::uint8_t> push;     // the push-constant block's image
    std::vector<std::uint8_t> uniform;  // the uniform block's image
    float scale_x = 1.0f, scale_y = 1.0f;
    std::uint32_t format = kB8G8R8A8Unorm;
    std::uint32_t wrap = kBorder;
    std::uint32_t modulus = 0;
    bool viewport_x = false, viewport_y = false, absolute_x = false, absolute_y = false;
    bool linear = false;
    bool mipmap_input = false;
    std::vector<SamplerChoice> samplers;  // one per binding, in binding order
    std::uint32_t output_width = 0, output_height = 0;
    std::array<float, 16> mvp{};
    bool first_quad = false;
    PassHandle gpu = 0;
};

struct LookupTexture {
    std::string name;
    TextureId texture = 0;
    std::uint32_t width = 0, height = 0;
    bool linear = false;
    bool wrap_given = false;
    std::uint32_t wrap = kBorder;
    bool mipmap = false;
};

// Pass set-up from a preset pass: options, format, images with the defaults. Never fails on
// malformed options (they fall back to the defaults).
ChainPass setup_pass(const pack::PresetPass& pass);
// Samplers from the lookup textures, the default MVP and the first-quad flag.
void finish_pass(ChainPass& pass, std::span<const LookupTexture> lookups, bool first_quad);

// Writes `bytes` (at most `width` of them, at most each parameter's size) into every parameter
// of that name whose bytes fit its block's image; others are skipped.
void write_param(ChainPass& pass, std::string_view name, std::span<const std::uint8_t> bytes, std::size_t width);
void write_f32(ChainPass& pass, std::string_view name, float v);
void write_u32(ChainPass& pass, std::string_view name, std::uint32_t v);
void write_vec4(ChainPass& pass, std::string_view name, float x, float y, float z, float w);
void write_size(ChainPass& pass, std::string_view name, std::uint32_t w, std::uint32_t h);  // (w, h, 1/w, 1/h)

// ---- the GPU -----------------------------------------------------------------------------------

struct Draw {
    bool preprocess = false;
    std::uint32_t pass = 0;  // index in the passes list (not for the preprocess)
    PassHandle gpu = 0;
    TextureId target = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;  // the viewport
    std::vector<std::pair<std::uint32_t, TextureId>> textures;  // slot, view (found names only)
    std::span<const std::uint8_t> uniform, push;
    bool first_quad = false;
};

struct Box {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class Gpu {
public:
    virtual ~Gpu() = default;
    // The decoded, uploaded lookup texture (its width and height; mips when asked for). An image
    // of more than `max_bytes` RGBA bytes is refused before its pixels are decoded
    // (check_image_size): what the preset's lookup images may still take.
    virtual std::expected<LookupTexture, std::string> create_lookup(const pack::CrtTexture& texture, bool mipmap,
                                                                    std::uint64_t max_bytes) = 0;
    // Shaders, input layout, samplers and constant buffers of a pass.
    virtual std::expected<PassHandle, std::string> create_pass(const pack::PresetPass& source,
                                                               const ChainPass& pass) = 0;
    virtual std::expected<TextureId, std::string> create_render_target(std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t format, bool mips) = 0;
    virtual std::expected<TextureId, std::string> create_copy_texture(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t format) = 0;
    virtual void release_texture(TextureId texture) = 0;
    virtual void release_pass(PassHandle pass) = 0;
    virtual void draw(const Draw& draw) = 0;
    virtual void generate_mips(TextureId texture) = 0;
    virtual void copy(TextureId to, TextureId from) = 0;
    virtual void copy_region(TextureId to, std::uint32_t x, std::uint32_t y, TextureId from, const Box& box) = 0;
};

// ---- the chain ---------------------------------------------------------------------------------

struct TargetKey {
    std::uint32_t picture_width = 0, picture_height = 0, rect_width = 0, rect_height = 0, format = 0;
    bool operator==(const TargetKey&) const = default;
};

// ---- GPU memory of the passes ------------------------------------------------------------------

// What the render targets and copies of one chain ("Original", the pass outputs with their mip
// chains, feedback copies, history pictures) may take together for one picture and output
// rectangle; the lookup images have their own bound (kLookupBytes). Pass sizes come from the
// preset and grow with the output rectangle, which at a zoom above fit is larger than the
// screen: a few KB of crafted preset (40 absolute 16384x16384 float passes) would ask for 78 GB,
// and a viewport-scaled pass at 1000 % for hundreds of MB. Every preset of the test pack takes
// at most 0.61 GB of it on a 3840x2160 screen at fit and at 200 %, whatever the pixel size,
// aspect correction and orientation (most take well under 0.2 GB).
inline constexpr std::uint64_t kPassBytes = 1ull << 30;

struct Extent {
    std::uint32_t w = 0, h = 0;
    bool operator==(const Extent&) const = default;
};

// Bytes per pixel of a DXGI format as the GPU stores it: exact for every format a pass, a lookup
// image or the back buffer can have here, and 16 (the widest) for any other, so that nothing is
// undercounted. The one table of the chain: the budget and the texture-byte counter both use it.
std::uint32_t surface_bytes_per_pixel(std::uint32_t format);
// A texture's bytes on the GPU: width x height (each at least 1), with every level of a full mip
// chain when `mips` (each level halved, rounded down, down to 1x1). A size whose bytes do not fit
// in 64 bits (2^31 x 2^31 of 4 bytes and beyond) gives the largest u64, never a wrapped figure.
std::uint64_t surface_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t format, bool mips);
// a + b, the largest u64 when the sum does not fit.
std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b);

struct PlannedTexture {
    enum class Kind : std::uint8_t { original, output, feedback, history };
    Kind kind = Kind::original;
    std::uint32_t index = 0;  // the pass of an output or a feedback copy; the history number (from 1)
    std::uint32_t width = 0, height = 0, format = 0;
    bool mips = false;        // a render target with a mip chain
    std::uint64_t bytes = 0;  // on the GPU (surface_bytes): what the budget and the counter take
    bool render_target() const { return kind == Kind::original || kind == Kind::output; }
    bool operator==(const PlannedTexture&) const = default;
};

// The size-dependent textures of a chain, worked out before any is made.
struct TargetPlan {
    Extent source, viewport;              // the chain size and viewport (swapped when turned)
    std::vector<Extent> inputs, outputs;  // per pass; the last pass's output is the rectangle
    std::vector<PlannedTexture> textures;  // in the order they are made
    std::uint64_t bytes = 0;              // all of them on the GPU (add_bytes)
};

// "Original" (mips when the first pass reads it with mipmaps); a render target per pass but the
// last (mips when the next pass asks for them) and, with feedback, a copy of it; with feedback a
// copy of the last pass's output in the back buffer's format; `history` copies of "Original".
// The last pass draws straight into the back buffer: it has no target of its own, so only its
// feedback copy, if any, grows with the rectangle.
TargetPlan plan_targets(std::span<const ChainPass> passes, bool turned, bool feedback, std::uint32_t history,
                        const TargetKey& key);

// Gigabytes (2^30 bytes) with one decimal, rounded up: "1.2 GB".
std::string gigabytes(std::uint64_t bytes);
// The budget check: "{name} needs {} GB of GPU memory for its passes; the limit is {} GB" when
// `bytes` is above kPassBytes (the need rounded up to a tenth of a GB, so that it never reads
// as the limit itself).
std::expected<void, std::string> check_pass_bytes(std::string_view name, std::uint64_t bytes);

struct Targets {
    TargetKey key;
    std::map<std::string, TextureId, std::less<>> names;
    TextureId original = 0;
    bool original_mips = false;
    std::vector<TextureId> outputs;   // every pass but the last
    std::vector<bool> output_mips;
    std::vector<TextureId> feedback;  // every pass, when the chain uses feedback
    std::vector<TextureId> history;   // most recent first
};

struct OutputRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const OutputRect&) const = default;
};

struct CrtChain {
    std::optional<double> start_time, previous_time;
    std::optional<Targets> targets;
    // GPU bytes (surface_bytes): the lookup textures (with their mip chains), and those plus the
    // targets and copies when they exist (the plan's bytes).
    std::uint64_t lookup_bytes = 0;
    std::uint64_t texture_bytes = 0;
    std::string name;
    ChainPass preprocess;
    std::vector<ChainPass> passes;
    std::vector<LookupTexture> lookups;
    std::size_t adjustable = 0;
    std::vector<pack::ParamValue> values;
    std::uint32_t history_depth = 0;
    bool flip_horizontal = false, flip_vertical = false;
    bool turned = false;
    bool uses_feedback = false;
};

bool uses_feedback(std::span<const ChainPass> passes);
std::uint32_t history_depth(std::span<const ChainPass> passes);

// Builds the chain of a preset; `preprocess` is the built-in preprocess pass record (with the
// vertical flag) that the caller compiled. On failure every GPU object made so far is released.
std::expected<CrtChain, std::string> build(Gpu& gpu, const pack::CrtPreset& preset, bool vertical,
                                           const pack::PresetPass& preprocess);
// A preset's passes as build() sets them up (with the turn-back pass, `preprocess`, last when
// vertical), without any GPU object: what its plans are made from.
std::vector<ChainPass> setup_passes(const pack::CrtPreset& preset, bool vertical, const pack::PresetPass& preprocess);
// plan_targets of such passes, with the feedback and history they ask for.
TargetPlan plan_passes(std::span<const ChainPass> passes, bool turned, const TargetKey& key);
// The plan of a preset's chain before it is built (plan_passes of setup_passes), for the sizes of
// the frame at hand.
TargetPlan plan_preset(const pack::CrtPreset& preset, bool vertical, const pack::PresetPass& preprocess,
                       const TargetKey& key);
// plan_preset checked with check_pass_bytes; nothing is made. A preset without passes, or a zero
// size (nothing would be drawn), passes.
std::expected<void, std::string> check_preset(const pack::CrtPreset& preset, bool vertical,
                                              const pack::PresetPass& preprocess, const TargetKey& key);
void reset_parameters(CrtChain& chain);
void set_parameter(CrtChain& chain, std::string_view name, float value);
// Releases every GPU object of the chain (targets, lookups, passes).
void release(CrtChain& chain, Gpu& gpu);
void release_targets(CrtChain& chain, Gpu& gpu);

struct RunInput {
    TextureId picture = 0;
    std::uint32_t picture_width = 0, picture_height = 0;
    TextureId back_buffer = 0;
    std::uint32_t back_width = 0, back_height = 0, back_format = kB8G8R8A8Unorm;
    OutputRect rect;
    double time = 0;
    float gamma = 1.0f;
};

// The chain's frame count at a time (after the first run set the start).
std::uint32_t frame_count(double start, double time);
// Makes the targets when the key changed: refused (check_pass_bytes) before any is made when they
// would take more than kPassBytes.
std::expected<void, std::string> run(CrtChain& chain, Gpu& gpu, const RunInput& in);

}  // namespace qv::chain
