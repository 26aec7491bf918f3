/*
 * Serves a guest program's Glide imports natively. bind patches each import stub's call to the
 * loader into a hook that reaches dispatch with the import's index. dispatch records the caller
 * and per-call context, logs and times the call, and hands it to handle. handle maps the import's
 * bare name, through the op table, to a handler. Handlers change the render state (flushing the
 * pending triangle batch on change), download textures, draw, manage the linear frame buffer, or
 * swap buffers. After a swap, frame_end runs paced presentation, pause and the per-swap probes.
 * keep_host_state and restore_host_state snapshot GlideState and roll it back around re-runs of
 * the game's drawing. Atomics share the frame counter, widescreen extension and depth-buffer
 * setting outside the Glide state.
 */
#include "glide/glide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "audio.hpp"
#include "clock.hpp"
#include "disc.hpp"
#include "guest/env.hpp"
#include "hardware/events.hpp"
#include "glide/batch.hpp"
#include "glide/fog.hpp"
#include "glide/interp.hpp"
#include "glide/tex.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/probes.hpp"
#include "guest/runtime.hpp"

namespace qv::glide {

namespace {

// The process-wide copy of the frame counter; UINT64_MAX before binding.
std::atomic<uint64_t> g_frame_counter{UINT64_MAX};
// Holds a float's bit pattern in a 32-bit atomic, written and read through bit_cast.
std::atomic<uint32_t> g_widescreen_extension{0};
// The display's depth-buffer setting, mirrored by the backend (1 = on).
std::atomic<uint8_t> g_depth_buffer{1};

// Only the variable's presence matters; any value, even empty, turns the switch on.
const env::EnvSwitch<bool> kDebugBg([] { return env::read("QV_DEBUG_BG").has_value(); });

// Parsed by parse_trace_every; an unset or malformed value means no tracing.
const env::EnvSwitch<std::optional<uint64_t>> kTraceEvery([] { return parse_trace_every(env::read("QV_TRACE_EVERY")); });

// Time-stamp counter differences as seconds.
double tsc_seconds(uint64_t ticks) {
    return std::chrono::duration<double>(events::tsc_to_duration(ticks)).count();
}

// Each import is stored with one of these values as a uint8_t and cast back in dispatch. Several
// imports share one value; Unknown marks names absent from the table.
enum class Op : uint8_t {
    Unknown,
    Nothing,
    GlideInit,
    CloseWindow,
    WinOpen,
    QueryHardware,
    GetVersion,
    ScreenWidth,
    ScreenHeight,
    Status,
    ReturnOne,
    ReturnZero,
    Origin,
    Hints,
    TriStats,
    GetState,
    SetState,
    ColorCombine,
    AlphaCombine,
    ColorCombineFunction,
    AlphaSource,
    TexCombine,
    TexCombineFunction,
    ConstantColor,
    ConstantColor4,
    AlphaBlend,
    AlphaTestFunction,
    AlphaTestReference,
    ColorMask,
    DepthMask,
    DepthMode,
    DepthFunction,
    DepthBias,
    ChromaMode,
    ChromaValue,
    CullMode,
    Gamma,
    RenderBuffer,
    ClipWindow,
    DisableAllEffects,
    TexSource,
    TexClampMode,
    TexFilterMode,
    TexMipMapMode,
    TexDownloadMipMap,
    TexDownloadLevel,
    TexDownloadLevelPartial,
    TexDownloadTable,
    TexDownloadTablePartial,
    TexCalcMem,
    TexTextureMem,
    TexMinAddress,
    TexMaxAddress,
    FogMode,
    FogColor,
    FogTable,
    FogExp,
    FogExp2,
    FogLinear,
    FogIndexToW,
    Triangle,
    PolygonVertexList,
    Polygon,
    Line,
    BufferClear,
    BufferSwap,
    LfbLock,
    LfbUnlock,
    LfbWriteRegion,
    LfbReadRegion,
};

// Built once on first use. The keys view string literals, which live for the whole program.
// Lookups are exact and case-sensitive against these upper-case names.
const std::unordered_map<std::string_view, Op>& op_table() {
    static const std::unordered_map<std::string_view, Op> table = [] {
        std::unordered_map<std::string_view, Op> t;
        t["GRGLIDEINIT"] = Op::GlideInit;
        t["GRGLIDESHUTDOWN"] = Op::CloseWindow;
        t["GRSSTWINCLOSE"] = Op::CloseWindow;
        t["GRSSTWINOPEN"] = Op::WinOpen;
        t["GRSSTQUERYBOARDS"] = Op::QueryHardware;
        t["GRSSTQUERYHARDWARE"] = Op::QueryHardware;
        t["GRGLIDEGETVERSION"] = Op::GetVersion;
        t["GRSSTSCREENWIDTH"] = Op::ScreenWidth;
        t["GRSSTSCREENHEIGHT"] = Op::ScreenHeight;
        t["GRSSTSTATUS"] = Op::Status;
        t["GRSSTVRETRACEON"] = Op::ReturnOne;
        t["GRSSTCONTROL"] = Op::ReturnOne;
        t["GRSSTISBUSY"] = Op::ReturnZero;
        t["GRSSTVIDEOLINE"] = Op::ReturnZero;
        t["GRBUFFERNUMPENDING"] = Op::ReturnZero;
        t["GRSSTORIGIN"] = Op::Origin;
        t["GRHINTS"] = Op::Hints;
        // These imports are accepted but do nothing. They set no result, so EAX keeps whatever the
        // guest had in it.
        for (const char* n : {"GRSSTSELECT", "GRSSTIDLE", "GRSSTPERFSTATS", "GRSSTRESETPERFSTATS",
                              "GRSSTCONFIGPIPELINE", "GRRESETTRISTATS", "GRERRORSETCALLBACK", "GRGLIDESHAMELESSPLUG",
                              "GRSPLASH", "GRDITHERMODE", "GRTEXNCCTABLE", "GRTEXLODBIASVALUE", "GRTEXDETAILCONTROL",
                              "GRTEXMULTIBASE", "GRLFBCONSTANTALPHA", "GRLFBCONSTANTDEPTH", "GRLFBWRITECOLORFORMAT",
                              "GRLFBWRITECOLORSWIZZLE", "GRALPHACONTROLSITRGBLIGHTING", "GRDRAWPOINT",
                              "GRAADRAWPOINT"}) {
            t[n] = Op::Nothing;
        }
        t["GRTRISTATS"] = Op::TriStats;
        t["GRGLIDEGETSTATE"] = Op::GetState;
        t["GRGLIDESETSTATE"] = Op::SetState;
        t["GRCOLORCOMBINE"] = Op::ColorCombine;
        t["GRALPHACOMBINE"] = Op::AlphaCombine;
        t["GUCOLORCOMBINEFUNCTION"] = Op::ColorCombineFunction;
        t["GUALPHASOURCE"] = Op::AlphaSource;
        t["GRTEXCOMBINE"] = Op::TexCombine;
        t["GRTEXCOMBINEFUNCTION"] = Op::TexCombineFunction;
        t["GUTEXCOMBINEFUNCTION"] = Op::TexCombineFunction;
        t["GRCONSTANTCOLORVALUE"] = Op::ConstantColor;
        t["GRCONSTANTCOLORVALUE4"] = Op::ConstantColor4;
        t["GRALPHABLENDFUNCTION"] = Op::AlphaBlend;
        t["GRALPHATESTFUNCTION"] = Op::AlphaTestFunction;
        t["GRALPHATESTREFERENCEVALUE"] = Op::AlphaTestReference;
        t["GRCOLORMASK"] = Op::ColorMask;
        t["GRDEPTHMASK"] = Op::DepthMask;
        t["GRDEPTHBUFFERMODE"] = Op::DepthMode;
        t["GRDEPTHBUFFERFUNCTION"] = Op::DepthFunction;
        t["GRDEPTHBIASLEVEL"] = Op::DepthBias;
        t["GRCHROMAKEYMODE"] = Op::ChromaMode;
        t["GRCHROMAKEYVALUE"] = Op::ChromaValue;
        t["GRCULLMODE"] = Op::CullMode;
        t["GRGAMMACORRECTIONVALUE"] = Op::Gamma;
        t["GRRENDERBUFFER"] = Op::RenderBuffer;
        t["GRCLIPWINDOW"] = Op::ClipWindow;
        t["GRDISABLEALLEFFECTS"] = Op::DisableAllEffects;
        t["GRTEXSOURCE"] = Op::TexSource;
        t["GRTEXCLAMPMODE"] = Op::TexClampMode;
        t["GRTEXFILTERMODE"] = Op::TexFilterMode;
        t["GRTEXMIPMAPMODE"] = Op::TexMipMapMode;
        t["GRTEXDOWNLOADMIPMAP"] = Op::TexDownloadMipMap;
        t["GRTEXDOWNLOADMIPMAPLEVEL"] = Op::TexDownloadLevel;
        t["GRTEXDOWNLOADMIPMAPLEVELPARTIAL"] = Op::TexDownloadLevelPartial;
        t["GRTEXDOWNLOADTABLE"] = Op::TexDownloadTable;
        t["GRTEXDOWNLOADTABLEPARTIAL"] = Op::TexDownloadTablePartial;
        t["GRTEXCALCMEMREQUIRED"] = Op::TexCalcMem;
        t["GRTEXTEXTUREMEMREQUIRED"] = Op::TexTextureMem;
        t["GRTEXMINADDRESS"] = Op::TexMinAddress;
        t["GRTEXMAXADDRESS"] = Op::TexMaxAddress;
        t["GRFOGMODE"] = Op::FogMode;
        t["GRFOGCOLORVALUE"] = Op::FogColor;
        t["GRFOGTABLE"] = Op::FogTable;
        t["GUFOGGENERATEEXP"] = Op::FogExp;
        t["GUFOGGENERATEEXP2"] = Op::FogExp2;
        t["GUFOGGENERATELINEAR"] = Op::FogLinear;
        t["GUFOGTABLEINDEXTOW"] = Op::FogIndexToW;
        // Plain, antialiased, multipass and clipping triangle variants all go through the same
        // draw path.
        for (const char* n : {"GRDRAWTRIANGLE", "GRAADRAWTRIANGLE", "GUMPDRAWTRIANGLE", "GUDRAWTRIANGLEWITHCLIP",
                              "GUAADRAWTRIANGLEWITHCLIP"}) {
            t[n] = Op::Triangle;
        }
        for (const char* n : {"GRDRAWPOLYGONVERTEXLIST", "GRAADRAWPOLYGONVERTEXLIST", "GRDRAWPLANARPOLYGONVERTEXLIST",
                              "GUDRAWPOLYGONVERTEXLISTWITHCLIP"}) {
            t[n] = Op::PolygonVertexList;
        }
        // Plain, antialiased and planar polygon variants go through the same indexed-polygon
        // handler.
        for (const char* n : {"GRDRAWPOLYGON", "GRAADRAWPOLYGON", "GRDRAWPLANARPOLYGON"}) t[n] = Op::Polygon;
        t["GRDRAWLINE"] = Op::Line;
        t["GRAADRAWLINE"] = Op::Line;
        t["GRBUFFERCLEAR"] = Op::BufferClear;
        t["GRBUFFERSWAP"] = Op::BufferSwap;
        t["GRLFBLOCK"] = Op::LfbLock;
        t["GRLFBUNLOCK"] = Op::LfbUnlock;
        t["GRLFBWRITEREGION"] = Op::LfbWriteRegion;
        t["GRLFBREADREGION"] = Op::LfbReadRegion;
        return t;
    }();
    return table;
}

// Any name missing from the table, including one that differs only in case, becomes Op::Unknown.
Op op_of(std::string_view bare) {
    const auto& t = op_table();
    auto it = t.find(bare);
    return it == t.end() ? Op::Unknown : it->second;
}

uint32_t read32(uint32_t address) { return mem::load<uint32_t>(address); }
void write32(uint32_t address, uint32_t value) { mem::store(address, value); }
float as_float(uint32_t bits) { return std::bit_cast<float>(bits); }
// Returns a reference straight into guest memory, not a copy. Changes the guest makes later are
// visible through it.
const GameVertex& vertex_at(uint32_t address) { return *mem::guest_ptr<const GameVertex>(address); }

// "on change": nothing when equal, else flush and store.
template <typename T>
void set_on_change(GlideState& s, T& field, const T& value) {
    // Skipping equal values avoids flushing the batch for redundant state calls. The flush comes
    // before the store so queued triangles keep the state they were batched with.
    if (field == value) return;
    flush_batch(s);
    field = value;
}

// Resets the per-call depth-tag fields. Only calls from site::kDepthTag fill them, from four game
// variables. A mode of -1 leaves the defaults. Mode 2 selects plane depth. drop_reversed and
// facing_sign are set only while the display's depth buffer is on.
void set_call_context(const runtime::Machine& machine, GlideState& s) {
    s.depth_tag_mode = -1;
    s.facing_sign = 0.0f;
    s.plane_depth = 0;
    s.drop_reversed = 0;
    if (s.caller != site::kDepthTag) return;
    // The addresses are resolved at the first call from that site, not at the first Glide call,
    // so that programs without the game's depth-tag data (the tests' own) can still call Glide.
    if (!s.depth_tag_addresses) {
        // Resolved once and cached in the optional, so later calls from the site reuse the same
        // four addresses.
        s.depth_tag_addresses = mem::resolve_four_links(machine.image.link_map, {0xAA5C8, 0xAA6B4, 0xAA5B0, 0xAA6C4});
    }
    const auto& t = *s.depth_tag_addresses;
    const int32_t m = static_cast<int32_t>(read32(t[0]));
    if (m == -1) return;
    s.depth_tag_mode = m;
    s.plane_depth = m == 2 ? 1 : 0;
    if (g_depth_buffer.load(std::memory_order_relaxed)) {
        const uint8_t flags = *mem::guest_ptr<const uint8_t>(t[2]);
        // Reversed triangles are dropped when the word at t[1] is nonzero and bit 0 of the byte at
        // t[2] is clear.
        s.drop_reversed = (read32(t[1]) != 0 && (flags & 1) == 0) ? 1 : 0;
        const uint32_t p = read32(t[3]);
        // Both ends of the read are checked to lie in the image before the two floats at p + 0x4B0
        // and p + 0x4B4 are read. If the first float is greater than the second, the sign is -1.
        // If the pointer is outside the image, the sign falls back to 1.
        if (machine.image.contains(p + 0x4B0) && machine.image.contains(p + 0x4B8)) {
            s.facing_sign = as_float(read32(p + 0x4B0)) > as_float(read32(p + 0x4B4)) ? -1.0f : 1.0f;
        } else {
            s.facing_sign = 1.0f;
        }
    }
}

// Scans up to 32 stack words from esp and stops at the first unreadable word or after five
// matches. A word matches an executable mapping when word - host_base < size; the unsigned wrap
// rejects words below the base. Each match is printed as its link address, e.g. host_base + 0x10
// with link_base 0x400000 prints "0x400010".
std::string caller_chain(const runtime::Machine& machine, uint32_t esp) {
    std::string out;
    int found = 0;
    for (uint32_t i = 0; i < 32 && found < 5; ++i) {
        uint32_t word = 0;
        if (!mem::read_bytes(esp + 4 * i, std::span(reinterpret_cast<uint8_t*>(&word), 4))) break;
        for (const auto& e : machine.image.link_map) {
            if (e.executable && word - e.host_base < e.size) {
                if (!out.empty()) out.push_back(' ');
                out += fmt::format("{:#x}", word - e.host_base + e.link_base);
                ++found;
                break;
            }
        }
    }
    return out;
}

void log_call(const runtime::Machine& machine, GlideState& s, ImportEntry& import, uint32_t esp) {
    // A call is logged while its budget lasts or on a traced frame. The budget is spent even when
    // the log level then suppresses the output.
    if (import.log_budget == 0 && !s.trace_frame) return;
    if (import.log_budget > 0) import.log_budget -= 1;
    const bool info = s.trace_frame && log::enabled(log::Info);
    const bool debug = !s.trace_frame && log::enabled(log::Debug);
    if (!info && !debug) return;
    std::string args;
    // Prints the arg_bytes / 4 words that follow the return address. For example, arg_bytes 12
    // prints the words at esp + 4, esp + 8 and esp + 12.
    for (uint32_t k = 0; k < import.arg_bytes / 4u; ++k) {
        if (k != 0) args += ", ";
        args += fmt::format("{:#x}", read32(esp + 4 + 4 * k));
    }
    if (info) {
        log::write(log::Info, fmt::format("[frame {}] {}({}) <- {}", s.frame_counter, import.full_name, args,
                                          caller_chain(machine, esp)));
    } else {
        log::write(log::Debug, fmt::format("glide {}({})", import.full_name, args));
    }
}

// The swap is paced by the in-between frames (1) or presented by the menus' native path (2).
uint8_t swap_pacing(runtime::Machine& machine, GlideState&) {
    // A result of 0 means unpaced, and buffer_swap then lets the backend end the frame itself.
    if (interp::swap_is_paced(machine)) return 1;
    if (machine.native_menu_swap && machine.native_menu_swap(machine)) return 2;
    return 0;
}
// The paced presentation: the in-between frames or the game's frame, or the menu's frames.
void present_paced(runtime::Machine& machine, GlideState& s) {
    // Mode 2 uses the menu's present only when one is installed. Otherwise the in-between frames
    // run.
    if (s.paced == 2 && machine.native_menu_present) {
        machine.native_menu_present(machine);
    } else {
        interp::run_frame(machine);
    }
}

// A texture download while the host state is kept: first the bytes it is about to overwrite
// are kept (its range found by running it on an empty texture memory, which takes nothing).
template <typename Download>
texel::Range download_texture(GlideState& s, Download&& download) {
    // While a snapshot is active, the download first runs on an empty texture memory only to learn
    // its byte range. The range is clipped to the real image, and a non-empty range is saved
    // before the real download overwrites it.
    if (s.undo.active) {
        texel::Tmu none{0, {}};
        const texel::Range range = download(none);
        const uint32_t end = std::min<uint32_t>(range.end, static_cast<uint32_t>(s.tmu.image.size()));
        if (range.start < end) {
            s.undo.tmu_saved.push_back(
                {range.start, std::vector<uint8_t>(s.tmu.image.begin() + range.start, s.tmu.image.begin() + end)});
        }
    }
    return download(s.tmu);
}
void keep_tables(GlideState& s) {
    // Only the first table download of a snapshot saves the tables, so a restore returns them to
    // how they were at keep_host_state.
    if (s.undo.active && !s.undo.tables) s.undo.tables = s.tables;
}

// The batch and frame-buffer writes are flushed first, so they land in this frame. The backend
// ends the frame itself only when unpaced; paced frames are presented later in frame_end. The
// capture list becomes last_frame and is cleared for the next frame. The 3D view range runs from
// the start mark to the end mark, or to the frame's end if no end mark was set.
void buffer_swap(GlideState& s, uint32_t interval) {
    flush_batch(s);
    if (s.lfb.written) flush_lfb(s);
    if (!s.paced) s.backend->end_frame(interval);
    s.capture = 0;
    s.last_frame = std::move(s.capture_list);
    s.capture_list.clear();
    if (s.view_start_mark) {
        s.last_view_range = std::pair{*s.view_start_mark,
                                      s.frame_end_mark.value_or(static_cast<uint32_t>(s.last_frame.size()))};
    } else {
        s.last_view_range.reset();
    }
    s.view_start_mark.reset();
    s.frame_end_mark.reset();
    s.view3d_drawn = 0;
    s.sky_drawn = 0;
    s.frame_counter += 1;
    g_frame_counter.store(s.frame_counter, std::memory_order_relaxed);
    // The count is checked after the increment, so frames 1 to 3 are logged and then every 500th.
    if (s.frame_counter < 4 || s.frame_counter % 500 == 0) {
        log::info("Glide: frame {} ({} triangles so far)", s.frame_counter, s.triangles);
    }
    if (s.frame_counter % 100 == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (s.last_stats && log::enabled(log::Debug)) {
            // Over 100 frames, milliseconds per frame is secs * 1000 / 100 = 10 * secs. For
            // example, 2 s gives 50 fps and 20 ms per frame. The first report is skipped because
            // last_stats is still unset.
            const double secs = std::chrono::duration<double>(now - *s.last_stats).count();
            const double g = tsc_seconds(s.glide_time);
            const double w = tsc_seconds(s.swap_time);
            log::write(log::Debug,
                       fmt::format("Glide: {:.1f} fps over the last 100 frames; per frame {:.2f} ms, of which Glide "
                                   "{:.2f} ms (swap {:.2f} ms)",
                                   100.0 / secs, 10.0 * secs, 10.0 * g, 10.0 * w));
        }
        // The timers restart every 100 frames even when debug logging is off, so each report
        // covers only its own 100 frames.
        s.glide_time = 0;
        s.swap_time = 0;
        s.last_stats = now;
    }
}

// Runs after every buffer swap: state trace, paced presentation, pause, swap passes, peek, then
// the run limit.
void frame_end(runtime::Machine& machine, GlideState& s) {
    // The runtime probes after every swap: the state trace (QV_STATE_TRACE, QV_STATE_DUMP)
    // first, the peek (QV_PEEK) after the pause.
    runtime::trace_state_frame(machine, s.frame_counter);
    if (s.paced) {
        // The game's thread stays in host code for the whole paced presentation (its re-runs of
        // the game's drawing hold delivery themselves): "pit" leaves it alone meanwhile.
        const events::HostWork host_work;
        present_paced(machine, s);
    }
    if (s.backend->present_while_paused()) {
        log::info("game paused (settings)");
        events::paused.store(true);
        const auto& audio = machine.cd_audio.audio;
        if (audio) audio::set_paused(audio, true);
        // Spins, re-presenting, for as long as the backend reports a pause. The game thread and
        // its CD audio stay stopped until the pause ends.
        while (s.backend->present_while_paused()) {
        }
        if (audio) audio::set_paused(audio, false);
        events::paused.store(false);
        log::info("game resumed");
    }
    // Each registered pass runs once per swap, in registration order.
    for (auto& pass : machine.swap_passes) pass(machine);
    runtime::peek_frame(machine, s.frame_counter);
    runtime::check_run_limit(machine);
}

// a[1] selects the resolution; an index lfb::resolution_size does not know falls back to 640 x
// 480. The result is 0 if the backend cannot open the display and 1 otherwise.
void win_open(GlideState& s, const uint32_t* a, std::optional<uint32_t>& result) {
    const auto size = lfb::resolution_size(a[1]);
    s.screen_width = size ? size->first : 640;
    s.screen_height = size ? size->second : 480;
    s.state.origin = a[4];
    log::info("Glide: grSstWinOpen {}x{}, refresh {}, colour format {}, origin {}, {} colour / {} aux buffers",
              s.screen_width, s.screen_height, a[2], a[3], a[4], a[5], a[6]);
    lfb::clear(s.lfb);
    auto opened = s.backend->open_window(s.screen_width, s.screen_height);
    if (!opened) {
        log::error("cannot open the display: {}", opened.error());
        result = 0;
    } else {
        result = 1;
    }
}

// Draws one background triangle with a fixed combine and constant colour, then restores both.
// Because set_on_change flushes on every change, the debug triangle is batched apart from its
// neighbours.
void draw_background_debug(GlideState& s, const GameVertex& a, const GameVertex& b, const GameVertex& c) {
    const CombineFields saved_combine = s.state.color_combine;
    const uint32_t saved_color = s.state.constant_color;
    set_on_change(s, s.state.color_combine, CombineFields{3, 8, 1, 2, 0});
    set_on_change(s, s.state.constant_color, 0xFFFF00FFu);
    draw_triangle(s, a, b, c);
    set_on_change(s, s.state.color_combine, saved_combine);
    set_on_change(s, s.state.constant_color, saved_color);
}

// Runs the handler of one call; the result, when there is one, goes to EAX.
void handle(runtime::Machine& machine, GlideState& s, const ImportEntry& import, Op op, bool by_class,
            uint32_t esp, std::optional<uint32_t>& result, std::optional<uint32_t>& float_result) {
    // Only the first 16 argument words are read. Unused slots stay zero.
    std::array<uint32_t, 16> a{};
    const uint32_t n = std::min<uint32_t>(import.arg_bytes / 4u, 16);
    for (uint32_t k = 0; k < n; ++k) a[k] = read32(esp + 4 + 4 * k);
    auto& st = s.state;
    switch (op) {
        // Warns on every call and returns 0.
        case Op::Unknown:
            log::warn("glide {} not implemented", import.bare_name);
            result = 0;
            break;
        case Op::Nothing: break;
        // Resets the render state to its defaults without flushing the batch.
        case Op::GlideInit: st = RenderState{}; break;
        case Op::CloseWindow: s.backend->close_window(); break;
        case Op::WinOpen: win_open(s, a.data(), result); break;
        case Op::QueryHardware: {
            // Writes these eight words to the guest's hardware-info buffer at a[0].
            static constexpr uint32_t kHardware[8] = {1, 0, 2, 2, 1, 0, 1, 4};
            for (uint32_t i = 0; i < 8; ++i) write32(a[0] + 4 * i, kHardware[i]);
            result = 1;
            break;
        }
        case Op::GetVersion: {
            static constexpr char kVersion[] = "Glide Version 2.43";
            // sizeof includes the terminating zero, so the guest receives a terminated string.
            std::memcpy(mem::guest_ptr<void>(a[0]), kVersion, sizeof kVersion);
            break;
        }
        case Op::ScreenWidth: result = s.screen_width; break;
        case Op::ScreenHeight: result = s.screen_height; break;
        case Op::Status: result = 0x0FFFF03Fu; break;
        case Op::ReturnOne: result = 1; break;
        case Op::ReturnZero: result = 0; break;
        case Op::Origin: st.origin = a[0]; break;
        case Op::Hints:
            // Only hint type 0 is kept. The batch is flushed first so earlier triangles keep the
            // old mask.
            if (a[0] == 0) {
                flush_batch(s);
                s.hint_mask = a[1];
            }
            break;
        // Both output words receive the same running total, truncated to 32 bits.
        case Op::TriStats:
            write32(a[0], static_cast<uint32_t>(s.triangles));
            write32(a[1], static_cast<uint32_t>(s.triangles));
            break;
        // The guest buffer holds RenderState's raw bytes. SetState copies them back after
        // flushing, so a buffer from GetState round-trips exactly.
        case Op::GetState: std::memcpy(mem::guest_ptr<void>(a[0]), &st, sizeof st); break;
        case Op::SetState:
            flush_batch(s);
            std::memcpy(&st, mem::guest_ptr<const void>(a[0]), sizeof st);
            break;
        // The five argument words map straight onto the combine fields.
        case Op::ColorCombine: set_on_change(s, st.color_combine, CombineFields{a[0], a[1], a[2], a[3], a[4]}); break;
        case Op::AlphaCombine: set_on_change(s, st.alpha_combine, CombineFields{a[0], a[1], a[2], a[3], a[4]}); break;
        case Op::ColorCombineFunction: set_on_change(s, st.color_combine, combine_fields(a[0])); break;
        case Op::AlphaSource: set_on_change(s, st.alpha_combine, alpha_source_fields(a[0])); break;
        case Op::TexCombine:
            set_on_change(s, st.tex_combine, TexCombineFields{a[1], a[2], a[3], a[4], a[5], a[6]});
            break;
        // As with the other texture calls here, the first argument word is not read.
        case Op::TexCombineFunction: set_on_change(s, st.tex_combine, tex_combine_function_fields(a[1])); break;
        case Op::ConstantColor: {
            uint32_t value = a[0];
            // Only with the debug switch on, the constant colour set from the debug-background
            // site is replaced.
            if (s.caller == site::kDebugBgColor && kDebugBg.get()) value = 0xFFFF00FFu;
            set_on_change(s, st.constant_color, value);
            break;
        }
        // The packed colour is not compared with the old one, so this always flushes.
        case Op::ConstantColor4:
            flush_batch(s);
            st.constant_color = pack_color4(as_float(a[0]), as_float(a[1]), as_float(a[2]), as_float(a[3]));
            break;
        case Op::AlphaBlend: set_on_change(s, st.blend, BlendFields{a[0], a[1], a[2], a[3]}); break;
        case Op::AlphaTestFunction: set_on_change(s, st.alpha_test_function, a[0]); break;
        case Op::AlphaTestReference: set_on_change(s, st.alpha_reference, static_cast<uint8_t>(a[0])); break;
        case Op::ColorMask:
            // Only the RGB mask goes through set_on_change; the alpha mask is stored directly.
            set_on_change(s, st.rgb_write_mask, static_cast<uint8_t>(a[0] != 0));
            st.alpha_write_mask = a[1] != 0;
            break;
        case Op::DepthMask: set_on_change(s, st.depth_write_mask, static_cast<uint8_t>(a[0] != 0)); break;
        case Op::DepthMode: set_on_change(s, st.depth_mode, a[0]); break;
        case Op::DepthFunction: set_on_change(s, st.depth_function, a[0]); break;
        // The low 16 bits are taken as signed, so 0xFFFF becomes -1.
        case Op::DepthBias: set_on_change(s, st.depth_bias, static_cast<int16_t>(a[0] & 0xFFFF)); break;
        case Op::ChromaMode: set_on_change(s, st.chroma_mode, static_cast<uint8_t>(a[0] != 0)); break;
        case Op::ChromaValue: set_on_change(s, st.chroma_value, a[0]); break;
        // Cull mode and gamma are stored without flushing.
        case Op::CullMode: st.cull_mode = a[0]; break;
        case Op::Gamma: st.gamma = as_float(a[0]); break;
        case Op::RenderBuffer: set_on_change(s, st.render_buffer, a[0]); break;
        case Op::ClipWindow: set_on_change(s, st.clip, ClipWindow{a[0], a[1], a[2], a[3]}); break;
        // Flushes, then sets fixed blend and alpha-test values and turns chroma key, depth and fog
        // off.
        case Op::DisableAllEffects:
            flush_batch(s);
            st.blend = BlendFields{4, 0, 4, 0};
            st.alpha_test_function = 7;
            st.chroma_mode = 0;
            st.depth_mode = 0;
            st.fog_mode = 0;
            break;
        case Op::TexSource: {
            // by_class is always false on a traced frame, so every texture source is logged there.
            const auto info = tex::read_tex_info(a[3]).masked();
            if (!by_class && s.trace_frame && log::enabled(log::Info)) {
                const auto size = lod_size(info.large_lod, info.aspect);
                log::write(log::Info, fmt::format("    texture {:#x}: {} ({}, {})", a[1], tex::describe(info),
                                                  size.first, size.second));
            }
            set_on_change(s, st.texture,
                          TextureSource{1, a[1], a[2], info.small_lod, info.large_lod, info.aspect, info.format, 0});
            break;
        }
        case Op::TexClampMode:
            // Both clamp modes are compared and stored together, so a change to either flushes
            // once.
            if (st.clamp_s != a[1] || st.clamp_t != a[2]) {
                flush_batch(s);
                st.clamp_s = a[1];
                st.clamp_t = a[2];
            }
            break;
        case Op::TexFilterMode:
            if (st.filter_min != a[1] || st.filter_mag != a[2]) {
                flush_batch(s);
                st.filter_min = a[1];
                st.filter_mag = a[2];
            }
            break;
        case Op::TexMipMapMode: set_on_change(s, st.mipmap_mode, a[1]); break;
        // The downloaded byte range is invalidated in the backend so any cached texture in it is
        // rebuilt.
        case Op::TexDownloadMipMap: {
            const auto info = tex::read_tex_info(a[3]);
            const auto range = download_texture(
                s, [&](texel::Tmu& tmu) { return tex::download_mipmap(tmu, a[1], a[2], info); });
            s.backend->invalidate_textures(range.start, range.end);
            break;
        }
        case Op::TexDownloadLevel:
        case Op::TexDownloadLevelPartial: {
            // The partial and full level downloads differ only in the last two arguments. The
            // partial one passes a[8] and a[9]; the full one passes 0 and 0xFFFFFFFF.
            const bool partial = op == Op::TexDownloadLevelPartial;
            const auto range = download_texture(s, [&](texel::Tmu& tmu) {
                return tex::download_level(tmu, a[1], a[2], a[3], a[4], a[5], a[6], a[7], partial ? a[8] : 0,
                                           partial ? a[9] : 0xFFFFFFFFu);
            });
            s.backend->invalidate_textures(range.start, range.end);
            break;
        }
        // A full table download covers entries 0 to 255.
        case Op::TexDownloadTable: download_table(s, a[1], a[2], 0, 255); break;
        case Op::TexDownloadTablePartial: download_table(s, a[1], a[2], a[3], a[4]); break;
        case Op::TexCalcMem: result = tex::mem_required(a[0], a[1], a[2], a[3], 3); break;
        case Op::TexTextureMem: {
            const auto info = tex::read_tex_info(a[1]).masked();
            result = tex::mem_required(info.small_lod, info.large_lod, info.aspect, info.format, a[0]);
            break;
        }
        case Op::TexMinAddress: result = tex::kMinAddress; break;
        case Op::TexMaxAddress: result = tex::kMaxAddress; break;
        case Op::FogMode: set_on_change(s, st.fog_mode, a[0]); break;
        case Op::FogColor: set_on_change(s, st.fog_color, a[0]); break;
        // Copies 64 raw bytes from the guest into the state after flushing.
        case Op::FogTable:
            flush_batch(s);
            std::memcpy(st.fog_table.data(), mem::guest_ptr<const void>(a[0]), kFogTableSize);
            break;
        case Op::FogExp:
        case Op::FogExp2:
        // Builds the table on the host and writes 64 bytes to the guest at a[0]. a[1] and a[2] are
        // float bits; fog_table ignores a[2] for Exp and Exp2.
        case Op::FogLinear: {
            std::array<uint8_t, kFogTableSize> table{};
            const FogKind kind = op == Op::FogExp ? FogKind::Exp : op == Op::FogExp2 ? FogKind::Exp2 : FogKind::Linear;
            fog_table(kind, table, as_float(a[1]), as_float(a[2]));
            std::memcpy(mem::guest_ptr<void>(a[0]), table.data(), table.size());
            break;
        }
        // The same bits go to EAX and to the float return, so either way of reading the result
        // sees w.
        case Op::FogIndexToW: {
            const uint32_t bits = std::bit_cast<uint32_t>(fog_table_index_to_w(static_cast<int32_t>(a[0])));
            result = bits;
            float_result = bits;
            break;
        }
        case Op::Triangle: {
            // Any background triangle marks the 3D view as drawn for this frame.
            const bool background = site::is_background(s.caller);
            if (background) s.view3d_drawn = 1;
            const auto& va = vertex_at(a[0]);
            const auto& vb = vertex_at(a[1]);
            const auto& vc = vertex_at(a[2]);
            if (background && by_class && kDebugBg.get()) {
                draw_background_debug(s, va, vb, vc);
            } else {
                draw_triangle(s, va, vb, vc);
            }
            break;
        }
        // Draws a fan around vertex 0 from 72-byte vertices. A count of 4 draws (0,1,2) and
        // (0,2,3); a count below 3 draws nothing.
        case Op::PolygonVertexList: {
            const int32_t count = static_cast<int32_t>(a[0]);
            for (int32_t i = 1; i + 1 < count; ++i) {
                draw_triangle(s, vertex_at(a[1]), vertex_at(a[1] + 72u * static_cast<uint32_t>(i)),
                              vertex_at(a[1] + 72u * static_cast<uint32_t>(i + 1)));
            }
            break;
        }
        case Op::Polygon: {
            const int32_t count = static_cast<int32_t>(a[0]);
            // Each 32-bit index from the list at a[1] selects a 72-byte vertex in the array at
            // a[2]. The triangles form a fan around the first listed vertex.
            auto at = [&](int32_t i) {
                const int32_t index = static_cast<int32_t>(read32(a[1] + 4u * static_cast<uint32_t>(i)));
                return a[2] + 72u * static_cast<uint32_t>(index);
            };
            for (int32_t i = 1; i + 1 < count; ++i) {
                draw_triangle(s, vertex_at(at(0)), vertex_at(at(i)), vertex_at(at(i + 1)));
            }
            break;
        }
        case Op::Line: draw_line(s, vertex_at(a[0]), vertex_at(a[1])); break;
        // Frame-buffer writes and then the batch are flushed, so everything drawn earlier lands
        // before the clear.
        case Op::BufferClear: {
            if (s.lfb.written) flush_lfb(s);
            flush_batch(s);
            s.backend->clear(current_call(s, 0), a[0], a[1], a[2]);
            break;
        }
        case Op::BufferSwap: buffer_swap(s, a[0]); break;
        case Op::LfbLock:
            // Passes argument words 0, 2, 3 and 5 to the lock.
            result = lfb::lock_at(s.lfb, a[0], a[2], a[3], a[5]);
            break;
        case Op::LfbUnlock: result = lfb::unlock(s.lfb, a[0]); break;
        case Op::LfbWriteRegion:
            result = lfb::write_region(s.lfb, a[1], a[2], a[3], a[4], a[5], a[6],
                                       mem::guest_ptr<const uint8_t>(a[7]));
            break;
        case Op::LfbReadRegion:
            result = lfb::read_region(a[3], a[4], a[5], mem::guest_ptr<uint8_t>(a[6]));
            break;
    }
    (void)machine;
}

}  // namespace

// A linear search over the imports with their own class. Every other name, including any name not
// in exact upper case, gets kOther.
uint8_t import_class(std::string_view bare) {
    static constexpr std::pair<std::string_view, uint8_t> kClasses[] = {
        {"GRDRAWTRIANGLE", kDrawTriangle},      {"GRTEXSOURCE", kTexSource},
        {"GRTEXDOWNLOADTABLE", kTexDownloadTable}, {"GRALPHABLENDFUNCTION", kAlphaBlendFunction},
        {"GRALPHACOMBINE", kAlphaCombine},      {"GRCOLORCOMBINE", kColorCombine},
        {"GRCHROMAKEYMODE", kChromakeyMode},    {"GRCHROMAKEYVALUE", kChromakeyValue},
        {"GRTEXCLAMPMODE", kTexClampMode},      {"GRCONSTANTCOLORVALUE", kConstantColorValue},
        {"GRBUFFERSWAP", kBufferSwap},
    };
    for (const auto& [name, cls] : kClasses) {
        if (name == bare) return cls;
    }
    return kOther;
}

// Reads the decimal number after the last '@', as in "_grDrawTriangle@12", which gives 12. Returns
// 0 when there is no '@', no digits, a non-digit, or a value above 65535.
uint16_t argument_bytes(std::string_view full) {
    const size_t at = full.rfind('@');
    if (at == std::string_view::npos) return 0;
    const std::string_view digits = full.substr(at + 1);
    if (digits.empty()) return 0;
    uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > 65535) return 0;
    }
    return static_cast<uint16_t>(n);
}

