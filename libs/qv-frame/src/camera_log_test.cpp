/*
 * Tests the log's number formatting, the rows as a CSV reader sees them, and the rule that file
 * creation is tried only once. The middle test writes three rows covering a handled view, a reset
 * view and an in-between view without a grid. It then parses the file with Python's csv module and
 * compares every column by name, which also checks that the header and the rows split into the
 * same columns.
 */
#include "camera_log.hpp"

#include <gtest/gtest.h>

#include "camera_fixture.hpp"
#include "testing.hpp"

namespace qv::camera {
namespace {

using fixture::view_at;

TEST(CameraLog, PlainNumbersHaveNoExponent) {
    EXPECT_EQ(plain(1234.0), "1234");
    EXPECT_EQ(plain(56.5), "56.5");
    EXPECT_EQ(plain(-0.25), "-0.25");
    // Fixed notation prints 1e20 as all 21 digits rather than switching to an exponent.
    EXPECT_EQ(plain(1e20), "100000000000000000000");
    EXPECT_EQ(plain(250.75), "250.75");
}

TEST(CameraLog, RowsReadBackWithPythonsCsv) {
    // A missing python3 fails the test instead of skipping it.
    if (const auto missing = testing::missing_tool("python3")) FAIL() << *missing;
    testing::TempDir dir;
    CameraLog log(dir / "camera.tsv");
    auto s = fixture::corridor(-500.0f);
    CameraCollision col;
    col.grid = build_grid(s.scene, s.static_metas, 120.0f, false);

    // A handled view with a hit and a followed car; a reset view; an in-between view.
    const auto game = view_at({0, 300, -249.25});
    auto drawn = game;
    drawn.projection.near = 40.0f;
    // distance 400 does not pass hit 500, and hit 500 is not nearer than drawn 387.5, so both
    // inside columns are 0; near_depth 48 gives the slab column.
    PullResult r{.hit = 1, .hit_distance = 500, .near_hit = 1, .near_depth = 48, .distance = 400,
                 .target_pull = 24, .pull = 12.5, .drawn = 387.5, .min_distance = 60, .near = 40, .mode = 3,
                 .hit_static = 4};
    r.counters.visited = 17;
    const CameraStep step{.frame = 77, .camera = {0, 300, -249.25}};
    const CameraTarget car{.valid = 1, .position = {1200, 35.5, -40}};
    write_log_row(log, col, {&game, &drawn, 0.0000125, &r, &step, &car, 77, 0.0});
    PullResult reset{.mode = 2};
    const CameraTarget none;
    // This eye is 250.75 behind the back wall, which faces +z, so clearance reports the back side
    // and the row shows "250.75b".
    const auto behind = view_at({0, 300, -750.75});
    write_log_row(log, col, {&behind, &behind, 0.0, &reset, &step, &none, 77, 0.0});
    // An in-between step carries no frame, so this row takes current_frame 78 and alpha 0.25.
    // no_grid gives "-" clearances and zero crossings.
    const CameraStep between{.in_between = 1, .alpha = 0.25};
    CameraCollision no_grid;
    write_log_row(log, no_grid, {&game, &game, 0.0, &reset, &between, &none, 78, 0.0});

    // DictReader keys each field by its header name, so a row with a tab too many or too few would
    // misalign the printed pairs.
    testing::write_file(dir / "read.py",
                        std::string("import csv, sys\n"
                                    "rows = list(csv.DictReader(open(sys.argv[1], newline=''), delimiter='\\t'))\n"
                                    "for row in rows:\n"
                                    "    print('|'.join(k + '=' + row[k] for k in row))\n"));
    auto out = testing::run("python3 " + testing::shell_quote((dir / "read.py").string()) + " " +
                            testing::shell_quote((dir / "camera.tsv").string()));
    ASSERT_EQ(out.status, 0);
    std::vector<std::string> lines;
    // The final line feed sets `at` to the end, so no empty fourth line is added.
    for (size_t at = 0; at < out.output.size();) {
        const size_t end = out.output.find('\n', at);
        lines.push_back(out.output.substr(at, end - at));
        at = end == std::string::npos ? out.output.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "frame=77|extra=0|alpha=1.000|mode=3|distance=400.0|hit=500.0|hit_static=4|target_pull=24.0|"
              "pull=12.500|drawn=387.5|min_distance=60.0|near=40.000|slab=48.0|inside_game=0|inside_drawn=0|"
              "near_cross_game=0|near_cross_drawn=0|us=12.5|candidates=17|car=1200,35.5,-40|clear_game=250.75|"
              "clear_drawn=250.75");
    EXPECT_EQ(lines[1],
              "frame=77|extra=0|alpha=1.000|mode=2|distance=0.0|hit=-|hit_static=-|target_pull=0.0|pull=0.000|"
              "drawn=0.0|min_distance=0.0|near=128.000|slab=-|inside_game=0|inside_drawn=0|near_cross_game=0|"
              "near_cross_drawn=0|us=0.0|candidates=0|car=-|clear_game=250.75b|clear_drawn=250.75b");
    EXPECT_EQ(lines[2],
              "frame=78|extra=1|alpha=0.250|mode=2|distance=0.0|hit=-|hit_static=-|target_pull=0.0|pull=0.000|"
              "drawn=0.0|min_distance=0.0|near=128.000|slab=-|inside_game=0|inside_drawn=0|near_cross_game=0|"
              "near_cross_drawn=0|us=0.0|candidates=0|car=-|clear_game=-|clear_drawn=-");
    // The file must start with the header exactly once, written when the file was created.
    const auto bytes = testing::read_file(dir / "camera.tsv");
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 192), std::string(kLogHeader));
}

TEST(CameraLog, AFileThatCannotBeCreatedIsTriedOnce) {
    testing::TempDir dir;
    // fopen does not create the missing parent directory, so creation fails.
    CameraLog log(dir / "missing" / "camera.tsv");
    for (int i = 0; i < 5; ++i) log.write("row\n");
    EXPECT_EQ(log.create_attempts(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    CameraLog off(std::nullopt);
    off.write("row\n");
    // A log without a path returns before any attempt.
    EXPECT_EQ(off.create_attempts(), 0u);
}

}  // namespace
}  // namespace qv::camera
