// The host Glide state put back after a step's in-between frames, at the place the frame driver
// puts it back (glide::restore_host_state, after the re-runs and their presents): a batch that a
// re-run left behind belongs to a frame already presented. The frame driver's own re-runs end
// with the captured frame's replay, which hands the batch over first, so only this seam reaches
// a batch still pending at the restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "glide/batch.hpp"
#include "glide/glide_test_support.hpp"
#include "glide/interp.hpp"

namespace qv::interp {
namespace {

using glide::testing::GlideMachine;
using glide::testing::game_vertex;
using Kind = glide::BackendEvent::Kind;

// A triangle whose vertices carry `marker` as their red.
void marked_triangle(glide::GlideState& s, float marker, bool reversed = false) {
    auto a = game_vertex(10, 10), b = game_vertex(60, 10), c = game_vertex(10, 60);
    for (auto* v : {&a, &b, &c}) v->r = marker;
    if (reversed) std::swap(b, c);
    glide::draw_triangle(s, a, b, c);
}

std::vector<glide::BackendEvent> triangle_events(GlideMachine& m) {
    auto events = m.events();
    std::erase_if(events, [](const auto& e) { return e.kind != Kind::Triangles; });
    return events;
}

struct LeftBatchCase {
    const char* name;
    bool reversed;  // the re-run's last triangles faced away (a reversed batch)
};

void PrintTo(const LeftBatchCase& c, std::ostream* os) { *os << c.name; }

class InterpRestore : public ::testing::TestWithParam<LeftBatchCase> {};

// The re-run's triangles still in the batch at the restore are dropped: the game's next batch
// holds only the game's own triangles, drawn under the game's render state, and a reversed
// batch the re-run began does not carry over into the game's.
TEST_P(InterpRestore, ABatchTheReRunLeftIsNotDrawnIntoTheGamesNextFrame) {
    GlideMachine m({"_GRDRAWTRIANGLE@12"});
    auto& s = m.state();
    s.facing_sign = 1.0f;  // triangles facing away are marked reversed
    s.state.constant_color = 0x111;
    marked_triangle(s, 1);
    glide::flush_batch(s);

    glide::keep_host_state(s);
    s.state.constant_color = 0x222;  // the re-run's render state
    marked_triangle(s, 2);
    marked_triangle(s, 2, GetParam().reversed);
    ASSERT_FALSE(s.batch.empty());
    ASSERT_EQ(s.reversed_batch != 0, GetParam().reversed);
    m.clear_events();
    glide::restore_host_state(s, true);
    EXPECT_TRUE(s.batch.empty());
    EXPECT_EQ(s.reversed_batch, 0);
    EXPECT_TRUE(triangle_events(m).empty()) << "the restore drew the left batch";

    // The game's next frame: one triangle, handed over at its swap.
    marked_triangle(s, 3);
    glide::flush_batch(s);
    const auto events = triangle_events(m);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].vertices.size(), 3u);
    for (const auto& v : events[0].vertices) {
        EXPECT_EQ(v.r, 3.0f);
        EXPECT_NE(v.ooz, glide::kOozReversed) << "drawn as reversed";
    }
    EXPECT_EQ(events[0].state.constant_color, 0x111u);
}

INSTANTIATE_TEST_SUITE_P(Batches, InterpRestore,
                         ::testing::Values(LeftBatchCase{"Facing", false}, LeftBatchCase{"Reversed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::interp
