// Rumble from the game's car: once per game frame `rumble::update` reads the player's car
// record, turns it into the rumble model's telemetry, runs the model (input::rumble) and
// publishes the two motor levels for the input thread; outside a race step it withdraws them.
// QV_RUMBLE_LOG writes one CSV line per model step, QV_RUMBLE_DUMP one binary record of the raw
// game data per frame. Every read of the game's data is checked; unreadable data is no race step.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "rumble.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::rumble {

namespace link {
inline constexpr uint32_t kPlayerFlag = 0x1436DC;   // byte: negative without a player car
inline constexpr uint32_t kCarIndex = 0x1436D4;     // u32: 0..7
inline constexpr uint32_t kStepTime = 0x1469C4;     // f32: seconds
inline constexpr uint32_t kCars = 0x1296C8;         // 8 x 3272 bytes
inline constexpr uint32_t kSurfaces = 0x12EB74;     // 36-byte entries; i32 roughness at +12
inline constexpr uint32_t kObjectTypes = 0x12F860;  // 28-byte entries (dump only)
inline constexpr uint32_t kDumpWordA = 0x13148C;
inline constexpr uint32_t kDumpWordB = 0x12EB2C;
inline constexpr uint32_t kDumpWordC = 0x1469D4;
}  // namespace link

inline constexpr uint32_t kCarSize = 3272;
inline constexpr uint32_t kDumpSize = 6024;
inline constexpr float kG = 6427.0f;  // distance units per second squared in one g

// What is kept in the Machine between frames.
struct TelemetryState {
    input::rumble::Envelopes envelopes;
    std::optional<uint64_t> previous_step_ns;
    std::array<uint32_t, 4> previous_kinds{};
};

// The telemetry of one car record (3272 bytes) with the game's step time and a reader of the
// surface table's roughness by kind (0 when it cannot be read).
// Steps 5 to 8 of a frame (the previous-step gap is the caller's).
input::rumble::Telemetry telemetry_of(std::span<const uint8_t, kCarSize> car, float step_time,
                                      const std::function<float(uint32_t kind)>& roughness);

// The CSV header line (without its line end).
extern const char* const kCsvHeader;
// One CSV line (without its line end).
std::string csv_line(uint64_t frame, double time_s, const input::rumble::Telemetry& t,
                     const input::rumble::Levels& l, bool road_changed);

// Once per game frame on "guest"; `now_ns` is the monotonic instant of the step.
void update(runtime::Machine& machine, uint64_t now_ns = input::rumble::monotonic_ns());
// Stops the controllers' motors (the process exits call it).
void stop_all();

// The files of the switches, read on first use unless a test chose them first.
void open_csv(const std::filesystem::path& path);
void open_dump(const std::filesystem::path& path);

}  // namespace qv::rumble
