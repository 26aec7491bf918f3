/*
 * Tests the Glide emulation through its public entry points: parsing of import names and their
 * classes, the dispatcher run one import at a time through the test support's GlideMachine,
 * binding of real stubs in a small loaded program, and the keeping and restoring of host state
 * around in-between frames. Most tests call an import by its index into names(), then read the
 * backend events the machine recorded and the fields of GlideState. ImageMachine adds an image
 * linked at 0x10000, so that calls can come from chosen game addresses and the game's depth-tag
 * variables can be set. The logging tests open a log in a temporary directory and search its text
 * for exact lines.
 */
#include "glide/glide.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "glide/batch.hpp"
#include "audio.hpp"
#include "hardware/events.hpp"
#include "glide/glide_test_support.hpp"
#include "guest/log.hpp"
#include "guest/guest.hpp"
#include "guest/segments.hpp"
#include "guest/test_program.hpp"
#include "testing.hpp"

namespace qv::glide {
namespace {

using testing::fbits;
using testing::game_vertex;
using testing::GlideMachine;
using testing::ptr;
using Kind = BackendEvent::Kind;

// The byte count comes from after the last '@' and the bare name ends at the first '@', so
// "_grX@9@8" gives 8 bytes and the name "grX". Both leading underscores of "__GRDRAWTRIANGLE" go.
// "@1x" has a non-digit and "@65536" overflows a u16, so both give 0.
TEST(GlideNames, ArgumentBytesAndBareNames) {
    const struct {
        const char* full;
        uint16_t bytes;
        const char* bare;
    } cases[] = {
        {"_grDrawTriangle@12", 12, "grDrawTriangle"},
        {"__GRDRAWTRIANGLE@12", 12, "GRDRAWTRIANGLE"},
        {"_grGlideInit", 0, "grGlideInit"},
        {"_grGlideInit@", 0, "grGlideInit"},
        {"_grX@1x", 0, "grX"},
        {"_grX@65535", 65535, "grX"},
        {"_grX@65536", 0, "grX"},
        {"_grX@9@8", 8, "grX"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(argument_bytes(c.full), c.bytes) << c.full;
        EXPECT_EQ(bare_name(c.full), c.bare) << c.full;
    }
}

// Only the upper-case bare names map to a class; the mixed-case "grDrawTriangle" and an unlisted
// name such as GRDRAWLINE both fall into kOther (11).
TEST(GlideNames, Classes) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"GRDRAWTRIANGLE", 0}, {"GRTEXSOURCE", 1},         {"GRTEXDOWNLOADTABLE", 2}, {"GRALPHABLENDFUNCTION", 3},
        {"GRALPHACOMBINE", 4}, {"GRCOLORCOMBINE", 5},      {"GRCHROMAKEYMODE", 6},    {"GRCHROMAKEYVALUE", 7},
        {"GRTEXCLAMPMODE", 8}, {"GRCONSTANTCOLORVALUE", 9}, {"GRBUFFERSWAP", 10},      {"grDrawTriangle", 11},
        {"GRDRAWLINE", 11},
    };
    for (const auto& [name, cls] : cases) EXPECT_EQ(import_class(name), cls) << name;
}

// Import indices of the names below.
enum : uint32_t {
    // Each enumerator is an index into names(), so the two lists must stay in the same order:
    // kTexSource is 19 because "_GRTEXSOURCE@16" is the twentieth name.
    kDrawTriangle, kColorCombine, kConstantColor, kBufferSwap, kGetState, kSetState, kTriStats, kPolygonList,
    kWinOpen, kUnknown, kFogIndexToW, kLevel, kScreenWidth, kCullMode, kNoArgs, kDownloadTable, kAlphaSource,
    kClear, kFogTable, kTexSource,
};
// "_GRSSTIDLE" has no '@' and so pops nothing; "_GUENDIANSWAPWORDS@4" is served as an unknown
// import (see UnknownNamesAnswerZeroWithAWarningEachTime).
std::vector<std::string> names() {
    return {"_GRDRAWTRIANGLE@12",  "_GRCOLORCOMBINE@20",      "_GRCONSTANTCOLORVALUE@4", "_GRBUFFERSWAP@4",
            "_GRGLIDEGETSTATE@4",  "_GRGLIDESETSTATE@4",      "_GRTRISTATS@8",           "_GRDRAWPOLYGONVERTEXLIST@8",
            "_GRSSTWINOPEN@28",    "_GUENDIANSWAPWORDS@4",    "_GUFOGTABLEINDEXTOW@4",   "_GRTEXDOWNLOADMIPMAPLEVEL@32",
            "_GRSSTSCREENWIDTH@0", "_GRCULLMODE@4",           "_GRSSTIDLE",              "_GRTEXDOWNLOADTABLE@12",
            "_GUALPHASOURCE@4",    "_GRBUFFERCLEAR@12",       "_GRFOGTABLE@4",           "_GRTEXSOURCE@16"};
}