// Strips leading underscores and everything from the first '@', so "_grDrawTriangle@12" becomes
// "grDrawTriangle". Case is kept.
std::string bare_name(std::string_view full) {
    while (!full.empty() && full.front() == '_') full.remove_prefix(1);
    const size_t at = full.find('@');
    return std::string(at == std::string_view::npos ? full : full.substr(0, at));
}

// Accepts an optional '+' followed by decimal digits. "+", an empty value and any other character
// give nullopt. The check n > (MAX - d) / 10 rejects overflow before the multiply. "0" parses as
// 0, which dispatch treats as tracing off.
std::optional<uint64_t> parse_trace_every(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

double import_milliseconds(const ImportEntry& entry) { return tsc_seconds(entry.time) * 1000.0; }

// Returns the ten slowest imports by total time, longest first. stable_sort keeps ties in import
// order, and imports never timed are left out.
std::vector<std::string> import_timing(const GlideState& s) {
    std::vector<const ImportEntry*> rows;
    for (const auto& e : s.imports) {
        if (e.time != 0) rows.push_back(&e);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ImportEntry* a, const ImportEntry* b) { return a->time > b->time; });
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size() && i < 10; ++i) {
        out.push_back(fmt::format("    {:40} {:8} calls {:9.1f} ms", rows[i]->full_name, rows[i]->calls,
                                  tsc_seconds(rows[i]->time) * 1000.0));
    }
    return out;
}

