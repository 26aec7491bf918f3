/*
 * Turns a frame's instance tests and static backing bytes into the GPU backing test's input,
 * decodes the counted results, and manages the staging buffers the read-backs pass through.
 * prepare_frame gives tested moving objects the first counter entries and tested statics the rest,
 * up to kMaxEntries. ReadbackQueue links the steps: finish_view copies a view's counters into a
 * free or new buffer, take_results maps them oldest first and recycles each buffer, and abandon
 * returns every pending buffer. GpuTimeStats batches timer samples into one log line.
 */
#include "backing.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "renderer.hpp"

namespace qv::backing {

FrameInput prepare_frame(const native::FrameData& frame, uint32_t static_count, std::span<const BaseRange> bases,
                         double origin_y) {
    FrameInput in;
    for (const auto& test : frame.instance_tests) {
        if (!object_tested(test.object)) continue;  // none (0xFFFFFFFF), or beyond the counters
        // The tops grow to the highest tested object's index plus one, with gaps holding
        // kLowestTop. A later record for the same object overwrites an earlier one.
        if (in.base_tops.size() < size_t{test.object} + 1) in.base_tops.resize(size_t{test.object} + 1, kLowestTop);
        in.base_tops[test.object] = static_cast<float>(test.top - origin_y);
    }
    const auto& bytes = frame.static_backing;
    in.given = !bytes.empty();
    if (!in.given) return in;
    const size_t m = bytes.size();
    // At least one word, even for an empty scene: a lone byte 0x04 with no statics still yields
    // words {4}.
    const uint32_t n = std::max<uint32_t>(static_count, 1);
    // Cannot underflow: object_tested keeps every index below kMaxEntries, so base_tops holds at
    // most kMaxEntries entries.
    const size_t slots = kMaxEntries - in.base_tops.size();  // the statics' share of the counters
    in.words.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Only the low four bits count, and statics past the given bytes get 0. A value above 3
        // has a test bit (bits 2-3) set.
        uint32_t w = i < m ? (bytes[i] & 0x0F) : 0;
        if (w > 3 && in.tested_statics.size() == slots) w &= 3;  // no counters left: drawn untested
        // The static_count check matters only in an empty scene, where the one word is kept but
        // never tested.
        if (i < m && i < static_count && w > 3) {
            const auto slot = static_cast<uint32_t>(in.tested_statics.size());
            in.tested_statics.push_back(i);
            in.tested_bytes.push_back(static_cast<uint8_t>(w));
            const BaseRange base = i < bases.size() ? bases[i] : BaseRange{};
            for (uint32_t v = 0; v < base.count; ++v) in.base_indices.push_back(base.first + v);
            // The test slot goes into bits 8 and up, so byte 0x0C in slot 1 becomes 0x10C.
            w += slot * 256;
        }
        in.words.push_back(w);
    }
    return in;
}

uint32_t entry_capacity(uint32_t n) {
    renderer::invariant(n <= kMaxEntries, "backing test entries beyond kMaxEntries");
    // Rounded up to a power of two with a floor of 256: 257 and 300 give 512, while 0 and 1 give
    // 256.
    return std::max<uint32_t>(256, std::bit_ceil(std::max<uint32_t>(n, 1)));
}

std::vector<std::pair<uint32_t, native::BackingCounts>> to_counts(std::span<const uint32_t> c,
                                                                   std::span<const uint32_t> statics,
                                                                   std::span<const uint8_t> bytes) {
    std::vector<std::pair<uint32_t, native::BackingCounts>> out;
    out.reserve(statics.size());
    for (size_t k = 0; k < statics.size(); ++k) {
        const auto e = c.subspan(k * kCounters, kCounters);
        // Tested is bits 2-3 of the static's byte, so 0x04 gives 1 and 0x0C gives 3. Words 1 and 3
        // form the first pair, words 2 and 4 the second.
        out.push_back({statics[k], {e[0], {e[1], e[3]}, {e[2], e[4]}, static_cast<uint8_t>((bytes[k] >> 2) & 3)}});
    }
    return out;
}

