/* The engine's model drawing of one part, as the transforms check sees it (run when the DOS
   environment has the entry POLYGONS). The area lays out a camera, an object, a model of one
   part with four vertices and the part's record, computes what the game's drawing computes with
   the game's own arithmetic: the combined 2.14 fixed-point matrix of the view after the object
   after the part (into the part record at 0x7BB9C + 280), the view vertices (0x68FC8) and the
   packed screen words (0x6ED94); then it calls the engine's per-part transform (0x78E58), where
   the check observes. It does so in three game frames (ended by grBufferSwap): the first with
   the data as computed, the second with the translation x of the engine's matrix one unit off
   when the entry POLYGONS_PERTURB is there too (else as computed), the third as computed, so
   that the check reports the first two frames. In each frame the part's four vertices are then
   drawn as one flat polygon (the flat set-up at 0xD02D2 with the record in ESI, two triangles
   through the place at 0xCC6DF where their Glide vertices are ready, then grDrawTriangle), for the
   polygon check; with POLYGONS_PERTURB the second frame's first triangle has its first vertex's
   red one off. Last in each frame come the sky (the sky routine at 0x7B218, native.S's) and the
   sky and ground quads (through their places at 0xCB9B3 and 0xCBA4D); with POLYGONS_PERTURB the
   second frame's sky has one corner's s one texel off. Every game word the area borrows is
   restored. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
void game_part_transform(void);
uint32_t sos_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx); /* sound.S */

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
void flat_setup(void);                                             /* 0xD02D2 */
void triangle_site(void);                                          /* 0xCC6DF */
uint32_t depth_site_call(const void *routine, uint32_t eax, uint32_t esi);
extern uint32_t game_current_block, game_condition_words[3];       /* 0x14739C; 0x12373C the fog switch */
extern uint32_t game_polygon_mode, game_table_offsets[4];           /* 0xAA5C8; 0xAA6B8 */
extern float game_y_table[2048];                                   /* 0xAC6CC */
extern float game_triangle_first[15];                              /* 0x1738A8 */
extern uint32_t game_triangle_rest;                                /* 0x173E48 */
void sky_routine(void);                                            /* 0x7B218 (native.S) */
void sky_drawn_site(void);                                         /* 0xCB9B3 */
void ground_drawn_site(void);                                      /* 0xCBA4D */
extern int32_t game_pitch;                                         /* 0x798AC */
extern uint32_t game_ground_colour;                                /* 0x81E1C (native.S) */
extern int32_t game_view_height;                                   /* 0x81E24 (native.S) */
extern float game_quad[60];                                        /* 0x173E4C */
extern uint32_t game_sky_tmu, game_sky_info[5];                    /* 0x173F80, 0x173FD4 */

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

/* The flat polygon over the part's four vertices: its record and material, the column table
   and the Glide vertices of a triangle's second and third corner. */
#define FLAT_COLOUR 0x7BEFu
static union {
    uint16_t h[18];
    int32_t w[9];
} flat_record;
static uint32_t flat_material[5] = {0x20};
static float column_table[2048];
static float triangle_rest[30];

/* Borrowed game words, restored at the end. */
static struct {
    uint32_t block, conditions[3], mode, offsets[4], rest, ground, sky_tmu, sky_info[5];
    int32_t pitch;
    float first[15];
    uint32_t drawn_model, part_record, material[5], camera, model_table, vertices;
    int16_t sines[4][4];
    int32_t transformed[12], centre_x, centre_y;
    uint8_t screen[24], mirror;
} saved;

