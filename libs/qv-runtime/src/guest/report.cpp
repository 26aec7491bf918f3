/*
 * Builds the end-of-run and fatal-error reports that go to the log. final_report first logs why
 * the step trace never started, if it did not, and writes the executed-address trace to
 * executed.txt. It then logs final_report_lines: trap and interrupt counters, the hottest trap
 * sites, virtual interrupt and timer state, Glide and interpolation totals, and hook hit counts.
 * fatal_guest_error logs the faulting instruction, registers, virtual segments and top of stack
 * from fatal_report_lines, then runs final_report, flushes the log and exits the process with code
 * 3. The line builders return strings and leave the logging to their callers.
 */
#include "guest/report.hpp"

#include "glide/interp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "disc.hpp"
#include "guest/env.hpp"
#include "hardware/events.hpp"
#include "glide/glide.hpp"
#include "guest/hooks.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "process.hpp"
#include "guest/runtime.hpp"
#include "whole_file.hpp"
#include "x86.hpp"

namespace qv::runtime {

// A running count that the report prints as "joystick: N axis reads".
std::atomic<uint64_t> joystick_axis_reads{0};

namespace {

// The number of hot trap sites the report shows, taken from QV_HOT_SITES through hot_sites_limit.
const env::EnvSwitch<uint64_t> kHotSites([] {
    const auto value = env::read("QV_HOT_SITES");
    return hot_sites_limit(value ? std::optional<std::string_view>(*value) : std::nullopt);
});

// Zero counts are left out. With counts[0x21] = 5 and suffix "h" the text is "21h:5", and keys are
// hex in ascending order.
std::string counters_by_key(const std::array<uint64_t, 256>& counts, std::string_view suffix) {
    std::string out;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        if (!out.empty()) out.push_back(' ');
        out += fmt::format("{:02x}{}:{}", i, suffix, counts[i]);
    }
    return out;
}

}  // namespace

uint64_t hot_sites_limit(std::optional<std::string_view> value) {
    // Unset, or a value that is not a decimal number, gives 12. "0" is accepted and shows no
    // sites.
    if (!value) return 12;
    return env::parse_decimal(env::trim(*value), 64).value_or(12);
}

// Takes the element at floor(p*(n-1)): n = 100 and p = 0.95 give 94.05, so index 94. A negative p
// or NaN gives 0, because !(at > 0) catches both, and p above 1 is clamped to n-1.
size_t statistic_index(size_t n, double p) {
    if (n == 0) return 0;
    const double at = p * static_cast<double>(n - 1);
    if (!(at > 0)) return 0;
    return std::min(static_cast<size_t>(at), n - 1);
}

// Returns one value per fraction, then the maximum, so callers index fractions.size()+1 values.
// Empty input gives an empty result and the caller drops its line.
std::vector<float> list_statistics(std::span<const float> values, std::span<const double> fractions) {
    std::vector<float> out;
    if (values.empty()) return out;
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    for (double p : fractions) out.push_back(sorted[statistic_index(sorted.size(), p)]);
    out.push_back(sorted.back());
    return out;
}

