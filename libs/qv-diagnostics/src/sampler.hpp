// The sampling profiler of QV_SAMPLE: the "guest" thread's instruction pointer counted in 32-byte
// buckets, for all samples and apart for those taken while an in-between frame was drawn, and
// the report of the shares of modules and of the hottest locations, named by the game's link
// address, the runtime arena, or a module (and symbol) of the process.
//
// Portable: the samples come in as addresses; naming an address is the locator's work, so the
// report is the same whichever system took the samples.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::sampler {

inline constexpr uint32_t bucket(uint32_t address) { return address & ~uint32_t{31}; }

struct SampleSet {
    std::unordered_map<uint32_t, uint32_t> buckets;
    uint64_t total = 0;
};

struct SampleState {
    SampleSet all;
    SampleSet extra_frames;
};

void add_sample(SampleState& state, uint32_t address, bool extra_frame);

// QV_SAMPLE_TOP: an unsigned decimal number (trimmed, an optional '+'); 30 otherwise.
uint64_t top_count(std::optional<std::string_view> value);

// Names addresses for the report.
struct Link {
    uint32_t link_base = 0, host_base = 0, size = 0;
};
struct Locator {
    uint32_t image_base = 0, image_size = 0;
    uint32_t arena_base = 0, arena_size = 0;
    std::vector<Link> links;
    // "{module}+{:#x}" for an address in a loaded module, else "{:#010x}".
    std::function<std::string(uint32_t)> module_address_text;
    // A symbol's name for an address outside the game, or nothing.
    std::function<std::optional<std::string>(uint32_t)> symbol;

    // The module's part of module_address_text: up to its last '+' (file names may hold one).
    std::string module(uint32_t address) const;
    std::string location(uint32_t address) const;
};

// "  samples ({}): {}", up to 12 module lines and `top` location lines per non-empty set.
std::vector<std::string> report_lines(const SampleState& state, uint64_t top, const Locator& locator);

}  // namespace qv::sampler
