/* A segment access that the game runs first while an in-between frame draws its view again (run
   when the DOS environment has the entry BETWEENSEG). The world drawing routine (frames.c) calls
   between_segments with whether the view is drawn again within the frame, which only in-between
   frames do. In the game's own drawing the area makes a descriptor based at its words (once)
   and, once the read below is translated, reads through it and checks the word; drawing again,
   it reads its words through ES at an offset in the first 64 KiB, which faults natively: the
   runtime translates the read into a stub and patches a jump over it in the game's code, which
   the in-between frames' restore of the game's memory must leave in place. After the frame loop
   check_between finds the jump still there and every read of the game's own drawing right. */
#include "game.h"

uint32_t seg_push_pop_es(uint32_t selector); /* segments.S */
uint32_t between_es_read(uint32_t offset);   /* between.S, 0x7BA60; the read at 0x7BA64 */

static const uint32_t words[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
static uint32_t selector;
static uint32_t own_reads, wrong_reads;

static int wanted(void) { return environment_value("BETWEENSEG") != 0; }

static int translated(void) { return ((const volatile uint8_t *)between_es_read)[4] == 0xE9; }

static uint32_t read_through_es(void) {
    seg_push_pop_es(selector);
    const uint32_t word = between_es_read(8);
    seg_push_pop_es(FLAT_DATA_SELECTOR);
    return word;
}

void between_segments(uint32_t again) {
    if (!wanted()) return;
    if (again) {
        if (selector) (void)read_through_es();
        return;
    }
    if (!selector) {
        struct int_regs r = {0x0000, 0, 1, 0, 0, 0};
        if (int31_regs(&r)) return;
        const uint32_t base = (uint32_t)(uintptr_t)words;
        struct int_regs b = {0x0007, r.eax & 0xFFFF, base >> 16, base & 0xFFFF, 0, 0};
        if (int31_regs(&b)) return;
        selector = r.eax & 0xFFFF;
        return;
    }
    if (translated()) {
        ++own_reads;
        if (read_through_es() != words[2]) ++wrong_reads;
    }
}

int check_between(void) {
    if (!wanted()) return 0;
    if (!translated() || own_reads == 0) return CHECK_BETWEEN_SEGMENT;
    if (wrong_reads) return CHECK_BETWEEN_READ;
    return 0;
}
