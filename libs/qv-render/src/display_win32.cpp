// The Direct3D 11 executor of the display: it makes the device, the swap chain, the shader
// program and the targets, and binds what the portable planners decide (pipeline.hpp for Glide
// batches, present.hpp for present and render scaling). Runs on the "guest" thread only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11_1.h>
#include <d3d11sdklayers.h>
#include <d3dcompiler.h>
#include <dxgi1_5.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "crt_present.hpp"
#include "display.hpp"
#include "fullscreen.hpp"
#include "overlay.hpp"
#include "overlay_draw_win32.hpp"
#include "picture_cache.hpp"
#include "pipeline.hpp"
#include "png.hpp"
#include "shader_source.hpp"
#include "stage_win32.hpp"

namespace qv::d3d {
namespace {

using Microsoft::WRL::ComPtr;
using Clock = std::chrono::steady_clock;

// The portable flag constants must equal DXGI's own values, because swap_chain_flags passes its
// result straight into the swap chain description and into every ResizeBuffers.
static_assert(kSwapChainAllowTearing == DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
static_assert(kSwapChainFrameLatencyWaitable == DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT);

// Formats a result as hexadecimal padded to eight digits, so a result of 5 prints as HRESULT
// 0x00000005.
std::string hr_text(HRESULT hr) { return fmt::format("HRESULT {:#010x}", static_cast<uint32_t>(hr)); }

// A null pointer when the variable is not set. Callers test it before use.
const char* env(const char* name) { return std::getenv(name); }

// The process-wide present statistics and present log, each behind its own mutex, taken alone
// (their lines are logged after it is released).
struct PresentRecords {
    std::mutex stats_mutex;
    PresentStats stats;
    std::mutex log_mutex;
    // Reads QV_PRESENT_LOG once, when the first call to present_records builds the shared records.
    PresentLog log{parse_count(env("QV_PRESENT_LOG") ? env("QV_PRESENT_LOG") : "")};
};
PresentRecords& present_records() {
    // A function-local static, so C++ builds it exactly once, on first use. Every backend in the
    // process shares the same statistics and present log.
    static PresentRecords records;
    return records;
}

struct Target {
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11RenderTargetView> rtv;
    ComPtr<ID3D11ShaderResourceView> srv;
    uint32_t width = 0, height = 0;
    // A target counts as made once its render-target view exists. A default Target stands for "no
    // target", as view_ does when there is no render scaling.
    explicit operator bool() const { return rtv != nullptr; }
};

// A decoded Glide texture. start and end are the half-open range of TMU memory it was decoded
// from, which invalidate_textures compares against a written range.
struct CachedTexture {
    ComPtr<ID3D11ShaderResourceView> view;
    // The two values come from texture_ranges for the decoded top level's size. 256 is only the
    // starting value before that.
    std::array<float, 2> ranges{256.0f, 256.0f};
    uint32_t start = 0, end = 0;
};

template <class Key>
struct KeyHash {
    // Hashes the key's raw bytes with a multiply-xor step for each byte. This is why the keys
    // below must have no padding: padding bytes could differ between keys that compare equal and
    // give them different hashes.
    size_t operator()(const Key& k) const {
        const auto* b = reinterpret_cast<const unsigned char*>(&k);
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t i = 0; i < sizeof(Key); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
        return size_t(h);
    }
};

// Keys hashed by their bytes: plain records without padding.
struct BlendCacheKey {
    // The blend key is 5 words: four blend factors, then both write masks packed into one word
    // (see blend_state).
    uint32_t v[5];
    bool operator==(const BlendCacheKey&) const = default;
};
struct DepthCacheKey {
    // The depth key is 3 words: mode, function and mask.
    uint32_t v[3];
    bool operator==(const DepthCacheKey&) const = default;
};
struct SamplerCacheKey {
    // The sampler key is 4 words: combination, the two clamp flags and whether the texture is
    // mipmapped.
    uint32_t v[4];
    bool operator==(const SamplerCacheKey&) const = default;
};

// Reports a broken invariant and ends the process. The flush gets the line out before abort, which
// skips the usual stream cleanup.
[[noreturn]] void fatal(const std::string& what, HRESULT hr) {
    std::fprintf(stderr, "display: cannot create the %s: %s\n", what.c_str(), hr_text(hr).c_str());
    std::fflush(stderr);
    std::abort();
}

// The message of a lost device, for the log and the player.
constexpr std::string_view kDeviceLost =
    "the graphics device was lost (the graphics driver was updated or the GPU was reset); the game has to end";

// The CRT stage on the backend's device; present binds the frame's views before it runs it.
class D3dCrtDriver final : public CrtStageDriver {
public:
    // The stage is built at once on the backend's device and context. The shared CRT block and the
    // shader source are moved into it.
    D3dCrtDriver(ID3D11Device* device, ID3D11DeviceContext* context, std::shared_ptr<config::CrtShared> shared,
                 ShaderCode code)
        : stage_(device, context, std::move(shared), std::move(code)) {}
    // Raw pointers the driver does not own. present binds the frame's picture and back buffer just
    // before the stage runs and passes nulls right after, so nothing is held between frames.
    void bind(ID3D11ShaderResourceView* picture, ID3D11RenderTargetView* back_view, ID3D11Texture2D* back) {
        picture_ = picture;
        back_view_ = back_view;
        back_ = back;
    }
    std::optional<std::pair<uint32_t, uint32_t>> sync_config(uint32_t width, uint32_t height) override {
        return stage_.sync_config(width, height);
    }
    // Combines the sizes and placement from the planner's CrtFrame with the views bound for this
    // frame into the stage's own frame description.
    bool render(const CrtFrame& f) override {
        stage::D3dFrame frame;
        frame.picture = picture_;
        frame.picture_width = f.picture.width;
        frame.picture_height = f.picture.height;
        frame.back_buffer_view = back_view_;
        frame.back_buffer = back_;
        frame.back_width = f.back.width;
        frame.back_height = f.back.height;
        frame.picture_rect = f.rect;
        frame.gamma = f.gamma;
        frame.time = f.time;
        return stage_.render(frame);
    }
    std::vector<std::string> take_messages() override { return stage_.take_messages(); }
    stage::OutputRect output() const override { return stage_.output(); }
    uint64_t texture_bytes() const override { return stage_.texture_bytes(); }

private:
    stage::D3dCrtStage stage_;
    ID3D11ShaderResourceView* picture_ = nullptr;
    ID3D11RenderTargetView* back_view_ = nullptr;
    ID3D11Texture2D* back_ = nullptr;
};

class D3dBackend final : public DisplayBackend, private NativeHost {
public:
    // opt_ is declared first, so it is initialized first. native_ therefore reads the moved-in
    // options and not `o`, which is already moved from. The native test setup is asked for here,
    // once, and the steady clock stands in when no clock is given.
    explicit D3dBackend(BackendOptions o)
        : opt_(std::move(o)),
          native_(*this, opt_.native_renderer, opt_.native_test ? opt_.native_test() : std::nullopt, log_sink(),
                  opt_.clock ? opt_.clock : std::function<Clock::time_point()>(Clock::now)) {}
    // Leaves exclusive full screen before anything is released (see the definition).
    ~D3dBackend() override;

    // Builds the device, then the optional swap chain, the program and the targets. width and
    // height are used only without a window.
    std::expected<void, std::string> init(const WindowHandle* window, uint32_t width, uint32_t height);

    // RenderBackend
    std::expected<void, std::string> open_window(uint32_t width, uint32_t height) override;
    // There is nothing to close: the window belongs to the application, and the swap chain lives
    // as long as the backend.
    void close_window() override {}
    void draw_triangles(const glide::DrawCall& call, std::span<const glide::GlideVertex> vertices) override;
    void clear(const glide::DrawCall& call, uint32_t color, uint32_t alpha, uint32_t depth) override;
    void draw_picture(const glide::LfbRect& rect, std::span<const uint16_t> pixels, std::span<const uint8_t> mask,
                      std::span<const glide::LfbPart> parts, const glide::PictureDesc& desc,
                      std::span<const glide::PictureItem> items) override;
    void end_frame(uint32_t swap_interval) override;
    void clear_depth() override;
    void invalidate_textures(uint32_t start, uint32_t end) override;
    bool present_while_paused() override;
    bool wait_ready(std::chrono::nanoseconds timeout) override;
    // Each native operation refuses at once on a lost device, with the same message the
    // application was given.
    std::expected<void, std::string> native_prepare(const native::NativeScene& scene) override {
        if (lost_) return std::unexpected(std::string(kDeviceLost));
        return native_.prepare(scene);
    }
    std::expected<void, std::string> native_frame(const native::FrameData& frame) override {
        if (lost_) return std::unexpected(std::string(kDeviceLost));
        return native_.frame(frame);
    }
    std::expected<glide::NativeDrawCounts, std::string> native_draw(const native::FrameData& frame,
                                                                     uint32_t view) override {
        if (lost_) return std::unexpected(std::string(kDeviceLost));
        return native_.draw(frame, view);
    }
    // Answers even on a lost device, since it only reads counts back from the native slots.
    std::vector<native::BackingResult> native_backing_counts(bool wait) override {
        return native_.backing_counts(wait);
    }

    // DisplayBackend
    std::expected<Image, std::string> read_scene() override { return read_texture(scene_.texture.Get()); }
    // With a window, the back buffer is read, since that holds the picture last shown. Off-screen,
    // the view target is read when render scaling made one, else the 3D scene.
    std::expected<Image, std::string> read_picture() override {
        if (swap_) {
            ComPtr<ID3D11Texture2D> back;
            if (FAILED(swap_->GetBuffer(0, IID_PPV_ARGS(&back)))) return std::unexpected("no back buffer");
            return read_texture(back.Get());
        }
        return read_texture(view_ ? view_.texture.Get() : scene_.texture.Get());
    }
    std::expected<Image, std::string> read_back_buffer() override {
        ComPtr<ID3D11Texture2D> back = back_texture();
        if (!back) return std::unexpected("no back buffer");
        return read_texture(back.Get());
    }
    // Counts finished end_frame calls. A lost device stops the count.
    uint64_t frame_count() const override { return frame_; }
    uint32_t swap_chain_flags() const override { return swap_flags_; }

private:
    // The result of a Direct3D or DXGI call (or the one a test puts in its place); a lost device
    // is noticed here, once: logged with its removed reason, drawing stops and the application
    // is told.
    HRESULT checked(HRESULT hr, const char* call);
    // The result a test puts in place of the call's (S_OK: none).
    HRESULT injected(const char* call) const;
    // The instant the exclusive full-screen decisions take (the options' clock, else the steady
    // clock's).
    Clock::time_point fullscreen_now() const { return opt_.clock ? opt_.clock() : Clock::now(); }
    // Whether the device is lost (the operations then draw nothing).
    bool lost() const { return lost_; }

    // Without a sink, levels 0 and 1 (errors and warnings) go to standard error, and every other
    // level is dropped.
    void log(int level, const std::string& line) const {
        if (opt_.log) opt_.log(level, line);
        else if (level <= 1) std::fprintf(stderr, "%s\n", line.c_str());
    }
    LogSink log_sink() const {
        // The returned sink captures this backend, so it must not be kept past the backend's life.
        return [this](int level, const std::string& line) { log(level, line); };
    }

    std::expected<void, std::string> create_device();
    std::expected<std::vector<uint8_t>, std::string> compile(const char* entry, const char* target);
    std::expected<void, std::string> create_program();
    std::expected<ComPtr<ID3D11Buffer>, std::string> dynamic_buffer(uint32_t bytes, UINT bind);
    std::expected<void, std::string> create_swap_chain(uint32_t width, uint32_t height, bool waitable);
    // Drops the swap chain and closes its frame-latency object.
    void release_swap_chain();
    std::expected<Target, std::string> make_target(uint32_t w, uint32_t h, DXGI_FORMAT format);
    std::expected<void, std::string> apply_display_mode();
    std::expected<void, std::string> render_scale_step();

    void take_config();
    void present() override;
    // The back buffer as a texture: the swap chain's, else the off-screen one; none when neither.
    ComPtr<ID3D11Texture2D> back_texture();
    double elapsed() const;
    void resolve_scene();
    void clear_side_bars() override;
    void bind_scene();
    // NativeHost: what the native renderer's slots ask of the backend.
    bool has_scene_target() override { return bool(scene_); }
    NativeTargets targets() override {
        return {scene_.rtv.Get(), depth_.Get(), {scene_.width, scene_.height}, {game_w_, game_h_}, extension_,
                coverage_ ? coverage_.rtv.Get() : nullptr};
    }
    void mark_resolve_pending() override { resolve_pending_ = true; }
    void forget_pipeline() override {}  // every Glide batch binds its whole pipeline
    void rebind_scene() override { bind_scene(); }
    void flush() override { ctx_->Flush(); }
    uint8_t texture_filter() override { return filter_; }
    bool vsync() override { return vsync_; }
    void* device() override { return dev_.Get(); }
    void* context() override { return ctx_.Get(); }
    // One triangle over the bound viewport with the blit vertex shader and the given pixel
    // shader, constants, inputs, sampler (none for the resolve) and blend state.
    void full_target_pass(ID3D11PixelShader* ps, ID3D11Buffer* cb, std::span<ID3D11ShaderResourceView* const> views,
                          ID3D11SamplerState* sampler, ID3D11BlendState* blend);
    void blit_picture(ID3D11ShaderResourceView* view, float mode, uint8_t filter, float gamma);
    void picture_pass(ID3D11ShaderResourceView* view, float tw, float th, float across, float down, bool sharp);
    void write_constants(ID3D11Buffer* buffer, const void* data, size_t bytes);
    void draw_overlay();

    // A state object that could not be made: none on a lost device (the caller draws nothing
    // more), else the process ends as on any broken invariant.
    template <class T>
    T* fail_state(ComPtr<T>& slot, const char* what, HRESULT hr) {
        if (!lost_) fatal(what, hr);
        slot.Reset();
        return nullptr;
    }
    ID3D11BlendState* blend_state(const BlendKey& key);
    ID3D11DepthStencilState* depth_state(const DepthKey& key);
    ID3D11RasterizerState* raster_state(Raster raster, float slope);
    ID3D11SamplerState* sampler_state(const SamplerKey& key);
    const CachedTexture* texture(const glide::DrawCall& call, const TextureKey& key);
    std::expected<Image, std::string> read_texture(ID3D11Texture2D* texture);
    std::expected<void, std::string> read_back_png(ID3D11Texture2D* texture, const std::filesystem::path& path);

    // Must stay the first member: native_'s initializer reads opt_.
    BackendOptions opt_;
    // Device and display.
    ComPtr<ID3D11Device> dev_;
    ComPtr<ID3D11DeviceContext> ctx_;
    // The 11.1 context is needed only for ClearView, which clears rectangles of a target.
    // create_device fails without it.
    ComPtr<ID3D11DeviceContext1> ctx1_;
    ComPtr<IDXGIFactory2> factory_;
    ComPtr<IDXGISwapChain1> swap_;
    ComPtr<ID3D11InfoQueue> info_queue_;
    HWND hwnd_ = nullptr;
    // Shared with the window thread: the client size and the exclusive wish are read from here at
    // every display-mode step.
    std::shared_ptr<WindowCells> cells_;
    bool lost_ = false;          // the device was lost: nothing is drawn any more
    // Null when the swap chain has no frame-latency object, in which case present does not wait
    // before presenting.
    HANDLE waitable_ = nullptr;  // the swap chain's frame-latency object, closed with it
    UINT swap_flags_ = 0;        // the flags the swap chain was made with; ResizeBuffers passes them again
    // Whether the DXGI factory supports tearing. It is decided once in init and feeds both the
    // swap-chain flags and Present.
    bool tearing_ = false;
    // A running count of debug-layer messages. It numbers each message for debug_message_line and
    // the periodic total.
    uint64_t debug_messages_ = 0;
    // Exclusive full screen and the back buffer's size; the output and mode of its DXGI calls.
    FullscreenState fs_;
    ComPtr<IDXGIOutput> output_;
    // The mode offers() last accepted. resize_target hands this exact description to ResizeTarget.
    DXGI_MODE_DESC match_{};
    class Dxgi;
    // Targets.
    ComPtr<ID3D11RenderTargetView> back_rtv_;
    Target offscreen_back_;  // the back buffer without a window
    // scene_ is the 3D target at the render-scaled size. coverage_ (one byte per pixel) and view_
    // (the picture size) exist only while the scene is scaled. Without scaling, the scene itself
    // is the picture.
    Target scene_, coverage_, view_;
    // Depth and stencil at the scene's size, remade together with the scene.
    ComPtr<ID3D11DepthStencilView> depth_;
    // Where the picture lies inside the back buffer, letterboxed for the aspect setting.
    ViewRect view_rect_{};
    // Program and fixed resources.
    ComPtr<ID3D11VertexShader> vs_main_, vs_blit_;
    ComPtr<ID3D11GeometryShader> gs_grow_;
    ComPtr<ID3D11PixelShader> ps_main_, ps_main_cov_, ps_resolve_, ps_blit_, ps_picture_;
    ComPtr<ID3D11InputLayout> layout_;
    // Premultiplied alpha blending: the source is taken as-is (ONE) and the destination is
    // weighted by one minus the source alpha.
    ComPtr<ID3D11BlendState> premultiplied_;
    // The rasterizer state of the full-target passes. The pointer is held here as well as in
    // rasters_, so clearing that cache never releases it.
    ComPtr<ID3D11RasterizerState> plain_;
    // The vertex buffer is the ring's storage. Its pieces are written with discard or no-overwrite
    // maps as ring_ decides.
    ComPtr<ID3D11Buffer> state_cb_, blit_cb_, picture_cb_, vertices_;
    VertexRing ring_;
    // Caches.
    std::unordered_map<BlendCacheKey, ComPtr<ID3D11BlendState>, KeyHash<BlendCacheKey>> blends_;
    std::unordered_map<DepthCacheKey, ComPtr<ID3D11DepthStencilState>, KeyHash<DepthCacheKey>> depths_;
    std::vector<std::pair<uint32_t, ComPtr<ID3D11RasterizerState>>> rasters_;
    std::unordered_map<SamplerCacheKey, ComPtr<ID3D11SamplerState>, KeyHash<SamplerCacheKey>> samplers_;
    // Decoded textures by key, dropped by TMU-memory overlap in invalidate_textures, or all at
    // once at 8192 entries.
    std::unordered_map<TextureKey, CachedTexture, TextureKeyHash> textures_;
    // The constants last uploaded. A batch whose constants match byte for byte skips the upload.
    // Clearing state_valid_ forces the next upload.
    StateConstants last_state_{};
    bool state_valid_ = false;
    // Set when 3D batches have drawn into the scaled scene since the last resolve. resolve_scene
    // composes them into view_ only while this is set.
    bool resolve_pending_ = false;
    // Whether the scene and the coverage target are bound together. 3D batches need both;
    // bind_scene binds the scene alone and clears this.
    bool coverage_bound_ = false;
    // Pictures: the frame buffer's shared texture, the kept pictures' slots and the textures of
    // the native pictures.
    struct PictureTexture {
        ComPtr<ID3D11Texture2D> texture;
        ComPtr<ID3D11ShaderResourceView> view;
    };
    std::optional<PictureTexture> picture_texture(uint32_t width, uint32_t height, const uint32_t* texels);
    // The shared texture of the game's frame-buffer writes at the game's size. It is made in
    // open_window and stays empty if that fails.
    PictureTexture lfb_;
    PictureSlots<PictureTexture> slots_;
    PictureCache<PictureTexture> pictures_;
    // Frame state.
    uint32_t game_w_ = 640, game_h_ = 480;
    // Extra game pixels on each side of the widescreen view. 0 means none. It is recomputed at
    // each render-scale step.
    float extension_ = 0.0f;
    // The gamma of the last draw call that carried a state. The picture blits and the CRT frame
    // use it.
    float gamma_ = 1.0f;
    uint64_t frame_ = 0;
    // Set at the end of each frame. The first draw, clear or picture of the next frame clears the
    // widescreen side bands once and resets it.
    bool clear_side_bars_ = false;
    KindCounters kinds_{};
    FpsCounter fps_;
    // shots_ numbers the presents since shots were turned on. failed_presents_ counts failed or
    // occluded presents for the throttled log.
    uint64_t shots_ = 0;
    uint64_t failed_presents_ = 0;
    // Present's copies of the display settings.
    uint32_t render_scale_ = 100;
    uint8_t filter_ = 2, aspect_ = 0;
    bool vsync_ = true, depth_buffer_ = true, show_fps_ = false;
    std::optional<ShotSettings> shots_settings_;
    // QV_SHOT is read at the first present only.
    bool shot_settings_read_ = false;
    // Made at the first present that has an overlay to draw. A failed creation is tried again at
    // the next such present.
    std::unique_ptr<overlay::Direct2D> d2d_;
    // The starting point of elapsed() when no runtime clock is given.
    Clock::time_point created_ = Clock::now();
    // The CRT stage (none without a CRT block); made after the device, released before it.
    std::unique_ptr<D3dCrtDriver> crt_;
    // The native renderer and its test scene (after everything they use).
    NativeSlots native_;
};

// The DXGI calls of exclusive full screen, one each (the decisions are in fullscreen.cpp).
class D3dBackend::Dxgi final : public FullscreenDevice {
public:
    explicit Dxgi(D3dBackend& b) : b_(b) {}
    // Exclusive full screen is only tried while the game window has the focus.
    bool foreground() override { return GetForegroundWindow() == b_.hwnd_; }
    // Unbinds and drops every reference to the back buffers, then flushes so the context really
    // lets go. DXGI refuses mode changes and buffer resizes while such references remain.
    void release_targets() override {
        b_.ctx_->OMSetRenderTargets(0, nullptr, nullptr);
        b_.back_rtv_.Reset();
        b_.ctx_->ClearState();
        b_.ctx_->Flush();
    }
    // Answers "Ok" or the failed call's result text, for the full-screen decisions' log lines.
    std::string leave_fullscreen() override {
        const HRESULT hr = b_.swap_->SetFullscreenState(FALSE, nullptr);
        return SUCCEEDED(hr) ? "Ok" : hr_text(hr);
    }
    // Answers whether the new swap chain got a frame-latency object. Asking for one does not
    // guarantee it.
    std::expected<bool, std::string> recreate_swap_chain(Size size, bool waitable) override {
        b_.release_swap_chain();
        b_.ctx_->Flush();
        if (auto r = b_.create_swap_chain(size.width, size.height, waitable); !r) return std::unexpected(r.error());
        return b_.waitable_ != nullptr;
    }
    // The output is searched afresh every time, since the window may have moved to another
    // monitor.
    bool find_output() override {
        b_.output_.Reset();
        return b_.swap_ && SUCCEEDED(b_.swap_->GetContainingOutput(&b_.output_)) && b_.output_;
    }
    // The size of the window's monitor with its current refresh, or none when Windows cannot tell.
    std::optional<DisplayMode> desktop_mode() override {
        HMONITOR monitor = MonitorFromWindow(b_.hwnd_, MONITOR_DEFAULTTONEAREST);
        MONITORINFOEXW info{};
        info.cbSize = sizeof(info);
        DEVMODEW mode{};
        mode.dmSize = sizeof(mode);
        if (!GetMonitorInfoW(monitor, &info) || !EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode))
            return std::nullopt;
        return DisplayMode{uint32_t(info.rcMonitor.right - info.rcMonitor.left),
                           uint32_t(info.rcMonitor.bottom - info.rcMonitor.top), mode.dmDisplayFrequency};
    }
    // Accepts the display's closest mode only when its size is exactly the request's. The refresh
    // may differ. A request for 1600x900 at 75 Hz that comes back as 1600x900 at 60 Hz is kept.
    bool offers(const DisplayMode& m) override {
        DXGI_MODE_DESC want{};
        want.Width = m.width;
        want.Height = m.height;
        want.RefreshRate = {m.refresh, 1};
        want.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        DXGI_MODE_DESC found{};
        if (!b_.output_ || FAILED(b_.output_->FindClosestMatchingMode(&want, &found, b_.dev_.Get()))) return false;
        if (found.Width != m.width || found.Height != m.height) return false;
        b_.match_ = found;
        return true;
    }
    // ResizeTarget's result is ignored. The answer is the accepted mode, which the decisions take
    // as the size and refresh to expect.
    ModeDesc resize_target() override {
        (void)b_.swap_->ResizeTarget(&b_.match_);
        return {b_.match_.Width, b_.match_.Height, b_.match_.RefreshRate.Numerator, b_.match_.RefreshRate.Denominator};
    }
    std::expected<void, std::string> enter_fullscreen() override {
        // A test's injected result takes the place of the real call. Only S_OK lets the real
        // SetFullscreenState run.
        HRESULT hr = b_.injected("SetFullscreenState");
        if (hr == S_OK) hr = b_.swap_->SetFullscreenState(TRUE, b_.output_.Get());
        if (FAILED(hr)) return std::unexpected(hr_text(hr));
        return {};
    }
    // None when the state cannot be read, so the decisions can tell "unknown" from "windowed".
    std::optional<bool> fullscreen_state() override {
        BOOL full = FALSE;
        if (FAILED(b_.swap_->GetFullscreenState(&full, nullptr))) return std::nullopt;
        return full != FALSE;
    }

private:
    D3dBackend& b_;
};

// Exclusive full screen is left first: DXGI does not allow a swap chain to be released while it is
// full screen. Then the context's bindings go, and only then the swap chain and its wait handle.
D3dBackend::~D3dBackend() {
    if (swap_) {
        Dxgi dxgi(*this);
        leave_exclusive_on_exit(fs_, dxgi);
    }
    if (ctx_) ctx_->ClearState();
    release_swap_chain();
}

// S_OK, meaning keep the real result, unless a test's hook answers something else for this call
// name.
HRESULT D3dBackend::injected(const char* call) const {
    return opt_.inject_result ? HRESULT(opt_.inject_result(call)) : S_OK;
}

// A test result replaces the real one before the lost-device test. That is how tests simulate a
// removed device through an ordinary call.
HRESULT D3dBackend::checked(HRESULT hr, const char* call) {
    if (const HRESULT test = injected(call); test != S_OK) hr = test;
    // Only the first lost result is logged and reported. After that every result passes through
    // unchanged.
    if (lost_ || !device_lost(hr)) return hr;
    lost_ = true;
    // E_POINTER stands for "no device to ask" when no device exists yet.
    const HRESULT reason = dev_ ? dev_->GetDeviceRemovedReason() : E_POINTER;
    log(0, fmt::format("display: {} ({} returned {}, removed reason {})", kDeviceLost, call, hr_text(hr),
                       hr_text(reason)));
    // The application's callback runs here, on the drawing thread, inside whichever call noticed
    // the loss.
    if (opt_.device_lost) opt_.device_lost(std::string(kDeviceLost));
    return hr;
}

void D3dBackend::release_swap_chain() {
    swap_.Reset();
    // The wait handle belongs to the swap chain that was just dropped, so it is closed with it.
    if (waitable_) CloseHandle(waitable_);
    waitable_ = nullptr;
    // swap_chain_flags() answers 0 while there is no swap chain.
    swap_flags_ = 0;
}

std::expected<void, std::string> D3dBackend::create_device() {
    // QV_D3D_DEBUG asks for the debug layer unless it is "0"; without the SDK layers installed
    // the device is made again without it.
    const bool want_debug = wants_debug_layer(env("QV_D3D_DEBUG"));
    // 11.1 is asked for first. A driver without it gives an 11.0 device, which create_device then
    // accepts only if it still has the 11.1 context interface.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    auto made = make_device(
        want_debug,
        [&](bool debug) -> std::expected<void, std::string> {
            // BGRA support is requested because the overlay draws with Direct2D onto the back
            // buffer, and Direct2D on a Direct3D 11 surface needs this flag.
            const UINT flags = D3D11_CREATE_DEVICE_BGRA_SUPPORT | (debug ? D3D11_CREATE_DEVICE_DEBUG : 0);
            // Each try starts from empty pointers, so a failed debug try leaves nothing behind for
            // the plain retry.
            dev_.Reset();
            ctx_.Reset();
            const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, levels, 2,
                                                 D3D11_SDK_VERSION, &dev_, nullptr, &ctx_);
            if (FAILED(hr)) return std::unexpected("D3D11CreateDevice failed: " + hr_text(hr));
            // A success code with a null device or context still counts as a failure.
            if (!dev_ || !ctx_) return std::unexpected("D3D11CreateDevice failed: " + hr_text(E_POINTER));
            return {};
        },
        log_sink());
    if (!made) return made;
    if (FAILED(ctx_.As(&ctx1_))) return std::unexpected("no ID3D11DeviceContext1");
    if (want_debug) {
        // The info queue exists only when the debug layer really came up. After a fallback the
        // query fails and "not available" is logged.
        const bool on = SUCCEEDED(dev_.As(&info_queue_));
        log(2, fmt::format("display: Direct3D debug layer {}", on ? "on" : "not available"));
    }
    return {};
}

