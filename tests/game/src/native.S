# The native renderer's places in the game's code (native.c): the game's words the "visibility
# lists" hook reads and writes, the routine it hooks (where the game draws the world cells of a
# view), the sky routine the native renderer skips, and the projection words of the view.

        .macro site address
        .section .site.\address,"ax",@progbits
        .endm

        # Cleared by the runtime when it drew the view natively.
        site 79868
        .globl game_view_drawn
game_view_drawn:        .long 0
        # The game's current cell list: end (0x7A150) and start (0x7A154).
        site 7a150
        .globl game_list_end, game_list_start
game_list_end:          .long 0
game_list_start:        .long 0

        # uint32_t world_cells(EAX = the view box's rows - 1): the game draws the world cells of a
        # view (one marker triangle) and returns EDI. The runtime hooks its first five bytes; when
        # it draws the view itself it returns from here at once with EDI = the word at 0x7A53D.
        site 7a531
        .globl world_cells
world_cells:
        nop
        nop
        nop
        nop
        nop
        jmp 1f                          # 0x7A536
        .skip 5
        .globl game_drawn_edi
game_drawn_edi:         .long game_object_list1 # 0x7A53D: the routine's operand naming the first object list
1:      pushal
        cld
        call world_cells_c
        popal
        movl $0x600D, %edi              # the game's own drawing leaves its EDI
        ret

        # The view box: columns - 1 (0x7A5CB), the list's second end word (0x7A5EB), the first row
        # in the high half (0x7A8AC) and the first column (0x7A8B0).
        site 7a5cb
        .globl game_box_cols
game_box_cols:          .long 0
        site 7a5eb
        .globl game_list_end2
game_list_end2:         .long 0
        site 7a8ac
        .globl game_box_row, game_box_col
game_box_row:           .long 0
game_box_col:           .long 0

        # void sky_routine(void): the game's sky (one marker triangle), skipped by the native path.
        site 7b218
        .globl sky_routine
sky_routine:
        nop
        nop
        nop
        nop
        nop
        pushal
        cld
        call sky_routine_c
        popal
        ret

        # The ground colour (0x81E1C), the view's rows (0x81E24) and width (0x81E50).
        site 81e1c
        .globl game_ground_colour
game_ground_colour:     .long 0
        site 81e24
        .globl game_view_height
game_view_height:       .long 0
        site 81e50
        .globl game_view_width
game_view_width:        .long 0
        # The far distance (signed).
        site cf474
        .globl game_far_distance
game_far_distance:      .long 0

        .section .note.GNU-stack,"",@progbits
