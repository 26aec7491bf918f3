// The synthetic game as built: its LE objects cover the link addresses the runtime names, the
// start-up code the runtime replaces holds the bytes its build row expects, and the installed
// folder and the CD image carry the same executable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "guest/builds.hpp"
#include "disc.hpp"
#include "harness.hpp"
#include "iso9660.hpp"
#include "le.hpp"
#include "sound/joystick.hpp"
#include "sound/sos_digi.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

// Reads the built executable and parses it as an LE module. A parse error is recorded as a
// non-fatal failure with its formatted text, and an empty module is returned, so callers fail on
// their own size or null checks instead of using a missing result.
le::LeModule parsed_game() {
    const auto bytes = testing::read_file(exe_path());
    auto m = le::parse(bytes);
    EXPECT_TRUE(m) << (m ? "" : le::fmt_error(m.error()));
    return m ? *m : le::LeModule{};
}

// The object holding a link address, or null.
const le::LeObject* object_at(const le::LeModule& m, uint32_t link) {
    for (const auto& o : m.objects) {
        // An object's span is the larger of its stored bytes and its virtual size. Addresses in
        // zero-filled space past the stored data therefore still count as inside. For example,
        // base 0xF0000 with 0x100 stored bytes and virtual size 0x2000 covers 0xF0000 up to
        // 0xF1FFF. The sum is taken in 64 bits so base plus size cannot wrap.
        const uint64_t size = std::max<uint64_t>(o.data.size(), o.virtual_size);
        if (link >= o.base_address && link < o.base_address + size) return &o;
    }
    // Every caller asserts the result is not null before reading from it.
    return nullptr;
}

TEST(GameImage, CodeAndDataObjectsSitAtTheGamesLinkAddresses) {
    const auto m = parsed_game();
    ASSERT_EQ(m.objects.size(), 2u);
    EXPECT_EQ(m.objects[0].base_address, 0x10000u);
    EXPECT_TRUE(m.objects[0].flags & le::kExecutableObject);
    EXPECT_EQ(m.objects[1].base_address, 0xF0000u);
    EXPECT_FALSE(m.objects[1].flags & le::kExecutableObject);
    // The entry point is the start-up in the code object; the stack lies in the data object.
    EXPECT_EQ(m.entry_object, 1u);
    // The entry offset is counted from the entry object's base, so the link address of _start
    // (0xBF280, also checked through nm below) minus the code object's base 0x10000 gives 0xAF280.
    // Object numbers count from 1 here: entry object 1 is objects[0], the code object, and stack
    // object 2 is objects[1], the data object.
    EXPECT_EQ(m.entry_offset, 0xBF280u - 0x10000u);
    EXPECT_EQ(m.stack_object, 2u);
    EXPECT_FALSE(m.fixups.empty());
}

TEST(GameImage, ObjectsCoverEveryLinkAddressTheRuntimeNames) {
    const auto m = parsed_game();
    struct Case {
        uint32_t link;
        bool code;
    };
    // Each case pairs a link address with whether it must lie in an executable object. Tables are
    // checked at their first and last byte. The 130 five-byte stubs end at 0xEE92C + 649 =
    // 0xEEBB5, and the 130 four-byte pointers end at 0xEEBB8 + 519 = 0xEEDBF.
    const Case cases[] = {
        {runtime::link::kCstartSite, true},
        {runtime::link::kCstartResume, true},
        {runtime::link::kCstartFlatSelector, true},
        {0x3A2E0, true},               // input mapper
        {0x4B6C4, true},               // frame hooks
        {0x504E4, true},               // frame pacing immediate
        {0x50512, true},               // the game's tick variable
        {0x79222, true},               // segment sites
        {0xCF3F7, true},
        {0xDA960, true},               // HMI routines
        {0xDFD8C, true},               // Glide loader
        {0xEE92C, true},               // Glide import stubs (130 x 5 bytes)
        {0xEE92C + 5 * 130 - 1, true},
        {0xEEBB8, true},               // Glide name table (130 pointers)
        {0xEEBB8 + 4 * 130 - 1, true},
        {0x11004A, false},
        {runtime::link::kPspSelector, false},
        {runtime::link::kExtenderFlags, false},
        {runtime::link::kEnvironmentPointer, false},
        {runtime::link::kEnvironmentSelector + 1, false},
        {0x1296BC, false},             // camera pointers
        {0x174000, false},
        {runtime::link::kCommandLineArea, false},
        {runtime::link::kCommandLineArea + 0xFF, false},
    };
    for (const auto& c : cases) {
        const auto* o = object_at(m, c.link);
        // ASSERT stops at the first uncovered address, because the flag check below needs the
        // object. The hex-formatted address names the failing case.
        ASSERT_NE(o, nullptr) << fmt::format("{:#x}", c.link);
        EXPECT_EQ((o->flags & le::kExecutableObject) != 0, c.code) << fmt::format("{:#x}", c.link);
    }
}

