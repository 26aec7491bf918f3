/* 2D pictures: the game loads 8-bit palette pictures, stretches them vertically by repeating
   rows (the stretch routine, called from one of its three call sites), and copies them into the
   linear frame buffer with one of its three blits: a 640-wide 16-bit background (converted
   through its palette when loaded), sprites through the sprite table with index 0 transparent
   and the clip window, and the mirror frame as run-length data (negative counts skip pixels,
   index 0 left out). One frame draws a background, three sprites (one partly, one wholly
   outside the clip window) and two mirror frames (the second leaving the screen at the
   bottom). */
#include "game.h"
#include "glide_imports.h"
#include "pictures.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
#define ARGS(...) ((const uint32_t[]){__VA_ARGS__})
/* The argument count is the size of the compound literal over 4, so G(grLfbUnlock, 1, 1) passes a
   count of 2 and the words 1 and 1. */
#define G(name, ...) glide_call(GI_##name, sizeof(ARGS(__VA_ARGS__)) / 4, ARGS(__VA_ARGS__))
#define P(p) ((uint32_t)(uintptr_t)(p))

void stretch_from_sprites(uint32_t w, uint32_t dw, uint32_t rows, uint32_t srows, const void *src, void *dst);
void stretch_from_mirror(uint32_t w, uint32_t dw, uint32_t rows, uint32_t srows, const void *src, void *dst);
void stretch_from_backgrounds(uint32_t w, uint32_t dw, uint32_t rows, uint32_t srows, const void *src, void *dst);
void mirror_frame_loaded(const uint32_t *key, uint32_t old_key);
void background_loaded(const uint32_t *record, uint32_t old_key);
void run_length_blit(void);
void picture_blit(void);
void sprite_blit(void);
/* sprite_blit_c takes no arguments: it reads the sprite, its table entry, pixels and palettes
   through these addresses, so check_pictures sets all of them before calling sprite_blit. */
extern uint32_t sprite_table, sprite_pointer, sprite_pixel_base, sprite_palette_base;
extern int32_t sprite_clip[4];
extern uint32_t frame_pitch;
extern volatile uint32_t frame_buffer;

/* Six 32-bit fields make the 24-byte stride sprite_blit_c uses to index the table; palette is
   scaled by 512 bytes, one 256-colour RGB565 palette. */
typedef struct {
    int32_t x_offset, y_offset, width, height, pixel_offset, palette;
} SpriteEntry;
typedef struct {
    /* Only bit 0 is tested; when it is clear nothing is drawn. */
    uint32_t flags;
    int32_t x, y, index;
} Sprite;

static uint8_t sprite_source[SPRITE_W * SPRITE_ROWS];
static uint8_t sprite_stretched[3][SPRITE_W * SPRITE_STRETCHED];
static SpriteEntry entries[3];
static Sprite sprite;
static uint16_t palettes[4][256];
static uint8_t background_source[640 * BACKGROUND_ROWS];
static uint8_t background_stretched[640 * BACKGROUND_ROWS];
static uint16_t background_pixels[640 * BACKGROUND_ROWS];
static uint32_t background_record[2];
/* Only [2] (width) and [3] (rows) are set; picture_blit_c reads [3] and caps it at 480. */
static uint32_t background_descriptor[6];
static uint8_t mirror_source[MIRROR_W * MIRROR_ROWS];
static uint8_t mirror_stretched[2][MIRROR_W * MIRROR_STRETCHED];
static uint8_t run_length[2][4096];
/* Holds the address of run_length[j]; mirror_frame_loaded and call_run_length_blit take the key
   rather than the buffer. */
static uint32_t run_length_key[2];

/* The stretch routine's body: row n of the destination is source row floor((n + 1) x step) of
   the 16.16 step ((rows - 1) << 16) / stretched rows, counted with a carrying accumulator. */
void stretch_c(uint32_t width, uint32_t dest_width, uint32_t rows, uint32_t stretched, const uint8_t *src, uint8_t *dst) {
    (void)dest_width;
    /* The 16.16 step is moved into the high half, so a carry out of the accumulator advances one
       source row. With 10 rows stretched to 12, (9 << 16) / 12 = 0xC000, giving step 0xC0000000,
       and destination rows take source rows 0,1,2,3,3,4,5,6,6,7,8,9. */
    uint32_t step = rows < stretched ? (((rows - 1) << 16) / stretched) << 16 : 0, acc = 0, row = 0;
    for (uint32_t n = 0; n < stretched; ++n) {
        if (rows < stretched) {
            const uint32_t next = acc + step;
            if (next < acc) ++row;
            acc = next;
        } else {
            /* Without stretching (the background's 4 to 4), n is always below rows, so each row is
               copied straight across. */
            row = n < rows ? n : rows - 1;
        }
        /* Destination rows are packed at width; dest_width is ignored. */
        memcpy(dst + n * width, src + row * width, width);
    }
}

