/*
 * Manages DOS conventional memory for the guest in two modes. In real mode, paragraphs come
 * first-fit from a free list and map one-to-one onto guest linear addresses; otherwise segment
 * numbers are handed out in rising order and backed by separately allocated host blocks. Every
 * live block is recorded in the segments map, keyed by start segment and holding host address and
 * byte size, which translation and freeing consult. init_free_list sets real mode and seeds the
 * free list with the whole usable range.
 */
#include "dos/dosmem.hpp"

#include <algorithm>
#include <cstring>

#include "guest/mem.hpp"
#include "memory.hpp"

namespace qv::dosmem {

void init_free_list(ConvMemory& conv) {
    conv.real = true;
    conv.free_list = {{kRealFirstSegment, kRealParagraphs}};
}

std::optional<std::pair<uint16_t, uint32_t>> alloc_paragraphs(ConvMemory& conv, uint16_t paragraphs) {
    // A request for zero paragraphs still reserves one, so every block has a nonzero size.
    const uint32_t n = paragraphs == 0 ? 1 : paragraphs;
    const uint32_t size = n * 16;
    if (!conv.real) {
        const uint32_t s = conv.next_virtual;
        // Virtual segments are bump-allocated; freeing never lowers next_virtual, so they are not
        // reused.
        if (s + n > kVirtualEndSegment) return std::nullopt;
        auto host = mem::alloc_block(std::nullopt, size, platform::Protection::read_write);
        if (!host) return std::nullopt;
        conv.segments[static_cast<uint16_t>(s)] = {*host, size};
        conv.next_virtual = static_cast<uint16_t>(s + n);
        return std::pair{static_cast<uint16_t>(s), *host};
    }
    for (auto it = conv.free_list.begin(); it != conv.free_list.end(); ++it) {
        // The list is kept sorted, so first fit takes the lowest-addressed run that is large
        // enough.
        if (it->second < n) continue;
        const uint32_t segment = it->first;
        // Committing before editing the list means a failed commit leaves the free space
        // unchanged.
        if (!platform::commit(segment * 16, size, platform::Protection::read_write)) return std::nullopt;
        if (it->second == n) {
            conv.free_list.erase(it);
        } else {
            // Carves from the front: entry (0x100, 0x50) with n = 0x10 returns segment 0x100 at
            // linear 0x1000 and leaves (0x110, 0x40).
            it->first += n;
            it->second -= n;
        }
        std::memset(mem::guest_ptr<void>(segment * 16), 0, size);
        conv.segments[static_cast<uint16_t>(segment)] = {segment * 16, size};
        return std::pair{static_cast<uint16_t>(segment), segment * 16};
    }
    return std::nullopt;
}

std::optional<uint32_t> map_virtual(ConvMemory& conv, uint16_t segment, uint16_t paragraphs) {
    const uint32_t start = uint32_t{segment} * 16;
    const uint32_t end = (uint32_t{segment} + paragraphs) * 16;
    for (const auto& [s, block] : conv.segments) {
        const uint32_t b = uint32_t{s} * 16;
        // Any overlap with an existing block is refused, so an address lookup finds at most one
        // block.
        if (b < end && b + block.second > start) return std::nullopt;
    }
    auto host = mem::alloc_block(std::nullopt, end - start, platform::Protection::read_write);
    if (!host) return std::nullopt;
    conv.segments[segment] = {*host, end - start};
    return host;
}

namespace {

// The segment-map entry whose range holds the linear address.
std::map<uint16_t, std::pair<uint32_t, uint32_t>>::const_iterator block_holding(const ConvMemory& conv,
                                                                                uint32_t linear) {
    if (linear / 16 > 0xFFFF) return conv.segments.end();
    // upper_bound followed by one step back yields the highest start segment not above linear/16;
    // the size check then rejects addresses past that block's end.
    auto it = conv.segments.upper_bound(static_cast<uint16_t>(linear / 16));
    if (it == conv.segments.begin()) return conv.segments.end();
    --it;
    const uint32_t b = uint32_t{it->first} * 16;
    if (linear >= b && linear - b < it->second.second) return it;
    return conv.segments.end();
}

}  // namespace

std::optional<uint32_t> translate(const ConvMemory& conv, uint32_t linear) {
    // Real mode passes the whole range from the first usable segment to 0xFFFFF through unchanged,
    // even bytes that are not allocated.
    if (conv.real && linear >= kRealFirstSegment * 16 && linear <= 0xFFFFF) return linear;
    auto it = block_holding(conv, linear);
    if (it == conv.segments.end()) return std::nullopt;
    return it->second.first + (linear - uint32_t{it->first} * 16);
}

std::optional<uint32_t> translate_range(const ConvMemory& conv, uint32_t linear, uint32_t length) {
    // A zero length is checked as one byte; 64-bit math keeps offset plus length from wrapping.
    const uint64_t n = std::max<uint32_t>(length, 1);
    auto it = block_holding(conv, linear);
    if (it == conv.segments.end()) return std::nullopt;
    const uint64_t offset = linear - uint32_t{it->first} * 16;
    if (offset + n > it->second.second) return std::nullopt;
    return it->second.first + static_cast<uint32_t>(offset);
}

bool free_block(ConvMemory& conv, uint16_t segment) {
    auto it = conv.segments.find(segment);
    if (it == conv.segments.end()) return false;
    const auto [host, size] = it->second;
    conv.segments.erase(it);
    // Real allocations record host equal to segment*16; any other host came from a separate host
    // allocation and is released there.
    if (host != uint32_t{segment} * 16) {
        mem::free_guest_block(host);
        return true;
    }
    auto& list = conv.free_list;
    list.emplace_back(segment, size / 16);
    // Sorting and then merging touching runs keeps the list ordered and coalesced, e.g. (0x100,
    // 0x10) and (0x110, 0x40) become (0x100, 0x50).
    std::ranges::sort(list);
    std::vector<std::pair<uint32_t, uint32_t>> joined;
    for (const auto& block : list) {
        if (!joined.empty() && joined.back().first + joined.back().second == block.first) {
            joined.back().second += block.second;
        } else {
            joined.push_back(block);
        }
    }
    list = std::move(joined);
    return true;
}

}  // namespace qv::dosmem
