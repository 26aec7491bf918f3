# The game's model drawing as the depth-tag and sub-pixel hooks see it: five routines at the
# hooked addresses (each adds 1 to EAX, so a caller sees that the routine itself still runs
# after the hook), the game data the hooks read at their link addresses, and a caller that
# checks that a routine leaves every other register as it was.

        .macro site address
        .section .site.\address,"ax",@progbits
        .globl depth_site_\address
depth_site_\address:
        .endm

        # Each routine: lea 1(%eax),%eax; mov %edx,%edx; ret (6 bytes, clear of the game's
        # addresses that follow).
        .macro routine
        leal 1(%eax), %eax
        movl %edx, %edx
        ret
        .endm

        # Transformed vertices of the model: three i32 (view x, y, z) each.
        site 68fc8
        .globl game_transformed
game_transformed:       .skip 12 * 4
        # Projected screen records: (x << 16) | y, then a word, 6 bytes each.
        site 6ed94
        .globl game_screen_records
game_screen_records:    .skip 6 * 4
        # "sub-pixel vertices" (0x78E4E) and "model part ids" (0x78E71).
        site 78e4e
        routine
        site 78e71
        routine
        # The model-to-view matrix: three rotation columns, then the translation (12 f32).
        site 7a9c4
        .globl game_view_matrix
game_view_matrix:       .skip 48
        # 16.16 horizontal screen centres of the main and the mirror view; loaded as the
        # widened view's constants at extension 0 (319 << 16).
        site 7ab1a
        .globl game_centre_x
game_centre_x:          .long 0x13F0000
        site 7ac1e
        .globl game_mirror_centre_x
game_mirror_centre_x:   .long 0x13F0000
        # Pointer to the current model's vertices (three i16 each, ended by x = 0x7FFF).
        site 7bacc
        .globl game_model_vertices
game_model_vertices:    .skip 4
        # Vertical screen centre.
        site 81e3c
        .globl game_centre_y
game_centre_y:          .skip 4
        # "object kinds".
        site 8253f
        routine
        # Bit 0: the mirror view is being drawn.
        site aa5b0
        .globl game_mirror_flag
game_mirror_flag:       .skip 4
        # Index offsets of the horizontal (0xAA6B8) and vertical (0xAA6BC) lookup tables, and
        # the pointer to the horizontal table (0xAA6C4).
        site aa6b8
        .globl game_table_offsets
game_table_offsets:     .skip 16
        # The vertical lookup table: one f32 per screen row.
        site ac6cc
        .globl game_y_table
game_y_table:           .skip 2048 * 4
        # "flat polygon depth (screen)" and "flat polygon depth (indexed)".
        site d01c4
        routine
        site d02cc
        routine

# uint32_t depth_site_call(const void *routine, uint32_t eax, uint32_t esi): calls the routine
# with EAX and ESI as given and EBX, ECX, EDX, EDI and EBP holding known values; returns the
# routine's EAX, or 0xFFFFFFFF when ESP or any other register came back changed.
        .text
        .globl depth_site_call
depth_site_call:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 20(%esp), %eax
        movl %eax, depth_routine
        movl 24(%esp), %eax
        movl 28(%esp), %esi
        movl %esp, depth_esp_before
        movl $0x11111111, %ebx
        movl $0x22222222, %ecx
        movl $0x33333333, %edx
        movl $0x44444444, %edi
        movl $0x55555555, %ebp
        call *depth_routine
        cmpl depth_esp_before, %esp
        jne 9f
        cmpl $0x11111111, %ebx
        jne 9f
        cmpl $0x22222222, %ecx
        jne 9f
        cmpl $0x33333333, %edx
        jne 9f
        cmpl $0x44444444, %edi
        jne 9f
        cmpl $0x55555555, %ebp
        jne 9f
        cmpl 28(%esp), %esi
        je 8f
9:      movl depth_esp_before, %esp
        movl $0xFFFFFFFF, %eax
8:      popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

        .bss
        .balign 4
depth_routine:          .skip 4
depth_esp_before:       .skip 4

        .section .note.GNU-stack,"",@progbits
