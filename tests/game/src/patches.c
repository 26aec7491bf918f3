/* The game patches on the synthetic game (run when the DOS environment has PATCHES=1): first
   the patched code and data (patch_sites.S), the far plane at 300 %, the unlock's held progress
   values across a save, a won championship and another profile's load, and the autopilot, each
   switched through a clear colour the test's backend turns into the option; then the race
   conditions' live switching. The area lays out a race of two cars on track 1 (data path C:\QV, track base name
   "ring"; the archives of both asset sets are in data/GFX), enters the race set-up routine that
   the runtime hooks, and runs frames: the first prepares live switching by calling the game's
   loading routines below (patches.S), the next ones switch to night and back to the race's own
   day, asked for through a clear colour (PATCHES_REQUEST | value) that the test's backend turns
   into the conditions setting. A second race then fails its preparation at the second car's
   model, which must leave the game's memory as it was. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
uint32_t patches_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx);
void frame_start_point(void);
void race_setup(void);

#define ARGS(...) ((const uint32_t[]){__VA_ARGS__})
#define G(name, ...) glide_call(GI_##name, sizeof(ARGS(__VA_ARGS__)) / 4, ARGS(__VA_ARGS__))
#define P(p) ((uint32_t)(uintptr_t)(p))

/* The race's values (0x1435BC): car count, track number, condition, detail level, six cars. */
struct race {
    uint32_t car_count, track, condition, detail;
    struct {
        uint32_t archive, set;
        uint8_t rest[0x2C - 8];
    } cars[6];
};
extern volatile struct race game_race;
extern volatile uint32_t game_condition_words[3];  /* 0x12373C */
extern volatile uint32_t game_view_block[26];      /* 0x128E24 */
extern char game_data_path[200];                    /* 0x1313BC */
extern volatile uint32_t game_horizon[3];          /* 0x136524 */
extern char game_track_base[16];                    /* 0x13669C */
extern volatile uint32_t game_sky_word;            /* 0x174000 */
extern uint32_t game_sky_ram, game_model_table, game_current_block, game_clock, game_sky_tmu, game_sky_info[5];
extern uint8_t game_libraries[32 * 44];
extern volatile uint32_t game_env_library;         /* 0xAA6A8 */
extern uint8_t game_cars[];
extern volatile uint8_t game_player_flag;
extern uint32_t game_object_table[16 * 7];         /* 28-byte entries: +12 object, +24 end */

#define OBJECT_SLOT(i) (&game_object_table[(i) * 7])
/* Clear colours the test's backend turns into options: the conditions setting (+ value), the
   autopilot (+ 0 or 1) and unlock all content (+ 0 or 1). */
#define PATCHES_REQUEST 0x5E770000u
#define AUTOPILOT_REQUEST 0x5E780000u
#define UNLOCK_REQUEST 0x5E790000u
/* Asks the test's backend to note the native race scene's rebuild flag and clear it. */
#define REBUILD_QUERY 0x5E7A0000u

/* patch_sites.S and frames.S */
extern uint8_t game_frustum[];
extern uint8_t game_detail_site1[29], game_detail_site2[29];
extern uint8_t game_object_list1[], game_object_list2[], game_object_list3[];
extern uint8_t game_progress[0x8500];
extern uint32_t game_rewards[4 * 7];
extern uint32_t game_controls[4];
extern volatile uint32_t game_car_index;
extern volatile uint32_t setup_registers[4];
void save_progress(void);
void progress_loaded(void);
void championship_won(void);
void far_plane(void);
void race_far_plane(void);
void view_setup(void);
uint32_t game_saved_progress[0x8500 / 4];

/* What the game's routines did. */
static char selected[256];
static uint32_t select_calls, load_calls, model_loads, setup_calls, fog_calls, fog_colour, camera_calls;
static uint32_t camera_args[2];
static int32_t fail_model_load = -1;
static uint32_t models[64];
static uint32_t number_cells[16];
static uint32_t next_model = 40;
static uint32_t own_models[2][8], new_models[16][8];
static uint32_t new_model_count;
static uint8_t camera_record[0xAE8];
static uint16_t backdrop_texels[32 * 32];

