// The fixed routines between host code and game code, written in assembly (32-bit x86, AT&T
// syntax) at file level. C symbols carry a leading underscore on Windows.
#include "guest/guest.hpp"

#include <cstddef>
#include <cstring>

#if defined(_WIN32)
#define QV_SYM(name) "_" #name
#else
#define QV_SYM(name) #name
#endif

extern "C" {
// The registers the game is entered with, and the host stack pointer enter saved.
qv::guest::GuestRegisterBlock qv_guest_block;
uint32_t qv_guest_enter();
void qv_guest_leave();
void qv_hook_entry();
uint32_t qv_call_regs(uint32_t routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx);
uint32_t qv_call_on_stack(uint32_t routine, uint32_t stack_top, uint32_t interrupt_frame,
                          uint32_t control_word);
}

static_assert(offsetof(qv::guest::GuestRegisterBlock, esp) == 28);
static_assert(offsetof(qv::guest::GuestRegisterBlock, eip) == 32);
static_assert(offsetof(qv::guest::GuestRegisterBlock, host_esp) == 36);

// guest::enter: save the host's callee-saved registers and stack pointer, switch to the game's
// stack, load its registers and return into it.
// guest::leave: back to the saved host stack; return from enter with EAX.
// The hook entry: flags and registers onto the game's stack (the HookRegs frame), the
// dispatcher called on a 16-byte aligned stack, its continuation stored in the index slot, the
// registers and flags restored, and a return that jumps to the continuation.
asm(R"(
    .text
    .p2align 4
    .globl )" QV_SYM(qv_guest_enter) R"(
)" QV_SYM(qv_guest_enter) R"(:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, )" QV_SYM(qv_guest_block) R"(+36
    movl )" QV_SYM(qv_guest_block) R"(+28, %esp
    pushl )" QV_SYM(qv_guest_block) R"(+32
    movl )" QV_SYM(qv_guest_block) R"(+0, %eax
    movl )" QV_SYM(qv_guest_block) R"(+4, %ebx
    movl )" QV_SYM(qv_guest_block) R"(+8, %ecx
    movl )" QV_SYM(qv_guest_block) R"(+12, %edx
    movl )" QV_SYM(qv_guest_block) R"(+16, %esi
    movl )" QV_SYM(qv_guest_block) R"(+20, %edi
    movl )" QV_SYM(qv_guest_block) R"(+24, %ebp
    cld
    ret

    .p2align 4
    .globl )" QV_SYM(qv_guest_leave) R"(
)" QV_SYM(qv_guest_leave) R"(:
    movl )" QV_SYM(qv_guest_block) R"(+36, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    cld
    ret

    .p2align 4
    .globl )" QV_SYM(qv_hook_entry) R"(
)" QV_SYM(qv_hook_entry) R"(:
    pushfl
    pushal
    cld
    movl %esp, %eax
    movl %esp, %ebx
    andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call )" QV_SYM(qv_hooks_enter_hook) R"(
    movl %ebx, %esp
    movl %eax, 36(%esp)
    popal
    popfl
    ret

    .p2align 4
    .globl )" QV_SYM(qv_call_regs) R"(
)" QV_SYM(qv_call_regs) R"(:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 24(%esp), %eax
    movl 28(%esp), %edx
    movl 32(%esp), %ebx
    movl 36(%esp), %ecx
    cld
    call *20(%esp)
    cld
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .p2align 4
    .globl )" QV_SYM(qv_call_on_stack) R"(
)" QV_SYM(qv_call_on_stack) R"(:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl 24(%esp), %ecx
    movl 28(%esp), %edx
    movl 32(%esp), %ebx
    movl %esp, %esi
    movl %ecx, %esp
    pushl %esi
    subl $4, %esp
    fnstcw (%esp)
    pushl %ebx
    fldcw (%esp)
    addl $4, %esp
    cld
    testl %edx, %edx
    jz 1f
    pushfl
    pushl %cs
    call *%eax
    jmp 2f
1:  call *%eax
2:  cld
    fldcw (%esp)
    addl $4, %esp
    popl %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace qv::guest {

uint32_t leave_address() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&qv_guest_leave)); }

uint32_t hook_entry_address() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&qv_hook_entry));
}

uint32_t enter(const GuestRegisterBlock& regs) {
    const uint32_t saved = qv_guest_block.host_esp;
    qv_guest_block = regs;
    const uint32_t status = qv_guest_enter();
    qv_guest_block.host_esp = saved;
    return status;
}

uint32_t call_regs(uint32_t routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    return qv_call_regs(routine, eax, edx, ebx, ecx);
}

uint32_t call_on_stack(uint32_t routine, uint32_t stack_top, bool interrupt_frame,
                       uint16_t control_word) {
    return qv_call_on_stack(routine, stack_top, interrupt_frame ? 1 : 0, control_word);
}

uint16_t read_control_word() {
    uint16_t word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}

void write_control_word(uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }

}  // namespace qv::guest
