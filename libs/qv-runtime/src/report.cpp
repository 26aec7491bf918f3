/*
 * Builds the end-of-run report from a Machine's counters, and the fatal report for a guest
 * instruction that cannot continue. final_report writes the step trace's executed addresses to
 * logs/executed.txt when the trace is not Off, then logs the lines of final_report_lines at INFO,
 * with the hot-site limit taken from QV_HOT_SITES. fatal_guest_error logs the fatal lines at
 * ERROR, runs the end-of-run report, flushes the log and exits with code 3, so the fatal lines
 * come first in the log.
 */
#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "env.hpp"
#include "glide/glide.hpp"
#include "hooks.hpp"
#include "log.hpp"
#include "machine.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "x86.hpp"

namespace qv::runtime {

// Atomic and process-wide, so concurrent increments and the report's read need no lock; the report
// shows its value at the time it runs.
std::atomic<uint64_t> joystick_axis_reads{0};

namespace {

// Reads QV_HOT_SITES through hot_sites_limit, so an unset or unparsable value gives 12.
const env::EnvSwitch<uint64_t> kHotSites([] {
    const auto value = env::read("QV_HOT_SITES");
    return hot_sites_limit(value ? std::optional<std::string_view>(*value) : std::nullopt);
});

// Lists only the nonzero entries, in index order, as the index in two lowercase hex digits, the
// suffix, a colon and the count, separated by single spaces; by_vector[0x10] = 1 and [0x21] = 6
// with suffix "h" give "10h:1 21h:6", and all zeros give an empty string.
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

// A missing value gives 12, and so does anything env::parse_decimal rejects; "three" gives 12
// while "0" gives 0 and "+3" gives 3.
uint64_t hot_sites_limit(std::optional<std::string_view> value) {
    if (!value) return 12;
    return env::parse_decimal(*value, 64).value_or(12);
}

// Lists step_trace.executed in the container's own order, one lowercase hex address per line with
// no prefix; the test's unordered input comes out ascending.
std::string executed_text(const Machine& machine) {
    std::string text;
    for (uint32_t link : machine.step_trace.executed) text += fmt::format("{:x}\n", link);
    return text;
}

// The five fixed lines (joystick, stats, the two AH breakdowns, hot sites) always come first; the
// virtual-interrupt line, the glide lines and the hook lines follow only when present, in that
// order.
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

    // Copies the site map into a vector so it can be sorted by hit count, highest first, with
    // equal counts ordered by the lower address first.
    std::vector<std::pair<uint32_t, uint64_t>> sites(t.site_hits.begin(), t.site_hits.end());
    std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string hot;
    // A limit of 0 leaves the list empty, and a limit above the site count shows every site.
    for (size_t i = 0; i < sites.size() && i < hot_sites; ++i) {
        if (!hot.empty()) hot.push_back(' ');
        // Shows the link address when the image's link map knows the host address, e.g. 0x30000010
        // as 0x10010, and the host address itself otherwise.
        const uint32_t shown = mem::host_to_link(machine.image.link_map, sites[i].first).value_or(sites[i].first);
        hot += fmt::format("{:#x}:{}", shown, sites[i].second);
    }
    lines.push_back(fmt::format("  hottest trap sites: {}", hot));

    if (machine.interrupts) {
        const auto& c = *machine.interrupts;
        lines.push_back(fmt::format("  virtual interrupts: {} delivered, {} deferred attempts, {} ticks owed",
                                    c.delivered->load(), c.deferred->load(), c.ticks_owed->load()));
        // The timer events of the HMI scheduler follow here once it exists.
    }
    if (machine.glide) {
        const auto& g = *machine.glide;
        lines.push_back(fmt::format("  glide: {} frames, {} triangles, {} off screen (broken geometry), {} back faces culled",
                                    g.frame_counter, g.triangles, g.offscreen, g.reversed_dropped));
        // The in-between-frame statistics follow here once those exist.
        for (const auto& row : glide::import_timing(g)) lines.push_back(row);
    }

    for (const auto& hook : machine.hooks) {
        // Hooks that never ran are left out, and so is the hook named "glide import"; {:40} pads
        // each name so the call counts line up for names up to 40 characters.
        if (hook.hits == 0 || hook.name == "glide import") continue;
        lines.push_back(fmt::format("  hook {:40} {} calls", hook.name, hook.hits));
    }
    return lines;
}

void final_report(Machine& machine) {
    if (machine.step_trace.state != StepTrace::Off) {
        // A path relative to the working directory is the fallback when the executable's path is
        // unknown.
        std::filesystem::path file = "logs/executed.txt";
        if (auto program = platform::executable_path()) {
            file = std::filesystem::path(*program).parent_path() / "logs" / "executed.txt";
        }
        std::error_code ec;
        // A failure to create the directory is ignored here; fopen then fails and no file is
        // written, but the log line below is still emitted.
        std::filesystem::create_directories(file.parent_path(), ec);
        const std::string text = executed_text(machine);
        // Binary mode keeps each "\n" as one byte on every platform.
        if (std::FILE* f = std::fopen(file.string().c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        log::info("executed-address trace: {} addresses -> {}", machine.step_trace.executed.size(),
                  file.string());
    }
    // The sampler's report goes here once the sampler exists.
    for (const auto& line : final_report_lines(machine, kHotSites.get())) log::write(log::Info, line);
}

std::vector<std::string> fatal_report_lines(const Machine& machine, const platform::Registers& r,
                                            std::string_view message) {
    std::vector<std::string> lines;
    std::array<uint8_t, 16> code{};
    size_t readable = 0;
    // Reads the code at EIP one byte at a time and stops at the first byte that cannot be read, so
    // the decoder gets only the readable prefix of up to 16 bytes.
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
    static constexpr std::string_view kNames[] = {"es", "cs", "ss", "ds", "fs", "gs"};
    std::string segments;
    // The six names match the index order of virtual_segments.selector and base; {:#06x} pads the
    // selector to four hex digits after "0x", e.g. 0x002b.
    for (size_t i = 0; i < 6; ++i) {
        if (i != 0) segments.push_back(' ');
        segments += fmt::format("{}={:#06x}/{:#x}", kNames[i], virtual_segments.selector[i],
                                virtual_segments.base[i]);
    }
    lines.push_back(fmt::format("  virtual segments: {}", segments));
    const auto& stack = machine.stack;
    // The 16 words need 64 bytes between ESP and the stack top: with the top at base + 0x1000, ESP
    // at base + 0xFC0 leaves exactly 64 and gets the line, base + 0xFC4 leaves 60 and does not,
    // and an ESP outside the stack never does.
    if (stack.contains(r.esp) && uint64_t{stack.top} - r.esp >= 64) {
        std::string words;
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t w = 0;
            // memcpy reads the word without needing the address to be 4-byte aligned.
            std::memcpy(&w, mem::guest_ptr<const void>(r.esp + 4 * i), 4);
            if (i != 0) words.push_back(' ');
            words += fmt::format("{:08x}", w);
        }
        lines.push_back(fmt::format("  stack: {}", words));
    }
    return lines;
}

void fatal_guest_error(Machine& machine, const platform::Registers& context, std::string_view message) {
    // ERROR lines go first, final_report then adds its INFO lines, and log::flush runs before
    // exit_process, which does not return.
    for (const auto& line : fatal_report_lines(machine, context, message)) log::write(log::Error, line);
    final_report(machine);
    log::flush();
    exit_process(3);
}

}  // namespace qv::runtime