uint32_t patches_select_archive(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)edx, (void)ebx, (void)ecx;
    const char *path = (const char *)(uintptr_t)eax;
    size_t n = strlen(path);
    if (n >= sizeof selected) n = sizeof selected - 1;
    memcpy(selected, path, n);
    selected[n] = 0;
    ++select_calls;
    return 0;
}

/* Loads a set from the selected archive: takes a set slot; the environment and the backdrop
   change the values that the preparation saves and puts back. */
uint32_t patches_load_set(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)ebx, (void)ecx;
    const char *name = (const char *)(uintptr_t)eax;
    const size_t n = strlen(selected);
    const uint32_t set = n >= 6 ? (uint32_t)(selected[n - 6] - '0') : 9;
    ++load_calls;
    for (int i = 0; i < 32; ++i) {
        uint32_t *slot = (uint32_t *)(game_libraries + 44 * i);
        if (*slot == 0) {
            *slot = 0x510 + load_calls;
            break;
        }
    }
    game_current_block = 0xB10C0000u + load_calls;
    game_view_block[7] = 0xB10C0000u + load_calls;
    if (edx == 4) game_env_library = 0xE0 + set;
    if (edx == 2) {
        /* The other backdrop where the current one is, with the same size. */
        const uint32_t other = (uint32_t)(name[strlen(name) - 1] - '0');
        for (int i = 0; i < 32 * 32; ++i) backdrop_texels[i] = (uint16_t)(0x1111u * (other + 1) + (uint32_t)i);
        game_sky_info[0] = 0xB10C;
        const uint32_t info[5] = {game_sky_info[1], game_sky_info[1], game_sky_info[2], 0xA, P(backdrop_texels)};
        G(grTexDownloadMipMap, 0, game_sky_tmu, 3, P(info));
    }
    return 0;
}

/* Makes an object-type entry for a set name: its object is a cell holding a new model number. */
uint32_t patches_create_object_type(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)eax, (void)edx, (void)ecx;
    for (uint32_t i = 1; OBJECT_SLOT(i)[6] != 0xFFFFFFFFu; ++i) {
        if (OBJECT_SLOT(i)[3]) continue;
        number_cells[i] = next_model++;
        OBJECT_SLOT(i)[3] = P(&number_cells[i]);
        *(uint32_t *)(uintptr_t)ebx = i;
        return 0;
    }
    *(uint32_t *)(uintptr_t)ebx = 999;
    return 0;
}

/* Loads an entry's model into the model table; fails at the load fail_model_load counts. */
uint32_t patches_load_model(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)eax, (void)ebx, (void)ecx;
    const uint32_t number = *(const uint32_t *)(uintptr_t)OBJECT_SLOT(edx)[3];
    models[number & 63] = P(new_models[new_model_count++ & 15]);
    return (int32_t)model_loads++ == fail_model_load;
}

uint32_t patches_fog_colour(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)edx, (void)ebx, (void)ecx;
    fog_colour = eax;
    ++fog_calls;
    return 0;
}

uint32_t patches_refresh_camera(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)ebx, (void)ecx;
    camera_args[0] = eax;
    camera_args[1] = edx;
    ++camera_calls;
    return 0;
}

uint32_t patches_race_setup(uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) {
    (void)eax, (void)edx, (void)ebx, (void)ecx;
    ++setup_calls;
    return 0;
}

/* One game frame; a request asks the test's backend for an option. */
static void frame_asking(uint32_t colour) {
    frame_start_point();
    if (colour) G(grBufferClear, colour, 0, 0);
    G(grBufferSwap, 1);
}
static void frame(int request) { frame_asking(request >= 0 ? PATCHES_REQUEST | (uint32_t)request : 0); }
/* A menu's frame: a buffer swap without the race's frame start. */
static void menu_swap_asking(uint32_t colour) {
    G(grBufferClear, colour, 0, 0);
    G(grBufferSwap, 1);
}

static uint32_t u32_at(const uint8_t *p, uint32_t offset) {
    uint32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}
