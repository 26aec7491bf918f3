# The game's 2D picture routines (pictures.c): the stretch routine and its three callers, the
# places where a loaded background and mirror frame are noticed, the three blits, and the data
# the sprite blit reads. Each routine begins with at least five bytes of plain instructions, which
# the runtime's hooks move into their trampolines.

        # stretch_call(width, dest width, rows, stretched rows, source, destination) from one of
        # the three call sites: the call of the stretch routine returns to the site's address.
        .macro stretch_caller name, section, start, returns
        .section \section,"ax",@progbits
        .globl \name
\name:
        pushl %ebx
        movl 8(%esp), %eax
        movl 12(%esp), %ebx
        movl 16(%esp), %edx
        movl 20(%esp), %ecx
        pushl 28(%esp)
        pushl 28(%esp)
        .org \returns - 5 - \start, 0x90
        call stretch
        addl $8, %esp
        popl %ebx
        ret
        .endm
        stretch_caller stretch_from_sprites, .site.bf688, 0xBF688, 0xBF6A8
        stretch_caller stretch_from_mirror, .site.c054f, 0xC054F, 0xC056F
        stretch_caller stretch_from_backgrounds, .site.c097c, 0xC097C, 0xC099C

        # mirror_frame_loaded(pointer to the key, old key): the old key at [esp + 188] and the
        # pointer at [esp] where the runtime looks (0xC078E).
        .section .site.c0770,"ax",@progbits
        .globl mirror_frame_loaded
mirror_frame_loaded:
        movl 4(%esp), %ecx
        movl 8(%esp), %eax
        subl $192, %esp
        movl %eax, 188(%esp)
        movl %ecx, (%esp)
        .org 0xC078E - 0xC0770, 0x90
        nop
        nop
        nop
        nop
        nop
        addl $192, %esp
        ret

        # background_loaded(record, old key): ESI the record (its first dword the picture, the
        # second the palette), the old key at [esp + 180] where the runtime looks (0xC09C9).
        .section .site.c09a8,"ax",@progbits
        .globl background_loaded
background_loaded:
        pushl %esi
        movl 8(%esp), %esi
        movl 12(%esp), %eax
        subl $184, %esp
        movl %eax, 180(%esp)
        .org 0xC09C9 - 0xC09A8, 0x90
        nop
        nop
        nop
        nop
        nop
        addl $184, %esp
        popl %esi
        ret

        # run_length_blit(EDX data, EAX destination, EBX palette).
        .section .site.c42a4,"ax",@progbits
        .globl run_length_blit
run_length_blit:
        pushal
        cld
        pushl %ebx
        pushl %eax
        pushl %edx
        call run_length_blit_c
        addl $12, %esp
        popal
        ret

        # The frame buffer's pitch in bytes.
        .section .site.c448c,"awx",@progbits
        .globl frame_pitch
frame_pitch:
        .long 0

        # picture_blit(EAX 0, EDX 0, EBX descriptor, ECX 16-bit pixels).
        .section .site.c483e,"ax",@progbits
        .globl picture_blit
picture_blit:
        pushal
        cld
        nop
        pushl %ecx
        pushl %ebx
        call picture_blit_c
        addl $8, %esp
        popal
        ret

        # stretch(EAX width, EBX dest width, EDX rows, ECX stretched rows; source, destination
        # on the stack).
        .section .site.db470,"ax",@progbits
        .globl stretch
stretch:
        pushl %ebp
        movl %esp, %ebp
        pushal
        cld
        pushl 12(%ebp)
        pushl 8(%ebp)
        pushl %ecx
        pushl %edx
        pushl %ebx
        pushl %eax
        call stretch_c
        addl $24, %esp
        popal
        popl %ebp
        ret

        # sprite_blit(): everything from the sprite globals.
        .section .site.db690,"ax",@progbits
        .globl sprite_blit
sprite_blit:
        pushal
        cld
        nop
        nop
        nop
        call sprite_blit_c
        popal
        ret

        # The sprite blit's globals: the sprite table, the sprite being drawn, the base of the
        # stretched pixels, the palettes, the clip window (x0, x1, y0, y1).
        .section .site.db868,"awx",@progbits
        .globl sprite_table, sprite_pointer, sprite_pixel_base, sprite_palette_base, sprite_clip
sprite_table:           .long 0
sprite_pointer:         .long 0
                        .long 0
sprite_pixel_base:      .long 0
sprite_palette_base:    .long 0
sprite_clip:            .long 0, 0, 0, 0

        .section .note.GNU-stack,"",@progbits
