/*
 * Decides, frame by frame, what the CRT stage draws, and hands the GPU work to StageGpu and the
 * chain functions. sync_config copies a newer configuration when its generation moves and returns
 * the render size the preset wants. render then loads the preset when the quiet time allows,
 * replans a preset refused for its size when the sizes change, falls back to a pass-through chain
 * built on demand, runs the chosen chain and serves a pending snapshot request. The free functions
 * work out the output rectangle, the wanted render size, snapshot file names and log lines.
 */
#include "stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "builtin.hpp"
#include "disc.hpp"

namespace qv::stage {

namespace {

// After a change of shader or orientation, a reload waits until this long after the last such
// change, so stepping through presets does not load each one.
constexpr auto kQuietTime = std::chrono::milliseconds(180);

// NaN becomes 0 and anything else is clamped to the int32 range first, since converting an
// out-of-range double to an integer is undefined.
std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
}
// The negated test sends NaN, zero and negatives to 0; large values stop at the uint32 maximum.
std::uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    return static_cast<std::uint32_t>(std::min(v, 4294967295.0));
}

// The key holds the picture size, the output size and the format but not the position, so moving
// the rectangle without resizing it is no new size for the refusal checks.
chain::TargetKey target_key(const Frame& frame, const OutputRect& rect) {
    return {frame.picture_width, frame.picture_height, rect.width, rect.height, frame.back_format};
}

}  // namespace

double aspect_factor(std::uint32_t row, float custom) {
    // The custom row takes the custom value clamped to [0.1, 10], or 1.0 when that value is NaN or
    // infinite; rows past the table also give 1.0.
    if (row == config::kCustomAspectRow) return std::isfinite(custom) ? std::clamp(double(custom), 0.1, 10.0) : 1.0;
    if (row >= config::kAspectRatios.size()) return 1.0;
    return config::kAspectRatios[row].value;
}

// Both sides must be at least 2 pixels.
bool can_show(std::uint32_t back_width, std::uint32_t back_height) { return back_width > 1 && back_height > 1; }

// A row past the table gives 0.0, which centred_rect treats as no scale, so the picture is fitted.
double scale_factor(std::uint32_t row) { return row < config::kScales.size() ? config::kScales[row].value : 0.0; }

// The centred rectangle before it is limited to the back buffer.
OutputRect centred_rect(const config::CrtConfig& c, std::uint32_t back_width, std::uint32_t back_height,
                        const OutputRect& picture) {
    const double a = aspect_factor(c.aspect_ratio, c.custom_aspect_ratio), s = scale_factor(c.scale);
    // Zero sizes count as 1 so the ratios below never divide by zero.
    const double W = std::max(back_width, 1u), H = std::max(back_height, 1u);
    const double pw = std::max(picture.width, 1u), ph = std::max(picture.height, 1u);
    // A factor of zero or less stretches over the whole back buffer whatever the scale.
    if (a <= 0) return {0, 0, std::uint32_t(W), std::uint32_t(H)};
    // Factor 1 with no scale keeps the picture's own rectangle, with a zero side raised to 1: {10,
    // 20, 0, 0} gives {10, 20, 1, 1}.
    if (a == 1 && s <= 0) return {picture.x, picture.y, std::max(picture.width, 1u), std::max(picture.height, 1u)};
    // r is the output's width over its height. With a = 2 on an 800x600 picture and back buffer, r
    // = 800 / 1200 ≈ 0.667; W / H ≈ 1.333 is above r, so the fit takes the height: h = 600, w =
    // 400, x = 200.
    const double r = pw / (a * ph);
    double w, h;
    // A scale multiplies the picture's height (horizontal) or width (vertical) and derives the
    // other side from r. At s = 2 and a = 1 a 1440x1080 picture gives r ≈ 1.333, h = 2160, w =
    // 2880, and on 1920x1080 x = -480, y = -540.
    if (s > 0) {
        if (!c.vertical) {
            h = s * ph;
            w = r * h;
        } else {
            w = s * pw;
            h = w / r;
        }
    } else if (W / H <= r) {
        w = W;
        h = W / r;
    } else {
        h = H;
        w = r * H;
    }
    w = std::max(std::round(w), 1.0);
    h = std::max(std::round(h), 1.0);
    // Half the leftover, floored; it is negative when the rectangle is larger than the back
    // buffer, whose draw then crops it.
    return {to_i32(std::floor((W - w) / 2)), to_i32(std::floor((H - h) / 2)), to_u32(w), to_u32(h)};
}

