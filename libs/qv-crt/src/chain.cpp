/*
 * Turns a preset into a runnable chain of passes. setup_pass reads each pass's options and fills
 * its push and uniform block images. build makes the lookup textures and the GPU passes through
 * Gpu, and releases everything it made if any step fails. Size-dependent textures are planned by
 * plan_targets before any is made, so check_pass_bytes can refuse a chain up front, and
 * make_targets then creates them in the plan's order under the names passes bind. run remakes the
 * targets only when its TargetKey changes, draws the preprocess pass, each pass in turn and the
 * last into the back buffer, then refreshes feedback copies and rotates history.
 */
#include "chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "disc.hpp"
#include "image.hpp"

namespace qv::chain {

namespace {

// Linear search, so with duplicate keys the first one wins; nullptr when the key is absent, which
// is_on and number treat as not set.
const std::string* option(const pack::Options& options, std::string_view key) {
    for (const auto& [k, v] : options)
        if (k == key) return &v;
    return nullptr;
}

// Only the exact texts "1" and "true" count; "TRUE", "yes" or " true" are off.
bool is_on(const std::string* v) { return v && (*v == "1" || *v == "true"); }

// A number option: trimmed, the whole text a decimal f32 (an optional sign, "inf", "nan").
std::optional<float> number(const std::string* v) {
    if (!v) return std::nullopt;
    std::string t = disc::trim_white_space(*v);
    std::string_view s = t;
    // std::from_chars rejects a leading '+', so one is stripped here; a second sign after it
    // ("+-3", "++3") refuses the option. Example: " +2.5 " trims to "+2.5" and gives 2.5.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
    }
    float out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    // Any trailing text ("2.5x") refuses the whole option, so the caller falls back to its
    // default.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

// Truncated toward zero; negative and NaN give 0, beyond the range the maximum.
std::uint32_t to_u32(double v) {
    // Written as !(v > 0) so that NaN, which compares false, also gives 0. Example: 3.9 gives 3,
    // -2 gives 0.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// 0.4 truncates to 0 and becomes 1; 20000 becomes 16384.
std::uint32_t clamp_size(float v) { return std::clamp<std::uint32_t>(to_u32(v), 1, kMaxTargetSize); }

constexpr std::array<float, 16> kDefaultMvp{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1};

// A buffer of -1 marks a push-constant parameter; any other value goes to the uniform block image.
std::vector<std::uint8_t>& image_of(ChainPass& pass, const pack::CrtParam& p) {
    return p.buffer == -1 ? pass.push : pass.uniform;
}

// The object's bytes viewed in place, not copied; callers pass locals that outlive the write_param
// call.
std::span<const std::uint8_t> bytes_of(const auto& v) {
    return {reinterpret_cast<const std::uint8_t*>(&v), sizeof(v)};
}

}  // namespace

std::uint32_t surface_bytes_per_pixel(std::uint32_t format) {
    switch (format) {
    case 10: case 12: case 14:          // R16G16B16A16
    case 16: case 17: case 18: return 8;  // R32G32
    case 24: case 25:                   // R10G10B10A2
    case 28: case 29: case 30: case 32:  // R8G8B8A8
    case 34: case 36: case 38:          // R16G16
    case 41: case 42: case 43:          // R32
    case 87: case 91: return 4;         // B8G8R8A8
    case 49: case 50: case 52:          // R8G8
    case 54: case 57: case 59: return 2;  // R16
    case 61: case 62: case 64: return 1;  // R8
    default: return 16;                 // R32G32B32A32 and anything unknown
    }
}

std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t surface_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t format, bool mips) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t w = std::max(width, 1u), h = std::max(height, 1u), bytes = 0;
    for (;;) {  // at most 32 levels; a level's texels (below 2^64) times at most 16 bytes may not fit
        std::uint64_t level = 0;
        // w * h cannot overflow, since both are below 2^32; only the product with the bytes per
        // pixel can, and then the whole figure saturates.
        if (__builtin_mul_overflow(w * h, std::uint64_t(surface_bytes_per_pixel(format)), &level)) return kMost;
        bytes = add_bytes(bytes, level);
        // Example: 4x2 at 4 bytes with mips adds 32, then 2x1 adds 8, then 1x1 adds 4, giving 44;
        // without mips it stops at 32.
        if (!mips || (w == 1 && h == 1)) break;
        w = std::max<std::uint64_t>(w / 2, 1);
        h = std::max<std::uint64_t>(h / 2, 1);
    }
    return bytes;
}