// Returns nullopt until bind publishes the first value.
std::optional<uint64_t> frame_counter() {
    const uint64_t v = g_frame_counter.load(std::memory_order_relaxed);
    if (v == UINT64_MAX) return std::nullopt;
    return v;
}

// The float is stored as bits so a plain 32-bit atomic can carry it between threads.
void set_widescreen_extension(float pixels) {
    if (!(pixels > 0.0f)) pixels = 0.0f;  // negative values (and NaN) are stored as 0
    g_widescreen_extension.store(std::bit_cast<uint32_t>(pixels), std::memory_order_relaxed);
}
float widescreen_extension() { return std::bit_cast<float>(g_widescreen_extension.load(std::memory_order_relaxed)); }

// Read by set_call_context when it decides on facing and dropping reversed triangles.
void set_depth_buffer_setting(bool on) { g_depth_buffer.store(on ? 1 : 0, std::memory_order_relaxed); }

// The tables are saved for a snapshot first. The hook hands tex::download_table a way to flush
// this state's batch, passing the state through the void* context.
void download_table(GlideState& s, uint32_t type, uint32_t address, uint32_t first, uint32_t last) {
    keep_tables(s);
    texel::FlushHook hook;
    hook.flush = [](void* context) { flush_batch(*static_cast<GlideState*>(context)); };
    hook.context = &s;
    tex::download_table(s.tables, type, address, first, last, hook);
}

