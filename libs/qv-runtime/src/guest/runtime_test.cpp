/*
 * Tests runtime::run and its helpers: the DOS environment block, executable name lookup, the
 * WriteGate that keeps the exit from cutting a host write, and the table of supported builds.
 * game_file builds a small executable with the game's link layout, and add_game registers its
 * digest with an installer. Each whole-run test then calls run(options) and checks the exit
 * status, the log and what exit_hook copied into g_seen. exit_hook stands in at the site where
 * start-up continues. It records registers and guest memory on the guest thread, then sends the
 * game to machine.exit_target with status 0x107.
 */
#include "guest/runtime.hpp"
#include "sound/sos_digi.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "glide/depth.hpp"
#include "glide/glide.hpp"
#include "glide/subpixel.hpp"
#include "guest/hooks.hpp"
#include "guest/installer.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "memory.hpp"
#include "sha256.hpp"
#include "guest/test_program.hpp"
#include "testing.hpp"
#include "thread.hpp"
#include "dos/vfs.hpp"

namespace qv::runtime {
namespace {

using hooks::HookAction;
using hooks::HookRegs;

// ---- The DOS environment block ----

std::string block_text(const std::vector<uint8_t>& block) { return std::string(block.begin(), block.end()); }

TEST(EnvironmentTest, BuiltInEntriesThenExtraEntriesThenProgramPath) {
    const std::vector<std::string> extra = {"QVTEST=1", "X=Y"};
    auto block = environment_block(extra, "C:\\QV\\TOMBRIX.EXE");
    ASSERT_TRUE(block.has_value());
    using namespace std::string_literals;
    // Block layout: the four built-in entries, the extra entries in order, an empty entry, then
    // the word 1 as bytes 01 00, the program path and its NUL; the s suffix keeps the embedded
    // NULs in the expected text.
    EXPECT_EQ(block_text(*block),
              "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0DOS4G=QUIET\0BLASTER=A220 I5 D1 H5 T6\0QVTEST=1\0X=Y\0\0\x01\0C:\\QV\\TOMBRIX.EXE\0"s);
}

TEST(EnvironmentTest, RefusesABlockThatDoesNotFit) {
    auto base = environment_block({}, "C:\\QV\\A.EXE");
    ASSERT_TRUE(base.has_value());
    // One extra entry that fills the block exactly (its text plus its NUL), then one byte more.
    const size_t room = kEnvironmentSize - base->size();
    // The entry takes its text plus one NUL, so "E=" (2 bytes), room - 3 x's and the NUL fill
    // exactly `room` bytes, making the block kEnvironmentSize long.
    std::vector<std::string> exact = {"E=" + std::string(room - 3, 'x')};
    auto fits = environment_block(exact, "C:\\QV\\A.EXE");
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), kEnvironmentSize);
    // One more x makes the block 0x1001 = 4097 bytes, one past capacity, which the error text
    // reports.
    exact[0].push_back('x');
    auto refused = environment_block(exact, "C:\\QV\\A.EXE");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the DOS environment needs 4097 bytes, more than its block of 0x1000 bytes");
}

TEST(RuntimeTest, LastComponent) {
    EXPECT_EQ(last_component("START0\\TOMBRIX.EXE"), "TOMBRIX.EXE");
    // Both separators split: the text after the last "/" or "\" is kept.
    EXPECT_EQ(last_component("a/b\\C.EXE"), "C.EXE");
    EXPECT_EQ(last_component("TOMBRIX.EXE"), "TOMBRIX.EXE");
}

// ---- The build table ----

std::expected<void, std::string> no_patches(Machine&) { return {}; }

// A writer thread holds the gate for 100 ms; close must not return before that write leaves, so
// `finished` is already true when close returns.
TEST(WriteGateTest, ClosingWaitsForAWriteInFlightOnAnotherThread) {
    WriteGate gate;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        gate.enter();
        entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished.store(true);
        gate.leave();
    });
    while (!entered.load()) std::this_thread::yield();
    EXPECT_TRUE(gate.close(std::chrono::seconds(30)));
    EXPECT_TRUE(finished.load());  // the exit went on only after the write
    writer.join();
}

TEST(WriteGateTest, ClosingDoesNotWaitForTheCallersOwnWriteAndGivesUpOnAStalledOne) {
    WriteGate own;
    own.enter();  // a fatal error inside a write ends the process without waiting for itself
    // The gate is entered on this same thread, yet close still returns true at once: the caller's
    // own write is not waited for.
    EXPECT_TRUE(own.close(std::chrono::seconds(30)));
    own.leave();

    WriteGate stalled;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::thread writer([&] {
        stalled.enter();
        entered.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stalled.leave();
    });
    while (!entered.load()) std::this_thread::yield();
    // After 20 ms with the other thread's write still in flight, close reports false; release then
    // lets the thread leave and be joined.
    EXPECT_FALSE(stalled.close(std::chrono::milliseconds(20)));
    release.store(true);
    writer.join();
}

