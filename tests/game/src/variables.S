# The game's variables at their fixed link addresses in the data object. Section .fixed is
# placed at 0x100000 by game.ld and holds no file bytes: everything here starts as zero.
# A variable placed below an earlier one fails the assembly (.org cannot move backwards).

        .set FIXED_BASE, 0x100000
        .macro at address
        .org \address - FIXED_BASE
        .endm

        .section .fixed,"aw",@nobits

        # The depth scale of the flat polygon routines (f64).
        at 0x122314
        .globl game_depth_scale
game_depth_scale:       .skip 8

        # DOS/4GW start-up variables, filled by the runtime's start-up replacement.
        at 0x1239E4
        .globl psp_selector
psp_selector:           .skip 2
        at 0x123A06
        .globl extender_flags
extender_flags:         .skip 2
        at 0x123A09
        .globl environment_pointer
environment_pointer:    .skip 4
        at 0x123A0D
        .globl environment_selector
environment_selector:   .skip 2

        # Pointers to the three camera records (main, second, mirror view).
        at 0x1296BC
        .globl camera_pointers
camera_pointers:        .skip 12

        # The game's object table: 28-byte entries (type name, object address at +12), the
        # entry with -1 at +24 ends it.
        at 0x12F860
        .globl game_object_table
game_object_table:      .skip 28 * 16

        # The address of the frame buffer the game writes (its 2D pictures).
        at 0x14738C
        .globl frame_buffer
frame_buffer:           .skip 4

        # The runtime writes the command line here (a zero byte, the program path, a zero).
        at 0x178710
        .globl command_line_area
command_line_area:      .skip 0x100

        # The fixed variables end here; the C program's zeroed data follows.
        at 0x180000

        .section .note.GNU-stack,"",@progbits
