/*
 * Tests cli::parse and its helpers through run, which parses with a fixed default data folder.
 * Table-driven cases cover the defaults, the value options, the word options and the exact error
 * messages, including that the first error ends the reading. Further cases cover the --seconds
 * range, the run-time limit at the 2^63-nanosecond edge, UTF-8 paths and UTF-16 conversion. The
 * dump-frames tests use testing::TempDir to show that parsing never creates a folder and that only
 * make_dump_folder does, including its error when a file is in the way.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
// No argument in these tests uses this path, so finding it shows that --data was absent.
const fs::path kDefaultData = "/opt/game/data";

// Takes the vector by value so that a braced list of strings can be passed directly.
std::expected<CliArgs, std::string> run(std::vector<std::string> args) { return parse(args, kDefaultData); }

// With no arguments every optional stays empty, exe is kDefaultExe and the log level is 2, info.
TEST(Cli, Defaults) {
    auto r = run({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->seconds);
    EXPECT_EQ(r->data, kDefaultData);
    EXPECT_FALSE(r->disc);
    EXPECT_FALSE(r->dump_frames);
    EXPECT_EQ(r->exe, "START0\\TOMBRIX.EXE");
    EXPECT_FALSE(r->keys);
    EXPECT_FALSE(r->pad);
    EXPECT_FALSE(r->fullscreen);
    EXPECT_FALSE(r->vis_editor);
    EXPECT_FALSE(r->filter);
    EXPECT_FALSE(r->input);
    EXPECT_EQ(r->log_level, 2);
    EXPECT_FALSE(r->aspect);
}

TEST(Cli, Values) {
    // Options repeat on purpose: --data appears twice, and --keys takes "--fullscreen" as its
    // value instead of the flag.
    auto r = run({"--exe", "GAME\\X.EXE", "--pad", "0 a", "--keys", "--fullscreen", "--disc", "D:\\brak.cue",
                  "--data", "one", "--data", "two", "--fullscreen", "--vis-editor", "--seconds", "2.5"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exe, "GAME\\X.EXE");
    EXPECT_EQ(r->pad, "0 a");
    EXPECT_EQ(r->keys, "--fullscreen");  // the value, whatever it looks like
    EXPECT_EQ(r->disc, fs::path("D:\\brak.cue"));
    EXPECT_EQ(r->data, fs::path("two"));  // the later one holds
    // True from the later --fullscreen; the first one was taken as the value of --keys.
    EXPECT_TRUE(r->fullscreen);
    EXPECT_TRUE(r->vis_editor);
    EXPECT_EQ(r->seconds, 2.5);
}

TEST(Cli, Words) {
    struct Case {
        std::vector<std::string> args;
        // -1 marks an option left unset; log has no such case because it defaults to 2.
        int log, filter, input, aspect;  // -1: absent
    } cases[] = {
        {{"--log", "error"}, 0, -1, -1, -1},
        {{"--log", "warn"}, 1, -1, -1, -1},
        {{"--log", "info"}, 2, -1, -1, -1},
        {{"--log", "debug"}, 3, -1, -1, -1},
        {{"--log", "trace"}, 4, -1, -1, -1},
        {{"--log", "trace", "--log", "warn"}, 1, -1, -1, -1},
        {{"--log", "INFO"}, 2, -1, -1, -1},  // level names in any case, as aspects
        {{"--log", "Debug"}, 3, -1, -1, -1},
        {{"--log", "wArN"}, 1, -1, -1, -1},
        {{"--filter", "nearest"}, 2, 0, -1, -1},
        {{"--filter", "bilinear"}, 2, 1, -1, -1},
        {{"--filter", "game"}, 2, 2, -1, -1},
        {{"--input", "auto"}, 2, -1, 0, -1},
        {{"--input", "keyboard"}, 2, -1, 1, -1},
        {{"--input", "controller"}, 2, -1, 2, -1},
        {{"--aspect", "auto"}, 2, -1, -1, 0},
        {{"--aspect", "WIDE"}, 2, -1, -1, 0},
        {{"--aspect", " widescreen "}, 2, -1, -1, 0},
        {{"--aspect", "16:9"}, 2, -1, -1, 1},
        {{"--aspect", "21:9"}, 2, -1, -1, 2},
        {{"--aspect", "32:9"}, 2, -1, -1, 3},
        {{"--aspect", "4:3"}, 2, -1, -1, 4},
    };
    // The failure text names each case by c.args[1], its first value.
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_TRUE(r) << c.args[1] << ": " << r.error();
        EXPECT_EQ(r->log_level, c.log) << c.args[1];
        // An empty optional maps to -1 so it compares with the table.
        EXPECT_EQ(r->filter ? int(*r->filter) : -1, c.filter) << c.args[1];
        EXPECT_EQ(r->input ? int(*r->input) : -1, c.input) << c.args[1];
        EXPECT_EQ(r->aspect ? int(*r->aspect) : -1, c.aspect) << c.args[1];
    }
}

// Where an unknown argument's message says the options are listed.
#define WHERE " (README.md lists the options: \"Options\" under \"The program\")"

// Every message is compared whole, so a change in wording has to change these tables too.
TEST(Cli, Errors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--exe"}, "--exe needs a value"},
        {{"--data", "x", "--dump-frames"}, "--dump-frames needs a value"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--exe=GAME.EXE"}, "unknown argument --exe=GAME.EXE" WHERE},
        {{"game.iso"}, "unknown argument game.iso" WHERE},
        {{"--FULLSCREEN"}, "unknown argument --FULLSCREEN" WHERE},
        {{"--full"}, "unknown argument --full" WHERE},
        {{"-h"}, "unknown argument -h" WHERE},
        {{""}, "unknown argument " WHERE},
        {{"--log", "warning"}, "unknown log level warning (error, warn, info, debug or trace)"},
        {{"--log", "INFOS"}, "unknown log level INFOS (error, warn, info, debug or trace)"},
        {{"--log", ""}, "unknown log level  (error, warn, info, debug or trace)"},
        {{"--input", "Keyboard"}, "unknown input mode Keyboard (auto, keyboard or controller)"},
        {{"--input", "pad"}, "unknown input mode pad (auto, keyboard or controller)"},
        {{"--filter", "linear"}, "unknown filter linear (nearest, bilinear or game)"},
        {{"--aspect", "16:10"}, "unknown aspect 16:10 (auto, 16:9, 21:9, 32:9 or 4:3)"},
        {{"--aspect", ""}, "unknown aspect  (auto, 16:9, 21:9, 32:9 or 4:3)"},
        {{"--seconds", "abc"}, "--seconds needs a number"},
        {{"--seconds", ""}, "--seconds needs a number"},
        {{"--seconds", "2.5s"}, "--seconds needs a number"},
        {{"--seconds", " 2"}, "--seconds needs a number"},
        {{"--seconds", "+-2"}, "--seconds needs a number"},
        {{"--seconds", "0x10"}, "--seconds needs a number"},
        {{"--seconds", "-1"}, "--seconds needs a finite number of seconds from 0 up to 2^64"},
        {{"--seconds", "inf"}, "--seconds needs a finite number of seconds from 0 up to 2^64"},
        {{"--seconds", "NaN"}, "--seconds needs a finite number of seconds from 0 up to 2^64"},
        {{"--seconds", "1e400"}, "--seconds needs a finite number of seconds from 0 up to 2^64"},
        {{"--seconds", "18446744073709551616"}, "--seconds needs a finite number of seconds from 0 up to 2^64"},
        // the first error ends the reading
        {{"--log", "loud", "--bogus"}, "unknown log level loud (error, warn, info, debug or trace)"},
        {{"--bogus", "--log", "loud"}, "unknown argument --bogus" WHERE},
        {{"--exe", "x", "\xff"}, "argument 3 is not valid Unicode text"},
        {{"\xc0\xaf"}, "argument 1 is not valid Unicode text"},      // overlong "/"
        {{"\xed\xa0\x80"}, "argument 1 is not valid Unicode text"},  // a surrogate
    };
    // ASSERT_FALSE stops at a case that unexpectedly parses, before error() is read.
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

// 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it is the top of the
// accepted range; "-0", ".5" and "7." show that those from_chars forms are accepted.
TEST(Cli, Seconds) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {{"2.5", 2.5}, {"+5", 5}, {"0", 0}, {"-0", 0}, {"1e3", 1000}, {".5", 0.5}, {"7.", 7},
                 {"18446744073709549568", 18446744073709549568.0}};
    for (const auto& c : cases) {
        auto r = run({"--seconds", c.text});
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r->seconds, c.want) << c.text;
    }
}

// Edges of the 2^63-nanosecond bound: 9223372036.854775 seconds gives 9223372036854774784 ns,
// which is 2^63 - 1024 and the largest double below 2^63, while 9223372036.854777 already gives no
// limit.
TEST(Cli, RunLimit) {
    using std::chrono::nanoseconds;
    struct Case {
        std::optional<double> seconds;
        std::optional<nanoseconds> want;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {0.0, nanoseconds{0}},
        {2.5, nanoseconds{2'500'000'000}},
        {1e-9 * 0.5, nanoseconds{0}},  // truncated
        {9.2e9, nanoseconds{9'200'000'000'000'000'000}},
        // The largest number of seconds whose nanoseconds fit, and the next ones: no limit.
        {9223372036.854775, nanoseconds{9'223'372'036'854'774'784}},
        {9223372036.854777, std::nullopt},
        {9.3e9, std::nullopt},
        {18446744073709549568.0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(run_limit(c.seconds), c.want) << (c.seconds ? *c.seconds : -1.0);
    // From the command line.
    auto r = run({"--seconds", "1e10"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(run_limit(r->seconds), std::nullopt);
}

TEST(Cli, Utf8Values) {
    // The value mixes two-byte and four-byte UTF-8 sequences, and the path has to keep them as
    // UTF-8.
    auto r = run({"--data", "C:\\Spiele\\Brakm\xc3\xb6\x6fr \xf0\x9f\x8f\x8e"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->data.u8string(), u8"C:\\Spiele\\Brakmöor 🏎");
}

// A count of 0 in the table means the value must be refused, since 0 itself is never an accepted
// count.
TEST(DumpFrames, CountAfterTheComma) {
    struct Case {
        const char* value;
        const char* folder;
        std::uint64_t count;  // 0: refused
    } cases[] = {
        {"shots", "shots", 60},
        {"shots,200", "shots", 200},
        {"shots,+5", "shots", 5},
        {"shots,1", "shots", 1},
        {"shots,", "shots", 60},  // no number: the default
        {"shots,18446744073709551615", "shots", 18446744073709551615ull},
        {"a b,7", "a b", 7},
        {"shots,x", "shots", 0},
        {"shots,abc", "shots", 0},
        {"shots,0", "shots", 0},
        {"shots,+0", "shots", 0},
        {"shots,+", "shots", 0},
        {"shots,-5", "shots", 0},
        {"shots, 5", "shots", 0},
        {"shots,5 ", "shots", 0},
        {"shots,5,6", "shots", 0},
        {"a,b,7", "a", 0},
        {"shots,0x10", "shots", 0},
        {"shots,+-5", "shots", 0},
    };
    for (const auto& c : cases) {
        auto d = parse_dump_frames(c.value);
        if (c.count == 0) {
            ASSERT_FALSE(d) << c.value;
            const std::string_view value = c.value;
            // The expected message quotes the text after the first comma, which for "a,b,7" is
            // "b,7".
            EXPECT_EQ(d.error(), fmt::format("--dump-frames {}: the number after the comma must be a whole number "
                                             "from 1 up (1 writes every frame, 60 every 60th), not {}",
                                             value, value.substr(value.find(',') + 1)))
                << c.value;
            continue;
        }
        ASSERT_TRUE(d) << c.value << ": " << d.error();
        EXPECT_EQ(d->folder, fs::path(c.folder)) << c.value;
        EXPECT_EQ(d->count, c.count) << c.value;
    }
    // Too large: the message says the largest count allowed.
    for (const char* value : {"shots,18446744073709551616", "shots,99999999999999999999999", "shots,+18446744073709551616"}) {
        auto d = parse_dump_frames(value);
        ASSERT_FALSE(d) << value;
        EXPECT_EQ(d.error(), fmt::format("--dump-frames {}: the number after the comma is too large; the largest is "
                                         "18446744073709551615 (1 writes every frame, 60 every 60th)",
                                         value));
    }
    // No folder before the comma.
    for (const char* value : {"", ",3", ","}) {
        // An empty value and values that start with a comma all lack a folder.
        auto d = parse_dump_frames(value);
        ASSERT_FALSE(d) << value;
        EXPECT_EQ(d.error(), "--dump-frames needs a folder before the comma (as shots or shots,60)") << value;
    }
}

TEST(DumpFrames, ACountThatIsNotANumberFromOneUpIsACommandLineError) {
    // TempDir gives a real folder, so the test can check afterwards that nothing was created in
    // it.
    testing::TempDir tmp;
    for (const char* count : {"-5", "abc", "0"}) {
        const std::string value = (tmp / "shots").string() + "," + count;
        auto r = run({"--dump-frames", value});
        ASSERT_FALSE(r) << count;
        // Only the start of the message is checked, because the value carries the temporary path.
        EXPECT_TRUE(r.error().starts_with("--dump-frames " + value + ": the number after the comma")) << r.error();
    }
    EXPECT_FALSE(fs::exists(tmp / "shots"));  // nothing made for a refused value
}

// Reading the command line makes no folder, accepted or refused: the folder is made when the
// run starts (make_dump_folder), and the last --dump-frames is the one kept.
TEST(DumpFrames, ReadingTheCommandLineMakesNoFolder) {
    testing::TempDir tmp;
    const std::string folder = (tmp / "new").string();
    // Each line either fails after --dump-frames or succeeds, like the --keys line whose script is
    // only stored; in neither case may a folder appear.
    const std::vector<std::vector<std::string>> lines = {
        {"--dump-frames", folder + ",5", "--bogus"},
        {"--dump-frames", folder, "--log", "loud"},
        {"--dump-frames", folder, "--dump-frames", folder + ",0"},
        {"--dump-frames", folder, "--exe", "x", "\xff"},
        {"--dump-frames", folder, "--keys", "1:NOSUCHKEY"},
        {"--dump-frames", (tmp / "first").string(), "--dump-frames", folder + ",5"},
    };
    for (const auto& args : lines) {
        const auto r = run(args);
        // For a line that parses, the folder kept is tmp/new, even where an earlier --dump-frames
        // named tmp/first.
        if (r) {
            ASSERT_TRUE(r->dump_frames);
            EXPECT_EQ(r->dump_frames->folder, tmp / "new") << args.back();
        }
        // The temporary folder staying empty shows that neither tmp/new nor tmp/first was made.
        EXPECT_TRUE(fs::is_empty(tmp.path())) << args.back();
    }
}

// Parsing keeps the folder and the count; only make_dump_folder creates the folder with its
// missing parents a and b, and a second call on the existing folder still succeeds.
TEST(DumpFrames, MakesTheFolderWithItsParents) {
    testing::TempDir tmp;
    const fs::path deep = tmp / "a" / "b" / "shots";
    auto r = run({"--dump-frames", deep.string() + ",200"});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->dump_frames);
    EXPECT_EQ(r->dump_frames->folder, deep);
    EXPECT_EQ(r->dump_frames->count, 200u);
    ASSERT_TRUE(make_dump_folder(*r->dump_frames));
    EXPECT_TRUE(fs::is_directory(deep));
    // An existing folder is fine.
    EXPECT_TRUE(make_dump_folder(*r->dump_frames));
}

// A regular file at the path, or in the parent part of the path, must both give the
// not_a_directory text in the message.
TEST(DumpFrames, FolderThatCannotBeMade) {
    testing::TempDir tmp;
    testing::write_file(tmp / "file", std::string("x"));
    for (const fs::path& p : {tmp / "file", tmp / "file" / "below"}) {
        const auto made = make_dump_folder(DumpFrames{p, 30});
        ASSERT_FALSE(made) << p;
        EXPECT_EQ(made.error(), fmt::format("--dump-frames: cannot create the folder {}: {}; name a folder you can write",
                                            p.string(),
                                            std::error_code(std::make_error_code(std::errc::not_a_directory)).message()))
            << p;
    }
}

// An empty path is never taken for the working folder: --disc, --data and --exe each refuse it,
// also when it replaces an earlier value.
TEST(Cli, AnEmptyPathIsAnError) {
    // Each message is checked both alone and after a valid earlier value, so an empty later value
    // is never passed over in favour of the earlier one.
    const std::string disc = "--disc: the path is empty; name the game's CD image (.mds, .cue or .iso) or its folder";
    const std::string data =
        "--data: the path is empty; name the data folder, or leave --data out for the folder data beside the program";
    const std::string exe =
        "--exe: the path is empty; name the game's executable inside the game (START0\\TOMBRIX.EXE by default)";
    const struct {
        std::vector<std::string> args;
        // Refers to the local strings above, which outlive the table.
        const std::string& message;
    } cases[] = {
        {{"--disc", ""}, disc},
        {{"--disc", "game.iso", "--disc", ""}, disc},
        {{"--data", ""}, data},
        {{"--data", "mine", "--data", ""}, data},
        {{"--exe", ""}, exe},
        {{"--exe", "START0\\TOMBRIX.EXE", "--exe", ""}, exe},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

// A character outside the Basic Multilingual Plane and an empty argument must both convert, and ö
// shows the two-byte case.
TEST(Utf8Args, Conversion) {
    std::vector<std::u16string> ok = {u"--data", u"C:\\Brakmöor", u"\U0001F3CE", u""};
    auto r = utf8_args(ok);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[1], "C:\\Brakm\xc3\xb6or");
    EXPECT_EQ((*r)[2], "\xf0\x9f\x8f\x8e");
    EXPECT_EQ((*r)[3], "");

    // A high surrogate followed by 'x' instead of a low surrogate; the message counts arguments
    // from 1, so it names argument 2.
    std::vector<std::u16string> lone = {u"--data", std::u16string(1, char16_t(0xD800)) + u"x"};
    auto bad = utf8_args(lone);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "argument 2 is not valid Unicode text");
    // A low surrogate standing alone is refused as well.
    std::vector<std::u16string> low = {std::u16string(1, char16_t(0xDC00))};
    EXPECT_EQ(utf8_args(low).error(), "argument 1 is not valid Unicode text");
}

}  // namespace
}  // namespace qv::cli
