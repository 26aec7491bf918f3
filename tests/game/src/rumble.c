/* The rumble area: the player's car as the game's race step leaves it, frame by frame. Each
   frame sets the car records, the car index, the player flag and the step time, numbers the
   frame in game_rumble_frame and ends it with grBufferSwap; tests read the car there through
   the runtime's rumble telemetry (the frames are listed in game.h). The telemetry only reads:
   the records must come back unchanged. */
#include "game.h"
#include "glide_imports.h"

extern uint8_t game_cars[2 * CAR_SIZE], game_surfaces[8 * 36], game_player_flag;
extern uint32_t game_car_index, game_step_time, game_rumble_frame;
uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);

/* f32 values as their bits: the area does no floating-point work. */
#define F_STEP 0x3C888889u /* 1/60 s */
#define F_HALF 0x3F000000u
#define F_ONE 0x3F800000u
#define F_100 0x42C80000u
#define F_50 0x42480000u
#define F_1000 0x447A0000u
#define F_500 0x43FA0000u
#define F_FALL 0xC648D800u /* -12854: two g-seconds downward */
#define F_3000 0x453B8000u

static void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

static uint32_t checksum(void) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < sizeof game_cars; ++i) sum = sum * 31 + game_cars[i];
    return sum;
}

/* The player's car standing on four wheels (kinds 1, 1, 2, 2) in gear 1 at half its rpm. */
static void standing(uint8_t *car) {
    memset(car, 0, CAR_SIZE);
    put32(car + 92, F_100);
    put32(car + 96, F_1000);
    put32(car + 1280, F_50);
    put32(car + 1900, F_ONE);
    put32(car + 3196, F_500);
    put32(car + 3200, 1);
    for (uint32_t w = 0; w < 4; ++w) {
        put32(car + 1400 + 112 * w, 1);
        put32(car + 1488 + 112 * w, w < 2 ? 1 : 2);
        put32(car + 1468 + 112 * w, 40);
        put32(car + 2072 + 112 * w, 0);  /* 10 units of travel per wheel */
    }
}

static void end_frame(uint32_t frame) {
    static const uint32_t one[1] = {1};
    game_rumble_frame = frame;
    glide_call(GI_grBufferSwap, 1, one);
}

int check_rumble(void) {
    uint8_t *car = game_cars + CAR_SIZE; /* the player drives car 1 */
    put32(game_surfaces + 36 * 1 + 12, 3);
    put32(game_surfaces + 36 * 2 + 12, 20); /* counts as 10 */
    put32(game_surfaces + 36 * 3 + 12, (uint32_t)-5); /* counts as 0 */
    memset(game_cars, 0x55, CAR_SIZE);       /* car 0: not the player's */
    game_car_index = 1;
    for (uint32_t frame = 1; frame <= RUMBLE_FRAMES; ++frame) {
        standing(car);
        game_player_flag = 0;
        game_step_time = F_STEP;
        switch (frame) {
        case RUMBLE_NO_STEP: game_step_time = 0; break;
        case RUMBLE_STANDING: break;
        case RUMBLE_LANDING:
            put32(car + 1980, F_FALL);
            put32(car + 1900, 0);
            break;
        case RUMBLE_WALL:
            put32(car + 336, 1);
            put32(car + 1976, F_3000);
            break;
        case RUMBLE_ROAD:
            put32(car + 76, 8); /* another car */
            for (uint32_t w = 0; w < 4; ++w) put32(car + 1488 + 112 * w, 3);
            put32(car + 1400 + 112 * 3, 0); /* wheel 3 in the air */
            put32(car + 1492, 1);           /* wheel 0 slides */
            break;
        case RUMBLE_LONG_STEP: game_step_time = F_HALF; break;
        case RUMBLE_NO_PLAYER: game_player_flag = 0xFF; break;
        case RUMBLE_BAD_INDEX: game_car_index = 9; break;
        }
        const uint32_t before = checksum();
        end_frame(frame);
        if (checksum() != before) return CHECK_RUMBLE_UNTOUCHED;
    }
    game_rumble_frame = 0;
    return 0;
}
