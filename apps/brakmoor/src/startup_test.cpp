#include "startup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "testing.hpp"

namespace qv::startup {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
    auto bytes = testing::read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

TEST(StartupFolders, ProgramFolderComesFromTheProgramsOwnPath) {
    testing::TempDir tmp;
    const fs::path folder = tmp / "Brakmoor \xC3\xA9t\xC3\xA9";  // a name outside any ANSI code page
    EXPECT_EQ(program_folder(settings::path_text(folder / "brakmoor.exe")), folder);
    // Unknown or not absolute: the empty folder, so that "data" and "logs" are relative.
    EXPECT_EQ(program_folder(std::unexpected(std::string("cannot read /proc/self/exe"))), fs::path());
    EXPECT_EQ(program_folder(std::string("brakmoor")), fs::path());
    EXPECT_EQ(program_folder(std::string("")), fs::path());
}

// A lock of these made-up folders: taken (as a hold that holds nothing), or another run's for
// the files named.
LockFile locks_held_by_others(std::set<fs::path> others = {}, std::vector<fs::path>* asked = nullptr) {
    return [others, asked](const fs::path& file) -> std::expected<std::optional<platform::FileLock>, std::string> {
        if (asked) asked->push_back(file);
        if (others.contains(file)) return std::optional<platform::FileLock>();
        return std::optional<platform::FileLock>(platform::FileLock());
    };
}

TEST(StartupFolders, LogGoesBesideTheProgramWhenThatFolderIsWritable) {
    std::vector<fs::path> asked;
    std::vector<fs::path> locked;
    const auto place = choose_log_folder(
        "/prog", "/data",
        [&](const fs::path& p) -> std::optional<std::string> {
            asked.push_back(p);
            return std::nullopt;
        },
        locks_held_by_others({}, &locked));
    EXPECT_EQ(place.folder, fs::path("/prog") / "logs");
    EXPECT_FALSE(place.fallback_reason);
    EXPECT_EQ(asked, std::vector<fs::path>{fs::path("/prog") / "logs"});
    EXPECT_EQ(locked, std::vector<fs::path>{fs::path("/prog") / "logs" / "runtime.log"});
    EXPECT_TRUE(place.hold.has_value());
}

TEST(StartupFolders, LogFallsBackToTheDataFolderAndSaysWhy) {
    const auto place = choose_log_folder(
        "/prog", "/data",
        [](const fs::path& p) {
            return p == fs::path("/prog") / "logs" ? std::optional<std::string>("Permission denied") : std::nullopt;
        },
        locks_held_by_others());
    EXPECT_EQ(place.folder, fs::path("/data") / "logs");
    ASSERT_TRUE(place.fallback_reason);
    EXPECT_EQ(log_fallback_line(place), "log: cannot write " + settings::path_text(fs::path("/prog") / "logs") +
                                            " (Permission denied); the log is in " +
                                            settings::path_text(fs::path("/data") / "logs"));
}

TEST(StartupFolders, NoLogFileWhenNeitherFolderCanBeWritten) {
    std::vector<fs::path> asked;
    const auto place = choose_log_folder(
        "/prog", "/data",
        [&](const fs::path& p) -> std::optional<std::string> {
            asked.push_back(p);
            return p == fs::path("/prog") / "logs" ? "Read-only file system" : "Permission denied";
        },
        locks_held_by_others());
    EXPECT_EQ(asked, (std::vector<fs::path>{fs::path("/prog") / "logs", fs::path("/data") / "logs"}));
    EXPECT_TRUE(place.folder.empty());
    EXPECT_EQ(log_fallback_line(place),
              "log: cannot write " + settings::path_text(fs::path("/prog") / "logs") + " (Read-only file system) nor " +
                  settings::path_text(fs::path("/data") / "logs") +
                  " (Permission denied); no log file is written: start with --data and a folder you can write");
}

TEST(StartupFolders, WritableCheckCreatesTheFolderAndRefusesOneUnderAFile) {
    testing::TempDir tmp;
    EXPECT_EQ(check_writable_folder(tmp / "a" / "logs"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "logs"));
    EXPECT_TRUE(fs::is_empty(tmp / "a" / "logs"));  // the probe file is gone again
    testing::write_file(tmp / "file", std::string("x"));
    const auto refused = check_writable_folder(tmp / "file" / "logs");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->empty());
    // The real choice with a program folder that cannot hold logs, then with a data folder that
    // cannot either.
    auto place = choose_log_folder(tmp / "file", tmp / "data");
    EXPECT_EQ(place.folder, tmp / "data" / "logs");
    EXPECT_TRUE(place.fallback_reason);
    EXPECT_FALSE(place.data_reason);
    place = choose_log_folder(tmp / "file", tmp / "file");
    EXPECT_TRUE(place.folder.empty());
    EXPECT_TRUE(place.fallback_reason);
    EXPECT_TRUE(place.data_reason);
}

