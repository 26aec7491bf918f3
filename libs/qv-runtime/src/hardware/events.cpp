/*
 * Receives key presses and timer events asynchronously and runs the game's handlers for them as
 * virtual interrupts on a separate interrupt stack. Scan codes from push_scancode or the key
 * script, the registered timer events and the count of owed ticks all sit in one process-wide
 * EventQueues block behind its mutex. In real-time mode thread "pit" turns monotonic time into
 * owed ticks, suspends "guest" and calls deliver_to_suspended. In deterministic mode "pit" idles
 * and tick_step advances the tick count and runs the handlers on "guest" itself.
 * interrupt_context_new clears the timers and owed ticks left by an earlier run and allocates the
 * stack that call_handler runs the handlers on.
 */
#include "hardware/events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clock.hpp"
#include "guest/env.hpp"
#include "guest/guest.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "hardware/ports.hpp"
#include "guest/runtime.hpp"
#include "thread.hpp"

namespace qv::events {

std::atomic<bool> paused{false};
std::atomic<bool> delivery_hold{false};
std::atomic<bool> guest_in_host{false};

// Each flag is loaded on its own, so a flag raised just after its load goes unseen here; for that
// reason deliver_to_suspended checks again once "guest" is suspended.
bool delivery_open() { return !paused.load() && !delivery_hold.load() && !guest_in_host.load(); }

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000ull;
// The tick rate as the fraction 1193182 / 11931.
constexpr uint64_t kRateNumerator = 1193182;
constexpr uint64_t kRateDenominator = 11931;

// Runs a game routine on the interrupt stack with this thread's stack bounds pointed at it.
void call_handler(const runtime::InterruptContext& context, uint32_t routine, bool interrupt_frame,
                  uint16_t control_word) {
    // The bounds that set_stack_bounds returns are put back after the routine returns, so later
    // code on this thread sees its own stack's bounds again.
    const platform::StackBounds saved = platform::set_stack_bounds({context.stack_base, context.stack_top});
    guest::call_on_stack(routine, context.stack_top, interrupt_frame, control_word);
    platform::set_stack_bounds(saved);
}

// The keyboard interrupt for one scan code: the code waits in the controller's output queue,
// the handler runs with interrupts disabled and an interrupt frame. `observed`: the delivery of
// thread "pit", which QV_OBSERVE_INPUT reports.
void deliver_key(runtime::Machine& machine, const runtime::InterruptContext& context, uint32_t handler,
                 uint8_t code, uint16_t control_word, bool observed) {
    auto& output = machine.ports.keyboard_output;
    // The handler reads from the front of this queue, so an earlier unread byte is dropped first;
    // the handler then reads exactly `code`.
    if (!output.empty()) {
        // Only "pit" says so; the deterministic delivery empties the queue silently.
        if (observed && log::enabled(log::Debug)) {
            // Copied into a vector only so that fmt::join can print the bytes.
            const std::vector<uint8_t> unread(output.begin(), output.end());
            log::debug("keyboard: dropping {} unread byte(s) [{:02x}]", unread.size(), fmt::join(unread, ", "));
        }
        output.clear();
    }
    output.push_back(code);
    context.interrupt_flag->store(0);
    call_handler(context, handler, true, control_word);
    context.interrupt_flag->store(1);
    if (observed && env::observe_input()) {
        // The low seven bits index the key-state table, so a release reads the same entry as its
        // press: 0x9E gives key 0x1E.
        const uint8_t key = code & 0x7F;
        uint8_t state = 0;
        // When the link does not map to host memory, the state is logged as 0.
        if (auto host = mem::try_link_to_host(machine.image.link_map, kKeyStateLink + key)) {
            state = *mem::guest_ptr<const uint8_t>(*host);
        }
        log::info("IRQ1 {:#04x} -> {}: key[{:#x}] = {}", code, machine.describe_address(handler), key, state);
    }
}

}  // namespace

