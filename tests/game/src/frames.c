/* The frame loop: menu frames and race frames as the game runs them (a menu frame between
   race frames too). Each frame reaches the
   runtime's hooked places in the game's order: the frame start, the menu or race frame timer,
   the main view (the view set-up routine, then the world drawing routine), the HUD place, the
   HUD, from the second race frame on a mirror view (set-up and world drawing again), the frame
   end place, more HUD, the buffer swap and the wait for the timer.

   The world moves every race step: the camera drives forward and turns (with one cut, a jump of
   5000 units, at CUT_FRAME), and the object table holds cars, smoke and a car that jumps 5000
   units every step. The world drawing routine draws two triangles for the camera and one for
   each object, with their values in the vertices' colour and texture fields (and the view
   set-up's registers and the number of world drawings so far), and changes whatever host and
   guest state an in-between frame's drawing of the view again must leave as the game's step
   left it: it downloads a texture, a palette and an NCC table made from that number (so that the
   last in-between frame, which shows the latest step, still downloads other bytes), sets the
   hint mask, locks the frame buffer (the frame loop unlocks it before the swap, after a lock of
   another write mode), begins a model
   part (the depth tags), and writes into a DPMI memory block (into its second page only when
   the view is drawn again within a frame), a DOS memory block, the BIOS data area and the last
   byte of the DOS environment's block (allocated for the game by the system). The DPMI
   block is freed and allocated again (at the same place, not filled) at REALLOC_FRAME.

   In deterministic mode the game checks the ticks each frame waited: 2 for menu frames and the
   race frames' ticks per step, FRAMETICKS from the environment (3 when it is not there). */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
void world_draw(void);
void frame_end_point(void);
void hud_point(void);
void menu_timer_point(void);
void race_timer_point(void);
void frame_start_point(void);
void view_setup(void);
void background_triangle(const void *a, const void *b, const void *c);
extern volatile uint32_t current_view;
extern volatile uint32_t setup_calls;
extern volatile uint32_t setup_registers[4];
extern char depth_site_78e71[];
uint32_t depth_site_call(const void *routine, uint32_t eax, uint32_t esi);
void between_segments(uint32_t again); /* between.c */

#define ARGS(...) ((const uint32_t[]){__VA_ARGS__})
#define G(name, ...) glide_call(GI_##name, sizeof(ARGS(__VA_ARGS__)) / 4, ARGS(__VA_ARGS__))
#define P(p) ((uint32_t)(uintptr_t)(p))

typedef struct {
    float x, y, z, r, g, b, ooz, a, oow;
    struct {
        float sow, tow, oow;
    } tmu[3];
} Vertex;

typedef struct {
    uint32_t small_lod, large_lod, aspect, format;
    void *data;
} TexInfo;

/* A camera record: the view structure at +0xA64, the mode word at +0xAE4. */
typedef struct {
    uint8_t before[0xA64];
    int32_t view[28];
    uint8_t after[0x10];
    uint32_t mode;
} CameraRecord;

/* A game object: its position at +8, its angles at +20, the smoke word at +32. */
typedef struct {
    uint32_t head[2];
    int32_t position[3];
    int32_t angles[3];
    int32_t smoke;
} GameObject;

typedef struct {
    char name[12];
    GameObject *object;
    uint32_t pad[2];
    int32_t end;
} ObjectEntry;

extern ObjectEntry game_object_table[];

enum { MENU_FRAMES = 3, RACE_FRAMES = 10, CUT_FRAME = 6, OBJECTS = 6, REALLOC_FRAME = 3 };
enum { LINEAR_BYTES = 0x2000, DOS_PARAGRAPHS = 0x10, BIOS_BYTE = 0x4F0 };
/* Two menu frames, four race frames, a menu frame, six race frames. */
static const uint8_t is_race[MENU_FRAMES + RACE_FRAMES] = {0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1};

