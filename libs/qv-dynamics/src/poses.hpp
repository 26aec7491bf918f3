// What the per-view frame code takes from the dynamics: the interpolated pose of the followed
// car, the player's car position from the game's car table, and the text of the pass's
// statistics since the last report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "guestview.hpp"
#include "model_set.hpp"

namespace qv::dynamics {

inline constexpr uint32_t kLinkNoPlayer = 0x1436DC;
inline constexpr uint32_t kLinkPlayerIndex = 0x1436D4;
inline constexpr uint32_t kLinkCarTable = 0x1296C8;
inline constexpr uint32_t kCarRecordSize = 3272;
inline constexpr uint32_t kCarPosition = 0x52C;

struct TrackedPose {
    std::array<double, 3> position{};
    std::array<double, 3> angles{};
};

std::optional<TrackedPose> tracked_pose(const ModelSet& set, bool interpolation, bool between_steps, float t);
std::optional<std::array<double, 3>> player_car_position(const guestview::GuestView& view);
// Takes and resets the statistics; none when no view was counted.
std::optional<std::string> format_view_stats(ModelSet& set);
std::string min_median_max(std::span<const double> values);
std::string optional_int_text(std::optional<int32_t> value);

}  // namespace qv::dynamics
