// The reflection accumulators the dynamic pass advances in the game's records.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "pass.hpp"
#include "pass_fixture.hpp"

namespace qv::dynamics {
namespace {

using testing::Bench;
using testing::kCar;

struct Reflect : Bench {
    explicit Reflect(std::array<float, 9> matrix = {0.5f, 0, 0, 0, 1, 0, 0, 0, 1}, float scale = 2.0f, bool reflect = true)
        : Bench(1, reflect) {
        put_link(kLinkViewRight, 640);
        put_link(kLinkViewBottom, 480);
        put_link(kLinkViewCentreX, 320);
        put_link(kLinkViewCentreY, 240);
        put_link(kLinkFarLimit, -100000);
        for (uint32_t i = 0; i < 9; ++i) game.put_link(kLinkReflectMatrix + 4 * i, matrix[i]);
        game.put_link(kLinkReflectScale, scale);
        build();
    }
    void put_link(uint32_t link, int32_t v) { game.put_link(link, v); }
    uint32_t car(std::array<int32_t, 3> pos) {
        const uint32_t a = instance(kCar, pos);
        game.set_table({a});
        return a;
    }
};

template <typename T, size_t N>
std::vector<std::byte> bytes_of(const std::array<T, N>& v) {
    std::vector<std::byte> out(sizeof v);
    std::memcpy(out.data(), v.data(), sizeof v);
    return out;
}

TEST(Reflection, AMoveOfTenWithHalfAndTwoGainsTen) {
    Reflect r;
    const uint32_t car = r.car({0, 0, -1000});
    r.run(1);
    EXPECT_EQ(r.game.writes, 0u);  // no move since the last accumulation
    r.game.set_position(car, {10, 0, -1000});
    r.run(2);
    EXPECT_EQ(r.game.writes, 1u);
    std::array<std::byte, 24> record;
    ASSERT_TRUE(r.game.view().read(car + 0x24, record));
    std::vector<std::byte> expected = bytes_of(std::array<int32_t, 3>{10, 0, -1000});
    const auto acc = bytes_of(std::array<float, 3>{10.0f, 0.0f, 0.0f});
    expected.insert(expected.end(), acc.begin(), acc.end());
    EXPECT_EQ(std::vector<std::byte>(record.begin(), record.end()), expected);
    EXPECT_EQ(r.set.current->snapshots.at(car).accumulators, (std::array<float, 3>{10, 0, 0}));
    // The mirror of the same game frame finds no movement.
    DynamicsView mirror = r.view();
    mirror.mirror = 1;
    mirror.slot = 2;
    r.run(2, mirror);
    EXPECT_EQ(r.game.writes, 1u);
    // A second view of the same frame keeps the accumulators the first one wrote.
    EXPECT_EQ(r.set.current->snapshots.at(car).accumulators, (std::array<float, 3>{10, 0, 0}));
}

TEST(Reflection, EachDifferenceIsRoundedToF32First) {
    // D = (2^24 + 1) on each axis, each rounded to 2^24 as f32: 3 * 2^24, where the exact sum
    // 50331651 would round to 50331652.
    Reflect r({1, 0, 0, 1, 0, 0, 1, 0, 0}, 1.0f);
    r.put_link(kLinkFarLimit, -2000000000);
    const int32_t big = 16777217;
    const uint32_t car = r.car({0, 0, 0});
    DynamicsView v = r.view();
    v.eye = {big, big, big + 1000.0};
    r.run(1, v);
    r.game.set_position(car, {big, big, big});
    r.run(2, v);
    EXPECT_EQ(r.game.accumulators(car)[0], 50331648.0f);
    EXPECT_EQ(r.game.last_position(car), (std::array<int32_t, 3>{big, big, big}));
}

TEST(Reflection, OnlyInViewAndReflective) {
    struct Row {
        std::array<double, 3> eye;
        uint8_t mirror;
        bool reflect;
        bool written;
    };
    const Row rows[] = {
        {{0, 0, 0}, 0, true, true},
        {{0, 0, -2000}, 0, true, false},       // behind the eye: d - R > 0
        {{0, 0, 200000}, 0, true, false},      // beyond the far limit
        {{-4000, 0, 0}, 0, true, false},       // beside the main view
        {{-4000, 0, 0}, 1, true, true},        // but inside the mirror's
        {{0, 0, 0}, 0, false, false},          // nothing reflective
    };
    for (const Row& row : rows) {
        Reflect r({0.5f, 0, 0, 0, 1, 0, 0, 0, 1}, 2.0f, row.reflect);
        const uint32_t car = r.car({0, 0, -1000});
        DynamicsView v = r.view();
        v.eye = row.eye;
        v.mirror = row.mirror;
        v.slot = row.mirror ? 2 : 0;
        r.run(1, v);
        r.game.set_position(car, {10, 0, -1000});
        r.run(2, v);
        EXPECT_EQ(r.game.writes, row.written ? 1u : 0u) << row.eye[0] << " " << row.eye[2] << " " << int(row.mirror);
        EXPECT_EQ(r.game.accumulators(car)[0], row.written ? 10.0f : 0.0f);
    }
}

TEST(Reflection, UnderTheCheckTheRecordsAreLeftToTheGame) {
    Reflect r;
    r.options.check = FrameRange{0, 100};
    r.check.reset();
    const uint32_t car = r.car({0, 0, -1000});
    r.run(1);
    r.game.set_position(car, {10, 0, -1000});
    r.run(2);
    EXPECT_EQ(r.game.writes, 0u);
    ASSERT_EQ(r.set.emulated.count(car), 1u);
    EXPECT_EQ(r.set.emulated.at(car).values[0], 10.0f);
    EXPECT_EQ(r.set.view_bits.at(car).bits, 16);
    // The game advanced its own by 9.5: the next step compares and resynchronises.
    r.game.memory().put<float>(car + 0x30, 9.5f);
    r.game.memory().put<int32_t>(car + 0x24, 10);
    r.run(3);
    const DynCheckState& st = *r.check.state;
    EXPECT_EQ(st.reflect_compared, 2u);  // steps 2 and 3: the entry exists from step 1 on
    EXPECT_EQ(st.reflect_max, 0.5);
    EXPECT_EQ(st.divergences, (std::array<uint64_t, 4>{0, 1, 0, 0}));
    EXPECT_EQ(st.offsets_differing, 0u);  // 10 and 9.5 both round to 10
    ASSERT_EQ(st.reflect_messages.size(), 1u);
    EXPECT_EQ(st.reflect_messages[0],
              fmt::format("frame 3: instance {:#x} reflection accumulators [10.0, 0.0, 0.0] (emulated) vs [9.5, 0.0, 0.0] "
                          "(game); views tested / in view last frame 16",
                          car));
    EXPECT_EQ(r.set.emulated.at(car).values[0], 9.5f);
}

}  // namespace
}  // namespace qv::dynamics