std::optional<std::uint32_t> declared_format(std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint32_t> table[] = {
        {"R8_UNORM", 61}, {"R8_UINT", 62}, {"R8_SINT", 64}, {"R8G8_UNORM", 49}, {"R8G8_UINT", 50},
        {"R8G8_SINT", 52}, {"R8G8B8A8_UNORM", 87}, {"R8G8B8A8_UINT", 30}, {"R8G8B8A8_SINT", 32},
        {"R8G8B8A8_SRGB", 91}, {"A2B10G10R10_UNORM_PACK32", 24}, {"A2B10G10R10_UINT_PACK32", 25},
        {"R16_UINT", 57}, {"R16_SINT", 59}, {"R16_SFLOAT", 54}, {"R16G16_UINT", 36}, {"R16G16_SINT", 38},
        {"R16G16_SFLOAT", 34}, {"R16G16B16A16_UINT", 12}, {"R16G16B16A16_SINT", 14}, {"R16G16B16A16_SFLOAT", 10},
        {"R32_UINT", 42}, {"R32_SINT", 43}, {"R32_SFLOAT", 41}, {"R32G32_UINT", 17}, {"R32G32_SINT", 18},
        {"R32G32_SFLOAT", 16}, {"R32G32B32A32_UINT", 3}, {"R32G32B32A32_SINT", 4}, {"R32G32B32A32_SFLOAT", 2},
    };
    // Exact, case-sensitive match.
    for (const auto& [n, f] : table)
        if (n == name) return f;
    return std::nullopt;
}

// ---- parameter images ------------------------------------------------------------------------

void write_param(ChainPass& pass, std::string_view name, std::span<const std::uint8_t> bytes, std::size_t width) {
    // Every parameter of that name is written, so a name declared in both blocks gets both copies.
    for (const auto& p : pass.params) {
        if (p.name != name) continue;
        // Example: write_vec4 into a 4-byte parameter writes only x.
        std::size_t n = std::min<std::size_t>({p.size, width, bytes.size()});
        auto& image = image_of(pass, p);
        // A parameter reaching past its image is skipped whole, never partly written.
        if (std::size_t(p.offset) + n > image.size()) continue;
        std::memcpy(image.data() + p.offset, bytes.data(), n);
    }
}

// Both write 4 bytes as stored in memory, so a u32 parameter receives the integer's bits, not a
// float.
void write_f32(ChainPass& pass, std::string_view name, float v) { write_param(pass, name, bytes_of(v), 4); }
void write_u32(ChainPass& pass, std::string_view name, std::uint32_t v) { write_param(pass, name, bytes_of(v), 4); }

void write_vec4(ChainPass& pass, std::string_view name, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    write_param(pass, name, bytes_of(v), 16);
}

void write_size(ChainPass& pass, std::string_view name, std::uint32_t w, std::uint32_t h) {
    // The reciprocals divide by at least 1, so a zero size gives 1.0 rather than infinity; 640x480
    // writes (640, 480, 0.0015625, 0.00208333).
    write_vec4(pass, name, float(w), float(h), 1.0f / float(std::max(w, 1u)), 1.0f / float(std::max(h, 1u)));
}

// ---- pass set-up -----------------------------------------------------------------------------

