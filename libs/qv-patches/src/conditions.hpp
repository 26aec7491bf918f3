// Race conditions (day, night, fog): the setting, the switch schedule of QV_CONDITION_SWITCH,
// the archives each asset set needs, the choice at race set-up, and live switching: the other
// asset set loaded once per race through the game's own routines, then exchanged while it runs.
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

// ---- live switching -------------------------------------------------------------------------

// Guest values of live switching (link addresses).
inline constexpr uint32_t kTrackBaseName = 0x13669C;  // C string, at most 16 bytes
inline constexpr uint32_t kEnvironmentWord = 0xAA6A8;
inline constexpr uint32_t kModelTable = 0x147390;    // u32: host address of the model pointers
inline constexpr uint32_t kObjectTypes = 0x12F860;   // 28-byte entries; +12 -> u32 model number
inline constexpr uint32_t kObjectTypeBytes = 28;
inline constexpr uint32_t kMaxObjectTypes = 250;
inline constexpr uint32_t kCars = 0x1296C8;          // 0xCC8 bytes each
inline constexpr uint32_t kCarRecordBytes = 0xCC8;
inline constexpr uint32_t kCarObjectType = 0xBF0;    // u32 index into the object-type list
inline constexpr uint32_t kSetSlots = 0x147420;      // 32 records of 44 bytes
inline constexpr uint32_t kSetSlotCount = 32;
inline constexpr uint32_t kSetSlotBytes = 44;
inline constexpr uint32_t kBackdropOffset = 0x173F80;
inline constexpr uint32_t kBackdropLod = 0x173FD8;
inline constexpr uint32_t kBackdropAspect = 0x173FDC;
inline constexpr uint32_t kColourRecord = 0x81EA4;   // pointer; u32 at +0x10
inline constexpr uint32_t kSkyWord = 0x174000;
inline constexpr std::array<uint32_t, 2> kCameraRecords = {0x1296BC, 0x1296C0};
inline constexpr uint32_t kCameraRefreshWord = 0xAE4;
inline constexpr uint32_t kCameraFlags = 0x1436DC;   // bit 0x40: the second camera record in use
// Game routines live switching calls (EAX, EDX, EBX, ECX).
inline constexpr uint32_t kSelectArchive = 0x202D8;   // path, path, -1, 0
inline constexpr uint32_t kLoadSet = 0x53FDA;         // set name, kind, -1, 0
inline constexpr uint32_t kCreateObjectType = 0x20AA0;  // list, set name, &index, 0
inline constexpr uint32_t kLoadModel = 0x20320;       // list, index, 1, 0; nonzero: failure
inline constexpr uint32_t kFogColour = 0x54E99;       // colour, 0, 0, 0
inline constexpr uint32_t kRefreshCamera = 0x23620;   // record, record's u32 at +0xAE4, 0, 0
inline constexpr uint32_t kKindCar = 1, kKindBackdrop = 2, kKindEnvironment = 4;
// The scratch block's layout: an archive path, a set name, a u32 a routine fills.
inline constexpr uint32_t kScratchBytes = 1024;
inline constexpr uint32_t kScratchSetName = 0x200;
inline constexpr uint32_t kScratchIndex = 1000;

// One car model exchanged by a switch between the asset sets.
struct CarModelSwap {
    uint32_t entry = 0;                 // host address of the model table's entry
    std::array<uint32_t, 2> model{};    // the model pointer for set 0 and set 1
};

// The one record of live switching (kept behind its own mutex).
struct RaceConditionState {
    bool refused = false;
    uint32_t refused_target = 0;
    std::array<std::vector<uint8_t>, 2> backdrop;
    std::vector<CarModelSwap> swaps;
    std::array<std::optional<std::string>, 2> set_errors;
    uint32_t race_condition = 0;
    uint32_t current_condition = 0;
    uint32_t loaded_set = 0;
    std::array<uint32_t, 2> environment{};
    uint32_t backdrop_offset = 0;
    uint32_t horizon = 0;
    bool new_race = false;
    bool ready = false;
};

// What live switching reaches of the running game: its image, host memory the game's pointers
// name, its routines, its archives, the emulated texture memory and the log.
class Game {
public:
    virtual ~Game() = default;
    virtual linkmem::LinkMemory& image() = 0;
    // Host memory (the game's pointers); false when any byte is not readable or writable.
    virtual bool read_host(uint32_t host, std::span<uint8_t> out) = 0;
    virtual bool write_host(uint32_t host, std::span<const uint8_t> bytes) = 0;
    // Calls a game routine at a link address with EAX, EDX, EBX, ECX; returns EAX.
    virtual uint32_t call(uint32_t routine, uint32_t eax, uint32_t edx, uint32_t ebx, uint32_t ecx) = 0;
    // The entry names of the DAT archive at a DOS path; nothing when it cannot be read.
    virtual std::optional<std::vector<std::string>> archive_names(const std::string& path) = 0;
    // The host address of the 1024-byte scratch block (made on first use, kept for the run).
    virtual uint32_t scratch() = 0;
    // The emulated texture memory; empty while the Glide state is not live.
    virtual std::span<uint8_t> texture_memory() = 0;
    virtual uint64_t frame_number() = 0;
    // QV_CONDITION_SWITCH; nothing when unset.
    virtual std::optional<std::string> schedule_text() = 0;
    // Asks the native renderer to rebuild the race scene.
    virtual void request_rebuild() = 0;
    virtual double now_ms() = 0;
    virtual void log(uint8_t level, const std::string& line) = 0;

    std::optional<uint32_t> host_u32(uint32_t host);
    bool put_host_u32(uint32_t host, uint32_t value);
};

// The backdrop texture as it sits in texture memory: its offset and texels; nothing when the
// texture memory is not live or the texture does not fit.
std::optional<std::pair<uint32_t, std::vector<uint8_t>>> read_backdrop(Game& game);

// The race set-up step (the registers of the game's race set-up routine: EDX nonzero is a new
// race): forces the setting's condition when its asset set is complete and starts live
// switching afresh.
void choose_assets(Game& game, uint32_t edx);
// Once per game frame: the schedule, the preparation after a race set-up, and a switch when
// the setting wants another condition.
void update(Game& game);

// A copy of the record (for tests and reports).
RaceConditionState state_copy();
// An empty record and a schedule to be read again: a run of the game starts with them.
void reset();

}  // namespace qv::conditions