// Opens a snapshot session. The tables are saved lazily by keep_tables and texture bytes by
// download_texture, so both start empty here.
void keep_host_state(GlideState& s) {
    auto& u = s.undo;
    u.active = true;
    u.state = s.state;
    u.hint_mask = s.hint_mask;
    u.tables.reset();
    u.tmu_saved.clear();
    u.tmu_downloads = s.tmu.downloads;
    u.lfb_locked = s.lfb.locked;
    u.lfb_write_mode = s.lfb.write_mode;
    u.tags = s.tags;
}

// Without finish, the session stays active and the saved tables stay saved, so it can be restored
// again. Saved texture bytes are applied once and cleared, and later downloads save afresh.
void restore_host_state(GlideState& s, bool finish) {
    auto& u = s.undo;
    if (!u.active) return;
    // Whatever the re-run left in the batch belongs to a frame already presented.
    s.batch.clear();
    s.reversed_batch = 0;
    s.state = u.state;
    s.hint_mask = u.hint_mask;
    if (u.tables) s.tables = *u.tables;
    // Latest first, so that bytes that several downloads overwrote get the oldest back.
    for (auto it = u.tmu_saved.rbegin(); it != u.tmu_saved.rend(); ++it) {
        // Restoring latest first means a range two downloads overwrote ends with the bytes saved
        // by the earlier one, its value before either.
        std::memcpy(s.tmu.image.data() + it->start, it->bytes.data(), it->bytes.size());
        s.backend->invalidate_textures(it->start, it->start + static_cast<uint32_t>(it->bytes.size()));
    }
    u.tmu_saved.clear();
    s.tmu.downloads = u.tmu_downloads;
    s.lfb.locked = u.lfb_locked;
    s.lfb.write_mode = u.lfb_write_mode;
    s.tags = u.tags;
    if (finish) {
        u.active = false;
        u.tables.reset();
    }
}