OutputRect output_rect(const config::CrtConfig& c, std::uint32_t back_width, std::uint32_t back_height,
                       const OutputRect& picture) {
    OutputRect r = centred_rect(c, back_width, back_height, picture);
    const double limit = chain::kMaxTargetSize;
    // Both sides shrink by the same factor so the shape holds and the larger side meets the limit,
    // then the rectangle is centred again: on 3840x2160 a 28800x21600 rectangle becomes
    // 16384x12288 at x = -6272, y = -5064.
    if (r.width > limit || r.height > limit) {
        const double f = std::min(limit / r.width, limit / r.height);
        const double W = std::max(back_width, 1u), H = std::max(back_height, 1u);
        r.width = std::clamp<std::uint32_t>(to_u32(std::round(r.width * f)), 1, chain::kMaxTargetSize);
        r.height = std::clamp<std::uint32_t>(to_u32(std::round(r.height * f)), 1, chain::kMaxTargetSize);
        r.x = to_i32(std::floor((W - r.width) / 2));
        r.y = to_i32(std::floor((H - r.height) / 2));
    }
    // The corners must stay inside the viewport bounds: a 640x480 picture rectangle at (-100000,
    // 200000) ends at x = -32768, y = 32767 - 480 = 32287.
    r.x = std::clamp(r.x, kViewportMin, std::int32_t(kViewportMax - std::int32_t(r.width)));
    r.y = std::clamp(r.y, kViewportMin, std::int32_t(kViewportMax - std::int32_t(r.height)));
    return r;
}

std::pair<std::uint32_t, std::uint32_t> wanted_size(std::uint32_t row, std::uint32_t width, std::uint32_t height) {
    const double W = std::max(width, 1u), H = std::max(height, 1u);
    double w, h;
    // An out-of-range row uses row 0.
    const config::PixelSizeRow& p = config::kPixelSizes[row < config::kPixelSizes.size() ? row : 0];
    // Kind 0 fixes the number of lines and keeps the screen's shape: 480 lines on 1920x1080 give
    // round(1920 * 480 / 1080) = 853 by 480. Other kinds divide both sides by the factor.
    if (p.kind == 0) {
        w = std::round(W * p.lines / H);
        h = p.lines;
    } else {
        w = std::round(W / p.factor);
        h = std::round(H / p.factor);
    }
    // Each side ends within [16, kMaxTargetSize], so a 40000-pixel-wide screen stops at the limit.
    auto clamp = [](double v) { return std::uint32_t(std::clamp(v, 16.0, double(chain::kMaxTargetSize))); };
    return {clamp(w), clamp(h)};
}

std::string sanitize_name(std::string_view shader) {
    // Only the part after the last '/' names the file, so "crt/" and "" both give "crt".
    auto slash = shader.rfind('/');
    std::string_view base = slash == std::string_view::npos ? shader : shader.substr(slash + 1);
    if (base.empty()) return "crt";
    std::string out(base);
    // Each byte is tested on its own, so a two-byte UTF-8 letter becomes "__" and "my shader.v2"
    // becomes "my_shader_v2"; the unsigned cast keeps bytes from 0x80 up from comparing as
    // negative.
    for (char& ch : out) {
        unsigned char u = static_cast<unsigned char>(ch);
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!keep) ch = '_';
    }
    return out;
}

