// The game's I/O ports. The trap handler turns every IN and OUT, and every element of INS and
// OUTS, into one ports::read or ports::write. Devices are entries of a port table; a port with
// no device reads as all ones and ignores writes, and the first access to such a port is
// logged once (reads and writes share the record of ports seen).
#pragma once

#include <cstdint>

namespace qv::runtime {
struct Machine;
}

namespace qv::ports {

// A device's handlers for one port; `user` is handed back to them. Either may be empty: an
// empty reader reads as an unhandled port, an empty writer ignores the write silently.
using Reader = uint32_t (*)(runtime::Machine& machine, uint16_t port, uint8_t size, void* user);
using Writer = void (*)(runtime::Machine& machine, uint16_t port, uint8_t size, uint32_t value,
                        void* user);
struct Device {
    Reader read = nullptr;
    Writer write = nullptr;
    void* user = nullptr;
};

// Places a device at a port (an empty Device removes it).
void set_device(uint16_t port, const Device& device);
// Removes every device and forgets the ports seen and the counts.
void reset();

// Reads `size` (1, 2 or 4) bytes from a port; the result is masked to the size.
uint32_t read(runtime::Machine& machine, uint16_t port, uint8_t size);
// Writes a value (already masked to `size`) to a port.
void write(runtime::Machine& machine, uint16_t port, uint8_t size, uint32_t value);

// Accesses that found no device (reads answered with all ones, writes dropped).
struct UnhandledCounts {
    uint64_t reads = 0;
    uint64_t writes = 0;
};
UnhandledCounts unhandled_counts();

}  // namespace qv::ports
