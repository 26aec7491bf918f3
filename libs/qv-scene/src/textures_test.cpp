/*
 * Checks the texture code against small worlds built in memory: the texel expansions and level
 * arithmetic on literal bytes, decode_record on single records whose texels or palette are made
 * unreadable, the library and material scan, and the texture dump read back by outside tools. Each
 * decode case builds a fresh WorldBuilder, puts the texture in record 5 and then repoints that
 * record's fields, so the cases share no memory. The dump test needs a Python with Pillow and the
 * pngcheck tool, and its assertions fail when either is missing.
 */
#include "textures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sink.hpp"
#include "testing.hpp"
#include "testworld.hpp"
#include "texdump.hpp"

namespace qv::textures {
namespace {

using testworld::Texture;
using testworld::WorldBuilder;

TEST(Textures, ExpansionCases) {
    texel::Palette pal{};
    pal[7] = 0x00FF8040;
    // The palette word's top byte is zero, yet alpha comes out as 0xFF.
    EXPECT_EQ(p8_to_rgba(std::vector<uint8_t>{7}, pal)[0], 0xFF4080FFu);  // bytes FF 80 40 FF
    // The two bytes form the little-endian word 0xF800, with all five red bits set, which expands
    // to full red and full alpha.
    EXPECT_EQ(rgb565_to_rgba(std::vector<uint8_t>{0x00, 0xF8})[0], 0xFF0000FFu);
    // Word 0x8F00 has alpha nibble 8 and red nibble F; the alpha nibble is repeated into 0x88,
    // giving bytes FF 00 00 88.
    EXPECT_EQ(argb4444_to_rgba(std::vector<uint8_t>{0x00, 0x8F})[0], 0x880000FFu);
    // A trailing odd byte is dropped: three bytes give one texel.
    EXPECT_EQ(rgb565_to_rgba(std::vector<uint8_t>{0x00, 0xF8, 0x01}).size(), 1u);
    // With no words the hash is the FNV-1a 64-bit offset basis.
    EXPECT_EQ(rgba_fnv({}), 0xCBF29CE484222325ull);
    EXPECT_EQ(level_size(8, 3), (texel::Size{1, 1}));
    // A level number above 8 is treated as 8.
    EXPECT_EQ(level_size(15, 0), (texel::Size{1, 1}));
    EXPECT_EQ(level_size(2, 7), level_size(2, 6));
    // 0x18 past the table start plus three 56-byte records names record 3; four bytes further
    // names no record, and the table start itself lies before the first info.
    EXPECT_EQ(record_of_info(0x1000, 0x1000 + 0x18 + 56 * 3), 3u);
    EXPECT_EQ(record_of_info(0x1000, 0x1000 + 0x18 + 56 * 3 + 4), std::nullopt);
    EXPECT_EQ(record_of_info(0x1000, 0x1000), std::nullopt);
    // 0xFF is not valid UTF-8 and becomes EF BF BD; the literal is split so that b is not read as
    // part of the hex escape.
    EXPECT_EQ(utf8_lossy(std::vector<uint8_t>{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b");
}

TEST(Textures, DecodeCases) {
    struct Case {
        const char* what;
        Texture t;
        int32_t shorten;  // bytes cut off the texels' region (<0: palette unreadable)
        bool decoded;
    };
    Texture rgb{10, 1, 1, 2};  // 128 x 64 RGB565: 16384 bytes
    // A record with several levels, which decode_record refuses.
    Texture multi{10, 8, 0, 3};
    Texture p8{5, 3, 3, 3};
    p8.palette = std::vector<uint32_t>(256, 0x123456);
    // Format 11 has no expansion here, so this record is refused.
    Texture argb1555{11, 3, 3, 3};
    const Case cases[] = {{"RGB565 128x64", rgb, 0, true},     {"one byte short", rgb, 1, false},
                          {"several levels", multi, 0, false}, {"P8", p8, 0, true},
                          {"P8 palette unreadable", p8, -1, false}, {"ARGB1555", argb1555, 0, false}};
    for (const auto& c : cases) {
        WorldBuilder b;
        const uint32_t bytes = level_bytes(c.t.large_lod, c.t.aspect, c.t.format);
        const uint32_t data = b.add_texture(5, c.t);
        if (c.shorten != 0) {
            // Move the texels to a region of their own that ends early (or leave the palette in a hole).
            const uint32_t at = b.isolated(c.shorten > 0 ? bytes - 1 : bytes);
            // Offset 0x28 of the 56-byte record holds the texels' address and offset 0x0C the
            // palette's.
            b.memory().put(b.host(kRecordTable + kRecordSize * 5 + 0x28), at);
            if (c.shorten < 0) b.memory().put(b.host(kRecordTable + kRecordSize * 5 + 0x0C), at + bytes);
        }
        (void)data;
        const auto r = read_record(b.memory(), 5);
        EXPECT_EQ(decode_record(b.memory(), r).has_value(), c.decoded) << c.what;
    }
    // A world with no textures has no used record.
    WorldBuilder empty;
    EXPECT_TRUE(read_records(empty.memory(), 0, kRecordCount).empty());
}

TEST(Textures, LibrariesAndScans) {
    WorldBuilder b;
    // The name fills all 16 bytes of its field with no NUL, and still reads back whole.
    const uint32_t block = b.add_library(3, "abcdefghijklmnop", "");
    b.add_material(block, 0x10, {1, 2});
    // 257 records exceed the 256-frame cap, so this entry is returned with an empty record list.
    b.add_material(block, 0x00, std::vector<uint32_t>(257, 1));
    // A name in slot 5 with no data block is skipped by read_libraries, leaving one library.
    b.memory().put(b.host(kLibraryTable + kLibrarySize * 5 + 8), uint32_t{0x41414141});  // a name without a block
    const auto libs = read_libraries(b.memory());
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].name, "abcdefghijklmnop");
    EXPECT_EQ(libs[0].name2, "");
    const auto entries = scan_table(b.memory(), libs[0]);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].records, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(entries[1].records.empty());
}

// The dump of three one-texel-coloured textures: pngcheck passes every file, Pillow reads the
// expected pixels, Python's csv reads both tables, and a hostile library name stays one folder.
TEST(TextureDump, FilesReadBack) {
    // Both outside tools must be present; the test stops otherwise.
    const auto python = testing::python_with_pillow();
    ASSERT_TRUE(python) << python.error();
    const auto pngcheck = testing::missing_tool("pngcheck");
    ASSERT_FALSE(pngcheck) << *pngcheck;
    WorldBuilder b;
    const uint32_t block = b.add_library(0, "../..\\evil name:*");
    Texture p8{5, 8, 8, 3};
    p8.texels = {7};
    p8.palette = std::vector<uint32_t>(256, 0);
    (*p8.palette)[7] = 0x00FF8040;
    Texture rgb{10, 8, 8, 3};
    rgb.texels = {0x00, 0xF8};
    Texture argb{12, 8, 8, 3};
    argb.texels = {0x00, 0x8F};
    b.add_texture(1, p8);
    b.add_texture(2, rgb);
    b.add_texture(3, argb);
    b.add_material(block, 0x10, {1, 2});
    testing::TempDir dir;
    sink::MemorySink log;
    const auto folder = texdump::write_dump(b.memory(), dir.path(), {.number = 1}, log);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), dir.path());
    // race1_ is followed by the 16 kept bytes, ../..\evil name:, with its six path characters, the
    // space and the colon each turned into '_'; the final * was the 17th byte and is gone.
    EXPECT_EQ(folder->filename(), "race1_______evil_name_");  // the name field keeps 16 bytes
    for (const auto& [file, pixel] : {std::pair{"tex_0001.png", "ff8040ff"}, {"tex_0002.png", "ff0000ff"}, {"tex_0003.png", "ff000088"},
                                      {"pal_000.png", "000000ff"}}) {
        const auto path = testing::shell_quote((*folder / file).string());
        EXPECT_EQ(testing::run("pngcheck -q " + path + " && echo ok").output, "ok\n") << file;
        const auto r = testing::run(fmt::format(
            "{} -c {} {}", *python,
            testing::shell_quote("import sys; from PIL import Image; print(Image.open(sys.argv[1]).convert('RGBA').tobytes()[:4].hex())"),
            path));
        EXPECT_EQ(r.output, std::string(pixel) + "\n") << file;
    }
    // The index table, without its comment lines, has a header and one row per record; the first
    // record's third and seventh columns are 0:0#0 and P8, and the material table's first row
    // lists records 1,2 and type 0x10.
    const auto rows = testing::run(fmt::format(
        "{} -c {} {} {}", *python,
        testing::shell_quote("import csv,sys; r=[l for l in csv.reader(open(sys.argv[1]),delimiter='\\t') if not l[0].startswith('#')]; "
                             "m=list(csv.DictReader(open(sys.argv[2]),delimiter='\\t')); print(len(r)-1, r[1][2], r[1][6], m[0]['records'], m[0]['type'])"),
        testing::shell_quote((*folder / "index.tsv").string()), testing::shell_quote((*folder / "materials.tsv").string())));
    EXPECT_EQ(rows.output, "3 0:0#0 P8 1,2 0x10\n");
    EXPECT_EQ(log.starting_with("textures: dumped 3 records to").size(), 1u);
}

TEST(TextureDump, SafeFolderNames) {
    EXPECT_EQ(texdump::safe_folder_name("track_1-B"), "track_1-B");
    // Each dot becomes '_', so .. cannot climb out of the dump folder.
    EXPECT_EQ(texdump::safe_folder_name(".."), "__");
    EXPECT_EQ(texdump::safe_folder_name("a/b\\c:d"), "a_b_c_d");
    // Characters are replaced byte by byte: the three bytes of U+FFFD give three underscores.
    EXPECT_EQ(texdump::safe_folder_name("\xEF\xBF\xBD"), "___");
}

}  // namespace
}  // namespace qv::textures
