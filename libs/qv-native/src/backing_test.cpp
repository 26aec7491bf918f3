/*
 * Exercises the backing test's CPU side with fakes instead of a GPU. It covers prepare_frame's
 * words, test slots, base indices, base tops and kMaxEntries limit, entry_capacity, the decoding
 * of counters, and the ReadbackQueue's ordering, reuse and dropping. It also checks GpuTimeStats'
 * batching, the timer ring's recycling and the QV_NATIVE_VIS_GPU switch. FakeReadbacks makes each
 * copy ready only after a set number of non-waiting maps, which steps read-backs from pending to
 * done. SlowGpu's timers finish only when told.
 */
#include "backing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

namespace qv::backing {
namespace {

using native::BackingCounts;
using native::FrameData;

TEST(BackingFrame, WordsTestSlotsAndBaseIndices) {
    FrameData f;
    // Four statics in the scene and five bytes: after masking, only 0x16 and 0x0C carry test bits.
    f.static_backing = {0x16, 0x01, 0x0C, 0x03, 0x08};
    const std::vector<BaseRange> bases{{10, 2}, {0, 0}, {20, 3}};
    const auto in = prepare_frame(f, 4, bases, 0.0);
    EXPECT_TRUE(in.given);
    // 0x16: pass 2, test 1, bit 4 dropped: w = 6 in slot 0; 0x0C: slot 1; static 4 is beyond
    // the scene's statics.
    EXPECT_EQ(in.words, (std::vector<uint32_t>{6, 1, 0x10C, 3}));
    EXPECT_EQ(in.tested_statics, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(in.tested_bytes, (std::vector<uint8_t>{6, 12}));
    // Static 0's range {10, 2} gives 10 and 11, and static 2's range {20, 3} gives 20 to 22.
    // Untested statics add none.
    EXPECT_EQ(in.base_indices, (std::vector<uint32_t>{10, 11, 20, 21, 22}));
    // Ten ones make two five-word entries; tested comes from bits 2-3 of 6 and of 12.
    const auto counts = to_counts(std::vector<uint32_t>(10, 1), in.tested_statics, in.tested_bytes);
    EXPECT_EQ(counts[0].second.tested, 1);
    EXPECT_EQ(counts[1].second.tested, 3);
}

TEST(BackingFrame, FewerBytesThanStaticsAndAnEmptyScene) {
    FrameData f;
    f.static_backing = {0x04};
    // Statics beyond the one byte get word 0.
    EXPECT_EQ(prepare_frame(f, 3, {}, 0.0).words, (std::vector<uint32_t>{4, 0, 0}));
    EXPECT_EQ(prepare_frame(f, 0, {}, 0.0).words, (std::vector<uint32_t>{4}));  // untested: no static 0
    EXPECT_TRUE(prepare_frame(f, 0, {}, 0.0).tested_statics.empty());
    f.static_backing.clear();
    const auto none = prepare_frame(f, 3, {}, 0.0);
    EXPECT_FALSE(none.given);
    EXPECT_TRUE(none.words.empty());
}

TEST(BackingFrame, BaseTopsGrowToTheHighestObjectWithTheLowestFloat) {
    FrameData f;
    f.instance_tests = {{105.5, 7}, {0.0, 0xFFFFFFFF}};
    // The 0xFFFFFFFF record is skipped. Object 7 sets the size to 8 and gets 105.5 - 100 = 5.5,
    // while objects 0 to 6 keep the lowest float.
    const auto in = prepare_frame(f, 0, {}, 100.0);
    ASSERT_EQ(in.base_tops.size(), 8u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(in.base_tops[i], -3.4028235e38f);
    EXPECT_EQ(in.base_tops[7], 5.5f);
    EXPECT_EQ(in.tested_objects(), 8u);
}

// A view's counters hold at most kMaxEntries: moving objects with a larger index are not
// tested, and statics past the entries the objects leave keep only their pass bits.
TEST(BackingFrame, TheTestTakesAtMostMaxEntries) {
    FrameData f;
    // Object 2 is tested and makes three object entries; the other two indices are at or past
    // kMaxEntries and are dropped.
    f.instance_tests = {{1.0, 2}, {1.0, (1u << 24) + 4}, {1.0, kMaxEntries}};
    f.static_backing.assign(kMaxEntries + 1, 0x05);  // pass 1, test 1
    // That leaves kMaxEntries - 3 test slots. The static in the last slot keeps its test bits and
    // its slot; every static after it keeps only the pass bits, 5 & 3 = 1.
    const auto in = prepare_frame(f, kMaxEntries + 1, {}, 0.0);
    EXPECT_EQ(in.tested_objects(), 3u);
    const uint32_t statics = kMaxEntries - 3;
    ASSERT_EQ(in.tested_statics.size(), statics);
    EXPECT_EQ(in.entries(), kMaxEntries);
    EXPECT_EQ(in.words[statics - 1], (statics - 1) * 256 + 5);
    EXPECT_EQ(in.words[statics], 1u);
    EXPECT_EQ(in.words[kMaxEntries], 1u);
    // kMaxEntries is itself a power of two, so the full count needs no rounding.
    EXPECT_EQ(entry_capacity(in.entries()), kMaxEntries);
}

TEST(BackingFrame, EntryCapacity) {
    EXPECT_EQ(entry_capacity(300), 512u);
    EXPECT_EQ(entry_capacity(1), 256u);
    EXPECT_EQ(entry_capacity(256), 256u);
    EXPECT_EQ(entry_capacity(257), 512u);
}

// Staging buffers whose copy is finished after `polls` maps without waiting.
struct FakeReadbacks : Readbacks {
    uint32_t polls = 0;
    std::map<uint32_t, std::vector<uint32_t>> data;
    std::map<uint32_t, uint32_t> tries;
    std::vector<uint32_t> created;
    std::vector<uint32_t> counters;  // what the GPU counted
    std::expected<uint32_t, std::string> create(uint32_t capacity) override {
        created.push_back(capacity);
        // Handles are creation indices, so the tests can count buffers through created.
        return static_cast<uint32_t>(created.size() - 1);
    }
    void copy_counters(uint32_t buffer, uint32_t entries) override {
        // Takes entries x 5 words of what the GPU counted and restarts that buffer's poll count.
        data[buffer].assign(counters.begin(), counters.begin() + entries * kCounters);
        tries[buffer] = 0;
    }
    std::optional<std::span<const uint32_t>> map(uint32_t buffer, bool wait) override {
        // Each non-waiting map counts one try, and the first polls tries find nothing.
        if (!wait && tries[buffer]++ < polls) return std::nullopt;
        return std::span<const uint32_t>(data[buffer]);
    }
    void unmap(uint32_t) override {}
};

// Three entries: the two statics' slots first, then the object's. 0x4 means tested 1 and 0xC means
// tested 3.
FrameInput two_statics_one_object() {
    FrameInput in;
    in.tested_statics = {3, 9};
    in.tested_bytes = {0x4, 0xC};
    in.base_tops = {1.0f};
    in.given = true;
    return in;
}

TEST(BackingQueue, AReadBackReadyAfterKPollsIsReturnedThenInViewOrder) {
    for (uint32_t k : {0u, 1u, 3u}) {
        FakeReadbacks gpu;
        gpu.polls = k;
        // Static 3's entry reads 10, 1, 2, 3, 4 and static 9's reads 20, 5, 6, 7, 8. The object's
        // reads 30, 9, 11, and its last two zeros go unread.
        gpu.counters = {10, 1, 2, 3, 4, 20, 5, 6, 7, 8, 30, 9, 11, 0, 0};
        ReadbackQueue q;
        const auto in = two_statics_one_object();
        ASSERT_TRUE(q.finish_view(gpu, in, true, 40, 0));
        ASSERT_TRUE(q.finish_view(gpu, in, true, 41, 1));
        // Three entries round up to 256. The second view needs its own buffer because the first is
        // still pending.
        EXPECT_EQ(gpu.created, (std::vector<uint32_t>{256, 256}));
        for (uint32_t poll = 0; poll < k; ++poll) EXPECT_TRUE(q.take_results(gpu, false).empty());
        const auto results = q.take_results(gpu, false);
        // The second buffer was polled once less (it waited behind the first): it comes a call later.
        ASSERT_EQ(results.size(), k == 0 ? 2u : 1u) << k;
        EXPECT_EQ(results[0].stamp, 40u);
        EXPECT_EQ(results[0].statics, (std::vector<std::pair<uint32_t, BackingCounts>>{
                                          {3, {10, {1, 3}, {2, 4}, 1}}, {9, {20, {5, 7}, {6, 8}, 3}}}));
        EXPECT_EQ(results[0].objects, (std::vector<std::pair<uint32_t, BackingCounts>>{{0, {30, {9, 0}, {11, 0}, 1}}}));
        if (k > 0) {
            // Its first poll came with the call that returned the first: k - 1 more wait.
            for (uint32_t poll = 1; poll < k; ++poll) EXPECT_TRUE(q.take_results(gpu, false).empty());
            const auto later = q.take_results(gpu, false);
            ASSERT_EQ(later.size(), 1u);
            EXPECT_EQ(later[0].stamp, 41u);
            EXPECT_EQ(later[0].view, 1u);
        }
        EXPECT_EQ(q.pending(), 0u);
        EXPECT_EQ(q.free_buffers(), 2u);
    }
}

TEST(BackingQueue, WaitTakesEveryPendingReadBackAndBuffersAreReused) {
    FakeReadbacks gpu;
    // A thousand polls keep every copy unfinished unless the map waits.
    gpu.polls = 1000;
    gpu.counters.assign(15, 0);
    ReadbackQueue q;
    const auto in = two_statics_one_object();
    for (uint64_t s = 0; s < 3; ++s) ASSERT_TRUE(q.finish_view(gpu, in, true, s, 0));
    EXPECT_TRUE(q.take_results(gpu, false).empty());
    // Waiting maps every pending read-back, returning all three buffers to the free list.
    EXPECT_EQ(q.take_results(gpu, true).size(), 3u);
    ASSERT_TRUE(q.finish_view(gpu, in, true, 9, 0));
    EXPECT_EQ(gpu.created.size(), 3u);  // taken from the free list
}

TEST(BackingQueue, TheOldestOfNineIsDropped) {
    FakeReadbacks gpu;
    gpu.counters.assign(15, 0);
    ReadbackQueue q;
    const auto in = two_statics_one_object();
    // The ninth view drops stamp 0, so the results run from stamp 1 to 8.
    for (uint64_t s = 0; s < 9; ++s) ASSERT_TRUE(q.finish_view(gpu, in, true, s, 0));
    EXPECT_EQ(q.pending(), 8u);
    EXPECT_EQ(gpu.created.size(), 8u);  // the dropped one's buffer took the ninth copy
    const auto results = q.take_results(gpu, true);
    ASSERT_EQ(results.size(), 8u);
    EXPECT_EQ(results.front().stamp, 1u);
    EXPECT_EQ(results.back().stamp, 8u);
}

TEST(BackingQueue, ImmediateResultsWhenNothingWasCounted) {
    FakeReadbacks gpu;
    ReadbackQueue q;
    FrameInput objects;
    objects.base_tops = {0.0f, 0.0f};
    // Two tested objects and no counting step in view 2 give a zero result marked tested for each
    // object.
    ASSERT_TRUE(q.finish_view(gpu, objects, false, 5, 2));
    FrameInput bytes_only;
    bytes_only.given = true;
    ASSERT_TRUE(q.finish_view(gpu, bytes_only, false, 6, 0));
    ASSERT_TRUE(q.finish_view(gpu, FrameInput{}, false, 7, 0));  // nothing given: no result
    const auto results = q.take_results(gpu, false);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].view, 2u);
    EXPECT_EQ(results[0].objects, (std::vector<std::pair<uint32_t, BackingCounts>>{{0, {0, {0, 0}, {0, 0}, 1}},
                                                                                   {1, {0, {0, 0}, {0, 0}, 1}}}));
    EXPECT_TRUE(results[1].statics.empty());
    EXPECT_TRUE(results[1].objects.empty());
    // No view here reached the GPU path, so no staging buffer was made.
    EXPECT_TRUE(gpu.created.empty());
    EXPECT_TRUE(q.take_results(gpu, false).empty());
}

TEST(BackingQueue, AbandonReturnsBuffersAndForgetsResults) {
    FakeReadbacks gpu;
    gpu.counters.assign(15, 0);
    gpu.polls = 1000;
    ReadbackQueue q;
    ASSERT_TRUE(q.finish_view(gpu, two_statics_one_object(), true, 1, 0));
    FrameInput given;
    given.given = true;
    ASSERT_TRUE(q.finish_view(gpu, given, false, 2, 0));
    // Frees the pending buffer without reading it and drops the ready result, so even a waiting
    // take returns nothing.
    q.abandon();
    EXPECT_EQ(q.pending(), 0u);
    EXPECT_EQ(q.free_buffers(), 1u);
    EXPECT_TRUE(q.take_results(gpu, true).empty());
}

TEST(BackingStats, OneLinePer2000TimedViews) {
    GpuTimeStats stats;
    // 1998 samples of 1.0, plus 1.5 and 0.5, make 2000 views summing to 2000 ms: an average of 1.0
    // and a largest of 1.5.
    std::vector<double> ms(1998, 1.0);
    EXPECT_FALSE(stats.add(ms));
    const double two[] = {1.5, 0.5};
    EXPECT_EQ(stats.add(two),
              "native backing test: GPU 1.0000 ms per view on average, 1.5000 at most (2000 views)");
    EXPECT_EQ(stats.count, 0u);
    // After the reset, two samples are far short of 2000.
    EXPECT_FALSE(stats.add(two));
}

// A GPU whose timers finish only when told: each finished stretch took 0.5 ms (1 MHz clock).
struct SlowGpu : timing::TimerQueries {
    bool finished = true;
    uint64_t clock = 0;
    std::array<std::pair<uint64_t, uint64_t>, timing::kTimers> stamps{};
    void begin_disjoint(uint32_t) override {}
    void end_disjoint(uint32_t) override {}
    // Each stretch ends 500 ticks after it starts, which is 0.5 ms at the 1 MHz frequency
    // get_disjoint reports.
    void stamp_start(uint32_t k) override { stamps[k].first = clock += 1000; }
    void stamp_end(uint32_t k) override { stamps[k].second = clock += 500; }
    std::optional<timing::Disjoint> get_disjoint(uint32_t) override {
        return finished ? std::optional{timing::Disjoint{1000000, false}} : std::nullopt;
    }
    std::optional<uint64_t> get_start(uint32_t k) override { return finished ? std::optional{stamps[k].first} : std::nullopt; }
    std::optional<uint64_t> get_end(uint32_t k) override { return finished ? std::optional{stamps[k].second} : std::nullopt; }
};

// Taking the samples with the results gives the timers back to the ring: every view stays timed
// however many there are, and each 2000 timed views make one line. While the GPU has not
// finished, nothing is taken and the views past eight go untimed; once it has, timing goes on.
TEST(BackingStats, TheTestTimerKeepsTimingWhenItsSamplesAreTaken) {
    timing::GpuTimerRing ring;
    SlowGpu gpu;
    GpuTimeStats stats;
    std::vector<std::string> lines;
    const auto view = [&] {
        ring.begin(gpu);
        // Whether begin found a timer to open for this view.
        const bool timed = ring.open.has_value();
        ring.end(gpu);
        if (auto line = collect_gpu_time(ring, gpu, stats)) lines.push_back(*line);
        return timed;
    };
    // While the GPU is finished, each view's take returns its timer, so all 4000 views are timed
    // and make two lines.
    for (int v = 0; v < 4000; ++v) ASSERT_TRUE(view()) << v;
    EXPECT_EQ(lines, std::vector<std::string>(
                         2, "native backing test: GPU 0.5000 ms per view on average, 0.5000 at most (2000 views)"));
    EXPECT_EQ(stats.count, 0u);

    gpu.finished = false;
    int timed = 0;
    // Unfinished timers are never taken, so after eight views the ring has none free.
    for (int v = 0; v < 20; ++v) timed += view();
    EXPECT_EQ(timed, 8);
    EXPECT_EQ(ring.pending.size(), 8u);
    EXPECT_EQ(stats.count, 0u);
    gpu.finished = true;
    EXPECT_FALSE(view());  // begun while all eight were pending; its take frees them
    EXPECT_EQ(stats.count, 8u);
    // With the eight taken, the next view is timed again and its sample is collected at once.
    EXPECT_TRUE(view());
    EXPECT_EQ(stats.count, 9u);
    EXPECT_TRUE(ring.pending.empty());
}

TEST(BackingSwitch, VisGpu) {
    // Leading and trailing whitespace is trimmed, and only the value 1 that remains turns the
    // switch on.
    for (const char* on : {"1", " 1", "1\n"}) EXPECT_TRUE(vis_gpu_switch(on)) << on;
    EXPECT_FALSE(vis_gpu_switch(std::nullopt));
    for (const char* off : {"0", "2", "true", "yes", ""}) EXPECT_FALSE(vis_gpu_switch(off)) << off;
}

}  // namespace
}  // namespace qv::backing
