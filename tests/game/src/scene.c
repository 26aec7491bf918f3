/* The race world: a small world of the kind the scene readers read, built in the game's data at
   run time (texture library with plain, animated and flat materials; RGB565, P8 and ARGB4444
   texture records; a ground tile, a box in angle form, a model in matrix form and a water
   surface, placed in the cell grid; the sky in texture memory), then its textures downloaded,
   bound from the polygon texturing routine and chroma-keyed through Glide as the game does.
   Its last call downloads record 1 to SCENE_READY_TMU: from there on the world is complete. */
#include "game.h"
#include "glide_imports.h"

extern char glide_stubs[];
extern uint32_t game_material_types[32], game_current_material, game_material_phase, game_env_phase;
extern uint32_t game_polygon_record, game_env_library;
extern volatile uint32_t current_view; /* 0x81E0C (frames.S): the camera record's address */
extern uint8_t game_polygon_mode;
extern uint32_t game_sine_table[4096], game_row_table, game_texture_scale, game_chroma5[32], game_chroma6[64];
extern uint32_t game_sky_ram, game_model_table, game_current_block, game_clock, game_sky_tmu, game_sky_info[5];
extern uint8_t game_libraries[32 * 44];
extern uint32_t game_texture_records[3064 * 14], game_cache_slots[1024 * 2];
extern uint32_t game_object_table[7];
uint32_t polygon_texturing_call(uint32_t stub, uint32_t count, const uint32_t *args);
uint32_t polygon_chroma_call(uint32_t stub, uint32_t count, const uint32_t *args);
uint32_t glide_call(uint32_t index, uint32_t count, const uint32_t *args);

#define ONE_F 0x3F800000u
#define LINK(link) ((uint32_t)(__game_image_start + ((link) - 0x10000u)))
#define STUB(name) ((uint32_t)(glide_stubs + 5 * GI_##name))
#define ARGS(...) ((const uint32_t[]){__VA_ARGS__})
#define CALL(name, ...) glide_call(GI_##name, sizeof(ARGS(__VA_ARGS__)) / 4, ARGS(__VA_ARGS__))

static uint8_t pool[96 * 1024] __attribute__((aligned(8)));
static uint32_t pool_used;

static void *alloc(uint32_t size) {
    void *p = pool + pool_used;
    pool_used += (size + 7) & ~7u;
    return p;
}
static void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }
static void put16(uint8_t *at, uint16_t v) { memcpy(at, &v, 2); }

/* Texture records: id, format, the size of their 8 x 8 level, texels, palette. */
static uint32_t *record(uint32_t id) { return game_texture_records + 14 * id; }
static void add_texture(uint32_t id, uint32_t format, uint32_t chroma) {
    const uint32_t bytes = format >= 8 ? 128 : 64;
    uint8_t *data = alloc(bytes + (format == 5 ? 1024 : 0));
    for (uint32_t i = 0; i < bytes; ++i) data[i] = (uint8_t)(i * 37 + id * 11);
    uint32_t palette = 0;
    if (format == 5) {
        palette = (uint32_t)(data + bytes);
        for (uint32_t i = 0; i < 256; ++i) put32(data + bytes + 4 * i, i * 0x010203u);
    }
    const uint32_t words[14] = {1, id, bytes, palette, 0, chroma, 5, 5, 3, format, (uint32_t)data, ONE_F, ONE_F, 0};
    memcpy(record(id), words, sizeof words);
}

/* Models: one part each, at offsets from the model record (200 bytes of record first). */
struct part {
    const char *name;
    uint32_t vertex_count;
    const int16_t (*vertices)[3];
    uint32_t polygon_count;
    const uint16_t (*polygons)[5]; /* material offset, then four vertex indices */
    int32_t anim;                  /* -1: angle form; 0: matrix form */
    int32_t placement[6];          /* angle form: a1, a2, a3, x, y, z; matrix form: x, y, z at [3..5] */
};