TEST(GameImage, StartUpCodeHoldsTheBytesOfTheBuildRow) {
    const auto m = parsed_game();
    const auto* code = object_at(m, kCstartLink);
    ASSERT_NE(code, nullptr);
    const uint32_t off = kCstartLink - code->base_address;
    // The bytes must lie within the stored data, not the zero-filled virtual tail, because memcmp
    // reads data() directly.
    ASSERT_LE(off + sizeof kCstartBytes, code->data.size());
    EXPECT_EQ(0, std::memcmp(code->data.data() + off, kCstartBytes, sizeof kCstartBytes));
}

// objdump as the judge of the code at the fixed sites.
TEST(GameImage, ObjdumpSeesPlainInstructionsAtTheStartUpSite) {
    // A missing tool turns into a failure with the helper's message instead of a skipped test.
    if (const auto missing = testing::missing_tool("objdump")) FAIL() << *missing;
    // Disassembles exactly the span of kCstartBytes from the ELF build, in Intel syntax.
    const auto r = testing::run(fmt::format(
        "objdump -d -M intel --start-address={:#x} --stop-address={:#x} {}", kCstartLink,
        kCstartLink + sizeof kCstartBytes, testing::shell_quote(elf_path().string())));
    ASSERT_EQ(r.status, 0);
    // Five two-byte instructions, none of which changes the flow.
    const std::regex insn(R"(^\s+[0-9a-f]+:\s+((?:[0-9a-f]{2} )+)\s*(\S+))");
    std::vector<std::string> mnemonics;
    size_t pos = 0;
    while (pos < r.output.size()) {
        size_t end = r.output.find('\n', pos);
        // A last line without a newline ends at the output's end. pos then moves past the size and
        // the loop stops.
        if (end == std::string::npos) end = r.output.size();
        std::smatch sm;
        const std::string line = r.output.substr(pos, end - pos);
        if (std::regex_search(line, sm, insn)) mnemonics.push_back(sm[2]);
        pos = end + 1;
    }
    EXPECT_EQ(mnemonics, (std::vector<std::string>{"mov", "mov", "mov", "xor", "xor"})) << r.output;
}

// nm as the judge of where the linker put the fixed routines and variables.
TEST(GameImage, FixedRoutinesAndVariablesSitAtTheirLinkAddresses) {
    if (const auto missing = testing::missing_tool("nm")) FAIL() << *missing;
    const auto r = testing::run("nm " + testing::shell_quote(elf_path().string()));
    ASSERT_EQ(r.status, 0);
    const std::pair<const char*, uint32_t> symbols[] = {
        {"_start", 0xBF280},
        {"cstart_environment", runtime::link::kCstartSite},
        {"cstart_resume", runtime::link::kCstartResume},
        {"cstart_flat_selector", runtime::link::kCstartFlatSelector},
        {"psp_selector", runtime::link::kPspSelector},
        {"extender_flags", runtime::link::kExtenderFlags},
        {"environment_pointer", runtime::link::kEnvironmentPointer},
        {"environment_selector", runtime::link::kEnvironmentSelector},
        {"camera_pointers", 0x1296BC},
        {"command_line_area", runtime::link::kCommandLineArea},
        {"wait_for_timer", runtime::link::kTickWait},
        {"tick_variable", runtime::link::kTickVariable},
        {"sosTIMERInitSystem", runtime::link::kTimerInitSystem},
        {"sosTIMERUnInitSystem", runtime::link::kTimerUnInitSystem},
        {"sosTIMERRegisterEvent", runtime::link::kTimerRegisterEvent},
        {"sosTIMERAlterEventRate", runtime::link::kTimerAlterEventRate},
        {"sosTIMERRemoveEvent", runtime::link::kTimerRemoveEvent},
        {"sosTIMERGetEventRate", runtime::link::kTimerGetEventRate},
        {"sos_driver_register", 0xC1600},
    };
    for (const auto& [name, link] : symbols) {
        // Matches an eight-digit hex address, a text, bss or data type letter in either case, and
        // the exact name followed by a newline. A longer symbol sharing the name as a prefix
        // therefore cannot match. The doubled braces are fmt's escape for a literal brace.
        const std::regex line(fmt::format(R"((^|\n)([0-9a-f]{{8}}) [TtBbDd] {}\n)", name));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, line)) << name;
        EXPECT_EQ(std::stoul(m[2], nullptr, 16), link) << name;
    }
}

