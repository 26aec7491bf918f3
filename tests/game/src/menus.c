/* The menus' 3D scenes: when the DOS environment holds an entry MENUS=, after the other areas
   the game runs MENUS_FRAMES menu frames through the places the native menus hook. Each frame
   runs the menu frame timer, the menu frame's start, the menu objects' set-up (EAX its draw
   list) and the objects' view between two marker triangles (vertex red MENUS_MARKER and
   MENUS_MARKER + 1), then swaps. The menu camera (the current view) turns by MENUS_TURN and
   moves by MENUS_STEP towards -z every frame. The world is the race world of scene.c, whose
   models the menu objects' scene is made from. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
void background_triangle(const void *a, const void *b, const void *c);
void menu_timer_point(void);
void menu_frame_start_point(void);
void menu_objects(void);
void menu_objects_view(void);

extern volatile uint32_t current_view;
extern volatile uint32_t menu_calls[3];

typedef struct {
    float x, y, z, r, g, b, ooz, a, oow;
    struct {
        float sow, tow, oow;
    } tmu[3];
} MenuVertex;

static int32_t menu_camera[6];
static uint32_t draw_list[2];

static void menu_marker(float red) {
    MenuVertex v[3];
    memset(v, 0, sizeof v);
    for (int i = 0; i < 3; ++i) {
        v[i].x = 200.0f + 10.0f * (float)(i & 1);
        v[i].y = 100.0f + 10.0f * (float)(i >> 1);
        v[i].r = red;
        v[i].a = 255.0f;
        v[i].ooz = 1.0f;
        v[i].oow = 1.0f;
    }
    background_triangle(&v[0], &v[1], &v[2]);
}

static int menus_asked(void) { return environment_value("MENUS") != 0; }

int check_menus(void) {
    if (!menus_asked()) return 0;
    for (int32_t k = 0; k < MENUS_FRAMES; ++k) {
        menu_camera[0] = 0;
        menu_camera[1] = MENUS_TURN * k;
        menu_camera[2] = 0;
        menu_camera[3] = 700;
        menu_camera[4] = 150;
        menu_camera[5] = 4000 - MENUS_STEP * k;
        current_view = (uint32_t)(uintptr_t)menu_camera;
        menu_timer_point();
        menu_frame_start_point();
        uint32_t eax = (uint32_t)(uintptr_t)draw_list;
        asm volatile("call menu_objects" : "+a"(eax) : : "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
        menu_marker((float)MENUS_MARKER);
        menu_objects_view();
        menu_marker((float)(MENUS_MARKER + 1));
        glide_call(GI_grBufferSwap, 1, (const uint32_t[]){1});
    }
    for (int i = 0; i < 3; ++i) {
        if (menu_calls[i] != MENUS_FRAMES) return CHECK_MENUS_ROUTINES;
    }
    return 0;
}
