/* The game's Glide: it opens Glide through its 130 imports, checks what the set-up and query
   calls answer, downloads textures in every texel format, builds fog tables, and draws
   GLIDE_FRAMES frames of triangles, lines, polygons and linear-frame-buffer pixels before it
   calls every import it has not used yet once. Every call goes through glide_call, which checks
   that the import popped exactly its arguments.

   Each frame of the loop hands the backend, in order: a clear, a batch of 3 triangles (a
   redundant state call between them does not split it), a batch of 5 (a line and a fan of 5
   vertices), a batch of 2 (an indexed polygon), the written frame-buffer pixels as a picture,
   a batch of 1, and the frame end. */
#include "game.h"
#include "glide_imports.h"

uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);
uint32_t glide_call_float(uint32_t index, uint32_t count, const uint32_t *args);
extern volatile uint32_t glide_stack_fault;
extern volatile float glide_float_result;

typedef struct {
    float x, y, z, r, g, b, ooz, a, oow;
    struct {
        float sow, tow, oow;
    } tmu[3];
} GrVertex;

typedef struct {
    uint32_t small_lod, large_lod, aspect, format;
    const void *data;
} GrTexInfo;

typedef struct {
    uint32_t size;
    void *pointer;
    uint32_t stride;
    uint32_t write_mode;
    uint32_t origin;
} GrLfbInfo;

static uint8_t called[GLIDE_IMPORT_COUNT];
static int arg_mismatch;

static uint32_t call_import(uint32_t index, const uint32_t *args, uint32_t count) {
    if (count * 4 != glide_arg_bytes[index]) arg_mismatch = 1;
    called[index] = 1;
    return glide_call(index, glide_arg_bytes[index] / 4, args);
}

#define ARGS(...) ((const uint32_t[]){__VA_ARGS__})
#define G(name, ...) call_import(GI_##name, ARGS(__VA_ARGS__), sizeof(ARGS(__VA_ARGS__)) / 4)
#define G0(name) call_import(GI_##name, 0, 0)
#define P(p) ((uint32_t)(uintptr_t)(p))