// The number of recorded events of one kind.
size_t count(const std::vector<BackendEvent>& events, Kind kind) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
}

// The pop equals the number after '@': 20 for "_GRCOLORCOMBINE@20", 0 for "_GRSSTIDLE".
TEST(GlideDispatch, ReturnsWithTheArgumentBytesPopped) {
    GlideMachine m(names());
    EXPECT_EQ(m.call(kColorCombine, {3, 8, 0, 0, 0}).pop, 20);
    EXPECT_EQ(m.call(kColorCombine, {3, 8, 0, 0, 0}).kind, hooks::HookAction::Kind::Return);
    EXPECT_EQ(m.call(kNoArgs, {}).pop, 0);
    EXPECT_EQ(m.state().imports[kColorCombine].calls, 2u);
    // log_budget starts at 8 and the two calls above took one each, leaving 6.
    EXPECT_EQ(m.state().imports[kColorCombine].log_budget, 6u);
    // A call without a result leaves EAX alone.
    EXPECT_EQ(m.eax(kNoArgs, {}), 0xDEADBEEFu);
    // With no grSstWinOpen yet, the width is the default 640.
    EXPECT_EQ(m.eax(kScreenWidth, {}), 640u);
}

// Trace: the first triangle waits in the batch; colour combine (3, 8, 0, 0, 0) equals the default,
// so nothing flushes; guAlphaSource 4 changes the alpha combine and flushes one Triangles event.
TEST(GlideDispatch, OnlyARealStateChangeFlushes) {
    GlideMachine m(names());
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kColorCombine, {3, 8, 0, 0, 0});  // the defaults: no change
    m.call(kAlphaSource, {4});                // guAlphaSource 3 and above: (3, 1, 0, 1) changes
    EXPECT_EQ(count(m.events(), Kind::Triangles), 1u);
    // The second and third triangles share one batch, because the repeated alpha row and the cull
    // mode leave the drawing state as it was; the constant colour change then flushes all 6
    // vertices.
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kAlphaSource, {3});  // the same row again
    m.call(kCullMode, {1});     // culling applies to arriving triangles: no flush
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kConstantColor, {0x12345678});
    const auto events = m.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].vertices.size(), 6u);
    EXPECT_EQ(events[1].state.alpha_combine, (CombineFields{3, 1, 0, 1, 0}));
    EXPECT_EQ(m.state().state.constant_color, 0x12345678u);
}

// grGlideGetState writes exactly the 264 bytes of RenderState, so byte 264 keeps the 0x77 fill.
TEST(GlideDispatch, GetAndSetStateRestoreEveryByte) {
    GlideMachine m(names());
    std::array<uint8_t, 280> saved{}, after{};
    saved.fill(0x77);
    m.call(kGetState, {ptr(saved.data())});
    EXPECT_EQ(saved[264], 0x77);
    RenderState defaults;
    EXPECT_EQ(std::memcmp(saved.data(), &defaults, 264), 0);
    // Changing the spare byte shows that grGlideSetState copies every byte back, including ones no
    // handler reads.
    saved[199] = 0x5A;  // the spare byte
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    m.call(kColorCombine, {1, 0, 1, 0, 0});
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    // The triangle was drawn under colour combine (1, 0, 1, 0, 0), so SetState has to flush it
    // before the old state returns; otherwise it would be drawn under the restored defaults.
    m.call(kSetState, {ptr(saved.data())});
    const auto events = m.events();
    ASSERT_EQ(events.size(), 1u);  // drawn under the changed state first
    EXPECT_EQ(events[0].state.color_combine, (CombineFields{1, 0, 1, 0, 0}));
    m.call(kGetState, {ptr(after.data())});
    EXPECT_EQ(std::memcmp(after.data(), saved.data(), 264), 0);
    EXPECT_EQ(m.state().state.spare, 0x5A);
}

// The 64-bit count 2^32 + 5 is written as its low 32 bits, 5, to both outputs.
TEST(GlideDispatch, TriStatsReportTheLow32Bits) {
    GlideMachine m(names());
    m.state().triangles = (uint64_t{1} << 32) + 5;
    uint32_t processed = 0, drawn = 0;
    m.call(kTriStats, {ptr(&processed), ptr(&drawn)});
    EXPECT_EQ(processed, 5u);
    EXPECT_EQ(drawn, 5u);
}