// The one place where the program's bytecode comes from: the bytecode handed in (tests), else
// voodoo.hlsl compiled with D3DCompile.
std::expected<std::vector<uint8_t>, std::string> D3dBackend::compile(const char* entry, const char* target) {
    // Bytecode handed in by the caller wins. The built-in source is compiled only without it.
    if (opt_.voodoo_code) return opt_.voodoo_code(entry, target);
    const std::string_view src = voodoo_source();
    ComPtr<ID3DBlob> code, errors;
    const HRESULT hr = D3DCompile(src.data(), src.size(), "voodoo.hlsl", nullptr, nullptr, entry, target,
                                  D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    if (FAILED(hr) || !code) {
        std::string text;
        if (errors) text.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
        while (!text.empty() && text.back() == '\0') text.pop_back();
        // E_POINTER stands in when the compiler claimed success yet gave no bytecode.
        return std::unexpected(fmt::format("shader compile failed: {} {}", hr_text(FAILED(hr) ? hr : E_POINTER), text));
    }
    const auto* bytes = static_cast<const uint8_t*>(code->GetBufferPointer());
    return std::vector<uint8_t>(bytes, bytes + code->GetBufferSize());
}

// A CPU-writable dynamic buffer. Every writer maps it with discard or no-overwrite, never for
// reading.
std::expected<ComPtr<ID3D11Buffer>, std::string> D3dBackend::dynamic_buffer(uint32_t bytes, UINT bind) {
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = bytes;
    d.Usage = D3D11_USAGE_DYNAMIC;
    d.BindFlags = bind;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    ComPtr<ID3D11Buffer> b;
    const HRESULT hr = dev_->CreateBuffer(&d, nullptr, &b);
    if (FAILED(hr)) return std::unexpected("CreateBuffer failed: " + hr_text(hr));
    return b;
}

std::expected<void, std::string> D3dBackend::create_program() {
    // vs_main's bytecode is kept in `vs` until the end, because the input layout is validated
    // against it.
    auto vs = compile("vs_main", "vs_5_0");
    if (!vs) return std::unexpected(vs.error());
    if (FAILED(dev_->CreateVertexShader(vs->data(), vs->size(), nullptr, &vs_main_)))
        return std::unexpected("cannot create vs_main");
    auto gs = compile("gs_grow", "gs_5_0");
    if (!gs) return std::unexpected(gs.error());
    if (FAILED(dev_->CreateGeometryShader(gs->data(), gs->size(), nullptr, &gs_grow_)))
        return std::unexpected("cannot create gs_grow");
    auto vsb = compile("vs_blit", "vs_5_0");
    if (!vsb) return std::unexpected(vsb.error());
    if (FAILED(dev_->CreateVertexShader(vsb->data(), vsb->size(), nullptr, &vs_blit_)))
        return std::unexpected("cannot create vs_blit");
    struct Ps {
        const char* entry;
        ComPtr<ID3D11PixelShader>* shader;
    };
    // Each pixel shader is compiled and created in turn. The first failure ends creation with that
    // entry's name.
    for (const Ps& p : {Ps{"ps_main", std::addressof(ps_main_)}, Ps{"ps_blit", std::addressof(ps_blit_)},
                        Ps{"ps_main_cov", std::addressof(ps_main_cov_)},
                        Ps{"ps_resolve", std::addressof(ps_resolve_)}, Ps{"ps_picture", std::addressof(ps_picture_)}}) {
        auto code = compile(p.entry, "ps_5_0");
        if (!code) return std::unexpected(code.error());
        if (FAILED(dev_->CreatePixelShader(code->data(), code->size(), nullptr, p.shader->GetAddressOf())))
            return std::unexpected(fmt::format("cannot create {}", p.entry));
    }
    D3D11_BLEND_DESC bd{};
    bd.RenderTarget[0] = {TRUE, D3D11_BLEND_ONE, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE,
                          D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
    if (FAILED(dev_->CreateBlendState(&bd, &premultiplied_))) return std::unexpected("cannot create the blend state");
    // The five elements take 0-8, 8-12, 12-16, 16-32 and 32-44 bytes, so one vertex spans 44
    // bytes. The vertex buffer below is sized at 44 bytes per ring vertex.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"OOZ", 0, DXGI_FORMAT_R32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"OOW", 0, DXGI_FORMAT_R32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 32, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    if (FAILED(dev_->CreateInputLayout(elements, 5, vs->data(), vs->size(), &layout_)))
        return std::unexpected("cannot create the input layout");
    // Constant buffer sizes must be multiples of 16 bytes in Direct3D 11. 416, 16 and 32 all are:
    // state constants, the blit's four floats, and the picture pass's eight.
    for (auto [buffer, bytes, bind] :
         {std::tuple{std::addressof(state_cb_), 416u, UINT(D3D11_BIND_CONSTANT_BUFFER)},
          std::tuple{std::addressof(blit_cb_), 16u, UINT(D3D11_BIND_CONSTANT_BUFFER)},
          std::tuple{std::addressof(picture_cb_), 32u, UINT(D3D11_BIND_CONSTANT_BUFFER)},
          std::tuple{std::addressof(vertices_), kRingVertices * 44u, UINT(D3D11_BIND_VERTEX_BUFFER)}}) {
        auto b = dynamic_buffer(bytes, bind);
        if (!b) return std::unexpected(b.error());
        *buffer = *b;
    }
    // Made through the rasterizer cache, which also records it there. A failure on a live device
    // has already ended the process inside raster_state.
    plain_ = raster_state(Raster::Plain, 0.0f);
    if (!plain_) return std::unexpected("cannot create the rasterizer state");
    return {};
}

// Builds a flip-model swap chain for the window. Afterwards swap_ and swap_flags_ describe it, and
// waitable_ holds its latency object when one was asked for and given.
std::expected<void, std::string> D3dBackend::create_swap_chain(uint32_t width, uint32_t height, bool waitable) {
    DXGI_SWAP_CHAIN_DESC1 d{};
    // A zero client size, as when the window is minimized, becomes 1 on each side. The buffers
    // always have a real size.
    d.Width = std::max(width, 1u);
    d.Height = std::max(height, 1u);
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // The flip-discard model needs at least two buffers.
    d.BufferCount = 2;
    // The back buffer is never stretched onto the window: present places the picture inside it
    // itself.
    d.Scaling = DXGI_SCALING_NONE;
    d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    d.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
    d.Flags = d3d::swap_chain_flags(tearing_, waitable);
    // Any old swap chain is dropped first, because a window can have only one flip-model swap
    // chain at a time.
    release_swap_chain();
    const HRESULT hr = factory_->CreateSwapChainForHwnd(dev_.Get(), hwnd_, &d, nullptr, nullptr, &swap_);
    if (FAILED(hr)) return std::unexpected("CreateSwapChainForHwnd failed: " + hr_text(hr));
    // Recorded only after creation succeeds. ResizeBuffers later passes exactly these flags again.
    swap_flags_ = d.Flags;
    ComPtr<IDXGIFactory1> parent;
    // The factory that owns the swap chain is preferred. The backend's own factory is used if that
    // query fails.
    if (FAILED(swap_->GetParent(IID_PPV_ARGS(&parent)))) factory_.As(&parent);
    // DXGI is kept from handling Alt+Enter or changing the window on its own. Full screen is
    // entered and left only by the full-screen decisions.
    if (parent) parent->MakeWindowAssociation(hwnd_, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER);
    if (waitable) {
        ComPtr<IDXGISwapChain2> sc2;
        // The latency is capped at one frame and the wait handle is kept only when it is real.
        // Otherwise waitable_ stays null and present presents without waiting.
        if (SUCCEEDED(swap_.As(&sc2)) && SUCCEEDED(sc2->SetMaximumFrameLatency(1))) {
            HANDLE h = sc2->GetFrameLatencyWaitableObject();
            if (h && h != INVALID_HANDLE_VALUE) waitable_ = h;
        }
    } else {
        ComPtr<IDXGIDevice1> dxgi;
        // Without a waitable swap chain, the one-frame latency cap is set on the device instead.
        if (SUCCEEDED(dev_.As(&dxgi))) dxgi->SetMaximumFrameLatency(1);
    }
    return {};
}

std::expected<Target, std::string> D3dBackend::make_target(uint32_t w, uint32_t h, DXGI_FORMAT format) {
    Target t;
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    // Creating the texture and its render-target view goes through checked, so a lost device is
    // noticed here.
    HRESULT hr = checked(dev_->CreateTexture2D(&d, nullptr, &t.texture), "CreateTexture2D");
    if (SUCCEEDED(hr)) hr = checked(dev_->CreateRenderTargetView(t.texture.Get(), nullptr, &t.rtv), "CreateRenderTargetView");
    if (SUCCEEDED(hr)) hr = dev_->CreateShaderResourceView(t.texture.Get(), nullptr, &t.srv);
    // The message names the asked-for size, so a failed remake at 3840x2160 reads "cannot make a
    // 3840x2160 target".
    if (FAILED(hr)) return std::unexpected(fmt::format("cannot make a {}x{} target: {}", w, h, hr_text(hr)));
    t.width = w;
    t.height = h;
    return t;
}

std::expected<void, std::string> D3dBackend::init(const WindowHandle* window, uint32_t width, uint32_t height) {
    if (auto r = create_device(); !r) return r;
    if (window) {
        hwnd_ = static_cast<HWND>(window->hwnd);
        cells_ = window->cells;
        // Only a windowed backend needs a factory: it makes the swap chain and checks whether
        // tearing is supported.
        if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory_)))) return std::unexpected("CreateDXGIFactory2 failed");
        ComPtr<IDXGIFactory5> f5;
        BOOL allow = FALSE;
        // Tearing counts as supported only when the 1.5 factory exists, the check succeeds, and it
        // answers yes.
        tearing_ = SUCCEEDED(factory_.As(&f5)) &&
                   SUCCEEDED(f5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allow, sizeof(allow))) &&
                   allow;
        const Size client = unpack_client_size(cells_->client_size.load());
        // The swap chain starts waitable only while exclusive full screen is not wanted.
        if (auto r = create_swap_chain(client.width, client.height, !cells_->exclusive_wanted.load()); !r) return r;
        fs_.waitable = waitable_ != nullptr;
        fs_.wish = opt_.exclusive_mode;
        // The initial wish counts as changed now, so its one-second hold is timed from creation.
        fs_.wish_changed = fullscreen_now();
        DEVMODEW mode{};
        mode.dmSize = sizeof(mode);
        HMONITOR monitor = MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST);
        MONITORINFOEXW info{};
        info.cbSize = sizeof(info);
        uint32_t hz = 60;
        // Windows reports 0 or 1 for the hardware's default refresh rate. Those values keep the 60
        // Hz assumption.
        if (GetMonitorInfoW(monitor, &info) && EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) &&
            mode.dmDisplayFrequency > 1)
            hz = mode.dmDisplayFrequency;
        // The time between refreshes: 60 Hz gives 16,666,666 ns and 144 Hz gives 6,944,444 ns.
        // wait_ready uses it for an exclusive swap chain without a latency object.
        fs_.refresh_period = std::chrono::nanoseconds(1'000'000'000 / hz);
        log(2, fmt::format("display: the window's monitor refreshes at {} Hz", hz));
    } else {
        // Off-screen, the picture size is fixed at creation. No swap chain ever changes it.
        fs_.picture = {width, height};
    }
    if (auto r = create_program(); !r) return r;
    if (!window) {
        // The off-screen back buffer is an ordinary target. back_rtv_ points at it, so present
        // draws there just as it would into the window's buffer.
        auto back = make_target(width, height, DXGI_FORMAT_R8G8B8A8_UNORM);
        if (!back) return std::unexpected(back.error());
        offscreen_back_ = *back;
        back_rtv_ = offscreen_back_.rtv;
    }
    // The CRT stage is made only with a CRT block and needs the device. It must exist before
    // apply_display_mode, which asks it for the scene size.
    if (opt_.crt) crt_ = std::make_unique<D3dCrtDriver>(dev_.Get(), ctx_.Get(), opt_.crt, opt_.crt_code);
    render_scale_ = opt_.render_scale;
    filter_ = opt_.texture_filter;
    aspect_ = opt_.aspect;
    vsync_ = opt_.vsync;
    depth_buffer_ = opt_.depth_buffer;
    // The Glide layer hears the starting depth-buffer setting before the first frame.
    if (opt_.set_depth_buffer) opt_.set_depth_buffer(depth_buffer_);
    show_fps_ = opt_.show_fps;
    // Makes the first scene targets for the default 640x480 game and, with a window, applies any
    // wished exclusive mode.
    return apply_display_mode();
}

