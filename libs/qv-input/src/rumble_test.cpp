#include "rumble.hpp"

#include <gtest/gtest.h>

namespace qv::input::rumble {
namespace {

TEST(RumbleStrength, ParseTable) {
    const std::vector<std::pair<std::string, std::optional<Strength>>> cases = {
        {"off", Strength::Off},
        {"low", Strength::Low},
        {"medium", Strength::Medium},
        {"high", Strength::High},
        {"HIGH", Strength::High},
        {"Medium", Strength::Medium},
        {"  low\t", Strength::Low},
        {"\xC2\xA0off\xE3\x80\x80", Strength::Off},  // Unicode white space around
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2", std::nullopt},
        {"med", std::nullopt},
        {"high!", std::nullopt},
        {"lo w", std::nullopt},
        {"none", std::nullopt},
        {"on", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_strength(text), want) << text;
}

TEST(RumbleStrength, WordsReadBack) {
    for (auto s : {Strength::Off, Strength::Low, Strength::Medium, Strength::High})
        EXPECT_EQ(parse_strength(strength_text(s)), s);
    EXPECT_EQ(static_cast<int>(Strength::Off), 0);
    EXPECT_EQ(static_cast<int>(Strength::High), 3);
}

}  // namespace
}  // namespace qv::input::rumble
