/* DPMI as the game uses it: descriptors it allocates and shapes, DOS memory blocks, linear
   memory blocks, interrupt vectors and the small queries. Each call goes through INT 31h. */
#include "game.h"

static int dpmi(struct int_regs *r) { return int31_regs(r); }

static struct int_regs regs(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
    struct int_regs r = {eax, ebx, ecx, edx, 0, 0};
    return r;
}

#define LOW16(x) ((x) & 0xFFFFu)
#define PAIR(high, low) ((LOW16(high) << 16) | LOW16(low))

static uint8_t descriptor[8];
static const uint8_t high_data[8] = {0xFF, 0xFF, 0x00, 0x00, 0x10, 0x92, 0xCF, 0x00};
static uint32_t memory_info[12];

/* The selector's base through 0006h, or 0xFFFFFFFF when it is refused. */
static uint32_t base_of(uint16_t selector) {
    struct int_regs r = regs(0x0006, selector, 0, 0);
    if (dpmi(&r)) return 0xFFFFFFFFu;
    return PAIR(r.ecx, r.edx);
}

static int check_descriptors(void) {
    struct int_regs r = regs(0x0400, 0, 0, 0);
    if (dpmi(&r) || LOW16(r.eax) != 0x005A || LOW16(r.ebx) != 0x0005) return CHECK_DPMI_VERSION;

    r = regs(0x0000, 0, 2, 0);
    if (dpmi(&r)) return CHECK_DPMI_ALLOC_DESCRIPTORS;
    const uint16_t first = (uint16_t)r.eax;
    r = regs(0x0003, 0, 0, 0);
    if (dpmi(&r) || LOW16(r.eax) != 8) return CHECK_DPMI_ALLOC_DESCRIPTORS;
    const uint16_t second = (uint16_t)(first + 8);
    if (first < 0x1007 || base_of(first) != 0 || base_of(second) != 0) return CHECK_DPMI_ALLOC_DESCRIPTORS;

    r = regs(0x0007, first, 0x1234, 0x5678);
    if (dpmi(&r) || base_of(first) != 0x12345678u) return CHECK_DPMI_SET_BASE;
    /* The flat data selector keeps its base. */
    r = regs(0x0007, FLAT_DATA_SELECTOR, 0, 0x1000);
    if (!dpmi(&r) || LOW16(r.eax) != 0x8022) return CHECK_DPMI_SET_BASE;

    /* A byte-granular limit of FFFFFh, read back as descriptor bytes. */
    r = regs(0x0008, second, 0x000F, 0xFFFF);
    if (dpmi(&r)) return CHECK_DPMI_SET_LIMIT;
    r = regs(0x000B, second, 0, 0);
    r.edi = (uint32_t)descriptor;
    if (dpmi(&r) || descriptor[0] != 0xFF || descriptor[1] != 0xFF || (descriptor[6] & 0x8F) != 0x0F)
        return CHECK_DPMI_SET_LIMIT;

    /* 000Ch then 000Bh gives the same eight bytes back. */
    memcpy(descriptor, high_data, 8);
    r = regs(0x000C, first, 0, 0);
    r.edi = (uint32_t)descriptor;
    if (dpmi(&r)) return CHECK_DPMI_DESCRIPTOR_BYTES;
    memset(descriptor, 0, 8);
    r = regs(0x000B, first, 0, 0);
    r.edi = (uint32_t)descriptor;
    if (dpmi(&r) || memcmp(descriptor, high_data, 8) != 0 || base_of(first) != 0x100000u)
        return CHECK_DPMI_DESCRIPTOR_BYTES;

    r = regs(0x0001, second, 0, 0);
    if (dpmi(&r)) return CHECK_DPMI_FREE_DESCRIPTOR;
    r = regs(0x0001, second, 0, 0);
    if (!dpmi(&r) || LOW16(r.eax) != 0x8022) return CHECK_DPMI_FREE_DESCRIPTOR;
    r = regs(0x0001, FLAT_DATA_SELECTOR, 0, 0);
    if (!dpmi(&r) || LOW16(r.eax) != 0x8022) return CHECK_DPMI_FREE_DESCRIPTOR;
    r = regs(0x0001, first, 0, 0);
    if (dpmi(&r) || base_of(first) != 0xFFFFFFFFu) return CHECK_DPMI_FREE_DESCRIPTOR;
    return 0;
}

static int check_dos_memory(void) {
    static uint8_t pattern[64], back[64];
    struct int_regs r = regs(0x0100, 0x40, 0, 0);
    if (dpmi(&r)) return CHECK_DPMI_DOS_ALLOC;
    const uint16_t segment = (uint16_t)r.eax, selector = (uint16_t)r.edx;
    if (base_of(selector) != (uint32_t)segment * 16) return CHECK_DPMI_DOS_ALLOC;

    /* The block is zero-filled and keeps what is written, at its real-mode linear address. */
    uint8_t *block = (uint8_t *)((uint32_t)segment * 16);
    copy_bytes(back, block + 0x3C0, sizeof back);
    for (size_t i = 0; i < sizeof back; ++i)
        if (back[i] != 0) return CHECK_DPMI_DOS_MEMORY;
    for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = (uint8_t)(i * 7 + 1);
    copy_bytes(block + 0x3C0, pattern, sizeof pattern);
    copy_bytes(back, block + 0x3C0, sizeof back);
    if (memcmp(back, pattern, sizeof back) != 0) return CHECK_DPMI_DOS_MEMORY;

    /* Selectors that 0100h did not hand out free nothing. */
    static const uint16_t others[] = {FLAT_DATA_SELECTOR, 0x43, 0x23};
    for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
        r = regs(0x0101, 0, 0, others[i]);
        if (!dpmi(&r) || LOW16(r.eax) != 9) return CHECK_DPMI_DOS_FREE_REFUSED;
    }
    r = regs(0x0101, 0, 0, psp_selector);
    if (!dpmi(&r) || LOW16(r.eax) != 9) return CHECK_DPMI_DOS_FREE_REFUSED;

    r = regs(0x0101, 0, 0, selector);
    if (dpmi(&r) || base_of(selector) != 0xFFFFFFFFu) return CHECK_DPMI_DOS_FREE;
    r = regs(0x0101, 0, 0, selector);
    if (!dpmi(&r) || LOW16(r.eax) != 9) return CHECK_DPMI_DOS_FREE;
    return 0;
}

