// Faults on Windows: a vectored exception handler installed first, and the unhandled-exception
// filter for crashes.
#include "fault.hpp"

#include <atomic>
#include <mutex>

#include "win32/win32.hpp"

namespace qv::platform {
namespace {

std::atomic<FaultHandler> current_handler{nullptr};
std::atomic<void*> current_user{nullptr};
std::atomic<CrashHook> crash_hook{nullptr};

struct Installation {
    std::mutex mutex;
    PVOID vectored = nullptr;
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

// The fault handler's stack of each thread: 1 MiB committed above one reserved page.
constexpr uint32_t kHandlerStackSize = 1u << 20;
constexpr uint32_t kHandlerGuard = 0x1000;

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
#endif

// Entered by the system on the faulting thread's stack, which may be aligned anyhow, nearly
// full, or a stack of the game's.
__attribute__((force_align_arg_pointer)) LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
    if (!current_handler.load(std::memory_order_acquire)) return EXCEPTION_CONTINUE_SEARCH;
#ifdef __i386__
    const win32::ThreadRecord* record = win32::thread_record(false);
    const win32::TebStack at_fault = win32::read_teb_stack();
    LONG result = EXCEPTION_CONTINUE_SEARCH;
    const HandlerStackPlan plan =
        record ? plan_handler_stack(current_esp(), StackBounds{record->handler_low, record->handler_high})
               : HandlerStackPlan{};
    if (plan.switch_stack) {
        win32::write_teb_stack({record->handler_high, record->handler_low, record->handler_low});
        result = qv_fault_call_on_stack(&handle_on_handler_stack, pointers, plan.top);
    } else {
        result = handle_here(pointers);
    }
    if (result == EXCEPTION_CONTINUE_EXECUTION) {
        win32::write_teb_stack(at_fault);
        return result;
    }
    // Passed on: the frame-based handlers (and at their end the unhandled-exception filter) are
    // walked with bounds that hold the thread's own stack as well as the stack in use.
    const StackBounds own = record ? StackBounds{record->own_deallocation, record->own_base} : StackBounds{};
    const StackBounds bounds = dispatch_bounds(StackBounds{at_fault.limit, at_fault.base}, own);
    win32::write_teb_stack({bounds.high, bounds.low, at_fault.deallocation});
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
#ifdef __i386__
    const win32::ThreadRecord* record = win32::thread_record(false);
    const HandlerStackPlan plan =
        record ? plan_handler_stack(current_esp(), StackBounds{record->handler_low, record->handler_high})
               : HandlerStackPlan{};
    if (plan.switch_stack) {
        const win32::TebStack before = win32::read_teb_stack();
        win32::write_teb_stack({record->handler_high, record->handler_low, record->handler_low});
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
    void* block = ::VirtualAlloc(nullptr, kHandlerStackSize + kHandlerGuard, MEM_RESERVE, PAGE_NOACCESS);
    if (!block) return std::unexpected("cannot allocate the fault stack: " + win32::last_error_text());
    const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    if (!::VirtualAlloc(reinterpret_cast<void*>(uintptr_t{base} + kHandlerGuard), kHandlerStackSize, MEM_COMMIT,
                        PAGE_READWRITE)) {
        const std::string error = win32::last_error_text();
        ::VirtualFree(block, 0, MEM_RELEASE);
        return std::unexpected("cannot allocate the fault stack: " + error);
    }
    record->handler_low = base + kHandlerGuard;
    record->handler_high = base + kHandlerGuard + kHandlerStackSize;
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
