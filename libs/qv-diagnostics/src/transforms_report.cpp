/*
 * Formats the results of the transforms check and checks the engine's sine table. Per-part
 * TransformStats records are merged with add_stats, then labelled and printed as one statistics
 * line each. Compared vertices become comma-separated rows in kReportHeader order, with text
 * fields quoted. ReportFile is obtained only through create and owns both a stdio stream and the
 * buffer behind it, releasing the buffer only after the stream is closed. sine_table_lines
 * compares the 2048 (sine, cosine) pairs with truncated 32768 sin/cos generators for several pi
 * values, in double and single precision.
 */
#include "transforms_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace qv::transforms {

// Counts and sums of squares are added, while every maximum and each bucket value goes through
// feed_max. The result therefore does not depend on the order in which records are merged.
void add_stats(TransformStats& into, const TransformStats& from) {
    for (size_t b = 0; b < 4; ++b) {
        for (size_t k = 0; k < 4; ++k) feed_max(into.buckets[b][k], from.buckets[b][k]);
        into.bucket_vertices[b] += from.bucket_vertices[b];
    }
    into.parts += from.parts;
    into.verts += from.verts;
    into.visible += from.visible;
    into.on_screen += from.on_screen;
    into.matrix += from.matrix;
    into.view += from.view;
    into.packed += from.packed;
    feed_max(into.float_max, from.float_max);
    into.float_sum_sq += from.float_sum_sq;
    feed_max(into.rel, from.rel);
    feed_max(into.screen_max, from.screen_max);
    into.screen_sum_sq += from.screen_sum_sq;
    into.in_cell += from.in_cell;
    feed_max(into.transform_max, from.transform_max);
    feed_max(into.rounding_max, from.rounding_max);
    feed_max(into.off_screen_max, from.off_screen_max);
    into.behind += from.behind;
    feed_max(into.z_max, from.z_max);
    into.projection_overflows += from.projection_overflows;
    feed_max(into.glide_x_max, from.glide_x_max);
    feed_max(into.glide_y_max, from.glide_y_max);
    into.anim += from.anim;
    into.billboard += from.billboard;
    into.overflow += from.overflow;
}

// The part number matters only for "car": (true, "car", 3) gives "mirror car parts 1+", and
// (false, "tree", 7) gives "tree".
std::string stats_label(bool mirror, std::string_view kind, uint32_t part) {
    std::string label = mirror ? "mirror " : "";
    if (kind == "car") {
        label += part == 0 ? "car part 0" : "car parts 1+";
    } else {
        label += kind;
    }
    return label;
}

// fmt writes "1.25e-03" for 0.00125, which becomes "1.25e-3". A '+' is dropped and leading
// exponent zeros are stripped, so "1.00e+00" becomes "1.00e0".
std::string sci2(double v) {
    std::string s = fmt::format("{:.2e}", v);
    const auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e);
    std::string_view exp(s.c_str() + e + 1);
    bool negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        negative = exp[0] == '-';
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

// to_chars with a format but no precision writes the shortest decimal that reads back as the same
// double, in fixed notation. The 400 bytes hold the longest such form, which runs past 300 digits
// for the largest and smallest magnitudes.
std::string shortest(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc{}) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

// NaN is spelled out here rather than left to fmt's lowercase "nan", so that the report columns
// show "NaN".
std::string fixed(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.{}f}", v, digits);
}

