/*
 * Tests labels for each condition value and an out-of-range index, then reads the index and
 * condition from the synthetic image.
 */
#include "toolmode.hpp"

#include <gtest/gtest.h>

#include "testimage.hpp"

namespace qv::toolmode {
namespace {

TEST(TrackName, Labels) {
    EXPECT_EQ(track_label(0, 0), std::string(kTrackNames[0]));
    EXPECT_EQ(track_label(6, 1), std::string(kTrackNames[6]) + " (second sky)");
    EXPECT_EQ(track_label(2, 2), std::string(kTrackNames[2]) + " (fog)");
    // Condition 3 falls to the default branch: the name alone.
    EXPECT_EQ(track_label(2, 3), std::string(kTrackNames[2]));
    EXPECT_FALSE(track_label(7, 0));
}

TEST(TrackName, FromTheGame) {
    auto image = testimage::game_image();
    image.put_u32(kTrackIndex, 4);
    image.put_u32(kRaceCondition, 2);
    EXPECT_EQ(current_track_name(image), std::string(kTrackNames[4]) + " (fog)");
    // Index 9 is readable but lies beyond the seven names, so there is no label.
    image.put_u32(kTrackIndex, 9);
    EXPECT_FALSE(current_track_name(image));
}

}  // namespace
}  // namespace qv::toolmode
