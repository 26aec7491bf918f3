// The scene code's view of the running game: guest memory through the runtime's region queries,
// link addresses through the Machine's link map, and the log through the runtime's log.
#pragma once

#include "guest/machine.hpp"
#include "sink.hpp"
#include "guestview.hpp"

namespace qv::runtime_view {

class MachineView final : public guestview::GuestView {
public:
    explicit MachineView(const runtime::Machine& machine) : machine_(&machine) {}
    std::optional<guestview::Region> region(uint32_t address) const override;
    bool read(uint32_t address, std::span<std::byte> out) const override;
    std::optional<uint32_t> link_to_host(uint32_t link) const override;
    std::optional<uint32_t> host_to_link(uint32_t host) const override;

private:
    const runtime::Machine* machine_;
};

// Lines to runtime.log.
class RuntimeLog final : public sink::Sink {
public:
    bool enabled(uint8_t level) const override;
    void write(uint8_t level, std::string_view text) override;
};

}  // namespace qv::runtime_view