static uint16_t *pixel_at(int32_t x, int32_t y) {
    /* frame_pitch is in bytes, and each pixel takes 2, so (300, 200) lies 200 × 2048 + 600 bytes
       past the frame buffer. */
    return (uint16_t *)(uintptr_t)(frame_buffer + (uint32_t)y * frame_pitch + (uint32_t)x * 2);
}

void sprite_blit_c(void) {
    const Sprite *s = (const Sprite *)(uintptr_t)sprite_pointer;
    if (!(s->flags & 1)) return;
    const SpriteEntry *e = (const SpriteEntry *)(uintptr_t)(sprite_table + 24u * (uint32_t)s->index);
    /* Sprite 0 lands at (104, 52). Sprite 1 covers columns 624 to 639, of which the 630 clip keeps
       624 to 629. Sprite 2 starts at 704 and draws nothing. */
    const int32_t x = e->x_offset + s->x, y = e->y_offset + s->y;
    const uint8_t *pixels = (const uint8_t *)(uintptr_t)(sprite_pixel_base + (uint32_t)e->pixel_offset);
    const uint16_t *palette = (const uint16_t *)(uintptr_t)(sprite_palette_base + 512u * (uint32_t)e->palette);
    for (int32_t py = y; py < y + e->height; ++py) {
        for (int32_t px = x; px < x + e->width; ++px) {
            /* Clipping is tested before the pixel is read, so a clipped pixel is never looked up. */
            if (px < sprite_clip[0] || px >= sprite_clip[1] || py < sprite_clip[2] || py >= sprite_clip[3]) continue;
            const uint8_t b = pixels[(py - y) * e->width + (px - x)];
            /* Index 0 is skipped, leaving the frame buffer as it was. */
            if (b) *pixel_at(px, py) = palette[b];
        }
    }
}

void picture_blit_c(const uint32_t *descriptor, const uint16_t *pixels) {
    const uint32_t rows = descriptor[3] < 480 ? descriptor[3] : 480;
    /* The source stride is always 640 pixels, copied as 1280 bytes per row. */
    for (uint32_t y = 0; y < rows; ++y) memcpy(pixel_at(0, (int32_t)y), pixels + y * 640, 640 * 2);
}

/* Negative counts skip forwards by their magnitude. */
void run_length_blit_c(const uint8_t *data, uint16_t *dest, const uint16_t *palette) {
    /* k counts pixels from dest, so skips and runs carry over across frame-buffer rows. */
    uint32_t k = 0;
    for (;;) {
        int32_t count;
        /* Counts are unaligned in the byte stream, so they are read with memcpy. */
        memcpy(&count, data, 4);
        data += 4;
        if (count == 0) return;
        if (count < 0) {
            k += (uint32_t)-count;
            continue;
        }
        for (int32_t i = 0; i < count; ++i) dest[k++] = palette[*data++];
    }
}

static uint8_t *put_count(uint8_t *out, int32_t count) {
    memcpy(out, &count, 4);
    return out + 4;
}

/* The mirror frame's run-length data for a frame buffer `pitch` pixels wide. */
static void encode_run_length(const uint8_t *pixels, uint32_t width, uint32_t rows, uint32_t pitch, uint8_t *out) {
    /* skip survives across rows: the pitch − width pixels after each row join the next row's
       leading zeros. With pitch 1024 and width 20, each later row opens with a skip of 1004 + 1. */
    int32_t skip = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < width;) {
            if (pixels[y * width + x] == 0) {
                ++skip;
                ++x;
                continue;
            }
            if (skip) out = put_count(out, -skip);
            skip = 0;
            uint32_t n = 0;
            while (x + n < width && pixels[y * width + x + n] != 0) ++n;
            out = put_count(out, (int32_t)n);
            memcpy(out, pixels + y * width + x, n);
            out += n;
            x += n;
        }
        /* The trailing skip after the last row is never written; the zero count ends the data. */
        skip += (int32_t)(pitch - width);
    }
    put_count(out, 0);
}

static void call_picture_blit(uint32_t descriptor, uint32_t pixels) {
    uint32_t eax = 0, edx = 0;
    /* picture_blit gets the descriptor in EBX and the pixels in ECX. EAX and EDX are zeroed and,
       like the flags and memory, treated as changed. */
    asm volatile("call picture_blit" : "+a"(eax), "+d"(edx), "+b"(descriptor), "+c"(pixels) : : "memory", "cc");
}
static void call_run_length_blit(uint32_t data, uint32_t dest, uint32_t palette) {
    /* run_length_blit takes the data in EDX, the destination in EAX and the palette in EBX, and
       may change ECX. */
    asm volatile("call run_length_blit" : "+d"(data), "+a"(dest), "+b"(palette) : : "ecx", "memory", "cc");
}