std::vector<std::string> glide_report_lines(const GlideTotals& glide, const InterpolationTotals* interp) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("  glide: {} frames, {} triangles, {} off screen (broken geometry), {} back faces culled",
                                glide.frames, glide.triangles, glide.off_screen, glide.back_faces));
    // Nothing about interpolation is printed when no extra frame was drawn. This also keeps n
    // nonzero for the per-frame averages below.
    if (interp != nullptr && interp->extra_frames != 0) {
        const auto& i = *interp;
        lines.push_back(fmt::format("  interpolation: {} extra frames, {} pages restored", i.extra_frames,
                                    i.pages_restored));
        static constexpr double kStep[] = {0.5, 0.95, 0.99};
        static constexpr double kWaits[] = {0.5, 0.9};
        if (auto s = list_statistics(i.game_frame_ms, kStep); !s.empty()) {
            lines.push_back(fmt::format("  game frame per step: median {:.1f} ms, 95% {:.1f} ms, 99% {:.1f} ms, max {:.1f} ms",
                                        s[0], s[1], s[2], s[3]));
        }
        if (auto s = list_statistics(i.display_wait_ms, kWaits); !s.empty()) {
            lines.push_back(fmt::format("  display waits: median {:.1f} ms, 90% {:.1f} ms, max {:.1f} ms", s[0], s[1], s[2]));
        }
        if (!i.extra_frame_ms.empty()) {
            // Sorts a copy so the totals are left alone. The stable sort keeps equal times in
            // their recorded order.
            std::vector<ExtraFrameTime> sorted = i.extra_frame_ms;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a.milliseconds < b.milliseconds; });
            auto at = [&](double p) { return sorted[statistic_index(sorted.size(), p)].milliseconds; };
            lines.push_back(fmt::format("  extra frame: median {:.1f} ms, 95% {:.1f} ms, 99% {:.1f} ms, max {:.1f} ms",
                                        at(0.5), at(0.95), at(0.99), sorted.back().milliseconds));
            std::string slowest;
            // Takes up to 8 entries from the end, so the slowest frame comes first.
            for (size_t k = 0; k < sorted.size() && k < 8; ++k) {
                const auto& e = sorted[sorted.size() - 1 - k];
                if (!slowest.empty()) slowest += ", ";
                slowest += fmt::format("{:.1f} ms at frame {}", e.milliseconds, e.frame);
            }
            lines.push_back(fmt::format("  slowest extra frames: {}", slowest));
        }
        // The sums are divided into averages per extra frame; sync is labelled per step, as it is
        // gathered.
        const double n = static_cast<double>(i.extra_frames);
        lines.push_back(fmt::format(
            "  per extra frame: sync (per step) {:.2f} ms, draw {:.2f} ms, HUD {:.2f} ms, restore {:.2f} ms, present {:.2f} ms, {:.1f} traps",
            i.sync_seconds * 1000 / n, i.draw_seconds * 1000 / n, i.hud_seconds * 1000 / n,
            i.restore_seconds * 1000 / n, i.present_seconds * 1000 / n, static_cast<double>(i.traps) / n));
        lines.push_back(fmt::format("  display waits: {} ready, {} timed out, {:.1f} s waiting", i.waits_ready,
                                    i.waits_timed_out, i.wait_seconds));
    }
    // Only imports with measured time are listed, the 10 slowest in descending order. Ties keep
    // their import order.
    std::vector<const ImportTiming*> timed;
    for (const auto& import : glide.imports) {
        if (import.milliseconds > 0) timed.push_back(&import);
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto* a, const auto* b) { return a->milliseconds > b->milliseconds; });
    for (size_t k = 0; k < timed.size() && k < 10; ++k) {
        lines.push_back(fmt::format("    {:40} {:8} calls {:9.1f} ms", timed[k]->name, timed[k]->calls,
                                    timed[k]->milliseconds));
    }
    return lines;
}

std::string executed_text(const Machine& machine) {
    std::string text;
    // One executed link address per line, in hex without a prefix, in recorded order.
    for (uint32_t link : machine.step_trace.executed) text += fmt::format("{:x}\n", link);
    return text;
}

