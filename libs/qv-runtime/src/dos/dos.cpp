/*
 * Serves the guest program's DOS calls: int21 dispatches on AH to handlers for files, directories,
 * searches, console text, clock, memory and exit, and int2f answers a few multiplex queries. Guest
 * addresses go through guest_span and guest_range, which either translate DOS memory with
 * dosmem::translate or use a flat address as the host address, and check the host regions before
 * any byte is touched. Open files live in DosState's handle table: its first five slots are
 * devices, and the rest are disc entries, each with its own position, or host files. A failure the
 * game can handle is given to it with fail_with. A guest address that cannot be used is returned
 * as an error string, which ends the run. find_first keeps its matches keyed by the current DTA,
 * and find_next writes one match at a time into that DTA.
 */
#include "dos/dos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "dos/bios.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/runtime.hpp"
#include "memory.hpp"
#include "dos/services.hpp"

namespace qv::dos {

using platform::Registers;
using runtime::Machine;
using namespace services::reg;

namespace {

using Result = std::expected<void, std::string>;

// The DOS error return of a service that can also end the run.
Result refuse(Registers& r, uint16_t code) {
    // The game sees the DOS error code, but the result is success, so the run goes on. Handlers
    // use this for every error the game is meant to handle.
    fail_with(r, code);
    return {};
}

// Reads and writes move at most this much through the host at a time.
constexpr uint32_t kPiece = 0x10000;
// The longest path argument and console text the services take.
constexpr uint32_t kPathMax = 260;
constexpr uint32_t kConsoleMax = 4096;

// These become the paths of the five device handles DosState makes. ioctl and write_file tell the
// devices apart by index, not by these names.
constexpr std::string_view kDeviceNames[] = {"CON", "CON", "CON", "AUX", "PRN"};

// Addresses that name DOS memory rather than the flat address space.
bool conventional(const Machine& m, uint32_t linear) {
    // An address below 64 KiB is DOS memory. So is the range 0xC0000 to 0xFFFFF, but only when
    // conv.real is set. For example, 0x8000 always translates through dosmem, while 0xD0000 does
    // so only with conv.real. Any other address is used as a host address as it stands.
    return linear < 0x10000 || (m.conv.real && linear >= 0xC0000 && linear <= 0xFFFFF);
}

// Bytes from a host address on, at most max, in regions the game may use: committed and
// readable (writable when asked) and, unless in DOS memory, write-watched, as every block the
// runtime gives the game is.
uint32_t host_room(uint32_t host, uint32_t max, bool write, bool watched) {
    // The end is clamped to 4 GiB so that host + max cannot wrap. For example, host 0xFFFFF000
    // with max 0x2000 gives at most 0x1000 bytes of room.
    const uint64_t end = std::min<uint64_t>(uint64_t{host} + max, 0x100000000ull);
    uint64_t at = host;
    // The loop walks the host regions one after another and stops at the first that is unmapped,
    // empty, lacks the access asked for or, when watched is asked, is not write-watched.
    while (at < end) {
        auto region = platform::query(static_cast<uint32_t>(at));
        if (!region || region->size == 0 || !region->accessible()) break;
        if (write ? !region->writable() : !region->readable()) break;
        if (watched && !region->write_watched) break;
        at = region->end();
    }
    // The last region may reach past end, so the result never exceeds max.
    return static_cast<uint32_t>(std::min(at, end) - host);
}

// A host address, and the number of usable bytes from it on, which is at most the max asked for.
struct GuestSpan {
    uint32_t host = 0;
    uint32_t room = 0;
};

// The host address of a guest address and how many bytes from it on are usable.
std::optional<GuestSpan> guest_span(const Machine& m, uint32_t linear, uint32_t max, bool write) {
    // Outside DOS memory the linear address is the host address, and only write-watched regions
    // count as room.
    if (!conventional(m, linear)) return GuestSpan{linear, host_room(linear, max, write, true)};
    auto host = dosmem::translate(m.conv, linear);
    // When even the first byte does not translate there is no span; callers treat that as zero
    // room.
    if (!host) return std::nullopt;
    // Blocks of DOS memory begin and end on paragraphs: the linear range stays one host range
    // as long as each paragraph translates to the next host paragraph.
    uint32_t room = 0;
    // The first step only reaches the next 16-byte boundary, and later steps take a whole
    // paragraph. For example, linear 0x1234 with max 40 grows room 12, then 28, then 40, checking
    // at each step that the address still maps to host + room.
    while (room < max) {
        const uint64_t at = uint64_t{linear} + room;
        // The walk stops at 4 GiB or where the range leaves DOS memory.
        if (at > 0xFFFFFFFFull || !conventional(m, static_cast<uint32_t>(at))) break;
        auto t = dosmem::translate(m.conv, static_cast<uint32_t>(at));
        if (!t || *t != *host + room) break;
        room += std::min<uint32_t>(max - room, 16 - static_cast<uint32_t>(at & 15));
    }
    // Translated DOS memory is then checked against the host regions without the write-watch
    // condition.
    return GuestSpan{*host, host_room(*host, room, write, false)};
}

// The text at a linear address up to a terminator (not included), at most max bytes (a longer
// text is cut). A text that runs out of the game's memory before either is an error.
std::expected<std::string, std::string> guest_text(const Machine& m, uint32_t linear, uint32_t max,
                                                   std::string_view terminators) {
    // An address that cannot be mapped gives zero room and no pointer, so the loop is skipped.
    auto span = guest_span(m, linear, max, false);
    const uint32_t room = span ? span->room : 0;
    const auto* bytes = room ? mem::guest_ptr<const char>(span->host) : nullptr;
    for (uint32_t i = 0; i < room; ++i) {
        // The text ends before the first byte found in terminators; a zero byte is matched because
        // the string_view includes it by length.
        if (terminators.find(bytes[i]) != std::string_view::npos) return std::string(bytes, i);
    }
    // A text with no terminator within max bytes is cut at max. Only one that reaches the end of
    // the usable memory first is an error.
    if (room == max) return std::string(bytes, room);
    return std::unexpected(
        fmt::format("DOS string at {:#x} runs out of the game's memory after {} bytes", linear, room));
}

// The DOS path text of a path argument; the DOS error of a path the guest file system refuses.
struct PathArg {
    std::string text;       // the DOS path text when it was made
    std::string raw;        // the bytes as given (for log lines)
    uint16_t error = 0;     // the DOS error when no text was made
};
// Reads up to 260 bytes, ending at a zero byte. Memory that cannot hold the text ends the run. A
// text the guest file system refuses is not an error here: its DOS code goes in error, so the
// caller can give it to the game.
std::expected<PathArg, std::string> path_arg(Machine& m, uint32_t linear) {
    auto raw = guest_text(m, linear, kPathMax, std::string_view("\0", 1));
    if (!raw) return std::unexpected(raw.error());
    PathArg arg;
    // A lossy UTF-8 form of the bytes is kept for log lines, so that odd bytes in a refused path
    // can still be shown.
    arg.raw = disc::utf8_lossy(*raw);
    auto text = vfs::dos_path(m.vfs, std::string_view(*raw));
    if (text) {
        arg.text = std::move(*text);
    } else {
        arg.error = text.error();
    }
    return arg;
}

// Drive number of a path that begins with its drive letter: "C:\GAME" gives 2. An empty text gives
// 0.
uint8_t drive_of(std::string_view dos_path) {
    return dos_path.empty() ? 0 : static_cast<uint8_t>(dos_path[0] - 'A');
}

// The 32-bit hash of the load log: h := b XOR (h rotated left by 5) for each byte.
uint32_t load_hash(uint32_t h, std::span<const uint8_t> bytes) {
    // Worked example: starting from h = 0, byte 0x41 gives 0x41. The next byte, 0x42, gives 0x820
    // ^ 0x42 = 0x862.
    for (uint8_t b : bytes) h = b ^ (h << 5 | h >> 27);
    return h;
}

// ---- Files ----------------------------------------------------------------------------------

Result open_file(Machine& m, Registers& r) {
    // Only the low three bits of AL count. Mode 0 opens for reading; any other value opens a
    // read-write host file.
    const uint8_t mode = al(r) & 7;
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    // A refusal is logged and given to the game as a DOS error, and the run goes on.
    auto fail = [&](std::string_view shown, uint16_t error) -> Result {
        log::debug("open {} mode {} failed ({})", shown, mode, error);
        fail_with(r, error);
        return {};
    };
    // There is no DOS text for a refused path, so the raw bytes are shown.
    if (arg->error) return fail(arg->raw, arg->error);
    const std::string& path = arg->text;
    const auto target = vfs::resolve(m.vfs, path);
    if (!target.found()) return fail(path, kFileNotFound);
    // DOS cannot open a directory as a file.
    if (target.is_directory()) return fail(path, kAccessDenied);
    OpenFile file;
    file.path = path;
    if (mode == 0) {
        // A read-only open of a disc entry reads from the disc image, starting at position 0.
        // Anything else is opened on the host for reading and marked not writable.
        if (target.kind == vfs::TargetKind::DiscFile) {
            file.kind = DiscFile{target.entry, 0};
        } else {
            auto host = platform::File::open(target.host, platform::FileAccess::read);
            if (!host) return fail(path, kAccessDenied);
            file.kind = HostFile{std::move(*host), false};
        }
    } else {
        // Every non-zero mode goes through a writable host path, even for a name that lies on the
        // disc. Its DOS errors are passed to the game as they are.
        auto host_path = vfs::writable_path(m.vfs, path, true);
        if (!host_path) return fail(path, host_path.error());
        auto host = open_host_file(*host_path);
        if (!host) return fail(path, host.error());
        file.kind = HostFile{std::move(*host), true};
    }
    // When the table is full the open file is dropped here, and too many open files is reported.
    auto handle = insert_handle(m.dos_state, std::move(file));
    if (!handle) return fail(path, handle.error());
    log::debug("open {} mode {} -> handle {}", path, mode, *handle);
    // The new handle goes in AX.
    set_low16(r.eax, *handle);
    succeed(r);
    return {};
}

// For function 5Bh (exclusive), a name that already resolves anywhere in the guest file system is
// refused before anything is created on the host. The new file is always a writable host file.
Result create_file(Machine& m, Registers& r, bool exclusive) {
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    if (arg->error) return refuse(r, arg->error);
    const std::string& path = arg->text;
    if (exclusive && vfs::resolve(m.vfs, path).found()) return refuse(r, kFileExists);
    auto host_path = vfs::writable_path(m.vfs, path, false);
    if (!host_path) return refuse(r, host_path.error());
    auto host = platform::File::create(*host_path);
    if (!host) return refuse(r, kAccessDenied);
    auto handle = insert_handle(m.dos_state, OpenFile{HostFile{std::move(*host), true}, path});
    if (!handle) return refuse(r, handle.error());
    log::debug("create {} -> handle {}", path, *handle);
    set_low16(r.eax, *handle);
    succeed(r);
    return {};
}

// Slots 0 to 4 pass the check but are never emptied, so closing a standard device succeeds and the
// handle stays usable.
void close_file(Machine& m, Registers& r) {
    const uint16_t handle = bx(r);
    if (!handle_file(m.dos_state, handle)) return fail_with(r, kInvalidHandle);
    if (handle > 4) m.dos_state.handles[handle].reset();
    succeed(r);
}

Result read_file(Machine& m, Registers& r) {
    const uint16_t handle = bx(r);
    OpenFile* file = handle_file(m.dos_state, handle);
    if (!file) return refuse(r, kInvalidHandle);
    const uint32_t count = r.ecx;
    // The buffer is DS-relative, the same address map_buffer computes from EDX.
    const uint32_t linear = runtime::virtual_segments.base[runtime::kDs] + r.edx;
    // How much of the buffer the game's memory holds; the count is read only as far as the
    // file gives bytes, so a buffer shorter than the count is an error only when it overflows.
    const auto span = guest_span(m, linear, count, true);
    // room can be less than count. The read is refused only if the file actually gives bytes
    // beyond it.
    const uint32_t room = span ? span->room : 0;

    uint64_t position_before = 0;
    // For the load log, a disc file gives its position, a host file gives all ones, and a device
    // gives 0.
    if (std::holds_alternative<HostFile>(file->kind)) position_before = ~uint64_t{0};
    if (auto* d = std::get_if<DiscFile>(&file->kind)) position_before = d->position;

    // A piece goes straight into the game's memory when the buffer has room for all of it;
    // one that might run past the room is read through the host first, so that only the bytes
    // the file gives are held against the room.
    std::vector<uint8_t> scratch;
    auto* io_log = env::io_log();
    uint32_t total = 0;
    uint32_t hash = 0;
    // A read that fails (of the disc or of a host file) is an error for the game, not a short
    // read that it would take for the end of the file: the bytes read up to the failure are in
    // its buffer and the file's position is where they end, but the count is not told.
    bool failed = false;
    // A device handle gives no bytes: the loop is skipped and the read returns 0.
    while (total < count && !std::holds_alternative<DeviceFile>(file->kind)) {
        const uint32_t want = std::min(count - total, kPiece);
        // total never exceeds room (checked below), so room - total cannot wrap. For example, with
        // count 0x18000 and room 0x12000, the first piece of 0x10000 goes direct. The second piece
        // of 0x8000 goes through scratch, and only the bytes the file gives are held against the
        // 0x2000 left.
        const bool direct = want <= room - total;
        if (!direct) scratch.resize(want);
        const auto piece = direct ? std::span(mem::guest_ptr<uint8_t>(span->host + total), want) : std::span(scratch);
        uint32_t n = 0;
        if (auto* host = std::get_if<HostFile>(&file->kind)) {
            if (auto got = host->file.read(piece)) {
                n = *got;
            } else {
                log::error("read of {} failed: {}", file->path, got.error());
                failed = true;
            }
        } else if (auto* d = std::get_if<DiscFile>(&file->kind)) {
            const DiscRead got = read_disc_file(m.vfs.disc.get(), d->entry.extent, d->entry.size, d->position, piece,
                                                m.vfs.iso ? &*m.vfs.iso : nullptr);
            n = got.bytes;
            d->position += n;
            failed = got.failed;
        }
        // No bytes means the end of the file, or a failure before the first byte.
        if (n == 0) break;
        if (!direct) {
            if (n > room - total) {
                // map_buffer, asked for the full length needed, supplies the error text. Should it
                // accept that length, a plain message is used instead.
                auto mapped = map_buffer(m, r.edx, total + n, true);
                return std::unexpected(mapped ? fmt::format("DOS buffer {:#x}+{:#x} is outside the game's memory",
                                                            linear, total + n)
                                              : mapped.error());
            }
            // Only bytes that fit in the room reach the game's memory.
            std::memcpy(mem::guest_ptr<uint8_t>(span->host + total), scratch.data(), n);
        }
        // The hash is taken over the bytes as they now stand in guest memory, so direct and
        // scratch reads hash alike.
        if (io_log) hash = load_hash(hash, std::span(mem::guest_ptr<const uint8_t>(span->host + total), n));
        total += n;
        // A piece shorter than asked means the file has ended, so no further piece is read.
        if (n < want || failed) break;
    }
    if (total == 0) {
        // With nothing read, the buffer address is still checked at length zero. guest_range
        // checks one byte of DOS memory even then, so a bad DOS buffer ends the run even at the
        // end of a file.
        if (auto mapped = map_buffer(m, r.edx, 0, true); !mapped) return std::unexpected(mapped.error());
    }

    if (io_log) {
        const std::string_view shown =
            std::holds_alternative<DeviceFile>(file->kind) ? std::string_view() : std::string_view(file->path);
        // Each line holds the path (empty for a device), the position before the read, the count
        // asked, the count read and the hash.
        io_log->write(fmt::format("{} {} {} {} {:08x}\n", shown, position_before, count, total, hash));
    }
    log::trace("read handle {}: {}/{} bytes", handle, total, count);
    // On a failure the game gets a general failure, and EAX is not set to the count.
    if (failed) return refuse(r, kGeneralFailure);
    // All of EAX is set, not just AX.
    r.eax = total;
    succeed(r);
    return {};
}

// Console output of the game, one INFO line per line of text.
class ConsoleLines {
public:
    // Only a view of the stream name is kept, so it must outlive the object; write_file passes
    // string literals.
    explicit ConsoleLines(std::string_view stream) : stream_(stream) {}
    // Lines end at '\n', and a '\r' just before it is dropped. A line that reaches 64 KiB without
    // a newline is logged in 64 KiB parts.
    void add(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) {
            if (b == '\n') {
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                emit();
            } else {
                line_.push_back(static_cast<char>(b));
                if (line_.size() >= kPiece) emit();
            }
        }
    }
    // A last line with no newline is logged as well. Because write_file calls this after each
    // write, a line split over two writes shows as two log lines.
    void finish() {
        if (!line_.empty()) emit();
    }

private:
    void emit() {
        log::info("[guest {}] {}", stream_, disc::utf8_lossy(line_));
        line_.clear();
    }
    std::string_view stream_;
    std::string line_;
};

// The buffer is checked before the handle, so a bad buffer ends the run even when the handle is
// invalid.
Result write_file(Machine& m, Registers& r) {
    const uint32_t count = r.ecx;
    auto host = map_buffer(m, r.edx, count, false);
    if (!host) return std::unexpected(host.error());
    const uint16_t handle = bx(r);
    OpenFile* file = handle_file(m.dos_state, handle);
    if (!file) return refuse(r, kInvalidHandle);
    const std::span<const uint8_t> bytes(mem::guest_ptr<const uint8_t>(*host), count);
    if (auto* device = std::get_if<DeviceFile>(&file->kind)) {
        // Handle index 2 logs as stderr, and every other device, AUX and PRN included, logs as
        // stdout. The full count is reported as written.
        ConsoleLines lines(device->index == 2 ? "stderr" : "stdout");
        lines.add(bytes);
        lines.finish();
        r.eax = count;
        succeed(r);
        return {};
    }
    auto* host_file = std::get_if<HostFile>(&file->kind);
    // Disc files and host files opened read-only cannot be written.
    if (!host_file || !host_file->writable) return refuse(r, kAccessDenied);
    const runtime::HostWriteScope in_flight;  // an exit from another thread waits for this write
    if (count == 0) {
        // DOS truncation: the file ends at the current position.
        (void)host_file->file.truncate_here();
        r.eax = 0;
        succeed(r);
        return {};
    }
    uint32_t written = 0;
    while (written < count) {
        const auto piece = bytes.subspan(written, std::min(count - written, kPiece));
        // A failed write counts as 0 bytes and ends the loop. The game gets the bytes written so
        // far, with success.
        const uint32_t n = host_file->file.write(piece).value_or(0);
        written += n;
        if (n < piece.size()) break;
    }
    r.eax = written;
    succeed(r);
    return {};
}

void seek_file(Machine& m, Registers& r) {
    OpenFile* file = handle_file(m.dos_state, bx(r));
    if (!file) return fail_with(r, kInvalidHandle);
    // The offset is CX:DX taken as signed: CX = 0xFFFF with DX = 0xFFF0 gives -16.
    const auto offset = static_cast<int32_t>(uint32_t{cx(r)} << 16 | dx(r));
    const uint8_t origin = al(r);
    uint64_t position = 0;
    if (auto* host = std::get_if<HostFile>(&file->kind)) {
        std::expected<uint64_t, std::string> at;
        if (origin == 0) {
            // A negative offset from the start is clamped to 0. AL values above 2 are taken as
            // relative to the end.
            at = host->file.seek(std::max<int64_t>(offset, 0), platform::SeekOrigin::start);
        } else if (origin == 1) {
            at = host->file.seek(offset, platform::SeekOrigin::current);
        } else {
            at = host->file.seek(offset, platform::SeekOrigin::end);
        }
        // A host seek that fails is reported as an invalid handle.
        if (!at) return fail_with(r, kInvalidHandle);
        position = *at;
    } else if (auto* d = std::get_if<DiscFile>(&file->kind)) {
        // A disc position is never below 0 but may pass the entry's size; reads from there give no
        // bytes. A device stays at position 0.
        const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(d->position) : d->entry.size;
        d->position = static_cast<uint64_t>(std::max<int64_t>(base + offset, 0));
        position = d->position;
    }
    // The position goes in DX:AX, and bits above 32 are lost. For example, 0x12345 gives DX = 1
    // and AX = 0x2345.
    set_low16(r.edx, static_cast<uint16_t>(position >> 16));
    set_low16(r.eax, static_cast<uint16_t>(position));
    succeed(r);
}

Result delete_file(Machine& m, Registers& r) {
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    if (arg->error) return refuse(r, arg->error);
    const auto target = vfs::resolve(m.vfs, arg->text);
    if (!target.found()) return refuse(r, kFileNotFound);
    // Only host files in the C drive can be deleted; disc entries and anything else are refused.
    if (target.kind != vfs::TargetKind::HostFile || !target.in_c_drive) return refuse(r, kAccessDenied);
    std::error_code ec;
    // remove returns false both for a failure and for nothing removed, and both are access denied.
    if (!std::filesystem::remove(target.host, ec)) return refuse(r, kAccessDenied);
    succeed(r);
    return {};
}

Result rename_file(Machine& m, Registers& r) {
    // Both paths are read before either is judged, so an unreadable new name ends the run even
    // when the old name would be refused.
    auto old_arg = path_arg(m, r.edx);
    if (!old_arg) return std::unexpected(old_arg.error());
    auto new_arg = path_arg(m, r.edi);
    if (!new_arg) return std::unexpected(new_arg.error());
    if (old_arg->error) return refuse(r, old_arg->error);
    const auto old_target = vfs::resolve(m.vfs, old_arg->text);
    if (!old_target.found()) return refuse(r, kFileNotFound);
    // A refused new name gives access denied, not its own DOS error.
    if (new_arg->error || old_target.kind != vfs::TargetKind::HostFile || !old_target.in_c_drive) {
        return refuse(r, kAccessDenied);
    }
    // DOS refuses a name that exists, wherever the guest sees it.
    if (vfs::resolve(m.vfs, new_arg->text).found()) return refuse(r, kAccessDenied);
    auto new_host = vfs::writable_path(m.vfs, new_arg->text, false);
    if (!new_host) return refuse(r, kAccessDenied);
    if (!platform::rename_no_replace(old_target.host, *new_host)) return refuse(r, kAccessDenied);
    succeed(r);
    return {};
}

// MKDIR (make true) or RMDIR (make false) on the writable host path.
Result make_or_remove_dir(Machine& m, Registers& r, bool make) {
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    if (arg->error) return refuse(r, arg->error);
    auto host = vfs::writable_path(m.vfs, arg->text, false);
    if (!host) return refuse(r, host.error());
    std::error_code ec;
    bool done;
    if (make) {
        // The error_code overloads do not throw, so a host error becomes access denied. Making
        // fails if anything already exists at the name. Removing fails for a non-directory or a
        // directory that is not empty.
        done = !std::filesystem::exists(*host, ec) && std::filesystem::create_directory(*host, ec);
    } else {
        done = std::filesystem::is_directory(*host, ec) && std::filesystem::remove(*host, ec);
    }
    if (!done) return refuse(r, kAccessDenied);
    succeed(r);
    return {};
}

Result change_dir(Machine& m, Registers& r) {
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    // Any refused path is reported as path not found, not as its own error.
    if (arg->error) return refuse(r, kPathNotFound);
    const std::string& path = arg->text;
    // A current directory must fit where DOS keeps it (and function 47h's 64-byte buffer).
    if (path.size() > vfs::kMaxDirectoryText) return refuse(r, kPathNotFound);
    const auto target = vfs::resolve(m.vfs, path);
    // A path that does not resolve as a directory is accepted only at length 3, a drive root such
    // as "C:\".
    if (!target.found() || (!target.is_directory() && path.size() != 3)) return refuse(r, kPathNotFound);
    // The text after the drive letter and colon is kept: "C:\GAME" stores "\GAME" in slot 2. The
    // modulo keeps any letter within the table.
    m.vfs.current_dirs[drive_of(path) % vfs::kDrives] = path.substr(2);
    succeed(r);
    return {};
}

Result attributes(Machine& m, Registers& r) {
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    if (arg->error) return refuse(r, arg->error);
    const auto target = vfs::resolve(m.vfs, arg->text);
    if (!target.found()) return refuse(r, kFileNotFound);
    // Only AL = 0 (get) reports anything; setting attributes succeeds and changes nothing.
    if (al(r) == 0) {
        uint16_t attributes = target.is_directory() ? 0x10 : 0x20;
        // Disc entries reached through a path on D are marked read-only.
        if (target.on_disc() && arg->text.starts_with('D')) attributes |= 0x01;
        set_low16(r.ecx, attributes);
    }
    succeed(r);
    return {};
}

void ioctl(Machine& m, Registers& r) {
    switch (al(r)) {
    case 0x00: {
        OpenFile* file = handle_file(m.dos_state, bx(r));
        if (!file) return fail_with(r, kInvalidHandle);
        uint16_t info;
        if (auto* device = std::get_if<DeviceFile>(&file->kind)) {
            // Each standard device gets a fixed information word. A file gets its drive number in
            // the low bits.
            info = device->index == 0 ? 0x80D1 : device->index <= 2 ? 0x80D2 : 0x80C0;
        } else {
            info = drive_of(file->path);
        }
        set_low16(r.edx, info);
        succeed(r);
        return;
    }
    // Set device information is accepted and ignored.
    case 0x01: succeed(r); return;
    case 0x08: {
        // BL = 0 means the current drive; otherwise BL is 1-based. Only drive D reports 0 in AX;
        // every other drive reports 1.
        const uint8_t drive = bl(r) == 0 ? m.vfs.current_drive : static_cast<uint8_t>(bl(r) - 1);
        set_low16(r.eax, drive == vfs::kDriveD ? 0 : 1);
        succeed(r);
        return;
    }
    case 0x09: set_low16(r.edx, 0); succeed(r); return;
    case 0x0E: set_low8(r.eax, 0); succeed(r); return;
    default:
        log::warn("int 21h/44h subfunction {:02x} not implemented", al(r));
        fail_with(r, kInvalidFunction);
        return;
    }
}

// Device and disc entries are copied as values, so a duplicated disc handle keeps its own position
// and seeks apart from the original. A host file gets a duplicate from the platform, with the same
// writable flag.
std::expected<OpenFile, uint16_t> copy_of(const OpenFile& file) {
    OpenFile copy;
    copy.path = file.path;
    if (auto* device = std::get_if<DeviceFile>(&file.kind)) {
        copy.kind = *device;
    } else if (auto* d = std::get_if<DiscFile>(&file.kind)) {
        copy.kind = *d;
    } else {
        const auto& host = std::get<HostFile>(file.kind);
        auto duplicate = host.file.duplicate();
        if (!duplicate) return std::unexpected(kInvalidHandle);
        copy.kind = HostFile{std::move(*duplicate), host.writable};
    }
    return copy;
}

void duplicate_handle(Machine& m, Registers& r, bool forced) {
    OpenFile* file = handle_file(m.dos_state, bx(r));
    if (!file) return fail_with(r, kInvalidHandle);
    // The copy is made before the table may grow, because resizing can move the table and leave
    // file dangling.
    auto copy = copy_of(*file);
    if (!copy) return fail_with(r, copy.error());
    if (forced) {
        auto& handles = m.dos_state.handles;
        const uint16_t target = cx(r);
        // Function 46h may grow the table past any limit insert_handle keeps, to CX + 1 slots. A
        // file already at the target slot is closed first.
        if (handles.size() <= target) handles.resize(size_t{target} + 1);
        handles[target].reset();
        handles[target] = std::move(*copy);
        succeed(r);
        return;
    }
    auto handle = insert_handle(m.dos_state, std::move(*copy));
    if (!handle) return fail_with(r, handle.error());
    set_low16(r.eax, *handle);
    succeed(r);
}

Result current_dir(Machine& m, Registers& r) {
    // DL = 0 means the current drive; otherwise DL is 1-based. Only C, or D when a disc file
    // system is present, is accepted.
    const uint8_t drive = dl(r) == 0 ? m.vfs.current_drive : static_cast<uint8_t>(dl(r) - 1);
    if (drive != vfs::kDriveC && !(drive == vfs::kDriveD && m.vfs.has_disc_fs())) {
        return refuse(r, kInvalidDrive);
    }
    std::string_view dir = m.vfs.current_dirs[drive];
    while (dir.starts_with('\\')) dir.remove_prefix(1);
    // The stored directory loses its leading backslashes, so "\GAME" is written as "GAME" followed
    // by a zero. The buffer address is ESI as it stands, not DS-relative.
    auto host = guest_range(m, r.esi, static_cast<uint32_t>(dir.size() + 1), true);
    if (!host) return std::unexpected(host.error());
    std::memcpy(mem::guest_ptr<char>(*host), dir.data(), dir.size());
    *mem::guest_ptr<char>(*host + static_cast<uint32_t>(dir.size())) = 0;
    succeed(r);
    return {};
}

// ---- Find first and next --------------------------------------------------------------------

Result find_first(Machine& m, Registers& r) {
    auto arg = path_arg(m, r.edx);
    if (!arg) return std::unexpected(arg.error());
    if (arg->error) return refuse(r, arg->error);
    const std::string& path = arg->text;
    std::string folder = path;
    std::string pattern = "*.*";
    // The path splits at its last backslash: "C:\GAME\*.DAT" gives folder "C:\GAME" and pattern
    // "*.DAT". Without a backslash the whole path is the folder, and "*.*" is the pattern.
    if (const size_t at = path.rfind('\\'); at != std::string::npos) {
        folder = path.substr(0, at);
        pattern = path.substr(at + 1);
    }
    // A bare drive such as "C:" becomes its root "C:\" before listing.
    if (folder.size() == 2 && folder[1] == ':') folder += '\\';
    auto entries = vfs::list_dir(m.vfs, folder);
    // Of the attribute bits in CX, only 0x10 counts: it lets directories match.
    const bool with_dirs = (cx(r) & 0x10) != 0;
    std::erase_if(entries, [&](const vfs::DirListEntry& e) {
        return !name_matches(pattern, e.name) || (e.directory && !with_dirs);
    });
    log::debug("findfirst {} -> {} matches", path, entries.size());
    if (entries.empty()) return refuse(r, kFileNotFound);
    // The matches are kept under the current DTA, which replaces any earlier search at that DTA.
    // find_next then writes the first match.
    m.dos_state.searches[m.dos_state.dta] = FindSearch{std::move(entries), 0};
    return find_next(m, r);
}

// ---- Console --------------------------------------------------------------------------------

Result print_string(Machine& m, Registers& r) {
    // DOS prints up to "$"; a text without one ends at a zero byte or after 4096 bytes.
    auto text = guest_text(m, r.edx, kConsoleMax, std::string_view("$\0", 2));
    // Memory that cannot hold the text ends the run. No register is changed.
    if (!text) return std::unexpected(text.error());
    log::info("[dos con] {}", disc::utf8_lossy(*text));
    return {};
}

}  // namespace

