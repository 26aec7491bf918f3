/*
 * Tests prepare_game_folder end to end against a temporary data folder and a game folder whose
 * DEFCTRL.CFG is a byte pattern carrying six key bindings. The written files are decoded by a
 * Python struct script, so field offsets, signedness and floats are checked independently of the
 * code under test. The expected decoded lines are kept in shared tables, and one test rebuilds the
 * game folder as a CD image with xorriso. The last tests call write_binding, driving_keys and
 * write_device_defaults directly, including death tests for images too short to hold a record or
 * block.
 */
#include "game_cfg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "settings.hpp"
#include "testing.hpp"

namespace qv::game_cfg {
namespace {

namespace fs = std::filesystem;

// Python's struct reads the files, as an independent judge of every field.
constexpr const char* kDumpScript = R"PY(
import struct, sys
kind, path = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
print('size', len(data))
if kind == 'controls':
    for i in range(6):
        print('record', i, *struct.unpack_from('<IIIIIiI', data, 28 * i))
    for b in (336, 616, 896, 1176):
        u = struct.unpack_from('<5I2f', data, b)
        print('device', b, *u[:5], '%g' % u[5], '%g' % u[6])
    print('port', *struct.unpack_from('<I', data, 1456))
elif kind == 'setup':
    print('fields', *struct.unpack_from('<IIIIIII', data, 0))
else:
    print('text', repr(data))
)PY";

// Each test gets a fresh TempDir. A missing python3 fails the test rather than skipping it, since
// every check goes through dump.
class GameCfg : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = testing::missing_tool("python3")) FAIL() << *missing;
        testing::write_file(dir / "dump.py", std::string(kDumpScript));
        // The game's defaults: recognisable bytes, records 0-5 as key bindings of 0x48, 0x50,
        // 0x4B, 0x4D, 0x1E, 0x2C.
        defaults = testing::pattern_bytes(kControlsBytes, 11);
        const uint8_t keys[6] = {0x48, 0x50, 0x4B, 0x4D, 0x1E, 0x2C};
        // The key records overwrite the first 168 bytes, so the pattern stays recognisable
        // everywhere else in the image.
        for (size_t i = 0; i < 6; ++i) write_binding(defaults, 0, i, ControlInput::key(keys[i]));
        fs::create_directories(game / "CONFIG");
        testing::write_file(game / "CONFIG" / "DEFCTRL.CFG", defaults);
    }
    // Only text ended by a line feed becomes a line; print always ends its output with one, so
    // nothing is lost.
    std::vector<std::string> dump(const char* kind, const fs::path& file) {
        auto r = testing::run("python3 " + testing::shell_quote((dir / "dump.py").string()) + " " + kind + " " +
                              testing::shell_quote(file.string()));
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t i = 0; i < r.output.size(); ++i)
            if (r.output[i] == '\n') {
                lines.push_back(r.output.substr(start, i - start));
                start = i + 1;
            }
        return lines;
    }
    std::expected<std::array<uint8_t, 6>, std::string> prepare(bool controller) {
        // Every log message is appended to log, so tests clear it between runs to see one run's
        // messages.
        return prepare_game_folder(data, game, controller, [this](const std::string& l) { log.push_back(l); });
    }
    fs::path cfg(const char* name) const { return data / "C" / "QV" / name; }
    fs::path controls() const { return data / "C" / "QV" / "CONFIG" / "CONTROLS.CFG"; }

    testing::TempDir dir;
    fs::path data = dir / "data";
    fs::path game = dir / "game";
    std::vector<uint8_t> defaults;
    std::vector<std::string> log;
};

