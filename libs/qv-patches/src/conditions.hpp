// Race conditions (day, night, fog): the setting, the switch schedule of QV_CONDITION_SWITCH,
// the archives each asset set needs, and the values a live switch writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linkmem.hpp"

namespace qv::conditions {

// Guest values (link addresses).
inline constexpr uint32_t kRaceCondition = 0x1435C4;
inline constexpr uint32_t kDataPath = 0x1313BC;  // C string, at most 200 bytes
inline constexpr uint32_t kDataPathMax = 200;
inline constexpr uint32_t kTrackNumber = 0x1435C0;
inline constexpr uint32_t kCarCount = 0x1435BC;
inline constexpr uint32_t kCarArchive = 0x1435CC;  // + 0x2C·i
inline constexpr uint32_t kCarSet = 0x1435D0;      // + 0x2C·i
inline constexpr uint32_t kCarStride = 0x2C;
inline constexpr uint32_t kMaxCars = 6;
inline constexpr uint32_t kHorizon = 0x136524;  // three u32 r, g, b
inline constexpr std::array<uint32_t, 3> kConditionWords = {0x12373C, 0x123740, 0x123744};

// The conditions setting: 0 game, 1 day, 2 night, 3 fog. Values above 3 are stored as 3.
void set_setting(uint8_t value);
uint8_t setting();

// QV_CONDITION: an unsigned 8-bit decimal (optional leading "+", digits only, no spaces).
std::optional<uint8_t> parse_condition(std::string_view text);

// "day", "night", "fog" (values above 2 are named as 2); "day and fog", "night".
std::string_view condition_name(uint32_t condition);
std::string_view set_name(uint32_t set);

// One item of the switch schedule.
struct ConditionSwitch {
    uint64_t frame = 0;
    uint8_t value = 0;
    bool operator==(const ConditionSwitch&) const = default;
};
// QV_CONDITION_SWITCH: items separated by ";" or "/", each "frame,value"; parts trimmed and
// may start with "+"; items without a "," or with a part that does not parse are skipped.
std::vector<ConditionSwitch> parse_schedule(std::string_view text);
// Removes and returns the items due at the frame, in the order written: an item never fires
// before those ahead of it.
std::vector<ConditionSwitch> take_due(std::vector<ConditionSwitch>& schedule, uint64_t frame);

// One archive a set needs and the entries it must hold.
struct RequiredArchive {
    std::string path;
    std::vector<std::string> entries;
};
// The archives and entries of set 0 or 1, in order, from the game's values in the image.
std::vector<RequiredArchive> required_archives(const linkmem::LinkMemory& image, uint32_t set);
// The entry names of an archive at a DOS path; nothing when it cannot be read.
using EntryNames = std::function<std::optional<std::vector<std::string>>(const std::string& path)>;
// Nothing when every archive and entry exists, else the message naming the first missing one.
// An archive named twice is read once.
std::optional<std::string> check_set_files(const std::vector<RequiredArchive>& archives, const EntryNames& names);

// The stored horizon colour: c = (r & 0xF8) << 8 | (g & 0xFC) << 3 | b >> 3, as c << 16 | c.
uint32_t horizon_colour(uint32_t r, uint32_t g, uint32_t b);
// Bytes of the backdrop texture for its largest level of detail (8 when bit 3 is set) and aspect.
uint32_t backdrop_bytes(uint32_t lod, uint32_t aspect);
// The condition words a switch writes: day 0, 1, 1; night 1, 1, 0; fog 1, 0, 0xBDF7BDF7.
std::array<uint32_t, 3> condition_words(uint32_t condition);

// What a switch at race set-up decides (the race-set-up step); the INFO text when it logs.
struct SetupChoice {
    std::optional<uint32_t> forced;  // the condition written to the race
    std::optional<std::string> line;
};
// own: the game's choice; errors: of set 0 and 1; fresh: whether the errors were checked now.
SetupChoice choose(uint8_t setting, uint32_t own, const std::array<std::optional<std::string>, 2>& errors, bool fresh);

// Values a live-switch preparation changes in the game before it knows it succeeded: every
// region is saved first and put back as a whole on failure and after the load.
class SavedValues {
public:
    // Saves the bytes of a region; false when they cannot be read.
    bool save(const linkmem::LinkMemory& image, uint32_t link, uint32_t length);
    // Writes every saved region back (the regions do not overlap).
    void restore(linkmem::LinkMemory& image) const;
    bool empty() const { return regions_.empty(); }

private:
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> regions_;
};
// The regions a preparation saves (link, length): 0x14739C (4), 0x128E24 (104), 0xAA6A8 (4),
// 0x173FD4 (20), 0x173F80 (4).
std::span<const std::pair<uint32_t, uint32_t>> preparation_regions();

}  // namespace qv::conditions
