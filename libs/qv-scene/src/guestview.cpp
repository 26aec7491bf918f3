/*
 * Implements the guarded reads over a GuestView and a sparse in-memory view of guest memory.
 * ReadableRanges checks a range against the view's regions before reading. It keeps each region it
 * learns, so later checks nearby can skip the view. take meters a budget and keeps the first
 * overflow as the error. SparseMemory stores blocks in a map keyed by start address and translates
 * link addresses through a list of image mappings.
 */
#include "guestview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace qv::guestview {

bool ReadableRanges::in_one_region(uint32_t address, uint64_t length) const {
    // Asks the view directly rather than the cache, and adjacent regions do not count: the whole
    // range must fit in the one region holding its start.
    if (address < 0x10000 || uint64_t{address} + length > 0x100000000ull) return false;
    const auto r = view_->region(address);
    return r && r->end >= uint64_t{address} + length;
}

bool ReadableRanges::covers(uint32_t address, uint64_t length) {
    if (address < 0x10000) return false;
    const uint64_t end = uint64_t{address} + length;
    if (end > 0x100000000ull) return false;
    if (length == 0) return true;
    // last_ is the cached range that answered the previous check, so repeated reads in one region
    // skip the scan; the size test matters because last_ starts at 0 while ranges_ is empty.
    if (last_ < ranges_.size() && address >= ranges_[last_].start && end <= ranges_[last_].end) return true;
    for (size_t i = 0; i < ranges_.size(); ++i) {
        if (address >= ranges_[i].start && end <= ranges_[i].end) {
            last_ = i;
            return true;
        }
    }
    // Walks region by region, e.g. regions [0x10000,0x20000) and [0x20000,0x30000) with range
    // 0x1fff0+0x20: the first ends at 0x20000 < 0x20010, so at moves to 0x20000 and the second
    // reaches the end; regions found stay cached even when the walk later fails.
    uint64_t at = address;
    while (true) {
        const auto r = view_->region(static_cast<uint32_t>(at));
        // A region ending at or before at would make the walk repeat forever.
        if (!r || r->end <= at) return false;
        ranges_.push_back(*r);
        if (r->end >= end) return true;
        at = r->end;
        if (at >= 0x100000000ull) return false;
    }
}

bool ReadableRanges::read(uint32_t address, std::span<std::byte> out) {
    if (!covers(address, out.size())) return false;
    // An empty span is never passed to the view.
    return out.empty() || view_->read(address, out);
}

bool ReadableRanges::take(uint64_t& used, uint64_t limit, uint64_t n, std::string_view what) {
    if (!error_.empty()) return false;
    // limit - min(used, limit) is the remaining allowance without unsigned underflow; e.g. limit
    // 10, used 8, n 3 fails since 3 > 2, and every later take fails through the check above.
    if (n > limit - std::min(used, limit)) {
        error_ = fmt::format("the world holds more than {} {}", limit, what);
        return false;
    }
    used += n;
    return true;
}

std::optional<uint32_t> link_u32(const GuestView& view, uint32_t link) {
    uint32_t v;
    if (!read_link(view, link, std::as_writable_bytes(std::span(&v, 1)))) return std::nullopt;
    return v;
}

bool read_link(const GuestView& view, uint32_t link, std::span<std::byte> out) {
    const auto host = view.link_to_host(link);
    return host && view.read(*host, out);
}

// SparseMemory

void SparseMemory::add_region(uint32_t start, uint32_t size) {
    if (size == 0 || uint64_t{start} + size > 0x100000000ull) throw std::invalid_argument("bad region");
    // lower_bound gives the first block starting at or after start; only it and its predecessor
    // can overlap the new region.
    auto next = blocks_.lower_bound(start);
    if (next != blocks_.end() && next->first < uint64_t{start} + size) throw std::invalid_argument("regions overlap");
    if (next != blocks_.begin()) {
        const auto& prev = std::prev(next)->second;
        if (prev.start + uint64_t{prev.data.size()} > start) throw std::invalid_argument("regions overlap");
    }
    blocks_[start] = Block{start, std::vector<std::byte>(size)};
}

void SparseMemory::map_image(uint32_t link, uint32_t host, uint32_t size) {
    add_region(host, size);
    links_.push_back({link, host, size});
}

const SparseMemory::Block* SparseMemory::find(uint32_t address) const {
    // upper_bound then prev yields the block with the largest start not above address, which holds
    // it only if the offset is below its size.
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) return nullptr;
    const Block& b = std::prev(it)->second;
    return address - uint64_t{b.start} < b.data.size() ? &b : nullptr;
}

std::byte* SparseMemory::bytes(uint32_t address, uint32_t size) {
    const Block* b = find(address);
    if (!b || uint64_t{address} + size > b->start + uint64_t{b->data.size()}) {
        throw std::out_of_range(fmt::format("no region holds {:#x}+{:#x}", address, size));
    }
    return const_cast<std::byte*>(b->data.data()) + (address - b->start);
}

void SparseMemory::write(uint32_t address, std::span<const std::byte> data) {
    std::memcpy(bytes(address, static_cast<uint32_t>(data.size())), data.data(), data.size());
}

std::optional<Region> SparseMemory::region(uint32_t address) const {
    const Block* b = find(address);
    if (!b) return std::nullopt;
    return Region{b->start, b->start + uint64_t{b->data.size()}};
}

bool SparseMemory::read(uint32_t address, std::span<std::byte> out) const {
    // Adjacent regions read as one range, as the memory manager's do.
    uint64_t at = address;
    size_t done = 0;
    while (done < out.size()) {
        if (at >= 0x100000000ull) return false;
        const Block* b = find(static_cast<uint32_t>(at));
        if (!b) return false;
        // Copies up to the block's end; the loop continues only if another block begins exactly
        // there, else find fails.
        const size_t n = std::min<uint64_t>(out.size() - done, b->start + uint64_t{b->data.size()} - at);
        std::memcpy(out.data() + done, b->data.data() + (at - b->start), n);
        done += n;
        at += n;
    }
    return true;
}

std::optional<uint32_t> SparseMemory::link_to_host(uint32_t link) const {
    for (const auto& l : links_) {
        // The unsigned subtraction wraps for links below l.link, so one comparison tests both
        // bounds; the first matching mapping wins.
        if (link - l.link < l.size) return l.host + (link - l.link);
    }
    return std::nullopt;
}

std::optional<uint32_t> SparseMemory::host_to_link(uint32_t host) const {
    for (const auto& l : links_) {
        if (host - l.host < l.size) return l.link + (host - l.host);
    }
    return std::nullopt;
}

}  // namespace qv::guestview