std::string snapshot_name(std::string_view shader, const LocalTime& t, std::uint32_t n) {
    // The fields are zero-padded: 5:06:07 on the 4th of the 3rd month gives "0304-050607" after
    // the year.
    const std::string stem = fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}", sanitize_name(shader), t.year, t.month,
                                         t.day, t.hour, t.minute, t.second);
    // n of 0 or 1 adds no counter; from 2 the counter goes before ".png".
    return n <= 1 ? stem + ".png" : fmt::format("{}-{}.png", stem, n);
}

std::string log_line(std::string_view message, const OutputRect& output, std::uint32_t picture_width,
                     std::uint32_t picture_height, std::uint64_t texture_bytes) {
    // Bytes are shown as units of 1048576 to one decimal: 1572864 bytes print as 1.5.
    return fmt::format("{} (output ({}, {}, {}, {}), input {}x{}, GPU textures {:.1f} MB)", message, output.x, output.y,
                       output.width, output.height, picture_width, picture_height, double(texture_bytes) / 1048576.0);
}

// ---- the stage -------------------------------------------------------------------------------

CrtStage::CrtStage(StageGpu& gpu, std::shared_ptr<config::CrtShared> shared, Clock::time_point now)
    : gpu_(gpu), shared_(std::move(shared)), last_change_(now) {
    // generation_seen_ starts at 0, so the first sync_config rereads the block; since shader and
    // orientation then match, that reread does not restart the quiet time.
    if (shared_) config_ = config::snapshot(*shared_);
}

CrtStage::~CrtStage() { drop_chains(); }