TEST(BuildsTest, RowsAddedAtRunTimeAreFound) {
    // The added rows are process-wide, so the test clears them before and after.
    clear_added_builds();
    const std::string digest(64, 'e');
    ASSERT_TRUE(add_supported_build({"test build", digest, &no_patches, {}}).has_value());
    auto row = supported_build(digest);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->description, "test build");
    // Lookups match the whole digest: 65 characters or the upper-case spelling of the same digest
    // find nothing.
    EXPECT_EQ(supported_build(digest + "e"), std::nullopt);
    EXPECT_EQ(supported_build(std::string(64, 'E')), std::nullopt);
    // add_supported_build refuses an upper-case digest, a digest that is not 64 characters long
    // and a row without an installer.
    EXPECT_FALSE(add_supported_build({"upper", std::string(64, 'E'), &no_patches, {}}).has_value());
    EXPECT_FALSE(add_supported_build({"short", std::string(10, 'a'), &no_patches, {}}).has_value());
    EXPECT_FALSE(add_supported_build({"no installer", std::string(64, 'a'), nullptr, {}}).has_value());
    clear_added_builds();
    EXPECT_EQ(supported_build(digest), std::nullopt);
}

// ---- runtime::run ----

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program laid out at the game's link addresses that runtime::run and the installer touch:
// code from 0x68000 (the game data the sub-pixel hook reads, the model-drawing routines the
// depth-tag hooks go on, the start-up site and where the start-up continues), data from
// 0x123000 up to past the command-line area.
constexpr uint32_t kCode = 0x68000;
constexpr uint32_t kData = 0x123000;
const std::vector<uint8_t> kCstartBytes = {0xB8, 0x11, 0x11, 0x11, 0x11, 0xBB, 0x22, 0x22, 0x22, 0x22};
// The HMI timer entry points: link address and the routine's first bytes.
const std::pair<uint32_t, std::vector<uint8_t>> kTimerEntries[] = {
    {link::kTimerInitSystem, {0x53, 0x51, 0x56, 0x57, 0x55, 0x89, 0xE5}},
    {link::kTimerUnInitSystem, {0x53, 0x51, 0x52, 0x56, 0x57, 0x55, 0x89, 0xE5}},
    {link::kTimerRegisterEvent, {0x51, 0x56, 0x57, 0x55, 0x89, 0xE5}},
    {link::kTimerAlterEventRate, {0x53, 0x51, 0x56, 0x57, 0x55, 0x89, 0xE5}},
    {link::kTimerRemoveEvent, {0x53, 0x51, 0x52, 0x56, 0x57, 0x55, 0x89, 0xE5}},
    {link::kTimerGetEventRate, {0x53, 0x51, 0x52, 0x56, 0x57, 0x55, 0x89, 0xE5}},
};

SiteBytes site_bytes() {
    SiteBytes b;
    b.cstart = kCstartBytes;
    b.timer_init_system = kTimerEntries[0].second;
    b.timer_uninit_system = kTimerEntries[1].second;
    b.timer_register_event = kTimerEntries[2].second;
    b.timer_alter_rate = kTimerEntries[3].second;
    b.timer_remove_event = kTimerEntries[4].second;
    b.timer_get_rate = kTimerEntries[5].second;
    // SiteBytes names the bytes each site is expected to hold; these match what game_file writes
    // at the same link addresses.
    b.joystick.clear();  // the code object starts above the joystick routines
    return b;
}

// The code object reaches up to the Glide imports: 130 stubs calling the import loader and
// the table of their names, all "_GRSSTIDLE@0".
constexpr uint32_t kCodeSize = 0xEF000 - kCode;
constexpr uint32_t kGlideName = 0xEEE00;