static uint32_t fbits(float f) {
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

static void vertex(GrVertex *v, float x, float y, float c) {
    memset(v, 0, sizeof *v);
    v->x = x;
    v->y = y;
    v->r = c;
    v->g = c / 2;
    v->b = 255 - c;
    v->a = 255;
    v->ooz = 1000;
    v->oow = 0.5f;
    v->tmu[0].sow = x / 4;
    v->tmu[0].tow = y / 4;
    v->tmu[0].oow = 0.5f;
}

/* Textures: 8 x 8 with every mip level down to 1 x 1, one per format. */
enum { TEX_LOD = 5, TEX_SMALL_LOD = 8, TEX_BYTES = 2 * (64 + 16 + 4 + 1) };
static uint8_t texels[16][TEX_BYTES];
static GrTexInfo infos[16];
static uint32_t palette[256];
static uint8_t ncc[2][64];
static uint8_t fog[64];
static uint16_t region[4 * 3];
static uint16_t read_back[8 * 2];

static uint32_t tex_address(uint32_t format) { return format * 0x1000; }

static int set_up(void) {
    uint32_t hw[9];
    memset(hw, 0xAA, sizeof hw);
    if (G(grSstQueryHardware, P(hw)) != 1) return CHECK_GLIDE_HARDWARE;
    static const uint32_t expected_hw[8] = {1, 0, 2, 2, 1, 0, 1, 4};
    if (memcmp(hw, expected_hw, sizeof expected_hw) != 0 || hw[8] != 0xAAAAAAAAu) return CHECK_GLIDE_HARDWARE;
    memset(hw, 0, sizeof hw);
    if (G(grSstQueryBoards, P(hw)) != 1 || hw[0] != 1 || hw[7] != 4) return CHECK_GLIDE_HARDWARE;

    char version[80];
    memset(version, 'x', sizeof version);
    G(grGlideGetVersion, P(version));
    if (!str_eq(version, "Glide Version 2.43")) return CHECK_GLIDE_VERSION;

    G0(grGlideInit);
    G(grSstSelect, 0);
    if (G(grSstWinOpen, 0, 7, 0, 0, 0, 2, 1) != 1) return CHECK_GLIDE_WINOPEN;
    if (G0(grSstScreenWidth) != 640 || G0(grSstScreenHeight) != 480) return CHECK_GLIDE_WINOPEN;

    if (G0(grSstStatus) != 0x0FFFF03Fu || G0(grSstVRetraceOn) != 1 || G(grSstControl, 0) != 1 ||
        G0(grSstIsBusy) != 0 || G0(grSstVideoLine) != 0 || G0(grBufferNumPending) != 0) {
        return CHECK_GLIDE_CONSTANTS;
    }

    /* The render state: 264 bytes, read back, changed and restored exactly. */
    static uint8_t state[272], changed[272], again[272];
    memset(state, 0x5A, sizeof state);
    G(grGlideGetState, P(state));
    uint32_t word;
    memcpy(&word, state + 80, 4);
    if (word != 0xFFFFFFFFu || state[264] != 0x5A) return CHECK_GLIDE_STATE;
    memcpy(&word, state + 140, 4);
    if (word != 7) return CHECK_GLIDE_STATE;
    G(grConstantColorValue, 0x11223344);
    G(grDepthBiasLevel, 0x12345);
    G(grGlideGetState, P(changed));
    memcpy(&word, changed + 80, 4);
    if (word != 0x11223344u || changed[192] != 0x45 || changed[193] != 0x23) return CHECK_GLIDE_STATE;
    G(grGlideSetState, P(state));
    memset(again, 0, sizeof again);
    G(grGlideGetState, P(again));
    if (memcmp(again, state, 264) != 0) return CHECK_GLIDE_STATE;

    /* Texture memory. */
    if (G(grTexCalcMemRequired, 8, 0, 3, 8) != 174768u) return CHECK_GLIDE_TEXMEM;
    if (G(grTexMinAddress, 0) != 0 || G(grTexMaxAddress, 0) != 0x3FFFF8u) return CHECK_GLIDE_TEXMEM;
    for (uint32_t f = 0; f < 16; ++f) {
        for (uint32_t i = 0; i < TEX_BYTES; ++i) texels[f][i] = (uint8_t)(i * 7 + f * 13);
        infos[f].small_lod = TEX_SMALL_LOD;
        infos[f].large_lod = TEX_LOD;
        infos[f].aspect = 3;
        infos[f].format = f;
        infos[f].data = texels[f];
        const uint32_t need = f >= 8 ? 176 : 88;
        if (G(grTexTextureMemRequired, 3, P(&infos[f])) != need) return CHECK_GLIDE_TEXMEM;
        if (f % 3 == 0) {
            G(grTexDownloadMipMap, 0, tex_address(f), 3, P(&infos[f]));
        } else if (f % 3 == 1) {
            /* Level by level; the data of each level follows the larger ones. */
            uint32_t offset = 0;
            for (uint32_t lod = TEX_LOD; lod <= TEX_SMALL_LOD; ++lod) {
                G(grTexDownloadMipMapLevel, 0, tex_address(f), lod, TEX_LOD, 3, f, 3, P(texels[f] + offset));
                const uint32_t side = 256u >> lod;
                offset += side * side * (f >= 8 ? 2 : 1);
            }
        } else {
            /* The largest level in two row ranges. */
            G(grTexDownloadMipMapLevelPartial, 0, tex_address(f), TEX_LOD, TEX_LOD, 3, f, 3, P(texels[f]), 0, 3);
            G(grTexDownloadMipMapLevelPartial, 0, tex_address(f), TEX_LOD, TEX_LOD, 3, f, 3,
              P(texels[f] + 4 * 8 * (f >= 8 ? 2 : 1)), 4, 7);
        }
    }
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010203u;
    for (uint32_t i = 0; i < 64; ++i) {
        ncc[0][i] = (uint8_t)(i * 3);
        ncc[1][i] = (uint8_t)(i * 5);
    }
    G(grTexDownloadTable, 0, 2, P(palette));
    G(grTexDownloadTablePartial, 0, 2, P(palette), 10, 20);
    G(grTexDownloadTable, 0, 0, P(ncc[0]));
    G(grTexDownloadTable, 0, 1, P(ncc[1]));
    G(grTexNCCTable, 0, 0);

    /* Fog: the w of a table entry comes back on the x87 stack. */
    called[GI_guFogTableIndexToW] = 1;
    if (glide_call_float(GI_guFogTableIndexToW, 1, ARGS(4)) != 0x40000000u) return CHECK_GLIDE_FOG_W;
    if (glide_float_result != 2.0f) return CHECK_GLIDE_FOG_W;
    glide_call_float(GI_guFogTableIndexToW, 1, ARGS(63));
    if (glide_float_result != 52428.8f) return CHECK_GLIDE_FOG_W;
    memset(fog, 0xEE, sizeof fog);
    G(guFogGenerateExp, P(fog), fbits(0.0f));
    for (uint32_t i = 0; i < 64; ++i) {
        if (fog[i] != 0) return CHECK_GLIDE_FOG_TABLE;
    }
    G(guFogGenerateExp2, P(fog), fbits(0.001f));
    if (fog[63] != 255) return CHECK_GLIDE_FOG_TABLE;
    G(guFogGenerateLinear, P(fog), fbits(0.0f), fbits(52428.8f));
    if (fog[63] != 255 || fog[0] != 0) return CHECK_GLIDE_FOG_TABLE;

    /* The frame buffer reads back as zeros. */
    memset(read_back, 0xAA, sizeof read_back);
    if (G(grLfbReadRegion, 1, 0, 0, 4, 2, 16, P(read_back)) != 1) return CHECK_GLIDE_LFB_READ;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint16_t want = (i % 8) < 4 ? 0 : 0xAAAA;
        if (read_back[i] != want) return CHECK_GLIDE_LFB_READ;
    }
    return 0;
}

