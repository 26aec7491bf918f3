/*
 * Carries out the QV_PEEK, QV_STATE_TRACE and QV_STATE_DUMP probes over guest memory. peek_lines
 * maps a peek item's link address to a host address, may follow a pointer stored there, checks the
 * whole span before reading it, and formats rows of 16 bytes. peek_frame logs the rows of the
 * items whose frame matches. state_ranges lists the memory to trace, state_range_hash folds one
 * range into a 64-bit FNV-1a hash, and state_trace_line joins the hashes into one line.
 * trace_state_frame writes that line under the trace file's lock and then, when QV_STATE_DUMP
 * names the frame, has dump_state copy the ranges into files.
 */
#include "guest/probes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/runtime.hpp"

namespace qv::runtime {

namespace {

// The unit of the readability checks in hashing and dumping: a chunk is either read whole or not
// at all.
constexpr uint32_t kChunk = 4096;
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// Multiplier that state_trace_line uses to fold the per-range hashes, in range order, into one
// combined value.
constexpr uint64_t kCombine = 0x9E3779B97F4A7C15ull;

// Reads a 32-bit word in host byte order at any alignment, through memcpy. It does no check of its
// own, so callers must already know the four bytes are readable.
uint32_t word_at(uint32_t host) {
    uint32_t w;
    std::memcpy(&w, mem::guest_ptr<const void>(host), 4);
    return w;
}

// The unsigned subtraction wraps for addresses below the row's base, so one compare covers both
// bounds: with base 0x1000 and size 0x100, 0xFFF gives 0xFFFFFFFF, which fails the test. The first
// row that holds the address decides, and an address in no row counts as not executable.
bool in_executable_object(const mem::LinkMap& map, uint32_t host) {
    for (const auto& row : map) {
        if (host - row.host_base < row.size) return row.executable != 0;
    }
    return false;
}

// "peek *2a000" or "peek 2a000", the item as it was asked.
std::string item_text(const env::Peek& item) {
    // The address is printed as the item named it, its link address or pointer slot, not the host
    // address it maps to.
    return fmt::format("{}{:x}", item.indirect() ? "*" : "", item.address());
}

}  // namespace

std::optional<env::Peek> parse_peek_item(std::string_view item) { return env::parse_peek_item(item); }

PeekLines peek_lines(const Machine& machine, const env::Peek& item) {
    PeekLines out;
    const auto& map = machine.image.link_map;
    // A plain item and a pointer item both start from a link address in the image. Anything
    // outside the image's link map gives a single warning line and no rows.
    auto host = mem::try_link_to_host(map, item.address());
    if (!host) {
        out.error = true;
        out.lines.push_back(fmt::format("peek {}: link address {:#x} is outside the image; nothing printed",
                                        item_text(item), item.address()));
        return out;
    }
    mem::ReadableRanges readable;
    uint32_t start = *host;
    uint32_t shown = item.address();
    // For a pointer item, the word at the slot is taken as a host address and is used without
    // mapping. The rows are then labelled with that pointer rather than with the link address.
    if (item.indirect()) {
        auto pointer = readable.read_u32(*host);
        if (!pointer) {
            out.error = true;
            out.lines.push_back(fmt::format("peek {}: the pointer at {:#010x} is not readable; nothing printed",
                                            item_text(item), *host));
            return out;
        }
        start = *pointer;
        shown = *pointer;
    }
    // The count rounds up to whole 16-byte rows: 0x11 gives 2 rows (32 bytes). The sum is done in
    // 64 bits, so a count of 0xFFFFFFFF gives 0x100000000 bytes. That is rejected below instead of
    // wrapping to a small span.
    const uint64_t rows = (uint64_t{item.count} + 15) / 16;
    const uint64_t bytes = rows * 16;
    // The whole rounded span is checked before any row is read, so a partly readable span prints
    // one error line and no rows.
    if (bytes > 0xFFFFFFFFull || !readable.covers(start, static_cast<uint32_t>(bytes))) {
        out.error = true;
        out.lines.push_back(fmt::format("peek {}: {:#x} bytes at {:#010x} are not readable memory; nothing printed",
                                        item_text(item), bytes, start));
        return out;
    }
    for (uint64_t row = 0; row < rows; ++row) {
        const uint32_t at = start + static_cast<uint32_t>(row * 16);
        std::array<uint32_t, 4> w{};
        for (uint32_t i = 0; i < 4; ++i) w[i] = word_at(at + 4 * i);
        // Each row shows the same four words three ways: as hex, as signed decimal, and as the
        // float with the same bits, through bit_cast.
        out.lines.push_back(fmt::format(
            "peek {:06x}: {:08x} {:08x} {:08x} {:08x}   {} {} {} {}   | {:.6f} {:.6f} {:.6f} {:.6f}",
            shown + static_cast<uint32_t>(row * 16), w[0], w[1], w[2], w[3], static_cast<int32_t>(w[0]),
            static_cast<int32_t>(w[1]), static_cast<int32_t>(w[2]), static_cast<int32_t>(w[3]),
            std::bit_cast<float>(w[0]), std::bit_cast<float>(w[1]), std::bit_cast<float>(w[2]),
            std::bit_cast<float>(w[3])));
    }
    return out;
}

// Items of other frames are skipped. Error lines are logged as warnings and rows as info, and
// items are logged in their given order.
void peek_frame(Machine& machine, uint64_t frame, std::span<const env::Peek> items) {
    for (const auto& item : items) {
        if (item.frame != frame) continue;
        const auto result = peek_lines(machine, item);
        for (const auto& line : result.lines) log::write(result.error ? log::Warn : log::Info, line);
    }
}

// Uses the QV_PEEK items held by env::peek().
void peek_frame(Machine& machine, uint64_t frame) { peek_frame(machine, frame, env::peek()); }

std::vector<StateRange> state_ranges(const Machine& machine) {
    std::vector<StateRange> ranges;
    // An image with a span of zero adds no range.
    if (machine.image.span != 0) ranges.emplace_back(machine.image.base, machine.image.span);
    for (const auto& [handle, block] : machine.dpmi.blocks) ranges.emplace_back(block.address, block.size);
    // The guest blocks the system allocated for the game (the draw distance's object lists, ...).
    for (const uint32_t start : machine.owned_blocks) {
        // A block that starts at the image's base is left out, because the image range already
        // covers it.
        if (start == machine.image.base) continue;
        if (const auto info = mem::block_info(start); info && info->guest) ranges.emplace_back(start, info->size);
    }
    // Pairs sort by start and then by length. The combined hash depends on this order.
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

uint64_t state_range_hash(const Machine& machine, StateRange range) {
    const auto [start, length] = range;
    const auto& map = machine.image.link_map;
    // The seed mixes in the range's start, so the same bytes at two addresses hash differently. A
    // range of length 0 returns this seed unchanged.
    uint64_t hash = kFnvBasis ^ start;
    const uint64_t end = uint64_t{start} + length;
    // The end is computed in 64 bits, so a range that reaches the top of the 32-bit space still
    // ends the loop.
    for (uint64_t at = start; at < end; at += kChunk) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kChunk, end - at));
        const uint32_t address = static_cast<uint32_t>(at);
        // Only the chunk's first address is tested, so a chunk that begins in code is skipped
        // whole, even if it runs into data.
        if (!map.empty() && in_executable_object(map, address)) continue;
        // An unreadable chunk is skipped and the hash goes on with the next one, so holes in a
        // range never stop the trace.
        if (!mem::is_readable(address, chunk)) continue;
        // A trailing 1 to 3 bytes are left out: a chunk of 11 bytes hashes 2 words.
        for (uint32_t off = 0; off + 4 <= chunk; off += 4) {
            hash ^= word_at(address + off);
            hash *= kFnvPrime;
        }
    }
    return hash;
}

