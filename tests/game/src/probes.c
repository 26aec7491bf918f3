/* The end-of-frame probes and the observer hooks: the game "swaps buffers" at a few frames,
   changing a block of its memory before each, and calls an observed routine. The tests hook
   both routines; unhooked they are plain functions and the game checks their results. */
#include "game.h"

/* The frames the game swaps at (the peek tests look at frame 120). */
#define FIRST_FRAME 118u
#define LAST_FRAME 122u
#define OBSERVED_CALLS 6u

uint32_t probe_block[16];

int check_probes(void) {
    if (probe_pointer != probe_block) return CHECK_PROBE_POINTER;
    for (uint32_t frame = FIRST_FRAME; frame <= LAST_FRAME; ++frame) {
        for (uint32_t i = 0; i < 16; ++i) probe_block[i] = frame * 0x01000000u + i;
        if (probe_buffer_swap(frame) != frame) return CHECK_PROBE_SWAP;
    }
    for (uint32_t i = 1; i <= OBSERVED_CALLS; ++i) {
        if (probe_observed(i, 0x100u * i) != 0x101u * i) return CHECK_PROBE_OBSERVED;
    }
    return 0;
}
