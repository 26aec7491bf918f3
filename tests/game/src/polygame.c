/* The engine's model drawing of one part, as the transforms check sees it (run when the DOS
   environment has the entry POLYGONS). The area lays out a camera, an object, a model of one
   part with four vertices and the part's record, computes what the game's drawing computes with
   the game's own arithmetic: the combined 2.14 fixed-point matrix of the view after the object
   after the part (into the part record at 0x7BB9C + 280), the view vertices (0x68FC8) and the
   packed screen words (0x6ED94); then it calls the engine's per-part transform (0x78E58), where
   the check observes. It does so in three game frames (ended by grBufferSwap): the first with
   the data as computed, the second with the translation x of the engine's matrix one unit off
   when the entry POLYGONS_PERTURB is there too (else as computed), the third as computed, so
   that the check reports the first two frames. Every game word the area borrows is restored. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
void game_part_transform(void);
uint32_t diagnostics_call(void (*routine)(void), uint32_t eax, uint32_t edx, uint32_t ebx);

extern uint32_t game_drawn_model, game_part_record;               /* 0x7BAB4, 0x7BAC0 */
extern int32_t game_part_records[2 * 125];                         /* 0x7BB9C */
extern uint32_t game_current_material[5];                          /* 0x7BB80: +8 the animation offset, +0xC the object */
extern uint32_t current_view, game_model_table;                    /* 0x81E0C (frames.S), 0x147390 */
extern uint32_t game_sine_table[4096];                             /* 0xC48E0 */
extern uint32_t game_model_vertices;                               /* 0x7BACC */
extern int32_t game_transformed[12];                               /* 0x68FC8 */
extern uint8_t game_screen_records[24];                            /* 0x6ED94 */
extern int32_t game_centre_x, game_centre_y;                       /* 0x7AB1A, 0x81E3C */
extern uint8_t game_mirror_flag[4];                                /* 0xAA5B0 */

#define P(x) ((uint32_t)(uintptr_t)(x))
#define MATRIX_OFFSET (280 / 4)
#define VERTICES 4

typedef int32_t fixed_matrix[12];

/* The game's sine table at the angles used here: trunc(32768 sin), trunc(32768 cos), clamped. */
static const int16_t sines[4][3] = {{0, 0, 32767}, {64, 6392, 32138}, {128, 12539, 30273}, {256, 23170, 23170}};

static int32_t wmul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
static int32_t wadd(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

static int16_t *entry(uint32_t angle) { return (int16_t *)&game_sine_table[2 * angle]; }

/* The game's rotation of three angles. */
static void rotation(fixed_matrix r, const int32_t a[3], int32_t tx, int32_t ty, int32_t tz) {
    const int32_t s0 = entry(a[0])[0] >> 1, c0 = entry(a[0])[2] >> 1;
    const int32_t s1 = entry(a[1])[0] >> 1, c1 = entry(a[1])[2] >> 1;
    const int32_t s2 = entry(a[2])[0] >> 1, c2 = entry(a[2])[2] >> 1;
    const int32_t d = wmul(s1, s0) >> 14, e = wmul(c1, s0) >> 14;
    r[0] = (wmul(c2, c1) - wmul(s2, d)) >> 14;
    r[1] = wmul(s2, c0) >> 14;
    r[2] = wadd(wmul(s1, c2), wmul(s2, e)) >> 14;
    r[3] = -wadd(wmul(s2, c1), wmul(d, c2)) >> 14;
    r[4] = wmul(c2, c0) >> 14;
    r[5] = (wmul(e, c2) - wmul(s2, s1)) >> 14;
    r[6] = -wmul(s1, c0) >> 14;
    r[7] = -s0;
    r[8] = wmul(c1, c0) >> 14;
    r[9] = tx;
    r[10] = ty;
    r[11] = tz;
}

/* b, then a. */
static void compose(fixed_matrix c, const fixed_matrix a, const fixed_matrix b) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            int32_t sum = 0;
            for (int k = 0; k < 3; ++k) sum = wadd(sum, wmul(b[3 * i + k], a[3 * k + j]));
            c[3 * i + j] = sum >> 14;
        }
    }
    for (int j = 0; j < 3; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k) sum = wadd(sum, wmul(b[9 + k], a[3 * k + j]));
        c[9 + j] = wadd(sum >> 14, a[9 + j]);
    }
}