static uint32_t add_model(const struct part *p, uint32_t block) {
    uint8_t *a = alloc(2048);
    put32(a + 16, (uint32_t)p->anim);
    put32(a + 20, 1);
    put32(a + 180, block);
    const uint32_t part = 200, place = part + 120, order = place + 76, polys = order + 2 * (p->polygon_count + 1);
    for (int level = 0; level < 3; ++level) put32(a + 24 + 52 * level, part);
    put32(a + part + 12, place);
    if (p->anim < 0) {
        for (int i = 0; i < 6; ++i) put32(a + place + 4 + 4 * i, (uint32_t)p->placement[i]);
    } else {
        for (int i = 0; i < 3; ++i) put16(a + place + 28 + 2 * (4 * i), 16384); /* rows of 3: [0], [4], [8] */
        for (int i = 0; i < 3; ++i) put16(a + place + 28 + 18 + 2 * i, (uint16_t)p->placement[3 + i]);
    }
    for (int i = 0; i < 16; ++i) put32(a + part + 40 + 4 * i, order - part);
    uint32_t at = polys;
    for (uint32_t k = 0; k < p->polygon_count; ++k) {
        put16(a + order + 2 * k, (uint16_t)(at - part));
        put16(a + at + 2, 0xF800);
        put16(a + at + 4, p->polygons[k][0]);
        put16(a + at + 6, 4);
        for (int v = 0; v < 4; ++v) put16(a + at + 8 + 2 * v, (uint16_t)(p->polygons[k][1 + v] * 6));
        at += 16;
    }
    const uint32_t verts = at;
    for (uint32_t v = 0; v < p->vertex_count; ++v) {
        for (int i = 0; i < 3; ++i) put16(a + verts + 6 * v + 2 * i, (uint16_t)p->vertices[v][i]);
    }
    put16(a + verts + 6 * p->vertex_count, 0x7FFF);
    put32(a + part + 28, verts);
    const uint32_t normals = (verts + 6 * p->vertex_count + 2 + 3) & ~3u;
    put32(a + normals, p->vertex_count);
    for (uint32_t v = 0; v < p->vertex_count; ++v) put32(a + normals + 4 + 12 * v + 4, ONE_F);
    put32(a + part + 32, normals);
    const uint32_t uv = normals + 4 + 12 * p->vertex_count;
    for (uint32_t v = 0; v < p->vertex_count; ++v) {
        put16(a + uv + 6 * v, (uint16_t)(v * 64));
        put16(a + uv + 6 * v + 2, (uint16_t)(v * 32));
    }
    put32(a + part + 36, uv);
    memcpy(a + part + 104, p->name, strlen(p->name));
    return (uint32_t)a;
}

static const int16_t tile_vertices[4][3] = {{0, 0, 0}, {1024, 0, 0}, {1024, 0, 1024}, {0, 0, 1024}};
static const int16_t box_vertices[8][3] = {{0, 0, 0},   {200, 0, 0},   {200, 0, 200},   {0, 0, 200},
                                           {0, 100, 0}, {200, 100, 0}, {200, 100, 200}, {0, 100, 200}};
/* Material offsets in the block: 0x00 plain (record 1), 0x20 animated (records 2, 3), 0x40 flat. */
static const uint16_t tile_polygons[1][5] = {{0x00, 0, 1, 2, 3}};
static const uint16_t box_polygons[5][5] = {
    {0x00, 0, 1, 5, 4}, {0x20, 1, 2, 6, 5}, {0x40, 2, 3, 7, 6}, {0x00, 3, 0, 4, 7}, {0x20, 4, 5, 6, 7}};

/* One object of a cell list: model, flags, x, y, z, three angles, a word. */
static void put_object(uint8_t *at, uint32_t model, int32_t x, int32_t y, int32_t z, uint32_t angle) {
    const uint32_t words[9] = {model, 0, (uint32_t)x, (uint32_t)y, (uint32_t)z, 0, angle, 0, 0};
    memcpy(at, words, sizeof words);
}

static uint32_t *material(uint8_t *block, uint32_t n, uint32_t type, uint32_t list, uint32_t frames, const uint32_t *ids) {
    uint8_t *e = block + 32 * n;
    put32(e, type);
    put32(e + 8, 8);
    put32(e + 12, 8);
    if (frames) {
        put32(e + 4, list);
        put32(block + list, frames);
        for (uint32_t k = 0; k < frames; ++k) put32(block + list + 8 + 4 * k, ids[k]);
    }
    return (uint32_t *)e;
}