// A polygon of n vertices becomes the fan (0, i, i+1) for i from 1 to n-2; below 3 vertices
// nothing is drawn.
TEST(GlideDispatch, PolygonVertexListDrawsAFan) {
    for (uint32_t n : {0u, 1u, 2u, 5u}) {
        GlideMachine m(names());
        std::vector<GameVertex> v;
        for (uint32_t i = 0; i < 5; ++i) v.push_back(game_vertex(10.0f * static_cast<float>(i), i % 2 ? 50.0f : 5.0f));
        m.call(kPolygonList, {n, ptr(v.data())});
        flush_batch(m.state());
        const auto events = m.events();
        if (n < 3) {
            EXPECT_TRUE(events.empty()) << n;
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const auto& got = events[0].vertices;
        ASSERT_EQ(got.size(), 9u);
        // For n = 5 the three triangles use vertices (0,1,2), (0,2,3), (0,3,4); with x = 10 *
        // index that is 0,10,20, 0,20,30, 0,30,40.
        const float xs[9] = {0, 10, 20, 0, 20, 30, 0, 30, 40};
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(got[i].x, xs[i]) << i;
    }
}

TEST(GlideDispatch, WinOpenSizesTheScreenAndReportsAFailedDisplay) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Info);
    GlideMachine m(names());
    // Resolution code 12 gives 1024x768 and the fifth argument, 1, becomes the origin; the call
    // answers 1 while the display opens.
    EXPECT_EQ(m.eax(kWinOpen, {0, 12, 0, 0, 1, 2, 1}), 1u);
    EXPECT_EQ(m.state().screen_width, 1024u);
    EXPECT_EQ(m.state().screen_height, 768u);
    EXPECT_EQ(m.state().state.origin, 1u);
    // Code 16 gives 640x480 here.
    EXPECT_EQ(m.eax(kWinOpen, {0, 16, 0, 0, 0, 2, 1}), 1u);
    EXPECT_EQ(m.state().screen_width, 640u);
    EXPECT_EQ(m.state().screen_height, 480u);
    // With the backend reporting an open error, grSstWinOpen answers 0 and the error is logged.
    m.record->open_error = "no device";
    EXPECT_EQ(m.eax(kWinOpen, {0, 7, 0, 0, 0, 2, 1}), 0u);
    log::close();
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("INFO  Glide: grSstWinOpen 1024x768, refresh 0, colour format 0, origin 1, 2 colour / 1 aux buffers\n"),
              std::string::npos);
    EXPECT_NE(text.str().find("ERROR cannot open the display: no device\n"), std::string::npos);
    const auto events = m.events();
    // Three opens, three events; the first carries the first call's size.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].a, 1024u);
    EXPECT_EQ(events[0].b, 768u);
}

// An unknown import answers 0 and warns on every call, not only the first: the second search
// starts after the first match.
TEST(GlideDispatch, UnknownNamesAnswerZeroWithAWarningEachTime) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Warn);
    GlideMachine m(names());
    EXPECT_EQ(m.eax(kUnknown, {0x12345678}), 0u);
    EXPECT_EQ(m.eax(kUnknown, {0x12345678}), 0u);
    log::close();
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string line = "WARN  glide GUENDIANSWAPWORDS not implemented\n";
    const auto first = text.str().find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.str().find(line, first + 1), std::string::npos);
}

// guFogTableIndexToW returns its float as ReturnFloat, with the bits both in the action's address
// and in EAX, and pops its 4 argument bytes.
TEST(GlideDispatch, FogIndexToWReturnsAFloatOnTheX87StackAndInEax) {
    GlideMachine m(names());
    hooks::HookRegs regs{};
    const auto action = m.call(kFogIndexToW, {63}, &regs);
    EXPECT_EQ(action.kind, hooks::HookAction::Kind::ReturnFloat);
    EXPECT_EQ(action.pop, 4);
    EXPECT_EQ(action.address, fbits(52428.8f));
    EXPECT_EQ(regs.eax, fbits(52428.8f));
}

// grFogTable flushes even when the table is the same, so each of the two triangles gets its own
// Triangles event.
TEST(GlideDispatch, FogTableAlwaysFlushes) {
    GlideMachine m(names());
    std::array<uint8_t, 64> table{};
    table[5] = 9;
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kFogTable, {ptr(table.data())});
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kFogTable, {ptr(table.data())});
    EXPECT_EQ(count(m.events(), Kind::Triangles), 2u);
    EXPECT_EQ(m.state().state.fog_table[5], 9);
}

