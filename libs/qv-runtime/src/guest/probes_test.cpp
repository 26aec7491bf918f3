/*
 * Tests the probes on test programs loaded into a Machine and on bare Machines. The peek tests
 * check item parsing, the row format of plain and pointer items, and the one-line errors for
 * addresses outside the image or not readable. They also check that peek_frame logs only the items
 * of its frame. The state-trace tests recompute the FNV-1a hash by hand, check that code is
 * skipped and data is traced, check DPMI block ordering, parse dump folders, and check the trace
 * file and the dump written for the named frame.
 */
#include "guest/probes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "memory.hpp"
#include "guest/runtime.hpp"
#include "guest/test_program.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

using testing::LoadedMachine;
using testing::Program;

// Writes a word straight to a host address, bypassing the link map.
void poke32(uint32_t host, uint32_t value) { std::memcpy(mem::guest_ptr<void>(host), &value, 4); }

// Renders a parse result as one comparable string, with "dropped" for a rejected item.
std::string show(const std::optional<env::Peek>& p) {
    if (!p) return "dropped";
    return fmt::format("frame {} {}{:#x} count {:#x}", p->frame, p->indirect() ? "*" : "", p->address(), p->count);
}

// The cases cover spaces around fields, an optional 0x prefix, a bad or empty length falling back
// to 0x40, and rejection of a bad frame, an empty address and an address wider than 32 bits.
TEST(PeekTest, ParsesItems) {
    const struct {
        const char* item;
        const char* expected;
    } cases[] = {
        {"120:*2A000:20", "frame 120 *0x2a000 count 0x20"},
        {"100:*A0", "frame 100 *0xa0 count 0x40"},
        {"200:0x12:10", "frame 200 0x12 count 0x10"},
        {" 7 : *0x10 : 0x8 ", "frame 7 *0x10 count 0x8"},
        {"+5:10:zz", "frame 5 0x10 count 0x40"},
        {"5:10:", "frame 5 0x10 count 0x40"},
        {"word", "dropped"},
        {"x:10", "dropped"},
        {"5:", "dropped"},
        {"5:*", "dropped"},
        {"5:123456789", "dropped"},  // more than 32 bits
        {"-1:10", "dropped"},
        {"5:FFFFFFFF", "frame 5 0xffffffff count 0x40"},  // a plain address keeps its top bit
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_peek_item(c.item)), c.expected) << c.item;
}

// A program whose data object reaches past link 0x2A000.
Program peek_program() {
    // The link address 0x2A000 serves as the pointer slot and 0x20000 onward as data in the peek
    // tests.
    Program p;
    p.data_size = 0xB000;
    return p;
}

TEST(PeekTest, PointerItemPrintsTwoRowsFromThePointer) {
    LoadedMachine m(peek_program());
    // The slot holds a host address, which is what a pointer item reads from without mapping.
    const uint32_t target = m.host(0x20100);
    poke32(m.host(0x2A000), target);
    const uint32_t words[8] = {1, 0xFFFFFFFF, 0x3F800000, 0, 0xC0490FDB, 42, 0x80000000, 7};
    std::memcpy(mem::guest_ptr<void>(target), words, sizeof words);

    // A count of 0x20 gives two rows, labelled with the target's host address, not with 0x2A000.
    const auto result = peek_lines(*m.machine, *parse_peek_item("120:*2A000:20"));
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_EQ(result.lines[0], fmt::format("peek {:06x}: 00000001 ffffffff 3f800000 00000000   1 -1 1065353216 0   "
                                           "| 0.000000 -nan 1.000000 0.000000",
                                           target));
    EXPECT_EQ(result.lines[1], fmt::format("peek {:06x}: c0490fdb 0000002a 80000000 00000007   -1068953637 42 "
                                           "-2147483648 7   | -3.141593 0.000000 -0.000000 0.000000",
                                           target + 16));
}

TEST(PeekTest, PlainItemShowsTheLinkAddress) {
    LoadedMachine m(peek_program());
    poke32(m.host(0x20010), 0x12345678);
    const auto result = peek_lines(*m.machine, *parse_peek_item("3:20010:4"));
    ASSERT_EQ(result.lines.size(), 1u);
    // A plain item keeps its link address in the row label; a length of 4 still takes one whole
    // row.
    EXPECT_TRUE(result.lines[0].starts_with("peek 020010: 12345678 ")) << result.lines[0];
    // A length of 0x11 takes two rows.
    EXPECT_EQ(peek_lines(*m.machine, *parse_peek_item("3:20010:11")).lines.size(), 2u);
}