size_t kept_texture_bytes(const GlideState& s) {
    size_t n = 0;
    for (const auto& saved : s.undo.tmu_saved) n += saved.bytes.size();
    return n;
}

// A 64-bit FNV-1a hash over the render state, hint mask, tables, texture memory and download
// count, lock flag and write mode, and tags. The lock flag is reduced to one byte and the tags are
// hashed field by field.
uint64_t host_state_hash(const GlideState& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto add = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    };
    add(&s.state, sizeof s.state);
    add(&s.hint_mask, sizeof s.hint_mask);
    add(s.tables.palette.data(), sizeof s.tables.palette);
    add(&s.tables.palette_hash, sizeof s.tables.palette_hash);
    add(s.tables.ncc.data(), sizeof s.tables.ncc);
    add(s.tmu.image.data(), s.tmu.image.size());
    add(&s.tmu.downloads, sizeof s.tmu.downloads);
    const uint8_t locked = s.lfb.locked ? 1 : 0;
    add(&locked, 1);
    add(&s.lfb.write_mode, sizeof s.lfb.write_mode);
    const uint8_t tags[] = {s.tags.object_kind, s.tags.part_id, s.tags.running_id, s.tags.object_counter,
                            s.tags.part_counter};
    add(tags, sizeof tags);
    return h;
}

