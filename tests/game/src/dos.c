/* The game's DOS program: it reads its data files from its own copy, keeps a saved game and a
   changed configuration in C:\QV, renames and deletes, lists folders, takes DOS memory and
   asks for the date and time, checking every answer.

   What it leaves in the C: drive folder (the run test compares these byte for byte):
   - QV\SAVE\GAME1.SAV: 600 bytes, byte i = (i * 13 + 5) mod 256;
   - QV\CONFIG\GAME.CFG: the game's "volume=7\r\ndetail=2\r\n" with 7 made 9 and the final
     line end cut off: "volume=9\r\ndetail=2". */
#include "game.h"

/* The registers of one DOS call: in and out. */
struct dos_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi;
    uint32_t eflags;
};

/* void dos_call(struct dos_regs *r): EAX..EDI from *r, INT 21h, then EAX..EDI and EFLAGS back. */
__asm__(
    "        .text\n"
    "        .globl dos_call\n"
    "dos_call:\n"
    "        pushl %ebp\n"
    "        pushl %ebx\n"
    "        pushl %esi\n"
    "        pushl %edi\n"
    "        movl 20(%esp), %ebp\n"
    "        pushl %ebp\n"
    "        movl 0(%ebp), %eax\n"
    "        movl 4(%ebp), %ebx\n"
    "        movl 8(%ebp), %ecx\n"
    "        movl 12(%ebp), %edx\n"
    "        movl 16(%ebp), %esi\n"
    "        movl 20(%ebp), %edi\n"
    "        int $0x21\n"
    "        popl %ebp\n"
    "        movl %eax, 0(%ebp)\n"
    "        movl %ebx, 4(%ebp)\n"
    "        movl %ecx, 8(%ebp)\n"
    "        movl %edx, 12(%ebp)\n"
    "        movl %esi, 16(%ebp)\n"
    "        movl %edi, 20(%ebp)\n"
    "        pushfl\n"
    "        popl 24(%ebp)\n"
    "        popl %edi\n"
    "        popl %esi\n"
    "        popl %ebx\n"
    "        popl %ebp\n"
    "        ret\n");
void dos_call(struct dos_regs *r);

#define CF 1u

static struct dos_regs call(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
    struct dos_regs r = {eax, ebx, ecx, edx, 0, 0, 0};
    dos_call(&r);
    return r;
}
static int failed(const struct dos_regs *r) { return (r->eflags & CF) != 0; }
static uint16_t ax(const struct dos_regs *r) { return (uint16_t)r->eax; }

static int open_file(const char *path, uint8_t mode) {
    struct dos_regs r = call(0x3D00u | mode, 0, 0, (uint32_t)path);
    return failed(&r) ? -(int)ax(&r) : ax(&r);
}
static int create_file(const char *path) {
    struct dos_regs r = call(0x3C00u, 0, 0, (uint32_t)path);
    return failed(&r) ? -(int)ax(&r) : ax(&r);
}
static int read_file(int handle, void *buffer, uint32_t count) {
    struct dos_regs r = call(0x3F00u, (uint32_t)handle, count, (uint32_t)buffer);
    return failed(&r) ? -1 : (int)r.eax;
}
static int write_file(int handle, const void *buffer, uint32_t count) {
    struct dos_regs r = call(0x4000u, (uint32_t)handle, count, (uint32_t)buffer);
    return failed(&r) ? -1 : (int)r.eax;
}
static int32_t seek_file(int handle, uint8_t origin, int32_t offset) {
    struct dos_regs r = call(0x4200u | origin, (uint32_t)handle, (uint32_t)offset >> 16, (uint32_t)offset & 0xFFFF);
    return failed(&r) ? -1 : (int32_t)((r.edx & 0xFFFF) << 16 | (r.eax & 0xFFFF));
}
static int close_file(int handle) {
    struct dos_regs r = call(0x3E00u, (uint32_t)handle, 0, 0);
    return !failed(&r);
}
static uint16_t dos_error(uint32_t eax_ah, const char *path, const char *second) {
    struct dos_regs r = {eax_ah, 0, 0, (uint32_t)path, 0, (uint32_t)second, 0};
    dos_call(&r);
    return failed(&r) ? ax(&r) : 0;
}

/* The game's TRACKS.DAT: 3000 letters. */
static uint8_t track_byte(uint32_t i) { return (uint8_t)((i * 7 + i / 251) % 26 + 'A'); }
static uint8_t save_byte(uint32_t i) { return (uint8_t)(i * 13 + 5); }

static uint8_t buffer[4096];
static uint8_t dta[128];
static uint32_t found_size; /* the size the last search reported for the name it looked for */