// Builds an LE module with a code object from kCode to 0xEF000 and a data object at kData.
// `at_resume` is written where start-up continues, so a test installer that patches that site must
// expect exactly these bytes.
std::vector<uint8_t> game_file(std::initializer_list<uint8_t> at_resume) {
    // Every byte no routine below writes keeps this fill value.
    std::vector<uint8_t> code(kCodeSize, 0xCC);
    lewriter::Fixup names;
    names.kind = lewriter::FixupKind::Offset32;
    names.source_object = 1;
    names.target_object = 1;
    names.target_offset = kGlideName - kCode;
    // Stubs are 5 bytes from 0xEE92C, so 130 of them end at 0xEEBB6, below the slot table at
    // 0xEEBB8. Its 4-byte slots end at 0xEEDC0, below the name at 0xEEE00, so nothing overlaps.
    for (uint32_t i = 0; i < 130; ++i) {
        const uint32_t stub = 0xEE92C + 5 * i;
        // The call's displacement counts from the end of its 5-byte instruction: for i = 0 the
        // stub is at 0xEE92C and the displacement is 0xDFD8C - 0xEE931 = -0xEBA5.
        const int32_t call = static_cast<int32_t>(0xDFD8C - (stub + 5));
        code[stub - kCode] = 0xE8;
        std::memcpy(&code[stub - kCode + 1], &call, 4);
        const uint32_t slot = 0xEEBB8 + 4 * i;
        const uint32_t link = kGlideName;
        std::memcpy(&code[slot - kCode], &link, 4);
        // Each slot holds a link address, so the fixup lists it for relocation to wherever object
        // 1 is loaded.
        names.source_offsets.push_back(slot - kCode);
    }
    const char name[] = "_GRSSTIDLE@0";
    std::memcpy(&code[kGlideName - kCode], name, sizeof name);
    // Each timer routine's first bytes go at its link address, offset from the start of the code
    // object.
    for (const auto& [link, bytes] : kTimerEntries) std::copy(bytes.begin(), bytes.end(), code.begin() + (link - kCode));
    // The entry: a jump to the start-up site.
    const int32_t rel = static_cast<int32_t>(link::kCstartSite - (kCode + 5));
    code[0] = 0xE9;
    std::memcpy(&code[1], &rel, 4);
    // The model-drawing routines: lea eax, [eax + 1]; mov edx, edx; ret.
    for (uint32_t site : {0x78E4Eu, 0x78E71u, 0x8253Fu, 0xD01C4u, 0xD02CCu}) {
        const uint8_t routine[] = {0x8D, 0x40, 0x01, 0x89, 0xD2, 0xC3};
        std::copy(std::begin(routine), std::end(routine), code.begin() + (site - kCode));
    }
    // The sound library's entry points: their prologues.
    const auto sos = sos_digi_prologues();
    for (size_t i = 0; i < sos_digi::kSites.size(); ++i) {
        std::copy(sos[i].begin(), sos[i].end(), code.begin() + (sos_digi::kSites[i].link - kCode));
    }
    // The start-up site gets the bytes that SiteBytes.cstart and the start-up hook expect;
    // failing_installer relies on them differing from its own.
    std::copy(kCstartBytes.begin(), kCstartBytes.end(), code.begin() + (link::kCstartSite - kCode));
    std::copy(at_resume.begin(), at_resume.end(), code.begin() + (link::kCstartResume - kCode));
    lewriter::Module m;
    m.objects.push_back({kCode, lewriter::kCodeFlags, kCodeSize, code});
    m.fixups.push_back(names);
    // The data object spans 0x56000 bytes but only its first 0x1000 are stored. The stack is
    // object 2 with its offset at 0x56000, the object's top.
    m.objects.push_back({kData, lewriter::kDataFlags, 0x56000, std::vector<uint8_t>(0x1000, 0)});
    m.entry_object = 1;
    m.stack_object = 2;
    m.stack_offset = 0x56000;
    m.auto_data_object = 2;
    return lewriter::write(m)->bytes;
}

// What the exit hook saw.
struct Seen {
    // Thread name of the caller when exit_hook ran; stays empty when the guest never reached it.
    std::string thread;
    bool on_guest_stack = false;
    uint32_t esi = 0, edi = 0, ebp = 0;
    std::string program;
    std::string environment;
    uint8_t flags[2] = {};
    uint16_t code_selector = 0, env_selector = 0, psp_selector = 0, psp_env = 0;
    uint32_t env_pointer = 0, env_address = 0;
    uint8_t psp_start[2] = {};
    // Shared with the interrupt machinery, so the flag outlives the Machine and can be read after
    // run returns.
    std::shared_ptr<std::atomic<bool>> pit_finished;
    uint16_t psp_segment = 0;
};
// Hooks are plain function pointers, so exit_hook reports through this global; SetUp and loops
// reset it before each run.
Seen g_seen;

template <typename T>
T at_link(Machine& m, uint32_t link) {
    T v;
    std::memcpy(&v, mem::guest_ptr<const void>(mem::link_to_host(m.image.link_map, link)), sizeof v);
    return v;
}

