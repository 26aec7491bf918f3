// Threads: starting them with a chosen stack size and name, suspending another thread to read
// and change its registers, the calling thread's identity, stack bounds and segment registers.
//
// Windows: _beginthreadex with the stack size as the reservation; OpenThread, SuspendThread,
// GetThreadContext, SetThreadContext, ResumeThread; the thread-information block's StackBase
// and StackLimit; SwitchToThread.
//
// Linux: pthreads. Suspension sends the thread a real-time signal (SIGRTMIN + 6) with
// tgkill; its handler (on the alternate signal stack) publishes the signal frame's ucontext_t
// and waits on a semaphore until the thread is resumed; registers set meanwhile are written
// into that frame and take effect when the handler returns. Only threads that made a handle
// for themselves (`open_current_thread`) or were started here can be suspended.
//
// Suspending, reading and setting registers and resuming neither allocate nor take a lock that
// the suspended thread could hold (atomics and semaphores only), so a suspended thread may be
// stopped anywhere, even inside the heap. Suspensions nest: a thread runs again once it has
// been resumed as often as it was suspended.
//
// Under qemu-i386 every signal return reloads GS from a descriptor table shared by all
// threads; the suspension handler puts its own thread's storage base there first (fault.hpp).
// Registers written to a suspended thread under qemu take effect as on a real kernel.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "registers.hpp"

namespace qv::platform {

using ThreadId = uint32_t;

// The calling thread's system-wide id (GetCurrentThreadId; the kernel thread id on Linux).
ThreadId current_thread_id();
// Gives up the rest of the time slice (SwitchToThread; sched_yield).
void yield_thread();
// The name given by `start_thread` or `set_current_thread_name`, or nothing.
std::optional<std::string> current_thread_name();
// Names the calling thread (for this layer and the system's debuggers; Linux keeps 15 bytes
// for the system).
void set_current_thread_name(std::string_view name);

// A stack as [low, high): `high` is where the stack starts (the top), `low` its limit.
struct StackBounds {
    uint32_t low = 0;
    uint32_t high = 0;
};
// The stack bounds the system holds for the calling thread: on Windows the
// thread-information block's StackLimit and StackBase (StackLimit is the lowest committed
// page, not the end of the reservation); on Linux the thread's stack as the thread library
// allocated it, or what `set_stack_bounds` last set on this thread.
StackBounds stack_bounds();
// Sets the bounds the system checks host code against (the thread-information block on
// Windows; Linux checks nothing, and only remembers them). Returns the previous bounds.
StackBounds set_stack_bounds(StackBounds bounds);

// The segment registers of the running thread: the flat code and data selectors of this
// process and its thread-local-storage register. They differ between systems (Windows on
// WOW64: CS 0x23, DS/ES/SS 0x2B, FS 0x53; Linux i386: CS 0x73, DS 0x7B, GS 0x63; under
// qemu-i386: CS 0x23, DS/ES/SS 0x2B, FS 0, GS 0x33), so read them at start.
enum class SegmentRegister : uint8_t { es, cs, ss, ds, fs, gs };
struct HostSegments {
    uint16_t cs = 0;
    uint16_t ds = 0;
    uint16_t es = 0;
    uint16_t fs = 0;
    uint16_t gs = 0;
    uint16_t ss = 0;
};
HostSegments host_segments();
// The register that holds the host's own thread data: FS on Windows, GS on Linux.
SegmentRegister host_tls_register();

struct HandleState;

// A reference to a thread that another thread can suspend, read, change and resume. Made on
// the thread itself (`open_current_thread`) or from a started `Thread`. Copies refer to the
// same thread. When the thread has ended, suspension fails.
class ThreadHandle {
public:
    ThreadHandle() = default;
    explicit ThreadHandle(std::shared_ptr<HandleState> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    ThreadId id() const;

    // Stops the thread. Fails for the calling thread itself, an ended thread, or a thread
    // that does not stop (Linux: within 5 seconds).
    std::expected<void, std::string> suspend();
    // Registers of a suspended thread.
    std::expected<Registers, std::string> get_registers() const;
    // Changes the registers of a suspended thread (x87_control is not applied).
    std::expected<void, std::string> set_registers(const Registers& registers);
    std::expected<void, std::string> resume();

    // The same as get_registers and resume for a thread that holds another suspended (which
    // may be stopped inside the heap or holding any lock): a failure builds no text and gives
    // only the system's error code in `error` (0 when the thread was not suspended). Nothing
    // here allocates or takes a lock the suspended thread could hold.
    std::optional<Registers> try_get_registers(uint32_t* error = nullptr) const noexcept;
    bool try_resume(uint32_t* error = nullptr) noexcept;

private:
    std::shared_ptr<HandleState> state_;
};

// A handle to the calling thread, usable from any other thread.
std::expected<ThreadHandle, std::string> open_current_thread();

struct ThreadState;

// A started thread. Destroying a thread that was neither joined nor detached detaches it.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::unique_ptr<ThreadState> state);
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();

    bool joinable() const;
    ThreadId id() const;
    // A handle for suspending the thread; valid as long as the thread runs.
    ThreadHandle handle() const;
    // Waits for the thread to end.
    std::expected<void, std::string> join();
    // Lets the thread run on its own; the object no longer refers to it.
    void detach();

private:
    std::unique_ptr<ThreadState> state_;
};

// Starts a thread running `body` with a stack of `stack_size` bytes (rounded up to whole
// pages, at least 64 KiB) and the given name. The thread has its fault stack and can be
// suspended through `Thread::handle` as soon as this returns. `body` must not throw.
std::expected<Thread, std::string> start_thread(std::string_view name, uint32_t stack_size,
                                                std::move_only_function<void()> body);

}  // namespace qv::platform
