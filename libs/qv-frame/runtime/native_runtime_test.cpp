#include "native_runtime.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "backend/render_backend.hpp"
#include "glide/glide.hpp"
#include "glide/lfb.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"
#include "guest/test_program.hpp"
#include "projection.hpp"
#include "testing.hpp"
#include "view_draw.hpp"

namespace qv::frame {
namespace {

using runtime::testing::LoadedMachine;
using runtime::testing::Program;

std::string read_log(const std::filesystem::path& path) {
    log::flush();
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program whose code object reaches the game's sky routine (five NOPs and RET there).
Program with_sky_routine() {
    Program p;
    p.code.assign(kLinkSkyRoutine + 0x100 - runtime::testing::kCodeLink, 0xCC);
    p.put(kLinkSkyRoutine, {0x90, 0x90, 0x90, 0x90, 0x90, 0xC3});
    p.data_link = 0x80000;
    return p;
}

TEST(NativeRuntime, SkyHookThatCannotBeInstalledLeavesTheRendererUnavailable) {
    testing::TempDir dir;
    log::open(dir.path() / "runtime.log", log::Info);
    LoadedMachine m(Program{});  // its code ends long before the sky routine
    install_native_renderer(*m.machine);
    const auto text = read_log(dir.path() / "runtime.log");
    log::close();
    ASSERT_TRUE(m.machine->native);
    EXPECT_TRUE(m.machine->native->state.unavailable);
    EXPECT_NE(text.find("WARN  native renderer unavailable: link address 0x7b218 is outside the image\n"),
              std::string::npos)
        << text;
    // The race frame's and the menu frame's services are in place all the same.
    EXPECT_EQ(m.machine->frame_start_after.size(), 1u);
    EXPECT_EQ(m.machine->menu_frame_passes.size(), 1u);
}

TEST(NativeRuntime, SkyHookSkipsTheGamesSkyOnlyWhileTheSceneIsDrawable) {
    LoadedMachine m(with_sky_routine());
    auto& machine = *m.machine;
    install_native_renderer(machine);
    auto& n = *machine.native;
    EXPECT_FALSE(n.state.unavailable);
    hooks::HookRegs regs{};
    hooks::HookAction action;
    const auto sky = [&] {
        skip_game_sky(action, machine, regs, 0x1234);
        return action.kind;
    };
    n.state.scene_ready = true;
    n.state.race = true;
    EXPECT_EQ(sky(), hooks::HookAction::Kind::Continue);  // no Glide state yet
    EXPECT_EQ(action.address, 0x1234u);
    machine.glide = glide::new_state({}, std::make_shared<glide::NullBackend>(), lfb::make_heap_lfb());
    EXPECT_EQ(sky(), hooks::HookAction::Kind::Return);
    EXPECT_EQ(action.pop, 0u);
    EXPECT_EQ(machine.glide->sky_drawn, 1);
    // A menu frame clears the race flag: the race scene is not drawn during menus.
    for (auto& pass : machine.menu_frame_passes) pass(machine);
    EXPECT_FALSE(n.state.race);
    EXPECT_EQ(sky(), hooks::HookAction::Kind::Continue);
    // A menu scene is drawable only while the menus draw natively.
    n.state.menu_scene = true;
    EXPECT_EQ(sky(), hooks::HookAction::Kind::Continue);
    n.state.menu_drawn = true;
    EXPECT_EQ(sky(), hooks::HookAction::Kind::Return);
    EXPECT_FALSE(draw_view(machine, std::nullopt));  // no camera words in this program
}

// The in-between frames hand each view its t and its interpolated pose (sub-unit positions
// included): the next view draws from that pose; once the view is done nothing is left for the
// game's own views.
TEST(NativeRuntime, InBetweenViewsDrawFromTheHandedPose) {
    testing::TempDir dir;
    log::open(dir.path() / "runtime.log", log::Info);
    LoadedMachine m(Program{});
    install_native_renderer(*m.machine);
    log::close();
    auto& machine = *m.machine;
    auto& n = *machine.native;
    ASSERT_TRUE(machine.native_between);
    const std::array<double, 6> pose{2047.5, 12.25, 3.0, 100.5, -20.25, 4000.75};
    machine.native_between(machine, true, 0.25f, &pose);
    ASSERT_TRUE(n.camera_override.has_value());
    EXPECT_EQ(*n.camera_override, (native::GameCamera{{2047.5, 12.25, 3.0}, {100.5, -20.25, 4000.75}}));
    EXPECT_EQ(n.between_flag, 1u);
    EXPECT_EQ(n.between_t, std::optional<float>(0.25f));
    machine.native_between(machine, false, 0.0f, nullptr);
    EXPECT_FALSE(n.camera_override.has_value());
    EXPECT_EQ(n.between_flag, 0u);
    EXPECT_FALSE(n.between_t.has_value());
    // A view without a pose of its own (a mirror only the current step has) keeps the game's camera.
    machine.native_between(machine, true, 0.5f, nullptr);
    EXPECT_FALSE(n.camera_override.has_value());
    EXPECT_EQ(n.between_t, std::optional<float>(0.5f));
}

// Garbage in the game's vertical scale record makes a finite viewport that Direct3D would refuse:
// the view is left to the game, and the run says so once.
TEST(NativeRuntime, AViewportBeyondDirect3DsBoundsIsLeftToTheGameWithOneWarning) {
    testing::TempDir dir;
    log::open(dir.path() / "runtime.log", log::Info);
    Program p = with_sky_routine();
    p.put(kLinkCenterX, {0x00, 0x00, 0x3F, 0x01});  // the horizontal centre 319 in the high half
    p.data.assign(kLinkFarDistance + 0x100 - p.data_link, 0);
    p.data_size = static_cast<uint32_t>(p.data.size());
    LoadedMachine m(p);
    auto& machine = *m.machine;
    install_native_renderer(machine);
    auto& n = *machine.native;
    n.state.scene_ready = true;
    n.state.race = true;
    machine.glide = glide::new_state({}, std::make_shared<glide::NullBackend>(), lfb::make_heap_lfb());
    const auto put = [&](uint32_t link, auto value) { std::memcpy(mem::guest_ptr<void>(m.host(link)), &value, 4); };
    put(kLinkCurrentCamera, m.host(0x90000));  // angles and position 0
    put(kLinkViewHeight, uint32_t{480});
    put(kLinkFarDistance, uint32_t{20000});
    put(kLinkYScaleRecord + 0x28, 0.0f);
    put(kLinkYScaleRecord + 0x30, 6000.0f);  // 3000 output pixels per row
    EXPECT_FALSE(draw_view(machine, std::nullopt));
    EXPECT_FALSE(draw_view(machine, std::nullopt));
    const auto text = read_log(dir.path() / "runtime.log");
    log::close();
    const std::string warning = "WARN  native renderer: view 0 has a viewport beyond Direct3D's bounds ([";
    const auto first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("]); the game draws such views\n"), std::string::npos) << text;
}

TEST(NativeRuntime, TheApplicationsSwitch) {
    // QV_NATIVE is unset in the tests: the application's switch decides.
    set_native_renderer(true);
    EXPECT_TRUE(native_renderer_on());
    set_native_renderer(false);
    EXPECT_FALSE(native_renderer_on());
}

}  // namespace
}  // namespace qv::frame