std::string state_trace_line(const Machine& machine, uint64_t frame, uint64_t ticks) {
    // Starts at 0 and multiplies after each xor, so the same hashes in another order give a
    // different combined value.
    uint64_t combined = 0;
    std::string parts;
    for (const auto& range : state_ranges(machine)) {
        const uint64_t hash = state_range_hash(machine, range);
        combined = (combined ^ hash) * kCombine;
        if (!parts.empty()) parts.push_back(' ');
        parts += fmt::format("{:08x}:{:016x}", range.first, hash);
    }
    return fmt::format("{} {} {:016x} {}\n", frame, ticks, combined, parts);
}

std::optional<std::string> state_dump_folder(std::string_view text, uint64_t frame) {
    // Every comma is tried from left to right, and the first one whose tail parses as the frame
    // wins. For "a,b,7" and frame 7, the first comma leaves "b,7", which is no number, and the
    // second gives 7, so the folder is "a,b".
    for (size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        const auto number = env::parse_decimal(env::trim(text.substr(comma + 1)), 64);
        if (number && *number == frame) return std::string(env::trim(text.substr(0, comma)));
    }
    return std::nullopt;
}

void dump_state(const Machine& machine, const std::string& folder) {
    // A failure to create the folder is ignored. The file opens below then fail and are skipped.
    const auto dir = env::path_from_utf8(folder);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const auto& [start, length] : state_ranges(machine)) {
        // A range whose first chunk is not readable gets no file at all, not even an empty one.
        if (!mem::is_readable(start, std::min(length, kChunk))) continue;
        std::ofstream file(dir / fmt::format("{:08x}.bin", start), std::ios::binary | std::ios::trunc);
        if (!file) continue;
        // Chunk by chunk, so that a range with unreadable memory further on is written up to
        // there and never read beyond it.
        const uint64_t end = uint64_t{start} + length;
        // The loop also stops once a write has failed.
        for (uint64_t at = start; at < end && file; at += kChunk) {
            const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kChunk, end - at));
            const uint32_t address = static_cast<uint32_t>(at);
            if (!mem::is_readable(address, chunk)) break;
            file.write(mem::guest_ptr<const char>(address), chunk);
        }
    }
}

void trace_state_frame(Machine& machine, uint64_t frame, env::TraceFile* file,
                       std::optional<std::string_view> dump) {
    // Without a trace file nothing happens, not even a dump that was asked for.
    if (file == nullptr) return;
    // One lock covers the line and the dump, so a dump never interleaves with another writer of
    // the same trace file.
    std::lock_guard lock(file->mutex());
    file->write_locked(state_trace_line(machine, frame, tick_count.load()));
    if (!dump) return;
    if (auto folder = state_dump_folder(*dump, frame)) dump_state(machine, *folder);
}

void trace_state_frame(Machine& machine, uint64_t frame) {
    env::TraceFile* file = env::state_trace();
    if (file == nullptr) return;
    // Read each time: the dump may be asked for while the game runs.
    const auto dump = env::read("QV_STATE_DUMP");
    trace_state_frame(machine, frame, file, dump ? std::optional<std::string_view>(*dump) : std::nullopt);
}

}  // namespace qv::runtime
