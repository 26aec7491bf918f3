# Software interrupts with a register block, for the DPMI and CD-ROM checks.
#
#   int int31_regs(struct int_regs *r);   INT 31h
#   int int2f_regs(struct int_regs *r);   INT 2Fh
#
# EAX, EBX, ECX, EDX, ESI and EDI are loaded from the block, the interrupt runs, and the six
# registers are stored back; the result is the carry flag (1 = error).
#
#   void copy_bytes(void *dst, const void *src, uint32_t n);
#
# One REP MOVSB, so that a copy to or from DOS memory below 10000h (virtual conventional
# memory) costs the runtime one low-memory rewrite, not one per byte.

        .macro int_regs name, vector
        .globl \name
\name:
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        movl 20(%esp), %ebp
        movl 0(%ebp), %eax
        movl 4(%ebp), %ebx
        movl 8(%ebp), %ecx
        movl 12(%ebp), %edx
        movl 16(%ebp), %esi
        movl 20(%ebp), %edi
        int $\vector
        movl 20(%esp), %ebp
        movl %eax, 0(%ebp)
        movl %ebx, 4(%ebp)
        movl %ecx, 8(%ebp)
        movl %edx, 12(%ebp)
        movl %esi, 16(%ebp)
        movl %edi, 20(%ebp)
        setc %al
        movzbl %al, %eax
        popl %ebp
        popl %edi
        popl %esi
        popl %ebx
        ret
        .endm

        .text
        int_regs int31_regs, 0x31
        int_regs int2f_regs, 0x2f

        .globl copy_bytes
copy_bytes:
        pushl %esi
        pushl %edi
        movl 12(%esp), %edi
        movl 16(%esp), %esi
        movl 20(%esp), %ecx
        cld
        rep movsb
        popl %edi
        popl %esi
        ret

        .section .note.GNU-stack,"",@progbits