void exit_hook(HookAction& action, Machine& machine, HookRegs& regs, uint32_t) {
    g_seen.thread = platform::current_thread_name().value_or("");
    // True only when the hooked site's stack pointer lies in the Machine's own stack, i.e. the
    // game runs on the stack run set up.
    g_seen.on_guest_stack = machine.stack.contains(regs.site_esp());
    g_seen.esi = regs.esi;
    g_seen.edi = regs.edi;
    g_seen.ebp = regs.ebp;
    // ESI points at the program path the start-up hook placed in the command-line buffer; read as
    // a C string of at most 100 bytes.
    g_seen.program = mem::read_c_string(regs.esi, 100);
    // These link addresses hold the values the start-up hook writes;
    // RunsTheGameOnItsOwnThreadAndReturnsItsStatus compares them.
    g_seen.flags[0] = at_link<uint8_t>(machine, 0x123A06);
    g_seen.flags[1] = at_link<uint8_t>(machine, 0x123A07);
    g_seen.code_selector = at_link<uint16_t>(machine, 0xBF469);
    g_seen.env_pointer = at_link<uint32_t>(machine, 0x123A09);
    g_seen.env_selector = at_link<uint16_t>(machine, 0x123A0D);
    g_seen.psp_selector = at_link<uint16_t>(machine, 0x1239E4);
    g_seen.env_address = machine.dos.environment;
    // A fixed 120 bytes, NULs included, so the built-in and extra entries, the word and the
    // program path can all be checked.
    g_seen.environment = std::string(mem::guest_ptr<const char>(machine.dos.environment), 120);
    std::memcpy(&g_seen.psp_env, mem::guest_ptr<const void>(machine.dos.psp_address + 0x2C), 2);
    std::memcpy(g_seen.psp_start, mem::guest_ptr<const void>(machine.dos.psp_address), 2);
    g_seen.pit_finished = machine.interrupts->finished;
    g_seen.psp_segment = machine.dos.psp_segment;
    // EAX becomes the status; run returns 0x107 when the game leaves through exit_target.
    regs.eax = 0x107;
    action = HookAction::Continue(machine.exit_target);
}

// The guest machine's own installation steps in the game installer's order.
std::expected<void, std::string> runtime_steps(Machine& machine) {
    // Steps stop at the first error, whose text becomes run's error; later steps are not
    // installed.
    if (auto r = install_cstart(machine); !r) return r;
    if (auto r = glide::bind(machine, glide::kStubLink, glide::kNameTableLink, glide::kImportCount,
                             glide::kLoaderLink);
        !r) {
        return r;
    }
    if (auto r = install_hmi_timer(machine); !r) return r;
    if (auto r = depth::install(machine); !r) return r;
    if (auto r = subpixel::install(machine); !r) return r;
    if (auto r = install_tick_wait(machine); !r) return r;
    return install_segment_sites(machine);
}

std::expected<void, std::string> test_installer(Machine& machine) {
    if (auto r = runtime_steps(machine); !r) return r;
    const std::vector<uint8_t> resume = {0x90, 0x90, 0x90, 0x90, 0x90, 0xC3};
    // patch_site compares the site with these bytes first, so game_file must be called with the
    // same bytes at the resume site.
    return hooks::patch_site(machine, "test exit", link::kCstartResume, resume, &exit_hook, 0);
}

// The start-up replacement and the exit hook alone (the program has no timer wait loop, which
// the game-build installer hooks in deterministic mode).
std::expected<void, std::string> startup_installer(Machine& machine) {
    if (auto r = hooks::patch_site(machine, "cstart: DOS/4GW environment setup", link::kCstartSite, kCstartBytes,
                                   &cstart_hook, 0);
        !r) {
        return r;
    }
    const std::vector<uint8_t> resume = {0x90, 0x90, 0x90, 0x90, 0x90, 0xC3};
    return hooks::patch_site(machine, "test exit", link::kCstartResume, resume, &exit_hook, 0);
}

