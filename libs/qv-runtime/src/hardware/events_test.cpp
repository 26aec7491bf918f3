/*
 * Tests the timer-event scheduler, the key script, the delivery decision, the clock conversions
 * and the running of the game's handlers. The pure parts are checked on their own queues or
 * contexts; the Handlers fixture loads a small program with a timer handler, a keyboard handler
 * and a spin loop, gives the context an interrupt stack and the machine's interrupt flag, and
 * starts in deterministic mode so tick_step drives the ticks. The thread tests switch to real-time
 * mode and run a game thread spinning in the image, with either a hand-made "pit" or
 * pit_thread_main. TearDown resets the process-wide mode, tick count, flags and key script, which
 * outlive each test.
 */
#include "hardware/events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fault.hpp"
#include "guest/guest.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/runtime.hpp"
#include "guest/test_program.hpp"
#include "thread.hpp"
#include "guest/trap.hpp"

namespace qv::events {
namespace {

using runtime::InterruptContext;

// ---- Scheduler ----

std::vector<uint32_t> ids(const InterruptContext& c) {
    // Ids in list order, which is registration order.
    std::vector<uint32_t> out;
    for (const auto& e : c.queues->timers) out.push_back(e.id);
    return out;
}

TEST(Scheduler, IdsAreTheLowestFreeAndRunOutAfterFifteen) {
    InterruptContext c;
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(add_timer(c, 100, 0x1000 + i, false), i);
    EXPECT_TRUE(remove_timer(c, 2));
    // The freed id 2 is reused, but the event is appended at the end of the list.
    EXPECT_EQ(add_timer(c, 100, 0x2000, false), 2u);
    EXPECT_EQ(ids(c), (std::vector<uint32_t>{0, 1, 3, 4, 2}));
    // Every other one is held; held events take ids the same way.
    for (uint32_t i = 5; i < kMaxTimers; ++i) EXPECT_EQ(add_timer(c, 100, 0x1000 + i, i % 2 == 0), i);
    EXPECT_EQ(ids(c).back(), 15u);
    // All sixteen taken: refused, held or not, and nothing is added (a shared id would make the
    // removal of one event remove the other too).
    EXPECT_EQ(add_timer(c, 100, 0x3000, false), std::nullopt);
    EXPECT_EQ(add_timer(c, 100, 0x3000, true), std::nullopt);
    // Still sixteen: the refused calls added nothing.
    EXPECT_EQ(c.queues->timers.size(), kMaxTimers);
    EXPECT_TRUE(remove_timer(c, 9));
    // Freeing id 9 makes it the lowest free id again.
    EXPECT_EQ(add_timer(c, 100, 0x3000, false), 9u);
    clear_timers(c);
    // With every event cleared, numbering restarts at 0.
    EXPECT_EQ(add_timer(c, 100, 0x3000, false), 0u);
}

TEST(Scheduler, PeriodsOfRates) {
    struct Case {
        uint32_t rate, period;
    };
    // Each period is 100.00687 / rate rounded: 25 gives 4.0003, so 4; 40 gives 2.50017, so 3; 67
    // gives 1.49, so 1; UINT32_MAX gives 0, raised to 1; 0 counts as 1, so 100.
    const Case cases[] = {
        {0, 100}, {1, 100}, {2, 50},  {25, 4},  {30, 3},  {33, 3},   {40, 3}, {45, 2},
        {50, 2},  {60, 2},  {67, 1},  {70, 1},  {100, 1}, {200, 1}, {UINT32_MAX, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(timer_period(c.rate), c.period) << c.rate;
}

TEST(Scheduler, RateChangesCapTheCountdown) {
    InterruptContext c;
    ASSERT_EQ(add_timer(c, 1, 0x1000, false), 0u);
    ASSERT_EQ(add_timer(c, 10, 0x2000, false), 1u);
    auto& timers = c.queues->timers;
    // Rate 1 gives 100.00687 ticks, so 100.
    EXPECT_EQ(timers[0].period, 100u);
    // Set directly, as if the event were partway through its period.
    timers[0].countdown = 37;
    EXPECT_TRUE(set_timer_rate(c, 0, 50));
    EXPECT_EQ(timers[0].rate, 50u);
    EXPECT_EQ(timers[0].period, 2u);
    EXPECT_EQ(timers[0].countdown, 2u);
    // A countdown below the new period stays.
    timers[1].countdown = 3;
    EXPECT_TRUE(set_timer_rate(c, 1, 1));
    EXPECT_EQ(timers[1].period, 100u);
    EXPECT_EQ(timers[1].countdown, 3u);
    // No event has id 7.
    EXPECT_FALSE(set_timer_rate(c, 7, 50));
    EXPECT_EQ(timer_rate(c, 0), 50u);
    EXPECT_EQ(timer_rate(c, 1), 1u);
    EXPECT_EQ(timer_rate(c, 7), std::nullopt);
}

TEST(Scheduler, RemovingTakesEveryEventWithTheIdAndKeepsTheOrder) {
    InterruptContext c;
    auto& timers = c.queues->timers;
    // Pushed directly to get duplicate ids, which add_timer never hands out.
    for (uint32_t id : {3u, 1u, 3u, 2u}) timers.push_back(TimerEvent{0, id, 10, 0x1000 + id, 10, 10, 0});
    EXPECT_FALSE(remove_timer(c, 5));
    EXPECT_EQ(timers.size(), 4u);
    // timer_rate answers from the first match.
    EXPECT_EQ(timer_rate(c, 3), 10u);
    EXPECT_TRUE(remove_timer(c, 3));
    EXPECT_EQ(ids(c), (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(remove_timer(c, 3));
}

TEST(Scheduler, CountdownRunsDueEventsInListOrderAndNeverHeldOnes) {
    EventQueues q;
    // A has period 2, B is held with period 1, C has period 1. Tick 1: only C. Tick 2: A reaches 0
    // and runs before C, in list order.
    q.timers = {TimerEvent{0, 0, 50, 0xA0, 2, 2, 0}, TimerEvent{0, 1, 100, 0xB0, 1, 1, 1},
                TimerEvent{0, 2, 100, 0xC0, 1, 1, 0}};
    std::vector<std::vector<uint32_t>> runs;
    for (int tick = 0; tick < 4; ++tick) {
        const DueHandlers due = count_down(q);
        runs.emplace_back(due.handler.begin(), due.handler.begin() + due.count);
    }
    EXPECT_EQ(runs, (std::vector<std::vector<uint32_t>>{{0xC0}, {0xA0, 0xC0}, {0xC0}, {0xA0, 0xC0}}));
    EXPECT_EQ(q.timers[0].calls, 2u);
    // B reached 0 each tick and was reloaded, so its countdown is 1 again, but it never ran.
    EXPECT_EQ(q.timers[1].calls, 0u);
    EXPECT_EQ(q.timers[1].countdown, 1u);
    EXPECT_EQ(q.timers[2].calls, 4u);
}

TEST(Scheduler, WorkPending) {
    struct Case {
        const char* what;
        std::vector<TimerEvent> timers;
        uint32_t owed;
        std::vector<uint8_t> codes;
        uint32_t keyboard;
        bool timer_work, keyboard_work;
    };
    // Period 1 and not held: due on every owed tick.
    const TimerEvent live{0, 0, 100, 0xA0, 1, 1, 0};
    const TimerEvent held{0, 1, 100, 0xB0, 1, 1, 1};
    const Case cases[] = {
        {"nothing", {}, 0, {}, 0, false, false},
        {"ticks owed without events", {}, 7, {}, 0, false, false},
        {"ticks owed to held events only", {held}, 7, {}, 0, false, false},
        {"ticks owed to a live event", {held, live}, 1, {}, 0, true, false},
        {"a live event, nothing owed", {live}, 0, {}, 0, false, false},
        {"a key without a keyboard handler", {}, 0, {0x1E}, 0, false, false},
        {"a key and a handler", {}, 0, {0x1E}, 0x4000, false, true},
        {"both", {live}, 3, {0x1E}, 0x4000, true, true},
    };
    for (const auto& c : cases) {
        EventQueues q;
        q.timers = c.timers;
        q.ticks_owed = c.owed;
        q.scan_codes.assign(c.codes.begin(), c.codes.end());
        const std::atomic<uint32_t> keyboard{c.keyboard};
        const PendingWork work = work_pending(q, keyboard);
        EXPECT_EQ(work.timer, c.timer_work) << c.what;
        EXPECT_EQ(work.keyboard, c.keyboard_work) << c.what;
    }
}

TEST(Scheduler, TicksOwedBeforeTheFirstLiveEventAreDropped) {
    InterruptContext c;
    // Ticks owed before any live event exists.
    c.queues->ticks_owed = 500;
    ASSERT_EQ(add_timer(c, 100, 0x1000, true), 0u);  // a held event changes nothing
    EXPECT_EQ(c.queues->ticks_owed, 500u);
    ASSERT_EQ(add_timer(c, 100, 0x2000, false), 1u);
    EXPECT_EQ(c.queues->ticks_owed, 0u);
    c.queues->ticks_owed = 3;  // owed to the live event: kept
    // A second live event leaves the ticks owed to the first one alone.
    ASSERT_EQ(add_timer(c, 50, 0x3000, false), 2u);
    EXPECT_EQ(c.queues->ticks_owed, 3u);
}

// ---- Scripted keys ----

TEST(KeyScript, KeysComeOutInTickOrderAndEqualTicksInCallOrder) {
    // Scheduled out of order, with repeated ticks, into a queue of its own rather than the
    // process-wide one.
    KeyScriptQueue script;
    schedule_key(script, 10, 0x1E);
    schedule_key(script, 4, 0x2A);
    schedule_key(script, 10, 0x9E);
    schedule_key(script, 4, 0xAA);
    schedule_key(script, 12, 0xE0);
    schedule_key(script, 10, 0x30);
    // Nothing is due before tick 4.
    EXPECT_EQ(take_due_keys(script, 3), std::vector<uint8_t>{});
    EXPECT_EQ(take_due_keys(script, 4), (std::vector<uint8_t>{0x2A, 0xAA}));
    // Tick 11 takes all three keys at tick 10, in call order; the one at 12 stays.
    EXPECT_EQ(take_due_keys(script, 11), (std::vector<uint8_t>{0x1E, 0x9E, 0x30}));
    EXPECT_EQ(take_due_keys(script, 100), (std::vector<uint8_t>{0xE0}));
    EXPECT_TRUE(script.keys.empty());
}

// ---- Delivery decision and clocks ----

TEST(Delivery, OnlyInsideTheGameImageWithInterruptsEnabled) {
    struct Case {
        uint32_t eip;
        uint8_t flag;
        bool deliver;
    };
    // Image range 0x30000000 to 0x30010000, end excluded; a cleared flag refuses even inside it.
    const Case cases[] = {
        {0x30000000, 1, true},  {0x3000FFFF, 1, true},   {0x30010000, 1, false},  // the image's end
        {0x2FFFFFFF, 1, false}, {0x30000500, 0, false},  {0x58001234, 1, false},  // host code
        {0x10000100, 1, false},                                                   // the runtime arena
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_deliver(0x30000000, 0x30010000, c.flag, c.eip), c.deliver) << std::hex << c.eip;
    }
}

TEST(Clocks, TicksAndNanoseconds) {
    struct Case {
        uint64_t ns, ticks;
    };
    // One tick is about 9,999,312.6 ns, so 9,999,312 ns is still 0 ticks and 9,999,313 is 1; 3600
    // s gives 360024.7, truncated to 360024; UINT64_MAX does not reach the saturation.
    const Case cases[] = {
        {0, 0}, {9'999'312, 0}, {9'999'313, 1}, {1'000'000'000, 100}, {10'000'000'000, 1000},
        {3600ull * 1'000'000'000, 360024}, {UINT64_MAX, 1844801189117}};
    for (const auto& c : cases) EXPECT_EQ(ticks_in(c.ns), c.ticks) << c.ns;
    // Truncated from 9,999,312.6.
    EXPECT_EQ(ticks_to_ns(1), 9'999'312u);
    EXPECT_EQ(ticks_to_ns(100), 999'931'276u);
    // 1193182 ticks are exactly 11931 s.
    EXPECT_EQ(ticks_to_ns(1193182), 11931ull * 1'000'000'000);
}

TEST(Clocks, DeterministicElapsedFollowsTheTicks) {
    runtime::set_deterministic(true);
    // In deterministic mode elapsed follows the tick count alone.
    runtime::tick_count.store(1193182);
    EXPECT_EQ(elapsed().count(), 11931ll * 1'000'000'000);
    runtime::tick_count.store(0);
    EXPECT_EQ(elapsed().count(), 0);
    runtime::set_deterministic(false);
    // Real-time mode: the monotonic clock never goes back.
    const auto a = elapsed();
    const auto b = elapsed();
    EXPECT_LE(a, b);
}

TEST(Clocks, TimeStampCounterDurations) {
    // The first call sets the reference, and less than 10 ms has passed since, so 0.
    EXPECT_EQ(tsc_to_duration(0).count(), 0);
    // After 10 ms on the monotonic clock the rate is known; a larger difference is longer.
    const uint64_t until = platform::monotonic_ns() + 20'000'000;
    // A busy wait of 20 ms, past the 10 ms after which the rate is used.
    while (platform::monotonic_ns() < until) {
    }
    const auto small = tsc_to_duration(1'000'000);
    const auto large = tsc_to_duration(100'000'000);
    EXPECT_GT(small.count(), 0);
    EXPECT_GT(large.count(), small.count());
}

// ---- Running the game's handlers ----

// Code at 0x10000: the timer handler (inc [count]), the keyboard handler (in al,60h; store it
// at [keys + n]; n += 1; EOI; iretd), a loop that spins until [stop] is set. Data at 0x20000.
constexpr uint32_t kTimer = 0x10000;
// Link addresses in the program; loaded.host turns them into host addresses for the context and
// the timers.
constexpr uint32_t kKeyboard = 0x10100;
constexpr uint32_t kSpin = 0x10200;
constexpr uint32_t kCount = 0x20000;
constexpr uint32_t kKeyCount = 0x20004;
constexpr uint32_t kKeys = 0x20010;
constexpr uint32_t kStop = 0x20020;
constexpr uint32_t kOther = 0x20024;

runtime::testing::Program handler_program() {
    runtime::testing::Program p;
    p.put(kTimer, {0xFF, 0x05, 0, 0, 0, 0, 0xC3});
    p.fixup(kTimer + 2, kCount);
    // A second timer routine counting into kOther, so the tests can tell two handlers apart.
    p.put(kTimer + 0x10, {0xFF, 0x05, 0, 0, 0, 0, 0xC3});  // inc [other]
    p.fixup(kTimer + 0x12, kOther);
    p.put(kKeyboard, {0xE4, 0x60, 0x8B, 0x15, 0, 0, 0, 0, 0x88, 0x82, 0, 0, 0, 0, 0xFF, 0x05, 0, 0, 0, 0, 0xB0, 0x20,
                      0xE6, 0x20, 0xCF});
    p.fixup(kKeyboard + 4, kKeyCount);
    p.fixup(kKeyboard + 10, kKeys);
    p.fixup(kKeyboard + 16, kKeyCount);
    p.put(kSpin, {0x83, 0x3D, 0, 0, 0, 0, 0x00, 0x74, 0xF7, 0xC3});
    p.fixup(kSpin + 2, kStop);
    return p;
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loaded.machine);
        // A plain stack without the guard layout of interrupt_context_new, recorded in the
        // machine's owned_blocks.
        auto stack = mem::alloc_block(std::nullopt, kInterruptStackSize, platform::Protection::read_write);
        ASSERT_TRUE(stack);
        loaded.machine->owned_blocks.push_back(*stack);
        context.stack_base = *stack;
        context.stack_top = *stack + kInterruptStackSize;
        // The code range is the whole loaded image, so the spin loop counts as the game's code.
        context.code_start = loaded.machine->image.base;
        context.code_end = loaded.machine->image.base + loaded.machine->image.span;
        // The context and the machine share one flag cell, so a store through either is seen by
        // both.
        context.interrupt_flag = loaded.machine->interrupt_flag;
        ASSERT_TRUE(trap::install());
        // Deterministic by default; the thread tests switch it off themselves.
        runtime::set_deterministic(true);
        runtime::tick_count.store(0);
        (void)take_due_keys(key_script(), UINT64_MAX);
    }
    void TearDown() override {
        // The mode, tick count, flags and key script are process-wide, so each is put back for the
        // next test.
        platform::remove_fault_handler();
        platform::set_crash_hook(nullptr);
        runtime::set_deterministic(false);
        runtime::tick_count.store(0);
        paused.store(false);
        delivery_hold.store(false);
        guest_in_host.store(false);
        (void)take_due_keys(key_script(), UINT64_MAX);
    }
    uint32_t word(uint32_t link) const {
        uint32_t v = 0;
        // Reads the guest's u32 at a link address through its host address.
        std::memcpy(&v, mem::guest_ptr<const void>(loaded.host(link)), 4);
        return v;
    }
    void set_word(uint32_t link, uint32_t v) { std::memcpy(mem::guest_ptr<void>(loaded.host(link)), &v, 4); }
    std::vector<uint8_t> keys() const { return loaded.bytes(kKeys, word(kKeyCount)); }
    void step(uint32_t awaited, uint32_t max_passes = 1000) {
        // kCount is the awaited variable, so the 100 Hz handler at kTimer decides when a step
        // ends.
        tick_step(*loaded.machine, context, loaded.host(kCount), awaited, max_passes);
    }

    runtime::testing::LoadedMachine loaded{handler_program()};
    InterruptContext context;
};

TEST_F(Handlers, TickStepRunsTheTimerUntilTheVariableIsReached) {
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer), false), 0u);
    ASSERT_EQ(add_timer(context, 50, loaded.host(kTimer + 0x10), false), 1u);
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer + 0x10), true), 2u);
    // Three passes: the 100 Hz event adds 1 to kCount each tick; the 50 Hz one, with period 2,
    // runs only at tick 2.
    step(3);
    EXPECT_EQ(word(kCount), 3u);
    EXPECT_EQ(runtime::tick_count.load(), 3u);
    EXPECT_EQ(word(kOther), 1u);  // the 50 Hz event once, the held one never
    EXPECT_EQ(context.delivered->load(), 3u);
    // Already there: no tick passes.
    step(3);
    EXPECT_EQ(runtime::tick_count.load(), 3u);
    EXPECT_EQ(context.delivered->load(), 3u);
    set_word(kCount, 0);
    // Ticks 4 and 5: the 50 Hz event runs again at tick 4, and the first event has now run 5
    // times.
    step(2);
    EXPECT_EQ(word(kOther), 2u);
    EXPECT_EQ(context.queues->timers[0].calls, 5u);
    EXPECT_EQ(context.queues->timers[2].calls, 0u);
}

TEST_F(Handlers, TickStepStopsAtTheMostPassesWhenNothingCounts) {
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer + 0x10), false), 0u);
    // Only kOther counts, so kCount never reaches 1 and all 25 passes run.
    step(1, 25);
    EXPECT_EQ(runtime::tick_count.load(), 25u);
    EXPECT_EQ(word(kOther), 25u);
    EXPECT_EQ(word(kCount), 0u);
}