// Another run's log beside the program (runs with other data folders beside the same program)
// sends this run's log to its data folder, which the line says; the other run's log is neither
// truncated nor written. When the data folder's log cannot be used either, there is none.
TEST(StartupFolders, ALogInUseByAnotherRunIsLeftToIt) {
    const fs::path beside = fs::path("/prog") / "logs";
    const fs::path in_data = fs::path("/data") / "logs";
    const auto writable = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
    auto place = choose_log_folder("/prog", "/data", writable, locks_held_by_others({beside / "runtime.log"}));
    EXPECT_EQ(place.folder, in_data);
    EXPECT_TRUE(place.hold.has_value());
    ASSERT_TRUE(place.fallback_reason);
    EXPECT_EQ(log_fallback_line(place), "log: " + settings::path_text(beside / "runtime.log") +
                                            " is in use by another run of the program; the log is in " +
                                            settings::path_text(in_data));

    place = choose_log_folder("/prog", "/data", writable,
                              locks_held_by_others({beside / "runtime.log", in_data / "runtime.log"}));
    EXPECT_TRUE(place.folder.empty());
    EXPECT_FALSE(place.hold.has_value());
    EXPECT_EQ(log_fallback_line(place), "log: " + settings::path_text(beside / "runtime.log") +
                                            " is in use by another run of the program, and " +
                                            settings::path_text(in_data / "runtime.log") +
                                            " is in use by another run of the program; no log file is written: start "
                                            "with --data and a folder you can write");

    place = choose_log_folder(
        "/prog", "/data",
        [&](const fs::path& p) -> std::optional<std::string> {
            return p == in_data ? std::optional<std::string>("Permission denied") : std::nullopt;
        },
        locks_held_by_others({beside / "runtime.log"}));
    EXPECT_TRUE(place.folder.empty());
    EXPECT_EQ(log_fallback_line(place), "log: " + settings::path_text(beside / "runtime.log") +
                                            " is in use by another run of the program, and cannot write " +
                                            settings::path_text(in_data) +
                                            " (Permission denied); no log file is written: start with --data and a "
                                            "folder you can write");

    // A log file that cannot be held at all (not for another run) is written as before.
    place = choose_log_folder("/prog", "/data", writable,
                              [](const fs::path& f) -> std::expected<std::optional<platform::FileLock>, std::string> {
                                  return std::unexpected(settings::path_text(f) + ": Is a directory");
                              });
    EXPECT_EQ(place.folder, beside);
    EXPECT_FALSE(place.fallback_reason);
    EXPECT_FALSE(place.hold.has_value());
}

