// The registers of a 32-bit thread context: only the guest's builds have one.
#include "win32/win32.hpp"

namespace qv::platform::win32 {

// Copies the general, pointer, flag and segment registers out of a 32-bit CONTEXT, keeping only
// the low 16 bits of each segment selector.
Registers read_registers(const CONTEXT& c) {
    Registers r;
    r.eax = c.Eax;
    r.ebx = c.Ebx;
    r.ecx = c.Ecx;
    r.edx = c.Edx;
    r.esi = c.Esi;
    r.edi = c.Edi;
    r.ebp = c.Ebp;
    r.esp = c.Esp;
    r.eip = c.Eip;
    r.eflags = c.EFlags;
    r.cs = static_cast<uint16_t>(c.SegCs);
    r.ds = static_cast<uint16_t>(c.SegDs);
    r.es = static_cast<uint16_t>(c.SegEs);
    r.fs = static_cast<uint16_t>(c.SegFs);
    r.gs = static_cast<uint16_t>(c.SegGs);
    r.ss = static_cast<uint16_t>(c.SegSs);
    // The x87 control word is read only when the context holds the floating-point part; otherwise
    // x87_control keeps its value from Registers' construction.
    if ((c.ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT)
        r.x87_control = static_cast<uint16_t>(c.FloatSave.ControlWord);
    return r;
}

// Writes back the same integer, flag and segment registers that read_registers copies; x87_control
// is not written.
void write_registers(CONTEXT& c, const Registers& r) {
    c.Eax = r.eax;
    c.Ebx = r.ebx;
    c.Ecx = r.ecx;
    c.Edx = r.edx;
    c.Esi = r.esi;
    c.Edi = r.edi;
    c.Ebp = r.ebp;
    c.Esp = r.esp;
    c.Eip = r.eip;
    c.EFlags = r.eflags;
    c.SegCs = r.cs;
    c.SegDs = r.ds;
    c.SegEs = r.es;
    c.SegFs = r.fs;
    c.SegGs = r.gs;
    c.SegSs = r.ss;
}

}  // namespace qv::platform::win32
