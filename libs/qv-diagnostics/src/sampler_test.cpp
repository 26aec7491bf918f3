/*
 * Checks bucketing, parsing of the top count, and the report's module and location lines. The
 * locator used has a guest image covered by two links, a stub arena and a fake libc.so range at
 * 0x70000000, and prints other addresses as plain hex.
 */
#include "sampler.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qv::sampler {
namespace {

Locator test_locator() {
    Locator l;
    l.image_base = 0x30000000;
    l.image_size = 0x200000;
    l.arena_base = 0x31000000;
    l.arena_size = 0x100000;
    // Host 0x30000000..0x301FFFFF is covered by the two links together, so every image address has
    // a link address.
    l.links = {{0x10000, 0x30000000, 0x100000}, {0xF0000, 0x30100000, 0x100000}};
    l.module_address_text = [](uint32_t a) {
        if (a >= 0x70000000 && a < 0x70100000) return fmt::format("libc.so+{:#x}", a - 0x70000000);
        return fmt::format("{:#010x}", a);
    };
    return l;
}

TEST(SamplerTest, BucketsOf32Bytes) {
    SampleState s;
    add_sample(s, 0x30000100, false);
    // 0x3000011F is the last byte of the 0x30000100 bucket; 0x30000120 starts the next one.
    add_sample(s, 0x3000011F, true);
    add_sample(s, 0x30000120, false);
    EXPECT_EQ(s.all.total, 3u);
    EXPECT_EQ(s.all.buckets.size(), 2u);
    EXPECT_EQ(s.all.buckets.at(0x30000100), 2u);
    EXPECT_EQ(s.all.buckets.at(0x30000120), 1u);
    EXPECT_EQ(s.extra_frames.total, 1u);
    EXPECT_EQ(s.extra_frames.buckets.at(0x30000100), 1u);
}

TEST(SamplerTest, TopCount) {
    EXPECT_EQ(top_count(std::nullopt), 30u);
    EXPECT_EQ(top_count(""), 30u);
    EXPECT_EQ(top_count("abc"), 30u);
    EXPECT_EQ(top_count(" +5 "), 5u);
    EXPECT_EQ(top_count("0"), 0u);
}

TEST(SamplerTest, ReportNamesModulesAndLocations) {
    const auto l = test_locator();
    SampleState s;
    // Link 0x4F793 (three samples in one bucket), link 0xF2C8 is not in the image; the arena;
    // libc twice in one function's module.
    for (int i = 0; i < 3; ++i) add_sample(s, 0x30000000 + 0x4F793 - 0x10000, false);
    add_sample(s, 0x31000040, false);
    add_sample(s, 0x70000010, false);
    add_sample(s, 0x70000090, false);
    add_sample(s, 0x12345678, false);
    // Eight samples in all: four in the image (50%), two in libc.so (25%), and one each in the
    // arena and at a stray address (12.5% each). The last one is also the only extra-frame sample.
    add_sample(s, 0x30000000 + 0x4F793 - 0x10000, true);
    auto lines = report_lines(s, 30, l);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "  samples (all): 8");
    auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(has("     50.0%  guest image"));
    EXPECT_TRUE(has("     25.0%  libc.so"));
    EXPECT_TRUE(has("     12.5%  arena (stubs)"));
    EXPECT_TRUE(has("     12.5%  0x12345660"));  // its bucket, as module and as location
    // Host 0x3003F793 falls in bucket 0x3003F780, which the first link maps to 0x4F780.
    EXPECT_TRUE(has("     50.0%  0x4f780"));  // the bucket's link address
    EXPECT_TRUE(has("     12.5%  arena 0x31000040"));
    EXPECT_TRUE(has("     12.5%  libc.so+0x0"));
    EXPECT_TRUE(has("     12.5%  libc.so+0x80"));
    EXPECT_TRUE(has("  samples (extra frames): 1"));
    EXPECT_TRUE(has("    100.0%  0x4f780"));
    // Top 0: the module lines only.
    lines = report_lines(s, 0, l);
    // The all header and its four modules, then the extra-frames header and its one module.
    EXPECT_EQ(lines.size(), 1u + 4 + 1 + 1);
}

TEST(SamplerTest, LinkAddressForm) {
    Locator l = test_locator();
    l.links = {{0x0, 0x30000000, 0x100000}};
    // With link base 0 the link address equals the offset, zero-padded to five hex digits.
    EXPECT_EQ(l.location(0x3000F2C8), "0x0f2c8");
    EXPECT_EQ(l.location(0x3004F793), "0x4f793");
}

}  // namespace
}  // namespace qv::sampler
