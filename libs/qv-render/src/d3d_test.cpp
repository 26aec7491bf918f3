/*
 * Checks the display helpers against tables of inputs and expected results: aspect words, the
 * stored aspect numbering, scene sizes at render scales, and which HRESULT values count as a lost
 * device. Each failing table case prints its input.
 */
#include "d3d.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::d3d {
namespace {

TEST(ParseAspect, Words) {
    struct Case {
        const char* text;
        std::uint8_t want;
    } cases[] = {
        {"auto", 0},
        {"wide", 0},
        {"widescreen", 0},
        {"  WideScreen \t", 0},
        {"AUTO", 0},
        {"16:9", 1},
        {"21:9", 2},
        {"32:9", 3},
        {" 4:3 ", 4},
        {"16:10", kNotAnAspect},
        {"", kNotAnAspect},
        {"   ", kNotAnAspect},
        {"wide screen", kNotAnAspect},
        {"16 : 9", kNotAnAspect},
        {"4:3x", kNotAnAspect},
    };
    // The text is quoted in the failure output so that white space, as in "   ", can be seen.
    for (const auto& c : cases) EXPECT_EQ(parse_aspect(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(kNotAnAspect, 255);
}

TEST(ParseAspect, KeepsTheStoredValues) {
    EXPECT_EQ(static_cast<int>(Aspect::Auto), 0);
    EXPECT_EQ(static_cast<int>(Aspect::Wide16x9), 1);
    EXPECT_EQ(static_cast<int>(Aspect::Wide21x9), 2);
    EXPECT_EQ(static_cast<int>(Aspect::Wide32x9), 3);
    EXPECT_EQ(static_cast<int>(Aspect::Classic4x3), 4);
    // The menu's index is stored as its low byte, unchanged.
    EXPECT_EQ(aspect_from_index(4), 4);
    // 0x1FF keeps only its low byte, 0xFF.
    EXPECT_EQ(aspect_from_index(0x1FF), 0xFF);
}

// Worked cases: 1366x768 at 133 gives 1816.78 and 1021.44, rounded to 1817x1021. For 4294967295x1
// at 200 the factor is cut to 16384/4294967295, so the long side becomes 16384 and the short side
// rounds to 0 and is raised to 1. A percent of 0 is used as 50.
TEST(ScaledSize, Table) {
    struct Case {
        std::uint32_t w, h, percent;
        Size want;
    } cases[] = {
        {1920, 1080, 100, {1920, 1080}},
        {0, 0, 100, {0, 0}},  // unchanged at 100, even when empty
        {1920, 1080, 250, {3840, 2160}},  // used as 200
        {1920, 1080, 10, {960, 540}},     // used as 50
        {1920, 1080, 50, {960, 540}},
        {1920, 1080, 150, {2880, 1620}},
        {10000, 5000, 200, {16384, 8192}},  // the longer side stays within 16384
        {16384, 100, 150, {16384, 100}},
        {1, 1, 50, {1, 1}},        // 0.5 rounds away from zero
        {3, 3, 50, {2, 2}},        // 1.5 -> 2
        {0, 0, 50, {1, 1}},        // sides taken as at least 1
        {0, 7, 200, {2, 14}},
        {1281, 961, 50, {641, 481}},  // 640.5 and 480.5 round up
        {4294967295u, 1, 200, {16384, 1}},
        {4294967295u, 4294967295u, 50, {16384, 16384}},
        {1366, 768, 133, {1817, 1021}},  // 1816.78, 1021.44
        {1920, 1080, 0, {960, 540}},
    };
    for (const auto& c : cases) {
        Size got = scaled_size(c.w, c.h, c.percent);
        EXPECT_EQ(got, c.want) << c.w << "x" << c.h << " at " << c.percent << " gave " << got.width << "x"
                               << got.height;
    }
}

TEST(DeviceLost, TheResultsOfALostDevice) {
    struct Case {
        uint32_t hr;
        bool lost;
    } cases[] = {
        {0x887A0005u, true},   // DXGI_ERROR_DEVICE_REMOVED
        {0x887A0006u, true},   // DXGI_ERROR_DEVICE_HUNG
        {0x887A0007u, true},   // DXGI_ERROR_DEVICE_RESET
        {0x887A0020u, true},   // DXGI_ERROR_DRIVER_INTERNAL_ERROR
        {0x00000000u, false},  // S_OK
        {0x087A0001u, false},  // DXGI_STATUS_OCCLUDED
        {0x887A0001u, false},  // DXGI_ERROR_INVALID_CALL
        {0x8007000Eu, false},  // E_OUTOFMEMORY
        {0x80070057u, false},  // E_INVALIDARG
        {0x887A0022u, false},  // DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
    };
    // Each value is passed as the signed 32-bit number an HRESULT holds. device_lost reads it back
    // as unsigned, so codes with the high bit set still match their case labels.
    // DXGI_STATUS_OCCLUDED and the other failures count as not lost.
    for (const Case& c : cases) EXPECT_EQ(device_lost(int32_t(c.hr)), c.lost) << std::hex << c.hr;
}

}  // namespace
}  // namespace qv::d3d
