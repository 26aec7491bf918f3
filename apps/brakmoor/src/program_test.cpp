// The program run as a player's process runs it (Linux build, headless): exit codes, the log's
// place and its start-up lines, and settings.ini across two starts. Each test runs its own copy
// of the program, so that the log beside it is its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "file_lock.hpp"
#include "testing.hpp"

namespace {

namespace fs = std::filesystem;
using qv::testing::shell_quote;

// The keys the synthetic game expects on its timer ticks 5, 12, 20 and 33 in deterministic runs.
constexpr const char* kGameKeys = "0.05:A+, 0.12:A-, 0.2:UP+, 0.33:SC48-";

std::string read_text(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return {};
    const auto bytes = qv::testing::read_file(p);
    return {bytes.begin(), bytes.end()};
}

// How a run of the program is made.
struct Options {
    bool deterministic = true;
    std::string env;                   // more NAME=value words for env (already quoted)
    std::vector<std::string> c_files;  // empty files put into the game's folder C:\QV first
};

struct Program {
    qv::testing::TempDir root;
    fs::path folder = root / "Brakmoor";
    fs::path data = root / "data";
    Program() {
        fs::create_directories(folder);
        fs::copy_file(QV_BRAKMOOR, folder / "brakmoor");
        fs::permissions(folder / "brakmoor", fs::perms::owner_all, fs::perm_options::add);
    }
    struct Result {
        int code = -1;
        std::string err;
    };
    // Runs the copy from the temporary root (not its own folder), deterministic unless told
    // otherwise, with the arguments (already quoted).
    Result run(const std::string& args, const Options& options = Options()) const {
        // The synthetic game checks the files it leaves on its C: drive from a fresh folder.
        fs::remove_all(data / "C");
        for (const auto& name : options.c_files) qv::testing::write_file(data / "C" / "QV" / name, std::string());
        const fs::path err = root / "stderr.txt";
        std::string command = fmt::format("cd {} && env {} {} ", shell_quote(root.path().string()),
                                          options.deterministic ? "QV_DETERMINISTIC=1" : "", options.env);
        if (!std::string(QV_EMULATOR).empty()) command += std::string(QV_EMULATOR) + " ";
        command += shell_quote((folder / "brakmoor").string()) + " " + args + " 2>" + shell_quote(err.string());
        const auto r = qv::testing::run(command);
        return {r.status, read_text(err)};
    }
    std::string game_args() const {
        return fmt::format("--disc {} --data {} --keys {}", shell_quote(QV_SYNTHETIC_ISO), shell_quote(data.string()),
                           shell_quote(kGameKeys));
    }
    std::string log() const { return read_text(folder / "logs" / "runtime.log"); }
};

// The log's lines without their level names, in order.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < log.size()) {
        auto end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        if (end - pos > 6) out.push_back(log.substr(pos + 6, end - pos - 6));
        pos = end + 1;
    }
    return out;
}

// The index of the first message starting with the text at or after `from`, or -1.
int find_from(const std::vector<std::string>& lines, std::string_view prefix, int from = 0) {
    if (from < 0) return -1;
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].starts_with(prefix)) return i;
    return -1;
}

