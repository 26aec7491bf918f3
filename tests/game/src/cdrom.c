/* The CD through MSCDEX, as the game finds and reads it: the installation check (INT 2Fh
   1500h), then the drive list and device requests through DPMI's real-mode interrupt
   simulation (0300h with INT 2Fh 1501h and 1510h), with the request header, control block and
   transfer buffer in a DOS block.

   Run from the CD image, MSCDEX reports one drive (D:); the game then reads the ISO 9660
   volume descriptor and root directory with READ LONG, finds CDCHECK.BIN and checks its
   sectors, read in HSG and in Red Book addressing, against the bytes the file was made with.
   Run from the installed folder there is no drive, and a request must answer "not ready". */
#include "game.h"

#define LOW16(x) ((x) & 0xFFFFu)

/* Offsets in the DOS block of 400h paragraphs (16 KiB). */
enum { HEADER = 0x00, CONTROL = 0x20, DRIVE_LIST = 0x40, TRANSFER = 0x100, BLOCK_BYTES = 0x4000 };

enum { STATUS_DONE = 0x0100, STATUS_NOT_READY = 0x8102, STATUS_SECTOR_NOT_FOUND = 0x8008,
       STATUS_GENERAL_FAILURE = 0x800C };

/* CDCHECK.BIN on the disc: 6644 bytes, byte i = i x 131 + (i >> 11) x 17 + 3Ch. */
#define CHECK_FILE_NAME "CDCHECK.BIN"
#define CHECK_FILE_SIZE 6644u
static uint8_t check_file_byte(uint32_t i) { return (uint8_t)(i * 131u + (i >> 11) * 17u + 0x3Cu); }

static uint16_t segment, selector;
static uint8_t *dos; /* the block at its real-mode linear address */
static uint8_t call_structure[0x32];
static uint8_t header[0x20];
static uint8_t control[0x20];
static uint8_t sectors[4 * 2048];

static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static uint16_t get16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static uint32_t get32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }

/* INT 2Fh in real mode through DPMI 0300h, with ES = the DOS block's segment. */
static int real_mode_2f(uint16_t ax, uint16_t bx, uint16_t cx) {
    memset(call_structure, 0, sizeof call_structure);
    put32(call_structure + 0x1C, ax);
    put32(call_structure + 0x10, bx);
    put32(call_structure + 0x18, cx);
    put16(call_structure + 0x22, segment);
    struct int_regs r = {0x0300, 0x2F, 0, 0, 0, (uint32_t)call_structure};
    if (int31_regs(&r)) return -1;
    return get16(call_structure + 0x20) & 1;
}

/* Sends the header (length bytes of it) to drive D: and returns its status, or 0 when the
   request could not be sent. */
static uint16_t request(uint32_t length) {
    header[0] = (uint8_t)length;
    put16(header + 3, 0);
    copy_bytes(dos + HEADER, header, length);
    if (real_mode_2f(0x1510, HEADER, 3) != 0) return 0;
    copy_bytes(header, dos + HEADER, length);
    return get16(header + 3);
}

/* IOCTL input with the control block's code and `in` bytes after it; the block comes back in
   `control`. */
static uint16_t ioctl_input(uint8_t code, const uint8_t *in, uint32_t n) {
    memset(control, 0, sizeof control);
    control[0] = code;
    if (n) memcpy(control + 1, in, n);
    copy_bytes(dos + CONTROL, control, sizeof control);
    memset(header, 0, sizeof header);
    header[2] = 0x03;
    put16(header + 0x0E, CONTROL);
    put16(header + 0x10, segment);
    const uint16_t status = request(0x1A);
    copy_bytes(control, dos + CONTROL, sizeof control);
    return status;
}

static uint32_t red_book(uint32_t lba) {
    const uint32_t a = lba + 150;
    return (a / 4500) << 16 | (a / 75 % 60) << 8 | a % 75;
}

/* READ LONG of count sectors into the transfer buffer; mode 1 sends the start in Red Book. */
static uint16_t read_long(uint32_t lba, uint16_t count, uint8_t mode) {
    memset(header, 0, sizeof header);
    header[2] = 0x80;
    header[0x0D] = mode;
    put16(header + 0x0E, TRANSFER);
    put16(header + 0x10, segment);
    put16(header + 0x12, count);
    put32(header + 0x14, mode == 1 ? red_book(lba) : lba);
    return request(0x1B);
}

static int check_file_sectors(uint32_t lba, uint8_t mode) {
    static const uint8_t zeros[256];
    for (uint32_t at = 0; at < sizeof sectors; at += sizeof zeros) copy_bytes(dos + TRANSFER + at, zeros, sizeof zeros);
    if (read_long(lba, 4, mode) != STATUS_DONE) return 1;
    copy_bytes(sectors, dos + TRANSFER, sizeof sectors);
    for (uint32_t i = 0; i < CHECK_FILE_SIZE; ++i)
        if (sectors[i] != check_file_byte(i)) return 1;
    return 0;
}

