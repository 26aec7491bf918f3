# The HMI SOS library's digital-audio entry points and the game's three joystick routines, at
# the game's link addresses. Their first instructions are the bytes the runtime verifies before
# it replaces them; left in place, each answers 0xEE and restores what it saved.

        .macro pop_reversed first, rest:vararg
        .ifnb \rest
        pop_reversed \rest
        .endif
        popl %\first
        .endm

        # Saves the registers named (the last is EBP when named), sets up its frame, answers 0xEE.
        .macro digi_entry name, section, saved:vararg
        .section \section,"ax",@progbits
        .globl \name
\name:
        .irp r, \saved
        pushl %\r
        .endr
        movl %esp, %ebp
        movl $0xee, %eax
        pop_reversed \saved
        ret
        .endm

        digi_entry sosDIGIInitSystem, .site.d6c89, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGIUnInitSystem, .site.d6ce5, ebx, ecx, edx, esi, edi, ebp
        digi_entry sosDIGIInitDriver, .site.d7005, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGIUnInitDriver, .site.d74b3, ecx, esi, edi, ebp
        digi_entry sosDIGISetMasterVolume, .site.d8267, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGISetSampleVolume, .site.d82a0, ecx, esi, edi, ebp
        digi_entry sosDIGIGetSampleVolume, .site.d8328, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGISetPanLocation, .site.d848a, ecx, esi, edi, ebp
        digi_entry sosDIGIGetPanLocation, .site.d8510, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGISetSampleRate, .site.d8586, ecx, esi, edi, ebp
        digi_entry sosDIGIGetSampleRate, .site.d860c, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGIGetSampleID, .site.d86f8, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGISampleDone, .site.d8826, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGIStartSample, .site.d88cd, ebx, ecx, esi, edi, ebp
        digi_entry sosDIGIStopSample, .site.d8a4b, ebx, ecx, esi, edi, ebp
        digi_entry sosDetectInitSystem, .site.d9cf9, ebx, ecx, edx, esi, edi, ebp
        digi_entry sosDetectUnInitSystem, .site.d9e46, ebx, ecx, edx, esi, edi, ebp
        digi_entry sosDetectGetSettings, .site.d9ece, ebx, ecx, esi, edi, ebp
        digi_entry sos_detect_da145, .site.da145, ebx, ecx, esi, edi, ebp
        digi_entry sos_detect_da2bf, .site.da2bf, ebx, ecx, edx, esi, edi, ebp
        digi_entry sos_detect_da4fc, .site.da4fc, ebx, ecx, edx, esi, edi, ebp
        digi_entry sos_detect_da70d, .site.da70d, ebx, ecx, edx, esi, edi, ebp
        digi_entry sos_detect_da88d, .site.da88d, ebx, ecx, edx, esi, edi, ebp

        # The game's joystick routines (EAX axis mask, EDX port; the buttons routine takes the
        # port in EAX). Left in place they answer 0.
        .section .site.50437,"ax",@progbits
        .globl joystick_axis_present
joystick_axis_present:
        pushl %edi
        pushl %ecx
        pushl %ebx
        .byte 0x8b, 0xda                # mov ebx, edx
        xorl %eax, %eax
        popl %ebx
        popl %ecx
        popl %edi
        ret

        .section .site.50474,"ax",@progbits
        .globl joystick_buttons
joystick_buttons:
        pushl %edx
        .byte 0x8b, 0xd0                # mov edx, eax
        .byte 0x33, 0xc0                # xor eax, eax
        popl %edx
        ret

        .section .site.50482,"ax",@progbits
        .globl joystick_axis
joystick_axis:
        pushl %ecx
        pushl %edi
        pushl %ebx
        pushl %edx
        .byte 0x8b, 0xda                # mov ebx, edx
        xorl %eax, %eax
        popl %edx
        popl %ebx
        popl %edi
        popl %ecx
        ret

        # uint32_t sos_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx): calls a
        # library routine with its register arguments and returns its EAX.
        .text
        .globl sos_call
sos_call:
        pushl %ebx
        movl 8(%esp), %ecx
        movl 12(%esp), %eax
        movl 16(%esp), %edx
        movl 20(%esp), %ebx
        call *%ecx
        popl %ebx
        ret

        .section .note.GNU-stack,"",@progbits
