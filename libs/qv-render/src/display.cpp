/*
 * Holds the display code that every system compiles: the exclusive-mode search and the device
 * creation with its debug-layer fallback. Both work through callbacks, so the tests can drive them
 * without Direct3D. Off Windows, the two backend factories only report an error.
 */
#include "display.hpp"

namespace qv::d3d {

bool find_exclusive_mode(std::optional<DisplayMode> wish, std::optional<DisplayMode> desktop,
                         const std::function<bool(const DisplayMode&)>& offers, const LogSink& log) {
    // Requests are tried in the order exclusive_requests yields them. The first one the display
    // offers ends the search. Each refused request logs its own miss text at level 1, which is
    // WARN.
    for (const ExclusiveRequest& r : exclusive_requests(wish, desktop)) {
        if (offers(r.mode)) return true;
        if (log) log(1, r.miss);
    }
    return false;
}

std::expected<void, std::string> make_device(bool debug_layer,
                                             const std::function<std::expected<void, std::string>(bool)>& make,
                                             const LogSink& log) {
    auto made = make(debug_layer);
    // A success, or any failure when no debug layer was asked for, goes back unchanged. Only a
    // failed debug-layer try earns a second attempt, and that attempt's result is returned without
    // further checks.
    if (made || !debug_layer) return made;
    if (log) log(1, "display: Direct3D debug layer not available (" + made.error() + "); the device is made without it");
    return make(false);
}

#ifndef _WIN32
// Both factories give an error text and no backend here, whatever window, size or options they are
// handed.
std::expected<std::unique_ptr<DisplayBackend>, std::string> create_backend(const WindowHandle&, BackendOptions) {
    return std::unexpected("the Direct3D 11 display exists only on Windows");
}

std::expected<std::unique_ptr<DisplayBackend>, std::string> create_offscreen_backend(uint32_t, uint32_t,
                                                                                     BackendOptions) {
    return std::unexpected("the Direct3D 11 display exists only on Windows");
}
#endif

}  // namespace qv::d3d
