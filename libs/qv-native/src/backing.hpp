// The GPU backing test's CPU side: the per-frame backing words, tested statics, base indices
// and base tops, and the queue of counter read-backs that are taken without stalling the GPU,
// oldest first, at most eight views behind. The GPU objects are reached through Readbacks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/render_backend.hpp"
#include "frame_data.hpp"
#include "timers.hpp"

namespace qv::backing {

inline constexpr uint32_t kPendingMax = 8;
inline constexpr uint32_t kCounters = 5;  // per entry: area, visible 1, sky 1, visible 2, sky 2
inline constexpr float kLowestTop = -3.4028235e38f;
// The most counter entries of one view: 2^22 entries of 20 bytes are 80 MiB, within the 128 MiB
// that every GPU allows one resource, and every product of them (bytes, words, a backing word's
// test slot times 256) stays far inside 32 bits. Moving objects with a larger index and statics
// past the entries left are not tested (an object's test record is dropped, a static keeps only
// its pass bits).
inline constexpr uint32_t kMaxEntries = 1u << 22;

// A static's base in the base vertex list.
struct BaseRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

// The frame's input to the test, made by prepare_frame.
struct FrameInput {
    std::vector<float> base_tops;          // per tested moving object, relative to the origin height
    std::vector<uint32_t> tested_statics;  // static indices in test-slot order
    std::vector<uint8_t> tested_bytes;     // their backing bytes (bits 0-3)
    std::vector<uint32_t> base_indices;    // the tested statics' base vertices
    std::vector<uint32_t> words;           // one per static (at least one); empty without bytes
    bool given = false;                    // backing bytes were given
    uint32_t tested_objects() const { return static_cast<uint32_t>(base_tops.size()); }
    uint32_t entries() const { return tested_objects() + static_cast<uint32_t>(tested_statics.size()); }
};

FrameInput prepare_frame(const native::FrameData& frame, uint32_t static_count, std::span<const BaseRange> bases,
                         double origin_y);

// Counter and read-back buffers hold max(256, next power of two >= n) entries; n is at most
// kMaxEntries (an internal invariant), so the capacity's bytes fit 32 bits.
uint32_t entry_capacity(uint32_t n);
// Whether a test record's object is tested (it names an object below kMaxEntries).
inline bool object_tested(uint32_t object) { return object < kMaxEntries; }

// The statics' and the moving objects' counts from the mapped counters of one read-back.
std::vector<std::pair<uint32_t, native::BackingCounts>> to_counts(std::span<const uint32_t> counters,
                                                                   std::span<const uint32_t> statics,
                                                                   std::span<const uint8_t> bytes);
std::vector<std::pair<uint32_t, native::BackingCounts>> dynamic_counts(std::span<const uint32_t> counters,
                                                                        uint32_t tested_statics, uint32_t objects);

struct PendingReadback {
    uint64_t stamp = 0;
    std::vector<uint32_t> statics;
    std::vector<uint8_t> bytes;
    uint32_t buffer = 0;  // the Readbacks handle
    uint32_t view = 0;
    uint32_t objects = 0;
    uint32_t capacity = 0;
};

// The staging buffers: created by handle, filled by a GPU copy of the first n entries of the
// counter buffer, mapped when the copy has finished (or at once with `wait`).
class Readbacks {
public:
    virtual ~Readbacks() = default;
    virtual std::expected<uint32_t, std::string> create(uint32_t capacity) = 0;
    virtual void copy_counters(uint32_t buffer, uint32_t entries) = 0;
    // The mapped counters (capacity x 5 words), or nothing while the copy is not finished.
    virtual std::optional<std::span<const uint32_t>> map(uint32_t buffer, bool wait) = 0;
    virtual void unmap(uint32_t buffer) = 0;
};

// Pending read-backs, their free buffers and the ready results.
class ReadbackQueue {
public:
    // The end of a view: `begun` when a counting step ran. Queues the view's counters, or makes
    // an immediate result for tested moving objects (or given bytes) when nothing was counted.
    std::expected<void, std::string> finish_view(Readbacks& gpu, const FrameInput& input, bool begun, uint64_t stamp,
                                                 uint32_t view);
    // The ready results, then the finished read-backs in view order; stops at the first whose
    // copy is not done unless `wait`.
    std::vector<native::BackingResult> take_results(Readbacks& gpu, bool wait);
    // A scene upload: every pending buffer returns to the free list, the ready results go.
    void abandon();

    size_t pending() const { return pending_.size(); }
    size_t free_buffers() const { return free_.size(); }

private:
    std::deque<PendingReadback> pending_;
    std::vector<std::pair<uint32_t, uint32_t>> free_;  // (buffer, capacity)
    std::vector<native::BackingResult> ready_;
};

// The test timer's statistics: 2000 timed views make one log line.
struct GpuTimeStats {
    uint64_t count = 0;
    double sum = 0.0;
    double largest = 0.0;
    // Adds the samples; returns the line to log when 2000 or more views were counted (then
    // starts again from 0).
    std::optional<std::string> add(std::span<const double> ms);
};

// The test timer's finished samples, taken without waiting (the ring's timers go back to its
// free stack, so timing goes on), added to the statistics; the line to log when they complete
// 2000 views.
std::optional<std::string> collect_gpu_time(timing::GpuTimerRing& ring, timing::TimerQueries& queries,
                                            GpuTimeStats& stats);

// QV_NATIVE_VIS_GPU: the test gets its own timer ring only for "1" (trimmed).
bool vis_gpu_switch(std::optional<std::string_view> value);

}  // namespace qv::backing