// ---- State caches ---------------------------------------------------------------------------

ID3D11BlendState* D3dBackend::blend_state(const BlendKey& k) {
    // The two write masks share one word, RGB in the low byte and alpha shifted up by 8. Keys
    // differing only in a mask still stay apart.
    const BlendCacheKey key{{k.rgb_source, k.rgb_destination, k.alpha_source, k.alpha_destination,
                             uint32_t(k.rgb_mask) | uint32_t(k.alpha_mask) << 8}};
    // operator[] inserts an empty slot for a new key, which the creation below then fills.
    auto& slot = blends_[key];
    if (!slot) {
        const BlendDesc b = blend_desc(k);
        D3D11_BLEND_DESC d{};
        d.RenderTarget[0] = {b.enable,
                             D3D11_BLEND(b.source),
                             D3D11_BLEND(b.destination),
                             D3D11_BLEND_OP_ADD,
                             D3D11_BLEND(b.alpha_source),
                             D3D11_BLEND(b.alpha_destination),
                             D3D11_BLEND_OP_ADD,
                             b.write_mask};
        if (const HRESULT hr = checked(dev_->CreateBlendState(&d, &slot), "CreateBlendState"); FAILED(hr))
            return fail_state(slot, "blend state", hr);
    }
    return slot.Get();
}