// The same with the system's lock: the log beside the program held (as another run holds it)
// leaves its file as it is; this run holds the data folder's log instead.
TEST(StartupFolders, TheLogBesideTheProgramHeldElsewhereIsNotTouched) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "prog" / "logs");
    testing::write_file(tmp / "prog" / "logs" / "runtime.log", std::string("INFO  another run's line\n"));
    auto other = platform::try_lock_file(tmp / "prog" / "logs" / "runtime.log");
    ASSERT_TRUE(other.has_value() && other->has_value());
    const auto place = choose_log_folder(tmp / "prog", tmp / "data");
    EXPECT_EQ(place.folder, tmp / "data" / "logs");
    ASSERT_TRUE(place.hold.has_value());
    EXPECT_TRUE(place.refused_in_use);
    EXPECT_EQ(file_text(tmp / "prog" / "logs" / "runtime.log"), "INFO  another run's line\n");
    // This run's log is its own while it runs.
    auto third = platform::try_lock_file(tmp / "data" / "logs" / "runtime.log");
    ASSERT_TRUE(third.has_value());
    EXPECT_FALSE(third->has_value());
}

// ---- the data folder ----

// A run holds its data folder (made when missing, as start-up makes it anyway): a second start
// on it is refused with a message that names the folder, and writes nothing there; once the
// first run has ended, the folder can be held again. The lock file stays.
TEST(StartupDataFolder, ASecondRunOnAHeldDataFolderIsRefused) {
    testing::TempDir tmp;
    const fs::path data = tmp / "data";
    auto first = hold_data_folder(data);
    ASSERT_TRUE(first.lock.has_value()) << first.warning.value_or("");
    EXPECT_FALSE(first.refusal);
    EXPECT_FALSE(first.warning);
    EXPECT_TRUE(fs::is_regular_file(data / "brakmoor.lock"));
    const auto second = hold_data_folder(data);
    EXPECT_FALSE(second.lock.has_value());
    EXPECT_FALSE(second.warning);
    ASSERT_TRUE(second.refusal);
    EXPECT_EQ(*second.refusal, "another run of the program is using the data folder " + settings::path_text(data) +
                                   ": end that run first, or start this one with --data and another folder");
    std::set<fs::path> names;
    for (const auto& e : fs::directory_iterator(data)) names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<fs::path>{"brakmoor.lock"});
    first.lock.reset();
    const auto third = hold_data_folder(data);
    EXPECT_TRUE(third.lock.has_value());
    EXPECT_FALSE(third.refusal);
}

// A data folder that cannot be held (here it cannot even be made) does not refuse the run:
// start-up's later steps say what is wrong with it; the warning says that nothing guards it.
TEST(StartupDataFolder, AFolderThatCannotBeHeldIsAWarning) {
    testing::TempDir tmp;
    testing::write_file(tmp / "file", std::string("x"));
    const fs::path data = tmp / "file" / "data";
    const auto hold = hold_data_folder(data);
    EXPECT_FALSE(hold.lock.has_value());
    EXPECT_FALSE(hold.refusal);
    ASSERT_TRUE(hold.warning);
    const std::string lock = settings::path_text(data / "brakmoor.lock");
    EXPECT_TRUE(hold.warning->starts_with("data folder: cannot lock " + lock + ": ")) << *hold.warning;
    EXPECT_TRUE(hold.warning->ends_with(
        "; another run of the program on the same data folder is not refused while this one runs"))
        << *hold.warning;
}

// ---- QV_ switches ----

EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(StartupSwitches, SmallNumberForm) {
    struct Case {
        std::optional<std::string> raw;
        uint8_t expected;
    };
    // Setting 1 in force unless the value is a decimal 0..255 with an optional "+".
    const Case cases[] = {{std::nullopt, 1}, {"2", 2}, {"+1", 1}, {"0", 0}, {"255", 255}, {"300", 1}, {"-1", 1},
                          {"", 1},           {" 2", 1}, {"2x", 1}, {"++2", 1}, {"0002", 1}, {"256", 1}};
    for (const auto& c : cases) EXPECT_EQ(small_number(c.raw, 1), c.expected) << c.raw.value_or("(unset)");
}