// The download would run past 0xFFFFFFFF; the reported end must not wrap below the start, and
// texture memory from byte 0 to the last byte 0x3FFFFF is left untouched.
TEST(GlideDispatch, DownloadNearTheTopOfTheAddressSpaceDoesNotWrap) {
    GlideMachine m(names());
    std::vector<uint8_t> data(256 * 256 * 2, 0x5A);
    // LOD 0, aspect 3, RGB565: 128 KiB from 0xFFFFFFF0.
    m.call(kLevel, {0, 0xFFFFFFF0u, 0, 0, 3, 10, 3, ptr(data.data())});
    const auto events = m.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::InvalidateTextures);
    EXPECT_EQ(events[0].a, 0xFFFFFFF0u);
    EXPECT_GE(events[0].b, events[0].a);
    EXPECT_EQ(m.state().tmu.image[0], 0);
    EXPECT_EQ(m.state().tmu.image[0x3FFFFF], 0);
    // An ordinary download reports its range.
    m.call(kLevel, {0, 0x1000, 0, 0, 3, 10, 3, ptr(data.data())});
    // The 0x20000-byte (128 KiB) level at 0x1000 is reported as [0x1000, 0x21000).
    EXPECT_EQ(m.events().at(1).a, 0x1000u);
    EXPECT_EQ(m.events().at(1).b, 0x1000u + 0x20000u);
    EXPECT_EQ(m.state().tmu.image[0x1000], 0x5A);
}

// Only a palette that really changes flushes: the first download flushes the first triangle under
// palette hash 0; the identical second one does not, so the second triangle waits until
// grBufferClear flushes it with the new hash.
TEST(GlideDispatch, UnchangedPaletteDoesNotFlush) {
    GlideMachine m(names());
    std::array<uint32_t, 256> palette{};
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 3;
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kDownloadTable, {0, 2, ptr(palette.data())});
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kDownloadTable, {0, 2, ptr(palette.data())});
    m.call(kClear, {1, 2, 3});
    const auto events = m.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].palette_hash, 0u);
    EXPECT_NE(events[1].palette_hash, 0u);
    EXPECT_EQ(events[1].vertices.size(), 3u);
    EXPECT_EQ(events[2].kind, Kind::Clear);
    EXPECT_EQ(events[2].a, 1u);
    EXPECT_EQ(events[2].b, 2u);
    EXPECT_EQ(events[2].c, 3u);
    // The palette is kept as given: entry 2 is 2 * 3.
    EXPECT_EQ(m.state().tables.palette[2], 6u);
}

// With capture on and the view mark at record 0, the swap flushes, ends the frame with its
// argument, and moves the one captured batch into last_frame.
TEST(GlideDispatch, BufferSwapEndsTheFrame) {
    GlideMachine m(names());
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    auto& s = m.state();
    s.capture = 1;
    s.view_start_mark = 0;
    s.view3d_drawn = 1;
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    m.call(kBufferSwap, {2});
    const auto events = m.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::Triangles);
    EXPECT_EQ(events[1].kind, Kind::EndFrame);
    EXPECT_EQ(events[1].a, 2u);
    EXPECT_EQ(s.frame_counter, 1u);
    EXPECT_EQ(frame_counter(), std::optional<uint64_t>(1));
    EXPECT_EQ(s.capture, 0);
    EXPECT_TRUE(s.capture_list.empty());
    EXPECT_EQ(s.last_frame.size(), 1u);
    // {0, 1}: the view began at record 0 and the captured list held one record.
    EXPECT_EQ(s.last_view_range, (std::optional<std::pair<uint32_t, uint32_t>>{{0, 1}}));
    EXPECT_FALSE(s.view_start_mark);
    EXPECT_EQ(s.view3d_drawn, 0);
    // A swap with nothing captured empties last_frame and clears the view range.
    m.call(kBufferSwap, {0});
    EXPECT_FALSE(s.last_view_range);
    // The step and segment traces read the frame counter from the Machine.
    EXPECT_EQ(segments::glide_frame(*m.machine), std::optional<uint64_t>(2));
    runtime::Machine unbound;
    EXPECT_EQ(segments::glide_frame(unbound), std::nullopt);
    EXPECT_TRUE(s.last_frame.empty());
}

TEST(GlideDispatch, TraceEveryAndTraceFrames) {
    // A lone '+', a sign '-' and a trailing letter are rejected; UINT64_MAX parses, and one more
    // overflows to unset.
    const std::pair<std::optional<std::string>, std::optional<uint64_t>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},  {"+", std::nullopt},  {"-5", std::nullopt},
        {"10", 10},                   {"+7", 7},           {"0", 0},             {"1x", std::nullopt},
        {"18446744073709551615", UINT64_MAX},              {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_trace_every(text), value) << text.value_or("(unset)");

    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Info);
    GlideMachine m(names());
    auto& s = m.state();
    s.trace_every = 10;
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    // With a period of 10, frame 10 is traced but frames 0 and 15 are not; a period of 0 traces
    // nothing, even at frame 20.
    for (uint64_t frame : {0u, 10u, 15u}) {
        s.frame_counter = frame;
        m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    }
    s.trace_every = 0;
    s.frame_counter = 20;
    m.call(kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    log::close();
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find(fmt::format("INFO  [frame 10] _GRDRAWTRIANGLE@12({:#x}, {:#x}, {:#x}) <- \n", ptr(&a), ptr(&b),
                                   ptr(&c))),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO      tri (10.00,10.00 oow=0.500000 ooz=100 rgba=1,2,3,255 st=10.0,10.0) "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("[frame 0]"), std::string::npos);
    EXPECT_EQ(log.find("[frame 15]"), std::string::npos);
    EXPECT_EQ(log.find("[frame 20]"), std::string::npos);
}

