// The Glide 2.x emulation: binding of the game's 130 Glide imports to the host, the state Glide
// keeps between calls, and the dispatch of every call by the import's name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/render_backend.hpp"
#include "glide/lfb.hpp"
#include "backend/render_state.hpp"
#include "glide/depth.hpp"
#include "guest/hooks.hpp"
#include "glide/subpixel.hpp"
#include "texel.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::glide {

// Where the game keeps its Glide imports (link addresses) and how many there are.
inline constexpr uint32_t kStubLink = 0xEE92C;
inline constexpr uint32_t kNameTableLink = 0xEEBB8;
inline constexpr uint32_t kImportCount = 130;
inline constexpr uint32_t kLoaderLink = 0xDFD8C;
inline constexpr uint32_t kNameMax = 64;

// Import classes: the calls dispatched by number without comparing names.
enum ImportClass : uint8_t {
    kDrawTriangle = 0,
    kTexSource = 1,
    kTexDownloadTable = 2,
    kAlphaBlendFunction = 3,
    kAlphaCombine = 4,
    kColorCombine = 5,
    kChromakeyMode = 6,
    kChromakeyValue = 7,
    kTexClampMode = 8,
    kConstantColorValue = 9,
    kBufferSwap = 10,
    kOther = 11,
};
uint8_t import_class(std::string_view bare_name);

struct ImportEntry {
    std::string full_name;  // as read from the game
    std::string bare_name;  // without leading '_' and from the first '@' on
    uint16_t arg_bytes = 0;
    uint8_t cls = kOther;
    uint8_t op = 0;  // the handler, chosen by the bare name at binding
    uint64_t calls = 0;
    uint64_t time = 0;  // time-stamp counter ticks spent in the handler
    uint32_t log_budget = 8;
};
// The number after the last '@' as a decimal u16; 0 without '@', with nothing or a non-digit
// after it, or above 65535.
uint16_t argument_bytes(std::string_view full_name);
std::string bare_name(std::string_view full_name);

// A flushed batch kept while the frame is captured, to be drawn again under extra frames.
struct CapturedBatch {
    std::array<texel::NccTable, 2> ncc{};
    RenderState state{};
    uint64_t palette_hash = 0;
    texel::Palette palette{};
    std::vector<GlideVertex> vertices;
};
using CaptureRecord = std::variant<CapturedBatch, lfb::CapturedPicture>;

// The host state the game's drawing changes, kept while in-between frames re-run that drawing
// so that it can be put back afterwards: the render state, the palette and NCC tables (copied
// when the re-run first changes them), the bytes of texture memory each download of the re-run
// overwrites (taken just before it writes them), the frame buffer's lock and the depth tags.
struct HostUndo {
    struct TextureBytes {
        uint32_t start = 0;
        std::vector<uint8_t> bytes;
    };
    bool active = false;
    RenderState state{};
    uint32_t hint_mask = 0;
    std::optional<texel::TexTables> tables;
    std::vector<TextureBytes> tmu_saved;  // in download order; put back in reverse
    uint64_t tmu_downloads = 0;
    bool lfb_locked = false;
    uint32_t lfb_write_mode = 0;
    depth::Tags tags{};
};

struct GlideState;
// The texture checks (QV_DUMP_TEXTURES), told of grTexSource, grChromakeyValue and
// grTexDownloadMipMap after each was served; they change nothing the Glide layer uses.
class TextureObserver {
public:
    virtual ~TextureObserver() = default;
    virtual void tex_source(const GlideState& s, uint32_t caller, uint32_t start, uint32_t even_odd, uint32_t info) = 0;
    virtual void chromakey_value(uint32_t caller, uint32_t value) = 0;
    virtual void tex_download_mipmap(const GlideState& s, uint32_t start, uint32_t info) = 0;
};

struct GlideState {
    std::vector<ImportEntry> imports;

    RenderState state{};
    uint32_t hint_mask = 0;
    uint32_t screen_width = 640;
    uint32_t screen_height = 480;
    texel::Tmu tmu;
    texel::TexTables tables;
    lfb::Lfb lfb;

    std::vector<GlideVertex> batch;
    uint8_t reversed_batch = 0;
    uint8_t capture = 0;
    std::vector<CaptureRecord> capture_list;
    std::vector<CaptureRecord> last_frame;
    std::optional<uint32_t> view_start_mark;
    std::optional<uint32_t> frame_end_mark;
    std::optional<std::pair<uint32_t, uint32_t>> last_view_range;

