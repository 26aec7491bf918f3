/* The native dynamics: after the other areas the game starts one more race, whose moving objects
   are scene instances: two cars, a smoke puff and a tyre mark, placed in the game's
   scene-instance table (pointer at 0x7BB7C). The race's model table is a copy of the race
   world's (scene.c) with three more models, numbers 4 (a car), 5 (smoke) and 6 (marks), named by
   the object-type entries "auto1", "asmoke1" and "aztri1"; the new model table is also what
   tells the runtime that a new race began. The race runs DYNAMICS_RACE_FRAMES frames with one
   view each (slot 0); between frames the first car drives DYNAMICS_CAR_STEP units along z, the
   second along x, and the smoke's phase word advances by 4. A view goes through the sky routine,
   the world routine (0x7A531) and then the routine that puts the scene instances on screen
   (0x81FBC), which draws one marker triangle (red DYNAMICS_MARKER) when it runs; the game checks
   that it ran in every view the runtime did not draw natively. The race runs only when the DOS
   environment has the entry DYNAMICS (the other areas' tests count the game's frames). */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
void background_triangle(const void *a, const void *b, const void *c);
void frame_end_point(void);
void race_timer_point(void);
void frame_start_point(void);
void sky_routine(void);
void world_cells(void);
void scene_instances(void);

extern volatile uint32_t current_view, game_model_table, game_instance_table, game_lod_thresholds[2];
extern volatile uint32_t game_view_drawn, game_list_end, game_list_start, game_list_end2;
extern volatile uint32_t game_box_cols, game_box_row, game_box_col;
extern volatile uint8_t game_mirror_flag[4];
extern uint8_t game_object_table[];
extern uint8_t game_cars[];

#define P(p) ((uint32_t)(uintptr_t)(p))

/* A scene instance with one part: model, flags, position, angles, phase word, the position at
   the last reflection accumulation, three accumulators, then part 0 at +0x48. */
typedef struct {
    uint32_t model, flags;
    int32_t pos[3], angles[3], phase, last[3];
    float acc[3];
    uint8_t gap[0x48 - 0x3C];
    int32_t part[6];
    uint8_t tail[8];
} Instance;

/* A camera record: the view at +0xA64 (three angles, then x, y, z), the followed car's record at
   +0xADC and the camera mode at +0xAE4 (3: the chase camera). */
typedef struct {
    uint8_t before[0xA64];
    int32_t view[6];
    uint8_t gap[0xADC - 0xA7C];
    uint32_t car;
    uint32_t unused;
    int32_t mode;
} CameraRecord;

static CameraRecord camera;
static Instance instances[4];
static uint32_t table[5];
static uint32_t models[8];
static uint32_t objects[3][9];
static uint32_t game_list[1];
static uint32_t instance_draws;

void scene_instances_c(void) {
    uint8_t v[3][60];
    memset(v, 0, sizeof v);
    for (int i = 0; i < 3; ++i) {
        float f[9] = {200.0f + 10.0f * (float)(i & 1), 200.0f + 10.0f * (float)(i >> 1), 0, (float)DYNAMICS_MARKER, 0, 0,
                      1.0f, 255.0f, 1.0f};
        memcpy(v[i], f, sizeof f);
    }
    background_triangle(v[0], v[1], v[2]);
    ++instance_draws;
}

static void type_entry(int i, const char *name, const void *object) {
    uint8_t *e = game_object_table + 28 * i;
    memset(e, 0, 28);
    memcpy(e, name, strlen(name));
    const uint32_t address = P(object);
    memcpy(e + 12, &address, 4);
}

static void place(Instance *in, uint32_t model, int32_t x, int32_t y, int32_t z) {
    memset(in, 0, sizeof *in);
    in->model = model;
    in->pos[0] = x;
    in->pos[1] = y;
    in->pos[2] = z;
    in->last[0] = x;
    in->last[1] = y;
    in->last[2] = z;
}

/* One view in slot 0; returns 0 or the failed check. */
static int view(void) {
    current_view = P(camera.view);
    game_mirror_flag[0] = 0;
    game_list[0] = 0x00000000; /* cell (0, 0) */
    game_list_start = P(&game_list[0]);
    game_list_end = P(&game_list[1]);
    game_list_end2 = 0;
    game_box_row = 0;
    game_box_col = 0;
    game_box_cols = 1;
    game_view_drawn = 1;
    sky_routine();
    uint32_t eax = 0, edi;
    asm volatile("call world_cells" : "+a"(eax), "=D"(edi) : : "ebx", "ecx", "edx", "esi", "memory", "cc");
    const uint32_t before = instance_draws;
    scene_instances();
    if (game_view_drawn != 0 && instance_draws != before + 1) return CHECK_DYNAMICS_INSTANCES;
    return 0;
}

static int asked(void) { return environment_value("DYNAMICS") != 0; }

int check_dynamics(void) {
    if (!asked()) return 0;
    /* The race's models: the world's, then a car, smoke and marks. */
    const uint32_t *world = (const uint32_t *)game_model_table;
    for (int i = 0; i < 4; ++i) models[i] = world[i];
    models[4] = world[1];
    models[5] = world[1];
    models[6] = world[2];
    models[7] = 0xFFFFFFFFu;
    static const char *const names[3] = {"auto1", "asmoke1", "aztri1"};
    for (uint32_t i = 0; i < 3; ++i) {
        objects[i][0] = 4 + i;
        type_entry((int)i, names[i], objects[i]);
    }
    /* The car the camera follows: the first car's scene instance (game car 0). */
    type_entry(0, names[0], &instances[0]);
    const uint32_t end = 0xFFFFFFFFu;
    memset(game_object_table + 3 * 28, 0, 28);
    memcpy(game_object_table + 3 * 28 + 24, &end, 4);
    game_lod_thresholds[0] = 100000;
    game_lod_thresholds[1] = 200000;

    /* The chase camera behind the first car, low, with the race world's second box (x 610 to
       810, z 620 to 820, 100 high) between them. */
    camera_pointers[0] = P(&camera);
    camera.view[3] = DYNAMICS_CAMERA_X;
    camera.view[4] = 50;
    camera.view[5] = 300;
    camera.car = P(game_cars);
    camera.mode = 3;
    place(&instances[0], 4, DYNAMICS_CAMERA_X, -150, 2000);
    place(&instances[1], 4, 400, 0, 2400);
    place(&instances[2], 5, 600, 100, 1800);
    place(&instances[3], 6, 700, 0, 1900);
    for (int i = 0; i < 4; ++i) table[i] = P(&instances[i]);
    table[4] = 0;
    game_instance_table = P(table);
    game_model_table = P(models); /* a new race */

    for (int32_t k = 0; k < DYNAMICS_RACE_FRAMES; ++k) {
        instances[0].pos[2] = 1000 + DYNAMICS_CAR_STEP * k;
        instances[1].pos[0] = 400 + DYNAMICS_CAR_STEP * k;
        instances[2].phase = 4 * k;
        frame_start_point();
        race_timer_point();
        const int failed = view();
        if (failed) return failed;
        frame_end_point();
        glide_call(GI_grBufferSwap, 1, (const uint32_t[]){1});
    }
    game_instance_table = 0;
    return 0;
}