ChainPass setup_pass(const pack::PresetPass& src) {
    ChainPass p;
    p.name = src.name;
    p.declared_format = src.format;
    p.params = src.params;
    for (const auto& [n, slot] : src.bindings) p.bindings.emplace_back(n, slot);

    const auto& o = src.options;
    if (is_on(option(o, "srgb_framebuffer"))) p.format = kB8G8R8A8UnormSrgb;
    if (is_on(option(o, "float_framebuffer"))) p.format = kR16G16B16A16Float;
    p.scale_x = number(option(o, "scale_x")).value_or(1.0f);
    p.scale_y = number(option(o, "scale_y")).value_or(1.0f);
    // "scale" overrides scale_x and scale_y whatever order the options come in.
    if (auto s = number(option(o, "scale"))) p.scale_x = p.scale_y = *s;
    // Flags are only ever set, never cleared, so scale_type_x "absolute" plus scale_type
    // "viewport" leaves both true; plan_targets tests viewport first, so viewport wins.
    auto scale_type = [&](std::string_view key, bool& viewport, bool& absolute) {
        const std::string* v = option(o, key);
        if (!v) return;
        if (*v == "viewport") viewport = true;
        if (*v == "absolute") absolute = true;
    };
    scale_type("scale_type_x", p.viewport_x, p.absolute_x);
    scale_type("scale_type_y", p.viewport_y, p.absolute_y);
    if (const std::string* v = option(o, "scale_type")) {
        if (*v == "viewport") p.viewport_x = p.viewport_y = true;
        if (*v == "absolute") p.absolute_x = p.absolute_y = true;
    }
    if (const std::string* v = option(o, "wrap_mode")) {
        // Any other text, an empty one included, gives kBorder.
        p.wrap = *v == "repeat" ? kWrap : *v == "mirrored_repeat" ? kMirror : *v == "clamp_to_edge" ? kClamp : kBorder;
    }
    // The second spelling is read only when the first is absent or not a number.
    auto mod = number(option(o, "frame_count_mod"));
    if (!mod) mod = number(option(o, "framecount_mod"));
    // A negative value becomes 0; NaN passes through std::max, but to_u32 maps it to 0. A modulus
    // of 0 means draw_pass writes the plain frame count.
    p.modulus = mod ? to_u32(std::max(*mod, 0.0f)) : 0;
    if (const std::string* v = option(o, "alias")) p.alias = *v;
    p.linear = is_on(option(o, "filter_linear"));
    p.mipmap_input = is_on(option(o, "mipmap_input"));
    if (auto f = declared_format(src.format)) p.format = *f;

    // Each block image is as long as its furthest parameter end; params at offset 16 size 4 and at
    // offset 0 size 16 give a 20-byte image, with gaps left zero.
    std::size_t push = 0, uniform = 0;
    for (const auto& param : p.params) {
        std::size_t end = std::size_t(param.offset) + param.size;
        (param.buffer == -1 ? push : uniform) = std::max(param.buffer == -1 ? push : uniform, end);
    }
    p.push.assign(push, 0);
    p.uniform.assign(uniform, 0);
    // Defaults are written only after the images are sized, because write_param skips anything
    // outside them.
    for (const auto& param : src.params) write_f32(p, param.name, param.default_value);
    return p;
}

void finish_pass(ChainPass& pass, std::span<const LookupTexture> lookups, bool first_quad) {
    // Cleared first, so finishing the same pass again does not duplicate samplers.
    pass.samplers.clear();
    for (const auto& [name, slot] : pass.bindings) {
        SamplerChoice s{slot, pass.linear, pass.wrap};
        // Only the first lookup of a binding's name counts. Its filter replaces the pass's, and
        // without a recognised wrap_mode it gets kBorder, not the pass's wrap.
        for (const auto& l : lookups) {
            if (l.name != name) continue;
            s.linear = l.linear;
            s.wrap = l.wrap_given ? l.wrap : kBorder;
            break;
        }
        pass.samplers.push_back(s);
    }
    pass.output_width = pass.output_height = 0;
    pass.mvp = kDefaultMvp;
    pass.first_quad = first_quad;
}

// ---- building --------------------------------------------------------------------------------

bool uses_feedback(std::span<const ChainPass> passes) {
    // Both "PassFeedback<n>" and "<alias>Feedback" bindings count; one such binding anywhere turns
    // on feedback copies for every pass.
    for (const auto& p : passes)
        for (const auto& [name, slot] : p.bindings)
            if (name.starts_with("PassFeedback") || name.ends_with("Feedback")) return true;
    return false;
}

std::uint32_t history_depth(std::span<const ChainPass> passes) {
    std::uint32_t depth = 0;
    for (const auto& p : passes) {
        for (const auto& [name, slot] : p.bindings) {
            std::string_view rest = name;
            if (!rest.starts_with("OriginalHistory")) continue;
            // 15 is the length of "OriginalHistory"; "OriginalHistory3" and "OriginalHistory+3"
            // both give 3.
            rest.remove_prefix(15);
            if (rest.starts_with('+')) rest.remove_prefix(1);
            std::uint32_t n = 0;
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
            // A bare "OriginalHistory", or text after the digits, adds nothing.
            if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) continue;
            // Numbers outside 1..99 are ignored; the deepest number bound in any pass sets the
            // depth.
            if (n >= 1 && n <= 99) depth = std::max(depth, n);
        }
    }
    return depth;
}

namespace {

// On failure nothing is appended to out, and the local pass, which never got a GPU handle, is
// dropped.
std::expected<void, std::string> add_pass(Gpu& gpu, std::vector<ChainPass>& out, const pack::PresetPass& src,
                                          std::span<const LookupTexture> lookups, bool first_quad) {
    ChainPass p = setup_pass(src);
    finish_pass(p, lookups, first_quad);
    // The pass is fully set up and finished first, so create_pass can read its samplers and block
    // images.
    auto handle = gpu.create_pass(src, p);
    if (!handle) return std::unexpected(handle.error());
    p.gpu = *handle;
    out.push_back(std::move(p));
    return {};
}

}  // namespace

