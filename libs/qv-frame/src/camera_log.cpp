/*
 * Turns one chase-camera view into a tab-separated log row and appends rows to a file that is
 * opened on the first write. format_row reads the pull result, step and target through the
 * LogRow's pointers. When the collision has a grid, it also runs near_test and clearance on both
 * the game's view and the drawn view to fill the crossing and clearance columns. CameraLog::write
 * serializes writers with its mutex, tries to create the file once, and writes the header before
 * the first row. process_log holds the one process-wide log, and write_log_row skips formatting
 * when that log has no path.
 */
#include "camera_log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "near_plane.hpp"

namespace qv::camera {

// to_chars in fixed format with no precision gives the shortest digits that read back exactly; 400
// bytes holds the longest such form, which passes 300 characters near either end of the double
// range.
std::string plain(double v) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string clearance_text(CameraGrid& grid, const Vec3& point) {
    const auto c = clearance(grid, point, kClearanceRadius);
    // Side 2 means no triangle within kClearanceRadius; side 0 means the point is behind the
    // nearest triangle, so 250.75 behind a wall prints "250.75b".
    if (c.side == 2) return "-";
    return plain(c.distance) + (c.side == 0 ? "b" : "");
}

std::string format_row(CameraCollision& col, const LogRow& row) {
    const PullResult& r = *row.result;
    const CameraStep& step = *row.step;
    uint8_t cross_game = 0, cross_drawn = 0;
    std::string clear_game = "-", clear_drawn = "-";
    if (col.grid) {
        QueryCounters own;
        const double near = row.adjusted->projection.near;
        // The game view is checked for a triangle straddling depth 128 (slab to 129), the drawn
        // view for one straddling its own near plane (slab to near + 1); `own` keeps these queries
        // out of the row's counters.
        cross_game = near_test(*col.grid, row.game->eye, row.game->rotation, view_slopes(*row.game, row.widescreen),
                               129.0, 128.0, own)
                         .crossing;
        cross_drawn = near_test(*col.grid, row.adjusted->eye, row.adjusted->rotation,
                                view_slopes(*row.adjusted, row.widescreen), near + 1.0, near, own)
                          .crossing;
        clear_game = clearance_text(*col.grid, row.game->eye);
        clear_drawn = clearance_text(*col.grid, row.adjusted->eye);
    }
    const auto& t = *row.target;
    const std::string car =
        t.valid ? plain(t.position[0]) + "," + plain(t.position[1]) + "," + plain(t.position[2]) : "-";
    // Columns follow kLogHeader. In-between rows take the game's current frame and their alpha,
    // other rows alpha 1. inside_game is set when the wanted distance passes the hit, and
    // inside_drawn when the hit is nearer than the drawn distance. Elapsed seconds become
    // microseconds, so 0.0000125 prints 12.5.
    return fmt::format(
        "{}\t{}\t{:.3f}\t{}\t{:.1f}\t{}\t{}\t{:.1f}\t{:.3f}\t{:.1f}\t{:.1f}\t{:.3f}\t{}\t{}\t{}\t{}\t{}\t{:.1f}\t{}\t{}\t{}"
        "\t{}\n",
        step.in_between ? row.current_frame : step.frame, step.in_between ? 1 : 0,
        step.in_between ? step.alpha : 1.0, r.mode, r.distance,
        r.hit ? fmt::format("{:.1f}", r.hit_distance) : "-", r.hit ? fmt::format("{}", r.hit_static) : "-",
        r.target_pull, r.pull, r.drawn, r.min_distance, r.near,
        r.near_hit ? fmt::format("{:.1f}", r.near_depth) : "-", r.hit && r.distance > r.hit_distance ? 1 : 0,
        r.hit && r.hit_distance < r.drawn ? 1 : 0, cross_game, cross_drawn, row.elapsed * 1e6, r.counters.visited,
        car, clear_game, clear_drawn);
}

CameraLog::~CameraLog() {
    if (file_) std::fclose(file_);
}

void CameraLog::write(const std::string& row) {
    // The lock also guards file_ and attempts_, so concurrent views neither interleave rows nor
    // open the file twice.
    std::lock_guard lock(mutex_);
    if (!path_) return;
    if (!file_) {
        // A failed open leaves file_ null with attempts_ at 1, so every later write returns here
        // without retrying.
        if (attempts_ > 0) return;
        ++attempts_;
        file_ = std::fopen(path_->string().c_str(), "wb");
        if (!file_) return;
        // With no buffer, each fwrite reaches the file as soon as it is called.
        std::setvbuf(file_, nullptr, _IONBF, 0);
        std::fwrite(kLogHeader.data(), 1, kLogHeader.size(), file_);
    }
    std::fwrite(row.data(), 1, row.size(), file_);
}

CameraLog& process_log() {
    // The static is initialized once, on the first call; a value made only of whitespace counts as
    // unset.
    static CameraLog log([]() -> std::optional<std::filesystem::path> {
        const char* v = std::getenv("QV_CAMERA_LOG");
        if (!v) return std::nullopt;
        if (std::string_view(v).find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
        return std::filesystem::path(v);
    }());
    return log;
}

void write_log_row(CameraLog& log, CameraCollision& collision, const LogRow& row) {
    // Checking first avoids formatting the row and running its grid queries when no file is
    // configured.
    if (!log.enabled()) return;
    log.write(format_row(collision, row));
}

}  // namespace qv::camera
