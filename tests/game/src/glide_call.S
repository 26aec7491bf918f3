# Calls of the Glide imports with a check of the stack: each import is a stdcall function, so
# ESP after the call must equal ESP before its arguments were pushed.
#
# uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args): pushes the count
# dwords (the first argument last), calls stub `index` and returns EAX. A call that leaves ESP
# elsewhere sets glide_stack_fault and the stack is put right.
# uint32_t glide_call_float(...): the same for an import that returns a float on the x87
# stack; the value is stored to glide_float_result.

        .text
        .globl glide_call, glide_call_float
glide_call:
        movl $0, %eax
        jmp 1f
glide_call_float:
        movl $1, %eax
1:
        pushl %ebp
        movl %esp, %ebp
        pushl %esi
        pushl %edi
        pushl %ebx
        movl %eax, %ebx                 # 1: store ST0 afterwards
        movl %esp, glide_esp_before
        movl 12(%ebp), %ecx
        movl 16(%ebp), %esi
2:      testl %ecx, %ecx
        jz 3f
        decl %ecx
        pushl (%esi,%ecx,4)
        jmp 2b
3:      movl 8(%ebp), %eax
        leal (%eax,%eax,4), %eax
        addl $glide_stubs, %eax
        call *%eax
        cmpl glide_esp_before, %esp
        je 4f
        movl $1, glide_stack_fault
        movl glide_esp_before, %esp
4:      testl %ebx, %ebx
        jz 5f
        fstps glide_float_result
5:      popl %ebx
        popl %edi
        popl %esi
        popl %ebp
        ret

        .bss
        .balign 4
        .globl glide_stack_fault, glide_float_result
glide_esp_before:
        .skip 4
glide_stack_fault:
        .skip 4
glide_float_result:
        .skip 4

        .section .note.GNU-stack,"",@progbits