// Python decodes each record with '<IIIIIiI': in-use, axis flag, key flag, 0, axis, signed
// direction, code. Record 2 is axis 0 in direction -1.
const std::vector<std::string> kControllerRecords = {
    "record 0 1 1 0 0 1 1 0",  "record 1 1 1 0 0 3 1 0", "record 2 1 1 0 0 0 -1 0",
    "record 3 1 1 0 0 0 1 0",  "record 4 1 0 0 0 0 1 1", "record 5 1 0 0 0 0 1 2",
};
// The last numbers are the scan codes in decimal: 72 = 0x48, 80 = 0x50, 75 = 0x4B, 77 = 0x4D, 30 =
// 0x1E and 44 = 0x2C.
const std::vector<std::string> kKeyRecords = {
    "record 0 1 0 1 0 0 1 72", "record 1 1 0 1 0 0 1 80", "record 2 1 0 1 0 0 1 75",
    "record 3 1 0 1 0 0 1 77", "record 4 1 0 1 0 0 1 30", "record 5 1 0 1 0 0 1 44",
};
// 513 is 0x201. The two 1.0f words print as 1 through %g.
const std::vector<std::string> kDevices = {
    "device 336 1 1024 1024 1 513 1 1", "device 616 1 1024 1024 1 513 1 1",
    "device 896 1 1024 1024 1 513 1 1", "device 1176 1 1024 1024 1 513 1 1",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(GameCfg, ControllerModeWritesEveryFileFieldByField) {
    auto keys = prepare(true);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (std::array<uint8_t, 6>{0x48, 0x50, 0x4B, 0x4D, 0x1E, 0x2C}));

    EXPECT_EQ(dump("text", cfg("BRAKMOOR.CFG")), (std::vector<std::string>{"size 18", R"(text b'C:\\QV\nD:\\\nC:\\QV\nn\n')"}));
    auto expected = concat(concat({"size 1496"}, kControllerRecords), kDevices);
    expected.push_back("port 513");
    EXPECT_EQ(dump("controls", controls()), expected);
    // Everything else is the game's defaults.
    const auto written = testing::read_file(controls());
    // These are the untouched ranges: 168 to 336 follow the records, each block's 28 written bytes
    // (336 + 28 = 364) run to the next block, 1204 runs to the port word, and 1460 runs to the
    // end.
    for (auto [from, to] : {std::pair{168, 336}, {364, 616}, {644, 896}, {924, 1176}, {1204, 1456}, {1460, 1496}})
        EXPECT_TRUE(std::equal(written.begin() + from, written.begin() + to, defaults.begin() + from)) << from;
    EXPECT_EQ(dump("setup", cfg("SETUP.CFG")),
              (std::vector<std::string>{"size 160", "fields 0 0 57366 0 544 5 1"}));
    auto zeros = std::vector<uint8_t>(160, 0);
    // 0xE016 and 0x220 as little-endian bytes at 8 and 16.
    zeros[8] = 0x16, zeros[9] = 0xE0, zeros[16] = 0x20, zeros[17] = 0x02, zeros[20] = 5, zeros[24] = 1;
    EXPECT_EQ(testing::read_file(cfg("SETUP.CFG")), zeros);
    const std::string c = (data / "C" / "QV" / "CONFIG" / "CONTROLS.CFG").string();
    EXPECT_EQ(log, (std::vector<std::string>{"created " + cfg("BRAKMOOR.CFG").string(),
                                             c + ": player 1 uses the analog joystick (controller)"}));
    // No temporary file is left beside them.
    for (const auto& e : fs::recursive_directory_iterator(data / "C"))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// The second run in keyboard mode starts from the right-sized controller file. Only the records
// return to the defaults, while the device blocks and port word stay.
TEST_F(GameCfg, KeyboardAfterControllerRestoresTheKeysAndKeepsTheDeviceBlocks) {
    ASSERT_TRUE(prepare(true));
    log.clear();
    ASSERT_TRUE(prepare(false));
    auto expected = concat(concat({"size 1496"}, kKeyRecords), kDevices);
    expected.push_back("port 513");
    EXPECT_EQ(dump("controls", controls()), expected);
    EXPECT_EQ(log, (std::vector<std::string>{controls().string() + ": player 1 uses the keyboard"}));
}

TEST_F(GameCfg, WronglySizedFilesAreReplacedAndTheRightSizeIsKept) {
    struct Case {
        size_t controls_size;
        bool replaced;
    };
    // SETUP.CFG gets 160 bytes only in the 1496 case, so one flag predicts both files: kept in
    // that case, rebuilt in the rest.
    for (Case c : {Case{1495, true}, Case{1497, true}, Case{0, true}, Case{1496, false}}) {
        SCOPED_TRACE(c.controls_size);
        fs::create_directories(controls().parent_path());
        const auto old = testing::pattern_bytes(c.controls_size, 99);
        testing::write_file(controls(), old);
        testing::write_file(cfg("SETUP.CFG"), testing::pattern_bytes(c.controls_size == 1496 ? 160 : 161, 5));
        ASSERT_TRUE(prepare(false));
        const auto now = testing::read_file(controls());
        ASSERT_EQ(now.size(), 1496u);
        // The bindings are always the defaults'; the rest is the old file's only when it had the right size.
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + 168, defaults.begin()));
        const auto& rest = c.replaced ? defaults : old;
        EXPECT_TRUE(std::equal(now.begin() + 168, now.end(), rest.begin() + 168));
        auto setup = dump("setup", cfg("SETUP.CFG"));
        ASSERT_EQ(setup.size(), 2u);
        EXPECT_EQ(setup[0], "size 160");
        const auto s = testing::read_file(cfg("SETUP.CFG"));
        const auto old_setup = testing::pattern_bytes(160, 5);
        // These sampled offsets avoid the four forced words at 8, 16, 20 and 24.
        for (size_t i : {0, 4, 12, 28, 100, 159})
            EXPECT_EQ(s[i], c.controls_size == 1496 ? old_setup[i] : 0) << i;
    }
}

