/*
 * Tests the race-condition module: schedule parsing and the taking of due items, the clamped
 * setting and the condition-value parser, the archives a set needs and the check of their entries,
 * the set-up choice, the switch values, and the restoring of saved values. The second part drives
 * live switching through FakeGame. FakeGame is a Game whose call() imitates the game's loading
 * routines over a BufferImage, an extra host block and a texture buffer, and records each call as
 * text. The tests share module state, which the LiveSwitching fixture clears with reset() and
 * set_setting(0). A race starts with new_race, which writes the race's own condition, then calls
 * choose_assets and then update.
 */
#include "conditions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "testimage.hpp"

namespace qv::conditions {
namespace {

// Items are split at ';' or '/' and each is "time,value". A bad item is dropped alone: "abc,2" and
// the bare "300" go, and "400,1" stays. A value above 255 or a time above UINT64_MAX drops the
// item. Surrounding spaces and a leading '+' are accepted, while a negative value, a third field
// or trailing text are rejected.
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

// take_due stops at the first item that is not yet due, even when a later item is. At 60, the 100
// blocks the 50. At 100, both come out in the order written. The 300 waits for the call at 1000.
TEST(Conditions, ScheduleItemsWaitForThoseAhead) {
    auto schedule = parse_schedule("100,2;50,1;300,3");
    EXPECT_TRUE(take_due(schedule, 60).empty());
    EXPECT_EQ(take_due(schedule, 100), (std::vector<ConditionSwitch>{{100, 2}, {50, 1}}));
    EXPECT_EQ(take_due(schedule, 1000), (std::vector<ConditionSwitch>{{300, 3}}));
    EXPECT_TRUE(schedule.empty());
}

// set_setting clamps to 3, so 9 reads back as 3. parse_condition takes 0..255 with an optional
// '+'. It takes no spaces, no sign alone, no minus and no trailing characters.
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

// Builds an image with the data path, track 2 and the given number of cars. Car i uses archive i %
// 2 and set word i.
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

// The paths follow the expectations: "cars112" is archive 0, set 1, track 2. "envp312" is set 1,
// track 2. The map archive carries only the track ("map32"), while its entry carries the set
// (MAP31.BCK).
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

// The disc lists names in mixed case ("auto1.hic", "Auto1.3dx"), and the check still passes, so
// names match without regard to case. The reads map counts the opens of each archive.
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
    // nullopt means every archive and entry was found.
    EXPECT_FALSE(check_set_files(archives, names));
    EXPECT_EQ(reads["C:\\QV\\gfx\\cars102.dat"], 1);  // shared by cars 0 and 2
    // With one entry gone, the message names that entry and its archive. With the archive itself
    // gone, the message names only the path.
    disc["C:\\QV\\gfx\\envp302.dat"] = {"ENV.HIC"};
    EXPECT_EQ(check_set_files(archives, names), "no ENV.MLB in C:\\QV\\gfx\\envp302.dat");
    disc.erase("C:\\QV\\gfx\\cars202.dat");
    EXPECT_EQ(check_set_files(archives, names), "no C:\\QV\\gfx\\cars202.dat");
}

// Index 1 of no_night holds set 1's error, so night assets are unavailable there. The last
// argument decides whether a line is written: with false, the stored error still blocks night, but
// no message comes out.
TEST(Conditions, SetUpChoice) {
    const std::array<std::optional<std::string>, 2> none{};
    const std::array<std::optional<std::string>, 2> no_night{std::nullopt, "no X"};
    EXPECT_FALSE(choose(0, 1, none, true).forced);
    EXPECT_FALSE(choose(0, 1, none, true).line);
    EXPECT_FALSE(choose(2, 1, none, true).line);  // already night
    // Request 3 on own 0 with night unavailable gives forced 2, and the line names fog.
    auto fog = choose(3, 0, no_night, true);
    EXPECT_EQ(fog.forced, 2u);
    EXPECT_EQ(fog.line, "race condition: 0 forced to 2 (fog)");
    auto night = choose(2, 0, no_night, true);
    EXPECT_FALSE(night.forced);
    EXPECT_EQ(night.line, "race condition: no night on this track (no X); the race keeps its own (day)");
    EXPECT_FALSE(choose(2, 0, no_night, false).line);  // stored errors: no message
}

// horizon_colour repeats one 16-bit value in both halves: 0x8204 twice for 0x80,0x40,0x20, and
// 0xFFFF twice for white. backdrop_bytes gives width × height × 2 bytes. Level 0, aspect 3 gives
// 256 × 256. Level 1, aspect 0 gives 128 × 16.
TEST(Conditions, SwitchValues) {
    EXPECT_EQ(horizon_colour(0xFF, 0xFF, 0xFF), 0xFFFFFFFFu);
    EXPECT_EQ(horizon_colour(0x80, 0x40, 0x20), 0x82048204u);
    EXPECT_EQ(backdrop_bytes(0, 3), 256u * 256 * 2);
    EXPECT_EQ(backdrop_bytes(1, 0), 128u * 16 * 2);
    EXPECT_EQ(backdrop_bytes(9, 0), 1u * 1 * 2);  // bit 3: level 8, height at least 1
    // Levels without bit 3 beyond 8 shift the width out; never by 32 or more.
    EXPECT_EQ(backdrop_bytes(16, 3), 0u);
    // Level 32 must also give 0, so the shift never becomes an undefined shift of 32 or more.
    EXPECT_EQ(backdrop_bytes(32, 3), 0u);
    EXPECT_EQ(backdrop_bytes(0xFFFFFFF0u, 3), 0u);
    EXPECT_EQ(condition_words(0), (std::array<uint32_t, 3>{0, 1, 1}));
    EXPECT_EQ(condition_words(1), (std::array<uint32_t, 3>{1, 1, 0}));
    EXPECT_EQ(condition_words(2), (std::array<uint32_t, 3>{1, 0, 0xBDF7BDF7}));
    EXPECT_EQ(condition_name(7), "fog");
    EXPECT_EQ(set_name(1), "night");
}

// Each byte of each region is set to the low byte of its own address, so a byte put back in the
// wrong place shows up in the comparison. A save whose four bytes run two past the image end must
// fail.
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

// ---- live switching on a game whose routines load the other asset set ---------------------

namespace qv::conditions {
namespace {

// Host addresses in this block are served from FakeGame::extra, not from the image.
constexpr uint32_t kExtraHost = 0x50000000;  // host memory outside the image: scratch, models
constexpr uint32_t kExtraBytes = 0x10000;
constexpr uint32_t kScratchHost = kExtraHost;
constexpr uint32_t kModelsHost = kExtraHost + 0x1000;     // the model pointer array
constexpr uint32_t kNumberCells = kExtraHost + 0x2000;    // u32 model numbers the entries point at
constexpr uint32_t kColourHost = kExtraHost + 0x3000;
constexpr uint32_t kCameraHost = kExtraHost + 0x4000;
// Offsets into the texture buffer where the day and night backdrops lie.
constexpr uint32_t kDayBackdrop = 0x1000, kNightBackdrop = 0x9000;

// The synthetic game's loading routines: selecting an archive, loading a set (a car takes a set
// slot; the environment and the backdrop change the values the preparation saves), creating an
// object-type entry whose model the loader puts into the model table.
class FakeGame final : public Game {
public:
    linkmem::BufferImage image_ = testimage::game_image();
    // Host memory from kExtraHost for kExtraBytes. It holds the scratch area, the model table, the
    // number cells, the colour record and the camera record.
    std::vector<uint8_t> extra = std::vector<uint8_t>(kExtraBytes, 0);
    std::vector<uint8_t> tmu = std::vector<uint8_t>(0x20000, 0);
    std::map<std::string, std::vector<std::string>> disc;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::string selected;
    uint64_t frame = 0;
    int rebuilds = 0;
    // -1 matches no load index, so by default every model load succeeds.
    int fail_model_load = -1;  // the index of the model load that fails
    int model_loads = 0;
    // Created entries get 40, 41 and so on. A model loaded for number 41 becomes 0x700029 in the
    // model table.
    uint32_t next_number = 40;