// Items that name memory that cannot be read print one line and never fault.
TEST(PeekTest, UnreadableItemsPrintNoRows) {
    LoadedMachine m(peek_program());
    // This block is kept allocated and owned, so its memory stays readable. The next block is
    // released at once so that its address is not readable.
    auto block = mem::alloc_block(std::nullopt, 0x1000, platform::Protection::read_write);
    ASSERT_TRUE(block);
    m.machine->owned_blocks.push_back(*block);
    auto gone = mem::alloc_block(std::nullopt, 0x1000, platform::Protection::read_write);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(platform::release(*gone));

    const struct {
        const char* item;
        uint32_t pointer;
        const char* expected;
    } cases[] = {
        {"1:500000", 0, "peek 500000: link address 0x500000 is outside the image; nothing printed"},
        {"1:*500000", 0, "peek *500000: link address 0x500000 is outside the image; nothing printed"},
        {"1:*2A000", 0x1000, "peek *2a000: 0x40 bytes at 0x00001000 are not readable memory; nothing printed"},
        {"1:*2A000", *gone, ""},
        {"1:*2A000:20", *block + 0xFF0, ""},  // the second row lies past the block
        {"1:20000:FFFFFFFF", 0, ""},          // far more than the image
    };
    for (const auto& c : cases) {
        // The same slot is rewritten for each case with that case's pointer value.
        poke32(m.host(0x2A000), c.pointer);
        const auto result = peek_lines(*m.machine, *parse_peek_item(c.item));
        EXPECT_TRUE(result.error) << c.item;
        ASSERT_EQ(result.lines.size(), 1u) << c.item;
        if (*c.expected) {
            EXPECT_EQ(result.lines[0], c.expected);
        } else {
            EXPECT_NE(result.lines[0].find("are not readable memory; nothing printed"), std::string::npos)
                << result.lines[0];
        }
    }
    // The block's last row alone is readable.
    poke32(m.host(0x2A000), *block + 0xFF0);
    // With a count of 0x10, the same pointer's single row ends exactly at the block's end.
    EXPECT_FALSE(peek_lines(*m.machine, *parse_peek_item("1:*2A000:10")).error);
}

TEST(PeekTest, PeekFramePrintsTheItemsOfThatFrameOnly) {
    LoadedMachine m(peek_program());
    // Three items are for frame 120: one that prints a row, one outside the image, and one of 0x20
    // bytes that prints two rows. The item for frame 121 must not appear.
    const std::vector<env::Peek> items = {*parse_peek_item("120:20000:10"), *parse_peek_item("121:20010:10"),
                                          *parse_peek_item("120:500000"), *parse_peek_item("120:20020:20")};
    const auto log = testing::logged([&] { peek_frame(*m.machine, 120, items); }, log::Debug);
    EXPECT_NE(log.find("INFO  peek 020000: "), std::string::npos) << log;
    EXPECT_EQ(log.find("peek 020010"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  peek 500000: link address 0x500000 is outside the image"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  peek 020020: "), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  peek 020030: "), std::string::npos) << log;
    // No item is for frame 5, so nothing at all is logged.
    EXPECT_EQ(testing::logged([&] { peek_frame(*m.machine, 5, items); }, log::Debug), "");
}

// ---- The state trace ----

TEST(StateTraceTest, HashOfWordsFromTheRangeStart) {
    // A Machine whose "image" is a plain block without a link map: nothing is skipped.
    Machine machine;
    // The Machine has an empty link map, so no chunk is skipped as code.
    auto block = mem::alloc_block(std::nullopt, 0x1000, platform::Protection::read_write);
    ASSERT_TRUE(block);
    machine.owned_blocks.push_back(*block);
    poke32(*block, 1);
    poke32(*block + 4, 2);
    constexpr uint64_t kPrime = 0x100000001B3ull;
    // The same seed and steps as state_range_hash, over the two words 1 and 2.
    uint64_t expected = 0xCBF29CE484222325ull ^ *block;
    expected = (expected ^ 1) * kPrime;
    expected = (expected ^ 2) * kPrime;
    EXPECT_EQ(state_range_hash(machine, {*block, 8}), expected);
    // Length 11 keeps two whole words and drops the three trailing bytes, so the hash is
    // unchanged.
    EXPECT_EQ(state_range_hash(machine, {*block, 11}), expected);  // cut down to whole words
    // With length 0 the loop never runs and the seed is returned.
    EXPECT_EQ(state_range_hash(machine, {*block, 0}), 0xCBF29CE484222325ull ^ *block);

    // With the image set to the block, the owned block that starts at the image's base is dropped.
    // That leaves one range, whose combined value is its hash times the multiplier.
    machine.image.base = *block;
    machine.image.span = 8;
    const uint64_t combined = (0 ^ expected) * 0x9E3779B97F4A7C15ull;
    EXPECT_EQ(state_trace_line(machine, 7, 99), fmt::format("7 99 {:016x} {:08x}:{:016x}\n", combined, *block, expected));
}

TEST(StateTraceTest, CoversTheImageAndSkipsItsCode) {
    Program p;
    LoadedMachine m(p);
    const auto ranges = state_ranges(*m.machine);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (StateRange{m.machine->image.base, m.machine->image.span}));

    const std::string before = state_trace_line(*m.machine, 1, 0);
    EXPECT_TRUE(std::regex_match(before, std::regex(R"(1 0 [0-9a-f]{16} [0-9a-f]{8}:[0-9a-f]{16}\n)"))) << before;
    // Link 0x10000 lies in the executable object, so its chunk is skipped and the line stays the
    // same.
    poke32(m.host(0x10000), 0x12345678);  // code: not traced
    EXPECT_EQ(state_trace_line(*m.machine, 1, 0), before);
    poke32(m.host(0x20000), 0x12345678);  // data
    const std::string after = state_trace_line(*m.machine, 1, 0);
    EXPECT_NE(after, before);
    // Restoring the word restores the line: the hash depends only on the current contents.
    poke32(m.host(0x20000), 0);
    EXPECT_EQ(state_trace_line(*m.machine, 1, 0), before);

    // The game's DPMI memory blocks are covered too, in address order.
    m.machine->dpmi.blocks[1] = dpmi::MemoryBlock{m.machine->image.base + m.machine->image.span + 0x10000, 0x100};
    m.machine->dpmi.blocks[2] = dpmi::MemoryBlock{0x1000, 0x40};
    const auto with_blocks = state_ranges(*m.machine);
    ASSERT_EQ(with_blocks.size(), 3u);
    EXPECT_EQ(with_blocks[0], (StateRange{0x1000, 0x40}));
    EXPECT_EQ(with_blocks[1], ranges[0]);
    EXPECT_EQ(with_blocks[2], (StateRange{m.machine->image.base + m.machine->image.span + 0x10000, 0x100}));
    // The DPMI blocks are cleared again once the test has checked them.
    m.machine->dpmi.blocks.clear();
}

