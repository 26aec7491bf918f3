// The camera log: a tab-separated file (QV_CAMERA_LOG) with one row per view the chase camera
// handled or reset, for studying the pull-in and the near plane frame by frame.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "chase.hpp"

namespace qv::camera {

inline constexpr std::string_view kLogHeader =
    "frame\textra\talpha\tmode\tdistance\thit\thit_static\ttarget_pull\tpull\tdrawn\tmin_distance\tnear\tslab\t"
    "inside_game\tinside_drawn\tnear_cross_game\tnear_cross_drawn\tus\tcandidates\tcar\tclear_game\tclear_drawn\n";
inline constexpr double kClearanceRadius = 1000.0;

// The shortest decimal that reads back as the same double, without exponent ("1234", "-0.25").
std::string plain(double v);
// "-" when nothing solid lies within 1000 units, else the distance, with "b" behind the wall.
std::string clearance_text(CameraGrid& grid, const Vec3& point);

// What one row is made of; the crossing flags and clearances come from the grid when present.
struct LogRow {
    const native::View* game = nullptr;      // the view as the game made it
    const native::View* adjusted = nullptr;  // the view as drawn
    double elapsed = 0.0;                    // seconds
    const PullResult* result = nullptr;
    const CameraStep* step = nullptr;
    const CameraTarget* target = nullptr;
    uint64_t current_frame = 0;  // the game frame counter (for in-between rows)
    double widescreen = 0.0;
};
// The row's 22 columns joined by tabs, with the line feed.
std::string format_row(CameraCollision& collision, const LogRow& row);

// The open file. Creation is tried once: a file that can't be created gives no rows and no
// message, and the next views don't try again.
class CameraLog {
public:
    explicit CameraLog(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
    ~CameraLog();
    CameraLog(const CameraLog&) = delete;
    CameraLog& operator=(const CameraLog&) = delete;
    bool enabled() const { return path_.has_value(); }
    // Writes one formatted row (the header first, at creation).
    void write(const std::string& row);
    uint32_t create_attempts() const { return attempts_; }

private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    std::FILE* file_ = nullptr;
    uint32_t attempts_ = 0;
};

// The process's log from QV_CAMERA_LOG (read once; unset or blank: a log that writes nothing).
CameraLog& process_log();

void write_log_row(CameraLog& log, CameraCollision& collision, const LogRow& row);

}  // namespace qv::camera