    // Two cars. Car c uses archive c and set word c + 4, so its entries are AUTO5 or AUTO6. Its
    // object-type entry is c + 1. That entry's word at +12 points to a number cell holding 10 + c,
    // and model-table slot 10 + c holds 0xDA0000 + c. For both sets, the disc lists each car
    // archive, the environment archive and a map entry.
    FakeGame() {
        const char path[] = "C:\\QV";
        image_.write(kDataPath, std::span(reinterpret_cast<const uint8_t*>(path), sizeof path));
        const char base[] = "ring";
        image_.write(kTrackBaseName, std::span(reinterpret_cast<const uint8_t*>(base), sizeof base));
        image_.put_u32(kTrackNumber, 2);
        image_.put_u32(kCarCount, 2);
        image_.put_u32(kModelTable, kModelsHost);
        for (uint32_t car = 0; car < 2; ++car) {
            image_.put_u32(kCarArchive + kCarStride * car, car);
            image_.put_u32(kCarSet + kCarStride * car, car + 4);
            image_.put_u32(kCars + kCarRecordBytes * car + kCarObjectType, car + 1);  // entries 1 and 2
            image_.put_u32(kObjectTypes + kObjectTypeBytes * (car + 1) + 12, kNumberCells + 4 * car);
            put_host_u32(kNumberCells + 4 * car, 10 + car);  // model numbers 10, 11
            put_host_u32(kModelsHost + 4 * (10 + car), 0xDA0000 + car);
        }
        image_.put_u32(kSetSlots, 1);  // one set slot in use
        image_.put_u32(kEnvironmentWord, 0xE0);
        image_.put_u32(kBackdropOffset, kDayBackdrop);
        image_.put_u32(kBackdropLod, 1);
        image_.put_u32(kBackdropAspect, 3);  // 128 x 128
        image_.put_u32(kHorizon, 0x80);
        image_.put_u32(kHorizon + 4, 0x40);
        image_.put_u32(kHorizon + 8, 0x20);
        image_.put_u32(kColourRecord, kColourHost);
        image_.put_u32(kCameraRecords[0], kCameraHost);
        put_host_u32(kCameraHost + kCameraRefreshWord, 77);
        // Each of these words starts as its own address. The set load below overwrites them with
        // 0xBAD, so the tests can see whether the preparation put them back.
        for (uint32_t link : {0x14739Cu, 0x128E24u + 50, 0x173FD4u}) image_.put_u32(link, link);
        // The 0xD1 fill makes both the partial scribble and the night texels detectable in the day
        // backdrop.
        std::fill(tmu.begin() + kDayBackdrop, tmu.begin() + kDayBackdrop + 128 * 128 * 2, 0xD1);
        for (uint32_t set = 0; set < 2; ++set) {
            for (uint32_t car = 0; car < 2; ++car) {
                auto& names = disc[fmt::format("C:\\QV\\gfx\\cars{}{}2.dat", car + 1, set)];
                for (const char* ext : {"HIC", "MLB", "3DX"}) names.push_back(fmt::format("AUTO{}.{}", car + 5, ext));
            }
            disc[fmt::format("C:\\QV\\gfx\\envp3{}2.dat", set)] = {"ENV.HIC", "ENV.MLB"};
            disc["C:\\QV\\gfx\\map32.dat"].push_back(fmt::format("MAP3{}.BCK", set));
        }
    }