std::expected<CrtChain, std::string> build(Gpu& gpu, const pack::CrtPreset& preset, bool vertical,
                                           const pack::PresetPass& preprocess) {
    // Refused before any GPU object exists, so there is nothing to release.
    if (preset.passes.empty()) return std::unexpected(fmt::format("{}: no passes", preset.name));
    CrtChain chain;
    chain.name = preset.name;
    auto fail = [&](std::string e) -> std::expected<CrtChain, std::string> {
        release(chain, gpu);
        return std::unexpected(std::move(e));
    };
    std::uint64_t decoded = 0;  // the lookup images' RGBA bytes, against kLookupBytes
    for (const auto& t : preset.textures) {
        const std::string* mip = option(t.options, "mipmap");
        bool mipmap = mip && *mip == "true";
        // All lookup images together stay within kLookupBytes; the executor refuses an image
        // beyond what is left before decoding it, and a texture it made anyway is given back.
        const std::uint64_t left = kLookupBytes - std::min(decoded, kLookupBytes);
        auto l = gpu.create_lookup(t, mipmap, left);
        if (!l) return fail(fmt::format("texture {}: {}", t.name, l.error()));
        if (auto fits = check_image_size(l->width, l->height, left); !fits) {
            gpu.release_texture(l->texture);
            return fail(fmt::format("texture {}: {}", t.name, fits.error()));
        }
        l->name = t.name;
        l->mipmap = mipmap;
        if (const std::string* w = option(t.options, "wrap_mode")) {
            l->wrap_given = *w == "repeat" || *w == "mirrored_repeat" || *w == "clamp_to_edge";
            l->wrap = *w == "repeat" ? kWrap : *w == "mirrored_repeat" ? kMirror : *w == "clamp_to_edge" ? kClamp : kBorder;
        }
        const std::string* lin = option(t.options, "linear");
        l->linear = lin && *lin == "true";
        // The decode total counts 4 bytes per pixel without mips, while lookup_bytes counts the
        // GPU texture with its mip chain, so the two differ for mipmapped lookups.
        decoded += std::uint64_t(l->width) * l->height * 4;
        chain.lookup_bytes = add_bytes(chain.lookup_bytes, surface_bytes(l->width, l->height, kR8G8B8A8Unorm, mipmap));
        chain.lookups.push_back(std::move(*l));
    }
    for (const auto& src : preset.passes)
        if (auto ok = add_pass(gpu, chain.passes, src, chain.lookups, false); !ok) return fail(ok.error());
    std::vector<ChainPass> pre;
    // The preprocess pass gets no lookups and is the one built with first_quad set; a temporary
    // vector is used because add_pass appends.
    if (auto ok = add_pass(gpu, pre, preprocess, {}, true); !ok) return fail(ok.error());
    chain.preprocess = std::move(pre[0]);
    if (vertical) {
        // When vertical, the same preprocess record is appended as the last pass, so it draws into
        // the back buffer; turned makes plan_targets swap the sizes.
        if (auto ok = add_pass(gpu, chain.passes, preprocess, {}, false); !ok) return fail(ok.error());
        chain.turned = true;
    }
    chain.uses_feedback = uses_feedback(chain.passes);
    chain.history_depth = history_depth(chain.passes);
    // No targets exist yet; make_targets adds the plan's bytes when it creates them.
    chain.texture_bytes = chain.lookup_bytes;
    chain.adjustable = pack::adjustable_params(preset).size();
    chain.values = preset.values;
    // Preset values overwrite the defaults that setup_pass wrote.
    reset_parameters(chain);
    return chain;
}

void reset_parameters(CrtChain& chain) {
    // Only the main passes get preset values; the preprocess pass keeps its defaults.
    for (auto& pass : chain.passes)
        for (const auto& v : pack::pass_values(pass.params, chain.values)) write_f32(pass, v.name, v.value);
    for (auto& pass : chain.passes) {
        // Fixed semantic values; each write does nothing in a pass without such a parameter.
        write_u32(pass, "FrameDirection", 1);
        write_u32(pass, "Rotation", 0);
        write_u32(pass, "TotalSubFrames", 1);
        write_u32(pass, "CurrentSubFrame", 1);
        write_f32(pass, "OriginalFPS", 60.0f);
    }
}

