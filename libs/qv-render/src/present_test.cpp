/*
 * Checks the presentation layer's pure helpers with fixed inputs and worked expectations: view and
 * scene geometry, 2D placement, pixel conversion, frame-rate and present statistics, screenshot
 * and log settings, display modes and waiting times. No device or window is involved, so each
 * expectation follows from the numbers in the call alone. Geometry cases assume a game picture of
 * 640 x 480.
 */
#include "present.hpp"

#include <gtest/gtest.h>

namespace qv::d3d {
namespace {

using namespace std::chrono_literals;

// Extension is the number of game pixels added on each side to widen 640 x 480 to the aspect at
// height 480. For 16:9 that is 480 * 16 / 9 = 853.33 wide, so (853.33 - 640) / 2 = 106.67. For
// 21:9 (64:27) it is 248.89, and for 32:9 it is 533.33.
TEST(Present, ViewRectanglesAndExtensions) {
    struct Row {
        uint32_t pw, ph;
        uint8_t aspect;
        ViewRect view;
        float extension;
    };
    // Classic4x3 pillarboxes 1440 = 1080 * 4 / 3 at x 240. A tall 800 x 1000 window letterboxes
    // 800 x 600 at y 200 and adds no extension. A 0 x 0 window still yields a 1 x 1 view.
    const Row rows[] = {
        {1920, 1080, 0, {0, 0, 1920, 1080}, 106.666664f},   // Auto: the whole window, widened
        {1920, 1080, 4, {240, 0, 1440, 1080}, 0.0f},        // Classic4x3
        {800, 1000, 0, {0, 200, 800, 600}, 0.0f},           // Auto, a tall window
        {1920, 1080, 1, {0, 0, 1920, 1080}, 106.666664f},   // 16:9
        {1920, 1080, 2, {0, 135, 1920, 810}, 248.888885f},  // 21:9 (64:27)
        {2560, 1080, 3, {0, 180, 2560, 720}, 533.333313f},  // 32:9
        {640, 480, 0, {0, 0, 640, 480}, 0.0f},
        {0, 0, 0, {0, 0, 1, 1}, 0.0f},
    };
    for (const Row& r : rows) {
        const ViewRect v = view_rect(r.pw, r.ph, 640, 480, r.aspect);
        EXPECT_EQ(v, r.view) << r.pw << "x" << r.ph << " " << aspect_name(r.aspect);
        EXPECT_NEAR(widescreen_extension(v, 640, 480, r.aspect), r.extension, 1e-3f) << aspect_name(r.aspect);
    }
}

// The flag is true whenever the scene size differs from the view at that scale. A given size
// overrides the scale and leaves the flag false.
TEST(Present, SceneSizesAtRenderScales) {
    const ViewRect view{0, 0, 1280, 960};
    EXPECT_EQ(scene_size(view, 50, std::nullopt), (SceneSize{{640, 480}, true}));
    EXPECT_EQ(scene_size(view, 100, std::nullopt), (SceneSize{{1280, 960}, false}));
    EXPECT_EQ(scene_size(view, 200, std::nullopt), (SceneSize{{2560, 1920}, true}));
    EXPECT_EQ(scene_size(view, 50, Size{320, 240}), (SceneSize{{320, 240}, false}));
    // At 200 %, 10000 x 5000 would be 20000 x 10000. It is limited to 16384 wide, and the height
    // shrinks in the same ratio to 8192.
    EXPECT_EQ(scene_size({0, 0, 10000, 5000}, 200, std::nullopt), (SceneSize{{16384, 8192}, true}));
}

// A 1920-pixel view covers 640 + 2 * 106.67 = 853.33 game pixels, 2.25 target pixels each. The
// left band ends at 106.67 * 2.25 = 240, and the right band starts at 1920 - 240 = 1680. A tiny or
// zero extension gives no bands.
TEST(Present, SideBandsOfTheWidenedView) {
    EXPECT_EQ(side_bands(1920, 640, 106.666664f), (SideBands{240, 1680}));
    EXPECT_EQ(side_bands(960, 640, 106.666664f), (SideBands{120, 840}));
    EXPECT_FALSE(side_bands(1920, 640, 0.4f));
    EXPECT_FALSE(side_bands(1440, 640, 0.0f));
}

// Anchors -1, 1, 0 and 2 pin a part to the left edge, the right edge, the centred 4:3 area and the
// whole target. The centred 640 x 480 maps to x 240..1680, and a zero-width rectangle comes out
// empty.
TEST(Present, AnchoredPartsReachTheTargetsEdges) {
    const float e = 106.666664f;
    const Placement left = place_anchor(-1, 1920, 1080, 640, 480, e);
    const Placement right = place_anchor(1, 1920, 1080, 640, 480, e);
    const Placement centre = place_anchor(0, 1920, 1080, 640, 480, e);
    const Placement whole = place_anchor(2, 1920, 1080, 640, 480, e);
    EXPECT_EQ(place_rect(left, 0, 0, 100, 10, 1920, 1080).left, 0u);
    EXPECT_EQ(place_rect(right, 540, 0, 640, 10, 1920, 1080).right, 1920u);
    EXPECT_EQ(place_rect(centre, 0, 0, 640, 480, 1920, 1080), (PixelRect{240, 0, 1680, 1080}));
    EXPECT_EQ(place_rect(whole, 0, 0, 640, 480, 1920, 1080), (PixelRect{0, 0, 1920, 1080}));
    EXPECT_TRUE(place_rect(centre, 0, 10, 0, 20, 1920, 1080).empty());
}

// Red lands in the low byte and alpha is always 0xFF. Each channel at full value expands to 0xFF.
TEST(Present, Rgb565ExpandsToEightBits) {
    EXPECT_EQ(rgb565_to_rgba(0xFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(rgb565_to_rgba(0x0000), 0xFF000000u);
    EXPECT_EQ(rgb565_to_rgba(0xF800), 0xFF0000FFu);
    EXPECT_EQ(rgb565_to_rgba(0x07E0), 0xFF00FF00u);
    EXPECT_EQ(rgb565_to_rgba(0x001F), 0xFFFF0000u);
}

TEST(Present, LfbUploadKeepsATransparentRingInsideTheScreen) {
    // A 2x2 rectangle touching the bottom right corner of a 4x4 screen.
    const uint16_t px[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    const uint8_t mask[4] = {1, 1, 0, 1};
    // The upload grows the rectangle by one transparent texel where the screen allows. At the
    // bottom-right edge only the left and top ring fit, giving origin (1, 1) and size 3 x 3. The
    // masked-off pixel (mask 0, third entry) becomes texel 7 = 0.
    const LfbUpload u = lfb_upload(2, 2, 2, 2, px, mask, 4, 4, 4);
    EXPECT_EQ(u.x, 1u);
    EXPECT_EQ(u.y, 1u);
    EXPECT_EQ(u.width, 3u);
    EXPECT_EQ(u.height, 3u);
    const std::vector<uint32_t> want = {0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF};
    EXPECT_EQ(u.texels, want);
    const uint8_t none[4] = {};
    const LfbUpload blank = lfb_upload(0, 0, 2, 2, px, none, 4, 4, 4);
    for (uint32_t t : blank.texels) EXPECT_EQ(t, 0u);
}

// Thirty ticks 16 ms apart span only 464 ms, so no value is given yet. The tick at 500 ms closes
// 30 intervals in 0.5 s: 60 per second.
TEST(Present, TheFrameRateCounterReadsZeroForHalfASecond) {
    FpsCounter c;
    const auto t0 = FpsCounter::Clock::time_point{};
    for (int i = 0; i < 30; ++i) c.tick(t0 + i * 16ms);
    EXPECT_EQ(c.value(), 0.0f);
    c.tick(t0 + 500ms);
    EXPECT_NEAR(c.value(), 60.0f, 0.01f);
}

// The default is every 60th frame from 0 with no upper bound, so frame 61 is not due while frames
// 0 and 120 are.
TEST(Present, ShotSettings) {
    auto s = parse_shot_settings("shots");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (ShotSettings{"shots", 60, 0, UINT64_MAX, {}}));
    EXPECT_TRUE(shot_due(*s, 0));
    EXPECT_TRUE(shot_due(*s, 120));
    EXPECT_FALSE(shot_due(*s, 61));

    // A frame list after "@" takes only the listed frames and ignores the step; frame 120 is not
    // due. Spaces around numbers are accepted, and reading stops at the first entry that is not a
    // number, so 300 is dropped.
    s = parse_shot_settings("shots,@100+ 200 +word+300");
    EXPECT_EQ(s->frames, (std::vector<uint64_t>{100, 200}));
    EXPECT_TRUE(shot_due(*s, 200));
    EXPECT_FALSE(shot_due(*s, 300));
    EXPECT_FALSE(shot_due(*s, 120));

    // Step 0 makes every frame from first to last, inclusive at both ends, due.
    s = parse_shot_settings("shots,0,10,20");
    EXPECT_EQ(s->step, 0u);
    for (uint64_t g = 0; g < 30; ++g) EXPECT_EQ(shot_due(*s, g), g >= 10 && g <= 20) << g;

    // An empty, unsigned-only, non-numeric or overflowing step keeps the default 60. None of
    // frames 10..20 is then due.
    for (const char* text : {"shots,,10,20", "shots,x,10,20", "shots,+,10,20", "shots,-,10,20",
                             "shots,99999999999999999999,10,20"}) {
        s = parse_shot_settings(text);
        EXPECT_EQ(s->step, 60u) << text;
        for (uint64_t g = 10; g <= 20; ++g) EXPECT_FALSE(shot_due(*s, g)) << text;
    }
    // A leading "+" is accepted. Unreadable first and last fall back to 0 and UINT64_MAX.
    s = parse_shot_settings("shots,+5,x,y");
    EXPECT_EQ(s->step, 5u);
    EXPECT_EQ(s->first, 0u);
    EXPECT_EQ(s->last, UINT64_MAX);
    EXPECT_EQ(shot_name(3, 1200), "shot000003_g1200.png");
    EXPECT_EQ(frame_dump_name(1234567), "frame1234567.png");
    // A frame is dumped when its number is a multiple of the interval. Interval 0 dumps every
    // frame.
    EXPECT_TRUE(frame_dump_due(120, 60));
    EXPECT_FALSE(frame_dump_due(121, 60));
    EXPECT_TRUE(frame_dump_due(121, 0));
}

// Only unsigned decimal numbers that fit in 32 bits count. Negative, wordy and 4294967296 give 0.
TEST(Present, PresentLogCount) {
    EXPECT_EQ(parse_count("10"), 10u);
    EXPECT_EQ(parse_count("+7"), 7u);
    EXPECT_EQ(parse_count("-7"), 0u);
    EXPECT_EQ(parse_count("ten"), 0u);
    EXPECT_EQ(parse_count("4294967296"), 0u);
}

// Totals are indexed [kind][blended][back], and the opaque and blended figures include their back
// triangles (100 + 20 = 120). Once anything is counted, every kind gets a line.
TEST(Present, PerKindStatisticsLines) {
    KindTotals c{};
    EXPECT_TRUE(kind_stats_lines(c).empty());  // nothing counted: nothing told
    c[0][0][0] = 100;  // scenery opaque front
    c[0][0][1] = 20;   // scenery opaque back
    c[3][1][0] = 7;    // shadow blended front
    c[5][1][1] = 2;    // marks blended back
    const std::vector<std::string> want = {
        "  3D triangles of scenery: opaque 120 (back 20), blended 0 (back 0)",
        "  3D triangles of car: opaque 0 (back 0), blended 0 (back 0)",
        "  3D triangles of wheel: opaque 0 (back 0), blended 0 (back 0)",
        "  3D triangles of shadow: opaque 0 (back 0), blended 7 (back 0)",
        "  3D triangles of smoke: opaque 0 (back 0), blended 0 (back 0)",
        "  3D triangles of marks: opaque 0 (back 0), blended 2 (back 2)",
    };
    EXPECT_EQ(kind_stats_lines(c), want);
}

// Only an absent variable or exactly "0" turns the debug layer off; empty text and " 0" turn it
// on.
TEST(Present, DebugLayerSwitchAndMessages) {
    EXPECT_FALSE(wants_debug_layer(nullptr));
    EXPECT_FALSE(wants_debug_layer("0"));
    EXPECT_TRUE(wants_debug_layer("1"));
    EXPECT_TRUE(wants_debug_layer(""));
    EXPECT_TRUE(wants_debug_layer(" 0"));
    // Trailing NULs of the message are dropped. The first argument yields a line up to 200 and
    // none from 201.
    EXPECT_EQ(debug_message_line(1, 2, 344, std::string_view("state mismatch\0", 15)),
              "d3d debug (severity 2, id 344): state mismatch");
    EXPECT_TRUE(debug_message_line(200, 0, 1, "x"));
    EXPECT_FALSE(debug_message_line(201, 0, 1, "x"));
}

TEST(Present, DisplayModesPackAndSort) {
    // Width sits above bit 40, height in bits 20..39 and refresh in the low 20 bits. No mode packs
    // to 0, and 0 unpacks to none.
    EXPECT_EQ(pack_display_mode(DisplayMode{1920, 1080, 144}), (uint64_t(1920) << 40) | (uint64_t(1080) << 20) | 144);
    EXPECT_EQ(pack_display_mode(std::nullopt), 0u);
    EXPECT_EQ(unpack_display_mode(pack_display_mode(DisplayMode{2560, 1440, 165})), (DisplayMode{2560, 1440, 165}));
    EXPECT_FALSE(unpack_display_mode(0));
    std::vector<DisplayMode> modes = {{1280, 720, 60}, {1920, 1080, 60}, {1920, 1080, 144}, {1280, 1024, 60},
                                      {1920, 1080, 60}, {1440, 900, 75}};
    // Modes are ordered by area, largest first (1280 x 1024 before 1440 x 900), then by higher
    // refresh, with duplicates removed.
    sort_display_modes(modes);
    const std::vector<DisplayMode> want = {{1920, 1080, 144}, {1920, 1080, 60}, {1280, 1024, 60}, {1440, 900, 75},
                                           {1280, 720, 60}};
    EXPECT_EQ(modes, want);
}

// Waits are capped at 1000 ms and truncated to whole milliseconds. Occluded sleeps are capped at
// 20 ms.
TEST(Present, WaitingForTheDisplay) {
    EXPECT_EQ(wait_milliseconds(5s), 1000u);
    EXPECT_EQ(wait_milliseconds(16ms + 900us), 16u);
    EXPECT_EQ(occluded_sleep(std::chrono::nanoseconds(16'666'667)), std::chrono::nanoseconds(16'666'667));
    EXPECT_EQ(occluded_sleep(50ms), 20ms);
    const auto now = std::chrono::steady_clock::time_point{} + 1000ms;
    EXPECT_TRUE(refresh_within(now, std::nullopt, 16ms, 16ms));
    EXPECT_FALSE(refresh_within(now, std::nullopt, 16ms, 15ms));
    // Last present 40 ms ago at 16 ms periods: the next refresh is 8 ms away.
    EXPECT_TRUE(refresh_within(now, now - 40ms, 16ms, 8ms));
    // With no earlier present, the next refresh counts as one period away. After 40 ms at 16 ms
    // periods, refreshes fall at 48 ms, 8 ms ahead.
    EXPECT_FALSE(refresh_within(now, now - 40ms, 16ms, 7ms));
}

// Repeats, 16-bit, interlaced and 1 Hz settings are dropped, and the rest are sorted as
// sort_display_modes does.
TEST(Present, UsableDisplayModesAre32BitProgressiveLargestFirst) {
    const DisplaySetting settings[] = {
        {1920, 1080, 60, 32, false},  {1920, 1080, 144, 32, false}, {1920, 1080, 60, 32, false},  // a repeat
        {1920, 1080, 120, 16, false},                                                            // 16-bit
        {1920, 1080, 50, 32, true},                                                              // interlaced
        {1280, 720, 1, 32, false},                                                               // 1 Hz
        {1280, 720, 60, 32, false},   {2560, 1440, 59, 32, false},
    };
    const std::vector<DisplayMode> want = {{2560, 1440, 59}, {1920, 1080, 144}, {1920, 1080, 60}, {1280, 720, 60}};
    EXPECT_EQ(usable_display_modes(settings), want);
    EXPECT_TRUE(usable_display_modes({}).empty());
}

// Frame sizes are subtracted from the work area (1920 - 16, 1040 - 39), and each side stays at
// least 1.
TEST(Present, LargestClientSizeFitsTheWorkArea) {
    EXPECT_EQ(largest_client_size(1920, 1040, 16, 39), (Size{1904, 1001}));
    EXPECT_EQ(largest_client_size(10, 10, 16, 39), (Size{1, 1}));  // each side at least 1
    EXPECT_EQ(largest_client_size(-5, 0, 0, 0), (Size{1, 1}));
}

// The requested mode is tried first and the desktop's second, each carrying the line to log if it
// is refused. Without a request only the desktop's is tried.
TEST(Present, ExclusiveRequestsAndTheirMisses) {
    const auto both = exclusive_requests(DisplayMode{1600, 900, 75}, DisplayMode{1920, 1080, 60});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].mode, (DisplayMode{1600, 900, 75}));
    EXPECT_EQ(both[0].miss, "display: the display offers no 1600x900 at 75 Hz: using the desktop's mode");
    EXPECT_EQ(both[1].mode, (DisplayMode{1920, 1080, 60}));
    EXPECT_EQ(both[1].miss, "display: no exclusive mode matches the desktop (1920x1080 at 60 Hz)");
    EXPECT_EQ(exclusive_requests(std::nullopt, DisplayMode{1920, 1080, 60}).size(), 1u);
    EXPECT_TRUE(exclusive_requests(std::nullopt, std::nullopt).empty());
    // Refresh is numerator over denominator with two decimals: 144000 / 1001 = 143.86.
    EXPECT_EQ(exclusive_mode_text(1920, 1080, 144000, 1001), "1920x1080 at 143.86 Hz");
    EXPECT_EQ(exclusive_mode_text(640, 480, 60, 0), "640x480 at 60.00 Hz");  // denominator taken as at least 1
}

// Flags are vsync, foreground and exclusive, as the logged lines show.
TEST(Present, StatisticsCloseAWindowAfter500PresentsOr2Seconds) {
    using Clock = PresentStats::Clock;
    const Clock::time_point t0{};
    PresentStats stats;
    const PresentStats::Flags flags{true, true, false};
    // 499 presents 1 ms apart, one gap of 10 ms, then the 500th closes the window.
    std::optional<std::string> line;
    Clock::time_point t = t0;
    for (int i = 0; i < 499; ++i) {
        EXPECT_FALSE(stats.record(t, flags)) << i;
        // The 10 ms gap makes the 499 steps sum to 498 + 10 = 508 ms, so 500 presents over 0.508 s
        // give 984.3 per second. The window closes at the 500th present.
        t += i == 100 ? 10ms : 1ms;
    }
    line = stats.record(t, flags);
    ASSERT_TRUE(line);
    // 500 presents over 0.508 s.
    EXPECT_EQ(*line, "presents: 984.3 per second, longest gap 10.0 ms (vsync true, foreground true, exclusive false, "
                     "t 0.5 s)");
    // The next window starts at that present with count 0: two presents 2 s apart close it.
    EXPECT_FALSE(stats.record(t + 1500ms, flags));
    // This present is 2 s after the window's start, which closes it: 2 presents over 2 s, longest
    // gap 1500 ms, and t 0.508 + 2 = 2.5 s.
    line = stats.record(t + 2000ms, {false, false, true});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "presents: 1.0 per second, longest gap 1500.0 ms (vsync false, foreground false, exclusive true, "
                     "t 2.5 s)");
}

// PresentLog(n) logs presents numbered 2000 to 2000 + n - 1, counting from 0. The first present
// has no predecessor, and n = 0 logs nothing.
TEST(Present, PresentLogTellsOnlyItsRange) {
    using Clock = PresentLog::Clock;
    PresentLog log(10);
    Clock::time_point t{};
    std::vector<std::string> lines;
    for (int i = 0; i < 2100; ++i) {
        if (auto l = log.record(t, 1500us, "Ok")) lines.push_back(*l);
        t += 16ms;
    }
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "present 2000: 16.00 ms after the previous, Present() took 1.50 ms, hr Ok");
    EXPECT_EQ(lines.back().substr(0, 13), "present 2009:");
    PresentLog first(1);
    EXPECT_FALSE(first.record(t, 0ns, "Ok"));  // index 0: not in the range, 0 ms after nothing
    PresentLog off(0);
    for (int i = 0; i < 2100; ++i) EXPECT_FALSE(off.record(t, 0ns, "Ok"));
}

// Waits and presents are reported from 250 ms.
TEST(Present, SlowWaitsPresentsAndFailuresAreLogged) {
    EXPECT_FALSE(slow_wait_line(249ms));
    EXPECT_EQ(slow_wait_line(250ms), "display: waited 250 ms for the display to take a frame");
    EXPECT_FALSE(slow_present_line(249999us, "Ok", false));
    EXPECT_EQ(slow_present_line(300ms, "HRESULT 0x887a0001", true),
              "display: Present took 300 ms (HRESULT 0x887a0001, exclusive true)");
    std::vector<uint64_t> logged;
    // Failures are logged for the first five counts, then at every 500th.
    for (uint64_t before = 0; before < 1500; ++before)
        if (present_failure_logged(before)) logged.push_back(before);
    EXPECT_EQ(logged, (std::vector<uint64_t>{0, 1, 2, 3, 4, 500, 1000}));
}

}  // namespace
}  // namespace qv::d3d