ID3D11DepthStencilState* D3dBackend::depth_state(const DepthKey& k) {
    // The key holds only the depth mode, function and mask. Everything in the description is
    // derived from those three.
    auto& slot = depths_[DepthCacheKey{{k.mode, k.function, k.mask}}];
    if (!slot) {
        const DepthDesc s = depth_desc(k);
        D3D11_DEPTH_STENCIL_DESC d{};
        d.DepthEnable = s.depth_enable;
        d.DepthWriteMask = s.depth_write ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
        d.DepthFunc = D3D11_COMPARISON_FUNC(s.depth_function);
        d.StencilEnable = s.stencil_enable;
        d.StencilReadMask = s.stencil_read_mask;
        d.StencilWriteMask = 0xFF;
        // Stencil and depth failures keep the stencil. Only a pass applies the planned operation.
        d.FrontFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP(s.stencil_pass),
                       D3D11_COMPARISON_FUNC(s.stencil_function)};
        // Culling is off, so back faces must test exactly like front faces.
        d.BackFace = d.FrontFace;
        if (const HRESULT hr = checked(dev_->CreateDepthStencilState(&d, &slot), "CreateDepthStencilState"); FAILED(hr))
            return fail_state(slot, "depth state", hr);
    }
    return slot.Get();
}

ID3D11RasterizerState* D3dBackend::raster_state(Raster raster, float slope) {
    const RasterDesc r = raster_desc(raster, slope);
    const uint32_t key = raster_key(r);
    // A short linear list, since only a handful of bias settings appear. The key is derived from
    // the description, so different slopes with the same result share an entry.
    for (auto& [k, s] : rasters_)
        if (k == key) return s.Get();
    // With nine entries cached, the next new state clears the list and starts it again with only
    // itself. plain_ keeps its own reference, so it survives this.
    if (rasters_.size() > 8) rasters_.clear();
    D3D11_RASTERIZER_DESC d{};
    d.FillMode = D3D11_FILL_SOLID;
    d.CullMode = D3D11_CULL_NONE;
    d.DepthBias = r.depth_bias;
    d.SlopeScaledDepthBias = r.slope_scaled_bias;
    // Depth clipping is off, so geometry beyond the far or near plane is still drawn, clamped to
    // the depth range.
    d.DepthClipEnable = FALSE;
    // Scissoring is always on, so every draw needs a scissor rectangle. Each path here sets one
    // before it draws.
    d.ScissorEnable = TRUE;
    ComPtr<ID3D11RasterizerState> s;
    if (const HRESULT hr = checked(dev_->CreateRasterizerState(&d, &s), "CreateRasterizerState"); FAILED(hr))
        return fail_state(s, "rasterizer state", hr);
    rasters_.emplace_back(key, s);
    return s.Get();
}

ID3D11SamplerState* D3dBackend::sampler_state(const SamplerKey& k) {
    auto& slot = samplers_[SamplerCacheKey{{k.combination, k.clamp_s, k.clamp_t, k.mipmapped ? 1u : 0u}}];
    if (!slot) {
        D3D11_SAMPLER_DESC d{};
        // Only the low two bits of the combination select the filter, so the table is indexed
        // within its four entries.
        d.Filter = D3D11_FILTER(kFilterOfCombination[k.combination & 3]);
        // A clamp value of 1 clamps. Any other value wraps.
        d.AddressU = k.clamp_s == 1 ? D3D11_TEXTURE_ADDRESS_CLAMP : D3D11_TEXTURE_ADDRESS_WRAP;
        d.AddressV = k.clamp_t == 1 ? D3D11_TEXTURE_ADDRESS_CLAMP : D3D11_TEXTURE_ADDRESS_WRAP;
        d.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
        d.MaxAnisotropy = 1;
        d.ComparisonFunc = D3D11_COMPARISON_NEVER;
        // Without mipmaps the sampler is held to the top level. With them every level may be used.
        d.MaxLOD = k.mipmapped ? D3D11_FLOAT32_MAX : 0.0f;
        if (const HRESULT hr = checked(dev_->CreateSamplerState(&d, &slot), "CreateSamplerState"); FAILED(hr))
            return fail_state(slot, "sampler", hr);
    }
    return slot.Get();
}

const CachedTexture* D3dBackend::texture(const glide::DrawCall& call, const TextureKey& key) {
    // A cached texture is used without touching the TMU image, so hits work even when the call
    // carries no texture memory.
    if (auto it = textures_.find(key); it != textures_.end()) return &it->second;
    // Decoding needs the TMU image, the palette and the NCC tables. Without them the batch is
    // drawn untextured.
    if (!call.tmu || !call.palette || !call.ncc) return nullptr;
    const texel::TexInfo info{key.small_lod, key.large_lod, key.aspect, key.format, key.data};
    std::vector<texel::Mip> mips;
    std::vector<D3D11_SUBRESOURCE_DATA> data;
    for (uint32_t lod : texture_levels(key))
        mips.push_back(texel::decode_mip(call.tmu->image, key.start, info, key.even_odd, lod, *call.palette,
                                         (*call.ncc)[0]));
    // Each level's rows are tightly packed at 4 bytes a texel, so a 64-texel-wide level has a
    // 256-byte pitch.
    for (const auto& m : mips) data.push_back({m.pixels.data(), m.width * 4, 0});
    D3D11_TEXTURE2D_DESC d{};
    d.Width = mips[0].width;
    d.Height = mips[0].height;
    d.MipLevels = UINT(mips.size());
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_IMMUTABLE;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    ComPtr<ID3D11Texture2D> tex;
    CachedTexture c;
    // Any creation failure gives null, and the batch is drawn untextured.
    if (FAILED(dev_->CreateTexture2D(&d, data.data(), &tex)) ||
        FAILED(dev_->CreateShaderResourceView(tex.Get(), nullptr, &c.view)))
        return nullptr;
    c.ranges = texture_ranges(d.Width, d.Height);
    c.start = key.start;
    // The end of the memory range is the start plus the bytes all decoded levels occupy.
    // invalidate_textures compares against it.
    c.end = key.start + texel::mem_required(key.small_lod, key.large_lod, key.aspect, key.format, key.even_odd);
    // At 8192 textures the whole cache is dropped before the new one goes in. A pointer returned
    // earlier is used only inside that same draw call.
    if (textures_.size() >= 8192) textures_.clear();
    return &textures_.emplace(key, std::move(c)).first->second;
}

void D3dBackend::invalidate_textures(uint32_t start, uint32_t end) {
    // Drops every texture whose half-open range overlaps the written one. For a write of [256,
    // 512), a texture at [500, 700) goes and one at [512, 700) stays.
    std::erase_if(textures_, [&](const auto& e) { return start < e.second.end && e.second.start < end; });
}

// ---- Drawing --------------------------------------------------------------------------------

void D3dBackend::write_constants(ID3D11Buffer* buffer, const void* data, size_t bytes) {
    D3D11_MAPPED_SUBRESOURCE m{};
    // A failed map skips the write. The buffer then keeps whatever it held before.
    if (FAILED(ctx_->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &m))) return;
    // WRITE_DISCARD hands out fresh memory, so draws already queued with the old contents are
    // unaffected.
    std::memcpy(m.pData, data, bytes);
    ctx_->Unmap(buffer, 0);
}