static CameraRecord cameras[3];
static GameObject objects[OBJECTS];
static const char *const names[OBJECTS] = {"auto1", "auto2", "asmoke1", "tree", "auto3", "a2smoke"};
static uint8_t texels[64];
static uint32_t palette[256];
static uint8_t ncc[64];
static uint32_t waited[MENU_FRAMES + RACE_FRAMES];
/* World drawings so far, and within the frame (the frame loop clears it at each frame start). */
static uint32_t draws, frame_draws;
/* The DPMI block (two pages), its handle, and the DOS block's address. */
static uint32_t *linear_block;
static uint32_t linear_handle;
static uint8_t *dos_block;
static uint32_t lfb_info[5];

/* cos and sin of 3 degrees x n in 2.14 fixed point. */
static const int32_t turn[12][2] = {{16384, 0},     {16362, 857},   {16294, 1713}, {16182, 2563},
                                    {16026, 3406},  {15826, 4240},  {15582, 5063}, {15296, 5872},
                                    {14968, 6664},  {14598, 7438},  {14189, 8192}, {13741, 8923}};

static void set_view(int32_t *v, int32_t k) {
    const int32_t c = turn[k][0], s = turn[k][1];
    v[0] = (2040 + 4 * k) & 0x7FF; /* passes 2047 -> 0 */
    v[1] = 100 + 20 * k;
    v[2] = 7;
    v[3] = 1000 + 200 * k + (k >= CUT_FRAME ? 5000 : 0);
    v[4] = 50;
    v[5] = -300 * k;
    const int32_t basis[9] = {c, 0, -s, 0, 16384, 0, s, 0, c};
    for (int i = 0; i < 9; ++i) v[6 + i] = basis[i];
    v[15] = 0x1111;
    v[16] = 0x2222;
    v[17] = 0x3333;
    for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) v[18 + 3 * q + r] = basis[3 * r + q];
    v[27] = 0x4444;
}

static void step_world(int32_t k) {
    set_view(cameras[0].view, k);
    set_view(cameras[2].view, k);
    cameras[2].view[4] = 80; /* the mirror looks from a little higher */
    for (int i = 0; i < OBJECTS; ++i) {
        GameObject *o = &objects[i];
        o->position[0] = 100 * i + 100 * k;
        o->position[1] = 10 * i;
        o->position[2] = 2000 - 50 * k * (i == 1 ? 1 : 0);
        o->angles[0] = (2040 + 3 * k) & 0x7FF;
        o->angles[1] = 8 * k;
        o->angles[2] = i;
        o->smoke = -1;
    }
    objects[4].position[0] = 5000 * k;                /* jumps more than 4000 units */
    objects[2].smoke = 100 + 200 * k;                 /* smoke that grows */
    objects[5].smoke = 300 - 20 * k;                  /* smoke that falls */
    objects[3].position[0] = 777;                     /* stands still */
}

static void fill(Vertex *v, float x, float y, float r, float g, float b, float a, float s, float t, float z) {
    memset(v, 0, sizeof *v);
    v->x = x;
    v->y = y;
    v->r = r;
    v->g = g;
    v->b = b;
    v->a = a;
    v->ooz = z;
    v->oow = 1.0f;
    v->tmu[0].sow = s;
    v->tmu[0].tow = t;
    v->tmu[0].oow = 1.0f;
}

