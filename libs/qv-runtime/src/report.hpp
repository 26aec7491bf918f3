// The end-of-run report (the counters of a run, written to the log whichever way the run
// ends) and the fatal report of a game instruction that cannot be carried out.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registers.hpp"

namespace qv::runtime {

struct Machine;

// Axis reads of the joystick emulation (process-wide).
extern std::atomic<uint64_t> joystick_axis_reads;

// Writes executed.txt (when the step trace is configured) and the report's lines at INFO.
void final_report(Machine& machine);
// The report's lines after the executed-address line, with at most `hot_sites` trap sites.
std::vector<std::string> final_report_lines(const Machine& machine, uint64_t hot_sites);
// QV_HOT_SITES as a decimal number (an optional '+'), else 12.
uint64_t hot_sites_limit(std::optional<std::string_view> value);
// The executed link addresses, "{:x}\n" each, ascending.
std::string executed_text(const Machine& machine);

// The fatal report's lines (without the end-of-run report).
std::vector<std::string> fatal_report_lines(const Machine& machine, const platform::Registers& context,
                                            std::string_view message);
// Writes the fatal report and the end-of-run report at ERROR/INFO, flushes the log and ends the
// process with exit code 3.
[[noreturn]] void fatal_guest_error(Machine& machine, const platform::Registers& context,
                                    std::string_view message);

}  // namespace qv::runtime
