// Threads on Windows: _beginthreadex, SuspendThread, GetThreadContext, SetThreadContext,
// ResumeThread and the thread-information block.
#include "thread.hpp"

#include "fault.hpp"

#include <process.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <new>

#include "win32/win32.hpp"

namespace qv::platform {
namespace {

// A thread-local slot holding the name given to a thread (a heap string); read without
// allocating, for crash reports.
DWORD name_slot() {
    static const DWORD slot = ::TlsAlloc();
    return slot;
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void set_system_thread_name(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607 on; looked up so the program starts
    // on systems without it.
    static const auto set = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set) set(::GetCurrentThread(), win32::to_wide(name).c_str());
}

constexpr DWORD context_flags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;

}  // namespace

struct HandleState {
    HANDLE thread = nullptr;
    DWORD id = 0;
    std::atomic<uint32_t> count{0};  // suspensions made through this state, not yet resumed

    ~HandleState() {
        if (thread) ::CloseHandle(thread);
    }
};

ThreadId current_thread_id() { return ::GetCurrentThreadId(); }

void yield_thread() { ::SwitchToThread(); }

std::optional<std::string> current_thread_name() {
    const DWORD slot = name_slot();
    if (slot == TLS_OUT_OF_INDEXES) return std::nullopt;
    const auto* name = static_cast<const std::string*>(::TlsGetValue(slot));
    if (!name) return std::nullopt;
    return *name;
}

void set_current_thread_name(std::string_view name) {
    const DWORD slot = name_slot();
    if (slot != TLS_OUT_OF_INDEXES) {
        delete static_cast<std::string*>(::TlsGetValue(slot));
        ::TlsSetValue(slot, new std::string(name));
    }
    set_system_thread_name(name);
}

namespace win32 {

namespace {
DWORD record_slot() {
    static const DWORD slot = ::TlsAlloc();
    return slot;
}
}  // namespace

ThreadRecord* thread_record(bool create) {
    const DWORD slot = record_slot();
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    auto* record = static_cast<ThreadRecord*>(::TlsGetValue(slot));
    if (record || !create) return record;
    record = new (std::nothrow) ThreadRecord();
    if (!record) return nullptr;
#ifdef __i386__
    const TebStack own = read_teb_stack();
    record->own_base = own.base;
    record->own_deallocation = own.deallocation;
#endif
    ::TlsSetValue(slot, record);
    return record;
}

void release_thread_record() {
    const DWORD slot = record_slot();
    if (slot == TLS_OUT_OF_INDEXES) return;
    auto* record = static_cast<ThreadRecord*>(::TlsGetValue(slot));
    if (!record) return;
    ::TlsSetValue(slot, nullptr);
    if (record->fault_block) ::VirtualFree(reinterpret_cast<void*>(uintptr_t{record->fault_block}), 0, MEM_RELEASE);
    delete record;
}

}  // namespace win32

#ifdef __i386__  // the guest's parts: the 32-bit thread block and CONTEXT
// The thread-information block's StackBase is at FS:4, StackLimit at FS:8.
StackBounds stack_bounds() {
    const win32::TebStack t = win32::read_teb_stack();
    return StackBounds{t.limit, t.base};
}

StackBounds set_stack_bounds(StackBounds bounds) {
    const StackBounds previous = stack_bounds();
    win32::ThreadRecord* record = win32::thread_record(true);
    // DeallocationStack follows the bounds, as for a fiber: the system then takes a guard page
    // below a stack of the game's for the guard it is (a fault the handler reports), not for
    // room to grow the thread's own stack into. The thread's own stack gets its own back.
    const bool own = record && bounds.high == record->own_base;
    win32::write_teb_stack({bounds.high, bounds.low, own ? record->own_deallocation : bounds.low});
    // Bounds set here replace any a passed-on fault widened.
    if (record) record->widened = false;
    return previous;
}
#endif

ThreadId ThreadHandle::id() const { return state_ ? state_->id : 0; }

std::expected<void, std::string> ThreadHandle::suspend() {
    if (!state_) return std::unexpected("cannot suspend: no thread");
    HandleState& s = *state_;
    if (s.id == ::GetCurrentThreadId()) return std::unexpected("cannot suspend the calling thread");
    if (::WaitForSingleObject(s.thread, 0) == WAIT_OBJECT_0)
        return std::unexpected(fmt::format("cannot suspend thread {}: it has ended", s.id));
    if (::SuspendThread(s.thread) == static_cast<DWORD>(-1))
        return std::unexpected(fmt::format("cannot suspend thread {}: {}", s.id, win32::last_error_text()));
    // SuspendThread only asks; reading the context waits until the thread has stopped.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    ::GetThreadContext(s.thread, &context);
    s.count.fetch_add(1);
    return {};
}

#ifdef __i386__
std::optional<Registers> ThreadHandle::try_get_registers(uint32_t* error) const noexcept {
    if (error) *error = 0;
    if (!state_ || state_->count.load() == 0) return std::nullopt;
    CONTEXT context{};
    context.ContextFlags = context_flags | CONTEXT_FLOATING_POINT;
    if (!::GetThreadContext(state_->thread, &context)) {
        if (error) *error = ::GetLastError();
        return std::nullopt;
    }
    return win32::read_registers(context);
}

std::expected<Registers, std::string> ThreadHandle::get_registers() const {
    uint32_t error = 0;
    if (auto registers = try_get_registers(&error)) return *registers;
    if (error == 0) return std::unexpected("cannot read registers: the thread is not suspended");
    return std::unexpected("cannot read registers: " + win32::error_text(error));
}

std::expected<void, std::string> ThreadHandle::set_registers(const Registers& registers) {
    if (!state_ || state_->count.load() == 0)
        return std::unexpected("cannot set registers: the thread is not suspended");
    CONTEXT context{};
    context.ContextFlags = context_flags;
    if (!::GetThreadContext(state_->thread, &context))
        return std::unexpected("cannot set registers: " + win32::last_error_text());
    win32::write_registers(context, registers);
    context.ContextFlags = context_flags;
    if (!::SetThreadContext(state_->thread, &context))
        return std::unexpected("cannot set registers: " + win32::last_error_text());
    return {};
}
#endif

bool ThreadHandle::try_resume(uint32_t* error) noexcept {
    if (error) *error = 0;
    if (!state_) return false;
    HandleState& s = *state_;
    uint32_t count = s.count.load();
    do {
        if (count == 0) return false;
    } while (!s.count.compare_exchange_weak(count, count - 1));
    if (::ResumeThread(s.thread) == static_cast<DWORD>(-1)) {
        if (error) *error = ::GetLastError();
        return false;
    }
    return true;
}

std::expected<void, std::string> ThreadHandle::resume() {
    if (!state_) return std::unexpected("cannot resume: no thread");
    uint32_t error = 0;
    if (try_resume(&error)) return {};
    if (error == 0) return std::unexpected(fmt::format("cannot resume thread {}: it is not suspended", state_->id));
    return std::unexpected(fmt::format("cannot resume thread {}: {}", state_->id, win32::error_text(error)));
}

std::expected<ThreadHandle, std::string> open_current_thread() {
    const DWORD id = ::GetCurrentThreadId();
    HANDLE h = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                                THREAD_QUERY_INFORMATION | SYNCHRONIZE,
                            FALSE, id);
    if (!h) return std::unexpected("cannot open the current thread: " + win32::last_error_text());
    auto state = std::make_shared<HandleState>();
    state->thread = h;
    state->id = id;
    return ThreadHandle(std::move(state));
}

