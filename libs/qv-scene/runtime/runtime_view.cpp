/*
 * Adapts the runtime Machine to the scene library. MachineView answers memory and address queries
 * through the runtime's memory functions and the image's link map, and RuntimeLog forwards lines
 * to the runtime log. When QV_DUMP_TEXTURES names a folder, install_texture_checks builds an
 * Observer that owns a view, a log and the texture checks, and hands it to the Glide state. It
 * also registers dump_and_check as a frame-start service, which finds the checks again through
 * texture_checks.
 */
#include "runtime_view.hpp"

#include "glide/glide.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"

namespace qv::runtime_view {

// Converts the runtime's pair of region bounds into the view's Region.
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

namespace {

// Called from catch handlers in dump_and_check; any exception from formatting or logging is
// dropped, so none escapes this noexcept function.
void warn_line(std::string_view what) noexcept {
    try {
        if (log::enabled(log::Warn)) log::warn("textures: {}", what);
    } catch (...) {
    }
}

// The checks as the Glide dispatcher's observer, with the view and log they read and write.
class Observer final : public glide::TextureObserver {
public:
    // checks is built from references to view and log, so those two members must stay declared
    // before it.
    Observer(const runtime::Machine& machine, std::filesystem::path folder) : view(machine), checks(view, log, std::move(folder)) {}

    // The texture sources the checks read: the TMU image, the palette table and the first NCC
    // table.
    static texcheck::GlideTextures textures(const glide::GlideState& s) {
        return {s.tmu.image, &s.tables.palette, &s.tables.ncc[0]};
    }
    void tex_source(const glide::GlideState& s, uint32_t caller, uint32_t start, uint32_t even_odd, uint32_t info) override {
        checks.check_bind(textures(s), caller, start, even_odd, info);
    }
    void chromakey_value(uint32_t caller, uint32_t value) override { checks.check_chroma_value(caller, value); }
    void tex_download_mipmap(const glide::GlideState& s, uint32_t start, uint32_t info) override {
        checks.check_download(textures(s), start, info);
    }

    MachineView view;
    RuntimeLog log;
    texcheck::TextureChecks checks;
};

}  // namespace

texcheck::TextureChecks* texture_checks(runtime::Machine& machine) {
    if (!machine.glide || !machine.glide->texture_checks) return nullptr;
    // The slot may hold some other TextureObserver; dynamic_cast then yields nullptr, and the
    // checks count as off.
    auto* observer = dynamic_cast<Observer*>(machine.glide->texture_checks.get());
    return observer ? &observer->checks : nullptr;
}

void install_texture_checks(runtime::Machine& machine) {
    const auto folder = env::read("QV_DUMP_TEXTURES");
    // An unset or empty folder, or no Glide state, leaves the checks off, and texture_checks then
    // returns nullptr.
    if (!folder || folder->empty() || !machine.glide) return;
    auto observer = std::make_unique<Observer>(machine, *folder);
    observer->checks.install();
    machine.glide->texture_checks = std::move(observer);
    // The frame-start service is added last, once the observer is in place for texture_checks to
    // find.
    machine.add_frame_start_service(runtime::FrameStartService::texture_checks, &dump_and_check);
}

void dump_and_check(runtime::Machine& machine) {
    // Inside the frame-start hook: an error (out of memory) is one WARN line, never an
    // exception into the game's frame.
    try {
        auto* checks = texture_checks(machine);
        if (!checks) return;
        const auto& s = *machine.glide;
        checks->dump_and_check(Observer::textures(s), s.frame_counter);
    } catch (const std::exception& e) {
        warn_line(e.what());
    } catch (...) {
        warn_line("unknown error");
    }
}

}  // namespace qv::runtime_view
