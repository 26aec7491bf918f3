// The scene code's view of the running game: guest memory through the runtime's region queries,
// link addresses through the Machine's link map, and the log through the runtime's log.
#pragma once

#include "guest/machine.hpp"
#include "guestview.hpp"
#include "sink.hpp"
#include "texcheck.hpp"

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

// The texture dump and checks of QV_DUMP_TEXTURES on the running game. With the switch set (to
// the dump folder; empty counts as unset) the checks are made, reset and handed to the Glide
// dispatcher, and the per-race-frame step joins the frame-start passes; otherwise nothing
// happens. Needs the Glide imports bound. The checks live in the Glide state, so they end with
// the Machine.
void install_texture_checks(runtime::Machine& machine);
// The per-race-frame step, the first of the frame-start steps after the in-between frames'
// checks: dumps a new texture set, logs the check summary every 250 race frames; nothing while
// the checks are off. An error inside (out of memory) is the WARN line "textures: {}".
void dump_and_check(runtime::Machine& machine);
// The checks of the Machine, or nullptr when they are off.
texcheck::TextureChecks* texture_checks(runtime::Machine& machine);

}  // namespace qv::runtime_view
