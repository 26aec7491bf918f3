# The places of the game's model drawing that the transforms check reads and no other area
# holds: the model being drawn (0x7BAB4) and the current part record (0x7BAC0), and the array of
# part records (0x7BB9C, 500 bytes each; the combined fixed-point matrix of a part at +280);
# the flat polygons' set-up and the place of a triangle's Glide vertices; the camera's pitch word
# and the places of the sky and ground quads (the sky drawing's column distance at 0xCB973,
# 639 entries, is patch_sites.S's).

        .macro site address
        .section .site.\address,"ax",@progbits
        .endm

        # The camera's pitch value, which the sky drawing reads.
        site 798ac
        .globl game_pitch
game_pitch:             .long 0
        site 7bab4
        .globl game_drawn_model, game_part_record
game_drawn_model:       .long 0
        .skip 8
game_part_record:       .long 0
        site 7bb9c
        .globl game_part_records
game_part_records:      .skip 2 * 500

        # The flat polygons' set-up (0xD02D2, the polygon record in ESI) and the place where a
        # triangle's Glide vertices are ready (0xCC6DF): each adds 1 to EAX.
        site cc6df
        .globl triangle_site
triangle_site:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret
        # The places where the sky quad (0xCB9B3) and the ground quad (0xCBA4D) are ready to be
        # drawn: each adds 1 to EAX.
        site cb9b3
        .globl sky_drawn_site
sky_drawn_site:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret
        site cba4d
        .globl ground_drawn_site
ground_drawn_site:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret
        site d02d2
        .globl flat_setup
flat_setup:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret

        .section .note.GNU-stack,"",@progbits
