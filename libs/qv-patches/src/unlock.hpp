// Unlock all content: six values of the game's progress record held at what winning everything
// gives, while the player's own values are remembered and saved in a shadow copy of the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "linkmem.hpp"

namespace qv::unlock {

inline constexpr uint32_t kRecord = 0x13B03C;
inline constexpr uint32_t kRecordBytes = 0x8500;
inline constexpr uint32_t kSaveOperand = 0x3B978;  // the save routine's source operand
inline constexpr uint32_t kSelector = 0x13B05C;
inline constexpr uint32_t kRewardTable = 0x123068;  // four 28-byte records
inline constexpr uint32_t kRewardBytes = 28;
inline constexpr uint32_t kChampionshipStride = 392;
inline constexpr uint32_t kSaveHook = 0x3B934;
inline constexpr uint32_t kWonHook = 0x4A3E9;
inline constexpr uint32_t kLoadedHook = 0x41079;

struct HeldValue {
    uint32_t link = 0;
    uint32_t offset = 0;  // in the record
    uint32_t held = 0;
};
inline constexpr std::array<HeldValue, 6> kHeld = {{{0x13B060, 0x24, 4},
                                                    {0x13B064, 0x28, 3},
                                                    {0x13B104, 0xC8, 1},
                                                    {0x13B28C, 0x250, 1},
                                                    {0x13B414, 0x3D8, 1},
                                                    {0x13B59C, 0x560, 1}}};

struct UnlockState {
    std::array<std::optional<uint32_t>, 6> own{};  // the player's own values
    uint32_t shadow = 0;  // host address of the shadow record
    bool installed = false;
    bool applied = false;
};

// Nothing when the save routine's operand holds the record's host address, else the WARN text.
std::optional<std::string> check(const linkmem::LinkMemory& image);
// Points the save routine at the shadow (install) or back at the record (revert).
void redirect_save(linkmem::LinkMemory& image, uint32_t shadow_host);
void restore_save(linkmem::LinkMemory& image);

// One DEBUG text per value raised.
using Lines = std::vector<std::string>;

// Holds the values (flag on) or puts the own values back once (flag off, applied).
Lines apply(linkmem::LinkMemory& image, UnlockState& state, bool enabled);
// The game's save routine is entered: the shadow := the record with the own values laid over
// it while applied. Returns the DEBUG text.
std::string on_progress_save(std::span<const uint8_t> record, std::span<uint8_t> shadow,
                             const UnlockState& state);
// A championship is won: `offset` is its byte offset from the first championship record.
void on_championship_won(const linkmem::LinkMemory& image, UnlockState& state, uint32_t offset);
// The game loaded a progress record (possibly another profile's): what was remembered of the
// previous record is forgotten, then the values are held again.
Lines on_progress_loaded(linkmem::LinkMemory& image, UnlockState& state, bool enabled);

// The process-wide flag (gameplay.unlock_all and the settings menu).
void set_enabled(bool on);
bool enabled();

}  // namespace qv::unlock