TEST_F(GameCfg, MissingFilesAreMadeAndAnEditedBrakmoorCfgIsKept) {
    // Missing: made (the CONFIG folder too).
    ASSERT_TRUE(prepare(false));
    EXPECT_EQ(testing::read_file(controls()).size(), 1496u);
    // Edited by the player: kept as it is, never logged.
    testing::write_file(cfg("BRAKMOOR.CFG"), std::string("C:\\GAME\n"));
    log.clear();
    ASSERT_TRUE(prepare(false));
    EXPECT_EQ(dump("text", cfg("BRAKMOOR.CFG")), (std::vector<std::string>{"size 8", R"(text b'C:\\GAME\n')"}));
    // Only the CONTROLS.CFG line appears; the kept BRAKMOOR.CFG adds no "created" message.
    EXPECT_EQ(log.size(), 1u);
    // Deleted, or left empty by a cut write: written again.
    for (bool remove : {true, false}) {
        if (remove)
            fs::remove(cfg("BRAKMOOR.CFG"));
        else
            testing::write_file(cfg("BRAKMOOR.CFG"), std::string());
        log.clear();
        ASSERT_TRUE(prepare(false));
        EXPECT_EQ(dump("text", cfg("BRAKMOOR.CFG"))[0], "size 18");
        EXPECT_EQ(log.front(), "created " + cfg("BRAKMOOR.CFG").string());
    }
}

// A button record still has code 3 in its last word, but its key flag is 0, so no key comes from
// it.
TEST_F(GameCfg, JoystickDefaultsGiveNoKey) {
    write_binding(defaults, 0, 0, ControlInput::axis_of(1, 1));
    write_binding(defaults, 0, 4, ControlInput::button(3));
    testing::write_file(game / "CONFIG" / "DEFCTRL.CFG", defaults);
    auto keys = prepare(false);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::array<uint8_t, 6>{0, 0x50, 0x4B, 0x4D, 0, 0x2C}));
}

