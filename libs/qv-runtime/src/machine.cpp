/*
 * Holds the process-wide state around the emulated machine: the published Machine pointer, the
 * selector-to-base table that mirrors the DPMI descriptor map, and the conventional-memory
 * allocator. The selector helpers keep the map and the table in step by writing each new
 * selector's base at index selector >> 3, and initial_descriptors rebuilds both together. dosmem
 * hands out paragraphs from one real free run at segment 0xC000, or, when not real, from host
 * blocks under assigned segment numbers. translate turns a linear address back into the host
 * address of its block.
 */
#include "machine.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "env.hpp"
#include "glide/glide.hpp"
#include "log.hpp"
#include "process.hpp"
#include "thread.hpp"

namespace qv::runtime {

VirtualSegments virtual_segments;
// Indexed by selector >> 3. 0xFFFFFFFF marks an index with no descriptor, and index 0 (the null
// selector) has base 0.
std::array<uint32_t, 8192> selector_base_table = [] {
    std::array<uint32_t, 8192> t{};
    t.fill(0xFFFFFFFF);
    t[0] = 0;
    return t;
}();

namespace {
// Stored with release by publish_machine and loaded with acquire, so a thread that sees the
// pointer also sees the Machine built before it was published.
std::atomic<Machine*> g_machine{nullptr};
}

Machine::Machine() = default;
// Frees the guest memory the Machine owns (runtime::run has stopped every thread using it).
Machine::~Machine() {
    // Blocks are freed in the reverse of the order they were recorded.
    for (auto it = owned_blocks.rbegin(); it != owned_blocks.rend(); ++it) mem::free_guest_block(*it);
}

Machine& machine() {
    Machine* m = g_machine.load(std::memory_order_acquire);
    // A missing Machine stops the process instead of returning; machine_or_null lets the caller
    // check for it instead.
    if (m == nullptr) stop_process("machine not initialised");
    return *m;
}

Machine* machine_or_null() noexcept { return g_machine.load(std::memory_order_acquire); }

void publish_machine(Machine* m) noexcept { g_machine.store(m, std::memory_order_release); }

// Writes one line to stderr naming the thread (or '?'), the place and the message, flushes it, and
// exits with code 101.
void stop_process(std::string_view message, const char* file, int line) {
    auto name = platform::current_thread_name();
    std::string text = fmt::format("thread '{}' stopped the process at {}:{}: {}\n",
                                   name ? *name : std::string("?"), file, line, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    platform::exit_now(101);
}

// Without a value, or with one parse_decimal rejects, the trace keeps its defaults; otherwise it
// starts Idle with that many steps remaining.
StepTrace step_trace_from(std::optional<std::string_view> value) {
    StepTrace t;
    if (value) {
        if (auto n = env::parse_decimal(*value, 64)) {
            t.state = StepTrace::Idle;
            t.remaining = *n;
        }
    }
    return t;
}

std::string Machine::describe_address(uint32_t host) const {
    for (const auto& row : image.link_map) {
        // Unsigned subtraction checks both bounds at once: a host address below host_base wraps to
        // a huge value and fails the size test. A hit is shown with its link-time address.
        if (host - row.host_base < row.size) {
            return fmt::format("{:#010x} (link {:#07x})", host, host - row.host_base + row.link_base);
        }
    }
    if (arena.size != 0 && arena.contains(host)) return fmt::format("{:#010x} (runtime arena)", host);
    return fmt::format("{:#010x}", host);
}

void Machine::set_interrupt_vector(uint8_t vector, uint32_t offset) {
    // The vector uses selector 0x23, the flat code descriptor that initial_descriptors creates.
    pm_vectors[vector] = FarVector{0x23, offset};
    log::debug("interrupt vector {:02x}h -> {}", vector, describe_address(offset));
    // The keyboard vector is also stored in the interrupt state, when one exists, so its handler
    // address follows the game's.
    if (vector == 9 && interrupts) interrupts->keyboard_handler->store(offset);
}

uint16_t Machine::alloc_segment_selector(uint16_t segment) {
    // Takes the lowest free selector from kFirstGameSelector in steps of 8 and maps it to a 64 KB
    // data window at segment × 16; for example, segment 0xA000 gives base 0xA0000.
    uint32_t selector = dpmi::kFirstGameSelector;
    while (descriptors.contains(static_cast<uint16_t>(selector))) selector += 8;
    const uint32_t base = uint32_t{segment} * 16;
    descriptors[static_cast<uint16_t>(selector)] = dpmi::Descriptor{base, 0xFFFF, 0x00F3};
    selector_base_table[(selector >> 3) & 0x1FFF] = base;
    return static_cast<uint16_t>(selector);
}

}  // namespace qv::runtime

namespace qv::dpmi {

DescriptorMap initial_descriptors() {
    DescriptorMap map;
    // Flat 4 GB descriptors sit at 0x23, 0x2B and 0x53, and a 256-byte window at linear 0x400 sits
    // at 0x43.
    map[0x23] = Descriptor{0, 0xFFFFFFFF, 0xC0FB};
    map[0x2B] = Descriptor{0, 0xFFFFFFFF, 0xC0F3};
    map[0x43] = Descriptor{0x400, 0xFF, 0x00F3};
    map[0x53] = Descriptor{0, 0xFFFFFFFF, 0xC0F3};
    auto& table = runtime::selector_base_table;
    // The base table is rebuilt from the map so the two agree, and the virtual segments are
    // cleared at the same time.
    table.fill(0xFFFFFFFF);
    table[0] = 0;
    for (const auto& [selector, d] : map) table[selector >> 3] = d.base;
    runtime::virtual_segments = runtime::VirtualSegments{};
    return map;
}

std::optional<Descriptor> find_descriptor(const DescriptorMap& map, uint16_t selector) {
    // ORing in RPL 3 lets a selector with any requested privilege level find the entry stored
    // under RPL 3.
    auto it = map.find(static_cast<uint16_t>(selector | 3));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<uint16_t> alloc_selector(DescriptorMap& map, const Descriptor& descriptor) {
    // First fit from kFirstGameSelector; returns nullopt when every selector up to 0xFFFF is
    // taken.
    for (uint32_t selector = kFirstGameSelector; selector <= 0xFFFF; selector += 8) {
        if (map.contains(static_cast<uint16_t>(selector))) continue;
        map[static_cast<uint16_t>(selector)] = descriptor;
        runtime::selector_base_table[selector >> 3] = descriptor.base;
        return static_cast<uint16_t>(selector);
    }
    return std::nullopt;
}

}  // namespace qv::dpmi

namespace qv::dosmem {

void init_free_list(ConvMemory& conv) {
    conv.real = true;
    // One free run of 0x4000 paragraphs at segment 0xC000, covering linear 0xC0000 to 0xFFFFF;
    // each pair is (segment, paragraphs).
    conv.free_list = {{0xC000, 0x4000}};
}

std::optional<std::pair<uint16_t, uint32_t>> alloc_paragraphs(ConvMemory& conv, uint16_t paragraphs) {
    // A request for 0 paragraphs gets one.
    const uint32_t n = paragraphs == 0 ? 1 : paragraphs;
    const uint32_t size = n * 16;
    // Without the real free list, segment numbers are handed out upward from next_virtual, staying
    // below 4096, and each is backed by its own host block. The returned pair is the segment and
    // the host address.
    if (!conv.real) {
        const uint32_t s = conv.next_virtual;
        if (s + n > 4096) return std::nullopt;
        auto host = mem::alloc_block(std::nullopt, size, platform::Protection::read_write);
        if (!host) return std::nullopt;
        conv.segments[static_cast<uint16_t>(s)] = {*host, size};
        conv.next_virtual = static_cast<uint16_t>(s + n);
        return std::pair{static_cast<uint16_t>(s), *host};
    }
    // First fit. The block is committed at segment × 16 before the run is removed or shrunk from
    // its front, so a failed commit leaves the list unchanged. For example, 0x100 paragraphs from
    // {0xC000, 0x4000} return segment 0xC000 and leave {0xC100, 0x3F00}.
    for (auto it = conv.free_list.begin(); it != conv.free_list.end(); ++it) {
        if (it->second < n) continue;
        const uint32_t segment = it->first;
        if (!platform::commit(segment * 16, size, platform::Protection::read_write)) return std::nullopt;
        if (it->second == n) {
            conv.free_list.erase(it);
        } else {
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
        // Refuses any overlap with a recorded block by comparing linear ranges built from each
        // segment number and its byte size.
        if (b < end && b + block.second > start) return std::nullopt;
    }
    auto host = mem::alloc_block(std::nullopt, end - start, platform::Protection::read_write);
    if (!host) return std::nullopt;
    conv.segments[segment] = {*host, end - start};
    return host;
}

std::optional<uint32_t> translate(const ConvMemory& conv, uint32_t linear) {
    // In real mode the upper area is used in place, so its addresses are already host addresses.
    if (conv.real && linear >= 0xC0000 && linear <= 0xFFFFF) return linear;
    // Finds the recorded segment with the greatest start at or below linear / 16; addresses beyond
    // the segment range search from the last one. For example, a block at segment 0x100 of 0x200
    // bytes maps linear 0x1050 to its host address + 0x50, while 0x1200 falls past its end.
    auto it = conv.segments.upper_bound(static_cast<uint16_t>(std::min<uint32_t>(linear / 16, 0xFFFF)));
    if (linear / 16 > 0xFFFF) it = conv.segments.end();
    if (it == conv.segments.begin()) return std::nullopt;
    --it;
    const uint32_t b = uint32_t{it->first} * 16;
    if (linear >= b && linear - b < it->second.second) return it->second.first + (linear - b);
    return std::nullopt;
}

}  // namespace qv::dosmem