static int check_linear_memory(void) {
    struct int_regs r = regs(0x0501, 0x0001, 0x0000, 0); /* 64 KiB */
    if (dpmi(&r)) return CHECK_DPMI_LINEAR_ALLOC;
    uint32_t *block = (uint32_t *)PAIR(r.ebx, r.ecx);
    const uint32_t handle = PAIR(r.esi, r.edi);
    if (block == 0 || handle == 0) return CHECK_DPMI_LINEAR_ALLOC;
    for (uint32_t i = 0; i < 0x4000; ++i) block[i] = i * 2654435761u;

    r = regs(0x0503, 0x0002, 0x0000, 0); /* 128 KiB */
    r.esi = handle >> 16;
    r.edi = handle & 0xFFFF;
    if (dpmi(&r)) return CHECK_DPMI_LINEAR_RESIZE;
    uint32_t *moved = (uint32_t *)PAIR(r.ebx, r.ecx);
    for (uint32_t i = 0; i < 0x4000; ++i)
        if (moved[i] != i * 2654435761u) return CHECK_DPMI_LINEAR_RESIZE;
    moved[0x7FFF] = 1; /* the new end is there */

    r = regs(0x0502, 0, 0, 0);
    r.esi = handle >> 16;
    r.edi = handle & 0xFFFF;
    if (dpmi(&r)) return CHECK_DPMI_LINEAR_FREE;
    r = regs(0x0502, 0, 0, 0);
    r.esi = handle >> 16;
    r.edi = handle & 0xFFFF;
    if (!dpmi(&r) || LOW16(r.eax) != 0x8023) return CHECK_DPMI_LINEAR_FREE;
    return 0;
}

static void vector_target(void) {}

static int check_vectors_and_queries(void) {
    /* A protected-mode vector set through 0205h reads back with the flat code selector. */
    struct int_regs r = regs(0x0205, 0x61, 0x1234, 0);
    r.edx = (uint32_t)vector_target;
    if (dpmi(&r)) return CHECK_DPMI_VECTORS;
    r = regs(0x0204, 0x61, 0, 0);
    if (dpmi(&r) || LOW16(r.ecx) != 0x23 || r.edx != (uint32_t)vector_target) return CHECK_DPMI_VECTORS;
    r = regs(0x0201, 0x61, 0xF000, 0x1234);
    if (dpmi(&r)) return CHECK_DPMI_VECTORS;
    r = regs(0x0200, 0x61, 0, 0);
    if (dpmi(&r) || LOW16(r.ecx) != 0xF000 || LOW16(r.edx) != 0x1234) return CHECK_DPMI_VECTORS;

    r = regs(0x0500, 0, 0, 0);
    r.edi = (uint32_t)memory_info;
    if (dpmi(&r) || memory_info[0] != 0x10000000u || memory_info[11] != 0xFFFFFFFFu) return CHECK_DPMI_MEMORY_INFO;

    r = regs(0x0902, 0, 0, 0);
    if (dpmi(&r) || (r.eax & 0xFF) != 1) return CHECK_DPMI_INTERRUPT_FLAG;
    r = regs(0x0900, 0, 0, 0);
    if (dpmi(&r) || (r.eax & 0xFF) != 1) return CHECK_DPMI_INTERRUPT_FLAG;
    r = regs(0x0901, 0, 0, 0);
    if (dpmi(&r) || (r.eax & 0xFF) != 0) return CHECK_DPMI_INTERRUPT_FLAG;

    r = regs(0x0A00, 0, 0, 0);
    if (!dpmi(&r) || LOW16(r.eax) != 0x8001) return CHECK_DPMI_UNSUPPORTED;
    return 0;
}

/* True when the DOS environment's entry QVTEST asks for this. */
static int test_asks(const char *what) {
    const char *value = environment_value("QVTEST");
    return value && str_eq(value, what);
}

/* Buffers outside the game's memory, handed over only when a test asks for them: each ends the
   run with the fatal report. */
static void hand_over_bad_buffers(void) {
    static uint8_t call[0x32];
    if (test_asks("BAD_DPMI_BUFFER")) {
        struct int_regs r = regs(0x000B, FLAT_DATA_SELECTOR, 0, 0);
        r.edi = 0xF000; /* no DOS block there */
        dpmi(&r);
    }
    if (test_asks("BAD_MSCDEX_HEADER")) {
        /* INT 2Fh AX=1510h with the request header at 9000:0000, outside every DOS block. */
        const uint32_t ax = 0x1510;
        const uint16_t es = 0x9000;
        memcpy(call + 0x1C, &ax, 4);
        memcpy(call + 0x22, &es, 2);
        struct int_regs r = regs(0x0300, 0x2F, 0, 0);
        r.edi = (uint32_t)call;
        dpmi(&r);
    }
}

int check_dpmi(void) {
    hand_over_bad_buffers();
    int failed = check_descriptors();
    if (!failed) failed = check_dos_memory();
    if (!failed) failed = check_linear_memory();
    if (!failed) failed = check_vectors_and_queries();
    return failed;
}