/* The world drawing routine's body: view 2 is the mirror's. */
void world_draw_c(uint32_t view) {
    const int32_t *v = view == 2 ? cameras[2].view : (const int32_t *)current_view;
    const uint32_t n = ++draws;
    ++frame_draws;
    between_segments(frame_draws > 2); /* more than two views: an in-between frame draws again */
    G(grConstantColorValue, 0x10000u * view + (uint32_t)(v[3] & 0xFFFF));
    for (int i = 0; i < 64; ++i) texels[i] = (uint8_t)(n * 3 + (uint32_t)i);
    static TexInfo info;
    info.small_lod = 5;
    info.large_lod = 5;
    info.aspect = 3;
    info.format = 5;
    info.data = texels;
    G(grTexDownloadMipMap, 0, 0x20000, 3, P(&info));
    for (int i = 0; i < 256; ++i) palette[i] = n * 7 + (uint32_t)i;
    G(grTexDownloadTable, 0, 2, P(palette));
    for (int i = 0; i < 64; ++i) ncc[i] = (uint8_t)(n * 5 + (uint32_t)i);
    G(grTexDownloadTable, 0, 0, P(ncc));
    G(grHints, 0, 0x100 + n);
    G(grLfbLock, 1, 1, 0, 0, 0, P(lfb_info));
    (void)depth_site_call(depth_site_78e71, 0, 0);
    if (linear_block) linear_block[frame_draws > 2 ? 1024 : 0] += n;
    if (dos_block) {
        uint32_t word;
        copy_bytes(&word, dos_block, 4);
        word += n;
        copy_bytes(dos_block, &word, 4);
    }
    const uint8_t bios = (uint8_t)n;
    copy_bytes((void *)BIOS_BYTE, &bios, 1);
    /* The last byte of the DOS environment's block (a block the system allocated for the game). */
    ((volatile uint8_t *)(uintptr_t)environment_pointer)[0xFFF] = (uint8_t)n;

    Vertex a, b, c;
    fill(&a, 10, 10, (float)v[3], (float)v[4], (float)v[5], 200.0f + (float)view, (float)v[0], (float)v[1], 1);
    fill(&b, 20, 10, (float)v[6], (float)v[7], (float)v[8], 255, (float)v[2], (float)v[15], 1);
    fill(&c, 10, 20, (float)v[9], (float)v[10], (float)v[11], 255, (float)v[12], (float)v[13], 1);
    background_triangle(&a, &b, &c);
    fill(&a, 10, 30, (float)v[14], (float)v[16], (float)v[27], 255, 0, 0, 1);
    fill(&b, 20, 30, (float)setup_registers[0], (float)setup_registers[1], (float)setup_registers[2], 255,
         (float)setup_registers[3], 0, 1);
    fill(&c, 10, 40, (float)n, (float)frame_draws, 0, 255, 0, 0, 1);
    background_triangle(&a, &b, &c);
    for (int i = 0; game_object_table[i].end != -1; ++i) {
        const GameObject *o = game_object_table[i].object;
        fill(&a, 30 + (float)i, 10, (float)o->position[0], (float)o->position[1], (float)o->position[2], 1,
             (float)o->angles[0], (float)o->angles[1], 1);
        fill(&b, 40 + (float)i, 10, (float)o->smoke, (float)i, (float)o->angles[2], 255, 0, 0, 1);
        fill(&c, 30 + (float)i, 20, 0, 0, 0, 255, 0, 0, 1);
        background_triangle(&a, &b, &c);
    }
}

static void hud(float marker) {
    G(grConstantColorValue, (uint32_t)marker);
    Vertex a, b, c;
    fill(&a, 600, 10, 1, 2, 3, marker, 0, 0, 1);
    fill(&b, 620, 10, 1, 2, 3, 255, 0, 0, 1);
    fill(&c, 600, 30, 1, 2, 3, 255, 0, 0, 1);
    G(grDrawTriangle, P(&a), P(&b), P(&c));
}

static void call_view_setup(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    asm volatile("call view_setup" : "+a"(eax), "+d"(edx), "+b"(ebx), "+c"(ecx) : : "memory", "cc");
}
static void call_world_draw(uint32_t view) {
    asm volatile("call world_draw" : "+a"(view) : : "memory", "cc");
}

static uint32_t wanted_race_ticks(void) {
    const char *p = environment_value("FRAMETICKS");
    if (!p) return 3;
    uint32_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + (uint32_t)(*p - '0');
    return n;
}

