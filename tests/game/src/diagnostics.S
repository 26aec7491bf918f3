# The engine's per-part transform that the world export's verification hooks: it adds 1 to EAX
# (so the caller sees the routine itself still ran) and leaves the other registers alone. The
# loading routines of the load trace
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

        .section .note.GNU-stack,"",@progbits
