// Controller vibration. For now: the player's vibration strength and its setting words.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::input::rumble {

// Vibration strength, as stored in the settings (0 off .. 3 high).
enum class Strength : uint8_t { Off = 0, Low = 1, Medium = 2, High = 3 };

// Reads a strength word: the text is trimmed of white space and compared ASCII
// case-insensitively with "off", "low", "medium", "high". Anything else gives none.
std::optional<Strength> parse_strength(std::string_view text);

// The setting word of a strength: "off", "low", "medium" or "high".
std::string_view strength_text(Strength s);

}  // namespace qv::input::rumble
