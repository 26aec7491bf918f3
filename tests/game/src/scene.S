# The race world area's fixed data in the code object (the game's texture and world globals
# there) and two routines at the game's texturing sites, from which its Glide calls are made.

        .macro site address
        .section .site.\address,"ax",@progbits
        .endm

        # The draw routines of material types 0x00, 0x10, ..., 0x70 (one word per 16 bytes).
        site 798e0
        .globl game_material_types
game_material_types:    .skip 16 * 8
        # The material entry being drawn (0x7BB80), its phase (0x7BB94), the environment phase
        # (0x7BB98).
        site 7bb80
        .globl game_current_material, game_material_phase, game_env_phase
game_current_material:  .skip 0x14
game_material_phase:    .skip 4
game_env_phase:         .skip 4
        # The polygon's record id (0xAA5C0) and mode (0xAA5C8).
        site aa5c0
        .globl game_polygon_record, game_polygon_mode
game_polygon_record:    .skip 8
game_polygon_mode:      .skip 4
        # The environment-map library's data block.
        site aa6a8
        .globl game_env_library
game_env_library:       .skip 4
        # The sine table: 2048 pairs of words.
        site c48e0
        .globl game_sine_table
game_sine_table:        .skip 2048 * 8

        # uint32_t site_call(uint32_t stub, uint32_t count, const uint32_t *args): calls the stub
        # with the count dwords pushed (the first argument last) from the site's own code, so
        # that the return address lies in the game's routine.
        .macro site_call name
        .globl \name
\name:
        pushl %ebp
        movl %esp, %ebp
        pushl %esi
        movl 12(%ebp), %ecx
        movl 16(%ebp), %esi
1:      testl %ecx, %ecx
        jz 2f
        decl %ecx
        pushl (%esi,%ecx,4)
        jmp 1b
2:      call *8(%ebp)
        leal -4(%ebp), %esp
        popl %esi
        popl %ebp
        ret
        .endm

        # Inside the polygon texturing routine (0xCBD40-0xCC388).
        site cc000
        site_call polygon_texturing_call
        # Among the polygon chroma-key settings (0xCC388-0xCC5E7).
        site cc400
        site_call polygon_chroma_call

        .section .note.GNU-stack,"",@progbits
