// Exclusive full screen, decided in portable code: when the swap chain leaves or takes DXGI's
// full-screen state, when it is recreated to gain or drop its frame-latency object, which display
// mode is used and when a newly wished mode is applied, and what a failed present means for it.
// The DXGI calls themselves sit behind FullscreenDevice, which the Direct3D executor implements
// with one call each. Runs on the "guest" thread (inside present, open_window and creation).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "display.hpp"

namespace qv::d3d {

// An exclusive mode as the display gave it: its size and its refresh rate as a fraction.
struct ModeDesc {
    uint32_t width = 0, height = 0, numerator = 0, denominator = 0;
    bool operator==(const ModeDesc&) const = default;
};

// The DXGI side of the swap chain's full-screen state.
class FullscreenDevice {
public:
    virtual ~FullscreenDevice() = default;
    // Whether the game's window is the foreground window.
    virtual bool foreground() = 0;
    // Unbinds the render targets, releases the back buffer's view, clears and flushes the context.
    virtual void release_targets() = 0;
    // SetFullscreenState(FALSE): "Ok" or the error's text.
    virtual std::string leave_fullscreen() = 0;
    // A new swap chain of `size`, asking for a frame-latency object or not: whether it has one.
    virtual std::expected<bool, std::string> recreate_swap_chain(Size size, bool waitable) = 0;
    // The swap chain's containing output (kept for the calls below); false when there is none.
    virtual bool find_output() = 0;
    // The window's monitor: its size and the refresh rate of its current settings.
    virtual std::optional<DisplayMode> desktop_mode() = 0;
    // The output's closest mode to `mode` (kept); true when it has exactly the mode's size.
    virtual bool offers(const DisplayMode& mode) = 0;
    // ResizeTarget to the kept mode (its result ignored); the mode.
    virtual ModeDesc resize_target() = 0;
    // SetFullscreenState(TRUE) on the kept output.
    virtual std::expected<void, std::string> enter_fullscreen() = 0;
    // GetFullscreenState: true in full screen, false windowed; none when the call fails.
    virtual std::optional<bool> fullscreen_state() = 0;
};

struct FullscreenState {
    using Clock = std::chrono::steady_clock;
    std::optional<DisplayMode> wish;     // present's copy of the wished mode (none: the desktop's)
    Clock::time_point wish_changed{};    // when the wish last changed
    std::optional<DisplayMode> applied;  // the wish as it was when a mode was last applied
    std::optional<DisplayMode> desktop;  // the monitor's mode, read at each entry
    bool active = false;                 // the swap chain is in full-screen state
    bool waits_logged = false;           // the wait for the foreground was told
    std::optional<Clock::time_point> last_failure;
    std::optional<Clock::time_point> last_exclusive_present;
    std::optional<Size> exclusive_size;  // the applied mode's size
    std::chrono::nanoseconds refresh_period{16'666'667};
    Size picture{};                      // the back buffer's size; 0 by 0: reconfigure everything
    uint32_t recreations = 0;            // swap chains made again here
    bool waitable = false;               // the swap chain has a frame-latency object
    bool skip_next_wait = false;         // present's flag, cleared by a recreation
};

// The first step of present: the packed wish of the shared display settings taken over; a
// different wish is kept with the instant of its change.
void take_wish(FullscreenState& s, uint64_t packed, FullscreenState::Clock::time_point now);

// Follows the window's exclusive-wanted flag and the wish: leaves or enters exclusive full screen,
// recreates the swap chain for its frame-latency object, applies a wished mode once it has been
// stable for a second. The flag is cleared when no mode can be had. An error means that no swap
// chain could be made again at all: the process cannot go on.
std::expected<void, std::string> apply_fullscreen(FullscreenState& s, FullscreenDevice& device,
                                                  std::atomic<bool>& wanted, FullscreenState::Clock::time_point now,
                                                  const LogSink& log);

// The back buffer's size: the exclusive mode's in exclusive full screen, else the window's
// client area; each side at least 1.
Size picture_size(const FullscreenState& s, Size client);

// How a Present failed.
enum class PresentFailure : uint8_t { Other, InvalidCall, Occluded };
// After a failed Present: a lost full-screen state is noticed (told once, exclusive marked
// inactive, everything reconfigured by the next present); otherwise an invalid call reconfigures
// and an occluded display asks for a sleep of the refresh period, at most 20 ms (the answer).
std::optional<std::chrono::nanoseconds> present_failed(FullscreenState& s, FullscreenDevice& device, bool wanted,
                                                       std::string_view result, PresentFailure failure,
                                                       const LogSink& log);

// Before the backend goes: the swap chain taken out of full-screen state when it is in it.
void leave_exclusive_on_exit(FullscreenState& s, FullscreenDevice& device);

}  // namespace qv::d3d
