/*
 * Helpers behind the whole-file reader and writer: the name and number of the new file made beside
 * a target, a reader that fills a buffer from an open file under a size limit, the
 * protected-symlinks test, and the texts of the refusals. read_all gets the file's reported size
 * and a read_some callback, so each system's reader supplies only its own read call, and every
 * allocation goes through make_room, which turns an impossible or failed resize into false. The
 * message builders format the target as `shown`, and folder or link paths through path_text.
 */
#include "whole_file.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include <fmt/format.h>

namespace qv::platform::whole_file_detail {

namespace {

std::string utf8_text(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// Makes room for `n` bytes; false when this process cannot hold them.
bool make_room(std::vector<uint8_t>& bytes, uint64_t n) {
    // Checked before the cast: on a 32-bit build an `n` above SIZE_MAX would otherwise wrap to a
    // small size.
    if (n >= bytes.max_size()) return false;
    try {
        bytes.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

std::string_view kind_words(EntryKind kind) {
    switch (kind) {
        case EntryKind::folder: return "a folder";
        case EntryKind::device: return "a device";
        case EntryKind::pipe: return "a pipe";
        case EntryKind::socket: return "a socket";
        case EntryKind::other: return "a special file";
        case EntryKind::missing:
        case EntryKind::file: break;
    }
    return {};
}

std::filesystem::path temporary_name(const std::filesystem::path& target, uint64_t number) {
    // 255 characters is the longest name of the file systems of both systems; the suffix takes
    // 1 + 16 + 4 of them.
    constexpr size_t kLongestName = 255 - 21;
    auto name = target.filename().native();
    if (name.size() > kLongestName) {
        size_t keep = kLongestName;
        if constexpr (sizeof(name[0]) == 1) {
            // UTF-8: not before a continuation byte.
            while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        } else {
            // UTF-16: not after the first half of a surrogate pair.
            const auto unit = static_cast<uint32_t>(name[keep - 1]);
            // Example: "a" and 127 surrogate pairs; unit 233 (the last kept) is a high surrogate,
            // so 233 = 1 + 116 * 2 units are kept.
            if (unit >= 0xD800 && unit <= 0xDBFF) --keep;
        }
        name.resize(keep);
    }
    std::filesystem::path result = target.parent_path() / name;
    // Sixteen zero-padded hex digits keep the suffix at exactly 21 characters, which kLongestName
    // allows for.
    result += fmt::format(".{:016x}.tmp", number);
    return result;
}

uint64_t temporary_number(uint64_t process_id) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // splitmix64's finaliser spreads the three over every bit.
    uint64_t x = now ^ (process_id << 32) ^ (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::expected<std::vector<uint8_t>, std::string> read_all(
    uint64_t size, uint64_t limit, const std::string& shown,
    const std::function<std::expected<size_t, std::string>(std::span<uint8_t>)>& read_some) {
    auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("cannot read {}: {}", shown, why)); };
    const auto too_long = [&](uint64_t n) { return refuse(fmt::format("it has {} bytes, more than {}", n, limit)); };
    // Refused by the reported size before anything is allocated or read.
    if (size > limit) return too_long(size);
    // One byte more than the file's size shows its end without a second pass.
    std::vector<uint8_t> bytes;
    if (!make_room(bytes, size + 1)) return refuse(fmt::format("there is no memory for its {} bytes", size));
    // Growth stops at one byte past the limit, so a file that grows beyond it fills the buffer and
    // is refused; UINT64_MAX is kept as is so the sum cannot wrap.
    const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            // Example: limit 10, size 4: the buffer starts at 5; if the file grew, it is grown to
            // min(11, 10) = 10, then 11, and 11 read bytes are refused as too long.
            if (have > limit) return too_long(have);
            if (!make_room(bytes, std::min<uint64_t>(most, uint64_t{have} * 2)))
                return refuse(fmt::format("there is no memory for more than {} bytes of it", have));
        }
        const auto n = read_some(std::span<uint8_t>(bytes).subspan(have));
        if (!n) return refuse(n.error());
        if (*n == 0) break;
        have += *n;
    }
    // Drops the spare byte that only detected the end.
    bytes.resize(have);
    return bytes;
}

bool link_may_be_followed(uint32_t link_owner, uint32_t folder_owner, uint32_t folder_mode, uint32_t follower) {
    constexpr uint32_t kSticky = 01000, kOthersWrite = 0002;
    // Both bits are needed: 041775 (sticky, others may not write) follows every link.
    if ((folder_mode & (kSticky | kOthersWrite)) != (kSticky | kOthersWrite)) return true;
    return link_owner == follower || link_owner == folder_owner;
}

// An empty parent (a bare file name) is the current folder.
std::string path_text(const std::filesystem::path& p) { return p.empty() ? std::string(".") : utf8_text(p); }

std::string folder_not_writable(const std::string& shown, const std::filesystem::path& folder, std::string_view reason) {
    return fmt::format("cannot write {}: its folder {} cannot be written ({}); the file is replaced through a new "
                       "file made beside it, so make the folder writable or write the file elsewhere",
                       shown, path_text(folder), reason);
}

std::string read_only_target(const std::string& shown) {
    return fmt::format("cannot write {}: it is read-only; make it writable (or remove it) to have it replaced", shown);
}

std::string link_not_followed(const std::string& shown, const std::filesystem::path& link) {
    return fmt::format("cannot write {}: {} is a link of another user in a sticky folder that everyone may write, "
                       "which is not followed; remove the link or write the file elsewhere",
                       shown, path_text(link));
}

std::string name_taken(const std::string& shown) {
    return fmt::format("cannot write {}: something is already at that name, and a new file is never written over it",
                       shown);
}

std::string shown_path(const std::filesystem::path& given, const std::filesystem::path& target) {
    // Equal paths mean no link was followed.
    if (given == target) return utf8_text(given);
    return fmt::format("{} (where {} leads)", utf8_text(target), utf8_text(given));
}

}  // namespace qv::platform::whole_file_detail