// With separator ',', `a,"b` becomes `"a,""b"`. Text containing none of the four trigger
// characters is returned unchanged and unquoted.
std::string quote_field(std::string_view text, char separator) {
    if (text.find_first_of(std::string{separator, '"', '\n', '\r'}) == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Each Latin-1 byte is its own code point. Bytes of 0x80 and above become two UTF-8 bytes: 0xE9
// gives 0xC3 0xA9, because c >> 6 is 2 or 3.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<uint8_t>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// `per` is the number of components behind each item, 3 for view-space axes and 2 for screen axes.
// With n of zero the result is 0 instead of a division by zero.
double rms(double sum_sq, uint64_t n, double per) {
    return n == 0 ? 0.0 : std::sqrt(sum_sq / (per * static_cast<double>(n)));
}

// Formats column k of all four distance buckets, nearest first, for example
// "0.50/1.25/3.00/12.00".
std::string bucket_values(const TransformStats& s, size_t k) {
    return fmt::format("{:.2f}/{:.2f}/{:.2f}/{:.2f}", s.buckets[0][k], s.buckets[1][k], s.buckets[2][k], s.buckets[3][k]);
}

}  // namespace

std::string format_stats(const TransformStats& s, std::string_view label) {
    // Gives the share of on-screen vertices in their cell as a percentage, so 3 of 4 prints as
    // 75.00. With nothing on screen the share is 0.
    const double in_cell = s.on_screen == 0 ? 0.0 : 100.0 * static_cast<double>(s.in_cell) / static_cast<double>(s.on_screen);
    std::string line = fmt::format(
        "{:20} parts {:5} verts {:6} visible {:6} on screen {:6} | replica diffs: matrix {} view {} packed {} | float "
        "view: max {:.2f} rms {:.2f} units, rel {} | on screen (grid px): all max {:.3f} rms {:.3f}, in cell {:.2f}%, "
        "transform max {:.3f}, engine rounding max {:.3f}; glide max x {:.3f} y {:.3f} | off screen max {:.2f} | behind "
        "diffs {} (|z| <= {:.2f}), projection overflows {} | anim {} billboard {} overflow {}",
        label, s.parts, s.verts, s.visible, s.on_screen, s.matrix, s.view, s.packed, s.float_max,
        rms(s.float_sum_sq, s.verts, 3.0), sci2(s.rel), s.screen_max, rms(s.screen_sum_sq, s.on_screen, 2.0), in_cell,
        s.transform_max, s.rounding_max, s.glide_x_max, s.glide_y_max, s.off_screen_max, s.behind, s.z_max,
        s.projection_overflows, s.anim, s.billboard, s.overflow);
    // Columns 0 to 3 of the buckets are view max, rotations, truncations and grid, matching the
    // order of the four bucket_values calls.
    line += fmt::format(
        " | by eye distance <1000 / <4000 / <16000 / more: vertices [{}, {}, {}, {}], view max {}, rotations {}, "
        "truncations {}, grid {}",
        s.bucket_vertices[0], s.bucket_vertices[1], s.bucket_vertices[2], s.bucket_vertices[3], bucket_values(s, 0),
        bucket_values(s, 1), bucket_values(s, 2), bucket_values(s, 3));
    return line;
}

// The 30 fields follow kReportHeader. The model is printed in hex with "0x". epx and epy print as
// plain integers, including their INT32_MIN default. Doubles go through fixed, so NaN appears as
// "NaN".
std::string format_row(const ReportRow& r) {
    return fmt::format("{},{},{},{},{:#x},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n",
                       r.frame, r.mirror ? "mirror" : "main", quote_field(r.kind, ','), quote_field(r.scene, ','),
                       r.model, r.part, quote_field(r.part_name, ','), r.vertex, r.m[0], r.m[1], r.m[2], r.e[0],
                       r.e[1], r.e[2], r.r[0], r.r[1], r.r[2], fixed(r.f[0], 4), fixed(r.f[1], 4), fixed(r.f[2], 4),
                       r.epx, r.epy, r.rpx, r.rpy, fixed(r.fgridx, 4), fixed(r.fgridy, 4), fixed(r.glide_x, 3),
                       fixed(r.glide_y, 3), fixed(r.fglide_x, 4), fixed(r.fglide_y, 4));
}

std::expected<ReportFile, std::string> ReportFile::create(const std::filesystem::path& path) {
    // errno is cleared first so that a failure which sets no errno reports EIO's message and not a
    // stale one. Mode "wb" truncates an existing file.
    errno = 0;
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno ? errno : EIO)));
    ReportFile file;
    file.file_ = f;
    file.buffer_ = std::make_unique<char[]>(8192);
    // setvbuf has to run before any other operation on the stream, and the buffer must outlive it;
    // buffer_ is kept until close.
    std::setvbuf(f, file.buffer_.get(), _IOFBF, 8192);
    return file;
}

// The source is left with a null stream, so its destructor and close do nothing.
ReportFile::ReportFile(ReportFile&& other) noexcept
    : buffer_(std::move(other.buffer_)), file_(std::exchange(other.file_, nullptr)) {}

