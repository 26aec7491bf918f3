/*
 * Counts sampled addresses into 32-byte buckets and turns the counts into report lines. add_sample
 * counts each address in the all set, and extra-frame samples in extra_frames as well, so
 * extra_frames is a subset of all. report_lines runs set_lines on each set. set_lines sums the
 * bucket counts per module name and per location name from the Locator, then prints both lists by
 * descending share.
 */
#include "sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace qv::sampler {
namespace {

// Unsigned wrap-around lets one compare test both ends: with base 0x30000000 and size 0x200000,
// address 0x2FFFFFFF gives 0xFFFFFFFF, which is not inside. A size of 0 contains nothing.
bool inside(uint32_t address, uint32_t base, uint32_t size) { return address - base < size; }

void set_lines(std::vector<std::string>& out, std::string_view name, const SampleSet& set, uint64_t top, const Locator& locator) {
    // An empty set adds no lines, not even its header, and this also keeps the divisions by total
    // below away from zero.
    if (set.total == 0) return;
    out.push_back(fmt::format("  samples ({}): {}", name, set.total));
    const auto sorted = [](const std::map<std::string, uint64_t>& m) {
        std::vector<std::pair<std::string, uint64_t>> v(m.begin(), m.end());
        // Sorts by count, highest first; the stable sort leaves equal counts in the map's name
        // order.
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return v;
    };
    const double total = static_cast<double>(set.total);
    std::map<std::string, uint64_t> modules, locations;
    // Buckets are keyed by their start address, so locations name the bucket: 0x12345678 is
    // reported as 0x12345660.
    for (const auto& [address, count] : set.buckets) {
        modules[locator.module(address)] += count;
        locations[locator.location(address)] += count;
    }
    const auto m = sorted(modules);
    // Module lines are capped at 12 and location lines at top; 4 of 8 samples prints as "50.0%".
    for (size_t i = 0; i < m.size() && i < 12; ++i) out.push_back(fmt::format("    {:5.1f}%  {}", m[i].second * 100.0 / total, m[i].first));
    const auto l = sorted(locations);
    for (size_t i = 0; i < l.size() && i < top; ++i) out.push_back(fmt::format("    {:5.1f}%  {}", l[i].second * 100.0 / total, l[i].first));
}

}  // namespace

void add_sample(SampleState& state, uint32_t address, bool extra_frame) {
    ++state.all.buckets[bucket(address)];
    ++state.all.total;
    if (extra_frame) {
        ++state.extra_frames.buckets[bucket(address)];
        ++state.extra_frames.total;
    }
}

uint64_t top_count(std::optional<std::string_view> value) {
    if (!value) return 30;
    std::string_view s = *value;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.starts_with('+')) s.remove_prefix(1);
    // At most 19 digits, so v cannot overflow uint64_t; a lone '+' or any non-digit also gives 30.
    if (s.empty() || s.size() > 19) return 30;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 30;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::string Locator::module(uint32_t address) const {
    if (inside(address, image_base, image_size)) return "guest image";
    if (inside(address, arena_base, arena_size)) return "arena (stubs)";
    const std::string text = module_address_text ? module_address_text(address) : fmt::format("{:#010x}", address);
    // rfind gives npos when there is no '+', and substr then keeps the whole text; "libc.so+0x80"
    // gives "libc.so".
    return text.substr(0, text.rfind('+'));
}

std::string Locator::location(uint32_t address) const {
    const bool in_image = inside(address, image_base, image_size), in_arena = inside(address, arena_base, arena_size);
    if (in_image || in_arena) {
        for (const auto& l : links) {
            // The first link holding the address wins; {:#07x} pads to five hex digits, so host
            // 0x3003F793 with link {0x10000, 0x30000000} becomes "0x4f793".
            if (inside(address, l.host_base, l.size)) return fmt::format("{:#07x}", address - l.host_base + l.link_base);
        }
    }
    if (in_arena) return fmt::format("arena {:#x}", address);
    if (!in_image && symbol) {
        if (auto name = symbol(address)) return fmt::format("{}!{}", module(address), *name);
    }
    return module_address_text ? module_address_text(address) : fmt::format("{:#010x}", address);
}

std::vector<std::string> report_lines(const SampleState& state, uint64_t top, const Locator& locator) {
    std::vector<std::string> out;
    set_lines(out, "all", state.all, top, locator);
    set_lines(out, "extra frames", state.extra_frames, top, locator);
    return out;
}

}  // namespace qv::sampler