std::expected<void, std::string> failing_installer(Machine& machine) {
    const std::vector<uint8_t> wrong = {1, 2, 3, 4, 5};
    // These bytes are not what the start-up site holds, so patch_site fails with "original bytes
    // differ" and the run never starts the game.
    return hooks::patch_site(machine, "frame start", link::kCstartSite, wrong, &exit_hook, 0);
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds added by an earlier test would still match digests; clearing keeps each test's
        // table to its own add_game.
        clear_added_builds();
        log::open(dir / "logs" / "runtime.log", log::Debug);
        std::filesystem::create_directories(dir / "game");
        std::filesystem::create_directories(dir / "c");
        options.game = dir / "game";
        options.c_drive = dir / "c";
        g_seen = Seen{};
    }
    void TearDown() override {
        log::close();
        clear_added_builds();
        // Deterministic mode is process-wide; resetting it keeps one test from placing the next
        // test's guest allocations.
        set_deterministic(false);
    }
    std::string log_text() {
        log::flush();
        return read_text(dir / "logs" / "runtime.log");
    }
    void add_game(const std::vector<uint8_t>& file, Installer installer = &test_installer) {
        // Written at the folder's top: in an installed folder the executable is found by its last
        // component, so the default START0\TOMBRIX.EXE finds this file.
        qv::testing::write_file(dir / "game" / "TOMBRIX.EXE", file);
        // The row's digest is that of these exact bytes, so run accepts this file and calls
        // `installer` on it.
        ASSERT_TRUE(add_supported_build(
                        {"test build", sha256::to_hex(sha256::digest(file)), installer, site_bytes()})
                        .has_value());
    }

    qv::testing::TempDir dir;
    RunOptions options;
};

TEST_F(RunTest, RefusesAnUnsupportedExecutableFromAFolder) {
    qv::testing::write_file(dir / "game" / "TOMBRIX.EXE", std::string("not a game"));
    // The digest comes from the sha256sum tool, not from the runtime's own sha256 code, and run's
    // error must name the same digest.
    auto judge = qv::testing::run("sha256sum " + qv::testing::shell_quote((dir / "game" / "TOMBRIX.EXE").string()));
    ASSERT_EQ(judge.status, 0);
    const std::string digest = judge.output.substr(0, 64);
    auto result = run(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format("TOMBRIX.EXE (sha256 {}) is not a supported executable", digest));
    options.executable = "GONE.EXE";
    // A missing file fails with the host path the folder lookup produced, followed by the system's
    // reason.
    EXPECT_EQ(run(options).error(), fmt::format("{}: No such file or directory", (dir / "game" / "GONE.EXE").string()));
}