/* p · R / 16384 + t, rounded to the nearest integer, ties to even. */
static int32_t view_coordinate(const fixed_matrix c, const int16_t v[3], int j) {
    const int64_t sum = (int64_t)v[0] * c[j] + (int64_t)v[1] * c[3 + j] + (int64_t)v[2] * c[6 + j] + (int64_t)c[9 + j] * 16384;
    int64_t whole = sum >> 14;
    const int32_t rest = (int32_t)(sum & 16383);
    if (rest > 8192 || (rest == 8192 && (whole & 1))) ++whole;
    return (int32_t)whole;
}

/* The packed screen word of a view vertex: column in the high half, row in the low. */
static uint32_t screen_word(int32_t x, int32_t y, int32_t z) {
    if (z > 0) return 0x10001000u;
    const int32_t f = -(int32_t)(8388608u / (128u - (uint32_t)z));
    int32_t doubled, column;
    if (__builtin_add_overflow(wmul(x, f), wmul(x, f), &doubled) || __builtin_add_overflow(doubled, game_centre_x, &column))
        return 0x10001000u;
    const int32_t row = wadd(wmul(y, f) >> 15, game_centre_y);
    return ((uint32_t)column & 0xFFFF0000u) | ((uint32_t)row & 0xFFFFu);
}

static int32_t camera[32];           /* angles, position; +0x48 the stored rotation */
static int32_t object[16];           /* model number, flags, position, angles */
static uint32_t model_table[1];
static int16_t vertices[VERTICES * 3 + 1] = {100, 0, 0, 0, 100, 0, 0, 0, 100, -50, 37, 21, 0x7FFF};
static union {
    uint8_t bytes[0x100];
    int32_t words[0x40];
} model;

/* Borrowed game words, restored at the end. */
static struct {
    uint32_t drawn_model, part_record, material[5], camera, model_table, vertices;
    int16_t sines[4][4];
    int32_t transformed[12], centre_x, centre_y;
    uint8_t screen[24], mirror;
} saved;

static void borrow(void) {
    saved.drawn_model = game_drawn_model;
    saved.part_record = game_part_record;
    memcpy(saved.material, game_current_material, sizeof saved.material);
    saved.camera = current_view;
    saved.model_table = game_model_table;
    saved.vertices = game_model_vertices;
    for (int i = 0; i < 4; ++i) memcpy(saved.sines[i], entry((uint32_t)sines[i][0]), 8);
    memcpy(saved.transformed, game_transformed, sizeof saved.transformed);
    saved.centre_x = game_centre_x;
    saved.centre_y = game_centre_y;
    memcpy(saved.screen, game_screen_records, sizeof saved.screen);
    saved.mirror = game_mirror_flag[0];
}

static void give_back(void) {
    game_drawn_model = saved.drawn_model;
    game_part_record = saved.part_record;
    memcpy(game_current_material, saved.material, sizeof saved.material);
    current_view = saved.camera;
    game_model_table = saved.model_table;
    game_model_vertices = saved.vertices;
    for (int i = 0; i < 4; ++i) memcpy(entry((uint32_t)sines[i][0]), saved.sines[i], 8);
    memcpy(game_transformed, saved.transformed, sizeof saved.transformed);
    game_centre_x = saved.centre_x;
    game_centre_y = saved.centre_y;
    memcpy(game_screen_records, saved.screen, sizeof saved.screen);
    game_mirror_flag[0] = saved.mirror;
}

/* Lays out the part and what the engine computes for it; `perturb` moves the engine matrix's
   translation x by one unit after the vertices were computed. */