struct ThreadState {
    HANDLE thread = nullptr;  // for joining; closed by join or detach
    std::shared_ptr<HandleState> handle;
};

namespace {

struct StartBlock {
    std::move_only_function<void()> body;
    std::string name;
};

// Entered by the system with a stack aligned to 4 bytes only.
__attribute__((force_align_arg_pointer)) unsigned __stdcall thread_entry(void* argument) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
    (void)win32::thread_record(true);  // the own stack, before anything changes the bounds
#ifdef __i386__
    // Without its own handler stack a thread's faults are handled on the faulting stack.
    (void)prepare_fault_stack();
#endif
    set_current_thread_name(block->name);
    auto body = std::move(block->body);
    block.reset();
    body();
    const DWORD slot = name_slot();
    if (slot != TLS_OUT_OF_INDEXES) {
        delete static_cast<std::string*>(::TlsGetValue(slot));
        ::TlsSetValue(slot, nullptr);
    }
    win32::release_thread_record();
    return 0;
}

}  // namespace

Thread::Thread(std::unique_ptr<ThreadState> state) : state_(std::move(state)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
    }
    return *this;
}
Thread::~Thread() { detach(); }

bool Thread::joinable() const { return state_ && state_->thread; }

ThreadId Thread::id() const { return state_ && state_->handle ? state_->handle->id : 0; }

ThreadHandle Thread::handle() const { return state_ ? ThreadHandle(state_->handle) : ThreadHandle(); }

std::expected<void, std::string> Thread::join() {
    if (!joinable()) return std::unexpected("cannot join: the thread is not joinable");
    if (::WaitForSingleObject(state_->thread, INFINITE) != WAIT_OBJECT_0)
        return std::unexpected("cannot join the thread: " + win32::last_error_text());
    ::CloseHandle(state_->thread);
    state_->thread = nullptr;
    return {};
}

void Thread::detach() {
    if (!joinable()) return;
    ::CloseHandle(state_->thread);
    state_->thread = nullptr;
}

std::expected<Thread, std::string> start_thread(std::string_view name, uint32_t stack_size,
                                                std::move_only_function<void()> body) {
    const std::string what = fmt::format("cannot start thread \"{}\"", name);
    const uint32_t page = 0x1000;
    const uint32_t size =
        std::max<uint32_t>(0x10000, (std::min<uint32_t>(stack_size, 0xFFFF0000u) + page - 1) & ~(page - 1));
    auto block = std::make_unique<StartBlock>();
    block->body = std::move(body);
    block->name = std::string(name);
    unsigned id = 0;
    // Created suspended so that its handle is complete before it runs.
    const uintptr_t raw = ::_beginthreadex(nullptr, size, thread_entry, block.get(),
                                           CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (raw == 0) return std::unexpected(fmt::format("{}: {}", what, win32::last_error_text()));
    HANDLE thread = reinterpret_cast<HANDLE>(raw);
    auto state = std::make_unique<ThreadState>();
    state->thread = thread;
    state->handle = std::make_shared<HandleState>();
    state->handle->id = id;
    if (!::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &state->handle->thread, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        const std::string error = win32::last_error_text();
        state->handle->thread = nullptr;
        // It has not run a single instruction yet.
        ::TerminateThread(thread, 1);
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
        return std::unexpected(fmt::format("{}: {}", what, error));
    }
    block.release();  // the thread owns it now
    ::ResumeThread(thread);
    return Thread(std::move(state));
}

}  // namespace qv::platform