static void put_u32_at(uint8_t *p, uint32_t offset, uint32_t v) { memcpy(p + offset, &v, 4); }

/* The six held values' offsets in the progress record. */
static const uint32_t held_offsets[6] = {0x24, 0x28, 0xC8, 0x250, 0x3D8, 0x560};
static int progress_is(const uint8_t *record, const uint32_t values[6]) {
    for (int i = 0; i < 6; ++i)
        if (u32_at(record, held_offsets[i]) != values[i]) return 0;
    return 1;
}
static void set_progress(const uint32_t values[6]) {
    for (int i = 0; i < 6; ++i) put_u32_at(game_progress, held_offsets[i], values[i]);
}

/* The code and data the installers patched, the far plane and the frustum it gives. */
static int check_sites(void) {
    static const uint32_t shift_sites[8] = {0x7A18E, 0x7A191, 0x7A1B4, 0x7A1B7, 0x7A375, 0x7A378, 0x7A39B, 0x7A39E};
    for (int i = 0; i < 8; ++i)
        if (game_frustum[shift_sites[i] - 0x7A08C] != 12) return CHECK_PATCHES_SITES;
    const uint32_t moved = u32_at(game_frustum, 0x7A53D - 0x7A08C);
    if (moved == 0 || moved == P(game_object_list1) || u32_at(game_frustum, 0x7A668 - 0x7A08C) != moved)
        return CHECK_PATCHES_SITES;
    if (game_detail_site1[0] != 0x8B || game_detail_site1[24] != 0xE9 || game_detail_site2[0] != 0x8B)
        return CHECK_PATCHES_SITES;
    if (u32_at((const uint8_t *)save_progress, 0x3B978 - 0x3B934) == P(game_progress)) return CHECK_PATCHES_SITES;
    /* The far plane at 300 %, and the frustum the next view set-up writes for it. */
    const int32_t far = (int32_t)patches_call(far_plane, (uint32_t)-40000, 0, 0, 0);
    if (far != -120000) return CHECK_PATCHES_FAR_PLANE;
    patches_call(view_setup, 320, 400, 1, 0);
    if ((int32_t)u32_at(game_frustum, 0) != -32937 || (int32_t)u32_at(game_frustum, 0xC) != 32937 ||
        (int32_t)u32_at(game_frustum, 8) != -31024 || (int32_t)u32_at(game_frustum, 0x14) != -31024)
        return CHECK_PATCHES_FAR_PLANE;
    /* The far plane set from the race set-up asks for the race scene to be built again. */
    G(grBufferClear, REBUILD_QUERY, 0, 0);
    patches_call(far_plane, (uint32_t)-40000, 0, 0, 0);
    G(grBufferClear, REBUILD_QUERY, 0, 0);
    patches_call(race_far_plane, (uint32_t)-40000, 0, 0, 0);
    G(grBufferClear, REBUILD_QUERY, 0, 0);
    /* A 4:3 display: the view keeps 320. */
    if (setup_registers[0] != 320) return CHECK_PATCHES_WIDESCREEN;
    return 0;
}

/* Unlock all content, held from the buffer swap on that asks for it (a menu's, without a frame
   start): profile A held, saved with its own values, a championship won; profile B loaded keeps
   none of A's values; off gives B its own values back. */