// Each chain returns its GPU resources through gpu_ before the optional is emptied.
void CrtStage::drop_chains() {
    if (preset_) chain::release(*preset_, gpu_);
    if (passthrough_) chain::release(*passthrough_, gpu_);
    preset_.reset();
    passthrough_.reset();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> CrtStage::sync_config(std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            Clock::time_point now) {
    // Without a shared block nothing is wanted and render never draws.
    if (!shared_) return std::nullopt;
    const std::uint64_t g = shared_->generation.load();
    // The configuration is copied only when the generation has moved.
    if (g != generation_seen_) {
        generation_seen_ = g;
        config::CrtConfig c = config::snapshot(*shared_);
        // Only a change of shader or orientation restarts the quiet time; parameter edits neither
        // delay nor reload.
        if (c.shader != config_.shader || c.vertical != config_.vertical) last_change_ = now;
        config_ = std::move(c);
        // A loaded chain takes new parameter values in place: its parameters are reset, then each
        // configured value is set again.
        if (preset_) {
            chain::reset_parameters(*preset_);
            for (const auto& o : config_.params) chain::set_parameter(*preset_, o.name, o.value);
        }
    }
    // When off or without a pack the chains are dropped and "crt: off" is logged once, since the
    // next call finds no chain; clearing loaded_key_ makes a later switch-on load again.
    if (config_.active && shared_->pack) return wanted_size(config_.pixel_size, width, height);
    if (preset_ || passthrough_) {
        drop_chains();
        loaded_key_.reset();
        messages_.push_back("crt: off");
    }
    return std::nullopt;
}

void CrtStage::load(const Frame& frame, const OutputRect& rect, bool again) {
    // From now on a change of preset waits for the quiet time.
    attempted_ = true;
    // The key is set before the attempt, so a failing preset is not tried again each frame for the
    // same shader and orientation.
    loaded_key_ = std::pair(config_.shader, config_.vertical);
    refused_.reset();
    // The pass-through chain is dropped as well; render builds it again if it is needed.
    drop_chains();
    const auto start = Clock::now();
    const pack::CrtPack& pack = *shared_->pack;
    const chain::TargetKey key = target_key(frame, rect);
    std::uint64_t pass_bytes = 0;
    auto built = [&]() -> std::expected<chain::CrtChain, std::string> {
        // A shader missing from the pack falls back to the pack's default entry; with neither, the
        // load fails with "no preset" and the name.
        auto entry = pack::find_entry(pack, config_.shader);
        if (!entry) entry = pack.default_entry;
        if (!entry) return std::unexpected(fmt::format("no preset {}", config_.shader));
        auto preset = pack::load_preset(pack, *entry, true);
        if (!preset) return std::unexpected(preset.error());
        auto pre = gpu_.builtin_pass("preprocess", "ps_main", config_.vertical);
        if (!pre) return std::unexpected(pre.error());
        // Refused for this frame's sizes before any lookup image is decoded or anything is made;
        // planned again (retry_refused) when the sizes change, and the run checks again whenever
        // they ask for new targets.
        if (auto fits = chain::check_preset(*preset, config_.vertical, *pre, key); !fits) {
            // The refusal keeps the set-up passes and the key, so retry_refused can plan other
            // sizes without loading the preset.
            refused_ = SizeRefusal{chain::setup_passes(*preset, config_.vertical, *pre), config_.vertical, key};
            return std::unexpected(fits.error());
        }
        // The bytes are planned only for a reload, to report them in its status.
        if (again) pass_bytes = chain::plan_preset(*preset, config_.vertical, *pre, key).bytes;
        auto c = chain::build(gpu_, *preset, config_.vertical, *pre);
        if (!c) return c;
        for (const auto& o : config_.params) chain::set_parameter(*c, o.name, o.value);
        return c;
    }();
    // On failure preset_ stays empty while the key stays set, so render shows the frame through
    // the pass-through chain.
    if (!built) {
        messages_.push_back(fmt::format("crt: {} failed: {}", config_.shader, built.error()));
        config::set_status(*shared_, fmt::format("Shader failed: {}", built.error()));
        return;
    }
    const double ms = std::chrono::duration<double>(Clock::now() - start).count() * 1000.0;
    // A turned chain has one pass more, which is left out of the count: a vertical two-pass preset
    // reports 2 passes.
    messages_.push_back(fmt::format("crt: {} loaded in {:.0f} ms: {} passes, {} parameters, {:.1f} MB of lookup textures",
                                    config_.shader, ms, built->passes.size() - (built->turned ? 1 : 0),
                                    built->adjustable, double(built->lookup_bytes) / 1048576.0));
    if (again)
        config::set_status(*shared_, fmt::format("Shader loaded again: {} needs {} of GPU memory for its passes here; "
                                                 "the limit is {}",
                                                 built->name, chain::gigabytes(pass_bytes),
                                                 chain::gigabytes(chain::kPassBytes)));
    preset_ = std::move(*built);
}

void CrtStage::retry_refused(const Frame& frame, const OutputRect& rect) {
    const chain::TargetKey key = target_key(frame, rect);
    // Nothing is planned again at the refused sizes, with a zero picture side, or at a size that
    // cannot be shown, such as a minimised window's 1x1 back buffer.
    if (key == refused_->key || key.picture_width == 0 || key.picture_height == 0 ||
        !can_show(frame.back_width, frame.back_height))
        return;
    // This only plans bytes; nothing is made or decoded.
    if (chain::plan_passes(refused_->passes, refused_->turned, key).bytes > chain::kPassBytes) {
        refused_->key = key;  // still too large: planned once per size
        return;
    }
    // It fits now: a full load, flagged so its status reports the reload.
    load(frame, rect, true);
}

bool CrtStage::render(const Frame& frame) {
    // False leaves the frame to the backend.
    if (!shared_ || !config_.active || !shared_->pack) return false;
    const std::pair<std::string, bool> wanted{config_.shader, config_.vertical};
    const OutputRect rect = output_rect(config_, frame.back_width, frame.back_height, frame.picture_rect);
    // A new shader or orientation loads at once on the first attempt, otherwise only after the
    // quiet time; until then the previous preset chain, if any, keeps drawing.
    if (loaded_key_ != wanted) {
        if (!attempted_ || frame.now - last_change_ >= kQuietTime) load(frame, rect, false);
    } else if (refused_ && !preset_) {
        retry_refused(frame, rect);
    }

    // hold is read once so the build check and the chain choice below agree.
    const bool hold = shared_->hold.load();
    // The pass-through chain is built only when hold is on or no preset chain exists, and is then
    // kept, so releasing hold returns to the preset without a rebuild.
    if (!((!hold && preset_) || passthrough_)) {
        auto c = [&]() -> std::expected<chain::CrtChain, std::string> {
            auto pass = gpu_.builtin_pass("passthrough", "ps_copy", false);
            if (!pass) return std::unexpected(pass.error());
            pack::CrtPreset none = chain::passthrough_preset_record(pass->vertex_code, pass->pixel_code);
            auto pre = gpu_.builtin_pass("preprocess", "ps_main", false);
            if (!pre) return std::unexpected(pre.error());
            return chain::build(gpu_, none, false, *pre);
        }();
        if (!c) {
            messages_.push_back(fmt::format("crt: passthrough: {}", c.error()));
            return false;
        }
        passthrough_ = std::move(*c);
    }
    // Hold or a missing preset picks the pass-through chain.
    chain::CrtChain* run_chain = (hold || !preset_) ? (passthrough_ ? &*passthrough_ : nullptr) : &*preset_;
    if (!run_chain) return false;

    output_ = rect;
    run_chain->flip_horizontal = config_.flip_horizontal;
    run_chain->flip_vertical = config_.flip_vertical;
    chain::RunInput in;
    in.picture = frame.picture;
    in.picture_width = frame.picture_width;
    in.picture_height = frame.picture_height;
    in.back_buffer = frame.back_buffer;
    in.back_width = frame.back_width;
    in.back_height = frame.back_height;
    in.back_format = frame.back_format;
    in.rect = output_;
    in.time = frame.time;
    // The chain takes the inverse of the backend's gamma; a non-finite gamma counts as 1, and the
    // 0.1 floor keeps the inverse at or below 10: gamma 2.2 gives about 0.455.
    in.gamma = 1.0f / std::max(std::isfinite(frame.gamma) ? frame.gamma : 1.0f, 0.1f);
    auto ran = chain::run(*run_chain, gpu_, in);
    // A failed run is logged and shown in the status, the preset chain is released and the frame
    // goes back to the backend.
    if (!ran) {
        messages_.push_back(fmt::format("crt: {}", ran.error()));
        config::set_status(*shared_, fmt::format("Shader failed: {}", ran.error()));
        if (preset_ && run_chain == &*preset_) {
            // Refused for its size (the run's first check): planned again when the sizes change.
            const chain::TargetKey key = target_key(frame, rect);
            // The preset is planned at this frame's key; only a plan over kPassBytes records a
            // refusal for retry_refused to recheck when the sizes change.
            if (chain::plan_passes(preset_->passes, preset_->turned, key).bytes > chain::kPassBytes)
                refused_ = SizeRefusal{preset_->passes, preset_->turned, key};
        }
        if (preset_) chain::release(*preset_, gpu_);
        preset_.reset();
        return false;
    }
    // A snapshot request is taken only after a successful run, and it is used up whether the
    // snapshot works or not.
    if (auto folder = config::take_snapshot_request(*shared_)) {
        auto path = gpu_.take_snapshot(frame.back_buffer, frame.back_width, frame.back_height, output_, *folder,
                                       config_.shader);
        if (path) {
            messages_.push_back(fmt::format("crt: snapshot {}", disc::path_text(*path)));
            // The log gets the full path, the status only the file name.
            config::set_status(*shared_, fmt::format("Saved {}", disc::path_text(path->filename())));
        } else {
            messages_.push_back(fmt::format("crt: snapshot failed: {}", path.error()));
            config::set_status(*shared_, fmt::format("Snapshot failed: {}", path.error()));
        }
    }
    return true;
}

std::uint64_t CrtStage::texture_bytes() const {
    // Either chain may be absent and then adds nothing.
    return (preset_ ? preset_->texture_bytes : 0) + (passthrough_ ? passthrough_->texture_bytes : 0);
}

}  // namespace qv::stage
