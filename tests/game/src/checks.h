/* The synthetic game's exit statuses, one row each: X(name, number). game_main returns GAME_OK
   when every check passed, otherwise the number of the first check that failed; the runtime
   hands that number on as the program's exit status. Each area owns one range of numbers.

   This one table gives the C game its enum, the C++ harness its names (harness.hpp) and
   scripts/demo the name of a status (through tests/game/status-names, which reads the rows as
   they stand here: one X(NAME, decimal number) a line). Every number is unique and lies in
   10..255, so that none is taken for one of the program's own exit codes (0..5): both are
   checked wherever this header is compiled (a duplicate number is a duplicate case value in
   game_statuses_are_unique). */
#pragma once

#define GAME_STATUSES(X) \
    X(GAME_OK, 42) \
    X(GAME_STARTUP_NOT_REPLACED, 238) /* 0xEE: the DOS/4GW set-up ran unreplaced (start.S) */ \
    /* startup.c: the registers at the entry point and the runtime's start-up replacement */ \
    X(CHECK_ENTRY_REGISTERS, 10) \
    X(CHECK_EXTENDER_FLAGS, 11) \
    X(CHECK_FLAT_SELECTOR, 12) \
    X(CHECK_ENVIRONMENT_SELECTOR, 13) \
    X(CHECK_ENVIRONMENT_ENTRIES, 14) \
    X(CHECK_ENVIRONMENT_PROGRAM, 15) \
    X(CHECK_PSP_SELECTOR, 16) \
    X(CHECK_COMMAND_LINE, 17) \
    X(CHECK_RESUME_REGISTERS, 18) \
    /* stack.c: the game runs on the runtime's 1 MiB guest stack */ \
    X(CHECK_STACK_ALIGNMENT, 20) \
    X(CHECK_STACK_OUTSIDE_IMAGE, 21) \
    X(CHECK_STACK_SIZE, 22) \
    X(CHECK_STACK_RESUME, 23) \
    X(CHECK_STACK_CURRENT, 24) \
    /* fixups.c: the image is fixed up for where it was loaded */ \
    X(CHECK_LOAD_DELTA, 30) \
    X(CHECK_DATA_POINTERS, 31) \
    X(CHECK_CODE_POINTERS, 32) \
    X(CHECK_STRADDLING_POINTER, 33) \
    X(CHECK_JUMP_TABLE, 34) \
    /* diagnostics.c: the loading routines and the per-part transform run under their observers */ \
    X(CHECK_DIAGNOSTICS_LOADS, 40) \
    X(CHECK_DIAGNOSTICS_PART_TRANSFORM, 41) \
    /* interrupts.c: the keyboard interrupt, the HMI timer service and the timer wait loop */ \
    X(CHECK_TIMER_INIT, 50) \
    X(CHECK_TIMER_HANDLES, 51) \
    X(CHECK_TIMER_LIMIT, 52) \
    X(CHECK_TIMER_UNINIT, 53) \
    X(CHECK_TIMER_RATES, 54) \
    X(CHECK_TIMER_REMOVE, 55) \
    X(CHECK_TIMER_100HZ, 56) \
    X(CHECK_TIMER_50HZ, 57) \
    X(CHECK_TIMER_25HZ, 58) \
    X(CHECK_TIMER_HELD, 59) \
    X(CHECK_KEYBOARD_STATUS, 60) \
    X(CHECK_SCRIPTED_KEYS, 61) \
    X(CHECK_TAP_KEYS, 62) \
    /* polygame.c: the engine's per-part transform drawn with the data the game computed */ \
    X(CHECK_POLYGAME_TRANSFORM, 64) /* the routine at 0x78E58 did not run */ \
    X(CHECK_POLYGAME_DATA, 65)      /* the view vertices came back changed */ \
    X(CHECK_POLYGAME_PLACES, 66)    /* a polygon, triangle, sky or ground place changed a register */ \
    /* segments.c: virtual segment registers, segment sites, low memory */ \
    X(CHECK_SEG_DPMI, 70) \
    X(CHECK_SEG_LOAD_READ, 71) \
    X(CHECK_SEG_FS_READ, 72) \
    X(CHECK_SEG_GS_WRITE, 73) \
    X(CHECK_SEG_FS_STORE12, 74) \
    X(CHECK_SEG_FS_READ_CALL, 75) \
    X(CHECK_SEG_STORE_8_9, 76) \
    X(CHECK_SEG_PUSH_POP, 77) \
    X(CHECK_SEG_ES_READ, 78) \
    X(CHECK_SEG_LES, 79) \
    X(CHECK_SEG_DS_BASE, 80) \
    X(CHECK_SEG_LOW_ABSOLUTE, 81) \
    X(CHECK_SEG_LOW_STRING, 82) \
    X(CHECK_SEG_NULL_SELECTOR, 83) \
    /* dos.c: the game's files through DOS */ \
    X(CHECK_DOS_VERSION, 90) \
    X(CHECK_DOS_CURRENT_DIR, 91) \
    X(CHECK_DOS_OPEN_DATA, 92) \
    X(CHECK_DOS_READ_DATA, 93) \
    X(CHECK_DOS_READ_END, 94) \
    X(CHECK_DOS_SEEK, 95) \
    X(CHECK_DOS_READ_ONLY, 96) \
    X(CHECK_DOS_CLOSE, 97) \
    X(CHECK_DOS_MKDIR, 98) \
    X(CHECK_DOS_CREATE, 99) \
    X(CHECK_DOS_WRITE, 100) \
    X(CHECK_DOS_CONFIG, 101) \
    X(CHECK_DOS_TRUNCATE, 102) \
    X(CHECK_DOS_RENAME, 103) \
    X(CHECK_DOS_DELETE, 104) \
    X(CHECK_DOS_FIND_FILES, 105) \
    X(CHECK_DOS_FIND_FOLDERS, 106) \
    X(CHECK_DOS_FIND_NONE, 107) \
    X(CHECK_DOS_MEMORY, 108) \
    X(CHECK_DOS_DATE, 109) \
    X(CHECK_DOS_TIME, 110) \
    X(CHECK_DOS_CONSOLE, 111) \
    X(CHECK_DOS_FAULT_SURVIVED, 112) \
    /* dpmi.c: descriptors, DOS memory, linear memory and vectors through INT 31h */ \
    X(CHECK_DPMI_VERSION, 130) \
    X(CHECK_DPMI_ALLOC_DESCRIPTORS, 131) \
    X(CHECK_DPMI_SET_BASE, 132) \
    X(CHECK_DPMI_SET_LIMIT, 133) \
    X(CHECK_DPMI_DESCRIPTOR_BYTES, 134) \
    X(CHECK_DPMI_FREE_DESCRIPTOR, 135) \
    X(CHECK_DPMI_DOS_ALLOC, 136) \
    X(CHECK_DPMI_DOS_MEMORY, 137) \
    X(CHECK_DPMI_DOS_FREE_REFUSED, 138) \
    X(CHECK_DPMI_DOS_FREE, 139) \
    X(CHECK_DPMI_LINEAR_ALLOC, 140) \
    X(CHECK_DPMI_LINEAR_RESIZE, 141) \
    X(CHECK_DPMI_LINEAR_FREE, 142) \
    X(CHECK_DPMI_VECTORS, 143) \
    X(CHECK_DPMI_MEMORY_INFO, 144) \
    X(CHECK_DPMI_INTERRUPT_FLAG, 145) \
    X(CHECK_DPMI_UNSUPPORTED, 146) \
    /* cdrom.c: the CD through MSCDEX (INT 2Fh, and DPMI 0300h with 1501h and 1510h) */ \
    X(CHECK_CD_INSTALLATION, 150) \
    X(CHECK_CD_NO_DISC, 151) \
    X(CHECK_CD_DOS_BLOCK, 152) \
    X(CHECK_CD_DRIVE_LIST, 153) \
    X(CHECK_CD_DEVICE_STATUS, 154) \
    X(CHECK_CD_VOLUME_SIZE, 155) \
    X(CHECK_CD_VOLUME_DESCRIPTOR, 156) \
    X(CHECK_CD_FIND_FILE, 157) \
    X(CHECK_CD_READ_HSG, 158) \
    X(CHECK_CD_READ_RED_BOOK, 159) \
    X(CHECK_CD_READ_OVERRUN, 160) \
    X(CHECK_CD_PLAY_DATA_TRACK, 161) \
    X(CHECK_CD_TRACK_INFO, 162) \
    /* menus.c: the menus' 3D scenes drawn natively */ \
    X(CHECK_MENUS_ROUTINES, 164) /* a hooked menu routine did not run on after its hook */ \
    /* widemenus.c: the main view's width in menu and race frames */ \
    X(CHECK_WIDEMENUS_MENU, 166) /* a menu frame's view did not get the extension asked for menus */ \
    X(CHECK_WIDEMENUS_RACE, 167) /* a race frame's view did not get the extension asked for races */ \
    /* dynamics.c: the moving objects of a race drawn natively */ \
    X(CHECK_DYNAMICS_INSTANCES, 168) /* the game's scene-instance routine did not run in a view it drew */ \
    /* glide.c: the Glide imports bound to the runtime's Glide and a few hundred frames drawn */ \
    X(CHECK_GLIDE_UNBOUND, 170) /* a stub reached the import loader (glide_imports.S) */ \
    X(CHECK_GLIDE_STACK, 171)   /* a call left ESP other than before its arguments were pushed */ \
    X(CHECK_GLIDE_HARDWARE, 172) \
    X(CHECK_GLIDE_VERSION, 173) \
    X(CHECK_GLIDE_WINOPEN, 174) \
    X(CHECK_GLIDE_CONSTANTS, 175) \
    X(CHECK_GLIDE_STATE, 176) \
    X(CHECK_GLIDE_TEXMEM, 177) \
    X(CHECK_GLIDE_FOG_W, 178) \
    X(CHECK_GLIDE_FOG_TABLE, 179) \
    X(CHECK_GLIDE_TRISTATS, 180) \
    X(CHECK_GLIDE_LFB_LOCK, 181) \
    X(CHECK_GLIDE_LFB_READ, 182) \
    X(CHECK_GLIDE_UNKNOWN, 183) \
    X(CHECK_GLIDE_ALL_CALLED, 184) \
    X(CHECK_GLIDE_ARG_BYTES, 185) \
    /* between.c: a segment access translated while an in-between frame draws */ \
    X(CHECK_BETWEEN_SEGMENT, 190) /* the jump over the translated read did not stay, or was never used */ \
    X(CHECK_BETWEEN_READ, 191)    /* a read through the translated read gave another word */ \
    /* nearlist.c: the main draw list built for the near-geometry check */ \
    X(CHECK_NEARLIST_PLACE, 195) /* the place where a draw list is built changed a register */ \
    /* depth.c: the depth-tag and sub-pixel hooks leave the game's registers and memory alone */ \
    X(CHECK_DEPTH_OBJECT_KINDS, 200) \
    X(CHECK_DEPTH_MODEL_PART, 201) \
    X(CHECK_DEPTH_SUBPIXEL, 202) \
    X(CHECK_DEPTH_FLAT_INDEXED, 203) \
    X(CHECK_DEPTH_FLAT_SCREEN, 204) \
    X(CHECK_DEPTH_MEMORY, 205) \
    /* probes.c: the end-of-frame probes and the observed routine */ \
    X(CHECK_PROBE_POINTER, 208) \
    X(CHECK_PROBE_OBSERVED, 209) \
    /* sound.c: the HMI SOS digital-audio library's routines, served by the runtime */ \
    X(CHECK_SOUND_SETUP, 210) \
    X(CHECK_SOUND_DRIVER, 211) \
    X(CHECK_SOUND_MASTER_VOLUME, 212) \
    X(CHECK_SOUND_STARTS, 213) \
    X(CHECK_SOUND_NO_FREE_SLOT, 214) \
    X(CHECK_SOUND_STOP_FREES, 215) \
    X(CHECK_SOUND_FIELDS, 216) \
    X(CHECK_SOUND_BAD_HANDLE, 217) \
    X(CHECK_SOUND_ONE_SHOT, 218) \
    /* frames.c: the frame loop reaches the frame hooks; the ticks each frame waited */ \
    X(CHECK_FRAMES_TICKS, 220) \
    X(CHECK_FRAMES_SETUP, 221) \
    X(CHECK_FRAMES_MEMORY, 222) \
    /* rumble.c: the rumble telemetry reads the game's car records and leaves them alone */ \
    X(CHECK_RUMBLE_UNTOUCHED, 225) \
    /* pictures.c: the frame buffer for the 2D pictures */ \
    X(CHECK_PICTURES_LOCK, 230) \
    /* native.c: the views the native renderer draws in place of the game */ \
    X(CHECK_NATIVE_EDI, 240)  /* a view came back with EDI other than drawn natively or by the game */ \
    X(CHECK_NATIVE_LIST, 241) /* the hook left a cell list that is not sorted or lacks the game's cell */ \
    /* patches.c: the game patches on the game's code and progress, the autopilot; then the race \
       conditions' set-up, live switching and a failed preparation */ \
    X(CHECK_PATCHES_SITES, 242) \
    X(CHECK_PATCHES_FAR_PLANE, 243) \
    X(CHECK_PATCHES_UNLOCK_HELD, 244) \
    X(CHECK_PATCHES_UNLOCK_SAVE, 245) \
    X(CHECK_PATCHES_UNLOCK_PROFILE, 246) \
    X(CHECK_PATCHES_UNLOCK_OFF, 247) \
    X(CHECK_PATCHES_AUTOPILOT, 248) \
    X(CHECK_PATCHES_WIDESCREEN, 249) \
    X(CHECK_PATCHES_SETUP, 250) \
    X(CHECK_PATCHES_PREPARED, 251) \
    X(CHECK_PATCHES_NIGHT, 252) \
    X(CHECK_PATCHES_DAY, 253) \
    X(CHECK_PATCHES_RESTORED, 254)

#define GAME_STATUS_ENUMERATOR(name, number) name = number,
enum game_status { GAME_STATUSES(GAME_STATUS_ENUMERATOR) };
#undef GAME_STATUS_ENUMERATOR

#ifdef __cplusplus
#define GAME_STATUS_ASSERT static_assert
#else
#define GAME_STATUS_ASSERT _Static_assert
#endif
/* Each status an exit status of its own: 10..255 (a DOS exit status is one byte). */
#define GAME_STATUS_IN_RANGE(name, number) \
    GAME_STATUS_ASSERT((number) >= 10 && (number) <= 255, #name " is not a status from 10 to 255");
GAME_STATUSES(GAME_STATUS_IN_RANGE)
#undef GAME_STATUS_IN_RANGE
#undef GAME_STATUS_ASSERT

/* Never called: a number that two rows share is a duplicate case value here, which stops the
   build, naming both rows. */
#define GAME_STATUS_CASE(name, number) case name:
static inline int game_statuses_are_unique(int status) {
    switch (status) {
        GAME_STATUSES(GAME_STATUS_CASE)
        return 1;
    }
    return 0;
}
#undef GAME_STATUS_CASE