static int check_unlock(void) {
    static const uint32_t held[6] = {4, 3, 1, 1, 1, 1};
    static const uint32_t profile_a[6] = {1, 0, 0, 0, 0, 0};
    static const uint32_t a_won[6] = {2, 11, 0, 0, 1, 0};
    static const uint32_t profile_b[6] = {3, 1, 1, 0, 0, 0};
    memset(game_progress, 0, sizeof game_progress);
    game_progress[0x100] = 0x5A;
    set_progress(profile_a);
    put_u32_at(game_progress, 0x20, 1);  /* the selector: reward record 1 */
    game_rewards[7] = 2, game_rewards[7 + 2] = 11;
    menu_swap_asking(UNLOCK_REQUEST | 1);
    if (!progress_is(game_progress, held)) return CHECK_PATCHES_UNLOCK_HELD;
    save_progress();
    const uint8_t *saved = (const uint8_t *)game_saved_progress;
    if (!progress_is(saved, profile_a) || saved[0x100] != 0x5A) return CHECK_PATCHES_UNLOCK_SAVE;
    patches_call(championship_won, 2 * 392, 0, 0, 0);
    save_progress();
    if (!progress_is(saved, a_won) || !progress_is(game_progress, held)) return CHECK_PATCHES_UNLOCK_SAVE;
    /* Profile B is loaded. */
    set_progress(profile_b);
    put_u32_at(game_progress, 0x20, 0);
    patches_call(progress_loaded, 0, 0, 0, 0);
    if (!progress_is(game_progress, held)) return CHECK_PATCHES_UNLOCK_PROFILE;
    save_progress();
    if (!progress_is(saved, profile_b)) return CHECK_PATCHES_UNLOCK_PROFILE;
    menu_swap_asking(UNLOCK_REQUEST | 0);
    if (!progress_is(game_progress, profile_b)) return CHECK_PATCHES_UNLOCK_OFF;
    return 0;
}

/* The autopilot takes the player's car (its control pointer cleared) and gives it back. */
static int check_autopilot(void) {
    const uint32_t saved_index = game_car_index;
    uint8_t *pointer = game_cars + 0xB4;
    game_car_index = 0;
    put_u32_at(pointer, 0, P(game_controls));
    frame_asking(AUTOPILOT_REQUEST | 1);
    frame(-1);
    if (u32_at(pointer, 0) != 0) return CHECK_PATCHES_AUTOPILOT;
    frame_asking(AUTOPILOT_REQUEST | 0);
    frame(-1);
    if (u32_at(pointer, 0) != P(game_controls)) return CHECK_PATCHES_AUTOPILOT;
    game_car_index = saved_index;
    return 0;
}

/* The game's memory that a failed preparation must leave as it was. */
struct snapshot {
    uint32_t view_block[26], current_block, env, sky_tmu, sky_info[5], models[64], objects[16 * 7];
    uint8_t libraries[32 * 44];
};
static struct snapshot before, now;

static void take(struct snapshot *s) {
    memcpy(s->view_block, (const void *)game_view_block, sizeof s->view_block);
    s->current_block = game_current_block;
    s->env = game_env_library;
    s->sky_tmu = game_sky_tmu;
    memcpy(s->sky_info, game_sky_info, sizeof s->sky_info);
    memcpy(s->models, models, sizeof s->models);
    memcpy(s->objects, game_object_table, sizeof s->objects);
    memcpy(s->libraries, game_libraries, sizeof s->libraries);
}

static void lay_out_race(void) {
    memcpy(game_data_path, "C:\\QV", 6);
    memcpy(game_track_base, "ring", 5);
    game_race.car_count = 2;
    game_race.track = 0;
    game_race.condition = 0;
    game_race.detail = 0;
    memset(game_object_table, 0, 16 * 28);
    OBJECT_SLOT(15)[6] = 0xFFFFFFFFu;
    memset(game_libraries, 0, sizeof game_libraries);
    *(uint32_t *)game_libraries = 1;  /* one set slot in use */
    game_model_table = P(models);
    for (uint32_t car = 0; car < 2; ++car) {
        game_race.cars[car].archive = car;
        game_race.cars[car].set = car;
        *(uint32_t *)(game_cars + CAR_SIZE * car + 0xBF0) = car + 1;
        number_cells[car + 1] = 10 + car;
        OBJECT_SLOT(car + 1)[3] = P(&number_cells[car + 1]);
        models[10 + car] = P(own_models[car]);
    }
    game_env_library = 0xE0;
    game_current_block = 0x1234;
    for (int i = 0; i < 26; ++i) game_view_block[i] = 0x7000u + (uint32_t)i;
    game_horizon[0] = 0x80, game_horizon[1] = 0x40, game_horizon[2] = 0x20;
    camera_pointers[0] = P(camera_record);
    *(uint32_t *)(camera_record + 0xAE4) = 77;
    game_player_flag &= (uint8_t)~0x40u;
    /* The backdrop: 32 x 32 texels of 16 bits where the sky is. */
    game_sky_info[1] = 3, game_sky_info[2] = 3, game_sky_info[3] = 10;
}

