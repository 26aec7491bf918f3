/*
 * Checks the statistics period against an in-memory sink: when a line is due, how it averages and
 * how it resets. Also checks that failed views are only counted, that the first-view line comes
 * once per scene, the camera line's cell arithmetic, the probe's distance cut-off and projection,
 * and the visibility line's shortened lists. The expected strings fix exact number formatting, so
 * any change to a format string must update them.
 */
#include "view_stats.hpp"

#include <gtest/gtest.h>

namespace qv::frame {
namespace {

// Each built view has 2 ms of build, 1 ms of submit and 0.5 ms of visibility. It holds pointers to
// the caller's vectors, which must outlive the figures.
ViewFigures figures(double start, const std::vector<uint8_t>& fades, const std::vector<uint8_t>& backing) {
    ViewFigures v;
    v.start = start;
    v.submit_start = start + 0.002;
    v.end = start + 0.003;
    v.draws = 10;
    v.triangles = 1000;
    v.visibility = 0.0005;
    v.fades = &fades;
    v.backing = &backing;
    v.beyond_base = 1;
    v.floating = 2;
    return v;
}

TEST(ViewStats, LineAfterFiveWholeSecondsOfPeriod) {
    sink::MemorySink log;
    ViewStats s;
    // Fades {0,255,128,1} give 3 drawn and 2 fading. Backing {0,4,8,2} gives 2 tested, since a
    // byte of 2 has neither the 4 nor the 8 bit.
    const std::vector<uint8_t> fades{0, 255, 128, 1}, backing{0, 4, 8, 2};
    int dynamics_asked = 0;
    auto dynamics = [&]() -> std::optional<std::string> {
        ++dynamics_asked;
        return "3 objects";
    };
    // Views over 4.9 s: nothing; the period is measured to each view's submit start.
    for (double t = 0; t < 4.85; t += 0.1) {
        add_view(s, figures(t, fades, backing));
        log_statistics(s, t, t + 0.002, dynamics, log);
    }
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(dynamics_asked, 0);
    // The failed view counts one error but no view, so the averages below divide by 50.
    ViewFigures failed;
    failed.ok = false;
    add_view(s, failed);
    add_view(s, figures(5.0, fades, backing));
    // 5.002 minus the period start of 0 truncates to 5, so the statistics line and then the
    // dynamics line are written.
    log_statistics(s, 5.0, 5.002, dynamics, log);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].second,
              "native renderer: 50 views in 5.0 s; per view: build 2.000 ms (visibility 0.500), submit 1.000 ms, "
              "10 draws, 1000 triangles, 3 statics drawn (2.0 fading, 1.0 beyond the base, 2.0 tested, 2.00 "
              "floating); 1 errors");
    EXPECT_EQ(log.lines[1].second, "native dynamics: 3 objects");
    EXPECT_EQ(s.views, 0u);
    EXPECT_EQ(s.errors, 0u);
    // The new period starts at the submit start of the view that closed the last one.
    EXPECT_EQ(s.period_start, 5.002);
}

TEST(ViewStats, FailedViewsAreOnlyCounted) {
    sink::MemorySink log;
    ViewStats s;
    ViewFigures failed;
    failed.ok = false;
    for (int i = 0; i < 100; ++i) {
        add_view(s, failed);
        // Without a successful view no line is written and nothing resets, even past ten seconds,
        // so the errors keep accumulating. The empty function means no dynamics.
        log_statistics(s, i * 0.1, i * 0.1, {}, log);
    }
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(s.views, 0u);
    EXPECT_EQ(s.errors, 100u);
}

TEST(ViewStats, FirstViewLineOncePerScene) {
    native::View view;
    view.eye = {1, 2, 3};
    view.viewport = {0, 0, 640, 480};
    view.projection.far = 9000;
    view.mirror = 1;
    native::GameCamera camera{{0, 512, 0}, {1, 2, 3}};
    const std::vector<uint8_t> fades{0, 3, 255};
    // A null request prints "none (objects only)", and fades {0,3,255} give 2 drawn of 3.
    FirstView first{1, &camera, &view, 680, nullptr, &fades};
    sink::MemorySink quiet(sink::Warn);
    bool logged = false;
    // A sink at Warn writes no INFO line, yet the flag still becomes true.
    log_first_view(logged, first, quiet);
    EXPECT_TRUE(logged);
    EXPECT_TRUE(quiet.lines.empty());

    sink::MemorySink log;
    logged = false;
    log_first_view(logged, first, log);
    // The second call finds the flag set and writes nothing.
    log_first_view(logged, first, log);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second,
              "native renderer: first view (slot 1, mirror): camera GameCamera { angles: [0.0, 512.0, 0.0], pos: "
              "[1.0, 2.0, 3.0] } -> eye [1.0, 2.0, 3.0], projection Projection { center: [0.0, 0.0], scale: [0.0, "
              "0.0], near: 128.0, far: 9000.0 }, viewport [0.0, 0.0, 640.0, 480.0], far distance 680, cells none "
              "(objects only); statics drawn 2 of 3");

    visibility::ViewRequest r;
    r.box_row = 10;
    r.box_rows = 3;
    r.box_col = 20;
    r.box_cols = 4;
    EXPECT_EQ(cells_text(&r), "no list in the box rows 10+3 cols 20+4");
    r.list = std::vector<uint32_t>{1, 2};
    EXPECT_EQ(cells_text(&r), "list of 2 in the box rows 10+3 cols 20+4");
}

