/* Timer and keyboard interrupts: the game installs its keyboard handler (INT 9), registers its
   timer handlers with the HMI timer service, and waits for its timer in the loop at 0x504DC.

   In deterministic mode (the runtime has hooked the wait loop) time advances only while the
   game waits: the 100 Hz handler must run exactly once per tick waited, the 50 and 25 Hz
   handlers every second and fourth tick, the event the library registered never, and the keys
   the harness scheduled must arrive on their ticks, in order. In normal mode the "pit" thread
   delivers at the wall clock's pace, so only the relations between the counts are checked. */
#include "game.h"

/* The HMI timer routines take EAX, EDX and EBX and answer in EAX. */
static uint32_t sos_call(void (*routine)(void), uint32_t eax, uint32_t edx, uint32_t ebx) {
    asm volatile("call *%%ecx"
                 : "+a"(eax), "+d"(edx), "+b"(ebx), "+c"(routine)
                 :
                 : "memory", "cc");
    return eax;
}

static volatile uint32_t count_100, count_50, count_25, count_driver, count_spare;
static volatile uint32_t keys_seen;
static volatile uint8_t key_codes[16];
static volatile uint32_t key_ticks[16];
static volatile uint32_t key_status_wrong;

static void on_timer_100(void) {
    ++tick_variable;
    ++count_100;
}
static void on_timer_50(void) { ++count_50; }
static void on_timer_25(void) { ++count_25; }
static void on_driver_timer(void) { ++count_driver; }
static void on_spare_timer(void) { ++count_spare; }

static uint8_t in_byte(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static void out_byte(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

/* The body of keyboard_isr: the controller holds exactly the one key, which is read, noted
   with the tick it arrived on (the 100 Hz handler runs after the keys of its tick), and
   acknowledged at the interrupt controller. */
void keyboard_interrupt(void) {
    if (in_byte(0x64) != 0x1D) ++key_status_wrong;
    const uint8_t code = in_byte(0x60);
    if (in_byte(0x64) != 0x1C) ++key_status_wrong;
    const uint32_t n = keys_seen;
    if (n < sizeof key_codes) {
        key_codes[n] = code;
        key_ticks[n] = count_100 + 1;
    }
    keys_seen = n + 1;
    out_byte(0x20, 0x20);
}

static void set_vector(uint8_t vector, void (*handler)(void)) {
    uint32_t eax = 0x2500u | vector;
    asm volatile("int $0x21" : "+a"(eax) : "d"(handler) : "memory", "cc");
}

/* Whether DOS opens the file (which is closed again). */
static int file_exists(const char *path) {
    uint32_t eax = 0x3D00u, ebx = 0, flags;
    asm volatile("int $0x21\n\tpushfl\n\tpopl %2"
                 : "+a"(eax), "+b"(ebx), "=r"(flags)
                 : "d"(path)
                 : "memory", "cc", "ecx", "esi", "edi");
    if (flags & 1u) return 0;
    ebx = eax & 0xFFFFu;
    eax = 0x3E00u;
    asm volatile("int $0x21" : "+a"(eax), "+b"(ebx) : : "memory", "cc", "ecx", "edx", "esi", "edi");
    return 1;
}

/* With the file C:\QV\TAPKEYS (a test's request) outside deterministic mode: the tap of the
   mirror key that the program makes for the controller's mirror code, M pressed and then
   released, must reach the game although the settings overlay opened right after the press.
   The game waits for both at most 6000 ticks of its 100 Hz timer (a minute: the key script's
   and the tap's threads may be slow to come on a loaded machine). */
static int check_tap_keys(void) {
    if (!file_exists("C:\\QV\\TAPKEYS")) return 0;
    const uint32_t start = count_100;
    while (count_100 - start < 6000) {
        const uint32_t n = keys_seen < sizeof key_codes ? keys_seen : sizeof key_codes;
        int pressed = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (key_codes[i] == 0x32) pressed = 1;
            if (key_codes[i] == 0xB2 && pressed) return 0;
        }
        wait_for_timer();
        tick_variable = 0;
    }
    return CHECK_TAP_KEYS;
}

static int deterministic(void) {
    /* The runtime replaces the first instruction of the wait loop by a jump in that mode. */
    return ((const volatile uint8_t *)wait_for_timer)[0] == 0xE9;
}

/* Sixteen events fill the handles 0 to 15; a seventeenth registration is refused and writes no
   handle; after sosTIMERUnInitSystem the handles start at 0 again. */
static int check_handle_limit(void) {
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t handle = 0xDEAD;
        if (sos_call(sosTIMERRegisterEvent, 1, (uint32_t)on_spare_timer, (uint32_t)&handle) != 0 || handle != i)
            return CHECK_TIMER_HANDLES;
    }
    uint32_t handle = 0xDEAD;
    if (sos_call(sosTIMERRegisterEvent, 1, (uint32_t)on_spare_timer, (uint32_t)&handle) != SOS_TIMER_ERROR ||
        handle != 0xDEAD)
        return CHECK_TIMER_LIMIT;
    if (sos_call(sosTIMERUnInitSystem, 0, 0, 0) != 0) return CHECK_TIMER_UNINIT;
    if (sos_call(sosTIMERRegisterEvent, 1, (uint32_t)on_spare_timer, (uint32_t)&handle) != 0 || handle != 0)
        return CHECK_TIMER_UNINIT;
    if (sos_call(sosTIMERRemoveEvent, 0, 0, 0) != 0) return CHECK_TIMER_UNINIT;
    return 0;
}

