/* The game runs on the runtime's guest stack: outside the image, entered 0x40 bytes below its
   16-byte aligned top, with the whole MiB below that top writable. Where less is mapped the
   probe faults, and the runtime ends the run with its fatal report. */
#include "game.h"

#define GUEST_STACK_SIZE 0x100000u
#define ENTRY_RESERVE 0x40u
/* elf2le's stack of the LE file, above the data (the runtime does not use it) */
#define LE_STACK_ROOM 0x20000u

int check_stack(void) {
    uint32_t esp = entry_registers[REG_ESP];
    if (esp % 16 != 0) return CHECK_STACK_ALIGNMENT;

    uint32_t image_start = (uint32_t)__game_image_start;
    uint32_t image_end = (uint32_t)__game_data_end + LE_STACK_ROOM;
    if (esp >= image_start && esp < image_end) return CHECK_STACK_OUTSIDE_IMAGE;

    uint32_t top = esp + ENTRY_RESERVE;
    volatile uint32_t *lowest = (volatile uint32_t *)(top - GUEST_STACK_SIZE);
    volatile uint32_t *highest = (volatile uint32_t *)(top - 4);
    uint32_t saved_low = *lowest, saved_high = *highest;
    *lowest = 0x5A17C0DEu;
    *highest = 0xC0DE5A17u;
    int ok = *lowest == 0x5A17C0DEu && *highest == 0xC0DE5A17u;
    *lowest = saved_low;
    *highest = saved_high;
    if (!ok) return CHECK_STACK_SIZE;

    if (resume_registers[REG_ESP] != esp) return CHECK_STACK_RESUME;
    uint32_t now;
    __asm__ volatile("movl %%esp, %0" : "=r"(now));
    if (now <= top - GUEST_STACK_SIZE || now >= esp) return CHECK_STACK_CURRENT;
    return 0;
}
