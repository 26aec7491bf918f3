// The detail level: the race's detail level forced to high at race set-up, and the game's
// choice of an object's level by distance replaced by the finest level the object has.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "linkmem.hpp"

namespace qv::lod {

inline constexpr uint32_t kDetailHook = 0x37C00;  // the game's race set-up routine
inline constexpr uint32_t kRaceDetail = 0x1435C8;
inline constexpr uint32_t kMenuDetail = 0x13B078;
inline constexpr uint32_t kDetailSwitch = 0xAA5B0;
inline constexpr uint32_t kSiteLength = 29;
inline constexpr uint8_t kHighDetail = 2;

struct Site {
    uint32_t link = 0;
    uint32_t continuation = 0;
};
inline constexpr std::array<Site, 2> kSites = {{{0x829B8, 0x829E5}, {0x82ADA, 0x82B07}}};

using SiteBytes = std::array<uint8_t, kSiteLength>;

// The game's code at a site, with the detail switch's host address.
SiteBytes expected_bytes(uint32_t switch_host);
// The replacement at a site: the finest existing level into EDI, then a jump to the continuation.
SiteBytes replacement_bytes(const Site& site);

// The distance-level patch: the game's own bytes of both sites once both matched.
struct DistanceLevels {
    std::array<SiteBytes, 2> game{};
    bool available = false;
    bool applied = false;
};

// Compares site 1, then site 2, with the game's code. Both match: the state keeps their bytes
// and is available. Else the WARN text naming the first site that differs.
std::optional<std::string> check(const linkmem::LinkMemory& image, DistanceLevels& state);
// Brings the sites in line with the flag; the INFO text when it changed them.
std::optional<std::string> rewrite(linkmem::LinkMemory& image, DistanceLevels& state, bool highest);

// The INFO text of the detail hook when it raises the race's level; nothing when it is high.
std::optional<std::string> forced_text(uint32_t menu_level, uint32_t race_level);

// The process-wide highest-detail flag (graphics.detail: "maximum" on, "original" off).
void set_highest_detail(bool on);
bool highest_detail();

}  // namespace qv::lod