    linkmem::LinkMemory& image() override { return image_; }
    // The subtraction is unsigned, so a host below kExtraHost wraps to a large value and misses
    // the extra block. The size is compared with the room left, so the sum cannot overflow. Any
    // other address is moved from host to link space by the two test-image bases.
    bool read_host(uint32_t host, std::span<uint8_t> out) override {
        if (host - kExtraHost < kExtraBytes && out.size() <= kExtraBytes - (host - kExtraHost)) {
            std::memcpy(out.data(), &extra[host - kExtraHost], out.size());
            return true;
        }
        return image_.read(host - testimage::kHostBase + testimage::kLinkBase, out);
    }
    bool write_host(uint32_t host, std::span<const uint8_t> bytes) override {
        if (host - kExtraHost < kExtraBytes && bytes.size() <= kExtraBytes - (host - kExtraHost)) {
            std::memcpy(&extra[host - kExtraHost], bytes.data(), bytes.size());
            return true;
        }
        return image_.write(host - testimage::kHostBase + testimage::kLinkBase, bytes);
    }
    std::string text(uint32_t host) {
        std::string out;
        // Reads one byte at a time until a NUL or a failed read. An unreadable string therefore
        // ends early and raises no error.
        for (uint8_t b; read_host(host + static_cast<uint32_t>(out.size()), std::span(&b, 1)) && b;) out.push_back(char(b));
        return out;
    }
    uint32_t call(uint32_t routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t) override {
        switch (routine) {
            case kSelectArchive: selected = text(eax); calls.push_back("select " + selected); return 0;
            case kLoadSet: {
                calls.push_back(fmt::format("load {} {}", text(eax), edx));
                // The set digit is the sixth character from the end of the selected path. In
                // "cars112.dat" that is index 5, the '1'.
                const uint32_t set = static_cast<uint32_t>(selected[selected.size() - 6] - '0');
                image_.put_u32(0x14739C, 0xBAD);
                image_.put_u32(0x128E24 + 50, 0xBAD);
                // The load takes the first free set slot, so the slots in use grow with each load.
                for (uint32_t i = 0; i < kSetSlotCount; ++i)
                    if (!image_.u32(kSetSlots + kSetSlotBytes * i).value_or(0)) {
                        image_.put_u32(kSetSlots + kSetSlotBytes * i, 1);
                        break;
                    }
                if (edx == kKindEnvironment) {
                    image_.put_u32(kEnvironmentWord, 0xE0 + set);
                } else if (edx == kKindBackdrop) {
                    const std::string name = text(eax);
                    // The backdrop name's last character is the set. Set 1 fills the night
                    // backdrop with 0xA1, the value the night switch must copy over the day
                    // backdrop.
                    const uint32_t other = static_cast<uint32_t>(name.back() - '0');
                    image_.put_u32(kBackdropOffset, kNightBackdrop);
                    image_.put_u32(0x173FD4, 0xBAD);
                    std::fill(tmu.begin() + kDayBackdrop, tmu.begin() + kDayBackdrop + 64, 0xEE);  // scribbled
                    std::fill(tmu.begin() + kNightBackdrop, tmu.begin() + kNightBackdrop + 128 * 128 * 2,
                              static_cast<uint8_t>(0xA0 + other));
                }
                return 0;
            }
            case kCreateObjectType: {
                // Entries 0 to 2 are skipped. The first entry from 3 whose cell word is zero gets
                // a new number cell and number, and its index is written through EBX. 999 is
                // written when none is free.
                for (uint32_t i = 3; i < kMaxObjectTypes; ++i) {
                    if (image_.u32(kObjectTypes + kObjectTypeBytes * i + 12).value_or(0)) continue;
                    const uint32_t cell = kNumberCells + 4 * i;
                    image_.put_u32(kObjectTypes + kObjectTypeBytes * i + 12, cell);
                    put_host_u32(cell, next_number);
                    ++next_number;
                    put_host_u32(ebx, i);
                    return 0;
                }
                put_host_u32(ebx, 999);
                return 0;
            }
            case kLoadModel: {
                calls.push_back(fmt::format("model {}", edx));
                // The number comes through the entry's cell, so the model lands in the table slot
                // of that entry's number.
                const uint32_t number = *host_u32(*image_.u32(kObjectTypes + kObjectTypeBytes * edx + 12));
                put_host_u32(kModelsHost + 4 * number, 0x700000 + number);
                // A nonzero return marks a failed load. Only the load whose count equals
                // fail_model_load fails.
                return model_loads++ == fail_model_load;
            }
            case kFogColour: calls.push_back(fmt::format("fog {:#x}", eax)); return 0;
            case kRefreshCamera: calls.push_back(fmt::format("camera {:#x} {}", eax, edx)); return 0;
        }
        // Any routine not listed fails the test.
        ADD_FAILURE() << "unexpected routine " << routine;
        return 0;
    }
    std::optional<std::vector<std::string>> archive_names(const std::string& path) override {
        auto it = disc.find(path);
        if (it == disc.end()) return std::nullopt;
        return it->second;
    }
    uint32_t scratch() override { return kScratchHost; }
    std::span<uint8_t> texture_memory() override { return tmu; }
    uint64_t frame_number() override { return frame; }
    std::optional<std::string> schedule;
    std::optional<std::string> schedule_text() override { return schedule; }
    void request_rebuild() override { ++rebuilds; }
    double now_ms() override { return 0; }
    void log(uint8_t level, const std::string& line) override { lines.push_back(fmt::format("{} {}", level, line)); }