// One entry per name, in order, so an entry's index is the context number dispatch receives. With
// no backend given, a NullBackend is used.
std::unique_ptr<GlideState> new_state(std::vector<std::string> full_names, std::shared_ptr<RenderBackend> backend,
                                      lfb::Lfb lfb) {
    auto s = std::make_unique<GlideState>();
    s->imports.reserve(full_names.size());
    for (auto& full : full_names) {
        ImportEntry e;
        e.arg_bytes = argument_bytes(full);
        e.bare_name = bare_name(full);
        e.cls = import_class(e.bare_name);
        e.op = static_cast<uint8_t>(op_of(e.bare_name));
        e.full_name = std::move(full);
        s->imports.push_back(std::move(e));
    }
    s->lfb = std::move(lfb);
    s->batch.reserve(4096);
    s->trace_every = kTraceEvery.get();
    s->backend = backend ? std::move(backend) : std::make_shared<NullBackend>();
    return s;
}

// Stops the process if the frame buffer cannot be allocated.
std::unique_ptr<GlideState> new_state(std::vector<std::string> full_names, std::shared_ptr<RenderBackend> backend) {
    auto lfb = lfb::make_lfb();
    if (!lfb) runtime::stop_process("cannot allocate the Glide frame buffer");
    return new_state(std::move(full_names), std::move(backend), std::move(*lfb));
}