/* A frame that uses every drawing import once: 11 triangles. */
static void draw_variants(void) {
    static GrVertex v[4];
    static const int32_t index[3] = {0, 1, 2};
    vertex(&v[0], 100, 100, 10);
    vertex(&v[1], 200, 100, 20);
    vertex(&v[2], 150, 200, 30);
    vertex(&v[3], 100, 200, 40);
    G(grBufferClear, 0, 0, 0xFFFF);
    G(grAADrawTriangle, P(&v[0]), P(&v[1]), P(&v[2]), 1, 1, 1);
    G(guDrawTriangleWithClip, P(&v[0]), P(&v[1]), P(&v[2]));
    G(guAADrawTriangleWithClip, P(&v[0]), P(&v[1]), P(&v[2]));
    G(guMPDrawTriangle, P(&v[0]), P(&v[1]), P(&v[2]));
    G(grAADrawPolygon, 3, P(index), P(v));
    G(grAADrawPolygonVertexList, 3, P(v));
    G(grDrawPlanarPolygon, 3, P(index), P(v));
    G(grDrawPlanarPolygonVertexList, 3, P(v));
    G(guDrawPolygonVertexListWithClip, 3, P(v));
    G(grDrawPolygonVertexList, 2, P(v)); /* fewer than 3 vertices: nothing */
    G(grDrawPolygon, 0, P(index), P(v));
    G(grAADrawLine, P(&v[0]), P(&v[3]));
    G(grDrawPoint, P(&v[0]));
    G(grAADrawPoint, P(&v[0]));
    G(grBufferSwap, 1);
}