// A value held to the receiver's largest or refused says so, with the value in force.
TEST(StartupSwitches, ValuesNotTakenAsWrittenAreSaid) {
    const std::string refused = "not a whole number from 0 to 255; the visibility mode of settings.ini, 1, stays in force";
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"0", std::nullopt},
        {"+2", std::nullopt},
        {"3", "QV_VISIBILITY=3: above the largest visibility mode, 2; 2 is in force"},
        {"255", "QV_VISIBILITY=255: above the largest visibility mode, 2; 2 is in force"},
        {"256", "QV_VISIBILITY=256: " + refused},
        {"abc", "QV_VISIBILITY=abc: " + refused},
        {"-1", "QV_VISIBILITY=-1: " + refused},
        {"", "QV_VISIBILITY=: " + refused},
    };
    for (const auto& [raw, line] : cases)
        EXPECT_EQ(small_number_line("QV_VISIBILITY", raw, 1, 2, "visibility mode"), line) << raw.value_or("(unset)");

    // start-up's switches gather their lines; the values in force are those the lines name.
    settings::Settings s;
    s.gameplay.conditions = settings::Conditions::Night;
    const auto r = runtime_switches(s, env_of({{"QV_VISIBILITY", "9"}, {"QV_CONDITION", "x"}}));
    EXPECT_EQ(r.adjusted, (std::vector<std::string>{
                              "QV_VISIBILITY=9: above the largest visibility mode, 2; 2 is in force",
                              "QV_CONDITION=x: not a whole number from 0 to 255; the race condition of settings.ini, "
                              "2, stays in force",
                          }));
    EXPECT_EQ(r.conditions, 2);
    EXPECT_TRUE(runtime_switches(s, env_of({{"QV_VISIBILITY", "2"}, {"QV_CONDITION", "3"}})).adjusted.empty());
    // The chase camera's switch takes 1, on, 0 and off (spaces around them too).
    s.graphics.camera_collision = true;
    EXPECT_EQ(runtime_switches(s, env_of({{"QV_CAMERA_COLLISION", "yes"}})).adjusted,
              (std::vector<std::string>{"QV_CAMERA_COLLISION=yes: not 1, on, 0 or off; the camera collision of "
                                        "settings.ini, on, stays in force"}));
    for (const char* taken : {"1", "on", "0", "off", " off "})
        EXPECT_TRUE(runtime_switches(s, env_of({{"QV_CAMERA_COLLISION", taken}})).adjusted.empty()) << taken;
}

TEST(StartupSwitches, FlagAndPresenceForms) {
    EXPECT_TRUE(flag(std::string(""), false));
    EXPECT_FALSE(flag(std::string("0"), true));
    EXPECT_TRUE(flag(std::string("00"), false));
    EXPECT_TRUE(flag(std::string("off"), false));
    EXPECT_TRUE(flag(std::nullopt, true));
    EXPECT_FALSE(flag(std::nullopt, false));
    EXPECT_TRUE(presence(std::string("0")));
    EXPECT_TRUE(presence(std::string("")));
    EXPECT_FALSE(presence(std::nullopt));
}

