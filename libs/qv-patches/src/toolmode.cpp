/*
 * Turns the track index and race condition read from the image into a label from the fixed name
 * table.
 */
#include "toolmode.hpp"

#include <fmt/format.h>

namespace qv::toolmode {

std::optional<std::string> track_label(uint32_t index, uint32_t condition) {
    if (index >= kTrackNames.size()) return std::nullopt;
    const std::string_view name = kTrackNames[index];
    if (condition == 1) return fmt::format("{} (second sky)", name);
    if (condition == 2) return fmt::format("{} (fog)", name);
    return std::string(name);
}

std::optional<std::string> current_track_name(const linkmem::LinkMemory& image) {
    const auto index = image.u32(kTrackIndex);
    if (!index) return std::nullopt;
    // An unreadable index gives nothing; an unreadable condition counts as 0 and gives the bare
    // name.
    return track_label(*index, image.u32(kRaceCondition).value_or(0));
}

}  // namespace qv::toolmode
