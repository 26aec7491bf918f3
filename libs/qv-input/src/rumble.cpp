#include "rumble.hpp"

#include "input.hpp"

namespace qv::input::rumble {

std::optional<Strength> parse_strength(std::string_view text) {
    std::string word = input::ascii_upper(input::trim_white_space(text));
    if (word == "OFF") return Strength::Off;
    if (word == "LOW") return Strength::Low;
    if (word == "MEDIUM") return Strength::Medium;
    if (word == "HIGH") return Strength::High;
    return std::nullopt;
}

std::string_view strength_text(Strength s) {
    switch (s) {
    case Strength::Off: return "off";
    case Strength::Low: return "low";
    case Strength::Medium: return "medium";
    case Strength::High: return "high";
    }
    return "medium";
}

}  // namespace qv::input::rumble
