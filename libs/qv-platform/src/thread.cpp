// The parts of thread handling that do not depend on the system.
#include "thread.hpp"

namespace qv::platform {

// Copies each segment register into a 32-bit general register, then keeps the low 16 bits, which
// hold the selector.
HostSegments host_segments() {
    HostSegments s;
    uint32_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    asm volatile("movl %%cs, %0\n\tmovl %%ds, %1\n\tmovl %%es, %2"
                 : "=r"(cs), "=r"(ds), "=r"(es));
    asm volatile("movl %%fs, %0\n\tmovl %%gs, %1\n\tmovl %%ss, %2"
                 : "=r"(fs), "=r"(gs), "=r"(ss));
    s.cs = static_cast<uint16_t>(cs);
    s.ds = static_cast<uint16_t>(ds);
    s.es = static_cast<uint16_t>(es);
    s.fs = static_cast<uint16_t>(fs);
    s.gs = static_cast<uint16_t>(gs);
    s.ss = static_cast<uint16_t>(ss);
    return s;
}

// Chosen at compile time: FS on Windows and GS on Linux, the register the host's thread-local
// storage lives in.
SegmentRegister host_tls_register() {
#ifdef _WIN32
    return SegmentRegister::fs;
#else
    return SegmentRegister::gs;
#endif
}

}  // namespace qv::platform
