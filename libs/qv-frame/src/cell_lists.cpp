/*
 * Copies the game's per-cell visibility lists out of guest memory, keeps the player's visibility
 * mode, and widens the game's current list for Extended mode. load_cell_lists finds the table
 * through its link word, and refresh_cell_lists hashes the table's 256 row pointers so it reads
 * again only when they or the table address change. read_cell_lists walks from the table to a row,
 * then to a cell record and its list, and fills a CellListSet::Builder that holds each list, keyed
 * by address and length, once. extend_list later reads that copy to merge the lists of the cells
 * inside the view box. The mode is a relaxed atomic shared between threads.
 */
#include "cell_lists.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

namespace qv::visibility {
namespace {

// Starts at 1, Extended, and set_mode only ever stores 0 to 2, so the cast in mode() always names
// an enumerator.
std::atomic<uint8_t> g_mode{1};

// Both 0 and all ones mean "no pointer" in the game's table words; either one makes the row or
// cell be skipped.
bool pointer(uint32_t p) { return p != 0 && p != 0xFFFFFFFFu; }

// The sum is taken in 64 bits and clamped, so 0xFFFFFFFF + 1 gives 0xFFFFFFFF and does not wrap to
// 0.
uint32_t saturating_add(uint32_t a, uint64_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, 0xFFFFFFFFu));
}

// Gives an empty vector when the read fails. Callers tell failure from success by comparing the
// size with count, so a count of 0 reads nothing and counts as success.
std::vector<uint32_t> read_words(guestview::ReadableRanges& ranges, uint32_t address, uint32_t count) {
    std::vector<uint32_t> out(count);
    if (count && !ranges.read(address, std::as_writable_bytes(std::span(out)))) return {};
    return out;
}

}  // namespace

// Lays the lists end to end in one word vector with one range per cell; nothing is shared, even
// between equal lists.
CellListSet::CellListSet(const std::vector<std::vector<uint32_t>>& lists) {
    auto data = std::make_shared<Data>();
    data->cells.reserve(lists.size());
    for (const auto& l : lists) {
        data->cells.push_back({static_cast<uint32_t>(data->words.size()), static_cast<uint32_t>(l.size())});
        data->words.insert(data->words.end(), l.begin(), l.end());
    }
    data_ = std::move(data);
}

// A set of the same size is returned as is, so it shares the same Data; any other size builds a
// new Data.
CellListSet CellListSet::resized(size_t cells) const {
    if (size() == cells) return *this;
    auto data = std::make_shared<Data>();
    if (data_) {
        // Keeps the first min(cells, size) ranges. The words are copied whole, so every kept range
        // still points at valid words.
        data->cells.assign(data_->cells.begin(), data_->cells.begin() + std::min(cells, data_->cells.size()));
        data->words = data_->words;  // a set of another size is made once per race at most
    }
    // Cells added by padding get a default Range {0, 0}, which reads as an empty list.
    data->cells.resize(cells);
    CellListSet out;
    out.data_ = std::move(data);
    return out;
}

// Cells that name a list already held point at the same range and add no words, which is why
// room() is only checked for new lists.
bool CellListSet::Builder::share(size_t cell, uint64_t key) {
    const auto it = held_.find(key);
    if (it == held_.end()) return false;
    data_.cells[cell] = it->second;
    return true;
}

void CellListSet::Builder::add(size_t cell, uint64_t key, std::span<const uint32_t> words) {
    // The range is taken before the insert, so first is the old end of the word vector: after a
    // 4-word list, the next list starts at 4.
    const Range r{static_cast<uint32_t>(data_.words.size()), static_cast<uint32_t>(words.size())};
    data_.words.insert(data_.words.end(), words.begin(), words.end());
    data_.cells[cell] = r;
    held_.emplace(key, r);
}

// Moves the gathered data into a const shared Data and empties the builder, so later sets share
// the words without copying them.
CellListSet CellListSet::Builder::finish() {
    CellListSet out;
    out.data_ = std::make_shared<const Data>(std::move(data_));
    data_ = {};
    held_.clear();
    return out;
}

// Values above 2 clamp to 2, Everything: set_mode(7) gives Everything.
void set_mode(uint8_t m) { g_mode.store(std::min<uint8_t>(m, 2), std::memory_order_relaxed); }
VisibilityMode mode() { return static_cast<VisibilityMode>(g_mode.load(std::memory_order_relaxed)); }