int check_scene(void) {
    /* Globals the readers need: camera, sine table, draw routines, chroma tables, scale. */
    current_view = (uint32_t)alloc(12);
    for (uint32_t i = 0; i < 2048; ++i) game_sine_table[2 * i + 1] = 0x8000;
    static const uint32_t routines[8] = {0xCA670, 0xD5F30, 0xD02CC, 0xCE9F0, 0xD25C0, 0xD567C, 0xCE190, 0xD2E20};
    for (int mode = 0; mode < 8; ++mode) game_material_types[4 * mode] = LINK(routines[mode]);
    for (uint32_t i = 0; i < 32; ++i) game_chroma5[i] = (i << 3) | (i >> 2);
    for (uint32_t i = 0; i < 64; ++i) game_chroma6[i] = (i << 2) | (i >> 4);
    game_texture_scale = ONE_F;
    game_object_table[6] = 0xFFFFFFFFu; /* no object types */

    /* The texture library and its records. */
    uint8_t *block = alloc(0x3000);
    put32(game_libraries, (uint32_t)block);
    memcpy(game_libraries + 8, "synth", 5);
    memcpy(game_libraries + 24, "synthb", 6);
    add_texture(1, 10, 0);
    add_texture(2, 5, 0x010203);
    add_texture(3, 12, 0);
    static const uint32_t plain[1] = {1}, animated[2] = {2, 3};
    material(block, 0, 0x00, 0x2000, 1, plain);
    material(block, 1, 0x00, 0x2010, 2, animated);
    material(block, 2, 0x20, 0, 0, 0);

    /* Models: ground tile, box (angle form), a box in matrix form, a water surface. */
    const struct part ground = {"aground", 4, tile_vertices, 1, tile_polygons, -1, {0}};
    const struct part box = {"abox", 8, box_vertices, 5, box_polygons, -1, {0, 256, 0, 0, 0, 0}};
    const struct part matrix = {"amatrix", 8, box_vertices, 5, box_polygons, 0, {0, 0, 0, 10, 0, 20}};
    const struct part water = {"alag1", 4, tile_vertices, 1, tile_polygons, -1, {0}};
    uint32_t *models = alloc(5 * 4);
    models[0] = add_model(&ground, (uint32_t)block);
    models[1] = add_model(&box, (uint32_t)block);
    models[2] = add_model(&matrix, (uint32_t)block);
    models[3] = add_model(&water, (uint32_t)block);
    models[4] = 0xFFFFFFFFu;
    game_model_table = (uint32_t)models;

    /* The cell grid: row 0 holds cells 0 and 1; ground tiles in list 0, the rest in list 1. */
    uint32_t *rows = alloc(256 * 4), *row0 = alloc(256 * 4);
    memset(rows, 0xFF, 256 * 4);
    memset(row0, 0xFF, 256 * 4);
    rows[0] = (uint32_t)row0;
    game_row_table = (uint32_t)rows;
    for (uint32_t c = 0; c < 2; ++c) {
        uint8_t *cell = alloc(40), *tiles = alloc(64), *others = alloc(2 * 64);
        row0[c] = (uint32_t)cell;
        put_object(tiles, 0, (int32_t)(1024 * c), 0, 0, 0);
        if (c == 0) {
            put_object(others, 1, 300, 0, 300, 0);
            put_object(others + 64, 2, 600, 0, 600, 0);
        } else {
            put_object(others, 3, 1024, 0, 0, 0);
            put_object(others + 64, 1, 1400, 0, 400, 512);
        }
        put32(cell, (uint32_t)tiles);
        put32(cell + 4, (uint32_t)others);
        put32(cell + 20, 1);
        put32(cell + 24, 2);
    }

    /* The sky: a 32 x 32 RGB565 texture in texture memory at 0x100000. */
    uint8_t *sky = alloc(2048);
    for (uint32_t i = 0; i < 2048; ++i) sky[i] = (uint8_t)(i * 7);
    const uint32_t sky_info[5] = {3, 3, 3, 10, (uint32_t)sky};
    memcpy(game_sky_info, sky_info, sizeof sky_info);
    game_sky_tmu = 0x100000;
    game_sky_ram = (uint32_t)sky;
    CALL(grTexDownloadMipMap, 0, 0x100000, 3, (uint32_t)game_sky_info);

    /* Downloads of the records into the cache's slots, binds from the texturing routine and
       the chroma key from its setting. */
    for (uint32_t id = 1; id <= 3; ++id) {
        const uint32_t tmu = 0x1000 * id;
        game_cache_slots[2 * id] = tmu;
        game_cache_slots[2 * id + 1] = id;
        CALL(grTexDownloadMipMap, 0, tmu, 3, (uint32_t)(record(id) + 6));
    }
    CALL(grTexDownloadTable, 0, 2, record(2)[3]); /* record 2's palette */
    game_current_block = (uint32_t)block;
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t id = k + 1;
        game_current_material = (uint32_t)(block + (k == 0 ? 0 : 32));
        game_material_phase = k == 2 ? 0x2000 : 0;
        game_polygon_record = id;
        game_polygon_mode = 0;
        polygon_texturing_call(STUB(grTexSource), 4, ARGS(0, 0x1000 * id, 3, (uint32_t)(record(id) + 6)));
        polygon_chroma_call(STUB(grChromakeyValue), 1, ARGS(record(id)[5]));
    }
    CALL(grTexDownloadMipMap, 0, SCENE_READY_TMU, 3, (uint32_t)(record(1) + 6));
    return 0;
}