// A Machine whose image is a host block linked at 0x10000, so that calls can come from the
// game's depth-tag site and its variables can be set.
struct ImageMachine : GlideMachine {
    // 0xE0000 bytes linked from 0x10000 reach up to link 0xF0000, which covers the depth-tag site
    // at 0xCC6F3, the variables at 0xAA5B0 to 0xAA6C4 and the object at 0x50000.
    std::vector<uint8_t> image = std::vector<uint8_t>(0xE0000, 0);
    ImageMachine() : GlideMachine(names()) {
        const uint32_t base = ptr(image.data());
        machine->image.link_map.push_back({1, 0x10000, base, static_cast<uint32_t>(image.size()), 1});
        machine->image.base = base;
        machine->image.span = static_cast<uint32_t>(image.size());
    }
    // Turns a link address into a host address by its offset from 0x10000.
    uint32_t host(uint32_t link) { return ptr(image.data()) + link - 0x10000; }
    template <typename T>
    void put(uint32_t link, T value) {
        std::memcpy(&image[link - 0x10000], &value, sizeof value);
    }
    // A call of import `index` returning to link `caller`.
    void call_from(uint32_t caller, uint32_t index, std::vector<uint32_t> args) {
        stack.assign(64, 0);
        // The return address sits at the top of the stack with the arguments after it; that return
        // address is what the dispatcher reads as the caller.
        stack[0] = host(caller);
        for (size_t k = 0; k < args.size(); ++k) stack[1 + k] = args[k];
        hooks::HookRegs regs{};
        regs.esp = ptr(stack.data()) - 8;
        hooks::HookAction action;
        dispatch(action, *machine, regs, index);
    }
};

TEST(GlideDispatch, TheDepthTagSiteSetsTheCallContext) {
    ImageMachine m;
    auto& s = m.state();
    const uint32_t object = 0x50000;
    // Mode 1 with 0xAA6B4 set and bit 0 of 0xAA5B0 clear makes the site drop reversed triangles.
    m.put<int32_t>(0xAA5C8, 1);              // depth-tag mode
    m.put<uint32_t>(0xAA6B4, 1);             // reversed triangles dropped ...
    m.put<uint8_t>(0xAA5B0, 0);              // ... unless bit 0 here is set
    m.put<uint32_t>(0xAA6C4, m.host(object));
    // 2.0 above 1.0 gives a facing sign of -1, so the triangle (a, c, b) counts as facing the
    // camera and (a, b, c) as reversed.
    m.put<float>(object + 0x4B0, 2.0f);      // greater than the next: facing -1
    m.put<float>(object + 0x4B4, 1.0f);
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    m.call_from(0xCC6F3, kDrawTriangle, {ptr(&a), ptr(&c), ptr(&b)});  // faces the camera
    m.call_from(0xCC6F3, kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});  // reversed: dropped
    EXPECT_EQ(s.reversed_dropped, 1u);
    EXPECT_EQ(s.caller, 0xCC6F3u);
    EXPECT_EQ(s.depth_tag_mode, 1);
    EXPECT_EQ(s.drop_reversed, 1);
    EXPECT_EQ(s.facing_sign, -1.0f);
    EXPECT_EQ(s.plane_depth, 0);
    // The triangle keeps its depth: it is drawn by the depth-tag site.
    flush_batch(s);
    // Triangles from the depth-tag site keep game_vertex's ooz of 100.
    EXPECT_EQ(m.events().at(0).vertices.at(0).ooz, 100.0f);

    // Bit 0 of 0xAA5B0 now stops the dropping, mode 2 sets plane_depth to 1 where mode 1 left 0,
    // and an object pointer outside the image gives facing 1.
    m.put<uint8_t>(0xAA5B0, 1);
    m.put<int32_t>(0xAA5C8, 2);
    m.put<uint32_t>(0xAA6C4, 0x10);  // outside the image: facing 1
    m.call_from(0xCC6F3, kCullMode, {0});
    EXPECT_EQ(s.drop_reversed, 0);
    EXPECT_EQ(s.plane_depth, 1);
    EXPECT_EQ(s.facing_sign, 1.0f);

    // With the display's depth buffer off, the site neither drops nor gives a facing sign.
    set_depth_buffer_setting(false);
    m.call_from(0xCC6F3, kCullMode, {0});
    EXPECT_EQ(s.facing_sign, 0.0f);
    EXPECT_EQ(s.drop_reversed, 0);
    set_depth_buffer_setting(true);

    // Mode -1 gives no depth tagging even from the site.
    m.put<int32_t>(0xAA5C8, -1);  // -1: like any other site
    m.call_from(0xCC6F3, kCullMode, {0});
    EXPECT_EQ(s.depth_tag_mode, -1);
    m.put<int32_t>(0xAA5C8, 1);
    // 0xCC6F0 is not the site, so the context stays clear although the variables are set.
    m.call_from(0xCC6F0, kCullMode, {0});
    EXPECT_EQ(s.caller, 0xCC6F0u);
    EXPECT_EQ(s.depth_tag_mode, -1);
    EXPECT_EQ(s.facing_sign, 0.0f);
}