// ---- Queues ----

std::shared_ptr<EventQueues> queues() {
    // Made once, thread-safely, on first call; every caller shares this one block, and each
    // context holding the pointer keeps it alive.
    static const std::shared_ptr<EventQueues> block = std::make_shared<EventQueues>();
    return block;
}

void push_scancode(uint8_t code) {
    const auto q = queues();
    const std::lock_guard lock(q->mutex);
    q->scan_codes.push_back(code);
}

std::optional<uint8_t> take_scancode(EventQueues& q) {
    const std::lock_guard lock(q.mutex);
    if (q.scan_codes.empty()) return std::nullopt;
    const uint8_t code = q.scan_codes.front();
    q.scan_codes.pop_front();
    return code;
}

std::optional<uint8_t> take_scancode() { return take_scancode(*queues()); }

KeyScriptQueue& key_script() {
    // Allocated with new and never deleted, so the queue is never destroyed and stays usable by
    // calls made late in process exit.
    static KeyScriptQueue* script = new KeyScriptQueue();
    return *script;
}

void schedule_key(KeyScriptQueue& script, uint64_t tick, uint8_t code) {
    const std::lock_guard lock(script.mutex);
    // The first entry whose tick is greater than `tick`; inserting there keeps equal ticks in call
    // order. With ticks 4, 4, 10, 10, a new key at tick 10 goes in at index 4, after both tens.
    const auto at = std::upper_bound(script.keys.begin(), script.keys.end(), tick,
                                     [](uint64_t t, const ScriptedKey& k) { return t < k.tick; });
    script.keys.insert(at, ScriptedKey{tick, code});
}

void schedule_key(uint64_t tick, uint8_t code) { schedule_key(key_script(), tick, code); }

std::vector<uint8_t> take_due_keys(KeyScriptQueue& script, uint64_t tick) {
    const std::lock_guard lock(script.mutex);
    // Everything before the first entry with a larger tick is due. With ticks 10, 10, 10, 12 and
    // `tick` 11, the three entries at 10 are returned and the one at 12 stays.
    const auto end = std::upper_bound(script.keys.begin(), script.keys.end(), tick,
                                      [](uint64_t t, const ScriptedKey& k) { return t < k.tick; });
    std::vector<uint8_t> codes;
    for (auto it = script.keys.begin(); it != end; ++it) codes.push_back(it->code);
    script.keys.erase(script.keys.begin(), end);
    return codes;
}

// ---- Scheduler ----

uint32_t timer_period(uint32_t rate) {
    // Example: rate 30 gives 100.00687 / 30 = 3.33, so 3; rate 40 gives 2.50017, which rounds to
    // 3; rate 2 gives 50.
    const double ticks = std::round(kTickRate / static_cast<double>(rate == 0 ? 1 : rate));
    // Keeps the double inside the uint32_t range so the cast below is defined.
    const double limited = std::clamp(ticks, 0.0, 4294967295.0);
    // Rates above about 200 Hz round to 0 ticks; those events run every tick instead.
    return std::max<uint32_t>(1, static_cast<uint32_t>(limited));
}

std::optional<uint32_t> add_timer(runtime::InterruptContext& context, uint32_t rate, uint32_t handler, bool held) {
    EventQueues& q = *context.queues;
    const std::lock_guard lock(q.mutex);
    std::array<bool, kMaxTimers> used{};
    bool live = false;
    for (const auto& e : q.timers) {
        // Ids of 16 or more cannot come from this function and are ignored when looking for a free
        // slot.
        if (e.id < kMaxTimers) used[e.id] = true;
        live = live || !e.held;
    }
    const auto free = std::find(used.begin(), used.end(), false);
    // Held events take ids too, so sixteen events of either kind fill the table.
    if (free == used.end()) return std::nullopt;
    const uint32_t id = static_cast<uint32_t>(free - used.begin());
    // Example: 500 ticks owed while only held events exist are reset to 0 when the first live
    // event arrives; ticks owed while a live event already exists are kept.
    if (!held && !live) q.ticks_owed = 0;
    const uint32_t period = timer_period(rate);
    // The countdown starts at the full period, so the first call comes one period after
    // registration.
    q.timers.push_back(TimerEvent{0, id, rate, handler, period, period, static_cast<uint8_t>(held ? 1 : 0)});
    return id;
}

