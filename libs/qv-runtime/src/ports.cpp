/*
 * Dispatches every port access through a fixed table of 65536 devices. Ports without a reader
 * answer all ones for the access size and count as unhandled, and the first unhandled access to
 * each port is logged.
 */
#include "ports.hpp"

#include <array>
#include <atomic>
#include <bitset>

#include "log.hpp"

namespace qv::ports {
namespace {

// Reached from the trap handler, which runs inside a fault: a fixed table, no allocation.
struct PortTable {
    std::array<Device, 0x10000> devices{};
    std::bitset<0x10000> seen;
    std::atomic<uint64_t> unhandled_reads{0};
    std::atomic<uint64_t> unhandled_writes{0};
};

PortTable& table() {
    static PortTable* t = new PortTable();  // never destroyed: usable while the process ends
    return *t;
}

// Sizes of 4 and above give 32 bits, 2 gives 16, and anything else gives 8.
uint32_t mask(uint8_t size) { return size >= 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu; }

}  // namespace

void set_device(uint16_t port, const Device& device) { table().devices[port] = device; }

void reset() {
    PortTable& t = table();
    t.devices.fill(Device{});
    t.seen.reset();
    t.unhandled_reads = 0;
    t.unhandled_writes = 0;
}

uint32_t read(runtime::Machine& machine, uint16_t port, uint8_t size) {
    PortTable& t = table();
    const Device& d = t.devices[port];
    // A device's answer is masked too, so a reader may return wider values.
    if (d.read) return d.read(machine, port, size, d.user) & mask(size);
    t.unhandled_reads.fetch_add(1, std::memory_order_relaxed);
    // The seen bit is shared with write(), so each port is logged only on its first unhandled
    // access in either direction.
    if (!t.seen.test(port)) {
        t.seen.set(port);
        log::debug("unhandled port read {:#06x}", port);
    }
    return mask(size);
}

void write(runtime::Machine& machine, uint16_t port, uint8_t size, uint32_t value) {
    PortTable& t = table();
    const Device& d = t.devices[port];
    if (d.write) {
        // Writers receive the value masked to the size, even when the caller passed wider bits.
        d.write(machine, port, size, value & mask(size), d.user);
        return;
    }
    if (d.read) return;  // a read-only device ignores writes
    t.unhandled_writes.fetch_add(1, std::memory_order_relaxed);
    if (!t.seen.test(port)) {
        t.seen.set(port);
        log::debug("unhandled port write {:#06x} <- {:#x}", port, value);
    }
}

UnhandledCounts unhandled_counts() {
    PortTable& t = table();
    return {t.unhandled_reads.load(std::memory_order_relaxed), t.unhandled_writes.load(std::memory_order_relaxed)};
}

}  // namespace qv::ports