void D3dBackend::bind_scene() {
    if (!scene_) return;
    ID3D11RenderTargetView* rtv = scene_.rtv.Get();
    ctx_->OMSetRenderTargets(1, &rtv, depth_.Get());
    const D3D11_VIEWPORT vp{0, 0, float(scene_.width), float(scene_.height), 0, 1};
    ctx_->RSSetViewports(1, &vp);
    // Only the scene is bound now. The next 3D batch under render scaling binds the coverage
    // target again.
    coverage_bound_ = false;
}

void D3dBackend::draw_triangles(const glide::DrawCall& call, std::span<const glide::GlideVertex> v) {
    if (v.empty() || !scene_ || lost_) return;
    // The first drawing of a frame clears the widescreen bands left from the last frame before
    // anything lands on them.
    clear_side_bars();
    // The first vertex decides whether the batch is a 2D layer or 3D geometry.
    const BatchClass cls = classify(v.front());
    if (native_.drop_batch(cls != BatchClass::Layer2D)) return;
    // A call without a state keeps the previous gamma.
    if (call.state) gamma_ = call.state->gamma;
    const bool scaled_at_start = bool(view_);
    if (view_) {
        // 3D batches draw into the scene and the coverage target together, and leave a resolve
        // pending.
        if (cls != BatchClass::Layer2D) {
            if (!coverage_bound_) {
                ID3D11RenderTargetView* rtvs[] = {scene_.rtv.Get(), coverage_.rtv.Get()};
                ctx_->OMSetRenderTargets(2, rtvs, depth_.Get());
                coverage_bound_ = true;
            }
            resolve_pending_ = true;
        } else {
            // A 2D batch first composes the pending 3D into view_, so the 3D lies under the 2D
            // layer. Then the scene is bound alone again.
            resolve_scene();
            if (coverage_bound_) bind_scene();
        }
    }
    FrameSetup setup{game_w_, game_h_, extension_, scene_.width, scene_.height, depth_buffer_,
                     opt_.precise_geometry, filter_};
    BatchPlan plan = plan_batch(call, v, setup);
    ID3D11ShaderResourceView* srv = nullptr;
    if (plan.texture) {
        if (const CachedTexture* t = texture(call, *plan.texture)) {
            srv = t->view.Get();
            set_texture_ranges(plan, t->ranges);
        } else {
            set_untextured(plan);
        }
    }
    // Counts whole triangles for each kind of batch: a batch of 300 vertices adds 100.
    if (plan.counter) kinds_[(*plan.counter)[0]][(*plan.counter)[1]][(*plan.counter)[2]] += v.size() / 3;
    // The slope bias grows with the scene's scale over the game's view. A 1280x960 scene for a
    // 640x480 game without extension gives max(2, 2) × 1.25 = 2.5.
    const float slope = 1.25f * std::max(float(scene_.width) / (float(game_w_) + 2.0f * extension_),
                                         float(scene_.height) / float(std::max(game_h_, 1u)));
    auto upload_state = [&] {
        // Constants equal byte for byte to the last upload skip the map. state_valid_ false forces
        // the upload after targets or the CRT stage changed.
        if (!state_valid_ || std::memcmp(&last_state_, &plan.constants, sizeof(StateConstants)) != 0) {
            write_constants(state_cb_.Get(), &plan.constants, sizeof(StateConstants));
            last_state_ = plan.constants;
            state_valid_ = true;
        }
    };
    upload_state();
    // Bind the pipeline.
    const UINT stride = sizeof(glide::GlideVertex), offset = 0;
    ID3D11Buffer* vb = vertices_.Get();
    ID3D11Buffer* cb = state_cb_.Get();
    ctx_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    ctx_->IASetInputLayout(layout_.Get());
    ctx_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ctx_->VSSetShader(vs_main_.Get(), nullptr, 0);
    ctx_->VSSetConstantBuffers(0, 1, &cb);
    // The geometry shader runs only when the plan asks for growth. Otherwise none is bound.
    ctx_->GSSetShader(plan.constants.grow[0] > 0.0f ? gs_grow_.Get() : nullptr, nullptr, 0);
    ctx_->GSSetConstantBuffers(0, 1, &cb);
    ctx_->PSSetShader(coverage_bound_ ? ps_main_cov_.Get() : ps_main_.Get(), nullptr, 0);
    ctx_->PSSetConstantBuffers(0, 1, &cb);
    // A null view unbinds the texture slot for untextured batches.
    ctx_->PSSetShaderResources(0, 1, &srv);
    ID3D11SamplerState* sampler = sampler_state(plan.sampler);
    ID3D11BlendState* blend = blend_state(plan.blend);
    // A null state means the device was just lost in fail_state. Nothing is drawn then.
    if (lost_) return;
    ctx_->PSSetSamplers(0, 1, &sampler);
    ctx_->OMSetBlendState(blend, nullptr, 0xFFFFFFFF);
    const D3D11_RECT scissor{plan.scissor.left, plan.scissor.top, plan.scissor.right, plan.scissor.bottom};
    ctx_->RSSetScissorRects(1, &scissor);
    // Vertices in pieces that fit the ring, every pass over each piece.
    for (const RingPiece& piece : ring_.place(uint32_t(v.size() - v.size() % 3))) {
        D3D11_MAPPED_SUBRESOURCE m{};
        // A piece that starts the ring over discards the buffer. Later pieces append without
        // overwriting what queued draws still read. A failed map skips that piece.
        if (FAILED(ctx_->Map(vb, 0, piece.discard ? D3D11_MAP_WRITE_DISCARD : D3D11_MAP_WRITE_NO_OVERWRITE, 0, &m)))
            continue;
        std::memcpy(static_cast<char*>(m.pData) + size_t(piece.position) * stride, v.data() + piece.first,
                    size_t(piece.count) * stride);
        ctx_->Unmap(vb, 0);
        for (const Pass& pass : plan.pass_list()) {
            // Without growth, the pass's pull value rides in grow[3]. A change re-uploads the
            // constants before that pass draws.
            if (plan.constants.grow[0] == 0.0f && plan.constants.grow[3] != pass.pull) {
                plan.constants.grow[3] = pass.pull;
                upload_state();
            }
            ID3D11DepthStencilState* depth = depth_state(pass.depth);
            // The depth and rasterizer states are chosen per pass, so one piece of vertices can be
            // drawn several times with different tests.
            ID3D11RasterizerState* raster = raster_state(pass.raster, slope);
            if (lost_) return;
            ctx_->OMSetDepthStencilState(depth, pass.stencil_ref);
            ctx_->RSSetState(raster);
            ctx_->Draw(piece.count, piece.position);
        }
    }
    // The 2D layer once more at full resolution into the view target.
    if (scaled_at_start && view_ && cls == BatchClass::Layer2D) {
        ID3D11RenderTargetView* rtv = view_.rtv.Get();
        ctx_->OMSetRenderTargets(1, &rtv, nullptr);
        const D3D11_VIEWPORT vp{0, 0, float(view_.width), float(view_.height), 0, 1};
        ctx_->RSSetViewports(1, &vp);
        // The clip window is mapped again for view_'s size, since the plan's scissor was for the
        // scene's.
        const Rect r = scissor_rect(call.state ? call.state->clip : glide::ClipWindow{}, view_.width, view_.height,
                                    game_w_, game_h_, extension_);
        const D3D11_RECT s2{r.left, r.top, r.right, r.bottom};
        ctx_->RSSetScissorRects(1, &s2);
        // view_ has no coverage target beside it, so the plain pixel shader is used.
        ctx_->PSSetShader(ps_main_.Get(), nullptr, 0);
        // The vertices are placed and copied again, because the ring may have moved on or wrapped
        // since the first upload.
        for (const RingPiece& piece : ring_.place(uint32_t(v.size() - v.size() % 3))) {
            D3D11_MAPPED_SUBRESOURCE m{};
            if (FAILED(ctx_->Map(vb, 0, piece.discard ? D3D11_MAP_WRITE_DISCARD : D3D11_MAP_WRITE_NO_OVERWRITE, 0, &m)))
                continue;
            std::memcpy(static_cast<char*>(m.pData) + size_t(piece.position) * stride, v.data() + piece.first,
                        size_t(piece.count) * stride);
            ctx_->Unmap(vb, 0);
            ctx_->Draw(piece.count, piece.position);
        }
        bind_scene();
    }
    // The growth shader must not stay bound for the passes and native drawing that come after this
    // batch.
    ctx_->GSSetShader(nullptr, nullptr, 0);
}

void D3dBackend::resolve_scene() {
    const bool pending = resolve_pending_;
    // The flag is cleared even when there is nothing to resolve, so a missing target never leaves
    // a resolve waiting.
    resolve_pending_ = false;
    if (!pending || !scene_ || !coverage_ || !view_) return;
    // The scene's size relative to the view, then its size in pixels. A 960x540 scene for a
    // 1920x1080 view gives 0.5, 0.5, 960, 540.
    const float blit[4] = {float(scene_.width) / float(view_.width), float(scene_.height) / float(view_.height),
                          float(scene_.width), float(scene_.height)};
    write_constants(blit_cb_.Get(), blit, sizeof(blit));
    ID3D11RenderTargetView* rtv = view_.rtv.Get();
    ctx_->OMSetRenderTargets(1, &rtv, nullptr);
    const D3D11_VIEWPORT vp{0, 0, float(view_.width), float(view_.height), 0, 1};
    ctx_->RSSetViewports(1, &vp);
    const D3D11_RECT all{0, 0, LONG(view_.width), LONG(view_.height)};
    ctx_->RSSetScissorRects(1, &all);
    ID3D11ShaderResourceView* const srvs[] = {scene_.srv.Get(), coverage_.srv.Get()};
    // Scene and coverage are read together and drawn over view_ with premultiplied blending. No
    // sampler is given; the resolve reads its inputs without one.
    full_target_pass(ps_resolve_.Get(), blit_cb_.Get(), srvs, nullptr, premultiplied_.Get());
    ID3D11ShaderResourceView* none[2] = {};
    // Both inputs are unbound before bind_scene binds the scene as a target again. Direct3D 11
    // does not keep a resource bound as input and output at once.
    ctx_->PSSetShaderResources(0, 2, none);
    const float zero[4] = {};
    // Coverage restarts from zero for the 3D drawn after this resolve.
    ctx_->ClearRenderTargetView(coverage_.rtv.Get(), zero);
    bind_scene();
}

void D3dBackend::clear_side_bars() {
    if (!clear_side_bars_) return;
    clear_side_bars_ = false;
    // An extension under half a pixel means no side bands to clear.
    if (!scene_ || extension_ < 0.5f) return;
    const float black[4] = {0, 0, 0, 1};
    for (const Target* t : {&scene_, &view_}) {
        if (!*t) continue;
        // Bands are cleared on each existing target at its own width, and only when side_bands
        // finds any.
        if (const auto bands = side_bands(t->width, game_w_, extension_)) {
            const D3D11_RECT rects[2] = {{0, 0, LONG(bands->left), LONG(t->height)},
                                         {LONG(bands->right), 0, LONG(t->width), LONG(t->height)}};
            ctx1_->ClearView(t->rtv.Get(), black, rects, 2);
        }
    }
}

void D3dBackend::clear(const glide::DrawCall& call, uint32_t color, uint32_t alpha, uint32_t depth) {
    if (!scene_ || lost_) return;
    clear_side_bars();
    // Without a state, the default RenderState's clip and masks apply.
    const glide::RenderState s = call.state ? *call.state : glide::RenderState{};
    // The colour is 0xRRGGBB with alpha in its own low byte: 0x00FF8000 with alpha 255 clears to
    // 1, 0.502, 0, 1.
    const float c[4] = {float((color >> 16) & 255) / 255.0f, float((color >> 8) & 255) / 255.0f,
                        float(color & 255) / 255.0f, float(alpha & 255) / 255.0f};
    // Colour is cleared only when RGB writes are on and the native renderer does not hold clears
    // off.
    if (s.rgb_write_mask && !native_.keeps_clears_off()) {
        for (const Target* t : {&view_, &scene_}) {
            if (!*t) continue;
            const Rect r = clear_rect(s.clip, t->width, t->height, game_w_, game_h_, extension_);
            // The whole target with ClearRenderTargetView (Wine's ClearView does not clear).
            if (r.left <= 0 && r.top <= 0 && r.right >= LONG(t->width) && r.bottom >= LONG(t->height)) {
                ctx_->ClearRenderTargetView(t->rtv.Get(), c);
            } else {
                const D3D11_RECT rect{r.left, r.top, r.right, r.bottom};
                ctx1_->ClearView(t->rtv.Get(), c, &rect, 1);
            }
        }
    }
    // Depth is cleared when depth writes are on or any depth mode is set.
    if (s.depth_write_mask || s.depth_mode != 0) {
        // The low 16 bits give the depth: 0x4000 is 16384 / 65535, about 0.25. In modes 2 and 4 it
        // becomes about 0.75.
        float d = float(depth & 0xFFFF) / 65535.0f;
        if (s.depth_mode == 2 || s.depth_mode == 4) d = 1.0f - d;
        ctx_->ClearDepthStencilView(depth_.Get(), D3D11_CLEAR_DEPTH, std::clamp(d, 0.0f, 1.0f), 0);
    }
}