int check_pictures(void) {
    /* Glide's lock-info layout: the 20-byte size, then the pointer and stride read back from [1]
       and [2]. */
    uint32_t info[5] = {20, 0, 0, 0, 0};
    if (G(grLfbLock, 1, 1, 0, 0, 0, P(info)) != 1 || info[1] == 0 || info[2] != FRAME_PITCH) return CHECK_PICTURES_LOCK;
    frame_buffer = info[1];
    frame_pitch = info[2];
    for (uint32_t n = 0; n < 4; ++n)
        for (uint32_t i = 0; i < 256; ++i) palettes[n][i] = palette_colour(n, i);

    /* Sprites. */
    for (uint32_t y = 0; y < SPRITE_ROWS; ++y)
        for (uint32_t x = 0; x < SPRITE_W; ++x) sprite_source[y * SPRITE_W + x] = sprite_pixel(x, y);
    /* Each entry's pixel_offset is relative to this base, so entry i starts i × 192 bytes in. */
    sprite_pixel_base = P(sprite_stretched);
    sprite_palette_base = P(palettes);
    sprite_table = P(entries);
    sprite_clip[0] = 0;
    sprite_clip[1] = CLIP_X1;
    sprite_clip[2] = 0;
    sprite_clip[3] = 480;
    for (int i = 0; i < 3; ++i) {
        stretch_from_sprites(SPRITE_W, SPRITE_W, SPRITE_ROWS, SPRITE_STRETCHED, sprite_source, sprite_stretched[i]);
        /* Every entry adds (4, 2) to its sprite's position and uses palette 1, which sits 512
           bytes into palettes. */
        entries[i] = (SpriteEntry){4, 2, SPRITE_W, SPRITE_STRETCHED, (int32_t)(P(sprite_stretched[i]) - P(sprite_stretched)),
                                   SPRITE_PALETTE};
    }

    /* The background, converted through its palette (2) when loaded. */
    for (uint32_t y = 0; y < BACKGROUND_ROWS; ++y)
        for (uint32_t x = 0; x < 640; ++x) background_source[y * 640 + x] = background_pixel(x, y);
    stretch_from_backgrounds(640, 640, BACKGROUND_ROWS, BACKGROUND_ROWS, background_source, background_stretched);
    background_record[0] = P(background_pixels);
    background_record[1] = P(palettes[2]);
    /* The record holds the converted pixels and palette 2; the stretched indices are passed as the
       old key. */
    background_loaded(background_record, P(background_stretched));
    /* The conversion happens after background_loaded is told where the pixels will be. */
    for (uint32_t i = 0; i < 640 * BACKGROUND_ROWS; ++i) background_pixels[i] = palettes[2][background_stretched[i]];
    background_descriptor[2] = 640;
    background_descriptor[3] = BACKGROUND_ROWS;
    background_descriptor[5] = 0;

    /* The mirror frames (palette 3). */
    for (uint32_t y = 0; y < MIRROR_ROWS; ++y)
        for (uint32_t x = 0; x < MIRROR_W; ++x) mirror_source[y * MIRROR_W + x] = mirror_pixel(x, y);
    for (int j = 0; j < 2; ++j) {
        stretch_from_mirror(MIRROR_W, MIRROR_W, MIRROR_ROWS, MIRROR_STRETCHED, mirror_source, mirror_stretched[j]);
        /* The pitch is given in pixels: 2048 bytes over 2 bytes per pixel gives 1024. */
        encode_run_length(mirror_stretched[j], MIRROR_W, MIRROR_STRETCHED, FRAME_PITCH / 2, run_length[j]);
        run_length_key[j] = P(run_length[j]);
        mirror_frame_loaded(&run_length_key[j], P(mirror_stretched[j]));
    }

    /* The background is drawn first so that the sprites and mirror frames land over it. */
    call_picture_blit(P(background_descriptor), P(background_pixels));
    static const int32_t places[3][2] = {{SPRITE_X, SPRITE_Y}, {SPRITE2_X, SPRITE2_Y}, {SPRITE3_X, SPRITE3_Y}};
    for (int i = 0; i < 3; ++i) {
        sprite = (Sprite){1, places[i][0], places[i][1], i};
        /* Each sprite reuses the one static Sprite, so the pointer is set again before each blit. */
        sprite_pointer = P(&sprite);
        sprite_blit();
    }
    call_run_length_blit(run_length_key[0], P(pixel_at(MIRROR_X, MIRROR_Y)), P(palettes[3]));
    /* Starting at row 476, the nine stretched rows reach row 484; the run-length data has no clip. */
    call_run_length_blit(run_length_key[1], P(pixel_at(MIRROR2_X, MIRROR2_Y)), P(palettes[3]));
    /* The frame buffer is unlocked before the swap shows the frame. */
    G(grLfbUnlock, 1, 1);
    G(grBufferSwap, 1);
    return 0;
}
