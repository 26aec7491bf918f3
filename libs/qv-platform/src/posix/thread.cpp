// Threads on Linux: pthreads, and suspension by a signal whose handler publishes the thread's
// signal frame and waits on a semaphore until the thread is resumed.
#include "thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "fault.hpp"
#include "posix/posix.hpp"

namespace qv::platform {

namespace {

// Phases of a suspension, seen by the suspender and the suspended thread's signal handler.
enum Phase : int {
    running,    // no suspension under way
    requested,  // the signal was sent, the handler has not taken it yet
    stopped,    // the handler has published the frame and waits
};

// suspend waits at most 5 s for the handler to publish, in 20 ms slices, so a thread that ends
// meanwhile is noticed within a slice.
constexpr uint64_t suspend_timeout_ns = 5'000'000'000ull;
constexpr uint64_t poll_slice_ns = 20'000'000ull;

// Computed at each call, as glibc's SIGRTMIN is a run-time value.
int suspend_signal() { return SIGRTMIN + 6; }

// The id that tgkill targets and that suspend compares against to refuse suspending the caller.
pid_t kernel_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Splits an absolute CLOCK_MONOTONIC time for sem_clockwait: 5'020'000'000 ns gives 5 s and
// 20'000'000 ns.
timespec to_timespec(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
    return ts;
}

// A lock among the threads that suspend one thread; the suspended thread never takes it.
class SpinLock {
public:
    // The acquire and release orders make each holder see the count and phase that the previous
    // holder left.
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) ::sched_yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

thread_local char thread_name[64] = {};
thread_local bool thread_named = false;
thread_local bool bounds_set = false;
thread_local StackBounds bounds_override{};

}  // namespace

// Shared by every ThreadHandle of one thread and by the thread itself: suspenders change count
// under the spin lock, while on_suspend moves phase from requested to stopped and back and
// publishes context.
struct HandleState {
    pid_t tid = 0;
    // Cleared at thread exit by CurrentHandle, which ends any wait in suspend.
    std::atomic<bool> alive{true};
    std::atomic<int> phase{running};
    std::atomic<ucontext_t*> context{nullptr};
    std::atomic<uint32_t> count{0};  // suspensions not yet resumed
    SpinLock suspenders;
    // published is posted by the handler once context is stored; released by the resume that
    // brings count to 0.
    sem_t published;
    sem_t released;

    HandleState() {
        ::sem_init(&published, 0, 0);
        ::sem_init(&released, 0, 0);
    }
    ~HandleState() {
        ::sem_destroy(&published);
        ::sem_destroy(&released);
    }
};

namespace {

// The calling thread's own suspension state: the raw pointer is what the signal handler reads.
thread_local HandleState* current_state = nullptr;
struct CurrentHandle {
    std::shared_ptr<HandleState> state;
    // Runs at thread exit: with current_state null a later suspension signal passes through
    // on_suspend without stopping, and alive false lets suspenders give up.
    ~CurrentHandle() {
        current_state = nullptr;
        if (state) state->alive.store(false);
    }
};
thread_local CurrentHandle current_handle;

// Realigns its stack (see on_fault) and clears the direction flag, as the interrupted code may
// have left it set. Before returning it makes sure that the return brings back the thread's x87
// state and thread storage (see posix.hpp).
__attribute__((force_align_arg_pointer)) void on_suspend(int, siginfo_t*, void* context) {
    asm volatile("cld" ::: "memory");
    const int saved_errno = errno;
    if (HandleState* s = current_state) {
        int expected = requested;
        // Only a pending request stops the thread; if suspend already withdrew it, this exchange
        // fails and the signal only gets the state fixes below.
        if (s->phase.compare_exchange_strong(expected, stopped)) {
            // The frame is stored before the post, so the suspender sees it once its wait on
            // published returns.
            s->context.store(static_cast<ucontext_t*>(context));
            ::sem_post(&s->published);
            while (::sem_wait(&s->released) != 0 && errno == EINTR) {
            }
            // Cleared before phase returns to running, because suspend waits for running before
            // sending its next request.
            s->context.store(nullptr);
            s->phase.store(running);
        }
    }
    // These run on every exit from the handler, stopped or not.
    posix::keep_x87_state(*static_cast<ucontext_t*>(context));
    posix::keep_thread_storage(*static_cast<ucontext_t*>(context));
    // Restored because sem_wait and the calls above may change errno under the interrupted code.
    errno = saved_errno;
}

std::expected<void, std::string> install_suspend_handler() {
    static std::once_flag once;
    static std::string error;
    // Installed once per process; the error string is kept so every later call reports the same
    // failure.
    std::call_once(once, [] {
        struct sigaction action{};
        action.sa_sigaction = on_suspend;
        // SA_RESTART resumes system calls the signal interrupts; SA_ONSTACK runs the handler on
        // the thread's alternate stack when one is set.
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaction(suspend_signal(), &action, nullptr) != 0)
            error = "cannot install the suspension handler: " + posix::errno_text(errno);
    });
    if (!error.empty()) return std::unexpected(error);
    return {};
}

// Makes the calling thread suspendable; returns its state.
std::expected<std::shared_ptr<HandleState>, std::string> register_current(std::shared_ptr<HandleState> state) {
    if (auto installed = install_suspend_handler(); !installed) return std::unexpected(installed.error());
    // The first call on a thread binds the state; later calls ignore `state` and return the one
    // already bound.
    if (!current_handle.state) {
        if (!state) state = std::make_shared<HandleState>();
        state->tid = kernel_thread_id();
        current_handle.state = state;
        current_state = state.get();
    }
    return current_handle.state;
}

}  // namespace