// Stops the process if bind has not run.
GlideState& state(runtime::Machine& machine) {
    if (!machine.glide) runtime::stop_process("glide not bound");
    return *machine.glide;
}

// Each stub is a 5-byte E8 call to the loader with rel = loader - (site + 5). For example,
// stub_link 0x1000 and i = 2 give site 0x100A; with the loader at 0x2000, rel = 0xFF1, and the
// expected bytes are E8 F1 0F 00 00. Each patch passes its index i as the hook context. The first
// failed patch returns its error before any state is created.
std::expected<void, std::string> bind(runtime::Machine& machine, uint32_t stub_link, uint32_t name_table_link,
                                      uint32_t count, uint32_t loader_link) {
    // The time-stamp counter's rate is measured from here on, for the import timing.
    (void)events::tsc_to_duration(0);
    std::shared_ptr<RenderBackend> backend = std::move(machine.backend);
    if (!backend) backend = std::make_shared<NullBackend>();
    std::vector<std::string> names;
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = mem::link_to_host(machine.image.link_map, name_table_link + 4 * i);
        // Each name is read as a C string of at most kNameMax bytes and converted to UTF-8
        // lossily.
        names.push_back(disc::utf8_lossy(mem::read_c_string(read32(slot), kNameMax)));
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t site = stub_link + 5 * i;
        const uint32_t rel = loader_link - (site + 5);
        const std::array<uint8_t, 5> expected{0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),
                                              static_cast<uint8_t>(rel >> 16), static_cast<uint8_t>(rel >> 24)};
        if (auto r = hooks::patch_site(machine, "glide import", site, expected, &dispatch, i); !r) return r;
    }
    log::info("Glide: bound {} imports to the native implementation", names.size());
    machine.glide = new_state(std::move(names), std::move(backend));
    // Replaces UINT64_MAX, so frame_counter() reports a value from now on.
    g_frame_counter.store(machine.glide->frame_counter, std::memory_order_relaxed);
    return {};
}

