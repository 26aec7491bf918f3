/* The synthetic game's 2D pictures: their sizes, places and pixels, shared by the game
   (pictures.c) and the tests that check what reaches the backend. */
#pragma once

#include <stdint.h>

enum {
    SPRITE_W = 16,
    SPRITE_ROWS = 10,
    SPRITE_STRETCHED = 12,
    SPRITE_X = 100, /* sprite 0; its table entry adds (4, 2) */
    SPRITE_Y = 50,
    SPRITE2_X = 620, /* sprite 1, partly right of the clip window */
    SPRITE2_Y = 300,
    SPRITE3_X = 700, /* sprite 2, wholly right of it */
    SPRITE3_Y = 300,
    CLIP_X1 = 630,
    BACKGROUND_ROWS = 4,
    MIRROR_W = 20,
    MIRROR_ROWS = 6,
    MIRROR_STRETCHED = 9,
    MIRROR_X = 300,
    MIRROR_Y = 200,
    MIRROR2_X = 600, /* its rows leave the screen at the bottom */
    MIRROR2_Y = 476,
    SPRITE_PALETTE = 1,
    FRAME_PITCH = 2048, /* bytes per row of the frame buffer the game writes */
};

/* Palette index 0 is transparent for sprites and the mirror frame. */
static inline uint8_t sprite_pixel(uint32_t x, uint32_t y) { return (uint8_t)((x * 3 + y * 5) % 7); }
static inline uint8_t background_pixel(uint32_t x, uint32_t y) { return (uint8_t)(x * 7 + y * 13); }
static inline uint8_t mirror_pixel(uint32_t x, uint32_t y) {
    return (x % 5 == 0 || y == 2) ? 0 : (uint8_t)(x + y * 20);
}
/* Colour i of palette n (RGB565). */
static inline uint16_t palette_colour(uint32_t n, uint32_t i) { return (uint16_t)((i * 40503u + n * 977u) ^ (i << 5)); }
