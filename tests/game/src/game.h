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
    /* dpmi.c: descriptors, DOS memory, linear memory and vectors through INT 31h */
    CHECK_DPMI_VERSION = 130,
    CHECK_DPMI_ALLOC_DESCRIPTORS,
    CHECK_DPMI_SET_BASE,
    CHECK_DPMI_SET_LIMIT,
    CHECK_DPMI_DESCRIPTOR_BYTES,
    CHECK_DPMI_FREE_DESCRIPTOR,
    CHECK_DPMI_DOS_ALLOC,
    CHECK_DPMI_DOS_MEMORY,
    CHECK_DPMI_DOS_FREE_REFUSED,
    CHECK_DPMI_DOS_FREE,
    CHECK_DPMI_LINEAR_ALLOC,
    CHECK_DPMI_LINEAR_RESIZE,
    CHECK_DPMI_LINEAR_FREE,
    CHECK_DPMI_VECTORS,
    CHECK_DPMI_MEMORY_INFO,
    CHECK_DPMI_INTERRUPT_FLAG,
    CHECK_DPMI_UNSUPPORTED,
    /* cdrom.c: the CD through MSCDEX (INT 2Fh, and DPMI 0300h with 1501h and 1510h) */
    CHECK_CD_INSTALLATION = 150,
    CHECK_CD_NO_DISC,
    CHECK_CD_DOS_BLOCK,
    CHECK_CD_DRIVE_LIST,
    CHECK_CD_DEVICE_STATUS,
    CHECK_CD_VOLUME_SIZE,
    CHECK_CD_VOLUME_DESCRIPTOR,
    CHECK_CD_FIND_FILE,
    CHECK_CD_READ_HSG,
    CHECK_CD_READ_RED_BOOK,
    CHECK_CD_READ_OVERRUN,
    CHECK_CD_PLAY_DATA_TRACK,
    CHECK_CD_TRACK_INFO,
    /* probes.c: the end-of-frame probes and the observed routine */
    CHECK_PROBE_POINTER = 210,
    CHECK_PROBE_OBSERVED,
    /* segments.c: virtual segment registers, segment sites, low memory */
    CHECK_SEG_DPMI = 70,
    CHECK_SEG_LOAD_READ,
    CHECK_SEG_FS_READ,
    CHECK_SEG_GS_WRITE,
    CHECK_SEG_FS_STORE12,
    CHECK_SEG_FS_READ_CALL,
    CHECK_SEG_STORE_8_9,
    CHECK_SEG_PUSH_POP,
    CHECK_SEG_ES_READ,
    CHECK_SEG_LES,
    CHECK_SEG_DS_BASE,
    CHECK_SEG_LOW_ABSOLUTE,
    CHECK_SEG_LOW_STRING,
    CHECK_SEG_NULL_SELECTOR,
    /* interrupts.c: the keyboard interrupt, the HMI timer service and the timer wait loop */
    CHECK_TIMER_INIT = 50,
    CHECK_TIMER_HANDLES,
    CHECK_TIMER_LIMIT,
    CHECK_TIMER_UNINIT,
    CHECK_TIMER_RATES,
    CHECK_TIMER_REMOVE,
    CHECK_TIMER_100HZ,
    CHECK_TIMER_50HZ,
    CHECK_TIMER_25HZ,
    CHECK_TIMER_HELD,
    CHECK_KEYBOARD_STATUS,
    CHECK_SCRIPTED_KEYS,
    CHECK_TAP_KEYS,
    /* dos.c: the game's files through DOS */
    CHECK_DOS_VERSION = 90,
    CHECK_DOS_CURRENT_DIR,
    CHECK_DOS_OPEN_DATA,
    CHECK_DOS_READ_DATA,
    CHECK_DOS_READ_END,
    CHECK_DOS_SEEK,
    CHECK_DOS_READ_ONLY,
    CHECK_DOS_CLOSE,
    CHECK_DOS_MKDIR,
    CHECK_DOS_CREATE,
    CHECK_DOS_WRITE,
    CHECK_DOS_CONFIG,
    CHECK_DOS_TRUNCATE,
    CHECK_DOS_RENAME,
    CHECK_DOS_DELETE,
    CHECK_DOS_FIND_FILES,
    CHECK_DOS_FIND_FOLDERS,
    CHECK_DOS_FIND_NONE,
    CHECK_DOS_MEMORY,
    CHECK_DOS_DATE,
    CHECK_DOS_TIME,
    CHECK_DOS_CONSOLE,
    CHECK_DOS_FAULT_SURVIVED,
    /* patches.c: the game patches on the game's code and progress, the autopilot */
    CHECK_PATCHES_SITES = 112,
    CHECK_PATCHES_FAR_PLANE,
    CHECK_PATCHES_UNLOCK_HELD,
    CHECK_PATCHES_UNLOCK_SAVE,
    CHECK_PATCHES_UNLOCK_PROFILE,
    CHECK_PATCHES_UNLOCK_OFF,
    CHECK_PATCHES_AUTOPILOT,
    CHECK_PATCHES_WIDESCREEN,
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
    /* frames.c: the frame loop reaches the frame hooks; the ticks each frame waited */
    CHECK_FRAMES_TICKS = 220,
    CHECK_FRAMES_SETUP,
    CHECK_FRAMES_MEMORY,
    /* pictures.c: the frame buffer for the 2D pictures */
    CHECK_PICTURES_LOCK = 230,
    /* depth.c: the depth-tag and sub-pixel hooks leave the game's registers and memory alone */
    CHECK_DEPTH_OBJECT_KINDS = 200,
    CHECK_DEPTH_MODEL_PART,
    CHECK_DEPTH_SUBPIXEL,
    CHECK_DEPTH_FLAT_INDEXED,
    CHECK_DEPTH_FLAT_SCREEN,
    CHECK_DEPTH_MEMORY,
    /* sound.c: the HMI SOS digital-audio library's routines, served by the runtime */
    CHECK_SOUND_SETUP = 210,
    CHECK_SOUND_DRIVER,
    CHECK_SOUND_MASTER_VOLUME,
    CHECK_SOUND_STARTS,
    CHECK_SOUND_NO_FREE_SLOT,
    CHECK_SOUND_STOP_FREES,
    CHECK_SOUND_FIELDS,
    CHECK_SOUND_BAD_HANDLE,
    CHECK_SOUND_ONE_SHOT,
    /* rumble.c: the rumble telemetry reads the game's car records and leaves them alone */
    CHECK_RUMBLE_UNTOUCHED = 220,
    /* diagnostics.c: the loading routines and the per-part transform run under their observers */
    CHECK_DIAGNOSTICS_LOADS = 62,
    CHECK_DIAGNOSTICS_PART_TRANSFORM,
    /* patches.c: the race conditions' set-up, live switching and a failed preparation */
    CHECK_PATCHES_SETUP = 250,
    CHECK_PATCHES_PREPARED,
    CHECK_PATCHES_NIGHT,
    CHECK_PATCHES_DAY,
    CHECK_PATCHES_RESTORED,
    /* native.c: the views the native renderer draws in place of the game */
    CHECK_NATIVE_EDI = 240, /* a view came back with EDI other than drawn natively or by the game */
    CHECK_NATIVE_LIST,      /* the hook left a cell list that is not sorted or lacks the game's cell */
    /* dynamics.c: the moving objects of a race drawn natively */
    CHECK_DYNAMICS_INSTANCES = 160, /* the game's scene-instance routine did not run in a view it drew */
    /* polygame.c: the engine's per-part transform drawn with the data the game computed */
    CHECK_POLYGAME_TRANSFORM = 64, /* the routine at 0x78E58 did not run */
    CHECK_POLYGAME_DATA,           /* the view vertices came back changed */
    CHECK_POLYGAME_PLACES,         /* a polygon, triangle, sky or ground place changed a register */
    /* menus.c: the menus' 3D scenes drawn natively */
    CHECK_MENUS_ROUTINES = 164, /* a hooked menu routine did not run on after its hook */
    /* widemenus.c: the main view's width in menu and race frames */
    CHECK_WIDEMENUS_MENU = 166, /* a menu frame's view did not get the extension asked for menus */
    CHECK_WIDEMENUS_RACE,       /* a race frame's view did not get the extension asked for races */
    /* between.c: a segment access translated while an in-between frame draws */
    CHECK_BETWEEN_SEGMENT = 190, /* the jump over the translated read did not stay, or was never used */
    CHECK_BETWEEN_READ,          /* a read through the translated read gave another word */
    /* nearlist.c: the main draw list built for the near-geometry check */
    CHECK_NEARLIST_PLACE = 195, /* the place where a draw list is built changed a register */
};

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
