// What the transforms check condenses per model part (TransformStats), its labels and
// statistics lines, the report file of compared vertices (comma-separated, one row per vertex)
// and the sine table check's lines. Text from game memory is quoted in the report file so that
// a comma, quote or line break can't break a row.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::transforms {

struct TransformStats {
    // Per eye-distance bucket (<1000, <4000, <16000, more): view max, rotations, truncations, grid.
    std::array<std::array<double, 4>, 4> buckets{};
    std::array<uint64_t, 4> bucket_vertices{};
    uint64_t parts = 0, verts = 0, visible = 0, on_screen = 0;
    uint64_t matrix = 0, view = 0, packed = 0;
    double float_max = 0, float_sum_sq = 0, rel = 0;
    double screen_max = 0, screen_sum_sq = 0;
    uint64_t in_cell = 0;
    double transform_max = 0, rounding_max = 0;
    double off_screen_max = 0;
    uint64_t behind = 0;
    double z_max = 0;
    uint64_t projection_overflows = 0;
    double glide_x_max = 0, glide_y_max = 0;
    uint64_t anim = 0, billboard = 0, overflow = 0;
};

// Sums the counts and sums of squares; the larger of each maximum (a NaN coming in is ignored).
void add_stats(TransformStats& into, const TransformStats& from);
// Feeds a maximum; NaN is ignored.
inline void feed_max(double& m, double v) {
    if (v > m) m = v;
}

// "mirror " for the mirror view, then the kind; "car" becomes "car part 0" or "car parts 1+".
std::string stats_label(bool mirror, std::string_view kind, uint32_t part);
// The statistics line of a record.
std::string format_stats(const TransformStats& s, std::string_view label);

// Number forms: scientific with two digits and a bare exponent (1.25e-3); the shortest decimal
// form without exponent (1.5, 0); fixed with N digits, NaN as "NaN".
std::string sci2(double v);
std::string shortest(double v);
std::string fixed(double v, int digits);
// A field of a comma- or tab-separated row: quoted (quotes doubled) when it holds the
// separator, a quote or a line break.
std::string quote_field(std::string_view text, char separator);
// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes);

// One compared vertex of the report file.
struct ReportRow {
    uint64_t frame = 0;
    bool mirror = false;
    std::string kind, scene;
    uint32_t model = 0, part = 0;
    std::string part_name;
    uint32_t vertex = 0;
    std::array<int16_t, 3> m{};
    std::array<int32_t, 3> e{}, r{};
    std::array<double, 3> f{};
    int32_t epx = INT32_MIN, epy = INT32_MIN;
    int16_t rpx = 0, rpy = 0;
    double fgridx = 0, fgridy = 0, glide_x = 0, glide_y = 0, fglide_x = 0, fglide_y = 0;
};
inline constexpr std::string_view kReportHeader =
    "frame,view,kind,scene,model,part,part_name,vertex,mx,my,mz,ex,ey,ez,rx,ry,rz,fx,fy,fz,epx,epy,rpx,rpy,fgridx,"
    "fgridy,glide_x,glide_y,fglide_x,fglide_y\n";
std::string format_row(const ReportRow& row);

// The report file: created (truncated), written through an 8192-byte buffer; errors ignored.
// Closing it (destruction, or assignment of another) writes the rows still buffered, before the
// buffer goes.
class ReportFile {
public:
    static std::expected<ReportFile, std::string> create(const std::filesystem::path& path);
    ReportFile(ReportFile&& other) noexcept;
    ReportFile& operator=(ReportFile&& other) noexcept;
    ~ReportFile();
    void write(std::string_view text);
    void flush();

private:
    ReportFile() = default;
    void close() noexcept;
    std::unique_ptr<char[]> buffer_;  // the stream's buffer: outlives the stream
    std::FILE* file_ = nullptr;
};

// The sine table check's log lines (the table's 2048 (sine, cosine) pairs).
std::vector<std::string> sine_table_lines(const std::vector<std::pair<int16_t, int16_t>>& table);

}  // namespace qv::transforms