bool set_timer_rate(runtime::InterruptContext& context, uint32_t id, uint32_t rate) {
    EventQueues& q = *context.queues;
    const std::lock_guard lock(q.mutex);
    for (auto& e : q.timers) {
        if (e.id != id) continue;
        e.rate = rate;
        e.period = timer_period(rate);
        // Example: countdown 37 at period 100, new rate 50: period 2, countdown 2. A countdown of
        // 3 moved to period 100 stays 3.
        e.countdown = std::min(e.countdown, e.period);
        return true;
    }
    return false;
}

bool remove_timer(runtime::InterruptContext& context, uint32_t id) {
    EventQueues& q = *context.queues;
    const std::lock_guard lock(q.mutex);
    // erase_if returns how many events it removed, so duplicates of the id all go and the result
    // is true if at least one did.
    return std::erase_if(q.timers, [id](const TimerEvent& e) { return e.id == id; }) != 0;
}

std::optional<uint32_t> timer_rate(runtime::InterruptContext& context, uint32_t id) {
    EventQueues& q = *context.queues;
    const std::lock_guard lock(q.mutex);
    for (const auto& e : q.timers) {
        if (e.id == id) return e.rate;
    }
    return std::nullopt;
}

void clear_timers(runtime::InterruptContext& context) {
    EventQueues& q = *context.queues;
    const std::lock_guard lock(q.mutex);
    q.timers.clear();
}

DueHandlers count_down(EventQueues& q) {
    DueHandlers due;
    for (auto& e : q.timers) {
        // A countdown already at 0 is not lowered and fires this tick.
        if (e.countdown > 0) --e.countdown;
        if (e.countdown != 0) continue;
        e.countdown = e.period;
        // A held event still reloads, so it keeps its phase but never runs.
        if (e.held) continue;
        ++e.calls;
        // Only sixteen slots; a due event past them is still counted in `calls` but its handler is
        // not collected.
        if (due.count < due.handler.size()) due.handler[due.count++] = e.handler;
    }
    return due;
}

PendingWork work_pending(EventQueues& q, const std::atomic<uint32_t>& keyboard_handler) {
    const std::lock_guard lock(q.mutex);
    PendingWork work;
    work.timer = q.ticks_owed > 0 &&
                 std::any_of(q.timers.begin(), q.timers.end(), [](const TimerEvent& e) { return !e.held; });
    work.keyboard = !q.scan_codes.empty() && keyboard_handler.load() != 0;
    return work;
}

bool may_deliver(uint32_t code_start, uint32_t code_end, uint8_t interrupt_flag, uint32_t eip) {
    // A half-open range: `eip` equal to `code_end` is outside. The flag must be exactly 1.
    return eip >= code_start && eip < code_end && interrupt_flag == 1;
}

uint64_t ticks_in(uint64_t elapsed_ns) {
    // elapsed * 1193182 / (11931 * 1e9), split so that no product overflows.
    constexpr uint64_t kDivisor = kRateDenominator * kNsPerSecond;
    // Each whole multiple of 11931 s contributes exactly 1193182 ticks.
    const uint64_t whole = elapsed_ns / kDivisor;
    const uint64_t rest = elapsed_ns % kDivisor;
    // rest < 1.2e13, so rest * 1193182 < 1.5e19 fits.
    const uint64_t part = rest * kRateNumerator / kDivisor;
    // Saturates rather than wrapping when whole × 1193182 + part would overflow.
    if (whole > (UINT64_MAX - part) / kRateNumerator) return UINT64_MAX;
    return whole * kRateNumerator + part;
}

