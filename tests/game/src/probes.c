/* The end-of-frame probes and the observer hooks: the Glide frames change a block of the
   game's memory before each swap (glide.c), which the memory peeks read through a pointer at a
   fixed address, and the game calls an observed routine, which the tests hook; unhooked it is
   a plain function and the game checks its results. */
#include "game.h"

#define OBSERVED_CALLS 6u

uint32_t probe_block[16];

void probe_frame(uint32_t frame) {
    for (uint32_t i = 0; i < 16; ++i) probe_block[i] = frame * 0x01000000u + i;
}

int check_probes(void) {
    if (probe_pointer != probe_block) return CHECK_PROBE_POINTER;
    for (uint32_t i = 1; i <= OBSERVED_CALLS; ++i) {
        if (probe_observed(i, 0x100u * i) != 0x101u * i) return CHECK_PROBE_OBSERVED;
    }
    return 0;
}