TEST_F(RunTest, ReadsTheExecutableFromADiscImage) {
    if (const auto missing = qv::testing::missing_tool("xorriso")) FAIL() << *missing;
    std::filesystem::create_directories(dir / "tree" / "START0");
    qv::testing::write_file(dir / "tree" / "START0" / "TOMBRIX.EXE", std::string("not a game either"));
    const auto iso = dir / "game.iso";
    auto made = qv::testing::run("xorriso -as mkisofs -quiet -o " + qv::testing::shell_quote(iso.string()) + " " +
                                 qv::testing::shell_quote((dir / "tree").string()) + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    options.game = iso;
    auto result = run(options);
    ASSERT_FALSE(result.has_value());
    const std::string digest = sha256::to_hex(sha256::digest(qv::testing::read_file(dir / "tree" / "START0" / "TOMBRIX.EXE")));
    // On a disc the error names the whole path as given, since the disc is searched by it.
    EXPECT_EQ(result.error(), fmt::format("START0\\TOMBRIX.EXE (sha256 {}) is not a supported executable", digest));
    options.executable = "START1\\TOMBRIX.EXE";
    // The disc has START0 only, so START1 fails without falling back to the last component.
    EXPECT_EQ(run(options).error(), "START1\\TOMBRIX.EXE not found on the disc");
    options.game = dir / "missing.iso";
    // A missing image gives its path, then ": " and a reason that is not checked.
    EXPECT_NE(run(options).error().find((dir / "missing.iso").string() + ": "), std::string::npos);
}

// A folder named as the executable is refused as a folder, from a game folder and from a disc
// (where its directory's sectors were once hashed as if they were the executable).
TEST_F(RunTest, RefusesAFolderNamedAsTheExecutable) {
    std::filesystem::create_directories(dir / "game" / "START0");
    qv::testing::write_file(dir / "game" / "START0" / "TOMBRIX.EXE", std::string("not a game"));
    // Both spellings end in START0, the name of a folder at the game folder's top, and both are
    // refused as that folder.
    for (const char* executable : {"START0", "GAME\\START0"}) {
        options.executable = executable;
        EXPECT_EQ(run(options).error(),
                  fmt::format("{} is a folder, not the game's executable", (dir / "game" / "START0").string()))
            << executable;
    }

    if (const auto missing = qv::testing::missing_tool("xorriso")) FAIL() << *missing;
    const auto iso = dir / "game.iso";
    auto made = qv::testing::run("xorriso -as mkisofs -quiet -o " + qv::testing::shell_quote(iso.string()) + " " +
                                 qv::testing::shell_quote((dir / "game").string()) + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    options.game = iso;
    options.executable = "START0";
    // The image is built from dir/game, so START0 is a directory at the root of the disc.
    EXPECT_EQ(run(options).error(), "START0 is a folder on the disc, not the game's executable");
    options.executable = "START0\\TOMBRIX.EXE";
    // The file under START0 is read and hashed; being unsupported is the expected failure.
    EXPECT_NE(run(options).error().find("is not a supported executable"), std::string::npos);
}

// The program path the game is handed names the executable as the game's copy stores it, in
// upper case as DOS gives it, however --exe spells it: from a disc (whose names mkisofs writes in
// upper case) and from installed folders whose names are upper case and lower case.
TEST_F(RunTest, TheProgramPathIsTheStoredNameInUpperCase) {
    if (const auto missing = qv::testing::missing_tool("xorriso")) FAIL() << *missing;
    const auto file = game_file({0x90, 0x90, 0x90, 0x90, 0x90, 0xC3});
    add_game(file, &startup_installer);
    qv::testing::write_file(dir / "game" / "START0" / "TOMBRIX.EXE", file);
    qv::testing::write_file(dir / "lower" / "tombrix.exe", file);
    qv::testing::write_file(dir / "lower" / "start0" / "tombrix.exe", file);
    const auto iso = dir / "game.iso";
    auto made = qv::testing::run("xorriso -as mkisofs -quiet -o " + qv::testing::shell_quote(iso.string()) + " " +
                                 qv::testing::shell_quote((dir / "game").string()) + " 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    auto image = disc::open_image(iso);
    ASSERT_TRUE(image.has_value());
    auto disc = vfs::mount_disc(std::make_shared<disc::DiscImage>(std::move(*image)), dir / "c");
    ASSERT_TRUE(disc.has_value()) << disc.error();
    auto upper = vfs::mount_folder(dir / "game", dir / "c");
    ASSERT_TRUE(upper.has_value()) << upper.error();
    auto lower = vfs::mount_folder(dir / "lower", dir / "c");
    ASSERT_TRUE(lower.has_value()) << lower.error();

    const struct {
        const char* copy;
        const vfs::Vfs* vfs;
    } copies[] = {{"disc", &*disc}, {"upper-case folder", &*upper}, {"lower-case folder", &*lower}};
    for (const auto& copy : copies) {
        for (const char* executable : {"start0/tombrix.exe", "start0\\tombrix.exe", "START0\\TOMBRIX.EXE",
                                       "Start0/TombRix.Exe", "sTART0\\tOMBRIX.eXE"}) {
            // Every spelling of the path yields the same upper-case program path on every copy.
            EXPECT_EQ(program_path(*copy.vfs, executable), "C:\\QV\\TOMBRIX.EXE") << copy.copy << ": " << executable;
        }
    }
    // Stored as the copy stores it; what is not there keeps its own spelling.
    EXPECT_EQ(stored_name(*disc, "start0/tombrix.exe"), "TOMBRIX.EXE");
    EXPECT_EQ(stored_name(*upper, "start0/tombrix.exe"), "TOMBRIX.EXE");
    // The lower-case folder stores the name in lower case, and stored_name keeps that case; only
    // program_path upper-cases it.
    EXPECT_EQ(stored_name(*lower, "START0\\TOMBRIX.EXE"), "tombrix.exe");
    EXPECT_EQ(stored_name(*disc, "START1\\TOMBRIX.EXE"), std::nullopt);
    EXPECT_EQ(stored_name(*upper, "GONE.EXE"), std::nullopt);

    // A whole run hands the game that name, from the disc and from the folders.
    for (const auto& [game, executable] : {std::pair{iso, "start0/tombrix.exe"}, std::pair{dir / "game", "start0\\tombrix.exe"},
                                           std::pair{dir / "lower", "START0\\TOMBRIX.EXE"}}) {
        g_seen = Seen{};
        options.game = game;
        options.executable = executable;
        auto status = run(options);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(g_seen.program, "C:\\QV\\TOMBRIX.EXE") << game << ": " << executable;
        // The length 21 is explicit because of the NULs: 3 bytes before the path, 17 of path, 1
        // after.
        EXPECT_NE(g_seen.environment.find(std::string("\0\x01\0C:\\QV\\TOMBRIX.EXE\0", 21)), std::string::npos)
            << game << ": " << executable;
    }
}

TEST_F(RunTest, RunsTheGameOnItsOwnThreadAndReturnsItsStatus) {
    add_game(game_file({0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}));
    options.extra_environment = {"QVTEST=1"};
    auto status = run(options);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0x107u);
    // After run returns no Machine is published any longer.
    EXPECT_EQ(machine_or_null(), nullptr);
    ASSERT_TRUE(g_seen.pit_finished);
    // The interrupt side has finished by the time run returns.
    EXPECT_TRUE(g_seen.pit_finished->load());

    EXPECT_EQ(g_seen.thread, "guest");
    EXPECT_TRUE(g_seen.on_guest_stack);
    // What the start-up hook wrote.
    EXPECT_EQ(g_seen.flags[0], 1);
    EXPECT_EQ(g_seen.flags[1], 0);
    EXPECT_EQ(g_seen.code_selector, 0x2B);
    EXPECT_EQ(g_seen.env_pointer, g_seen.env_address);
    EXPECT_EQ(g_seen.env_selector, 0x2B);
    EXPECT_EQ(g_seen.psp_selector, 0x1007);
    EXPECT_EQ(g_seen.program, "C:\\QV\\TOMBRIX.EXE");
    // The buffer's guest address rounded up to 16: 0x30000000 + 0x110710 + 15, masked with ~15, is
    // 0x30110710.
    const uint32_t buffer = (0x30000000 + (0x178710 - kCode) + 15) & ~15u;
    EXPECT_EQ(g_seen.esi, buffer + 1);
    // EDI lies 2 bytes plus the 17-byte path "C:\QV\TOMBRIX.EXE" past the buffer's start.
    EXPECT_EQ(g_seen.edi, buffer + 2 + 17);
    EXPECT_EQ(g_seen.ebp, 0u);
    using namespace std::string_literals;
    // Padded with NULs and cut to 100 bytes, so the comparison covers the end of the block and
    // what follows it.
    EXPECT_EQ(g_seen.environment.substr(0, 100),
              ("COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0DOS4G=QUIET\0BLASTER=A220 I5 D1 H5 T6\0QVTEST=1\0\0\x01\0C:\\QV\\TOMBRIX.EXE\0"s +
               std::string(100, '\0')).substr(0, 100));
    EXPECT_EQ(g_seen.psp_env, 0x2B);
    EXPECT_EQ(g_seen.psp_start[0], 0xCD);
    EXPECT_EQ(g_seen.psp_start[1], 0x20);

    const std::string text = log_text();
    EXPECT_NE(text.find("INFO  executable TOMBRIX.EXE = test build\n"), std::string::npos);
    // Object 2 keeps its distance from object 1 (0x123000 - 0x68000 = 0xBB000), so it loads at
    // 0x300bb000 and ends at 0x300bb000 + 0x56000 = 0x30111000.
    EXPECT_NE(text.find("INFO  image loaded at 0x30000000-0x30111000, entry 0x30000000\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG   obj1 link 0x068000 -> 0x30000000 size 0x87000 code\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG   obj2 link 0x123000 -> 0x300bb000 size 0x56000\n"), std::string::npos);
    EXPECT_NE(text.find("WARN  conventional memory: virtual (start through the launcher for native-speed DOS memory)\n"),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format("DEBUG cstart: command line at {:#x}, program 'C:\\QV\\TOMBRIX.EXE'\n", buffer)),
              std::string::npos);
    EXPECT_NE(text.find("INFO    hook cstart: DOS/4GW environment setup        1 calls\n"), std::string::npos);
    EXPECT_NE(text.find("INFO  stats: 0 traps, 0 low-memory accesses, 0 segment-site executions, ports 0r/0w, interrupts []\n"),
              std::string::npos);
}

TEST_F(RunTest, RunsWithTheImageElsewhereAndRealConventionalMemory) {
    add_game(game_file({0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}));
    platform::MemoryRequest taken;
    // Taking 0x30000000 first makes the loader place the image at another address, so that line
    // must not appear.
    taken.address = 0x30000000;
    taken.size = 0x10000;
    ASSERT_TRUE(platform::allocate(taken).has_value());
    platform::MemoryRequest low;
    low.address = 0xC0000;
    low.size = 0x40000;
    // Reserving, without committing, the range 0xC0000-0x100000 leads the run to report real
    // conventional memory at that linear range.
    low.commit = false;
    ASSERT_TRUE(platform::allocate(low).has_value());

    auto status = run(options);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0x107u);
    EXPECT_EQ(g_seen.program, "C:\\QV\\TOMBRIX.EXE");
    const std::string text = log_text();
    EXPECT_EQ(text.find("image loaded at 0x30000000"), std::string::npos);
    EXPECT_NE(text.find("DEBUG   obj1 link 0x068000 -> 0x"), std::string::npos);
    EXPECT_NE(text.find("INFO  conventional memory: real, linear 0xc0000-0x100000\n"), std::string::npos);
    // The PSP's segment is the linear address 0xC0000 divided by 16.
    EXPECT_EQ(g_seen.psp_segment, 0xC000);
    // Both regions are released so later tests find these addresses free.
    ASSERT_TRUE(platform::release(0xC0000).has_value());
    ASSERT_TRUE(platform::release(0x30000000).has_value());
}