TEST(Program, ExitCodes) {
    Program p;
    // No game: nothing to run; standard error says what is missing and how to name the game.
    auto r = p.run(fmt::format("--data {}", shell_quote(p.data.string())));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(p.log().find("INFO  no game: nothing to run\n"), std::string::npos) << p.log();
    EXPECT_NE(r.err.find("no game: nothing to run. "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--disc <image or folder>"), std::string::npos) << r.err;
    // A command-line error: standard error, no log.
    fs::remove_all(p.folder / "logs");
    r = p.run("--frobnicate");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "unknown argument --frobnicate (README.md lists the options: \"Options\" under \"The program\")\n");
    EXPECT_FALSE(fs::exists(p.folder / "logs" / "runtime.log"));
    r = p.run("--log LOUD");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "unknown log level LOUD (error, warn, info, debug or trace)\n");
    // The frame-dump folder is made only once the whole command line is accepted.
    r = p.run("--dump-frames " + shell_quote((p.root / "new").string() + ",5") + " --bogus");
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(fs::exists(p.root / "new"));
    r = p.run("--dump-frames " + shell_quote((p.root / "new").string() + ",18446744073709551616"));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(": the number after the comma is too large; the largest is 18446744073709551615"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(p.root / "new"));
    // A --disc path that is not there: standard error names it once.
    const std::string gone = (p.root / "gone.iso").string();
    r = p.run("--disc " + shell_quote(gone) + " --data " + shell_quote(p.data.string()));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("Brakmoor: " + gone + ":\nit does not exist\n")) << r.err;
    EXPECT_EQ(r.err.find(gone, r.err.find(gone) + 1), std::string::npos) << r.err;
    EXPECT_NE(p.log().find("INFO  game " + gone + " cannot be used: it does not exist\n"), std::string::npos)
        << p.log();
    r = p.run("--disc ''");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "--disc: the path is empty; name the game's CD image (.mds, .cue or .iso) or its folder\n");
    for (const char* count : {"-5", "abc"}) {
        const std::string value = (p.root / "shots").string() + "," + count;
        r = p.run("--dump-frames " + shell_quote(value));
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.starts_with("--dump-frames " + value + ": the number after the comma must be")) << r.err;
    }
    // A --pad error: "--pad: " and the script's error on standard error, nothing in the log.
    r = p.run(p.game_args() + " --pad " + shell_quote("zz:nothing"));
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("--pad: ")) << r.err;
    EXPECT_EQ(p.log().find("--pad"), std::string::npos);
    // A --keys error: the log's ERROR line.
    r = p.run(fmt::format("--disc {} --data {} --keys {}", shell_quote(QV_SYNTHETIC_ISO), shell_quote(p.data.string()),
                          shell_quote("1:NOSUCHKEY")));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(p.log().find("ERROR --keys: "), std::string::npos);
    // The game's own status.
    r = p.run(p.game_args());
    EXPECT_EQ(r.code, 42) << r.err;
}

// The frame-dump folder is made when the run starts: a run refused for its game or its scripts
// leaves none behind.
TEST(Program, TheFrameDumpFolderIsMadeWhenTheRunStarts) {
    Program p;
    const fs::path shots = p.root / "shots" / "deep";
    const std::string dump = " --dump-frames " + shell_quote(shots.string() + ",5");
    const struct {
        std::string args;
        int code;
    } refused[] = {
        {fmt::format("--data {}", shell_quote(p.data.string())), 1},  // no game
        {p.game_args() + " --keys " + shell_quote("1:NOSUCHKEY"), 2},
        {p.game_args() + " --pad " + shell_quote("zz:nothing"), 2},
    };
    for (const auto& c : refused) {
        const auto r = p.run(c.args + dump);
        EXPECT_EQ(r.code, c.code) << c.args << r.err;
        EXPECT_FALSE(fs::exists(p.root / "shots")) << c.args;
    }
    const auto r = p.run(p.game_args() + dump);
    EXPECT_EQ(r.code, 42) << r.err;
    EXPECT_TRUE(fs::is_directory(shots));
    // A folder that cannot be made is a command-line error, said in the log and on standard error.
    qv::testing::write_file(p.root / "file", std::string("x"));
    const auto blocked = p.run(p.game_args() + " --dump-frames " + shell_quote((p.root / "file" / "below").string()));
    EXPECT_EQ(blocked.code, 2);
    const std::string said = "--dump-frames: cannot create the folder " + (p.root / "file" / "below").string() + ": ";
    EXPECT_NE(blocked.err.find(said), std::string::npos) << blocked.err;
    EXPECT_NE(p.log().find("ERROR " + said), std::string::npos) << p.log();
}

