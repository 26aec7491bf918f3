# Fixed routines of the probes area (probes.c): a plain routine for the observer hooks, which
# starts with five bytes of straight-line code so that a hook can displace them, and a pointer
# to the block of data the memory peeks read.

        # uint32_t probe_observed(uint32_t a, uint32_t b): returns a + b.
        .section .site.6b440,"ax",@progbits
        .globl probe_observed
probe_observed:
        pushl %ebp                      # 55
        movl %esp, %ebp                 # 89 e5
        movl 8(%ebp), %eax              # 8b 45 08
        addl 12(%ebp), %eax
        popl %ebp
        ret

        # A pointer to the probes' block of data, for the memory peeks.
        .section .site.6b480,"a",@progbits
        .globl probe_pointer
probe_pointer:
        .long probe_block

        .section .note.GNU-stack,"",@progbits
