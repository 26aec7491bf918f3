/*
 * Holds the process-wide state that generated code and every thread reach: the game's segment
 * registers, the table of descriptor bases by selector index and the atomic pointer to the one
 * Machine, which publish_machine sets and machine or machine_or_null read. It also implements the
 * Machine's helpers for address text in logs, stack guard checks, protected-mode vectors, segment
 * selector allocation and ordered frame-start services, and the path that stops the whole process.
 */
#include "guest/machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "guest/env.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "glide/ui2d.hpp"
#include "guest/log.hpp"
#include "process.hpp"
#include "thread.hpp"

namespace qv::runtime {

VirtualSegments virtual_segments;
// Every index starts as 0xFFFFFFFF, meaning no descriptor; index 0 (the null selector) gets base
// 0.
std::array<uint32_t, 8192> selector_base_table = [] {
    std::array<uint32_t, 8192> t{};
    t.fill(0xFFFFFFFF);
    t[0] = 0;
    return t;
}();

namespace {
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// Machine fully built.
std::atomic<Machine*> g_machine{nullptr};
}

Machine::Machine() = default;
// Frees the guest memory the Machine owns (runtime::run has stopped every thread using it).
Machine::~Machine() {
    // Blocks are released in the reverse order of their recording.
    for (auto it = owned_blocks.rbegin(); it != owned_blocks.rend(); ++it) mem::free_guest_block(*it);
}

void Machine::add_frame_start_service(FrameStartService service, std::function<void(Machine&)> run) {
    // Inserting before the first pass of a later kind puts the new pass after all of its own kind:
    // with [texture_checks, extract_check], adding world_dump lands between the two.
    const auto at = std::ranges::find_if(frame_start_after, [&](const FrameStartPass& p) { return p.service > service; });
    frame_start_after.insert(at, FrameStartPass{service, std::move(run)});
}

Machine& machine() {
    Machine* m = g_machine.load(std::memory_order_acquire);
    if (m == nullptr) stop_process("machine not initialised");
    return *m;
}

Machine* machine_or_null() noexcept { return g_machine.load(std::memory_order_acquire); }

void publish_machine(Machine* m) noexcept { g_machine.store(m, std::memory_order_release); }

void stop_process(std::string_view message, const char* file, int line) {
    auto name = platform::current_thread_name();
    std::string text = fmt::format("thread '{}' stopped the process at {}:{}: {}\n",
                                   name ? *name : std::string("?"), file, line, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    platform::exit_now(101);
}

StepTrace step_trace_from(std::optional<std::string_view> value) {
    StepTrace t;
    if (value) {
        // Only a value that parses sets Idle with that count; a missing or unparsable value leaves
        // the tracer Off.
        if (auto n = env::parse_decimal(*value, 64)) {
            t.state = StepTrace::Idle;
            t.remaining = *n;
        }
    }
    return t;
}

std::string Machine::describe_address(uint32_t host) const {
    for (const auto& row : image.link_map) {
        // Unsigned subtraction makes an address below host_base wrap to a large value, so one
        // comparison checks both ends: base 0x400000, size 0x1000, host 0x400010 gives offset 0x10
        // added to link_base.
        if (host - row.host_base < row.size) {
            return fmt::format("{:#010x} (link {:#07x})", host, host - row.host_base + row.link_base);
        }
    }
    if (arena.size != 0 && arena.contains(host)) return fmt::format("{:#010x} (runtime arena)", host);
    return fmt::format("{:#010x}", host);
}

bool Machine::in_stack_guard(uint32_t host) const {
    const auto below = [host](uint32_t low) {
        // low must be at least the guard area so low minus the area does not wrap; the test then
        // accepts host in [low - area, low).
        return low >= platform::kStackGuardArea && host - (low - platform::kStackGuardArea) < platform::kStackGuardArea;
    };
    // A top of 0 means that stack was never set up, so it is skipped.
    return (stack.top != 0 && below(stack.base)) || (interrupts && interrupts->stack_top != 0 && below(interrupts->stack_base));
}

void Machine::set_interrupt_vector(uint8_t vector, uint32_t offset) {
    pm_vectors[vector] = FarVector{dpmi::flat_code(), offset};
    log::debug("interrupt vector {:02x}h -> {}", vector, describe_address(offset));
    // Vector 9 also updates the keyboard handler cell read by the interrupt thread.
    if (vector == 9 && interrupts) interrupts->keyboard_handler->store(offset);
}

uint16_t Machine::alloc_segment_selector(uint16_t segment) {
    uint32_t selector = dpmi::kFirstGameSelector;
    while (descriptors.contains(static_cast<uint16_t>(selector))) selector += 8;
    // A real-mode segment's linear base is segment × 16: segment 0x1234 gives 0x12340.
    const uint32_t base = uint32_t{segment} * 16;
    descriptors[static_cast<uint16_t>(selector)] = dpmi::Descriptor{base, 0xFFFF, 0x00F3};
    // The table is indexed by selector >> 3, the same base as the new descriptor, so generated
    // code finds it there.
    selector_base_table[(selector >> 3) & 0x1FFF] = base;
    return static_cast<uint16_t>(selector);
}

}  // namespace qv::runtime