TEST_F(GameCfg, DefaultsErrors) {
    struct Case {
        const char* name;
        size_t size;  // 0: no file
        std::string error;
    };
    // "large" exceeds the read limit and is reported through the size bounded_read returns.
    // "missing" carries the system's own message after the path.
    for (const Case& c : {Case{"1495", 1495, "DEFCTRL.CFG has an unexpected size (1495 bytes)"},
                          Case{"1497", 1497, "DEFCTRL.CFG has an unexpected size (1497 bytes)"},
                          Case{"large", 5000000, "DEFCTRL.CFG has an unexpected size (5000000 bytes)"},
                          Case{"missing", 0, "CONFIG\\DEFCTRL.CFG: No such file or directory"}}) {
        SCOPED_TRACE(c.name);
        fs::remove(game / "CONFIG" / "DEFCTRL.CFG");
        if (c.size) testing::write_file(game / "CONFIG" / "DEFCTRL.CFG", testing::pattern_bytes(c.size, 3));
        auto r = prepare(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // What came before the failing step is written: BRAKMOOR.CFG, and no CONTROLS.CFG.
        EXPECT_TRUE(fs::exists(cfg("BRAKMOOR.CFG")));
        EXPECT_FALSE(fs::exists(controls()));
    }
}

// What cannot be written in the data folder is named, with what to do.
TEST_F(GameCfg, WriteErrorsNameTheirPlace) {
    struct Case {
        const char* what;
        fs::path blocked;    // a folder made where a file is written, or a file where a folder is made
        bool file;           // blocked is a file
        fs::path named;      // what the error names
        const char* action;  // "create" or "write"
    };
    const fs::path qv = data / "C" / "QV";
    // With C as a file, making QV\CONFIG fails, and the error names the CONFIG path. The folder
    // cases add a child x so the path where a file is written is a non-empty folder.
    for (const Case& c : {Case{"CONFIG is a file", qv / "CONFIG", true, qv / "CONFIG", "create"},
                          Case{"C is a file", data / "C", true, qv / "CONFIG", "create"},
                          Case{"CONTROLS.CFG is a folder", controls() / "x", false, controls(), "write"},
                          Case{"SETUP.CFG is a folder", qv / "SETUP.CFG" / "x", false, qv / "SETUP.CFG", "write"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        if (c.file)
            testing::write_file(c.blocked, std::string("x"));
        else
            fs::create_directories(c.blocked);
        auto r = prepare(false);
        ASSERT_FALSE(r);
        const std::string start = fmt::format("cannot {} {}: ", c.action, settings::path_text(c.named));
        const std::string end = fmt::format(" (the data folder {} must be one you can write: choose another with --data)",
                                            settings::path_text(data));
        EXPECT_TRUE(r.error().starts_with(start)) << r.error();
        EXPECT_TRUE(r.error().ends_with(end)) << r.error();
        // The system's error text must sit between the fixed start and end.
        EXPECT_GT(r.error().size(), start.size() + end.size()) << r.error();  // the system's text between
    }
}

// A copy whose names are in lower case (as locating accepts it) gives its defaults too.
TEST_F(GameCfg, DefaultsWhateverTheLetterCaseOfTheCopy) {
    // Four spellings, tested with both the folder and the file name away from upper case.
    for (const char* folder : {"config", "Config"}) {
        for (const char* file : {"defctrl.cfg", "DefCtrl.Cfg"}) {
            SCOPED_TRACE(std::string(folder) + "/" + file);
            fs::remove_all(game);
            fs::create_directories(game / folder);
            testing::write_file(game / folder / file, defaults);
            auto keys = prepare(false);
            ASSERT_TRUE(keys) << keys.error();
            EXPECT_EQ(*keys, (std::array<uint8_t, 6>{0x48, 0x50, 0x4B, 0x4D, 0x1E, 0x2C}));
        }
    }
}

TEST_F(GameCfg, DefaultsFromACdImage) {
    if (const auto missing = testing::missing_tool("xorriso")) FAIL() << *missing;
    // xorriso maps the given tree to the image root; its output goes to the null device, and only
    // its exit status is checked.
    const auto iso = [&](const char* name, const fs::path& tree) {
        const fs::path out = dir / name;
        auto r = testing::run("xorriso -outdev " + testing::shell_quote(out.string()) + " -map " +
                              testing::shell_quote(tree.string()) + " / -commit >" + testing::null_device() + " 2>&1");
        EXPECT_EQ(r.status, 0);
        return out;
    };
    fs::create_directories(dir / "empty" / "DATA");
    testing::write_file(dir / "empty" / "DATA" / "X.TXT", std::string("x"));
    auto r = prepare_game_folder(data, iso("without.iso", dir / "empty"), false, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CONFIG\\DEFCTRL.CFG not found on the disc");

    // An empty InfoLog is allowed: prepare_game_folder tests info before each call.
    auto keys = prepare_game_folder(data, iso("with.iso", game), true, {});
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ((*keys)[0], 0x48);
    auto expected = concat(concat({"size 1496"}, kControllerRecords), kDevices);
    expected.push_back("port 513");
    EXPECT_EQ(dump("controls", controls()), expected);

    // A path that does not exist is not a directory, so it goes to disc::open_image, whose error
    // text starts with "I/O error: ".
    r = prepare_game_folder(data, dir / "missing.iso", false, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("I/O error: ", 0), 0u) << r.error();
}

TEST(GameCfgWriters, BindingFieldsByKind) {
    std::vector<uint8_t> image(kControlsBytes, 0xEE);
    // Index 2 lands at 56. Bytes 55 and 84 keep 0xEE, so the record writes exactly 28 bytes.
    write_binding(image, 0, 2, ControlInput::axis_of(7, -1));
    const uint8_t want[28] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(want, want + 28, image.begin() + 56));
    EXPECT_EQ(image[55], 0xEE);
    EXPECT_EQ(image[84], 0xEE);
    write_binding(image, 0, 0, ControlInput::key(0x1C));
    EXPECT_EQ(driving_keys(image)[0], 0x1C);
}

// With 1000 bytes, the block at 1176 starts past the end. A record at 990 aborts on its third word
// at 998, and EXPECT_DEATH matches the stderr message.
TEST(GameCfgWritersDeathTest, ShortImageEndsTheProcess) {
    std::vector<uint8_t> image(1000);
    EXPECT_DEATH(write_device_defaults(image), "device block");
    EXPECT_DEATH(write_binding(image, 990, 0, ControlInput::key(1)), "binding record");
}

}  // namespace
}  // namespace qv::game_cfg