TEST(ViewStats, CameraLine) {
    EXPECT_FALSE(camera_log_due(0, 0, false, 0));
    EXPECT_TRUE(camera_log_due(30, 0, false, 60));
    EXPECT_FALSE(camera_log_due(30, 0, false, 61));
    EXPECT_FALSE(camera_log_due(30, 1, false, 60));
    EXPECT_FALSE(camera_log_due(30, 0, true, 60));
    native::View v;
    v.eye = {8192.4, 5, -1048577};
    v.rotation = {1, 0, 0, 0, 1, 0, 0.25f, 0, 0.75f};
    // 8192.4 truncates to 8192, and (8192 + 1048576) >> 13 is 129. -1048577 + 1048576 is -1, which
    // stays -1 after the shift.
    EXPECT_EQ(camera_line(7, v), "native cam frame 7: eye [8192, 5, -1048577] cell (-1, 129) forward [0.25, 0.00, 0.75]");
}

TEST(ViewStats, ProbeSkipsStaticsBeyond30000) {
    native::View v;
    v.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    v.projection.center = {320, 240};
    v.projection.scale = {100, 100};
    std::vector<scene::StaticMeta> metas(3);
    // Static 0 sits exactly 30000 away and is kept, while static 1 at 30000.5 is skipped. Static 2
    // at (10, 0, -5) is sqrt(125) away, printed as 11, and lies behind the eye, so its screen is
    // None.
    metas[0].center = {0, 0, 30000};
    metas[0].cell_row = 4;
    metas[0].cell_col = 5;
    metas[0].radius = 12;
    metas[1].center = {0, 0, 30000.5};
    metas[2].center = {10, 0, -5};
    const auto lines = probe_lines(9, v, metas, {255, 255, 0});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "native probe frame 9: camera eye [0.0, 0.0, 0.0] rows [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], "
                        "[0.0, 0.0, 1.0]]");
    EXPECT_EQ(lines[1], "native probe frame 9: static 0 cell (4, 5) grounded 0 radius 12 dist 30000 view (0, 0, "
                        "30000) screen Some((320.0, 240.0)) fade 255");
    EXPECT_EQ(lines[2], "native probe frame 9: static 2 cell (0, 0) grounded 0 radius 0 dist 11 view (10, 0, -5) "
                        "screen None fade 0");
    // Only statics with a fade are probed.
    EXPECT_EQ(probe_lines(9, v, metas, {255}).size(), 2u);
}

TEST(ViewStats, VisibilityLine) {
    native::visibility::VisStats s;
    s.base = 5;
    s.cand = 4;
    s.extra = 1;
    s.accepted = 3;
    // 10.4 times 2 is 20.8 and prints as 21. Only six of the seven floating entries are listed
    // after the count of 7.
    for (uint32_t i = 0; i < 7; ++i) s.floating.emplace_back(i, 10.4f * i, 9, 12);
    s.fadeouts = {{3, 700.6f}, {8, 650.2f}};
    s.far_own = 1000.4f;
    s.far_all = 2000.6f;
    s.verdicts = {1, 2, 3, 4, 5};
    // nearest_fadeout is the smaller of 700.6 and 650.2, printed as 650.
    EXPECT_EQ(vis_line(3, 1, s, 6, true, false),
              "native vis: frame 3 slot 1 base 5 cand 4 tested 6 extra 1 accepted 3 floating 7 [0@0:9/12 1@10:9/12 "
              "2@21:9/12 3@31:9/12 4@42:9/12 5@52:9/12] fadeouts 2 [3@701 8@650] far 1000 2001 own true "
              "floating_accepted 0 verdicts [1, 2, 3, 4, 5] leaving 0 nearest_fadeout 650 cell_list false");
    // Default stats have no fadeouts, so the nearest distance stays infinite.
    EXPECT_NE(vis_line(0, 0, {}, 0, false, false).find("nearest_fadeout inf"), std::string::npos);
}

}  // namespace
}  // namespace qv::frame