    // A new race at set-up with the game's own condition, then its first frame.
    void new_race(uint32_t own) {
        image_.put_u32(kRaceCondition, own);
        choose_assets(*this, 1);
        update(*this);
    }
    // Copies a 128 × 128 backdrop of 2-byte texels from the given offset.
    std::vector<uint8_t> backdrop_at(uint32_t offset) const {
        return {tmu.begin() + offset, tmu.begin() + offset + 128 * 128 * 2};
    }
};

struct LiveSwitching : ::testing::Test {
    void SetUp() override {
        // The module's state outlives each test, so it is cleared before each one and the setting
        // is zeroed again after.
        reset();
        set_setting(0);
    }
    void TearDown() override { set_setting(0); }
};

TEST_F(LiveSwitching, PreparedThenSwitchedBetweenTheSets) {
    FakeGame game;
    // Taken before the race starts, so the later comparison shows whether the preparation put
    // every region back.
    const auto saved_before = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (auto [link, length] : preparation_regions()) out.push_back(*game.image_.bytes(link, length));
        return out;
    }();
    const auto day_texels = game.backdrop_at(kDayBackdrop);
    game.new_race(0);
    ASSERT_EQ(game.lines.size(), 1u) << game.lines[0];
    EXPECT_EQ(game.lines[0], "2 race condition: the other night assets loaded in 0 ms (live switching ready; 5 of the 32 "
                             "set slots in use)");
    // Every saved value and the day backdrop are as before the loads.
    for (size_t i = 0; i < preparation_regions().size(); ++i)
        EXPECT_EQ(*game.image_.bytes(preparation_regions()[i].first, preparation_regions()[i].second), saved_before[i]);
    EXPECT_EQ(game.backdrop_at(kDayBackdrop), day_texels);
    EXPECT_EQ(game.calls[0], "select C:\\QV\\gfx\\cars112.dat");
    EXPECT_EQ(game.calls[1], "load auto5 1");
    // Swap 1 is car 1's model-table slot 11. Its pair is the day model 0xDA0001 and the prepared
    // model 0x700029, which was loaded for the created number 41.
    auto s = state_copy();
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(s.swaps.size(), 2u);
    EXPECT_EQ(s.swaps[1].entry, kModelsHost + 4 * 11);
    EXPECT_EQ(s.swaps[1].model, (std::array<uint32_t, 2>{0xDA0001, 0x700029}));
    EXPECT_EQ(s.environment, (std::array<uint32_t, 2>{0xE0, 0xE1}));
    EXPECT_EQ(s.horizon, 0x82048204u);
    // The created object-type entries are cleared again.
    EXPECT_FALSE(game.image_.u32(kObjectTypes + kObjectTypeBytes * 3 + 12).value_or(0));

