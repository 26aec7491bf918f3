/*
 * Checks the debug forms against fixed expected strings. Number cases sit on both sides of the
 * notation boundaries, the optional, list and record forms are checked in filled and empty states,
 * and durations are checked for unit choice, zero padding and clamping.
 */
#include "debugfmt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qv::debugfmt {
namespace {

TEST(Debugfmt, NumbersAreShortestRoundTrip) {
    struct Case {
        double v;
        const char* text;
    };
    // 1e-4 and 9999999999999998.0 sit just inside the plain range and 1e16 just outside it, so
    // both edges of the switch to scientific are covered.
    const Case cases[] = {{1.0, "1.0"},       {0.1, "0.1"},       {128.0, "128.0"},     {-0.0, "-0.0"},
                          {0.0, "0.0"},       {1e20, "1e20"},     {1.5e-7, "1.5e-7"},   {1e-4, "0.0001"},
                          {1e16, "1e16"},     {9999999999999998.0, "9999999999999998.0"},
                          {0.30000000000000004, "0.30000000000000004"},
                          {std::numeric_limits<double>::infinity(), "inf"},
                          {-std::numeric_limits<double>::infinity(), "-inf"},
                          {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
    for (const Case& c : cases) EXPECT_EQ(number(c.v), c.text) << c.text;
    // f32 values print with the digits f32 needs, not those of their f64 widening.
    EXPECT_EQ(number(0.1f), "0.1");
    EXPECT_EQ(number(639.8f), "639.8");
    // The largest finite float, which is at least 1e16, takes the scientific branch with float
    // digits.
    EXPECT_EQ(number(3.4028235e38f), "3.4028235e38");
}

TEST(Debugfmt, OptionalsListsAndRecords) {
    EXPECT_EQ(form(std::optional<uint32_t>(3)), "Some(3)");
    EXPECT_EQ(form(std::optional<uint32_t>()), "None");
    EXPECT_EQ(form(std::optional<double>(2.0)), "Some(2.0)");
    const std::array<double, 3> a{1.0, -2.5, 0.0};
    EXPECT_EQ(form(a), "[1.0, -2.5, 0.0]");
    const std::vector<int> empty;
    // An empty span still prints its brackets.
    EXPECT_EQ(form(std::span<const int>(empty)), "[]");
    const std::pair<std::string_view, std::string> fields[] = {{"angles", form(a)}, {"pos", form(a)}};
    EXPECT_EQ(record("GameCamera", fields), "GameCamera { angles: [1.0, -2.5, 0.0], pos: [1.0, -2.5, 0.0] }");
    // With no fields the record is the bare name, with no braces.
    EXPECT_EQ(record("Unit", {}), "Unit");
    // The inner quote gets a backslash, and the whole text is wrapped in quotes.
    EXPECT_EQ(form(std::string_view("a\"b")), "\"a\\\"b\"");
}

TEST(Debugfmt, Durations) {
    using namespace std::chrono;
    EXPECT_EQ(duration(microseconds(12500)), "12.5ms");
    EXPECT_EQ(duration(milliseconds(1500)), "1.5s");
    EXPECT_EQ(duration(nanoseconds(100)), "100ns");
    EXPECT_EQ(duration(nanoseconds(0)), "0ns");
    // The padded fraction keeps its inner zeros, "001", and the micro sign is the UTF-8 pair.
    EXPECT_EQ(duration(nanoseconds(1001)), "1.001\xC2\xB5s");
    // A remainder of 1 ns in the seconds unit pads to all nine digits.
    EXPECT_EQ(duration(nanoseconds(1000000001)), "1.000000001s");
    // Negative durations clamp to zero.
    EXPECT_EQ(duration(nanoseconds(-5)), "0ns");
    EXPECT_EQ(duration_seconds(0.0125), "12.5ms");
    EXPECT_EQ(duration_seconds(std::numeric_limits<double>::quiet_NaN()), "0ns");
    // Finite but huge seconds clamp to the largest nanosecond count.
    EXPECT_EQ(duration_seconds(1e300), duration(nanoseconds(INT64_MAX)));
}

}  // namespace
}  // namespace qv::debugfmt
