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

// Entered by the system on the faulting thread's stack, which may be aligned anyhow.
__attribute__((force_align_arg_pointer)) LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
    FaultHandler handler = current_handler.load(std::memory_order_acquire);
    if (!handler) return EXCEPTION_CONTINUE_SEARCH;
    const Fault fault = fault_of(*pointers->ExceptionRecord);
    Registers registers = win32::read_registers(*pointers->ContextRecord);
    if (handler(fault, registers, current_user.load(std::memory_order_acquire)) != FaultAction::resume)
        return EXCEPTION_CONTINUE_SEARCH;
    win32::write_registers(*pointers->ContextRecord, registers);
    return EXCEPTION_CONTINUE_EXECUTION;
}

__attribute__((force_align_arg_pointer)) LONG WINAPI on_unhandled(EXCEPTION_POINTERS* pointers) {
    if (CrashHook hook = crash_hook.load(std::memory_order_acquire))
        hook(fault_of(*pointers->ExceptionRecord), win32::read_registers(*pointers->ContextRecord));
    // Windows then ends the process with the exception code.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::expected<void, std::string> prepare_fault_stack() { return {}; }

std::expected<void, std::string> install_fault_handler(FaultHandler handler, void* user) {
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