void set_box(ViewRequest& r, uint32_t row_word, uint32_t col_word, uint32_t eax, uint32_t cols_minus1) {
    r.box_row = row_word >> 16;
    r.box_col = col_word;
    const int32_t rows = static_cast<int32_t>(eax);
    // EAX is read as signed: 0xFFFFFFFD is -3, becomes 0 and gives 1 row, while 5 gives 6 rows.
    r.box_rows = saturating_add(rows > 0 ? static_cast<uint32_t>(rows) : 0, 1);
    r.box_cols = saturating_add(cols_minus1, 1);
}

// Each step depends on the steps before it, so a table whose row pointers were swapped also hashes
// differently.
uint64_t table_hash(const uint32_t (&rows)[256]) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t w : rows) h = (h ^ w) * 0x100000001b3ull;
    return h;
}

ReadLists read_cell_lists(const guestview::GuestView& view, uint32_t table) {
    ReadLists out;
    // Sized to kCells from the start, so even a failed read gives a complete set of empty lists.
    CellListSet::Builder lists(kCells);
    guestview::ReadableRanges ranges(view);
    uint32_t rows[256];
    // An unreadable table still gives a set of kCells empty lists, with count 0 and capped left
    // false.
    if (!ranges.read(table, std::as_writable_bytes(std::span(rows)))) {
        out.lists = lists.finish();
        return out;
    }
    for (uint32_t r = 0; r < 256; ++r) {
        uint32_t cells[256];
        // A row pointer of 0 or all ones, or an unreadable row of 256 cell pointers, skips all 256
        // cells of that row.
        if (!pointer(rows[r]) || !ranges.read(rows[r], std::as_writable_bytes(std::span(cells)))) continue;
        for (uint32_t c = 0; c < 256; ++c) {
            const uint32_t cell = cells[c];
            std::array<uint32_t, 10> record;
            if (!pointer(cell) || !ranges.read(cell, std::as_writable_bytes(std::span(record)))) continue;
            const uint32_t n = record[9], list = record[4];  // +36 the length, +16 the list
            // Lengths of 0 or above 4095 count as no list, and such cells stay empty.
            if (n < 1 || n > 4095) continue;
            // A list is known by where the game keeps it and its length: read once however
            // many cells name it.
            const uint64_t key = uint64_t{list} << 32 | n;
            // The cell index is row * 256 + column: row 2, column 3 is 515.
            if (!lists.share(r * 256 + c, key)) {
                // Once the cap is hit, later new lists are dropped but cells that share a list
                // already held still get it, so the read goes on.
                if (!lists.room(n)) {
                    out.capped = true;
                    continue;
                }
                auto words = read_words(ranges, list, n);
                // A failed list read stores no key, so a later cell that names the same list tries
                // the read again.
                if (words.size() != n) continue;
                lists.add(r * 256 + c, key, words);
            }
            // Counts every cell given a list, shared or not, so in a table that names one list
            // 65,536 times this reaches 65,536.
            ++out.count;
        }
    }
    out.lists = lists.finish();
    return out;
}

bool refresh_cell_lists(CellLists& lists, const guestview::GuestView& view, uint32_t table, sink::Sink& log) {
    uint32_t rows[256];
    guestview::ReadableRanges ranges(view);
    // When the table cannot be read, the old copy stays; this is true only when a copy exists for
    // this same table address.
    if (!ranges.read(table, std::as_writable_bytes(std::span(rows)))) return !lists.lists.empty() && table == lists.table;
    const uint64_t h = table_hash(rows);
    // Only the row pointers are hashed, so a change inside a row or a list that leaves the
    // pointers the same is not read again.
    if (table == lists.table && h == lists.table_hash && !lists.lists.empty()) return true;
    ReadLists read = read_cell_lists(view, table);
    if (log.enabled(sink::Info)) log.write(sink::Info, fmt::format("visibility: {} cells with lists", read.count));
    if (read.capped && log.enabled(sink::Warn)) {
        log.write(sink::Warn, fmt::format("visibility: the game's cell lists hold more than {} words; the lists past "
                                          "them are left out",
                                          kMaxListWords));
    }
    // The new read replaces the copy even when no cell has a list, and then the function returns
    // false.
    lists.lists = std::move(read.lists);
    lists.table = table;
    lists.table_hash = h;
    return read.count != 0;
}