ThreadId current_thread_id() { return static_cast<ThreadId>(kernel_thread_id()); }

void yield_thread() { ::sched_yield(); }

std::optional<std::string> current_thread_name() {
    if (!thread_named) return std::nullopt;
    return std::string(thread_name);
}

void set_current_thread_name(std::string_view name) {
    // The own copy keeps up to 63 bytes, the system name up to 15 as Linux limits thread names to
    // 16 bytes with the terminator: a 20-byte name is kept whole and sent as its first 15 bytes.
    const size_t n = std::min(name.size(), sizeof thread_name - 1);
    std::memcpy(thread_name, name.data(), n);
    thread_name[n] = 0;
    thread_named = true;
    char system_name[16];
    const size_t m = std::min(n, sizeof system_name - 1);
    std::memcpy(system_name, name.data(), m);
    system_name[m] = 0;
    ::pthread_setname_np(::pthread_self(), system_name);
}

StackBounds stack_bounds() {
    if (bounds_set) return bounds_override;
    StackBounds b;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return b;
    void* low = nullptr;
    size_t size = 0;
    if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
        b.low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low));
        // E.g. low 0x00800000 and size 0x00100000 give high 0x00900000; both are cut to 32 bits.
        b.high = static_cast<uint32_t>(b.low + size);
    }
    ::pthread_attr_destroy(&attr);
    return b;
}

StackBounds set_stack_bounds(StackBounds bounds) {
    // The bounds in effect before this call: the override if one was set, else the system's.
    const StackBounds previous = stack_bounds();
    bounds_override = bounds;
    bounds_set = true;
    return previous;
}

ThreadId ThreadHandle::id() const { return state_ ? static_cast<ThreadId>(state_->tid) : 0; }

