// Display helpers shared by the settings, the command line and the Direct3D backend: the
// picture's aspect choice and the size of the 3D scene at a render scale. The Direct3D code
// itself lives in a Windows-only file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::d3d {

// The shape of the game's picture in the window (the value present reads).
enum class Aspect : std::uint8_t { Auto = 0, Wide16x9 = 1, Wide21x9 = 2, Wide32x9 = 3, Classic4x3 = 4 };

// The value parse_aspect gives for a text that names no aspect (the caller reports it).
inline constexpr std::uint8_t kNotAnAspect = 255;

// The aspect value named by a text: trimmed of white space and compared ASCII
// case-insensitively. "auto", "wide" and "widescreen" give Auto, "16:9", "21:9", "32:9" and
// "4:3" the others; anything else, the empty text included, gives kNotAnAspect.
std::uint8_t parse_aspect(std::string_view text);

// The settings menu's choice index to the stored aspect byte (its low 8 bits, unchanged).
constexpr std::uint8_t aspect_from_index(std::uint32_t index) { return static_cast<std::uint8_t>(index & 0xFF); }

// Log levels of the sink: 0 error, 1 warn, 2 info, 3 debug.
using LogSink = std::function<void(int level, const std::string& line)>;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The 3D scene's size for a view of width x height at a render scale in percent. At 100 the
// size is unchanged; otherwise the percent is clamped to 50..200 and the factor lowered so that
// the longer side stays within 16384; each side is rounded (halves away from zero) and at least 1.
Size scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t percent);

// Whether a Direct3D or DXGI result means that the device is gone (DXGI_ERROR_DEVICE_REMOVED,
// _DEVICE_RESET, _DEVICE_HUNG, _DRIVER_INTERNAL_ERROR: a driver update, a GPU reset or a GPU
// taken away): nothing made or drawn on it will work again.
bool device_lost(std::int32_t hr);

// The flags a swap chain is made with (DXGI_SWAP_CHAIN_FLAG_*); ResizeBuffers must be given the
// same flags again, whether or not the frame-latency object could be had.
inline constexpr std::uint32_t kSwapChainFrameLatencyWaitable = 64, kSwapChainAllowTearing = 2048;
constexpr std::uint32_t swap_chain_flags(bool tearing, bool waitable) {
    return (tearing ? kSwapChainAllowTearing : 0) | (waitable ? kSwapChainFrameLatencyWaitable : 0);
}

}  // namespace qv::d3d