TEST_F(Handlers, ScriptedKeysArriveOnTheirTickEachThroughItsOwnCall) {
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer), false), 0u);
    context.keyboard_handler->store(loaded.host(kKeyboard));
    // Process-wide script: ticks 2 and 3, with equal ticks in call order.
    schedule_key(3, 0x1E);
    schedule_key(2, 0xE0);
    schedule_key(2, 0x48);
    schedule_key(3, 0x9E);
    loaded.machine->ports.keyboard_output = {0x55};  // an unread byte is dropped
    // Tick 1: no key is due yet.
    step(1);
    EXPECT_TRUE(keys().empty());
    // Tick 2 brings the two keys scheduled for it.
    step(2);
    EXPECT_EQ(keys(), (std::vector<uint8_t>{0xE0, 0x48}));
    // Tick 3 brings the press and release of 0x1E.
    step(3);
    EXPECT_EQ(keys(), (std::vector<uint8_t>{0xE0, 0x48, 0x1E, 0x9E}));
    // One EOI per key: each key went through its own handler call.
    EXPECT_EQ(loaded.machine->ports.eoi_count, 4u);
    // The unread 0x55 was dropped and every pushed code was read.
    EXPECT_TRUE(loaded.machine->ports.keyboard_output.empty());
    // Set back after the last handler.
    EXPECT_EQ(loaded.machine->interrupt_flag->load(), 1);
}

