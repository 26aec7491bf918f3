// The synthetic game's DOS area run end to end, from its installed folder and from its CD
// image: the game reads its data files from its own copy, keeps its saved game and changed
// configuration in the C: drive folder of the data folder, and never writes its own copy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <span>
#include <string>

#include "harness.hpp"
#include "process.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

namespace fs = std::filesystem;

// Every entry below a folder: file contents, or "<dir>" for folders.
std::map<std::string, std::string> tree(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string name = fs::relative(e.path(), top).generic_string();
        if (e.is_regular_file()) {
            auto bytes = qv::testing::read_file(e.path());
            out[name] = std::string(bytes.begin(), bytes.end());
        } else {
            out[name] = "<dir>";
        }
    }
    return out;
}

std::string saved_game() {
    std::string bytes(600, '\0');
    for (uint32_t i = 0; i < 600; ++i) bytes[i] = static_cast<char>(static_cast<uint8_t>(i * 13 + 5));
    return bytes;
}

class DosRun : public ::testing::TestWithParam<Source> {};

TEST_P(DosRun, TheGameKeepsWhatItWritesInTheCDriveFolder) {
    const auto folder_before = tree(folder_path());
    const auto iso_before = qv::testing::read_file(iso_path());

    qv::testing::TempDir data;
    GameRunConfig config;
    config.source = GetParam();
    const auto run = run_in_process(config, data.path());
    ASSERT_TRUE(run.status) << run.error << "\n" << run.log;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
    EXPECT_NE(run.log.find("INFO  [guest stdout] dos area: files checked\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("INFO  [dos con] dos area: listing checked\n"), std::string::npos) << run.log;

    // Exactly what the game wrote, byte for byte; the renamed and deleted files are gone.
    const std::map<std::string, std::string> want = {
        {"QV", "<dir>"},
        {"QV/CONFIG", "<dir>"},
        {"QV/CONFIG/GAME.CFG", "volume=9\r\ndetail=2"},
        {"QV/SAVE", "<dir>"},
        {"QV/SAVE/GAME1.SAV", saved_game()},
    };
    EXPECT_EQ(tree(data.path() / "C"), want);

    // The game's copy is untouched.
    EXPECT_EQ(tree(folder_path()), folder_before);
    EXPECT_EQ(qv::testing::read_file(iso_path()), iso_before);
}

INSTANTIATE_TEST_SUITE_P(Sources, DosRun, ::testing::Values(Source::Folder, Source::Disc),
                         [](const auto& info) { return info.param == Source::Folder ? "Folder" : "Disc"; });

uint32_t load_hash(std::span<const uint8_t> bytes) {
    uint32_t h = 0;
    for (uint8_t b : bytes) h = b ^ (h << 5 | h >> 27);
    return h;
}

// QV_IOLOG: one line per read with the path, the position (disc files only), the count asked,
// the bytes read and their hash.
TEST(DosRunLoadLog, DiscReadsAreLoggedWithTheirPositions) {
    qv::testing::TempDir dir;
    const fs::path io = dir.path() / "io.txt";
    ASSERT_TRUE(platform::set_environment_variable("QV_IOLOG", io.string()).has_value());
    GameRunConfig config;
    config.source = Source::Disc;
    const auto run = run_in_process(config);
    ASSERT_TRUE(run.status) << run.error;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
    const auto tracks = qv::testing::read_file(folder_path() / "DATA" / "TRACKS.DAT");
    ASSERT_EQ(tracks.size(), 3000u);
    const std::span<const uint8_t> t(tracks);
    const std::string want = fmt::format(
        "C:\\QV\\DATA\\TRACKS.DAT 0 1000 1000 {:08x}\n"
        "C:\\QV\\DATA\\TRACKS.DAT 1000 1000 1000 {:08x}\n"
        "C:\\QV\\DATA\\TRACKS.DAT 2000 1000 1000 {:08x}\n"
        "C:\\QV\\DATA\\TRACKS.DAT 3000 100 0 00000000\n"
        "C:\\QV\\DATA\\TRACKS.DAT 2040 10 10 {:08x}\n",
        load_hash(t.subspan(0, 1000)), load_hash(t.subspan(1000, 1000)), load_hash(t.subspan(2000, 1000)),
        load_hash(t.subspan(2040, 10)));
    const auto bytes = qv::testing::read_file(io);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(text.starts_with(want)) << text;
    // The saved game, a host file, has no tracked position.
    EXPECT_NE(text.find("C:\\QV\\SAVE\\GAME1.SAV 18446744073709551615 4096 600 "), std::string::npos) << text;
}

struct FaultCase {
    const char* request;
    const char* fatal_start;
    const char* fatal_end;
};

// A bad buffer or string ends the run with the fatal report (exit code 3), never a crash of
// the host.
TEST(DosRunFault, BadGuestPointersEndTheRunWithTheFatalReport) {
    const FaultCase cases[] = {
        {"read", "FATAL: DOS buffer at unmapped conventional memory 0x5000", ""},
        {"path", "FATAL: DOS string at 0x1234 runs out of the game's memory", ""},
        {"write", "FATAL: DOS buffer 0x", "+0x40000000 is outside the game's memory"},
    };
    qv::testing::TempDir dir;
    const auto rumble = dir / "rumble.txt";
    for (const auto& c : cases) {
        GameRunConfig config;
        config.extra_environment = {std::string("DOSFAULT=") + c.request};
        // The exit stops the controllers' motors first: the rumble output log's exit line.
        config.host_environment = {"QV_RUMBLE_OUT=" + rumble.string()};
        std::filesystem::remove(rumble);
        const auto run = run_in_child(config);
        EXPECT_EQ(run.exit_code, 3) << c.request << "\n" << run.output << run.log;
        const auto fatal = lines_starting(run.log, "FATAL: ");
        ASSERT_EQ(fatal.size(), 1u) << c.request << "\n" << run.log;
        EXPECT_TRUE(fatal[0].starts_with(c.fatal_start)) << fatal[0];
        EXPECT_TRUE(fatal[0].ends_with(c.fatal_end)) << fatal[0];
        EXPECT_EQ(run.log.find("UNHANDLED"), std::string::npos) << run.log;
        ASSERT_TRUE(std::filesystem::exists(rumble)) << c.request;
        const auto out = qv::testing::read_file(rumble);
        const std::string text(out.begin(), out.end());
        EXPECT_NE(text.find(" exit: no controller vibrated\n"), std::string::npos) << c.request << ": " << text;
    }
}

}  // namespace
}  // namespace qv::game
