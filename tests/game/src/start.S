# Start-up of the synthetic game: the LE entry point, the DOS/4GW environment set-up that the
# runtime replaces, the C start-up after it, and the way back to DOS.
#
# The runtime starts the game at _start with EAX..EDI and EBP zero and ESP on its own guest
# stack. The ten bytes at cstart_environment are replaced by a jump into the runtime, which
# fills the extender's variables and the command line and continues at cstart_resume with
# ESI = the program path, EDI = just past its terminating zero, EBP = 0. Left in place, the
# ten bytes end the game at once with status 0xEE.

        .section .site.bf280,"ax",@progbits
        .globl _start
_start:
        movl %esp, entry_registers + 28
        movl %eax, entry_registers + 0
        movl %ebx, entry_registers + 4
        movl %ecx, entry_registers + 8
        movl %edx, entry_registers + 12
        movl %esi, entry_registers + 16
        movl %edi, entry_registers + 20
        movl %ebp, entry_registers + 24
        jmp cstart_environment

        .section .site.bf2c8,"ax",@progbits
        .globl cstart_environment
cstart_environment:
        movb $0x4c, %ah                 # b4 4c
        movb $0xee, %al                 # b0 ee
        movl %esp, %ebp                 # 89 e5
        xorl %esi, %esi                 # 31 f6
        xorl %edi, %edi                 # 31 ff
        int $0x21
        ud2

        .section .site.bf3b3,"ax",@progbits
        .globl cstart_resume
cstart_resume:
        movl %esi, resume_registers + 16
        movl %edi, resume_registers + 20
        movl %ebp, resume_registers + 24
        movl %esp, resume_registers + 28
        call game_main
        movb $0x4c, %ah
        int $0x21
        ud2

        # A word of the start-up code that holds the flat data selector once the runtime has
        # set the environment up.
        .section .site.bf469,"ax",@progbits
        .globl cstart_flat_selector
cstart_flat_selector:
        .word 0

        # void dos_exit(uint8_t status): INT 21h function 4Ch.
        .text
        .globl dos_exit
dos_exit:
        movl 4(%esp), %eax
        movb $0x4c, %ah
        int $0x21
        ud2

        .bss
        .balign 4
        # EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP at _start and at cstart_resume.
        .globl entry_registers, resume_registers
entry_registers:
        .skip 32
resume_registers:
        .skip 32

        .section .note.GNU-stack,"",@progbits
