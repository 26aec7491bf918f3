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
static_assert(offsetof(qv::guest::GuestRegisterBlock, game_low) == 40);
static_assert(offsetof(qv::guest::GuestRegisterBlock, game_high) == 44);
static_assert(offsetof(qv::guest::GuestRegisterBlock, host_low) == 48);
static_assert(offsetof(qv::guest::GuestRegisterBlock, host_high) == 52);
static_assert(offsetof(qv::guest::GuestRegisterBlock, host_cursor) == 56);
static_assert(offsetof(qv::guest::GuestRegisterBlock, game_cursor) == 60);
static_assert(offsetof(qv::guest::GuestRegisterBlock, host_teb) == 64);
static_assert(offsetof(qv::guest::GuestRegisterBlock, game_teb) == 76);

// A field of the block.
#define QV_B(offset) QV_SYM(qv_guest_block) "+" #offset
// The stack words of the 32-bit thread-information block, switched with the stacks on Windows:
// StackBase (FS:4), StackLimit (FS:8), DeallocationStack (FS:0xE0C).
#if defined(_WIN32)
#define QV_WIN(text) text
#else
#define QV_WIN(text) ""
#endif
#define QV_TEB_SAVE(offset) /* the words into the block at offset */           \
    "    movl %fs:4, %ecx\n    movl %ecx, " QV_B(offset) "\n"                   \
    "    movl %fs:8, %ecx\n    movl %ecx, " QV_B(offset) "+4\n"                 \
    "    movl %fs:0xE0C, %ecx\n    movl %ecx, " QV_B(offset) "+8\n"
#define QV_TEB_LOAD(offset) /* the words from the block at offset */           \
    "    movl " QV_B(offset) ", %ecx\n    movl %ecx, %fs:4\n"                   \
    "    movl " QV_B(offset) "+4, %ecx\n    movl %ecx, %fs:8\n"                 \
    "    movl " QV_B(offset) "+8, %ecx\n    movl %ecx, %fs:0xE0C\n"

// guest::enter: save the host's callee-saved registers and stack pointer (where host work of
// the hooks goes from then on), switch the thread block to the game's stack, switch to the
// game's stack, load its registers and return into it.
// guest::leave: back to the saved host stack and the host's thread block; return from enter with
// EAX.
// The hook entry: flags and registers onto the game's stack (the HookRegs frame); when that is
// the game's stack, over to the host stack below the host cursor (the game cursor at this frame,
// the thread block at the host stack's); the dispatcher called on a 16-byte aligned stack; back
// again; its continuation stored in the index slot, the registers and flags restored, and a
// return that jumps to the continuation.
// call_regs: from the host stack with a hook's frame known, the routine runs on the game's stack
// below that frame (the host cursor here, the thread block at the game stack's).
asm(R"(
    .text
    .p2align 4
    .globl )" QV_SYM(qv_guest_enter) R"(
)" QV_SYM(qv_guest_enter) R"(:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, )" QV_B(36) R"(
    movl %esp, )" QV_B(56) R"(
    movl $0, )" QV_B(60) R"(
)" QV_WIN("    cmpl $0, " QV_B(44) "\n    je 1f\n" QV_TEB_SAVE(64) QV_TEB_LOAD(76) "1:\n") R"(
    movl )" QV_B(28) R"(, %esp
    pushl )" QV_B(32) R"(
    movl )" QV_B(0) R"(, %eax
    movl )" QV_B(4) R"(, %ebx
    movl )" QV_B(8) R"(, %ecx
    movl )" QV_B(12) R"(, %edx
    movl )" QV_B(16) R"(, %esi
    movl )" QV_B(20) R"(, %edi
    movl )" QV_B(24) R"(, %ebp
    cld
    ret

    .p2align 4
    .globl )" QV_SYM(qv_guest_leave) R"(
)" QV_SYM(qv_guest_leave) R"(:
    movl )" QV_B(36) R"(, %esp
)" QV_WIN("    cmpl $0, " QV_B(44) "\n    je 1f\n" QV_TEB_LOAD(64) "1:\n") R"(
    movl $0, )" QV_B(56) R"(
    movl $0, )" QV_B(60) R"(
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
    cmpl $0, )" QV_B(56) R"(
    je 2f
    movl %esp, %ecx
    subl )" QV_B(40) R"(, %ecx
    movl )" QV_B(44) R"(, %edx
    subl )" QV_B(40) R"(, %edx
    cmpl %edx, %ecx
    jae 2f
    movl )" QV_B(56) R"(, %esp
    pushl )" QV_B(60) R"(
    movl %ebx, )" QV_B(60) R"(
)" QV_WIN("    pushl %fs:0xE0C\n    pushl %fs:8\n    pushl %fs:4\n" QV_TEB_LOAD(64)) R"(
    movl %esp, %esi
    andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call )" QV_SYM(qv_hooks_enter_hook) R"(
    movl %esi, %esp
)" QV_WIN("    movl %fs:8, %ecx\n    movl %ecx, " QV_B(68) "\n    popl %fs:4\n    popl %fs:8\n    popl %fs:0xE0C\n") R"(
    popl )" QV_B(60) R"(
    jmp 3f
2:  andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call )" QV_SYM(qv_hooks_enter_hook) R"(
3:  movl %ebx, %esp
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
    cmpl $0, )" QV_B(60) R"(
    je 5f
    movl %esp, %esi
    subl )" QV_B(48) R"(, %esi
    movl )" QV_B(52) R"(, %edi
    subl )" QV_B(48) R"(, %edi
    cmpl %edi, %esi
    jae 5f
    pushl )" QV_B(56) R"(
    movl %esp, )" QV_B(56) R"(
)" QV_WIN("    movl %fs:8, %ecx\n    movl %ecx, " QV_B(68) "\n" QV_TEB_LOAD(76)) R"(
    movl 24(%esp), %esi
    movl 28(%esp), %eax
    movl 32(%esp), %edx
    movl 36(%esp), %ebx
    movl 40(%esp), %ecx
    movl %esp, %edi
    movl )" QV_B(60) R"(, %esp
    andl $-16, %esp
    pushl %edi
    cld
    call *%esi
    cld
    movl (%esp), %esp
)" QV_WIN("    pushl %eax\n" QV_TEB_LOAD(64) "    popl %eax\n") R"(
    popl )" QV_B(56) R"(
    jmp 6f
5:  movl 24(%esp), %eax
    movl 28(%esp), %edx
    movl 32(%esp), %ebx
    movl 36(%esp), %ecx
    cld
    call *20(%esp)
    cld
6:  popl %edi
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