TEST_F(RunTest, DeterministicRunsPlaceEverythingInTheGuestArena) {
    set_deterministic(true);
    add_game(game_file({0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}), &startup_installer);
    auto first = run(options);
    ASSERT_TRUE(first.has_value()) << first.error();
    const Seen one = g_seen;
    auto second = run(options);
    ASSERT_TRUE(second.has_value()) << second.error();
    // Two deterministic runs in one process place the environment and the command-line buffer at
    // the same addresses.
    EXPECT_EQ(g_seen.env_address, one.env_address);
    EXPECT_EQ(g_seen.esi, one.esi);
    // ESI lies in the guest arena that starts at 0x10000000, as the log line below reports.
    EXPECT_GE(one.esi, 0x10000000u);
    EXPECT_LT(one.esi, 0x20000000u);
    EXPECT_NE(log_text().find("INFO  deterministic mode: guest allocations from 0x10000000\n"), std::string::npos);
}

TEST_F(RunTest, EndsThroughTheDosExit) {
    // mov eax, 0x4C2A; int 21h at the place where the start-up continues.
    add_game(game_file({0xB8, 0x2A, 0x4C, 0x00, 0x00, 0xCD, 0x21, 0xCC}), &runtime_steps);
    auto status = run(options);
    ASSERT_TRUE(status.has_value()) << status.error();
    // Only the low byte is checked: it is 0x2A, the low byte of EAX at the exit call.
    EXPECT_EQ(*status & 0xFF, 0x2Au);
    EXPECT_EQ(machine_or_null(), nullptr);
}

