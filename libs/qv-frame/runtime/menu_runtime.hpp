// The menus' 3D scenes in the running game: the hooks that follow the game's menu code (the menu
// frame's start, its objects and its world set up, the objects' view), the menu scene's build
// (reused while the menu's identity stays the same), the recording of a menu frame's views and,
// at its buffer swap, the extra frames presented through the replay of the captured Glide frame
// with the native views drawn from interpolated cameras. With QV_MENU_PROBE two more hooks and
// the menu hooks describe what the game's menu code does.
//
// Everything here runs on the "guest" thread, inside code hooks and the Glide dispatcher.
#pragma once

#include <cstdint>

#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::menus {

inline constexpr uint32_t kLinkMenuObjects = 0x78D10;
inline constexpr uint32_t kLinkMenuObjectsView = 0x78D56;
inline constexpr uint32_t kLinkMenuWorld = 0x78D84;
inline constexpr uint32_t kLinkMenuFrameStart = 0x4F6F1;
inline constexpr uint32_t kLinkViewCameraProbe = 0x82338;
inline constexpr uint32_t kLinkDrawWorldProbe = 0x349B8;
// The "menu world" routine reached from here draws no menu scene.
inline constexpr uint32_t kLinkWorldWithoutScene = 0x34A92;

// Installs the four hooks (and the probes' two with QV_MENU_PROBE) and the Glide swap's services;
// the first hook that cannot be installed ends it with a WARN line.
void install(runtime::Machine& machine);

void on_menu_frame_start(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                         uint32_t context) noexcept;
void on_menu_objects(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                     uint32_t context) noexcept;
void on_menu_objects_view(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                          uint32_t context) noexcept;
void on_menu_world(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) noexcept;
void on_view_camera_probe(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                          uint32_t context) noexcept;
void on_draw_world_probe(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                         uint32_t context) noexcept;

// Builds the menu's scene (variant 0: objects, 1: world) unless the same menu's scene is ready
// (reused) or failed before (not tried again).
void build_menu_scene(runtime::Machine& machine, uint32_t variant);
// At a buffer swap the in-between frames do not pace: true when the menus present it.
bool native_drew_menu_frame(runtime::Machine& machine);
// After that swap: the frame as drawn, or its extra frames.
void present_menu_frames(runtime::Machine& machine);

}  // namespace qv::menus
