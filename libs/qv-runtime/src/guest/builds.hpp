// The supported game builds: one row per build of the game's executable this program runs,
// identified by the SHA-256 of the executable, and the link addresses of the game that the
// runtime hooks and reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::runtime {

struct Machine;

// Prepares the loaded game (hooks, patches) before its first instruction.
using Installer = std::expected<void, std::string> (*)(Machine& machine);

// The game's first bytes at the 23 HMI SOS digital-audio entry points and the three joystick
// routines.
std::vector<std::vector<uint8_t>> sos_digi_prologues();
std::vector<std::vector<uint8_t>> joystick_prologues();

// The game's bytes the installer expects at each site it patches, as linked.
struct SiteBytes {
    std::vector<uint8_t> cstart;  // 10 bytes at link::kCstartSite
    // The HMI timer service's entry points (7, 8, 6, 7, 8 and 8 bytes).
    std::vector<uint8_t> timer_init_system;    // link::kTimerInitSystem
    std::vector<uint8_t> timer_uninit_system;  // link::kTimerUnInitSystem
    std::vector<uint8_t> timer_register_event; // link::kTimerRegisterEvent
    std::vector<uint8_t> timer_alter_rate;     // link::kTimerAlterEventRate
    std::vector<uint8_t> timer_remove_event;   // link::kTimerRemoveEvent
    std::vector<uint8_t> timer_get_rate;       // link::kTimerGetEventRate
    // The HMI SOS digital-audio entry points, in the order of sos_digi::kSites (23 rows), and
    // the joystick routines "axis present", "buttons", "axis" (3 rows). Both start as the
    // game's own prologues.
    std::vector<std::vector<uint8_t>> sos_digi = sos_digi_prologues();
    std::vector<std::vector<uint8_t>> joystick = joystick_prologues();
};

// One segment site: a game instruction, as linked, that the installer replaces by a
// breakpoint so that the trap handler serves it (segment overrides, segment-register pushes,
// pops and loads).
struct SegmentSiteRow {
    uint32_t link = 0;
    std::vector<uint8_t> bytes;  // the instruction as linked (before fixups)
    uint32_t length = 0;         // its length
};

// The build's three segment-site tables, in installation order: FS/GS-override accesses
// (0x79222-0x7B1EC, 3 to 12 bytes; a mismatch refuses the build), FS/GS-override accesses
// (0xCEDA3-0xCF3F7, 8 or 9 bytes) and segment-register pushes, pops and loads (0x50300-0x82FA0,
// 1 to 8 bytes); a mismatch in the last two skips the site.
struct SegmentSiteTables {
    std::vector<SegmentSiteRow> overrides;
    std::vector<SegmentSiteRow> overrides_high;
    std::vector<SegmentSiteRow> registers;
};

struct SupportedBuild {
    std::string description;  // which release of the game, and the executable's path in it
    std::string sha256;       // 64 lowercase hexadecimal characters; empty matches nothing
    Installer installer = nullptr;
    SiteBytes sites;
    SegmentSiteTables segment_sites;
};

// The rows searched, in the order they were added: the program adds the game's releases (the
// game installer's rows), the test harness and the Linux demo run the synthetic game's.
std::vector<SupportedBuild> supported_builds();
// The row whose digest equals the text; nothing for any other text (and for texts whose length
// is not 64).
std::optional<SupportedBuild> supported_build(std::string_view digest);
// Adds a row after the others. A digest that is not 64 lowercase hexadecimal characters is refused.
std::expected<void, std::string> add_supported_build(SupportedBuild row);
// Removes every row.
void clear_added_builds();

// Link addresses of the game's code and data named by the runtime.
namespace link {
inline constexpr uint32_t kCstartSite = 0xBF2C8;         // DOS/4GW environment set-up (10 bytes)
inline constexpr uint32_t kCstartResume = 0xBF3B3;       // after the replaced start-up code
inline constexpr uint32_t kCstartFlatSelector = 0xBF469; // word: flat data selector in code
inline constexpr uint32_t kExtenderFlags = 0x123A06;     // two bytes: 1, 0
inline constexpr uint32_t kEnvironmentPointer = 0x123A09;   // dword: environment block
inline constexpr uint32_t kEnvironmentSelector = 0x123A0D;  // word: its selector
inline constexpr uint32_t kPspSelector = 0x1239E4;       // word
inline constexpr uint32_t kCommandLineArea = 0x178710;   // command-line buffer (16-aligned)
// Bytes of the game's buffer there from link 0x178710 on: DOS's longest path and its zero.
inline constexpr uint32_t kCommandLineAreaSize = 0x80;
inline constexpr uint32_t kDetailPatchA = 0x829B8;       // detail-level patch sites: 29 bytes each,
inline constexpr uint32_t kDetailPatchB = 0x82ADA;       // never translated
inline constexpr uint32_t kDetailPatchLength = 29;
inline constexpr uint32_t kTimerInitSystem = 0xC0F81;    // sosTIMERInitSystem
inline constexpr uint32_t kTimerUnInitSystem = 0xC1058;  // sosTIMERUnInitSystem
inline constexpr uint32_t kTimerRegisterEvent = 0xC1092; // sosTIMERRegisterEvent
inline constexpr uint32_t kTimerAlterEventRate = 0xC127D;  // sosTIMERAlterEventRate
inline constexpr uint32_t kTimerRemoveEvent = 0xC13E4;   // sosTIMERRemoveEvent
inline constexpr uint32_t kTimerGetEventRate = 0xC1579;  // sosTIMERGetEventRate
inline constexpr uint32_t kTickWait = 0x504DC;           // the loop that waits for the timer
inline constexpr uint32_t kTicksPerFrame = 0x504E4;      // byte: timer ticks per frame
inline constexpr uint32_t kTickVariable = 0x50512;       // u32: counted by the game's timer handler
}  // namespace link

}  // namespace qv::runtime