// The caller and per-call context are set before the handler runs, the handler's result goes to
// EAX, and the hook returns, popping the import's argument bytes.
void dispatch(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
              uint32_t context) noexcept {
    GlideState& s = state(machine);
    // A context outside the import list stops the process.
    if (context >= s.imports.size()) runtime::stop_process(fmt::format("glide import {} out of range", context));
    ImportEntry& import = s.imports[context];
    const uint32_t esp = regs.site_esp();
    const uint32_t ret = read32(esp);
    // The return address becomes a link address, or 0 when it lies in no mapping.
    s.caller = mem::host_to_link(machine.image.link_map, ret).value_or(0);
    set_call_context(machine, s);
    s.view_margin = static_cast<float>(machine.view_margin);
    s.race_margin = static_cast<float>(machine.race_margin);
    import.calls += 1;
    // A frame is traced when its counter is a nonzero multiple of a nonzero QV_TRACE_EVERY.
    s.trace_frame = s.trace_every && *s.trace_every != 0 && s.frame_counter % *s.trace_every == 0 &&
                    s.frame_counter != 0;
    log_call(machine, s, import, esp);
    const uint64_t start = platform::timestamp_counter();
    const bool swap = import.cls == kBufferSwap;
    // Pacing is decided before the handler because buffer_swap reads s.paced.
    if (swap) s.paced = swap_pacing(machine, s);

    const Op op = static_cast<Op>(import.op);
    // Only classes up to kTexClampMode are handled by class, and never on a traced frame.
    const bool by_class = !s.trace_frame && import.cls <= kTexClampMode;
    std::optional<uint32_t> result;
    std::optional<uint32_t> float_result;
    handle(machine, s, import, op, by_class, esp, result, float_result);
    // The texture checks run after the handler and re-read their arguments from the stack.
    if (s.texture_checks) {
        auto arg = [&](uint32_t k) { return read32(esp + 4 + 4 * k); };
        if (import.cls == kTexSource) s.texture_checks->tex_source(s, s.caller, arg(1), arg(2), arg(3));
        else if (import.cls == kChromakeyValue) s.texture_checks->chromakey_value(s.caller, arg(0));
        else if (op == Op::TexDownloadMipMap) s.texture_checks->tex_download_mipmap(s, arg(1), arg(3));
    }

    // The timing includes the texture checks but not frame_end, which runs afterwards, so
    // swap_time excludes paced presentation and pauses.
    const uint64_t elapsed = platform::timestamp_counter() - start;
    s.glide_time += elapsed;
    import.time += elapsed;
    if (swap) {
        s.swap_time += elapsed;
        frame_end(machine, s);
    }
    // With no result, EAX is left as the guest had it.
    if (result) regs.eax = *result;
    // A float result, used only by FogIndexToW, is returned through the float return path. Every
    // other call returns normally with the same argument byte count.
    action = float_result ? hooks::HookAction::ReturnFloat(import.arg_bytes, *float_result)
                          : hooks::HookAction::Return(import.arg_bytes);
}

}  // namespace qv::glide
