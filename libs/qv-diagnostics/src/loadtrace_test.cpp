/*
 * Checks the switch parsing and the text and line formatting on a SparseMemory that holds an image
 * mapped at link 0x10000 and a 0x1000-byte readable region at 0x20000000.
 */
#include "loadtrace.hpp"

#include <gtest/gtest.h>

namespace qv::loadtrace {
namespace {

TEST(LoadTraceTest, OnlyExactlyOneSwitchesItOn) {
    EXPECT_TRUE(enabled("1"));
    for (auto v : {"true", "01", " 1", "1 ", "", "0"}) EXPECT_FALSE(enabled(v)) << v;
    EXPECT_FALSE(enabled(std::nullopt));
}

TEST(LoadTraceTest, TextsAndLines) {
    guestview::SparseMemory m;
    m.map_image(0x10000, 0x30010000, 0x100000);
    m.add_region(0x20000000, 0x1000);
    const std::string long_name(100, 'a');
    m.write(0x20000000, std::as_bytes(std::span(long_name)));
    const char name[] = "TRACK1.DAT";
    m.write(0x20000200, std::as_bytes(std::span(name)));
    const uint8_t bad[] = {'x', 0xC3, 0x28, 'y', 0};
    m.write(0x20000300, std::as_bytes(std::span(bad)));
    // There is no NUL within the 80-byte limit, so the 100 'a's are cut to 80.
    EXPECT_EQ(guest_text(m, 0x20000000), std::string(80, 'a'));
    EXPECT_EQ(guest_text(m, 0x20000200), "TRACK1.DAT");
    EXPECT_EQ(guest_text(m, 0x20000300), "x\xEF\xBF\xBD(y");
    EXPECT_EQ(guest_text(m, 0x20000FFE), "");  // zeros to the end of the region
    EXPECT_EQ(guest_text(m, 3), "0x3");          // a mode or a count
    EXPECT_EQ(guest_text(m, 0), "0x0");
    EXPECT_EQ(guest_text(m, 0xFFFFFFFF), "0xffffffff");
    EXPECT_EQ(guest_text(m, 0x20001000), "0x20001000");  // just past the region

    // The return address lies 0x4F7A0 past the image's host start, so the caller is link 0x10000 +
    // 0x4F7A0 = 0x5f7a0; edx 2 is not readable memory and prints as hex.
    EXPECT_EQ(line(m, kRoutines[0], {0x20000200, 2, 0x30, 0x30010000 + 0x4F7A0}, 1234),
              "load trace 202d8 set archive from 0x5f7a0: eax 0x20000200 'TRACK1.DAT' edx 0x2 '0x2' ebx 0x30 [frame 1234]");
    // A return address outside the image gives caller 0x0 through value_or(0).
    EXPECT_EQ(line(m, kRoutines[4], {0, 0, 0, 0x1234}, 0),
              "load trace 54e99 fog colour from 0x0: eax 0x0 '0x0' edx 0x0 '0x0' ebx 0x0 [frame 0]");
}

}  // namespace
}  // namespace qv::loadtrace
