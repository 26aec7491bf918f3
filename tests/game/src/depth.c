/* Depth tags and sub-pixel vertices: the game's model drawing reaches the five hooked routines
   with the data the hooks read laid out as the game keeps it. The hooks must leave the game's
   registers and memory alone; what they compute (object kind, part id, the sub-pixel table and
   the flat polygon's depth plane) the host test reads from the trace lines of the run's log.

   The model: three vertices, the identity rotation and a translation of 0.3 in depth, so the
   precise view depth differs from the game's integer one by less than its tolerance. The
   horizontal lookup table maps index k to k - 100 (offset 100), the vertical one k to k. */
#include "game.h"

extern char depth_site_78e4e[], depth_site_78e71[], depth_site_8253f[];
extern char depth_site_d01c4[], depth_site_d02cc[];
extern int32_t game_transformed[];
extern uint8_t game_screen_records[];
extern float game_view_matrix[12];
extern int32_t game_centre_x, game_mirror_centre_x, game_centre_y;
extern uint32_t game_model_vertices;
extern uint8_t game_mirror_flag[4];
extern uint32_t game_table_offsets[4];
extern float game_y_table[2048];
extern double game_depth_scale;
extern uint8_t game_object_table[];
uint32_t depth_site_call(const void *routine, uint32_t eax, uint32_t esi);

static const int16_t model[3][3] = {{10, 20, -1000}, {-30, 40, -1000}, {50, -60, -2000}};
/* Where the game projected them: (x << 16) | y. */
static const uint32_t screen[3] = {0x013D00EB, 0x014600E6, 0x013900F7};

static int16_t model_vertices[4][3];
static float x_table[2048];
static uint32_t car_object[4], smoke_object[4];
/* The polygons the flat polygon routine draws: an 8-byte header with the vertex count at +6,
   then the byte offsets (6 per vertex) of its vertices. */
static uint16_t triangle[4 + 3] = {0, 0, 0, 3, 0, 6, 12};
static uint16_t two_vertices[4 + 2] = {0, 0, 0, 2, 0, 6};

static void object_entry(int i, const char *name, const void *object) {
    uint8_t *e = game_object_table + 28 * i;
    memset(e, 0, 28);
    memcpy(e, name, strlen(name));
    uint32_t address = (uint32_t)object;
    memcpy(e + 12, &address, 4);
}

static void set_up(void) {
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            model_vertices[i][c] = model[i][c];
            game_transformed[3 * i + c] = model[i][c];
        }
        memcpy(game_screen_records + 6 * i, &screen[i], 4);
    }
    model_vertices[3][0] = 0x7FFF;
    game_model_vertices = (uint32_t)model_vertices;
    static const float matrix[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0.3f};
    memcpy(game_view_matrix, matrix, sizeof matrix);
    game_centre_x = 320 << 16;
    game_mirror_centre_x = 0;
    game_centre_y = 240;
    game_mirror_flag[0] = 0;
    for (int k = 0; k < 2048; ++k) {
        x_table[k] = (float)(k - 100);
        game_y_table[k] = (float)k;
    }
    game_table_offsets[0] = 100;
    game_table_offsets[1] = 0;
    game_table_offsets[3] = (uint32_t)x_table;
    game_depth_scale = -65536.0;
    object_entry(0, "auto1", car_object);
    object_entry(1, "asmoke", smoke_object);
    uint32_t end = 0xFFFFFFFFu;
    memset(game_object_table + 56, 0, 28);
    memcpy(game_object_table + 56 + 24, &end, 4);
}

static uint32_t call(const void *routine, uint32_t eax, uint32_t esi) {
    return depth_site_call(routine, eax, esi);
}

int check_depth(void) {
    set_up();
    /* Everything the hooks read, to see that they write none of it. */
    static uint8_t before[48 + 24];
    memcpy(before, game_transformed, 48);
    memcpy(before + 48, game_screen_records, 24);

    /* A car (object kinds), its first part, the model projected (sub-pixel vertices), one
       indexed flat polygon and one drawn by screen position. */
    if (call(depth_site_8253f, 5, (uint32_t)car_object) != 6) return CHECK_DEPTH_OBJECT_KINDS;
    if (call(depth_site_78e71, 6, 0) != 7) return CHECK_DEPTH_MODEL_PART;
    if (call(depth_site_78e4e, 7, 0) != 8) return CHECK_DEPTH_SUBPIXEL;
    if (call(depth_site_d02cc, (uint32_t)triangle, 0) != (uint32_t)triangle + 1)
        return CHECK_DEPTH_FLAT_INDEXED;
    if (call(depth_site_d01c4, 0x1234, 0) != 0x1235) return CHECK_DEPTH_FLAT_SCREEN;
    /* Smoke, its first part, and a polygon of two vertices (no plane). */
    if (call(depth_site_8253f, 1, (uint32_t)smoke_object) != 2) return CHECK_DEPTH_OBJECT_KINDS;
    if (call(depth_site_78e71, 2, 0) != 3) return CHECK_DEPTH_MODEL_PART;
    if (call(depth_site_d02cc, (uint32_t)two_vertices, 0) != (uint32_t)two_vertices + 1)
        return CHECK_DEPTH_FLAT_INDEXED;

    if (memcmp(before, game_transformed, 48) || memcmp(before + 48, game_screen_records, 24) ||
        game_model_vertices != (uint32_t)model_vertices || game_depth_scale != -65536.0)
        return CHECK_DEPTH_MEMORY;
    return 0;
}