// ---- Clocks ----

uint64_t ticks_to_ns(uint64_t ticks) {
    // ticks * 1e9 * 11931 / 1193182, split so that no product overflows.
    constexpr uint64_t kFactor = kNsPerSecond * kRateDenominator;
    // The remainder is below 1193182, so its product with 1.1931e13 stays below 1.5e19. Example: 1
    // tick gives 1.1931e13 / 1193182 = 9,999,312.6, truncated to 9,999,312.
    return ticks / kRateNumerator * kFactor + ticks % kRateNumerator * kFactor / kRateNumerator;
}

std::chrono::nanoseconds elapsed() {
    if (runtime::is_deterministic()) {
        // Time then advances only when tick_step counts a tick.
        return std::chrono::nanoseconds(static_cast<int64_t>(ticks_to_ns(runtime::tick_count.load())));
    }
    // Captured on the first non-deterministic call, so that call returns about 0.
    static const uint64_t start = platform::monotonic_ns();
    return std::chrono::nanoseconds(static_cast<int64_t>(platform::monotonic_ns() - start));
}

std::chrono::nanoseconds tsc_to_duration(uint64_t tsc_delta) {
    struct Reference {
        uint64_t ns;
        uint64_t tsc;
    };
    // The reference pair is taken once, on the first call; the rate is the ratio of both clocks'
    // advance since then.
    static const Reference reference{platform::monotonic_ns(), platform::timestamp_counter()};
    const uint64_t ns = platform::monotonic_ns() - reference.ns;
    const uint64_t advance = platform::timestamp_counter() - reference.tsc;
    // Within the first 10 ms, or with no counter advance, the result is 0; this also keeps the
    // division below from dividing by zero.
    if (ns < 10'000'000 || advance == 0) return std::chrono::nanoseconds(0);
    // Example: 20 ms elapsed while the counter advanced 60,000,000: a delta of 3,000,000 gives 3e6
    // × 2e7 / 6e7 = 1e6 ns.
    const double scaled = static_cast<double>(tsc_delta) * static_cast<double>(ns) / static_cast<double>(advance);
    // Capped just below the int64_t maximum so the cast stays defined.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(scaled, 9.2e18)));
}

// ---- Delivery ----

std::unique_ptr<runtime::InterruptContext> interrupt_context_new(uint32_t code_start, uint32_t code_end,
                                                                 runtime::InterruptFlag interrupt_flag) {
    auto context = std::make_unique<runtime::InterruptContext>();
    context->code_start = code_start;
    context->code_end = code_end;
    context->tick_rate = kTickRate;
    context->interrupt_flag = std::move(interrupt_flag);
    // The context shares the process-wide queues, so pushes from key threads reach it.
    context->queues = queues();
    {
        // A run starts without the timer events of an earlier run in this process.
        const std::lock_guard lock(context->queues->mutex);
        context->queues->timers.clear();
        context->queues->ticks_owed = 0;
    }
    if (runtime::is_deterministic()) {
        // A deterministic run's clock and clock-read count start at zero again.
        runtime::tick_count.store(0);
        ports::clock_reads().store(0);
    }
    // With a guard page and slack below it, so that an overflow reaches the fatal report.
    std::optional<uint32_t> stack;
    const auto rw = platform::Protection::read_write;
    const uint32_t block = platform::kStackGuardArea + kInterruptStackSize;
    if (runtime::is_deterministic()) {
        // In deterministic mode the arena is tried first, then any address, before the fixed
        // address and any address again below.
        stack = mem::arena_alloc(block, rw);
        if (!stack) stack = mem::alloc_block(std::nullopt, block, rw);
    }
    if (!stack) stack = mem::alloc_block(kInterruptStackAddress, block, rw);
    if (!stack) stack = mem::alloc_block(std::nullopt, block, rw);
    if (!stack) runtime::stop_process("cannot allocate the interrupt stack");
    // Splits the block into the guard area and the usable stack from `low` to `high`.
    const platform::GuardedStack guarded = platform::guarded_stack_layout(*stack, kInterruptStackSize);
    if (!platform::set_guard_pages(guarded.guard, platform::page_size()))
        runtime::stop_process("cannot allocate the interrupt stack");
    context->stack_block = *stack;
    context->stack_base = guarded.low;
    // call_handler starts each routine at stack_top.
    context->stack_top = guarded.high;
    return context;
}

