# The game's routines that the race conditions' live switching calls and hooks (patches.c):
# each takes its arguments in EAX, EDX, EBX and ECX, keeps EBX, ECX, EDX, ESI, EDI and EBP, and
# hands them to its C body (cdecl, in that order). While `loading_probe` (diagnostics.c) is set
# a routine skips its body and returns EAX + 1, so the diagnostics area can call the loading
# routines under the load trace without changing this area's state. The race set-up routine is the one the
# runtime hooks ("game detail level (forced high), race condition"): its first five bytes are
# single-byte pushes, whole instructions without a branch.

        .macro regroutine name, body, section
        .section \section,"ax",@progbits
        .globl \name
\name:
        pushl %ecx
        pushl %edx
        pushl %ecx
        pushl %ebx
        pushl %edx
        pushl %eax
        cmpb $0, loading_probe
        jne 1f
        call \body
        jmp 2f
1:      leal 1(%eax), %eax
2:      addl $16, %esp
        popl %edx
        popl %ecx
        ret
        .endm

        regroutine select_archive, patches_select_archive, .site.202d8
        regroutine load_model, patches_load_model, .site.20320
        regroutine create_object_type, patches_create_object_type, .site.20aa0
        regroutine refresh_camera, patches_refresh_camera, .site.23620
        regroutine race_setup, patches_race_setup, .site.37c00
        regroutine load_set, patches_load_set, .site.53fda
        regroutine fog_colour, patches_fog_colour, .site.54e99

        # uint32_t race_far_plane(EAX): the race set-up's call of the far plane's place, which
        # returns to 0x37CE4.
        .section .site.37cdf,"ax",@progbits
        .globl race_far_plane
race_far_plane:
        call far_plane
        ret

        # uint32_t patches_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx,
        # uint32_t ecx): calls a game routine with its register arguments and returns its EAX.
        .text
        .globl patches_call
patches_call:
        pushl %ebx
        pushl %esi
        movl 12(%esp), %esi
        movl 16(%esp), %eax
        movl 20(%esp), %edx
        movl 24(%esp), %ebx
        movl 28(%esp), %ecx
        call *%esi
        popl %esi
        popl %ebx
        ret

        .section .note.GNU-stack,"",@progbits
