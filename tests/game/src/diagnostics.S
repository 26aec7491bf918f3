# The engine's per-part transform that the world export's verification hooks: it adds 1 to EAX
# (so the caller sees the routine itself still ran) and leaves the other registers alone; and a
# helper that calls a routine with EAX, EDX and EBX set. The loading routines of the load trace
# are the game patches' (patches.S).

        .macro site address
        .section .site.\address,"ax",@progbits
        .endm

        .macro routine name
        .globl \name
\name:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret
        .endm

        site 78e58
        routine game_part_transform

        # int diagnostics_call(routine, eax, edx, ebx): the routine's EAX.
        .text
        .globl diagnostics_call
diagnostics_call:
        pushl %ebx
        movl 8(%esp), %ecx
        movl 12(%esp), %eax
        movl 16(%esp), %edx
        movl 20(%esp), %ebx
        call *%ecx
        popl %ebx
        ret

        .section .note.GNU-stack,"",@progbits
