// The game's per-cell visibility lists and the player's visibility mode: the request the
// "visibility lists" hook hands to the view drawing, the system's copy of the game's 65,536
// per-cell lists, the reading of the game's current list and its widening in Extended mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "guestview.hpp"
#include "sink.hpp"

namespace qv::visibility {

inline constexpr uint32_t kLinkCellTable = 0x123720;
inline constexpr uint32_t kLinkListStart = 0x7A154;
inline constexpr uint32_t kLinkListEnd = 0x7A150;
inline constexpr uint32_t kLinkBoxRow = 0x7A8AC;
inline constexpr uint32_t kLinkBoxCol = 0x7A8B0;
inline constexpr uint32_t kLinkBoxColsMinus1 = 0x7A5CB;
inline constexpr uint32_t kLinkListEnd2 = 0x7A5EB;

inline constexpr uint32_t kCells = 65536;
// The most words the extended list's buffer holds (0x40000 bytes).
inline constexpr uint32_t kBufferWords = 65536;

// A world cell: row << 16 | column. Words of 0x1000000 or more, or with a column of 256 or more,
// are not cells.
inline bool is_cell(uint32_t key) { return key < 0x1000000u && (key & 0xFFFF) < 256; }
inline uint32_t cell_key(uint32_t row, uint32_t col) { return row << 16 | col; }

enum class VisibilityMode : uint8_t { Original = 0, Extended = 1, Everything = 2 };

// The player's mode: written by the settings thread, read by the "guest" thread at every view.
void set_mode(uint8_t mode);
VisibilityMode mode();

struct ViewRequest {
    std::optional<std::vector<uint32_t>> list;      // the game's list after the mode was applied
    std::optional<std::vector<uint32_t>> own_list;  // the game's list as the game made it
    uint32_t box_row = 0;
    uint32_t box_col = 0;
    uint32_t box_rows = 0;
    uint32_t box_cols = 0;
};

// The box fields from the game's words: the high half of the row word, the column word, the
// rows minus 1 (the game's EAX, taken as 0 when not positive) and the columns minus 1; the
// counts saturate instead of wrapping.
void set_box(ViewRequest& request, uint32_t row_word, uint32_t col_word, uint32_t eax, uint32_t cols_minus1);

// The most words the copy of the game's per-cell lists holds (16 MiB), a list that many cells
// name counted once. A race's lists are a few thousand of at most a few hundred cells each, well
// under a million words; the cap keeps garbage in the game's table from making copies without
// bound.
inline constexpr uint64_t kMaxListWords = uint64_t{1} << 22;

// Per-cell lists of CellKeys, index row * 256 + column. A list that several cells name is held
// once, and copies of a set share its words (the scene build, the view hook and the visibility
// map hold the same lists).
class CellListSet {
    struct Range {
        uint32_t first = 0, count = 0;
    };
    struct Data {
        std::vector<Range> cells;
        std::vector<uint32_t> words;
    };

public:
    CellListSet() = default;  // no lists at all
    // Each list held on its own (tests and tools).
    CellListSet(const std::vector<std::vector<uint32_t>>& lists);

    size_t size() const { return data_ ? data_->cells.size() : 0; }
    bool empty() const { return size() == 0; }
    std::span<const uint32_t> operator[](size_t cell) const {
        const Range r = data_->cells[cell];
        return std::span(data_->words).subspan(r.first, r.count);
    }
    // The words held, each list once.
    uint64_t held_words() const { return data_ ? data_->words.size() : 0; }
    // The same lists cut or padded with empty lists to `cells` entries; the words are shared.
    CellListSet resized(size_t cells) const;

    // Makes a set cell by cell, holding each list once by its key (where the game keeps it)
    // and no more than kMaxListWords in all.
    class Builder {
    public:
        explicit Builder(size_t cells) { data_.cells.resize(cells); }
        // The cell takes the list already held for `key`; false when there is none.
        bool share(size_t cell, uint64_t key);
        // Whether n more words may be held.
        bool room(uint64_t n) const { return data_.words.size() + n <= kMaxListWords; }
        // The cell's words, held for `key` (the caller checked the room).
        void add(size_t cell, uint64_t key, std::span<const uint32_t> words);
        CellListSet finish();

    private:
        Data data_;
        std::unordered_map<uint64_t, Range> held_;
    };

private:
    std::shared_ptr<const Data> data_;
};

struct CellLists {
    uint32_t table = 0;
    uint64_t table_hash = 0;
    CellListSet lists;  // kCells entries once read
    bool complete() const { return lists.size() == kCells; }
};

// FNV-1a 64 over the table's 256 row pointers, one step per word.
uint64_t table_hash(const uint32_t (&rows)[256]);

struct ReadLists {
    CellListSet lists;
    uint32_t count = 0;  // cells given a list
    bool capped = false;  // lists were left out at kMaxListWords
};
// The game's per-cell lists below a table pointer; unreadable rows, cells and lists are skipped.
// Cells that name the same list (its address and length) share one copy; once kMaxListWords are
// held, further lists are left out.
ReadLists read_cell_lists(const guestview::GuestView& view, uint32_t table);
// Re-reads when the table pointer or the hash of its rows changed; true when lists are held.
// Logs "visibility: {} cells with lists" at INFO when it reads, and one WARN when lists were
// left out at the cap.
bool refresh_cell_lists(CellLists& lists, const guestview::GuestView& view, uint32_t table, sink::Sink& log);
// At a race scene build: the table at its link address, refreshed when usable.
bool load_cell_lists(CellLists& lists, const guestview::GuestView& view, sink::Sink& log);

// The game's current list between start and end (none when end is 0 or the words are not
// readable; empty unless start < end and the range is below 0x40000 bytes).
std::optional<std::vector<uint32_t>> read_game_list(const guestview::GuestView& view, uint32_t start, uint32_t end);

// The Extended mode's merge: the cells of the game's list and, for its cells inside the box, the
// cells of their own lists, as ascending keys without duplicates. game_list holds the words of
// the game's list (at most 4,095 are taken); the result never exceeds kBufferWords.
std::vector<uint32_t> extend_list(const CellLists& lists, std::span<const uint32_t> game_list, uint32_t row0,
                                  uint32_t col0, uint32_t eax, uint32_t cols_minus1);
// The game's list for the extension: the words when end lies above start by at most 0x3FFF
// bytes and they are readable, else empty.
std::vector<uint32_t> read_extension_list(const guestview::GuestView& view, uint32_t start, uint32_t end);

}  // namespace qv::visibility
