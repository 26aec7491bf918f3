// Helpers shared by the Linux implementations of the platform layer.
#include "posix/posix.hpp"

#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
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

namespace {

// The floating-point state of an i386 signal frame: the FSAVE image (with the kernel's status
// and magic words after it), then, when the magic word is 0, an FXSAVE image, which is the start
// of an XSAVE image when that image's own magic word says so.
constexpr size_t fsave_status = 4;
constexpr size_t fsave_tags = 8;
constexpr size_t fsave_instruction = 12;
constexpr size_t fsave_code_selector = 16;  // the opcode in bits 16-26
constexpr size_t fsave_operand = 20;
constexpr size_t fsave_operand_selector = 24;
constexpr size_t fsave_registers = 28;  // ST(0) to ST(7), 10 bytes each
constexpr size_t fsave_magic = 110;     // 0xFFFF: no FXSAVE image follows
constexpr size_t fsave_size = 112;
constexpr size_t fxsave_registers = 32;  // ST(0) to ST(7), 16 bytes apart
constexpr size_t xsave_magic = 464;
constexpr uint32_t xsave_magic_value = 0x46505853;  // "FPXS"
constexpr size_t xsave_components = 512;            // bit 0: the x87 state is in the image

template <typename T = uint32_t>
T load(const uint8_t* at) {
    T v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <typename T>
void store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

}  // namespace

void keep_x87_state(ucontext_t& context) {
    auto* const fsave = reinterpret_cast<uint8_t*>(context.uc_mcontext.fpregs);
    if (!fsave || load<uint16_t>(fsave + fsave_magic) != 0) return;
    uint8_t* const fxsave = fsave + fsave_size;
    // The FXSAVE tag byte has one bit a register, set when the register is not empty (FSAVE: 3).
    const uint32_t tags = load(fsave + fsave_tags);
    uint8_t in_use = 0;
    for (uint32_t r = 0; r < 8; ++r) {
        if (((tags >> (2 * r)) & 3) != 3) in_use = static_cast<uint8_t>(in_use | (1u << r));
    }
    // FXSAVE: control 0, status 2, tag byte 4, opcode 6, instruction 8 (selector 12), operand 16
    // (selector 20).
    const uint32_t code = load(fsave + fsave_code_selector);
    store(fxsave + 0, static_cast<uint16_t>(load(fsave)));
    store(fxsave + 2, static_cast<uint16_t>(load(fsave + fsave_status)));
    store(fxsave + 4, in_use);
    store(fxsave + 6, static_cast<uint16_t>((code >> 16) & 0x7FF));
    store(fxsave + 8, load(fsave + fsave_instruction));
    store(fxsave + 12, static_cast<uint16_t>(code));
    store(fxsave + 16, load(fsave + fsave_operand));
    store(fxsave + 20, static_cast<uint16_t>(load(fsave + fsave_operand_selector)));
    for (size_t i = 0; i < 8; ++i) std::memcpy(fxsave + fxsave_registers + 16 * i, fsave + fsave_registers + 10 * i, 10);
    if (load(fxsave + xsave_magic) == xsave_magic_value) {
        store(fxsave + xsave_components, load<uint64_t>(fxsave + xsave_components) | 1u);
    }
}

}  // namespace qv::platform::posix
