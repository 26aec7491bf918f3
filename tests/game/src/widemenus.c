/* The widescreen menus: when the DOS environment holds an entry WIDEMENUS=<menu>,<race>, after
   the other areas the game sets up its main view (the view set-up routine, EAX 320) in a race
   frame, a menu frame, a race frame and a menu frame, each after its frame timer, and checks that
   each set-up received the width 320 + the extension given for its kind of frame and that the
   main view's screen centre is (319 + that extension) << 16 and column 100 of the column table
   100 - that extension. */
#include "game.h"

uint32_t patches_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx);
void menu_timer_point(void);
void race_timer_point(void);
void view_setup(void);

extern volatile uint32_t setup_registers[4];
extern volatile uint32_t game_centre_x;
extern volatile float game_column_table[2048];

/* The two decimal extensions of WIDEMENUS=<menu>,<race>; 0 when the entry is missing. */
static int widemenus_asked(int32_t extension[2]) {
    const char *p = environment_value("WIDEMENUS");
    if (!p) return 0;
    for (int i = 0; i < 2; ++i) {
        extension[i] = 0;
        while (*p >= '0' && *p <= '9' && extension[i] < 1000) extension[i] = extension[i] * 10 + (*p++ - '0');
        if (*p == ',') ++p;
    }
    return 1;
}

/* One main view set up after the frame's timer: whether it has the extension wanted. */
static int view_widened(void (*timer)(void), int32_t extension) {
    timer();
    patches_call(view_setup, 320, 400, 1, 0);
    return setup_registers[0] == (uint32_t)(320 + extension) && game_centre_x == (uint32_t)(319 + extension) << 16 &&
           game_column_table[100] == (float)(100 - extension);
}

int check_widemenus(void) {
    int32_t extension[2];
    if (!widemenus_asked(extension)) return 0;
    /* Earlier areas write the screen centre themselves, from which the runtime reads back the
       extension it applied: the race view first makes every constant the race's again. */
    for (int i = 0; i < 2; ++i) {
        if (!view_widened(race_timer_point, extension[1])) return CHECK_WIDEMENUS_RACE;
        if (!view_widened(menu_timer_point, extension[0])) return CHECK_WIDEMENUS_MENU;
    }
    return 0;
}