TEST_F(Handlers, WhilePausedTheTicksPassWithoutHandlers) {
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer + 0x10), false), 0u);
    paused.store(true);
    // Five passes as the upper bound, since the paused handler never raises kCount.
    step(1, 5);
    EXPECT_EQ(runtime::tick_count.load(), 5u);
    EXPECT_EQ(word(kOther), 0u);
    EXPECT_EQ(context.delivered->load(), 0u);
}

bool wait_for(const std::function<bool()>& condition) {
    // Polls for up to 60 s, yielding; the final check decides the result.
    const uint64_t give_up = platform::monotonic_ns() + 60'000'000'000ull;
    while (!condition() && platform::monotonic_ns() < give_up) platform::yield_thread();
    return condition();
}

// "pit" found delivery open and suspended "guest"; meanwhile "guest" raised the delivery hold
// (it entered the re-run of an in-between frame, whose writes are put back afterwards), or the
// pause, or began host work of its own. The handlers must not run inside that: the attempt is
// deferred, and the keys and ticks stay for later.
TEST_F(Handlers, AHoldRaisedBeforeTheSuspensionTookEffectDefersTheDelivery) {
    // Real-time mode: delivery goes through suspension, not through tick_step.
    runtime::set_deterministic(false);
    const uint32_t spin = loaded.host(kSpin);
    // The game thread spins in the image until kStop is set.
    auto game = platform::start_thread("game", 256 * 1024, [spin] { guest::call_regs(spin, 0, 0, 0, 0); });
    ASSERT_TRUE(game);
    auto handle = game->handle();
    context.keyboard_handler->store(loaded.host(kKeyboard));
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer), false), 0u);
    // Two owed ticks and one key, placed directly, without a running "pit".
    context.queues->ticks_owed = 2;
    context.queues->scan_codes.push_back(0x9C);
    const PendingWork work = work_pending(*context.queues, *context.keyboard_handler);
    ASSERT_TRUE(work.timer && work.keyboard);
    // As "pit" does it, on a thread of its own: suspended inside the image (the thread may still
    // be on its way there), then the delivery with each flag up, then with none.
    struct Outcome {
        bool suspended = false;
        bool delivered_under_flag[3] = {true, true, true};
        uint64_t deferred[3] = {};
        uint32_t count_under_flag = 0, keys_under_flag = 0, owed_under_flag = 0;
        size_t queued_under_flag = 0;
        bool delivered = false;
        bool resumed = false;
    } out;
    std::atomic<bool>* const flags[] = {&delivery_hold, &paused, &guest_in_host};
    // Suspends the game thread until it is stopped inside the image; the flag is passed as 1 here,
    // so only the address range decides, and a thread stopped outside is resumed and tried again.
    auto pit = platform::start_thread("pit", 256 * 1024, [&] {
        const uint64_t give_up = platform::monotonic_ns() + 60'000'000'000ull;
        while (!out.suspended && platform::monotonic_ns() < give_up) {
            if (!handle.suspend()) continue;
            const auto regs = handle.try_get_registers();
            out.suspended = regs && may_deliver(context.code_start, context.code_end, 1, regs->eip);
            if (!out.suspended) (void)handle.try_resume();
        }
        if (!out.suspended) return;
        for (int i = 0; i < 3; ++i) {
            // Each flag alone makes the pass defer, and the deferred count rises by one each time.
            flags[i]->store(true);
            out.delivered_under_flag[i] = deliver_to_suspended(context, handle, work);
            flags[i]->store(false);
            out.deferred[i] = context.deferred->load();
        }
        // Under every flag no handler ran, and the owed ticks and queued key stayed.
        out.count_under_flag = word(kCount);
        out.keys_under_flag = word(kKeyCount);
        out.owed_under_flag = context.queues->ticks_owed;
        out.queued_under_flag = context.queues->scan_codes.size();
        // Nothing up: the key and both ticks are delivered.
        out.delivered = deliver_to_suspended(context, handle, work);
        out.resumed = handle.resume().has_value();
    });
    ASSERT_TRUE(pit);
    ASSERT_TRUE(pit->join());
    ASSERT_TRUE(out.suspended);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(out.delivered_under_flag[i]) << i;
        EXPECT_EQ(out.deferred[i], static_cast<uint64_t>(i + 1)) << i;
    }
    EXPECT_EQ(out.count_under_flag, 0u);
    EXPECT_EQ(out.keys_under_flag, 0u);
    EXPECT_EQ(out.owed_under_flag, 2u);
    EXPECT_EQ(out.queued_under_flag, 1u);
    EXPECT_TRUE(out.delivered);
    // One pass delivered both ticks and the key.
    EXPECT_EQ(context.delivered->load(), 1u);
    EXPECT_EQ(word(kCount), 2u);
    EXPECT_EQ(keys(), std::vector<uint8_t>{0x9C});
    EXPECT_TRUE(out.resumed);
    // Lets the spin loop return so the game thread can be joined.
    set_word(kStop, 1);
    EXPECT_TRUE(game->join());
}