/* The disc's checks, with the DOS block in place. */
static int check_disc(void) {
    /* The drive list: subunit 0 and a device header address. */
    static const uint8_t ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t list[5];
    copy_bytes(dos + DRIVE_LIST, ones, 5);
    if (real_mode_2f(0x1501, DRIVE_LIST, 0) != 0) return CHECK_CD_DRIVE_LIST;
    copy_bytes(list, dos + DRIVE_LIST, 5);
    for (int i = 0; i < 5; ++i)
        if (list[i] != 0) return CHECK_CD_DRIVE_LIST;

    if (ioctl_input(6, 0, 0) != STATUS_DONE || get32(control + 1) != 0x210) return CHECK_CD_DEVICE_STATUS;
    if (ioctl_input(8, 0, 0) != STATUS_DONE) return CHECK_CD_VOLUME_SIZE;
    const uint32_t total = get32(control + 1);
    if (total < 20) return CHECK_CD_VOLUME_SIZE;

    /* The primary volume descriptor at sector 16 and the root directory it names. */
    if (read_long(16, 1, 0) != STATUS_DONE) return CHECK_CD_VOLUME_DESCRIPTOR;
    copy_bytes(sectors, dos + TRANSFER, 2048);
    if (sectors[0] != 1 || memcmp(sectors + 1, "CD001", 5) != 0) return CHECK_CD_VOLUME_DESCRIPTOR;
    const uint32_t root = get32(sectors + 156 + 2);
    if (root <= 16 || root >= total) return CHECK_CD_VOLUME_DESCRIPTOR;

    if (read_long(root, 1, 0) != STATUS_DONE) return CHECK_CD_FIND_FILE;
    copy_bytes(sectors, dos + TRANSFER, 2048);
    uint32_t file_lba = 0, file_size = 0;
    const size_t name_length = sizeof CHECK_FILE_NAME - 1;
    for (uint32_t at = 0; at < 2048 && sectors[at] != 0; at += sectors[at]) {
        const uint8_t *record = sectors + at;
        if (record[32] >= name_length && memcmp(record + 33, CHECK_FILE_NAME, name_length) == 0 &&
            (record[32] == name_length || record[33 + name_length] == ';')) {
            file_lba = get32(record + 2);
            file_size = get32(record + 10);
            break;
        }
    }
    if (file_lba == 0 || file_size != CHECK_FILE_SIZE || file_lba + 4 > total) return CHECK_CD_FIND_FILE;

    if (check_file_sectors(file_lba, 0)) return CHECK_CD_READ_HSG;
    if (check_file_sectors(file_lba, 1)) return CHECK_CD_READ_RED_BOOK;

    /* Eight sectors from TRANSFER would run past the DOS block: refused, nothing read. */
    if (read_long(file_lba, 8, 0) != STATUS_SECTOR_NOT_FOUND) return CHECK_CD_READ_OVERRUN;
    if (read_long(file_lba, (BLOCK_BYTES - TRANSFER) / 2048, 0) != STATUS_DONE) return CHECK_CD_READ_OVERRUN;

    /* The ISO is one data track: PLAY AUDIO over it is refused. */
    memset(header, 0, sizeof header);
    header[2] = 0x84;
    put32(header + 0x0E, file_lba);
    put32(header + 0x12, 75);
    if (request(0x16) != STATUS_GENERAL_FAILURE) return CHECK_CD_PLAY_DATA_TRACK;

    static const uint8_t track1 = 1, track2 = 2;
    if (ioctl_input(11, &track1, 1) != STATUS_DONE || control[6] != 0x41 || get32(control + 2) != red_book(0))
        return CHECK_CD_TRACK_INFO;
    if (ioctl_input(11, &track2, 1) != STATUS_SECTOR_NOT_FOUND) return CHECK_CD_TRACK_INFO;
    return 0;
}

int check_cdrom(void) {
    struct int_regs r = {0x1500, 0, 0, 0, 0, 0};
    int2f_regs(&r);
    const int disc = LOW16(r.ebx) == 1;
    if (disc ? LOW16(r.ecx) != 3 : (LOW16(r.ebx) != 0 || LOW16(r.ecx) != 0)) return CHECK_CD_INSTALLATION;
    r = (struct int_regs){0x150B, 0, 3, 0, 0, 0};
    int2f_regs(&r);
    if (LOW16(r.ebx) != 0xADAD || (LOW16(r.eax) != 0) != disc) return CHECK_CD_INSTALLATION;

    r = (struct int_regs){0x0100, 0x400, 0, 0, 0, 0};
    if (int31_regs(&r)) return CHECK_CD_DOS_BLOCK;
    segment = (uint16_t)r.eax;
    selector = (uint16_t)r.edx;
    dos = (uint8_t *)((uint32_t)segment * 16);

    int failed = 0;
    if (disc) {
        failed = check_disc();
    } else if (ioctl_input(6, 0, 0) != STATUS_NOT_READY) {
        failed = CHECK_CD_NO_DISC;
    }
    r = (struct int_regs){0x0101, 0, 0, selector, 0, 0};
    if (!failed && int31_regs(&r)) failed = CHECK_CD_DOS_BLOCK;
    return failed;
}
