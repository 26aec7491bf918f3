/* The diagnostics' area: the game's loading routines called as the game calls them (a name in
   EAX or EDX, a mode or a count elsewhere), each still running under the load trace's observers,
   and the engine's per-part transform, which the world export's verification observes. */
#include "game.h"

/* patches.S: the game's loading routines, which only return EAX + 1 while loading_probe is set */
void select_archive(void);
void load_model(void);
void create_object_type(void);
void load_set(void);
void fog_colour(void);
void game_part_transform(void);
volatile uint8_t loading_probe;
uint32_t sos_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx); /* sound.S: a call with register arguments */

static const char archive_name[] = "TRACK1.DAT";
static const char set_name[] = "SETS\\DAY.SET";
static const char model_name[] = "MODELS\\AUTO1.MDL";

int check_diagnostics(void) {
    const struct {
        void (*routine)(void);
        uint32_t eax, edx, ebx;
    } calls[] = {
        {select_archive, (uint32_t)archive_name, 0, 1},
        {load_set, (uint32_t)set_name, (uint32_t)archive_name, 2},
        {create_object_type, 3, 0, 0},
        {load_model, (uint32_t)model_name, 7, 0x30},
        {fog_colour, 0x00808080u, 0, 0},
    };
    loading_probe = 1;
    for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        if (sos_call(calls[i].routine, calls[i].eax, calls[i].edx, calls[i].ebx) != calls[i].eax + 1) {
            loading_probe = 0;
            return CHECK_DIAGNOSTICS_LOADS;
        }
    }
    loading_probe = 0;
    if (sos_call(game_part_transform, 41, 0, 0) != 42) return CHECK_DIAGNOSTICS_PART_TRANSFORM;
    return 0;
}
