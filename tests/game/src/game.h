/* The synthetic game: a freestanding 32-bit program that the runtime loads from an LE
   executable and runs natively. game_main runs the checks of every area in turn and returns
   the exit status the start-up hands to DOS: GAME_OK when every check passed, otherwise the
   number of the first check that failed. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The exit statuses: GAME_OK, GAME_STARTUP_NOT_REPLACED and the check numbers, each the exit
   status when that check fails (checks.h: one table, each area one range of numbers). */
#include "checks.h"

/* scene.c: the race world is complete once record 1 was downloaded to this TMU address. */
#define SCENE_READY_TMU 0x3F0000u

/* rumble.c: the frames of the player's car, numbered from 1 in game_rumble_frame (0 outside
   the area) when grBufferSwap ends them. */
#define CAR_SIZE 3272u
#define RUMBLE_FRAME_LINK 0x17FF00u
enum {
    RUMBLE_NO_STEP = 1, /* step time 0 */
    RUMBLE_STANDING,    /* standing still on four wheels */
    RUMBLE_LANDING,     /* landing from a fall of two g-seconds */
    RUMBLE_WALL,        /* hitting a wall from 3000 units per second */
    RUMBLE_ROAD,        /* on road kind 3, touching another car, one wheel up, one sliding */
    RUMBLE_LONG_STEP,   /* step time 0.5 s */
    RUMBLE_NO_PLAYER,   /* player flag negative */
    RUMBLE_BAD_INDEX,   /* car index 9 */
    RUMBLE_FRAMES = RUMBLE_BAD_INDEX
};

/* native.c: its race frames, the one after which a menu frame comes, and the red values of the
   sky's and the world's marker triangles (+ the slot). */
#define NATIVE_RACE_FRAMES 12
#define NATIVE_MENU_AFTER 4
#define NATIVE_SKY_MARKER 2420
#define NATIVE_WORLD_MARKER 2410

/* dynamics.c: its race frames, the first car's and the second car's step per frame, and the red
   value of the marker triangle of the game's scene-instance routine. */
#define DYNAMICS_RACE_FRAMES 6
#define DYNAMICS_CAR_STEP 100
#define DYNAMICS_MARKER 2430
#define DYNAMICS_CAMERA_X 710

/* menus.c: its menu frames, the camera's turn and step per frame, and the red value of the
   marker triangles drawn before and after the objects' view. */
#define MENUS_FRAMES 4
#define MENUS_TURN 8
#define MENUS_STEP 10
#define MENUS_MARKER 2440

/* The keys the harness schedules for deterministic runs (tick, scan code), in order; the same
   list is in harness.hpp. */
#define SCRIPTED_KEY_COUNT 5
#define SCRIPTED_KEY_TICKS {5, 12, 20, 20, 33}
#define SCRIPTED_KEY_CODES {0x1E, 0x9E, 0xE0, 0x48, 0xC8}

/* The HMI timer routines' error answer. */
#define SOS_TIMER_ERROR 10u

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

/* interrupts.S: the timer wait loop and its variables, the HMI timer entry points, a library
   routine that registers a driver event, the keyboard interrupt handler */
void wait_for_timer(void);
#define TICKS_PER_FRAME (((const volatile uint8_t *)wait_for_timer)[8]) /* 0x504E4 */
extern volatile uint32_t tick_variable;        /* 0x50512 */
void sosTIMERInitSystem(void);
void sosTIMERUnInitSystem(void);
void sosTIMERRegisterEvent(void);
void sosTIMERAlterEventRate(void);
void sosTIMERRemoveEvent(void);
void sosTIMERGetEventRate(void);
uint32_t sos_driver_register(uint32_t rate, void (*handler)(void), uint32_t *handle);
void keyboard_isr(void);
void keyboard_interrupt(void);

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

/* The value of the DOS environment's entry NAME=value, or 0 when the environment has no such
   entry. */
static inline const char *environment_value(const char *name) {
    const size_t n = strlen(name);
    for (const char *e = (const char *)environment_pointer; *e; e += strlen(e) + 1)
        if (memcmp(e, name, n) == 0 && e[n] == '=') return e + n + 1;
    return 0;
}

/* dpmi.S: software interrupts with a register block (the result is CF), and one REP MOVSB
   for copies to and from DOS memory. */
struct int_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi;
};
int int31_regs(struct int_regs *r);
int int2f_regs(struct int_regs *r);
void copy_bytes(void *dst, const void *src, uint32_t n);
/* probes.S, probes.c */
/* Fills the block the memory peeks read with frame * 0x01000000 + i (frames up to 255). */
void probe_frame(uint32_t frame);
uint32_t probe_observed(uint32_t a, uint32_t b);
extern uint32_t *const probe_pointer;
extern uint32_t probe_block[16];
#define LINK_PROBE_OBSERVED 0x6B440u
#define LINK_PROBE_POINTER 0x6B480u

/* One function per area, each returning 0 or the number of its first failed check. */
int check_startup(void);
int check_stack(void);
int check_fixups(void);
int check_dpmi(void);
int check_cdrom(void);
int check_probes(void);
int check_segments(void);
int check_interrupts(void);
int check_dos(void);
int check_glide(void);
int check_depth(void);
int check_scene(void);
int check_sound(void);
int check_frames(void);
int check_pictures(void);
int check_rumble(void);
int check_diagnostics(void);
int check_patches(void);
int check_native(void);
int check_dynamics(void);
int check_polygame(void);
int check_menus(void);
int check_widemenus(void);
int check_between(void);
int check_nearlist(void);

int game_main(void);
