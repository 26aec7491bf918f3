/*
 * Checks key_bytes against a table of key messages, extended keys and releases included, and
 * keep_inside against one work area and one to the right of it.
 */
#include "window.hpp"

#include <gtest/gtest.h>

namespace qv::window {
namespace {

TEST(Window, KeyMessagesBecomeScanCodeBytes) {
    struct Row {
        uint32_t lparam;
        bool release;
        std::vector<uint8_t> bytes;
    };
    // Bits 16-23 of lparam hold the scan code and bit 24 the extended flag: 0x011D0001 has 0x1D
    // there with bit 24 set, so right Ctrl gives E0 1D.
    const Row rows[] = {
        {0x001E0001, false, {0x1E}},              // A down
        {0xC01E0001, true, {0x9E}},               // A up
        {0x011D0001, false, {0xE0, 0x1D}},        // right Ctrl down
        {0xC11D0001, true, {0xE0, 0x9D}},         // right Ctrl up
        {0x01480001, false, {0xE0, 0x48}},        // the Up arrow
        {0x00480001, false, {0x48}},              // keypad 8
        {0x00000001, false, {}},                  // scan code 0: swallowed
    };
    for (const Row& r : rows) EXPECT_EQ(key_bytes(r.lparam, r.release), r.bytes) << std::hex << r.lparam;
}

TEST(Window, ResizedWindowsStayInsideTheWorkArea) {
    const Rect work{0, 0, 1920, 1040};
    EXPECT_EQ(keep_inside({100, 100}, 800, 600, work), (Point{100, 100}));
    EXPECT_EQ(keep_inside({1500, 900}, 800, 600, work), (Point{1120, 440}));
    EXPECT_EQ(keep_inside({-50, -20}, 800, 600, work), (Point{0, 0}));
    EXPECT_EQ(keep_inside({300, 300}, 2560, 1440, work), (Point{0, 0}));  // bigger: the top-left corner
    // A work area starting at x 1920 keeps a corner that already fits: min(2000, 3040) then
    // max(1920, 2000) leaves 2000.
    EXPECT_EQ(keep_inside({2000, 10}, 800, 600, Rect{1920, 0, 3840, 1080}), (Point{2000, 10}));
}

}  // namespace
}  // namespace qv::window
