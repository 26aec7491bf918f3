/* The game's main: every area's checks in turn. */
#include "game.h"

/* Each area check takes no arguments and returns 0 when it passes, or a nonzero failure code. */
typedef int (*check_fn)(void);

/* Areas run in table order, so an area runs only after every earlier one returned 0. */
static check_fn const areas[] = {check_startup, check_stack, check_fixups, check_interrupts, check_segments,
                                  check_dpmi,    check_cdrom, check_dos,    check_glide,      check_depth,
                                  check_probes,  check_scene, check_sound,
                                  check_frames,  check_pictures, check_rumble,
                                  check_native,      check_polygame, check_diagnostics, check_patches, check_dynamics,
                                  check_menus, check_widemenus, check_between, check_nearlist};

int game_main(void) {
    /* The sizeof ratio gives the table's entry count, 25 here. */
    for (size_t i = 0; i < sizeof areas / sizeof areas[0]; ++i) {
        int failed = areas[i]();
        /* The first failure code is passed straight out, and later areas are skipped. */
        if (failed) return failed;
    }
    return GAME_OK;
}
