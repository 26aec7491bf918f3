/*
 * Tests the virtual segment registers: loads through a descriptor map with null, RPL-3 and unknown
 * selectors, the real register record after a load, an emulated LSS through trap::load_segment,
 * the segment-trace budget, the once-only FS notice, and the index and name tables. The fixture
 * gives each test a fresh descriptor map, but runtime::virtual_segments is process-wide and shared
 * by all of these tests.
 */
#include "guest/segments.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "guest/machine.hpp"
#include "thread.hpp"

namespace qv::segments {
namespace {

class Segments : public ::testing::Test {
protected:
    void SetUp() override { map = dpmi::initial_descriptors(); }
    void TearDown() override { (void)dpmi::initial_descriptors(); }
    dpmi::DescriptorMap map;
};

TEST_F(Segments, NullSelectorsClearTheSegment) {
    auto& vs = runtime::virtual_segments;
    // Both are null selectors (3 or below). DS is preset to a non-zero selector and base on each
    // round, so the clearing shows for each one.
    for (uint16_t selector : {0, 2}) {
        vs.selector[runtime::kDs] = 0x2B;
        vs.base[runtime::kDs] = 0x1234;
        auto loaded = dpmi::load_segment(map, runtime::kDs, selector);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, dpmi::Descriptor{});
        EXPECT_EQ(vs.selector[runtime::kDs], 0u) << selector;
        EXPECT_EQ(vs.base[runtime::kDs], 0u) << selector;
    }
}

TEST_F(Segments, SelectorFoundUnderItsRpl3FormKeepsItsOwnBits) {
    // The map key is the RPL-3 form: 0x100C | 3 = 0x100F, so a load of 0x100C finds this entry and
    // keeps 0x100C as the selector.
    map[0x100F] = dpmi::Descriptor{0x400000, 0xFFFF, 0xF3};
    auto loaded = dpmi::load_segment(map, runtime::kEs, 0x100C);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->base, 0x400000u);
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kEs], 0x100Cu);
    EXPECT_EQ(runtime::virtual_segments.base[runtime::kEs], 0x400000u);
    // 0x28 loads through 0x2B and keeps the value 0x28.
    ASSERT_TRUE(dpmi::load_segment(map, runtime::kGs, 0x28).has_value());
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kGs], 0x28u);
}

TEST_F(Segments, UnknownSelectorChangesNothing) {
    // 0x2007 is already its own RPL-3 form and has no entry in the map, so the load fails.
    auto loaded = dpmi::load_segment(map, runtime::kFs, 0x2007);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "load of unknown selector 0x2007 into fs");
    // FS still holds the selector it had before the failed load.
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kFs], 0x53u);
}

TEST_F(Segments, RealRegistersAfterAVirtualLoad) {
    platform::Registers r;
    r.cs = 1;
    r.ds = 2;
    r.es = 3;
    r.fs = 4;
    r.gs = 5;
    r.ss = 6;
    // All six indexes are settled on one record. Its fields start at the distinct values 1..6, so
    // each field shows whether it changed.
    for (uint8_t s = 0; s < 6; ++s) settle_real_register(r, s);
    const uint16_t flat = host_flat_data();
    EXPECT_EQ(r.es, flat);
    EXPECT_EQ(r.ss, flat);
    EXPECT_EQ(r.ds, flat);
    EXPECT_EQ(r.cs, 1);
    EXPECT_EQ(r.fs, 4);  // FS is the host's thread block on Windows, left alone everywhere
    // GS is the host's thread data on Linux and stays there.
    if (platform::host_tls_register() == platform::SegmentRegister::gs) {
        EXPECT_EQ(r.gs, 5);
    } else {
        EXPECT_EQ(r.gs, flat);
    }
}

// LSS: ESP from the far pointer's offset, SS from the selector after it; the real SS becomes
// the host's flat data selector and EIP the next instruction.
TEST_F(Segments, LssLoadsStackPointerAndStackSegment) {
    runtime::Machine machine;
    machine.descriptors = map;
    machine.descriptors[0x100F] = dpmi::Descriptor{0x7000, 0xFFFF, 0xF3};
    // A little-endian offset 0x12345678 followed by the selector 0x100F: the six bytes LSS reads
    // from [EBX].
    alignas(4) uint8_t far_pointer[6] = {0x78, 0x56, 0x34, 0x12, 0x0F, 0x10};
    const std::vector<uint8_t> code = {0x0F, 0xB2, 0x23};  // lss esp,[ebx]
    auto insn = x86::decode(code, 0x5000);
    ASSERT_TRUE(insn.has_value());
    platform::Registers r;
    r.ebx = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(far_pointer));
    // A value that the settle step must replace with the host's flat data selector.
    r.ss = 0x99;
    // next is 0x5003 because the instruction at 0x5000 is three bytes long.
    auto loaded = trap::load_segment(machine, r, *insn, runtime::kSs, 0x5003);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(r.esp, 0x12345678u);
    EXPECT_EQ(r.ss, host_flat_data());
    EXPECT_EQ(r.eip, 0x5003u);
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kSs], 0x100Fu);
    EXPECT_EQ(runtime::virtual_segments.base[runtime::kSs], 0x7000u);
}

TEST(SegmentTrace, BudgetAllowsTheFirstLoadsAfterFrame200) {
    std::atomic<int64_t> budget{3};
    // Without a frame counter, or below frame 200, nothing is taken and the budget stays at 3.
    EXPECT_FALSE(take_seg_trace_budget(std::nullopt, budget));
    EXPECT_FALSE(take_seg_trace_budget(199, budget));
    EXPECT_EQ(budget.load(), 3);
    int allowed = 0;
    // Frames 200 to 205 ask six times, and only the first three find budget left.
    for (int i = 0; i < 6; ++i) allowed += take_seg_trace_budget(200 + i, budget) ? 1 : 0;
    EXPECT_EQ(allowed, 3);
    EXPECT_EQ(budget.load(), 0);
}

TEST(SegmentTrace, FsNoticeOnce) {
    // The first call of the process writes the notice (no other test loads FS before).
    const bool first = trap::note_fs_load(0x53, "here");
    // Whatever the first call returned, the second call never writes.
    EXPECT_FALSE(trap::note_fs_load(0x53, "here"));
    (void)first;
}

TEST(SegmentNames, IndexesAndNames) {
    EXPECT_EQ(segment_name(0), "es");
    EXPECT_EQ(segment_name(5), "gs");
    EXPECT_EQ(segment_index(x86::Register::SS), runtime::kSs);
    // EAX is not a segment register, so it has no index.
    EXPECT_FALSE(segment_index(x86::Register::EAX));
}

}  // namespace
}  // namespace qv::segments
