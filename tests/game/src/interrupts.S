# Timer and keyboard interrupts of the synthetic game: the loop that waits for the game's timer,
# the timer's tick variable, the HMI library's timer entry points, a library routine that
# registers a driver event, and the keyboard interrupt handler.

        # void wait_for_timer(void): waits until the tick variable reaches the ticks per frame
        # (the immediate of the compare at 0x504E2). The runtime hooks the loop's first
        # instruction in deterministic mode and rewrites the compare for frame pacing.
        .section .site.504dc,"ax",@progbits
        .globl wait_for_timer
wait_for_timer:
        .byte 0x8b, 0x05                # mov eax, [tick_variable]
        .long tick_variable
        cmpl $1, %eax                   # 83 f8 01 at 0x504e2; the ticks per frame at 0x504e4
        jb wait_for_timer
        ret

        # The game's tick variable, counted by its 100 Hz timer handler (in the code object,
        # which the game writes).
        .section .site.50512,"awx",@progbits
        .globl tick_variable
tick_variable:
        .long 0

        # The HMI SOS timer entry points.
#include "sos_entry.inc"

        sos_entry sosTIMERInitSystem, .site.c0f81, ebx, ecx, esi, edi, ebp
        sos_entry sosTIMERUnInitSystem, .site.c1058, ebx, ecx, edx, esi, edi, ebp
        sos_entry sosTIMERRegisterEvent, .site.c1092, ecx, esi, edi, ebp
        sos_entry sosTIMERAlterEventRate, .site.c127d, ebx, ecx, esi, edi, ebp
        sos_entry sosTIMERRemoveEvent, .site.c13e4, ebx, ecx, edx, esi, edi, ebp
        sos_entry sosTIMERGetEventRate, .site.c1579, ebx, ecx, edx, esi, edi, ebp

        # uint32_t sos_driver_register(uint32_t rate, void (*handler)(void), uint32_t *handle):
        # a routine of the library (above link 0xB0000) that registers a driver's event.
        .section .site.c1600,"ax",@progbits
        .globl sos_driver_register
sos_driver_register:
        pushl %ebx
        movl 8(%esp), %eax
        movl 12(%esp), %edx
        movl 16(%esp), %ebx
        call sosTIMERRegisterEvent
        popl %ebx
        ret

        # The keyboard interrupt handler (INT 9): entered with an interrupt frame, ends with
        # IRETD; the C body reads the key from the keyboard controller.
        .text
        .globl keyboard_isr
keyboard_isr:
        pushal
        cld
        call keyboard_interrupt
        popal
        iretl

        .section .note.GNU-stack,"",@progbits
