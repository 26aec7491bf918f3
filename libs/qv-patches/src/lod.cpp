/*
 * Checks and toggles the distance-level patch. check compares both sites with the game's code,
 * with the detail switch's host address spliced in, and stores the bytes it found. After that,
 * rewrite swaps each site between the replacement and those stored bytes to follow the flag. check
 * must succeed first, because rewrite does nothing while the state is unavailable. forced_text
 * builds the detail hook's log line, and a relaxed atomic holds the process-wide flag.
 */
#include "lod.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace qv::lod {

namespace {
std::atomic<bool> g_highest{true};
}

SiteBytes expected_bytes(uint32_t switch_host) {
    SiteBytes b = {0xF7, 0x05, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x74, 0x05, 0xBF, 0x34, 0x00,
                   0x00, 0x00, 0x3B, 0x41, 0x08, 0x7F, 0x0F, 0xBF, 0x34, 0x00, 0x00, 0x00, 0x3B, 0x41};
    // The switch's host address fills bytes 2..5 in native byte order, so the expected code
    // depends on where the image is placed.
    std::memcpy(&b[2], &switch_host, 4);
    return b;
}

SiteBytes replacement_bytes(const Site& site) {
    SiteBytes b = {0x8B, 0xBA, 0xB4, 0x00, 0x00, 0x00, 0x8B, 0x0F, 0x85, 0xC9, 0x75, 0x0A, 0x8B, 0x4F, 0x34,
                   0x85, 0xC9, 0x75, 0x03, 0x8B, 0x4F, 0x68, 0x8B, 0xF9, 0xE9, 0, 0, 0, 0};
    // The displacement counts from the end of the 29-byte site. For site 0: 0x829E5 - (0x829B8 +
    // 29) = 0x10. Unsigned wrap-around yields the two's-complement value for a backward target.
    const uint32_t rel = site.continuation - (site.link + kSiteLength);
    std::memcpy(&b[25], &rel, 4);
    return b;
}

std::optional<std::string> check(const linkmem::LinkMemory& image, DistanceLevels& state) {
    const auto switch_host = image.host(kDetailSwitch);
    std::array<SiteBytes, 2> found{};
    for (size_t i = 0; i < kSites.size(); ++i) {
        // A missing switch address, an unreadable site or a mismatch returns before the state is
        // touched, so a failed check leaves it as it was.
        if (!switch_host || !image.read(kSites[i].link, found[i]) || found[i] != expected_bytes(*switch_host))
            return fmt::format("detail levels: unexpected code at {:#x}; the game's levels stay", kSites[i].link);
    }
    state.game = found;
    state.available = true;
    // The sites were just seen holding the game's code, so the patch counts as not applied.
    state.applied = false;
    return std::nullopt;
}

std::optional<std::string> rewrite(linkmem::LinkMemory& image, DistanceLevels& state, bool highest) {
    // A request equal to the current setting writes nothing and returns no text.
    if (!state.available || highest == state.applied) return std::nullopt;
    for (size_t i = 0; i < kSites.size(); ++i) {
        // Turning off writes back the bytes captured by check rather than recomputing them, so
        // each site is restored exactly.
        const SiteBytes bytes = highest ? replacement_bytes(kSites[i]) : state.game[i];
        image.write(kSites[i].link, bytes);
    }
    state.applied = highest;
    return fmt::format("detail levels: {}", highest ? "highest available for every object" : "the game's distance levels");
}

std::optional<std::string> forced_text(uint32_t menu_level, uint32_t race_level) {
    // Only the race level decides; the menu level appears only in the text. For example, (1, 0)
    // gives "menu 1, race 0: forced to 2 (high)".
    if (race_level == kHighDetail) return std::nullopt;
    return fmt::format("game detail level: menu {}, race {}: forced to {} (high)", menu_level, race_level, kHighDetail);
}

void set_highest_detail(bool on) { g_highest.store(on, std::memory_order_relaxed); }
bool highest_detail() { return g_highest.load(std::memory_order_relaxed); }

}  // namespace qv::lod
