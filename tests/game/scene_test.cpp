// The synthetic game's race world read from its live memory: when the game has built its world
// (record 1 downloaded to SCENE_READY_TMU), the backend builds the scene through the runtime's
// view of the game and runs the frame-start passes, among them the texture dump of
// QV_DUMP_TEXTURES; the texture checks count the game's binds, downloads and chroma keys.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "backend/render_backend.hpp"
#include "extract.hpp"
#include "glide/glide.hpp"
#include "guest/machine.hpp"
#include "harness.hpp"
#include "runtime_view.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

constexpr uint32_t kSceneReadyTmu = 0x3F0000;  // SCENE_READY_TMU of game.h

class SceneBackend final : public glide::NullBackend {
public:
    void invalidate_textures(uint32_t start, uint32_t) override {
        if (start != kSceneReadyTmu) return;
        auto& machine = runtime::machine();
        const runtime_view::MachineView view(machine);
        extract::BuildOptions options;
        options.texture_memory = std::span<const uint8_t>(machine.glide->tmu.image);
        scene = std::make_unique<scene::ExtractedScene>(extract::build_scene(view, extract::ExtractMode::Race, options, log));
        for (auto& pass : machine.frame_start_after) pass(machine);
        if (auto* checks = runtime_view::texture_checks(machine)) state = checks->snapshot();
    }
    sink::MemorySink log{sink::Info};
    std::unique_ptr<scene::ExtractedScene> scene;
    std::optional<texcheck::TextureCheckState> state;
};

TEST(SceneGame, RaceWorldExtractsAndTexturesCheck) {
    testing::TempDir dumps;
    ASSERT_EQ(setenv("QV_DUMP_TEXTURES", dumps.path().c_str(), 1), 0);
    auto backend = std::make_shared<SceneBackend>();
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.backend = backend;
    const auto run = run_in_process(config);
    unsetenv("QV_DUMP_TEXTURES");
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    ASSERT_TRUE(backend->scene) << run.log;

    const auto& e = *backend->scene;
    ASSERT_EQ(e.sky, 1u) << e.state.summary;
    EXPECT_EQ(scene::check_scene(e), std::nullopt);
    // Two ground tiles, two boxes in angle form, one in matrix form, one water surface.
    EXPECT_EQ(e.scene.statics.size(), 6u) << e.state.summary;
    EXPECT_EQ(e.scene.textures.size(), 4u);  // three records and the sky
    EXPECT_EQ(backend->log.starting_with("extract: scene built in").size(), 1u) << run.log;
    EXPECT_EQ(backend->log.starting_with("extract: ground test").size(), 1u);

    // The texture checks saw what the game did; the dump of its texture set was written.
    EXPECT_NE(run.log.find("textures: dump to "), std::string::npos) << run.log;
    ASSERT_TRUE(backend->state);
    const auto& s = *backend->state;
    // The Glide area's binds and downloads come before the world's, none of them a record's.
    EXPECT_EQ(s.binds - s.other_binds - s.background_binds, 3u);
    EXPECT_EQ(s.distinct_records, (std::set<uint32_t>{1, 2, 3}));
    EXPECT_EQ(s.texels_as_in_ram, 3u);
    EXPECT_EQ(s.polygon_id_match, 3u);
    EXPECT_EQ(s.frame_list_match, 3u);
    EXPECT_EQ(s.slot_match, 3u);
    EXPECT_EQ(s.block_entry_match, 3u);
    EXPECT_EQ(s.chroma_match, 3u);
    // The three records (the download that marks the world complete is counted after it was
    // served, that is after this snapshot); the sky is no record.
    EXPECT_EQ(s.downloads - s.downloads_not_records, 3u);
    EXPECT_EQ(s.download_bytes_match, 3u);
    EXPECT_EQ(s.download_bytes_differ, 0u);
    EXPECT_EQ(s.dump_count, 1u);
    EXPECT_NE(run.log.find("textures: dumped 3 records to "), std::string::npos) << run.log;
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / "race1_synth" / "sky.png"));
}

}  // namespace
}  // namespace qv::game
