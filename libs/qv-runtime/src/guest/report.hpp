// The end-of-run report (the counters of a run, written to the log whichever way the run
// ends) and the fatal report of a game instruction that cannot be carried out.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registers.hpp"

namespace qv::runtime {

struct Machine;
struct StepTrace;

// Axis reads of the joystick emulation (process-wide).
extern std::atomic<uint64_t> joystick_axis_reads;

// Writes executed.txt into the logs folder (when the step trace is configured) and the report's
// lines at INFO. Without a logs folder, or when the file cannot be written, a WARN line says that
// the trace is not written and why.
void final_report(Machine& machine);
// The game frame from which the step trace of QV_STEP_TRACE starts, at the next segment site.
inline constexpr uint64_t kStepTraceStartFrame = 100;
// The INFO line for a step trace that was configured but never started, with the game frame the
// run ended at; nothing for a trace that is off, ran, or has nothing to trace.
std::optional<std::string> step_trace_unstarted_line(const StepTrace& trace, uint64_t game_frame);
// The report's lines after the executed-address line, with at most `hot_sites` trap sites.
std::vector<std::string> final_report_lines(const Machine& machine, uint64_t hot_sites);
// QV_HOT_SITES as a decimal number (an optional '+'), else 12.
uint64_t hot_sites_limit(std::optional<std::string_view> value);
// The executed link addresses, "{:x}\n" each, ascending.
std::string executed_text(const Machine& machine);

// The index of fraction p in a sorted list of n values: trunc(p x (n - 1)), a negative product
// counting as 0 (n = 0 gives 0).
size_t statistic_index(size_t n, double p);
// The values at the fractions of a sorted copy of the list, then its largest value; empty for
// an empty list.
std::vector<float> list_statistics(std::span<const float> values, std::span<const double> fractions);

// What the Glide emulation hands the report: its totals and the time spent in each import.
struct ImportTiming {
    std::string name;
    uint64_t calls = 0;
    double milliseconds = 0;  // converted from time-stamp-counter ticks by the caller
};
struct GlideTotals {
    uint64_t frames = 0;
    uint64_t triangles = 0;
    uint64_t off_screen = 0;
    uint64_t back_faces = 0;
    std::vector<ImportTiming> imports;  // in import order
};
// What the in-between frames hand the report.
struct ExtraFrameTime {
    float milliseconds = 0;
    uint64_t frame = 0;
};
struct InterpolationTotals {
    uint64_t extra_frames = 0;
    uint64_t pages_restored = 0;
    std::vector<float> game_frame_ms;  // the game's frame time per step
    std::vector<float> display_wait_ms;
    std::vector<ExtraFrameTime> extra_frame_ms;
    double sync_seconds = 0, draw_seconds = 0, hud_seconds = 0, restore_seconds = 0, present_seconds = 0;
    uint64_t traps = 0;
    uint64_t waits_ready = 0;
    uint64_t waits_timed_out = 0;
    double wait_seconds = 0;
};
// The report's Glide lines: the totals, the in-between-frame statistics when extra frames were
// made, and the ten imports that took the most time.
std::vector<std::string> glide_report_lines(const GlideTotals& glide, const InterpolationTotals* interpolation);

// The fatal report's lines (without the end-of-run report).
std::vector<std::string> fatal_report_lines(const Machine& machine, const platform::Registers& context,
                                            std::string_view message);
// Writes the fatal report and the end-of-run report at ERROR/INFO, flushes the log and ends the
// process with exit code 3.
[[noreturn]] void fatal_guest_error(Machine& machine, const platform::Registers& context,
                                    std::string_view message);

}  // namespace qv::runtime