void set_parameter(CrtChain& chain, std::string_view name, float value) {
    for (auto& pass : chain.passes) {
        auto it = std::find_if(pass.params.begin(), pass.params.end(), [&](const auto& p) { return p.name == name; });
        // Only 4-byte parameters qualify, so a vector or matrix of that name is left alone.
        if (it != pass.params.end() && it->size == 4) write_f32(pass, name, value);
    }
}

void release_targets(CrtChain& chain, Gpu& gpu) {
    // Without targets it returns at once, so a second call does nothing.
    if (!chain.targets) return;
    const Targets& t = *chain.targets;
    gpu.release_texture(t.original);
    // Lookup textures also appear in t.names but are not released here; release() gives them back.
    for (auto id : t.outputs) gpu.release_texture(id);
    for (auto id : t.feedback) gpu.release_texture(id);
    for (auto id : t.history) gpu.release_texture(id);
    chain.targets.reset();
    chain.texture_bytes = chain.lookup_bytes;
}

void release(CrtChain& chain, Gpu& gpu) {
    release_targets(chain, gpu);
    for (const auto& l : chain.lookups) gpu.release_texture(l.texture);
    for (const auto& p : chain.passes) gpu.release_pass(p.gpu);
    // A zero handle means no preprocess pass was made, as when build fails before creating it.
    if (chain.preprocess.gpu) gpu.release_pass(chain.preprocess.gpu);
    chain.lookups.clear();
    chain.passes.clear();
    chain.preprocess.gpu = 0;
}

// ---- GPU memory of the passes ----------------------------------------------------------------

TargetPlan plan_targets(std::span<const ChainPass> passes, bool turned, bool feedback, std::uint32_t history,
                        const TargetKey& key) {
    TargetPlan plan;
    Extent s{key.picture_width, key.picture_height}, v{key.rect_width, key.rect_height};
    // A turned chain works in the rotated frame, so source and viewport swap width and height.
    if (turned) {
        std::swap(s.w, s.h);
        std::swap(v.w, v.h);
    }
    plan.source = s;
    plan.viewport = v;
    const std::size_t n = passes.size();
    plan.inputs.resize(n);
    plan.outputs.resize(n);
    Extent input = s;
    for (std::size_t i = 0; i < n; ++i) {
        const ChainPass& p = passes[i];
        plan.inputs[i] = input;
        if (i + 1 == n) {
            // The last pass draws into the unturned rectangle, so the swap is undone: rect
            // 1280x960 turned gives v = 960x1280 and an output of 1280x960.
            plan.outputs[i] = turned ? Extent{v.h, v.w} : v;
            break;
        }
        // Viewport beats absolute, which beats the input-relative default. Example: with input
        // 320x240, scale 2 gives 640x480; a viewport scale of 0.5 on 1280x960 also gives 640x480.
        float w = p.viewport_x ? p.scale_x * float(v.w) : p.absolute_x ? p.scale_x : p.scale_x * float(input.w);
        float h = p.viewport_y ? p.scale_y * float(v.h) : p.absolute_y ? p.scale_y : p.scale_y * float(input.h);
        // Clamping keeps each size in 1..kMaxTargetSize, so a zero or huge scale still yields a
        // texture that can be made.
        plan.outputs[i] = {clamp_size(w), clamp_size(h)};
        input = plan.outputs[i];
    }

    using Kind = PlannedTexture::Kind;
    auto add = [&](Kind kind, std::size_t index, Extent e, std::uint32_t format, bool mips) {
        PlannedTexture t{kind, std::uint32_t(index), e.w, e.h, format, mips};
        t.bytes = surface_bytes(e.w, e.h, format, mips);
        plan.bytes = add_bytes(plan.bytes, t.bytes);
        plan.textures.push_back(t);
    };
    // Original gets mips when the first pass, which samples it, asks for mipmapped input; with no
    // passes it gets none.
    add(Kind::original, 0, s, kB8G8R8A8Unorm, n > 0 && passes[0].mipmap_input);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint32_t format = passes[i].format;
        // Mips follow the next pass's mipmap_input, since that pass samples this output.
        add(Kind::output, i, plan.outputs[i], format, passes[i + 1].mipmap_input);
        if (feedback) add(Kind::feedback, i, plan.outputs[i], format, false);
    }
    // The last pass has no target of its own; run fills its feedback copy from the back buffer,
    // hence the back buffer's format.
    if (feedback && n > 0) add(Kind::feedback, n - 1, plan.outputs[n - 1], key.format, false);
    // The resulting order (original, each output with its feedback copy, the last feedback,
    // history 1..n) is what make_targets and run's index-based lookups rely on.
    for (std::uint32_t i = 1; i <= history; ++i) add(Kind::history, i, s, kB8G8R8A8Unorm, false);
    return plan;
}