// The current file is closed first, which writes its buffered rows, before the other file's stream
// and buffer are taken over.
ReportFile& ReportFile::operator=(ReportFile&& other) noexcept {
    if (this != &other) {
        close();
        buffer_ = std::move(other.buffer_);
        file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
}

ReportFile::~ReportFile() { close(); }

void ReportFile::close() noexcept {
    // fclose writes what the buffer holds: the buffer is freed only after it.
    if (file_) (void)std::fclose(std::exchange(file_, nullptr));
    buffer_.reset();
}

// On a moved-from or closed file this does nothing. Short writes are not reported.
void ReportFile::write(std::string_view text) {
    if (file_) (void)std::fwrite(text.data(), 1, text.size(), file_);
}

void ReportFile::flush() {
    if (file_) (void)std::fflush(file_);
}

namespace {

// Truncates toward zero and clamps before the cast so the int16_t conversion stays in range: 32768
// sin(pi/2) = 32768 gives 32767.
int16_t generated(double v) {
    const double t = std::trunc(v);
    return static_cast<int16_t>(std::clamp(t, -32767.0, 32767.0));
}

// The scaling by 32768 and the truncation both happen in float, so float rounding shows in the
// result.
int16_t generated_single(float v) {
    const float t = std::trunc(v * 32768.0f);
    return static_cast<int16_t>(std::clamp(t, -32767.0f, 32767.0f));
}

}  // namespace

// Only the first min(size, 2048) entries are checked. The step 2 pi / 2048 maps entry 1024 to pi
// and entry 1536 to 3 pi / 2, which is why those two entries are listed.
std::vector<std::string> sine_table_lines(const std::vector<std::pair<int16_t, int16_t>>& table) {
    constexpr double kStep = 2.0 * std::numbers::pi / 2048.0;
    const size_t n = std::min<size_t>(table.size(), 2048);
    std::vector<std::string> shown;
    size_t differing = 0;
    int max_diff = 0;
    uint64_t count = 0;
    // When no value differs, lo and hi keep these starting values.
    double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
    for (size_t a = 0; a < n; ++a) {
        const double es = 32768.0 * std::sin(static_cast<double>(a) * kStep);
        const double ec = 32768.0 * std::cos(static_cast<double>(a) * kStep);
        const int16_t gs = generated(es), gc = generated(ec);
        const auto [s, c] = table[a];
        // max_diff covers every checked entry, matching ones included.
        max_diff = std::max({max_diff, std::abs(s - gs), std::abs(c - gc)});
        if (s == gs && c == gc) continue;
        ++differing;
        // Only the component that differs adds a deviation, measured from the exact value and not
        // from the generated one.
        for (const auto& [game, gen, exact] : {std::tuple{s, gs, es}, std::tuple{c, gc, ec}}) {
            if (game == gen) continue;
            const double dev = static_cast<double>(game) - exact;
            ++count;
            lo = std::min(lo, dev);
            hi = std::max(hi, dev);
        }
        // At most 12 differing entries are quoted; the rest are only counted.
        if (shown.size() < 12) {
            shown.push_back(fmt::format("{}: game ({}, {}) generated ({}, {}) (32768 sin {:.4f}, cos {:.4f})", a, s, c, gs,
                                        gc, es, ec));
        }
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "transforms check: sine table: {} of 2048 entries differ from the generator (by at most {}; {} values, game "
        "minus exact 32768 sin/cos from {:.4f} to {:.4f}): {}",
        differing, max_diff, count, lo, hi, fmt::join(shown, ", ")));
    for (size_t a : {size_t{1024}, size_t{1536}}) {
        if (a < n) lines.push_back(fmt::format("  table[{}] = ({}, {})", a, table[a].first, table[a].second));
    }
    // Each candidate pi is tried with the same truncating generator, so the counts show which
    // precision of pi reproduces the table.
    for (const double pi : {3.141592653589793, 3.14159, 3.141592, 3.141593, 3.1416, 3.1415927410125732}) {
        size_t d = 0, ds = 0;
        // 0.00048828125 is 1/2048, so the step is 2 pi / 2048 computed entirely in float.
        const float step = static_cast<float>(static_cast<float>(pi + pi) * 0.00048828125f);
        for (size_t a = 0; a < n; ++a) {
            const double angle = 2.0 * static_cast<double>(a) * pi * 0.00048828125;
            if (table[a].first != generated(32768.0 * std::sin(angle)) ||
                table[a].second != generated(32768.0 * std::cos(angle))) {
                ++d;
            }
            // std::sin and std::cos take the float overloads here, so the single-precision count
            // stays in float until generated_single.
            const float fa = static_cast<float>(a) * step;
            if (table[a].first != generated_single(static_cast<float>(std::sin(fa))) ||
                table[a].second != generated_single(static_cast<float>(std::cos(fa)))) {
                ++ds;
            }
        }
        lines.push_back(fmt::format(
            "  generator trunc(32768 sin(a * 2 pi / 2048)) with pi = {}: {} entries differ (in single precision: {})",
            shortest(pi), d, ds));
    }
    return lines;
}

}  // namespace qv::transforms