    // Night: the models, the environment word and the backdrop of set 1.
    game.calls.clear();
    // Night writes race condition 1 and sets condition word 2 to zero. It puts the set-1 model and
    // environment word in place and copies the night texels over the day backdrop. It then calls
    // the fog-colour and camera-refresh routines and asks for one rebuild.
    set_setting(2);
    update(game);
    EXPECT_EQ(game.lines.back(), "2 race condition: switched to night live");
    EXPECT_EQ(game.image_.u32(kRaceCondition), 1u);
    EXPECT_EQ(game.image_.u32(kConditionWords[2]), 0u);
    EXPECT_EQ(game.host_u32(kModelsHost + 4 * 10), 0x700028u);
    EXPECT_EQ(game.image_.u32(kEnvironmentWord), 0xE1u);
    EXPECT_EQ(game.backdrop_at(kDayBackdrop), std::vector<uint8_t>(128 * 128 * 2, 0xA1));
    EXPECT_EQ(game.host_u32(kColourHost + 0x10), 0u);
    EXPECT_EQ(game.calls, (std::vector<std::string>{"fog 0x0", "camera 0x50004000 77"}));
    EXPECT_EQ(game.rebuilds, 1);
    // Fog: set 0 again, everything put back; the colour record is left.
    set_setting(3);
    update(game);
    EXPECT_EQ(game.image_.u32(kConditionWords[2]), 0xBDF7BDF7u);
    EXPECT_EQ(game.host_u32(kModelsHost + 4 * 10), 0xDA0000u);
    EXPECT_EQ(game.image_.u32(kEnvironmentWord), 0xE0u);
    EXPECT_EQ(game.backdrop_at(kDayBackdrop), day_texels);
    // "game" brings back the race's own day; nothing more while it holds.
    set_setting(0);
    update(game);
    EXPECT_EQ(game.lines.back(), "2 race condition: switched to day live");
    EXPECT_EQ(game.host_u32(kColourHost + 0x10), 0x82048204u);
    const size_t count = game.lines.size();
    update(game);
    EXPECT_EQ(game.lines.size(), count);
    // Night, fog and day each asked for one rebuild, and the repeated update asked for none.
    EXPECT_EQ(game.rebuilds, 3);
}

TEST_F(LiveSwitching, PreparationFailingHalfWayLeavesTheGameAsItWas) {
    FakeGame game;
    // Model loads count from 0, so index 1 is the second car's.
    game.fail_model_load = 1;  // the second car's model
    const auto image = game.image_.contents();
    const auto tmu = game.tmu;
    auto extra = game.extra;
    game.new_race(0);
    ASSERT_EQ(game.lines.size(), 1u);
    EXPECT_EQ(game.lines[0], "1 race condition: live switching unavailable this race: car 1: model auto6 not loaded");
    // The first car's model loaded, the second failed, and preparation stopped there.
    EXPECT_EQ(game.calls.size(), 6u);  // select, load and model of both cars
    EXPECT_TRUE(game.image_.contents() == image);
    EXPECT_TRUE(game.tmu == tmu);
    // The model table too: the first car's model was loaded before the second failed.
    EXPECT_TRUE(std::equal(extra.begin() + 0x1000, extra.begin() + 0x2000, game.extra.begin() + 0x1000));
    EXPECT_FALSE(state_copy().ready);
    set_setting(2);
    // With preparation failed, a request for night changes nothing and writes no line.
    update(game);  // not ready: no switch
    EXPECT_EQ(game.image_.u32(kRaceCondition), 0u);
    EXPECT_EQ(game.lines.size(), 1u);
}

TEST_F(LiveSwitching, WithoutTheNightArchivesOnlyDayAndFogSwitch) {
    FakeGame game;
    // Without set 1's environment archive, night cannot be prepared.
    game.disc.erase("C:\\QV\\gfx\\envp312.dat");
    set_setting(2);  // night wanted at set-up: refused, the race stays day
    game.image_.put_u32(kRaceCondition, 0);
    choose_assets(game, 1);
    EXPECT_EQ(game.image_.u32(kRaceCondition), 0u);
    update(game);
    // One line comes from set-up refusing night. One comes from preparation reporting that only
    // day and fog switch. One comes from the update refusing the night setting.
    ASSERT_EQ(game.lines.size(), 3u);
    EXPECT_EQ(game.lines[0], "2 race condition: no night on this track (no C:\\QV\\gfx\\envp312.dat); the race keeps its own (day)");
    EXPECT_EQ(game.lines[1], "2 race condition: no night on this track (no C:\\QV\\gfx\\envp312.dat); day and fog switch live");
    EXPECT_EQ(game.lines[2], "2 race condition: no night on this track; the race stays day");
    EXPECT_TRUE(game.calls.empty());
    // The refusal is reported once, not on every update.
    update(game);  // refused once
    EXPECT_EQ(game.lines.size(), 3u);
    set_setting(3);
    update(game);
    EXPECT_EQ(game.lines.back(), "2 race condition: switched to fog live");
    EXPECT_EQ(game.image_.u32(kEnvironmentWord), 0xE0u);  // no exchange within set 0
    // A second set-up with EDX zero forces from the stored errors and keeps live switching.
    set_setting(2);
    // EDX zero means the stored errors decide instead of a new archive check. Live switching stays
    // ready.
    choose_assets(game, 0);
    EXPECT_TRUE(state_copy().ready);
}

TEST_F(LiveSwitching, ScheduleItemsFireInTheOrderWrittenAndSwitch) {
    FakeGame game;
    // "abc,3" is dropped and 9 is clamped to 3. The "/" separates items like ";".
    game.schedule = "100,2;50,1/abc,3;300,9";
    game.new_race(0);  // frame 0: nothing due; the preparation
    game.frame = 99;
    update(game);
    EXPECT_EQ(setting(), 0);
    game.lines.clear();
    game.frame = 100;
    update(game);
    // Both items are due at frame 100 and fire in the order written, so the setting ends at 1.
    EXPECT_EQ(game.lines, (std::vector<std::string>{
                              "2 race condition: setting switched to 2 at frame 100 (QV_CONDITION_SWITCH)",
                              "2 race condition: setting switched to 1 at frame 100 (QV_CONDITION_SWITCH)",
                          }));  // day: the race's own, nothing to switch
    // The schedule text was read on the first call, so this new text is ignored. At frame 300 the
    // written 300,9 item fires.
    game.schedule = "1,2";  // read once, on the first call
    game.frame = 300;
    update(game);
    EXPECT_EQ(game.lines.back(), "2 race condition: switched to fog live");  // 9 is stored as 3
    EXPECT_EQ(setting(), 3);
}

}  // namespace
}  // namespace qv::conditions