TEST(StartupSwitches, OverridesApplyToTheirSettingsOnly) {
    settings::Settings s;
    s.graphics.visibility_extended = false;
    s.gameplay.conditions = settings::Conditions::Night;
    s.graphics.detail_maximum = false;
    s.graphics.velmar_renderer = false;
    s.gameplay.simulation_rate = 40;
    const RuntimeSwitches plain = runtime_switches(s, env_of({}));
    EXPECT_FALSE(plain.deterministic);
    EXPECT_EQ(plain.visibility, 0);
    EXPECT_EQ(plain.conditions, 2);
    EXPECT_FALSE(plain.highest_detail);
    EXPECT_FALSE(plain.native_renderer);
    EXPECT_EQ(plain.simulation_rate, 40u);
    EXPECT_TRUE(plain.interpolate);

    const RuntimeSwitches over = runtime_switches(s, env_of({{"QV_DETERMINISTIC", "0"},
                                                              {"QV_VISIBILITY", "2"},
                                                              {"QV_CONDITION", "+7"},
                                                              {"QV_DETAIL", ""},
                                                              {"QV_PRECISE", "0"},
                                                              {"QV_DEPTH", "0"},
                                                              {"QV_INTERP", "0"},
                                                              {"QV_NATIVE", "1"}}));
    EXPECT_TRUE(over.deterministic);  // presence: "0" also switches it on
    EXPECT_EQ(over.visibility, 2);
    EXPECT_EQ(over.conditions, 7);  // the receiver stores values above 3 as 3
    EXPECT_TRUE(over.highest_detail);
    EXPECT_FALSE(over.precise_geometry);
    EXPECT_FALSE(over.depth_buffer);
    EXPECT_FALSE(over.interpolate);
    EXPECT_FALSE(over.native_renderer);  // QV_NATIVE is the renderer's own override, not start-up's
}

// ---- settings.ini at start-up ----

// Start-up's settings steps on a file: load it, keep its text, (no game location changes it),
// migrate and rewrite.
RewriteResult start(const fs::path& path) {
    auto loaded = settings::load(path);
    const std::string before = settings::to_text(loaded.settings);
    const bool migrated = settings::migrate_controller_defaults(loaded.settings);
    return rewrite_settings(path, loaded.keep_file, before, loaded.settings, migrated);
}

// The same, expecting no warning; true when the file was written.
bool start_with(const fs::path& path) {
    const auto r = start(path);
    EXPECT_FALSE(r.warning) << r.warning.value_or("");
    EXPECT_FALSE(r.kept) << r.kept.value_or("");
    return r.written;
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The default text without the line of one key. The lines are views of the text, compared piece
// by piece: no string is built for the comparison.
std::string without_line(std::string_view text, std::string_view key) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
        if (!(line.starts_with(key) && line.substr(key.size()).starts_with(" = "))) out += line;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

TEST(StartupSettings, AMissingKeyRewritesTheFileOnce) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    const std::string full = settings::to_text(settings::defaults());
    const std::string lacking = without_line(full, "simulation_rate");
    ASSERT_NE(lacking, full);
    testing::write_file(path, lacking);
    EXPECT_TRUE(start_with(path));
    EXPECT_EQ(file_text(path), full);
    EXPECT_FALSE(start_with(path));  // the second start finds every key
    EXPECT_EQ(file_text(path), full);
}

// A start that rewrites the file (here for a key deleted) keeps the file as it was in
// settings.ini.old when the rewrite drops lines of the player's (a note, a section and a key the
// program does not know, a value it refuses), and says so; the second start leaves both files
// alone.
TEST(StartupSettings, LinesOfThePlayersAreKeptInTheOldFile) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    const std::string full = settings::to_text(settings::defaults());
    const std::string mine = "; my own notes\n" + without_line(full, "simulation_rate") +
                             "[graphics]\nrender_scale = 250\n[mysection]\nmy_key = 7\n";
    testing::write_file(path, mine);
    const auto first = start(path);
    EXPECT_TRUE(first.written);
    EXPECT_FALSE(first.warning) << *first.warning;
    EXPECT_EQ(first.kept, settings::path_text(path) +
                              ": the new file lacks 4 lines of the old one (comments of yours, or settings that this "
                              "program does not know or could not read); the old file is kept as " +
                              settings::path_text(tmp / "settings.ini.old"));
    EXPECT_EQ(file_text(path), full);
    EXPECT_EQ(file_text(tmp / "settings.ini.old"), mine);
    EXPECT_FALSE(start_with(path));
    EXPECT_EQ(file_text(path), full);
    EXPECT_EQ(file_text(tmp / "settings.ini.old"), mine);
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"settings.ini", "settings.ini.old"}));
}

