// Faults on Windows: a vectored exception handler installed first, and the unhandled-exception
// filter for crashes.
#include "fault.hpp"

#include <atomic>
#include <mutex>

#include "memory.hpp"
#include "win32/win32.hpp"

namespace qv::platform {
namespace {

std::atomic<FaultHandler> current_handler{nullptr};
std::atomic<void*> current_user{nullptr};
std::atomic<CrashHook> crash_hook{nullptr};

struct Installation {
    std::mutex mutex;
    PVOID vectored = nullptr;
    PVOID continued = nullptr;  // the continue handler that puts widened bounds back
    bool filter_set = false;
    LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
};
Installation& installation() {
    static Installation i;
    return i;
}

Fault fault_of(const EXCEPTION_RECORD& record) {
    const uint32_t count = record.NumberParameters;
    return classify_win32_exception(record.ExceptionCode, count,
                                    count > 0 ? static_cast<uint32_t>(record.ExceptionInformation[0]) : 0,
                                    count > 1 ? static_cast<uint32_t>(record.ExceptionInformation[1]) : 0);
}

// The fault stacks of each thread, in one allocation from its base upwards: one reserved page,
// the overflow stack (where an overflow of the handler stack is reported), then the handler
// stack as a guarded stack: slack, a guard page (PAGE_GUARD: its first touch raises
// STATUS_GUARD_PAGE_VIOLATION and leaves it accessible, so that the system has room below the
// faulting ESP to write the exception record and context), and the 1 MiB stack itself.
constexpr uint32_t kHandlerStackSize = 1u << 20;
constexpr uint32_t kOverflowStackSize = 128u << 10;
constexpr uint32_t kPage = 0x1000;

// The thread's last-error value as the code that met the exception left it: everything the
// handler calls (TlsGetValue first of all) may change it, and that code may read it afterwards.
class KeepLastError {
public:
    KeepLastError() : value_(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(value_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD value_;
};

// Runs the handler on the calling thread's stack (the faulting stack or the handler stack).
LONG handle_here(EXCEPTION_POINTERS* pointers) {
    FaultHandler handler = current_handler.load(std::memory_order_acquire);
    if (!handler) return EXCEPTION_CONTINUE_SEARCH;
    const Fault fault = fault_of(*pointers->ExceptionRecord);
    Registers registers = win32::read_registers(*pointers->ContextRecord);
    if (handler(fault, registers, current_user.load(std::memory_order_acquire)) != FaultAction::resume)
        return EXCEPTION_CONTINUE_SEARCH;
    win32::write_registers(*pointers->ContextRecord, registers);
    return EXCEPTION_CONTINUE_EXECUTION;
}

#ifdef __i386__
LONG handle_on_handler_stack(void* pointers) {
    return handle_here(static_cast<EXCEPTION_POINTERS*>(pointers));
}

// Calls fn(argument) with ESP at `top` and comes back to the calling stack.
extern "C" LONG qv_fault_call_on_stack(LONG (*fn)(void*), void* argument, uint32_t top) asm("qv_fault_call_on_stack");
asm(R"(
    .text
    .globl qv_fault_call_on_stack
qv_fault_call_on_stack:
    pushl %ebp
    movl %esp, %ebp
    movl 8(%ebp), %ecx
    movl 12(%ebp), %edx
    movl 16(%ebp), %esp
    subl $12, %esp
    pushl %edx
    call *%ecx
    movl %ebp, %esp
    popl %ebp
    ret
)");

uint32_t current_esp() {
    uint32_t esp = 0;
    asm volatile("movl %%esp, %0" : "=r"(esp));
    return esp;
}

HandlerStacks stacks_of(const win32::ThreadRecord* record) {
    if (!record) return {};
    return HandlerStacks{StackBounds{record->handler_low, record->handler_high},
                         StackBounds{record->overflow_low, record->overflow_high}};
}

// Puts back the bounds of a fault that was passed on with widened bounds and then caught by a
// frame-based handler (the thread has run on since, with the widened bounds).
void put_back_widened(win32::ThreadRecord* record) {
    if (!record || !record->widened) return;
    const win32::TebStack now = win32::read_teb_stack();
    const WidenedBounds widening{StackBounds{record->widened_low, record->widened_high},
                                 StackBounds{record->at_fault_limit, record->at_fault_base}};
    if (bounds_to_put_back(StackBounds{now.limit, now.base}, widening)) {
        win32::write_teb_stack({record->at_fault_base, record->at_fault_limit, record->at_fault_deallocation});
    }
    record->widened = false;
}

// Called when execution continues after an exception (a frame-based handler that answered
// EXCEPTION_CONTINUE_EXECUTION among others).
LONG CALLBACK on_continue(EXCEPTION_POINTERS*) {
    KeepLastError keep;
    put_back_widened(win32::thread_record(false));
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// Entered by the system on the faulting thread's stack, which may be aligned anyhow, nearly
// full, or a stack of the game's.
__attribute__((force_align_arg_pointer)) LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
    if (!current_handler.load(std::memory_order_acquire)) return EXCEPTION_CONTINUE_SEARCH;
    KeepLastError keep;
#ifdef __i386__
    win32::ThreadRecord* record = win32::thread_record(false);
    put_back_widened(record);
    const win32::TebStack at_fault = win32::read_teb_stack();
    LONG result = EXCEPTION_CONTINUE_SEARCH;
    const HandlerStackPlan plan = plan_handler_stack(current_esp(), stacks_of(record));
    if (plan.switch_stack) {
        // The handler stack, or the overflow stack when the handler stack ran into its guard.
        const bool overflow = plan.top <= record->overflow_high && record->overflow_high != 0;
        const uint32_t low = overflow ? record->overflow_low : record->handler_low;
        const uint32_t high = overflow ? record->overflow_high : record->handler_high;
        win32::write_teb_stack({high, low, low});
        result = qv_fault_call_on_stack(&handle_on_handler_stack, pointers, plan.top);
    } else {
        result = handle_here(pointers);
    }
    if (result == EXCEPTION_CONTINUE_EXECUTION) {
        win32::write_teb_stack(at_fault);
        return result;
    }
    // Passed on: the frame-based handlers (and at their end the unhandled-exception filter) are
    // walked with bounds that hold the thread's own stack as well as the stack in use. Should one
    // of them catch the fault, the layer puts the bounds of the fault back when it next runs on
    // this thread.
    const StackBounds own = record ? StackBounds{record->own_deallocation, record->own_base} : StackBounds{};
    const StackBounds bounds = dispatch_bounds(StackBounds{at_fault.limit, at_fault.base}, own);
    win32::write_teb_stack({bounds.high, bounds.low, at_fault.deallocation});
    if (record && (bounds.low != at_fault.limit || bounds.high != at_fault.base)) {
        record->widened = true;
        record->widened_low = bounds.low;
        record->widened_high = bounds.high;
        record->at_fault_base = at_fault.base;
        record->at_fault_limit = at_fault.limit;
        record->at_fault_deallocation = at_fault.deallocation;
    }
    return result;
#else
    return handle_here(pointers);
#endif
}

LONG report_crash(void* argument) {
    const auto* pointers = static_cast<const EXCEPTION_POINTERS*>(argument);
    if (CrashHook hook = crash_hook.load(std::memory_order_acquire))
        hook(fault_of(*pointers->ExceptionRecord), win32::read_registers(*pointers->ContextRecord));
    return EXCEPTION_CONTINUE_SEARCH;
}

// Entered on the faulting stack, which may have little room left (a host overflow into the
// guard of the game's stack): the report runs on the handler stack when the thread has one.
__attribute__((force_align_arg_pointer)) LONG WINAPI on_unhandled(EXCEPTION_POINTERS* pointers) {
    KeepLastError keep;
#ifdef __i386__
    const win32::ThreadRecord* record = win32::thread_record(false);
    const HandlerStackPlan plan = plan_handler_stack(current_esp(), stacks_of(record));
    if (plan.switch_stack) {
        const win32::TebStack before = win32::read_teb_stack();
        const bool overflow = plan.top <= record->overflow_high && record->overflow_high != 0;
        const uint32_t low = overflow ? record->overflow_low : record->handler_low;
        const uint32_t high = overflow ? record->overflow_high : record->handler_high;
        win32::write_teb_stack({high, low, low});
        (void)qv_fault_call_on_stack(&report_crash, pointers, plan.top);
        win32::write_teb_stack(before);
    } else {
        (void)report_crash(pointers);
    }
#else
    (void)report_crash(pointers);
#endif
    // Windows then ends the process with the exception code.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::expected<void, std::string> prepare_fault_stack() {
    win32::ThreadRecord* record = win32::thread_record(true);
    if (!record) return std::unexpected(std::string("cannot prepare the fault stack: no thread record"));
    if (record->handler_high) return {};
    const uint32_t guarded = kStackGuardArea + kHandlerStackSize;
    const uint32_t total = kPage + kOverflowStackSize + guarded;
    void* block = ::VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS);
    if (!block) return std::unexpected("cannot allocate the fault stack: " + win32::last_error_text());
    const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    const uint32_t overflow_low = base + kPage;
    const GuardedStack layout = guarded_stack_layout(overflow_low + kOverflowStackSize, kHandlerStackSize);
    const auto at = [](uint32_t address) { return reinterpret_cast<void*>(uintptr_t{address}); };
    DWORD old = 0;
    const bool made = ::VirtualAlloc(at(overflow_low), total - kPage, MEM_COMMIT, PAGE_READWRITE) &&
                      ::VirtualProtect(at(layout.guard), kPage, PAGE_READWRITE | PAGE_GUARD, &old);
    if (!made) {
        const std::string error = win32::last_error_text();
        ::VirtualFree(block, 0, MEM_RELEASE);
        return std::unexpected("cannot allocate the fault stack: " + error);
    }
    record->fault_block = base;
    record->overflow_low = overflow_low;
    record->overflow_high = overflow_low + kOverflowStackSize;
    record->handler_low = layout.low;
    record->handler_high = layout.high;
    return {};
}

std::expected<void, std::string> install_fault_handler(FaultHandler handler, void* user) {
    if (auto stack = prepare_fault_stack(); !stack) return stack;
    auto& i = installation();
    std::lock_guard lock(i.mutex);
    current_user.store(user, std::memory_order_release);
    current_handler.store(handler, std::memory_order_release);
    // Added again so that it is first, ahead of any handler added since.
    if (i.vectored) ::RemoveVectoredExceptionHandler(i.vectored);
    i.vectored = ::AddVectoredExceptionHandler(1, on_exception);
    if (!i.vectored) return std::unexpected("cannot install the fault handler: " + win32::last_error_text());
#ifdef __i386__
    if (!i.continued) i.continued = ::AddVectoredContinueHandler(1, on_continue);
    if (!i.continued) return std::unexpected("cannot install the fault handler: " + win32::last_error_text());
#endif
    return {};
}

void remove_fault_handler() { current_handler.store(nullptr, std::memory_order_release); }

void set_crash_hook(CrashHook hook) {
    auto& i = installation();
    std::lock_guard lock(i.mutex);
    crash_hook.store(hook, std::memory_order_release);
    if (hook && !i.filter_set) {
        i.previous_filter = ::SetUnhandledExceptionFilter(on_unhandled);
        i.filter_set = true;
    } else if (!hook && i.filter_set) {
        ::SetUnhandledExceptionFilter(i.previous_filter);
        i.filter_set = false;
    }
}

}  // namespace qv::platform