static void draw_frame(uint32_t frame) {
    static GrVertex v[8];
    static const int32_t index[4] = {4, 5, 6, 7};
    static uint8_t state[264];
    if (frame == 0) G(grGlideGetState, P(state));
    G(grGlideSetState, P(state));
    G(grBufferClear, 0x00102030u + frame, 0xFF, 0xFFFF);
    G(grColorCombine, 1, 0, 1, 0, 0);
    G(grTexSource, 0, tex_address(frame % 16), 3, P(&infos[frame % 16]));
    G(grTexClampMode, 0, 1, 1);
    G(grTexFilterMode, 0, 1, 1);
    G(grTexMipMapMode, 0, 0, 0);
    G(grTexCombineFunction, 0, 2);
    vertex(&v[0], 10 + frame % 100, 10, 50);
    vertex(&v[1], 110 + frame % 100, 10, 60);
    vertex(&v[2], 60 + frame % 100, 90, 70);
    G(grDrawTriangle, P(&v[0]), P(&v[1]), P(&v[2]));
    G(grDrawTriangle, P(&v[2]), P(&v[1]), P(&v[0]));
    G(grColorCombine, 1, 0, 1, 0, 0);     /* as it is: no new batch */
    G(grAlphaBlendFunction, 4, 0, 4, 0);  /* as it is */
    G(grCullMode, 0);
    G(grDrawTriangle, P(&v[1]), P(&v[2]), P(&v[0]));
    G(grConstantColorValue, 0xFF000000u | frame);
    vertex(&v[3], 300, 300, 80);
    vertex(&v[4], 400, 300, 90);
    vertex(&v[5], 450, 350, 100);
    vertex(&v[6], 400, 400, 110);
    vertex(&v[7], 300, 400, 120);
    G(grDrawLine, P(&v[3]), P(&v[5]));
    G(grDrawPolygonVertexList, 5, P(&v[3]));
    G(guFogGenerateLinear, P(fog), fbits(10.0f), fbits(1000.0f));
    G(grFogTable, P(fog));
    G(grFogColorValue, 0x00808080);
    G(grFogMode, 0);
    G(grDrawPolygon, 4, P(index), P(v));

    GrLfbInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    G(grLfbLock, 1, 1, 0, 0, 0, P(&info));
    uint16_t *pixels = (uint16_t *)info.pointer;
    for (uint32_t y = 10; y < 12; ++y) {
        for (uint32_t x = 20; x < 30; ++x) pixels[y * (info.stride / 2) + x] = (uint16_t)(0xF800 | frame);
    }
    G(grLfbUnlock, 1, 1);
    for (uint32_t i = 0; i < 12; ++i) region[i] = (uint16_t)(0x07E0 + i);
    G(grLfbWriteRegion, 1, 40, 10, 0, 4, 3, 8, P(region));

    G(grDrawTriangle, P(&v[0]), P(&v[1]), P(&v[2]));
    probe_frame(frame + 2); /* the number of the frame this swap ends, for the memory peeks */
    G(grBufferSwap, 1);
}

int check_glide(void) {
    int failed = set_up();
    if (failed) return failed;
    if (glide_stack_fault) return CHECK_GLIDE_STACK;

    /* Lock info and drawing. */
    GrLfbInfo info;
    memset(&info, 0, sizeof info);
    info.size = 99;
    if (G(grLfbLock, 1, 1, 0xFF, 0xFF, 0, P(&info)) != 1 || info.pointer == 0 || info.stride != 2048 ||
        info.size != 99 || info.write_mode != 0 || info.origin != 0) {
        return CHECK_GLIDE_LFB_LOCK;
    }
    G(grLfbUnlock, 0, 1); /* a read unlock: nothing written */

    draw_variants();
    for (uint32_t frame = 0; frame < GLIDE_FRAMES; ++frame) draw_frame(frame);
    if (glide_stack_fault) return CHECK_GLIDE_STACK;

    uint32_t processed = 0, drawn = 0;
    G(grTriStats, P(&processed), P(&drawn));
    if (processed != 11 + 11 * GLIDE_FRAMES || drawn != processed) return CHECK_GLIDE_TRISTATS;

    if (G(guEndianSwapWords, 0x12345678) != 0) return CHECK_GLIDE_UNKNOWN;

    /* Every import not used so far, once, with zero arguments. */
    static const uint32_t zeros[16];
    for (uint32_t i = 0; i < GLIDE_IMPORT_COUNT; ++i) {
        if (!called[i]) call_import(i, zeros, glide_arg_bytes[i] / 4);
    }
    for (uint32_t i = 0; i < GLIDE_IMPORT_COUNT; ++i) {
        if (!called[i]) return CHECK_GLIDE_ALL_CALLED;
    }
    if (glide_stack_fault) return CHECK_GLIDE_STACK;
    if (arg_mismatch) return CHECK_GLIDE_ARG_BYTES;
    G0(grSstWinClose);
    G0(grGlideShutdown);
    return 0;
}
