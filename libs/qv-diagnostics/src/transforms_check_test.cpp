/*
 * Tests the fixed-point transform check. A 2048-entry sine table drives fixed_rotation, and
 * fixed_compose chains 12-word matrices with 32-bit wrap and a 14-bit arithmetic shift.
 * replica_view_vertex and replica_screen_word turn a vertex into rounded view coordinates and a
 * packed screen word. The report helpers are tested on fixed inputs. The end-to-end tests build a
 * Game in SparseMemory whose engine results come from these same replicas, then call start,
 * check_call per frame number and final_report in that order, so a clean Game must report no
 * replica differences and perturbed words must show up as counts and lines.
 */
#include "transforms_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "testing.hpp"

namespace qv::transforms {
namespace {

// Builds the table the game is expected to hold: entry a is the angle a * 2 pi / 2048 as a (sin,
// cos) pair of trunc(32768 v). The clamp only bites at ±1. For example, entry 1024 has cos -1,
// which gives -32768 clamped to -32767, and a sine that is a tiny nonzero double truncating to 0:
// the pair tested as (0, -32767).
SineTable generator_table() {
    SineTable t;
    for (int a = 0; a < 2048; ++a) {
        const double x = a * 2.0 * std::numbers::pi / 2048.0;
        // trunc rounds toward zero, so a small negative product such as -0.4 becomes 0, not -1.
        const auto g = [](double v) { return static_cast<int16_t>(std::clamp(std::trunc(32768.0 * v), -32767.0, 32767.0)); };
        t.emplace_back(g(std::sin(x)), g(std::cos(x)));
    }
    return t;
}

TEST(FixedTransforms, RotationOfHandComputedAngles) {
    const auto table = generator_table();
    struct Case {
        uint32_t a0, a1, a2;
        std::array<int32_t, 9> expected;
    };
    // Angles are in 2048ths of a turn, so 512 is a quarter turn and 1024 a half turn. Even zero
    // angles give a diagonal of 16382, not the 16384 that the compose tests use as one, so the
    // table never yields an exact identity.
    const Case cases[] = {
        {0, 0, 0, {16382, 0, 0, 0, 16382, 0, 0, 0, 16382}},
        {512, 0, 0, {16382, 0, 0, 0, 0, 16381, 0, -16383, 0}},
        {0, 0, 1024, {-16383, 0, 0, 0, -16383, 0, 0, 0, 16382}},
    };
    for (const auto& c : cases) {
        const auto r = fixed_rotation(table, c.a0, c.a1, c.a2);
        ASSERT_TRUE(r);
        for (int i = 0; i < 9; ++i) EXPECT_EQ((*r)[i], c.expected[i]) << c.a0 << " " << c.a1 << " " << c.a2 << " word " << i;
    }
    // Angles must be below 2048, the table's size; 2048 and 0xFFFFFFFF both give an empty result.
    EXPECT_FALSE(fixed_rotation(table, 2048, 0, 0));
    EXPECT_FALSE(fixed_rotation(table, 0, 0xFFFFFFFFu, 0));
}

TEST(FixedTransforms, ComposeWrapsLikeTheGame) {
    // Words 0 to 8 hold the rotation with 16384 as one, and words 9 to 11 the translation. With
    // identity rotations the composed translation is the plain sum: 1+10, 2+20, 3+30.
    const FixedMatrix a{16384, 0, 0, 0, 16384, 0, 0, 0, 16384, 1, 2, 3};
    const FixedMatrix b{16384, 0, 0, 0, 16384, 0, 0, 0, 16384, 10, 20, 30};
    EXPECT_EQ(fixed_compose(a, b), (FixedMatrix{16384, 0, 0, 0, 16384, 0, 0, 0, 16384, 11, 22, 33}));
    EXPECT_FALSE(fixed_product_overflows(a, b));
    // 0x7FFFFFFF * 2 wraps to -2; -2 >> 14 is -1 (arithmetic).
    const FixedMatrix wide{0x7FFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const FixedMatrix two{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fixed_compose(two, wide)[0], -1);
    EXPECT_TRUE(fixed_product_overflows(two, wide));
    // Three products that each fit but whose sum does not.
    const FixedMatrix rows{0x40000, 0x40000, 0x40000, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const FixedMatrix cols{0x2000, 0, 0, 0x2000, 0, 0, 0x2000, 0, 0, 0, 0, 0};
    // Worked value: 3 * 2^31 mod 2^32 is 2^31, which as int32 is INT32_MIN, and INT32_MIN >> 14 is
    // -131072.
    EXPECT_TRUE(fixed_product_overflows(cols, rows));
    EXPECT_EQ(fixed_compose(cols, rows)[0], static_cast<int32_t>(0x80000000u) >> 14);  // 3 * 2^31 wraps
    // Extreme words never trap.
    const FixedMatrix min{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                          INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    (void)fixed_compose(min, min);
    // INT32_MIN squared is far beyond 32 bits, so the overflow test must flag it even though
    // fixed_compose still returns wrapped words.
    EXPECT_TRUE(fixed_product_overflows(min, min));
}

TEST(FixedTransforms, ReplicaVertices) {
    struct Case {
        FixedMatrix c;
        std::array<int16_t, 3> v;
        bool mirror;
        std::array<int32_t, 3> expected;
    };
    // Each case gives a combined matrix, an int16 vertex and the mirror flag. A scale of 8192 is
    // one half, so 5, 7 and -5 become 2.5, 3.5 and -2.5, which round half to even as 2, 4 and -2.
    // The mirror negates only the first coordinate. INT32_MAX and INT32_MIN translations pass
    // through a zero rotation unchanged, and the last matrix swaps the second and third
    // coordinates.
    const Case cases[] = {
        {{16384, 0, 0, 0, 16384, 0, 0, 0, 16384, 1, 2, 3}, {10, 20, 30}, false, {11, 22, 33}},
        {{8192, 0, 0, 0, 8192, 0, 0, 0, 8192, 0, 0, 0}, {5, 7, -5}, false, {2, 4, -2}},  // ties to even
        {{8192, 0, 0, 0, 8192, 0, 0, 0, 8192, 0, 0, 0}, {5, 7, -5}, true, {-2, 4, -2}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, INT32_MAX, INT32_MIN, 0}, {1, 1, 1}, false, {INT32_MAX, INT32_MIN, 0}},
        {{16384, 0, 0, 0, 0, 16384, 0, 16384, 0, 0, 0, 0}, {1, 2, 3}, false, {1, 3, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(replica_view_vertex(c.c, c.v[0], c.v[1], c.v[2], c.mirror).rounded, c.expected);
}

TEST(FixedTransforms, ScreenWords) {
    struct Case {
        int32_t x, y, z;
        bool mirror;
        uint32_t expected;
    };
    // cx16 is the centre column in 16.16 fixed point and cy the centre row in whole pixels, as
    // engine() also passes them. The word has the column in its high half and the row in its low
    // half: 0x012C00DC is column 0x12C = 300, row 0xDC = 220. Positive z, an overflowing
    // projection and INT32_MIN coordinates with z = -1 all give kUnprojected.
    const int32_t cx16 = 320 << 16, cy = 240;
    const Case cases[] = {
        {0, 0, 1, false, kUnprojected},       // in front of the eye plane: not projected
        {0, 0, 0, false, 0x014000F0},         // f = -65536
        {10, 10, 0, false, 0x012C00DC},       // column 300, row 220
        {10, 10, 0, true, 0x012C00E6},        // the mirror's row shift is 16
        {10, 0, -128, false, 0x013600F0},     // f = -32768
        {20000, 0, 0, false, kUnprojected},   // the doubling overflows
        {0, 0, INT32_MIN, false, 0x014000F0}, // f = 0, no trap
        {INT32_MIN, INT32_MIN, -1, false, kUnprojected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replica_screen_word(c.x, c.y, c.z, cx16, cy, c.mirror), c.expected) << c.x << " " << c.y << " " << c.z;
    }
}

TEST(FixedTransforms, KindOfScene) {
    // Matching is case-sensitive: "auto1" is a car, but "Auto" falls to "other scene". The empty
    // name is the world.
    const std::pair<const char*, const char*> cases[] = {
        {"", "world"},          {"auto1", "car"},       {"fauto", "wheel object"}, {"rauto2", "wheel object"},
        {"MV_mauto", "wheel object"}, {"ashadow", "shadow"}, {"asmoke", "smoke"}, {"a2smoke", "smoke"},
        {"aztri", "marks"},     {"az1tri", "marks"},    {"tree", "other scene"},  {"Auto", "other scene"},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(kind_of_scene(name), kind) << name;
}

TEST(TransformsSwitch, Fields) {
    // An unset switch gives an empty result, meaning no check is configured. A set value always
    // gives a result, holding either the fields or the usage text as its error.
    EXPECT_FALSE(parse_switch(std::nullopt));
    struct Case {
        const char* value;
        bool ok;
        uint64_t first, last;
        const char* csv;
    };
    // Spaces and a leading + are accepted. A second field that does not parse leaves LAST equal to
    // FIRST, and fields after the CSV path are ignored. FIRST must fit uint64_t, so 2^64 fails
    // while 2^64 - 1 passes. Trailing characters as in "1x", an empty field and a lone sign all
    // fail.
    const Case cases[] = {
        {"5", true, 5, 5, ""},
        {"5,x", true, 5, 5, ""},
        {" +7 , 9", true, 7, 9, ""},
        {"5,6,/tmp/r.csv,more", true, 5, 6, "/tmp/r.csv"},
        {"", false, 0, 0, ""},
        {"+", false, 0, 0, ""},
        {"18446744073709551616", false, 0, 0, ""},
        {"18446744073709551615", true, UINT64_MAX, UINT64_MAX, ""},
        {"1x", false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // r is an optional holding an expected: the outer level is present because a value was
        // given, and the inner level holds the fields or the usage error.
        const auto r = parse_switch(std::string(c.value));
        ASSERT_TRUE(r) << c.value;
        ASSERT_EQ(r->has_value(), c.ok) << c.value;
        if (!c.ok) {
            EXPECT_EQ(r->error(), "QV_TRANSFORMS_CHECK=FIRST[,LAST[,CSV]]");
            continue;
        }
        EXPECT_EQ((*r)->first, c.first);
        EXPECT_EQ((*r)->last, c.last);
        EXPECT_EQ((*r)->csv, c.csv);
    }
}

TEST(TransformsReport, ZeroStatisticsLine) {
    // A default TransformStats prints every count as 0 and every measure at its fixed precision,
    // with the label padded to a fixed width. The eye-distance buckets are below 1000, below 4000,
    // below 16000, and the rest.
    EXPECT_EQ(format_stats({}, "world"),
              "world                parts     0 verts      0 visible      0 on screen      0 | replica diffs: matrix 0 "
              "view 0 packed 0 | float view: max 0.00 rms 0.00 units, rel 0.00e0 | on screen (grid px): all max 0.000 "
              "rms 0.000, in cell 0.00%, transform max 0.000, engine rounding max 0.000; glide max x 0.000 y 0.000 | "
              "off screen max 0.00 | behind diffs 0 (|z| <= 0.00), projection overflows 0 | anim 0 billboard 0 "
              "overflow 0 | by eye distance <1000 / <4000 / <16000 / more: vertices [0, 0, 0, 0], view max "
              "0.00/0.00/0.00/0.00, rotations 0.00/0.00/0.00/0.00, truncations 0.00/0.00/0.00/0.00, grid "
              "0.00/0.00/0.00/0.00");
    // sci2 keeps two decimals of mantissa and a bare exponent: 12345 becomes 1.2345e4, which
    // rounds to 1.23e4. shortest drops trailing zeros and never switches to an exponent, so 1e20
    // is written out with all its digits.
    EXPECT_EQ(sci2(0.00125), "1.25e-3");
    EXPECT_EQ(sci2(12345.0), "1.23e4");
    EXPECT_EQ(shortest(1.5), "1.5");
    EXPECT_EQ(shortest(0.0), "0");
    EXPECT_EQ(shortest(12345.25), "12345.25");
    EXPECT_EQ(shortest(1e20), "100000000000000000000");
    // A part index of 0 is labelled alone and every later index shares "parts 1+"; the mirror
    // world label shows no index.
    EXPECT_EQ(stats_label(false, "car", 0), "car part 0");
    EXPECT_EQ(stats_label(false, "car", 3), "car parts 1+");
    EXPECT_EQ(stats_label(true, "world", 3), "mirror world");
    // These comparisons pin the order of labels sorted as strings: part 0 before parts 1+, and
    // main labels before mirror ones.
    EXPECT_LT(std::string("car part 0"), std::string("car parts 1+"));
    EXPECT_LT(std::string("car parts 1+"), std::string("mirror car part 0"));
}

TEST(TransformsReport, AddKeepsMaximaAndIgnoresNaN) {
    TransformStats a, b;
    a.float_max = 2;
    a.verts = 3;
    b.float_max = std::numeric_limits<double>::quiet_NaN();
    b.verts = 4;
    b.rel = 0.5;
    // Counts are summed (3 + 4 = 7) and maxima kept. The NaN float_max in b leaves a's 2 in place
    // rather than replacing it, and b's rel of 0.5 reaches a.
    add_stats(a, b);
    EXPECT_EQ(a.float_max, 2);
    EXPECT_EQ(a.verts, 7u);
    EXPECT_EQ(a.rel, 0.5);
}

TEST(TransformsReport, SineTableOfTheGenerator) {
    // With the generator's own table no entry differs, so the range of game minus exact values is
    // never narrowed and prints as the largest double down to its negation. Entries 1024 and 1536,
    // where the clamp shows, follow on their own lines.
    const auto lines = sine_table_lines(generator_table());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], fmt::format("transforms check: sine table: 0 of 2048 entries differ from the generator (by at "
                                    "most 0; 0 values, game minus exact 32768 sin/cos from {:.4f} to {:.4f}): ",
                                    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()));
    EXPECT_EQ(lines[1], "  table[1024] = (0, -32767)");
    EXPECT_EQ(lines[2], "  table[1536] = (-32767, 0)");
    EXPECT_TRUE(lines[3].starts_with("  generator trunc(32768 sin(a * 2 pi / 2048)) with pi = 3.141592653589793: 0 entries differ"))
        << lines[3];
    auto table = generator_table();
    // Raising entry 5's sine by 3 gives one differing entry, largest difference 3. The line ends
    // with that entry's game pair, the generated pair, and the exact scaled sine and cosine.
    table[5].first += 3;
    const auto changed = sine_table_lines(table);
    EXPECT_TRUE(changed[0].starts_with("transforms check: sine table: 1 of 2048 entries differ from the generator (by at most 3; 1 values"))
        << changed[0];
    EXPECT_TRUE(changed[0].ends_with(fmt::format("): 5: game ({}, {}) generated ({}, {}) (32768 sin {:.4f}, cos {:.4f})",
                                                 table[5].first, table[5].second, table[5].first - 3, table[5].second,
                                                 32768.0 * std::sin(5 * 2 * std::numbers::pi / 2048),
                                                 32768.0 * std::cos(5 * 2 * std::numbers::pi / 2048))))
        << changed[0];
}

// A small game: the image with the check's link addresses, a heap with a camera, an object, its
// model with one part and a vertex list; the engine's results made by our own transforms.
struct Game {
    // Image link addresses from 0x60000 are mapped at host 0x30060000 for 0xF0000 bytes. The heap
    // is a separate 0x10000-byte region holding the camera, object, model, model table, vertex
    // list and x table at fixed offsets. *Link constants are image addresses reached through
    // host(), while heap addresses are written directly.
    static constexpr uint32_t kImageLink = 0x60000, kImageHost = 0x30060000, kImageSize = 0xF0000;
    static constexpr uint32_t kHeap = 0x20000000;
    static constexpr uint32_t kCamera = kHeap, kObject = kHeap + 0x1000, kModel = kHeap + 0x2000,
                              kTable = kHeap + 0x3000, kVertices = kHeap + 0x4000, kXTable = kHeap + 0x8000;
    // The memory the check reads; the constructor, apply() and engine() write every field below
    // into it.
    guestview::SparseMemory mem;
    SineTable sine = generator_table();
    // All angles are below 2048, so the dereferenced fixed_rotation calls in combined() always
    // succeed.
    std::array<int32_t, 3> cam_angles{100, 200, 300}, cam_pos{1000, -500, 20000};
    std::array<int32_t, 3> obj_angles{10, 1500, 700}, obj_pos{1200, -400, 17000};
    // Words 0 to 2 are the part's angles and words 3 to 5 its translation.
    std::array<int32_t, 6> part{5, 6, 7, 10, 20, 30};
    std::vector<std::array<int16_t, 3>> vertices{{0, 0, 0}, {100, -50, 20}, {-300, 200, 500}, {40, 40, -40}};
    // Index of the single part, used for the object's part slot, the model's offset table and the
    // engine's part record; the check reports it as part 1.
    uint32_t k = 1;
    // Tags the object pointer with 0x40000000, which the check describes as "(instance)".
    bool instance = true;

    // The lookup result is dereferenced, so the link must lie inside the mapped image.
    uint32_t host(uint32_t link) const { return *mem.link_to_host(link); }
    void put_link(uint32_t link, auto v) { mem.put(host(link), v); }

    Game() {
        mem.map_image(kImageLink, kImageHost, kImageSize);
        mem.add_region(kHeap, 0x10000);
        // Sine at offset 0 and cosine at offset 4 of each 8-byte table entry.
        for (size_t a = 0; a < 2048; ++a) {
            put_link(kSineTableLink + 8 * a, sine[a].first);
            put_link(kSineTableLink + 8 * a + 4, sine[a].second);
        }
        for (int i = 0; i < 3; ++i) {
            // Camera: angles at offset 0, position at offset 12.
            mem.put(kCamera + 4 * i, cam_angles[i]);
            mem.put(kCamera + 12 + 4 * i, cam_pos[i]);
        }
        put_link(kCameraPointerLink, kCamera);
        put_link(kModelLink, kModel);
        put_link(kObjectLink, kObject | (instance ? 0x40000000u : 0));
        // Offset 4 is the flags word that apply() sets to 0x8000 for a billboard.
        mem.put(kObject, uint32_t{3});
        mem.put(kObject + 4, uint32_t{0});
        for (int i = 0; i < 3; ++i) {
            mem.put(kObject + 8 + 4 * i, obj_pos[i]);
            mem.put(kObject + 0x14 + 4 * i, obj_angles[i]);
        }
        // The six part words sit in the object's slot for part k, with slots 32 bytes apart.
        for (int i = 0; i < 6; ++i) mem.put(kObject + 0x48 + 32 * k + 4 * i, part[i]);
        put_link(kModelTableLink, kTable);
        mem.put(kTable + 12, kModel);
        // Model word 0x10 is the animation frame count, -1 for none; apply() overwrites it from
        // frames.
        mem.put(kModel + 0x10, int32_t{-1});
        // The part's offset entry points at model + 0x100, whose word 0xC points at 0x200 and
        // whose name starts at 104.
        mem.put(kModel + 0x18 + 4 * k, uint32_t{0x100});
        mem.put(kModel + 0x100 + 0xC, uint32_t{0x200});
        // The part name carries a comma and a quote, so the CSV test proves such fields survive
        // quoting.
        const char name[8] = {'w', 'h', ',', 'e', '"', 'e', 'l', 0};
        for (int i = 0; i < 8; ++i) mem.put(kModel + 0x100 + 104 + i, name[i]);
        for (int i = 0; i < 6; ++i) mem.put(kModel + 0x200 + 4 + 4 * i, part[i]);
        // No animation offset until apply() stores 48 times the frame.
        put_link(kAnimOffsetLink, int32_t{-1});
        // The part record pointer is a host address into the engine's part array, at record k.
        put_link(kPartRecordLink, host(kPartArrayLink) + kPartRecordSize * k);
        put_link(kVertexListLink, kVertices);
        for (size_t i = 0; i < vertices.size(); ++i) {
            for (int j = 0; j < 3; ++j) mem.put(uint32_t(kVertices + 6 * i + 2 * j), vertices[i][j]);
        }
        // 0x7FFF after the fourth vertex ends the list, which is why the reports count four
        // vertices.
        mem.put(uint32_t(kVertices + 6 * vertices.size()), int16_t{0x7FFF});
        // These centres match the values engine() passes to replica_screen_word: x in 16.16 fixed
        // point, y in whole pixels.
        put_link(kCentreXMainLink, int32_t{320 << 16});
        put_link(kCentreXMirrorLink, int32_t{320 << 16});
        put_link(kCentreYLink, int32_t{240});
        put_link(kWidthLink, int32_t{640});
        put_link(kHeightLink, int32_t{480});
        put_link(kXTablePointerLink, kXTable);
        put_link(kXOffsetLink, int32_t{16});
        put_link(kYOffsetLink, int32_t{16});
        // Both coordinate tables hold i - 16 at index i, alongside the stored offsets of 16.
        for (int i = 0; i < 2048; ++i) {
            mem.put(uint32_t(kXTable + 4 * i), float(i - 16));
            put_link(kYTableLink + 4 * i, float(i - 16));
        }
        put_link(kFarLink, int32_t{-90000});
        // The object list: the scene's name has a comma and a quote.
        const char scene[8] = {'a', 'u', 't', 'o', ',', '"', '1', 0};
        for (int i = 0; i < 8; ++i) put_link(kObjectListLink + i, scene[i]);
        // The list's first entry names the scene at offset 0 and points at the object at offset
        // 12.
        put_link(kObjectListLink + 12, kObject);
        put_link(kObjectListLink + 24, 0xFFFFFFFFu);
        put_link(kObjectListLink + 28 + 24, 0xFFFFFFFFu);
        // Must come last, once every input it reads is stored, so the engine results match the
        // inputs.
        engine();
    }

    // What the game computes, by our own replica.
    bool billboard = false, mirror = false;
    // The multiply in anim_frame uses frames and clock; a negative frame count disables animation
    // in combined() and apply().
    int32_t frames = -1, clock = 0;  // frames >= 0: an animated model

    // For a billboard the angles follow the camera, masked to 11 bits. For example, with the
    // object at (10, 1500, 700) and the camera at (100, 200, 300): (10-100) & 0x7FF = 1958,
    // (200-1500) & 0x7FF = 748 and 748 ^ 0x400 = 1772 (a half turn added), and 0x7FF - 300 = 1747.
    std::array<int32_t, 3> object_angles() const {
        if (!billboard) return obj_angles;
        return {(obj_angles[0] - cam_angles[0]) & 0x7FF, ((cam_angles[1] - obj_angles[1]) & 0x7FF) ^ 0x400, 0x7FF - cam_angles[2]};
    }
    // The multiply is done unsigned so that a wrap is defined, then shifted arithmetically. For
    // example, 4 * 0x8000 = 0x20000 >> 16 gives frame 2; a wrapped negative frame leaves the
    // part's own matrix in use.
    int32_t anim_frame() const { return static_cast<int32_t>(static_cast<uint32_t>(frames) * static_cast<uint32_t>(clock)) >> 16; }
    // The part's animation frame f: a half-turn about the first axis and a translation.
    static FixedMatrix frame_words(int32_t f) { return {16384, 0, 0, 0, -16384, 0, 0, 0, -16384, 7 * f, -3, 11}; }
    // Builds the view matrix (view ∘ (object ∘ part)), the same chain the check replicates. The
    // camera rotation is transposed into v, which inverts a pure rotation. The object's
    // translation is taken relative to the camera. An animated part's rotation and translation are
    // replaced wholesale by the frame words.
    FixedMatrix combined() const {
        const auto a = object_angles();
        FixedMatrix v{}, o = *fixed_rotation(sine, a[0], a[1], a[2]);
        const auto cr = *fixed_rotation(sine, cam_angles[0], cam_angles[1], cam_angles[2]);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) v[3 * i + j] = cr[3 * j + i];
        }
        for (int i = 0; i < 3; ++i) o[9 + i] = obj_pos[i] - cam_pos[i];
        FixedMatrix p = *fixed_rotation(sine, part[0], part[1], part[2]);
        for (int i = 0; i < 3; ++i) p[9 + i] = part[3 + i];
        if (frames >= 0 && anim_frame() >= 0) p = frame_words(anim_frame());
        return fixed_compose(v, fixed_compose(o, p));
    }
    // Object flags, animation and mirror as set in the fields above.
    void apply() {
        // Writes each input the fields control, then reruns engine() so the stored results follow
        // them; it must be called after changing any field.
        mem.put(kObject + 4, uint32_t{billboard ? 0x8000u : 0u});
        put_link(kMirrorFlagLink, uint8_t{mirror ? uint8_t{1} : uint8_t{0}});
        mem.put(kModel + 0x10, frames);
        put_link(kClockLink, clock);
        if (frames >= 0) {
            const int32_t f = anim_frame();
            const auto w = frame_words(f);
            // The frame's 12 words are stored as int16, one frame every 48 bytes from model +
            // 0x21C, and the animation offset names that frame.
            for (int i = 0; i < 12; ++i) mem.put(uint32_t(kModel + 0x200 + 0x1C + 48 * f + 2 * i), static_cast<int16_t>(w[i]));
            put_link(kAnimOffsetLink, 48 * f);
        }
        engine();
    }
    void engine() {
        // Stores the combined matrix at offset 280 of part record k. For each vertex it stores the
        // three rounded view words (12 bytes apart) and the packed screen word (6 bytes apart),
        // all computed by the replicas under test.
        const auto c = combined();
        for (int i = 0; i < 12; ++i) mem.put(host(kPartArrayLink) + kPartRecordSize * k + 280 + 4 * i, c[i]);
        for (size_t i = 0; i < vertices.size(); ++i) {
            const auto r = replica_view_vertex(c, vertices[i][0], vertices[i][1], vertices[i][2], mirror);
            for (int j = 0; j < 3; ++j) put_link(uint32_t(kViewVerticesLink + 12 * i + 4 * j), r.rounded[j]);
            put_link(uint32_t(kScreenWordsLink + 6 * i),
                     replica_screen_word(r.rounded[0], r.rounded[1], r.rounded[2], 320 << 16, 240, mirror));
        }
    }
};

// Returns the logged lines that begin with prefix.
std::vector<std::string> lines_of(const sink::MemorySink& log, std::string_view prefix) { return log.starting_with(prefix); }

TEST(TransformsCheck, OwnTransformsGiveNoMismatch) {
    Game game;
    // FIRST = LAST = 7 and no CSV, so only frame 7 is checked.
    auto state = start({7, 7, ""});
    ASSERT_TRUE(state);
    sink::MemorySink log;
    guestview::ReadableRanges ranges(game.mem);
    // Frame 6 precedes FIRST, so nothing is logged.
    check_call(*state, ranges, log, 6);
    EXPECT_TRUE(log.lines.empty());
    check_call(*state, ranges, log, 7);
    // skipped counts reads the check could not complete; notes[0] gives the first reason.
    EXPECT_EQ(state->skipped, 0u) << (state->notes.empty() ? "" : state->notes[0]);
    check_call(*state, ranges, log, 8);
    // The first call past LAST writes the totals and finishes.
    EXPECT_TRUE(state->finished);
    const auto frame = lines_of(log, "transforms check, frame 7:");
    ASSERT_EQ(frame.size(), 1u);
    const auto car = lines_of(log, "  car parts 1+");
    ASSERT_EQ(car.size(), 2u);  // the frame's and the totals'
    EXPECT_TRUE(car[0].starts_with("  car parts 1+         parts     1 verts      4 visible ")) << car[0];
    EXPECT_NE(car[0].find("| replica diffs: matrix 0 view 0 packed 0 |"), std::string::npos) << car[0];
    const auto at = car[0].find("float view: max ");
    ASSERT_NE(at, std::string::npos);
    // The float view differs from the engine's integers by less than 3 units.
    EXPECT_LT(std::stod(car[0].substr(at + 16)), 3.0) << car[0];
    EXPECT_NE(car[0].find("visible      4 on screen      4 |"), std::string::npos) << car[0];
    EXPECT_EQ(lines_of(log, "transforms check: replica differs").size(), 0u);
    EXPECT_EQ(lines_of(log, "transforms check, frames 7..=7 in all:").size(), 1u);
    EXPECT_EQ(lines_of(log, "  all ").size(), 1u);
    // The Game never writes the camera's stored matrix, so the check reports it differing from the
    // angles. The view size, centre and x table come from the link words set in the constructor.
    const auto camera = lines_of(log, "transforms check frame 7 main (view 0: -, view 2: -): camera 0x20000000 angles "
                                      "[100, 200, 300] pos [1000, -500, 20000], stored transpose differs from the angles' "
                                      "([0, 0, 0, 0, 0, 0, 0, 0, 0]); view 640 x 480, centre 320 cy 240, x table 0x20008000");
    EXPECT_EQ(camera.size(), 1u);
    const auto described = lines_of(log, "transforms check: car auto,\"1 model 0x20002000 part 1 'wh,e\"el' (instance) "
                                         "obj angles [10, 1500, 700] pos [1200, -400, 17000] flags 0x0, part matrix [");
    EXPECT_EQ(described.size(), 1u);
    // Later calls do nothing.
    const size_t n = log.lines.size();
    // Once finished, further calls log nothing.
    check_call(*state, ranges, log, 9);
    EXPECT_EQ(log.lines.size(), n);
}

TEST(TransformsCheck, BillboardMirrorAndAnimationMatchTheReplica) {
    struct Case {
        bool billboard, mirror;
        int32_t frames, clock;
        const char* label;
        const char* source;
    };
    // Each case changes one input. A billboard makes the check derive the angles from the camera.
    // The mirror moves the label to "mirror car" and adds a mirror frame line. Animation replaces
    // the part matrix with frame 2's words, described as "anim".
    const Case cases[] = {
        {true, false, -1, 0, "  car parts 1+ ", "instance"},
        {false, true, -1, 0, "  mirror car parts 1+ ", "instance"},
        {false, false, 4, 0x8000, "  car parts 1+ ", "anim"},  // frame (4 * 0x8000) >> 16 = 2
    };
    for (const auto& c : cases) {
        Game game;
        game.billboard = c.billboard;
        game.mirror = c.mirror;
        game.frames = c.frames;
        game.clock = c.clock;
        // apply() must follow the field changes, since it stores them and recomputes the engine
        // results.
        game.apply();
        auto state = start({7, 7, ""});
        sink::MemorySink log;
        guestview::ReadableRanges ranges(game.mem);
        check_call(*state, ranges, log, 7);
        check_call(*state, ranges, log, 8);
        EXPECT_EQ(state->skipped, 0u) << c.label;
        const auto line = lines_of(log, c.label);
        ASSERT_EQ(line.size(), 2u) << c.label;
        EXPECT_NE(line[0].find("| replica diffs: matrix 0 view 0 packed 0 |"), std::string::npos) << line[0];
        // The float view agrees with the game's integers within the fixed point's rounding.
        const auto at = line[0].find("float view: max ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_LT(std::stod(line[0].substr(at + 16)), 3.0) << line[0];
        EXPECT_NE(line[0].find(fmt::format("| anim {} billboard {} ", c.frames >= 0 ? 1 : 0, c.billboard ? 1 : 0)),
                  std::string::npos)
            << line[0];
        // The described line shows the angles after any billboard adjustment.
        const auto a = game.object_angles();
        EXPECT_EQ(lines_of(log, fmt::format("transforms check: car auto,\"1 model 0x20002000 part 1 'wh,e\"el' ({}) obj "
                                            "angles [{}, {}, {}]",
                                            c.source, a[0], a[1], a[2]))
                      .size(),
                  1u)
            << c.label;
        if (c.mirror) {
            EXPECT_EQ(lines_of(log, "transforms check frame 7 mirror (").size(), 1u);
        }
    }
}

TEST(TransformsCheck, PerturbedEngineDataIsReported) {
    Game game;
    const auto c = game.combined();
    const uint32_t record = game.host(kPartArrayLink) + kPartRecordSize * game.k;
    // Three perturbations: word 0 of the part record off by one, vertex 1's screen word replaced,
    // and an animation offset of 48 while the model's frame count stays -1. The mismatch line must
    // show both matrices and both values, 48/-1.
    game.mem.put(record + 280, c[0] + 1);
    game.put_link(kScreenWordsLink + 6, 0x00050005u);
    game.put_link(kAnimOffsetLink, int32_t{48});
    auto state = start({7, 7, ""});
    sink::MemorySink log;
    guestview::ReadableRanges ranges(game.mem);
    check_call(*state, ranges, log, 7);
    check_call(*state, ranges, log, 8);
    std::vector<int32_t> engine(c.begin(), c.end());
    engine[0] += 1;
    const auto line = fmt::format("transforms check: replica differs for car auto,\"1 part 1 'wh,e\"el': engine [{}] "
                                  "replica [{}] (model 0x20002000/0x20002000, anim 48/-1)",
                                  fmt::join(engine, ", "), fmt::join(c, ", "));
    EXPECT_EQ(lines_of(log, "transforms check: replica differs"), std::vector<std::string>{line});
    const auto car = lines_of(log, "  car parts 1+");
    ASSERT_FALSE(car.empty());
    EXPECT_NE(car[0].find("| replica diffs: matrix 2 view 0 packed 1 |"), std::string::npos) << car[0];
}

TEST(TransformsCheck, ReportRowsReadBackWithPython) {
    testing::TempDir dir;
    const auto path = dir / "transforms.csv";
    {
        Game game;
        // Rows come only from frames 10, 110 and 210, four vertices each: 12 rows plus the header
        // make 13 lines.
        auto state = start({10, 250, path.string()});
        ASSERT_TRUE(state);
        sink::MemorySink log;
        guestview::ReadableRanges ranges(game.mem);
        for (uint64_t n : {10, 11, 110, 210, 211}) check_call(*state, ranges, log, n);
        // Rows of frames 10, 110 and 210 are flushed at each frame report; frame 210's at the end.
        final_report(*state, log);
    }
    const auto bytes = testing::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(text.starts_with(kReportHeader));
    EXPECT_EQ(kReportHeader.size(), 150u);
    // A missing python3 fails the test rather than skipping it.
    if (const auto missing = testing::missing_tool("python3")) FAIL() << *missing;
    // Python's csv reader must get back the quoted scene and part names whole and 30 fields per
    // row. Columns 22 and 23 are the screen column and row, the signed halves of the packed word.
    testing::write_file(dir / "read.py", std::string("import csv, sys\n"
                                                     "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                                                     "print(len(rows))\n"
                                                     "for r in rows[1:]:\n"
                                                     "    print('|'.join([r[0], r[1], r[2], r[3], r[6], r[7], r[22], r[23], str(len(r))]))\n"));
    const auto r = testing::run("python3 " + testing::shell_quote((dir / "read.py").string()) + " " +
                                testing::shell_quote(path.string()));
    ASSERT_EQ(r.status, 0);
    std::string expected = "13\n";
    for (int frame : {10, 110, 210}) {
        for (int v = 0; v < 4; ++v) {
            expected += fmt::format("{}|main|car|auto,\"1|wh,e\"el|{}|", frame, v);
            // A fresh Game has the same constant inputs, so it yields the same matrix as the one
            // checked.
            Game g;
            const auto c = g.combined();
            const auto rv = replica_view_vertex(c, g.vertices[v][0], g.vertices[v][1], g.vertices[v][2], false);
            const uint32_t w = replica_screen_word(rv.rounded[0], rv.rounded[1], rv.rounded[2], 320 << 16, 240, false);
            expected += fmt::format("{}|{}|30\n", static_cast<int16_t>(w >> 16), static_cast<int16_t>(w & 0xFFFF));
        }
    }
    EXPECT_EQ(r.output, expected);
}

// Rows still in the buffer when the file is closed (the state dropped, or replaced by a new
// installation's) reach the file, written from the buffer before it is freed.
TEST(TransformsCheck, ReportFileClosedWithRowsPendingKeepsThem) {
    testing::TempDir dir;
    const std::string rows = "1,main,world\n2,main,world\n";
    const auto text = [](const std::filesystem::path& p) {
        const auto bytes = testing::read_file(p);
        return std::string(bytes.begin(), bytes.end());
    };
    {
        // Dropping the file with rows still buffered must still write them.
        auto file = ReportFile::create(dir / "dropped.csv");
        ASSERT_TRUE(file) << file.error();
        file->write(rows);
    }
    EXPECT_EQ(text(dir / "dropped.csv"), rows);
    {
        auto first = ReportFile::create(dir / "replaced.csv");
        ASSERT_TRUE(first) << first.error();
        first->write(rows);
        auto second = ReportFile::create(dir / "new.csv");
        ASSERT_TRUE(second) << second.error();
        second->write("3,mirror,car\n");
        *first = std::move(*second);
        EXPECT_EQ(text(dir / "replaced.csv"), rows);
        first->write("4,main,car\n");
    }
    EXPECT_EQ(text(dir / "new.csv"), "3,mirror,car\n4,main,car\n");
}

TEST(TransformsCheck, RandomGameDataNeverFaults) {
    Game game;
    // A fixed seed makes every run feed the same data.
    std::mt19937 rng(2024);
    // LAST of 1000000 keeps the check active through all 2999 calls, so finished must stay false.
    auto state = start({1, 1000000, ""});
    sink::MemorySink log(sink::Info);
    const uint32_t links[] = {kCameraPointerLink, kModelLink, kObjectLink, kPartRecordLink, kVertexListLink,
                              kModelTableLink, kXTablePointerLink, kXOffsetLink, kYOffsetLink, kClockLink};
    // Pointers are fully random, inside the heap, inside the image's host range, or within 64
    // bytes of the heap's end, so reads can run off a region.
    const auto pointer = [&]() -> uint32_t {
        switch (rng() % 4) {
            case 0: return rng();
            case 1: return Game::kHeap + rng() % 0x10000;
            case 2: return Game::kImageHost + rng() % Game::kImageSize;
            default: return Game::kHeap + 0x10000 - rng() % 64;  // at the end of the heap
        }
    };
    for (uint64_t n = 1; n < 3000; ++n) {
        // Garbage words in the heap, and the check's pointers and indices at random.
        for (int i = 0; i < 16; ++i) game.mem.put(Game::kHeap + 4 * (rng() % 0x4000), static_cast<uint32_t>(rng()));
        game.put_link(links[rng() % std::size(links)], pointer());
        // Record indices up to 79 point into part records the Game never fills.
        if (rng() % 3 == 0) game.put_link(kPartRecordLink, game.host(kPartArrayLink) + kPartRecordSize * (rng() % 80));
        if (rng() % 5 == 0) game.put_link(kMirrorFlagLink, static_cast<uint8_t>(rng()));
        guestview::ReadableRanges ranges(game.mem);
        check_call(*state, ranges, log, n);
    }
    // Bad data must be counted as skips, without faulting.
    EXPECT_GT(state->skipped, 0u);
    EXPECT_FALSE(state->finished);
}

}  // namespace
}  // namespace qv::transforms
