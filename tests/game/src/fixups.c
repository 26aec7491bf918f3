/* The image is fixed up for where the runtime loaded it: pointers between and within the code
   and data objects, a pointer that straddles a page boundary, a switch's jump table, and the
   same load offset for both objects. Tables have external linkage and indexes are volatile so
   that the compiler reads every pointer from memory. */
#include "game.h"

int fixup_counter = 5;
int fixup_zeroed;
const char fixup_message[] = "synthetic";

__attribute__((noinline)) int fixup_twice_plus_one(int x) { return 2 * x + 1; }
__attribute__((noinline)) int fixup_square(int x) { return x * x; }

/* In the code object (read-only data), pointing into the code object. */
int (*const fixup_code_table[])(int) = {fixup_twice_plus_one, fixup_square};

/* In the data object, pointing into both objects. */
void *fixup_data_table[] = {&fixup_counter, (void *)fixup_message, (void *)fixup_twice_plus_one,
                            &fixup_zeroed, (void *)fixup_code_table};

/* A pointer whose four bytes lie on two pages. */
struct straddle {
    char pad[4094];
    int *pointer;
} __attribute__((packed, aligned(4096)));
struct straddle fixup_straddle = {{0}, &fixup_counter};

/* A computed jump through a table of code addresses in the code object. */
__attribute__((noinline)) static int jump_table(int k) {
    static void *const targets[] = {&&t0, &&t1, &&t2, &&t3};
    int r = 0;
    goto *targets[k & 3];
t0: r += 11;
t1: r += 23;
t2: r += 37;
t3: r += 41;
    return r;
}

int check_fixups(void) {
    volatile uint32_t code1 = (uint32_t)cstart_environment;
    volatile uint32_t code2 = (uint32_t)&cstart_flat_selector;
    volatile uint32_t data1 = (uint32_t)&psp_selector;
    volatile uint32_t data2 = (uint32_t)command_line_area;
    uint32_t delta = code1 - LINK_CSTART_ENVIRONMENT;
    if (code2 - LINK_CSTART_FLAT_SELECTOR != delta || data1 - LINK_PSP_SELECTOR != delta ||
        data2 - LINK_COMMAND_LINE_AREA != delta || delta % 0x10000 != 0)
        return CHECK_LOAD_DELTA;

    volatile int zero = 0, one = 1;
    fixup_zeroed = 3;
    if (*(int *)fixup_data_table[0] != 5 || ((const char *)fixup_data_table[1])[0] != 's' ||
        ((int (*)(int))fixup_data_table[2])(4) != 9 || *(int *)fixup_data_table[3] != 3 ||
        ((int (*const *)(int))fixup_data_table[4])[one](3) != 9)
        return CHECK_DATA_POINTERS;
    if (fixup_code_table[zero](10) != 21 || fixup_code_table[one](7) != 49) return CHECK_CODE_POINTERS;
    if (fixup_straddle.pointer != &fixup_counter || *fixup_straddle.pointer != 5)
        return CHECK_STRADDLING_POINTER;

    int sum = 0;
    for (volatile int k = 0; k < 4; ++k) sum += jump_table(k);
    if (sum != 1 * 11 + 2 * 23 + 3 * 37 + 4 * 41) return CHECK_JUMP_TABLE;
    return 0;
}
