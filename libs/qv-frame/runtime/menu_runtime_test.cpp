#include "menu_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/render_backend.hpp"
#include "glide/glide.hpp"
#include "glide/lfb.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "guest/test_program.hpp"
#include "native_runtime.hpp"
#include "testing.hpp"

namespace qv::menus {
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

// A program whose code object reaches the menu hooks' sites; its data object holds a stack word.
Program menu_program() {
    Program p;
    p.code.assign(kLinkMenuWorld + 0x100 - runtime::testing::kCodeLink, 0xCC);
    p.data_link = 0x80000;
    return p;
}

TEST(MenuRuntime, HooksThatCannotBeInstalledLeaveTheMenusOnTheGlidePath) {
    testing::TempDir dir;
    log::open(dir.path() / "runtime.log", log::Info);
    LoadedMachine m(Program{});  // its code ends long before the menu sites
    install(*m.machine);
    const auto text = read_log(dir.path() / "runtime.log");
    log::close();
    EXPECT_NE(text.find("WARN  native renderer: the menus' 3D scenes stay on the Glide path (link address 0x78d10 "
                        "is outside the image)\n"),
              std::string::npos)
        << text;
    // The swap's services are in place all the same: nothing is recorded, no swap is the menus'.
    ASSERT_TRUE(m.machine->native_menu_swap);
    EXPECT_FALSE(m.machine->native_menu_swap(*m.machine));
}

TEST(MenuRuntime, WorldMenuReachedFromTheRaceLeavesTheSceneAloneAndAFailedMenuIsTriedOnce) {
    testing::TempDir dir;
    log::open(dir.path() / "runtime.log", log::Info);
    LoadedMachine m(menu_program());
    auto& machine = *m.machine;
    machine.glide = glide::new_state({}, std::make_shared<glide::NullBackend>(), lfb::make_heap_lfb());
    auto& n = frame::native_state(machine);
    frame::set_native_renderer(true);

    // The return address on top of the game's stack: a word of the data object.
    const auto top = mem::try_link_to_host(machine.image.link_map, 0x80010);
    ASSERT_TRUE(top);
    hooks::HookRegs regs{};
    regs.esp = *top - 8;
    hooks::HookAction action;
    const auto world_from = [&](uint32_t link) {
        mem::store<uint32_t>(*top, *mem::try_link_to_host(machine.image.link_map, link));
        on_menu_world(action, machine, regs, 0x4321);
        EXPECT_EQ(action.kind, hooks::HookAction::Kind::Continue);
        EXPECT_EQ(action.address, 0x4321u);
    };

    n.state.menu_drawn = true;
    world_from(kLinkWorldWithoutScene);
    EXPECT_FALSE(n.state.menu_drawn);
    EXPECT_FALSE(n.menus.identity);  // nothing built, nothing tried

    // From elsewhere: this program holds no models, so the menu's scene fails once and that
    // identity is not tried again.
    world_from(kLinkMenuWorld);
    const auto identity = n.menus.identity;
    EXPECT_TRUE(identity);
    EXPECT_TRUE(n.menus.failed);
    EXPECT_FALSE(n.state.menu_drawn);
    world_from(kLinkMenuWorld);
    EXPECT_EQ(n.menus.identity, identity);
    frame::set_native_renderer(false);
    const auto text = read_log(dir.path() / "runtime.log");
    log::close();
    size_t failures = 0;
    for (size_t at = 0; (at = text.find("native renderer: no scene for this menu", at)) != std::string::npos; ++at) {
        ++failures;
    }
    EXPECT_EQ(failures, 1u) << text;
}

}  // namespace
}  // namespace qv::menus