static void lay_out(int perturb) {
    for (int i = 0; i < 4; ++i) {
        int16_t *e = entry((uint32_t)sines[i][0]);
        e[0] = sines[i][1];
        e[1] = 0;
        e[2] = sines[i][2];
        e[3] = 0;
    }
    game_mirror_flag[0] = 0;
    game_centre_x = 319 << 16;
    game_centre_y = 240;
    /* Camera: angles (0, 128, 0) at (1000, 500, 20000). */
    memset(camera, 0, sizeof camera);
    camera[1] = 128;
    camera[3] = 1000;
    camera[4] = 500;
    camera[5] = 20000;
    fixed_matrix r, v, o, p, t, c;
    rotation(r, &camera[0], 0, 0, 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) v[3 * i + j] = r[3 * j + i];
    }
    v[9] = v[10] = v[11] = 0;
    for (int i = 0; i < 9; ++i) camera[0x48 / 4 + i] = v[i];
    /* Object: model 0, angles (64, 256, 0) at (1200, 400, 17000). */
    memset(object, 0, sizeof object);
    object[2] = 1200;
    object[3] = 400;
    object[4] = 17000;
    object[5] = 64;
    object[6] = 256;
    rotation(o, &object[5], object[2] - camera[3], object[3] - camera[4], object[4] - camera[5]);
    /* Model: not animated, part 0's entry at +0x40 (its data at +0xB0, its name at +0x40 + 104):
       angles (0, 0, 128), translation (30, -20, 10). */
    memset(&model, 0, sizeof model);
    model.words[0x10 / 4] = -1;
    model.words[0x18 / 4] = 0x40;
    model.words[(0x40 + 0xC) / 4] = 0xB0;
    memcpy(&model.bytes[0x40 + 104], "polypart", 8);
    int32_t *data = &model.words[0xB0 / 4];
    data[3] = 128;
    data[4] = 30;
    data[5] = -20;
    data[6] = 10;
    rotation(p, &data[1], data[4], data[5], data[6]);
    compose(t, o, p);
    compose(c, v, t);
    model_table[0] = P(&model);
    game_model_table = P(model_table);
    game_drawn_model = P(&model);
    game_current_material[2] = 0xFFFFFFFFu; /* the animation offset: the frame count */
    game_current_material[3] = P(object);
    current_view = P(camera);
    game_part_record = P(&game_part_records[0]);
    game_model_vertices = P(vertices);
    for (int i = 0; i < VERTICES; ++i) {
        int32_t *view = &game_transformed[3 * i];
        for (int j = 0; j < 3; ++j) view[j] = view_coordinate(c, &vertices[3 * i], j);
        const uint32_t word = screen_word(view[0], view[1], view[2]);
        memcpy(&game_screen_records[6 * i], &word, 4);
    }
    if (perturb) c[9] += 1;
    memcpy(&game_part_records[MATRIX_OFFSET], c, sizeof c);
}

static int asked(const char *name) {
    const size_t n = strlen(name);
    for (const char *e = (const char *)environment_pointer; *e; e += strlen(e) + 1) {
        if (memcmp(e, name, n) == 0 && e[n] == '=') return 1;
    }
    return 0;
}

int check_polygame(void) {
    if (!asked("POLYGONS")) return 0;
    const int perturb = asked("POLYGONS_PERTURB");
    borrow();
    int failed = 0;
    for (int frame = 0; frame < 3 && !failed; ++frame) {
        lay_out(perturb && frame == 1);
        int32_t before[12];
        memcpy(before, game_transformed, sizeof before);
        if (diagnostics_call(game_part_transform, 99, 0, 0) != 100) failed = CHECK_POLYGAME_TRANSFORM;
        else if (memcmp(before, game_transformed, sizeof before) != 0) failed = CHECK_POLYGAME_DATA;
        glide_call(GI_grBufferSwap, 1, (const uint32_t[]){1});
    }
    give_back();
    return failed;
}