TEST_F(RunTest, AnInstallerErrorEndsTheRunBeforeTheGameStarts) {
    add_game(game_file({0xC3}), &failing_installer);
    auto status = run(options);
    ASSERT_FALSE(status.has_value());
    // The bytes found are the first five of kCstartBytes, which game_file wrote at the start-up
    // site.
    EXPECT_EQ(status.error(), "hook frame start at 0xbf2c8: original bytes differ (expected 01 02 03 04 05, found b8 11 11 11 11)");
    EXPECT_EQ(machine_or_null(), nullptr);
    // Still empty: exit_hook never ran because the game never started.
    EXPECT_EQ(g_seen.thread, "");
}


// ---- The game's files for the guest ----

struct SeenVfs {
    std::optional<std::filesystem::path> installed;
    bool disc = false;
    vfs::TargetKind executable = vfs::TargetKind::NotFound;
};
SeenVfs g_vfs;

std::expected<void, std::string> vfs_installer(Machine& machine) {
    g_vfs.installed = machine.vfs.installed;
    g_vfs.disc = machine.vfs.has_disc_fs();
    // Resolves the program path the game is given, through the mounted files, while the installer
    // runs.
    g_vfs.executable = vfs::resolve(machine.vfs, "C:\\QV\\TOMBRIX.EXE").kind;
    return test_installer(machine);
}

TEST_F(RunTest, TheMachineHoldsTheMountedGameFolder) {
    g_vfs = SeenVfs{};
    add_game(game_file({0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}), &vfs_installer);
    auto status = run(options);
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(g_vfs.installed.has_value());
    EXPECT_EQ(*g_vfs.installed, dir / "game");
    EXPECT_FALSE(g_vfs.disc);
    EXPECT_EQ(g_vfs.executable, vfs::TargetKind::HostFile);
    // Mounting creates the QV folder inside the C: drive folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "c" / "QV"));
}

TEST_F(RunTest, MountFailuresEndTheRunBeforeTheGameStarts) {
    // A disc image without ISO 9660 data: the file system's own reason.
    qv::testing::write_file(dir / "blank.iso", std::vector<uint8_t>(40 * 2048, 0));
    options.game = dir / "blank.iso";
    EXPECT_EQ(run(options).error(), "no ISO 9660 primary volume descriptor at sector 16");
    // A C: drive folder that cannot be made.
    qv::testing::write_file(dir / "file", std::string("x"));
    options.game = dir / "game";
    // Its parent is a regular file, so the C:\QV folder cannot be created and the run fails before
    // starting the game.
    options.c_drive = dir / "file" / "c";
    auto result = run(options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(fmt::format("cannot create {}: ", (dir / "file" / "c" / "QV").string())))
        << result.error();
}

}  // namespace
}  // namespace qv::runtime