// While the game's thread runs host code for a while (the paced swap) "pit" does not suspend it:
// no attempt is made, so none is deferred; afterwards the owed work arrives.
TEST_F(Handlers, PitLeavesTheGameThreadAloneWhileItRunsHostCode) {
    runtime::set_deterministic(false);
    const uint32_t spin = loaded.host(kSpin);
    auto game = platform::start_thread("game", 256 * 1024, [spin] { guest::call_regs(spin, 0, 0, 0, 0); });
    ASSERT_TRUE(game);
    context.keyboard_handler->store(loaded.host(kKeyboard));
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer), false), 0u);
    context.queues->scan_codes.push_back(0x1C);
    // Raised before "pit" starts, so delivery is closed from its first pass and it never suspends
    // the game thread.
    guest_in_host.store(true);
    context.finished->store(false);
    // pit_thread_main gets copies of the context and handle; the counters are shared through the
    // copy's pointer members.
    auto pit = platform::start_thread("pit", 256 * 1024, [c = context, h = game->handle()] { pit_thread_main(c, h); });
    ASSERT_TRUE(pit);
    // Ticks pile up while "pit" runs its passes.
    EXPECT_TRUE(wait_for([&] {
        const std::lock_guard lock(context.queues->mutex);
        // About 100 ms of ticks: owed, not delivered.
        return context.queues->ticks_owed >= 10;
    }));
    EXPECT_EQ(context.deferred->load(), 0u);
    EXPECT_EQ(context.delivered->load(), 0u);
    EXPECT_EQ(word(kCount), 0u);
    EXPECT_EQ(word(kKeyCount), 0u);
    // With the flag down, "pit" delivers the owed ticks and the key.
    guest_in_host.store(false);
    EXPECT_TRUE(wait_for([&] { return word(kCount) >= 10 && word(kKeyCount) == 1; }));
    set_word(kStop, 1);
    // The stop flag ends pit_thread_main, which then sets `finished`.
    context.stop->store(true);
    EXPECT_TRUE(game->join());
    EXPECT_TRUE(wait_for([&] { return context.finished->load(); }));
    // Detached, since it has already returned and is never joined.
    pit->detach();
}

