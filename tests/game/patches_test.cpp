// The game patches on the synthetic game, deterministic and in this process: the patched code and
// data, the far plane at 300 % and its frustum, unlock all content (held from a menu's buffer
// swap on) across a save, a won championship and a second profile's load, and the autopilot
// (checks 242-249); then the race conditions: the race set-up hook forces the high detail level
// and checks both asset sets' archives (data/GFX); the first frame prepares live switching
// through the game's loading routines; the game asks for night and then for its own day through
// a clear colour that the backend below turns into the conditions setting, and checks each
// switch in its memory; a second race whose preparation fails at the second car's model finds
// its memory as it was (the game's checks 250-254). Last, a game whose widescreen constants
// differ keeps its view.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

#include "backend/recording_backend.hpp"
#include "backend/render_backend.hpp"
#include "autopilot.hpp"
#include "conditions.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "harness.hpp"
#include "le.hpp"
#include "memory.hpp"
#include "sha256.hpp"
#include "testing.hpp"
#include "unlock.hpp"

namespace qv::game {
namespace {

// The clear colours with which the game asks for an option (patches.c): the conditions setting,
// the autopilot and unlock all content. With the conditions setting the game's colour record
// pointer (link 0x81EA4) is set, when the test gives records: for night a read-only one, which
// the switch must not write, else a writable one.
class RequestBackend final : public glide::NullBackend {
public:
    void clear(const glide::DrawCall&, uint32_t color, uint32_t, uint32_t) override {
        const auto value = static_cast<uint8_t>(color & 0xFF);
        switch (color & 0xFFFF0000u) {
            case 0x5E770000:
                conditions::set_setting(value);
                if (auto* machine = runtime::machine_or_null(); machine && read_only_record) {
                    const uint32_t record = value == 2 ? read_only_record : writable_record;
                    mem::store<uint32_t>(mem::link_to_host(machine->image.link_map, conditions::kColourRecord), record);
                }
                break;
            case 0x5E780000: autopilot::set_enabled(value != 0); break;
            case 0x5E790000: unlock::set_enabled(value != 0); break;
            case 0x5E7A0000:
                if (auto* machine = runtime::machine_or_null()) {
                    rebuilds.push_back(machine->race_scene_rebuild);
                    machine->race_scene_rebuild = false;
                }
                break;
        }
    }
    std::vector<bool> rebuilds;  // the native race scene's rebuild flag at each query
    uint32_t read_only_record = 0, writable_record = 0;
};

size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

class GamePatches : public ::testing::TestWithParam<Source> {};

TEST_P(GamePatches, PatchedCodeUnlockAutopilotAndLiveSwitching) {
    conditions::reset();
    conditions::set_setting(0);
    GameRunConfig config;
    config.source = GetParam();
    config.extra_environment = {"PATCHES=1"};
    auto backend = std::make_shared<RequestBackend>();
    config.backend = backend;
    config.draw_distance_percent = 300;
    // The colour records: one read-only page, one writable page (zero at +0x10).
    const auto block = [](platform::Protection protection) {
        platform::MemoryRequest request;
        request.size = 0x1000;
        request.protection = protection;
        return platform::allocate(request);
    };
    const auto read_only = block(platform::Protection::read_only), writable = block(platform::Protection::read_write);
    ASSERT_TRUE(read_only && writable);
    backend->read_only_record = *read_only;
    backend->writable_record = *writable;
    const auto run = run_in_process(config);
    conditions::set_setting(0);
    ASSERT_EQ(run.status, kStatusOk) << run.error << run.log;
    // Night wrote nothing through the read-only record; day wrote the horizon colour (0x80,
    // 0x40, 0x20 as 5-6-5, twice) through the writable one.
    EXPECT_EQ(mem::load<uint32_t>(*read_only + 0x10), 0u);
    EXPECT_EQ(mem::load<uint32_t>(*writable + 0x10), 0x82048204u);
    (void)platform::release(*read_only);
    (void)platform::release(*writable);
    const auto& log = run.log;
    // Every patch found the game's code as expected.
    for (const char* area : {"widescreen:", "draw distance:", "detail levels:", "unlock:", "game detail level:"})
        EXPECT_EQ(log.find(std::string("WARN  ") + area), std::string::npos) << area << "\n" << log;
    EXPECT_EQ(count(log, "INFO  detail levels: highest available for every object\n"), 1u) << log;
    // set_view is traced once per caller (the frame loop's and this area's).
    std::set<std::string> callers;
    size_t traced = 0;
    for (size_t at = log.find("DEBUG set_view("); at != std::string::npos; at = log.find("DEBUG set_view(", at + 1)) {
        const size_t from = log.find(" called from ", at);
        callers.insert(log.substr(from, log.find(';', from) - from));
        ++traced;
    }
    EXPECT_GE(traced, 2u) << log;
    EXPECT_EQ(callers.size(), traced) << log;
    EXPECT_EQ(count(log, "INFO  draw distance: far plane 40000 -> 120000 (300%)\n"), 3u) << log;
    // Only the far plane set from the race set-up (returning to 0x37CE4) asks for a new scene.
    EXPECT_EQ(backend->rebuilds, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(count(log, "INFO  autopilot: on (car 0)\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  autopilot: off\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  game detail level: menu 0, race 0: forced to 2 (high)\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  race condition: the other night assets loaded in "), 1u) << log;
    EXPECT_EQ(count(log, "ms (live switching ready; 5 of the 32 set slots in use)\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  race condition: switched to night live\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  race condition: switched to day live\n"), 1u) << log;
    EXPECT_EQ(count(log, "WARN  race condition: live switching unavailable this race: car 1: model auto2 not loaded\n"),
              1u)
        << log;
    EXPECT_LT(log.find("switched to night live"), log.find("switched to day live"));
    EXPECT_LT(log.find("switched to day live"), log.find("live switching unavailable"));
    EXPECT_EQ(count(log, "race condition: switched to"), 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(Sources, GamePatches, ::testing::Values(Source::Folder, Source::Disc),
                         [](const auto& info) { return info.param == Source::Folder ? "Folder" : "Disc"; });

// The installed game in `folder` with the widescreen constant at link 0xD5C57 changed from
// 0x13F to 0x13E (a build whose code differs there), registered under its own digest.
void write_changed_game(const std::filesystem::path& folder) {
    std::filesystem::copy(folder_path(), folder, std::filesystem::copy_options::recursive);
    auto bytes = testing::read_file(folder / "TOMBRIX.EXE");
    const auto module = le::parse(bytes);
    ASSERT_TRUE(module) << le::fmt_error(module.error());
    const auto& code = module->objects.at(0);
    constexpr uint32_t kLink = 0xD5C57, kHalf = 512;
    const size_t offset = kLink - code.base_address;
    ASSERT_EQ(code.data.at(offset), 0x3F);
    // The page bytes around the constant, found once in the file.
    const std::span<const uint8_t> window(code.data.data() + offset - kHalf, 2 * kHalf);
    std::vector<size_t> found;
    for (auto at = std::search(bytes.begin(), bytes.end(), window.begin(), window.end()); at != bytes.end();
         at = std::search(at + 1, bytes.end(), window.begin(), window.end())) {
        found.push_back(static_cast<size_t>(at - bytes.begin()));
    }
    ASSERT_EQ(found.size(), 1u);
    bytes[found[0] + kHalf] = 0x3E;
    testing::write_file(folder / "TOMBRIX.EXE", std::span<const uint8_t>(bytes));
    const auto digest = sha256::to_hex(sha256::digest(bytes));
    if (!runtime::supported_build(digest)) {
        ASSERT_TRUE(runtime::add_supported_build(synthetic_row(digest)));
    }
}

// A game whose widescreen constants are not the supported build's keeps its view: no widescreen
// hook on its view set-up routine, only the in-between frames' own, from which they still take
// the view's marks and the mirror's set-up (every in-between frame draws the mirror again).
TEST(GamePatchesWidescreen, ConstantsOfAnotherBuildLeaveTheViewToTheGame) {
    testing::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_changed_game(dir.path() / "game"));
    ::setenv("QV_INTERP_STEPS", "4", 1);
    auto record = std::make_shared<glide::BackendRecord>();
    GameRunConfig config;
    config.game = dir.path() / "game";
    config.log_level = 4;  // TRACE: the hooks as they go in
    config.interpolate = true;
    config.backend = std::make_shared<glide::RecordingBackend>(record);
    const auto run = run_in_process(config);
    ::unsetenv("QV_INTERP_STEPS");
    ASSERT_EQ(run.status, kStatusOk) << run.error << run.log;
    EXPECT_EQ(count(run.log, "WARN  widescreen: unexpected constant 0x13e at 0xd5c57; staying at 4:3\n"), 1u) << run.log;
    EXPECT_EQ(count(run.log, "TRACE hook widescreen set_view installed"), 0u) << run.log;
    EXPECT_EQ(count(run.log, "TRACE hook view set-up (interpolation) installed"), 1u) << run.log;
    // The frame loop's 10 race steps: 8 of them with 4 in-between frames each.
    constexpr uint32_t kBetween = 4 * (kRaceFrames - 2);
    EXPECT_EQ(count(run.log, fmt::format("interpolation: {} extra frames", kBetween)), 1u) << run.log;
    std::lock_guard lock(record->mutex);
    size_t mirrors = 0;
    for (const auto& e : record->events) {
        mirrors += e.kind == glide::BackendEvent::Kind::Triangles && !e.vertices.empty() && e.vertices[0].a == 202.0f;
    }
    EXPECT_EQ(mirrors, (kRaceFrames - 1) + kBetween);
}

}  // namespace
}  // namespace qv::game
