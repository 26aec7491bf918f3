// Diagnostic probes run after every buffer swap: QV_PEEK prints words of game memory at chosen
// frames, QV_STATE_TRACE writes a hash of the game's writable memory per frame, and
// QV_STATE_DUMP saves that memory at one chosen frame. Nothing here can fail the run: file
// errors are ignored and memory that is not readable is skipped, never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guest/env.hpp"

namespace qv::runtime {

struct Machine;

// One QV_PEEK item: "frame:address[:length]" (frame decimal, address and length hexadecimal,
// "*" before the address for a pointer item, length 64 when missing or not a number).
std::optional<env::Peek> parse_peek_item(std::string_view item);

// The rows of one peek item at its frame, "peek {:06x}: {}   {}   | {}" each, or a single
// line saying why the item has no rows (its link address is outside the image, or the memory
// it names is not readable). `error` tells which kind the lines are.
struct PeekLines {
    std::vector<std::string> lines;
    bool error = false;
};
PeekLines peek_lines(const Machine& machine, const env::Peek& item);

// Prints the rows of every QV_PEEK item of this frame (the frame just swapped; 0 without a
// Glide state).
void peek_frame(Machine& machine, uint64_t frame);
// As peek_frame over the given items.
void peek_frame(Machine& machine, uint64_t frame, std::span<const env::Peek> items);

// A host range the state trace covers: (start, length).
using StateRange = std::pair<uint32_t, uint32_t>;
// The game image, the game's DPMI blocks and the guest blocks the system allocated for the game,
// sorted by start.
std::vector<StateRange> state_ranges(const Machine& machine);

// The 64-bit FNV-1a hash of a range over its 32-bit words, walked in chunks of at most 4096
// bytes; only chunks that are readable to their end are hashed, and chunks that begin in an
// executable object of the image are skipped.
uint64_t state_range_hash(const Machine& machine, StateRange range);
// The state-trace line of a frame: "{frame} {ticks} {combined:016x} {start:08x}:{hash:016x}...\n".
std::string state_trace_line(const Machine& machine, uint64_t frame, uint64_t ticks);

// Writes the frame's line to the QV_STATE_TRACE file (when it is open), then the QV_STATE_DUMP
// dump when it names this frame. `frame` is the Glide frame counter (0 without a Glide state).
void trace_state_frame(Machine& machine, uint64_t frame);
// As trace_state_frame, to the given file (nothing when it is null) and with the given
// QV_STATE_DUMP text (nothing when unset).
void trace_state_frame(Machine& machine, uint64_t frame, env::TraceFile* file,
                       std::optional<std::string_view> dump);

// The folder QV_STATE_DUMP names for this frame: for every ',' of the text, the text after it
// (trimmed) read as a decimal number; when that equals the frame, the text before it.
std::optional<std::string> state_dump_folder(std::string_view text, uint64_t frame);
// Writes each range whose first min(length, 4096) bytes are readable to "{start:08x}.bin" in the
// folder (made with its parents); a range is written up to its first unreadable chunk.
void dump_state(const Machine& machine, const std::string& folder);

}  // namespace qv::runtime
