#include "conditions.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testimage.hpp"

namespace qv::conditions {
namespace {

TEST(Conditions, ScheduleParser) {
    struct Case {
        std::string_view text;
        std::vector<ConditionSwitch> items;
    };
    const Case cases[] = {
        {"2000,2;4000,3/6000,0", {{2000, 2}, {4000, 3}, {6000, 0}}},
        {"100,2;50,1", {{100, 2}, {50, 1}}},
        {"abc,2;300;400,1", {{400, 1}}},
        {"  +10 , +3 ", {{10, 3}}},
        {"5,256;6,255", {{6, 255}}},
        {"18446744073709551615,1;18446744073709551616,1", {{UINT64_MAX, 1}}},
        {"1,2,3", {}},
        {"", {}},
        {";;/", {}},
        {"7,-1;8, 1 x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_schedule(c.text), c.items) << c.text;
}

TEST(Conditions, ScheduleItemsWaitForThoseAhead) {
    auto schedule = parse_schedule("100,2;50,1;300,3");
    EXPECT_TRUE(take_due(schedule, 60).empty());
    EXPECT_EQ(take_due(schedule, 100), (std::vector<ConditionSwitch>{{100, 2}, {50, 1}}));
    EXPECT_EQ(take_due(schedule, 1000), (std::vector<ConditionSwitch>{{300, 3}}));
    EXPECT_TRUE(schedule.empty());
}

TEST(Conditions, SettingAndEnvironmentValue) {
    set_setting(2);
    EXPECT_EQ(setting(), 2);
    set_setting(9);
    EXPECT_EQ(setting(), 3);
    set_setting(0);
    EXPECT_EQ(parse_condition("+2"), 2);
    EXPECT_EQ(parse_condition("255"), 255);
    for (std::string_view bad : {"256", " 2", "", "+", "-1", "2x"}) EXPECT_FALSE(parse_condition(bad)) << bad;
}

struct Race {
    linkmem::BufferImage image = testimage::game_image();
    explicit Race(uint32_t cars) {
        const char path[] = "C:\\QV";
        image.write(kDataPath, std::span(reinterpret_cast<const uint8_t*>(path), sizeof path));
        image.put_u32(kTrackNumber, 2);
        image.put_u32(kCarCount, cars);
        for (uint32_t i = 0; i < cars; ++i) {
            image.put_u32(kCarArchive + kCarStride * i, i % 2);  // two cars share an archive
            image.put_u32(kCarSet + kCarStride * i, i);
        }
    }
};

TEST(Conditions, ArchivesOfASet) {
    Race race(7);
    auto archives = required_archives(race.image, 1);
    ASSERT_EQ(archives.size(), 8u);  // six cars, environment, map
    EXPECT_EQ(archives[0].path, "C:\\QV\\gfx\\cars112.dat");
    EXPECT_EQ(archives[0].entries, (std::vector<std::string>{"AUTO1.HIC", "AUTO1.MLB", "AUTO1.3DX"}));
    EXPECT_EQ(archives[5].path, "C:\\QV\\gfx\\cars212.dat");
    EXPECT_EQ(archives[6].path, "C:\\QV\\gfx\\envp312.dat");
    EXPECT_EQ(archives[6].entries, (std::vector<std::string>{"ENV.HIC", "ENV.MLB"}));
    EXPECT_EQ(archives[7].path, "C:\\QV\\gfx\\map32.dat");
    EXPECT_EQ(archives[7].entries, (std::vector<std::string>{"MAP31.BCK"}));
}

TEST(Conditions, SetFilesCheck) {
    Race race(3);
    const auto archives = required_archives(race.image, 0);
    std::map<std::string, std::vector<std::string>> disc = {
        {"C:\\QV\\gfx\\cars102.dat", {"auto1.hic", "AUTO1.MLB", "Auto1.3dx", "AUTO3.HIC", "AUTO3.MLB", "AUTO3.3DX"}},
        {"C:\\QV\\gfx\\cars202.dat", {"AUTO2.HIC", "AUTO2.MLB", "AUTO2.3DX"}},
        {"C:\\QV\\gfx\\envp302.dat", {"ENV.HIC", "ENV.MLB"}},
        {"C:\\QV\\gfx\\map32.dat", {"MAP30.BCK"}},
    };
    std::map<std::string, int> reads;
    EntryNames names = [&](const std::string& path) -> std::optional<std::vector<std::string>> {
        ++reads[path];
        auto it = disc.find(path);
        if (it == disc.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_FALSE(check_set_files(archives, names));
    EXPECT_EQ(reads["C:\\QV\\gfx\\cars102.dat"], 1);  // shared by cars 0 and 2
    disc["C:\\QV\\gfx\\envp302.dat"] = {"ENV.HIC"};
    EXPECT_EQ(check_set_files(archives, names), "no ENV.MLB in C:\\QV\\gfx\\envp302.dat");
    disc.erase("C:\\QV\\gfx\\cars202.dat");
    EXPECT_EQ(check_set_files(archives, names), "no C:\\QV\\gfx\\cars202.dat");
}

TEST(Conditions, SetUpChoice) {
    const std::array<std::optional<std::string>, 2> none{};
    const std::array<std::optional<std::string>, 2> no_night{std::nullopt, "no X"};
    EXPECT_FALSE(choose(0, 1, none, true).forced);
    EXPECT_FALSE(choose(0, 1, none, true).line);
    EXPECT_FALSE(choose(2, 1, none, true).line);  // already night
    auto fog = choose(3, 0, no_night, true);
    EXPECT_EQ(fog.forced, 2u);
    EXPECT_EQ(fog.line, "race condition: 0 forced to 2 (fog)");
    auto night = choose(2, 0, no_night, true);
    EXPECT_FALSE(night.forced);
    EXPECT_EQ(night.line, "race condition: no night on this track (no X); the race keeps its own (day)");
    EXPECT_FALSE(choose(2, 0, no_night, false).line);  // stored errors: no message
}

TEST(Conditions, SwitchValues) {
    EXPECT_EQ(horizon_colour(0xFF, 0xFF, 0xFF), 0xFFFFFFFFu);
    EXPECT_EQ(horizon_colour(0x80, 0x40, 0x20), 0x82048204u);
    EXPECT_EQ(backdrop_bytes(0, 3), 256u * 256 * 2);
    EXPECT_EQ(backdrop_bytes(1, 0), 128u * 16 * 2);
    EXPECT_EQ(backdrop_bytes(9, 0), 1u * 1 * 2);  // bit 3: level 8, height at least 1
    EXPECT_EQ(condition_words(0), (std::array<uint32_t, 3>{0, 1, 1}));
    EXPECT_EQ(condition_words(1), (std::array<uint32_t, 3>{1, 1, 0}));
    EXPECT_EQ(condition_words(2), (std::array<uint32_t, 3>{1, 0, 0xBDF7BDF7}));
    EXPECT_EQ(condition_name(7), "fog");
    EXPECT_EQ(set_name(1), "night");
}

TEST(Conditions, SavedValuesPutBackEverything) {
    auto image = testimage::game_image();
    for (auto [link, length] : preparation_regions())
        for (uint32_t i = 0; i < length; ++i) image.put_u8(link + i, static_cast<uint8_t>(link + i));
    const auto game = image.contents();
    SavedValues saved;
    for (auto [link, length] : preparation_regions()) ASSERT_TRUE(saved.save(image, link, length));
    for (auto [link, length] : preparation_regions())
        for (uint32_t i = 0; i < length; ++i) image.put_u8(link + i, 0xAB);
    saved.restore(image);
    EXPECT_EQ(image.contents(), game);
    EXPECT_FALSE(saved.save(image, testimage::kLinkBase + testimage::kSize - 2, 4));
}

}  // namespace
}  // namespace qv::conditions