std::vector<std::pair<uint32_t, native::BackingCounts>> dynamic_counts(std::span<const uint32_t> c,
                                                                        uint32_t tested_statics, uint32_t objects) {
    std::vector<std::pair<uint32_t, native::BackingCounts>> out;
    out.reserve(objects);
    for (uint32_t j = 0; j < objects; ++j) {
        // Object entries follow all the tested statics' entries. Only their first three words are
        // read, and tested is fixed at 1.
        const size_t at = (size_t{tested_statics} + j) * kCounters;
        renderer::invariant(at + kCounters <= c.size(), "backing read-back entry beyond its counters");
        out.push_back({j, {c[at], {c[at + 1], 0}, {c[at + 2], 0}, 1}});
    }
    return out;
}

std::expected<void, std::string> ReadbackQueue::finish_view(Readbacks& gpu, const FrameInput& input, bool begun,
                                                            uint64_t stamp, uint32_t view) {
    const uint32_t n = input.entries();
    if (begun && n > 0) {
        // A ninth view drops the oldest pending read-back unread; its buffer goes to the free
        // list, so the search below can reuse it.
        if (pending_.size() >= kPendingMax) {
            free_.emplace_back(pending_.front().buffer, pending_.front().capacity);
            pending_.pop_front();
        }
        // First fit: this takes the first free buffer holding at least n entries, not the smallest
        // one.
        auto it = std::ranges::find_if(free_, [&](const auto& f) { return f.second >= n; });
        uint32_t buffer = 0, capacity = 0;
        if (it != free_.end()) {
            std::tie(buffer, capacity) = *it;
            free_.erase(it);
        } else {
            capacity = entry_capacity(n);
            auto made = gpu.create(capacity);
            if (!made) return std::unexpected(made.error());
            buffer = *made;
        }
        gpu.copy_counters(buffer, n);
        // The record keeps its own copies of the tested statics and bytes, so the input may change
        // before the read-back returns.
        pending_.push_back({stamp, input.tested_statics, input.tested_bytes, buffer, view, input.tested_objects(), capacity});
        return {};
    }
    // With nothing counted, each tested object gets a zero result marked tested, and given bytes
    // alone get an empty result. A view with neither adds nothing.
    if (input.tested_objects() > 0 || input.given) {
        native::BackingResult r{stamp, {}, {}, view};
        for (uint32_t j = 0; j < input.tested_objects(); ++j) r.objects.push_back({j, {0, {0, 0}, {0, 0}, 1}});
        ready_.push_back(std::move(r));
    }
    return {};
}

std::vector<native::BackingResult> ReadbackQueue::take_results(Readbacks& gpu, bool wait) {
    std::vector<native::BackingResult> out = std::move(ready_);
    ready_.clear();
    while (!pending_.empty()) {
        auto& p = pending_.front();
        const auto counters = gpu.map(p.buffer, wait);
        // Stops at the first read-back whose copy is not finished, so results keep view order even
        // when a later copy is done.
        if (!counters) break;
        native::BackingResult r{p.stamp, to_counts(*counters, p.statics, p.bytes),
                                dynamic_counts(*counters, static_cast<uint32_t>(p.statics.size()), p.objects), p.view};
        gpu.unmap(p.buffer);
        free_.emplace_back(p.buffer, p.capacity);
        pending_.pop_front();
        out.push_back(std::move(r));
    }
    return out;
}

void ReadbackQueue::abandon() {
    for (const auto& p : pending_) free_.emplace_back(p.buffer, p.capacity);
    pending_.clear();
    ready_.clear();
}

std::optional<std::string> GpuTimeStats::add(std::span<const double> ms) {
    for (const double v : ms) {
        ++count;
        sum += v;
        largest = std::max(largest, v);
    }
    // Every sample of one call is counted, even past 2000, and the stats reset to zero after the
    // line is made.
    if (count < 2000) return std::nullopt;
    auto line = fmt::format("native backing test: GPU {:.4f} ms per view on average, {:.4f} at most ({} views)",
                            sum / static_cast<double>(count), largest, count);
    *this = {};
    return line;
}

std::optional<std::string> collect_gpu_time(timing::GpuTimerRing& ring, timing::TimerQueries& queries,
                                            GpuTimeStats& stats) {
    const auto ms = timing::collect_ms(ring, queries);
    return stats.add(ms);
}

// The value is trimmed before the comparison, so " 1" and "1" followed by a newline both turn the
// timer ring on.
bool vis_gpu_switch(std::optional<std::string_view> value) { return value && renderer::trim(*value) == "1"; }

}  // namespace qv::backing