static void borrow(void) {
    saved.block = game_current_block;
    memcpy(saved.conditions, game_condition_words, sizeof saved.conditions);
    saved.ground = game_ground_colour;
    saved.sky_tmu = game_sky_tmu;
    memcpy(saved.sky_info, game_sky_info, sizeof saved.sky_info);
    saved.pitch = game_pitch;
    saved.mode = game_polygon_mode;
    memcpy(saved.offsets, game_table_offsets, sizeof saved.offsets);
    saved.rest = game_triangle_rest;
    memcpy(saved.first, game_triangle_first, sizeof saved.first);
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
    game_current_block = saved.block;
    memcpy(game_condition_words, saved.conditions, sizeof saved.conditions);
    game_ground_colour = saved.ground;
    game_sky_tmu = saved.sky_tmu;
    memcpy(game_sky_info, saved.sky_info, sizeof saved.sky_info);
    game_pitch = saved.pitch;
    game_polygon_mode = saved.mode;
    memcpy(game_table_offsets, saved.offsets, sizeof saved.offsets);
    game_triangle_rest = saved.rest;
    memcpy(game_triangle_first, saved.first, sizeof saved.first);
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
    /* Glide x = column, Glide y = row (the row table's entries are their indices). */
    for (int k = 0; k < 2048; ++k) column_table[k] = (float)k;
    game_table_offsets[0] = 0;
    game_table_offsets[1] = 0;
    game_table_offsets[3] = P(column_table);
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

/* The Glide vertex the flat set-up makes of the vertex at byte offset o: the screen position
   through the column and row tables, the record's colour; `perturb` adds 1 to its red. */
static void glide_vertex(float *v, uint32_t o, int perturb) {
    uint32_t packed;
    memcpy(&packed, &game_screen_records[o], 4);
    memset(v, 0, 60);
    v[0] = column_table[((int32_t)packed >> 16) + (int32_t)game_table_offsets[0]];
    v[1] = game_y_table[(int16_t)packed + (int32_t)game_table_offsets[1]];
    v[3] = (float)((FLAT_COLOUR >> 8) & 0xF8u) + (float)perturb;
    v[4] = (float)((FLAT_COLOUR >> 3) & 0xFCu);
    v[5] = (float)((FLAT_COLOUR << 3) & 0xFFu);
    v[7] = 255.0f;
    v[8] = 1.0f / (float)(128 - game_transformed[3 * (o / 6) + 2]);
}

/* The part's four vertices as one flat polygon (draw-routine kind 2) through the flat set-up and
   two triangles (0, 1, 2) and (0, 2, 3), each through the place where its Glide vertices are
   ready and grDrawTriangle, in the Glide state the game's flat routine sets. */
static int draw_flat(int perturb) {
    memset(&flat_record, 0, sizeof flat_record);
    flat_record.h[1] = FLAT_COLOUR;
    flat_record.h[3] = VERTICES;
    for (uint16_t i = 0; i < VERTICES; ++i) flat_record.h[4 + i] = (uint16_t)(6 * i);
    flat_record.w[5] = 0;
    flat_record.w[6] = 0;
    flat_record.w[7] = 16384;
    flat_record.w[8] = 156; /* the largest distance between two corners, rounded */
    game_current_block = P(flat_material);
    game_condition_words[0] = 0;
    glide_call(GI_grColorCombine, 5, (const uint32_t[]){3, 8, 1, 0, 0});
    glide_call(GI_grAlphaCombine, 5, (const uint32_t[]){3, 8, 1, 1, 0});
    glide_call(GI_grAlphaBlendFunction, 4, (const uint32_t[]){4, 0, 4, 0});
    glide_call(GI_grChromakeyMode, 1, (const uint32_t[]){0});
    glide_call(GI_grFogMode, 1, (const uint32_t[]){0});
    game_polygon_mode = 2;
    if (depth_site_call(flat_setup, 7, P(&flat_record)) != 8) return CHECK_POLYGAME_PLACES;
    for (uint32_t t = 0; t < 2; ++t) {
        glide_vertex(game_triangle_first, 0, perturb && t == 0);
        glide_vertex(&triangle_rest[0], 6 * (t + 1), 0);
        glide_vertex(&triangle_rest[15], 6 * (t + 2), 0);
        game_triangle_rest = P(triangle_rest);
        if (depth_site_call(triangle_site, 7, 0) != 8) return CHECK_POLYGAME_PLACES;
        glide_call(GI_grDrawTriangle, 3, (const uint32_t[]){P(game_triangle_first), P(&triangle_rest[0]), P(&triangle_rest[15])});
    }
    return 0;
}

/* Glide's float-to-integer conversion of a row as the game's sky drawing does it (truncating). */
static int32_t row_index(float f) { return f != f ? 0 : (int32_t)f; }

static void quad_vertex(float *v, float x, float y, float s, float t) {
    memset(v, 0, 60);
    v[0] = x;
    v[1] = y;
    v[7] = 255.0f;
    v[8] = 1.0f;
    v[9] = s;
    v[10] = t;
}

static void draw_quad(void) {
    glide_call(GI_grDrawTriangle, 3, (const uint32_t[]){P(&game_quad[0]), P(&game_quad[15]), P(&game_quad[30])});
    glide_call(GI_grDrawTriangle, 3, (const uint32_t[]){P(&game_quad[0]), P(&game_quad[30]), P(&game_quad[45])});
}

/* The sky quad and the ground quad below it, as the game's sky drawing makes them: the sky
   texture's s from the camera's heading, t and the sky's bottom row from the pitch and the
   horizon row, the ground's top row the view's last; `perturb` moves the sky's second corner's
   s by one texel. */
static int draw_sky(int perturb) {
    game_condition_words[1] = 1; /* the sky on */
    game_pitch = 300;
    game_ground_colour = 0x3A6Bu;
    game_sky_tmu = 0x10000u;
    const uint32_t info[5] = {1, 1, 3, 0xA, 0};
    memcpy(game_sky_info, info, sizeof info);
    sky_routine();
    const float left = (float)(~(uint32_t)camera[1] & 0x3FFu) * 0.25f;
    const int32_t b = (int32_t)((uint32_t)game_pitch * (uint32_t)-54152) >> 7;
    const int32_t bend = b / -54152;
    int32_t e = game_centre_y + bend - 470;
    if (e < 0) e = 470 - bend - game_centre_y;
    float f = (float)(511 - e), g = (float)(game_view_height - 1), h = 0.0f;
    if (f > g) {
        h = (f - g) * 0.5f;
        f = g;
    }
    const int32_t rb = (int32_t)game_table_offsets[1];
    const float yb = game_y_table[row_index(f)], yg = game_y_table[row_index(g)], y0 = game_y_table[rb];
    const float xl = column_table[game_table_offsets[0]], xr = column_table[game_table_offsets[0] + 639];
    const float right = (160.0f + left) - 1.0f, top = (float)e * 0.5f, bottom = 255.0f - h;
    quad_vertex(&game_quad[0], xl, y0, left, top);
    quad_vertex(&game_quad[15], xr, y0, right + (float)perturb, top);
    quad_vertex(&game_quad[30], xr, yb + y0, right, bottom);
    quad_vertex(&game_quad[45], xl, yb + y0, left, bottom);
    glide_call(GI_grTexSource, 4, (const uint32_t[]){0, game_sky_tmu, 3, P(info)});
    glide_call(GI_grTexClampMode, 3, (const uint32_t[]){0, 0, 0});
    glide_call(GI_grTexFilterMode, 3, (const uint32_t[]){0, 1, 1});
    glide_call(GI_grChromakeyMode, 1, (const uint32_t[]){0});
    glide_call(GI_grColorCombine, 5, (const uint32_t[]){3, 8, 1, 1, 0});
    if (depth_site_call(sky_drawn_site, 7, 0) != 8) return CHECK_POLYGAME_PLACES;
    draw_quad();
    if (!(yg > yb)) return 0;
    const uint32_t c = game_ground_colour;
    const uint32_t rgb = ((c << 8) & 0xF80000u) | ((c << 5) & 0xFC00u) | ((c & 0x1Fu) << 3);
    quad_vertex(&game_quad[0], xl, yg + y0, 0, 0);
    quad_vertex(&game_quad[15], xr, yg + y0, 0, 0);
    quad_vertex(&game_quad[30], xr, yb + y0, 0, 0);
    quad_vertex(&game_quad[45], xl, yb + y0, 0, 0);
    glide_call(GI_grConstantColorValue, 1, (const uint32_t[]){rgb});
    glide_call(GI_grColorCombine, 5, (const uint32_t[]){3, 8, 1, 2, 0});
    if (depth_site_call(ground_drawn_site, 7, 0) != 8) return CHECK_POLYGAME_PLACES;
    draw_quad();
    return 0;
}

static int asked(const char *name) { return environment_value(name) != 0; }

int check_polygame(void) {
    if (!asked("POLYGONS")) return 0;
    const int perturb = asked("POLYGONS_PERTURB");
    borrow();
    int failed = 0;
    for (int frame = 0; frame < 3 && !failed; ++frame) {
        lay_out(perturb && frame == 1);
        int32_t before[12];
        memcpy(before, game_transformed, sizeof before);
        if (sos_call(game_part_transform, 99, 0, 0) != 100) failed = CHECK_POLYGAME_TRANSFORM;
        else if (memcmp(before, game_transformed, sizeof before) != 0) failed = CHECK_POLYGAME_DATA;
        else if (!(failed = draw_flat(perturb && frame == 1))) failed = draw_sky(perturb && frame == 1);
        glide_call(GI_grBufferSwap, 1, (const uint32_t[]){1});
    }
    give_back();
    return failed;
}
