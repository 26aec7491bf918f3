// The relaunch as the game process. The game's DOS code needs its conventional memory at
// 0xC0000-0xFFFFF (and a deterministic run its arena at 0x10000000), which something may hold
// by the time a process's own code runs. So the program started by the player starts a second
// copy of itself suspended, reserves those ranges in it before any of its code runs, lets it
// run, waits for it and passes its exit code on. The child knows from QV_GAME_PROCESS that it is
// the game process. On Windows the child is put in a job that ends it when the parent dies.
//
// On Linux there is no relaunch: the program is the game process, and it reserves the
// conventional memory itself at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::relaunch {

inline constexpr uint32_t kDosMemory = 0xC0000;
inline constexpr uint32_t kDosMemorySize = 0x40000;
inline constexpr uint32_t kArena = 0x10000000;
inline constexpr uint32_t kArenaSize = 0x10000000;
// Children that are tried for the reservation at 0xC0000; one more is kept without it.
inline constexpr int kReservationTries = 5;

#if defined(_WIN32)
// Nothing: this process is the game process and start-up goes on. A code: a child ran (or
// could not be started) and the program ends with this code.
std::optional<uint8_t> launch_game_process();
#endif

// ---- the launch as steps on a child process (the system's side behind an interface) --------

// One region of the child's address space (VirtualQueryEx).
struct ChildRegion {
    uint32_t size = 0;
    uint32_t state = 0;  // MEM_COMMIT 0x1000, MEM_RESERVE 0x2000, MEM_FREE 0x10000
    uint32_t type = 0;
};
inline constexpr uint32_t kMemReserve = 0x2000;
inline constexpr uint32_t kMemFree = 0x10000;

class ChildLauncher {
public:
    virtual ~ChildLauncher() = default;
    // Starts a suspended child with the program's command line; the error text on failure.
    virtual std::optional<std::string> start() = 0;
    // Reserves address space in the child; the error text on failure.
    virtual std::optional<std::string> reserve(uint32_t address, uint32_t size) = 0;
    // Ends the child (exit code 1), waits for it and closes its handles.
    virtual void end() = 0;
    // The region at an address in the child; the error text when the query fails.
    virtual std::optional<ChildRegion> query(uint32_t address, std::string& error) = 0;
    // Ties the child's life to this process; the error text on failure.
    virtual std::optional<std::string> tie() = 0;
    // Lets the child bring its windows to the front: this process, started by the player, may;
    // a process it starts may not unless allowed. The error text on failure (this process had no
    // such right itself).
    virtual std::optional<std::string> allow_foreground() = 0;
    virtual bool resume() = 0;
    // Waits for the child; its exit code (1 when the wait or the read fails).
    virtual uint32_t wait() = 0;
};

// The launch: children started until one holds the reservation (at most kReservationTries
// tries, then one more without), the arena when `deterministic`, the check of 0xC0000 with the
// region listing, the tie, the right to the foreground, resume and wait. `say` receives each line for standard error (with
// its line end); `show` the failure that ends the launch, for the player.
uint8_t launch(ChildLauncher& child, bool deterministic, const std::function<void(std::string_view)>& say,
               const std::function<void(std::string_view)>& show);

#if defined(_WIN32)
// A child that is this program (at its path, UTF-16) with this process's command line.
std::unique_ptr<ChildLauncher> windows_child(std::wstring program);
#endif

// "  {:08x}-{:08x} state {:x} type {:x}\n".
std::string region_line(uint32_t address, const ChildRegion& region);

}  // namespace qv::relaunch
