// What reaches the game asynchronously: key presses (scan codes for its keyboard handler), the
// timer events it registered with the HMI timer services and the timer ticks owed to them; and
// the "pit" thread that delivers them as virtual interrupts. The event queues are one
// process-wide block behind one mutex, shared by the key threads, thread "pit" and thread
// "guest". In deterministic mode "pit" stays idle and tick_step advances the game's time when
// the game waits for its timer.
//
// The game's time is counted in timer ticks at 1193182/11931 Hz (100.00687 Hz).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::platform {
class ThreadHandle;
}

namespace qv::runtime {
struct Machine;
struct InterruptContext;
using InterruptFlag = std::shared_ptr<std::atomic<uint8_t>>;
}  // namespace qv::runtime

namespace qv::events {

inline constexpr double kTickRate = 1193182.0 / 11931.0;
// Timer events that can be registered at once: ids 0 to 15, each event its own. A seventeenth
// would have to share an id with another, and removing or altering one of them would then
// remove or alter both: it is refused instead.
inline constexpr uint32_t kMaxTimers = 16;
inline constexpr uint32_t kInterruptStackSize = 0x80000;
inline constexpr uint32_t kInterruptStackAddress = 0x39000000;
// The x87 control word the game's handlers get in deterministic mode.
inline constexpr uint16_t kDefaultControlWord = 0x037F;
// The game's key-state table (one byte per scan code), shown by QV_OBSERVE_INPUT.
inline constexpr uint32_t kKeyStateLink = 0x50330;

// One timer event registered by the game (HMI timer services).
struct TimerEvent {
    uint64_t calls = 0;      // times its handler ran
    uint32_t id = 0;
    uint32_t rate = 0;       // Hz, as the game asked
    uint32_t handler = 0;    // host address of the guest routine
    uint32_t period = 0;     // in ticks
    uint32_t countdown = 0;  // ticks until due
    uint8_t held = 0;        // counts down but never runs
};
static_assert(sizeof(TimerEvent) == 32);

struct EventQueues {
    std::mutex mutex;
    std::vector<TimerEvent> timers;  // in registration order
    std::deque<uint8_t> scan_codes;  // PC scan codes (0xE0 prefix, bit 7 = release)
    uint32_t ticks_owed = 0;
};

// The process-wide block, made on first use.
std::shared_ptr<EventQueues> queues();

// Appends a scan code for the game's keyboard handler.
void push_scancode(uint8_t code);
// Takes the oldest queued scan code, or nothing.
std::optional<uint8_t> take_scancode();
std::optional<uint8_t> take_scancode(EventQueues& q);

// ---- Scripted keys (deterministic mode) ----

struct alignas(8) ScriptedKey {
    uint64_t tick = 0;
    uint8_t code = 0;
};
static_assert(sizeof(ScriptedKey) == 16);
// Sorted by tick; equal ticks in the order they were scheduled.
struct KeyScriptQueue {
    std::mutex mutex;
    std::vector<ScriptedKey> keys;
};
KeyScriptQueue& key_script();
// Inserts after every entry whose tick is at or below `tick`.
void schedule_key(uint64_t tick, uint8_t code);
void schedule_key(KeyScriptQueue& script, uint64_t tick, uint8_t code);
// Removes the entries due at `tick` (tick at or below it) and returns their codes in order.
std::vector<uint8_t> take_due_keys(KeyScriptQueue& script, uint64_t tick);

// ---- The timer-event scheduler ----

// Ticks between calls of an event at `rate` Hz: the nearest whole number to tick rate / rate
// (halves away from zero; a rate of 0 counts as 1), at least 1.
uint32_t timer_period(uint32_t rate);
// Appends an event with the lowest id 0..14 that no event uses; its countdown starts at the
// period. Nothing when all fifteen ids are taken (no event is added). Registering the first
// event that is not held drops the ticks owed until then, so that they do not arrive as one
// burst.
std::optional<uint32_t> add_timer(runtime::InterruptContext& context, uint32_t rate, uint32_t handler,
                                  bool held);
// On the first event with the id: rate and period; the countdown is lowered to the new period
// when it was larger. False when there is no such event.
bool set_timer_rate(runtime::InterruptContext& context, uint32_t id, uint32_t rate);
// Removes every event with the id, keeping the others' order. False when none was removed.
bool remove_timer(runtime::InterruptContext& context, uint32_t id);
// The rate of the first event with the id.
std::optional<uint32_t> timer_rate(runtime::InterruptContext& context, uint32_t id);
// Removes every event.
void clear_timers(runtime::InterruptContext& context);

// The handlers that became due in one tick, in list order.
struct DueHandlers {
    std::array<uint32_t, kMaxTimers> handler{};
    uint32_t count = 0;
};
// One tick of every event's countdown (the caller holds the queues' lock): an event reaching 0
// is reloaded with its period and, unless held, counted and its handler collected.
DueHandlers count_down(EventQueues& q);

struct PendingWork {
    bool timer = false;     // ticks owed and at least one event that is not held
    bool keyboard = false;  // a scan code queued and a keyboard handler set
};
// Takes the queues' lock.
PendingWork work_pending(EventQueues& q, const std::atomic<uint32_t>& keyboard_handler);

// Whether "pit" may run the game's handlers with "guest" stopped at `eip`: only inside the game
// image and with the virtual interrupt flag set.
bool may_deliver(uint32_t code_start, uint32_t code_end, uint8_t interrupt_flag, uint32_t eip);
// Whole ticks in `elapsed_ns` at the tick rate, saturating.
uint64_t ticks_in(uint64_t elapsed_ns);

// Process-wide flags that hold delivery: the settings overlay holds the game (paused), the
// in-between frames run game code of their own (delivery hold), the game's thread runs host code
// for a while (the paced buffer swap: no delivery could happen there, so "pit" does not suspend
// the thread just to defer).
extern std::atomic<bool> paused;
extern std::atomic<bool> delivery_hold;
extern std::atomic<bool> guest_in_host;
// Whether "pit" may deliver now: none of the flags above is up. Checked before "pit" suspends
// "guest" and again once the suspension has taken effect ("guest" may have raised one between).
bool delivery_open();

// Raises guest_in_host for its lifetime (and puts back what was there before).
class HostWork {
public:
    HostWork() : before_(guest_in_host.exchange(true)) {}
    ~HostWork() { guest_in_host.store(before_); }
    HostWork(const HostWork&) = delete;
    HostWork& operator=(const HostWork&) = delete;

private:
    bool before_;
};

// ---- Clocks ----

// The runtime clock: in deterministic mode the tick count at the tick rate, otherwise the
// monotonic time since its first use in the process.
std::chrono::nanoseconds elapsed();
// Nanoseconds of `ticks` at the tick rate, truncated (exact for any count below 1.8e12 ticks,
// 580 years).
uint64_t ticks_to_ns(uint64_t ticks);
// A difference of the processor's time-stamp counter as a duration, at the rate measured since
// the first call (zero for the first 10 ms, or while the counter has not advanced).
std::chrono::nanoseconds tsc_to_duration(uint64_t tsc_delta);

// ---- Interrupt delivery ----

// The context with its 512 KiB interrupt stack (the guest arena in deterministic mode, else
// 0x39000000, else anywhere; none ends the process), the process-wide queues and new cells.
std::unique_ptr<runtime::InterruptContext> interrupt_context_new(uint32_t code_start, uint32_t code_end,
                                                                 runtime::InterruptFlag interrupt_flag);
// On thread "guest": starts the detached thread "pit" with a handle to the calling thread.
void spawn_pit_thread(runtime::InterruptContext& context);
// The body of "pit": returns when the context's stop flag is set.
void pit_thread_main(runtime::InterruptContext context, platform::ThreadHandle guest);
// One delivery pass of "pit" with "guest" suspended (the suspension has taken effect): the work
// is delivered only while delivery is open, "guest" is stopped in the game's own code and the
// game has interrupts enabled; otherwise the attempt counts as deferred. Returns whether it
// delivered. Nothing here allocates or locks before "guest" is known to be in the game's code.
bool deliver_to_suspended(runtime::InterruptContext& context, const platform::ThreadHandle& guest, PendingWork work);

// In deterministic mode, on thread "guest": while the game's u32 at `variable` is below
// `awaited` and fewer than `max_passes` passes have run, one tick per pass: the tick count,
// the scripted keys due, the timer countdown, then the keyboard handler for each queued key and
// the due timer handlers, on the interrupt stack.
void tick_step(runtime::Machine& machine, runtime::InterruptContext& context, uint32_t variable,
               uint32_t awaited, uint32_t max_passes);

}  // namespace qv::events
