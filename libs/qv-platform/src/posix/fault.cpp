// Faults on Linux i386: one signal handler for SIGSEGV, SIGILL, SIGTRAP, SIGFPE and SIGBUS,
// on an alternate stack per thread.
#include "fault.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "posix/posix.hpp"

namespace qv::platform {
namespace {

constexpr int fault_signals[] = {SIGSEGV, SIGILL, SIGTRAP, SIGFPE, SIGBUS};

// The fault stack: big enough for the runtime's trap handler and everything it calls (DOS
// services, formatting, logging), with a guard page below it.
constexpr size_t fault_stack_size = 512 * 1024;
constexpr size_t guard_size = 0x1000;

std::atomic<FaultHandler> current_handler{nullptr};
std::atomic<void*> current_user{nullptr};
std::atomic<CrashHook> crash_hook{nullptr};
std::atomic<bool> crash_hook_running{false};

struct Installation {
    std::mutex mutex;
    struct sigaction previous[NSIG] = {};
};
Installation& installation() {
    static Installation i;
    return i;
}
// Read by the signal handler: written once, before the handlers are installed.
struct sigaction* previous_actions = nullptr;

struct FaultStack {
    void* mapping = nullptr;
    ~FaultStack() {
        if (!mapping) return;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        ::sigaltstack(&none, nullptr);
        ::munmap(mapping, fault_stack_size + guard_size);
    }
};
thread_local FaultStack thread_fault_stack;

uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

[[noreturn]] void die_of(int sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // A fault signal that could not be raised: end the way the default action would.
    ::_exit(128 + sig);
}

void pass_on(int sig, siginfo_t* info, void* context, const Fault& fault, const Registers& registers) {
    const struct sigaction& previous = previous_actions[sig];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
        previous.sa_handler(sig);
        return;
    }
    // Nothing else handles it: the process ends, after the crash hook (once: a fault inside
    // the hook goes straight to the end).
    CrashHook hook = crash_hook.load(std::memory_order_acquire);
    if (hook && !crash_hook_running.exchange(true)) hook(fault, registers);
    die_of(sig);
}

// Realigns its stack: the faulting code's stack may be aligned anyhow, and qemu-i386 does not
// align the signal frame to 16 bytes as the kernel does (SSE spills would fault).
__attribute__((force_align_arg_pointer)) void on_fault(int sig, siginfo_t* info, void* context) {
    // The faulting code may have left the direction flag set; the kernel (unlike qemu-user)
    // clears it for handlers, and compiled code relies on it being clear.
    asm volatile("cld" ::: "memory");
    const int saved_errno = errno;
    auto& uc = *static_cast<ucontext_t*>(context);
    PosixSignal s;
    s.signal = sig;
    s.code = info->si_code;
    s.address = address_of(info->si_addr);
    s.trap = static_cast<uint32_t>(uc.uc_mcontext.gregs[REG_TRAPNO]);
    s.error = static_cast<uint32_t>(uc.uc_mcontext.gregs[REG_ERR]);
    const Fault fault = classify_posix_signal(s);
    Registers registers = posix::read_registers(uc);
    if (fault.kind == FaultKind::breakpoint) {
        // EIP is past the breakpoint; its last byte was just executed and is readable, and the
        // byte before it is read only when the instruction was CD 03.
        const auto* eip = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(registers.eip));
        const uint8_t one_before = eip[-1];
        const uint8_t two_before = one_before == 0xCC ? 0 : eip[-2];
        registers.eip = breakpoint_instruction_address(registers.eip, two_before, one_before);
    }
    if (FaultHandler handler = current_handler.load(std::memory_order_acquire)) {
        Registers edited = registers;
        if (handler(fault, edited, current_user.load(std::memory_order_acquire)) == FaultAction::resume) {
            posix::write_registers(uc, edited);
            posix::keep_thread_storage(uc);
            posix::keep_x87_state(uc);
            errno = saved_errno;
            return;
        }
    }
    pass_on(sig, info, context, fault, registers);
    posix::keep_thread_storage(uc);
    posix::keep_x87_state(uc);
    errno = saved_errno;
}

// Puts the signal handler first for every fault signal; it stays for the life of the process.
std::expected<void, std::string> install_signal_handlers() {
    auto& i = installation();
    std::lock_guard lock(i.mutex);
    previous_actions = i.previous;
    struct sigaction action{};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int sig : fault_signals) {
        // A handler that someone installed over this one since goes behind it.
        struct sigaction current{};
        if (::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == on_fault)
            continue;
        if (::sigaction(sig, &action, &i.previous[sig]) != 0)
            return std::unexpected("cannot install the fault handler: " + posix::errno_text(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> prepare_fault_stack() {
    if (thread_fault_stack.mapping) return {};
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return {};
    void* mapping = ::mmap(nullptr, fault_stack_size + guard_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return std::unexpected("cannot allocate the fault stack: " + posix::errno_text(errno));
    ::mprotect(mapping, guard_size, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard_size;
    stack.ss_size = fault_stack_size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        const int e = errno;
        ::munmap(mapping, fault_stack_size + guard_size);
        return std::unexpected("cannot set the fault stack: " + posix::errno_text(e));
    }
    thread_fault_stack.mapping = mapping;
    return {};
}

std::expected<void, std::string> install_fault_handler(FaultHandler handler, void* user) {
    if (auto stack = prepare_fault_stack(); !stack) return stack;
    current_user.store(user, std::memory_order_release);
    current_handler.store(handler, std::memory_order_release);
    return install_signal_handlers();
}

void remove_fault_handler() { current_handler.store(nullptr, std::memory_order_release); }

void set_crash_hook(CrashHook hook) {
    crash_hook.store(hook, std::memory_order_release);
    if (hook) {
        (void)prepare_fault_stack();
        (void)install_signal_handlers();
    }
}

}  // namespace qv::platform
