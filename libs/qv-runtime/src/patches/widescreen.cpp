/*
 * Installs the set_view hook and serves it; the widescreen switches are fixed off and have no
 * patch points.
 */
#include "patches/widescreen.hpp"

#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"

namespace qv::widescreen {

std::expected<void, std::string> install(runtime::Machine& machine) {
    return hooks::install_hook(machine, "widescreen set_view", kSetViewLink, &view::set_view_hook);
}

bool enabled() { return false; }

void apply_offset(runtime::Machine&, int32_t) {}

std::vector<std::pair<uint32_t, uint32_t>> patch_ranges(const runtime::Machine&) { return {}; }

}  // namespace qv::widescreen

namespace qv::view {

void set_view_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) noexcept {
    if (machine.glide) {
        auto& s = *machine.glide;
        // Only the first set-up in a captured frame sets the mark, with 0 meaning unset. Flushing
        // the pending batch and frame-buffer writes first makes the mark count every earlier draw.
        if (s.capture && !s.view_start_mark) {
            glide::flush_batch(s);
            if (s.lfb.written) glide::flush_lfb(s);
            s.view_start_mark = static_cast<uint32_t>(s.capture_list.size());
        }
    }
    auto& st = interp::state(machine);
    if (!st.second_view_setup) st.mirror_setup = {regs.eax, regs.edx, regs.ebx, regs.ecx};
    // The word at the site's stack pointer is the caller's return address, compared as a link
    // address with the main view's call site.
    const uint32_t ret = mem::load<uint32_t>(regs.site_esp());
    if (mem::host_to_link(machine.image.link_map, ret) == widescreen::kMainSetupReturnLink &&
        !interp::drawing_between()) {
        st.main_setup_argument = regs.ebx;
    }
    action = hooks::HookAction::Continue(context);
}

}  // namespace qv::view