// ---- State ----------------------------------------------------------------------------------

DosState::DosState() {
    // Handles 0 to 4 start out as devices, indexed 0 to 4.
    for (uint8_t i = 0; i < 5; ++i) handles.emplace_back(OpenFile{DeviceFile{i}, std::string(kDeviceNames[i])});
}

// The lowest empty slot is reused first. The handle is its index.
std::expected<uint16_t, uint16_t> insert_handle(DosState& state, OpenFile file) {
    auto& handles = state.handles;
    // Any empty slot will do (function 46h may have made the table longer than 255 slots); only
    // a new slot is limited to the first 255.
    for (size_t i = 0; i < handles.size(); ++i) {
        if (!handles[i]) {
            handles[i] = std::move(file);
            return static_cast<uint16_t>(i);
        }
    }
    if (handles.size() < kMaxHandles) {
        handles.emplace_back(std::move(file));
        return static_cast<uint16_t>(handles.size() - 1);
    }
    return std::unexpected(kTooManyOpenFiles);
}

// Null for a handle past the table or an empty slot. The pointer is valid only until the table
// grows, which insert_handle and function 46h can do.
OpenFile* handle_file(DosState& state, uint32_t handle) {
    if (handle >= state.handles.size() || !state.handles[handle]) return nullptr;
    return &*state.handles[handle];
}

