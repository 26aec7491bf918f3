/* What the game finds after its start-up: the registers the runtime started it with, and the
   variables, environment and command line that the runtime's replacement of the DOS/4GW
   set-up (at 0xBF2C8) filled in before it continued at cstart_resume. */
#include "game.h"

static const char *const builtin_environment[] = {
    "COMSPEC=C:\\COMMAND.COM",
    "PATH=C:\\",
    "DOS4G=QUIET",
    "BLASTER=A220 I5 D1 H5 T6",
};
static const char program_path[] = "C:\\QV\\TOMBRIX.EXE";

/* The environment block: NUL-terminated texts, an empty text, the word 1, the program path. */
static int check_environment(const char *env) {
    for (size_t i = 0; i < sizeof builtin_environment / sizeof builtin_environment[0]; ++i) {
        if (!str_eq(env, builtin_environment[i])) return CHECK_ENVIRONMENT_ENTRIES;
        env += strlen(env) + 1;
    }
    for (int extra = 0; *env; ++extra) { /* entries added by the runtime's caller */
        if (extra == 64) return CHECK_ENVIRONMENT_ENTRIES;
        env += strlen(env) + 1;
    }
    ++env;
    if (env[0] != 1 || env[1] != 0 || !str_eq(env + 2, program_path)) return CHECK_ENVIRONMENT_PROGRAM;
    return 0;
}

int check_startup(void) {
    for (int r = REG_EAX; r <= REG_EBP; ++r)
        if (entry_registers[r] != 0) return CHECK_ENTRY_REGISTERS;
    if (extender_flags[0] != 1 || extender_flags[1] != 0) return CHECK_EXTENDER_FLAGS;
    if (cstart_flat_selector != FLAT_DATA_SELECTOR) return CHECK_FLAT_SELECTOR;
    if (environment_selector != FLAT_DATA_SELECTOR) return CHECK_ENVIRONMENT_SELECTOR;
    if (environment_pointer == 0) return CHECK_ENVIRONMENT_ENTRIES;
    int failed = check_environment((const char *)environment_pointer);
    if (failed) return failed;
    if (psp_selector == 0) return CHECK_PSP_SELECTOR;

    /* The command line lies at the first 16-byte boundary at or after command_line_area:
       a zero byte, the program path, a zero byte. */
    const char *line = (const char *)(((uint32_t)command_line_area + 15) & ~15u);
    if (line[0] != 0 || !str_eq(line + 1, program_path)) return CHECK_COMMAND_LINE;
    if (resume_registers[REG_ESI] != (uint32_t)(line + 1) ||
        resume_registers[REG_EDI] != (uint32_t)(line + 1) + sizeof program_path ||
        resume_registers[REG_EBP] != 0)
        return CHECK_RESUME_REGISTERS;
    return 0;
}
