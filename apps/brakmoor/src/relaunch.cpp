/*
 * Starts the game as a suspended child through ChildLauncher, replacing children until one holds
 * the conventional-memory reservation, then optionally reserves the deterministic arena. When
 * 0xC0000 is not left reserved, it lists the child's occupied regions to `say`. It then ties,
 * resumes and waits for the child and returns its mapped exit code.
 */
#include "relaunch.hpp"

#include <fmt/format.h>

#include "startup.hpp"

namespace qv::relaunch {

std::string region_line(uint32_t address, const ChildRegion& region) {
    // The end is widened to 64 bits so that a region reaching the top of the 32-bit address space
    // does not wrap to zero.
    return fmt::format("  {:08x}-{:08x} state {:x} type {:x}\n", address, uint64_t{address} + region.size, region.state,
                       region.type);
}

uint8_t launch(ChildLauncher& child, bool deterministic, const std::function<void(std::string_view)>& say,
               const std::function<void(std::string_view)>& show) {
    auto start = [&]() -> bool {
        if (auto error = child.start()) {
            const std::string text = "cannot start the game process: " + *error;
            say(text + "\n");
            show(text);
            return false;
        }
        return true;
    };
    std::string reservation_error;
    // Attempts 0 to 4 each try the reservation and end the child on failure; attempt 5 keeps its
    // child without trying, so at most six children are started.
    for (int attempt = 0;; ++attempt) {
        if (!start()) return 1;
        if (attempt == kReservationTries) break;  // the last child is kept without a try
        const auto failure = child.reserve(kDosMemory, kDosMemorySize);
        if (!failure) break;
        reservation_error = *failure;
        child.end();
    }
    if (deterministic) {
        if (auto error = child.reserve(kArena, kArenaSize)) say("note: deterministic arena not reserved: " + *error + "\n");
    }
    std::string error;
    const auto window = child.query(kDosMemory, error);
    if (!window || window->state != kMemReserve) {
        say("note: conventional memory region not available: " + (error.empty() ? reservation_error : error) + "\n");
        // Stops on a failed query or a zero size, since a zero step would loop forever.
        for (uint32_t address = 0x10000; address < 0x200000;) {
            std::string ignored;
            const auto region = child.query(address, ignored);
            if (!region || region->size == 0) break;
            if (region->state != kMemFree) say(region_line(address, *region));
            address += region->size;
        }
    }
    if (auto failure = child.tie()) say("note: the game process does not end with this one: " + *failure + "\n");
    // Without the right the game's windows may open behind others; a launch that had no right
    // to pass on (started in the background) is no failure.
    (void)child.allow_foreground();
    if (!child.resume()) {
        child.end();
        return 1;
    }
    return startup::exit_code(child.wait());
}


}  // namespace qv::relaunch