std::string gigabytes(std::uint64_t bytes) {
    // Rounds up to a tenth: 1.01 GiB gives ceil(10.1)/10 = 1.1, so a need just over the limit
    // never prints as "1.0 GB".
    return fmt::format("{:.1f} GB", std::ceil(double(bytes) / double(1ull << 30) * 10.0) / 10.0);
}

std::expected<void, std::string> check_pass_bytes(std::string_view name, std::uint64_t bytes) {
    // Exactly kPassBytes still passes.
    if (bytes <= kPassBytes) return {};
    return std::unexpected(fmt::format("{} needs {} of GPU memory for its passes; the limit is {}", name,
                                       gigabytes(bytes), gigabytes(kPassBytes)));
}

std::vector<ChainPass> setup_passes(const pack::CrtPreset& preset, bool vertical, const pack::PresetPass& preprocess) {
    std::vector<ChainPass> passes;
    // Room for the turn-back pass when vertical.
    passes.reserve(preset.passes.size() + 1);
    for (const auto& p : preset.passes) passes.push_back(setup_pass(p));
    if (vertical) passes.push_back(setup_pass(preprocess));
    return passes;
}

TargetPlan plan_passes(std::span<const ChainPass> passes, bool turned, const TargetKey& key) {
    return plan_targets(passes, turned, uses_feedback(passes), history_depth(passes), key);
}

TargetPlan plan_preset(const pack::CrtPreset& preset, bool vertical, const pack::PresetPass& preprocess,
                       const TargetKey& key) {
    return plan_passes(setup_passes(preset, vertical, preprocess), vertical, key);
}

std::expected<void, std::string> check_preset(const pack::CrtPreset& preset, bool vertical,
                                              const pack::PresetPass& preprocess, const TargetKey& key) {
    if (key.picture_width == 0 || key.picture_height == 0 || key.rect_width == 0 || key.rect_height == 0) return {};
    if (preset.passes.empty()) return {};  // build() refuses it with its own message
    return check_pass_bytes(preset.name, plan_preset(preset, vertical, preprocess, key).bytes);
}

// ---- running ---------------------------------------------------------------------------------

std::uint32_t frame_count(double start, double time) {
    // Elapsed seconds times 1000, divided by 16.666666 and rounded; 1 s after the start gives 60,
    // 0.5 s gives 30. A time before the start clamps to 0.
    double f = std::round(((time - start) * 1000.0) / 16.666666);
    return to_u32(std::clamp(f, 0.0, 4294967295.0));
}

namespace {

void set_size_uniforms(ChainPass& pass, Extent in, Extent out, const std::vector<std::pair<std::string, Extent>>& table,
                       const std::vector<Extent>& outputs) {
    // Kept for draw_pass, which uses them as the draw's viewport.
    pass.output_width = out.w;
    pass.output_height = out.h;
    write_size(pass, "SourceSize", in.w, in.h);
    write_size(pass, "OutputSize", out.w, out.h);
    // Each table entry becomes a "<name>Size" parameter, such as "OriginalSize",
    // "FinalViewportSize" or "<alias>FeedbackSize".
    for (const auto& [name, s] : table) write_size(pass, name + "Size", s.w, s.h);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].w != 0 && outputs[i].h != 0)
            write_size(pass, fmt::format("PassOutputSize{}", i), outputs[i].w, outputs[i].h);
}

