# The places of the game's model drawing that the transforms check reads and no other area
# holds: the model being drawn (0x7BAB4) and the current part record (0x7BAC0), and the array of
# part records (0x7BB9C, 500 bytes each; the combined fixed-point matrix of a part at +280);
# the flat polygons' set-up and the place of a triangle's Glide vertices.

        .macro site address
        .section .site.\address,"ax",@progbits
        .endm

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
        site d02d2
        .globl flat_setup
flat_setup:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret

        .section .note.GNU-stack,"",@progbits