std::vector<std::string> final_report_lines(const Machine& machine, uint64_t hot_sites) {
    std::vector<std::string> lines;
    const auto& t = machine.trap_counters;
    const auto& ints = machine.interrupt_counters;
    lines.push_back(fmt::format("joystick: {} axis reads", joystick_axis_reads.load()));
    lines.push_back(fmt::format(
        "stats: {} traps, {} low-memory accesses, {} segment-site executions, ports {}r/{}w, interrupts [{}]",
        t.traps, t.low_memory_accesses, t.segment_site_executions, t.port_reads, t.port_writes,
        counters_by_key(ints.by_vector, "h")));
    lines.push_back(fmt::format("  int 21h by AH: {}", counters_by_key(ints.int21_by_ah, "")));
    lines.push_back(fmt::format("  int 31h by AH: {}", counters_by_key(ints.int31_by_ah, "")));

    // Sorts by hit count descending, then by address ascending, so equal counts print in a fixed
    // order.
    std::vector<std::pair<uint32_t, uint64_t>> sites(t.site_hits.begin(), t.site_hits.end());
    std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string hot;
    for (size_t i = 0; i < sites.size() && i < hot_sites; ++i) {
        if (!hot.empty()) hot.push_back(' ');
        // A site inside the image is shown by its link address; other sites keep their host
        // address.
        const uint32_t shown = mem::host_to_link(machine.image.link_map, sites[i].first).value_or(sites[i].first);
        hot += fmt::format("{:#x}:{}", shown, sites[i].second);
    }
    lines.push_back(fmt::format("  hottest trap sites: {}", hot));

    if (machine.interrupts) {
        const auto& c = *machine.interrupts;
        // The report is also written from crash paths, where the thread that holds the queues'
        // lock may never let go: wait for it a little, never for ever.
        std::unique_lock lock(c.queues->mutex, std::try_to_lock);
        // Waits at most 100 tries of 2 ms, about 200 ms, for the lock.
        for (int attempt = 0; !lock.owns_lock() && attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            (void)lock.try_lock();
        }
        if (!lock.owns_lock()) {
            // The delivered and deferred counts are atomics and are read without the lock.
            // ticks_owed and the timer list are read only while it is held.
            lines.push_back(fmt::format("  virtual interrupts: {} delivered, {} deferred attempts",
                                        c.delivered->load(), c.deferred->load()));
            lines.push_back("  timer events: not shown (the event queues stayed locked)");
        } else {
            lines.push_back(fmt::format("  virtual interrupts: {} delivered, {} deferred attempts, {} ticks owed",
                                        c.delivered->load(), c.deferred->load(), c.queues->ticks_owed));
            for (const auto& e : c.queues->timers) {
                lines.push_back(fmt::format("  timer event {} {} Hz -> {:#x}: {} calls{}", e.id, e.rate, e.handler,
                                            e.calls, e.held ? " (held)" : ""));
            }
        }
    }
    if (machine.glide) {
        const auto& g = *machine.glide;
        // The import list starts empty and is filled below from the Glide state's imports.
        GlideTotals totals{g.frame_counter, g.triangles, g.offscreen, g.reversed_dropped, {}};
        for (const auto& e : g.imports) totals.imports.push_back({e.full_name, e.calls, glide::import_milliseconds(e)});
        const auto glide_lines = glide_report_lines(totals, interp::totals(machine));
        lines.insert(lines.end(), glide_lines.begin(), glide_lines.end());
    }

    for (const auto& hook : machine.hooks) {
        // Glide import hits are already listed per import in the Glide lines.
        if (hook.hits == 0 || hook.name == "glide import") continue;
        lines.push_back(fmt::format("  hook {:40} {} calls", hook.name, hook.hits));
    }
    return lines;
}

std::optional<std::string> step_trace_unstarted_line(const StepTrace& trace, uint64_t game_frame) {
    // Idle with steps left: it never started (a trace that ran used up its count).
    if (trace.state != StepTrace::Idle || trace.remaining == 0) return std::nullopt;
    if (game_frame < kStepTraceStartFrame)
        return fmt::format("step trace: nothing traced: the run ended at game frame {}, before frame {}, where "
                           "QV_STEP_TRACE starts",
                           game_frame, kStepTraceStartFrame);
    return fmt::format("step trace: nothing traced: no segment site of the game's ran from frame {}, where "
                       "QV_STEP_TRACE starts, to the run's end at game frame {}",
                       kStepTraceStartFrame, game_frame);
}

