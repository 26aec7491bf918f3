// The display as the application sees it: the shared display settings, the game window's
// shared cells, the options of the Direct3D 11 backend and its creation. The backend itself is
// Windows-only (display_win32.cpp); on other systems create_backend reports that.
//
// Locks of the display in the program's one lock order (the whole list is in the program's
// apply.hpp; a thread that holds one may take only those after it): the settings overlay
// (SettingsOverlay::mutex), then the CRT stage's shared block (CrtShared), then the runtime log.
// Present takes the CRT lock only to copy its status text out and releases it before it takes
// the overlay lock, so it never holds both; the key filter takes the overlay lock alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/render_backend.hpp"
#include "native_slots.hpp"
#include "present.hpp"

namespace qv::overlay {
struct SettingsOverlay;
}
namespace qv::config {
struct CrtShared;
}

namespace qv::d3d {

// Written by the application's threads, read by present on the "guest" thread every frame
// without a lock: every field is an atomic of its own.
struct DisplayConfig {
    std::atomic<uint64_t> exclusive_mode{0};  // pack_display_mode
    std::atomic<uint32_t> render_scale{100};  // percent, present clamps to 50..200
    std::atomic<uint8_t> filter{2};           // 0 nearest, 1 bilinear, 2 as the game asks
    std::atomic<uint8_t> vsync{1};
    std::atomic<uint8_t> aspect{0};           // Aspect
    std::atomic<uint8_t> depth_buffer{1};
    std::atomic<uint8_t> show_fps{0};
};

// The window's cells shared with the "window" thread.
struct WindowCells {
    std::atomic<uint64_t> client_size{0};  // height in the low 32 bits, width in the high 32 bits
    std::atomic<bool> closed{false};
    std::atomic<bool> exclusive_wanted{false};
};
inline uint64_t pack_client_size(uint32_t width, uint32_t height) { return uint64_t(width) << 32 | height; }
inline Size unpack_client_size(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }

struct WindowHandle {
    void* hwnd = nullptr;  // HWND
    std::shared_ptr<WindowCells> cells = std::make_shared<WindowCells>();
};

// Where a shader program's bytecode comes from: an entry point and its profile ("vs_5_0",
// "gs_5_0", "ps_5_0") to the bytecode, or why there is none.
using ShaderCode =
    std::function<std::expected<std::vector<uint8_t>, std::string>(std::string_view entry, std::string_view profile)>;

struct BackendOptions {
    std::optional<DisplayMode> exclusive_mode;
    std::optional<std::string> dump_folder;
    uint64_t dump_interval = 60;
    uint32_t render_scale = 100;
    std::shared_ptr<DisplayConfig> display;                // optional: the options above stay
    std::shared_ptr<overlay::SettingsOverlay> settings;    // optional
    // The CRT block the settings menu writes (none: no CRT stage, present draws the picture
    // itself). With it the backend makes one CRT stage on its device, asks it for the 3D scene
    // size at every render-scale step, lets it draw the picture at present, logs its messages
    // and hands its status text to the settings overlay.
    std::shared_ptr<config::CrtShared> crt;
    bool vsync = true;
    bool depth_buffer = true;
    bool show_fps = false;
    bool precise_geometry = false;
    uint8_t texture_filter = 2;
    uint8_t aspect = 0;
    LogSink log;                      // none: errors and warnings go to standard error
    // Links to the runtime, which sits above the display (each may be none):
    // the game's buffer-swap count, for shot names (none: the backend's own frame count);
    std::function<uint64_t()> game_frame;
    // whether the game's own 2D pictures are kept (pictures then drawn as the 3dfx build drew
    // them: point sampled, unwritten frame-buffer pixels dropped), asked at every picture;
    std::function<bool()> keep_game_pictures;
    // the Glide layer's depth-buffer switch, told at creation and at every present;
    std::function<void(bool)> set_depth_buffer;
    // the widescreen view's extension in game pixels, told whenever the targets are checked;
    std::function<void(float)> set_widescreen_extension;
    // the runtime clock in seconds, the CRT shaders' time (none: seconds since the backend was made).
    std::function<double()> elapsed;
    // The native renderer's factory (none: the native operations fail and every race stays on
    // the Glide path) and its test scene, asked for once at creation (none: no test).
    NativeRendererFactory native_renderer;
    std::function<std::optional<NativeTestSetup>()> native_test;
    // The bytecode of voodoo.hlsl and of the CRT stage's built-in passes (none: compiled from
    // the program's text with D3DCompile at creation, as the program does). The tests hand in
    // bytecode made offline, which every Direct3D runs.
    ShaderCode voodoo_code;
    ShaderCode crt_code;
    // Called once, on the drawing thread, when the device is lost (removed or reset by a driver
    // update or a GPU reset): the message says so for the log and the player. The backend has
    // logged it with the device's removed reason and draws nothing more; the application ends
    // the game (none: the game runs on without a picture).
    std::function<void(const std::string& message)> device_lost;
    // Tests: the result to take in place of a Direct3D or DXGI call's own, by the call's name
    // ("Present", "ResizeBuffers", "CreateBlendState", "CreateDepthStencilState",
    // "CreateRasterizerState", "CreateSamplerState", "CreateTexture2D"); 0 keeps the call's own.
    // "SetFullscreenState" is asked before the swap chain enters exclusive full screen: a result
    // stands for the display's answer, and the call is not made.
    std::function<int32_t(std::string_view call)> inject_result;
    // The clock of the exclusive full-screen decisions (a failed entry is tried again half a
    // second later, a newly wished mode is applied once it has held for a second) and of the
    // native test mode (its scene's animation, its timings and reporting periods); none: the
    // steady clock. Tests drive these decisions with a clock of their own.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Looks for the exclusive display mode: the wished mode, then the desktop's (exclusive_requests).
// `offers` asks the display for its closest match to a request and answers whether that match
// has exactly the request's size (keeping the match); each miss is logged at WARN. False when
// no request is met.
bool find_exclusive_mode(std::optional<DisplayMode> wish, std::optional<DisplayMode> desktop,
                         const std::function<bool(const DisplayMode&)>& offers, const LogSink& log);

// Makes the device, with the debug layer when asked for; when that fails (the SDK layers are
// not installed) it is made again without the layer after a WARN line. `make` is the creation
// with or without the layer, answering an error text.
std::expected<void, std::string> make_device(bool debug_layer,
                                             const std::function<std::expected<void, std::string>(bool)>& make,
                                             const LogSink& log);

// An image read back from a target: width x height words, red in the low byte.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

// The Direct3D 11 backend with what tests and tools read from it.
class DisplayBackend : public glide::RenderBackend {
public:
    // The 3D scene target as it is now.
    virtual std::expected<Image, std::string> read_scene() = 0;
    // The picture last presented (off-screen: the view target, else the scene).
    virtual std::expected<Image, std::string> read_picture() = 0;
    // The back buffer as present left it (off-screen: a target of the picture size that present
    // draws into as it would into the window's).
    virtual std::expected<Image, std::string> read_back_buffer() = 0;
    virtual uint64_t frame_count() const = 0;
    // The flags the swap chain was made with, which every ResizeBuffers is given again
    // (DXGI_SWAP_CHAIN_FLAG_*; 0 off-screen).
    virtual uint32_t swap_chain_flags() const = 0;
};

// The backend drawing into the game window (made on the main thread; used on "guest" only).
std::expected<std::unique_ptr<DisplayBackend>, std::string> create_backend(const WindowHandle& window,
                                                                           BackendOptions options);
// The same backend without a window: pictures of width x height, for tests and tools. Present
// draws into a back buffer of that size (read_back_buffer) and shows nothing.
std::expected<std::unique_ptr<DisplayBackend>, std::string> create_offscreen_backend(uint32_t width, uint32_t height,
                                                                                     BackendOptions options);

}  // namespace qv::d3d
