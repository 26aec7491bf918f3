/* Segments: the game loads its own selectors into segment registers and reaches memory through
   FS, GS, ES and DS with a base, and touches the BIOS data area in the first 64 KiB. The
   runtime keeps the segment registers virtually: the instructions at segment sites
   (segments.S) are emulated or translated into stubs, and the accesses that fault are carried
   out with the virtual bases. Every check runs twice, so that translated sites also run from
   their stubs. */
#include "game.h"

/* segments.S */
void seg_load_fs(uint32_t selector);
void seg_load_gs(uint32_t selector);
uint32_t seg_read_fs(void);
uint32_t seg_read_gs(void);
uint32_t seg_push_pop_es(uint32_t selector);
uint32_t seg_ds_read(uint32_t selector, uint32_t offset);
uint32_t seg_fs_read(uint32_t offset);
void seg_gs_write(uint32_t offset, uint32_t value);
void seg_fs_store12(uint32_t offset, uint32_t index);
uint32_t seg_fs_read_call(uint32_t offset);
void seg_fs_store8(uint32_t offset);
void seg_gs_store9(uint32_t offset, uint32_t index);
uint32_t seg_es_read(uint32_t offset);
uint32_t seg_les(const void *far_pointer);
uint32_t low_read_410(void);
void low_write_4f0(uint32_t value);
uint32_t low_read_4f0(void);
void low_movsb(void *dst, uint32_t linear_source, uint32_t n);

/* The areas the game's two selectors are based at. */
static uint32_t fs_area[32];
static uint32_t gs_area[32];

/* The selector of the initial descriptor table based at the BIOS data area (0x400). */
#define BIOS_DATA_SELECTOR 0x43u
/* The BIOS data area's first bytes from 0x410: equipment list 0026h, base memory 0280h. */
static const uint8_t bios_410[8] = {0x26, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00};

/* INT 31h with AX, BX, CX, DX; returns the carry flag. */
static int dpmi(uint32_t *eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
    uint8_t carry;
    __asm__ volatile("int $0x31; setc %1"
                     : "+a"(*eax), "=qm"(carry), "+b"(ebx), "+c"(ecx), "+d"(edx)
                     :
                     : "memory", "cc");
    return carry;
}

static uint32_t dword_at(const void *p, uint32_t offset) {
    return *(const volatile uint32_t *)((const uint8_t *)p + offset);
}

static int check_once(uint32_t fs_selector, uint32_t gs_selector) {
    for (uint32_t i = 0; i < 32; ++i) {
        fs_area[i] = 0x1000u + i;
        gs_area[i] = 0x2000u + i;
    }

    /* Loads and reads of FS and GS; FS-override reads, a GS-override write. */
    seg_load_fs(fs_selector);
    seg_load_gs(gs_selector);
    if (seg_read_fs() != fs_selector || seg_read_gs() != gs_selector) return CHECK_SEG_LOAD_READ;
    if (seg_fs_read(8) != fs_area[2] || seg_fs_read(0x7C) != fs_area[31]) return CHECK_SEG_FS_READ;
    seg_gs_write(12, 0xCAFEBABEu);
    if (gs_area[3] != 0xCAFEBABEu || gs_area[2] != 0x2002u || gs_area[4] != 0x2004u) return CHECK_SEG_GS_WRITE;
    seg_fs_store12(0x20, 1); /* fs:[0x20 + 4 + 0x10] */
    if (fs_area[13] != 0xDEADBEEFu || fs_area[12] != 0x100Cu) return CHECK_SEG_FS_STORE12;
    if (seg_fs_read_call(4) != fs_area[1] + 1) return CHECK_SEG_FS_READ_CALL;
    seg_fs_store8(0x40); /* fs:[0x44] */
    seg_gs_store9(0x40, 2); /* gs:[0x40 + 8 + 8] */
    if (fs_area[17] != 0x11223344u || gs_area[20] != 0x12345678u) return CHECK_SEG_STORE_8_9;

    /* ES through the stack, then an ES access that faults; ES from a far pointer. */
    if (seg_push_pop_es(fs_selector) != fs_selector) return CHECK_SEG_PUSH_POP;
    if (seg_es_read(8) != fs_area[2]) return CHECK_SEG_ES_READ;
    const struct {
        uint32_t offset;
        uint16_t selector;
    } __attribute__((packed)) far_pointer = {0x1234, (uint16_t)gs_selector};
    if (seg_les(&far_pointer) != 0x1234 || seg_es_read(12) != gs_area[3]) return CHECK_SEG_LES;
    if (seg_push_pop_es(FLAT_DATA_SELECTOR) != FLAT_DATA_SELECTOR) return CHECK_SEG_PUSH_POP;

    /* DS with a base: the BIOS data area through selector 43h. */
    if (seg_ds_read(BIOS_DATA_SELECTOR, 0x10) != dword_at(bios_410, 0)) return CHECK_SEG_DS_BASE;

    /* The first 64 KiB: absolute accesses and a string copy through the BIOS data area. */
    if (low_read_410() != dword_at(bios_410, 0)) return CHECK_SEG_LOW_ABSOLUTE;
    low_write_4f0(0x5A5A1234u ^ fs_selector);
    if (low_read_4f0() != (0x5A5A1234u ^ fs_selector)) return CHECK_SEG_LOW_ABSOLUTE;
    uint8_t copy[8] = {0};
    low_movsb(copy, 0x410, sizeof copy);
    if (memcmp(copy, bios_410, sizeof copy) != 0) return CHECK_SEG_LOW_STRING;

    /* A null selector empties FS. */
    seg_load_fs(0);
    if (seg_read_fs() != 0) return CHECK_SEG_NULL_SELECTOR;
    return 0;
}

int check_segments(void) {
    /* Two descriptors from DPMI, based at the two areas. */
    uint32_t eax = 0x0000;
    if (dpmi(&eax, 0, 2, 0)) return CHECK_SEG_DPMI;
    const uint32_t fs_selector = eax & 0xFFFF, gs_selector = fs_selector + 8;
    const uint32_t fs_base = (uint32_t)fs_area, gs_base = (uint32_t)gs_area;
    eax = 0x0007;
    if (dpmi(&eax, fs_selector, fs_base >> 16, fs_base & 0xFFFF)) return CHECK_SEG_DPMI;
    eax = 0x0007;
    if (dpmi(&eax, gs_selector, gs_base >> 16, gs_base & 0xFFFF)) return CHECK_SEG_DPMI;

    for (int pass = 0; pass < 2; ++pass) {
        int failed = check_once(fs_selector, gs_selector);
        if (failed) return failed;
    }
    return 0;
}
