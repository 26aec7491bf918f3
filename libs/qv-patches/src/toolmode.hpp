// The race's track name with its race condition, for the native renderer's per-track data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linkmem.hpp"

namespace qv::toolmode {

inline constexpr uint32_t kTrackIndex = 0x1435C0;
inline constexpr uint32_t kRaceCondition = 0x1435C4;

// The game's seven track names, in the game's track order. PLACEHOLDERS: the game's own names
// are not known here; replace these texts with the names the game shows for its tracks.
inline constexpr std::array<std::string_view, 7> kTrackNames = {
    "track 1", "track 2", "track 3", "track 4", "track 5", "track 6", "track 7"};

// The name for a track index and race condition: condition 1 "{} (second sky)", 2 "{} (fog)",
// else the name alone; nothing for an index of 7 or more.
std::optional<std::string> track_label(uint32_t index, uint32_t condition);
std::optional<std::string> current_track_name(const linkmem::LinkMemory& image);

}  // namespace qv::toolmode