static int check_reading(void) {
    struct dos_regs r = call(0x3000u, 0, 0, 0);
    if ((r.eax & 0xFFFF) != 0x1606) return CHECK_DOS_VERSION;
    r = call(0x1900u, 0, 0, 0);
    if ((r.eax & 0xFF) != 2) return CHECK_DOS_CURRENT_DIR;
    r = (struct dos_regs){0x4700u, 0, 0, 0, (uint32_t)buffer, 0, 0};
    dos_call(&r);
    if (failed(&r) || !str_eq((const char *)buffer, "QV")) return CHECK_DOS_CURRENT_DIR;

    int h = open_file("DATA\\TRACKS.DAT", 0);
    if (h < 5) return CHECK_DOS_OPEN_DATA;
    /* In pieces, across the disc's sector boundary at 2048. */
    for (uint32_t at = 0; at < 3000; at += 1000) {
        if (read_file(h, buffer, 1000) != 1000) return CHECK_DOS_READ_DATA;
        for (uint32_t i = 0; i < 1000; ++i)
            if (buffer[i] != track_byte(at + i)) return CHECK_DOS_READ_DATA;
    }
    if (read_file(h, buffer, 100) != 0) return CHECK_DOS_READ_END;
    if (seek_file(h, 0, 2040) != 2040 || read_file(h, buffer, 10) != 10) return CHECK_DOS_SEEK;
    for (uint32_t i = 0; i < 10; ++i)
        if (buffer[i] != track_byte(2040 + i)) return CHECK_DOS_SEEK;
    if (seek_file(h, 2, 0) != 3000 || seek_file(h, 0, -5) != 0) return CHECK_DOS_SEEK;
    /* The game's own files are read-only through this handle and cannot be deleted. */
    if (write_file(h, "x", 1) != -1) return CHECK_DOS_READ_ONLY;
    if (!close_file(h) || close_file(h)) return CHECK_DOS_CLOSE;
    if (dos_error(0x4100u, "C:\\QV\\DATA\\TRACKS.DAT", 0) != 5) return CHECK_DOS_READ_ONLY;
    if (open_file("DATA\\NOTHERE.DAT", 0) != -2) return CHECK_DOS_OPEN_DATA;
    return 0;
}

static int check_writing(void) {
    /* A saved game in a folder of its own. */
    if (dos_error(0x3900u, "SAVE", 0) != 0) return CHECK_DOS_MKDIR;
    if (dos_error(0x3900u, "SAVE", 0) != 5) return CHECK_DOS_MKDIR;
    int h = create_file("C:\\QV\\SAVE\\GAME1.SAV");
    if (h < 5) return CHECK_DOS_CREATE;
    for (uint32_t i = 0; i < 600; ++i) buffer[i] = save_byte(i);
    if (write_file(h, buffer, 600) != 600 || !close_file(h)) return CHECK_DOS_WRITE;
    h = open_file("SAVE\\GAME1.SAV", 0);
    if (h < 5) return CHECK_DOS_WRITE;
    memset(buffer, 0, 600);
    if (read_file(h, buffer, 4096) != 600) return CHECK_DOS_WRITE;
    for (uint32_t i = 0; i < 600; ++i)
        if (buffer[i] != save_byte(i)) return CHECK_DOS_WRITE;
    close_file(h);

    /* The configuration: the game's file is copied on the first open for writing. */
    h = open_file("CONFIG\\GAME.CFG", 2);
    if (h < 5) return CHECK_DOS_CONFIG;
    if (read_file(h, buffer, 7) != 7 || memcmp(buffer, "volume=", 7) != 0) return CHECK_DOS_CONFIG;
    if (write_file(h, "9", 1) != 1) return CHECK_DOS_CONFIG;
    /* A write of nothing cuts the file at the position. */
    if (seek_file(h, 0, 18) != 18 || write_file(h, buffer, 0) != 0) return CHECK_DOS_TRUNCATE;
    if (seek_file(h, 2, 0) != 18 || !close_file(h)) return CHECK_DOS_TRUNCATE;
    h = open_file("C:\\QV\\CONFIG\\GAME.CFG", 0);
    if (read_file(h, buffer, 100) != 18 || memcmp(buffer, "volume=9\r\ndetail=2", 18) != 0) return CHECK_DOS_CONFIG;
    close_file(h);

    /* Rename and delete. */
    h = create_file("TEMP.SAV");
    if (h < 5 || write_file(h, "temp", 4) != 4 || !close_file(h)) return CHECK_DOS_CREATE;
    if (dos_error(0x5600u, "TEMP.SAV", "SAVE\\GAME1.SAV") != 5) return CHECK_DOS_RENAME;
    if (dos_error(0x5600u, "TEMP.SAV", "SAVE\\OLD.SAV") != 0) return CHECK_DOS_RENAME;
    if (dos_error(0x5600u, "TEMP.SAV", "SAVE\\OTHER.SAV") != 2) return CHECK_DOS_RENAME;
    if (dos_error(0x4100u, "SAVE\\OLD.SAV", 0) != 0) return CHECK_DOS_DELETE;
    if (dos_error(0x4100u, "SAVE\\OLD.SAV", 0) != 2) return CHECK_DOS_DELETE;
    return 0;
}

/* Whether a search reports the name, and with which attribute (-1: not reported). Counts the
   names reported. */