TEST(Program, LogHoldsTheStartUpLinesInOrder) {
    Program p;
    const auto r = p.run(p.game_args() + " --vis-editor");
    ASSERT_EQ(r.code, 42) << r.err;
    const auto lines = messages(p.log());
    const std::string iso = QV_SYNTHETIC_ISO;
    const std::string description = "English CD image, no music tracks";
    // The game is named once: the probe that found it is a DEBUG line (not at the INFO level).
    EXPECT_EQ(find_from(lines, "game " + iso + ":"), -1) << p.log();
    const int probed = 0;
    const int game = find_from(lines, "game: " + description + " (" + iso + ")", probed);
    const int input = find_from(lines, "input: no controller connected, using the keyboard", game);
    const int cfg = find_from(lines, (p.data / "C" / "QV" / "CONFIG" / "CONTROLS.CFG").string() +
                                         ": player 1 uses the keyboard", input);
    const int crt = find_from(lines, "crt: no shader library (", cfg);  // none beside the copy
    const int vis = find_from(lines, "--vis-editor: this build has no visibility editor (feature vis-editor)", crt);
    const int exe = find_from(lines, "executable START0\\TOMBRIX.EXE = synthetic game (built from tests/game)", vis);
    const int dos = find_from(lines, "conventional memory: real", exe);  // reserved at start, in this process
    const int exited = find_from(lines, "game exited with status 42", dos);
    EXPECT_EQ(game, probed) << p.log();
    EXPECT_GT(input, game);
    EXPECT_GT(cfg, input);
    EXPECT_GT(crt, cfg);
    EXPECT_GT(vis, crt);
    EXPECT_GT(exe, vis);
    EXPECT_GT(dos, exe);
    EXPECT_EQ(exited, static_cast<int>(lines.size()) - 1) << p.log();
}

// At --log debug the probe's line comes first, then start-up's own.
TEST(Program, TheProbesLineIsADebugLine) {
    Program p;
    ASSERT_EQ(p.run(p.game_args() + " --log DEBUG").code, 42);
    const std::string iso = QV_SYNTHETIC_ISO;
    const std::string log = p.log();
    const auto probed = log.find("DEBUG game " + iso + ": English CD image, no music tracks (" + iso + ")\n");
    EXPECT_NE(probed, std::string::npos) << log;
    EXPECT_NE(log.find("INFO  game: English CD image, no music tracks (" + iso + ")\n", probed), std::string::npos)
        << log;
}

// Switches whose values are not taken as written say so, with the value in force; frames asked
// for from this build, which draws nothing, are said once to be not written.
TEST(Program, ValuesNotTakenAsWrittenAreSaid) {
    Program p;
    const fs::path shots = p.root / "shots";
    const auto r = p.run(p.game_args() + " --dump-frames " + shell_quote(shots.string()),
                         {true, "QV_TICKS=256 QV_VISIBILITY=7 QV_CONDITION=abc QV_SHOT=" + shell_quote((p.root / "s").string()),
                          {}});
    ASSERT_EQ(r.code, 42) << r.err;
    const std::string log = p.log();
    for (const std::string line : {
             "WARN  QV_TICKS=256: not a whole number from 0 to 255; the ticks per step set before, 3, stay in force\n",
             "WARN  QV_VISIBILITY=7: above the largest visibility mode, 2; 2 is in force\n",
             "WARN  QV_CONDITION=abc: not a whole number from 0 to 255; the race condition of settings.ini, 0, stays in "
             "force\n",
             "WARN  --dump-frames and QV_SHOT: this build draws nothing (no Direct3D 11 display), so no frames are "
             "written\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
        EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << line << log;  // once
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;                  // WARN: standard error too
    }
}

// Diagnostics that start at a game frame say so when the run ends before they started (the
// synthetic game ends before frame 1700).
TEST(Program, DiagnosticsThatNeverStartedSaySoAtTheEnd) {
    Program p;
    const fs::path world = p.root / "world";
    const auto r = p.run(p.game_args(), {true, "QV_STEP_TRACE=50 QV_DUMP_WORLD=" + shell_quote(world.string()), {}});
    ASSERT_EQ(r.code, 42) << r.err;
    const std::string log = p.log();
    for (const std::string pattern : {
             R"(INFO  world dump: nothing exported: the run ended at game frame \d+, before frame 1700, where )"
             R"(QV_DUMP_WORLD exports \(FOLDER,FRAME sets another frame\)\n)",
             // The synthetic game runs past frame 100, with no segment site after it.
             R"(INFO  step trace: nothing traced: no segment site of the game's ran from frame 100, where )"
             R"(QV_STEP_TRACE starts, to the run's end at game frame \d+\n)",
         }) {
        std::smatch found;
        EXPECT_TRUE(std::regex_search(log, found, std::regex(pattern))) << pattern << "\n" << log;
    }
    EXPECT_FALSE(fs::exists(world));
}

TEST(Program, LogFallsBackToTheDataFolder) {
    Program p;
    qv::testing::write_file(p.folder / "logs", std::string("a file where the log folder would be"));
    const auto r = p.run(fmt::format("--data {}", shell_quote(p.data.string())));
    EXPECT_EQ(r.code, 1);
    const auto log = read_text(p.data / "logs" / "runtime.log");
    const auto lines = messages(log);
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_TRUE(lines[0].starts_with(fmt::format("log: cannot write {} (", (p.folder / "logs").string()))) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(fmt::format("); the log is in {}", (p.data / "logs").string()))) << lines[0];
    EXPECT_EQ(lines.back(), "no game: nothing to run");
}

