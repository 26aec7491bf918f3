/*
 * Produces each frame's render data for a synthetic test scene. animate() resets a FrameData and
 * moves a camera around an elliptical orbit above the terrain. It fills a full-screen view and a
 * small mirrored view, adds one dynamic instance per scene object, and gathers a terrain-hugging
 * quad under each object into at most two extra meshes. AnimatedTestScene keeps one scene and a
 * reusable frame, and counts frames between timing reports sent to its log sink.
 * test_setup_from_env builds all of this only when QV_NATIVE_TEST enables a mode.
 */
#include "animate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <numbers>
#include <string>

namespace qv::animate {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr uint32_t kFogColour = 0xA8C0D8;

using Vec = std::array<double, 3>;
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const Vec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Rows right, down, forward of a view looking along f.
std::array<float, 9> rotation(const Vec& f) {
    // r is the forward vector crossed with world up; for a vertical f it is zero, and the 1e-9
    // floor stops the division from producing NaN.
    Vec r = cross(f, {0, 1, 0});
    const double l = std::max(length(r), 1e-9);
    for (double& c : r) c /= l;
    const Vec d = cross(f, r);
    std::array<float, 9> out{};
    for (int i = 0; i < 3; ++i) {
        out[i] = float(r[i]);
        out[3 + i] = float(d[i]);
        out[6 + i] = float(f[i]);
    }
    return out;
}

// Yaw comes from the horizontal part of the forward row. The horizon row is the projection centre
// plus scale times the down row's share along that direction. The window spans yaw±k in units
// where pi maps to 256; at yaw 0 without mirror it runs from about -55 to 55. Mirroring swaps its
// two ends.
native::Sky sky_of(const native::View& v, bool mirror) {
    const double fx = v.rotation[6], fz = v.rotation[8], dx = v.rotation[3], dz = v.rotation[5];
    const double yaw = std::atan2(-fx, fz);
    const float q = float((dx * fx + dz * fz) / (fx * fx + fz * fz));
    const float horizon = v.projection.center[1] + v.projection.scale[1] * q;
    const double k = mirror ? 0.5404195178013619 : 0.6747409494924117;
    native::Sky s;
    s.ground = true;
    s.ground_colour = 0x405040;
    s.texture = 20;
    s.horizon = horizon;
    const float s0 = float((yaw - k) / kPi * 256.0), s1 = float((yaw + k) / kPi * 256.0);
    s.window = {mirror ? s1 : s0, mirror ? s0 : s1, 255.0f - (horizon - v.viewport[1]) / 2.0f, 255.0f};
    return s;
}

uint32_t saturate_u32(double v) {
    // The negated comparison also sends NaN to 0, not just negatives and zero.
    if (!(v > 0.0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

}  // namespace

std::string_view mode_name(TestMode mode) { return mode == TestMode::Over ? "Over" : "Replace"; }

// Lowercases ASCII only. "0" and "off" disable; "2" and "over" choose Over; any other non-empty
// text, such as "1" or "yes", chooses Replace.
std::optional<TestMode> parse_mode(const char* value) {
    if (!value || !*value) return std::nullopt;
    std::string v = value;
    for (char& c : v) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (v == "0" || v == "off") return std::nullopt;
    return v == "2" || v == "over" ? TestMode::Over : TestMode::Replace;
}

// Accepts one optional '+' and then digits only, so "+0120" gives 120. The overflow check runs
// after each digit, which keeps the 64-bit accumulator from wrapping. Zero is rejected and larger
// counts are capped at kMaxBenchFrames.
std::optional<uint32_t> parse_bench(const char* value) {
    if (!value) return std::nullopt;
    std::string_view v = value;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    return uint32_t(std::min<uint64_t>(n, kMaxBenchFrames));
}

native::Fog linear_fog_table(uint32_t colour, float near, float far) {
    native::Fog fog;
    const float d = far - near;
    for (uint32_t i = 0; i < 64; ++i) {
        // The top four bits of i pick a power of two and the low two bits a divisor from 8 down to
        // 5. For example, i=0 gives 8/8=1, i=5 gives 16/7≈2.29, and i=63 gives 2^18/5=52428.8.
        const auto w = float(std::pow(2.0, double(3 + (i >> 2))) / double(8 - (i & 3)));
        // Fog density rises linearly from 0 at near to 1 at far; w values beyond far saturate to
        // 255.
        const float f = std::clamp((w - near) / d, 0.0f, 1.0f);
        fog.table[i] = uint8_t(std::clamp(std::round(f * 255.0f), 0.0f, 255.0f));
    }
    fog.colour = colour;
    fog.w_scale = 1.0f;
    return fog;
}

// Appends one byte per object, for the shorter of the two arrays, so out must start empty for the
// indices to line up.
void static_fades(const test_scene::TestScene& scene, double t, const std::array<double, 3>& eye,
                  std::vector<uint8_t>& out) {
    const size_t n = std::min(scene.fade_kinds.size(), scene.positions.size());
    for (size_t i = 0; i < n; ++i) {
        const auto& p = scene.positions[i];
        uint8_t fade = 255;
        if (scene.fade_kinds[i] == 2) {
            const double d = std::sqrt((p[2] - eye[2]) * (p[2] - eye[2]) + (p[0] - eye[0]) * (p[0] - eye[0]));
            // Uses horizontal distance only: full opacity up to 24000 and zero from 30000. For
            // example, d=27000 gives 127.
            fade = uint8_t(std::clamp((30000.0 - d) / 6000.0 * 255.0, 0.0, 255.0));
        } else if (scene.fade_kinds[i] == 1 && i % 5 == 0) {
            // Only every fifth kind-1 object pulses; the rest stay at 255.
            fade = uint8_t(std::clamp(test_scene::stable_sin(double(i) * 0.37 + t * 0.9) * 1.4 + 0.5, 0.0, 1.0) * 255.0);
        }
        out.push_back(fade);
    }
}

void animate(const test_scene::TestScene& scene, double t, native::FrameData& frame) {
    using test_scene::kOriginX, test_scene::kOriginZ, test_scene::terrain_height;
    // Every output list is appended to below, so each must start empty.
    frame.views.clear();
    frame.static_fades.clear();
    frame.dynamic_instances.clear();
    frame.extra_instances.clear();
    frame.extra_instances.shrink_to_fit();

    // One full orbit every 50 seconds; the eye floats 380 above the terrain and bobs ±120 three
    // times per orbit.
    const double a = t / 50.0 * 2.0 * kPi;
    const double x = 20000.0 * test_scene::stable_cos(a), z = 16000.0 * test_scene::stable_sin(a);
    const double y = (terrain_height(x, z) + 380.0) + 120.0 * test_scene::stable_sin(3.0 * a);
    const Vec eye{x + kOriginX, y, z + kOriginZ};
    const native::Fog fog = linear_fog_table(kFogColour, 14000.0f, 46000.0f);

    // This is the derivative of the orbit position, so the camera faces along its direction of
    // travel.
    double hx = -20000.0 * test_scene::stable_sin(a), hz = 16000.0 * test_scene::stable_cos(a);
    for (int pass = 0; pass < 2; ++pass) {  // normalised, then divided by its length once more
        const double l = pass == 0 ? std::sqrt(hx * hx + hz * hz) : std::max(std::sqrt(hx * hx + hz * hz), 1e-9);
        hx /= l;
        hz /= l;
    }
    // The main view looks ahead, tilted 0.12 rad downward; the mirror view looks backward, tilted
    // 0.05 rad.
    const Vec forward[2] = {{hx * test_scene::stable_cos(0.12), -test_scene::stable_sin(0.12), hz * test_scene::stable_cos(0.12)},
                            {-hx * test_scene::stable_cos(0.05), -test_scene::stable_sin(0.05), -hz * test_scene::stable_cos(0.05)}};
    for (int i = 0; i < 2; ++i) {
        native::View v;
        const bool mirror = i == 1;
        v.eye = mirror ? Vec{eye[0], eye[1] + 20.0, eye[2]} : eye;
        v.projection.center = mirror ? std::array{320.0f, 46.0f} : std::array{320.0f, 240.0f};
        v.projection.scale = mirror ? std::array{150.0f, 150.0f} : std::array{400.0f, 400.0f};
        v.projection.near = 16.0f;
        v.projection.far = mirror ? 30000.0f : 48000.0f;
        v.rotation = rotation(forward[i]);
        v.viewport = mirror ? std::array{230.0f, 14.0f, 410.0f, 78.0f} : std::array{0.0f, 0.0f, 640.0f, 480.0f};
        v.fog = fog;
        v.mirror = mirror ? 1 : 0;
        v.clear = mirror ? 0xFF000000u : 0xFFD8C0A8u;
        // The sky is attached only when features.sky is false.
        if (!scene.features.sky) v.sky = sky_of(v, mirror);
        frame.views.push_back(v);
    }
    // anim_clock advances 2048 per second and wraps every 8 s; env_phase advances 16384 per second
    // and wraps every 4 s.
    frame.anim_clock = saturate_u32(t * 2048.0) & 0x3FFF;
    frame.env_phase = saturate_u32(t * 16384.0) & 0xFFFF;
    if (!scene.features.fade) static_fades(scene, t, eye, frame.static_fades);

    scene::SceneMesh lists[2];  // shadow squares, multiply squares
    for (size_t j = 0; j < scene.objects.size(); ++j) {
        const auto& o = scene.objects[j];
        // b bounces between 0 and 1 and sets both the object's height and its ground quad.
        const double b = 0.5 + 0.5 * test_scene::stable_sin(1.7 * t + o.phase);
        const double base = 0.5 * o.sy + o.y + (400.0 * b + 60.0);
        native::DynInstance d;
        d.position = {o.x + kOriginX, base, o.z + kOriginZ};
        if (o.kind == 0) {
            const double th = o.phase + o.spin * t;
            const auto cs = float(test_scene::stable_cos(th)), sn = float(test_scene::stable_sin(th));
            d.basis = {{{o.sx * cs, 0.0f, o.sz * sn}, {0.0f, o.sy, 0.0f}, {-o.sx * sn, 0.0f, o.sz * cs}}};
            d.mesh = o.mesh;
            // Phase wraps at 16384 and stays offset by each object's own phase.
            d.phase = int32_t(int64_t(o.phase * 5000.0 + t * 3000.0) % 16384);
        } else {
            const double th = o.spin * t;
            const auto cs = float(test_scene::stable_cos(th)), sn = float(test_scene::stable_sin(th));
            d.basis = {{{cs, 0.0f, sn}, {0.0f, 1.0f, 0.0f}, {-sn, 0.0f, cs}}};
            d.position[1] = base + 120.0;
            d.scroll = {float(int64_t(std::round((o.phase * 1000.0 + t * 900.0) * 0.008)) % 256),
                        float(int64_t(std::round((400.0 * b + 60.0) * 0.008 * 4.0)) % 256)};
            d.mesh = scene.ball_meshes[0];
            d.phase = 0;
        }
        frame.dynamic_instances.push_back(d);

        // Odd-indexed objects go to the white multiply list only when features.multiply is false.
        const bool multiply = !scene.features.multiply && j % 2 == 1;
        auto& m = lists[multiply ? 1 : 0];
        // The quad shrinks as the object rises: at b=1 its half-size is 0.7·sx and its alpha is
        // 80, while at b=0 it is sx and 200.
        const float c = (1.0f - 0.3f * float(b)) * o.sx;
        const auto alpha = uint8_t(std::clamp((1.0 - 0.6 * b) * 200.0, 0.0, 255.0));
        const std::array<uint8_t, 4> colour = multiply ? std::array<uint8_t, 4>{255, 255, 255, 255}
                                                       : std::array<uint8_t, 4>{0, 0, 0, alpha};
        const double qx[4] = {o.x - c, o.x + c, o.x + c, o.x - c}, qz[4] = {o.z - c, o.z - c, o.z + c, o.z + c};
        const std::array<float, 2> uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        const auto first = static_cast<uint32_t>(m.vertices.size());
        for (int k = 0; k < 4; ++k) {
            // Corners sit in coordinates relative to the scene origin and are snapped to the
            // terrain height, because the mesh instance is placed at the origin.
            m.vertices.push_back({{float(qx[k]), float(terrain_height(qx[k], qz[k])), float(qz[k])}, {}, uv[k], colour});
        }
        // Two triangles, 0-3-2 and 0-2-1, cover the quad.
        for (uint32_t k : {0u, 3u, 2u, 0u, 2u, 1u}) m.indices.push_back(first + k);
    }
    // Lists with no quads are skipped. The others get one range over all their indices and are
    // moved into the frame.
    const uint32_t materials[2] = {8, 13};
    for (int i = 0; i < 2; ++i) {
        if (lists[i].indices.empty()) continue;
        lists[i].ranges = {{0, static_cast<uint32_t>(lists[i].indices.size()), materials[i]}};
        frame.extra_instances.push_back({{kOriginX, 0.0, kOriginZ}, std::move(lists[i])});
    }
}

AnimatedTestScene::AnimatedTestScene(test_scene::TestScene scene, d3d::LogSink log, std::function<Clock::time_point()> now)
    : scene_(std::move(scene)), log_(std::move(log)), now_(std::move(now)) {}

// The first call opens the timing period. The returned reference points at frame_, which the next
// call overwrites.
const native::FrameData& AnimatedTestScene::animate(double seconds) {
    if (!period_start_) period_start_ = now_();
    animate::animate(scene_, seconds, frame_);
    ++frames_;
    return frame_;
}

std::string timing_line(const d3d::TestTiming& t, d3d::Size size, std::string_view suffix, uint64_t frames, double e) {
    // An empty stat averages to 0 instead of dividing by zero. Draw and triangle totals are
    // divided by the build count.
    const auto avg = [](const d3d::TimingStat& s) { return s.count ? s.sum / double(s.count) : 0.0; };
    const double per = t.build.count ? 1.0 / double(t.build.count) : 0.0;
    return fmt::format("native test{}: {}x{}: {} frames in {:.2f} s = {:.1f} fps shown; per frame: build {:.3f} ms, "
                       "submit {:.3f} ms (max {:.3f}), GPU {:.3f} ms (max {:.3f}, {} samples), {:.0f} draws, {:.0f} triangles",
                       suffix, size.width, size.height, frames, e, double(frames) / std::max(e, 1e-9), avg(t.build),
                       avg(t.submit), t.submit.max, avg(t.gpu), t.gpu.max, t.gpu.count, double(t.draws) * per,
                       double(t.triangles) * per);
}

void AnimatedTestScene::report_timing(const d3d::TestTiming& timing, d3d::Size size, std::string_view suffix) {
    // Nothing is reported before the first animate(). After a report, the period restarts from now
    // and the frame count resets.
    if (!period_start_) return;
    const auto now = now_();
    const double e = std::chrono::duration<double>(now - *period_start_).count();
    if (log_) log_(2, timing_line(timing, size, suffix, frames_, e));
    period_start_ = now;
    frames_ = 0;
}

// Returns nullopt when the mode variable is unset, empty, "0" or "off". QV_NATIVE_BENCH is applied
// only if it parses to a positive count.
std::optional<d3d::NativeTestSetup> test_setup_from_env(d3d::LogSink log) {
    const auto mode = parse_mode(std::getenv("QV_NATIVE_TEST"));
    if (!mode) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    auto scene = test_scene::features_from_env();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (log) {
        log(2, fmt::format("native test: {} mode, synthetic scene built in {:.1f} ms ({} textures, {} materials, {} meshes, "
                           "{} static instances)",
                           mode_name(*mode), ms, scene.scene.textures.size(), scene.scene.materials.size(),
                           scene.scene.meshes.size(), scene.scene.statics.size()));
    }
    d3d::NativeTestSetup setup;
    setup.mode = *mode == TestMode::Over ? d3d::NativeTestMode::Over : d3d::NativeTestMode::Replace;
    if (const auto bench = parse_bench(std::getenv("QV_NATIVE_BENCH"))) setup.bench_frames = *bench;
    setup.scene = std::make_unique<AnimatedTestScene>(std::move(scene), std::move(log));
    return setup;
}

}  // namespace qv::animate