static int find(const char *pattern, uint16_t attributes, const char *name, int *count) {
    int attribute = -1;
    *count = 0;
    struct dos_regs r = call(0x1A00u, 0, 0, (uint32_t)dta);
    r = call(0x4E00u, 0, attributes, (uint32_t)pattern);
    while (!failed(&r)) {
        ++*count;
        if (str_eq((const char *)dta + 30, name)) {
            attribute = dta[21];
            memcpy(&found_size, dta + 26, 4);
        }
        r = call(0x4F00u, 0, 0, 0);
    }
    if (ax(&r) != (*count ? 18 : 2)) return -2;
    return attribute;
}

static int check_listing(void) {
    int count;
    /* Files only, then folders too. */
    if (find("C:\\QV\\*.*", 0, "SAVE", &count) != -1) return CHECK_DOS_FIND_FILES;
    if (find("C:\\QV\\*.*", 0x10, "SAVE", &count) != 0x10) return CHECK_DOS_FIND_FOLDERS;
    if (find("C:\\QV\\*.*", 0x10, "DATA", &count) != 0x10) return CHECK_DOS_FIND_FOLDERS;
    /* GAME.CFG is in both places and listed once (the pattern leaves out the CONTROLS.CFG that the
       program prepares beside it). */
    if (find("CONFIG\\GAME.*", 0, "GAME.CFG", &count) != 0 || count != 1) return CHECK_DOS_FIND_FILES;
    if (found_size != 18) return CHECK_DOS_FIND_FILES; /* the C: drive folder's copy */
    if (find("DATA\\TRACK?.*", 0, "TRACKS.DAT", &count) != 0 || count != 1) return CHECK_DOS_FIND_FILES;
    if (find("SAVE\\*.*", 0, "GAME1.SAV", &count) != 0 || count != 1) return CHECK_DOS_FIND_FILES;
    if (find("C:\\QV\\*.XYZ", 0, "", &count) != -1 || count != 0) return CHECK_DOS_FIND_NONE;
    return 0;
}

static int check_memory_and_clock(void) {
    struct dos_regs r = call(0x4800u, 0, 0, 0);
    r.ebx = 0x10;
    r.eax = 0x4800u;
    dos_call(&r);
    if (failed(&r) || (r.eax & 0xFFFF) < 0x1007) return CHECK_DOS_MEMORY;
    r = call(0x4800u, 0xFFFF, 0, 0);
    if (!failed(&r) || ax(&r) != 8 || (r.ebx & 0xFFFF) != 0) return CHECK_DOS_MEMORY;

    struct dos_regs date = call(0x2A00u, 0, 0, 0);
    struct dos_regs time = call(0x2C00u, 0, 0, 0);
    const uint32_t year = date.ecx & 0xFFFF, month = (date.edx >> 8) & 0xFF, day = date.edx & 0xFF;
    const uint32_t hour = (time.ecx >> 8) & 0xFF, minute = time.ecx & 0xFF, second = (time.edx >> 8) & 0xFF;
    if (year < 1980 || month < 1 || month > 12 || day < 1 || day > 31) return CHECK_DOS_DATE;
    if (hour > 23 || minute > 59 || second > 59) return CHECK_DOS_TIME;
    /* The deterministic clock: 1997-10-31, a Friday, shortly after noon. */
    if (year == 1997 && (month != 10 || day != 31 || (date.eax & 0xFF) != 5)) return CHECK_DOS_DATE;
    if (year == 1997 && (hour != 12 || minute != 0)) return CHECK_DOS_TIME;
    return 0;
}

static int check_console(void) {
    static const char line[] = "dos area: files checked\n";
    if (write_file(1, line, sizeof line - 1) != (int)(sizeof line - 1)) return CHECK_DOS_CONSOLE;
    struct dos_regs r = call(0x4400u, 1, 0, 0);
    if ((r.edx & 0xFFFF) != 0x80D2) return CHECK_DOS_CONSOLE;
    r = call(0x0900u, 0, 0, (uint32_t) "dos area: listing checked$");
    return 0;
}

/* A test asks for one request that must end the run (the environment entry DOSFAULT): a read
   into DOS memory nobody allocated, a path below 10000h outside DOS memory, or a write far
   larger than the game's memory. */
static int bad_request(const char *what) {
    if (str_eq(what, "read")) {
        int h = open_file("DATA\\TRACKS.DAT", 0);
        read_file(h, (void *)0x5000, 16);
    } else if (str_eq(what, "path")) {
        open_file((const char *)0x1234, 0);
    } else if (str_eq(what, "write")) {
        write_file(1, buffer, 0x40000000);
    }
    return CHECK_DOS_FAULT_SURVIVED;
}

int check_dos(void) {
    const char *fault = environment_value("DOSFAULT");
    if (fault) return bad_request(fault);
    int failed_check = check_reading();
    if (!failed_check) failed_check = check_writing();
    if (!failed_check) failed_check = check_listing();
    if (!failed_check) failed_check = check_memory_and_clock();
    if (!failed_check) failed_check = check_console();
    /* The listing left the host's file times of this run in the DTA: clear them, so that the
       game's memory is the same in every deterministic run. */
    memset(dta, 0, sizeof dta);
    return failed_check;
}
