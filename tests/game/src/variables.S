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

        # The rewards of a won championship, four 28-byte records chosen by the selector
        # (patches.c).
        at 0x123068
        .globl game_rewards
game_rewards:           .skip 4 * 28

        # The world's row table pointer, the texture scale and the chroma expansion tables.
        at 0x123720
        .globl game_row_table
game_row_table:         .skip 4
        # The race's condition words (patches.c).
        at 0x12373C
        .globl game_condition_words
game_condition_words:   .skip 12
        at 0x12374C
        .globl game_texture_scale
game_texture_scale:     .skip 4
        at 0x12378C
        .globl game_chroma5, game_chroma6
game_chroma5:           .skip 32 * 4
game_chroma6:           .skip 64 * 4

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

        # A block of the game's view values that loading a set changes (patches.c).
        at 0x128E24
        .globl game_view_block
game_view_block:        .skip 104

        # Pointers to the three camera records (main, second, mirror view).
        at 0x1296BC
        .globl camera_pointers
camera_pointers:        .skip 12

        # The car records (3272 bytes each; the synthetic game has cars 0 and 1) and the
        # road-surface table (36-byte entries, the roughness at +12).
        at 0x1296C8
        .globl game_cars
game_cars:              .skip 2 * 3272
        at 0x12EB74
        .globl game_surfaces
game_surfaces:          .skip 8 * 36

        # The game's object table: 28-byte entries (type name, object address at +12), the
        # entry with -1 at +24 ends it.
        at 0x12F860
        .globl game_object_table
game_object_table:      .skip 28 * 16

        # The folder of the game's gfx archives, the horizon colour (r, g, b) and the track's
        # base name (patches.c).
        at 0x1313BC
        .globl game_data_path
game_data_path:         .skip 200
        at 0x136524
        .globl game_horizon
game_horizon:           .skip 12
        at 0x13669C
        .globl game_track_base
game_track_base:        .skip 16

        # The player's control record and the progress record (patches.c).
        at 0x139BD0
        .globl game_controls
game_controls:          .skip 16
        at 0x13B03C
        .globl game_progress
game_progress:          .skip 0x8500

        # The race: car count, track number, condition, detail level, then six cars of 0x2C
        # bytes (archive number, set number) up to the player's car index (patches.c).
        at 0x1435BC
        .globl game_race
game_race:              .skip 0x118

        # The player's car index, the player flag (negative: no car to follow) and the
        # length of the simulation step (f32 seconds).
        at 0x1436D4
        .globl game_car_index
game_car_index:         .skip 4
        at 0x1436DC
        .globl game_player_flag
game_player_flag:       .skip 1
        at 0x1469C4
        .globl game_step_time
game_step_time:         .skip 4

        # Texture and world globals: the sky's RAM pointer, the model table pointer, the data
        # block being drawn, the clock, the 32 texture libraries, the 3064 texture records, the
        # texture cache's 1024 slots, the sky's TMU address and texture info.
        at 0x14734C
        .globl game_sky_ram
game_sky_ram:           .skip 4
        # The address of the frame buffer the game writes (its 2D pictures).
        at 0x14738C
        .globl frame_buffer
frame_buffer:           .skip 4
        at 0x147390
        .globl game_model_table
game_model_table:       .skip 4
        at 0x14739C
        .globl game_current_block, game_clock
game_current_block:     .skip 4
game_clock:             .skip 4
        at 0x147420
        .globl game_libraries
game_libraries:         .skip 32 * 44
        at 0x1479D4
        .globl game_texture_records
game_texture_records:   .skip 3064 * 56
        .globl game_cache_slots
game_cache_slots:       .skip 1024 * 8
        # The first Glide vertex of the triangle being drawn and the pointer to the second, the
        # third following it; the Glide vertices of the sky or ground quad (polygame.c).
        at 0x1738A8
        .globl game_triangle_first
game_triangle_first:    .skip 60
        at 0x173E48
        .globl game_triangle_rest, game_quad
game_triangle_rest:     .skip 4
game_quad:              .skip 4 * 60
        at 0x173F80
        .globl game_sky_tmu
game_sky_tmu:           .skip 4
        at 0x173FD4
        .globl game_sky_info
game_sky_info:          .skip 20

        # The sky word a condition switch writes (patches.c).
        at 0x174000
        .globl game_sky_word
game_sky_word:          .skip 4

        # The runtime writes the command line here (a zero byte, the program path, a zero).
        at 0x178710
        .globl command_line_area
command_line_area:      .skip 0x100

        # The synthetic game's own: the number of the rumble area's frame (RUMBLE_FRAME_LINK).
        at 0x17FF00
        .globl game_rumble_frame
game_rumble_frame:      .skip 4

        # The fixed variables end here; the C program's zeroed data follows.
        at 0x180000

        .section .note.GNU-stack,"",@progbits