std::expected<void, std::string> ThreadHandle::suspend() {
    if (!state_) return std::unexpected("cannot suspend: no thread");
    HandleState& s = *state_;
    // Signalling itself, this thread would stop in on_suspend while holding suspenders, and no
    // resume could then take that lock.
    if (s.tid == kernel_thread_id()) return std::unexpected("cannot suspend the calling thread");
    s.suspenders.lock();
    auto fail = [&](std::string text) {
        s.suspenders.unlock();
        return std::unexpected(std::move(text));
    };
    // A thread already suspended only counts the extra suspension: count 1 becomes 2, and two
    // resumes are then needed.
    if (s.count.load() > 0) {
        s.count.fetch_add(1);
        s.suspenders.unlock();
        return {};
    }
    // The handler of the previous suspension may still be on its way out.
    while (s.phase.load() != running) {
        if (!s.alive.load()) return fail(fmt::format("cannot suspend thread {}: it has ended", s.tid));
        ::sched_yield();
    }
    if (!s.alive.load()) return fail(fmt::format("cannot suspend thread {}: it has ended", s.tid));
    // Marked before the signal goes out, so the handler's exchange finds the request.
    s.phase.store(requested);
    if (::syscall(SYS_tgkill, ::getpid(), s.tid, suspend_signal()) != 0) {
        const int e = errno;
        s.phase.store(running);
        // ESRCH: no thread of this process has that id any more.
        if (e == ESRCH) return fail(fmt::format("cannot suspend thread {}: it has ended", s.tid));
        return fail(fmt::format("cannot suspend thread {}: {}", s.tid, posix::errno_text(e)));
    }
    const uint64_t deadline = now_ns() + suspend_timeout_ns;
    for (;;) {
        const timespec until = to_timespec(std::min(now_ns() + poll_slice_ns, deadline));
        if (::sem_clockwait(&s.published, CLOCK_MONOTONIC, &until) == 0) break;
        if (errno == EINTR) continue;
        if (s.alive.load() && now_ns() < deadline) continue;
        int expected = requested;
        // On timeout or thread end the request is withdrawn by setting phase back to running,
        // unless the handler already took it.
        if (s.phase.compare_exchange_strong(expected, running)) {
            return fail(s.alive.load() ? fmt::format("cannot suspend thread {}: it did not stop", s.tid)
                                       : fmt::format("cannot suspend thread {}: it has ended", s.tid));
        }
        // The handler took the request meanwhile: its publication is on the way.
        while (::sem_wait(&s.published) != 0 && errno == EINTR) {
        }
        break;
    }
    // count becomes 1 only once the frame is published, which is what the register calls check
    // before reading context.
    s.count.store(1);
    s.suspenders.unlock();
    return {};
}

std::optional<Registers> ThreadHandle::try_get_registers(uint32_t* error) const noexcept {
    // error is always 0; the frame is read only while count shows a suspension and context is
    // published.
    if (error) *error = 0;
    if (!state_ || state_->count.load() == 0) return std::nullopt;
    ucontext_t* context = state_->context.load();
    if (!context) return std::nullopt;
    return posix::read_registers(*context);
}

std::expected<Registers, std::string> ThreadHandle::get_registers() const {
    if (auto registers = try_get_registers()) return *registers;
    return std::unexpected("cannot read registers: the thread is not suspended");
}

std::expected<void, std::string> ThreadHandle::set_registers(const Registers& registers) {
    if (!state_ || state_->count.load() == 0) return std::unexpected("cannot set registers: the thread is not suspended");
    ucontext_t* context = state_->context.load();
    if (!context) return std::unexpected("cannot set registers: the thread is not suspended");
    // The values reach the thread's registers when its handler returns after the last resume.
    posix::write_registers(*context, registers);
    return {};
}

bool ThreadHandle::try_resume(uint32_t* error) noexcept {
    if (error) *error = 0;
    if (!state_) return false;
    HandleState& s = *state_;
    // The handle's own lock among those that suspend this thread; the suspended thread never
    // takes it.
    s.suspenders.lock();
    const bool suspended = s.count.load() != 0;
    // Only the resume that takes count from 1 to 0 posts released: after two suspensions the first
    // resume leaves 1 and the second lets the thread go.
    if (suspended && s.count.fetch_sub(1) == 1) ::sem_post(&s.released);
    s.suspenders.unlock();
    return suspended;
}

std::expected<void, std::string> ThreadHandle::resume() {
    if (!state_) return std::unexpected("cannot resume: no thread");
    if (try_resume()) return {};
    return std::unexpected(fmt::format("cannot resume thread {}: it is not suspended", state_->tid));
}