std::expected<platform::File, uint16_t> open_host_file(const std::filesystem::path& path) {
    // Any failure to open is reported to the game as access denied.
    auto file = platform::File::open(path, platform::FileAccess::read_write);
    if (!file) return std::unexpected(kAccessDenied);
    return std::move(*file);
}

namespace {
// One part (base or extension) of the find-first comparison.
bool part_matches(std::string_view pattern, std::string_view name, size_t width) {
    // Compares at most width pattern characters. For example, pattern "FO?" matches "FO", because
    // "?" past the name's end matches nothing; pattern "FO" does not match "FOO". "*" accepts the
    // rest, and characters past the width are not compared.
    size_t at = 0;  // in the name; "?" past its end stays there
    for (size_t i = 0; i < width; ++i) {
        if (i == pattern.size()) return at >= name.size();
        const char p = pattern[i];
        if (p == '*') return true;
        if (p == '?') {
            if (at < name.size()) ++at;
            continue;
        }
        if (at >= name.size() || name[at] != p) return false;
        ++at;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only ASCII letters are changed.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::pair<std::string_view, std::string_view> split_name(std::string_view s) {
    // The split is at the first dot: "A.B.C" gives "A" and "B.C". A name with no dot has an empty
    // extension, which "*" still matches.
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos) return {s, {}};
    return {s.substr(0, dot), s.substr(dot + 1)};
}
}  // namespace

bool name_matches(std::string_view pattern, std::string_view name) {
    // Both texts are upper-cased first, so the match ignores case.
    const std::string p = upper(pattern);
    const std::string n = upper(name);
    const auto [p_base, p_ext] = split_name(p);
    const auto [n_base, n_ext] = split_name(n);
    // The base is compared over 8 characters and the extension over 3.
    return part_matches(p_base, n_base, 8) && part_matches(p_ext, n_ext, 3);
}

DiscRead read_disc_file(const disc::DiscImage* disc, uint32_t extent, uint32_t size, uint64_t position,
                        std::span<uint8_t> out, const iso9660::IsoFs* fs) {
    // Without a disc image, or at or past the end of the entry, nothing is read and the read has
    // not failed.
    if (disc == nullptr || position >= size) return {};
    // The read never passes the entry's size: 100 bytes asked at position 950 of 1000 reads 50.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(size - position, out.size()));
    if (n == 0) return {};
    auto r = disc::read_extent_into(*disc, extent, position, out.first(n));
    if (r) return {n, false};
    // The sector at fault, as iso9660::cut_short gives it, is used only to word the log line.
    const auto cut = fs ? iso9660::cut_short(*fs, r.error().sector, 1) : std::nullopt;
    log::error("CD read failed: {}", disc::fmt_error(cut ? *cut : r.error().error));
    // The buffer holds the bytes before the sector at fault, and nothing after them.
    return {static_cast<uint32_t>(r.error().bytes), true};
}

// Returns the host address of a guest buffer whose whole length is usable, or a text that ends the
// run.
std::expected<uint32_t, std::string> guest_range(const Machine& m, uint32_t linear, uint32_t length, bool write) {
    if (uint64_t{linear} + length > 0x100000000ull) {
        return std::unexpected(fmt::format("DOS buffer {:#x}+{:#x} is outside the game's memory", linear, length));
    }
    if (!conventional(m, linear)) {
        // A zero-length buffer outside DOS memory is accepted without any check.
        if (length == 0) return linear;
        auto span = guest_span(m, linear, length, write);
        if (!span || span->room < length) {
            return std::unexpected(
                fmt::format("DOS buffer {:#x}+{:#x} is outside the game's memory", linear, length));
        }
        return linear;
    }
    auto host = dosmem::translate(m.conv, linear);
    if (!host) return std::unexpected(fmt::format("DOS buffer at unmapped conventional memory {:#x}", linear));
    // The first and last bytes must translate to one host range: a buffer across two DOS blocks is
    // refused.
    if (length >= 2) {
        auto last = dosmem::translate(m.conv, linear + length - 1);
        if (!last || *last != *host + (length - 1)) {
            return std::unexpected(
                fmt::format("DOS buffer {:#x}+{:#x} crosses a conventional memory block", linear, length));
        }
    }
    // Even a zero-length buffer needs its first byte mapped.
    auto span = guest_span(m, linear, std::max<uint32_t>(length, 1), write);
    if (!span || span->room < std::max<uint32_t>(length, 1)) {
        return std::unexpected(fmt::format("DOS buffer at unmapped conventional memory {:#x}", linear));
    }
    return *host;
}

uint32_t guest_room(const Machine& m, uint32_t linear, uint32_t max, bool write) {
    // Zero when the address cannot be mapped at all.
    auto span = guest_span(m, linear, max, write);
    return span ? span->room : 0;
}

std::expected<uint32_t, std::string> map_buffer(const Machine& m, uint32_t offset, uint32_t length, bool write) {
    // The offset is taken relative to the DS base.
    return guest_range(m, runtime::virtual_segments.base[runtime::kDs] + offset, length, write);
}

std::expected<void, std::string> find_next(Machine& m, Registers& r) {
    auto& searches = m.dos_state.searches;
    const uint32_t dta = m.dos_state.dta;
    auto it = searches.find(dta);
    // No search at this DTA, or one that ran out, gives no more files.
    if (it == searches.end()) return refuse(r, kNoMoreFiles);
    FindSearch& search = it->second;
    if (search.next >= search.matches.size()) {
        // An exhausted search is dropped, so later calls at this DTA also get no more files.
        searches.erase(it);
        return refuse(r, kNoMoreFiles);
    }
    // The DTA's bytes 21 to 42.
    auto host = guest_range(m, dta + 21, 22, true);
    if (!host) return std::unexpected(host.error());
    const vfs::DirListEntry& e = search.matches[search.next];
    uint8_t bytes[22] = {};
    // The attribute byte is 0x10 for a directory, plus the read-only flag.
    bytes[0] = static_cast<uint8_t>(e.directory * 0x10 + e.read_only);
    std::memcpy(bytes + 1, &e.time, 2);
    std::memcpy(bytes + 3, &e.date, 2);
    std::memcpy(bytes + 5, &e.size, 4);
    // The name is cut at 12 bytes. The zeroed array leaves at least one zero after it.
    std::memcpy(bytes + 9, e.name.data(), std::min<size_t>(e.name.size(), 12));
    std::memcpy(mem::guest_ptr<uint8_t>(*host), bytes, sizeof bytes);
    // Each call moves the search on by one match.
    ++search.next;
    succeed(r);
    return {};
}

std::expected<void, std::string> int21(Machine& m, Registers& r) {
    // The registers are formatted only when trace logging is on.
    if (log::enabled(log::Trace)) log::trace("int 21h ah={:02x} {}", ah(r), services::format_registers(r));
    auto& state = m.dos_state;
    switch (ah(r)) {
    case 0x02: log::info("[dos con] {}", services::as_character(dl(r))); return {};
    case 0x06:
        // Function 06h with DL = 0xFF sets ZF and returns AL = 0 (no character), and output
        // requests are ignored.
        if (dl(r) == 0xFF) {
            set_flag(r, platform::eflags_zero, true);
            set_low8(r.eax, 0);
        }
        return {};
    case 0x09: return print_string(m, r);
    case 0x0E:
        // Only C, or D with a disc file system, can become current. AL always reports 26 drives.
        if (dl(r) == vfs::kDriveC || (dl(r) == vfs::kDriveD && m.vfs.has_disc_fs())) m.vfs.current_drive = dl(r);
        set_low8(r.eax, 26);
        return {};
    case 0x19: set_low8(r.eax, m.vfs.current_drive); return {};
    // The DTA is stored as the linear value of EDX, not made DS-relative.
    case 0x1A: state.dta = r.edx; return {};
    case 0x25:
        m.set_interrupt_vector(al(r), r.edx);
        log::debug("int 21h/25h: vector {:02x}h -> {}", al(r), m.describe_address(r.edx));
        return {};
    case 0x2A: {
        const bios::Date d = bios::read_date();
        set_low16(r.ecx, d.year);
        set_high8(r.edx, d.month);
        set_low8(r.edx, d.day);
        set_low8(r.eax, d.day_of_week);
        return {};
    }
    case 0x2C: {
        const bios::TimeOfDay t = bios::read_time();
        set_high8(r.ecx, t.hour);
        set_low8(r.ecx, t.minute);
        set_high8(r.edx, t.second);
        set_low8(r.edx, static_cast<uint8_t>(t.millisecond / 10));
        return {};
    }
    case 0x2F:
        // ES gets base 0, so ES:EBX reaches the linear DTA address.
        r.ebx = state.dta;
        runtime::virtual_segments.selector[runtime::kEs] = 0x2B;
        runtime::virtual_segments.base[runtime::kEs] = 0;
        return {};
    case 0x30:
        r.eax = 0x00001606;
        r.ebx = 0;
        r.ecx = 0;
        return {};
    case 0x33:
        // Subfunctions not handled here leave the registers as they are.
        switch (al(r)) {
        case 0x00: set_low8(r.edx, state.ctrl_break); break;
        case 0x01: state.ctrl_break = dl(r) != 0 ? 1 : 0; break;
        case 0x05: set_low8(r.edx, 3); break;
        case 0x06:
            set_low16(r.ebx, 0x1606);
            set_low16(r.edx, 0);
            break;
        default: break;
        }
        return {};
    case 0x35:
        // The handler comes from the protected-mode vector table, returned as ES:EBX.
        r.ebx = m.pm_vectors[al(r)].offset;
        runtime::virtual_segments.selector[runtime::kEs] = m.pm_vectors[al(r)].selector;
        runtime::virtual_segments.base[runtime::kEs] = 0;
        return {};
    case 0x36: {
        const uint8_t drive = dl(r);
        // Here DL = 0 is the current drive and the numbers are 1-based, so 3 is C and 4 is D. Any
        // other drive gets AX = 0xFFFF.
        if (drive == 0 || drive == 3 || (drive == 4 && m.vfs.has_disc_fs())) {
            set_low16(r.eax, 0x40);
            set_low16(r.ebx, 0xFFFF);
            set_low16(r.ecx, 0x200);
            set_low16(r.edx, 0xFFFF);
        } else {
            set_low16(r.eax, 0xFFFF);
        }
        return {};
    }
    case 0x39: return make_or_remove_dir(m, r, true);
    case 0x3A: return make_or_remove_dir(m, r, false);
    case 0x3B: return change_dir(m, r);
    case 0x3C: return create_file(m, r, false);
    case 0x5B: return create_file(m, r, true);
    case 0x3D: return open_file(m, r);
    case 0x3E: close_file(m, r); return {};
    case 0x3F: return read_file(m, r);
    case 0x40: return write_file(m, r);
    case 0x41: return delete_file(m, r);
    case 0x42: seek_file(m, r); return {};
    case 0x43: return attributes(m, r);
    case 0x44: ioctl(m, r); return {};
    case 0x45: duplicate_handle(m, r, false); return {};
    case 0x46: duplicate_handle(m, r, true); return {};
    case 0x47: return current_dir(m, r);
    case 0x48: {
        // BX gives the size in paragraphs. On failure, BX is set to 0 along with the error.
        auto block = dosmem::alloc_paragraphs(m.conv, bx(r));
        if (!block) {
            set_low16(r.ebx, 0);
            fail_with(r, kInsufficientMemory);
            return {};
        }
        // The game gets a selector for the block's first segment, not a segment.
        r.eax = m.alloc_segment_selector(block->first);
        // DPMI function 0101h gives DOS blocks back by their selectors: this is one.
        m.dpmi.dos_blocks[static_cast<uint16_t>(r.eax)] = block->first;
        succeed(r);
        return {};
    }
    case 0x49:
    case 0x4A:
    // Free, resize and commit succeed without doing anything.
    case 0x68: succeed(r); return {};
    case 0x4C:
        // The program exit: the game's thread continues at guest::leave with the status in EAX.
        log::info("guest exit with status {}", al(r));
        m.exit_status = al(r);
        r.eax = al(r);
        // Execution goes on at exit_target when the call returns.
        r.eip = m.exit_target;
        return {};
    case 0x4E: return find_first(m, r);
    case 0x4F: return find_next(m, r);
    case 0x56: return rename_file(m, r);
    case 0x57:
        // Get time and date returns the same values for any handle, and set succeeds without
        // changing anything.
        if (al(r) == 0) {
            set_low16(r.edx, 0x2358);
            set_low16(r.ecx, 0x5000);
        }
        succeed(r);
        return {};
    case 0x59:
        // The extended error is always reported as 0.
        set_low16(r.eax, 0);
        set_low16(r.ebx, 0);
        return {};
    case 0x62: r.ebx = m.dos.psp_selector; return {};
    default:
        if (log::enabled(log::Warn))
            log::warn("int 21h function {:02x}h not implemented ({})", ah(r), services::format_registers(r));
        // An unhandled function is given to the game as an invalid function, and the run goes on.
        fail_with(r, kInvalidFunction);
        return {};
    }
}

void int2f(Machine& m, Registers& r) {
    // The answers depend only on whether a disc image is loaded.
    const bool disc = m.vfs.disc != nullptr;
    switch (ax(r)) {
    case 0x1500:
        // CX = 3 is drive D on a 0-based count.
        set_low16(r.ebx, disc ? 1 : 0);
        set_low16(r.ecx, disc ? 3 : 0);
        log::debug("MSCDEX installation check: {} drive(s)", bx(r));
        return;
    case 0x150B:
        // AX is non-zero only when the drive asked for is 3 (D) and a disc is loaded.
        set_low16(r.eax, disc && cx(r) == 3 ? 1 : 0);
        set_low16(r.ebx, 0xADAD);
        return;
    case 0x150C: set_low16(r.ebx, 0x0215); return;
    case 0x1600: set_low8(r.eax, 0); return;
    case 0x1686: set_low16(r.eax, 0); return;
    case 0x1687: set_low16(r.eax, 0x8001); return;
    default:
        // An unhandled function is logged and leaves the registers as they are.
        if (log::enabled(log::Warn))
            log::warn("int 2Fh function {:04x}h not implemented ({})", ax(r), services::format_registers(r));
        return;
    }
}

}  // namespace qv::dos