TEST(GameImage, TimerEntryPointsHoldTheBytesOfTheBuildRow) {
    const auto m = parsed_game();
    // The synthetic build must be registered before supported_build can find a row for the
    // executable's digest.
    ASSERT_TRUE(register_synthetic_build());
    auto digest = executable_digest();
    ASSERT_TRUE(digest);
    const auto row = runtime::supported_build(*digest);
    ASSERT_TRUE(row);
    // This order must follow timer_entries(), since the two are paired by index below.
    const std::vector<uint8_t>* in_row[] = {&row->sites.timer_init_system,    &row->sites.timer_uninit_system,
                                            &row->sites.timer_register_event, &row->sites.timer_alter_rate,
                                            &row->sites.timer_remove_event,   &row->sites.timer_get_rate};
    const auto& entries = timer_entries();
    ASSERT_EQ(entries.size(), 6u);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto* code = object_at(m, e.link);
        ASSERT_NE(code, nullptr);
        const uint32_t off = e.link - code->base_address;
        ASSERT_LE(off + e.bytes.size(), code->data.size());
        EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), code->data.begin() + off)) << fmt::format("{:#x}", e.link);
        // Together with the check above, this makes the built code, the entry table and the build
        // row agree on every entry's bytes.
        EXPECT_EQ(*in_row[i], e.bytes) << fmt::format("{:#x}", e.link);
    }
}

// The sound library's entry points and the joystick routines begin with the bytes the build
// row expects (the game's own prologues).
TEST(GameImage, SoundAndJoystickRoutinesHoldTheBytesOfTheBuildRow) {
    const auto m = parsed_game();
    // A default-constructed SiteBytes supplies the bytes the build row expects for the sound and
    // joystick sites.
    const runtime::SiteBytes sites;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected;
    // Each sound site's link is paired with the bytes at the same index in sites.sos_digi.
    for (size_t i = 0; i < sos_digi::kSites.size(); ++i) expected.emplace_back(sos_digi::kSites[i].link, sites.sos_digi[i]);
    const uint32_t joystick_links[] = {joystick::kAxisPresentLink, joystick::kButtonsLink, joystick::kAxisLink};
    // The three joystick links are paired by index with sites.joystick, in the order axis present,
    // buttons, axis.
    for (size_t i = 0; i < 3; ++i) expected.emplace_back(joystick_links[i], sites.joystick[i]);
    for (const auto& [link, bytes] : expected) {
        const auto* code = object_at(m, link);
        ASSERT_NE(code, nullptr);
        const uint32_t off = link - code->base_address;
        // As for the start-up site, the expected bytes must fit inside the stored data before
        // std::equal reads it.
        ASSERT_LE(off + bytes.size(), code->data.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), code->data.begin() + off)) << fmt::format("{:#x}", link);
    }
}