int check_patches(void) {
    const char *asked = environment_value("PATCHES");
    if (!asked || !str_eq(asked, "1")) return 0;
    int failed = check_sites();
    if (!failed) failed = check_unlock();
    if (!failed) failed = check_autopilot();
    if (failed) return failed;
    const uint32_t saved_model_table = game_model_table, saved_block = game_current_block;
    const uint32_t saved_env = game_env_library, saved_camera = camera_pointers[0];
    static uint8_t saved_libraries[32 * 44];
    static uint32_t saved_objects[16 * 7], saved_sky_info[5];
    memcpy(saved_sky_info, game_sky_info, sizeof saved_sky_info);
    memcpy(saved_libraries, game_libraries, sizeof saved_libraries);
    memcpy(saved_objects, game_object_table, sizeof saved_objects);
    lay_out_race();

    /* The set-up: the hook forces the high detail level and checks both sets' archives. */
    patches_call(race_setup, 0, 1, 0, 0);
    if (setup_calls != 1 || game_race.detail != 2 || game_race.condition != 0) return CHECK_PATCHES_SETUP;
    take(&before);
    frame(-1);  /* the preparation: both cars, the environment and the backdrop of night */
    take(&now);
    if (select_calls != 4 || load_calls != 4 || model_loads != 2 || str_eq(selected, "C:\\QV\\gfx\\ring2.dat") == 0 ||
        memcmp(now.view_block, before.view_block, sizeof now.view_block) || now.current_block != before.current_block ||
        now.env != before.env || now.sky_tmu != before.sky_tmu || memcmp(now.sky_info, before.sky_info, sizeof now.sky_info) ||
        memcmp(now.objects, before.objects, sizeof now.objects) || models[10] != P(own_models[0]))
        return CHECK_PATCHES_PREPARED;

    /* Night, live: the night models, environment and condition words. */
    frame(2);
    frame(-1);
    if (game_race.condition != 1 || game_condition_words[0] != 1 || game_condition_words[1] != 1 ||
        game_condition_words[2] != 0 || models[10] != P(new_models[0]) || models[11] != P(new_models[1]) ||
        game_env_library != 0xE1 || fog_calls != 1 || fog_colour != 0 || camera_calls != 1 ||
        camera_args[0] != P(camera_record) || camera_args[1] != 77 || game_sky_word != 0x7FFFFFFFu)
        return CHECK_PATCHES_NIGHT;
    /* Back to the race's own day ("game"). */
    frame(0);
    frame(-1);
    if (game_race.condition != 0 || game_condition_words[0] != 0 || game_condition_words[2] != 1 ||
        models[10] != P(own_models[0]) || models[11] != P(own_models[1]) || game_env_library != 0xE0 || fog_calls != 2)
        return CHECK_PATCHES_DAY;

    /* A second race whose preparation fails at the second car's model: nothing changes. */
    fail_model_load = (int32_t)model_loads + 1;
    patches_call(race_setup, 0, 1, 0, 0);
    take(&before);
    frame(-1);
    take(&now);
    if (model_loads != 4 || memcmp(&now, &before, sizeof now)) return CHECK_PATCHES_RESTORED;
    frame(2);  /* not ready: night is not reached */
    frame(0);
    if (game_race.condition != 0 || fog_calls != 2) return CHECK_PATCHES_RESTORED;

    game_model_table = saved_model_table;
    game_current_block = saved_block;
    game_env_library = saved_env;
    camera_pointers[0] = saved_camera;
    memcpy(game_libraries, saved_libraries, sizeof saved_libraries);
    memcpy(game_object_table, saved_objects, sizeof saved_objects);
    memcpy(game_sky_info, saved_sky_info, sizeof saved_sky_info);
    return 0;
}
