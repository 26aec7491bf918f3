# The places of the game's model drawing that the transforms check reads and no other area
# holds: the model being drawn (0x7BAB4) and the current part record (0x7BAC0), and the array of
# part records (0x7BB9C, 500 bytes each; the combined fixed-point matrix of a part at +280).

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

        .section .note.GNU-stack,"",@progbits