void final_report(Machine& machine) {
    // Without a Glide state the game frame is taken as 0, which is below the start frame.
    if (const auto line =
            step_trace_unstarted_line(machine.step_trace, machine.glide ? machine.glide->frame_counter : 0))
        log::info("{}", *line);
    // The file is written for any state but Off, so a trace that never started writes zero
    // addresses.
    if (machine.step_trace.state != StepTrace::Off) {
        // Beside runtime.log, in its logs folder; none when no log folder could be written.
        const size_t count = machine.step_trace.executed.size();
        if (machine.logs_folder.empty()) {
            log::warn("executed-address trace: {} addresses, not written: no log folder can be written", count);
        } else {
            const std::filesystem::path file = machine.logs_folder / "executed.txt";
            const std::string text = executed_text(machine);
            std::error_code made;
            // A failure to create the folder is ignored here; a failed write then reports its own
            // error.
            std::filesystem::create_directories(machine.logs_folder, made);
            auto written = platform::write_whole_file(
                file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            if (!written)
                log::warn("executed-address trace: {} addresses, not written: {}", count, written.error());
            else
                log::info("executed-address trace: {} addresses -> {}", count, disc::path_text(file));
        }
    }
    // The sampler's report goes here once the sampler exists.
    for (const auto& line : final_report_lines(machine, kHotSites.get())) log::write(log::Info, line);
}

std::vector<std::string> fatal_report_lines(const Machine& machine, const platform::Registers& r,
                                            std::string_view message) {
    std::vector<std::string> lines;
    std::array<uint8_t, 16> code{};
    size_t readable = 0;
    // Reads code bytes one at a time up to the first unreadable byte. If only 3 bytes past eip are
    // readable, the decoder sees just those 3 and may report the instruction as undecodable.
    while (readable < code.size() && mem::read_bytes(r.eip + static_cast<uint32_t>(readable),
                                                     std::span(&code[readable], 1))) {
        ++readable;
    }
    auto insn = x86::decode(std::span(code).first(readable), r.eip);
    lines.push_back(fmt::format("FATAL: {}", message));
    lines.push_back(fmt::format("  at {}: {}", machine.describe_address(r.eip),
                                insn ? x86::format(*insn) : std::string("(undecodable)")));
    lines.push_back(
        "  " + hooks::register_text(r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eflags));
    // The names follow the order of the virtual_segments arrays, es first.
    static constexpr std::string_view kNames[] = {"es", "cs", "ss", "ds", "fs", "gs"};
    std::string segments;
    for (size_t i = 0; i < 6; ++i) {
        if (i != 0) segments.push_back(' ');
        segments += fmt::format("{}={:#06x}/{:#x}", kNames[i], virtual_segments.selector[i],
                                virtual_segments.base[i]);
    }
    lines.push_back(fmt::format("  virtual segments: {}", segments));
    const auto& stack = machine.stack;
    // The 16 words are read only when esp lies in the stack and at least 64 bytes remain below its
    // top, so every read stays inside the stack.
    if (stack.contains(r.esp) && uint64_t{stack.top} - r.esp >= 64) {
        std::string words;
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t w = 0;
            std::memcpy(&w, mem::guest_ptr<const void>(r.esp + 4 * i), 4);
            if (i != 0) words.push_back(' ');
            words += fmt::format("{:08x}", w);
        }
        lines.push_back(fmt::format("  stack: {}", words));
    }
    return lines;
}

void fatal_guest_error(Machine& machine, const platform::Registers& context, std::string_view message) {
    // The fatal lines go first, then the full run report. The log is flushed before exit so
    // nothing buffered is lost.
    for (const auto& line : fatal_report_lines(machine, context, message)) log::write(log::Error, line);
    final_report(machine);
    log::flush();
    exit_process(3);
}

}  // namespace qv::runtime