// A rewrite that drops nothing of the player's (a key put back, a value in another spelling, a
// located game) makes no copy.
// Two slips in a row in a data folder made by a first start: a note at the top, the vsync line
// deleted and a section of the player's own at the end, started; then another note and the
// fps_cap line deleted, started. The second copy never goes over the first: every line of the
// player's is in a file beside settings.ini, and each start's WARN line names the file with its
// lines. A third start finds every key and changes nothing.
TEST(StartupSettings, TwoSlipsInARowLoseNoLineOfThePlayers) {
    testing::TempDir tmp;
    const auto path = tmp / "data" / "settings.ini";
    start_with(path);  // the first start makes the file
    ASSERT_TRUE(fs::exists(path));
    const auto kept = [&](std::size_t lines, const fs::path& copy) {
        return settings::path_text(path) + ": the new file lacks " + std::to_string(lines) +
               (lines == 1 ? " line" : " lines") +
               " of the old one (comments of yours, or settings that this program does not know or could not "
               "read); the old file is kept as " + settings::path_text(copy);
    };
    const std::string first = "; my own notes\n" + without_line(file_text(path), "vsync") + "[mysection]\nmy_key = 7\n";
    testing::write_file(path, first);
    auto r = start(path);
    EXPECT_TRUE(r.written);
    EXPECT_FALSE(r.warning) << *r.warning;
    EXPECT_EQ(r.kept, kept(3, tmp / "data" / "settings.ini.old"));

    const std::string second = "; second note\n" + without_line(file_text(path), "fps_cap");
    testing::write_file(path, second);
    r = start(path);
    EXPECT_TRUE(r.written);
    EXPECT_FALSE(r.warning) << *r.warning;
    EXPECT_EQ(r.kept, kept(1, tmp / "data" / "settings.ini.old.1"));

    EXPECT_EQ(file_text(path), settings::to_text(settings::defaults()));
    EXPECT_EQ(file_text(tmp / "data" / "settings.ini.old"), first);
    EXPECT_EQ(file_text(tmp / "data" / "settings.ini.old.1"), second);
    std::string beside;
    for (const auto& name : names_in(tmp / "data"))
        if (name != "settings.ini") beside += file_text(tmp / "data" / name);
    for (const char* line : {"; my own notes\n", "\n[mysection]\nmy_key = 7\n", "; second note\n"})
        EXPECT_NE(beside.find(line), std::string::npos) << line;
    EXPECT_FALSE(start_with(path));
    EXPECT_EQ(names_in(tmp / "data"),
              (std::set<std::string>{"settings.ini", "settings.ini.old", "settings.ini.old.1"}));
}

TEST(StartupSettings, ARewriteThatDropsNothingOfThePlayersMakesNoCopy) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    const std::string full = settings::to_text(settings::defaults());
    std::string spelled = without_line(full, "simulation_rate");
    spelled.replace(spelled.find("width = 1280"), 12, "Width = 1280.5");
    testing::write_file(path, spelled);
    EXPECT_TRUE(start_with(path));
    EXPECT_EQ(file_text(path), full);
    auto loaded = settings::load(path);
    loaded.settings.game.path = "/games/brakmoor.iso";
    const auto r = rewrite_settings(path, false, full, loaded.settings, false);
    EXPECT_TRUE(r.written);
    EXPECT_FALSE(r.kept);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.ini"});
}

#if defined(__linux__)
// A folder in which no file can be made, renamed or removed: its write permissions taken away
// and, where that does not stop this user (root), the file system's immutable flag set
// (chattr +i); both given back at the end.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
        fs::permissions(folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        reason_ = EACCES;
        if (!writable()) return;
        immutable_ = testing::run("chattr +i " + testing::shell_quote(folder_.string()) + " 2>/dev/null").status == 0;
        reason_ = EPERM;
    }
    ~ReadOnlyFolder() {
        if (immutable_) testing::run("chattr -i " + testing::shell_quote(folder_.string()));
        fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add);
    }
    // True when a file can be made in the folder after all (neither way held).
    bool writable() const {
        const fs::path probe = folder_ / ".probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }
    // The system's words for what refuses a write in it.
    std::string error_text() const { return std::generic_category().message(reason_); }

private:
    fs::path folder_;
    bool immutable_ = false;
    int reason_ = 0;
};