/* DPMI 0501h: a linear block of LINEAR_BYTES; its address (0 when refused) and handle. */
static uint32_t *allocate_linear(uint32_t *handle) {
    struct int_regs r = {0x0501, 0, LINEAR_BYTES, 0, 0, 0};
    if (int31_regs(&r)) return 0;
    *handle = (r.esi & 0xFFFF) << 16 | (r.edi & 0xFFFF);
    return (uint32_t *)(uintptr_t)((r.ebx & 0xFFFF) << 16 | (r.ecx & 0xFFFF));
}

static int free_linear(uint32_t handle) {
    struct int_regs r = {0x0502, 0, 0, 0, handle >> 16, handle & 0xFFFF};
    return int31_regs(&r);
}

int check_frames(void) {
    const int exact = ((const volatile uint8_t *)wait_for_timer)[0] == 0xE9;
    linear_block = allocate_linear(&linear_handle);
    if (!linear_block) return CHECK_FRAMES_MEMORY;
    memset(linear_block, 0x5A, LINEAR_BYTES);
    struct int_regs r = {0x0100, DOS_PARAGRAPHS, 0, 0, 0, 0};
    if (int31_regs(&r)) return CHECK_FRAMES_MEMORY;
    dos_block = (uint8_t *)(uintptr_t)((r.eax & 0xFFFF) * 16);
    for (int i = 0; i < 3; ++i) camera_pointers[i] = (uint32_t)(uintptr_t)&cameras[i];
    cameras[0].mode = 3;
    for (int i = 0; i < OBJECTS; ++i) {
        memset(game_object_table[i].name, 0, sizeof game_object_table[i].name);
        memcpy(game_object_table[i].name, names[i], strlen(names[i]));
        game_object_table[i].object = &objects[i];
        game_object_table[i].end = 0;
    }
    game_object_table[OBJECTS].end = -1;
    current_view = (uint32_t)(uintptr_t)cameras[0].view;

    int32_t k = -1;
    for (int f = 0; f < MENU_FRAMES + RACE_FRAMES; ++f) {
        const int race = is_race[f];
        if (race) ++k;
        frame_start_point();
        frame_draws = 0;
        if (race) {
            race_timer_point();
            if (k == REALLOC_FRAME) {
                uint32_t *const before = linear_block;
                if (free_linear(linear_handle)) return CHECK_FRAMES_MEMORY;
                linear_block = allocate_linear(&linear_handle);
                if (!linear_block || (exact && linear_block != before)) return CHECK_FRAMES_MEMORY;
            }
            step_world(k);
            call_view_setup(320, 400, 1, 0);
            call_world_draw(0);
            hud_point();
            hud(77);
            if (k >= 1) {
                call_view_setup(160, 100, 7, 3);
                call_world_draw(2);
            }
            frame_end_point();
            hud(78);
            /* The frame ends with the frame buffer unlocked from a lock of another write mode
               than the world drawing's, and no hint. */
            G(grLfbUnlock, 1, 1);
            G(grLfbLock, 1, 1, 1, 0, 0, P(lfb_info));
            G(grLfbUnlock, 1, 1);
            G(grHints, 0, 0);
        } else {
            menu_timer_point();
            hud(70);
        }
        G(grBufferSwap, 1);
        if (exact) {
            tick_variable = 0;
            wait_for_timer();
            waited[f] = tick_variable;
            tick_variable = 0;
        }
    }
    if (exact) {
        const uint32_t race_ticks = wanted_race_ticks();
        for (int f = 0; f < MENU_FRAMES + RACE_FRAMES; ++f) {
            if (waited[f] != (is_race[f] ? race_ticks : 2u)) return CHECK_FRAMES_TICKS;
        }
    }
    if (setup_calls < RACE_FRAMES) return CHECK_FRAMES_SETUP;
    return 0;
}
