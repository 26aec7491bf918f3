// Helpers shared by the Linux implementations of the platform layer.
#include "posix/posix.hpp"

#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace qv::platform::posix {

std::string errno_text(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("unknown error");
}

Registers read_registers(const ucontext_t& context) {
    const greg_t* g = context.uc_mcontext.gregs;
    Registers r;
    r.eax = static_cast<uint32_t>(g[REG_EAX]);
    r.ebx = static_cast<uint32_t>(g[REG_EBX]);
    r.ecx = static_cast<uint32_t>(g[REG_ECX]);
    r.edx = static_cast<uint32_t>(g[REG_EDX]);
    r.esi = static_cast<uint32_t>(g[REG_ESI]);
    r.edi = static_cast<uint32_t>(g[REG_EDI]);
    r.ebp = static_cast<uint32_t>(g[REG_EBP]);
    // The kernel restores ESP from this slot; REG_UESP only reports it.
    r.esp = static_cast<uint32_t>(g[REG_ESP]);
    r.eip = static_cast<uint32_t>(g[REG_EIP]);
    r.eflags = static_cast<uint32_t>(g[REG_EFL]);
    r.cs = static_cast<uint16_t>(g[REG_CS]);
    r.ds = static_cast<uint16_t>(g[REG_DS]);
    r.es = static_cast<uint16_t>(g[REG_ES]);
    r.fs = static_cast<uint16_t>(g[REG_FS]);
    r.gs = static_cast<uint16_t>(g[REG_GS]);
    r.ss = static_cast<uint16_t>(g[REG_SS]);
    if (context.uc_mcontext.fpregs) r.x87_control = static_cast<uint16_t>(context.uc_mcontext.fpregs->cw);
    return r;
}

void write_registers(ucontext_t& context, const Registers& r) {
    greg_t* g = context.uc_mcontext.gregs;
    g[REG_EAX] = static_cast<greg_t>(r.eax);
    g[REG_EBX] = static_cast<greg_t>(r.ebx);
    g[REG_ECX] = static_cast<greg_t>(r.ecx);
    g[REG_EDX] = static_cast<greg_t>(r.edx);
    g[REG_ESI] = static_cast<greg_t>(r.esi);
    g[REG_EDI] = static_cast<greg_t>(r.edi);
    g[REG_EBP] = static_cast<greg_t>(r.ebp);
    g[REG_ESP] = static_cast<greg_t>(r.esp);
    g[REG_UESP] = static_cast<greg_t>(r.esp);
    g[REG_EIP] = static_cast<greg_t>(r.eip);
    g[REG_EFL] = static_cast<greg_t>(r.eflags);
    g[REG_CS] = r.cs;
    g[REG_DS] = r.ds;
    g[REG_ES] = r.es;
    g[REG_FS] = r.fs;
    g[REG_GS] = r.gs;
    g[REG_SS] = r.ss;
}

// The thread-storage entries of the i386 global descriptor table.
constexpr uint32_t tls_entry_first = 6;
constexpr uint32_t tls_entry_last = 8;

void keep_thread_storage(const ucontext_t& context) {
    uint32_t gs = 0;
    asm volatile("movl %%gs, %0" : "=r"(gs));
    gs &= 0xFFFF;
    const uint32_t entry = gs >> 3;
    // Only glibc's own descriptor (a thread-storage entry of the global table) and only when
    // the frame returns to the same selector.
    if ((context.uc_mcontext.gregs[REG_GS] & 0xFFFF) != static_cast<greg_t>(gs) || (gs & 4) != 0 ||
        entry < tls_entry_first || entry > tls_entry_last)
        return;
    uint32_t base = 0;
    asm volatile("movl %%gs:0, %0" : "=r"(base));  // glibc's thread block points at itself
    user_desc d{};
    d.entry_number = entry;
    d.base_addr = base;
    d.limit = 0xFFFFF;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    d.useable = 1;
    ::syscall(SYS_set_thread_area, &d);
}

}  // namespace qv::platform::posix
