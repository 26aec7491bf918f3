/*
 * Formats the near-geometry check's per-frame counters and per-polygon dump rows as tab-separated
 * text, and writes them to files in the configured folder. summary_row and dump_row each build one
 * newline-terminated line whose columns follow kSummaryHeader and kDumpHeader. write_summary takes
 * the pending frame's counters, messages and dump text out of the NearCheck state with
 * std::exchange, so each frame's data is written once and the next frame starts empty. The summary
 * header is written only on the first call for a given state object, which header_written tracks.
 */
#include "near_dump.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "transforms_report.hpp"

namespace qv::nearcheck {
namespace {

using transforms::shortest;

// Fixed two decimals, for example 3.14159 becomes "3.14".
std::string two(double v) { return fmt::format("{:.2f}", v); }

// Space-separated "x,y" pairs with one decimal each, such as "1.0,2.5 3.0,4.0"; an empty polygon
// gives an empty string.
std::string points(const Polygon& p) {
    std::string out;
    for (const auto& q : p) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:.1f},{:.1f}", q.x, q.y);
    }
    return out;
}

// A whole file's text written in one write; errors ignored.
void write_text(const std::filesystem::path& path, std::string_view text, bool append) {
    // The summary file is opened in append mode so rows accumulate across frames, and the frame
    // dumps are truncated so an existing file of the same frame is replaced; if the open fails, f
    // tests false and nothing is written.
    std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

std::string summary_row(uint64_t frame, const NearCounters& c) {
    // The column order must match kSummaryHeader by hand: frame, the three part counts, then the
    // decision counts, areas, native-only and game-only values, and the overflow and cull columns.
    std::string row = fmt::format("{}\t{}\t{}\t{}", frame, c.parts[0], c.parts[1], c.parts[2]);
    for (auto n : c.decisions) row += fmt::format("\t{}", n);
    row += fmt::format("\t{}\t{}\t{}", shortest(c.native_area), shortest(c.game_area), shortest(c.overlap));
    for (double v : c.native_only) row += "\t" + shortest(v);
    for (double v : c.game_only) row += "\t" + shortest(v);
    // The mean of the culled z values; a zero cull count gives 0 instead of a division by zero,
    // and the min and max columns likewise print 0 when nothing was culled.
    const double mean = c.cull_count == 0 ? 0.0 : c.cull_z_sum / static_cast<double>(c.cull_count);
    row += fmt::format("\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.overflow_x, c.wrap_y, c.mispredicted,
                       c.overflow_polys, shortest(c.overflow_game_only), two(mean), two(c.cull_count ? c.cull_z_min : 0),
                       two(c.cull_count ? c.cull_z_max : 0), two(c.cull_xy_max), c.behind_eye, shortest(c.behind_eye_area));
    return row;
}

std::string dump_row(const DumpRow& r) {
    std::string engine, packed, floats;
    for (const auto& g : r.engine_view) {
        if (!engine.empty()) engine += ' ';
        engine += fmt::format("{},{},{}", g[0], g[1], g[2]);
    }
    for (uint32_t w : r.packed) {
        if (!packed.empty()) packed += ' ';
        // A kUnprojected word prints as "B"; any other word splits into signed 16-bit halves, high
        // half first, so 0xFFFE0005 prints as "-2,5".
        packed += w == kUnprojected ? std::string("B")
                                    : fmt::format("{},{}", static_cast<int16_t>(w >> 16), static_cast<int16_t>(w & 0xFFFF));
    }
    for (const auto& p : r.float_view) {
        if (!floats.empty()) floats += ' ';
        floats += fmt::format("{:.1f},{:.1f},{:.1f}", p[0], p[1], p[2]);
    }
    // The name is quoted against the tab separator so text read from the game can't shift the
    // columns; the fields follow kDumpHeader's order.
    return fmt::format("{}\t{:#x}\t{}\t{}\t{}\t{:#x}\t{:#x}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.frame,
                       r.object, transforms::quote_field(r.name, '\t'), r.slot, path_name(r.path), r.record, r.material,
                       r.n, r.d, decision_name(r.decision), r.back, r.front, shortest(r.native_area),
                       shortest(r.game_area), shortest(r.overlap), engine, packed, floats, points(r.native_poly),
                       points(r.game_poly));
}

void write_summary(NearCheck& state, sink::Sink& log) {
    // pending holds the frame number to write, and 0 means nothing is pending, so a frame numbered
    // 0 is never written.
    if (state.pending == 0) return;
    const uint64_t frame = state.pending;
    // Each piece is swapped out before any file is written, so the next frame starts from zero
    // counters even when a write fails.
    const NearCounters counters = std::exchange(state.counters, NearCounters{});
    const auto messages = std::exchange(state.messages, {});
    const std::string dump = std::exchange(state.dump, {});
    std::string text;
    if (!state.header_written) {
        // The header goes out once per state object, and the file is appended, so an existing
        // summary file gains another header line each time a new state object writes to it.
        text = kSummaryHeader;
        state.header_written = true;
    }
    text += summary_row(frame, counters);
    const std::filesystem::path folder(state.config.folder);
    write_text(folder / "near_summary.tsv", text, true);
    if (log.enabled(sink::Info)) {
        for (const auto& m : messages) log.write(sink::Info, fmt::format("near check frame {}: {}", frame, m));
    }
    // A per-frame dump file is written only when rows were collected, and it is named by frame,
    // for example near_120.tsv.
    if (!dump.empty()) write_text(folder / fmt::format("near_{}.tsv", frame), dump, false);
}

}  // namespace qv::nearcheck