bool load_cell_lists(CellLists& lists, const guestview::GuestView& view, sink::Sink& log) {
    const auto table = guestview::link_u32(view, kLinkCellTable);
    if (!table || !pointer(*table)) return false;
    guestview::ReadableRanges ranges(view);
    // A new table must be readable for all 256 row pointers (1024 bytes). The current table skips
    // this check, so refresh can keep its old copy.
    if (*table != lists.table && !ranges.covers(*table, 1024)) return false;
    return refresh_cell_lists(lists, view, *table, log);
}

std::optional<std::vector<uint32_t>> read_game_list(const guestview::GuestView& view, uint32_t start, uint32_t end) {
    if (end == 0) return std::nullopt;
    // The byte span becomes a word count: start + 8 gives 2 words. A reversed span, or one of
    // 0x40000 bytes or more, gives 0.
    const uint32_t count = start < end && end - start < 0x40000 ? (end - start) / 4 : 0;
    guestview::ReadableRanges ranges(view);
    // At least 4 bytes must be readable even for a count of 0, so an empty list at an unreadable
    // start gives none, not empty.
    if (!ranges.covers(start, uint64_t{std::max<uint32_t>(count, 1)} * 4)) return std::nullopt;
    auto words = read_words(ranges, start, count);
    if (words.size() != count) return std::nullopt;
    return words;
}

std::vector<uint32_t> read_extension_list(const guestview::GuestView& view, uint32_t start, uint32_t end) {
    // The span must be non-empty and at most 0x3FFF bytes, so at most 4,095 whole words; a failed
    // read gives empty.
    if (end <= start || end - start > 0x3FFF) return {};
    guestview::ReadableRanges ranges(view);
    return read_words(ranges, start, (end - start) / 4);
}

std::vector<uint32_t> extend_list(const CellLists& lists, std::span<const uint32_t> game_list, uint32_t row0,
                                  uint32_t col0, uint32_t eax, uint32_t cols_minus1) {
    const int32_t rows = static_cast<int32_t>(eax);
    // EAX is signed here too. The last row is inclusive and clamped to 255: row0 2 with EAX 0
    // covers row 2 only.
    const uint64_t row_last = std::min<uint64_t>(uint64_t{row0} + (rows > 0 ? static_cast<uint32_t>(rows) : 0), 255);
    // The column end is exclusive and clamped to 256: col0 3 with cols_minus1 0 covers column 3
    // only, and 0xFFFFFFFF columns cannot overflow.
    const uint64_t col_end = std::min<uint64_t>(uint64_t{col0} + cols_minus1 + 1, 256);
    // 65,536 bits, kept on the heap; the ascending walk of the bits below gives both the sort and
    // the removal of duplicates.
    auto bits = std::make_unique<std::bitset<kCells>>();
    // Without a full kCells copy, no list is merged and the result is only the game's own cells,
    // sorted without duplicates.
    const bool have_lists = lists.complete();
    std::unordered_set<const uint32_t*> merged;  // a list that several cells share is merged once
    for (uint32_t k : game_list.first(std::min<size_t>(game_list.size(), 4095))) {
        if (!is_cell(k)) continue;
        // Every cell of the game's list is kept whether or not it lies in the box: key (2,3) sets
        // bit 515.
        bits->set((k >> 16) * 256 + (k & 0xFFFF));
        const uint32_t row = k >> 16, col = k & 0xFFFF;
        if (!have_lists || col < col0 || col >= col_end || row < row0 || row > row_last) continue;
        const auto list = lists.lists[row * 256 + col];
        // Shared lists have the same data pointer, so a list named by many boxed cells is walked
        // once. Empty lists are skipped before their pointer is recorded.
        if (list.empty() || !merged.insert(list.data()).second) continue;
        for (uint32_t c : list) {
            if (is_cell(c)) bits->set((c >> 16) * 256 + (c & 0xFFFF));
        }
    }
    std::vector<uint32_t> out;
    // The cap stops the output at kBufferWords even when every bit is set.
    for (uint32_t bit = 0; bit < kCells && out.size() < kBufferWords; ++bit) {
        // Turns a bit back into a key: bit 515 becomes 2 << 16 | 3.
        if (bits->test(bit)) out.push_back((bit >> 8) << 16 | (bit & 255));
    }
    return out;
}

}  // namespace qv::visibility