// In a folder that cannot be written the rewrite fails at its first step, the copy of the file as
// it is ("cannot save {}: {}", with the writer's words that name the folder and the system's
// reason), and nothing is lost: the file is as it was, and there is no copy.
TEST(StartupSettings, AFolderThatCannotBeWrittenLosesNothing) {
    testing::TempDir tmp;
    const auto path = tmp / "data" / "settings.ini";
    const std::string mine = "; my own notes\n" + without_line(settings::to_text(settings::defaults()), "vsync") +
                             "[mysection]\nmy_key = 7\n";
    testing::write_file(path, mine);
    const ReadOnlyFolder folder(tmp / "data");
    if (folder.writable()) GTEST_SKIP() << "this user can write any folder, and chattr +i did not stop it";
    const auto r = start(path);
    EXPECT_FALSE(r.written);
    EXPECT_FALSE(r.kept);
    EXPECT_EQ(r.warning, "cannot save " + settings::path_text(path) + ": cannot keep a copy of it as " +
                             settings::path_text(tmp / "data" / "settings.ini.old") + " first: its folder " +
                             settings::path_text(tmp / "data") + " cannot be written (" + folder.error_text() +
                             "); the file is replaced through a new file made beside it, so make the folder "
                             "writable or write the file elsewhere");
    EXPECT_EQ(file_text(path), mine);
    EXPECT_EQ(names_in(tmp / "data"), std::set<std::string>{"settings.ini"});
}
#endif

TEST(StartupSettings, CommentsAndBlankLinesAloneDoNotRewrite) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    const std::string text = "; my own notes\n\n" + settings::to_text(settings::defaults()) + "\n; end\n";
    testing::write_file(path, text);
    EXPECT_FALSE(start_with(path));
    EXPECT_EQ(file_text(path), text);
}

// An unreadable file is kept beside as settings.ini.bad; the new file remembers the game found.
TEST(StartupSettings, AnUnreadableFileIsSetAsideAndTheGameFoundIsSaved) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    const std::string bytes = "[graphics]\nvsync = \xFF\xFE off\n";
    testing::write_file(path, bytes);
    auto loaded = settings::load(path);
    ASSERT_FALSE(loaded.keep_file);
    const std::string before = settings::to_text(loaded.settings);
    loaded.settings.game.path = "/games/brakmoor.iso";  // as the first-run window finds it
    const auto r = rewrite_settings(path, loaded.keep_file, before, loaded.settings, false);
    EXPECT_TRUE(r.written);
    EXPECT_FALSE(r.warning);
    EXPECT_EQ(file_text(path), settings::to_text(loaded.settings));
    EXPECT_EQ(file_text(tmp / "settings.ini.bad"), bytes);
}

// One that cannot be set aside (every name taken) is never rewritten, and the warning says what
// is not remembered.
TEST(StartupSettings, AnUnreadableFileThatCannotBeSetAsideIsNeverRewritten) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    const std::string bytes = "[graphics]\nvsync = \xFF\xFE off\n";
    testing::write_file(path, bytes);
    testing::write_file(tmp / "settings.ini.bad", std::string("earlier"));
    for (unsigned n = 1; n < settings::kSetAsideNames; ++n)
        testing::write_file(tmp / fmt::format("settings.ini.bad.{}", n), std::string("earlier"));
    EXPECT_FALSE(start_with(path));  // nothing changed at start: no warning either
    auto loaded = settings::load(path);
    ASSERT_TRUE(loaded.keep_file);
    const std::string before = settings::to_text(loaded.settings);
    loaded.settings.game.path = "/games/brakmoor.iso";
    const auto r = rewrite_settings(path, loaded.keep_file, before, loaded.settings, false);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.warning, "cannot save " + settings::path_text(path) +
                             ": it could not be read at start and is left as it is (the game at "
                             "/games/brakmoor.iso is not remembered for the next start)");
    EXPECT_EQ(file_text(path), bytes);
    EXPECT_EQ(file_text(tmp / "settings.ini.bad"), "earlier");
    EXPECT_EQ(names_in(tmp.path()).size(), 1 + settings::kSetAsideNames);  // nothing else was made
}

