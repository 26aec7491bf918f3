// Helpers shared by the Linux implementations of the platform layer.
#pragma once

#include <ucontext.h>

#include <string>

#include "registers.hpp"

namespace qv::platform::posix {

// The system's text for an errno value.
std::string errno_text(int error);

// The registers of a signal frame, and writing them back into it (taking effect when the
// signal handler returns). Async-signal-safe.
Registers read_registers(const ucontext_t& context);
void write_registers(ucontext_t& context, const Registers& registers);

// Called by signal handlers just before they return. qemu-i386 keeps one descriptor table for
// all threads, so glibc's thread-storage descriptor there holds the base of the thread that set
// it last, and a signal return reloads GS from it: the returning thread would take on another
// thread's thread storage. This writes the calling thread's own base into the descriptor
// first. On a real kernel each thread has its own descriptor and this rewrites it unchanged.
// Async-signal-safe.
void keep_thread_storage(const ucontext_t& context);

// Called by signal handlers before they return. qemu-i386 builds a signal frame's floating-point
// state by writing its FSAVE image first, which re-initialises the x87 unit as FSAVE does, and
// then the FXSAVE (XSAVE) image that follows it, which so holds an empty x87 register stack and
// the default control word; its signal return reloads the x87 state from that second image, and
// the returning thread would lose every value it had on the x87 stack. This copies the x87 state
// of the FSAVE image (the interrupted thread's own) into the image that follows it. A real
// kernel takes the x87 state from the FSAVE image, so there this changes nothing. Async-signal-
// safe.
void keep_x87_state(ucontext_t& context);

}  // namespace qv::platform::posix