/* Rates: asked, altered, read back; unknown handles answer the error. */
static int check_rates(uint32_t spare) {
    if (sos_call(sosTIMERGetEventRate, spare, 0, 0) != 70) return CHECK_TIMER_RATES;
    if (sos_call(sosTIMERAlterEventRate, spare, 45, 0) != 0) return CHECK_TIMER_RATES;
    if (sos_call(sosTIMERGetEventRate, spare, 0, 0) != 45) return CHECK_TIMER_RATES;
    if (sos_call(sosTIMERAlterEventRate, 14, 45, 0) != SOS_TIMER_ERROR) return CHECK_TIMER_RATES;
    if (sos_call(sosTIMERRemoveEvent, spare, 0, 0) != 0) return CHECK_TIMER_REMOVE;
    if (sos_call(sosTIMERRemoveEvent, spare, 0, 0) != SOS_TIMER_ERROR) return CHECK_TIMER_REMOVE;
    if (sos_call(sosTIMERGetEventRate, spare, 0, 0) != 0) return CHECK_TIMER_REMOVE;
    return 0;
}

int check_interrupts(void) {
    const int exact = deterministic();
    set_vector(9, keyboard_isr);
    if (sos_call(sosTIMERInitSystem, 0, 0, 0) != 0) return CHECK_TIMER_INIT;
    int failed = check_handle_limit();
    if (failed) return failed;

    /* The events are registered together, with interrupts off, so that they count the same
       ticks. */
    uint32_t h100 = 0xDEAD, h50 = 0xDEAD, h25 = 0xDEAD, hdriver = 0xDEAD, hspare = 0xDEAD;
    asm volatile("cli");
    const uint32_t r100 = sos_call(sosTIMERRegisterEvent, 100, (uint32_t)on_timer_100, (uint32_t)&h100);
    const uint32_t r50 = sos_call(sosTIMERRegisterEvent, 50, (uint32_t)on_timer_50, (uint32_t)&h50);
    const uint32_t r25 = sos_call(sosTIMERRegisterEvent, 25, (uint32_t)on_timer_25, (uint32_t)&h25);
    const uint32_t rdriver = sos_driver_register(100, on_driver_timer, &hdriver);
    const uint32_t rspare = sos_call(sosTIMERRegisterEvent, 70, (uint32_t)on_spare_timer, (uint32_t)&hspare);
    /* The spare event is altered and removed before interrupts are on again, so that it never
       runs. */
    const int rates = check_rates(hspare);
    tick_variable = 0;
    asm volatile("sti");
    if (r100 | r50 | r25 | rdriver | rspare) return CHECK_TIMER_HANDLES;
    if (h100 != 0 || h50 != 1 || h25 != 2 || hdriver != 3 || hspare != 4) return CHECK_TIMER_HANDLES;
    if (rates) return rates;

    /* Frames: each waits for the ticks per frame, then starts the count again. */
    const uint32_t wanted = exact ? 40 : 20;
    uint32_t frames = 0;
    while (count_100 < wanted) {
        wait_for_timer();
        tick_variable = 0;
        ++frames;
    }
    asm volatile("cli");
    const uint32_t c100 = count_100, c50 = count_50, c25 = count_25;
    asm volatile("sti");
    if (exact && c100 != frames * TICKS_PER_FRAME) return CHECK_TIMER_100HZ;
    if (!exact && c100 < frames) return CHECK_TIMER_100HZ;
    if (c50 != c100 / 2) return CHECK_TIMER_50HZ;
    if (c25 != c100 / 4) return CHECK_TIMER_25HZ;
    if (count_driver != 0 || count_spare != 0) return CHECK_TIMER_HELD;

    if (!exact) {
        failed = check_tap_keys();
        if (failed) return failed;
        /* Outside deterministic mode the timer would go on interrupting the areas that follow,
           whose x87 arithmetic an emulated test host does not keep across the interruption of a
           thread: the game shuts its timer down here. */
        if (sos_call(sosTIMERUnInitSystem, 0, 0, 0) != 0) return CHECK_TIMER_UNINIT;
    }
    if (exact) {
        if (key_status_wrong) return CHECK_KEYBOARD_STATUS;
        if (keys_seen != SCRIPTED_KEY_COUNT) return CHECK_SCRIPTED_KEYS;
        static const uint32_t ticks[SCRIPTED_KEY_COUNT] = SCRIPTED_KEY_TICKS;
        static const uint8_t codes[SCRIPTED_KEY_COUNT] = SCRIPTED_KEY_CODES;
        for (uint32_t i = 0; i < SCRIPTED_KEY_COUNT; ++i) {
            if (key_ticks[i] != ticks[i] || key_codes[i] != codes[i]) return CHECK_SCRIPTED_KEYS;
        }
    }
    return 0;
}