void spawn_pit_thread(runtime::InterruptContext& context) {
    // A handle to the calling thread, which "pit" will suspend; so this must run on "guest".
    auto guest = platform::open_current_thread();
    if (!guest) runtime::stop_process("OpenThread failed");
    // Cleared before the thread starts, so a waiter cannot see a true left from an earlier run;
    // set back to true when the start fails.
    context.finished->store(false);
    auto thread = platform::start_thread(
        "pit", 256 * 1024,
        [shared = context, handle = *guest]() mutable { pit_thread_main(std::move(shared), std::move(handle)); });
    if (!thread) {
        context.finished->store(true);
        runtime::stop_process("PIT thread");
    }
    // Never joined: shutdown goes through the context's stop flag, and `finished` reports the end.
    thread->detach();
}

void pit_thread_main(runtime::InterruptContext context, platform::ThreadHandle guest) {
    // About 9,999,313 ns per tick.
    const double period_ns = kNsPerSecond / context.tick_rate;
    platform::Sleeper sleeper;
    uint64_t start = platform::monotonic_ns();
    // Ticks since `start` already added to ticks_owed.
    uint64_t done = 0;
    EventQueues& q = *context.queues;
    constexpr uint64_t kIdleNs = 5'000'000;
    while (!context.stop->load()) {
        if (paused.load()) {
            sleeper.sleep_for(kIdleNs);
            // Shifts `start` forward so the `done` ticks still match the elapsed time; the paused
            // time adds no owed ticks. Example: done 300 puts start about 3.0 s before now.
            start = platform::monotonic_ns() - static_cast<uint64_t>(static_cast<double>(done) * period_ns);
            continue;
        }
        if (runtime::is_deterministic()) {
            sleeper.sleep_for(kIdleNs);
            start = platform::monotonic_ns();
            // Restarts from zero, so leaving deterministic mode owes no ticks for the time spent
            // in it.
            done = 0;
            continue;
        }
        const uint64_t total = ticks_in(platform::monotonic_ns() - start);
        {
            const std::lock_guard lock(q.mutex);
            if (total > done) {
                const uint64_t sum = uint64_t{q.ticks_owed} + (total - done);
                // Adds only the ticks new since the last pass, saturating at UINT32_MAX.
                q.ticks_owed = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
            }
        }
        const PendingWork work = work_pending(q, *context.keyboard_handler);
        // The cheap checks come first; guest.suspend() is tried only with work pending and
        // delivery open, and the thread is resumed only when the suspension succeeded.
        if ((work.timer || work.keyboard) && delivery_open() && guest.suspend()) {
            (void)deliver_to_suspended(context, guest, work);
            (void)guest.try_resume();
        }
        const PendingWork still = work_pending(q, *context.keyboard_handler);
        const uint64_t now = platform::monotonic_ns();
        if (still.timer || still.keyboard) {
            // Work left over (deferred, or a second key) is retried after 200 µs instead of at the
            // next tick.
            sleeper.sleep_for(200'000);
        } else {
            // The time of the tick after `total`. Example: total 5 gives start + 6 × 9.9993 ms.
            const uint64_t next = start + static_cast<uint64_t>(static_cast<double>(total + 1) * period_ns);
            // At least 100 ns even when the next tick is already due.
            sleeper.sleep_until(std::max(next, now + 100));
        }
        done = total;
    }
    context.finished->store(true);
}

bool deliver_to_suspended(runtime::InterruptContext& context, const platform::ThreadHandle& guest, PendingWork work) {
    EventQueues& q = *context.queues;
    // "guest" may be stopped anywhere, even inside the heap: nothing here allocates or locks
    // until its instruction pointer shows it in the game's own code. It may also have raised the
    // delivery hold (and entered the re-run of an in-between frame, whose writes are put back
    // afterwards) between the check before the suspension and the suspension itself.
    const auto regs = guest.try_get_registers();
    // Failing to read the registers counts as deferred, like an `eip` outside the image.
    const bool deliver = regs && delivery_open() &&
                         may_deliver(context.code_start, context.code_end, context.interrupt_flag->load(), regs->eip);
    runtime::Machine* machine = deliver ? runtime::machine_or_null() : nullptr;
    if (!machine) {
        context.deferred->fetch_add(1);
        return false;
    }
    // Saved before any handler runs and put back afterwards, so the interrupted code finds its
    // virtual segments as they were.
    const runtime::VirtualSegments segments = runtime::virtual_segments;
    // The handlers run with the x87 control word of the interrupted code.
    const uint16_t control_word = regs->x87_control;
    const uint32_t keyboard = context.keyboard_handler->load();
    if (work.keyboard && keyboard != 0) {
        // One scan code per pass; further codes stay queued, and "pit" retries 200 µs later.
        if (auto code = take_scancode(q)) deliver_key(*machine, context, keyboard, *code, control_word, true);
    }
    if (work.timer) {
        for (;;) {
            DueHandlers due;
            {
                // The lock covers only taking one tick and its countdown; the handlers below run
                // without it.
                const std::lock_guard lock(q.mutex);
                // Drains every owed tick. Example: 2 owed ticks and one event of period 1 run its
                // handler twice.
                if (q.ticks_owed == 0) break;
                --q.ticks_owed;
                due = count_down(q);
            }
            for (uint32_t i = 0; i < due.count; ++i) call_handler(context, due.handler[i], false, control_word);
        }
    }
    runtime::virtual_segments = segments;
    // Counted once per pass, however many handlers ran.
    context.delivered->fetch_add(1);
    return true;
}

void tick_step(runtime::Machine& machine, runtime::InterruptContext& context, uint32_t variable, uint32_t awaited,
               uint32_t max_passes) {
    const runtime::VirtualSegments segments = runtime::virtual_segments;
    EventQueues& q = *context.queues;
    // Checked before each pass, so a variable already at `awaited` costs no tick.
    for (uint32_t pass = 0; pass < max_passes && mem::load<uint32_t>(variable) < awaited; ++pass) {
        // fetch_add returns the old count, so the first pass is tick 1.
        const uint64_t tick = runtime::tick_count.fetch_add(1) + 1;
        const std::vector<uint8_t> keys = take_due_keys(key_script(), tick);
        DueHandlers due;
        {
            const std::lock_guard lock(q.mutex);
            // Due scripted keys join any keys already queued, in script order.
            q.scan_codes.insert(q.scan_codes.end(), keys.begin(), keys.end());
            due = count_down(q);
        }
        // While paused the tick, the queued keys and the countdowns still advance, but no handler
        // runs and no delivery is counted; the keys wait in the queue.
        if (paused.load()) continue;
        if (const uint32_t keyboard = context.keyboard_handler->load(); keyboard != 0) {
            while (auto code = take_scancode(q)) deliver_key(machine, context, keyboard, *code, kDefaultControlWord, false);
        }
        for (uint32_t i = 0; i < due.count; ++i) call_handler(context, due.handler[i], false, kDefaultControlWord);
        context.delivered->fetch_add(1);
    }
    // Puts back the segments saved before the first pass.
    runtime::virtual_segments = segments;
}

}  // namespace qv::events