void D3dBackend::clear_depth() {
    // Clears depth and stencil to zero at the end of each frame.
    if (scene_ && !lost_) ctx_->ClearDepthStencilView(depth_.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
}

void D3dBackend::blit_picture(ID3D11ShaderResourceView* view, float mode, uint8_t filter, float gamma) {
    // The first constant is the inverse gamma, clamped so the divisor is at least 0.1: gamma 2
    // gives 0.5, and gamma 0.05 is treated as 0.1, giving 10.
    const float blit[4] = {1.0f / std::max(gamma, 0.1f), mode, 0, 0};
    write_constants(blit_cb_.Get(), blit, sizeof(blit));
    // Filter 1 takes sampler combination 3; any other filter takes 0. Both axes are clamped and
    // there are no mipmaps.
    full_target_pass(ps_blit_.Get(), blit_cb_.Get(), std::span(&view, 1),
                     sampler_state(SamplerKey{filter == 1 ? 3u : 0u, 1, 1, false}), nullptr);
}

void D3dBackend::full_target_pass(ID3D11PixelShader* ps, ID3D11Buffer* cb,
                                  std::span<ID3D11ShaderResourceView* const> views, ID3D11SamplerState* sampler,
                                  ID3D11BlendState* blend) {
    ctx_->GSSetShader(nullptr, nullptr, 0);
    // No input layout and no vertex buffer: the blit vertex shader makes its three vertices from
    // their index.
    ctx_->IASetInputLayout(nullptr);
    ctx_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ctx_->VSSetShader(vs_blit_.Get(), nullptr, 0);
    ctx_->PSSetShader(ps, nullptr, 0);
    ctx_->PSSetConstantBuffers(0, 1, &cb);
    ctx_->PSSetShaderResources(0, static_cast<UINT>(views.size()), views.data());
    // After a loss, the sampler may be null from fail_state, so nothing is drawn.
    if (lost_) return;
    if (sampler) ctx_->PSSetSamplers(0, 1, &sampler);
    ctx_->OMSetBlendState(blend, nullptr, 0xFFFFFFFF);
    // The default depth state applies. The passes draw over whatever the target holds.
    ctx_->OMSetDepthStencilState(nullptr, 0);
    ctx_->RSSetState(plain_.Get());
    ctx_->Draw(3, 0);
}

void D3dBackend::picture_pass(ID3D11ShaderResourceView* view, float tw, float th, float across, float down,
                              bool sharp) {
    // Eight floats fill the 32-byte picture buffer: the texture's size, the across and down
    // scales, and the sharp flag.
    const float pic[8] = {tw, th, across, down, sharp ? 1.0f : 0.0f, 0, 0, 0};
    write_constants(picture_cb_.Get(), pic, sizeof(pic));
    full_target_pass(ps_picture_.Get(), picture_cb_.Get(), std::span(&view, 1), sampler_state(SamplerKey{3, 1, 1, false}),
                     premultiplied_.Get());
}

std::optional<D3dBackend::PictureTexture> D3dBackend::picture_texture(uint32_t width, uint32_t height,
                                                                     const uint32_t* texels) {
    // Direct3D's largest texture side; beyond it the row pitch below could wrap in 32 bits.
    if (width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION || height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION)
        return std::nullopt;
    D3D11_TEXTURE2D_DESC d{};
    // A zero side becomes 1, so the shared frame-buffer texture exists even for a degenerate size.
    d.Width = std::max(width, 1u);
    d.Height = std::max(height, 1u);
    d.MipLevels = d.ArraySize = 1;
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // The pitch is 4 bytes a texel. The size check above keeps width × 4 within 32 bits.
    const D3D11_SUBRESOURCE_DATA data{texels, d.Width * 4, 0};
    PictureTexture t;
    // Null texels leave the texture's contents unset. draw_picture fills it later with
    // UpdateSubresource.
    if (FAILED(dev_->CreateTexture2D(&d, texels ? &data : nullptr, &t.texture)) ||
        FAILED(dev_->CreateShaderResourceView(t.texture.Get(), nullptr, &t.view)) || !t.view)
        return std::nullopt;
    return t;
}

void D3dBackend::draw_picture(const glide::LfbRect& rect, std::span<const uint16_t> pixels,
                              std::span<const uint8_t> mask, std::span<const glide::LfbPart> parts,
                              const glide::PictureDesc& desc, std::span<const glide::PictureItem> items) {
    if (!scene_ || lost_) return;
    clear_side_bars();
    native_.before_picture();
    // The source of the frame-buffer parts: the shared texture, or the kept picture's slot.
    ID3D11Texture2D* source = nullptr;
    ID3D11ShaderResourceView* source_view = nullptr;
    bool upload = false;
    if (!pixels.empty()) {
        // Bit 0 of the picture kind selects a kept picture's own slot. Otherwise the shared
        // frame-buffer texture is the source.
        const auto slot = (desc.kind & 1) ? slots_.use(desc.index, game_w_, game_h_, slot_keys(desc.frame))
                                          : PictureSlots<PictureTexture>::Use{};
        if (slot.slot) {
            if (slot.make_texture) {
                // A new slot gets a texture at the game's size. If that fails the slot is dropped
                // and the kept picture's parts are skipped.
                if (auto t = picture_texture(game_w_, game_h_, nullptr)) slot.slot->texture = std::move(*t);
                else slots_.drop(desc.index);
            }
            if (slot.slot->texture.view) {
                source = slot.slot->texture.texture.Get();
                source_view = slot.slot->texture.view.Get();
                // The slot is uploaded only when it says so, or when its texture is new and empty.
                upload = slot.upload || slot.make_texture;
            }
        } else if (lfb_.view) {
            source = lfb_.texture.Get();
            source_view = lfb_.view.Get();
            // The shared texture is written at every picture, since each picture may cover a
            // different part of it.
            upload = true;
        }
    }
    if (upload) {
        const LfbUpload u = lfb_upload(rect.x, rect.y, rect.width, rect.height, pixels.data(), mask.data(),
                                       std::min(pixels.size(), mask.size()), game_w_, game_h_);
        // An upload clipped to nothing writes nothing.
        if (u.width && u.height) {
            const D3D11_BOX box{u.x, u.y, 0, u.x + u.width, u.y + u.height, 1};
            ctx_->UpdateSubresource(source, 0, &box, u.texels.data(), u.width * 4, 0);
        }
    }
    // Pending 3D is composed first, so the pictures lie on top of it.
    resolve_scene();
    const bool keep = opt_.keep_game_pictures && opt_.keep_game_pictures();
    // Pictures go into the scene and, under render scaling, into view_ as well, each placed for
    // that target's size.
    for (const Target* t : {&scene_, &view_}) {
        if (!*t) continue;
        ID3D11RenderTargetView* rtv = t->rtv.Get();
        ctx_->OMSetRenderTargets(1, &rtv, nullptr);
        // The native pictures: the whole texture placed on the picture's destination, drawn
        // only inside the rectangle it covers.
        for (const glide::PictureItem& item : items) {
            const ui2d::ConvertedPicture* pic = item.picture.get();
            if (!pic || pic->width == 0 || pic->rows == 0) continue;
            // With its transparent ring the texture must fit Direct3D's largest side (and the
            // padded copy's size stays far from wrapping in 32 bits).
            if (pic->width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION - 2 || pic->rows > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION - 2)
                continue;
            const Placement p = place_anchor(item.anchor, t->width, t->height, game_w_, game_h_, extension_);
            const PixelRect r = place_rect(p, float(item.x0), float(item.y0), float(item.x1), float(item.y1), t->width,
                                           t->height);
            if (r.empty()) continue;
            // Textures are cached by the picture's hash. The frame number lets the cache age out
            // pictures no longer shown.
            const PictureKey key = picture_key(pic->hash);
            PictureTexture* texture = pictures_.find(key, frame_);
            if (!texture) {
                auto made = picture_texture(pic->width + 2, pic->rows + 2,
                                            padded_picture(pic->pixels, pic->width, pic->rows).data());
                if (!made) continue;
                texture = &pictures_.insert(key, std::move(*made), frame_);
            }
            // The scissor limits drawing to the destination rectangle, while the viewport below
            // places the whole padded texture.
            const D3D11_RECT s{LONG(r.left), LONG(r.top), LONG(r.right), LONG(r.bottom)};
            ctx_->RSSetScissorRects(1, &s);
            const PictureViewport v = picture_viewport(p, item.x, item.y, item.x + item.width,
                                                       item.y + item.height, pic->width, pic->rows);
            const D3D11_VIEWPORT vp{v.x, v.y, v.width, v.height, 0, 1};
            ctx_->RSSetViewports(1, &vp);
            // The padded size is passed, so the shader samples inside the ring. Pictures are drawn
            // sharp unless the game's own pictures are kept.
            picture_pass(texture->view.Get(), float(pic->width + 2), float(pic->rows + 2), v.across, v.down, !keep);
        }
        // The frame-buffer parts need a source texture. Without one only the native pictures above
        // are drawn.
        if (!source_view) continue;
        for (const glide::LfbPart& part : parts) {
            const Placement p = place_anchor(part.anchor, t->width, t->height, game_w_, game_h_, extension_);
            const PixelRect r = place_rect(p, float(part.x0), float(part.y0), float(part.x1), float(part.y1), t->width,
                                           t->height);
            if (r.empty()) continue;
            const D3D11_RECT s{LONG(r.left), LONG(r.top), LONG(r.right), LONG(r.bottom)};
            ctx_->RSSetScissorRects(1, &s);
            // Each part's viewport spans the target's full height at the placement's offset and
            // width. The scissor above limits it to the part.
            const D3D11_VIEWPORT vp{p.offset, 0, p.width, float(t->height), 0, 1};
            ctx_->RSSetViewports(1, &vp);
            // Kept game pictures are blitted point-sampled with the game's gamma. Otherwise the
            // picture pass scales them sharply by the placement's factors.
            if (keep) blit_picture(source_view, 1.0f, 0, gamma_);
            else picture_pass(source_view, float(game_w_), float(game_h_), p.scale_x, p.scale_y, true);
        }
    }
    ID3D11ShaderResourceView* none = nullptr;
    ctx_->PSSetShaderResources(0, 1, &none);
    // The picture's input is unbound and the scene is bound again for the batches that follow.
    bind_scene();
}

// ---- Display mode, render scaling and present -------------------------------------------------

void D3dBackend::take_config() {
    const DisplayConfig* c = opt_.display.get();
    // Without shared settings, the values from the options stay for the backend's whole life.
    if (!c) return;
    // Relaxed loads are enough because each setting is read on its own. take_wish decides, by the
    // given instant, when a changed wish counts.
    take_wish(fs_, c->exclusive_mode.load(std::memory_order_relaxed), fullscreen_now());
    const uint8_t f = c->filter.load(std::memory_order_relaxed);
    // Values other than 1 and 2 mean nearest (0): a stored 7 becomes 0.
    filter_ = (f == 1 || f == 2) ? f : 0;
    vsync_ = c->vsync.load(std::memory_order_relaxed) != 0;
    const uint8_t a = c->aspect.load(std::memory_order_relaxed);
    // Aspect values above 4 fall back to 0.
    aspect_ = a <= 4 ? a : 0;
    // The scale is clamped to 50..200 percent: 300 gives 200 and 10 gives 50.
    render_scale_ = std::clamp<uint32_t>(c->render_scale.load(std::memory_order_relaxed), 50, 200);
    depth_buffer_ = c->depth_buffer.load(std::memory_order_relaxed) != 0;
    // The Glide layer hears the depth-buffer setting at every present, changed or not.
    if (opt_.set_depth_buffer) opt_.set_depth_buffer(depth_buffer_);
    show_fps_ = c->show_fps.load(std::memory_order_relaxed) != 0;
}

std::expected<void, std::string> D3dBackend::apply_display_mode() {
    // Off-screen there is no swap chain, and only the render-scale step runs.
    if (swap_) {
        Dxgi dxgi(*this);
        // A failure from the full-screen decisions ends the process, unless it came from a lost
        // device, which is returned instead.
        if (auto r = apply_fullscreen(fs_, dxgi, cells_->exclusive_wanted, fullscreen_now(), log_sink()); !r) {
            if (lost_) return std::unexpected(r.error());
            std::fprintf(stderr, "display: %s\n", r.error().c_str());
            std::fflush(stderr);
            std::abort();
        }
        // The back buffer's wanted size follows from the full-screen state and the window's
        // current client size.
        const Size want = picture_size(fs_, unpack_client_size(cells_->client_size.load()));
        // The buffers are resized when the wanted size changed, or when the back view was dropped,
        // as release_targets does around full-screen changes.
        if (want != fs_.picture || !back_rtv_) {
            // Every view of the old back buffer goes and the context is flushed. ResizeBuffers
            // fails while any reference remains.
            ctx_->OMSetRenderTargets(0, nullptr, nullptr);
            back_rtv_.Reset();
            ctx_->Flush();
            HRESULT hr =
                checked(swap_->ResizeBuffers(0, want.width, want.height, DXGI_FORMAT_UNKNOWN, swap_flags_), "ResizeBuffers");
            ComPtr<ID3D11Texture2D> back;
            if (SUCCEEDED(hr)) hr = swap_->GetBuffer(0, IID_PPV_ARGS(&back));
            if (SUCCEEDED(hr)) hr = dev_->CreateRenderTargetView(back.Get(), nullptr, &back_rtv_);
            if (FAILED(hr)) return std::unexpected("resizing the back buffer failed: " + hr_text(hr));
            // The new size is recorded only after every step succeeded, so a failed resize is
            // tried again at the next present.
            fs_.picture = want;
        }
    }
    return render_scale_step();
}

std::expected<void, std::string> D3dBackend::render_scale_step() {
    // The picture's rectangle inside the back buffer follows the aspect setting.
    view_rect_ = view_rect(fs_.picture.width, fs_.picture.height, game_w_, game_h_, aspect_);
    // The scene's size comes from the view, the render scale and, with a CRT stage, the input size
    // that stage asks for.
    const SceneSize scene = scene_size(view_rect_, render_scale_, crt_input_size(crt_.get(), view_rect_));
    // The scene is remade when its size changes, or when render scaling switches on or off, since
    // coverage_ exists exactly while the scene is scaled.
    const bool remake_scene = !scene_ || scene_.width != scene.size.width || scene_.height != scene.size.height ||
                              bool(coverage_) != scene.render_scaled;
    // view_ is needed only while scaling. It is remade with a new scene or when the picture's size
    // changed.
    const bool remake_view = scene.render_scaled && (remake_scene || !view_ || view_.width != view_rect_.width ||
                                                     view_.height != view_rect_.height);
    // Scaling switched off also enters here, so view_ can be dropped.
    if (remake_scene || remake_view || (!scene.render_scaled && view_)) {
        // The last picture carries over into the new targets.
        Target old = view_ ? view_ : scene_;
        ctx_->OMSetRenderTargets(0, nullptr, nullptr);
        if (remake_scene) {
            auto s = make_target(scene.size.width, scene.size.height, DXGI_FORMAT_R8G8B8A8_UNORM);
            if (!s) return std::unexpected(s.error());
            D3D11_TEXTURE2D_DESC d{};
            d.Width = scene.size.width;
            d.Height = scene.size.height;
            d.MipLevels = d.ArraySize = 1;
            // The depth target has a stencil part, which the depth-state passes use.
            d.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
            d.SampleDesc.Count = 1;
            d.BindFlags = D3D11_BIND_DEPTH_STENCIL;
            ComPtr<ID3D11Texture2D> depth_texture;
            ComPtr<ID3D11DepthStencilView> depth;
            HRESULT hr = dev_->CreateTexture2D(&d, nullptr, &depth_texture);
            if (SUCCEEDED(hr)) hr = dev_->CreateDepthStencilView(depth_texture.Get(), nullptr, &depth);
            if (FAILED(hr)) return std::unexpected("cannot make the depth target: " + hr_text(hr));
            Target coverage;
            if (scene.render_scaled) {
                auto c = make_target(scene.size.width, scene.size.height, DXGI_FORMAT_R8_UNORM);
                if (!c) return std::unexpected(c.error());
                coverage = *c;
            }
            // The new targets replace the old ones only after all of them were made. A failure
            // above leaves the old set in place.
            scene_ = *s;
            depth_ = depth;
            coverage_ = coverage;
            const float black[4] = {0, 0, 0, 1}, zero[4] = {};
            ctx_->ClearRenderTargetView(scene_.rtv.Get(), black);
            // A new scene starts black, with depth and stencil at zero and no coverage.
            ctx_->ClearDepthStencilView(depth_.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
            if (coverage_) ctx_->ClearRenderTargetView(coverage_.rtv.Get(), zero);
        }
        if (remake_view) {
            auto v = make_target(view_rect_.width, view_rect_.height, DXGI_FORMAT_R8G8B8A8_UNORM);
            if (!v) return std::unexpected(v.error());
            view_ = *v;
        } else if (!scene.render_scaled) {
            view_ = Target{};
        }
        // Carry the old picture over: scaled to fit, centred, bilinear, gamma 1.
        std::vector<const Target*> made;
        if (remake_scene) made.push_back(&scene_);
        if (remake_view) made.push_back(&view_);
        for (const Target* t : made) {
            // Nothing is carried when there was no picture yet, or into the very texture it came
            // from.
            if (!old || old.texture == t->texture) continue;
            // Fits the old picture and centres it: 640x480 into 1920x1080 scales by min(3, 2.25) =
            // 2.25, giving 1440x1080 at x 240, y 0.
            const float k = std::min(float(t->width) / float(old.width), float(t->height) / float(old.height));
            const float w = float(old.width) * k, h = float(old.height) * k;
            const float x = std::floor((float(t->width) - w) / 2), y = std::floor((float(t->height) - h) / 2);
            ID3D11RenderTargetView* rtv = t->rtv.Get();
            ctx_->OMSetRenderTargets(1, &rtv, nullptr);
            const D3D11_VIEWPORT vp{x, y, w, h, 0, 1};
            ctx_->RSSetViewports(1, &vp);
            const D3D11_RECT all{0, 0, LONG(t->width), LONG(t->height)};
            ctx_->RSSetScissorRects(1, &all);
            // The carried picture is blitted bilinear at gamma 1, so the new targets start with
            // the last picture unchanged in colour.
            blit_picture(old.srv.Get(), 0.0f, 1, 1.0f);
        }
        ID3D11ShaderResourceView* none = nullptr;
        ctx_->PSSetShaderResources(0, 1, &none);
        log(2, fmt::format("display: picture {}x{}, 3D scene {}x{} ({}%), {}", view_rect_.width, view_rect_.height,
                           scene_.width, scene_.height, render_scale_, aspect_name(aspect_)));
        // 3D pending in the old scene is not resolved into the new view.
        resolve_pending_ = false;
    }
    // The next Glide batch uploads its constants again, and the scene is bound even when nothing
    // was remade.
    state_valid_ = false;
    bind_scene();
    // The widescreen extension follows the new view, and the runtime hears it every time this step
    // runs.
    extension_ = widescreen_extension(view_rect_, game_w_, game_h_, aspect_);
    if (opt_.set_widescreen_extension) opt_.set_widescreen_extension(extension_);
    return {};
}

std::expected<void, std::string> D3dBackend::open_window(uint32_t width, uint32_t height) {
    if (lost_) return std::unexpected(std::string(kDeviceLost));
    // Both game sides are kept at least 1, so later divisions by the game's size have a nonzero
    // divisor.
    game_w_ = std::max(width, 1u);
    game_h_ = std::max(height, 1u);
    // A failed texture leaves an empty one. draw_picture then draws no frame-buffer parts from the
    // shared texture.
    lfb_ = picture_texture(game_w_, game_h_, nullptr).value_or(PictureTexture{});
    if (auto r = apply_display_mode(); !r) return r;
    bind_scene();
    return {};
}

void D3dBackend::draw_overlay() {
    // The overlay is drawn only on the window's back buffer. Without shared settings or a swap
    // chain there is none.
    const std::shared_ptr<overlay::SettingsOverlay>& shared = opt_.settings;
    if (!shared || !swap_) return;
    std::optional<overlay::PixelImage> panel;
    std::optional<overlay::PixelImage> badge;
    int scale = 1;
    {
        // The overlay lock is held only while the images are composed. Drawing happens after it is
        // released.
        std::lock_guard lock(shared->mutex);
        overlay::SettingsMenu& menu = shared->menu;
        if (menu.open) {
            const overlay::Layout l = overlay::layout(menu, fs_.picture.width, fs_.picture.height);
            panel = overlay::compose_panel(menu, l);
            scale = l.scale;
        } else if (menu.hint_deadline && Clock::now() < *menu.hint_deadline) {
            badge = overlay::compose_badge("F12 / BACK: SETTINGS", 0x00FFFFFF);
            scale = overlay::badge_scale(fs_.picture.height);
        }
    }
    // With nothing to draw, Direct2D is never made.
    if (!panel && !badge && !show_fps_) return;
    if (!d2d_) {
        auto made = overlay::Direct2D::create();
        if (!made) {
            log(1, "overlay: " + made.error());
            return;
        }
        d2d_ = std::move(*made);
    }
    // Direct3D's hold on the back buffer is released and its work flushed before Direct2D draws
    // onto the same surface.
    ctx_->OMSetRenderTargets(0, nullptr, nullptr);
    ctx_->Flush();
    ComPtr<ID3D11Texture2D> back;
    ComPtr<IDXGISurface> surface;
    if (FAILED(swap_->GetBuffer(0, IID_PPV_ARGS(&back))) || FAILED(back.As(&surface))) return;
    const int w = int(fs_.picture.width), h = int(fs_.picture.height);
    // The panel is centred: a 300-pixel panel at scale 2 in a 1920-wide picture starts at (1920 -
    // 600) / 2 = 660.
    if (panel) d2d_->draw(surface.Get(), *panel, (w - panel->width * scale) / 2, (h - panel->height * scale) / 2, scale, true);
    // The hint badge sits in the bottom-right corner with a 6-unit margin at its scale.
    if (badge)
        d2d_->draw(surface.Get(), *badge, w - (badge->width + 6) * scale, h - (badge->height + 6) * scale, scale, false);
    if (show_fps_) {
        // The fps badge sits in the bottom-left corner, at the badge scale for the picture's
        // height.
        const overlay::PixelImage fps = overlay::compose_badge(fmt::format("{:.0f} fps", fps_.value()), 0x008CFF8C);
        const int s = overlay::badge_scale(fs_.picture.height);
        d2d_->draw(surface.Get(), fps, 6 * s, h - (fps.height + 6) * s, s, false);
    }
}

void D3dBackend::present() {
    if (lost_) return;
    // Present's settings are refreshed first, so the mode change and the picture below use this
    // frame's values.
    take_config();
    // A failed resize is logged and the frame still tries to present, unless the failure was a
    // lost device.
    if (auto r = apply_display_mode(); !r && !lost_) log(0, "display resize failed: " + r.error());
    if (lost_) return;
    resolve_scene();
    // Without a back view, after a failed resize, the frame is not shown.
    if (!back_rtv_) return;
    const Target& source = view_ ? view_ : scene_;
    if (!source) return;
    ID3D11RenderTargetView* rtv = back_rtv_.Get();
    ctx_->OMSetRenderTargets(1, &rtv, nullptr);
    const float black[4] = {0, 0, 0, 1};
    // Black fills the bands outside the picture's rectangle.
    ctx_->ClearRenderTargetView(rtv, black);
    // The CRT stage draws the picture when it can; it leaves the render target unbound and its
    // own pipeline state behind, so everything below binds its own again.
    bool crt_drawn = false;
    if (crt_) {
        const ComPtr<ID3D11Texture2D> back = back_texture();
        // The stage reads the finished picture and draws into the back buffer. Off-screen the back
        // texture is the off-screen target.
        crt_->bind(source.srv.Get(), rtv, back.Get());
        const CrtFrame frame{{source.width, source.height}, fs_.picture, picture_rect(view_rect_), gamma_, elapsed()};
        // The stage runs only with a scene and a back texture. When it declines or fails, the
        // plain blit below draws the picture.
        crt_drawn = present_crt(crt_.get(), bool(scene_) && back, frame, opt_.crt.get(), opt_.settings.get(),
                                log_sink());
        crt_->bind(nullptr, nullptr, nullptr);
        // The stage changed the pipeline, so the next Glide batch uploads its constants again.
        state_valid_ = false;
    }
    if (!crt_drawn) {
        ctx_->OMSetRenderTargets(1, &rtv, nullptr);
        // The picture is blitted into its letterboxed rectangle, with the scissor covering the
        // whole back buffer.
        const D3D11_VIEWPORT vp{float(view_rect_.x), float(view_rect_.y), float(view_rect_.width),
                                float(view_rect_.height), 0, 1};
        ctx_->RSSetViewports(1, &vp);
        const D3D11_RECT all{0, 0, LONG(fs_.picture.width), LONG(fs_.picture.height)};
        ctx_->RSSetScissorRects(1, &all);
        blit_picture(source.srv.Get(), 0.0f, 0, gamma_);
    }
    ID3D11ShaderResourceView* none = nullptr;
    ctx_->PSSetShaderResources(0, 1, &none);
    // The rate is measured only while shown, and restarts when the counter is turned back on.
    if (show_fps_) fps_.tick(Clock::now());
    else fps_.reset();
    draw_overlay();
    // Shots.
    if (!shot_settings_read_) {
        shot_settings_read_ = true;
        if (const char* s = env("QV_SHOT")) {
            shots_settings_ = parse_shot_settings(s);
            std::error_code ec;
            // A failure to create the shot folder is ignored here. Writing the shot then fails
            // without stopping present.
            if (shots_settings_) std::filesystem::create_directories(shots_settings_->folder, ec);
        }
    }
    if (shots_settings_) {
        // n counts every present while shots are on. g is the game's swap count when the runtime
        // gives one, else the backend's frames.
        const uint64_t n = shots_++;
        const uint64_t g = opt_.game_frame ? opt_.game_frame() : frame_;
        // The shot is taken from the back buffer after the overlay was drawn.
        if (shot_due(*shots_settings_, g))
            if (const ComPtr<ID3D11Texture2D> back = back_texture())
                (void)read_back_png(back.Get(), std::filesystem::path(shots_settings_->folder) / shot_name(n, g));
    }
    // Off-screen, the frame ends here: there is nothing to wait for or show, and the scene is
    // bound for the next frame.
    if (!swap_) {  // off-screen: nothing to show
        ctx_->PSSetShaderResources(0, 1, &none);
        bind_scene();
        return;
    }
    // The wait lasts at most a second and is alertable. It is skipped when wait_ready already took
    // the signal for this frame.
    if (waitable_ && !fs_.skip_next_wait) {
        const auto wait_start = Clock::now();
        WaitForSingleObjectEx(waitable_, 1000, TRUE);
        if (auto line = slow_wait_line(Clock::now() - wait_start)) log(3, *line);
    }
    fs_.skip_next_wait = false;
    const auto present_start = Clock::now();
    // With vsync the frame waits for one refresh. Without it, tearing is allowed only in a window,
    // since DXGI does not accept the tearing flag in exclusive full screen.
    const HRESULT hr = checked(vsync_ ? swap_->Present(1, 0)
                                      : swap_->Present(0, tearing_ && !fs_.active ? DXGI_PRESENT_ALLOW_TEARING : 0),
                               "Present");
    const auto took = Clock::now() - present_start;
    // Occluded is a success code, but it is logged and handled like a failure.
    const std::string result = SUCCEEDED(hr) && hr != DXGI_STATUS_OCCLUDED ? "Ok" : hr_text(hr);
    if (auto line = slow_present_line(took, result, fs_.active)) log(3, *line);
    // With QV_FLUSH set, the queued work is handed to the GPU after every present.
    if (env("QV_FLUSH")) ctx_->Flush();
    PresentRecords& records = present_records();
    std::optional<std::string> log_line;
    {
        std::lock_guard lock(records.log_mutex);
        log_line = records.log.record(present_start, took, result);
    }
    if (log_line) log(2, *log_line);
    // wait_ready uses the time of the last exclusive present to estimate the next refresh.
    if (fs_.active) fs_.last_exclusive_present = Clock::now();
    const bool foreground = GetForegroundWindow() == hwnd_;
    // A present that lost the device ends the frame. checked has already reported it.
    if (lost_) return;
    if (FAILED(hr) || hr == DXGI_STATUS_OCCLUDED) {
        // `before` is the number of failures before this one. It both throttles the log and
        // appears in it.
        const uint64_t before = failed_presents_++;
        if (present_failure_logged(before))
            log(3, fmt::format("display: present in {} returned {} (foreground {}, {} so far)",
                               fs_.active ? "exclusive fullscreen" : "a window", result, foreground, before));
        // Invalid call and occluded are told apart from the rest, because the full-screen
        // decisions treat each differently.
        const PresentFailure failure = hr == DXGI_ERROR_INVALID_CALL ? PresentFailure::InvalidCall
                                       : hr == DXGI_STATUS_OCCLUDED   ? PresentFailure::Occluded
                                                                      : PresentFailure::Other;
        Dxgi dxgi(*this);
        // The decisions may ask for a pause before the next frame, which the drawing thread sleeps
        // through here.
        if (const auto sleep = present_failed(fs_, dxgi, cells_->exclusive_wanted.load(), result, failure, log_sink()))
            std::this_thread::sleep_for(*sleep);
    }
    std::optional<std::string> stats_line;
    {
        std::lock_guard lock(records.stats_mutex);
        stats_line = records.stats.record(Clock::now(), {vsync_, foreground, fs_.active});
    }
    if (stats_line) log(3, *stats_line);
    ID3D11ShaderResourceView* unbind = nullptr;
    ctx_->PSSetShaderResources(0, 1, &unbind);
    // The next frame's drawing starts with the scene bound and no picture input left bound.
    bind_scene();
}

ComPtr<ID3D11Texture2D> D3dBackend::back_texture() {
    ComPtr<ID3D11Texture2D> back;
    if (swap_) {
        // GetBuffer adds a reference, which the returned pointer then owns. A failure gives none.
        if (FAILED(swap_->GetBuffer(0, IID_PPV_ARGS(&back)))) back.Reset();
    } else {
        back = offscreen_back_.texture;
    }
    return back;
}

double D3dBackend::elapsed() const {
    // The runtime's clock wins. Otherwise the time counts from the backend's creation.
    if (opt_.elapsed) return opt_.elapsed();
    return std::chrono::duration<double>(Clock::now() - created_).count();
}

// The swap interval is ignored: vsync comes from the display settings.
void D3dBackend::end_frame(uint32_t) {
    if (lost_) return;
    // Bands are cleared even in a frame that drew nothing.
    if (scene_) clear_side_bars();
    native_.before_present();
    // Every dump_interval frames the scene is written as a PNG. Pending 3D is resolved first.
    if (opt_.dump_folder && frame_dump_due(frame_, opt_.dump_interval) && scene_) {
        resolve_scene();
        const auto r = read_back_png(scene_.texture.Get(), std::filesystem::path(*opt_.dump_folder) / frame_dump_name(frame_));
        if (!r) log(1, "frame dump failed: " + r.error());
    }
    present();
    native_.after_present();
    if (info_queue_) {
        const UINT64 count = info_queue_->GetNumStoredMessages();
        for (UINT64 i = 0; i < count; ++i) {
            SIZE_T size = 0;
            // The first call asks only for the message's size. A message that reports none is
            // skipped.
            if (FAILED(info_queue_->GetMessage(i, nullptr, &size)) || size == 0) continue;
            std::vector<char> buffer(size);
            auto* m = reinterpret_cast<D3D11_MESSAGE*>(buffer.data());
            if (FAILED(info_queue_->GetMessage(i, m, &size))) continue;
            if (auto line = debug_message_line(++debug_messages_, int(m->Severity), int(m->ID),
                                               std::string_view(m->pDescription, m->DescriptionByteLength)))
                log(1, *line);
        }
        // Messages already read are cleared, so each one is logged only once.
        info_queue_->ClearStoredMessages();
        // frame_ is not yet incremented here, so the total is logged at frames 0, 1000, 2000 and
        // so on.
        if (frame_ % 1000 == 0) log(2, fmt::format("d3d debug: {} messages so far (frame {})", debug_messages_, frame_));
    }
    ++frame_;
    clear_depth();
    // After the increment, kind statistics log at frames 1000, 2000 and so on, never at 0.
    if (frame_ % 1000 == 0 && env("QV_KIND_STATS"))
        for (const std::string& line : kind_stats_lines(kinds_)) log(2, line);
    // The next frame's first draw clears the side bands.
    clear_side_bars_ = true;
}

bool D3dBackend::present_while_paused() {
    // Presenting while paused needs the settings overlay, so the open menu keeps being drawn.
    if (!opt_.settings || lost_) return false;
    bool open = false;
    {
        std::lock_guard lock(opt_.settings->mutex);
        open = opt_.settings->menu.open;
    }
    if (!open) return false;
    present();
    // Without vsync, nothing paces the paused loop, so it sleeps 8 ms, about 125 presents a second
    // at most.
    if (!vsync_) std::this_thread::sleep_for(std::chrono::milliseconds(8));
    return true;
}

bool D3dBackend::wait_ready(std::chrono::nanoseconds timeout) {
    // Without vsync or with a lost device, the game never waits.
    if (!vsync_ || lost_) return true;
    if (waitable_) {
        // A signal taken earlier and not yet used by present still counts. Waiting again would
        // consume the next frame's signal.
        if (fs_.skip_next_wait) return true;
        const bool signalled = WaitForSingleObjectEx(waitable_, wait_milliseconds(timeout), TRUE) == WAIT_OBJECT_0;
        // A taken signal tells present not to wait on the handle again for this frame.
        fs_.skip_next_wait = signalled;
        return signalled;
    }
    if (!swap_) return true;
    // Exclusive full screen without a latency object estimates readiness from the last present and
    // the refresh period. Off-screen there is nothing to wait for.
    return refresh_within(Clock::now(), fs_.last_exclusive_present, fs_.refresh_period, timeout);
}

// ---- Read-back ------------------------------------------------------------------------------

std::expected<Image, std::string> D3dBackend::read_texture(ID3D11Texture2D* texture) {
    if (!texture) return std::unexpected("no such target");
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    // The copy has the same size and format but lives in CPU-readable memory, with no bindings or
    // special flags.
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> staging;
    HRESULT hr = dev_->CreateTexture2D(&d, nullptr, &staging);
    if (FAILED(hr)) return std::unexpected("cannot make the staging texture: " + hr_text(hr));
    // Targets are at most 16384 on a side, but the pixel count is checked before it sizes a
    // buffer: in a 32-bit process a product of two 32-bit sides can wrap.
    const uint64_t pixels = uint64_t(d.Width) * d.Height;
    if (pixels > SIZE_MAX / 4) return std::unexpected(fmt::format("a {}x{} picture is too large to read back", d.Width, d.Height));
    // The copy waits for the GPU's earlier work, and the map below waits for the copy.
    ctx_->CopyResource(staging.Get(), texture);
    D3D11_MAPPED_SUBRESOURCE m{};
    hr = ctx_->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return std::unexpected("cannot map the staging texture: " + hr_text(hr));
    Image image{d.Width, d.Height, std::vector<uint32_t>(size_t(pixels))};
    // Rows are copied one at a time because the mapped pitch may be wider than the picture's row
    // of width × 4 bytes.
    for (UINT y = 0; y < d.Height; ++y)
        std::memcpy(&image.pixels[size_t(y) * d.Width], static_cast<const char*>(m.pData) + size_t(y) * m.RowPitch,
                    size_t(d.Width) * 4);
    ctx_->Unmap(staging.Get(), 0);
    return image;
}

// The image is encoded as PNG and written, truncating any file already at that path.
std::expected<void, std::string> D3dBackend::read_back_png(ID3D11Texture2D* texture, const std::filesystem::path& path) {
    auto image = read_texture(texture);
    if (!image) return std::unexpected(image.error());
    const auto bytes = png::write_png(image->width, image->height, image->pixels);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open or write both leave the stream failed, and the error names the file.
    if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
    return {};
}

}  // namespace

std::expected<std::unique_ptr<DisplayBackend>, std::string> create_backend(const WindowHandle& window,
                                                                           BackendOptions options) {
    auto b = std::make_unique<D3dBackend>(std::move(options));
    // With a window, the size comes from the window's client area, so 0 x 0 is passed and ignored.
    if (auto r = b->init(&window, 0, 0); !r) return std::unexpected(r.error());
    return b;
}

std::expected<std::unique_ptr<DisplayBackend>, std::string> create_offscreen_backend(uint32_t width, uint32_t height,
                                                                                     BackendOptions options) {
    auto b = std::make_unique<D3dBackend>(std::move(options));
    // Zero sides become 1, so an off-screen backend always has a real back buffer.
    if (auto r = b->init(nullptr, std::max(width, 1u), std::max(height, 1u)); !r) return std::unexpected(r.error());
    return b;
}

}  // namespace qv::d3d
