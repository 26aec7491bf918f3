#include "thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numbers>
#include <string>
#include <vector>

#include "clock.hpp"
#include "memory.hpp"
#include "test_code.hpp"

namespace qv::platform {
namespace {

using test_code::CodeBlock;
using test_code::le32;

constexpr uint32_t stop_value = 0x600DF00D;

// push ebx; xor ebx, ebx; xor ecx, ecx;
// loop: inc ecx; cmp ebx, 600DF00Dh; jne loop;
// mov eax, ecx; pop ebx; ret
struct Spinner {
    uint32_t start = 0;
    uint32_t loop = 0;
    uint32_t loop_end = 0;  // one past the loop's last byte
};

Spinner put_spinner(CodeBlock& code) {
    std::vector<uint8_t> bytes = {0x53, 0x31, 0xDB, 0x31, 0xC9, 0x41, 0x81, 0xFB};
    auto v = le32(stop_value);
    bytes.insert(bytes.end(), v.begin(), v.end());
    bytes.insert(bytes.end(), {0x75, 0xF7, 0x89, 0xC8, 0x5B, 0xC3});
    Spinner s;
    s.start = code.put_raw(bytes);
    s.loop = s.start + 5;
    s.loop_end = s.start + static_cast<uint32_t>(bytes.size()) - 4;
    return s;
}

// Suspends, reads and resumes until the thread is seen inside the loop.
Registers sample_in_loop(ThreadHandle& handle, const Spinner& s) {
    for (int attempt = 0; attempt < 100000; ++attempt) {
        auto suspended = handle.suspend();
        EXPECT_TRUE(suspended.has_value()) << suspended.error();
        if (!suspended) return {};
        auto r = handle.get_registers();
        EXPECT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(handle.resume().has_value());
        if (r && r->eip >= s.loop && r->eip < s.loop_end) return *r;
        yield_thread();
    }
    ADD_FAILURE() << "the thread never ran its loop";
    return {};
}

TEST(Threads, SuspendedBusyLoopIsReadAndChanged) {
    CodeBlock code;
    const Spinner spinner = put_spinner(code);
    std::atomic<uint32_t> result{0};
    auto thread = start_thread("spinner", 0x40000, [&] { result = CodeBlock::call(spinner.start); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ThreadHandle handle = thread->handle();
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(handle.id(), thread->id());

    // The counter moves between samples: the thread runs between suspensions.
    const Registers first = sample_in_loop(handle, spinner);
    Registers later = first;
    for (int attempt = 0; attempt < 100000 && later.ecx == first.ecx; ++attempt) later = sample_in_loop(handle, spinner);
    EXPECT_GT(later.ecx, first.ecx);
    const HostSegments host = host_segments();
    EXPECT_EQ(later.cs, host.cs);
    EXPECT_EQ(later.ds, host.ds);
    EXPECT_EQ(later.ss, host.ss);

    // Stopped, it stays where it is; changed, it leaves the loop with the new counter.
    ASSERT_TRUE(handle.suspend().has_value());
    const Registers stopped = *handle.get_registers();
    for (int i = 0; i < 50; ++i) yield_thread();
    const Registers still = *handle.get_registers();
    EXPECT_EQ(still.ecx, stopped.ecx);
    EXPECT_EQ(still.eip, stopped.eip);
    Registers changed = stopped;
    changed.ebx = stop_value;
    changed.ecx = 0x1000;
    ASSERT_TRUE(handle.set_registers(changed).has_value());
    EXPECT_EQ(handle.get_registers()->ecx, 0x1000u);
    ASSERT_TRUE(handle.resume().has_value());
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    EXPECT_TRUE(result == 0x1000 || result == 0x1001) << std::hex << result;
}

TEST(Threads, SuspensionsNest) {
    CodeBlock code;
    const Spinner spinner = put_spinner(code);
    auto thread = start_thread("nested", 0x40000, [&] { CodeBlock::call(spinner.start); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ThreadHandle handle = thread->handle();
    ThreadHandle other = handle;  // a second suspender
    ASSERT_TRUE(handle.suspend().has_value());
    ASSERT_TRUE(other.suspend().has_value());
    const uint32_t ecx = handle.get_registers()->ecx;
    ASSERT_TRUE(handle.resume().has_value());
    for (int i = 0; i < 50; ++i) yield_thread();
    EXPECT_EQ(other.get_registers()->ecx, ecx);  // still stopped
    ASSERT_TRUE(other.resume().has_value());
    EXPECT_FALSE(other.resume().has_value());
    EXPECT_FALSE(handle.get_registers().has_value());

    // The quiet forms (for a thread that holds another suspended) agree, with error code 0
    // for a thread that is not suspended.
    uint32_t error = 1;
    EXPECT_FALSE(handle.try_get_registers(&error).has_value());
    EXPECT_EQ(error, 0u);
    error = 1;
    EXPECT_FALSE(handle.try_resume(&error));
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(handle.suspend().has_value());
    ASSERT_TRUE(other.suspend().has_value());
    const auto quiet = handle.try_get_registers(&error);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->eip, handle.get_registers()->eip);
    EXPECT_TRUE(other.try_resume(&error));
    EXPECT_TRUE(handle.try_resume());
    EXPECT_FALSE(handle.try_resume());
    EXPECT_FALSE(ThreadHandle().try_resume());
    EXPECT_FALSE(ThreadHandle().try_get_registers().has_value());

    // Let it leave the loop.
    (void)sample_in_loop(handle, spinner);
    ASSERT_TRUE(handle.suspend().has_value());
    Registers r = *handle.get_registers();
    r.ebx = stop_value;
    ASSERT_TRUE(handle.set_registers(r).has_value());
    ASSERT_TRUE(handle.resume().has_value());
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
}

// What the x87 routine reads and writes.
struct X87Data {
    uint16_t control = 0x027F;  // 53-bit precision, all exceptions masked: not the default
    uint16_t control_after = 0;
    uint16_t saved_control = 0;
    double values[3] = {};
};

// xor ebx, ebx; fnstcw [saved_control]; fldcw [control]; fld1; fldpi; fldl2e;
// loop: cmp ebx, 600DF00Dh; jne loop;
// fstp qword [values]; fstp qword [values + 8]; fstp qword [values + 16];
// fnstcw [control_after]; fldcw [saved_control]
Spinner put_x87_spinner(CodeBlock& code, X87Data& data) {
    const auto at = [&](const void* field) { return le32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field))); };
    const std::vector<uint8_t> head = test_code::join({{0x31, 0xDB, 0xD9, 0x3D}, at(&data.saved_control), {0xD9, 0x2D},
                                                       at(&data.control), {0xD9, 0xE8, 0xD9, 0xEB, 0xD9, 0xEA}});
    const std::vector<uint8_t> loop = test_code::join({{0x81, 0xFB}, le32(stop_value), {0x75, 0xF8}});
    const std::vector<uint8_t> tail =
        test_code::join({{0xDD, 0x1D}, at(&data.values[0]), {0xDD, 0x1D}, at(&data.values[1]), {0xDD, 0x1D},
                         at(&data.values[2]), {0xD9, 0x3D}, at(&data.control_after), {0xD9, 0x2D}, at(&data.saved_control)});
    Spinner s;
    s.start = code.put_routine(test_code::join({head, loop, tail}));
    s.loop = s.start + CodeBlock::body_offset + static_cast<uint32_t>(head.size());
    s.loop_end = s.loop + static_cast<uint32_t>(loop.size());
    return s;
}

// A thread stopped and resumed many times while values are on its x87 stack (a signal and its
// return on Linux) finds them there, under the control word it had.
TEST(Threads, SuspensionsKeepTheX87State) {
    X87Data data;
    CodeBlock code;
    const Spinner spinner = put_x87_spinner(code, data);
    auto thread = start_thread("x87", 0x40000, [&] { CodeBlock::call(spinner.start); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ThreadHandle handle = thread->handle();
    for (int i = 0; i < 100; ++i) (void)sample_in_loop(handle, spinner);
    ASSERT_TRUE(handle.suspend().has_value());
    Registers r = *handle.get_registers();
    EXPECT_EQ(r.x87_control, data.control);
    r.ebx = stop_value;
    ASSERT_TRUE(handle.set_registers(r).has_value());
    ASSERT_TRUE(handle.resume().has_value());
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    EXPECT_EQ(data.values[0], std::numbers::log2e);
    EXPECT_EQ(data.values[1], std::numbers::pi);
    EXPECT_EQ(data.values[2], 1.0);
    EXPECT_EQ(data.control_after, data.control);
}

TEST(Threads, SleepingThreadCanBeSuspendedAndSleepsOn) {
    std::atomic<bool> woke{false};
    std::atomic<bool> resumed{false};
    const uint64_t deadline = monotonic_ns() + 50'000'000;
    auto thread = start_thread("sleeper", 0x40000, [&] {
        Sleeper sleeper;
        sleeper.sleep_until(deadline);
        woke = monotonic_ns() >= deadline;
        // Still there to be suspended however late the suspension comes on a busy machine.
        while (!resumed) yield_thread();
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ThreadHandle handle = thread->handle();
    auto suspended = handle.suspend();
    ASSERT_TRUE(suspended.has_value()) << suspended.error();
    EXPECT_TRUE(handle.get_registers().has_value());
    ASSERT_TRUE(handle.resume().has_value());
    resumed = true;
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    EXPECT_TRUE(woke);
}

TEST(Threads, AThreadOpensItsOwnHandleForOthers) {
    auto self = open_current_thread();
    ASSERT_TRUE(self.has_value()) << self.error();
    EXPECT_EQ(self->id(), current_thread_id());
    EXPECT_FALSE(self->suspend().has_value());  // not itself

    const StackBounds stack = stack_bounds();
    Registers seen;
    std::string error;
    ThreadHandle handle = *self;
    auto thread = start_thread("suspender", 0x40000, [&] {
        if (auto s = handle.suspend(); !s) {
            error = s.error();
            return;
        }
        seen = handle.get_registers().value_or(Registers{});
        (void)handle.resume();
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }  // suspended while it waits here
    EXPECT_EQ(error, "");
    EXPECT_GE(seen.esp, stack.low);
    EXPECT_LT(seen.esp, stack.high);
}

TEST(Threads, ChosenStackSizeIsTheThreadsStack) {
    // 128 KiB is far below the system's default stack, 12 MiB above it (8 MiB on Linux, 1 MiB
    // on Windows). The thread library may hand out a cached stack up to four times larger.
    for (uint32_t size : {0x20000u, 0x100000u, 0xC00000u}) {
        StackBounds bounds;
        uint32_t local_address = 0;
        bool deep_write = false;
        Region region;
        auto thread = start_thread("stack", size, [&] {
            bounds = stack_bounds();
            int local = 0;
            local_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local));
            // The lowest page of the stack exists and is writable.
            auto* low = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(bounds.low + 16));
            *low = 0x5A;
            deep_write = *low == 0x5A;
            region = query(bounds.low).value_or(Region{});
        });
        ASSERT_TRUE(thread.has_value()) << thread.error();
        {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
        SCOPED_TRACE(size);
#ifndef _WIN32  // Windows reports the committed part of the stack only
        EXPECT_GE(bounds.high - bounds.low, size);
        EXPECT_LE(bounds.high - bounds.low, 4 * size);
#endif
        EXPECT_GE(local_address, bounds.low);
        EXPECT_LT(local_address, bounds.high);
        EXPECT_TRUE(deep_write);
        EXPECT_TRUE(region.writable());
        EXPECT_GE(region.end(), uint64_t{bounds.high});
    }
}

TEST(Threads, StackBoundsCanBeSetForHostChecks) {
    auto thread = start_thread("bounds", 0x20000, [] {
        const StackBounds own = stack_bounds();
        const StackBounds previous = set_stack_bounds({0x38000000, 0x38100000});
        EXPECT_EQ(previous.low, own.low);
        EXPECT_EQ(previous.high, own.high);
        EXPECT_EQ(stack_bounds().low, 0x38000000u);
        EXPECT_EQ(stack_bounds().high, 0x38100000u);
        set_stack_bounds(previous);
        EXPECT_EQ(stack_bounds().high, own.high);
    });
    ASSERT_TRUE(thread.has_value());
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
}

TEST(Threads, HostSegments) {
    const HostSegments s = host_segments();
    EXPECT_NE(s.cs, 0);
    EXPECT_NE(s.ds, 0);
    EXPECT_EQ(s.ss, s.ds);
    EXPECT_EQ(s.cs & 3, 3);  // user mode
#ifdef _WIN32
    EXPECT_EQ(host_tls_register(), SegmentRegister::fs);
    EXPECT_NE(s.fs, 0);
#else
    EXPECT_EQ(host_tls_register(), SegmentRegister::gs);
    EXPECT_NE(s.gs, 0);
#endif
}

}  // namespace
}  // namespace qv::platform