std::expected<void, std::string> make_targets(CrtChain& chain, Gpu& gpu, const RunInput& in, const TargetKey& key) {
    // Old targets go first, so after any failure below the chain has none and the next run tries
    // again.
    release_targets(chain, gpu);
    const TargetPlan plan = plan_targets(chain.passes, chain.turned, chain.uses_feedback, chain.history_depth, key);
    if (auto fits = check_pass_bytes(chain.name, plan.bytes); !fits) return fits;
    const Extent s = plan.source;
    const std::size_t n = chain.passes.size();

    // The last pass is left out because it has no output texture of its own.
    std::vector<std::pair<std::string, Extent>> table;
    table.emplace_back("Original", s);
    table.emplace_back("FinalViewport", plan.viewport);
    for (const auto& l : chain.lookups) table.emplace_back(l.name, Extent{l.width, l.height});
    for (std::uint32_t i = 1; i <= chain.history_depth; ++i) table.emplace_back(fmt::format("OriginalHistory{}", i), s);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const ChainPass& p = chain.passes[i];
        if (!p.alias.empty()) {
            table.emplace_back(p.alias, plan.outputs[i]);
            table.emplace_back(p.alias + "Feedback", plan.outputs[i]);
        }
        table.emplace_back(fmt::format("PassFeedback{}", i), plan.outputs[i]);
    }
    // The preprocess pass reads the picture at its own size and writes the source size, which is
    // swapped when turned.
    set_size_uniforms(chain.preprocess, {in.picture_width, in.picture_height}, s, table, plan.outputs);
    // s.h is nonzero here because run returns early on a zero picture size.
    const float aspect = float(s.w) / float(s.h);
    for (std::size_t i = 0; i < n; ++i) {
        set_size_uniforms(chain.passes[i], plan.inputs[i], plan.outputs[i], table, plan.outputs);
        write_f32(chain.passes[i], "OriginalAspect", aspect);
        // Both names get the same value: the source aspect after any turn.
        write_f32(chain.passes[i], "OriginalAspectRotated", aspect);
    }

    // Exactly the planned textures, in the planned order.
    Targets t;
    t.key = key;
    std::vector<TextureId> made;
    // Lookup textures are bindable by name alongside the targets.
    for (const auto& l : chain.lookups) t.names[l.name] = l.texture;
    for (const PlannedTexture& p : plan.textures) {
        auto id = p.render_target() ? gpu.create_render_target(p.width, p.height, p.format, p.mips)
                                    : gpu.create_copy_texture(p.width, p.height, p.format);
        if (!id) {
            // Only textures made in this call are released; lookups stay.
            for (auto m : made) gpu.release_texture(m);
            chain.texture_bytes = chain.lookup_bytes;
            return std::unexpected(id.error());
        }
        made.push_back(*id);
        const bool of_pass = p.kind == PlannedTexture::Kind::output || p.kind == PlannedTexture::Kind::feedback;
        const std::string alias = of_pass ? chain.passes[p.index].alias : std::string();
        switch (p.kind) {
        case PlannedTexture::Kind::original:
            t.original = *id;
            t.original_mips = p.mips;
            t.names["Original"] = *id;
            break;
        // Outputs arrive in pass order, so outputs[i] is pass i's target; feedback copies
        // likewise, with the last pass's copy at the end.
        case PlannedTexture::Kind::output:
            t.outputs.push_back(*id);
            t.output_mips.push_back(p.mips);
            t.names[fmt::format("PassOutput{}", p.index)] = *id;
            if (!alias.empty()) t.names[alias] = *id;
            break;
        case PlannedTexture::Kind::feedback:
            t.feedback.push_back(*id);
            t.names[fmt::format("PassFeedback{}", p.index)] = *id;
            if (!alias.empty()) t.names[alias + "Feedback"] = *id;
            break;
        case PlannedTexture::Kind::history:
            t.history.push_back(*id);
            t.names[fmt::format("OriginalHistory{}", p.index)] = *id;
            break;
        }
    }
    // Only reached once every planned texture exists, so the counter never includes a partial set.
    chain.texture_bytes = add_bytes(chain.lookup_bytes, plan.bytes);
    chain.targets = std::move(t);
    return {};
}

std::optional<TextureId> resolve(const Targets& t, std::string_view name, TextureId source) {
    // "Source" is whatever texture this draw reads as input.
    if (name == "Source") return source;
    if (auto it = t.names.find(name); it != t.names.end()) return it->second;
    // A history name without a texture of its own falls back to the current original.
    if (name.starts_with("OriginalHistory")) return t.original;
    // Unresolved names are simply left out of the draw's textures.
    return std::nullopt;
}

void draw_pass(Gpu& gpu, ChainPass& pass, std::uint32_t index, bool preprocess, TextureId source, const Targets& t,
               std::uint32_t frames, TextureId target, std::int32_t x, std::int32_t y) {
    // Frames 130 with modulus 100 writes 30.
    write_u32(pass, "FrameCount", pass.modulus ? frames % pass.modulus : frames);
    // 16 floats are 64 bytes.
    write_param(pass, "MVP", {reinterpret_cast<const std::uint8_t*>(pass.mvp.data()), 64}, 64);
    Draw d;
    d.preprocess = preprocess;
    d.pass = index;
    d.gpu = pass.gpu;
    d.target = target;
    d.x = x;
    d.y = y;
    d.width = pass.output_width;
    d.height = pass.output_height;
    for (const auto& [name, slot] : pass.bindings)
        if (auto view = resolve(t, name, source)) d.textures.emplace_back(slot, *view);
    // The spans view the pass's own images, so they carry the writes made just above.
    d.uniform = pass.uniform;
    d.push = pass.push;
    d.first_quad = pass.first_quad;
    gpu.draw(d);
}

}  // namespace