std::expected<ThreadHandle, std::string> open_current_thread() {
    // Repeated calls on one thread return handles to the same state, so all see the same
    // suspensions.
    auto state = register_current(nullptr);
    if (!state) return std::unexpected(state.error());
    return ThreadHandle(*state);
}

struct ThreadState {
    pthread_t thread{};
    bool joinable = false;
    std::shared_ptr<HandleState> handle;
};

namespace {

// Owned by start_thread, which frees it once started is posted; thread_entry therefore moves body
// out and uses name and handle only before the post.
struct StartBlock {
    std::move_only_function<void()> body;
    std::string name;
    std::shared_ptr<HandleState> handle;
    sem_t started;
};

void* thread_entry(void* argument) noexcept {
    auto* block = static_cast<StartBlock*>(argument);
    auto body = std::move(block->body);
    // Registering with block->handle sets its tid before the post, so the Thread returned by
    // start_thread already has its id.
    set_current_thread_name(block->name);
    (void)register_current(block->handle);
    // Without its own fault stack a thread's faults are handled on its stack.
    (void)prepare_fault_stack();
    ::sem_post(&block->started);  // the starter frees the block from here on
    // Runs after the post, when the block may already be freed.
    body();
    return nullptr;
}

}  // namespace

Thread::Thread(std::unique_ptr<ThreadState> state) : state_(std::move(state)) {}
Thread::Thread(Thread&&) noexcept = default;
// The thread this object held is detached, not joined, before it takes the other's.
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
    }
    return *this;
}
Thread::~Thread() { detach(); }

bool Thread::joinable() const { return state_ && state_->joinable; }

ThreadId Thread::id() const { return state_ && state_->handle ? static_cast<ThreadId>(state_->handle->tid) : 0; }

ThreadHandle Thread::handle() const { return state_ ? ThreadHandle(state_->handle) : ThreadHandle(); }

std::expected<void, std::string> Thread::join() {
    if (!joinable()) return std::unexpected("cannot join: the thread is not joinable");
    // pthread_join returns its error number instead of setting errno.
    const int e = ::pthread_join(state_->thread, nullptr);
    if (e != 0) return std::unexpected("cannot join the thread: " + posix::errno_text(e));
    state_->joinable = false;
    return {};
}

void Thread::detach() {
    if (!joinable()) return;
    ::pthread_detach(state_->thread);
    state_->joinable = false;
}

std::expected<Thread, std::string> start_thread(std::string_view name, uint32_t stack_size,
                                                std::move_only_function<void()> body) {
    const std::string what = fmt::format("cannot start thread \"{}\"", name);
    if (auto installed = install_suspend_handler(); !installed) return std::unexpected(what + ": " + installed.error());
    const uint32_t page = 0x1000;
    // Capped at 0xFFFF0000 so adding page - 1 cannot overflow, rounded up to 4 KiB pages, at least
    // 64 KiB: 0x12345 gives 0x13000, and 0 or 100 give 0x10000.
    const uint32_t size = std::max<uint32_t>(0x10000, (std::min<uint32_t>(stack_size, 0xFFFF0000u) + page - 1) & ~(page - 1));

    auto block = std::make_unique<StartBlock>();
    block->body = std::move(body);
    block->name = std::string(name);
    block->handle = std::make_shared<HandleState>();
    ::sem_init(&block->started, 0, 0);

    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    int e = ::pthread_attr_setstacksize(&attr, size);
    auto state = std::make_unique<ThreadState>();
    if (e == 0) e = ::pthread_create(&state->thread, &attr, thread_entry, block.get());
    ::pthread_attr_destroy(&attr);
    if (e != 0) {
        ::sem_destroy(&block->started);
        // No thread was made, so block is freed with its unique_ptr on return.
        return std::unexpected(what + ": " + posix::errno_text(e));
    }
    // Waiting for started keeps block alive until thread_entry is done with it.
    while (::sem_wait(&block->started) != 0 && errno == EINTR) {
    }
    ::sem_destroy(&block->started);
    state->joinable = true;
    state->handle = block->handle;
    return Thread(std::move(state));
}

}  // namespace qv::platform
