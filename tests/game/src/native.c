/* The native renderer's race views: after the other areas the game runs race frames whose views
   go through the places the native path hooks. Each view selects its camera record (slot 0 the
   main view, slot 2 the mirror from the second frame on), sets its cell list and view box, calls
   the sky routine (0x7B218) and then the routine that draws the world cells of the view (0x7A531)
   with EAX the box's rows - 1. The world is the race world of scene.c: its cells (0, 0) and (0, 1)
   get per-cell visibility lists here (cell (0, 1)'s also names cell (1, 5), which holds nothing), and the game's list for a view names cell (0, 0) only, so
   that cell (0, 1) is reached through the lists. The game's words the native renderer reads are
   set first: the projection (centre 319, 240; 640 x 480; identity maps), the far distance, the
   sky and fog switches, the ground colour, a ring of four track sections around the world.

   The area starts a new race (its cell table moves to a copy of the rows, and the cells get their
   lists), then runs NATIVE_RACE_FRAMES race frames, with one menu frame (a view drawn in it too)
   after NATIVE_MENU_AFTER of them. The sky routine and the world routine each draw one marker triangle
   (vertex red NATIVE_SKY_MARKER, NATIVE_WORLD_MARKER + slot), so the Glide frames show which of
   them ran. A view the runtime drew natively returns with the game's drawn flag cleared and EDI
   the word at 0x7A53D; a list the runtime widened is sorted and holds the game's own cell. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
void background_triangle(const void *a, const void *b, const void *c);
void frame_end_point(void);
void hud_point(void);
void menu_timer_point(void);
void race_timer_point(void);
void frame_start_point(void);
void sky_routine(void);
void world_cells(void);

extern volatile uint32_t current_view;
extern volatile uint32_t game_view_drawn, game_list_end, game_list_start, game_list_end2, game_drawn_edi;
extern volatile uint32_t game_box_cols, game_box_row, game_box_col;
extern volatile uint32_t game_ground_colour, game_view_height, game_view_width, game_far_distance;
extern volatile uint32_t game_centre_x, game_mirror_centre_x, game_centre_y, game_table_offsets[4];
extern volatile float game_y_table[2048];
extern volatile uint8_t game_mirror_flag[4];
extern volatile uint32_t game_row_table;

#define ARGS(...) ((const uint32_t[]){__VA_ARGS__})
#define G(name, ...) glide_call(GI_##name, sizeof(ARGS(__VA_ARGS__)) / 4, ARGS(__VA_ARGS__))
#define P(p) ((uint32_t)(uintptr_t)(p))
/* Game variables in the data object, at their link addresses from the row table's (0x123720). */
static volatile uint32_t *data_word(uint32_t link) {
    uintptr_t base = (uintptr_t)&game_row_table;
    asm("" : "+r"(base)); /* an address in the game's data, not in the row table's word */
    return (volatile uint32_t *)(base + (link - 0x123720u));
}
#define FOG_SWITCH (*data_word(0x12373C))
#define SKY_SWITCH (*data_word(0x123740))
#define SKY_OFF_COLOUR (*data_word(0x123744))
#define TRACK_HEADER (*data_word(0x139700))

typedef struct {
    float x, y, z, r, g, b, ooz, a, oow;
    struct {
        float sow, tow, oow;
    } tmu[3];
} Vertex;

/* A camera record: the view at +0xA64, three angles then x, y, z. */
typedef struct {
    uint8_t before[0xA64];
    int32_t view[6];
} CameraRecord;

static CameraRecord cameras[3];
static uint32_t game_list[4];
static uint32_t list_00[2], list_01[3];
static float x_record[16];
static uint8_t track_header[36];
static uint8_t sections[4 * 56];
static uint32_t rows_copy[256];
static uint32_t drawing_slot;

static void marker(float red) {
    Vertex v[3];
    memset(v, 0, sizeof v);
    for (int i = 0; i < 3; ++i) {
        v[i].x = 100.0f + 10.0f * (float)(i & 1);
        v[i].y = 100.0f + 10.0f * (float)(i >> 1);
        v[i].r = red;
        v[i].a = 255.0f;
        v[i].ooz = 1.0f;
        v[i].oow = 1.0f;
    }
    background_triangle(&v[0], &v[1], &v[2]);
}

void world_cells_c(void) { marker((float)(NATIVE_WORLD_MARKER + drawing_slot)); }
void sky_routine_c(void) { marker((float)NATIVE_SKY_MARKER); }

static void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

static void set_cell_list(uint32_t col, const uint32_t *list, uint32_t count) {
    const uint32_t *rows = (const uint32_t *)game_row_table;
    uint8_t *cell = (uint8_t *)((const uint32_t *)rows[0])[col];
    put32(cell + 16, P(list));
    put32(cell + 36, count);
}