// A real run of thread "pit": a game thread spins in the image until [stop] is set.
TEST_F(Handlers, PitDeliversOnlyWhileInterruptsAreEnabled) {
    runtime::set_deterministic(false);
    const uint32_t spin = loaded.host(kSpin);
    auto game = platform::start_thread("game", 256 * 1024, [spin] { guest::call_regs(spin, 0, 0, 0, 0); });
    ASSERT_TRUE(game);
    // A cleared interrupt flag makes may_deliver refuse, so each suspension is deferred and
    // retried 200 µs later.
    context.interrupt_flag->store(0);
    context.keyboard_handler->store(loaded.host(kKeyboard));
    ASSERT_EQ(add_timer(context, 100, loaded.host(kTimer), false), 0u);
    context.queues->scan_codes.push_back(0x1C);
    context.finished->store(false);
    auto pit = platform::start_thread("pit", 256 * 1024,
                                      [c = context, h = game->handle()] { pit_thread_main(c, h); });
    ASSERT_TRUE(pit);
    auto wait_for = [](auto condition) {
        const uint64_t give_up = platform::monotonic_ns() + 60'000'000'000ull;
        while (!condition() && platform::monotonic_ns() < give_up) platform::yield_thread();
        return condition();
    };
    // At least three deferred attempts with nothing delivered.
    EXPECT_TRUE(wait_for([&] { return context.deferred->load() >= 3; }));
    EXPECT_EQ(context.delivered->load(), 0u);
    EXPECT_EQ(word(kCount), 0u);
    EXPECT_EQ(word(kKeyCount), 0u);
    // From now on the next attempt delivers: the key, then all ticks owed so far.
    context.interrupt_flag->store(1);
    EXPECT_TRUE(wait_for([&] { return word(kCount) >= 3 && word(kKeyCount) == 1; }));
    EXPECT_EQ(keys(), std::vector<uint8_t>{0x1C});
    set_word(kStop, 1);
    context.stop->store(true);
    EXPECT_TRUE(game->join());
    EXPECT_TRUE(wait_for([&] { return context.finished->load(); }));
    pit->detach();
}

}  // namespace
}  // namespace qv::events