TEST(StartupSettings, ALocatedGameRewritesAndAFailedWriteIsAWarning) {
    testing::TempDir tmp;
    const auto path = tmp / "settings.ini";
    auto loaded = settings::load(path);  // creates the default file
    ASSERT_TRUE(fs::exists(path));
    const std::string before = settings::to_text(loaded.settings);
    loaded.settings.game.path = "/games/brakmoor.iso";
    const auto written = rewrite_settings(path, false, before, loaded.settings, false);
    EXPECT_TRUE(written.written);
    EXPECT_NE(file_text(path).find("/games/brakmoor.iso"), std::string::npos);

    // A settings path whose folder is a file cannot be saved: the WARN text, start-up goes on.
    testing::write_file(tmp / "file", std::string("x"));
    const auto failed = rewrite_settings(tmp / "file" / "settings.ini", false, before, loaded.settings, false);
    EXPECT_FALSE(failed.written);
    ASSERT_TRUE(failed.warning);
    EXPECT_TRUE(failed.warning->starts_with("cannot save " + (tmp / "file" / "settings.ini").string() + ": "))
        << *failed.warning;
}

// ---- input mode ----

TEST(StartupInput, ModeTable) {
    struct Case {
        std::optional<uint8_t> cli;
        settings::InputMode setting;
        bool pad_script;
        bool connected;
        bool controller;
        std::optional<std::string> line;
    };
    const std::string yes = "controller connected";
    const std::string no = "no controller connected, using the keyboard";
    const Case cases[] = {
        {std::nullopt, settings::InputMode::Auto, false, false, false, no},
        {std::nullopt, settings::InputMode::Auto, false, true, true, yes},
        {std::nullopt, settings::InputMode::Auto, true, false, true, yes},  // --pad and no controller
        {std::nullopt, settings::InputMode::Keyboard, true, true, false, std::nullopt},
        {std::nullopt, settings::InputMode::Controller, false, false, true, std::nullopt},
        {uint8_t{1}, settings::InputMode::Controller, false, true, false, std::nullopt},
        {uint8_t{0}, settings::InputMode::Keyboard, false, true, true, yes},
    };
    for (const auto& c : cases) {
        const auto choice = input_choice(c.cli, c.setting, c.pad_script, [&] { return c.connected; });
        EXPECT_EQ(choice.controller_mode, c.controller);
        EXPECT_EQ(choice.log_text, c.line);
    }
}

// ---- exit codes ----

TEST(StartupExit, NoGameSaysWhatIsMissingAndHowToNameIt) {
    const auto text = no_game_text(fs::path("data") / "settings.ini");
    EXPECT_TRUE(text.starts_with("no game: nothing to run. ")) << text;
    EXPECT_NE(text.find("--disc <image or folder>"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("set [game] path in " + settings::path_text(fs::path("data") / "settings.ini"))) << text;
}

TEST(StartupExit, TheGamesStatusLow8Bits) {
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 0}, {42, 42}, {255, 255}, {256, 0}, {257, 1}, {0x1234, 0x34}};
    for (const auto& [status, code] : cases) EXPECT_EQ(exit_code(status), code) << status;
}

}  // namespace
}  // namespace qv::startup
