/* The synthetic game's memory layout: the objects of the real game at its link addresses.

   Object 1, code, 0x10000-0xEF000: the C program's read-only data from 0x10000 (it must stay
   below the first fixed routine), fixed routines at the addresses the runtime hooks, each in a
   section named .site.<address> and placed below in address order, the C program's code in
   the gap 0x83000-0xAA000 that no fixed address of the game falls into, and the Glide import
   stubs and name table (0xEE92C, 0xEEBB8) at the top. The object is writable, as the game's
   is: the game's tick variable (0x50512) lies in it.
   Object 2, data, 0xF0000 upward: initialised C data, the game's variables at fixed addresses
   (variables.S, section .fixed at 0x100000) and the C program's zeroed data. elf2le puts the
   stack above it.

   A site placed below an earlier one makes the link fail ("cannot move location counter
   backwards"), which is the check that routines do not overlap. */
ENTRY(_start)
PHDRS { code PT_LOAD FLAGS(7); data PT_LOAD FLAGS(6); }
SECTIONS {
  .text 0x10000 : {
    __game_image_start = .;
    *(.rodata .rodata.*)
    __game_rodata_end = .;
    /* The game's loading routines that live switching calls and the load trace observes (patches.S). */
    . = 0x202D8 - 0x10000; KEEP(*(.site.202d8))
    . = 0x20320 - 0x10000; KEEP(*(.site.20320))
    . = 0x20AA0 - 0x10000; KEEP(*(.site.20aa0))
    . = 0x23620 - 0x10000; KEEP(*(.site.23620))
    /* The world drawing routine (frames.S). */
    . = 0x349B8 - 0x10000; KEEP(*(.site.349b8))
    /* The race set-up routine (patches.S). */
    . = 0x37C00 - 0x10000; KEEP(*(.site.37c00))
    . = 0x37CDF - 0x10000; KEEP(*(.site.37cdf))
    /* The progress routines the unlock hooks (patch_sites.S). */
    . = 0x3B934 - 0x10000; KEEP(*(.site.3b934))
    . = 0x41079 - 0x10000; KEEP(*(.site.41079))
    . = 0x4A3E9 - 0x10000; KEEP(*(.site.4a3e9))
    /* The frame loop's hooked places (frames.S). */
    . = 0x4B6C4 - 0x10000; KEEP(*(.site.4b6c4))
    . = 0x4E224 - 0x10000; KEEP(*(.site.4e224))
    . = 0x4F6DE - 0x10000; KEEP(*(.site.4f6de))
    /* The menu frame's start (menus.S). */
    . = 0x4F6F1 - 0x10000; KEEP(*(.site.4f6f1))
    . = 0x4F780 - 0x10000; KEEP(*(.site.4f780))
    . = 0x4F793 - 0x10000; KEEP(*(.site.4f793))
    /* The game's joystick routines (sound.S). */
    . = 0x50437 - 0x10000; KEEP(*(.site.50437))
    . = 0x50474 - 0x10000; KEEP(*(.site.50474))
    . = 0x50482 - 0x10000; KEEP(*(.site.50482))
    /* The loop that waits for the game's timer, and the timer's tick variable. */
    . = 0x504DC - 0x10000; KEEP(*(.site.504dc))
    . = 0x50512 - 0x10000; KEEP(*(.site.50512))
    /* Segment code (segments.S): pushes, pops and loads of segment registers. */
    . = 0x51000 - 0x10000; KEEP(*(.site.51000))
    /* The view set-up routine (frames.S). */
    . = 0x53300 - 0x10000; KEEP(*(.site.53300))
    /* Loading a set and the fog colour, also traced (patches.S). */
    . = 0x53FDA - 0x10000; KEEP(*(.site.53fda))
    . = 0x54E99 - 0x10000; KEEP(*(.site.54e99))
    /* The three object lists of the draw distance (patch_sites.S). */
    . = 0x57D90 - 0x10000; KEEP(*(.site.57d90))
    /* The game data of the depth-tag and sub-pixel hooks (depth.S), and the probes area's
       routines, which the tests hook. */
    . = 0x68FC8 - 0x10000; KEEP(*(.site.68fc8))
    . = 0x6B440 - 0x10000; KEEP(*(.site.6b440))
    . = 0x6B480 - 0x10000; KEEP(*(.site.6b480))
    . = 0x6ED94 - 0x10000; KEEP(*(.site.6ed94))
    /* The model-drawing routines and data (depth.S), and FS and GS overrides (segments.S). */
    /* The menu objects' set-up and view (menus.S). */
    . = 0x78D10 - 0x10000; KEEP(*(.site.78d10))
    . = 0x78D56 - 0x10000; KEEP(*(.site.78d56))
    /* Object-list operands (patch_sites.S). */
    . = 0x78D7D - 0x10000; KEEP(*(.site.78d7d))
    . = 0x78E4E - 0x10000; KEEP(*(.site.78e4e))
    . = 0x78E58 - 0x10000; KEEP(*(.site.78e58))
    . = 0x78E71 - 0x10000; KEEP(*(.site.78e71))
    . = 0x79300 - 0x10000; KEEP(*(.site.79300))
    /* The native renderer's places (native.S) from 0x79868 on. */
    . = 0x79868 - 0x10000; KEEP(*(.site.79868))
    /* The camera's pitch (polygame.S). */
    . = 0x798AC - 0x10000; KEEP(*(.site.798ac))
    /* The race world's draw-routine table (scene.S). */
    . = 0x798E0 - 0x10000; KEEP(*(.site.798e0))
    /* Screen-width constants, the frustum and its shift counts, object-list operands
       (patch_sites.S); the native renderer's places (native.S). */
    . = 0x79D92 - 0x10000; KEEP(*(.site.79d92))
    . = 0x7A08C - 0x10000; KEEP(*(.site.7a08c))
    . = 0x7A150 - 0x10000; KEEP(*(.site.7a150))
    . = 0x7A18E - 0x10000; KEEP(*(.site.7a18e))
    . = 0x7A531 - 0x10000; KEEP(*(.site.7a531))
    . = 0x7A57D - 0x10000; KEEP(*(.site.7a57d))
    . = 0x7A5CB - 0x10000; KEEP(*(.site.7a5cb))
    . = 0x7A5EB - 0x10000; KEEP(*(.site.7a5eb))
    . = 0x7A631 - 0x10000; KEEP(*(.site.7a631))
    . = 0x7A8AC - 0x10000; KEEP(*(.site.7a8ac))
    . = 0x7A9C4 - 0x10000; KEEP(*(.site.7a9c4))
    . = 0x7AB1A - 0x10000; KEEP(*(.site.7ab1a))
    . = 0x7AC1E - 0x10000; KEEP(*(.site.7ac1e))
    . = 0x7B218 - 0x10000; KEEP(*(.site.7b218))
    . = 0x7B4D8 - 0x10000; KEEP(*(.site.7b4d8))
    /* The place where a draw list is built (nearlist.S) and a read through ES that in-between
       frames translate (between.S). */
    . = 0x7BA2D - 0x10000; KEEP(*(.site.7ba2d))
    . = 0x7BA60 - 0x10000; KEEP(*(.site.7ba60))
    /* The drawn model and part record pointers (polygame.S). */
    . = 0x7BAB4 - 0x10000; KEEP(*(.site.7bab4))
    . = 0x7BACC - 0x10000; KEEP(*(.site.7bacc))
    /* The scene-instance table's pointer (dynamics.S). */
    . = 0x7BB7C - 0x10000; KEEP(*(.site.7bb7c))
    . = 0x7BB80 - 0x10000; KEEP(*(.site.7bb80))
    /* The part records (polygame.S). */
    . = 0x7BB9C - 0x10000; KEEP(*(.site.7bb9c))
    . = 0x81E0C - 0x10000; KEEP(*(.site.81e0c))
    . = 0x81E1C - 0x10000; KEEP(*(.site.81e1c))
    . = 0x81E24 - 0x10000; KEEP(*(.site.81e24))
    . = 0x81E3C - 0x10000; KEEP(*(.site.81e3c))
    /* Object-list operands (patch_sites.S). */
    . = 0x81E50 - 0x10000; KEEP(*(.site.81e50))
    /* The level-of-detail thresholds and the scene-instance routine (dynamics.S). */
    . = 0x81E60 - 0x10000; KEEP(*(.site.81e60))
    . = 0x81FBC - 0x10000; KEEP(*(.site.81fbc))
    . = 0x82144 - 0x10000; KEEP(*(.site.82144))
    . = 0x8253F - 0x10000; KEEP(*(.site.8253f))
    /* The distance-level sites and the far plane's place (patch_sites.S). */
    . = 0x829B8 - 0x10000; KEEP(*(.site.829b8))
    . = 0x82FA4 - 0x10000; KEEP(*(.site.82fa4))
    /* The C program's code. */
    . = 0x83000 - 0x10000;
    *(.text.startup .text.startup.*)
    *(.text .text.*)
    __game_code_end = .;
    /* More game data of the depth-tag and sub-pixel hooks. */
    . = 0xAA5B0 - 0x10000; KEEP(*(.site.aa5b0))
    /* The race world's texturing globals (scene.S). */
    . = 0xAA5C0 - 0x10000; KEEP(*(.site.aa5c0))
    . = 0xAA6A8 - 0x10000; KEEP(*(.site.aa6a8))
    . = 0xAA6B8 - 0x10000; KEEP(*(.site.aa6b8))
    . = 0xAC6CC - 0x10000; KEEP(*(.site.ac6cc))
    /* The column table of the widened view (patch_sites.S). */
    . = 0xAE6CC - 0x10000; KEEP(*(.site.ae6cc))
    /* Start-up: the entry point, the DOS/4GW set-up the runtime replaces, the rest of the
       C start-up and a word of it that the replacement writes. */
    . = 0xBF280 - 0x10000; KEEP(*(.site.bf280))
    . = 0xBF2C8 - 0x10000; KEEP(*(.site.bf2c8))
    . = 0xBF3B3 - 0x10000; KEEP(*(.site.bf3b3))
    . = 0xBF469 - 0x10000; KEEP(*(.site.bf469))
    /* The 2D pictures (pictures.S): a stretch call site, the mirror frame's and the
       background's call sites and load places. */
    . = 0xBF688 - 0x10000; KEEP(*(.site.bf688))
    . = 0xC054F - 0x10000; KEEP(*(.site.c054f))
    . = 0xC0770 - 0x10000; KEEP(*(.site.c0770))
    . = 0xC097C - 0x10000; KEEP(*(.site.c097c))
    . = 0xC09A8 - 0x10000; KEEP(*(.site.c09a8))
    /* The HMI library's timer entry points and a library routine that registers an event. */
    . = 0xC0F81 - 0x10000; KEEP(*(.site.c0f81))
    . = 0xC1058 - 0x10000; KEEP(*(.site.c1058))
    . = 0xC1092 - 0x10000; KEEP(*(.site.c1092))
    . = 0xC127D - 0x10000; KEEP(*(.site.c127d))
    . = 0xC13E4 - 0x10000; KEEP(*(.site.c13e4))
    . = 0xC1579 - 0x10000; KEEP(*(.site.c1579))
    . = 0xC1600 - 0x10000; KEEP(*(.site.c1600))
    /* The run-length and picture blits and the frame buffer's pitch (pictures.S). */
    . = 0xC42A4 - 0x10000; KEEP(*(.site.c42a4))
    . = 0xC448C - 0x10000; KEEP(*(.site.c448c))
    . = 0xC483E - 0x10000; KEEP(*(.site.c483e))
    /* The race world's sine table (scene.S). */
    . = 0xC48E0 - 0x10000; KEEP(*(.site.c48e0))
    /* Screen-width constants (patch_sites.S), also around the sites below. */
    . = 0xCA2B2 - 0x10000; KEEP(*(.site.ca2b2))
    /* A background-drawing call of grDrawTriangle (frames.S), the sky and ground quads' places
       (polygame.S). */
    . = 0xCB98E - 0x10000; KEEP(*(.site.cb98e))
    . = 0xCB9B3 - 0x10000; KEEP(*(.site.cb9b3))
    . = 0xCBA4D - 0x10000; KEEP(*(.site.cba4d))
    . = 0xCBAC0 - 0x10000; KEEP(*(.site.cbac0))
    /* The routines at the texturing sites (scene.S). */
    . = 0xCC000 - 0x10000; KEEP(*(.site.cc000))
    . = 0xCC400 - 0x10000; KEEP(*(.site.cc400))
    /* Where a triangle's Glide vertices are ready (polygame.S). */
    . = 0xCC6DF - 0x10000; KEEP(*(.site.cc6df))
    . = 0xCDDD2 - 0x10000; KEEP(*(.site.cddd2))
    /* FS and GS overrides of the second segment-site table (segments.S). */
    . = 0xCEE00 - 0x10000; KEEP(*(.site.cee00))
    /* Flat polygon depth routines (depth.S), the Glide import loader, stubs and name table. */
    . = 0xCEF40 - 0x10000; KEEP(*(.site.cef40))
    . = 0xCF474 - 0x10000; KEEP(*(.site.cf474))
    . = 0xCFC11 - 0x10000; KEEP(*(.site.cfc11))
    . = 0xD01C4 - 0x10000; KEEP(*(.site.d01c4))
    . = 0xD027D - 0x10000; KEEP(*(.site.d027d))
    . = 0xD02CC - 0x10000; KEEP(*(.site.d02cc))
    /* The flat polygons' set-up (polygame.S). */
    . = 0xD02D2 - 0x10000; KEEP(*(.site.d02d2))
    . = 0xD03D2 - 0x10000; KEEP(*(.site.d03d2))
    /* The HMI SOS library's digital-audio entry points (sound.S). */
    . = 0xD6C89 - 0x10000; KEEP(*(.site.d6c89))
    . = 0xD6CE5 - 0x10000; KEEP(*(.site.d6ce5))
    . = 0xD7005 - 0x10000; KEEP(*(.site.d7005))
    . = 0xD74B3 - 0x10000; KEEP(*(.site.d74b3))
    . = 0xD8267 - 0x10000; KEEP(*(.site.d8267))
    . = 0xD82A0 - 0x10000; KEEP(*(.site.d82a0))
    . = 0xD8328 - 0x10000; KEEP(*(.site.d8328))
    . = 0xD848A - 0x10000; KEEP(*(.site.d848a))
    . = 0xD8510 - 0x10000; KEEP(*(.site.d8510))
    . = 0xD8586 - 0x10000; KEEP(*(.site.d8586))
    . = 0xD860C - 0x10000; KEEP(*(.site.d860c))
    . = 0xD86F8 - 0x10000; KEEP(*(.site.d86f8))
    . = 0xD8826 - 0x10000; KEEP(*(.site.d8826))
    . = 0xD88CD - 0x10000; KEEP(*(.site.d88cd))
    . = 0xD8A4B - 0x10000; KEEP(*(.site.d8a4b))
    . = 0xD9CF9 - 0x10000; KEEP(*(.site.d9cf9))
    . = 0xD9E46 - 0x10000; KEEP(*(.site.d9e46))
    . = 0xD9ECE - 0x10000; KEEP(*(.site.d9ece))
    . = 0xDA145 - 0x10000; KEEP(*(.site.da145))
    . = 0xDA2BF - 0x10000; KEEP(*(.site.da2bf))
    . = 0xDA4FC - 0x10000; KEEP(*(.site.da4fc))
    . = 0xDA70D - 0x10000; KEEP(*(.site.da70d))
    . = 0xDA88D - 0x10000; KEEP(*(.site.da88d))
    /* The stretch routine, the sprite blit and its globals (pictures.S). */
    . = 0xDB470 - 0x10000; KEEP(*(.site.db470))
    . = 0xDB690 - 0x10000; KEEP(*(.site.db690))
    . = 0xDB868 - 0x10000; KEEP(*(.site.db868))
    . = 0xDF25B - 0x10000; KEEP(*(.site.df25b))
    . = 0xDFD8C - 0x10000; KEEP(*(.site.dfd8c))
    . = 0xEE92C - 0x10000; KEEP(*(.site.ee92c))
    . = 0xEEBB8 - 0x10000; KEEP(*(.site.eebb8))
    /* The code object ends above the Glide name table (0xEEBB8 + 4 x 130). */
    . = 0xEF000 - 0x10000;
  } :code
  .data 0xF0000 : { *(.data .data.*) } :data
  .fixed 0x100000 (NOLOAD) : { KEEP(*(.fixed)) } :data
  .bss : { *(.bss .bss.*) *(COMMON) __game_data_end = .; } :data
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.got*) *(.igot*) }
}
/* The C program's read-only data must not run into the first fixed routine, nor its code
   into the game's addresses above the gap. */
ASSERT(__game_rodata_end <= 0x202D8, "the game's read-only data reaches the first fixed routine at 0x202d8")
ASSERT(__game_code_end <= 0xAA000, "the game's C code runs past 0xaa000")
