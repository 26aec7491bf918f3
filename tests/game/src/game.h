/* The synthetic game: a freestanding 32-bit program that the runtime loads from an LE
   executable and runs natively. game_main runs the checks of every area in turn and returns
   the exit status the start-up hands to DOS: GAME_OK when every check passed, otherwise the
   number of the first check that failed. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Exit statuses. */
enum {
    GAME_OK = 42,
    GAME_STARTUP_NOT_REPLACED = 0xEE, /* the DOS/4GW set-up ran unreplaced (start.S) */
};

/* Check numbers, the exit status when that check fails. Each area owns a range. */
enum {
    /* startup.c: the registers at the entry point and the runtime's start-up replacement */
    CHECK_ENTRY_REGISTERS = 1,
    CHECK_EXTENDER_FLAGS,
    CHECK_FLAT_SELECTOR,
    CHECK_ENVIRONMENT_SELECTOR,
    CHECK_ENVIRONMENT_ENTRIES,
    CHECK_ENVIRONMENT_PROGRAM,
    CHECK_PSP_SELECTOR,
    CHECK_COMMAND_LINE,
    CHECK_RESUME_REGISTERS,
    /* stack.c: the game runs on the runtime's 1 MiB guest stack */
    CHECK_STACK_ALIGNMENT = 20,
    CHECK_STACK_OUTSIDE_IMAGE,
    CHECK_STACK_SIZE,
    CHECK_STACK_RESUME,
    CHECK_STACK_CURRENT,
    /* fixups.c: the image is fixed up for where it was loaded */
    CHECK_LOAD_DELTA = 30,
    CHECK_DATA_POINTERS,
    CHECK_CODE_POINTERS,
    CHECK_STRADDLING_POINTER,
    CHECK_JUMP_TABLE,
    /* glide.c: the Glide imports bound to the runtime's Glide and a few hundred frames drawn */
    CHECK_GLIDE_UNBOUND = 170, /* a stub reached the import loader (glide_imports.S) */
    CHECK_GLIDE_STACK,         /* a call left ESP other than before its arguments were pushed */
    CHECK_GLIDE_HARDWARE,
    CHECK_GLIDE_VERSION,
    CHECK_GLIDE_WINOPEN,
    CHECK_GLIDE_CONSTANTS,
    CHECK_GLIDE_STATE,
    CHECK_GLIDE_TEXMEM,
    CHECK_GLIDE_FOG_W,
    CHECK_GLIDE_FOG_TABLE,
    CHECK_GLIDE_TRISTATS,
    CHECK_GLIDE_LFB_LOCK,
    CHECK_GLIDE_LFB_READ,
    CHECK_GLIDE_UNKNOWN,
    CHECK_GLIDE_ALL_CALLED,
    CHECK_GLIDE_ARG_BYTES,
    /* depth.c: the depth-tag and sub-pixel hooks leave the game's registers and memory alone */
    CHECK_DEPTH_OBJECT_KINDS = 200,
    CHECK_DEPTH_MODEL_PART,
    CHECK_DEPTH_SUBPIXEL,
    CHECK_DEPTH_FLAT_INDEXED,
    CHECK_DEPTH_FLAT_SCREEN,
    CHECK_DEPTH_MEMORY,
};

/* start.S */
void _start(void);
void cstart_environment(void);
void cstart_resume(void);
extern volatile uint16_t cstart_flat_selector;
/* EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP */
enum { REG_EAX, REG_EBX, REG_ECX, REG_EDX, REG_ESI, REG_EDI, REG_EBP, REG_ESP };
extern uint32_t entry_registers[8];
extern uint32_t resume_registers[8];
__attribute__((noreturn)) void dos_exit(uint8_t status);

/* variables.S: the game's variables at fixed link addresses */
extern volatile uint16_t psp_selector;          /* 0x1239E4 */
extern volatile uint8_t extender_flags[2];      /* 0x123A06 */
extern volatile uint32_t environment_pointer;   /* 0x123A09 */
extern volatile uint16_t environment_selector;  /* 0x123A0D */
extern volatile uint32_t camera_pointers[3];    /* 0x1296BC */
extern char command_line_area[0x100];           /* 0x178710 */

/* game.ld */
extern char __game_image_start[];
extern char __game_data_end[];

/* glide.c: frames drawn by the Glide loop. */
#define GLIDE_FRAMES 240

/* The link addresses the checks compare with where things were loaded. */
#define LINK_CSTART_ENVIRONMENT 0xBF2C8u
#define LINK_CSTART_FLAT_SELECTOR 0xBF469u
#define LINK_PSP_SELECTOR 0x1239E4u
#define LINK_COMMAND_LINE_AREA 0x178710u

/* The flat data selector the runtime gives the game. */
#define FLAT_DATA_SELECTOR 0x2Bu

/* lib.c: the little of a C library the game needs (the compiler may call these itself) */
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int str_eq(const char *a, const char *b);

/* One function per area, each returning 0 or the number of its first failed check. */
int check_startup(void);
int check_stack(void);
int check_fixups(void);
int check_glide(void);
int check_depth(void);

int game_main(void);