TEST(GlideDispatch, BackgroundTrianglesMarkTheViewDrawn) {
    ImageMachine m;
    const auto a = game_vertex(10, 10), b = game_vertex(50, 10), c = game_vertex(30, 40);
    // A triangle from 0xCBA25 leaves view3d_drawn alone; one from 0xCBB8B sets it.
    m.call_from(0xCBA25, kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    EXPECT_EQ(m.state().view3d_drawn, 0);
    m.call_from(0xCBB8B, kDrawTriangle, {ptr(&a), ptr(&b), ptr(&c)});
    EXPECT_EQ(m.state().view3d_drawn, 1);
}

TEST(GlideDispatch, TheSettingsOverlayHoldsTheGameAfterTheSwap) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Info);
    GlideMachine m(names());
    // Three held presents give four pause calls, because the answer that ends the hold is a call
    // too; the next swap makes a single call, and "paused" is logged only once, with "resumed"
    // after it.
    m.record->paused_presents = 3;
    m.call(kBufferSwap, {1});
    EXPECT_EQ(m.record->pause_calls, 4u);  // three presents while held, then the answer that ends it
    EXPECT_FALSE(events::paused.load());
    m.call(kBufferSwap, {1});
    EXPECT_EQ(m.record->pause_calls, 5u);
    log::close();
    std::ifstream in(dir / "runtime.log");
    std::stringstream text;
    text << in.rdbuf();
    const auto held = text.str().find("INFO  game paused (settings)\n");
    ASSERT_NE(held, std::string::npos);
    EXPECT_NE(text.str().find("INFO  game resumed\n", held), std::string::npos);
    EXPECT_EQ(text.str().find("INFO  game paused (settings)\n", held + 1), std::string::npos);
}

// While the settings overlay holds the game, the Machine's sound output is paused too.
TEST(GlideDispatch, TheSoundPausesWhileTheGameIsHeld) {
    // Two held presents give three calls: the first one starts the hold and still sees the sound
    // playing, and the two after it see it paused. It plays again once the hold ends.
    GlideMachine m(names());
    const auto mixer = audio::new_mixer();
    m.machine->cd_audio.audio = mixer;
    std::vector<bool> paused_seen;
    m.record->paused_presents = 2;
    m.record->on_pause_call = [&] { paused_seen.push_back(audio::is_paused(mixer)); };
    m.call(kBufferSwap, {1});
    // The first answer starts the hold; the sound is paused for the presents after it.
    EXPECT_EQ(paused_seen, (std::vector<bool>{false, true, true}));
    EXPECT_FALSE(audio::is_paused(mixer));
    EXPECT_FALSE(events::paused.load());
}

TEST(GlideDispatch, ConstantColor4PacksClampedBytes) {
    // Each channel is clamped to 0..255 and truncated, with the first argument in the top byte:
    // 300 becomes 0xFF, -5 becomes 0, 17.9 becomes 0x11, and NaN becomes 0.
    EXPECT_EQ(pack_color4(255.0f, 300.0f, -5.0f, 17.9f), 0xFFFF0011u);
    EXPECT_EQ(pack_color4(std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f, 3.0f), 0x00010203u);
}