    // Call context, rewritten at every call.
    uint32_t caller = 0;          // link address of the call site, 0 outside the image
    int32_t depth_tag_mode = -1;  // -1: none
    float facing_sign = 0.0f;
    uint8_t plane_depth = 0;
    uint8_t drop_reversed = 0;
    float view_margin = 0.0f;
    float race_margin = 0.0f;
    // Set by other parts of the frame.
    uint8_t view3d_drawn = 0;
    // The game's sky counts as drawn in this frame (the native renderer skipped the game's sky
    // routine); cleared at every buffer swap.
    uint8_t sky_drawn = 0;
    uint8_t paced = 0;  // this swap: 1 paced by the in-between frames, 2 presented by the native menus
    depth::Tags tags{};          // object kind and part id of what is drawn
    depth::Plane depth_plane{};  // of the flat polygon being drawn
    depth::KindMap kind_map{};
    subpixel::SubpixelTable subpixel{};

    uint64_t frame_counter = 0;
    uint64_t triangles = 0;
    uint64_t reversed_dropped = 0;
    uint64_t offscreen = 0;
    uint64_t glide_time = 0;
    uint64_t swap_time = 0;
    std::optional<std::chrono::steady_clock::time_point> last_stats;

    // Host addresses of the game's depth-tag variables (link 0xAA5C8, 0xAA6B4, 0xAA5B0,
    // 0xAA6C4), resolved at the first call from the depth-tag site.
    std::optional<std::array<uint32_t, 4>> depth_tag_addresses;

    std::optional<uint64_t> trace_every;
    bool trace_frame = false;

    std::shared_ptr<RenderBackend> backend;
    // Set once by the installer while the texture checks are on (texture_checks_active).
    std::unique_ptr<TextureObserver> texture_checks;
    HostUndo undo;

    GlideState() = default;
    GlideState(const GlideState&) = delete;
    GlideState& operator=(const GlideState&) = delete;
};

// Binds the `count` imports: reads their names through the name table, patches each stub (a
// call to the loader) with a "glide import" hook, and makes the state. The backend comes out
// of the Machine (a NullBackend when it holds none).
std::expected<void, std::string> bind(runtime::Machine& machine, uint32_t stub_link, uint32_t name_table_link,
                                      uint32_t count, uint32_t loader_link);
// The state for these import names, drawing on the backend, with the shadow frame buffer given.
std::unique_ptr<GlideState> new_state(std::vector<std::string> full_names, std::shared_ptr<RenderBackend> backend,
                                      lfb::Lfb lfb);
// The same with the shadow frame buffer in a write-watched guest block.
std::unique_ptr<GlideState> new_state(std::vector<std::string> full_names, std::shared_ptr<RenderBackend> backend);

// The handler of every "glide import" hook; context = the import index.
void dispatch(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
              uint32_t context) noexcept;

// The Machine's Glide state; stops the process with "glide not bound" when there is none.
GlideState& state(runtime::Machine& machine);

// The Glide frame counter as other threads and subsystems read it (the step trace among them):
// nothing before the imports are bound.
std::optional<uint64_t> frame_counter();

// The widescreen extension (game pixels added on each side), set at every present.
void set_widescreen_extension(float pixels);
float widescreen_extension();

// grTexDownloadTable(Partial) on the state: flushes the batch before the tables change.
void download_table(GlideState& state, uint32_t type, uint32_t address, uint32_t first, uint32_t last);

// Keeps the host state before in-between frames re-run the game's drawing; from here on a
// texture or table download first keeps what it overwrites.
void keep_host_state(GlideState& state);
// Puts the kept host state back (texture ranges the re-run wrote are copied back and reported
// to the backend as changed); with `finish` the keeping ends.
void restore_host_state(GlideState& state, bool finish);
// The bytes of texture memory kept for putting back (those the downloads since keeping began
// overwrote).
size_t kept_texture_bytes(const GlideState& state);
// A 64-bit hash of the host state above (render state, hint mask, palette, NCC tables, texture
// memory, frame-buffer lock, depth tags), for checks that the state was put back.
uint64_t host_state_hash(const GlideState& state);

// QV_TRACE_EVERY: an optional '+' and decimal digits forming a u64; anything else is unset.
std::optional<uint64_t> parse_trace_every(std::optional<std::string> value);

// The import timing rows of the end-of-run report: the 10 imports with the most time,
// "    {:40} {:8} calls {:9.1} ms".
std::vector<std::string> import_timing(const GlideState& state);
// The total time of one import's calls in milliseconds.
double import_milliseconds(const ImportEntry& entry);

// The display's depth-buffer setting as the backend mirrors it (on at start): with it off the
// depth-tag site neither drops nor marks reversed triangles.
void set_depth_buffer_setting(bool on);

}  // namespace qv::glide
