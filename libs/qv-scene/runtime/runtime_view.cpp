#include "runtime_view.hpp"

#include "guest/log.hpp"
#include "guest/mem.hpp"

namespace qv::runtime_view {

std::optional<guestview::Region> MachineView::region(uint32_t address) const {
    const auto r = mem::readable_region(address);
    if (!r) return std::nullopt;
    return guestview::Region{r->first, r->second};
}

bool MachineView::read(uint32_t address, std::span<std::byte> out) const {
    return mem::read_bytes(address, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

std::optional<uint32_t> MachineView::link_to_host(uint32_t link) const {
    const auto host = mem::try_link_to_host(machine_->image.link_map, link);
    return host ? std::optional<uint32_t>(*host) : std::nullopt;
}

std::optional<uint32_t> MachineView::host_to_link(uint32_t host) const {
    return mem::host_to_link(machine_->image.link_map, host);
}

bool RuntimeLog::enabled(uint8_t level) const { return log::enabled(level); }
void RuntimeLog::write(uint8_t level, std::string_view text) { log::write(level, text); }

}  // namespace qv::runtime_view
