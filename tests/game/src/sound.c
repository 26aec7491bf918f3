/* The sound area: the game's calls into the HMI SOS digital-audio library, whose routines the
   runtime replaces. Set-up and detection succeed; the driver's record gets a routine that
   returns at once; 32 looping samples take the 32 handles and a 33rd finds none; a stopped
   looping sample frees its slot (the run is deterministic); volume, pan and rate read back what
   was written; a one-shot sample plays until its length has passed on the game's clock. The
   first looping sample is left playing: the harness's mixer captures it after the run. */
#include "game.h"

uint32_t sos_call(const void *routine, uint32_t eax, uint32_t edx, uint32_t ebx);

extern char sosDIGIInitSystem[], sosDIGIUnInitSystem[], sosDIGIInitDriver[], sosDIGIUnInitDriver[],
    sosDIGISetMasterVolume[], sosDIGISetSampleVolume[], sosDIGIGetSampleVolume[], sosDIGISetPanLocation[],
    sosDIGIGetPanLocation[], sosDIGISetSampleRate[], sosDIGIGetSampleRate[], sosDIGIGetSampleID[],
    sosDIGISampleDone[], sosDIGIStartSample[], sosDIGIStopSample[], sosDetectInitSystem[],
    sosDetectUnInitSystem[], sosDetectGetSettings[], sos_detect_da145[], sos_detect_da2bf[],
    sos_detect_da4fc[], sos_detect_da70d[], sos_detect_da88d[];

#define SLOTS 32
#define NO_SLOT 0xFFFFFFFFu
#define BAD_HANDLE 10u

/* An 8-bit unsigned sample at half scale, and a 16-bit signed one of silence. */
static uint8_t loop_data[1000];
static int16_t once_data[22050];
static uint32_t records[SLOTS + 2][60]; /* 240-byte start records */
static uint32_t driver[0x110 / 4];
static uint32_t driver_handle = 0xDEAD;

static void fill_record(uint32_t *r, const void *data, uint32_t length, uint32_t rate, uint32_t bits,
                        uint32_t loops, uint32_t id) {
    for (int i = 0; i < 60; ++i) r[i] = 0;
    r[0x00 / 4] = (uint32_t)data;
    r[0x0C / 4] = length;
    r[0x1C / 4] = id;
    r[0x2C / 4] = 0x7FFF7FFF;
    r[0x30 / 4] = loops;
    r[0x34 / 4] = rate;
    r[0x38 / 4] = bits;
    r[0x3C / 4] = 1;
    r[0x40 / 4] = bits == 8 ? 0x8000 : 0;
    r[0x44 / 4] = 0x8000;
}

int check_sound(void) {
    const char *setup[] = {sosDIGIInitSystem, sosDetectInitSystem, sosDetectGetSettings, sos_detect_da145,
                           sos_detect_da2bf,  sos_detect_da4fc,    sos_detect_da70d,     sos_detect_da88d};
    for (size_t i = 0; i < sizeof setup / sizeof setup[0]; ++i) {
        if (sos_call(setup[i], 0, 0, 0) != 0) return CHECK_SOUND_SETUP;
    }
    driver[0] = 0xE;
    driver[1] = 22050;
    if (sos_call(sosDIGIInitDriver, (uint32_t)driver, (uint32_t)&driver_handle, 0) != 0 || driver_handle != 0 ||
        driver[0x108 / 4] == 0)
        return CHECK_SOUND_DRIVER;
    ((void (*)(void))driver[0x108 / 4])(); /* the driver's routine returns at once */
    if (sos_call(sosDIGISetMasterVolume, 0, 0x12345, 0) != 0x7FFF ||
        sos_call(sosDIGISetMasterVolume, 0, 0x7FFF, 0) != 0x2345)
        return CHECK_SOUND_MASTER_VOLUME;

    for (size_t i = 0; i < sizeof loop_data; ++i) loop_data[i] = 0xC0;
    for (uint32_t i = 0; i < SLOTS + 1; ++i) {
        fill_record(records[i], loop_data, sizeof loop_data, 11025, 8, 0xFFFFFFFFu, 0x100 + i);
        const uint32_t handle = sos_call(sosDIGIStartSample, 0, (uint32_t)records[i], 0);
        if (i < SLOTS && handle != i) return CHECK_SOUND_STARTS;
        if (i == SLOTS && handle != NO_SLOT) return CHECK_SOUND_NO_FREE_SLOT;
    }
    if (sos_call(sosDIGISampleDone, 0, 5, 0) != 0 || sos_call(sosDIGIStopSample, 0, 5, 0) != 0 ||
        sos_call(sosDIGISampleDone, 0, 5, 0) != 1)
        return CHECK_SOUND_STOP_FREES;

    if (sos_call(sosDIGIGetSampleID, 0, 7, 0) != 0x107 || sos_call(sosDIGISetSampleVolume, 0, 7, 0x40004000) != 0 ||
        sos_call(sosDIGIGetSampleVolume, 0, 7, 0) != 0x40004000 ||
        sos_call(sosDIGISetPanLocation, 0, 7, 0x12345678) != 0 ||
        sos_call(sosDIGIGetPanLocation, 0, 7, 0) != 0x12345678 || sos_call(sosDIGISetSampleRate, 0, 7, 22050) != 0 ||
        sos_call(sosDIGIGetSampleRate, 0, 7, 0) != 22050)
        return CHECK_SOUND_FIELDS;
    if (sos_call(sosDIGISampleDone, 0, 40, 0) != BAD_HANDLE || sos_call(sosDIGIGetSampleID, 0, 40, 0) != BAD_HANDLE)
        return CHECK_SOUND_BAD_HANDLE;

    /* Every loop but the first stops; a one-shot of one second takes slot 1 and is still
       playing, since the game's clock does not move here. */
    for (uint32_t i = 1; i < SLOTS; ++i) sos_call(sosDIGIStopSample, 0, i, 0);
    fill_record(records[SLOTS + 1], once_data, sizeof once_data, 11025, 16, 0, 0x200);
    if (sos_call(sosDIGIStartSample, 0, (uint32_t)records[SLOTS + 1], 0) != 1 ||
        sos_call(sosDIGISampleDone, 0, 1, 0) != 0 || sos_call(sosDIGISampleDone, 0, 2, 0) != 1)
        return CHECK_SOUND_ONE_SHOT;
    return 0;
}
