/* The game's main draw list built in two game frames, as the near-geometry check observes it
   (run when the DOS environment has the entry NEARLIST). The area lays out a camera record in
   view slot 0 whose view structure the game draws with, an object, a model that is not animated,
   a part record whose two path values give the plain path whatever the far value is, and a
   shape record; then it reaches the place where the game has built a draw list (0x7BA2D) with
   the main list (0x67088) in ESI once in its first frame and twice in its second (each frame
   ended by grBufferSwap). The check counts one plain part in the first frame's summary row and
   two in the second's, which no later list ends: the run's exit writes it. Every game word the
   area borrows is restored. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
uint32_t depth_site_call(const void *routine, uint32_t eax, uint32_t esi);
void list_built_site(void);                         /* 0x7BA2D */
extern uint32_t current_view;                       /* 0x81E0C (frames.S) */
extern uint32_t game_drawn_model, game_part_record; /* 0x7BAB4, 0x7BAC0; the shape pointer follows at 0x7BAC4 */
extern uint32_t game_current_material[5];           /* 0x7BB80: +0xC the object word (0x7BB8C) */
extern int32_t game_transformed[12];                /* 0x68FC8, 0x1F40 bytes after the main list (0x67088) */
extern uint8_t game_mirror_flag[4];                 /* 0xAA5B0 */

#define P(x) ((uint32_t)(uintptr_t)(x))
#define SHAPE_POINTER (*(volatile uint32_t *)(P(&game_part_record) + 4))

static struct {
    uint8_t before[0xA64];
    int32_t view[28];
} camera;
static int32_t object[8];         /* +4 flags (not a billboard), +8 position, +0x14 angles */
static int32_t model[64];         /* +0x10 the animation frame count: -1, not animated */
static int32_t part_record[0x54]; /* +0 a pointer to a, +0x144 b */
static int32_t path_a;
static uint8_t shape[0x70];

static struct {
    uint32_t slot0, view, model, part_record, shape, object;
    uint8_t mirror;
} saved;

static void lay_out(void) {
    saved.slot0 = camera_pointers[0];
    saved.view = current_view;
    saved.model = game_drawn_model;
    saved.part_record = game_part_record;
    saved.shape = SHAPE_POINTER;
    saved.object = game_current_material[3];
    saved.mirror = game_mirror_flag[0];
    camera_pointers[0] = P(&camera);
    current_view = P(camera.view);
    object[2] = 1000;
    object[4] = -2000;
    game_current_material[3] = P(object);
    model[0x10 / 4] = -1;
    game_drawn_model = P(model);
    /* a + b = -10 < -8: not the near path; b - a = 2^32 - 10 above any far value: plain. */
    path_a = (int32_t)0x80000000u;
    part_record[0] = (int32_t)P(&path_a);
    part_record[0x144 / 4] = 0x7FFFFFF6;
    game_part_record = P(part_record);
    memcpy(&shape[0x68], "nearpart", 8);
    SHAPE_POINTER = P(shape);
    game_mirror_flag[0] = 0;
}

static void give_back(void) {
    camera_pointers[0] = saved.slot0;
    current_view = saved.view;
    game_drawn_model = saved.model;
    game_part_record = saved.part_record;
    SHAPE_POINTER = saved.shape;
    game_current_material[3] = saved.object;
    game_mirror_flag[0] = saved.mirror;
}

static int wanted(void) { return environment_value("NEARLIST") != 0; }

int check_nearlist(void) {
    if (!wanted()) return 0;
    lay_out();
    const uint32_t main_list = P(game_transformed) - 0x1F40u;
    int failed = 0;
    for (uint32_t frame = 1; frame <= 2 && !failed; ++frame) {
        for (uint32_t k = 0; k < frame && !failed; ++k) {
            if (depth_site_call(list_built_site, 7, main_list) != 8) failed = CHECK_NEARLIST_PLACE;
        }
        glide_call(GI_grBufferSwap, 1, (const uint32_t[]){1});
    }
    give_back();
    return failed;
}