TEST(StateTraceTest, DumpFolderOfAFrame) {
    const struct {
        const char* text;
        uint64_t frame;
        std::optional<std::string> folder;
    } cases[] = {
        {"dump,120", 120, "dump"},
        {"dump,120", 121, std::nullopt},
        {"dump, 120 ", 120, "dump"},
        {"a,b,7", 7, "a,b"},
        {"a,7,b", 7, std::nullopt},  // the text after the first comma is "7,b"
        {"dump", 0, std::nullopt},
        {"dump,", 0, std::nullopt},
        {"dump,x", 0, std::nullopt},
        {"dump,+3", 3, "dump"},
    };
    for (const auto& c : cases) EXPECT_EQ(state_dump_folder(c.text, c.frame), c.folder) << c.text;
}

TEST(StateTraceTest, WritesTheLineAndTheDumpOfItsFrame) {
    Program p;
    // Data byte 0x10 sits at link 0x20010, which the dump check below reads back.
    p.data[0x10] = 0xAB;
    LoadedMachine m(p);
    qv::testing::TempDir dir;
    auto file = env::TraceFile::create((dir / "trace.txt").string());
    ASSERT_NE(file, nullptr);
    // The dump text names frame 2, so frame 1 writes only its trace line.
    const std::string dump = (dir / "dump").string() + ",2";
    trace_state_frame(*m.machine, 1, file.get(), dump);
    EXPECT_FALSE(std::filesystem::exists(dir / "dump"));
    trace_state_frame(*m.machine, 2, file.get(), dump);
    // With a null file, frame 3 adds no line and makes no dump, even though the text names a
    // folder.
    trace_state_frame(*m.machine, 3, nullptr, dump);  // no trace file: nothing at all
    // The file is released before its contents are read back.
    file.reset();

    const auto bytes = qv::testing::read_file(dir / "trace.txt");
    const std::string text(bytes.begin(), bytes.end());
    // The expected lines are rebuilt with the current tick count. This relies on tick_count not
    // changing during the test.
    EXPECT_EQ(text, state_trace_line(*m.machine, 1, tick_count.load()) + state_trace_line(*m.machine, 2, tick_count.load()));

    const auto image = qv::testing::read_file(dir / "dump" / fmt::format("{:08x}.bin", m.machine->image.base));
    // The image's range is fully readable, so its dump file holds all span bytes and matches guest
    // memory byte for byte.
    ASSERT_EQ(image.size(), m.machine->image.span);
    EXPECT_EQ(image[m.host(0x20010) - m.machine->image.base], 0xAB);
    EXPECT_EQ(std::memcmp(image.data(), mem::guest_ptr<const void>(m.machine->image.base), image.size()), 0);
}

}  // namespace
}  // namespace qv::runtime