static void set_track(void) {
    static const int32_t corner[4][2] = {{0, 0}, {1400, 0}, {1400, 1400}, {0, 1400}};
    for (uint32_t i = 0; i < 4; ++i) {
        uint8_t *s = sections + 56 * i;
        put32(s + 4, (uint32_t)corner[i][0]);
        put32(s + 8, (uint32_t)corner[i][1]);
        put32(s + 16, (i + 1) & 3);
        for (int k = 0; k < 2; ++k) {
            put32(s + 20 + 4 * k, (uint32_t)corner[i][k]); /* incoming control point */
            put32(s + 32 + 4 * k, (uint32_t)corner[i][k]); /* outgoing control point */
        }
    }
    put32(track_header, P(sections));
    put32(track_header + 28, 4);
    TRACK_HEADER = P(track_header);
}

static void set_camera(uint32_t slot, int32_t k) {
    int32_t *v = cameras[slot].view;
    v[0] = 0;
    v[1] = slot == 2 ? 1024 : 8 * k; /* the mirror looks back */
    v[2] = 0;
    v[3] = 700;
    v[4] = 150;
    v[5] = 4000 - 50 * k;
}

/* One view of a slot; returns 0 or the failed check. */
static int view(uint32_t slot) {
    drawing_slot = slot;
    current_view = P(cameras[slot].view);
    game_mirror_flag[0] = slot == 2 ? 1 : 0;
    game_list[0] = 0x00000000; /* cell (0, 0) */
    game_list_start = P(&game_list[0]);
    game_list_end = P(&game_list[1]);
    game_list_end2 = 0;
    game_box_row = 0;  /* row 0 in the high half */
    game_box_col = 0;
    game_box_cols = 1; /* columns 0 and 1 */
    game_view_drawn = 1;
    sky_routine();
    uint32_t eax = 0, edi;
    asm volatile("call world_cells" : "+a"(eax), "=D"(edi) : : "ebx", "ecx", "edx", "esi", "memory", "cc");
    if (game_view_drawn == 0 && edi != game_drawn_edi) return CHECK_NATIVE_EDI;
    if (game_view_drawn != 0 && edi != 0x600D) return CHECK_NATIVE_EDI;
    /* The list as the hook left it: the game's, a widened copy (sorted, holding the game's
       cell) or none. */
    if (game_list_end != 0 && game_list_start != P(&game_list[0])) {
        const uint32_t *w = (const uint32_t *)game_list_start;
        const uint32_t n = (game_list_end - game_list_start) / 4;
        if (n == 0 || game_list_end2 != game_list_end || w[0] != 0) return CHECK_NATIVE_LIST;
        for (uint32_t i = 1; i < n; ++i) {
            if (w[i] <= w[i - 1]) return CHECK_NATIVE_LIST;
        }
    }
    return 0;
}

int check_native(void) {
    for (int i = 0; i < 3; ++i) camera_pointers[i] = P(&cameras[i]);
    game_centre_x = 319u << 16;
    game_mirror_centre_x = 319u << 16;
    game_centre_y = 240;
    game_view_width = 640;
    game_view_height = 480;
    x_record[10] = 10.0f; /* scale (12 - 10) / 2 = 1, offset 10 - 10 x 1 = 0 */
    x_record[12] = 12.0f;
    game_table_offsets[0] = 0;
    game_table_offsets[1] = 0;
    game_table_offsets[3] = P(x_record);
    game_y_table[10] = 10.0f;
    game_y_table[12] = 12.0f;
    game_far_distance = (uint32_t)-20000;
    game_ground_colour = 0xF800;
    SKY_OFF_COLOUR = 0x001F;
    SKY_SWITCH = 1;
    FOG_SWITCH = 1;
    G(grFogColorValue, 0xAB123456u);
    set_track();
    list_00[0] = 0x00000000;
    list_00[1] = 0x00000001;
    list_01[0] = 0x00000001;
    list_01[1] = 0x00000000;
    list_01[2] = 0x00010005;
    /* A new race: the cell table moves (a copy of its rows), and its cells get their lists. */
    memcpy(rows_copy, (const void *)game_row_table, sizeof rows_copy);
    game_row_table = P(rows_copy);
    set_cell_list(0, list_00, 2);
    set_cell_list(1, list_01, 3);

    for (int32_t k = 0; k < NATIVE_RACE_FRAMES; ++k) {
        set_camera(0, k);
        set_camera(2, k);
        frame_start_point();
        race_timer_point();
        int failed = view(0);
        if (failed) return failed;
        hud_point();
        if (k >= 1 && (failed = view(2)) != 0) return failed;
        frame_end_point();
        G(grBufferSwap, 1);
        if (k + 1 == NATIVE_MENU_AFTER) {
            frame_start_point();
            menu_timer_point();
            if ((failed = view(0)) != 0) return failed;
            G(grBufferSwap, 1);
        }
    }
    return 0;
}