TEST(Program, NeitherLogFolderNorGameFolderCanBeWritten) {
    // Files where the two log folders and the game's CONFIG folder would be.
    Program p;
    qv::testing::write_file(p.folder / "logs", std::string("a file where the log folder would be"));
    qv::testing::write_file(p.data / "logs", std::string("a file where the log folder would be"));
    Options o;
    o.c_files = {"CONFIG"};
    const auto r = p.run(p.game_args(), o);
    EXPECT_EQ(r.code, 1);
    // No log file anywhere, and standard error says so, not that the log is in the data folder.
    EXPECT_TRUE(fs::is_regular_file(p.data / "logs"));
    EXPECT_TRUE(r.err.starts_with(fmt::format("WARN  log: cannot write {} (", (p.folder / "logs").string()))) << r.err;
    EXPECT_NE(r.err.find(fmt::format(") nor {} (", (p.data / "logs").string())), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("); no log file is written: start with --data and a folder you can write\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("the log is in"), std::string::npos) << r.err;
    // The game folder's error names the folder and what to do.
    EXPECT_NE(r.err.find(fmt::format("ERROR cannot prepare the game folder: cannot create {}: ",
                                     (p.data / "C" / "QV" / "CONFIG").string())),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(fmt::format(" (the data folder {} must be one you can write: choose another with --data)\n",
                                     p.data.string())),
              std::string::npos)
        << r.err;
}

// With no log folder at all, the executed-address trace is said to be not written, and is not
// written anywhere else.
TEST(Program, WithoutALogFolderTheTraceIsNotWritten) {
    Program p;
    qv::testing::write_file(p.folder / "logs", std::string("a file where the log folder would be"));
    qv::testing::write_file(p.data / "logs", std::string("a file where the log folder would be"));
    const auto r = p.run(p.game_args(), {true, "QV_STEP_TRACE=50", {}});
    EXPECT_EQ(r.code, 42) << r.err;
    EXPECT_NE(r.err.find("WARN  executed-address trace: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" addresses, not written: no log folder can be written\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" -> "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(p.root / "logs"));
    EXPECT_TRUE(fs::is_regular_file(p.data / "logs"));
}

TEST(Program, SettingsMissingAKeyAreRewrittenOnceAndUnreadableOnesNever) {
    Program p;
    fs::create_directories(p.data);
    const fs::path ini = p.data / "settings.ini";
    // The first start makes the file; a key taken out of it is put back once.
    ASSERT_EQ(p.run(p.game_args()).code, 42);
    const std::string full = read_text(ini);
    const auto at = full.find("\nsimulation_rate = ");
    ASSERT_NE(at, std::string::npos);
    std::string lacking = full;
    lacking.erase(at + 1, full.find('\n', at + 1) - at);
    qv::testing::write_file(ini, lacking);
    ASSERT_EQ(p.run(p.game_args()).code, 42);
    EXPECT_EQ(read_text(ini), full);
    // A note of the player's own survives the next start: the file is not written again.
    qv::testing::write_file(ini, full + "; mine\n");
    ASSERT_EQ(p.run(p.game_args()).code, 42);
    EXPECT_EQ(read_text(ini), full + "; mine\n");
    // A file that is not UTF-8 is kept as settings.ini.bad, with a WARN line saying so, and a
    // new one remembers the game found (in the data folder: no --disc).
    const std::string bad = "[graphics]\nvsync = \xFF\n";
    qv::testing::write_file(ini, bad);
    fs::copy_file(QV_SYNTHETIC_ISO, p.data / "tombrix.iso");
    const std::string found_args =
        fmt::format("--data {} --keys {}", shell_quote(p.data.string()), shell_quote(kGameKeys));
    ASSERT_EQ(p.run(found_args).code, 42) << p.log();
    EXPECT_EQ(read_text(p.data / "settings.ini.bad"), bad);
    EXPECT_NE(read_text(ini).find("\npath = " + fs::canonical(p.data / "tombrix.iso").string() + "\n"),
              std::string::npos)
        << read_text(ini);
    EXPECT_NE(p.log().find("; it is kept as " + (p.data / "settings.ini.bad").string() + " and the default settings"),
              std::string::npos)
        << p.log();
    // Another such file while settings.ini.bad is taken: it is kept under the next free name,
    // and the earlier one stays as it is.
    const std::string worse = "[graphics]\nvsync = \xFE\n";
    qv::testing::write_file(ini, worse);
    ASSERT_EQ(p.run(found_args).code, 42);
    EXPECT_EQ(read_text(p.data / "settings.ini.bad"), bad);
    EXPECT_EQ(read_text(p.data / "settings.ini.bad.1"), worse);
    EXPECT_NE(read_text(ini).find("\npath = "), std::string::npos) << read_text(ini);
    EXPECT_NE(p.log().find("; it is kept as " + (p.data / "settings.ini.bad.1").string() + " and the default settings"),
              std::string::npos)
        << p.log();
    // When every name is taken, all the files are left exactly as they are, and the WARN lines say
    // so and that the game found is not remembered.
    for (int n = 2; n < 100; ++n) qv::testing::write_file(p.data / fmt::format("settings.ini.bad.{}", n), bad);
    qv::testing::write_file(ini, bad);
    ASSERT_EQ(p.run(found_args).code, 42);
    EXPECT_EQ(read_text(ini), bad);
    EXPECT_EQ(read_text(p.data / "settings.ini.bad"), bad);
    EXPECT_EQ(read_text(p.data / "settings.ini.bad.1"), worse);
    EXPECT_FALSE(fs::exists(p.data / "settings.ini.bad.100"));
    EXPECT_NE(p.log().find("leaving the file unchanged"), std::string::npos) << p.log();
    EXPECT_NE(p.log().find(": it could not be read at start and is left as it is (the game at "), std::string::npos)
        << p.log();
}

// A start that rewrites settings.ini (here for a key deleted) keeps the file as it was in
// settings.ini.old when lines of the player's would be dropped (a note, a section and a key the
// program does not know, a value it refuses), with a WARN line; the next start leaves both files
// alone.
TEST(Program, LinesOfThePlayersInSettingsAreKeptInTheOldFile) {
    Program p;
    const fs::path ini = p.data / "settings.ini";
    const fs::path old = p.data / "settings.ini.old";
    ASSERT_EQ(p.run(p.game_args()).code, 42);
    const std::string full = read_text(ini);
    EXPECT_FALSE(fs::exists(old));
    const auto at = full.find("\nsimulation_rate = ");
    ASSERT_NE(at, std::string::npos);
    std::string mine = full;
    mine.erase(at + 1, full.find('\n', at + 1) - at);
    mine = "; my own notes\n" + mine + "[graphics]\nrender_scale = 250\n[mysection]\nmy_key = 7\n";
    qv::testing::write_file(ini, mine);
    auto r = p.run(p.game_args());
    ASSERT_EQ(r.code, 42) << r.err;
    EXPECT_EQ(read_text(ini), full);
    EXPECT_EQ(read_text(old), mine);
    const std::string line = "WARN  " + ini.string() +
                             ": the new file lacks 4 lines of the old one (comments of yours, or settings that this "
                             "program does not know or could not read); the old file is kept as " +
                             old.string() + "\n";
    EXPECT_NE(p.log().find(line), std::string::npos) << p.log();
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    r = p.run(p.game_args());
    ASSERT_EQ(r.code, 42) << r.err;
    EXPECT_EQ(read_text(ini), full);
    EXPECT_EQ(read_text(old), mine);
    EXPECT_EQ(p.log().find(".old"), std::string::npos) << p.log();
}

// An empty --data or --exe is a command-line error: the working folder is not taken for the data
// folder, so that a settings.ini of another program there stays as it is. --exe naming a folder
// of the disc is refused as a folder.
TEST(Program, EmptyPathsAreRefusedAndAFolderIsNoExecutable) {
    Program p;
    const std::string theirs = "[window]\nx = 10\ny = 20\n; another program's settings\n";
    qv::testing::write_file(p.root / "settings.ini", theirs);
    auto r = p.run(fmt::format("--disc {} --data '' --keys {}", shell_quote(QV_SYNTHETIC_ISO), shell_quote(kGameKeys)));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "--data: the path is empty; name the data folder, or leave --data out for the folder data beside the "
              "program\n");
    r = p.run(p.game_args() + " --exe ''");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "--exe: the path is empty; name the game's executable inside the game (START0\\TOMBRIX.EXE by "
              "default)\n");
    EXPECT_EQ(read_text(p.root / "settings.ini"), theirs);
    EXPECT_FALSE(fs::exists(p.root / "C"));
    EXPECT_FALSE(fs::exists(p.root / "settings.ini.old"));
    r = p.run(p.game_args() + " --exe START0");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("START0 is a folder on the disc, not the game's executable"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sha256"), std::string::npos) << r.err;
}

// --exe naming the disc's START0\TOMBRIX.EXE in lower case with "/": the game is handed its name
// as DOS gives it (C:\QV\TOMBRIX.EXE, in its environment and on its command line), which the
// synthetic game checks, and runs to its end.
TEST(Program, AnExecutableNamedInLowerCaseIsHandedItsDosName) {
    Program p;
    const auto r = p.run(p.game_args() + " --exe start0/tombrix.exe");
    EXPECT_EQ(r.code, 42) << r.err << p.log();
}

// The run-time limit ends the process through the runtime's exit, which stops the controllers'
// motors first: the rumble output log has the exit line.
TEST(Program, TheRunTimeLimitStopsTheControllers) {
    Program p;
    const fs::path out = p.root / "rumble.txt";
    const auto r = p.run(p.game_args() + " --seconds 0.1", {true, "QV_RUMBLE_OUT=" + shell_quote(out.string()), {}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(p.log().find("INFO  run time limit reached\n"), std::string::npos) << p.log();
    EXPECT_NE(read_text(out).find(" exit: no controller vibrated\n"), std::string::npos) << read_text(out);
}

// The controller's mirror code (0x7D, here from the key script, through the key filter as the
// input thread sends it) taps M; the settings overlay opened (F12) right after: the game still
// gets M's release. The synthetic game waits for both (C:\QV\TAPKEYS asks it to).
TEST(Program, ATappedKeyIsReleasedInTheGameWhenTheOverlayOpens) {
    Program p;
    const auto r = p.run(fmt::format("--disc {} --data {} --keys {}", shell_quote(QV_SYNTHETIC_ISO),
                                     shell_quote(p.data.string()), shell_quote("0:SC7D+, 0:F12+")),
                         {false, "", {"TAPKEYS"}});
    EXPECT_EQ(r.code, 42) << r.err << p.log();
}

// ---- two runs on one data folder -------------------------------------------------------------

// The command of a run of the copy, deterministic, as Program::run makes it; its standard error
// is left to the caller.
std::string run_command(const Program& p, const std::string& args, const std::string& env = "") {
    std::string command =
        fmt::format("cd {} && env QV_DETERMINISTIC=1 {} ", shell_quote(p.root.path().string()), env);
    if (!std::string(QV_EMULATOR).empty()) command += std::string(QV_EMULATOR) + " ";
    return command + shell_quote((p.folder / "brakmoor").string()) + " " + args;
}

// A run to its end that leaves the C: drive as it is (another run may be using it).
Program::Result run_beside(const Program& p, const std::string& args, const std::string& env = "") {
    const fs::path err = p.root / "stderr-beside.txt";
    const auto r = qv::testing::run(run_command(p, args, env) + " 2>" + shell_quote(err.string()));
    return {r.status, read_text(err)};
}

std::string data_args(const fs::path& data) {
    return fmt::format("--disc {} --data {} --keys {}", shell_quote(QV_SYNTHETIC_ISO), shell_quote(data.string()),
                       shell_quote(kGameKeys));
}

// Every file under the folders, with its bytes: what a run that writes nothing leaves as it is.
std::map<std::string, std::string> files_under(const std::vector<fs::path>& folders) {
    std::map<std::string, std::string> files;
    for (const auto& folder : folders) {
        if (!fs::exists(folder)) continue;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            files[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : std::string("<folder>");
    }
    return files;
}

std::string refusal_of(const fs::path& data) {
    return "another run of the program is using the data folder " + data.string() +
           ": end that run first, or start this one with --data and another folder\n";
}

// A run of the program in the background that stays running until the test lets it go: its
// standard error is a pipe that the test keeps full, so that the run stops at its first line
// there until the test reads the pipe. No time decides anything.
class HeldRun {
public:
    HeldRun(const Program& p, const std::string& args, const std::string& env) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Filled up to its last byte: a write of one line then waits for the reader.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, '.');
        while (::write(fds[1], chunk.data(), chunk.size()) > 0) filler_ += chunk.size();
        while (::write(fds[1], ".", 1) == 1) ++filler_;
        ::fcntl(fds[1], F_SETFL, 0);
        const std::string command = run_command(p, args, env);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        read_ = fds[0];
    }
    ~HeldRun() {
        // Let go unread (a failed test): the run's next write fails and it ends.
        if (read_ >= 0) ::close(read_);
        wait();
    }
    bool running() {
        if (pid_ <= 0 || ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        ended_ = true;
        status_ = status;
        return false;
    }
    // Lets the run go on: reads its standard error to the end and waits for its exit code.
    Program::Result finish() {
        std::string err;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            err.append(buffer, static_cast<size_t>(n));
        }
        ::close(read_);
        read_ = -1;
        wait();
        const int code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        return {code, err.substr(std::min(filler_, err.size()))};
    }

private:
    void wait() {
        if (pid_ <= 0 || ended_) return;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
    }
    pid_t pid_ = -1;
    int read_ = -1;
    size_t filler_ = 0;
    bool ended_ = false;
    int status_ = 0;
};

// A second start on the data folder of a running program is refused before it writes anything
// (exit code 1, its message on standard error); a run on another data folder beside the same
// program writes its log in its own data folder, and says so; the first run then ends as it would
// have alone, its log whole. The first run stops at its first line on standard error: a setting
// it does not know, said right after it has held the data folder and opened its log, before it
// writes anything else.
TEST(ProgramDataFolder, ASecondRunOnTheDataFolderOfARunningProgramIsRefused) {
    Program p;
    ASSERT_EQ(p.run(p.game_args()).code, 42);
    const fs::path ini = p.data / "settings.ini";
    qv::testing::write_file(ini, read_text(ini) + "[graphics]\nmystery = 1\n");
    fs::remove_all(p.data / "C");
    fs::remove(p.folder / "logs" / "runtime.log");
    HeldRun first(p, p.game_args(), "");
    // The log is made once the data folder is held; then nothing is written until the line.
    ASSERT_TRUE(qv::testing::eventually(
        [&] { return fs::exists(p.folder / "logs" / "runtime.log") || !first.running(); }));
    ASSERT_TRUE(first.running()) << p.log();
    const auto before = files_under({p.data, p.folder / "logs"});

    const auto second = run_beside(p, p.game_args());
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_EQ(second.err, refusal_of(p.data));
    EXPECT_EQ(files_under({p.data, p.folder / "logs"}), before);

    const fs::path other = p.root / "other data";
    const auto beside = run_beside(p, data_args(other));
    EXPECT_EQ(beside.code, 42) << beside.err;
    const std::string moved = "WARN  log: " + (p.folder / "logs" / "runtime.log").string() +
                              " is in use by another run of the program; the log is in " + (other / "logs").string() +
                              "\n";
    const std::string other_log = read_text(other / "logs" / "runtime.log");
    EXPECT_TRUE(other_log.starts_with(moved)) << other_log;
    EXPECT_TRUE(other_log.ends_with("INFO  game exited with status 42\n")) << other_log;
    EXPECT_TRUE(beside.err.starts_with(moved)) << beside.err;
    EXPECT_EQ(files_under({p.data, p.folder / "logs"}), before);

    const auto ended = first.finish();
    EXPECT_EQ(ended.code, 42) << ended.err;
    const std::string unknown = ini.string() + ": unknown setting graphics.mystery";
    EXPECT_TRUE(ended.err.starts_with("WARN  " + unknown + "\n")) << ended.err;
    const std::string log = p.log();
    const auto lines = messages(log);
    ASSERT_GE(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0], unknown) << log;
    EXPECT_TRUE(lines[1].starts_with("game: ")) << log;
    EXPECT_EQ(lines.back(), "game exited with status 42") << log;
    EXPECT_EQ(find_from(lines, "game: ", 2), -1) << log;  // its own start-up, once
    EXPECT_EQ(log.find("in use"), std::string::npos) << log;
}

// The data folder held as a running program holds it (the system's lock of its lock file):
// every start on it is refused before anything is written, also one that would find no game;
// once it is let go, the next start runs. The log beside the program held the same way is left
// to its holder, and this run's log is in the data folder.
TEST(ProgramDataFolder, WhatAnotherRunHoldsIsLeftAsItIs) {
    Program p;
    ASSERT_EQ(p.run(p.game_args()).code, 42);
    {
        auto other = qv::platform::try_lock_file(p.data / "brakmoor.lock");
        ASSERT_TRUE(other.has_value() && other->has_value());
        const auto before = files_under({p.data, p.folder / "logs"});
        for (const std::string& args : {p.game_args(), fmt::format("--data {}", shell_quote(p.data.string()))}) {
            const auto r = run_beside(p, args);
            EXPECT_EQ(r.code, 1) << args << r.err;
            EXPECT_EQ(r.err, refusal_of(p.data)) << args;
            EXPECT_EQ(files_under({p.data, p.folder / "logs"}), before) << args;
        }
    }
    EXPECT_EQ(p.run(p.game_args()).code, 42);

    qv::testing::write_file(p.folder / "logs" / "runtime.log", std::string("INFO  another run's line\n"));
    auto other_log = qv::platform::try_lock_file(p.folder / "logs" / "runtime.log");
    ASSERT_TRUE(other_log.has_value() && other_log->has_value());
    const auto r = p.run(p.game_args());
    EXPECT_EQ(r.code, 42) << r.err;
    EXPECT_EQ(p.log(), "INFO  another run's line\n");
    const auto lines = messages(read_text(p.data / "logs" / "runtime.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "log: " + (p.folder / "logs" / "runtime.log").string() +
                                 " is in use by another run of the program; the log is in " +
                                 (p.data / "logs").string());
    EXPECT_EQ(lines.back(), "game exited with status 42");
}

}  // namespace