std::expected<void, std::string> run(CrtChain& chain, Gpu& gpu, const RunInput& in) {
    // Zero-sized input draws nothing and reports success.
    if (in.picture_width == 0 || in.picture_height == 0 || in.rect.width == 0 || in.rect.height == 0) return {};
    if (chain.passes.empty()) return std::unexpected(fmt::format("{}: no passes", chain.name));
    TargetKey key{in.picture_width, in.picture_height, in.rect.width, in.rect.height, in.back_format};
    // The key includes the back buffer format, so a format change also remakes the targets.
    if (!chain.targets || chain.targets->key != key)
        if (auto ok = make_targets(chain, gpu, in, key); !ok) return ok;
    Targets& t = *chain.targets;

    if (!chain.start_time) chain.start_time = in.time;
    std::uint32_t frames = frame_count(*chain.start_time, in.time);
    std::uint32_t delta = 0;
    // Microseconds since the previous run, 0 on the first; a 0.5 s gap gives 500000, and a
    // negative gap clamps to 0.
    if (chain.previous_time) delta = to_u32(std::clamp((in.time - *chain.previous_time) * 1e6, 0.0, 4294967295.0));
    chain.previous_time = in.time;
    for (auto& p : chain.passes) write_u32(p, "FrameTimeDelta", delta);

    // The flip flags negate the preprocess pass's x or y scale; its MVP is rebuilt on every run.
    const float fx = chain.flip_horizontal ? -1.0f : 1.0f, fy = chain.flip_vertical ? -1.0f : 1.0f;
    chain.preprocess.mvp = {fx, 0, 0, 0, 0, fy, 0, 0, 0, 0, 1, 0, 0.0001f, 0.0001f, 0, 1};
    write_f32(chain.preprocess, "Gamma", in.gamma);
    // Mips are generated after the draw so that pass 0 samples current levels.
    draw_pass(gpu, chain.preprocess, 0, true, in.picture, t, frames, t.original, 0, 0);
    if (t.original_mips) gpu.generate_mips(t.original);

    const std::size_t n = chain.passes.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Pass 0 reads Original; each later pass reads the previous pass's output.
        TextureId source = i == 0 ? t.original : t.outputs[i - 1];
        if (i + 1 < n) {
            draw_pass(gpu, chain.passes[i], std::uint32_t(i), false, source, t, frames, t.outputs[i], 0, 0);
            if (t.output_mips[i]) gpu.generate_mips(t.outputs[i]);
        } else {
            draw_pass(gpu, chain.passes[i], std::uint32_t(i), false, source, t, frames, in.back_buffer, in.rect.x,
                      in.rect.y);
        }
    }

    if (chain.uses_feedback) {
        // Copied after every draw, so on the next run the feedback textures hold this frame's
        // outputs.
        for (std::size_t i = 0; i + 1 < n; ++i) gpu.copy(t.feedback[i], t.outputs[i]);
        // The rectangle is clipped to the back buffer: x = -100 with width 500 on a 300-wide
        // buffer copies columns 0..300 to column 100 onward of the feedback copy.
        std::int64_t x0 = std::max<std::int64_t>(in.rect.x, 0), y0 = std::max<std::int64_t>(in.rect.y, 0);
        std::int64_t x1 = std::min<std::int64_t>(std::int64_t(in.rect.x) + in.rect.width, in.back_width);
        std::int64_t y1 = std::min<std::int64_t>(std::int64_t(in.rect.y) + in.rect.height, in.back_height);
        if (x0 < x1 && y0 < y1)
            gpu.copy_region(t.feedback[n - 1], std::uint32_t(x0 - in.rect.x), std::uint32_t(y0 - in.rect.y),
                            in.back_buffer,
                            Box{std::uint32_t(x0), std::uint32_t(y0), std::uint32_t(x1), std::uint32_t(y1)});
    }
    if (!t.history.empty()) {
        // The oldest history texture receives this frame's original and moves to the front, so on
        // the next run OriginalHistory1 is the previous frame.
        TextureId oldest = t.history.back();
        t.history.pop_back();
        gpu.copy(oldest, t.original);
        t.history.insert(t.history.begin(), oldest);
        // Names are re-pointed because the textures changed places.
        for (std::size_t i = 0; i < t.history.size(); ++i) t.names[fmt::format("OriginalHistory{}", i + 1)] = t.history[i];
    }
    return {};
}

}  // namespace qv::chain
