/*
 * Checks the visibility lists against hand-built guest memory from testworld. The tests cover the
 * Extended merge's sorting, filtering and clamping of the box; the box and mode helpers; reading
 * the table with its skip rules and its refresh on change; one list shared by every cell; the word
 * cap with its WARN; and the read rules for the game's list.
 */
#include "cell_lists.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testworld.hpp"

namespace qv::visibility {
namespace {

// Short alias so expected vectors read as rows and columns.
uint32_t key(uint32_t r, uint32_t c) { return cell_key(r, c); }

using Raw = std::vector<std::vector<uint32_t>>;

// Wraps raw lists into a CellLists whose table and hash stay 0, which extend_list never reads.
CellLists lists_of(const Raw& raw) {
    CellLists l;
    l.lists = CellListSet(raw);
    return l;
}

std::vector<uint32_t> words(std::span<const uint32_t> list) { return {list.begin(), list.end()}; }

// With all lists empty the merge only sorts and removes duplicates. Once cell (2,3) has a list, a
// box over that cell brings the list's cells in.
TEST(CellLists, ExtendedMergeIsSortedWithoutDuplicates) {
    Raw raw(kCells);
    CellLists l = lists_of(raw);
    // Keys outside the box add only themselves.
    const std::vector<uint32_t> game{key(2, 3), key(2, 3), key(1, 7)};
    // The box covers rows 10 to 12 and columns 10 to 12, so neither key lies in it; the duplicate
    // (2,3) appears once and (1,7) sorts first.
    EXPECT_EQ(extend_list(l, game, 10, 10, 2, 2), (std::vector<uint32_t>{key(1, 7), key(2, 3)}));
    // A key inside the box adds its own list; keys that are not cells never set a bit.
    raw[2 * 256 + 3] = {key(9, 9), key(0, 1), 0x1000000, key(4, 300)};
    l = lists_of(raw);
    // Box row 2, column 3, one by one: (2,3) is inside, so its list adds (9,9) and (0,1), while
    // 0x1000000 and column 300 fail is_cell.
    EXPECT_EQ(extend_list(l, game, 2, 3, 0, 0),
              (std::vector<uint32_t>{key(0, 1), key(1, 7), key(2, 3), key(9, 9)}));
    // Of the three words only key(5,5) is a cell, so exactly one bit is set.
    EXPECT_EQ(extend_list(l, std::vector<uint32_t>{0x1000000, key(1, 256), key(5, 5)}, 0, 0, 0, 0).size(), 1u);
    EXPECT_TRUE(extend_list(l, {}, 0, 0, 0, 0).empty());
    // Box words at their extremes neither wrap nor overflow: col0 + 0xFFFFFFFF + 1 is clamped.
    EXPECT_EQ(extend_list(l, game, 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu).size(), 2u);
    // EAX 0x7FFFFFFF is positive and clamps to row 255, and the columns clamp to 256, so the box
    // is the whole grid and (2,3)'s list adds two cells.
    EXPECT_EQ(extend_list(l, game, 0, 0, 0x7FFFFFFF, 0xFFFFFFFFu).size(), 4u);
}

TEST(CellLists, MergeNeverExceedsTheBuffer) {
    Raw raw(kCells);
    // Cell (0,0)'s list names all 65,536 cells, so merging it sets every bit.
    for (uint32_t i = 0; i < kCells; ++i) raw[0].push_back(key(i >> 8, i & 255));
    const CellLists l = lists_of(raw);
    const auto out = extend_list(l, std::vector<uint32_t>{key(0, 0)}, 0, 0, 0, 0);
    // Exactly kBufferWords keys, ending with the highest one, shows that the walk reaches the end
    // of the grid and stops there.
    EXPECT_EQ(out.size(), kBufferWords);
    EXPECT_EQ(out.back(), key(255, 255));
}

TEST(CellLists, BoxAndMode) {
    ViewRequest r;
    // EAX -3 is taken as 0 rows, giving 1, and 0xFFFFFFFF columns minus 1 saturates at 0xFFFFFFFF.
    set_box(r, 0x00050000, 7, static_cast<uint32_t>(-3), 0xFFFFFFFFu);
    EXPECT_EQ(r.box_row, 5u);
    EXPECT_EQ(r.box_col, 7u);
    EXPECT_EQ(r.box_rows, 1u);
    EXPECT_EQ(r.box_cols, 0xFFFFFFFFu);
    // 7 clamps to 2, Everything.
    set_mode(7);
    EXPECT_EQ(mode(), VisibilityMode::Everything);
    set_mode(0);
    EXPECT_EQ(mode(), VisibilityMode::Original);
    // Puts back the default Extended mode, since the mode is a process-wide atomic that other
    // tests read.
    set_mode(1);
}

TEST(CellLists, ReadsTheGameTableAndRefreshesOnChange) {
    testworld::WorldBuilder b;
    auto& mem = b.memory();
    // One 256-word table and one row. Only table slot 2 points at the row; slot 3 holds all ones,
    // which counts as no pointer.
    const uint32_t table = b.alloc(1024);
    const uint32_t row = b.alloc(1024);
    const uint32_t cell = b.alloc(40), cell2 = b.alloc(40), bad = b.alloc(40);
    const uint32_t list = b.alloc(8);
    mem.put(table + 4 * 2, row);
    mem.put(table + 4 * 3, 0xFFFFFFFFu);
    // Row slots 3 to 6 give one good cell, one with an unreadable list, one with too long a
    // length, and one unreadable cell, so only cell 2 * 256 + 3 gets a list.
    mem.put(row + 4 * 3, cell);
    mem.put(row + 4 * 4, cell2);
    mem.put(row + 4 * 5, bad);
    mem.put(row + 4 * 6, 0x00000010u);  // unreadable cell
    mem.put(cell + 16, list);
    mem.put(cell + 36, 2u);
    mem.put(list, key(1, 1));
    mem.put(list + 4, key(2, 2));
    mem.put(cell2 + 16, 0x00000010u);  // unreadable list
    mem.put(cell2 + 36, 1u);
    mem.put(bad + 16, list);
    // 4096 is one over the 4,095-word limit, so this cell is skipped before its list is read.
    mem.put(bad + 36, 4096u);  // too long
    const auto read = read_cell_lists(mem, table);
    EXPECT_EQ(read.count, 1u);
    EXPECT_EQ(words(read.lists[2 * 256 + 3]), (std::vector<uint32_t>{key(1, 1), key(2, 2)}));

    sink::MemorySink log;
    mem.put_link_u32(kLinkCellTable, table);
    CellLists lists;
    // The first load reads the table and logs one INFO line giving the count.
    EXPECT_TRUE(load_cell_lists(lists, mem, log));
    EXPECT_EQ(log.starting_with("visibility: "), std::vector<std::string>{"visibility: 1 cells with lists"});
    // Same table address and same row-pointer hash: refresh returns true at once and logs nothing.
    EXPECT_TRUE(load_cell_lists(lists, mem, log));  // unchanged: not read again
    EXPECT_EQ(log.lines.size(), 1u);
    // Clearing row pointer 2 changes the hash, so the table is read again. No cell gets a list,
    // and the load returns false after one more INFO line.
    mem.put(table + 4 * 2, 0u);  // the game rebuilt its table: read again, no list left
    EXPECT_FALSE(load_cell_lists(lists, mem, log));
    EXPECT_EQ(log.lines.size(), 2u);
    // A table link of all ones fails the pointer check before any read.
    mem.put_link_u32(kLinkCellTable, 0xFFFFFFFFu);
    EXPECT_FALSE(load_cell_lists(lists, mem, log));
}

// Garbage in the game's table: every row pointer names one row, every cell one record, and so
// all 65,536 cells one list. It is read and held once.
TEST(CellLists, AListSharedByEveryCellIsHeldOnce) {
    // Every table slot names the same row and every row slot the same record, so all 65,536 cells
    // name one list of 4,095 words by the same address and length.
    testworld::WorldBuilder b;
    auto& mem = b.memory();
    const uint32_t table = b.alloc(1024), row = b.alloc(1024), cell = b.alloc(40), list = b.alloc(4095 * 4);
    for (uint32_t i = 0; i < 256; ++i) {
        mem.put(table + 4 * i, row);
        mem.put(row + 4 * i, cell);
    }
    mem.put(cell + 16, list);
    mem.put(cell + 36, 4095u);
    // Each word is a valid cell key: i % 256 is the row and i / 256 is below 16.
    for (uint32_t i = 0; i < 4095; ++i) mem.put(list + 4 * i, key(i % 256, i / 256));
    const auto read = read_cell_lists(mem, table);
    EXPECT_EQ(read.count, kCells);
    EXPECT_FALSE(read.capped);
    ASSERT_EQ(read.lists.size(), kCells);
    EXPECT_EQ(read.lists.held_words(), 4095u);
    // Equal data pointers at the first and last cells show that the one list is shared, not
    // copied.
    EXPECT_EQ(read.lists[0].data(), read.lists[kCells - 1].data());
    EXPECT_EQ(read.lists[12345][4094], key(4094 % 256, 4094 / 256));
    // Copies (the visibility map's) share the words.
    const auto copy = read.lists.resized(kCells);
    EXPECT_EQ(copy[7].data(), read.lists[7].data());
}

// Distinct lists (each cell its own record, overlapping windows of one block) are held only up
// to kMaxListWords; the read says so, and a refresh logs one WARN.
TEST(CellLists, TheWordsHeldAreCapped) {
    // Eight rows of 256 records. Each record's list starts one word further into one block, so all
    // 2,048 keys differ and each list costs 4,095 new words.
    testworld::WorldBuilder b;
    auto& mem = b.memory();
    constexpr uint32_t kRows = 8, kLength = 4095;
    // The block is long enough for the last window: 2,047 words of offset plus 4,095 words of list
    // fit in kLength + kRows * 256 words.
    const uint32_t table = b.alloc(1024), block = b.alloc((kLength + kRows * 256) * 4);
    for (uint32_t r = 0; r < kRows; ++r) {
        const uint32_t row = b.alloc(1024), cells = b.alloc(256 * 40);
        mem.put(table + 4 * r, row);
        for (uint32_t c = 0; c < 256; ++c) {
            const uint32_t cell = cells + 40 * c;
            mem.put(row + 4 * c, cell);
            mem.put(cell + 16, block + 4 * (r * 256 + c));
            mem.put(cell + 36, kLength);
        }
    }
    const auto read = read_cell_lists(mem, table);
    // 4,194,304 / 4,095 gives 1,024 lists (4,193,280 words). One more would pass the cap, so cells
    // 0 to 1023 are filled and cell 1024 stays empty.
    const uint32_t fit = static_cast<uint32_t>(kMaxListWords / kLength);
    EXPECT_TRUE(read.capped);
    EXPECT_EQ(read.count, fit);
    EXPECT_EQ(read.lists.held_words(), uint64_t{fit} * kLength);
    EXPECT_EQ(read.lists[fit - 1].size(), kLength);
    EXPECT_TRUE(read.lists[fit].empty());

    sink::MemorySink log;
    CellLists lists;
    // The refresh logs the INFO count first and then the one WARN, and still returns true since
    // 1,024 cells have lists.
    EXPECT_TRUE(refresh_cell_lists(lists, mem, table, log));
    using Line = std::pair<uint8_t, std::string>;
    EXPECT_EQ(log.lines, (std::vector<Line>{
                             {sink::Info, fmt::format("visibility: {} cells with lists", fit)},
                             {sink::Warn, "visibility: the game's cell lists hold more than 4194304 words; the lists "
                                          "past them are left out"}}));
}

TEST(CellLists, GameListReadingRule) {
    testworld::WorldBuilder b;
    auto& mem = b.memory();
    // Two keys at the start of a 16-byte block.
    const uint32_t words = b.alloc(16);
    mem.put(words, key(1, 2));
    mem.put(words + 4, key(3, 4));
    // An end of 0 means no list at all, which differs from an empty one.
    EXPECT_FALSE(read_game_list(mem, words, 0));
    EXPECT_EQ(read_game_list(mem, words, words + 8), (std::vector<uint32_t>{key(1, 2), key(3, 4)}));
    // A reversed span gives count 0; since its start is still readable, the result is empty rather
    // than none.
    EXPECT_EQ(read_game_list(mem, words + 8, words), std::vector<uint32_t>{});  // reversed: empty
    EXPECT_FALSE(read_game_list(mem, 0x10, 0x20));                             // unreadable: none
    // 0x4000 bytes is one past the 0x3FFF limit, so nothing is read.
    EXPECT_TRUE(read_extension_list(mem, words, words + 0x4000).empty());      // beyond 0x3FFF bytes
    EXPECT_EQ(read_extension_list(mem, words, words + 8).size(), 2u);
}

}  // namespace
}  // namespace qv::visibility