// The game writes its tick variable inside its code object, as the game does.
TEST(GameImage, CodeObjectIsWritable) {
    const auto m = parsed_game();
    ASSERT_FALSE(m.objects.empty());
    constexpr uint32_t kWritableObject = 0x2;
    EXPECT_TRUE(m.objects[0].flags & kWritableObject);
    EXPECT_TRUE(m.objects[0].flags & le::kExecutableObject);
}

// objdump as the judge of the wait loop the runtime hooks and the frame pacing rewrites.
TEST(GameImage, ObjdumpSeesTheTimerWaitLoop) {
    if (const auto missing = testing::missing_tool("objdump")) FAIL() << *missing;
    // The span runs 11 bytes from kTickWait, which is the 6 + 3 + 2 bytes of the three
    // instructions expected below.
    const auto r = testing::run(fmt::format("objdump -d -M intel --start-address={:#x} --stop-address={:#x} {}",
                                            runtime::link::kTickWait, runtime::link::kTickWait + 11,
                                            testing::shell_quote(elf_path().string())));
    ASSERT_EQ(r.status, 0);
    const std::pair<const char*, const char*> lines[] = {
        {"504dc", R"(8b 05 12 05 05 00\s+mov\s+eax,DWORD PTR ds:0x50512)"},
        {"504e2", R"(83 f8 01\s+cmp\s+eax,0x1)"},
        {"504e5", R"(72 f5\s+jb\s+504dc)"},
    };
    // Each expected instruction is anchored to its own address at the start of a line. Together
    // they read the tick variable, compare it with 1 and jump back while it is below 1.
    for (const auto& [at, insn] : lines) {
        EXPECT_TRUE(std::regex_search(r.output, std::regex(fmt::format(R"((^|\n)\s+{}:\s+{})", at, insn))))
            << at << "\n" << r.output;
    }
}

TEST(GameImage, FolderAndDiscCarryTheBuiltExecutable) {
    const auto exe = testing::read_file(exe_path());
    EXPECT_EQ(testing::read_file(folder_path() / "TOMBRIX.EXE"), exe);
    // For these three paths only their existence is checked.
    for (const char* f : {"CONFIG/DEFCTRL.CFG", "DATA", "GFX"})
        EXPECT_TRUE(std::filesystem::exists(folder_path() / f)) << f;
    EXPECT_EQ(std::filesystem::file_size(folder_path() / "CONFIG/DEFCTRL.CFG"), 1496u);

    auto disc = disc::open_image(iso_path());
    ASSERT_TRUE(disc);
    auto fs = iso9660::open(*disc);
    ASSERT_TRUE(fs);
    // The result wraps an optional: the outer level reports a lookup error and the inner one
    // whether the path exists. Both are asserted before the entry is read.
    auto entry = iso9660::find_path(*fs, kDiscExecutable);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->has_value());
    auto bytes = iso9660::read_file(*fs, **entry);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, exe);
    // Disc paths are written with a backslash separator.
    auto cfg = iso9660::find_path(*fs, "CONFIG\\DEFCTRL.CFG");
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->has_value());
}

// sha256sum as the judge of the digest the build row carries.
TEST(GameImage, RegisteredRowCarriesTheExecutablesDigest) {
    ASSERT_TRUE(register_synthetic_build());
    // A second registration must still succeed. The count at the end proves it added no second
    // row.
    ASSERT_TRUE(register_synthetic_build());  // a second time adds nothing
    auto digest = executable_digest();
    ASSERT_TRUE(digest);
    if (const auto missing = testing::missing_tool("sha256sum")) FAIL() << *missing;
    const auto r = testing::run("sha256sum " + testing::shell_quote(exe_path().string()));
    ASSERT_EQ(r.status, 0);
    // sha256sum prints the 64 hex digits first and then the file name, so only that prefix is
    // compared with the digest.
    EXPECT_EQ(r.output.substr(0, 64), *digest);
    const auto row = runtime::supported_build(*digest);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->description, kDescription);
    EXPECT_EQ(row->sites.cstart, std::vector<uint8_t>(std::begin(kCstartBytes), std::end(kCstartBytes)));
    const auto rows = runtime::supported_builds();
    // Exactly one registered row may carry this digest.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& b) { return b.sha256 == *digest; }), 1);
}

}  // namespace
}  // namespace qv::game
