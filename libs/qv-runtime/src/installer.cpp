#include "installer.hpp"

#include <fmt/format.h>

#include <cstring>

#include "depth.hpp"
#include "glide/glide.hpp"
#include "log.hpp"
#include "machine.hpp"
#include "subpixel.hpp"

namespace qv::runtime {

namespace {

template <typename T>
void store(const mem::LinkMap& map, uint32_t link, T value) {
    std::memcpy(mem::guest_ptr<void>(mem::link_to_host(map, link)), &value, sizeof(T));
}

}  // namespace

void cstart_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t) {
    const auto& map = machine.image.link_map;
    store<uint8_t>(map, link::kExtenderFlags, 1);
    store<uint8_t>(map, link::kExtenderFlags + 1, 0);
    store<uint16_t>(map, link::kCstartFlatSelector, dpmi::kFlatData);
    store<uint32_t>(map, link::kEnvironmentPointer, machine.dos.environment);
    store<uint16_t>(map, link::kEnvironmentSelector, dpmi::kFlatData);
    store<uint16_t>(map, link::kPspSelector, machine.dos.psp_selector);

    const uint32_t buffer = (mem::link_to_host(map, link::kCommandLineArea) + 15) & ~uint32_t{15};
    uint8_t* p = mem::guest_ptr<uint8_t>(buffer);
    p[0] = 0;
    std::memcpy(p + 1, machine.dos.program_path.data(), machine.dos.program_path.size());
    p[1 + machine.dos.program_path.size()] = 0;
    regs.esi = buffer + 1;
    regs.edi = buffer + 2 + static_cast<uint32_t>(machine.dos.program_path.size());
    regs.ebp = 0;
    log::debug("cstart: command line at {:#x}, program '{}'", buffer, machine.dos.program_path);
    action = hooks::HookAction::Continue(mem::link_to_host(map, link::kCstartResume));
}

std::expected<void, std::string> install_game_patches(Machine& machine) {
    // 1. The start-up code that set up the DOS/4GW environment.
    if (auto r = hooks::patch_site(machine, "cstart: DOS/4GW environment setup", link::kCstartSite,
                                   machine.build.sites.cstart, &cstart_hook, 0);
        !r) {
        return r;
    }
    // 2. The Glide imports.
    if (auto r = glide::bind(machine, glide::kStubLink, glide::kNameTableLink, glide::kImportCount,
                             glide::kLoaderLink);
        !r) {
        return r;
    }
    // The depth tags and sub-pixel vertices of the game's model drawing.
    if (auto r = depth::install(machine); !r) return r;
    if (auto r = subpixel::install(machine); !r) return r;
    // The HMI timer service, the other subsystems' installers, the frame,
    // joystick and diagnostic hooks and the segment sites follow here as those subsystems come.
    return {};
}

}  // namespace qv::runtime
