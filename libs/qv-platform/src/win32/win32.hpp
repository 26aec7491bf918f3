// Helpers shared by the Windows implementations of the platform layer.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "registers.hpp"

namespace qv::platform::win32 {

// The system's text for an error code (GetLastError), without the trailing period.
std::string error_text(DWORD error);
// The text for GetLastError() now.
std::string last_error_text();

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The registers of a 32-bit CONTEXT, and writing them back into it (context.cpp; 32-bit
// builds only).
Registers read_registers(const CONTEXT& context);
void write_registers(CONTEXT& context, const Registers& registers);

// The layer's record of a thread (in a thread-local slot, so that a fault handler reads it
// without allocating): the thread's own stack as the system set it up, and its fault handler's
// stack. `thread_record(true)` makes it when missing (never inside a fault) and takes the own
// stack from the thread block, so it is first called while the thread runs on its own stack.
struct ThreadRecord {
    uint32_t own_base = 0;          // StackBase of the thread's own stack
    uint32_t own_deallocation = 0;  // DeallocationStack: the bottom of its reservation
    uint32_t handler_low = 0;       // the fault handler's stack [low, high); 0 when none
    uint32_t handler_high = 0;
    uint32_t overflow_low = 0;      // the stack an overflow of the handler's is reported on
    uint32_t overflow_high = 0;
    uint32_t fault_block = 0;       // the allocation holding both, 0 when none
    // The bounds a passed-on fault left widened for the frame-based dispatch (and those of the
    // fault), until the layer puts them back.
    bool widened = false;
    uint32_t widened_low = 0, widened_high = 0;
    uint32_t at_fault_base = 0, at_fault_limit = 0, at_fault_deallocation = 0;
};
ThreadRecord* thread_record(bool create);
// Releases the calling thread's record (and its handler stack) when the thread ends.
void release_thread_record();

#ifdef __i386__
// The stack words of the 32-bit thread block: StackBase (FS:4), StackLimit (FS:8) and
// DeallocationStack (FS:0xE0C), which the system reads to tell a growing thread stack (a
// guard-page touch between DeallocationStack and StackBase) from any other guard page.
struct TebStack {
    uint32_t base = 0;
    uint32_t limit = 0;
    uint32_t deallocation = 0;
};
inline TebStack read_teb_stack() {
    TebStack t;
    asm volatile("movl %%fs:4, %0\n\tmovl %%fs:8, %1\n\tmovl %%fs:0xE0C, %2"
                 : "=r"(t.base), "=r"(t.limit), "=r"(t.deallocation));
    return t;
}
inline void write_teb_stack(const TebStack& t) {
    asm volatile("movl %0, %%fs:4\n\tmovl %1, %%fs:8\n\tmovl %2, %%fs:0xE0C"
                 :
                 : "r"(t.base), "r"(t.limit), "r"(t.deallocation)
                 : "memory");
}
#endif

}  // namespace qv::platform::win32