TEST(GlideRenderState, LayoutAndDefaults) {
    RenderState s;
    // 264 bytes are 66 words; the default combine rows and the clip and buffer words sit at the
    // fixed offsets grGlideGetState copies.
    EXPECT_EQ(sizeof s, 264u);
    uint32_t words[66];
    std::memcpy(words, &s, 264);
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[1], 8u);
    EXPECT_EQ(words[5 + 3], 2u);    // alpha combine other
    EXPECT_EQ(words[20], 0xFFFFFFFFu);  // constant colour
    EXPECT_EQ(words[25], 640u);     // clip x1
    EXPECT_EQ(words[35], 7u);       // alpha-test function
    EXPECT_EQ(words[41], 1u);       // render buffer
    // The out-of-range row 99 gives the same fields as row 4.
    EXPECT_EQ(combine_fields(4), combine_fields(99));
    EXPECT_EQ(combine_fields(13), (CombineFields{7, 3, 0, 2, 0}));
    EXPECT_EQ(tex_combine_function_fields(10), (TexCombineFields{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(tex_combine_function_fields(7), (TexCombineFields{1, 0, 1, 0, 0, 0}));
}

// A program with three Glide imports: stubs at 0x10100 calling the loader at 0x10400, their
// name pointers at 0x10200, and routines that call them as the game does.
constexpr uint32_t kStubs = 0x10100, kNames = 0x10200, kLoader = 0x10400;
// Each stub is a 5-byte E8 call whose rel32 is counted from the end of the instruction, as rel
// computes it. For stub 1 at 0x10105 that is 0x10400 - 0x1010A = 0x2F6, the "e8 f6 02 00 00" bind
// expects; spoiling adds 1 to get f7.
runtime::testing::Program import_program(bool spoil_second_stub) {
    runtime::testing::Program p;
    const char* names[3] = {"_GRSSTSCREENWIDTH@0", "_GRTEXCALCMEMREQUIRED@16", "_GUFOGTABLEINDEXTOW@4"};
    auto rel = [](uint32_t from_end, uint32_t to) { return static_cast<uint32_t>(to - from_end); };
    auto put32 = [&](uint32_t link, uint32_t v) {
        p.put(link, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)});
    };
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t stub = kStubs + 5 * i;
        p.put(stub, {0xE8});
        put32(stub + 1, rel(stub + 5, kLoader) + (spoil_second_stub && i == 1 ? 1 : 0));
        // The names sit at 0x10300 + 0x20 * i; their pointers at 0x10200 + 4 * i get fixups so
        // that they are relocated with the image.
        const uint32_t text = 0x10300 + 0x20 * i;
        std::memcpy(&p.code[text - runtime::testing::kCodeLink], names[i], std::strlen(names[i]) + 1);
        put32(kNames + 4 * i, text);
        p.fixup(kNames + 4 * i, text);
    }
    // 0x10500: call stub 0; ret
    p.put(0x10500, {0xE8});
    put32(0x10501, rel(0x10505, kStubs));
    p.put(0x10505, {0xC3});
    // 0x10520: grTexCalcMemRequired(8, 0, 3, 8); ret
    p.put(0x10520, {0x6A, 0x08, 0x6A, 0x03, 0x6A, 0x00, 0x6A, 0x08, 0xE8});
    put32(0x10529, rel(0x1052D, kStubs + 5));
    p.put(0x1052D, {0xC3});
    // 0x10540: guFogTableIndexToW(4); sub esp,4; fstp dword [esp]; pop eax; ret
    p.put(0x10540, {0x6A, 0x04, 0xE8});
    put32(0x10543, rel(0x10547, kStubs + 10));
    // After the call, fstp stores ST0 onto the stack and pop loads it into EAX, so the routine's
    // EAX carries the float's bits.
    p.put(0x10547, {0x83, 0xEC, 0x04, 0xD9, 0x1C, 0x24, 0x58, 0xC3});
    return p;
}

TEST(GlideBind, BoundStubsReachTheDispatcherFromGameCode) {
    runtime::testing::LoadedMachine m(import_program(false));
    auto record = std::make_shared<BackendRecord>();
    m.machine->backend = std::make_shared<RecordingBackend>(record);
    // bind moves the Machine's backend into the Glide state and puts one "glide import" hook on
    // each stub, with the import index as its context.
    ASSERT_TRUE(bind(*m.machine, kStubs, kNames, 3, kLoader).has_value());
    ASSERT_TRUE(m.machine->glide);
    EXPECT_FALSE(m.machine->backend);  // taken into the Glide state
    const auto& imports = m.machine->glide->imports;
    ASSERT_EQ(imports.size(), 3u);
    EXPECT_EQ(imports[1].full_name, "_GRTEXCALCMEMREQUIRED@16");
    EXPECT_EQ(imports[1].arg_bytes, 16);
    EXPECT_EQ(m.machine->hooks.size(), 3u);
    EXPECT_EQ(m.machine->hooks[2].name, "glide import");
    EXPECT_EQ(m.machine->hooks[2].context, 2u);
    EXPECT_EQ(frame_counter(), std::optional<uint64_t>(0));

    // Each routine enters through its stub, so the hook takes over from game code: 640 is the
    // default width, and the float result comes back as 2.0f's bits.
    EXPECT_EQ(guest::call_regs(m.host(0x10500), 0, 0, 0, 0), 640u);
    EXPECT_EQ(guest::call_regs(m.host(0x10520), 0, 0, 0, 0), 174768u);  // and the 16 bytes popped
    EXPECT_EQ(guest::call_regs(m.host(0x10540), 0, 0, 0, 0), std::bit_cast<uint32_t>(2.0f));
    EXPECT_EQ(imports[1].calls, 1u);
    // The caller: the return address into the game, as a link address.
    EXPECT_EQ(m.machine->glide->caller, 0x10547u);
}

TEST(GlideBind, AStubThatDiffersStopsTheBinding) {
    runtime::testing::LoadedMachine m(import_program(true));
    // The first stub was already hooked when the second's bytes differed, so one hook stays and no
    // Glide state is made.
    const auto result = bind(*m.machine, kStubs, kNames, 3, kLoader);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "hook glide import at 0x10105: original bytes differ (expected e8 f6 02 00 00, found e8 f7 02 00 00)");
    EXPECT_EQ(m.machine->hooks.size(), 1u);
    EXPECT_FALSE(m.machine->glide);
}

// What drawing an in-between frame changes on the host (texture memory, the palette, the render
// state) is put back as it was kept, and the texture range is reported to the backend again.
TEST(GlideHostState, KeptStateIsPutBackWithItsTextures) {
    GlideMachine m(names());
    std::vector<uint8_t> texels(0x20000, 0x11);
    std::vector<uint32_t> palette(256, 0x00102030);
    m.call(kLevel, {0, 0x1000, 0, 0, 3, 10, 3, ptr(texels.data())});
    m.call(kDownloadTable, {0, 2, ptr(palette.data())});
    m.call(kConstantColor, {0x12345678});
    const uint64_t before = host_state_hash(m.state());
    const auto tables_before = m.state().tables.palette;

    // From here on each download first keeps the bytes it overwrites, and the palette and render
    // state are kept too.
    keep_host_state(m.state());
    std::fill(texels.begin(), texels.end(), uint8_t{0x22});
    std::fill(palette.begin(), palette.end(), 0x00405060u);
    m.call(kLevel, {0, 0x1000, 0, 0, 3, 10, 3, ptr(texels.data())});
    m.call(kDownloadTable, {0, 2, ptr(palette.data())});
    m.call(kConstantColor, {0x0});
    ASSERT_NE(host_state_hash(m.state()), before);
    m.clear_events();
    // With finish, the kept texture range is copied back and reported once as changed, [0x1000,
    // 0x21000); the hash then equals the one taken before keeping.
    restore_host_state(m.state(), true);
    EXPECT_EQ(host_state_hash(m.state()), before);
    EXPECT_EQ(m.state().tmu.image[0x1000], 0x11);
    EXPECT_EQ(m.state().tables.palette, tables_before);
    EXPECT_EQ(m.state().state.constant_color, 0x12345678u);
    const auto events = m.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::InvalidateTextures);
    EXPECT_EQ(events[0].a, 0x1000u);
    EXPECT_EQ(events[0].b, 0x1000u + 0x20000u);

    // Keeping ended: later downloads are the game's own and stay.
    m.call(kLevel, {0, 0x1000, 0, 0, 3, 10, 3, ptr(texels.data())});
    restore_host_state(m.state(), true);
    EXPECT_EQ(m.state().tmu.image[0x1000], 0x22);
}

// Only the bytes the re-run's downloads overwrite are kept (not the whole 4 MiB texture memory),
// and they come back right when downloads overlap, after each in-between frame as well as at the
// end of the step.
TEST(GlideHostState, OnlyTheOverwrittenTextureBytesAreKept) {
    // Two overlapping 0x20000-byte downloads keep 0x40000 bytes, the overlap counted twice.
    // Putting them back in reverse order writes the first-kept, original bytes last, so [0x1000,
    // 0x21000) ends at 0x11 and [0x21000, 0x31000) at 0.
    GlideMachine m(names());
    std::vector<uint8_t> game(0x20000, 0x11), first(0x20000, 0x22), second(0x20000, 0x33);
    m.call(kLevel, {0, 0x1000, 0, 0, 3, 10, 3, ptr(game.data())});  // [0x1000, 0x21000)
    const uint64_t before = host_state_hash(m.state());
    keep_host_state(m.state());
    EXPECT_EQ(kept_texture_bytes(m.state()), 0u);
    for (int frame = 0; frame < 2; ++frame) {
        m.call(kLevel, {0, 0x1000, 0, 0, 3, 10, 3, ptr(first.data())});
        m.call(kLevel, {0, 0x11000, 0, 0, 3, 10, 3, ptr(second.data())});  // overlaps the first
        EXPECT_EQ(kept_texture_bytes(m.state()), 0x40000u);
        // Without finish on the first pass the kept bytes are still emptied, and keeping goes on
        // for the next in-between frame.
        restore_host_state(m.state(), frame == 1);
        EXPECT_EQ(kept_texture_bytes(m.state()), 0u);
        EXPECT_EQ(host_state_hash(m.state()), before) << frame;
        EXPECT_EQ(m.state().tmu.image[0x1000], 0x11);
        EXPECT_EQ(m.state().tmu.image[0x20FFF], 0x11);
        EXPECT_EQ(m.state().tmu.image[0x21000], 0x00);
        EXPECT_EQ(m.state().tmu.image[0x30FFF], 0x00);
    }
}

}  // namespace
}  // namespace qv::glide
